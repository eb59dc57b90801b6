// MIME encoding utilities: base64 and quoted-printable, RFC 2047 encoded words, content types
// by file name, line splitting and header folding. Stateless free functions over 8-bit text
// (one char is one byte; no charset is converted here). Positions are 1-based; a position
// greater than the text's length means the text is used up, and "past any end" is INT_MAX.
#pragma once

#include <bitset>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "mime/quillpost_export.h"

#pragma GCC visibility push(default)

using ByteSet = std::bitset<256>;

// --- Base64 and quoted-printable ---------------------------------------------------------

// All of text in base64 on one line, never broken.
std::string EncodeTextBase64(std::string_view text);
// The bytes a base64 text stands for; every character counts, nothing is reported.
std::string DecodeTextBase64(std::string_view text);
// Appends base64 groups of text from position to line until line holds maxLen characters or
// the text is used up; position moves 3 per group.
void EncodeLineBase64(std::string_view text, int maxLen, int& position, std::string& line);
// The next line of at most 72 base64 characters read from stream; more is true exactly when
// the last read returned 3 bytes.
std::string EncodeStreamLineBase64(std::istream& stream, bool& more);
// The next quoted-printable piece of text from position. With limited, the piece holds at
// most maxLen characters, a soft break "=" included; without, it takes the rest of the text.
std::string EncodeLineQuotedPrintable(std::string_view text, int maxLen, const ByteSet& extraChars,
                                      bool spaceAsUnderscore, int& position, bool limited);
// Whether text holds a byte other than TAB, LF, CR and 32..126.
bool HasUnsafeChars(std::string_view text);
bool HasUnsafeChars(const char* text);  // examined up to its first NUL

// --- Header word encoding (RFC 2047) ---------------------------------------------------------

// The thirteen RFC 822 specials: ( ) < > @ , ; : \ " . [ ]
extern const ByteSet MailSpecials;
// text as encoded words of the B or Q form; throws std::runtime_error for a charset shorter
// than four characters or an encType other than 'B' or 'Q'.
std::string HdrEncodeInLine(std::string_view input, const ByteSet& specials, char encType,
                            std::string_view charSet, int maxCol, bool doFold);

// --- Content type by file name ---------------------------------------------------------------

std::string ContentTypeForFileName(std::string_view fileName);

// --- Line splitting and header folding -------------------------------------------------------

// The next piece of text from position: cut at delimiter (compared without regard to ASCII
// case), or once past maxCol after the last break character seen, never inside a quoted stretch.
std::string NextLinePiece(std::string_view text, std::string_view delimiter, const ByteSet& breakChars,
                          int maxCol, const ByteSet& quoteChars, int& position);
// Appends headerLine to lines, folded at column 76 into entries that continue with TAB.
void FoldHeaderIntoList(std::vector<std::string>& lines, std::string_view headerLine);
// value folded into one string whose pieces are joined by CR LF TAB.
std::string FoldHeaderValue(std::string_view value, const ByteSet& breakChars, int maxCol);

#pragma GCC visibility pop
