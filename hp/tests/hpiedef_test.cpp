// Index define and index status through the data server program as a real child process: indexes built at
// once by the parallel key sort (eight threads) or by a scan, and indexes queued under asynchronous index
// maintenance and loaded together; every index read back afterwards from its files in this process, entry by
// entry against the table's rows; the refusals, and a unique index over a duplicate key leaving no index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../sda/tests/dataset.h"
#include "dafidops.h"
#include "daidx.h"
#include "daiocb.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hpchild.h"
#include "hpsock.h"
#include "hskeybld.h"
#include "ixfile.h"

namespace {

using hpchild::Served;

constexpr int64_t kRows = 200000;
constexpr int32_t kRowLen = 32;
constexpr uint32_t kExclusive = 0x8;

// Row r (1-based): g = r mod 1000, u = r, d = r except that row 777 repeats row 5's value, c = "C" and r mod 7.
void makerow(int64_t r, uint8_t *row) {
  const double g = static_cast<double>(r % 1000), u = static_cast<double>(r),
               d = static_cast<double>(r == 777 ? 5 : r);
  std::memcpy(row, &g, 8);
  std::memcpy(row + 8, &u, 8);
  std::memcpy(row + 16, &d, 8);
  std::memset(row + 24, ' ', 8);
  row[24] = 'C';
  row[25] = static_cast<uint8_t>('0' + r % 7);
}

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

// Table `name` in the library directory, owned by the child's user, with `rows` rows.
void mktable(const std::string &dir, const char *name, int64_t rows) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = request(name, 1);
  r.dmrows = 8192;  // the segment size the indexes take
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("JOHN    ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  const char *names[] = {"g", "u", "d", "c"};
  std::vector<da_namestr_t> v(4);
  for (int i = 0; i < 4; ++i) {
    dataset::column(v[i], names[i], i < 3 ? DA_VT_NUM : DA_VT_CHAR, 8 * i, 8, i + 1);
  }
  ASSERT_EQ(DADEFVARS(f, 4, v.data()), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  constexpr int32_t kBatch = 4096;
  std::vector<uint8_t> buf(static_cast<size_t>(kBatch) * kRowLen);
  da_iovec_t el;
  el.buf = buf.data();
  ASSERT_EQ(DASETBUF(cb, &el, kBatch * kRowLen), 0);
  for (int64_t at = 0; at < rows;) {
    const auto k = static_cast<int32_t>(std::min<int64_t>(kBatch, rows - at));
    for (int32_t i = 0; i < k; ++i) makerow(at + i + 1, buf.data() + static_cast<size_t>(i) * kRowLen);
    el.count = k;
    el.pos = at + 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
    at += k;
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// A YIEDEF request body.
std::string ixdef(int32_t id, const std::string &name, uint32_t flags, const std::vector<int32_t> &cols,
                  int32_t n = -1, int32_t haslist = 1) {
  hpdom::Body x;
  x.i32(static_cast<uint32_t>(id)).fixed(name, 32).i32(flags);
  x.i32(static_cast<uint32_t>(n >= 0 ? n : static_cast<int32_t>(cols.size()))).i32(static_cast<uint32_t>(haslist));
  for (int32_t c : cols) x.b.append(reinterpret_cast<const char *>(&c), 4);  // the server's byte order
  return x.b;
}
std::string ixsts(int32_t id) {
  hpdom::Body x;
  x.i32(static_cast<uint32_t>(id));
  return x.b;
}

// What the index files hold, read in this process once the child has closed the table: the key statistics'
// row count, the entries of a walk over the whole index (every row 1..rows once, with its own key, in key
// order), or the query status when the index is absent.
struct Found {
  hs_rc_t query = 0;
  int64_t statrows = -1;
  int64_t entries = 0;
  int64_t wrongkey = 0, missing = 0, disorder = 0;
};

Found readback(const std::string &dir, const char *table, const std::string &ix, int64_t rows) {
  Found out;
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  EXPECT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = request(table, 0);
  da_fid_t *f = nullptr;
  EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  if (f == nullptr) return out;
  da_icbpub_t *pub = nullptr;
  out.query = DAQUERYICB(f, ix.data(), static_cast<int>(ix.size()), &pub);
  if (out.query == 0) {
    out.statrows = pub->statA;
    hs_keybld_t *kd = pub->keybld;
    const auto K = static_cast<size_t>(pub->keylen);
    da_idxname_t name;
    name.len = static_cast<uint16_t>(ix.size());
    std::memcpy(name.name, ix.data(), ix.size());
    ix_file_t *x = nullptr;
    // An index without a segmented or hybrid part is read through its B-tree over the whole table.
    const uint32_t how = (pub->flags & IX_CR_MAIN) ? 0 : IX_OPEN_GLOBAL;
    EXPECT_EQ(ixopen(f, &name, how, 1, nullptr, &x), 0) << ix;
    const bool segmented = (pub->flags & IX_CR_MAIN) && (pub->flags & IX_CR_BTREE);
    if (x != nullptr && !segmented && x->IXGSETPNT(x, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
      std::vector<char> seen(static_cast<size_t>(rows) + 1, 0);
      std::vector<uint8_t> want(static_cast<size_t>(kd->reclen)), row(kRowLen);
      std::string prev;
      constexpr int32_t kGet = 4096;
      std::vector<int64_t> got(kGet);
      std::vector<char> keys(kGet * K);
      for (;;) {
        int32_t n = kGet;
        if (x->IXGGETPNT(x, nullptr, keys.data(), got.data(), &n) != 0 || n == 0) break;
        for (int32_t i = 0; i < n; ++i) {
          ++out.entries;
          const int64_t rn = got[static_cast<size_t>(i)];
          const std::string key(keys.data() + static_cast<size_t>(i) * K, K);
          if (key < prev) ++out.disorder;
          prev = key;
          if (rn < 1 || rn > rows || seen[static_cast<size_t>(rn)]++ != 0) {
            ++out.wrongkey;
            continue;
          }
          makerow(rn, row.data());
          int64_t at = 0;
          int miss = 0;
          EXPECT_EQ(kd->build(kd, row.data(), rn, want.data(), &at, &miss), 0);
          if (std::memcmp(want.data(), key.data(), K) != 0) ++out.wrongkey;
        }
      }
      for (int64_t rn = 1; rn <= rows; ++rn) out.missing += seen[static_cast<size_t>(rn)] == 0;
    }
    if (x != nullptr && segmented) {
      // A segmented B-tree is read segment by segment: every row of a segment is at or above the lowest key,
      // and the rows holding the key of the segment's first row are exactly those the rows say.
      const int64_t S = f->hdr->dmrows;
      std::vector<uint8_t> low(K, 0), want(static_cast<size_t>(kd->reclen)), row(kRowLen);
      for (int64_t first = 1; first <= rows; first += S) {
        const int64_t last = std::min(rows, first + S - 1);
        makerow(first, row.data());
        int64_t at = 0;
        int miss = 0;
        EXPECT_EQ(kd->build(kd, row.data(), first, want.data(), &at, &miss), 0);
        std::vector<int64_t> eq;
        for (int64_t rn = first; rn <= last; ++rn) {
          std::vector<uint8_t> other(static_cast<size_t>(kd->reclen));
          makerow(rn, row.data());
          at = 0;
          EXPECT_EQ(kd->build(kd, row.data(), rn, other.data(), &at, &miss), 0);
          if (std::memcmp(other.data(), want.data(), K) == 0) eq.push_back(rn);
        }
        for (int32_t kind : {IX_GE, IX_EQ}) {
          ix_rowset_t *set = nullptr;
          EXPECT_EQ(ixslnew(&set), 0);
          ix_range_t r;
          r.set = set;
          r.key = kind == IX_GE ? low.data() : want.data();
          r.keylen = static_cast<int32_t>(K);
          r.kind = kind;
          r.start = first;
          EXPECT_EQ(x->initseg(x, &r, 0, 0), 0) << ix;
          std::vector<int64_t> got;
          if (ixslrewind(set) != 0) {
            int64_t buf[512];
            for (;;) {
              int32_t n = 512;
              if (ixslnext(set, buf, &n) != 0 || n == 0) break;
              got.insert(got.end(), buf, buf + n);
              if (n < 512) break;
            }
          }
          ixslfree(set);
          if (kind == IX_GE) {
            out.entries += static_cast<int64_t>(got.size());
            out.missing += (last - first + 1) - static_cast<int64_t>(got.size());
          } else if (got != eq) {
            ++out.wrongkey;
          }
        }
      }
    }
    if (x != nullptr) {
      EXPECT_EQ(ixclose(x), 0);
    }
  }
  EXPECT_EQ(DACLOSE(f), 0);
  EXPECT_EQ(dafrlib(lib), 0);
  return out;
}

// A served child whose opens use eight WHERE (and index) threads.
struct Server : Served {
  explicit Server(const char *what) : Served(what, -1, {{"MAXWHTHREADS", 8}}) { datest::init(); }
  int dp = -1;  // the data path of the last open that asked for one
  ~Server() {
    if (dp >= 0) close(dp);
  }
  // Opens an existing table and reads its column and index records; with `datapath` connects the table's
  // data path (the server answers with one byte). The table's ID, or 0.
  int32_t open(const std::string &name, uint32_t flags, int32_t asyncix = 0, bool datapath = false) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.asyncix = asyncix;
    o.bufsize = 65536;
    call(YOEOPN, o.body());
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    for (uint32_t i = 0; i < r.be(g + 28); ++i) EXPECT_EQ(reply().kind(), 7);
    for (uint32_t i = 0; i < r.be(g + 32); ++i) (void)reply();
    if (datapath) {
      if (dp >= 0) close(dp);
      dp = hptest::connect_to(static_cast<int>(r.be(g + 24)));
      EXPECT_GE(dp, 0);
      EXPECT_EQ(hptest::readn(dp, 1).size(), 1u);
    }
    return static_cast<int32_t>(r.be(g));
  }
  // Appends rows first..last (made by makerow) through the data path; the append status and the row count
  // the status request answers.
  std::pair<int32_t, int64_t> append(int32_t id, int64_t first, int64_t last) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id));
    call(YOEAST, b.b);
    hpdom::Reply ar = reply();
    EXPECT_EQ(ar.kind(), 35) << std::hex << ar.status() << " " << c.out();
    if (ar.kind() != 35) return {ar.status(), -1};
    std::string stream;
    for (int64_t at = first; at <= last; at += 1000) {
      const int64_t k = std::min<int64_t>(1000, last - at + 1);
      const int32_t L = -static_cast<int32_t>(k * kRowLen), commit = 0;
      stream.append(reinterpret_cast<const char *>(&L), 4);
      stream.append(reinterpret_cast<const char *>(&commit), 4);
      for (int64_t r = at; r < at + k; ++r) {
        uint8_t row[kRowLen];
        makerow(r, row);
        stream.append(reinterpret_cast<const char *>(row), kRowLen);
      }
    }
    stream += std::string(8, '\0');
    hptest::writeall(dp, stream.data(), stream.size());
    call(YOESTS, b.b);
    hpdom::Reply st = reply();
    EXPECT_EQ(st.kind(), 12) << c.out();
    if (st.kind() != 12 || st.raw.size() < 32u + st.be(20)) return {st.status(), -1};
    const size_t at = 24 + st.be(20);
    return {st.status(), (static_cast<int64_t>(st.be(at)) << 32) | st.be(at + 4)};
  }
  int32_t status(int id, const std::string &body) {
    call(id, body);
    return reply().status();
  }
  void closetable(int32_t id) {
    call(YOECLS, hpoe::closebody(id));
    hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 8);
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << c.out();
  }
};

