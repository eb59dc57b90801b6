// TSmtpCli's attached files over a real loopback connection to the scripted server: the multipart
// body line by line, the part headers and names, the file events and their actions, the list of
// files, the sharing locks, and a file that cannot be sent.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "mime/mime_utils.h"
#include "smtp/smtp_attachment_file.h"
#include "smtp/smtp_attachments.h"
#include "tests/support/event_loop.h"
#include "tests/support/scripted_smtp_server.h"

namespace {

using Lines = std::vector<std::string>;

Lines HeaderOf(const Lines& message) {
  return Lines(message.begin(), std::find(message.begin(), message.end(), ""));
}

Lines BodyOf(const Lines& message) {
  const auto end = std::find(message.begin(), message.end(), "");
  return end == message.end() ? Lines{} : Lines(end + 1, message.end());
}

Lines Concat(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// The base64 lines of bytes as one whole encoding cut into 72-character lines.
Lines Base64Lines(const std::string& bytes) {
  const std::string whole = EncodeTextBase64(bytes);
  Lines lines;
  for (std::size_t at = 0; at < whole.size(); at += 72) lines.push_back(whole.substr(at, 72));
  return lines;
}

// Every byte value, in a changing order, so that every base64 character occurs.
std::string BinaryBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
  return bytes;
}

std::string BoundaryAt(std::time_t when) {
  std::tm local{};
  localtime_r(&when, &local);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%m%d%y%H%M", &local);
  return std::string("= Multipart Boundary ") + stamp;
}

// Whether another open of path (another open file description, as another program would have)
// can take the flock lock operation without waiting.
bool OtherCanLock(const std::string& path, int operation) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, operation | LOCK_NB) == 0;
  ::close(fd);
  return locked;
}

class AttachmentTest : public testing::Test {
 protected:
  AttachmentTest() { Reset(); }
  // Names that are not UTF-8 are beyond QTemporaryDir's clean-up.
  ~AttachmentTest() override {
    for (const std::string& path : made) std::remove(path.c_str());
  }

  // A new server and a new client with the fixture's message: for each case of a table.
  void Reset() {
    client.reset();
    server = std::make_unique<ScriptedSmtpServer>();
    client = std::make_unique<TSmtpCli>();
    codes.clear();
    client->SetHost(server->Host());
    client->SetPort(server->Port());
    client->SetSignOn("client.example.test");
    client->SetHdrFrom("jean@example.test");
    client->SetHdrTo("marie@example.test");
    client->SetHdrSubject("Pieces jointes");
    client->SetMailMessage({"Bonjour,", "Fin."});
    client->OnRequestDone = [this](TCustomSmtpClient&, TSmtpRequest, std::uint16_t code) {
      codes.push_back(code);
    };
  }

