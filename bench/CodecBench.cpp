// CodecBench: SynLZ and LZRW1-KH next to liblz4 and zlib level 1 (raw deflate) on the same
// 64 MiB corpus (half an SQLite log database, half log text), compression and decompression,
// then the ratios against the goals: SynLZ decompression >= 0.8x LZ4 and compression >= 0.7x;
// LZRW1-KH faster than zlib level 1 both ways. LZRW1-KH works in its 32 KiB blocks, as in the
// framed stream.
#include <lz4.h>
#include <zlib.h>

#include <cstring>
#include <vector>

#include "Libraries/SynLZ.h"
#include "Libraries/lzrw1kh.h"
#include "bench/BenchSupport.h"

namespace {

using namespace vt;

// Measures how fast four codecs pack and unpack one shared corpus, then prints packed sizes and
// speed ratios. main loads the corpus and packs it once per codec into these globals; the
// compression benchmarks read the corpus, and the decompression ones read the packed copies, so
// the globals must be filled before the benchmarks run. The reporter remembers the measured rates,
// and main looks them up by benchmark name afterwards to form the ratios.
std::string Corpus;
std::string SynPacked, LZ4Packed, ZlibPacked;
std::vector<std::string> LZRWBlocks;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string SynCompress(const std::string& in) {
  // Sized for the worst case first, since the packed length is known only after the call; the
  // resize then cuts the string to the bytes written.
  std::string out(static_cast<size_t>(SynLZCompressBound(static_cast<int64_t>(in.size()))), '\0');
  out.resize(static_cast<size_t>(
      SynLZCompress(U8(in), static_cast<int64_t>(in.size()), reinterpret_cast<uint8_t*>(out.data()))));
  return out;
}

// Packs each block on its own and keeps its exact packed length as the string's size, because the
// decoder needs that length and nothing else records where a block ends.
std::vector<std::string> LZRWCompress(const std::string& in) {
  std::vector<std::string> blocks;
  uint8_t out[kLZRW1KHMaxBlock + 6];
  for (size_t at = 0; at < in.size(); at += kLZRW1KHMaxBlock) {
    // The last block may be shorter: with 32 KiB blocks, 70000 bytes split into 32768, 32768 and
    // 4464. An empty input gives no blocks.
    const int n = static_cast<int>(std::min<size_t>(kLZRW1KHMaxBlock, in.size() - at));
    const int length = LZRW1KHCompress(U8(in) + at, out, n);
    blocks.emplace_back(reinterpret_cast<const char*>(out), static_cast<size_t>(length));
  }
  return blocks;
}

// LZ4 takes its sizes as int, so the input has to stay below LZ4's limit of just under 2 GiB.
std::string LZ4Compress(const std::string& in) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(in.size()))), '\0');
  out.resize(static_cast<size_t>(
      LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()), static_cast<int>(out.size()))));
  return out;
}

