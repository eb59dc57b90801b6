// Every text the program shows or prints, in the encoding its path expects: the program's own
// words are Windows-1252 bytes, converted to UTF-8 where they reach a console or a widget; the
// texts written as UTF-8 from the start (--help, the deadline line) stay UTF-8. None may be
// encoded twice. A new text joins the tables below through its constant or the function that
// builds it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/files/body_stream.h"
#include "app/files/regular_file.h"
#include "app/files/system_reason.h"
#include "app/headless/headless_program.h"
#include "app/launcher/usage.h"
#include "app/login/credentials.h"
#include "app/login/netrc.h"
#include "app/report/console_messages.h"
#include "app/report/message_text.h"
#include "app/request/batch_command.h"
#include "app/request/command_line.h"
#include "app/request/mailto_import.h"
#include "app/request/server_address.h"
#include "app/send/outcome_report.h"
#include "app/send/outgoing_address.h"
#include "app/send/sender_core.h"
#include "app/text/windows1252.h"

namespace {

bool HasByteOver127(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

// Why bytes are no sound Windows-1252 text; empty when they are. A byte that Windows-1252 leaves
// undefined has no character; a text that is also well-formed UTF-8 with a byte over 127 came
// from a UTF-8 literal ("Ã©" once converted).
std::string Windows1252Fault(std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D)
      return "a byte Windows-1252 leaves undefined";
  }
  if (HasByteOver127(bytes) && IsValidUtf8(bytes)) return "UTF-8 bytes in a Windows-1252 text";
  return {};
}

// Why text is no sound UTF-8 text; empty when it is. Text encoded twice ("Ã©" for "é") turns
// back into well-formed multi-byte UTF-8 when its characters are taken as Windows-1252 bytes.
std::string Utf8Fault(std::string_view text) {
  if (!IsValidUtf8(text)) return "ill-formed UTF-8";
  const std::string once = Utf8ToWindows1252(text).bytes;
  if (Windows1252ToUtf8(once) == text && HasByteOver127(once) && IsValidUtf8(once))
    return "UTF-8 encoded twice";
  return {};
}