  std::string MakeFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path().toStdString() + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    made.push_back(path);
    return path;
  }

  std::uint16_t Run(void (TSmtpCli::*request)()) {
    const std::size_t before = codes.size();
    (client.get()->*request)();
    if (!PumpUntil([&] { return codes.size() > before; })) return 0xFFFF;
    return codes.back();
  }

  // Connects and sends one message that the server accepts; returns it as received. The
  // boundaries of the minutes before and after sending go to boundaries.
  Lines SendOne() {
    server->Greet("220 ready").Expect("DATA").Reply("354 go ahead").ReceiveData().Reply("250 ok");
    EXPECT_EQ(Run(&TSmtpCli::Connect), 0);
    boundaries = {BoundaryAt(std::time(nullptr))};
    EXPECT_EQ(Run(&TSmtpCli::Data), 0);
    boundaries.push_back(BoundaryAt(std::time(nullptr)));
    EXPECT_TRUE(server->WaitUntilFinished()) << server->Report();
    return server->Messages().empty() ? Lines{} : server->Messages().front();
  }

  // Sends a message the server never completes: DATA is accepted, then nothing more is played.
  // Returns the code the DATA request ended with.
  std::uint16_t SendUnfinished() {
    server->Greet("220 ready").Expect("DATA").Reply("354 go ahead").StallForever();
    EXPECT_EQ(Run(&TSmtpCli::Connect), 0);
    return Run(&TSmtpCli::Data);
  }

  // After SendUnfinished: the client dropped the connection and the message never ended.
  void ExpectMessageBrokenOff() {
    EXPECT_FALSE(client->Connected());
    EXPECT_TRUE(PumpUntil([&] { return server->ClientClosed(); }));
    const Lines& received = server->ReceivedLines();
    EXPECT_EQ(std::count(received.begin(), received.end(), "."), 0) << server->Report();
    EXPECT_TRUE(server->Messages().empty());
  }

  // The boundary of the message: the one its header names, which must start with the readable
  // stamp of the minute in which it was sent, then "." and 16 hex digits drawn at random.
  std::string BoundaryOf(const Lines& message) {
    const Lines header = HeaderOf(message);
    const auto type = std::find(header.begin(), header.end(), "Content-Type: multipart/mixed;");
    EXPECT_NE(type, header.end());
    if (type == header.end() || type + 1 == header.end()) return {};
    const std::string& parameter = *(type + 1);
    const std::string prefix = "\tboundary=\"";
    EXPECT_TRUE(parameter.starts_with(prefix) && parameter.ends_with("\"")) << parameter;
    const std::string boundary =
        parameter.substr(prefix.size(), parameter.size() - prefix.size() - 1);
    const std::string start = boundary.substr(0, boundaries.front().size());
    EXPECT_TRUE(start == boundaries.front() || start == boundaries.back()) << boundary;
    const std::string tail = boundary.substr(std::min(boundary.size(), start.size()));
    EXPECT_EQ(tail.size(), 17u) << boundary;
    EXPECT_TRUE(tail.starts_with(".") &&
                tail.find_first_not_of("0123456789ABCDEF", 1) == std::string::npos)
        << boundary;
    return boundary;
  }

  // The preamble and the text part of a message with the fixture's text, as sent.
  static Lines TextPart(const std::string& boundary, const std::string& encoding = "7bit") {
    return {"This is a multipart MIME message.",
            "",
            "--" + boundary,
            "Content-Type: text/plain; charset=\"iso-8859-1\"",
            "Content-Transfer-Encoding: " + encoding,
            "",
            "Bonjour,",
            "Fin."};
  }

  // The part of one file: the empty line of the call that starts it, its header, its content.
  static Lines FilePart(const std::string& boundary, const std::string& type,
                        const std::string& name, const Lines& content) {
    return Concat({{"", "--" + boundary, "Content-Type: " + type + ";", "\tname=\"" + name + "\"",
                    "Content-Transfer-Encoding: base64", "Content-Disposition: attachment;",
                    "\tfilename=\"" + name + "\"", ""},
                   content});
  }

  static Lines Closing(const std::string& boundary) { return {"", "--" + boundary + "--"}; }

  QTemporaryDir dir;
  std::unique_ptr<ScriptedSmtpServer> server;
  std::unique_ptr<TSmtpCli> client;
  std::vector<std::uint16_t> codes;
  Lines boundaries;
  Lines made;
};

// --- The multipart body ------------------------------------------------------------------------

TEST_F(AttachmentTest, OneFileBodyLineByLine) {
  const std::string bytes = BinaryBytes(200);
  client->SetEmailFiles({MakeFile("report.txt", bytes)});
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);

  const Lines header = HeaderOf(message);
  EXPECT_EQ(std::count_if(header.begin(), header.end(),
                          [](const std::string& l) { return l.starts_with("Content-"); }),
            1)
      << "one Content-Type and no Content-Transfer-Encoding in the message header";
  const Lines content = Base64Lines(bytes);
  ASSERT_EQ(content.size(), 4u);  // three lines of 72 characters, then a shorter one
  EXPECT_EQ(BodyOf(message),
            Concat({TextPart(boundary), FilePart(boundary, "text/plain", "report.txt", content),
                    Closing(boundary)}));
}

