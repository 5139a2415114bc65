// Reopen and index repair through a real data server child over TCP. Reopen: the handle keeps its ID while
// the access mode and the member lock change (the lock seen from this process, which probes the member's
// lock file), a refused or failed reopen leaves the old open in place, and an output takes its member's place
// with the old member kept whole whatever rename fails. Repair: a table whose index lags behind the rows,
// whose other index lost a part file and whose damaged mark is set is put right, and exactly the announced
// index replies arrive. Failures come from the fault hook, armed in the child through its environment.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "dafidops.h"
#include "daidx.h"
#include "damdf.h"
#include "damlock.h"
#include "dariom.h"
#include "hpchild.h"
#include "hpoetest.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

using hpchild::Served;

constexpr int32_t kRowLen = 24;  // a, b, c: three numbers
constexpr uint32_t kInput = 0x1, kOutput = 0x2, kUpdate = 0x4, kUtility = 0x8, kNoShare = 0x200;
constexpr uint32_t kFault = 0x80000520;  // the fault hook's default status

std::string rowof(int64_t r) {
  std::string s(kRowLen, '\0');
  const double v[3] = {static_cast<double>(r), static_cast<double>(100 + r), static_cast<double>(r % 7)};
  std::memcpy(&s[0], v, sizeof v);
  return s;
}

da_lib_t *openlib(const std::string &dir) {
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  EXPECT_GE(daoplib(&lp, &lib), 0);
  return lib;
}

