// Throughput of the MIME encoders on 16 MiB inputs, beside OpenSSL's base64 block encoder and
// memcpy as references. Run from a Release build: bench_mime --benchmark_min_time=0.5
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mime/mime_utils.h"

namespace {

// 16 << 20 is 16,777,216 bytes.
constexpr std::size_t kInputSize = 16u << 20;

const std::string& RandomInput() {
  // Built once, on the first call, which each benchmark makes before its timed loop; the fixed
  // seed gives the same bytes on every run.
  static const std::string input = [] {
    std::mt19937 engine(42);
    std::string bytes(kInputSize, '\0');
    // The low byte of each draw spreads the input over all 256 byte values.
    for (char& c : bytes) c = static_cast<char>(engine() & 0xFF);
    return bytes;
  }();
  return input;
}

// Mail-like text: mostly letters and spaces, some punctuation, line breaks, "=" and accented bytes.
const std::string& MixedText() {
  static const std::string input = [] {
    static constexpr std::string_view kCommon = "etaoinshrdlucmfwypvbgkETAOINSHRDLU      ,.";
    static constexpr std::string_view kRare = "\r\n\t=\xe9\xe8\xe0\xe7\xf4\xfc!?-;:'\"()0123456789";
    std::mt19937 engine(7);
    std::string text(kInputSize, '\0');
    for (char& c : text) {
      const unsigned roll = engine();
      // One draw in ten picks a rare character, and the bits from 8 up choose which. For example,
      // roll 260: 260 % 10 is 0, so it is rare, and 260 >> 8 is 1, which gives kRare[1], '\n'.
      c = roll % 10 == 0 ? kRare[(roll >> 8) % kRare.size()] : kCommon[(roll >> 8) % kCommon.size()];
    }
    return text;
  }();
  return input;
}

void FinishBytes(benchmark::State& state, std::size_t bytesPerIteration) {
  // Iterations times input bytes, so the reported rate is per byte of input, not of encoded
  // output.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytesPerIteration));
}

void BM_EncodeTextBase64(benchmark::State& state) {
  const std::string& input = RandomInput();
  for (auto _ : state) {
    std::string encoded = EncodeTextBase64(input);
    benchmark::DoNotOptimize(encoded.data());
    benchmark::ClobberMemory();
  }
  FinishBytes(state, input.size());
}

void BM_EncodeLineBase64(benchmark::State& state) {
  const std::string& input = RandomInput();
  std::string line;
  for (auto _ : state) {
    // The loop ends only when the encoder moves the 1-based position past the input's last byte.
    int position = 1;
    while (static_cast<std::size_t>(position) <= input.size()) {
      line.clear();
      EncodeLineBase64(input, 76, position, line);
      benchmark::DoNotOptimize(line.data());
    }
  }
  FinishBytes(state, input.size());
}

void BM_EncodeStreamLineBase64(benchmark::State& state) {
  const std::string& input = RandomInput();
  for (auto _ : state) {
    // Building the stream copies the whole 16 MiB input, so the timer is paused around it.
    state.PauseTiming();
    std::istringstream stream(input);  // the buffered reader the attachment is read through
    state.ResumeTiming();
    bool more = true;
    while (more) {
      std::string line = EncodeStreamLineBase64(stream, more);
      benchmark::DoNotOptimize(line.data());
    }
  }
  FinishBytes(state, input.size());
}

void BM_EncodeLineQuotedPrintable(benchmark::State& state) {
  const std::string& input = MixedText();
  // Empty, so no bytes are added to those the encoder escapes.
  const ByteSet noExtra;
  for (auto _ : state) {
    int position = 1;
    while (static_cast<std::size_t>(position) <= input.size()) {
      std::string piece = EncodeLineQuotedPrintable(input, 75, noExtra, false, position, true);
      benchmark::DoNotOptimize(piece.data());
    }
  }
  FinishBytes(state, input.size());
}

void BM_Reference_EVP_EncodeBlock(benchmark::State& state) {
  const std::string& input = RandomInput();
  // Base64 length rounded up to whole groups, plus one for the NUL that EVP_EncodeBlock writes:
  // 16,777,216 bytes give 5,592,406 × 4 = 22,369,624, plus 1.
  std::vector<unsigned char> out((input.size() + 2) / 3 * 4 + 1);
  for (auto _ : state) {
    const int written = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(input.data()),
                                        static_cast<int>(input.size()));
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  FinishBytes(state, input.size());
}

// Plain copying of the same input, a ceiling for the encoders' rates.
void BM_Reference_memcpy(benchmark::State& state) {
  const std::string& input = RandomInput();
  std::vector<char> out(input.size());
  for (auto _ : state) {
    std::memcpy(out.data(), input.data(), input.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  FinishBytes(state, input.size());
}

}  // namespace

BENCHMARK(BM_EncodeTextBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLineBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeStreamLineBase64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeLineQuotedPrintable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_EVP_EncodeBlock)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference_memcpy)->Unit(benchmark::kMillisecond);

// Supplies main, which parses flags such as --benchmark_min_time and runs every registered
// benchmark.
BENCHMARK_MAIN();
