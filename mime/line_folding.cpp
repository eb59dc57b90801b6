// Cutting text into pieces at a delimiter or, past a column, after the last break character
// outside quotes; and the RFC 822 folding of long header lines built on it.
#include <algorithm>
#include <climits>
#include <utility>

#include "mime/ascii_text.h"
#include "mime/mime_utils.h"

namespace {

constexpr int kPastAnyEnd = INT_MAX;
constexpr std::string_view kFold = "\r\n\t";
constexpr int kHeaderFoldColumn = 76;

using ascii::StartsWithIgnoringCase;

// Header lines are cut after a tab, space, comma, semicolon, ">" or "]"; the break byte stays at
// the end of its piece.
const ByteSet kHeaderBreakChars = ascii::ByteSetOf("\t ,;>]");

}  // namespace

std::string NextLinePiece(std::string_view text, std::string_view delimiter, const ByteSet& breakChars, int maxCol,
                          const ByteSet& quoteChars, int& position) {
  if (position < 1) position = 1;
  // 1-based positions, kept wide so that no count can overflow.
  const auto length = static_cast<long long>(text.size());
  const long long start = position;
  long long pos = position;
  long long column = 1;
  // Last byte of the latest break or delimiter; a column cut needs it past start, so each such cut
  // takes at least two bytes and position moves on.
  long long breakAt = 0;  // none yet
  // The byte that opened the current quoted stretch, or -1; only the same byte closes it, and
  // while open no delimiter, break or cut counts.
  int openQuote = -1;     // none
  bool delimiterMet = false;

  while (pos <= length) {
    const auto c = static_cast<unsigned char>(text[static_cast<std::size_t>(pos - 1)]);
    if (!delimiter.empty() && c == static_cast<unsigned char>(delimiter.front())) {
      if (openQuote < 0 && StartsWithIgnoringCase(text.substr(static_cast<std::size_t>(pos - 1)), delimiter)) {
        delimiterMet = true;
        // Skip to the delimiter's last byte: with "\r\n\t" in "ab\r\n\tcd", breakAt is 5, the
        // piece is "ab" and position becomes 6.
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
    // Otherwise the cut waits until column passes maxCol; in "ab, cd" with maxCol 3 it falls at
    // the comma, giving "ab," and position 4.
    if (!delimiterMet && (column <= maxCol || breakAt <= start)) continue;

    // Cut after the break position; a delimiter there is not part of the piece.
    const long long pieceEnd = delimiterMet ? breakAt - static_cast<long long>(delimiter.size()) : breakAt;
    position = static_cast<int>(std::min<long long>(breakAt + 1, kPastAnyEnd));
    return std::string(text.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(pieceEnd - start + 1)));
  }

  // No cut before the end: the rest is the last piece, empty when start was already past the end.
  position = kPastAnyEnd;
  if (start > length) return {};
  return std::string(text.substr(static_cast<std::size_t>(start - 1)));
}

void FoldHeaderIntoList(std::vector<std::string>& lines, std::string_view headerLine) {
  if (headerLine.empty()) return;
  int position = 1;
  const ByteSet noQuotes;
  // Only later pieces get a leading tab, and a fold already in headerLine as CR LF TAB is cut
  // there too.
  lines.emplace_back(ascii::Trim(NextLinePiece(headerLine, kFold, kHeaderBreakChars, kHeaderFoldColumn, noQuotes, position)));
  while (std::cmp_less_equal(position, headerLine.size())) {
    const std::string piece = NextLinePiece(headerLine, kFold, kHeaderBreakChars, kHeaderFoldColumn, noQuotes, position);
    std::string& entry = lines.emplace_back(1, '\t');
    entry.append(ascii::Trim(piece));
  }
}

std::string FoldHeaderValue(std::string_view value, const ByteSet& breakChars, int maxCol) {
  int position = 1;
  const ByteSet noQuotes;
  std::string folded(ascii::Trim(NextLinePiece(value, kFold, breakChars, maxCol, noQuotes, position)));
  while (std::cmp_less_equal(position, value.size())) {
    const std::string piece = NextLinePiece(value, kFold, breakChars, maxCol, noQuotes, position);
    folded.append(kFold).append(ascii::Trim(piece));
  }
  return folded;
}
