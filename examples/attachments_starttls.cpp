// A message with attached files, over STARTTLS, after a login; the password comes from the
// environment, never from the command line. The server's certificate is checked against the
// system's trust store (plus the PEM file named by QUILLPOST_CA_FILE) and the host name.
// Usage: QUILLPOST_PASSWORD=... attachments_starttls HOST PORT USER FROM TO FILE...
#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>
#include <quillpost/smtp/smtp_blocking_client.h>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 7) {
    std::fprintf(stderr, "usage: QUILLPOST_PASSWORD=... %s HOST PORT USER FROM TO FILE...\n", argv[0]);
    return 2;
  }
  const char* password = std::getenv("QUILLPOST_PASSWORD");
  if (password == nullptr) return std::fprintf(stderr, "QUILLPOST_PASSWORD is not set\n"), 2;
  const char* caFile = std::getenv("QUILLPOST_CA_FILE");

  TSyncSmtpCli client;
  client.SetHost(argv[1]);
  client.SetPort(argv[2]);
  client.SetTlsMode(smtpTlsStartTls);  // fails, rather than go on in clear, without STARTTLS
  client.SetCaFile(caFile != nullptr ? caFile : "");
  client.SetUsername(argv[3]);
  client.SetPassword(password);
  client.SetAuthType(smtpAuthAutoSelect);  // the strongest mechanism the server offers
  client.SetFromName(argv[4]);
  client.SetRcptName({argv[5]});
  client.SetHdrFrom(argv[4]);
  client.SetHdrTo(argv[5]);
  client.SetHdrSubject("Files attached");
  client.SetMailMessage({"Here are the files.", ""});
  client.SetTimeout(30);  // seconds without progress before a request fails

  try {
    client.SetEmailFiles(std::vector<std::string>(argv + 6, argv + argc));
  } catch (const SmtpException& e) {  // a file that does not exist
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  const bool sent = client.OpenBlocking() && client.MailBlocking();
  if (!sent) std::fprintf(stderr, "not sent: %s\n", client.ErrorMessage().c_str());
  client.QuitBlocking();
  return sent ? 0 : 1;
}