da_openreq_t request(const char *name, int mode, const char *owner = "JOHN") {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  char o8[9] = "        ";
  std::memcpy(o8, owner, std::min<size_t>(std::strlen(owner), 8));
  EXPECT_EQ(hptokmake(o8, nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  return r;
}

da_idxname_t ixname(const char *n) {
  da_idxname_t x;
  x.len = static_cast<uint16_t>(std::strlen(n));
  std::memcpy(x.name, n, x.len);
  return x;
}

// An index of the table: its name, its column, and the rows its keys are built for (its record says so).
struct Ix {
  const char *name;
  int32_t col;
  int64_t held;
};

// Table `name` of `ncols` of the columns a, b, c with `rows` rows and the indexes `ixs` (global B-trees).
void mktable(const std::string &dir, const char *name, int64_t rows, const std::vector<Ix> &ixs = {},
             const char *owner = "JOHN", int32_t ncols = 3) {
  da_lib_t *lib = openlib(dir);
  ASSERT_NE(lib, nullptr);
  da_openreq_t r = request(name, 1, owner);
  r.dmrows = 16;
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  static const char *names[3] = {"a", "b", "c"};
  std::vector<da_namestr_t> v(static_cast<size_t>(ncols));
  for (int i = 0; i < ncols; ++i) {
    v[i].name = names[i];
    v[i].namelen = 1;
    v[i].type = DA_VT_NUM;
    v[i].npos = 8 * i;
    v[i].nlng = v[i].nlng2 = 8;
    v[i].nvar0 = i + 1;
  }
  ASSERT_EQ(DADEFVARS(f, ncols, v.data()), 0);
  std::string all;
  for (int64_t i = 1; i <= rows; ++i) all += rowof(i).substr(0, static_cast<size_t>(8 * ncols));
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
  for (const Ix &x : ixs) {
    const da_idxname_t n = ixname(x.name);
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixcreat(f, &n, IX_CR_GLOBAL, 1, &x.col, nullptr, nullptr, 64, &u), 0);
    int32_t k = static_cast<int32_t>(x.held);
    if (k > 0) {
      ASSERT_EQ(u->IXADD(u, all.data(), 1, &k), 0);
    }
    ix_stat_t st;
    ASSERT_GE(u->IXFINISH(u, x.held, &st), 0);
    da_keystatrec_t ks;
    ks.statA = x.held;
    ks.statB = st.bt.entries;
    ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
  }
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// What this process finds of a member after the child let it go.
struct Seen {
  bool exists = false;
  int64_t rows = -1;
  int32_t ncols = -1;
  uint32_t hdrflags = 0;
  std::vector<std::string> indexes;
  std::vector<int64_t> held;     // per index, its record's row count
  std::vector<int64_t> entries;  // per index, the keys it gives back
};

Seen seen(const std::string &dir, const char *name) {
  Seen s;
  da_lib_t *lib = openlib(dir);
  if (lib == nullptr) return s;
  da_openreq_t r = request(name, 0);
  da_fid_t *f = nullptr;
  if (DAOPEN(lib, &r, nullptr, &f) >= 0 && f != nullptr) {
    s.exists = true;
    s.rows = f->hdr->rows;
    s.ncols = static_cast<int32_t>(f->hdr->ncols);
    s.hdrflags = f->hdr->flags;
    for (const da_idxname_t &n : f->fcb->idxnames) {
      s.indexes.emplace_back(n.name, n.len);
      da_icbpub_t *q = nullptr;
      s.held.push_back(DAQUERYICB(f, n.name, n.len, &q) == 0 && q != nullptr ? q->statA : -1);
      int64_t count = 0;
      ix_file_t *x = nullptr;
      if (ixopen(f, &n, IX_OPEN_GLOBAL, 1, nullptr, &x) >= 0 && x != nullptr) {
        if (x->IXGSETPNT(x, nullptr, 0, 0, nullptr, 0, 0, 0) == 0) {
          std::vector<int64_t> got(256);
          std::vector<char> keys(256 * 64);
          for (;;) {
            int32_t k = 256;
            if (x->IXGGETPNT(x, nullptr, keys.data(), got.data(), &k) != 0 || k == 0) break;
            count += k;
          }
        }
        (void)ixclose(x);
      }
      s.entries.push_back(count);
    }
    EXPECT_EQ(DACLOSE(f), 0);
  }
  EXPECT_EQ(dafrlib(lib), 0);
  return s;
}

// Whether this process could lock the member in `kind` (0 read, 2 update) right now; the lock is let go.
bool lockable(const std::string &dir, const char *name, int kind) {
  da_lib_t *lib = openlib(dir);
  if (lib == nullptr) return false;
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(ln.text, name, ln.len);
  da_lock_t *lk = nullptr;
  int pid = 0;
  const hs_rc_t rc = dalkmem(lib, &ln, "DATA    ", 0, kind, 1, 0, &lk, &pid, nullptr);
  if (rc >= 0) {
    EXPECT_EQ(daunlkmem(lib, lk, 0, kind, 1), 0);
  }
  EXPECT_EQ(dafrlib(lib), 0);
  return rc >= 0;
}

// Member files of the directory other than those of `keep` (members move aside under "$" names and outputs
// are written under "$" names, so a leftover of either shows here).
std::vector<std::string> strays(const std::string &dir, const std::set<std::string> &keep) {
  std::vector<std::string> out;
  for (const std::string &f : hpdom::names_in(dir)) {
    const std::string stem = f.substr(0, f.find('.'));
    if (!stem.empty() && keep.count(stem) == 0) out.push_back(f);
  }
  return out;
}

// The child with the fault rules of `faults` in its environment (none when null).
struct Server : Served {
  static const char *arm(const char *faults) {
    (void)ixfaultarm(nullptr);  // this process reads the variable once, before it is set
    if (faults != nullptr && *faults != '\0') setenv("VORNIXFAULT", faults, 1);
    return faults;
  }
  explicit Server(const char *what, const char *faults = nullptr) : Served((arm(faults), what)) {
    unsetenv("VORNIXFAULT");
    datest::init();
  }
  // Opens a table and reads the records that follow the reply; its ID, or 0 with the status in *status.
  int32_t open_table(const std::string &name, uint32_t flags, uint32_t *status = nullptr) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    call(YOEOPN, o.body());
    hpdom::Reply r = reply();
    if (status != nullptr) *status = static_cast<uint32_t>(r.status());
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    const uint32_t n = r.be(g + 28) + r.be(g + 32);
    for (uint32_t i = 0; i < n; ++i) (void)reply();
    return static_cast<int32_t>(r.be(g));
  }
  hpdom::Reply reopen(int32_t id, uint32_t flags, uint32_t options = 0) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(id)).i32(flags).i32(0).i32(options);
    call(YOEROP, x.b);
    return reply();
  }
  hpdom::Reply update(int32_t id, int64_t row, const std::string &bytes) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(id)).i64(static_cast<uint64_t>(row)).i32(static_cast<uint32_t>(bytes.size()));
    x.b += bytes;
    x.i32(0);
    call(YOEUPD, x.b);
    return reply();
  }
  uint32_t closetable(int32_t id) {
    call(YOECLS, hpoe::closebody(id));
    const hpdom::Reply r = reply();
    EXPECT_EQ(r.kind(), 8) << c.out();
    return static_cast<uint32_t>(r.status());
  }
  // The output's one column, defined over the wire.
  void define(int32_t id) {
    call(YVEDEF, hpoe::coldef(id, 8, 1, 1, hpoe::Col("A", 1, 8)));
    const hpdom::Reply r = reply();
    EXPECT_EQ(r.status(), 0) << std::hex << r.status() << " " << c.out();
  }
  // Repair of member `name`: the first reply and the index replies it announces.
  std::vector<hpdom::Reply> repair(const std::string &name, int32_t domain = -1) {
    hpdom::Body x;
    x.i32(static_cast<uint32_t>(domain >= 0 ? domain : dom)).fixed(name, 32).fixed("DATA", 8).i64(0);
    call(YOEFIX, x.b);
    std::vector<hpdom::Reply> out{reply()};
    if (out[0].kind() == 57)
      for (uint32_t i = 0; i < out[0].be(20); ++i) out.push_back(reply());
    return out;
  }
};

