// Cutting text into pieces at a delimiter or, past a column, after the last break character
// outside quotes; and the RFC 822 folding of long header lines built on it.
#include <algorithm>
#include <climits>
#include <utility>

#include "mime/mime_utils.h"

namespace {

constexpr int kPastAnyEnd = INT_MAX;
constexpr std::string_view kFold = "\r\n\t";
constexpr int kHeaderFoldColumn = 76;

ByteSet MakeByteSet(std::string_view chars) {
  ByteSet set;
  for (char c : chars) set.set(static_cast<unsigned char>(c));
  return set;
}

const ByteSet kHeaderBreakChars = MakeByteSet("\t ,;>]");

// Lead bytes of the active multibyte character set. Text here is Windows-1252, a single-byte
// set, so there are none; a lead byte would join the byte after it into one unit.
constexpr bool IsLeadByte(unsigned char /*c*/) { return false; }

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

// Without the bytes 0..32 at both ends.
std::string_view Trimmed(std::string_view text) {
  const auto isBlank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

std::string NextLinePiece(std::string_view text, std::string_view delimiter, const ByteSet& breakChars, int maxCol,
                          const ByteSet& quoteChars, int& position) {
  if (position < 1) position = 1;
  // 1-based positions, kept wide so that no count can overflow.
  const auto length = static_cast<long long>(text.size());
  const long long start = position;
  long long pos = position;
  long long column = 1;
  long long breakAt = 0;  // none yet
  int openQuote = -1;     // none
  bool delimiterMet = false;

  while (pos <= length) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(pos - 1)]);
    if (IsLeadByte(c)) {
      ++pos;
      ++column;
    } else if (!delimiter.empty() && c == static_cast<unsigned char>(delimiter.front())) {
      if (openQuote < 0 && StartsWithIgnoringCase(text.substr(static_cast<std::size_t>(pos - 1)), delimiter)) {
        delimiterMet = true;
        pos += static_cast<long long>(delimiter.size()) - 1;
        breakAt = pos;
      }
    } else if (breakChars[c]) {
      if (openQuote < 0) breakAt = pos;
    } else if (quoteChars[c]) {
      if (openQuote == c) openQuote = -1;
      else if (openQuote < 0) openQuote = c;
    }
    ++pos;
    ++column;

    if (openQuote >= 0) continue;
    if (!delimiterMet && (column <= maxCol || breakAt <= start)) continue;

    // Cut after the break position; a delimiter there is not part of the piece.
    const long long pieceEnd = delimiterMet ? breakAt - static_cast<long long>(delimiter.size()) : breakAt;
    position = static_cast<int>(std::min<long long>(breakAt + 1, kPastAnyEnd));
    return std::string(text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(pieceEnd - start + 1)));
  }

  position = kPastAnyEnd;
  if (start > length) return {};
  return std::string(text.substr(static_cast<std::size_t>(start - 1)));
}

void FoldHeaderIntoList(std::vector<std::string>& lines, std::string_view headerLine) {
  if (headerLine.empty()) return;
  int position = 1;
  const ByteSet noQuotes;
  lines.emplace_back(Trimmed(NextLinePiece(headerLine, kFold, kHeaderBreakChars, kHeaderFoldColumn, noQuotes, position)));
  while (std::cmp_less_equal(position, headerLine.size())) {
    const std::string piece = NextLinePiece(headerLine, kFold, kHeaderBreakChars, kHeaderFoldColumn, noQuotes, position);
    std::string& entry = lines.emplace_back(1, '\t');
    entry.append(Trimmed(piece));
  }
}

std::string FoldHeaderValue(std::string_view value, const ByteSet& breakChars, int maxCol) {
  int position = 1;
  const ByteSet noQuotes;
  std::string folded(Trimmed(NextLinePiece(value, kFold, breakChars, maxCol, noQuotes, position)));
  while (std::cmp_less_equal(position, value.size())) {
    const std::string piece = NextLinePiece(value, kFold, breakChars, maxCol, noQuotes, position);
    folded.append(kFold).append(Trimmed(piece));
  }
  return folded;
}
