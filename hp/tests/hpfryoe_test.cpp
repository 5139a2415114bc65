// The teardown over real tables of a real library: the fate of a written table (kept, put in place of its
// member, deleted) with a failure injected at each step of a replace, FORCESAVE, a delete refused without
// ALTER, an unfinished index definition dropped while the other index finishes, a library freed with its
// tables, utility file and TEMP=YES directory, the parts of an open table released in their order, and the
// SQL records of a connection block.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "daiocb.h"
#include "dapub.h"
#include "dariom.h"
#include "datemp.h"
#include "hpappend_test.h"
#include "hpaccess.h"
#include "hpdbase.h"
#include "hpfryoe.h"
#include "hpgcb.h"
#include "hpixh.h"
#include "hprdfree.h"
#include "hpsql.h"
#include "hpsunfree.h"
#include "ixfile.h"
#include "whgs.h"
#include "whgsfree.h"
#include "whpkfree.h"

namespace {

using hpapp::AppTest;
using hpapp::kRowLen;

// The table layer's delete and rename as the teardown calls them, with a failure injected at the n-th call
// of either (0: none).
struct Inject {
  static inline int calls = 0, failat = 0;
  static inline std::vector<std::string> log;
  static inline hp_daops_t real;
  static constexpr hs_rc_t kFail = hs_rc(0x80000219);
  static hs_rc_t del(void *lib, const char *name, int32_t len, const char type[8], void *enc) {
    log.push_back("del " + std::string(name, static_cast<size_t>(len)));
    if (++calls == failat) return kFail;
    return real.del(lib, name, len, type, enc);
  }
  static hs_rc_t ren(void *lib, const char *a, int32_t al, const char type[8], const char *b, int32_t bl, void *enc) {
    log.push_back("ren " + std::string(a, static_cast<size_t>(al)) + " " + std::string(b, static_cast<size_t>(bl)));
    if (++calls == failat) return kFail;
    return real.ren(lib, a, al, type, b, bl, enc);
  }
  explicit Inject(int at) {
    calls = 0;
    failat = at;
    log.clear();
    real = hp_daops;
    hp_daops.del = del;
    hp_daops.ren = ren;
  }
  ~Inject() { hp_daops = real; }
};

class Teardown : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    l = static_cast<hp_yhehdl_t *>(hsmemcal(1, sizeof(hp_yhehdl_t)));
    l->lib = lib;
  }
  void TearDown() override {
    if (l != nullptr) {
      l->lib = nullptr;  // the fixture frees the library
      EXPECT_EQ(hpfryhe(l), 0);
    }
    AppTest::TearDown();
  }
  // A table `phys` of `n` rows with IDs from `first`, left open in create mode.
  da_fid_t *made(const char *phys, int64_t n, int64_t first) {
    da_fid_t *fid = create(phys, 16);
    if (fid == nullptr) return nullptr;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(fid, DA_IOF_ROWPOS, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(n) * kRowLen);
    for (int64_t i = 0; i < n; ++i) hpapp::make_row(buf.data() + i * kRowLen, first + i, 1.0);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    el.count = static_cast<int32_t>(n);
    el.pos = -1;
    EXPECT_EQ(DAWRITEV(cb, 1), 0);
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    return fid;
  }
  // An open-table handle of the library for member `name`, open on disk as `phys`, linked in its list.
  hp_yoehdl_t *opened(da_fid_t *fid, const char *name, const char *phys = nullptr) {
    hp_yoehdl_t *t = handle(fid, name);
    t->lib = l;
    if (phys != nullptr) {
      t->physlen = static_cast<int16_t>(std::strlen(phys));
      t->physname = static_cast<char *>(hsmemcal(static_cast<size_t>(t->physlen) + 1, 1));
      std::memcpy(t->physname, phys, static_cast<size_t>(t->physlen));
    }
    t->next = l->tables;
    if (l->tables != nullptr) l->tables->prev = t;
    l->tables = t;
    ++l->tablecount;
    return t;
  }
  std::set<std::string> members() {
    std::set<std::string> out;
    da_dirlist_t *d = nullptr;
    EXPECT_EQ(dadiropen(lib, 0, &d), 0);
    da_memname_t n;
    char type[8];
    while (dadirnext(lib, d, &n, type, nullptr, nullptr, nullptr, nullptr) == 0) out.insert(std::string(n.name, n.len));
    EXPECT_EQ(dadirclose(lib, d), 0);
    return out;
  }
  // A directory tree of a TEMP=YES library.
  std::string tmp_tree() {
    const std::string t = tmp.sub("templib/sub");
    std::ofstream(t + "/f") << "x";
    return tmp.path + "/templib";
  }
  std::vector<double> ids(const char *name) {
    std::vector<double> v;
    for (const auto &r : read_all(name)) v.push_back(hpapp::id_of(r.data()));
    return v;
  }
  hp_yhehdl_t *l = nullptr;
};

