// The trace of a batch run (QUILLPOST_TRACE=1): the SMTP dialogue written to a stream (standard
// error) as it happens, one line per command and reply line, "-> " before what is sent and
// "<- " before what is received.
//
// What could give a secret away never reaches it: the client hands over the arguments of AUTH
// and its continuation lines already masked. The message itself is summarised: its header lines
// are shown, its body lines only counted. Control bytes are written as \xNN, so that a server's
// reply cannot drive the terminal.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "smtp/smtp_client.h"

inline constexpr const char* TraceVariable = "QUILLPOST_TRACE";

// QUILLPOST_TRACE is set to something other than "" or "0".
bool TraceRequested();

class SmtpTrace {
 public:
  explicit SmtpTrace(std::ostream& out) : out_(out) {}
  SmtpTrace(const SmtpTrace&) = delete;
  SmtpTrace& operator=(const SmtpTrace&) = delete;

  // Follows client's dialogue from now on (takes over OnCommand, OnResponse and OnDisplay).
  void Attach(TCustomSmtpClient& client);
  // A line of the program's own, marked "* ".
  void Note(std::string_view text);

 private:
  void Command(const std::string& shown);
  void Response(const std::string& line);
  void Display(const std::string& shown);
  void MessageLine(std::string_view line);
  void Write(std::string_view mark, std::string_view text);

  std::ostream& out_;
  bool commandShown_ = false;  // the next display line repeats the command just traced
  bool inMessage_ = false;     // between DATA and "."
  bool inHeader_ = false;
  long long bodyLines_ = 0;
};