// The what() of the exception run throws; a failure when it throws none.
template <typename Error>
std::string ErrorText(const std::function<void()>& run) {
  try {
    run();
  } catch (const Error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no error";
  return {};
}

struct NamedText {
  std::string name;
  std::string text;
};

// The program's words (Windows-1252): message boxes, errors, reasons.
std::vector<NamedText> Windows1252Texts(const std::string& folder) {
  std::vector<NamedText> texts = {
      {"BatchMissingFieldMessage", std::string(BatchMissingFieldMessage)},
      {"BatchCommandCreatedMessage", std::string(BatchCommandCreatedMessage)},
      {"MailtoInvalidMessage", std::string(MailtoInvalidMessage)},
      {"MailtoLocalFileMessage", std::string(MailtoLocalFileMessage)},
      {"ConnectionFailedMessage", std::string(ConnectionFailedMessage)},
      {"SendFailedMessage", std::string(SendFailedMessage)},
      {"NumberedSendFailedMessage", std::string(NumberedSendFailedMessage)},
      {"MessageSentMessage", std::string(MessageSentMessage)},
      {"SendErrorMessage", std::string(SendErrorMessage)},
      {"NoSmtpUtf8Message", std::string(NoSmtpUtf8Message)},
      {"StandardInputName", std::string(StandardInputName)},
      {"InvalidArgumentMessage", InvalidArgumentMessage(3)},
      {"NothingToDoMessage", NothingToDoMessage("ni DISPLAY ni WAYLAND_DISPLAY")},
      {"NoTestLineFault", NoTestLineFault({"a@x", "", "h", "NoTest", "corps", "b@x"}).value_or("")},
      {"address with a hyphen at a label's edge", ErrorText<AddressError>([] { OutgoingAddressOf("a@-\xC3\xA9t\xC3\xA9.org"); })},
      {"password command killed", ErrorText<CredentialsError>([] { RunPasswordCommand("kill -KILL $$"); })},
      {"password command failed", ErrorText<CredentialsError>([] { RunPasswordCommand("exit 3"); })},
      {"password command silent", ErrorText<CredentialsError>([] { RunPasswordCommand("true"); })},
      {"password command too long", ErrorText<CredentialsError>([] { RunPasswordCommand("sleep 5", 100); })},
      {"file missing", ErrorText<FileReadError>([&] { ReadFileBytes(folder + "/absent"); })},
      {"file is a folder", ErrorText<FileReadError>([&] { ReadFileBytes(folder); })},
      {"file is no ordinary file", ErrorText<FileReadError>([] { ReadFileBytes("/dev/null"); })},
  };
  for (const char* server : {"h:abc", "h:70000", "[::1", "[::1]x", ":25", "h:", "ftp://h", "h\xC3\xA9:port"})
    texts.push_back({std::string("server ") + server, ParseServerAddress(server).error});
  // Every errno value: the French reasons, and the system's own text beside the others.
  for (int error = 1; error < 134; ++error)
    texts.push_back({"SystemReason(" + std::to_string(error) + ")", SystemReason(error)});
  return texts;
}

// Texts written as UTF-8 from the start.
std::vector<NamedText> Utf8Texts() {
  return {
      {"UsageText", UsageText()},
      {"DeadlineMessage", DeadlineMessage(30)},
  };
}

class ProgramTexts : public ::testing::Test {
 protected:
  QTemporaryDir dir;
  std::string folder = dir.path().toStdString();
};

TEST_F(ProgramTexts, TheProgramsWordsAreWindows1252AndReachTheScreenAsUtf8) {
  for (const NamedText& t : Windows1252Texts(folder)) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(t.text.empty());
    EXPECT_EQ(Windows1252Fault(t.text), "") << t.text;
    // As a box shows it, and as a run without a display writes it.
    EXPECT_EQ(Utf8Fault(MessageText(t.text).Utf8()), "");
    EXPECT_EQ(Utf8Fault(HeadlessLines(MessageText(t.text))), "");
  }
}

TEST_F(ProgramTexts, TextsWrittenAsUtf8AreUtf8Once) {
  for (const NamedText& t : Utf8Texts()) EXPECT_EQ(Utf8Fault(t.text), "") << t.name;
}

// The netrc file's refusals: a password that others may read, a folder instead of a file.
TEST_F(ProgramTexts, NetrcRefusalsAreWindows1252) {
  const std::string path = folder + "/netrc";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  const std::string_view entry = "machine h login u password p\n";
  ASSERT_EQ(::write(fd, entry.data(), entry.size()), static_cast<ssize_t>(entry.size()));
  ::close(fd);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  const std::string readableByOthers = ErrorText<NetrcError>([&] { ReadNetrcEntry(path, "h", ""); });
  const std::string folderInstead = ErrorText<NetrcError>([&] { ReadNetrcEntry(folder, "h", ""); });
  for (const std::string& text : {readableByOthers, folderInstead}) EXPECT_EQ(Windows1252Fault(text), "") << text;
}

// The checks themselves tell a faulty text from a sound one.
TEST(TextChecks, TellFaultyTextsFromSoundOnes) {
  const struct {
    std::string_view text;
    bool soundWindows1252;
    bool soundUtf8;
  } cases[] = {
      {"r\xE9" "ception", true, false},         // Windows-1252 "réception"
      {"r\xC3\xA9" "ception", false, true},     // UTF-8 "réception"
      {"r\xC3\x83\xC2\xA9" "ception", false, false},  // UTF-8 "rÃ©ception": encoded twice
      {"Echec \x81", false, false},              // a byte Windows-1252 leaves undefined
      {"plain ASCII", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Windows1252Fault(c.text).empty(), c.soundWindows1252) << c.text;
    EXPECT_EQ(Utf8Fault(c.text).empty(), c.soundUtf8) << c.text;
  }
}

}  // namespace
