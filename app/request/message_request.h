// The message request: the values that describe one send, as the window's fields hold them.
// Texts are UTF-8, as the command line and the window give them; the send operation turns
// them into the bytes a message carries (outgoing_text.h, outgoing_address.h).
#pragma once

#include <string>

struct MessageRequest {
  std::string sender;          // EditHdrFrom
  std::string server;          // EditHost: host, "host:port" or "[ipv6]:port"
  std::string userName;        // EditID
  std::string password;        // EditMdP (never from the command line)
  bool authenticate = false;   // CheckBox1 (never from the command line)
  std::string subject;         // EditHdrSubject
  std::string body;            // MemoCorps: the text, or "-f" and a file name
  std::string recipient;       // EditHdrTo: an address, or "-x" / "-y" and a file name
};
