// The server parameter file: the fuzzer's bytes are the file, read from memory by the parameter-file reader.
// A refused file must leave all four level entries null; an accepted one must give a LOW block (and a block
// for each section written) in which every option still has its template descriptor and holds a value inside
// its limits, that passes the level cross checks, and whose report can be written. The integer and double
// number parsers are also run on the first line of the bytes and checked against the number syntax.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "hsmem.h"
#include "optdef.h"

namespace {

int32_t maxlen(const hs_optdesc_t &d) {
  int32_t v;
  std::memcpy(&v, d.limit, 4);
  return v;
}

// Checks one block the reader accepted.
void check_block(const hs_opttab_t *t) {
  if (t->count != OPT_COUNT) fuzz::fail("option count changed");
  for (int i = 0; i < OPT_COUNT; ++i) {
    const hs_optdesc_t *d = hsoptdesc(t, i);
    const hs_optdesc_t &tpl = optdeftab[i];
    if (std::memcmp(d->name, tpl.name, 16) != 0) fuzz::fail("option name changed");
    if ((d->flags & OPT_KINDMASK) != (tpl.flags & OPT_KINDMASK)) fuzz::fail("option kind changed");
    if ((d->flags & OPT_BYPARM) && (d->flags & OPT_BYSERVER)) fuzz::fail("both set-by marks");
    bool set = (d->flags & (OPT_BYPARM | OPT_BYSERVER)) != 0;
    if ((tpl.flags & OPT_OBSOLETE) && (d->flags & OPT_BYPARM)) fuzz::fail("obsolete option holds a file value");
    if (!set) continue;
    switch (tpl.flags & OPT_KINDMASK) {
      case OPT_YESNO: {
        int32_t v;
        std::memcpy(&v, d->value, 4);
        if (v != 0 && v != 1) fuzz::fail("YES/NO value not 0 or 1");
        break;
      }
      case OPT_INTEGER: {
        int32_t v, max;
        std::memcpy(&v, d->value, 4);
        std::memcpy(&max, d->value + 4, 4);
        if (v < 0 || v > max) fuzz::fail("integer outside its limit");
        break;
      }
      case OPT_DOUBLE: {
        double v, max;
        std::memcpy(&v, d->value, 8);
        std::memcpy(&max, d->limit, 8);
        if (std::isnan(v) || v < 0 || v > max) fuzz::fail("double outside its limit");
        break;
      }
      case OPT_CHAR: {
        uint32_t off;
        int32_t len;
        std::memcpy(&off, d->value, 4);
        std::memcpy(&len, d->value + 4, 4);
        if (len < 0 || len > maxlen(tpl)) fuzz::fail("character value longer than its option");
        if (off + static_cast<size_t>(maxlen(tpl)) > optblksz()) fuzz::fail("character value outside the block");
        break;
      }
      default: break;
    }
  }
  auto geti = [&](const char *name) {
    int32_t v = 0, len;
    return hsoptget(t, name, &v, &len) == 0 ? v : 0;
  };
  int32_t minp = geti("MINPORTNO"), maxp = geti("MAXPORTNO");
  if ((minp >= 1) != (maxp >= 1) || minp > 65535 || maxp > 65535 || (minp >= 1 && minp > maxp))
    fuzz::fail("port range accepted against its cross check");
  int32_t size = geti("TRANSFERSIZE"), quantum = geti("TRANSFERQUANTUM");
  if (size > 0 && (quantum <= 0 || size % quantum != 0)) fuzz::fail("transfer size accepted against its cross check");
}

// The integer syntax: decimal digits with one optional K/M/G suffix, or 0x and hexadecimal digits; a leading
// sign skipped; the largest values 2097152K, 2048M and 2G give 2147483647.
void check_int(const std::string &s) {
  int32_t v = -1;
  int rc = hsnumparse(s.c_str(), &v);
  if (rc != 0 && rc != -6 && rc != -8) fuzz::fail("hsnumparse: unexpected code");
  if (rc != 0) return;
  if (v < 0) fuzz::fail("hsnumparse: negative value");
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    long long want = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      char c = s[i];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) fuzz::fail("hsnumparse: hexadecimal value with a non-hexadecimal character accepted");
      want = want * 16 + d;
      if (want > 2147483647LL) fuzz::fail("hsnumparse: hexadecimal value past 2147483647 accepted");
    }
    if (want != v) fuzz::fail("hsnumparse: wrong hexadecimal value");
    return;
  }
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() - i > 11) fuzz::fail("hsnumparse: more than 11 characters accepted");
  long long want = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) want = want * 10 + (s[i] - '0');
  if (digits == 0) fuzz::fail("hsnumparse: no digits accepted");
  long long mult = 1;
  if (i < s.size()) {
    if (i + 1 != s.size()) fuzz::fail("hsnumparse: text after the suffix accepted");
    switch (s[i]) {
      case 'K': case 'k': mult = 1024; break;
      case 'M': case 'm': mult = 1048576; break;
      case 'G': case 'g': mult = 1073741824; break;
      default: fuzz::fail("hsnumparse: unknown suffix accepted");
    }
  }
  want *= mult;
  if (want > 2147483648LL) fuzz::fail("hsnumparse: value past the largest accepted");
  if (want == 2147483648LL) want = 2147483647;
  if (want != v) fuzz::fail("hsnumparse: wrong value");
}

void check_dbl(const std::string &s) {
  double v = -1;
  int rc = optdblparse(s.c_str(), &v);
  if (rc != 0 && rc != -7 && rc != -8) fuzz::fail("optdblparse: unexpected code");
  if (rc != 0) return;
  if (std::isnan(v) || v < 0) fuzz::fail("optdblparse: negative or NaN value");
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (s.size() - i >= 16) fuzz::fail("optdblparse: 16 or more characters accepted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The number parsers on the first line (without its NUL bytes cut short: the text up to the first NUL).
  {
    size_t n = 0;
    while (n < size && n < 40 && data[n] != '\n' && data[n] != '\0') ++n;
    std::string first(reinterpret_cast<const char *>(data), n);
    check_int(first);
    check_dbl(first);
  }

  auto body = fuzz::copy(data, size);
  FILE *f = size > 0 ? fmemopen(body.get(), size, "r") : std::tmpfile();
  if (f == nullptr) return 0;
  hs_opttab_t *blocks[OPT_LEVELS];
  for (auto &b : blocks) b = reinterpret_cast<hs_opttab_t *>(1);  // must be overwritten
  int rc = optparm(f, nullptr, blocks, 5010, "namehost");
  std::fclose(f);
  if (rc != 0) {
    if (rc != -3 && rc != -5) fuzz::fail("optparm: unexpected code");
    for (auto *b : blocks)
      if (b != nullptr) fuzz::fail("optparm: a refused file left a level block");
    return 0;
  }
  if (blocks[0] == nullptr) fuzz::fail("optparm: accepted without a LOW block");
  hpsmsgbuf_t mb;
  hpsmsgbufinit(&mb, 0);
  for (int l = 0; l < OPT_LEVELS; ++l) {
    if (blocks[l] == nullptr) continue;
    check_block(blocks[l]);
    optprint(blocks[l], l, &mb);
    hsfree(blocks[l]);
  }
  return 0;
}
