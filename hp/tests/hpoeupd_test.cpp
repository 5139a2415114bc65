// Row update and delete through a real data server child over TCP, on a table with two unique and two plain
// indexes (B-trees over the whole table, or hybrid indexes and segmented B-trees as the server makes them):
// after each request the table is closed and read back in this process, and every index must hold exactly
// one entry per live row with that row's key. Failures come from the index layer's fault hook, armed in the
// child through its environment.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dabuf.h"
#include "daidx.h"
#include "dafidops.h"
#include "damdf.h"
#include "dapub.h"
#include "dariom.h"
#include "hpchild.h"
#include "hpoetest.h"
#include "hpsock.h"
#include "hpwire.h"
#include "hskeybld.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

using hpchild::Served;

constexpr int64_t kRows = 40;
constexpr int32_t kRowLen = 32;
constexpr uint32_t kUpdate = 0x4;
constexpr int32_t kDupKey = 1513;  // 0x80000523 (duplicate key) as the status reply carries it
constexpr int32_t kFault = static_cast<int32_t>(0x80000514);

// Columns a (unique), b (unique), c (few values), d (8 characters, few values).
struct Row {
  double a, b, c;
  std::string d;
  std::string bytes() const {
    std::string s(kRowLen, ' ');
    std::memcpy(&s[0], &a, 8);
    std::memcpy(&s[8], &b, 8);
    std::memcpy(&s[16], &c, 8);
    std::memcpy(&s[24], d.data(), std::min<size_t>(d.size(), 8));
    return s;
  }
};
Row rowof(int64_t r) {
  return {static_cast<double>(r), static_cast<double>(1000 + r), static_cast<double>(r % 5), "D" + std::to_string(r % 3)};
}

const char *const kIx[4] = {"UA", "UB", "IC", "ID"};

// The kinds of the four indexes: B-trees over the whole table by default.
using Layout = std::array<uint32_t, 4>;
constexpr Layout kGlobal = {IX_CR_UNIQUE | IX_CR_GLOBAL, IX_CR_UNIQUE | IX_CR_GLOBAL, IX_CR_GLOBAL, IX_CR_GLOBAL};
// Unique keys in a hybrid index and in a segmented B-tree with a global one beside it, the plain keys in a
// hybrid index and in a hybrid index with a global one beside it.
constexpr Layout kSegmented = {IX_CR_UNIQUE | IX_CR_HYBRID | IX_CR_MAIN,
                               IX_CR_UNIQUE | IX_CR_GLOBAL | IX_CR_MAIN | IX_CR_BTREE, IX_CR_HYBRID | IX_CR_MAIN,
                               IX_CR_HYBRID | IX_CR_MAIN | IX_CR_GLOBAL};
// The component an index is read back through: the hybrid one where there is one, else the global one.
bool global_of(uint32_t flags) { return (flags & IX_CR_GLOBAL) != 0 && (flags & IX_CR_HYBRID) == 0; }

da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  return r;
}

da_idxname_t ixname(const char *n) {
  da_idxname_t x;
  x.len = static_cast<uint16_t>(std::strlen(n));
  std::memcpy(x.name, n, x.len);
  return x;
}

