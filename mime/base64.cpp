// Base64 (RFC 4648 alphabet, "=" padding): whole-text, line-by-line and stream encoders, and the
// decoder used for server challenges.
#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <utility>

#include "mime/mime_utils.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
constexpr unsigned kPadIndex = 64;

// The encoder works on 12-bit halves of a 3-byte group: one lookup yields two output characters.
using CharPair = std::array<char, 2>;
constexpr std::array<CharPair, 4096> MakePairTable() {
  std::array<CharPair, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr std::array<CharPair, 4096> kPairs = MakePairTable();

// Decoding values for every byte: 0..63 for the alphabet, 64 for "=", 255 for anything else.
// Bytes from 128 up have an entry too, so no input can index past the table.
constexpr unsigned char kNotAlphabet = 255;
constexpr std::array<unsigned char, 256> MakeDecodeTable() {
  std::array<unsigned char, 256> table{};
  for (auto& value : table) value = kNotAlphabet;
  for (unsigned i = 0; i <= kPadIndex; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<unsigned char>(i);
  return table;
}
constexpr std::array<unsigned char, 256> kDecode = MakeDecodeTable();

inline void PutPair(char* out, std::uint32_t twelveBits) { std::memcpy(out, kPairs[twelveBits].data(), 2); }

void EncodeGroupsByteWise(const unsigned char* in, std::size_t groups, char* out) {
  for (; groups > 0; --groups, in += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    PutPair(out, v >> 12);
    PutPair(out + 2, v & 0xFFF);
  }
}

// The same pairs as 16-bit values laid out for a little-endian store.
constexpr std::array<std::uint16_t, 4096> MakeWidePairTable() {
  std::array<std::uint16_t, 4096> table{};
  for (unsigned i = 0; i < 4096; ++i) {
    table[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kPairs[i][0]) |
                                          (static_cast<unsigned char>(kPairs[i][1]) << 8));
  }
  return table;
}
constexpr std::array<std::uint16_t, 4096> kWidePairs = MakeWidePairTable();

// Encodes `groups` full groups of 3 bytes into 4 * groups characters. On little-endian machines
// two groups go at a time: one 8-byte load (of which 6 bytes are used), four lookups, one 8-byte store.
void EncodeFullGroups(const unsigned char* in, std::size_t groups, char* out) {
  if constexpr (std::endian::native == std::endian::little) {
    // The load reads 2 bytes past the 6 in use, so the last pair of groups is left to the byte loop.
    for (; groups >= 3; groups -= 2, in += 6, out += 8) {
      std::uint64_t v;
      std::memcpy(&v, in, 8);
      v = __builtin_bswap64(v);
      const std::uint64_t chars = std::uint64_t{kWidePairs[(v >> 52) & 0xFFF]} |
                                  (std::uint64_t{kWidePairs[(v >> 40) & 0xFFF]} << 16) |
                                  (std::uint64_t{kWidePairs[(v >> 28) & 0xFFF]} << 32) |
                                  (std::uint64_t{kWidePairs[(v >> 16) & 0xFFF]} << 48);
      std::memcpy(out, &chars, 8);
    }
  }
  EncodeGroupsByteWise(in, groups, out);
}

// Encodes the last 1 or 2 bytes of a text as one padded group of 4 characters.
void EncodeTailGroup(const unsigned char* in, std::size_t count, char* out) {
  const unsigned b0 = in[0];
  const unsigned b1 = count > 1 ? in[1] : 0;
  out[0] = kAlphabet[b0 >> 2];
  out[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
  out[2] = count > 1 ? kAlphabet[(b1 & 15) << 2] : kAlphabet[kPadIndex];
  out[3] = kAlphabet[kPadIndex];
}

// Encodes `count` bytes (any number) into 4 * ceil(count / 3) characters; returns the length.
std::size_t EncodeBytes(const unsigned char* in, std::size_t count, char* out) {
  const std::size_t full = count / 3;
  EncodeFullGroups(in, full, out);
  const std::size_t rest = count % 3;
  if (rest != 0) EncodeTailGroup(in + 3 * full, rest, out + 4 * full);
  return 4 * (full + (rest != 0 ? 1 : 0));
}

const unsigned char* Bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

int ClampToInt(long long value) { return static_cast<int>(std::min<long long>(value, INT_MAX)); }

constexpr std::size_t kStreamLineGroups = 18;  // 72 characters per attachment line
constexpr std::size_t kStreamLineBytes = 3 * kStreamLineGroups;

}  // namespace

std::string EncodeTextBase64(std::string_view text) {
  std::string out((text.size() + 2) / 3 * 4, '\0');
  EncodeBytes(Bytes(text), text.size(), out.data());
  return out;
}

std::string DecodeTextBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  const unsigned char* in = Bytes(text);
  const std::size_t n = text.size();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const unsigned a = kDecode[in[i]], b = kDecode[in[i + 1]], c = kDecode[in[i + 2]], d = kDecode[in[i + 3]];
    out.push_back(static_cast<char>(((a & 63) << 2) + ((b & 48) >> 4)));
    if (c == kPadIndex) continue;
    out.push_back(static_cast<char>(((b & 15) << 4) + ((c & 60) >> 2)));
    if (d != kPadIndex) out.push_back(static_cast<char>(((c & 3) << 6) + (d & 63)));
  }
  // A cut-off last group: two characters give one byte, three give two; a lone character
  // holds only 6 bits and gives nothing.
  const std::size_t rest = n - i;
  if (rest >= 2) {
    const unsigned a = kDecode[in[i]], b = kDecode[in[i + 1]];
    out.push_back(static_cast<char>(((a & 63) << 2) + ((b & 48) >> 4)));
    if (rest == 3) {
      const unsigned c = kDecode[in[i + 2]];
      if (c != kPadIndex) out.push_back(static_cast<char>(((b & 15) << 4) + ((c & 60) >> 2)));
    }
  }
  return out;
}

void EncodeLineBase64(std::string_view text, int maxLen, int& position, std::string& line) {
  if (position < 1) position = 1;
  const auto start = static_cast<std::size_t>(position - 1);
  if (start >= text.size() || std::cmp_greater_equal(line.size(), maxLen)) return;

  // One group adds 4 characters; groups are added while the line is still short of maxLen.
  const std::size_t groupsWanted = (static_cast<std::size_t>(maxLen) - line.size() + 3) / 4;
  const std::size_t bytes = std::min(text.size() - start, 3 * groupsWanted);
  const std::size_t oldSize = line.size();
  line.resize(oldSize + (bytes + 2) / 3 * 4);
  EncodeBytes(Bytes(text) + start, bytes, line.data() + oldSize);
  position = ClampToInt(static_cast<long long>(position) + static_cast<long long>((bytes + 2) / 3 * 3));
}

std::string EncodeStreamLineBase64(std::istream& stream, bool& more) {
  // An istream read returns fewer bytes than asked only at the end of the stream, so one read of
  // 54 bytes consumes exactly what 18 reads of 3 would, and the last 3-byte read would have been
  // full exactly when all 54 bytes came.
  unsigned char buffer[kStreamLineBytes];
  stream.read(reinterpret_cast<char*>(buffer), kStreamLineBytes);
  const auto got = static_cast<std::size_t>(std::max<std::streamsize>(stream.gcount(), 0));
  more = got == kStreamLineBytes;
  std::string line((got + 2) / 3 * 4, '\0');
  EncodeBytes(buffer, got, line.data());
  return line;
}
