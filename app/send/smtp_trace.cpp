#include "app/send/smtp_trace.h"

#include <cstdio>
#include <cstdlib>

#include "app/text/windows1252.h"

namespace {

// Windows-1252 leaves these undefined; they would come out as C1 controls.
bool IsUndefinedInWindows1252(unsigned char byte) {
  return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

// text (Windows-1252) in UTF-8 for the terminal, every control byte as \xNN.
std::string Printable(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || IsUndefinedInWindows1252(byte)) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      escaped += hex;
    } else {
      escaped += c;
    }
  }
  return Windows1252ToUtf8(escaped);
}

}  // namespace

bool TraceRequested() {
  const char* value = std::getenv(TraceVariable);
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

void SmtpTrace::Attach(TCustomSmtpClient& client) {
  client.OnCommand = [this](TCustomSmtpClient&, const std::string& shown) { Command(shown); };
  client.OnResponse = [this](TCustomSmtpClient&, const std::string& line) { Response(line); };
  client.OnDisplay = [this](TCustomSmtpClient&, const std::string& shown) { Display(shown); };
}

void SmtpTrace::Note(std::string_view text) { Write("* ", text); }

void SmtpTrace::Command(const std::string& shown) {
  commandShown_ = true;
  if (inMessage_ && shown == ".") {
    // "(N lignes de corps)", "(1 ligne de corps)": French counts 0 and 1 in the singular.
    Write("-> ", "(" + std::to_string(bodyLines_) + (bodyLines_ > 1 ? " lignes" : " ligne") + " de corps)");
    inMessage_ = false;
  }
  Write("-> ", shown);
  if (shown == "DATA") {
    inMessage_ = true;
    inHeader_ = true;
    bodyLines_ = 0;
  }
}

void SmtpTrace::Response(const std::string& line) { Write("<- ", line); }

// The display repeats each command ("> ") and reply ("< ") traced already; what is left are the
// lines of the message, "> " and the line as sent.
void SmtpTrace::Display(const std::string& shown) {
  if (commandShown_) {
    commandShown_ = false;
    return;
  }
  if (!shown.starts_with("> ")) return;
  MessageLine(std::string_view(shown).substr(2));
}

void SmtpTrace::MessageLine(std::string_view line) {
  // A line sent may hold several lines of the wire (a folded header line).
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = line.find("\r\n", start);
    const std::string_view piece = line.substr(start, end == std::string_view::npos ? end : end - start);
    if (inHeader_) {
      Write("-> ", piece);
      if (piece.empty()) inHeader_ = false;
    } else {
      ++bodyLines_;
    }
    if (end == std::string_view::npos) return;
    start = end + 2;
  }
}

void SmtpTrace::Write(std::string_view mark, std::string_view text) {
  out_ << mark << Printable(text) << '\n';
  out_.flush();
}
