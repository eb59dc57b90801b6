// The event-driven client: each request returns at once, and OnRequestDone reports its end
// from the event loop, where the next request starts.
// Usage: async_send HOST PORT FROM TO
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>
#include <quillpost/smtp/smtp_attachments.h>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 5) return std::fprintf(stderr, "usage: %s HOST PORT FROM TO\n", argv[0]), 2;

  TSmtpCli client;
  client.SetHost(argv[1]);
  client.SetPort(argv[2]);
  client.SetFromName(argv[3]);
  client.SetRcptName({argv[4]});
  client.SetHdrFrom(argv[3]);
  client.SetHdrTo(argv[4]);
  client.SetHdrSubject("Sent without blocking");

  // The body, one line per call, pulled while the message goes out.
  const char* const lines[] = {"Every line of this body", "was handed over by OnGetData."};
  client.OnGetData = [&](TCustomSmtpClient&, int lineNum, char* msgLine, int maxLen, bool& more) {
    more = lineNum <= 2;
    if (more) std::snprintf(msgLine, maxLen + 1, "%s", lines[lineNum - 1]);
  };

  // Open (connect, greet) -> Mail (envelope, message) -> Quit, then leave the event loop.
  // A request started wrongly (here: Quit once the server has closed) throws SmtpException.
  int status = 1;
  client.OnRequestDone = [&](TCustomSmtpClient& sender, TSmtpRequest request, std::uint16_t error) {
    const char* name = request == smtpOpen ? "Open" : request == smtpMail ? "Mail" : "Quit";
    if (error != 0) std::fprintf(stderr, "%s failed: %s\n", name, sender.ErrorMessage().c_str());
    switch (request) {
      case smtpOpen:
        return error == 0 ? sender.Mail() : app.exit(1);
      case smtpMail:
        status = error == 0 ? 0 : 1;
        return sender.Connected() ? sender.Quit() : app.exit(status);
      case smtpQuit:
        return app.exit(status);
      default:
        return;
    }
  };

  // This client has no time-out of its own (the blocking one has): give up after a minute.
  QTimer::singleShot(60'000, &app, [&] {
    std::fprintf(stderr, "no answer for a minute\n");
    app.exit(1);
  });

  client.Open();
  return app.exec();
}
