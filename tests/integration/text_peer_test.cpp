// Texts beyond Latin-1: the built program, headless, sends texts of many scripts in the subject,
// a display name and the body to aiosmtpd, and Python's email package decodes what arrived.
// Addresses: an IDN domain goes as its A-label; a UTF-8 local part goes with SMTPUTF8 to a
// server that offers it, and not at all to one that does not.
#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tests/integration/program_run.h"
#include "tests/integration/smtp_peer.h"
#include "tests/support/test_files.h"

namespace {

using Lines = std::vector<std::string>;

// What Python's email package read from a received message (UTF-8 texts).
struct Decoded {
  std::string subject, fromName, fromAddress, toName, toAddress, body, charset, transferEncoding;
  Lines defects;
};

std::vector<Decoded> DecodeMessages(const std::vector<SmtpPeer::Message>& messages, const QTemporaryDir& work) {
  QStringList paths = {QStringLiteral(QP_DECODE_TEXT_SCRIPT)};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const QString path = work.filePath(QStringLiteral("received-%1.eml").arg(i));
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) return {};
    file.write(messages[i].bytes.data(), static_cast<qint64>(messages[i].bytes.size()));
    paths << path;
  }
  QProcess python;
  python.start(QStringLiteral(QP_PEER_PYTHON), paths);
  if (!python.waitForFinished(60000) || python.exitCode() != 0) {
    ADD_FAILURE() << "decode_text.py failed: " << python.readAllStandardError().toStdString();
    return {};
  }
  std::vector<Decoded> decoded;
  for (const QByteArray& line : python.readAllStandardOutput().split('\n')) {
    if (line.isEmpty()) continue;
    const QJsonObject o = QJsonDocument::fromJson(line).object();
    const auto text = [&](const char* key) { return o[QLatin1String(key)].toString().toStdString(); };
    Decoded d{text("subject"), text("from_name"), text("from_address"), text("to_name"), text("to_address"),
              text("body"), text("charset"), text("transfer_encoding"), {}};
    for (const QJsonValue& defect : o["defects"].toArray()) d.defects.push_back(defect.toString().toStdString());
    decoded.push_back(std::move(d));
  }
  return decoded;
}

// The header line that starts with name (e.g. "Subject: "), with its continuation lines.
std::string HeaderField(const std::string& bytes, const std::string& name) {
  const std::size_t start = bytes.find("\r\n" + name);
  if (start == std::string::npos) return bytes.starts_with(name) ? bytes.substr(0, bytes.find("\r\n")) : "";
  std::size_t end = start + 2;
  do {
    end = bytes.find("\r\n", end) + 2;
  } while (bytes[end] == '\t' || bytes[end] == ' ');
  return bytes.substr(start + 2, end - start - 4);
}