const std::vector<double> kOld = {1, 2, 3}, kNew = {11, 12, 13, 14, 15};

TEST_F(Teardown, ReplaceLeavesOneWholeMemberWhateverStepFails) {
  struct Case {
    const char *what;
    int failat;          // the call of delete or rename that fails (0: none)
    bool existing;       // a member of the name exists before the close
    hs_rc_t rc;
    std::vector<double> after;  // the member's rows afterwards
    bool asidekept;      // the old copy stays under its scratch name
  } cases[] = {
      {"no failure", 0, true, 0, kNew, false},
      {"moving the old member aside fails", 1, true, Inject::kFail, kOld, false},
      {"renaming the new table fails", 2, true, Inject::kFail, kOld, false},
      {"deleting the old copy fails", 3, true, Inject::kFail, kNew, true},
      {"no member to replace", 0, false, 0, kNew, false},
      {"no member, the rename fails", 1, false, Inject::kFail, {}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.existing) {
      ASSERT_EQ(DACLOSE(made("M", 3, 1)), 0);
    }
    hp_yoehdl_t *t = opened(made("TMPNEW", 5, 11), "M", "TMPNEW");
    t->openflags = HP_OE_OUTPUT;
    t->replflags = HP_RP_REPLACE;
    hs_rc_t rc;
    std::vector<std::string> calls;
    {
      Inject inj(c.failat);
      rc = hpfryoe(t, 0);
      calls = Inject::log;
    }
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(l->tables, nullptr);
    std::set<std::string> m = members();
    EXPECT_EQ(m.count("TMPNEW"), 0u) << "the new table never stays under its temporary name";
    if (c.after.empty()) {
      EXPECT_EQ(m.count("M"), 0u);
    } else {
      EXPECT_EQ(ids("M"), c.after);
    }
    m.erase("M");
    EXPECT_EQ(m.size(), 0u) << "a copy left: " << (m.empty() ? "" : *m.begin());
    // The old copy waits aside under a "$" name, which the member listing leaves out: its files show it.
    std::set<std::string> aside;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string f = e.path().filename().string();
      if (f[0] == '$') aside.insert(f.substr(0, f.find('.')));
    }
    EXPECT_EQ(aside.size(), c.asidekept ? 1u : 0u);
    for (const std::string &s : aside) m.insert(s);
    if (c.existing) {
      EXPECT_EQ(calls.front().substr(0, 6), "ren M ") << "the old member moves first";
    }
    m.insert("M");
    for (const std::string &s : m) {
      if (s == "M" && c.after.empty()) continue;
      mdf_encparms none;
      ASSERT_EQ(hp_daops.del(lib, s.data(), static_cast<int32_t>(s.size()), "DATA    ", &none), 0) << s;
    }
  }
}

// A move aside of the old member that fails part way: its metadata file took the "$" name, its data file
// could not (a stray file of that name, as a killed operation leaves, is in the way). The old member goes
// back under its name with its rows, and the new table goes.
TEST_F(Teardown, ReplaceWhoseMoveAsideFailsPartWayPutsTheOldMemberBack) {
  ASSERT_EQ(DACLOSE(made("M", 3, 1)), 0);
  std::string tail;  // the data file's name after its member part
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.rfind("m.dpf.", 0) == 0) tail = f.substr(1);
  }
  ASSERT_FALSE(tail.empty());
  // The "$" names the close may pick in the next seconds (the counter, the process, the thread, the clock).
  std::set<std::string> strays;
  for (uint32_t k = 0; k < 20; ++k) {
    char nm[9];
    std::snprintf(nm, sizeof nm, "%08x", dauniq(k));
    nm[0] = '$';
    strays.insert(nm + tail);
    std::ofstream(dir + "/" + nm + tail) << "";
  }
  hp_yoehdl_t *t = opened(made("TMPNEW", 5, 11), "M", "TMPNEW");
  t->openflags = HP_OE_OUTPUT;
  t->replflags = HP_RP_REPLACE;
  EXPECT_NE(hpfryoe(t, 0), 0);
  EXPECT_EQ(members(), std::set<std::string>{"M"});
  EXPECT_EQ(ids("M"), kOld);
  std::set<std::string> aside;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f[0] == '$' && strays.count(f) == 0) aside.insert(f);
  }
  EXPECT_EQ(aside, std::set<std::string>{}) << "no part of either table under a scratch name";
}