// Table T with kRows rows and its four indexes, owned by the child's user.
void mktable(const std::string &dir, const Layout &kinds = kGlobal) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = request("T", 1);
  r.dmrows = 16;
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("JOHN    ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  const char *names[] = {"a", "b", "c", "d"};
  std::vector<da_namestr_t> v(4);
  for (int i = 0; i < 4; ++i) {
    dataset::column(v[i], names[i], i < 3 ? DA_VT_NUM : DA_VT_CHAR, 8 * i, 8, i + 1);
  }
  ASSERT_EQ(DADEFVARS(f, 4, v.data()), 0);
  std::string all;
  for (int64_t i = 1; i <= kRows; ++i) all += rowof(i).bytes();
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  da_iovec_t el;
  el.buf = all.data();
  ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
  el.count = static_cast<int32_t>(kRows);
  el.pos = 1;
  ASSERT_EQ(DAWRITEV(cb, 1), 0);
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  for (int i = 0; i < 4; ++i) {
    const da_idxname_t n = ixname(kIx[i]);
    const int32_t col = i + 1;
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixcreat(f, &n, kinds[static_cast<size_t>(i)], 1, &col, nullptr, nullptr, 64, &u), 0) << kIx[i];
    int32_t k = static_cast<int32_t>(kRows);
    ASSERT_EQ(u->IXADD(u, all.data(), 1, &k), 0);
    ix_stat_t st;
    ASSERT_EQ(u->IXFINISH(u, kRows, &st), 0);
    // The record says which rows the index covers, as a writer's close stores it.
    da_keystatrec_t ks;
    ks.statA = st.bt.rows;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// What the table holds, read in this process after the child closed it: the rows (deleted ones too) with
// their delete marks, and per index its (key, row) entries.
struct Held {
  std::vector<std::string> rows;
  std::vector<bool> live;
  std::vector<std::set<std::pair<std::string, int64_t>>> entries;
  std::vector<std::set<std::pair<std::string, int64_t>>> want;  // the entries the live rows make
};

Held readback(const std::string &dir, const Layout &kinds = kGlobal) {
  Held out;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  EXPECT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = request("T", 0);
  da_fid_t *f = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  if (f == nullptr) return out;
  const int64_t n = f->hdr->rows;
  da_iocb_t *cb = nullptr;
  EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_RANDOM | DA_IOF_ALLROWS, &cb), 0);
  std::string buf(kRowLen, '\0');
  da_iovec_t el;
  el.buf = buf.data();
  EXPECT_EQ(DASETBUF(cb, &el, kRowLen), 0);
  for (int64_t i = 1; i <= n; ++i) {
    el.pos = i;
    el.count = 1;
    EXPECT_EQ(DAREADV(cb, 1), 0);
    out.rows.push_back(buf);
  }
  EXPECT_EQ(DAFREEIOCB(cb), 0);
  // A reader that passes over deleted rows names the row it read: a row it does not give back is deleted.
  out.live.assign(static_cast<size_t>(n), true);
  if (f->hdr->deleted > 0) {
    da_iocb_t *lv = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_RANDOM, &lv), 0);
    da_iovec_t *vec = nullptr;
    int32_t size = 0;
    EXPECT_EQ(dabufvec(kRowLen, 1, 1, 1, &vec, &size), 0);
    EXPECT_EQ(DASETBUF(lv, vec, size), 0);
    for (int64_t i = 1; i <= n; ++i) {
      vec->pos = i;
      vec->count = 1;
      const hs_rc_t rc = DAREADV(lv, 1);
      out.live[static_cast<size_t>(i - 1)] = rc == 0 && vec->count == 1 && vec->rownums[0] == i;
    }
    daxfree(vec);
    EXPECT_EQ(DAFREEIOCB(lv), 0);
  }
  for (size_t ixn = 0; ixn < 4; ++ixn) {
    const char *ix = kIx[ixn];
    std::set<std::pair<std::string, int64_t>> have, want;
    da_icbpub_t *pub = nullptr;
    EXPECT_EQ(DAQUERYICB(f, ix, static_cast<int>(std::strlen(ix)), &pub), 0) << ix;
    if (pub != nullptr) {
      hs_keybld_t *kd = pub->keybld;
      const auto K = static_cast<size_t>(pub->keylen);
      std::vector<uint8_t> key(static_cast<size_t>(kd->reclen));
      for (int64_t i = 1; i <= n; ++i) {
        if (!out.live[static_cast<size_t>(i - 1)]) continue;
        int64_t at = 0;
        int miss = 0;
        EXPECT_EQ(kd->build(kd, out.rows[static_cast<size_t>(i - 1)].data(), i, key.data(), &at, &miss), 0);
        want.emplace(std::string(reinterpret_cast<char *>(key.data()), K), i);
      }
      const da_idxname_t name = ixname(ix);
      ix_file_t *x = nullptr;
      EXPECT_EQ(ixopen(f, &name, global_of(kinds[ixn]) ? IX_OPEN_GLOBAL : 0, 1, nullptr, &x), 0) << ix;
      if (x != nullptr && x->IXGSETPNT(x, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
        std::vector<int64_t> got(256);
        std::vector<char> keys(256 * K);
        for (;;) {
          int32_t k = 256;
          if (x->IXGGETPNT(x, nullptr, keys.data(), got.data(), &k) != 0 || k == 0) break;
          for (int32_t i = 0; i < k; ++i) have.emplace(std::string(keys.data() + i * K, K), got[static_cast<size_t>(i)]);
        }
      }
      if (x != nullptr) {
        EXPECT_EQ(ixclose(x), 0);
      }
    }
    out.entries.push_back(have);
    out.want.push_back(want);
  }
  EXPECT_EQ(DACLOSE(f), 0);
  EXPECT_EQ(dafrlib(lib), 0);
  return out;
}

