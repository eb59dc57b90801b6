/*
 * Runs a Python SMTP server script as a child process and reads back the files it records in a
 * temporary folder. Start turns Options into command-line flags, launches the interpreter and
 * polls the child's standard output until it prints a "PORT n" line, which Port() then returns.
 * Stop closes the child's standard input and escalates to terminate and kill; the destructor calls
 * it. Messages, WaitForMessages and AuthAttempts re-read the folder on every call, so they see
 * whatever the child has written so far. SplitMessage cuts recorded bytes into header and body
 * lines.
 */
#include "tests/integration/smtp_peer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>
#include <algorithm>

namespace {

// An unopenable file yields an empty string, so a missing .eml gives empty bytes and a missing
// auth.jsonl gives no attempts.
std::string ReadFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll().toStdString();
}

// A missing or non-string JSON value converts to an empty string.
std::string Text(const QJsonValue& value) { return value.toString().toStdString(); }

}  // namespace

SmtpPeer::SmtpPeer(Options options) : options_(std::move(options)) {
  process_.setProgram(QStringLiteral(QP_PEER_PYTHON));
  // Separate channels keep standard output for the PORT line and standard error for the failure
  // text.
  process_.setProcessChannelMode(QProcess::SeparateChannels);
}

SmtpPeer::~SmtpPeer() { Stop(); }

std::string SmtpPeer::RecordDir() const { return records_.path().toStdString(); }

bool SmtpPeer::Start(int timeoutMs) {
  if (!records_.isValid()) {
    failure_ = "no temporary folder for the records";
    return false;
  }
  QStringList arguments = {QStringLiteral(QP_PEER_SCRIPT), "--record-dir", records_.path()};
  // The password, mechanisms and token go only with a user, and then always together, even when
  // some are empty.
  if (!options_.user.empty()) {
    arguments << "--user" << QString::fromStdString(options_.user) << "--password"
              << QString::fromStdString(options_.password) << "--mechanisms"
              << QString::fromStdString(options_.mechanisms) << "--token"
              << QString::fromStdString(options_.token);
  }
  if (!options_.tls.empty()) {
    arguments << "--tls" << QString::fromStdString(options_.tls) << "--cert"
              << QString::fromStdString(options_.certFile) << "--key"
              << QString::fromStdString(options_.keyFile);
  }
  if (options_.smtpUtf8) arguments << "--smtputf8";
  // Each refused address repeats the --refuse flag.
  for (const auto& address : options_.refusedRecipients)
    arguments << "--refuse" << QString::fromStdString(address);
  if (options_.noSizeLimit) arguments << "--no-size-limit";
  if (options_.authRequired) arguments << "--auth-required";
  process_.setArguments(arguments);
  process_.start();
  if (!process_.waitForStarted(timeoutMs)) {
    failure_ = "cannot start " + process_.program().toStdString() + ": " +
               process_.errorString().toStdString();
    return false;
  }

  QElapsedTimer elapsed;
  elapsed.start();
  // Lines other than the PORT line are skipped. For example, "PORT 41235\n" trims to "PORT 41235",
  // and mid(5) keeps "41235"; the port stays a string.
  while (elapsed.elapsed() < timeoutMs) {
    if (process_.canReadLine()) {
      const QByteArray line = process_.readLine().trimmed();
      if (line.startsWith("PORT ")) {
        port_ = line.mid(5).toStdString();
        return true;
      }
      continue;
    }
    // If the child has exited, no PORT line can still come, so the wait ends early.
    if (process_.state() == QProcess::NotRunning) break;
    // Waits at most 100 ms so that the timeout and the child's state are checked again.
    process_.waitForReadyRead(100);
  }
  failure_ = "the SMTP peer did not report its port; its error output: " +
             process_.readAllStandardError().toStdString();
  // Leaves no child running after a failed start.
  Stop();
  return false;
}

void SmtpPeer::Stop() {
  // Does nothing when the child never started or has already exited, so Stop followed by the
  // destructor is harmless.
  if (process_.state() == QProcess::NotRunning) return;
  process_.closeWriteChannel();  // end of input: the peer stops
  // The child gets 5 s to finish after its input closes, then 2 s after terminate, then kill.
  if (process_.waitForFinished(5000)) return;
  process_.terminate();
  if (!process_.waitForFinished(2000)) {
    process_.kill();
    process_.waitForFinished(2000);
  }
}

std::vector<SmtpPeer::Message> SmtpPeer::Messages() const {
  std::vector<Message> messages;
  const QDir folder(records_.path());
  // Files are listed sorted by name, and that is the order Messages returns.
  for (const QString& name : folder.entryList({"message-*.json"}, QDir::Files, QDir::Name)) {
    // An unreadable file or invalid JSON gives an empty object, so every field keeps its default.
    const QJsonObject meta =
        QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(folder.filePath(name))))
            .object();
    Message message;
    message.helo = Text(meta["helo"]);
    message.login = Text(meta["login"]);
    message.mailFrom = Text(meta["mail_from"]);
    message.clientPort = meta["client_port"].toInt();
    message.tls = meta["tls"].toBool();
    for (const QJsonValue& rcpt : meta["rcpt_tos"].toArray()) message.rcptTos.push_back(Text(rcpt));
    for (const QJsonValue& option : meta["mail_options"].toArray()) message.mailOptions.push_back(Text(option));
    message.esmtp = meta["esmtp"].toBool();
    // "message-3.json" becomes "message-3.eml", the raw bytes that match this metadata.
    QString eml = name;
    eml.replace(".json", ".eml");
    message.bytes = ReadFile(folder.filePath(eml));
    messages.push_back(std::move(message));
  }
  return messages;
}

// A count of 0 returns true at once. Otherwise the whole folder is re-read every 20 ms; no event
// loop is needed because only files are read.
bool SmtpPeer::WaitForMessages(std::size_t count, int timeoutMs) const {
  QElapsedTimer elapsed;
  elapsed.start();
  while (Messages().size() < count) {
    if (elapsed.elapsed() > timeoutMs) return false;
    QThread::msleep(20);
  }
  return true;
}

std::vector<SmtpPeer::AuthAttempt> SmtpPeer::AuthAttempts() const {
  std::vector<AuthAttempt> attempts;
  const std::string log = ReadFile(QDir(records_.path()).filePath("auth.jsonl"));
  for (const QByteArray& line : QByteArray::fromStdString(log).split('\n')) {
    // Skips blank lines, including the empty piece after the final newline.
    if (line.trimmed().isEmpty()) continue;
    const QJsonObject entry = QJsonDocument::fromJson(line).object();
    attempts.push_back({Text(entry["mechanism"]), Text(entry["login"]), entry["success"].toBool()});
  }
  return attempts;
}

// Only CR LF separates lines, and a last piece without CR LF is kept. For example, "A:
// 1\r\n\r\nb\r\n" gives header {"A: 1"} and body {"b"}. Only the first empty line splits; later
// empty lines stay in the body. Without an empty line, every line is header.
ReceivedMessage SplitMessage(const std::string& bytes) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = bytes.find("\r\n", start)) != std::string::npos; start = end + 2)
    lines.push_back(bytes.substr(start, end - start));
  if (start < bytes.size()) lines.push_back(bytes.substr(start));
  const auto blank = std::find(lines.begin(), lines.end(), std::string());
  if (blank == lines.end()) return {lines, {}};
  return {{lines.begin(), blank}, {blank + 1, lines.end()}};
}
