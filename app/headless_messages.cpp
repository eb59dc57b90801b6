#include "app/headless_messages.h"

#include "app/windows1252.h"

std::string HeadlessLines(std::string_view text) {
  std::string lines;
  lines.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      lines += text[i];
      continue;
    }
    lines += '\n';
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  lines += '\n';
  return Windows1252ToUtf8(lines);
}

void THeadlessMessages::ShowMessage(std::string_view text) { out_ << HeadlessLines(text) << std::flush; }

void THeadlessMessages::ShowErrorBox(std::string_view text) { ShowMessage(text); }
