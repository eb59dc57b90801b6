// End-to-end send benchmark: one message whose body is a text file, sent through TSmtpCli to an
// SMTP server (bench/run-data.sh runs it against a local sink, next to curl).
//
//   bench_data_send HOST PORT text|stream BODY_FILE
//
// text:   the file's lines go into MailMessage, as the program sends a body file;
// stream: OnGetData reads the file line by line, so memory does not depend on the body's size.
// Prints one line: body bytes, seconds of the DATA request, MiB/s, peak resident KiB.
#include <sys/resource.h>

#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "smtp/smtp_attachments.h"

namespace {

long PeakResidentKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

void StripCr(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

class Sender {
 public:
  explicit Sender(TSmtpCli& client) : client_(client) {
    client_.OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) {
      done_ = true;
      code_ = code;
    };
  }

  // Runs one request to its end; false (with the reason on stderr) when it failed.
  bool Run(const char* name, void (TSmtpCli::*request)()) {
    done_ = false;
    (client_.*request)();
    while (!done_) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    if (code_ == 0) return true;
    std::cerr << name << " failed: " << code_ << " " << client_.ErrorMessage() << "\n";
    return false;
  }

 private:
  TSmtpCli& client_;
  bool done_ = false;
  std::uint16_t code_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5) {
    std::cerr << "usage: bench_data_send HOST PORT text|stream BODY_FILE\n";
    return 2;
  }
  const std::string mode = argv[3];
  std::vector<char> readBuffer(1 << 20);  // large reads, as a file copy would make
  std::ifstream body;
  body.rdbuf()->pubsetbuf(readBuffer.data(), static_cast<std::streamsize>(readBuffer.size()));
  body.open(argv[4], std::ios::binary);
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

  std::string line;
  if (mode == "text") {
    std::vector<std::string> lines;
    while (std::getline(body, line)) {
      StripCr(line);
      lines.push_back(line);
    }
    client.MailMessage() = std::move(lines);
  } else if (mode == "stream") {
    client.OnGetData = [&](TCustomSmtpClient& sender, int, char*, int, bool& more) {
      if (!std::getline(body, line)) {
        more = false;
        return;
      }
      StripCr(line);
      sender.SetDataLine(line);
    };
  } else {
    std::cerr << "mode must be text or stream\n";
    return 2;
  }
  body.clear();
  body.seekg(0, std::ios::end);
  const auto bodyBytes = static_cast<double>(body.tellg());
  body.seekg(0);

  Sender sender(client);
  if (!sender.Run("connect", &TSmtpCli::Connect) || !sender.Run("HELO", &TSmtpCli::Helo) ||
      !sender.Run("MAIL FROM", &TSmtpCli::MailFrom) || !sender.Run("RCPT TO", &TSmtpCli::RcptTo))
    return 1;
  const auto start = std::chrono::steady_clock::now();
  if (!sender.Run("DATA", &TSmtpCli::Data)) return 1;
  const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
  sender.Run("QUIT", &TSmtpCli::Quit);

  std::printf("%.0f %.3f %.1f %ld\n", bodyBytes, seconds.count(),
              bodyBytes / (1024.0 * 1024.0) / seconds.count(), PeakResidentKiB());
  return 0;
}
