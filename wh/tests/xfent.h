// Writer of format library entries for the tests: a user format described field by field, written as the
// records of the layouts L0 (either byte order), L1 and L2 into an entry file that the test engine serves.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace xfent {

typedef std::vector<unsigned char> Bytes;

// The order-preserving key of a double as 8 big-endian bytes.
inline void key(unsigned char *p, double v) {
  uint64_t b;
  std::memcpy(&b, &v, 8);
  b = (b >> 63) != 0 ? ~b : b | 0x8000000000000000ull;
  for (int i = 7; i >= 0; i--, b >>= 8) p[i] = static_cast<unsigned char>(b & 0xFF);
}

struct Header {
  int16_t type = 1, minw = 1, maxw = 40, defw = 10;
  int64_t nlabels = 0, nfurther = 0, other = 0;
  double fuzz = 0;
  unsigned char low = 0, high = 0, layout = 4, upcase = 0, just = 0, sorted = 2, picround = 0, numinput = 0,
                mix = 3, longval = 0, multi = 0;
  int64_t flags = 0;
  std::string name = "FMT";
};

struct Range {
  int kind;          // 1, 2, 3, 4, 10, 11
  int flags;         // 0x04 start excluded, 0x08 end excluded
  int64_t label;     // from 0; -1 none
  double lo, hi, fuzz;
  std::string s, e;  // texts
  std::vector<int64_t> list;  // several labels (flag 0x10): their numbers, written after the record
  Range(int k, int f, int64_t l, double a = 0, double b = 0, double z = 0, std::string st = "", std::string en = "")
      : kind(k), flags(f), label(l), lo(a), hi(b), fuzz(z), s(std::move(st)), e(std::move(en)) {}
};

struct Label {
  Label(int k, std::string t = "") : kind(k), text(std::move(t)) {}
  int kind;  // 5, 6, 8, 9
  std::string text;       // 6: text; 8: picture; 9: name
  char prefix[2] = {' ', ' '};
  char fill = ' ';
  double mult = 0;
  int noedit = 0;
  int code = 0;           // 5: code; 9: decimals
  int16_t width = 0;      // 9
  double value = 0;       // 5
};

struct Entry {
  Header h;
  std::vector<Range> ranges;  // ranges, then the further ranges
  std::vector<Label> labels;
};

// Layout: 0 L0, 1 L1, 2 L2; swap: L0 written in the other byte order; longname: the header carries it.
struct Writer {
  int L;
  bool swap;
  bool longname;
  // An integer of w bytes at off, in the writer's byte order.
  void num(Bytes &b, size_t off, uint64_t v, int w) const {
    if (b.size() < off + static_cast<size_t>(w)) b.resize(off + static_cast<size_t>(w));
    for (int i = 0; i < w; i++) {
      int at = swap ? w - 1 - i : i;
      b[off + static_cast<size_t>(at)] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
    }
  }
  void dbl(Bytes &b, size_t off, double d) const {
    uint64_t v;
    std::memcpy(&v, &d, 8);
    num(b, off, v, 8);
  }
  void raw(Bytes &b, size_t off, const void *p, size_t n) const {
    if (b.size() < off + n) b.resize(off + n);
    std::memcpy(&b[off], p, n);
  }
  int o(int l0, int l1, int l2) const { return L == 0 ? l0 : (L == 1 ? l1 : l2); }
  int iw() const { return L == 0 ? 8 : 4; }  // counts

