// Synthetic data blocks for the codec tests: deterministic, and shaped like what tables store.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace codec_blocks {

using Bytes = std::vector<uint8_t>;

// A small deterministic generator (xorshift64*).
class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed ? seed : 1) {}
  uint64_t next() {
    s_ ^= s_ >> 12;
    s_ ^= s_ << 25;
    s_ ^= s_ >> 27;
    return s_ * 0x2545F4914F6CDD1DULL;
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

 private:
  uint64_t s_;
};

inline Bytes random_bytes(size_t n, uint64_t seed) {
  Rng r(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(r.next());
  return b;
}

// Text-like bytes from a small alphabet.
inline Bytes low_entropy(size_t n, uint64_t seed) {
  static const char alphabet[] = "eeeetttaaoinshrdlu  ";
  Rng r(seed);
  Bytes b(n);
  for (auto &x : b) x = static_cast<uint8_t>(alphabet[r.below(sizeof alphabet - 1)]);
  return b;
}

// Runs of random length of a few bytes, among them 0x00, 0x20, 0x40 and the escape byte 0x19.
inline Bytes runs(size_t n, uint64_t seed) {
  static const uint8_t values[] = {0x00, 0x20, 0x40, 0x19, 'A', 0xFF};
  Rng r(seed);
  Bytes b;
  while (b.size() < n) {
    uint8_t v = values[r.below(sizeof values)];
    size_t len = 1 + r.below(r.below(4) == 0 ? 5000 : 40);
    b.insert(b.end(), std::min(len, n - b.size()), v);
  }
  return b;
}

// Rows of a table: a blank-padded name, a small integer, a double, zero padding.
inline Bytes rows(size_t n, uint64_t seed) {
  static const char *names[] = {"SMITH", "JONES", "GARCIA", "NGUYEN", "OKAFOR", "LI"};
  Rng r(seed);
  Bytes b;
  while (b.size() < n) {
    uint8_t row[64] = {};
    std::memset(row, ' ', 24);
    const char *name = names[r.below(6)];
    std::memcpy(row, name, std::strlen(name));
    uint32_t id = r.below(1000);
    std::memcpy(row + 24, &id, 4);
    double v = r.below(100000) / 100.0;
    std::memcpy(row + 32, &v, 8);
    b.insert(b.end(), row, row + std::min<size_t>(64, n - b.size()));
  }
  return b;
}

struct Block {
  std::string name;
  Bytes data;
};

// The mixed blocks every codec must carry through a round trip unchanged.
inline std::vector<Block> mixed_blocks() {
  std::vector<Block> v;
  for (size_t n : {0, 1, 2, 3, 7, 18, 19, 64, 65, 300, 4096, 65536}) {
    std::string s = std::to_string(n);
    v.push_back({"random" + s, random_bytes(n, n + 1)});
    v.push_back({"text" + s, low_entropy(n, n + 2)});
    v.push_back({"runs" + s, runs(n, n + 3)});
    v.push_back({"rows" + s, rows(n, n + 4)});
    v.push_back({"blanks" + s, Bytes(n, ' ')});
    v.push_back({"zeros" + s, Bytes(n, 0)});
    v.push_back({"at" + s, Bytes(n, 0x40)});
    v.push_back({"escapes" + s, Bytes(n, 0x19)});
  }
  // Halves of different kinds, and lengths that cross the codecs' item limits.
  Bytes half = random_bytes(20000, 9);
  Bytes zeros(20000, 0);
  half.insert(half.end(), zeros.begin(), zeros.end());
  v.push_back({"random+zeros", half});
  for (size_t n : {66, 67, 129, 130, 1040, 1041, 1042, 4114, 4115, 16447, 16448, 40000}) {
    std::string s = std::to_string(n);
    v.push_back({"zerorun" + s, Bytes(n, 0)});
    v.push_back({"Arun" + s, Bytes(n, 'A')});
    v.push_back({"blankrun" + s, Bytes(n, ' ')});
  }
  return v;
}

// FNV-1a, to pin down an encoding without spelling out every byte.
inline uint64_t fnv(const uint8_t *p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x100000001b3ULL;
  return h;
}

}  // namespace codec_blocks