std::string text_of(const hpdom::Reply &r) {
  return r.raw.size() >= 24 ? r.raw.substr(24, std::min<size_t>(r.be(20), r.raw.size() - 24)) : "";
}

}  // namespace

// Input to update to input and on: the handle keeps its ID, every step answers the 28-byte reply, and the
// member lock follows the mode (seen from this process). Switching only the shared-access bit moves the lock
// without opening the table again (a DAOPEN made to fail would show), and a reopen whose open fails puts
// the old open back.
TEST(Hpoerop, ModeChangesKeepTheHandleAndMoveTheLock) {
  // The third DAOPEN of a reopen fails: the one to utility use, unless the shared-access switch opened too.
  Server s("oerop_modes", "DAOPEN:3");
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "T", 5));
  const int32_t id = s.open_table("T", kInput);
  ASSERT_NE(id, 0) << s.c.out();
  struct Step {
    const char *what;
    uint32_t flags;
    uint32_t status;  // of the reopen
    bool updates;     // a row update through the handle succeeds afterwards
    bool readable;    // another process may read-lock the member afterwards
  } steps[] = {
      {"input to update", kUpdate, 0, true, false},
      {"update to input", kInput, 0, false, true},
      {"only the shared-access bit", kInput | kNoShare, 0, false, true},
      {"and back", kInput, 0, false, true},
      {"utility use whose open fails", kUtility, kFault, false, true},
      {"update again after the failure", kUpdate, 0, true, false},
  };
  int64_t value = 1000;
  for (const Step &st : steps) {
    SCOPED_TRACE(st.what);
    const hpdom::Reply r = s.reopen(id, st.flags);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), st.status) << s.c.out();
    if (st.status == 0) {
      EXPECT_EQ(r.kind(), 27);
      EXPECT_EQ(r.length(), 28);
      EXPECT_EQ(r.be(20), 0u);
      EXPECT_GT(r.be(24), 0u) << "rows per transfer block";
    } else {
      EXPECT_EQ(r.kind(), 16);
    }
    std::string row = rowof(2);
    const double v = static_cast<double>(++value);
    std::memcpy(&row[0], &v, 8);
    const hpdom::Reply u = s.update(id, 2, row);
    EXPECT_EQ(u.status() == 0, st.updates) << std::hex << u.status();
    EXPECT_NE(static_cast<uint32_t>(u.status()), 0x80000345u) << "the handle keeps its table";
    EXPECT_EQ(lockable(s.dir, "T", 0), st.readable);
    EXPECT_FALSE(lockable(s.dir, "T", 2)) << "the member stays locked";
  }
  EXPECT_NE(s.c.waitout("hpoerop: DAOPEN produced ERROR", 30).find("hpoerop: DAOPEN produced ERROR"), std::string::npos)
      << "the failed open is logged (the log reaches the test through a pipe, so it may come after the reply)" << s.c.out();
  EXPECT_EQ(s.closetable(id), 0u);
  EXPECT_TRUE(lockable(s.dir, "T", 2));
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// A reopen to update without the write right is refused before anything changes: the table stays open for
// input under the same ID, with its read lock.
TEST(Hpoerop, UpdateWithoutWriteRightLeavesTheOpen) {
  Server s("oerop_right");
  // A member whose name begins with "." (kept with "_") is readable by all, writable by its owner only.
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "_X", 3, {}, "OTHER"));
  const int32_t id = s.open_table(".X", kInput);
  ASSERT_NE(id, 0) << s.c.out();
  const hpdom::Reply r = s.reopen(id, kUpdate);
  EXPECT_EQ(r.kind(), 16);
  EXPECT_EQ(static_cast<uint32_t>(r.status()), 0x80000321u) << s.c.out();
  EXPECT_TRUE(lockable(s.dir, "_X", 0));
  EXPECT_FALSE(lockable(s.dir, "_X", 2));
  // Still open, still for input: the same mode again answers at once.
  const hpdom::Reply again = s.reopen(id, kInput);
  EXPECT_EQ(again.kind(), 27);
  EXPECT_EQ(again.status(), 0);
  EXPECT_EQ(s.closetable(id), 0u);
  EXPECT_EQ(seen(s.dir, "_X").rows, 3);
  // Requests that never reach a table.
  EXPECT_EQ(static_cast<uint32_t>(s.reopen(id, kInput).status()), 0x8000032cu) << "closed handle";
  const int32_t id2 = s.open_table(".X", kInput);
  EXPECT_EQ(static_cast<uint32_t>(s.reopen(id2, kNoShare).status()), 0x8000032bu) << "no access mode";
  EXPECT_EQ(s.closetable(id2), 0u);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// An output completed by a reopen: the new table takes its member's name, and whichever rename fails the