struct Built {
  const char *name;
  uint32_t flags;  // 0x1 unique, 0x4 hybrid, 0x8 segmented B-tree, 0x10 B-tree over the whole table
  std::vector<int32_t> cols;
  const char *how;
};

// Composite and unique indexes on 200,000 rows, sort-built with eight threads and scan-built: each holds one
// entry per row with the row's key, in key order.
TEST(Hpiedef, BuildsCompositeAndUniqueIndexesBySortAndByScan) {
  Server s("iedef_build");
  mktable(s.dir, "T", kRows);
  const std::vector<Built> cases = {
      {"CGSORT", 0x4, {1, 4}, "sort"},       // hybrid on (g, c)
      {"CGSCAN", 0x8, {4, 1}, "scan"},       // segmented B-tree on (c, g): the same columns in another order
      {"USORT", 0x1 | 0x8, {2}, "sort"},     // unique on u
      {"UGLOBAL", 0x10, {2, 1}, "sort"},     // B-tree over the whole table on (u, g)
  };
  const int32_t id = s.open("T", kExclusive);
  ASSERT_NE(id, 0);
  for (const Built &b : cases) {
    s.call(YIEDEF, ixdef(id, b.name, b.flags, b.cols));
    hpdom::Reply r = s.reply();
    EXPECT_EQ(r.kind(), 19) << b.name << " " << std::hex << r.status() << " " << s.c.out();
    EXPECT_EQ(r.length(), 24) << b.name;
    EXPECT_EQ(r.status(), 0) << b.name;
  }
  s.closetable(id);
  for (const Built &b : cases) {
    Found f = readback(s.dir, "T", b.name, kRows);
    EXPECT_EQ(f.query, 0) << b.name;
    EXPECT_EQ(f.statrows, kRows) << b.name << " (" << b.how << ")";
    {
      EXPECT_EQ(f.entries, kRows) << b.name;
      EXPECT_EQ(f.wrongkey, 0) << b.name;
      EXPECT_EQ(f.missing, 0) << b.name;
      EXPECT_EQ(f.disorder, 0) << b.name;
    }
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Refused definitions change nothing; a unique index over a duplicate key, sort-built, is dropped again.
TEST(Hpiedef, RefusesAndLeavesNoIndexBehind) {
  Server s("iedef_refuse");
  mktable(s.dir, "T", kRows);
  const int32_t id = s.open("T", kExclusive);
  ASSERT_NE(id, 0);
  ASSERT_EQ(s.status(YIEDEF, ixdef(id, "CG", 0x8, {1, 4})), 0) << s.c.out();
  struct Refusal {
    const char *what;
    std::string body;
    uint32_t status;
  };
  const std::vector<Refusal> refusals = {
      {"name differing only in case", ixdef(id, "cg", 0x8, {2}), 0x80000336},
      {"same columns in the same order", ixdef(id, "OTHER", 0x4, {1, 4}), 0x80000336},
      {"a repeated column", ixdef(id, "REP", 0x8, {1, 2, 1}), 0x80000335},
      {"no index kind", ixdef(id, "NOKIND", 0x1, {2}), 0x80000328},
      {"a column count without its list", ixdef(id, "NOLIST", 0x8, {}, 2, 0), 0x80000344},
      {"a column list beyond the body", ixdef(id, "LONG", 0x8, {2}, 1000), 0x80000344},
      {"an unknown table", ixdef(id + 100, "X", 0x8, {2}), 0x8000032c},
      {"a unique key held twice", ixdef(id, "UD", 0x1 | 0x8, {3}), 0x80000523},
  };
  for (const Refusal &f : refusals)
    EXPECT_EQ(s.status(YIEDEF, f.body), hpwirestat(hs_rc(f.status))) << f.what << " " << s.c.out();
  s.closetable(id);
  EXPECT_EQ(readback(s.dir, "T", "CG", kRows).statrows, kRows);
  for (const char *gone : {"UD", "OTHER", "REP", "NOKIND", "NOLIST", "LONG"})
    EXPECT_EQ(static_cast<uint32_t>(readback(s.dir, "T", gone, kRows).query), 0x80000225u) << gone;
  EXPECT_NE(s.c.waitout("Index=UD", 30).find("Index=UD"), std::string::npos) << s.c.out();
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// Indexes on a table without rows: sort-built and scan-built, both complete and empty.
TEST(Hpiedef, BuildsIndexesOnAnEmptyTable) {
  Server s("iedef_empty");
  mktable(s.dir, "E", 0);
  const int32_t id = s.open("E", kExclusive);
  ASSERT_NE(id, 0);
  EXPECT_EQ(s.status(YIEDEF, ixdef(id, "S", 0x4, {1})), 0) << s.c.out();
  EXPECT_EQ(s.status(YIEDEF, ixdef(id, "N", 0x8, {2})), 0) << s.c.out();
  EXPECT_EQ(s.status(YIEDEF, ixdef(id, "U", 0x1 | 0x8, {3})), 0) << s.c.out();
  s.closetable(id);
  for (const char *ix : {"S", "N", "U"}) {
    Found f = readback(s.dir, "E", ix, 0);
    EXPECT_EQ(f.query, 0) << ix;
    EXPECT_EQ(f.statrows, 0) << ix;
    EXPECT_EQ(f.entries, 0) << ix;
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// One reply record of the index status request.
struct Rec {
  std::string name;
  uint32_t status;
  int32_t severity;
  uint32_t last;
  std::string text;
};
std::vector<Rec> records(Server &s) {
  std::vector<Rec> out;
  for (int guard = 0; guard < 100; ++guard) {
    hpdom::Reply r = s.reply();
    EXPECT_EQ(r.kind(), 20) << std::hex << r.status() << " " << s.c.out();
    if (r.kind() != 20 || r.raw.size() < 60) break;
    Rec x;
    x.name = r.raw.substr(20, 32);
    x.name.erase(x.name.find_last_not_of(std::string(" \0", 2)) + 1);
    x.status = static_cast<uint32_t>(r.status());
    x.severity = r.severity();
    x.last = r.be(52);
    const uint32_t m = r.be(56);
    EXPECT_EQ(static_cast<size_t>(r.length()), 60u + m);
    x.text = r.raw.substr(60, m);
    out.push_back(x);
    if (x.last != 0) break;
  }
  return out;
}

// Three queued indexes loaded by one key sort, the unique one meeting a duplicate key: two finished, the
// third dropped and reported with 0x80000523; the queue is empty afterwards. Then two queued indexes loaded
// by one scan with a thread per index.
TEST(Hpiests, LoadsTheQueueFinishingOrDroppingEachIndex) {
  Server s("iests");
  mktable(s.dir, "T", kRows);
  const int32_t id = s.open("T", kExclusive, 1);
  ASSERT_NE(id, 0);
  s.call(YIESTS, ixsts(id));
  std::vector<Rec> none = records(s);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].status, 0x80000347u);
  EXPECT_EQ(none[0].severity, 2);
  EXPECT_EQ(none[0].last, 1u);
  EXPECT_EQ(none[0].name, "");
  EXPECT_FALSE(none[0].text.empty());
  EXPECT_EQ(none[0].text.back(), '\0');

  for (const Built &b : std::vector<Built>{{"QA", 0x4, {1}, "sort"}, {"QB", 0x10, {2}, "sort"},
                                           {"QD", 0x1 | 0x8, {3}, "sort"}})
    EXPECT_EQ(s.status(YIEDEF, ixdef(id, b.name, b.flags, b.cols)), 0) << b.name << " " << s.c.out();
  s.call(YIESTS, ixsts(id));
  std::vector<Rec> got = records(s);
  ASSERT_EQ(got.size(), 3u) << s.c.out();
  // Statuses travel in their wire form (a duplicate key is 1513).
  const std::vector<std::pair<std::string, int32_t>> want = {{"QA", 0}, {"QB", 0}, {"QD", hpwirestat(hs_rc(0x80000523))}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].name, want[i].first);
    EXPECT_EQ(static_cast<int32_t>(got[i].status), want[i].second) << got[i].name << " " << s.c.out();
    EXPECT_EQ(got[i].severity, want[i].second == 0 ? 0 : 2);
    EXPECT_EQ(got[i].last, i == 2 ? 1u : 0u);
    EXPECT_EQ(got[i].text.empty(), want[i].second == 0);
  }
  s.call(YIESTS, ixsts(id));
  std::vector<Rec> again = records(s);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].status, 0x80000347u);

  // Scan mode: segmented B-trees, loaded block by block, one thread per index.
  for (const Built &b : std::vector<Built>{{"SA", 0x8, {4, 2}, "scan"}, {"SB", 0x8, {1, 3}, "scan"}})
    EXPECT_EQ(s.status(YIEDEF, ixdef(id, b.name, b.flags, b.cols)), 0) << b.name << " " << s.c.out();
  s.call(YIESTS, ixsts(id));
  got = records(s);
  ASSERT_EQ(got.size(), 2u) << s.c.out();
  EXPECT_EQ(got[0].name, "SA");
  EXPECT_EQ(got[1].name, "SB");
  EXPECT_EQ(got[0].status, 0u) << s.c.out();
  EXPECT_EQ(got[1].status, 0u) << s.c.out();
  EXPECT_EQ(got[1].last, 1u);
  s.closetable(id);

  for (const char *ix : {"QA", "QB", "SA", "SB"}) {
    Found f = readback(s.dir, "T", ix, kRows);
    EXPECT_EQ(f.statrows, kRows) << ix;
    EXPECT_EQ(f.entries, kRows) << ix;
    EXPECT_EQ(f.wrongkey + f.missing + f.disorder, 0) << ix;
  }
  EXPECT_EQ(static_cast<uint32_t>(readback(s.dir, "T", "QD", kRows).query), 0x80000225u);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A queue loaded by both passes: the pass whose every index fails on its own (the key sort of one unique
// index meeting a duplicate key, the scan of one index whose key add fails) fails only those, and the
// indexes of the other pass are finished and reported with status 0.
TEST(Hpiests, OneFailingPassLeavesTheOtherPassesIndexes) {
  struct Case {
    const char *what;
    const char *faults;  // fault rules armed in the server process
    std::vector<Built> queued;
    std::vector<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"the key sort's only index holds a duplicate key", "",
       {{"QS", 0x8, {1, 3}, "scan"}, {"QD", 0x1 | 0x8, {3}, "sort"}, {"QT", 0x18, {4, 2}, "scan"}},
       {0, 0x80000523, 0}},
      {"the scan's only index fails a key add", "IXADD@QS:2",
       {{"QA", 0x4, {1}, "sort"}, {"QS", 0x8, {1, 3}, "scan"}, {"QB", 0x10, {2}, "sort"}},
       {0, 0x80000520, 0}},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (*k.faults != '\0') setenv("VORNIXFAULT", k.faults, 1);
    Server s(("iests_pass" + std::to_string(no++)).c_str());
    unsetenv("VORNIXFAULT");
    mktable(s.dir, "T", kRows);
    const int32_t id = s.open("T", kExclusive, 1);
    ASSERT_NE(id, 0);
    for (const Built &b : k.queued)
      EXPECT_EQ(s.status(YIEDEF, ixdef(id, b.name, b.flags, b.cols)), 0) << b.name << " " << s.c.out();
    s.call(YIESTS, ixsts(id));
    std::vector<Rec> got = records(s);
    ASSERT_EQ(got.size(), k.queued.size()) << s.c.out();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, k.queued[i].name);
      EXPECT_EQ(got[i].status, k.want[i] == 0 ? 0u : static_cast<uint32_t>(hpwirestat(hs_rc(k.want[i]))))
          << got[i].name << " " << s.c.out();
    }
    s.closetable(id);
    for (size_t i = 0; i < k.queued.size(); ++i) {
      Found f = readback(s.dir, "T", k.queued[i].name, kRows);
      if (k.want[i] != 0) {
        EXPECT_EQ(static_cast<uint32_t>(f.query), 0x80000225u) << k.queued[i].name;
        continue;
      }
      EXPECT_EQ(f.statrows, kRows) << k.queued[i].name;
      EXPECT_EQ(f.entries, kRows) << k.queued[i].name;
      EXPECT_EQ(f.wrongkey + f.missing + f.disorder, 0) << k.queued[i].name;
    }
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