bool HoldsRaw8Bit(const std::string& headerBlock) {
  return std::any_of(headerBlock.begin(), headerBlock.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

std::string HeaderBlock(const std::string& bytes) { return bytes.substr(0, bytes.find("\r\n\r\n") + 2); }

class TextPeerTest : public ::testing::Test {
 protected:
  void StartPeer(bool smtpUtf8 = false) {
    peer = std::make_unique<SmtpPeer>(SmtpPeer::Options{.smtpUtf8 = smtpUtf8});
    ASSERT_TRUE(peer->Start()) << peer->Failure();
    server = peer->Host() + ":" + peer->Port();
  }

  ProgramRun Batch(const std::string& sender, const std::string& subject, const std::string& body,
                   const std::string& recipient) {
    return RunProgram({sender, server, subject, body, recipient, "NoTest"});
  }

  std::string File(const char* name, const std::string& bytes) {
    const QString path = work.filePath(QString::fromLatin1(name));
    EXPECT_TRUE(WriteFileBytes(path, bytes));
    return path.toStdString();
  }

  std::unique_ptr<SmtpPeer> peer;
  std::string server;
  QTemporaryDir work;
};

struct TextCase {
  const char* language;
  std::string text;     // UTF-8
  std::string charset;  // the label its bytes get
};

const TextCase kTexts[] = {
    {"French, oe and euro", "\xC5\x92uvre d'\xC3\xA9t\xC3\xA9 : 5 \xE2\x82\xAC \xE2\x80\x94 \xC2\xAB \xC3\xA7" "a \xC2\xBB",
     "windows-1252"},
    {"French", "Rapport d'activit\xC3\xA9", "iso-8859-1"},
    {"German", "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln, Stra\xC3\x9F" "e", "iso-8859-1"},
    {"Greek", "\xCE\x91\xCE\xBD\xCE\xB1\xCF\x86\xCE\xBF\xCF\x81\xCE\xAC \xCE\xB4\xCF\x81\xCE\xB1\xCF\x83\xCF\x84\xCE\xB7"
              "\xCF\x81\xCE\xB9\xCF\x8C\xCF\x84\xCE\xB7\xCF\x84\xCE\xB1\xCF\x82", "utf-8"},
    {"Russian", "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82 \xD0\xBE \xD1\x80\xD0\xB0\xD0\xB1\xD0\xBE\xD1\x82\xD0\xB5",
     "utf-8"},
    {"Chinese", "\xE6\xB4\xBB\xE5\x8A\xA8\xE6\x8A\xA5\xE5\x91\x8A", "utf-8"},
    {"Arabic", "\xD8\xAA\xD9\x82\xD8\xB1\xD9\x8A\xD8\xB1 \xD8\xA7\xD9\x84\xD9\x86\xD8\xB4\xD8\xA7\xD8\xB7", "utf-8"},
    {"emoji", "\xE2\x9C\x85 done \xF0\x9F\x8E\x89", "utf-8"},
    {"long Chinese subject", std::string(40, 'x') + " \xE6\x8A\xA5\xE5\x91\x8A\xE6\x8A\xA5\xE5\x91\x8A\xE6\x8A\xA5"
                                                     "\xE5\x91\x8A\xE6\x8A\xA5\xE5\x91\x8A\xE6\x8A\xA5\xE5\x91\x8A"
                                                     "\xE6\x8A\xA5\xE5\x91\x8A\xE6\x8A\xA5\xE5\x91\x8A", "utf-8"},
    {"pure ASCII", "Plain weekly report 42", "iso-8859-1"},
};

// Each text as the subject, the sender's display name and the body decodes to exactly itself;
// no header carries a raw 8-bit byte.
TEST_F(TextPeerTest, EveryTextDecodesExactlyInSubjectDisplayNameAndBody) {
  StartPeer();
  for (const TextCase& c : kTexts) {
    const ProgramRun run = Batch(c.text + " <jane@example.test>", c.text, c.text, "bob@example.test");
    EXPECT_EQ(run.exitCode, 0) << c.language << ": " << run.err;
  }
  constexpr std::size_t kCount = std::size(kTexts);
  ASSERT_TRUE(peer->WaitForMessages(kCount));
  const std::vector<SmtpPeer::Message> messages = peer->Messages();
  const std::vector<Decoded> decoded = DecodeMessages(messages, work);
  ASSERT_EQ(decoded.size(), kCount);
  for (std::size_t i = 0; i < kCount; ++i) {
    const TextCase& c = kTexts[i];
    SCOPED_TRACE(c.language);
    const Decoded& d = decoded[i];
    EXPECT_EQ(d.subject, c.text);
    EXPECT_EQ(d.fromName, c.text);
    EXPECT_EQ(d.fromAddress, "jane@example.test");
    EXPECT_EQ(d.body, c.text + "\n");
    EXPECT_EQ(d.charset, c.charset);
    EXPECT_EQ(d.defects, Lines{});
    EXPECT_FALSE(HoldsRaw8Bit(HeaderBlock(messages[i].bytes))) << messages[i].bytes;
    EXPECT_TRUE(messages[i].mailOptions.empty());
    EXPECT_FALSE(messages[i].esmtp);  // a plain session still opens with HELO
  }
}

// Pure ASCII goes out byte for byte as before: no encoded word, no transfer encoding.
TEST_F(TextPeerTest, PureAsciiIsSentAsBefore) {
  StartPeer();
  const std::string text = "Plain weekly report 42";
  ASSERT_EQ(Batch(text + " <jane@example.test>", text, text, "Bob <bob@example.test>").exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  const ReceivedMessage received = SplitMessage(message.bytes);
  EXPECT_EQ(Lines(received.header.begin(), received.header.begin() + 6),
            (Lines{"From: " + text + " <jane@example.test>", "To: Bob <bob@example.test>", "Subject: " + text,
                   "Sender: " + text + " <jane@example.test>", "Mime-Version: 1.0",
                   "Content-Type: text/plain; charset=\"iso-8859-1\""}));
  EXPECT_EQ(HeaderField(message.bytes, "Content-Transfer-Encoding: "), "");
  EXPECT_EQ(received.body, Lines{text});
  EXPECT_EQ(message.mailFrom, "jane@example.test");
}

// Windows-1252 keeps its bytes: typed text converted to them, a file sent as it is; only the
// labels, the encoded words and the quoted-printable declaration of the body are new.
TEST_F(TextPeerTest, Windows1252TextKeepsItsBytesUnderItsLabels) {
  StartPeer();
  const std::string fileBytes = "caf\xE9 \x80 \x9C" "uvre \x97 fin\r\nligne 2\r\n";
  const std::string subject = "R\xC3\xA9union \xE2\x82\xAC";  // typed: UTF-8
  ASSERT_EQ(Batch("J\xC3\xA9r\xC3\xB4me <jane@example.test>", subject, "-f" + File("cp1252.txt", fileBytes),
                  "bob@example.test").exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(1));
  const SmtpPeer::Message message = peer->Messages()[0];
  EXPECT_EQ(HeaderField(message.bytes, "Subject: "), "Subject: =?windows-1252?Q?R=E9union_=80?=");
  EXPECT_EQ(HeaderField(message.bytes, "From: "), "From: =?iso-8859-1?Q?J=E9r=F4me?= <jane@example.test>");
  EXPECT_EQ(HeaderField(message.bytes, "Content-Type: "), "Content-Type: text/plain; charset=\"windows-1252\"");
  EXPECT_EQ(HeaderField(message.bytes, "Content-Transfer-Encoding: "), "Content-Transfer-Encoding: quoted-printable");
  EXPECT_EQ(SplitMessage(message.bytes).body, (Lines{"caf=E9 =80 =9Cuvre =97 fin", "ligne 2"}));

  const std::vector<Decoded> decoded = DecodeMessages({message}, work);
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].body, "caf\xC3\xA9 \xE2\x82\xAC \xC5\x93uvre \xE2\x80\x94 fin\nligne 2\n");
  EXPECT_EQ(decoded[0].subject, subject);
}

// A UTF-8 file keeps its bytes and says it is UTF-8; a Latin-1 one says ISO-8859-1.
TEST_F(TextPeerTest, BodyFilesAreLabelledByContent) {
  StartPeer();
  const struct {
    const char* name;
    std::string bytes;
    std::string charset;
    std::string text;
  } files[] = {
      {"utf8.txt", "accentu\xC3\xA9" "e \xE2\x82\xAC \xE6\x8A\xA5\n", "utf-8", "accentu\xC3\xA9" "e \xE2\x82\xAC \xE6\x8A\xA5\n"},
      {"latin1.txt", "accentu\xE9" "e\n", "iso-8859-1", "accentu\xC3\xA9" "e\n"},
  };
  for (const auto& f : files) ASSERT_EQ(Batch("jane@example.test", "s", "-f" + File(f.name, f.bytes), "bob@example.test").exitCode, 0);
  ASSERT_TRUE(peer->WaitForMessages(2));
  const std::vector<Decoded> decoded = DecodeMessages(peer->Messages(), work);
  ASSERT_EQ(decoded.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(decoded[i].charset, files[i].charset) << files[i].name;
    EXPECT_EQ(decoded[i].body, files[i].text) << files[i].name;
  }
}

// A body from a pipe is known by its first block (64 KiB): a pipe that ends within it is labelled
// as a file is; a longer one whose first block is ASCII is labelled "utf-8", the text that may
// follow being most likely UTF-8. Either way every character arrives.
TEST_F(TextPeerTest, BodyFromAPipeIsLabelledByWhatItsFirstBlockShows) {
  StartPeer();
  const std::string asciiBlock = [] {
    std::string lines;
    while (lines.size() < 100 * 1024) lines += "plain ASCII line of a long log\n";
    return lines;
  }();
  const struct {
    const char* name;
    std::string bytes;
    std::string charset;
    std::string text;
  } pipes[] = {
      {"short Latin-1", "accentu\xE9" "e\n", "iso-8859-1", "accentu\xC3\xA9" "e\n"},
      {"short Windows-1252", "\x80 5 \x97 \x9C" "uvre\n", "windows-1252", "\xE2\x82\xAC 5 \xE2\x80\x94 \xC5\x93uvre\n"},
      {"long, UTF-8 after an ASCII block", asciiBlock + "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82\n", "utf-8",
       asciiBlock + "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82\n"},
  };
  for (const auto& p : pipes) {
    const ProgramRun run =
        RunProgram({"jane@example.test", server, "s", "-f-", "bob@example.test", "NoTest"}, {.pipedInput = p.bytes});
    ASSERT_EQ(run.exitCode, 0) << p.name << ": " << run.err;
  }
  ASSERT_TRUE(peer->WaitForMessages(std::size(pipes)));
  const std::vector<Decoded> decoded = DecodeMessages(peer->Messages(), work);
  ASSERT_EQ(decoded.size(), std::size(pipes));
  for (std::size_t i = 0; i < std::size(pipes); ++i) {
    EXPECT_EQ(decoded[i].charset, pipes[i].charset) << pipes[i].name;
    EXPECT_EQ(decoded[i].transferEncoding, "quoted-printable") << pipes[i].name;
    EXPECT_TRUE(decoded[i].body == pipes[i].text) << pipes[i].name;
  }
}

struct AddressCase {
  const char* what;
  std::string recipient;    // typed
  bool peerOffersSmtpUtf8;
  int exitCode;
  std::string rcptTo;       // what the server received; empty: nothing sent
  std::string toAddress;    // the To header as Python reads it
  Lines mailOptions;
};

// ASCII, an IDN domain, a UTF-8 local part with and without SMTPUTF8. The body holds 8-bit text:
// an EHLO session (which SMTPUTF8 needs) sends it as 8bit under BODY=8BITMIME.
TEST_F(TextPeerTest, AddressesInAnyScript) {
  const std::string jose = "jos\xC3\xA9@b\xC3\xBC" "cher.example";
  const std::string chinese = "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A";
  const AddressCase cases[] = {
      {"ASCII", "bob@example.test", false, 0, "bob@example.test", "bob@example.test", {}},
      {"IDN domain", "bob@b\xC3\xBC" "cher.example", false, 0, "bob@xn--bcher-kva.example",
       "bob@xn--bcher-kva.example", {}},
      {"UTF-8 local part, SMTPUTF8 offered", "Jos\xC3\xA9 <" + jose + ">", true, 0, "jos\xC3\xA9@xn--bcher-kva.example",
       "jos\xC3\xA9@xn--bcher-kva.example", {"BODY=8BITMIME", "SMTPUTF8"}},
      {"Chinese, SMTPUTF8 offered", chinese, true, 0, "\xE7\x94\xA8\xE6\x88\xB7@xn--fsqu00a.xn--4rr70v",
       "\xE7\x94\xA8\xE6\x88\xB7@xn--fsqu00a.xn--4rr70v", {"BODY=8BITMIME", "SMTPUTF8"}},
      {"UTF-8 local part, SMTPUTF8 not offered", jose, false, 1, "", "", {}},
  };
  const std::string body = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC";
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.what);
    StartPeer(c.peerOffersSmtpUtf8);
    const ProgramRun run = Batch("jane@example.test", "s", body, c.recipient);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    if (c.rcptTo.empty()) {
      EXPECT_NE(run.err.find("SMTPUTF8"), std::string::npos) << run.err;
      EXPECT_TRUE(peer->Messages().empty());
      continue;
    }
    ASSERT_TRUE(peer->WaitForMessages(1));
    const SmtpPeer::Message message = peer->Messages()[0];
    EXPECT_EQ(message.rcptTos, Lines{c.rcptTo});
    EXPECT_EQ(message.mailOptions, c.mailOptions);
    EXPECT_EQ(message.esmtp, c.peerOffersSmtpUtf8);
    const std::vector<Decoded> decoded = DecodeMessages({message}, work);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].toAddress, c.toAddress);
    EXPECT_EQ(decoded[0].body, body + "\n");
    EXPECT_EQ(decoded[0].transferEncoding, c.peerOffersSmtpUtf8 ? "8bit" : "quoted-printable");
  }
}

}  // namespace

