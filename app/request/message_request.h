// The message request: the values that describe one send, as the window's fields hold them.
// Texts are UTF-8, as the command line and the window give them; the send operation turns
// them into the bytes a message carries (outgoing_text.h, outgoing_address.h).
#pragma once

#include <optional>
#include <string>

#include "mime/ascii_text.h"

struct MessageRequest {
  std::string sender;          // senderField
  std::string server;          // serverField: host, "host:port" or "[ipv6]:port"
  std::string userName;        // userNameField
  std::string password;        // passwordField (never from the command line)
  bool authenticate = false;   // authenticateBox (never from the command line)
  std::string subject;         // subjectField
  std::string body;            // bodyField: the text, or "-f" and a file name
  std::string recipient;       // recipientField: an address, or "-x" / "-y" and a file name
};

// The file name after "-<letter>" (any case) at the start of text: everything after the
// prefix, line breaks included, never cut. Nothing when text has no such prefix.
inline std::optional<std::string> FileNameAfterPrefix(const std::string& text, char letter) {
  if (text.size() < 2 || text[0] != '-' || ascii::Lower(text[1]) != letter) return std::nullopt;
  return text.substr(2);
}
