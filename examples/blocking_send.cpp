// The shortest way to send a message: the blocking client, which waits for each request.
// Usage: blocking_send HOST PORT FROM TO
#include <QCoreApplication>
#include <cstdio>
#include <quillpost/smtp/smtp_blocking_client.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // the client runs on this thread's Qt event loop
  if (argc != 5) return std::fprintf(stderr, "usage: %s HOST PORT FROM TO\n", argv[0]), 2;

  TSyncSmtpCli client;
  client.SetHost(argv[1]);
  client.SetPort(argv[2]);
  client.SetFromName(argv[3]);  // the envelope's sender
  client.SetRcptName({argv[4]});
  client.SetHdrFrom(argv[3]);
  client.SetHdrTo(argv[4]);
  client.SetHdrSubject("Hello from Quillpost");
  client.SetMailMessage({"A first message,", "sent by the blocking client."});

  const bool sent = client.OpenBlocking() && client.MailBlocking();
  if (!sent) std::fprintf(stderr, "not sent: %s\n", client.ErrorMessage().c_str());
  client.QuitBlocking();
  return sent ? 0 : 1;
}