namespace {

// Standard input is known whole before the header goes out, as a body file is: what follows its
// first 64 KiB labels it and chooses its transfer encoding. On an EHLO session (which the UTF-8
// recipient asks for) to a server that offers 8BITMIME, 8-bit text goes as 8bit, but a line
// longer than SMTP takes goes quoted-printable, and no line on the wire is longer than 998 bytes.
TEST_F(TextPeerTest, StandardInputIsJudgedByItsWholeBody) {
  std::string ascii;
  for (int i = 0; ascii.size() < 70 * 1024; ++i) ascii += "line " + std::to_string(i) + " of plain ASCII text\n";
  struct Case {
    const char* what;
    std::string input;
    std::string body;  // as Python decodes it (UTF-8)
    std::string charset;
    std::string transferEncoding;
  };
  const Case cases[] = {
      {"Latin-1 after 64 KiB", ascii + "caf\xE9 cr\xE8me\n", ascii + "caf\xC3\xA9 cr\xC3\xA8me\n", "iso-8859-1", "8bit"},
      {"a 5009-byte line after 64 KiB", ascii + std::string(5009, 'x') + "\nend\n",
       ascii + std::string(5009, 'x') + "\nend\n", "iso-8859-1", "quoted-printable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StartPeer(true);
    ProgramOptions options;
    options.pipedInput = c.input;
    const ProgramRun run = RunProgram(
        {"jane@example.test", server, "s", "-f-", "jos\xC3\xA9@example.test", "NoTest"}, options);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    ASSERT_TRUE(peer->WaitForMessages(1));
    const SmtpPeer::Message message = peer->Messages()[0];
    EXPECT_TRUE(message.esmtp);
    EXPECT_EQ(std::ranges::count(message.mailOptions, "BODY=8BITMIME"), c.transferEncoding == "8bit" ? 1 : 0);
    const ReceivedMessage received = SplitMessage(message.bytes);
    EXPECT_TRUE(std::ranges::all_of(received.body, [](const std::string& line) { return line.size() <= 998; }));
    const std::vector<Decoded> decoded = DecodeMessages({message}, work);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].transferEncoding, c.transferEncoding);
    EXPECT_EQ(decoded[0].charset, c.charset);
    EXPECT_TRUE(decoded[0].body == c.body) << "the bodies differ";
  }
}

}  // namespace