  Bytes header(const Header &h, int64_t nranges) const {
    Bytes b(static_cast<size_t>(L == 0 ? 152 : (L == 1 ? 120 : 100)), 0);
    char name[8];
    std::memset(name, ' ', 8);
    std::memcpy(name, h.name.data(), std::min<size_t>(8, h.name.size()));
    num(b, 0, 0, 2);
    raw(b, 2, name, 8);
    dbl(b, static_cast<size_t>(o(16, 16, 12)), 0);
    num(b, static_cast<size_t>(o(24, 24, 20)), static_cast<uint16_t>(h.type), 2);
    num(b, static_cast<size_t>(o(26, 26, 22)), static_cast<uint16_t>(h.minw), 2);
    num(b, static_cast<size_t>(o(28, 28, 24)), static_cast<uint16_t>(h.maxw), 2);
    num(b, static_cast<size_t>(o(30, 30, 26)), static_cast<uint16_t>(h.defw), 2);
    num(b, static_cast<size_t>(o(40, 36, 32)), static_cast<uint64_t>(nranges), iw());
    num(b, static_cast<size_t>(o(48, 40, 36)), static_cast<uint64_t>(h.nlabels), iw());
    dbl(b, static_cast<size_t>(o(56, 48, 40)), h.fuzz);
    const unsigned char bytes5[5] = {h.low, h.high, h.layout, h.upcase, h.just};
    raw(b, static_cast<size_t>(o(64, 56, 48)), bytes5, 5);
    num(b, static_cast<size_t>(o(72, 64, 56)), static_cast<uint64_t>(h.other), iw());
    num(b, static_cast<size_t>(o(80, 68, 60)), static_cast<uint64_t>(-1), iw());
    num(b, static_cast<size_t>(o(88, 72, 64)), static_cast<uint64_t>(-1), iw());
    num(b, static_cast<size_t>(o(104, 88, 72)), static_cast<uint64_t>(h.nfurther), iw());
    const unsigned char bytes5b[5] = {h.sorted, h.picround, h.numinput, h.mix, h.longval};
    raw(b, static_cast<size_t>(o(118, 98, 82)), bytes5b, 5);
    num(b, static_cast<size_t>(o(128, 104, 88)), static_cast<uint64_t>(h.flags), iw());
    raw(b, static_cast<size_t>(o(138, 110, 94)), &h.multi, 1);
    num(b, static_cast<size_t>(o(144, 112, 96)), 0, L == 2 ? 4 : 8);
    if (longname) {
      char ln[32];
      std::memset(ln, ' ', 32);
      std::memcpy(ln, h.name.data(), std::min<size_t>(32, h.name.size()));
      raw(b, static_cast<size_t>(o(152, 120, 100)), ln, 32);
    }
    return b;
  }

  Bytes range(const Range &r) const {
    Bytes b;
    const unsigned char kind = static_cast<unsigned char>(r.kind), flags = static_cast<unsigned char>(r.flags);
    raw(b, 0, &kind, 1);
    switch (r.kind) {
      case 1: {
        raw(b, 1, &flags, 1);
        num(b, static_cast<size_t>(o(8, 8, 4)), static_cast<uint64_t>(r.label), o(8, 8, 4));
        unsigned char k[32];
        key(k, r.lo);
        key(k + 8, r.hi);
        key(k + 16, r.lo - r.fuzz);
        key(k + 24, r.hi + r.fuzz);
        raw(b, static_cast<size_t>(o(16, 16, 8)), k, 32);
        break;
      }
      case 2: {
        raw(b, 1, &flags, 1);
        num(b, static_cast<size_t>(o(8, 8, 4)), static_cast<uint64_t>(r.label), o(8, 8, 4));
        unsigned char k[8];
        key(k, r.lo);
        raw(b, static_cast<size_t>(o(16, 16, 8)), k, 8);
        break;
      }
      case 3:
        num(b, 2, r.s.size(), 2);
        num(b, static_cast<size_t>(o(8, 8, 4)), static_cast<uint64_t>(r.label), o(8, 8, 4));
        raw(b, static_cast<size_t>(o(16, 16, 8)), &flags, 1);
        raw(b, static_cast<size_t>(o(17, 17, 9)), r.s.data(), r.s.size());
        break;
      case 4:
        raw(b, 1, &flags, 1);
        num(b, 2, r.s.size(), 2);
        num(b, 4, r.e.size(), 2);
        num(b, 8, static_cast<uint64_t>(r.label), o(8, 8, 4));
        raw(b, static_cast<size_t>(o(16, 16, 12)), (r.s + r.e).data(), r.s.size() + r.e.size());
        break;
      default: {  // 10, 11
        raw(b, 1, &flags, 1);
        num(b, static_cast<size_t>(o(8, 8, 4)), static_cast<uint64_t>(r.label), o(8, 8, 4));
        char t[16];
        std::memset(t, ' ', 16);
        std::memcpy(t, r.s.data(), std::min<size_t>(16, r.s.size()));
        raw(b, static_cast<size_t>(o(16, 16, 8)), t, 16);
        if (r.kind == 11) {
          std::memset(t, ' ', 16);
          std::memcpy(t, r.e.data(), std::min<size_t>(16, r.e.size()));
          raw(b, static_cast<size_t>(o(32, 32, 24)), t, 16);
        }
        break;
      }
    }
    if (!r.list.empty()) {
      // The label field holds the count; the numbers follow the record, as wide as the field.
      const size_t flag_at = r.kind == 3 ? static_cast<size_t>(o(16, 16, 8)) : 1;
      b[flag_at] |= 0x10;
      const int w = o(8, 8, 4);
      const size_t at = r.kind == 4 ? 8 : static_cast<size_t>(o(8, 8, 4));
      num(b, at, r.list.size(), w);
      const size_t end = b.size();
      for (size_t i = 0; i < r.list.size(); i++) num(b, end + i * static_cast<size_t>(w), static_cast<uint64_t>(r.list[i]), w);
    }
    return b;
  }