// A rename of the new table to the name that fails part way: its metadata file took the name, its data file
// could not (a stray file of that name is in the way). The new table gives the name back and goes, and the
// name holds what it held before: nothing, or the old member with its rows.
TEST_F(Teardown, ReplaceWhoseRenameFailsPartWayLeavesTheNameAsItWas) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "an old member" : "no old member");
    if (existing) {
      // Its data file under the name is the old member's own; an index the new table has is in the way.
      da_fid_t *old = made("M", 3, 1);
      ASSERT_EQ(DACLOSE(old), 0);
    }
    da_fid_t *nf = made("TMPNEW", 5, 11);
    if (existing) {
      const int32_t col = 1;
      da_idxname_t n;
      n.len = 2;
      std::memcpy(n.name, "IX", 2);
      ix_upd_t *u = nullptr;
      ASSERT_EQ(ixcreat(nf, &n, IX_CR_MAIN | IX_CR_BTREE, 1, &col, nullptr, nullptr, 40, &u), 0);
      ix_stat_t st;
      ASSERT_GE(u->IXFINISH(u, 5, &st), 0);
    }
    // The new table's file that the stray blocks: its data file, or its index file.
    std::string blocked;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string f = e.path().filename().string();
      if (f.rfind("tmpnew.", 0) != 0 || f.rfind("tmpnew.mdf.", 0) == 0) continue;
      if ((f.rfind("tmpnew.dpf.", 0) == 0) != existing) blocked = "m" + f.substr(6);
    }
    ASSERT_FALSE(blocked.empty());
    std::ofstream(dir + "/" + blocked) << "";
    hp_yoehdl_t *t = opened(nf, "M", "TMPNEW");
    t->openflags = HP_OE_OUTPUT;
    t->replflags = HP_RP_REPLACE;
    EXPECT_NE(hpfryoe(t, 0), 0);
    EXPECT_EQ(members(), existing ? std::set<std::string>{"M"} : std::set<std::string>{});
    if (existing) {
      EXPECT_EQ(ids("M"), kOld);
    }
    std::set<std::string> left;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string f = e.path().filename().string();
      if (f != blocked && f[0] != '.' && f.rfind("m.", 0) != 0) left.insert(f);
    }
    EXPECT_EQ(left, std::set<std::string>{}) << "no file of the new table stays";
    std::filesystem::remove(dir + "/" + blocked);
    if (existing) {
      mdf_encparms none;
      ASSERT_EQ(hp_daops.del(lib, "M", 1, "DATA    ", &none), 0);
    }
  }
}

TEST_F(Teardown, OutputsKeptOrDeletedByTheirFlags) {
  // A FORCESAVE output at connection exit (flags 0) stays under its name.
  hp_yoehdl_t *t = opened(made("FS", 4, 1), "FS");
  t->openflags = HP_OE_OUTPUT | HP_OE_FORCESAVE;
  EXPECT_EQ(hpfryoe(t, 0), 0);
  EXPECT_EQ(ids("FS"), (std::vector<double>{1, 2, 3, 4}));
  // An output closed with the discard flag is deleted; its ACL was not made by this open.
  t = opened(made("GONE", 2, 1), "GONE");
  t->openflags = HP_OE_OUTPUT;
  EXPECT_EQ(hpfryoe(t, HP_FR_DISCARD), 0);
  EXPECT_EQ(members(), (std::set<std::string>{"FS"}));
}