// Indexes finished by the index status request take the rows of a later append in the same open, and so do
// the indexes the table had before the open. With handles the open made for an earlier append (the data
// path serves one append), the finished ones join them and the close finishes every index whole.
TEST(Hpiests, LoadedIndexesTakeTheRowsOfALaterAppend) {
  constexpr int64_t kBase = 20000, kMore = 3000;
  struct Case {
    const char *what;
    bool appendfirst;  // the append before the definitions makes the open's handles of the table's indexes
    std::vector<Built> queued;
  };
  const std::vector<Case> cases = {
      {"no handles before the queue, append after it", false,
       {{"QA", 0x4, {1}, "sort"}, {"QU", 0x1 | 0x8, {2}, "sort"}, {"QB", 0x10, {2, 1}, "sort"}}},
      {"handles made by an append before the queue", true, {{"QA", 0x4, {1}, "sort"}, {"QU", 0x1 | 0x8, {2}, "sort"}}},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Server s(("iests_append" + std::to_string(no++)).c_str());
    mktable(s.dir, "T", kBase);
    // An index the table holds before the open.
    int32_t id = s.open("T", kExclusive);
    ASSERT_NE(id, 0);
    ASSERT_EQ(s.status(YIEDEF, ixdef(id, "OLD", 0x4, {4, 1})), 0) << s.c.out();
    s.closetable(id);
    id = s.open("T", kExclusive | 0x4, 1, true);
    ASSERT_NE(id, 0);
    int64_t rows = kBase;
    if (k.appendfirst) {
      EXPECT_EQ(s.append(id, rows + 1, rows + kMore), std::make_pair(0, rows + kMore)) << s.c.out();
      rows += kMore;
    }
    for (const Built &b : k.queued)
      EXPECT_EQ(s.status(YIEDEF, ixdef(id, b.name, b.flags, b.cols)), 0) << b.name << " " << s.c.out();
    s.call(YIESTS, ixsts(id));
    std::vector<Rec> got = records(s);
    ASSERT_EQ(got.size(), k.queued.size()) << s.c.out();
    for (const Rec &r : got) EXPECT_EQ(r.status, 0u) << r.name << " " << s.c.out();
    if (!k.appendfirst) {
      EXPECT_EQ(s.append(id, rows + 1, rows + kMore), std::make_pair(0, rows + kMore)) << s.c.out();
      rows += kMore;
    }
    s.closetable(id);
    std::vector<std::string> all = {"OLD"};
    for (const Built &b : k.queued) all.push_back(b.name);
    for (const std::string &ix : all) {
      Found f = readback(s.dir, "T", ix, rows);
      EXPECT_EQ(f.statrows, rows) << ix;
      EXPECT_EQ(f.entries, rows) << ix;
      EXPECT_EQ(f.wrongkey + f.missing + f.disorder, 0) << ix;
    }
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

}  // namespace

namespace {

// Appends to a table whose indexes include one that neither the parallel loader nor the key sort builds (a
// segmented B-tree without a hybrid part): every index holds every appended row, with or without a unique
// index beside it.
TEST(Hpiedef, AppendsKeepEveryKindOfIndex) {
  constexpr int64_t kBase = 20000, kMore = 3000;
  struct Case {
    const char *what;
    std::vector<Built> defs;
  };
  const std::vector<Case> cases = {
      {"a segmented B-tree alone", {{"SB", 0x8, {1}, "sort"}}},
      {"a segmented B-tree beside a hybrid index", {{"SB", 0x8, {1}, "sort"}, {"HY", 0x4, {4}, "sort"}}},
      {"a segmented B-tree beside a unique index", {{"SB", 0x8, {1}, "sort"}, {"QU", 0x1 | 0x8, {2}, "sort"}}},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Server s(("east_kinds" + std::to_string(no++)).c_str());
    mktable(s.dir, "T", kBase);
    int32_t id = s.open("T", kExclusive);
    ASSERT_NE(id, 0);
    for (const Built &b : k.defs)
      ASSERT_EQ(s.status(YIEDEF, ixdef(id, b.name, b.flags, b.cols)), 0) << b.name << " " << s.c.out();
    s.closetable(id);
    id = s.open("T", kExclusive | 0x4, 0, true);
    ASSERT_NE(id, 0);
    EXPECT_EQ(s.append(id, kBase + 1, kBase + kMore), std::make_pair(0, kBase + kMore)) << s.c.out();
    s.closetable(id);
    for (const Built &b : k.defs) {
      Found f = readback(s.dir, "T", b.name, kBase + kMore);
      EXPECT_EQ(f.statrows, kBase + kMore) << b.name;
      EXPECT_EQ(f.wrongkey + f.missing + f.disorder, 0) << b.name;
    }
    EXPECT_EQ(s.leave(), 0) << s.c.out();
  }
}

}  // namespace