// The child with the fault rules of `faults` in its environment (none when empty).
struct Server : Served {
  static const char *arm(const char *faults) {
    (void)ixfaultarm(nullptr);  // this process reads the variable once, before it is set
    if (faults != nullptr && *faults != '\0') setenv("VORNIXFAULT", faults, 1);
    return faults;
  }
  explicit Server(const char *what, const char *faults = nullptr, const Layout &kinds = kGlobal)
      : Served((arm(faults), what)) {
    unsetenv("VORNIXFAULT");
    datest::init();
    mktable(dir, kinds);
  }
  // Opens T (for update unless `flags` says otherwise); with `dp` connects its data path; `amode` is the
  // open's append mode.
  int32_t open_t(uint32_t flags = kUpdate, int *dp = nullptr, int32_t amode = 0) {
    hpoe::Open o;
    o.dom = dom;
    o.name = "T";
    o.flags = flags;
    std::string body = o.body();
    hpput32(&body[body.size() - 328 + 44], static_cast<uint32_t>(amode));  // the append mode of the last section
    call(YOEOPN, body);
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    for (uint32_t i = 0; i < r.be(g + 28); ++i) EXPECT_EQ(reply().kind(), 7);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(reply().kind(), 37) << "index record";
    if (dp != nullptr) {
      *dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
      EXPECT_GE(*dp, 0);
      EXPECT_EQ(hptest::readn(*dp, 1).size(), 1u) << c.out();
    }
    return static_cast<int32_t>(r.be(g));
  }
  // Appends `rows` through the data path, `per` rows a block (all in one when 0); the status request's status.
  int32_t append(int32_t id, int dp, const std::vector<Row> &rows, size_t per = 0) {
    const std::string b = hpdom::Body().i32(static_cast<uint32_t>(id)).b;
    call(YOEAST, b);
    const hpdom::Reply ar = reply();
    EXPECT_EQ(ar.kind(), 35) << std::hex << ar.status() << " " << c.out();
    if (per == 0) per = rows.size();
    std::string stream;
    for (size_t at = 0; at < rows.size(); at += per) {
      const size_t k = std::min(per, rows.size() - at);
      const int32_t L = -static_cast<int32_t>(k) * kRowLen, commit = 0;
      stream.append(reinterpret_cast<const char *>(&L), 4);
      stream.append(reinterpret_cast<const char *>(&commit), 4);
      for (size_t i = at; i < at + k; ++i) stream += rows[i].bytes();
    }
    stream += std::string(8, '\0');
    hptest::writeall(dp, stream.data(), stream.size());
    call(YOESTS, b);
    return reply().status();
  }
  hpdom::Reply update(int32_t id, int64_t row, const Row &w, int32_t names = 0) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(kRowLen);
    x.b += w.bytes();
    x.i32(static_cast<uint32_t>(names));
    call(YOEUPD, x.b);
    return reply();
  }
  hpdom::Reply remove(int32_t id, int64_t row) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row));
    call(YOEDEL, x.b);
    return reply();
  }
  void closetable(int32_t id) {
    call(YOECLS, hpoe::closebody(id));
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 8) << c.out();
  }
};

std::string text_of(const hpdom::Reply &r) {
  if (r.raw.size() < 24) return "";
  std::string t = r.raw.substr(24, r.be(20));
  while (!t.empty() && t.back() == '\0') t.pop_back();
  return t;
}