TEST_F(Teardown, DiscardOfAnInputTableNeedsAlter) {
  ASSERT_EQ(DACLOSE(made("R", 2, 1)), 0);
  struct Case {
    int32_t mask;
    hs_rc_t rc;
    bool stays;
  } cases[] = {
      {HP_AM_READ, HP_RC_NOALTER, true},
      {HP_AM_READ | HP_AM_WRITE | HP_AM_CONTROL, HP_RC_NOALTER, true},
      {HP_AM_READ | HP_AM_ALTER | HP_AM_ACLTAB, 0, false},
  };
  for (const Case &c : cases) {
    hp_yoehdl_t *t = opened(open("R", 0), "R");
    t->aclmask = c.mask;
    EXPECT_EQ(hpfryoe(t, HP_FR_DISCARD), c.rc) << c.mask;
    EXPECT_EQ(members().count("R") == 1, c.stays) << c.mask;
  }
}

TEST_F(Teardown, UnfinishedIndexDefinitionDroppedTheOtherFinished) {
  da_fid_t *fid = made("IX", 40, 1);
  ASSERT_NE(fid, nullptr);
  hp_yoehdl_t *t = opened(fid, "IX");
  t->openflags = HP_OE_OUTPUT;
  const char *names[2] = {"DONE", "HALF"};
  const int32_t col = 1;
  for (int i = 0; i < 2; ++i) {
    const da_idxname_t n = idxname(names[i]);
    ix_upd_t *u = nullptr;
    ASSERT_EQ(ixcreat(fid, &n, IX_CR_MAIN | IX_CR_BTREE, 1, &col, nullptr, nullptr, 40, &u), 0);
    hp_ixhdl_t *h = nullptr;
    ASSERT_EQ(hpnewixh(t, names[i], 4, &h), 0);
    h->upd = u;
    int32_t k = 40;
    std::vector<uint8_t> rows(40 * kRowLen);
    for (int r = 0; r < 40; ++r) hpapp::make_row(rows.data() + r * kRowLen, r + 1, 1.0);
    ASSERT_EQ(h->upd->IXADD(h->upd, rows.data(), 1, &k), 0);
    if (i == 1) h->flags |= HP_IXH_DEFINING;  // its definition did not complete
    h->next = t->indexes;
    if (t->indexes != nullptr) t->indexes->prev = h;
    t->indexes = h;
  }
  EXPECT_EQ(hpfryoe(t, 0), 0);
  da_fid_t *r = open("IX", 0);
  ASSERT_NE(r, nullptr);
  da_icbpub_t *icb = nullptr;
  EXPECT_EQ(DAQUERYICB(r, "DONE", 4, &icb), 0);
  EXPECT_NE(DAQUERYICB(r, "HALF", 4, &icb), 0) << "the unfinished index is dropped";
  ix_file_t *f = nullptr;
  const da_idxname_t done = idxname("DONE");
  EXPECT_EQ(ixopen(r, &done, 0, 1, nullptr, &f), 0) << "the other index is finished";
  if (f != nullptr) {
    EXPECT_EQ(ixclose(f), 0);
  }
  EXPECT_EQ(DACLOSE(r), 0);
}

// Release callbacks that record their order.
std::vector<std::string> g_order;
void rel_colxfer(hp_relobj_t *o) { g_order.push_back("colxfer"), hsmemfre(o); }
void rel_sort(hp_relobj_t *o) { g_order.push_back("sort"), hsmemfre(o); }
void rel_by(hp_byctx_t *) { g_order.push_back("byctx"); }
void end_eval(hp_wheval_t *) { g_order.push_back("end"); }
void rel_evalobj(hp_relobj_t *o) { g_order.push_back(o->flags ? "desc" : "evalobj"), hsmemfre(o); }
void rel_eval(hp_wheval_t *) { g_order.push_back("eval"); }

template <typename T>
T *pool() {
  return static_cast<T *>(hsmemcal(1, sizeof(T)));
}
char *text(const std::string &s) {
  auto *p = static_cast<char *>(hsmemcal(s.size() + 1, 1));
  std::memcpy(p, s.data(), s.size());
  return p;
}

