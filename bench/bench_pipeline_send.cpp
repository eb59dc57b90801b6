// End-to-end envelope benchmark: messages to the recipients of a file, sent through TSmtpCli on
// one connection (bench/run-pipelining.sh runs it against a local sink, directly and through a
// relay that delays every chunk).
//
//   bench_pipeline_send HOST PORT ehlo|helo many|each RECIPIENT_FILE
//
// ehlo: the session opens with EHLO, so the envelope goes out pipelined when the server offers
//       PIPELINING; helo: it opens with HELO, and every command waits for its reply (lockstep).
// many: one message to every recipient; each: one message per recipient, each announcing the
//       next one's envelope.
// Exits non-zero, with the reason on stderr, when a request fails.
#include <QCoreApplication>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "bench/request_runner.h"
#include "smtp/smtp_attachments.h"

int main(int argc, char** argv) {
  qputenv("QT_NO_GLIB", "1");
  QCoreApplication app(argc, argv);
  if (argc != 6) {
    std::cerr << "usage: bench_pipeline_send HOST PORT ehlo|helo many|each RECIPIENT_FILE\n";
    return 2;
  }
  const std::string session = argv[3], mode = argv[4];
  std::ifstream file(argv[5]);
  std::vector<std::string> recipients;
  for (std::string line; std::getline(file, line);)
    if (!line.empty()) recipients.push_back(line);
  if (recipients.empty() || (session != "ehlo" && session != "helo") || (mode != "many" && mode != "each")) {
    std::cerr << "need recipients, ehlo|helo and many|each\n";
    return 2;
  }

  TSmtpCli client;
  client.SetHost(argv[1]);
  client.SetPort(argv[2]);
  client.SetSignOn("bench.quillpost.test");
  client.SetFromName("bench@quillpost.test");
  client.SetHdrFrom("bench@quillpost.test");
  client.SetHdrSubject("Small");
  client.SetMailMessage({"Hello from the benchmark."});

  RequestRunner runner(client);
  const bool open = runner.Run("connect", &TSmtpCli::Connect) &&
                    (session == "ehlo" ? runner.Run("EHLO", &TSmtpCli::Ehlo)
                                       : runner.Run("HELO", &TSmtpCli::Helo));
  if (!open) return 1;
  if (mode == "many") {
    client.SetRcptName(recipients);
    client.SetHdrTo(recipients.front());
    if (!runner.Run("mail", &TSmtpCli::Mail)) return 1;
  } else {
    for (std::size_t i = 0; i < recipients.size(); ++i) {
      client.SetRcptName({recipients[i]});
      client.SetHdrTo(recipients[i]);
      // The next envelope goes out behind this message's "." on a pipelining session.
      client.SetNextRcptName(i + 1 < recipients.size() ? std::vector<std::string>{recipients[i + 1]}
                                                       : std::vector<std::string>{});
      if (!runner.Run("mail", &TSmtpCli::Mail)) return 1;
    }
  }
  return runner.Run("QUIT", &TSmtpCli::Quit) ? 0 : 1;
}
