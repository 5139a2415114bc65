// Codec benchmark: for each block codec, MB/s to compress and to expand and the size ratio (stored bytes /
// original bytes; a block that does not shrink is stored as it is) on the same 64 KB blocks, beside zlib at
// level 1 as a reference point. Also the keystream cipher's MB/s. Throughput counts original (text) bytes.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <functional>
#include <string>
#include <vector>

#include "../hs/tests/codec_blocks.h"
#include "hsbenc.h"
#include "hslzw.h"
#include "hsrdc.h"
#include "hsrlc2.h"
#include "hsrle.h"

using codec_blocks::Bytes;

namespace {

// The unit of work for both corpora. Output buffers are sized from it, and the cipher's byte count
// multiplies by it instead of adding up block sizes, so the generators must return blocks of
// exactly this length.
constexpr size_t BLOCK = 65536;

// The corpora: table rows only, and a mix of rows, text, runs and random bytes.
std::vector<Bytes> corpus(const std::string &kind) {
  // Sixteen blocks make one pass 16 * 65536 = 1048576 bytes. The seed depends only on the index,
  // so each call with the same kind asks for the same blocks, and the codecs are compared on equal
  // input.
  std::vector<Bytes> v;
  for (uint64_t i = 0; i < 16; ++i) {
    if (kind == "rows") {
      v.push_back(codec_blocks::rows(BLOCK, 100 + i));
    } else {
      // Any kind other than "rows" lands here. The remainder deals the four sorts in turn, four
      // blocks of each: i = 5 gives a low-entropy block with seed 205.
      switch (i % 4) {
        case 0: v.push_back(codec_blocks::rows(BLOCK, 200 + i)); break;
        case 1: v.push_back(codec_blocks::low_entropy(BLOCK, 200 + i)); break;
        case 2: v.push_back(codec_blocks::runs(BLOCK, 200 + i)); break;
        default: v.push_back(codec_blocks::random_bytes(BLOCK, 200 + i)); break;
      }
    }
  }
  return v;
}

// Compress: code length, or 0 when the block is stored. Expand: must give back `n` bytes.
struct Codec {
  const char *name;
  std::function<size_t(const Bytes &in, uint8_t *out)> compress;
  std::function<void(const uint8_t *code, size_t m, uint8_t *out, size_t n)> expand;
};

// Working state shared by the wrappers below and reused from block to block, which keeps set-up
// out of the timed loops. main must prepare all four before a benchmark runs and release them
// afterwards. As compress and expand share the rdc and lzw records, two such benchmarks must not
// run at once.
hs_rdc_t g_rdc{};
hs_lzw_t g_lzw{};
z_stream g_deflate{};
z_stream g_inflate{};

std::vector<Codec> codecs() {
  return {
      {"hsrle",
       [](const Bytes &in, uint8_t *out) {
         int64_t r = hsrle(0, out, in.data(), in.size(), in.size());
         // A result equal to the input length is no gain: for a 65536-byte block, 65535 counts as
         // code and 65536 as stored. The sign is tested first because the cast would turn a
         // negative result into a huge size.
         return r > 0 && static_cast<size_t>(r) < in.size() ? static_cast<size_t>(r) : 0;
       },
       [](const uint8_t *code, size_t m, uint8_t *out, size_t n) {
         // The text length goes before the code length here. A wrong length aborts the whole
         // program, so a failed expansion never yields a figure.
         if (hsrle(1, out, code, n, m) != static_cast<int64_t>(n)) std::abort();
       }},
      {"hsrlc2",
       [](const Bytes &in, uint8_t *out) {
         int64_t r = hsrlc2(0, out, in.data(), in.size(), in.size());
         return r > 0 && static_cast<size_t>(r) < in.size() ? static_cast<size_t>(r) : 0;
       },
       [](const uint8_t *code, size_t m, uint8_t *out, size_t n) {
         if (hsrlc2(1, out, code, n, m) != static_cast<int64_t>(n)) std::abort();
       }},
      {"rdc",
       [](const Bytes &in, uint8_t *out) -> size_t {
         g_rdc.text = const_cast<uint8_t *>(in.data());
         g_rdc.textlen = static_cast<int64_t>(in.size());
         g_rdc.code = out;
         return hsrdc_compress(&g_rdc) == 0 ? static_cast<size_t>(g_rdc.codelen) : 0;
       },
       [](const uint8_t *code, size_t m, uint8_t *out, size_t n) {
         // Both pointers and both lengths are set again, since the record still holds those of the
         // previous call, which may have been a compress.
         g_rdc.code = const_cast<uint8_t *>(code);
         g_rdc.codelen = static_cast<int64_t>(m);
         g_rdc.text = out;
         g_rdc.textlen = static_cast<int64_t>(n);
         if (hsrdc_decompress(&g_rdc) != 0 || g_rdc.textlen != static_cast<int64_t>(n)) std::abort();
       }},
      {"lzw",
       [](const Bytes &in, uint8_t *out) -> size_t {
         g_lzw.operation = HSLZW_ENCODE;
         g_lzw.in = in.data();
         g_lzw.out = out;
         g_lzw.length = static_cast<int64_t>(in.size());
         return hslzw(&g_lzw, nullptr, -1) == HS_OK ? static_cast<size_t>(g_lzw.result) : 0;
       },
       [](const uint8_t *code, size_t m, uint8_t *out, size_t n) {
         g_lzw.operation = HSLZW_DECODE;
         g_lzw.in = code;
         // The field that encoding fills with the code length is the input length when decoding,
         // while length is the text's size in both directions.
         g_lzw.result = static_cast<int64_t>(m);
         g_lzw.out = out;
         g_lzw.length = static_cast<int64_t>(n);
         if (hslzw(&g_lzw, nullptr, -1) != HS_OK || g_lzw.length != static_cast<int64_t>(n)) std::abort();
       }},
      {"zlib-1",
       [](const Bytes &in, uint8_t *out) -> size_t {
         // One stream reset per block, as a block store would keep it (a fresh stream per block costs
         // more in set-up than in compressing 64 KB).
         z_stream &z = g_deflate;
         if (deflateReset(&z) != Z_OK) std::abort();
         z.next_in = const_cast<uint8_t *>(in.data());
         z.avail_in = static_cast<uInt>(in.size());
         z.next_out = out;
         // Output space is capped at the text's size, so deflate cannot reach the stream's end for
         // a block that grows. A code of exactly the text's size does finish, and the next test
         // turns it into stored.
         z.avail_out = static_cast<uInt>(in.size());
         if (deflate(&z, Z_FINISH) != Z_STREAM_END) return 0;  // does not fit: stored
         return z.total_out < in.size() ? z.total_out : 0;
       },
       [](const uint8_t *code, size_t m, uint8_t *out, size_t n) {
         z_stream &z = g_inflate;
         if (inflateReset(&z) != Z_OK) std::abort();
         z.next_in = const_cast<uint8_t *>(code);
         z.avail_in = static_cast<uInt>(m);
         z.next_out = out;
         z.avail_out = static_cast<uInt>(n);
         // Z_STREAM_END means the whole stream was decoded within the n bytes offered. The reset
         // cleared total_out, so it counts this block alone.
         if (inflate(&z, Z_FINISH) != Z_STREAM_END || z.total_out != n) std::abort();
       }},
  };
}

void compress_bench(benchmark::State &state, Codec c, std::string kind) {
  const auto blocks = corpus(kind);
  Bytes out(BLOCK * 2);
  size_t stored = 0, original = 0;
  for (auto _ : state) {
    // Cleared on every pass so that the ratio describes one pass over the corpus, however many
    // iterations are run.
    stored = original = 0;
    for (const Bytes &b : blocks) {
      size_t r = c.compress(b, out.data());
      benchmark::DoNotOptimize(out.data());
      // A stored block counts at full size. In the mixed corpus, four blocks that do not shrink
      // add 4 * 65536 / 1048576 = 0.25 to the ratio by themselves.
      stored += r > 0 ? r : b.size();
      original += b.size();
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * original));
  state.counters["ratio"] = static_cast<double>(stored) / static_cast<double>(original);
}

void expand_bench(benchmark::State &state, Codec c, std::string kind) {
  const auto blocks = corpus(kind);
  std::vector<Bytes> codes;
  std::vector<size_t> sizes;
  Bytes out(BLOCK * 2);
  size_t expanded = 0;
  for (const Bytes &b : blocks) {
    size_t r = c.compress(b, out.data());
    if (r == 0) continue;  // stored blocks are not expanded
    // The code is copied out because the next block overwrites the buffer. codes and sizes grow
    // together, so one index serves both in the timed loop.
    codes.emplace_back(out.begin(), out.begin() + r);
    sizes.push_back(b.size());
    expanded += b.size();
  }
  Bytes text(BLOCK);
  for (auto _ : state) {
    for (size_t i = 0; i < codes.size(); ++i) {
      c.expand(codes[i].data(), codes[i].size(), text.data(), sizes[i]);
      benchmark::DoNotOptimize(text.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * expanded));
  // Tells how many of the 16 blocks the speed rests on. Codecs that leave different blocks stored
  // are timed on different text, and with 0 blocks the loop does nothing.
  state.counters["blocks"] = static_cast<double>(codes.size());
}

void cipher_bench(benchmark::State &state) {
  const auto blocks = corpus("rows");
  Bytes out(BLOCK);
  hs_benc_t rec{};
  rec.created = 1893456000.0;
  rec.factor = 3;
  rec.mode = HS_ENC;
  // A fixed key, bytes 1, 18, 35 up to 188, gives each run the same work.
  for (int i = 0; i < 12; ++i) rec.key[i] = static_cast<uint8_t>(17 * i + 1);
  for (auto _ : state) {
    for (const Bytes &b : blocks) {
      // Output goes to a separate buffer, so the corpus stays plain and each pass enciphers the
      // same text.
      rec.in = b.data();
      rec.out = out.data();
      rec.textlen = static_cast<int32_t>(b.size());
      if (hsbenc(&rec) != HS_OK) std::abort();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * blocks.size() * BLOCK));
}

}  // namespace

int main(int argc, char **argv) {
  if (hsrdcalloc(&g_rdc) != HS_OK) return 1;
  g_lzw.operation = HSLZW_PREPARE;
  if (hslzw(&g_lzw, nullptr, -1) != HS_OK) return 1;
  if (deflateInit(&g_deflate, 1) != Z_OK || inflateInit(&g_inflate) != Z_OK) return 1;
  for (const std::string kind : {"rows", "mixed"}) {
    for (const Codec &c : codecs()) {
      // Registration keeps its own copies of the codec and the kind, which it needs because the
      // vector from codecs() is gone by the time the benchmarks run. Two kinds, five codecs and
      // two directions give 20 entries, named like compress/rows/lzw.
      benchmark::RegisterBenchmark(("compress/" + kind + "/" + c.name).c_str(), compress_bench, c, kind);
      benchmark::RegisterBenchmark(("expand/" + kind + "/" + c.name).c_str(), expand_bench, c, kind);
    }
  }
  benchmark::RegisterBenchmark("encipher/rows/hsbenc", cipher_bench);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // The same record that was prepared above is handed back for release, after the last benchmark
  // has used it.
  g_lzw.operation = HSLZW_RELEASE;
  hslzw(&g_lzw, nullptr, -1);
  hsrdcfree(&g_rdc);
  deflateEnd(&g_deflate);
  inflateEnd(&g_inflate);
  return 0;
}