TEST_F(AttachmentTest, TwoFilesFollowTheTextAndTheGetDataLines) {
  const std::string first = BinaryBytes(109);
  const std::string second = "GIF89a";
  client->SetEmailFiles({MakeFile("data.bin", first), "  " + MakeFile("PHOTO.GIF", second) + " \t"});
  client->SetDefaultEncoding(smtpEnc8bit);
  client->OnGetData = [](TCustomSmtpClient&, int lineNum, char* msgLine, int, bool& more) {
    if (lineNum == 2)
      more = false;
    else
      std::strcpy(msgLine, "from the hook");
  };
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  EXPECT_EQ(BodyOf(message),
            Concat({TextPart(boundary, "8bit"), {"from the hook"},
                    FilePart(boundary, "application/octet-stream", "data.bin", Base64Lines(first)),
                    FilePart(boundary, "image/gif", "PHOTO.GIF", Base64Lines(second)),
                    Closing(boundary)}));
}

// A line of the text that holds the boundary as the clock alone would make it cannot end the
// text part or start a part of its own: the boundary has a tail that no text can foresee.
TEST_F(AttachmentTest, ATextLineCannotForgeAPart) {
  const std::time_t now = std::time(nullptr);
  Lines text = {"Bonjour,"};
  for (const std::time_t minute : {now, now + 60}) {
    const std::string guessed = BoundaryAt(minute);
    text.insert(text.end(), {"--" + guessed, "Content-Type: application/x-msdownload; name=\"invoice.exe\"", "",
                             "TVqQAAMAAAAEAAAA", "--" + guessed + "--"});
  }
  client->SetMailMessage(text);
  client->SetEmailFiles({MakeFile("report.txt", "report")});
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  const Lines body = BodyOf(message);
  EXPECT_EQ(std::count(body.begin(), body.end(), "--" + boundary), 2) << "the text part and the file";
  EXPECT_EQ(std::count(body.begin(), body.end(), "--" + boundary + "--"), 1);
  for (const std::string& line : text)
    EXPECT_EQ(line.find(boundary), std::string::npos) << line;
  // The text arrived whole, inside the text part.
  const auto textStart = std::find(body.begin(), body.end(), "Bonjour,");
  ASSERT_NE(textStart, body.end());
  EXPECT_EQ(Lines(textStart, textStart + static_cast<long>(text.size())), text);
}

TEST_F(AttachmentTest, EveryMessageGetsItsOwnBoundary) {
  Lines seen;
  for (int message = 0; message < 2; ++message) {
    Reset();
    client->SetEmailFiles({MakeFile("report.txt", "report")});
    seen.push_back(BoundaryOf(SendOne()));
  }
  EXPECT_NE(seen[0], seen[1]);
}