  Bytes label(const Label &l) const {
    Bytes b;
    const unsigned char kind = static_cast<unsigned char>(l.kind);
    raw(b, 0, &kind, 1);
    switch (l.kind) {
      case 5: {
        const unsigned char c = static_cast<unsigned char>(l.code);
        raw(b, 1, &c, 1);
        raw(b, 2, &l.value, 8);  // copied as it stands: the reader's own order
        break;
      }
      case 6:
        num(b, 2, l.text.size(), 2);
        raw(b, 4, l.text.data(), l.text.size());
        break;
      case 8: {
        raw(b, 1, l.prefix, 2);
        raw(b, 3, &l.fill, 1);
        num(b, 4, l.text.size(), 2);
        int16_t digits = 0;
        for (char c : l.text) digits += (c >= '0' && c <= '9');
        num(b, 6, static_cast<uint16_t>(digits), 2);
        raw(b, 8, &l.mult, 8);  // raw bytes: the reader's own order
        const unsigned char ne = static_cast<unsigned char>(l.noedit);
        raw(b, 16, &ne, 1);
        raw(b, 17, l.text.data(), l.text.size());
        break;
      }
      case 9: {
        const unsigned char d = static_cast<unsigned char>(l.code);
        raw(b, 1, &d, 1);
        num(b, 2, static_cast<uint16_t>(l.width), 2);
        char n[32];
        std::memset(n, ' ', 32);
        std::memcpy(n, l.text.data(), std::min<size_t>(32, l.text.size()));
        raw(b, 4, n, 32);
        break;
      }
      default: break;
    }
    return b;
  }

  // The older form: a range record with the start and end as doubles at 32 and 40, the label number at 48,
  // the texts at 56 and 72 (16 characters), the exclusion characters at 88 and 89; a label record with a
  // value at 32, the text length at 40, the text at 44, an int16 at 84, a code byte at 86 and the picture
  // option character at 87. The header's layout byte tells the form (it must be one of the older ones).
  Bytes old_range(const Range &r) const {
    Bytes b(90, 0);
    b[0] = 1;
    dbl(b, 32, r.lo);
    dbl(b, 40, r.hi);
    num(b, 48, static_cast<uint64_t>(r.label), 8);
    char t[32];
    std::memset(t, ' ', 32);
    std::memcpy(t, r.s.data(), std::min<size_t>(16, r.s.size()));
    std::memcpy(t + 16, r.e.data(), std::min<size_t>(16, r.e.size()));
    raw(b, 56, t, 32);
    b[88] = (r.flags & 0x04) ? '1' : '0';
    b[89] = (r.flags & 0x08) ? '1' : '0';
    return b;
  }
  Bytes old_label(const Label &l) const {
    Bytes b(88, 0);
    b[0] = 6;
    dbl(b, 32, l.kind == 8 ? l.mult : l.value);
    num(b, 40, l.text.size(), 2);
    raw(b, 44, l.text.data(), std::min<size_t>(40, l.text.size()));
    int16_t digits = 0;
    for (char c : l.text) digits += (c >= '0' && c <= '9');
    num(b, 84, static_cast<uint16_t>(digits), 2);
    b[86] = static_cast<unsigned char>(l.kind == 8 ? l.fill : l.code);
    b[87] = l.noedit ? '1' : '0';
    return b;
  }
  std::vector<Bytes> old_records(const Entry &e) const {
    std::vector<Bytes> out;
    const int64_t nr = static_cast<int64_t>(e.ranges.size()) - e.h.nfurther;
    out.push_back(header(e.h, nr));
    for (const auto &r : e.ranges) out.push_back(old_range(r));
    for (const auto &l : e.labels) out.push_back(old_label(l));
    return out;
  }

  std::vector<Bytes> records(const Entry &e) const {
    std::vector<Bytes> out;
    const int64_t nr = static_cast<int64_t>(e.ranges.size()) - e.h.nfurther;
    out.push_back(header(e.h, nr));
    for (const auto &r : e.ranges) out.push_back(range(r));
    for (const auto &l : e.labels) out.push_back(label(l));
    return out;
  }
};

inline void write_records(const std::string &path, const std::vector<Bytes> &recs) {
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  for (const auto &r : recs) {
    const uint32_t n = static_cast<uint32_t>(r.size());
    const unsigned char lb[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                 static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    std::fwrite(lb, 1, 4, f);
    if (n > 0) std::fwrite(r.data(), 1, n, f);
  }
  std::fclose(f);
}

}  // namespace xfent