std::string ZlibCompress(const std::string& in) {
  z_stream z{};
  // The negative window bits select raw deflate with a 32 KiB window and no zlib header or
  // trailer; ZlibDecompress must pass the same -15 to read the result.
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // Asked for after deflateInit2 because the bound depends on the stream's settings. With this
  // much room a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, static_cast<uLong>(in.size())), '\0');
  z.next_in = const_cast<Bytef*>(U8(in));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The size of out is the output capacity, so the caller must already have sized it to the decoded
// length; it is not resized here.
void ZlibDecompress(const std::string& in, std::string& out) {
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<Bytef*>(U8(in));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  inflate(&z, Z_FINISH);
  inflateEnd(&z);
}

void Report(benchmark::State& state) {
  // Counts unpacked bytes in both directions, which keeps the rates comparable between codecs
  // whatever their packed sizes: 10 iterations over 64 MiB count as 640 MiB.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Corpus.size()));
}

void BM_SynLZ_Compress(benchmark::State& state) {
  // Allocated before the timed loop, so the passes reuse one buffer and its allocation stays out
  // of the measurement.
  std::string out(static_cast<size_t>(SynLZCompressBound(static_cast<int64_t>(Corpus.size()))), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(SynLZCompress(U8(Corpus), static_cast<int64_t>(Corpus.size()), reinterpret_cast<uint8_t*>(out.data())));
  Report(state);
}
void BM_SynLZ_Decompress(benchmark::State& state) {
  std::string out(Corpus.size(), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(SynLZDecompress(U8(SynPacked), static_cast<int64_t>(SynPacked.size()), reinterpret_cast<uint8_t*>(out.data())));
  Report(state);
}
void BM_LZRW1KH_Compress(benchmark::State& state) {
  // Each block overwrites the previous one's output here, as only the time matters.
  uint8_t out[kLZRW1KHMaxBlock + 6];
  for (auto _ : state) {
    for (size_t at = 0; at < Corpus.size(); at += kLZRW1KHMaxBlock)
      benchmark::DoNotOptimize(LZRW1KHCompress(U8(Corpus) + at, out, static_cast<int>(std::min<size_t>(kLZRW1KHMaxBlock, Corpus.size() - at))));
  }
  Report(state);
}
void BM_LZRW1KH_Decompress(benchmark::State& state) {
  std::string out(Corpus.size(), '\0');
  for (auto _ : state) {
    size_t at = 0;
    // The blocks must come in corpus order: each decoded length moves the write position to where
    // the next block begins.
    for (const std::string& b : LZRWBlocks)
      at += static_cast<size_t>(LZRW1KHDecompress(U8(b), static_cast<int>(b.size()), reinterpret_cast<uint8_t*>(out.data()) + at, kLZRW1KHMaxBlock));
    benchmark::DoNotOptimize(at);
  }
  Report(state);
}
void BM_LZ4_Compress(benchmark::State& state) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(Corpus.size()))), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(LZ4_compress_default(Corpus.data(), out.data(), static_cast<int>(Corpus.size()), static_cast<int>(out.size())));
  Report(state);
}
void BM_LZ4_Decompress(benchmark::State& state) {
  std::string out(Corpus.size(), '\0');
  for (auto _ : state)
    benchmark::DoNotOptimize(LZ4_decompress_safe(LZ4Packed.data(), out.data(), static_cast<int>(LZ4Packed.size()), static_cast<int>(out.size())));
  Report(state);
}
void BM_Zlib1_Compress(benchmark::State& state) {
  // Each pass also covers the stream's setup and teardown and the output string's allocation, as
  // ZlibCompress does all of these itself.
  for (auto _ : state) benchmark::DoNotOptimize(ZlibCompress(Corpus));
  Report(state);
}
void BM_Zlib1_Decompress(benchmark::State& state) {
  std::string out(Corpus.size(), '\0');
  for (auto _ : state) ZlibDecompress(ZlibPacked, out);
  Report(state);
}

}  // namespace

int main(int argc, char** argv) {
  Corpus = bench::LoadCorpus("mixed", 64);
  SynPacked = SynCompress(Corpus);
  LZRWBlocks = LZRWCompress(Corpus);
  LZ4Packed = LZ4Compress(Corpus);
  ZlibPacked = ZlibCompress(Corpus);
  size_t lzrwSize = 0;
  // Adds 6 bytes per block for the framing, which the stored blocks don't include: 2048 blocks of
  // 32 KiB add 12288 bytes to the printed size.
  for (const auto& b : LZRWBlocks) lzrwSize += b.size() + 6;

  // UseRealTime appends "/real_time" to the reported name, so the lookups below carry that suffix;
  // a renamed benchmark needs its ratio key changed too.
  benchmark::RegisterBenchmark("SynLZ/compress", BM_SynLZ_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LZ4/compress", BM_LZ4_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LZRW1KH/compress", BM_LZRW1KH_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zlib1/compress", BM_Zlib1_Compress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("SynLZ/decompress", BM_SynLZ_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LZ4/decompress", BM_LZ4_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("LZRW1KH/decompress", BM_LZRW1KH_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("zlib1/decompress", BM_Zlib1_Decompress)->Unit(benchmark::kMillisecond)->UseRealTime();

  benchmark::Initialize(&argc, argv);
  bench::TRememberingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& bps = reporter.BytesPerSecond;
  // Yields 0.0 instead of dividing when the second benchmark has no positive rate.
  auto ratio = [&](const char* a, const char* b) { return bps[b] > 0 ? bps[a] / bps[b] : 0.0; };
  std::printf("\ncorpus %zu bytes; packed: SynLZ %zu, LZ4 %zu, LZRW1-KH %zu (framed), zlib-1 %zu\n", Corpus.size(),
              SynPacked.size(), LZ4Packed.size(), lzrwSize, ZlibPacked.size());
  std::printf("SynLZ / LZ4 decompression     %.2fx  (goal >= 0.80)\n", ratio("SynLZ/decompress/real_time", "LZ4/decompress/real_time"));
  std::printf("SynLZ / LZ4 compression       %.2fx  (goal >= 0.70)\n", ratio("SynLZ/compress/real_time", "LZ4/compress/real_time"));
  std::printf("LZRW1-KH / zlib-1 compression   %.2fx  (goal > 1)\n", ratio("LZRW1KH/compress/real_time", "zlib1/compress/real_time"));
  std::printf("LZRW1-KH / zlib-1 decompression %.2fx  (goal > 1)\n", ratio("LZRW1KH/decompress/real_time", "zlib1/decompress/real_time"));
  return 0;
}