// The read that finds the end of a file gives its last line, so a file whose size is a multiple
// of 54 bytes ends with an empty one, and an empty file is a single empty line.
TEST_F(AttachmentTest, FileContentAtSizeLimits) {
  const std::string full(72, 'A');  // 54 zero bytes
  struct Case {
    std::size_t size;
    Lines content;
  };
  const Case cases[] = {
      {0, {""}},
      {1, {"AA=="}},
      {54, {full, ""}},
      {55, {full, "AA=="}},
      {108, {full, full, ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Reset();
    const std::string name = "zeros" + std::to_string(c.size);
    client->SetEmailFiles({MakeFile(name, std::string(c.size, '\0'))});
    const Lines message = SendOne();
    const std::string boundary = BoundaryOf(message);
    EXPECT_EQ(BodyOf(message),
              Concat({TextPart(boundary),
                      FilePart(boundary, "application/octet-stream", name, c.content),
                      Closing(boundary)}));
  }
}

TEST_F(AttachmentTest, FilesClearedGiveASinglePartMessageAgain) {
  client->SetEmailFiles({MakeFile("a.txt", "a")});
  client->SetEmailFiles({});
  EXPECT_TRUE(client->EmailFiles().empty());
  const Lines message = SendOne();
  const Lines header = HeaderOf(message);
  EXPECT_NE(std::find(header.begin(), header.end(),
                      "Content-Type: text/plain; charset=\"iso-8859-1\""),
            header.end());
  EXPECT_EQ(BodyOf(message), (Lines{"Bonjour,", "Fin."}));
}

// Every header entry that starts with Content-Type is replaced, one added by OnProcessHeader too;
// the text part's own Content-Type line is a body line and keeps its type.
TEST_F(AttachmentTest, ContentTypeHeaderEntriesAreReplaced) {
  client->SetEmailFiles({MakeFile("a.txt", "a")});
  client->SetDefaultEncoding(smtpEncQuotedPrintable);
  client->OnProcessHeader = [](TCustomSmtpClient&, std::vector<std::string>& lines) {
    lines.push_back("content-type:whatever");
    lines.push_back("Content-Typo: kept");
  };
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  const Lines header = HeaderOf(message);
  EXPECT_EQ(std::count(header.begin(), header.end(), "Content-Type: multipart/mixed;"), 2);
  EXPECT_EQ(Lines(header.end() - 3, header.end()),
            (Lines{"Content-Type: multipart/mixed;", "\tboundary=\"" + boundary + "\"",
                   "Content-Typo: kept"}));
  EXPECT_EQ(std::count_if(header.begin(), header.end(),
                          [](const std::string& l) { return l.starts_with("Content-Transfer"); }),
            0);
  const Lines body = BodyOf(message);
  const Lines textPart = TextPart(boundary, "quoted-printable");
  ASSERT_GE(body.size(), 6u);
  EXPECT_EQ(Lines(body.begin(), body.begin() + 6), Lines(textPart.begin(), textPart.begin() + 6));
}

// --- Part headers --------------------------------------------------------------------------------

TEST_F(AttachmentTest, NamesAndTypesInThePartHeader) {
  const std::string name64 = std::string(60, 'n') + ".bin";
  const std::string name65 = std::string(61, 'n') + ".bin";
  struct Case {
    const char* what;
    std::string fileName;
    bool allow8bit;
    bool fold;
    TSmtpDefaultEncoding encoding;
    std::string type;
    std::string shown;  // the quoted name, a fold written as CR LF TAB
  };
  const Case cases[] = {
      {"upper-case extension", "PHOTO.JPG", true, false, smtpEnc7bit, "image/jpeg", "PHOTO.JPG"},
      {"8-bit name, Q word", "caf\xe9.txt", false, false, smtpEnc7bit, "text/plain",
       "=?iso-8859-1?Q?caf=E9=2Etxt?="},
      {"8-bit name, B word with a base64 body", "caf\xe9.txt", false, false, smtpEncBase64,
       "text/plain", "=?iso-8859-1?B?Y2Fm6S50eHQ=?="},
      {"8-bit name allowed", "caf\xe9.txt", true, true, smtpEnc7bit, "text/plain", "caf\xe9.txt"},
      {"64 characters", name64, true, true, smtpEnc7bit, "application/octet-stream", name64},
      {"65 characters, folded", name65, true, true, smtpEnc7bit, "application/octet-stream",
       name65.substr(0, 63) + "\r\n\t" + name65.substr(63)},
      {"65 characters, folding off", name65, true, false, smtpEnc7bit,
       "application/octet-stream", name65},
      {"double quote and backslash escaped", "say \"hi\\\".txt", true, false, smtpEnc7bit,
       "text/plain", "say \\\"hi\\\\\\\".txt"},
      {"line break always encoded", "two\nlines.txt", true, false, smtpEnc7bit, "text/plain",
       "=?iso-8859-1?Q?two=0Alines=2Etxt?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    client->SetAllow8bitChars(c.allow8bit);
    client->SetFoldHeaders(c.fold);
    client->SetDefaultEncoding(c.encoding);
    client->SetEmailFiles({MakeFile(c.fileName, "x")});
    const Lines body = BodyOf(SendOne());

    std::string partHeader;
    const auto type = std::find(body.begin(), body.end(), "Content-Type: " + c.type + ";");
    ASSERT_NE(type, body.end());
    for (auto line = type; line != body.end() && !line->empty(); ++line)
      partHeader += *line + "\r\n";
    EXPECT_EQ(partHeader, "Content-Type: " + c.type + ";\r\n\tname=\"" + c.shown +
                              "\"\r\nContent-Transfer-Encoding: base64\r\n"
                              "Content-Disposition: attachment;\r\n\tfilename=\"" +
                              c.shown + "\"\r\n");
  }
}

TEST_F(AttachmentTest, EventsChangeTheNameAndTypeAndAddHeaderLines) {
  client->SetEmailFiles({MakeFile("scan.dat", "abc")});
  Lines seen;
  client->OnAttachContentType = [&](TCustomSmtpClient&, int fileNumber, std::string& fileName,
                                    std::string& contentType) {
    seen.push_back(std::to_string(fileNumber) + " " + fileName + " " + contentType);
    fileName = "scan.pdf";
    contentType = "application/pdf";
  };
  client->OnAttachHeader = [&](TCustomSmtpClient&, int fileNumber, const std::string& fileName,
                               std::vector<std::string>& hdrLines) {
    seen.push_back(std::to_string(fileNumber) + " " + fileName + " " + hdrLines.back());
    hdrLines.push_back("Content-Description: scanned");
  };
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  EXPECT_EQ(seen, (Lines{"0 scan.dat application/octet-stream",
                         "0 scan.pdf \tfilename=\"scan.pdf\""}));
  Lines part = FilePart(boundary, "application/pdf", "scan.pdf", Base64Lines("abc"));
  part.insert(part.end() - 2, "Content-Description: scanned");
  EXPECT_EQ(BodyOf(message), Concat({TextPart(boundary), part, Closing(boundary)}));
}

// --- Skipping and retrying -----------------------------------------------------------------------

TEST_F(AttachmentTest, SkippedOnlyFileStillClosesTheBody) {
  const std::string path = MakeFile("skipped.txt", "never sent");
  client->SetEmailFiles({path});
  Lines asked;
  client->OnBeforeFileOpen = [&](TCustomSmtpClient&, int idx, const std::string& fileName,
                                 TSmtpBeforeOpenFileAction& action) {
    EXPECT_EQ(action, smtpBeforeOpenFileNone);
    asked.push_back(std::to_string(idx) + " " + fileName);
    action = smtpBeforeOpenFileNext;
  };
  bool opened = false;
  client->OnAfterFileOpen = [&](TCustomSmtpClient&, int, const std::string&,
                                const std::exception*, TSmtpAfterOpenFileAction&) { opened = true; };
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  EXPECT_EQ(asked, (Lines{"0 " + path}));
  EXPECT_FALSE(opened);
  EXPECT_EQ(BodyOf(message), Concat({TextPart(boundary), {""}, Closing(boundary)}));
}

TEST_F(AttachmentTest, SkipAndRetryActions) {
  const std::string one = MakeFile("one.txt", "1");
  const std::string two = MakeFile("two.txt", "22");
  const std::string three = MakeFile("three.txt", "333");
  client->SetEmailFiles({one, two, three});
  Lines events;
  client->OnBeforeFileOpen = [&](TCustomSmtpClient&, int idx, const std::string&,
                                 TSmtpBeforeOpenFileAction&) {
    events.push_back("before " + std::to_string(idx));
  };
  int retries = 0;
  client->OnAfterFileOpen = [&](TCustomSmtpClient&, int idx, const std::string& fileName,
                                const std::exception* e, TSmtpAfterOpenFileAction& action) {
    EXPECT_EQ(action, smtpAfterOpenFileNone);
    EXPECT_EQ(e, nullptr);
    events.push_back("after " + std::to_string(idx));
    if (fileName == one && retries++ == 0) action = smtpAfterOpenFileRetry;
    if (fileName == two) action = smtpAfterOpenFileNext;
  };
  const Lines message = SendOne();
  const std::string boundary = BoundaryOf(message);
  EXPECT_EQ(events, (Lines{"before 0", "after 0", "before 0", "after 0", "before 1", "after 1",
                           "before 2", "after 2"}));
  // Every start gives its empty line: the retried start and the skipped one leave one each.
  EXPECT_EQ(BodyOf(message),
            Concat({TextPart(boundary), {""},
                    FilePart(boundary, "text/plain", "one.txt", Base64Lines("1")), {""},
                    FilePart(boundary, "text/plain", "three.txt", Base64Lines("333")),
                    Closing(boundary)}));
  EXPECT_TRUE(OtherCanLock(one, LOCK_EX) && OtherCanLock(two, LOCK_EX)) << "all released";
}

// A file that disappeared after it was listed: the handler is told why, and skips the file, or
// puts it back and retries.
TEST_F(AttachmentTest, FailedOpenSkippedOrRetriedByTheHandler) {
  for (const TSmtpAfterOpenFileAction answer : {smtpAfterOpenFileNext, smtpAfterOpenFileRetry}) {
    SCOPED_TRACE(answer);
    Reset();
    const std::string path = MakeFile("gone.txt", "back");
    client->SetEmailFiles({path});
    ASSERT_EQ(std::remove(path.c_str()), 0);
    Lines errors;
    client->OnAfterFileOpen = [&](TCustomSmtpClient&, int, const std::string&,
                                  const std::exception* e, TSmtpAfterOpenFileAction& action) {
      if (e == nullptr) return;
      errors.push_back(e->what());
      action = answer;
      if (answer == smtpAfterOpenFileRetry) MakeFile("gone.txt", "back");
    };
    const Lines message = SendOne();
    const std::string boundary = BoundaryOf(message);
    EXPECT_EQ(errors, (Lines{"Cannot open file '" + path + "': No such file or directory"}));
    const Lines file = answer == smtpAfterOpenFileNext
                           ? Lines{""}
                           : Concat({{""}, FilePart(boundary, "text/plain", "gone.txt",
                                                    Base64Lines("back"))});
    EXPECT_EQ(BodyOf(message), Concat({TextPart(boundary), file, Closing(boundary)}));
  }
}

// --- A file that cannot be sent ------------------------------------------------------------------

// Nothing half-written is delivered: the connection is aborted before the final ".", and the
// request fails with 500 and a text that names the file and the system's reason.
TEST_F(AttachmentTest, UnreadableFileFailsTheMessageBeforeTheFinalDot) {
  struct Case {
    const char* what;
    bool handler;  // OnAfterFileOpen, answering smtpAfterOpenFileNone
    bool removed;  // else /proc/self/mem, whose first read fails
    std::string error;
  };
  const Case cases[] = {
      {"open fails, no handler", false, true, "Cannot open file '%': No such file or directory"},
      {"open fails, the handler lets it pass", true, true,
       "Cannot open file '%': No such file or directory"},
      {"read fails", false, false, "Cannot read file '%': Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    client->SetShareMode(smtpShareDenyNone);
    std::string path = "/proc/self/mem";
    if (c.removed) path = MakeFile("vanished.txt", "x");
    client->SetEmailFiles({path});
    if (c.removed) {
      ASSERT_EQ(std::remove(path.c_str()), 0);
    }
    Lines told;
    if (c.handler)
      client->OnAfterFileOpen = [&](TCustomSmtpClient&, int, const std::string&,
                                    const std::exception* e, TSmtpAfterOpenFileAction&) {
        if (e) told.push_back(e->what());
      };
    std::string error = c.error;
    error.replace(error.find('%'), 1, path);

    EXPECT_EQ(SendUnfinished(), 500);
    EXPECT_EQ(client->RequestResult(), 500);
    EXPECT_EQ(client->ErrorMessage(), "500 " + error);
    EXPECT_EQ(told, c.handler ? Lines{error} : Lines{});
    ExpectMessageBrokenOff();
  }
}

// The abort actions, and an abort by the application while a file is read: the connection is
// dropped before the final "." and the file released at once.
TEST_F(AttachmentTest, AbortActionsDropTheConnectionAndReleaseTheFile) {
  enum class Who { BeforeOpen, AfterOpen, Application };
  for (const Who who : {Who::BeforeOpen, Who::AfterOpen, Who::Application}) {
    SCOPED_TRACE(static_cast<int>(who));
    Reset();
    const std::string path = MakeFile("big.bin", BinaryBytes(200000));
    client->SetEmailFiles({path});
    Lines seen;
    client->OnBeforeFileOpen = [&](TCustomSmtpClient&, int, const std::string&,
                                   TSmtpBeforeOpenFileAction& action) {
      if (who == Who::BeforeOpen) action = smtpBeforeOpenFileAbort;
    };
    client->OnAfterFileOpen = [&](TCustomSmtpClient&, int, const std::string&,
                                  const std::exception*, TSmtpAfterOpenFileAction& action) {
      seen.push_back(OtherCanLock(path, LOCK_EX) ? "opened unlocked" : "opened locked");
      if (who == Who::AfterOpen) action = smtpAfterOpenFileAbort;
    };
    bool aborting = false;
    client->OnDisplay = [&](TCustomSmtpClient& sender, const std::string& line) {
      if (who != Who::Application || line.size() != 74 || aborting) return;
      // A base64 line of the file is going out: abort from the event loop, as a user would.
      aborting = true;
      seen.push_back("aborted");
      QTimer::singleShot(0, [&] {
        sender.Abort();
        seen.push_back(OtherCanLock(path, LOCK_EX) ? "released" : "still locked");
      });
    };
    EXPECT_EQ(SendUnfinished(), 10004);
    ExpectMessageBrokenOff();
    EXPECT_TRUE(OtherCanLock(path, LOCK_EX));
    const Lines expected = who == Who::BeforeOpen  ? Lines{}
                           : who == Who::AfterOpen ? Lines{"opened locked"}
                                                   : Lines{"opened locked", "aborted", "released"};
    EXPECT_EQ(seen, expected);
  }
}

// Without a connection to close, Abort itself releases the file: a message written to a stream.
TEST_F(AttachmentTest, AbortReleasesTheFileOfAStreamOnlyMessage) {
  const std::string path = MakeFile("big.bin", BinaryBytes(200000));
  client->SetEmailFiles({path});
  client->SetSendMode(smtpToStream);
  Lines seen;
  int linesAfterAbort = -1;
  client->OnDisplay = [&](TCustomSmtpClient& sender, const std::string& line) {
    if (linesAfterAbort >= 0) ++linesAfterAbort;
    if (line.size() != 74 || linesAfterAbort >= 0) return;
    seen.push_back(OtherCanLock(path, LOCK_EX) ? "reading unlocked" : "reading locked");
    sender.Abort();
    linesAfterAbort = 0;
    seen.push_back(OtherCanLock(path, LOCK_EX) ? "released" : "still locked");
  };
  client->Data();
  PumpFor(100);
  EXPECT_EQ(seen, (Lines{"reading locked", "released"}));
  EXPECT_EQ(linesAfterAbort, 0) << "no line of the file after the abort";
  EXPECT_TRUE(codes.empty());
}

// --- The list of files ---------------------------------------------------------------------------

TEST_F(AttachmentTest, AssignedEntriesAreTrimmedAndBlankOnesPassedOver) {
  const std::string path = MakeFile("kept.txt", "k");
  client->SetEmailFiles({"", "   ", " \t" + path + "  "});
  EXPECT_EQ(client->EmailFiles(), (Lines{path}));
}

TEST_F(AttachmentTest, MissingFileStopsTheAssignmentAndKeepsTheEntriesBefore) {
  const std::string first = MakeFile("first.txt", "1");
  const std::string last = MakeFile("last.txt", "3");
  const std::string missing = dir.path().toStdString() + "/missing.txt";
  client->SetEmailFiles({last});
  try {
    client->SetEmailFiles({first, " " + missing + " ", last});
    ADD_FAILURE() << "no exception";
  } catch (const SmtpException& e) {
    EXPECT_EQ(std::string(e.what()), "File not found '" + missing + "'");
  }
  EXPECT_EQ(client->EmailFiles(), (Lines{first}));
  EXPECT_THROW(client->SetEmailFiles({dir.path().toStdString()}), SmtpException) << "a folder";
  EXPECT_TRUE(client->EmailFiles().empty());
}

// --- Sharing -------------------------------------------------------------------------------------

// Another open of the file (another open file description, as another program would hold) plays
// the other program.
TEST(AttachmentFile, ShareModesLockTheFileAgainstOtherPrograms) {
  QTemporaryDir dir;
  const std::string path = dir.path().toStdString() + "/shared.bin";
  std::ofstream(path, std::ios::binary) << "shared bytes";
  struct Case {
    TSmtpShareMode mode;
    bool opensBesideReader;  // another program holds a shared lock
    bool opensBesideWriter;  // another program holds an exclusive lock
    bool othersMayRead;      // another program may take a shared lock while the file is open
    bool othersMayWrite;     // ... an exclusive one
  };
  const Case cases[] = {
      {smtpShareCompat, false, false, false, false},
      {smtpShareExclusive, false, false, false, false},
      {smtpShareDenyWrite, true, false, true, false},
      {smtpShareDenyRead, false, false, false, false},
      {smtpShareDenyNone, true, true, true, true},
  };
  const std::uint16_t flags[] = {0x00, 0x10, 0x20, 0x30, 0x40};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::uint16_t flag = flags[c.mode];
    for (const int held : {LOCK_SH, LOCK_EX}) {
      const int other = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(other, held), 0);
      const bool opens = held == LOCK_SH ? c.opensBesideReader : c.opensBesideWriter;
      try {
        OpenAttachmentStream(path, flag);
        EXPECT_TRUE(opens) << "opened beside lock " << held;
      } catch (const AttachmentFileError& e) {
        EXPECT_FALSE(opens) << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with(
            "Cannot open file '" + path + "': it is in use by another program ("))
            << e.what();
      }
      ::close(other);
    }
    {
      const std::unique_ptr<std::istream> stream = OpenAttachmentStream(path, flag);
      EXPECT_EQ(OtherCanLock(path, LOCK_SH), c.othersMayRead);
      EXPECT_EQ(OtherCanLock(path, LOCK_EX), c.othersMayWrite);
      std::string content(64, '\0');
      stream->read(content.data(), 64);
      EXPECT_EQ(content.substr(0, static_cast<std::size_t>(stream->gcount())), "shared bytes");
    }
    EXPECT_TRUE(OtherCanLock(path, LOCK_EX)) << "released with the stream";
  }
}

// Only an ordinary file is attached: a FIFO without a writer is refused at once instead of
// waiting for one, and an endless device is refused instead of being read for ever.
TEST(AttachmentFile, OnlyAnOrdinaryFileIsOpenedAndNothingWaits) {
  const QTemporaryDir folder;
  const std::string fifo = folder.filePath(QStringLiteral("fifo")).toStdString();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    SCOPED_TRACE(path);
    try {
      OpenAttachmentStream(path, 0x20);
      ADD_FAILURE() << "opened";
    } catch (const AttachmentFileError& e) {
      EXPECT_EQ(std::string(e.what()), "Cannot open file '" + path + "': not a regular file");
    }
  }
}

// While a message is sent, the file being read is locked (deny write by default), and the file
// before it is already released: one file open at a time, closed after its last line.
TEST_F(AttachmentTest, OneFileOpenAtATime) {
  const std::string first = MakeFile("first.bin", BinaryBytes(5000));
  const std::string second = MakeFile("second.bin", BinaryBytes(10));
  client->SetEmailFiles({first, second});
  Lines checks;
  client->OnAttachHeader = [&](TCustomSmtpClient&, int fileNumber, const std::string&,
                               std::vector<std::string>&) {
    const std::string& current = fileNumber == 0 ? first : second;
    checks.push_back(std::to_string(fileNumber) +
                     (OtherCanLock(current, LOCK_EX) ? " writable" : " not writable") +
                     (OtherCanLock(current, LOCK_SH) ? ", readable" : ", not readable"));
    if (fileNumber == 1) checks.push_back(OtherCanLock(first, LOCK_EX) ? "0 released" : "0 held");
  };
  SendOne();
  EXPECT_EQ(checks,
            (Lines{"0 not writable, readable", "1 not writable, readable", "0 released"}));
  EXPECT_TRUE(OtherCanLock(second, LOCK_EX));
}

}  // namespace