TEST_F(Teardown, EveryPartOfAnOpenTableReleasedInItsOrder) {
  g_order.clear();
  hp_yoehdl_t *t = opened(made("P", 3, 1), "P");
  const std::string work = dir + "/work.tmp";
  std::ofstream(work) << "x";
  t->workfile = text(work);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  t->datasock = sv[0];
  t->colxfer = pool<hp_relobj_t>();
  t->colxfer->release = rel_colxfer;
  // BY context with two member streams of the delivery engine, one with a cursor of its own on the table.
  auto *by = pool<hp_byctx_t>();
  by->sort = pool<hp_relobj_t>();
  by->sort->release = rel_sort;
  by->byengine = 1;
  by->buf = hsmemget(64);
  by->nunits = 2;
  by->units = static_cast<hp_byunit_t *>(hsmemcal(2, sizeof(hp_byunit_t)));
  for (int i = 0; i < 2; ++i) {
    auto *u = pool<hp_sunit_t>();
    u->buf = static_cast<unsigned char *>(hsmemget(32));
    if (i == 1) {
      ASSERT_EQ(DAGETIOCB(static_cast<da_fid_t *>(t->table), DA_IOF_ROWPOS, &u->cursor), 0);
    }
    by->units[i].unit = u;
  }
  by->release = rel_by;
  t->byctx = by;
  // WHERE context: a key holder, an evaluation whose descriptor goes with it, a scan without an index.
  auto *wc = pool<hp_whctx_t>();
  wc->buf = hsmemget(8);
  wc->keys = pool<wh_pkhold_t>();
  wc->keys->nkeys = 2;
  wc->keys->keys = static_cast<void **>(hsmemcal(2, sizeof(void *)));
  wc->keys->keys[0] = hsmemget(4);
  wc->nitems = 2;
  wc->items = static_cast<hp_whitem_t *>(hsmemcal(2, sizeof(hp_whitem_t)));
  wc->nevals = 1;
  wc->evals = static_cast<hp_wheval_t *>(hsmemcal(1, sizeof(hp_wheval_t)));
  wc->evals[0].end = end_eval;
  wc->evals[0].eval = pool<hp_relobj_t>();
  wc->evals[0].eval->release = rel_evalobj;
  wc->evals[0].desc = pool<hp_relobj_t>();
  wc->evals[0].desc->release = rel_evalobj;
  wc->evals[0].desc->flags = HP_WHDESC_OWNED;
  wc->evals[0].release = rel_eval;
  wc->evals[0].buf = hsmemget(8);
  wc->nscans = 1;
  wc->scans = static_cast<hp_whscan_t *>(hsmemcal(1, sizeof(hp_whscan_t)));
  wc->scans[0].buf = hsmemget(8);
  t->wherectx = wc;
  t->whrows = 9;
  // Group-by state whose thread wrote a spill file; then a row-delivery buffer, reader pairs, buffers.
  t->grpctx = pool<hp_grpctx_t>();
  const whgs_req_t greq{1, 0, 1, 8, 0, 0, 0};
  whgs_sel_t gsel{};
  std::memcpy(gsel.keyword, "COUNT   ", 8);
  gsel.outlen = 8;
  gsel.outtype = 1;
  ASSERT_EQ(whgskeyinit(), 0);
  ASSERT_EQ(whgsinitsq(nullptr, &greq, &gsel, 0, nullptr, nullptr, nullptr, nullptr, 1, &t->grpctx->state, nullptr), 0);
  whgs_t *gs = t->grpctx->state;
  const double grow = 1;
  ASSERT_EQ(whgsgetr(gs, 0, &grow, 8, 1), 0);
  ASSERT_EQ(whgsflush(gs, &gs->slots[0]), 0);
  std::string gspill;
  for (const auto &e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
    if (!ec && target.find("vornpgb") != std::string::npos) gspill = target;
  }
  ASSERT_FALSE(gspill.empty()) << "the group-by thread's spill file is open";
  t->ixreadctx = pool<hp_ixctx_t>();
  t->rowbuf = static_cast<char *>(hsmemget(100));
  t->rowbufsize = 100;
  t->rdpair[0] = pool<hp_rdpair_t>();
  t->bufs[0] = static_cast<char *>(hsmemget(10));
  EXPECT_EQ(hsmutexinit(&t->lock_a, nullptr, "t1"), 0);
  EXPECT_EQ(hpfryoe(t, 0), 0);
  EXPECT_EQ(g_order, (std::vector<std::string>{"colxfer", "sort", "byctx", "end", "evalobj", "desc", "eval"}));
  for (const std::string &f : {work, gspill}) EXPECT_FALSE(std::filesystem::exists(f)) << f;
  EXPECT_EQ(fcntl(sv[0], F_GETFD), -1) << "the data-path connection is closed";
  ::close(sv[1]);
  EXPECT_EQ(ids("P"), (std::vector<double>{1, 2, 3})) << "an input table stays";
  EXPECT_EQ(l->tablecount, 0);
}

