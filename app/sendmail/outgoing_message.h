// The message as the sendmail face sends it: its header lines, held, then its body, read from
// the spooled input line by line while it goes out, so that a message of any size costs a few
// blocks of memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/body_stream.h"

class TCustomSmtpClient;

class OutgoingMessage {
 public:
  // headerLines: the header as it goes out, its empty last line included; input: the message
  // as given, whose first headerLinesTaken lines are the header it was read from. Reads the
  // input through once to learn whether it holds 8-bit bytes. Throws FileReadError.
  OutgoingMessage(std::vector<std::string> headerLines, std::unique_ptr<BodyStream> input,
                  std::size_t headerLinesTaken);

  // Whether the header or the body holds a byte above 127.
  bool HoldsEightBit() const { return eightBit_; }

  // The next line to send (without its line end) in line, valid until the next call; false at
  // the end. The first call after the end starts again from the first line. Throws FileReadError.
  bool NextLine(std::string_view& line);

  // The next lines to send: one header line (headerLine set), else as many whole body lines as
  // a block of the input holds, with the line ends between them (as
  // TCustomSmtpClient::SetDataLines takes them); valid until the next call; false at the end, and
  // the first call after the end starts again. Throws FileReadError.
  bool NextLines(std::string_view& lines, bool& headerLine);

  // Starts again from the first line, wherever the last send stopped. Throws FileReadError.
  void Rewind();

  // Hands the lines to client's OnGetData (SetDataLine for a header line, SetDataLines for the
  // body's blocks); whoever calls this takes the handler back before the object ends.
  void Feed(TCustomSmtpClient& client);

 private:
  void StartBody();

  std::vector<std::string> headerLines_;
  std::unique_ptr<BodyStream> input_;
  std::size_t headerLinesTaken_;
  std::size_t nextHeaderLine_ = 0;
  bool eightBit_ = false;
  bool ended_ = false;
  std::string bodyLine_;
};