// The table holds `rows` (1-based, with the deleted ones marked in `gone`) and every index exactly the
// entries of the live rows.
void expect_table(const std::string &dir, const std::vector<Row> &rows, const std::set<int64_t> &gone = {},
                  const Layout &kinds = kGlobal) {
  const Held h = readback(dir, kinds);
  ASSERT_EQ(h.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(h.rows[i], rows[i].bytes()) << "row " << i + 1;
    EXPECT_EQ(h.live[i], gone.count(static_cast<int64_t>(i + 1)) == 0) << "row " << i + 1;
  }
  for (size_t k = 0; k < h.entries.size(); ++k) EXPECT_EQ(h.entries[k], h.want[k]) << "index " << kIx[k];
}

std::vector<Row> original() {
  std::vector<Row> v;
  for (int64_t i = 1; i <= kRows; ++i) v.push_back(rowof(i));
  return v;
}

// Replacements and appends that succeed, and refusals that change nothing: each in a child of its own, the
// table read back after the close.
TEST(Hpoeupd, UpdatesKeepEveryIndexInStep) {
  struct Case {
    const char *what;
    const char *faults;
    int64_t row;
    Row with;
    int32_t status;
    const char *text;  // the status reply's text when not null
    bool changes;      // the row (or the appended row) is in the table afterwards
  };
  const Case cases[] = {
      {"every key changes", nullptr, 7, {500, 1500, 4, "DX"}, 0, nullptr, true},
      {"no key column changes", nullptr, 8, {8, 1008, 3, "D2"}, 0, nullptr, true},
      {"a duplicate of the second unique index", nullptr, 5, {5, 1009, 1, "D9"}, kDupKey, "UB", false},
      {"a duplicate of the first unique index", nullptr, 5, {9, 1999, 1, "D9"}, kDupKey, "UA", false},
      {"the unique keys kept, the others changed", nullptr, 6, {6, 1006, 2, "DZ"}, 0, nullptr, true},
      {"row -1 appends a new last row", nullptr, -1, {77, 1077, 2, "D1"}, 0, nullptr, true},
      {"row -1 with a duplicate unique key", nullptr, -1, {3, 1077, 2, "D1"}, kDupKey, "UA", false},
      {"the third of four key changes fails", "IXUPDATE:3=0x80000514", 7, {500, 1500, 4, "DX"}, kFault, nullptr,
       false},
      {"the row write fails", "DAWRITEV:1=0x80000514", 7, {500, 1500, 4, "DX"}, kFault, nullptr, false},
  };
  for (const Layout &kinds : {kGlobal, kSegmented})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(kinds == kGlobal ? "global B-trees" : "segmented and hybrid indexes");
    Server s("oeupd", c.faults, kinds);
    const int32_t id = s.open_t();
    ASSERT_NE(id, 0);
    const hpdom::Reply r = s.update(id, c.row, c.with);
    EXPECT_EQ(r.status(), c.status) << std::hex << r.status() << " " << s.c.out();
    if (c.status == 0) {
      EXPECT_EQ(r.kind(), 33);
      EXPECT_EQ(r.length(), 24);
      EXPECT_EQ(r.be(20), 0u);
    }
    if (c.text != nullptr) {
      EXPECT_EQ(text_of(r), c.text);
    }
    s.closetable(id);
    std::vector<Row> want = original();
    if (c.changes) {
      if (c.row == -1) want.push_back(c.with);
      else want[static_cast<size_t>(c.row - 1)] = c.with;
    }
    expect_table(s.dir, want, {}, kinds);
    EXPECT_EQ(s.c.out().find("undo failed"), std::string::npos) << s.c.out();
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// An exclusive open writes rows only after the last one: a row replaced through it, by a row update or by an
// append in replace mode (whose row has the unique key of row 7), would land as a new last row while the
// indexes took the new keys for the old row number. Both are refused with 0x8000022e and change nothing; a
// new last row (row -1) is still added, and the same replacements through an update open are made.
TEST(Hpoeupd, AnExclusiveOpenReplacesNoRowInPlace) {
  constexpr uint32_t kExclusive = 0x8;
  const int32_t kUnsupp = hpwirestat(DA_RC_UNSUPP);
  const Row seven{7, 1007, 4, "DX"}, added{77, 1077, 2, "D1"};
  struct Case {
    const char *what;
    uint32_t flags;
    bool append;  // through an append in replace mode, else through a row update
    int64_t row;
    int32_t status;
  };
  const Case cases[] = {
      {"a row update through an exclusive open", kExclusive, false, 7, kUnsupp},
      {"a replacing append through an exclusive open", kExclusive, true, 7, kUnsupp},
      {"row -1 through an exclusive open", kExclusive, false, -1, 0},
      {"a row update through an update open", kUpdate, false, 7, 0},
      {"a replacing append through an update open", kUpdate, true, 7, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Server s("oeupd_excl");
    int dp = -1;
    const int32_t id = s.open_t(c.flags, c.append ? &dp : nullptr, c.append ? 2 : 0);
    ASSERT_NE(id, 0);
    const Row &w = c.row == -1 ? added : seven;
    const int32_t st = c.append ? s.append(id, dp, {w}) : s.update(id, c.row, w).status();
    EXPECT_EQ(st, c.status) << std::hex << st << " " << s.c.out();
    if (dp >= 0) close(dp);
    s.closetable(id);
    std::vector<Row> want = original();
    if (c.status == 0) {
      if (c.row == -1) want.push_back(w);
      else want[static_cast<size_t>(c.row - 1)] = w;
    }
    expect_table(s.dir, want);
    EXPECT_EQ(s.c.out().find("undo failed"), std::string::npos) << s.c.out();
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// An append in replace mode whose later row carries the unique keys of a row the same append added: that row
// is replaced. The plain indexes get the keys of the append's new rows from the key sort at its end, so the
// replacement leaves them alone (their key change failed with 0x80000518 and ended the append); every index
// holds the keys of the final rows, whether the two rows come in one block or in two.
TEST(Hpoeupd, AReplacingAppendReplacesARowItAddedItself) {
  const Row first{77, 1077, 2, "D1"}, again{77, 1077, 3, "D2"}, other{78, 1078, 4, "D0"};
  struct Case {
    const char *what;
    std::vector<Row> rows;
    size_t per;
    std::vector<Row> added;
  };
  const Case cases[] = {
      {"in one block", {first, other, again}, 0, {again, other}},
      {"in two blocks", {first, other, again}, 2, {again, other}},
      {"a block a row, an old row replaced too", {first, {5, 1005, 0, "D7"}, again}, 1, {again}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Server s("oeupd_addrepl");
    int dp = -1;
    const int32_t id = s.open_t(kUpdate, &dp, 2);
    ASSERT_NE(id, 0);
    const int32_t st = s.append(id, dp, c.rows, c.per);
    EXPECT_EQ(st, 0) << std::hex << st << " " << s.c.out();
    close(dp);
    s.closetable(id);
    std::vector<Row> want = original();
    for (const Row &r : c.rows)
      if (r.a <= kRows) want[static_cast<size_t>(r.a - 1)] = r;
    want.insert(want.end(), c.added.begin(), c.added.end());
    expect_table(s.dir, want);
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// An append in replace mode after a delete on the same open: a row with the unique keys of the deleted row
// is added as a new last row (there is no row to replace), and one with the keys of a live row replaces it.
TEST(Hpoeupd, AReplacingAppendAfterADeleteAddsTheDeletedRowsKeys) {
  for (const Layout &kinds : {kGlobal, kSegmented}) {
    SCOPED_TRACE(kinds == kGlobal ? "global B-trees" : "segmented and hybrid indexes");
    Server s("oeupd_delrepl", nullptr, kinds);
    int dp = -1;
    const int32_t id = s.open_t(kUpdate, &dp, 2);
    ASSERT_NE(id, 0);
    ASSERT_EQ(s.remove(id, 12).status(), 0) << s.c.out();
    const Row again{12, 1012, 4, "DX"}, live{13, 1013, 0, "DY"};
    const int32_t st = s.append(id, dp, {again, live}, 1);
    EXPECT_EQ(st, 0) << std::hex << st << " " << s.c.out();
    close(dp);
    s.closetable(id);
    std::vector<Row> want = original();
    want[12] = live;
    want.push_back(again);
    expect_table(s.dir, want, {12}, kinds);
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// An undo that fails leaves an index in doubt: the handle is marked and every later change is refused with
// 0x80000345, the undo's status as its reason.
TEST(Hpoeupd, AFailedUndoRefusesLaterChanges) {
  // The third key change fails; undoing the first (the fourth call) fails too.
  Server s("oeupd_undo", "IXUPDATE:3,4=0x80000514");
  const int32_t id = s.open_t();
  ASSERT_NE(id, 0);
  EXPECT_EQ(s.update(id, 7, {500, 1500, 4, "DX"}).status(), kFault);
  const hpdom::Reply next = s.update(id, 9, {9, 1009, 1, "D0"});
  EXPECT_EQ(static_cast<uint32_t>(next.status()), 0x80000345u) << s.c.out();
  EXPECT_EQ(static_cast<uint32_t>(s.remove(id, 9).status()), 0x80000345u);
  EXPECT_NE(s.c.waitout("IXUPDATE undo failed", 30).find("IXUPDATE undo failed"), std::string::npos) << s.c.out();
  s.closetable(id);
  // The row itself was never written.
  EXPECT_EQ(readback(s.dir).rows[6], rowof(7).bytes());
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Deletes: the keys go with the row; a row whose delete fails keeps every key; a key delete that fails on
// one index still deletes the row and the other keys, and answers 0x80000331.
TEST(Hpoeupd, DeletesTakeTheKeysOnlyOfDeletedRows) {
  struct Case {
    const char *what;
    const char *faults;
    uint32_t status;
    bool deleted;
  };
  const Case cases[] = {
      {"a plain delete", nullptr, 0, true},
      {"the row delete fails", "DADELOBS:1=0x80000514", 0x80000331u, false},
      {"a key delete fails", "IXDELETE@IC:1=0x80000514", 0x80000331u, true},
  };
  for (const Layout &kinds : {kGlobal, kSegmented})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(kinds == kGlobal ? "global B-trees" : "segmented and hybrid indexes");
    Server s("oedel", c.faults, kinds);
    const int32_t id = s.open_t();
    ASSERT_NE(id, 0);
    const hpdom::Reply r = s.remove(id, 12);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), c.status) << s.c.out();
    if (c.status == 0) {
      EXPECT_EQ(r.kind(), 34);
      EXPECT_EQ(r.length(), 20);
    }
    s.closetable(id);
    const Held h = readback(s.dir, kinds);
    ASSERT_EQ(h.rows.size(), static_cast<size_t>(kRows));
    EXPECT_EQ(h.live[11], !c.deleted);
    for (size_t k = 0; k < h.entries.size(); ++k) {
      if (c.faults != nullptr && std::string(kIx[k]) == "IC" && c.deleted) {
        // The failed key delete left row 12's key in IC, and only that one.
        auto extra = h.entries[k];
        for (const auto &e : h.want[k]) extra.erase(e);
        EXPECT_EQ(extra.size(), 1u);
        if (!extra.empty()) {
          EXPECT_EQ(extra.begin()->second, 12);
        }
        continue;
      }
      EXPECT_EQ(h.entries[k], h.want[k]) << "index " << kIx[k];
    }
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// Sequences of changes on one open: a row number outside the table's rows and a row already deleted are
// refused by both methods and change nothing; the unique keys a delete or an update gave up are free for
// another row, and a key an update took is refused to the next one.
TEST(Hpoeupd, ChangesOfRowsThatAreNotThereAreRefused) {
  enum Op { kUpd, kDel };
  struct Step {
    Op op;
    int64_t row;
    Row with;  // for an update
    bool ok;   // answered 0, else refused
  };
  struct Case {
    const char *what;
    std::vector<Step> steps;
  };
  const Row any{500, 1500, 4, "DX"};
  const Case cases[] = {
      {"row 0", {{kUpd, 0, any, false}, {kDel, 0, any, false}}},
      {"past the last row", {{kUpd, kRows + 1, any, false}, {kDel, kRows + 1, any, false}}},
      {"far past the last row", {{kUpd, INT64_MAX, any, false}, {kDel, INT64_MAX, any, false}}},
      {"a negative row other than -1", {{kUpd, -2, any, false}, {kDel, -1, any, false}, {kDel, INT64_MIN, any, false}}},
      {"a deleted row is not updated", {{kDel, 12, any, true}, {kUpd, 12, any, false}}},
      {"a deleted row is not deleted again", {{kDel, 12, any, true}, {kDel, 12, any, false}}},
      {"a deleted row's unique keys go to another row",
       {{kDel, 12, any, true}, {kUpd, 13, {12, 1012, 3, "D1"}, true}, {kDel, 12, any, false}}},
      {"a deleted row's unique keys go to a new row", {{kDel, 12, any, true}, {kUpd, -1, rowof(12), true}}},
      {"the unique keys of two deleted rows go to other rows",
       {{kDel, 12, any, true}, {kDel, 14, any, true}, {kUpd, 15, {14, 1012, 0, "D0"}, true},
        {kUpd, 16, {12, 1014, 1, "D1"}, true}, {kUpd, 17, {14, 1017, 2, "D2"}, false}}},
      {"a key an update gave up is free, the one it took is not",
       {{kUpd, 7, any, true}, {kUpd, 8, {7, 1007, 1, "D7"}, true}, {kUpd, 9, {500, 1009, 1, "D9"}, false},
        {kUpd, 9, {9, 1500, 1, "D9"}, false}}},
      {"keys moved back and forth", {{kUpd, 7, any, true}, {kUpd, 7, rowof(7), true}, {kUpd, 8, any, true}}},
      {"an appended row is changed and deleted",
       {{kUpd, -1, {77, 1077, 2, "D1"}, true}, {kUpd, kRows + 1, {78, 1078, 3, "D2"}, true},
        {kUpd, kRows + 2, any, false}, {kDel, kRows + 1, any, true}, {kUpd, kRows + 1, any, false}}},
  };
  for (const Layout &kinds : {kGlobal, kSegmented})
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    SCOPED_TRACE(kinds == kGlobal ? "global B-trees" : "segmented and hybrid indexes");
    Server s("oeupd_rows", nullptr, kinds);
    const int32_t id = s.open_t();
    ASSERT_NE(id, 0);
    std::vector<Row> want = original();
    std::set<int64_t> gone;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step &st = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1));
      const hpdom::Reply r = st.op == kUpd ? s.update(id, st.row, st.with) : s.remove(id, st.row);
      EXPECT_EQ(r.status() == 0, st.ok) << std::hex << r.status() << " " << text_of(r) << " " << s.c.out();
      if (!st.ok || r.status() != 0) continue;
      if (st.op == kDel) {
        gone.insert(st.row);
      } else if (st.row == -1) {
        want.push_back(st.with);
      } else {
        want[static_cast<size_t>(st.row - 1)] = st.with;
      }
    }
    s.closetable(id);
    expect_table(s.dir, want, gone, kinds);
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// The names of the indexes whose flush answered 1286: only when asked for, 32 blank-padded bytes each.
TEST(Hpoeupd, NamesTheIndexesWhoseFlushSplitAPage) {
  struct Case {
    const char *faults;
    int32_t ask;
    std::string names;
  };
  std::string ic = "IC", uaub = "UB";
  ic.resize(32, ' ');
  uaub.resize(32, ' ');
  const Case cases[] = {
      {"IXFLUSH@IC:1=1286", 1, ic},
      {"IXFLUSH@IC:1=1286", 0, ""},
      {"IXFLUSH@IC:1=1286;IXFLUSH@UB:1=1286", 1, uaub + ic},
      {nullptr, 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.faults != nullptr ? c.faults : "no split");
    Server s("oeupd_1286", c.faults);
    const int32_t id = s.open_t();
    ASSERT_NE(id, 0);
    const hpdom::Reply r = s.update(id, 7, {500, 1500, 4, "DX"}, c.ask);
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << s.c.out();
    EXPECT_EQ(r.kind(), 33);
    EXPECT_EQ(r.length(), static_cast<int32_t>(24 + c.names.size()));
    EXPECT_EQ(r.be(20), c.names.size());
    EXPECT_EQ(r.raw.substr(24), c.names);
    s.closetable(id);
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

}  // namespace
