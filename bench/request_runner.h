// Runs the requests of a TSmtpCli one at a time, each to its end, for the send benchmarks.
#pragma once

#include <QEventLoop>
#include <cstdint>
#include <iostream>

#include "smtp/smtp_attachments.h"

class RequestRunner {
 public:
  explicit RequestRunner(TSmtpCli& client) : client_(client) {
    client_.OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) {
      done_ = true;
      code_ = code;
      loop_.quit();
    };
  }

  // Runs one request to its end; false (with the reason on stderr) when it failed.
  bool Run(const char* name, void (TSmtpCli::*request)()) {
    done_ = false;
    (client_.*request)();
    // A running event loop, not processEvents calls at no loop level: with Qt's own dispatcher
    // those were seen to sleep through the completion posted after the server's close.
    if (!done_) loop_.exec();
    if (code_ == 0) return true;
    std::cerr << name << " failed: " << code_ << " " << client_.ErrorMessage() << "\n";
    return false;
  }

 private:
  TSmtpCli& client_;
  QEventLoop loop_;
  bool done_ = false;
  std::uint16_t code_ = 0;
};
