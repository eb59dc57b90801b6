// Quoted-printable pieces (RFC 2045 body lines and RFC 2047 Q words) and the test for bytes that
// are not safe in 7-bit mail text.
#include <algorithm>
#include <array>
#include <climits>

#include "mime/mime_utils.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Printable ASCII other than "=" stands for itself; everything else is escaped as "=XX".
constexpr std::array<bool, 256> MakePlainTable() {
  std::array<bool, 256> table{};
  for (unsigned c = 32; c <= 126; ++c) table[c] = c != '=';
  return table;
}
constexpr std::array<bool, 256> kPlain = MakePlainTable();

// Safe in 7-bit text: TAB, LF, CR and 32..126.
constexpr std::array<bool, 256> MakeUnsafeTable() {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = !((c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r');
  return table;
}
constexpr std::array<bool, 256> kUnsafe = MakeUnsafeTable();

enum class QpForm { Plain, Underscore, Escape };

// How one byte is written. The bitset is only consulted when extra characters were given.
struct QpClassifier {
  const ByteSet& extraChars;
  bool checkExtra;
  bool spaceAsUnderscore;

  QpForm operator()(unsigned char c) const {
    const bool extra = checkExtra && extraChars[c];
    if (kPlain[c] && !extra) return QpForm::Plain;
    if (c == ' ' && spaceAsUnderscore) return QpForm::Underscore;
    return QpForm::Escape;
  }
};

inline char* PutEscape(char* out, unsigned char c) {
  out[0] = '=';
  out[1] = kHexDigits[c >> 4];
  out[2] = kHexDigits[c & 15];
  return out + 3;
}

inline char* PutByte(char* out, unsigned char c, QpForm form) {
  switch (form) {
    case QpForm::Plain: *out = static_cast<char>(c); return out + 1;
    case QpForm::Underscore: *out = '_'; return out + 1;
    case QpForm::Escape: return PutEscape(out, c);
  }
  return out;
}

inline std::size_t WidthOf(QpForm form) { return form == QpForm::Escape ? 3 : 1; }

}  // namespace

std::string EncodeLineQuotedPrintable(std::string_view text, int maxLen, const ByteSet& extraChars,
                                      bool spaceAsUnderscore, int& position, bool limited) {
  if (position < 1) position = 1;
  auto index = static_cast<std::size_t>(position - 1);
  if (index >= text.size()) return {};

  const QpClassifier classify{extraChars, extraChars.any(), spaceAsUnderscore};
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t remaining = text.size() - index;
  // Without a limit the capacity is what the rest of the text can ever need.
  const std::size_t capacity = limited ? static_cast<std::size_t>(std::max(maxLen, 0)) : 3 * remaining;

  std::string piece(std::min(capacity, 3 * remaining), '\0');
  char* const begin = piece.data();
  char* out = begin;
  bool softBreak = false;
  for (; index < text.size(); ++index) {
    const unsigned char c = in[index];
    const QpForm form = classify(c);
    // Whatever is written must leave one position free for a soft break.
    if (limited && static_cast<std::size_t>(out - begin) + WidthOf(form) + 1 > capacity) {
      softBreak = true;
      break;
    }
    out = PutByte(out, c, form);
  }
  piece.resize(static_cast<std::size_t>(out - begin));
  if (softBreak && capacity >= 1) piece.push_back('=');
  position = static_cast<int>(std::min<std::size_t>(index + 1, INT_MAX));
  return piece;
}

bool HasUnsafeChars(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return kUnsafe[static_cast<unsigned char>(c)]; });
}

bool HasUnsafeChars(const char* text) {
  if (text == nullptr) return false;
  for (; *text != '\0'; ++text) {
    if (kUnsafe[static_cast<unsigned char>(*text)]) return true;
  }
  return false;
}
