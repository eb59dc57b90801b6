// RFC 2047 encoded words ("=?charset?B?...?=" and "=?charset?Q?...?=") for header texts that hold
// bytes outside printable ASCII, optionally split into several words joined by CR LF TAB.
#include <algorithm>
#include <climits>
#include <stdexcept>
#include <utility>

#include "mime/ascii_text.h"
#include "mime/mime_utils.h"

namespace {

constexpr std::string_view kWordSeparator = "\r\n\t";
constexpr std::string_view kWordSuffix = "?=";
constexpr int kMinFoldColumn = 25;
// The longest escape and the soft break after it: a Q piece of this size always takes a byte.
constexpr int kMinQPieceLength = 4;

std::string WordPrefix(std::string_view charSet, char encType) {
  std::string prefix = "=?" + ascii::Lower(charSet);
  prefix.push_back('?');
  prefix.push_back(encType);
  prefix.push_back('?');
  return prefix;
}

// B words: base64 groups of 4 characters, a new word started before any group that would take
// the word's column (suffix counted) past maxCol.
std::string EncodeBWords(std::string_view input, const std::string& prefix, int maxCol, bool doFold) {
  const long long limit = doFold ? maxCol : LLONG_MAX;
  const long long wordStartColumn = static_cast<long long>(prefix.size() + kWordSuffix.size());
  const std::string groups = EncodeTextBase64(input);

  std::string result = prefix;
  result.reserve(groups.size() + prefix.size() + kWordSuffix.size());
  long long column = wordStartColumn;
  for (std::size_t at = 0; at < groups.size(); at += 4) {
    if (column + 4 > limit) {
      result.append(kWordSuffix).append(kWordSeparator).append(prefix);
      column = wordStartColumn;
    }
    result.append(groups, at, 4);
    column += 4;
  }
  result.append(kWordSuffix);
  return result;
}

// Q words: quoted-printable pieces, spaces as "_", and "_", "?", "=", space and the specials
// escaped so that nothing in a word can be mistaken for its delimiters.
std::string EncodeQWords(std::string_view input, const ByteSet& specials, const std::string& prefix, int maxCol,
                         bool doFold) {
  if (input.empty()) return {};
  const ByteSet escaped = specials | ascii::ByteSetOf(" =?_");
  const long long pieceLength = static_cast<long long>(maxCol) - static_cast<long long>(prefix.size()) -
                                static_cast<long long>(kWordSuffix.size());
  const int maxLen = static_cast<int>(std::clamp<long long>(pieceLength, 0, INT_MAX));

  std::string result;
  int position = 1;
  while (std::cmp_less_equal(position, input.size())) {
    const int before = position;
    std::string piece = EncodeLineQuotedPrintable(input, maxLen, escaped, true, position, doFold);
    // A charset name so long that the next byte does not fit: the word takes that byte anyway,
    // so that the loop ends and nothing is dropped (the word is then longer than maxCol asks).
    if (position == before) piece = EncodeLineQuotedPrintable(input, kMinQPieceLength, escaped, true, position, true);
    if (!piece.empty() && piece.back() == '=') piece.pop_back();  // the soft break
    if (!result.empty()) result.append(kWordSeparator);
    result.append(prefix).append(piece).append(kWordSuffix);
  }
  return result;
}

}  // namespace

const ByteSet MailSpecials = ascii::ByteSetOf("()<>@,;:\\\".[]");

std::string HdrEncodeInLine(std::string_view input, const ByteSet& specials, char encType, std::string_view charSet,
                            int maxCol, bool doFold) {
  if (doFold && maxCol < kMinFoldColumn) maxCol = kMinFoldColumn;
  if (charSet.size() < 4)
    throw std::runtime_error("Function 'HdrEncodeInLine', invalid CharSet: " + std::string(charSet));
  if (encType != 'B' && encType != 'Q')
    throw std::runtime_error(std::string("Function 'HdrEncodeInLine', invalid EncType: ") + encType);

  const std::string prefix = WordPrefix(charSet, encType);
  return encType == 'B' ? EncodeBWords(input, prefix, maxCol, doFold)
                        : EncodeQWords(input, specials, prefix, maxCol, doFold);
}