TEST_F(Teardown, KeepRecordLeavesTheHandleToTheCaller) {
  hp_yoehdl_t *t = opened(made("K", 1, 1), "K");
  EXPECT_EQ(hpfryoe(t, HP_FR_KEEPREC), 0);
  EXPECT_EQ(t->table, nullptr);
  EXPECT_EQ(l->tables, t) << "still in the list";
  l->tables = nullptr;
  --l->tablecount;
  hsmemfre(t->physname);
  hsmemfre(t);
}

TEST_F(Teardown, LibraryFreedWithItsTablesFilesAndTemporaryTree) {
  opened(made("A", 1, 1), "A")->openflags = HP_OE_OUTPUT;
  opened(made("B", 2, 1), "B");
  hp_yhehdl_t *own = l;
  l = nullptr;
  // A utility file created under its temporary name, to be renamed to "NOTES" of member type "A".
  auto *f = pool<hp_ycehdl_t>();
  f->lib = own;
  f->namelen = 5;
  std::memcpy(f->name, "NOTES", 5);
  std::memcpy(f->type, "A       ", 8);
  struct {
    uint16_t len;
    char text[32];
  } tmp{};
  da_owner_t owner;
  da_util_t *u = nullptr;
  // An older file of the name, which the new one replaces.
  struct {
    uint16_t len;
    char text[32];
  } name{5, "NOTES"};
  ASSERT_GE(daoputil(lib, &name, f->type, &owner, DAF_RDWR | DAF_CREATE, &u), 0);
  ASSERT_EQ(u->ops.write(u, "older", 5, 0), 0);
  ASSERT_EQ(u->ops.close(u, 0), 0);
  ASSERT_GE(daoputil(lib, &tmp, f->type, &owner, DAF_RDWR | DAF_CREATE, &u), 0);
  ASSERT_EQ(u->ops.write(u, "hello", 5, 0), 0);
  f->tmplen = tmp.len;
  std::memcpy(f->tmpname, tmp.text, tmp.len);
  f->flags = HP_CE_RENAME;
  f->file = u;
  own->files = f;
  own->filecount = 1;
  const std::string tree = tmp_tree();
  own->options = HP_LIB_TEMP;
  own->libdir = text(tree);
  own->libdirlen = static_cast<int32_t>(tree.size());
  da_lib_t *dal = lib;
  own->lib = dal;
  lib = nullptr;  // hpfryhe frees the library
  EXPECT_EQ(hpfryhe(own), 0);
  EXPECT_FALSE(std::filesystem::exists(tree));
  // The library again: both tables kept, the utility file under its name.
  da_libparm_t lp;
  lp.path = dir;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  EXPECT_EQ(members().count("A"), 1u);
  EXPECT_EQ(members().count("B"), 1u);
  ASSERT_GE(daoputil(lib, &name, "A       ", &owner, DAF_RDONLY, &u), 0);
  char got[6] = {};
  int32_t n = 0;
  EXPECT_EQ(u->ops.read(u, got, 5, 0, &n), 0);
  EXPECT_STREQ(got, "hello");
  EXPECT_EQ(u->ops.close(u, 0), 0);
}

