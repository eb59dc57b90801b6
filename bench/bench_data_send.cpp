// End-to-end send benchmark: one message whose body is a text file, or that carries a file as an
// attachment, sent through TSmtpCli to an SMTP server (bench/run-data.sh and
// bench/run-attachment.sh run it against a local sink, next to curl).
//
//   bench_data_send HOST PORT text|stream|attach FILE
//
// text:   the file's lines go into MailMessage, as the program sends a body file;
// stream: OnGetData reads the file line by line, so memory does not depend on the body's size;
// attach: the file goes in EmailFiles, after a one-line text, and is sent as a base64 part.
// Prints one line: file bytes, seconds of the DATA request, MiB/s, peak resident KiB.
#include <sys/resource.h>

#include <QCoreApplication>
#include <chrono>
#include <cstring>
#include <memory>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "bench/request_runner.h"
#include "smtp/smtp_attachments.h"

namespace {

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Hands out the lines of a file (without CR LF) from reads of 64 KiB, as curl reads the file
// it uploads. The buffer is not zero-filled: its cost is part of every run measured.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in), buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  bool Next(std::string_view& line) {
    while (true) {
      const auto* newline = static_cast<const char*>(std::memchr(buffer_.get() + start_, '\n', end_ - start_));
      if (newline != nullptr || (eof_ && start_ < end_)) {
        const std::size_t stop = newline ? static_cast<std::size_t>(newline - buffer_.get()) : end_;
        line = std::string_view(buffer_.get() + start_, stop - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = newline ? stop + 1 : end_;
        return true;
      }
      if (eof_) return false;
      Refill();
    }
  }

 private:
  void Refill() {
    if (start_ == 0 && end_ == capacity_) Grow();  // a line longer than the buffer
    std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
    in_.read(buffer_.get() + end_, static_cast<std::streamsize>(capacity_ - end_));
    end_ += static_cast<std::size_t>(in_.gcount());
    eof_ = in_.gcount() == 0;
  }

  void Grow() {
    auto larger = std::make_unique_for_overwrite<char[]>(capacity_ * 2);
    std::memcpy(larger.get(), buffer_.get(), end_);
    buffer_ = std::move(larger);
    capacity_ *= 2;
  }

  std::istream& in_;
  std::size_t capacity_ = 64 * 1024;
  std::unique_ptr<char[]> buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  // As the headless program does: Qt's own event dispatcher instead of the GLib main loop.
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  if (argc != 5) {
    std::cerr << "usage: bench_data_send HOST PORT text|stream|attach FILE\n";
    return 2;
  }
  const std::string mode = argv[3];
  std::ifstream body(argv[4], std::ios::binary);
  if (!body) {
    std::cerr << "cannot read " << argv[4] << "\n";
    return 2;
  }

  TSmtpCli client;
  client.SetHost(argv[1]);
  client.SetPort(argv[2]);
  client.SetSignOn("bench.example.test");
  client.SetFromName("a@b");
  client.SetRcptName({"c@d"});
  client.SetHdrFrom("a@b");
  client.SetHdrTo("c@d");
  client.SetHdrSubject("20 MiB");

  if (mode == "text") {
    LineReader reader(body);
    std::vector<std::string>& lines = client.MailMessage();
    for (std::string_view next; reader.Next(next);) lines.emplace_back(next);
  } else if (mode == "stream") {
    client.OnGetData = [reader = std::make_shared<LineReader>(body)](
                           TCustomSmtpClient& sender, int, char*, int, bool& more) {
      std::string_view next;
      if (reader->Next(next))
        sender.SetDataLine(next);
      else
        more = false;
    };
  } else if (mode == "attach") {
    client.SetMailMessage({"The file is attached."});
    client.SetEmailFiles({argv[4]});
  } else {
    std::cerr << "mode must be text, stream or attach\n";
    return 2;
  }
  body.clear();
  body.seekg(0, std::ios::end);
  const auto bodyBytes = static_cast<double>(body.tellg());
  body.seekg(0);

  RequestRunner runner(client);
  if (!runner.Run("connect", &TSmtpCli::Connect) || !runner.Run("HELO", &TSmtpCli::Helo) ||
      !runner.Run("MAIL FROM", &TSmtpCli::MailFrom) || !runner.Run("RCPT TO", &TSmtpCli::RcptTo))
    return 1;
  const auto start = std::chrono::steady_clock::now();
  if (!runner.Run("DATA", &TSmtpCli::Data)) return 1;
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  runner.Run("QUIT", &TSmtpCli::Quit);

  std::printf("%.0f %.3f %.1f %ld\n", bodyBytes, seconds.count(),
              bodyBytes / (1024.0 * 1024.0) / seconds.count(), PeakResidentKiB());
  return 0;
}