// old member stays whole under its name, with no copy left under another name. A failed reopen of an output
// cannot go back to writing it: the handle is left without a table and refuses changes with 0x80000345.
TEST(Hpoerop, OutputCompletionKeepsOneWholeMember) {
  struct Case {
    const char *what;
    const char *faults;
    bool existing;     // a member of the name is there before the output
    uint32_t flags;    // of the reopen
    uint32_t status;
    bool replaced;     // the member is the new table afterwards
  } cases[] = {
      {"replace", nullptr, true, kInput, 0, true},
      {"replace, then update", nullptr, true, kUpdate, 0, true},
      {"moving the old member aside fails", "DARENAME:1", true, kInput, kFault, false},
      {"renaming the new table fails", "DARENAME:2", true, kInput, kFault, false},
      {"a new member whose reopen fails", "DAOPEN:1", false, kUpdate, kFault, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Server s("oerop_out", c.faults);
    if (c.existing) {
      ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "M", 3, {{"IA", 1, 3}}));
    }
    const int32_t id = s.open_table("M", kOutput);
    ASSERT_NE(id, 0) << s.c.out();
    s.define(id);
    const hpdom::Reply r = s.reopen(id, c.flags);
    EXPECT_EQ(static_cast<uint32_t>(r.status()), c.status) << s.c.out();
    // A failed completion or reopen leaves the handle without its table: changes are refused with 0x80000345
    // and the handle is not opened again.
    const uint32_t gone = c.status != 0 ? 0x80000345u : 0u;
    const hpdom::Reply u = s.update(id, 1, std::string(8, '\0'));
    EXPECT_EQ(static_cast<uint32_t>(u.status()) == 0x80000345u, gone != 0) << std::hex << u.status();
    EXPECT_EQ(static_cast<uint32_t>(s.reopen(id, kInput).status()), gone);
    EXPECT_EQ(s.closetable(id), 0u);
    EXPECT_EQ(s.leave(), 0) << s.c.out();
    const Seen m = seen(s.dir, "M");
    ASSERT_TRUE(m.exists);
    if (c.replaced) {
      EXPECT_EQ(m.ncols, 1);
      EXPECT_EQ(m.rows, 0);
      EXPECT_TRUE(m.indexes.empty());
    } else {
      EXPECT_EQ(m.ncols, 3);
      EXPECT_EQ(m.rows, 3);
      EXPECT_EQ(m.indexes, std::vector<std::string>{"IA"});
      EXPECT_EQ(m.entries, std::vector<int64_t>{3});
    }
    EXPECT_EQ(strays(s.dir, {"m"}), std::vector<std::string>{});
  }
}