TEST_F(Teardown, ConnectionEndKeepsForcedOutputsAndDeletesUnfinishedOnes) {
  // A connection ends with real tables open: a FORCESAVE output and an unfinished output, both still in
  // create mode, and an input.
  ASSERT_EQ(DACLOSE(made("IN", 2, 1)), 0);
  struct Case {
    const char *name;
    uint32_t flags;
    int64_t rows;
    const char *line;  // printed for it besides the member line
  } cases[] = {
      {"KEPT", HP_OE_OUTPUT | HP_OE_FORCESAVE, 4, "CONN1 -- Closing incomplete output KEPT due to FORCESAVE\n"},
      {"PART", HP_OE_OUTPUT, 3, "CONN1 -- Deleting incomplete output PART\n"},
      {"IN", HP_OE_INPUT, 2, nullptr},
  };
  for (const Case &k : cases) {
    da_fid_t *fid = k.flags & HP_OE_OUTPUT ? made(k.name, k.rows, 1) : open(k.name, 0);
    ASSERT_NE(fid, nullptr);
    hp_yoehdl_t *t = opened(fid, k.name, k.name);
    t->openflags = k.flags;
  }
  HPDGCB gcb{};
  std::strcpy(gcb.label, "CONN1");
  gcb.sock = -1;
  hp_yhehdl_t *own = l;
  l = nullptr;
  own->gcb = &gcb;
  gcb.libs = own;
  gcb.libcount = 1;
  own->lib = lib;
  lib = nullptr;  // the connection's end frees the library
  testing::internal::CaptureStdout();
  EXPECT_EQ(hpgcbclean(&gcb), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  for (const Case &k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_NE(out.find(std::string("CONN1 - Member open in exit handler: ") + k.name + "(" + k.name + ")\n"),
              std::string::npos) << out;
    if (k.line != nullptr) {
      EXPECT_NE(out.find(k.line), std::string::npos) << out;
    }
  }
  EXPECT_EQ(out.find("operation failed"), std::string::npos) << out;
  EXPECT_EQ(gcb.libs, nullptr);
  EXPECT_EQ(gcb.libcount, 0);
  // The library again: the forced output with every row written, the input, and no unfinished output.
  da_libparm_t lp;
  lp.path = dir;
  ASSERT_EQ(daoplib(&lp, &lib), 0);
  EXPECT_EQ(members(), (std::set<std::string>{"KEPT", "IN"}));
  EXPECT_EQ(ids("KEPT"), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(ids("IN"), (std::vector<double>{1, 2}));
}

// SQL records: statement interfaces that count their calls.
int g_destroys = 0, g_disconnects = 0, g_closes = 0, g_releases = 0;
hs_rc_t sq_destroy(sql_stmtctx_t *) { return ++g_destroys == 1 ? hs_rc(0x80000999) : 0; }
hs_rc_t sq_disconnect(hp_sqlsess_t *env) { return (++g_disconnects, env == nullptr ? 0 : hs_rc(0x80000998)); }
hs_rc_t sq_call(void *a, void *b, void *arg) { return a == b ? 0 : *static_cast<int *>(arg); }
void sq_close(hp_sqlsvc_t *s) { ++g_closes, hsmemfre(s); }
void sq_release(hp_sqlstmt_t *) { ++g_releases; }

TEST(HpSql, EveryStatementConnectionAndEnvironmentFreed) {
  hp_sqlops_t ops{};
  ops.stmtclose = sq_destroy;
  ops.sessend = sq_disconnect;
  ops.call = sq_call;
  HPDGCB gcb{};
  ASSERT_EQ(hsidtnew(&gcb.ids), 0);
  std::vector<int> fds;
  hp_sqlenv_t *envs = nullptr;
  hp_sqlconn_t *failing = nullptr;
  for (int e = 0; e < 2; ++e) {
    auto *env = pool<hp_sqlenv_t>();
    env->next = envs;
    if (envs != nullptr) envs->prev = env;
    envs = env;
    for (int c = 0; c < 2; ++c) {
      auto *conn = pool<hp_sqlconn_t>();
      conn->env = env;
      conn->gcb = &gcb;
      conn->ops = &ops;
      conn->svc = pool<hp_sqlsvc_t>();
      conn->svc->close = sq_close;
      int sv[2];
      ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
      conn->socks[0] = sv[0];
      conn->socks[1] = sv[1];
      fds.insert(fds.end(), {sv[0], sv[1]});
      conn->buf = hsmemget(16);
      ASSERT_EQ(hsidtadd(gcb.ids, conn, &conn->id), 0);
      conn->next = env->conns;
      if (env->conns != nullptr) env->conns->prev = conn;
      env->conns = conn;
      for (int s = 0; s < 2; ++s) {
        auto *st = pool<hp_sqlstmt_t>();
        st->conn = conn;
        st->ctx = st;
        st->bufs[0] = hsmemget(4);
        st->release = sq_release;
        ASSERT_EQ(hsidtadd(gcb.ids, st, &st->id), 0);
        st->next = conn->stmts;
        if (conn->stmts != nullptr) conn->stmts->prev = st;
        conn->stmts = st;
      }
      if (e == 0 && c == 0) failing = conn;
    }
  }
  int arg = 77;
  failing->env1 = failing;
  EXPECT_EQ(hpsqcall(failing, &arg), 77) << "the entry gets both environment values and the argument";
  // One connection alone: its disconnect failure is its result, its statements go with it.
  failing->env2 = failing;
  auto *env0 = failing->env;
  EXPECT_EQ(hpfrcon(failing), hs_rc(0x80000998));
  EXPECT_EQ(g_destroys, 2);
  EXPECT_NE(env0->conns, nullptr);
  gcb.sqlconns = envs;
  EXPECT_EQ(hpfrcons(&gcb), 0);
  EXPECT_EQ(gcb.sqlconns, nullptr);
  EXPECT_EQ(g_destroys, 8);
  EXPECT_EQ(g_releases, 8);
  EXPECT_EQ(g_disconnects, 4);
  EXPECT_EQ(g_closes, 4);
  for (int fd : fds) EXPECT_EQ(fcntl(fd, F_GETFD), -1) << fd;
  for (int id = 1; id <= 12; ++id) EXPECT_EQ(hsidtget(gcb.ids, id), nullptr) << id;
  hsidtfree(gcb.ids);
}

}  // namespace

namespace {

hs_rc_t failing_rename(da_util_t *, const void *, const char *) { return hs_rc(0x80000219); }

TEST_F(AppTest, UtilityFileRenameFailureKeepsTheOldFile) {
  auto *l = static_cast<hp_yhehdl_t *>(hsmemcal(1, sizeof(hp_yhehdl_t)));
  l->lib = lib;
  struct {
    uint16_t len;
    char text[32];
  } name{5, "NOTES"}, tmp{};
  da_owner_t owner;
  da_util_t *u = nullptr;
  ASSERT_GE(daoputil(lib, &name, "A       ", &owner, DAF_RDWR | DAF_CREATE, &u), 0);
  ASSERT_EQ(u->ops.write(u, "older", 5, 0), 0);
  ASSERT_EQ(u->ops.close(u, 0), 0);
  ASSERT_GE(daoputil(lib, &tmp, "A       ", &owner, DAF_RDWR | DAF_CREATE, &u), 0);
  ASSERT_EQ(u->ops.write(u, "newer", 5, 0), 0);
  u->ops.rename = failing_rename;
  auto *f = static_cast<hp_ycehdl_t *>(hsmemcal(1, sizeof(hp_ycehdl_t)));
  f->lib = l;
  f->namelen = 5;
  std::memcpy(f->name, "NOTES", 5);
  std::memcpy(f->type, "A       ", 8);
  f->tmplen = tmp.len;
  std::memcpy(f->tmpname, tmp.text, tmp.len);
  f->flags = HP_CE_RENAME;
  f->file = u;
  l->files = f;
  l->filecount = 1;
  EXPECT_EQ(hpfryce(f, 0), hs_rc(0x80000219));
  EXPECT_EQ(l->files, nullptr);
  // The old file is back under its name, whole.
  ASSERT_GE(daoputil(lib, &name, "A       ", &owner, DAF_RDONLY, &u), 0);
  char got[6] = {};
  int32_t n = 0;
  EXPECT_EQ(u->ops.read(u, got, 5, 0, &n), 0);
  EXPECT_STREQ(got, "older");
  EXPECT_EQ(u->ops.close(u, 0), 0);
  // No scratch copy of it is left: every utility file of the member is the old one or the new one.
  std::string t(tmp.text, tmp.len);
  for (char &c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int others = 0;
  for (const auto &e : std::filesystem::directory_iterator(dir)) {
    const std::string fn = e.path().filename().string();
    if (fn.rfind("a.", 0) == 0 && fn.rfind("a.notes.", 0) != 0 && fn.rfind("a." + t + ".", 0) != 0) ++others;
  }
  EXPECT_EQ(others, 0);
  hsmemfre(l);
}

}  // namespace
