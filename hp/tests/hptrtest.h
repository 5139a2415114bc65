// Helpers of the truncate and constraint tests: a table with rows, a unique and a plain index and a stored
// clause made through the table layer in a domain directory, what such a table holds read back in this
// process, the members of the directory, and the stored form of a clause.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "../../wh/tests/whtree.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "damember.h"
#include "dariom.h"
#include "dastrpset.h"
#include "hptok.h"
#include "hsmem.h"
#include "ixfile.h"

namespace hptr {

constexpr int32_t kRowLen = 24;
const char *const kIx[2] = {"UA", "IC"};  // unique on a, plain on c

// The stored form of "a > <v>".
inline std::vector<uint8_t> clause(double v = 0) {
  whtest::Writer w;
  w.head();
  w.op(WH_CGT, 2);
  w.name(WH_NAME, "a", 8, 0, 1);
  w.litn(v);
  w.tag();
  return w.b;
}

inline std::string rowbytes(int64_t r) {
  std::string s(kRowLen, ' ');
  const double a = static_cast<double>(r), b = static_cast<double>(100 + r);
  std::memcpy(&s[0], &a, 8);
  std::memcpy(&s[8], &b, 8);
  const std::string c = "C" + std::to_string(r % 4);
  std::memcpy(&s[16], c.data(), c.size());
  return s;
}

inline da_openreq_t request(const std::string &name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(name.size());
  std::memcpy(r.name, name.data(), name.size());
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  return r;
}

// The library of a directory, opened in this process.
struct Lib {
  da_lib_t *lib = nullptr;
  explicit Lib(const std::string &dir) {
    da_libparm_t lp;
    lp.path = dir;
    EXPECT_GE(daoplib(&lp, &lib), 0);
  }
  ~Lib() {
    if (lib != nullptr) {
      EXPECT_EQ(dafrlib(lib), 0);
    }
  }
};

// Table `name` with `rows` rows of columns a, b (numbers) and c (8 characters), indexes UA and IC and, with
// `constrained`, the clause "a > 0", owned by `owner`.
inline void mktable(const std::string &dir, const std::string &name, int64_t rows, bool constrained,
                    const char *owner = "JOHN    ") {
  Lib l(dir);
  da_openreq_t r = request(name, 1);
  r.dmrows = 16;
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake(owner, nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(l.lib, &r, nullptr, &f), 0);
  const char *names[] = {"a", "b", "c"};
  std::vector<da_namestr_t> v(3);
  for (int i = 0; i < 3; ++i) {
    v[i].name = names[i];
    v[i].namelen = 1;
    v[i].type = i < 2 ? DA_VT_NUM : DA_VT_CHAR;
    v[i].npos = 8 * i;
    v[i].nlng = v[i].nlng2 = 8;
    v[i].nvar0 = i + 1;
  }
  ASSERT_EQ(DADEFVARS(f, 3, v.data()), 0);
  std::string all;
  for (int64_t i = 1; i <= rows; ++i) all += rowbytes(i);
  if (rows > 0) {
    da_iocb_t *cb = nullptr;
    ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
    da_iovec_t el;
    el.buf = all.data();
    ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
    el.count = static_cast<int32_t>(rows);
    el.pos = 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    ASSERT_EQ(DAFREEIOCB(cb), 0);
  }
  for (int i = 0; i < 2; ++i) {
    da_idxname_t n;
    n.len = 2;
    std::memcpy(n.name, kIx[i], 2);
    const int32_t col = i == 0 ? 1 : 3;
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixcreat(f, &n, (i == 0 ? IX_CR_UNIQUE : 0) | IX_CR_GLOBAL, 1, &col, nullptr, nullptr, 64, &u), 0);
    int32_t k = static_cast<int32_t>(rows);
    if (rows > 0) {
      ASSERT_EQ(u->IXADD(u, all.data(), 1, &k), 0);
    }
    ix_stat_t st;
    ASSERT_EQ(u->IXFINISH(u, rows, &st), 0);
    da_keystatrec_t ks;
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(f, kIx[i], 2, &ks), 0);
  }
  if (constrained) {
    const std::vector<uint8_t> t = clause();
    ASSERT_EQ(dastrpset(f, nullptr, 0), 0);
    ASSERT_EQ(dastrpset(f, t.data(), static_cast<int32_t>(t.size())), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
}

// One index as the table describes it, with the entries it holds.
struct Index {
  uint32_t flags = 0;
  std::vector<int32_t> cols;
  int64_t statA = -1;
  int64_t entries = -1;
  bool operator==(const Index &o) const { return flags == o.flags && cols == o.cols; }
};

// What a table holds, read in this process.
struct Held {
  bool found = false;
  int64_t rows = -1;
  std::vector<std::string> data;
  std::vector<std::string> cols;
  uint32_t nidx = 0;
  std::vector<Index> ix;
  std::string constraint;  // as WHERE text, or "<none>"
};

inline Held held(const std::string &dir, const std::string &name) {
  Held h;
  Lib l(dir);
  da_openreq_t r = request(name, 0);
  da_fid_t *f = nullptr;
  if (DAOPEN(l.lib, &r, nullptr, &f) != 0 || f == nullptr) return h;
  h.found = true;
  h.rows = f->hdr->rows;
  h.nidx = f->hdr->nidx;
  for (int32_t i = 0; i < f->ncols; ++i) h.cols.emplace_back(f->vars[i].name, static_cast<size_t>(f->vars[i].namelen));
  if (h.rows > 0 && f->hdr->rowlen == static_cast<uint32_t>(kRowLen)) {
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_RANDOM, &cb), 0);
    std::string buf(kRowLen, '\0');
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, kRowLen), 0);
    for (int64_t i = 1; i <= h.rows; ++i) {
      el.pos = i;
      el.count = 1;
      EXPECT_EQ(DAREADV(cb, 1), 0);
      h.data.push_back(buf);
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
  }
  for (const char *name : kIx) {
    Index x;
    da_icbpub_t *pub = nullptr;
    if (DAQUERYICB(f, name, 2, &pub) == 0 && pub != nullptr) {
      x.flags = pub->flags;
      x.cols.assign(pub->colnums, pub->colnums + pub->ncols);
      x.statA = pub->statA;
      da_idxname_t n;
      n.len = 2;
      std::memcpy(n.name, name, 2);
      ix_file_t *xf = nullptr;
      if (ixopen(f, &n, IX_OPEN_GLOBAL, 1, nullptr, &xf) == 0 && xf != nullptr) {
        x.entries = 0;
        if (xf->IXGSETPNT(xf, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
          std::vector<int64_t> got(256);
          std::vector<char> keys(256 * static_cast<size_t>(pub->keylen));
          for (;;) {
            int32_t k = 256;
            if (xf->IXGGETPNT(xf, nullptr, keys.data(), got.data(), &k) != 0 || k == 0) break;
            x.entries += k;
          }
        }
        EXPECT_EQ(ixclose(xf), 0);
      }
    }
    h.ix.push_back(x);
  }
  EXPECT_EQ(DACLOSE(f), 0);
  da_memname_t mn;
  mn.len = static_cast<uint16_t>(name.size());
  std::memcpy(mn.name, name.data(), name.size());
  char *text = nullptr;
  int32_t len = 0;
  h.constraint = dalistconstraint(l.lib, &mn, &text, &len) == 0 && text != nullptr ? std::string(text, len) : "<none>";
  hsfree(text);
  return h;
}

// The members of the directory, upper case, those with a "$" name included.
inline std::set<std::string> members(const std::string &dir) {
  std::set<std::string> s;
  Lib l(dir);
  da_dirlist_t *d = nullptr;
  if (dadiropen(l.lib, DA_DIR_GEN, &d) != 0) return s;  // "$" names too
  da_memname_t n;
  char type[8];
  while (dadirnext(l.lib, d, &n, type, nullptr, nullptr, nullptr, nullptr) == 0) s.emplace(n.name, n.len);
  EXPECT_EQ(dadirclose(l.lib, d), 0);
  return s;
}

}  // namespace hptr