// Repair of a member with its damaged mark set, one index holding fewer rows than the table, one sound
// index, and one that lost a part file: the mark is cleared (776), two replies are announced and sent in
// index order (completed: 0; dropped: 900 with its message), the sound index is passed over, and afterwards
// every index holds every row. A second repair finds nothing to do.
TEST(Hpoefix, RepairsDropsAndReportsExactlyTheAnnouncedIndexes) {
  Server s("oefix");
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "R", 40, {{"IA", 1, 30}, {"IB", 2, 40}, {"IC", 3, 40}}));
  {
    da_lib_t *lib = openlib(s.dir);
    da_openreq_t r = request("R", 2);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    f->hdr->flags |= 0x8;
    ASSERT_EQ(DAFLUSH(f, 1), 0);
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  // The key file of IC goes.
  int removed = 0;
  for (const std::string &f : hpdom::names_in(s.dir))
    if (f.find("ic") != std::string::npos && f.rfind("r", 0) == 0) removed += std::filesystem::remove(s.dir + "/" + f);
  ASSERT_GT(removed, 0) << ::testing::PrintToString(hpdom::names_in(s.dir));

  std::vector<hpdom::Reply> r = s.repair("R");
  ASSERT_EQ(r[0].kind(), 57) << std::hex << r[0].status() << " " << s.c.out();
  EXPECT_EQ(r[0].length(), 24);
  EXPECT_EQ(r[0].status(), 776);
  ASSERT_EQ(r[0].be(20), 2u);
  ASSERT_EQ(r.size(), 3u);
  struct Want {
    const char *index;
    int32_t status;
    const char *text;
  } want[] = {
      {"IA", 0, ""},
      {"IC", 900, "Index repair drops damaged index: Member=R Index=IC\n"},
  };
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(want[i].index);
    const hpdom::Reply &x = r[i + 1];
    EXPECT_EQ(x.kind(), 58);
    EXPECT_EQ(x.status(), want[i].status) << text_of(x);
    EXPECT_EQ(x.severity(), want[i].status == 0 ? 0 : 1);
    EXPECT_EQ(text_of(x), want[i].text);
    EXPECT_EQ(static_cast<size_t>(x.length()), 56 + x.be(20));
    std::string name(32, ' ');
    std::memcpy(&name[0], want[i].index, std::strlen(want[i].index));
    EXPECT_EQ(x.raw.substr(24 + x.be(20)), name);
  }
  // Nothing more came: the next reply answers the next request, which finds everything in order.
  r = s.repair("R");
  ASSERT_EQ(r[0].kind(), 57);
  EXPECT_EQ(r[0].status(), 0);
  EXPECT_EQ(r[0].be(20), 0u);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
  const Seen m = seen(s.dir, "R");
  EXPECT_EQ(m.rows, 40);
  EXPECT_EQ(m.hdrflags & 0x8u, 0u);
  // IA, built again, now comes after IB.
  EXPECT_EQ(m.indexes, (std::vector<std::string>{"IB", "IA"}));
  EXPECT_EQ(m.held, (std::vector<int64_t>{40, 40}));
  EXPECT_EQ(m.entries, (std::vector<int64_t>{40, 40}));
}

// Repairs refused before the first reply: they answer the status reply alone and change nothing.
TEST(Hpoefix, RefusalsAnswerAlone) {
  Server s("oefix_refuse");
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "MINE", 4, {{"IA", 1, 2}}));
  ASSERT_NO_FATAL_FAILURE(mktable(s.dir, "THEIRS", 4, {{"IA", 1, 2}}, "OTHER"));
  const int32_t held = s.open_table("MINE", kUpdate);
  ASSERT_NE(held, 0);
  struct Case {
    const char *what;
    std::string name;
    int32_t domain;
    uint32_t status;
  } cases[] = {
      {"missing member", "NONE", -1, 2104},  // 0x80000225 as the status reply carries it
      {"no alter right", "THEIRS", -1, 0x80000322},
      {"unknown domain", "MINE", 999, 0x8000032c},
      {"member open for update here", "MINE", -1, 2550},  // 0x8000033f, the lock held for update
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<hpdom::Reply> r = s.repair(c.name, c.domain);
    EXPECT_EQ(r[0].kind(), 16);
    EXPECT_EQ(static_cast<uint32_t>(r[0].status()), c.status) << s.c.out();
  }
  EXPECT_EQ(s.closetable(held), 0u);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
  EXPECT_EQ(seen(s.dir, "MINE").held, std::vector<int64_t>{2});
  EXPECT_EQ(seen(s.dir, "THEIRS").held, std::vector<int64_t>{2});
}
