// Quoted-printable pieces (RFC 2045 body lines and RFC 2047 Q words) and the test for bytes that
// are not safe in 7-bit mail text.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>

#include "mime/mime_utils.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// How one byte is written: up to three characters and how many of them count. Every code is
// stored whole (4 bytes) and the output moves on by its width, so the loop has no branch per form.
struct QpCode {
  char text[3];
  unsigned char width;
};
static_assert(sizeof(QpCode) == 4);
using QpTable = std::array<QpCode, 256>;

constexpr QpCode Plain(unsigned char c) { return {{static_cast<char>(c), 0, 0}, 1}; }
constexpr QpCode Escape(unsigned char c) { return {{'=', kHexDigits[c >> 4], kHexDigits[c & 15]}, 3}; }

// The fixed rule: printable ASCII other than "=" stands for itself, everything else is escaped.
constexpr bool IsPlain(unsigned c) { return c >= 32 && c <= 126 && c != '='; }

constexpr QpTable MakeFixedTable() {
  QpTable table{};
  for (unsigned c = 0; c < 256; ++c) {
    table[c] = IsPlain(c) ? Plain(static_cast<unsigned char>(c)) : Escape(static_cast<unsigned char>(c));
  }
  return table;
}
constexpr QpTable kFixedTable = MakeFixedTable();

// The fixed rule with extra characters escaped too, and a listed space written as "_" on request.
// Built per call only when there are extra characters (header words, which are short).
QpTable MakeTable(const ByteSet& extraChars, bool spaceAsUnderscore) {
  QpTable table = kFixedTable;
  for (unsigned c = 32; c <= 126; ++c) {
    if (extraChars[c]) table[c] = c == ' ' && spaceAsUnderscore ? Plain('_') : Escape(static_cast<unsigned char>(c));
  }
  return table;
}

// Safe in 7-bit text: TAB, LF, CR and 32..126.
constexpr std::array<bool, 256> MakeUnsafeTable() {
  std::array<bool, 256> table{};
  for (unsigned c = 0; c < 256; ++c) table[c] = !((c >= 32 && c <= 126) || c == '\t' || c == '\n' || c == '\r');
  return table;
}
constexpr std::array<bool, 256> kUnsafe = MakeUnsafeTable();

}  // namespace

std::string EncodeLineQuotedPrintable(std::string_view text, int maxLen, const ByteSet& extraChars,
                                      bool spaceAsUnderscore, int& position, bool limited) {
  if (position < 1) position = 1;
  auto index = static_cast<std::size_t>(position - 1);
  const std::size_t end = text.size();
  if (index >= end) return {};

  QpTable ownTable;
  const QpTable* table = &kFixedTable;
  if (extraChars.any()) {
    ownTable = MakeTable(extraChars, spaceAsUnderscore);
    table = &ownTable;
  }
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t remaining = end - index;
  // Without a limit the capacity is more than the rest of the text can ever need.
  const std::size_t capacity = limited ? static_cast<std::size_t>(std::max(maxLen, 0)) : 3 * remaining + 1;

  // Room for the longest piece, and for the unused tail of the last code stored.
  std::string piece(std::min(capacity, 3 * remaining) + sizeof(QpCode), '\0');
  char* const out = piece.data();
  std::size_t used = 0;
  bool softBreak = false;
  for (; index < end; ++index) {
    const QpCode& code = (*table)[in[index]];
    // Whatever is written must leave one position free for the soft break.
    if (used + code.width + 1 > capacity) {
      softBreak = true;
      break;
    }
    std::memcpy(out + used, &code, sizeof code);
    used += code.width;
  }
  piece.resize(used);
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
