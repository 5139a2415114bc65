// Index control blocks: create and drop rules with the per-column index lists, index components written in
// one process and read back in another, a process killed with an index open for update and what the next
// open reports, and the replacement of one index by another that leaves one of them whole on a failure.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "datest.h"

namespace {

constexpr uint32_t kIdx = DA_IXF_IDX, kAux = DA_IXF_AUX, kHyb = DA_IXF_HYB;

template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  if (waitpid(pid, &st, 0) != pid) return -1;
  if (WIFSIGNALED(st)) return 1000 + WTERMSIG(st);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class DaIdx : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("lib");
    ix1 = tmp.sub("ix1");
    ix2 = tmp.sub("ix2");
    lib = openlib();
    ASSERT_NE(lib, nullptr);
  }
  void TearDown() override { EXPECT_EQ(dafrlib(lib), 0); }
  da_lib_t *openlib() const {
    da_libparm_t lp;
    lp.path = dir;
    lp.indexpath = "('" + ix1 + "' '" + ix2 + "')";
    da_lib_t *l = nullptr;
    return daoplib(&lp, &l) == 0 ? l : nullptr;
  }
  // A table of three columns: ID (numeric 8 at 0), CODE (character 4 at 8), AMOUNT (numeric 8 at 12).
  static da_fid_t *create(da_lib_t *l, const char *name) {
    static const char *names[3] = {"ID", "CODE", "AMOUNT"};
    da_namestr_t v[3];
    const uint8_t types[3] = {DA_VT_NUM, DA_VT_CHAR, DA_VT_NUM};
    const int32_t pos[3] = {0, 8, 12}, len[3] = {8, 4, 8};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], types[i], pos[i], len[i], i + 1);
    }
    da_openreq_t r = datest::request(name, 1);
    da_fid_t *fid = nullptr;
    if (daropen(l, &r, nullptr, &fid) != 0) return nullptr;
    if (dadefvars(fid, 3, v) != 0) {
      darclos(fid);
      return nullptr;
    }
    return fid;
  }
  static da_fid_t *open(da_lib_t *l, const char *name, int mode, hs_rc_t *rc = nullptr) {
    da_openreq_t r = datest::request(name, mode);
    da_fid_t *fid = nullptr;
    hs_rc_t x = daropen(l, &r, nullptr, &fid);
    if (rc != nullptr) *rc = x;
    return fid;
  }
  static hs_rc_t write_all(da_ixh_t *h, const std::vector<uint8_t> &b, int64_t off = 0) {
    int32_t n = 0;
    return h->ops.write(h, b.data(), static_cast<int32_t>(b.size()), off, &n);
  }
  // Table `name` with the one-column index ByID whose IDX component holds `bytes`, closed again.
  void indexed(const char *name, const std::vector<uint8_t> &bytes) {
    da_fid_t *w = create(lib, name);
    ASSERT_NE(w, nullptr);
    const int32_t id[1] = {1};
    ASSERT_EQ(dacridx(w, "ByID", 4, kIdx, 1, id), 0);
    da_ixh_t *h = nullptr;
    ASSERT_EQ(daopidx(w, "ByID", 4, 0, &h), 0);
    ASSERT_EQ(write_all(h, bytes), 0);
    ASSERT_EQ(daclidx(h, 0), 0);
    ASSERT_EQ(darclos(w), 0);
  }
  static bool reads_back(da_ixh_t *h, const std::vector<uint8_t> &want) {
    std::vector<uint8_t> got(want.size() + 10, 0xee);
    int32_t n = 0;
    if (h->ops.read(h, got.data(), static_cast<int32_t>(got.size()), 0, &n) != 0) return false;
    if (n != static_cast<int32_t>(want.size())) return false;
    got.resize(want.size());
    if (got != want) return false;
    // Unaligned piece through the buffer, and a read at the end.
    const int32_t third = static_cast<int32_t>(want.size() / 3);
    std::vector<uint8_t> mid(static_cast<size_t>(third));
    if (h->ops.read(h, mid.data(), third, third + 7, &n) != 0 || n != third) return false;
    if (std::memcmp(mid.data(), want.data() + third + 7, static_cast<size_t>(third)) != 0) return false;
    return h->ops.read(h, mid.data(), 10, static_cast<int64_t>(want.size()), &n) == DA_RC_IDXEOF;
  }
  std::vector<std::string> files() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::recursive_directory_iterator(tmp.path))
      if (e.is_regular_file()) v.push_back(e.path().filename().string());
    return v;
  }
  datest::TmpDir tmp;
  std::string dir, ix1, ix2;
  da_lib_t *lib = nullptr;
};

}  // namespace

TEST_F(DaIdx, CreateAndDropRulesAndColumnLists) {
  da_fid_t *fid = create(lib, "Sales");
  ASSERT_NE(fid, nullptr);
  const int32_t id[1] = {1}, pair[2] = {1, 2}, bad0[1] = {0}, bad4[1] = {4}, amount[1] = {3};
  EXPECT_EQ(dacridx(fid, "ByID", 4, kIdx | kAux, 1, id), 0);
  EXPECT_EQ(dacridx(fid, "byid", 4, kIdx, 1, id), DA_RC_IDXEXISTS);  // names compare without case
  EXPECT_EQ(dacridx(fid, "ByID", 4, kHyb, 1, id), 0);                // a missing component is added
  EXPECT_EQ(dacridx(fid, "Zero", 4, kIdx, 1, bad0), DA_RC_BADARG);
  EXPECT_EQ(dacridx(fid, "Four", 4, kIdx, 1, bad4), DA_RC_BADARG);
  EXPECT_EQ(dacridx(fid, "a.b", 3, kIdx, 1, id), DA_RC_BADARG);       // a name that is no plain file-name part
  EXPECT_EQ(dacridx(fid, "Pair", 4, kIdx, 2, pair), 0);
  EXPECT_EQ(fid->fcb->hdr.nidx, 2u);

  da_icbpub_t *p = nullptr;
  ASSERT_EQ(daqueryicb(fid, "BYID", 4, &p), 0);
  EXPECT_EQ(p->kind, 1);
  EXPECT_EQ(p->keylen, 8);
  EXPECT_EQ(p->flags & (kIdx | kAux | kHyb), kIdx | kAux | kHyb);
  ASSERT_EQ(daqueryicb(fid, "pair", 4, &p), 0);
  EXPECT_EQ(p->kind, 18);
  EXPECT_EQ(p->keylen, 12);
  EXPECT_EQ(p->ncols, 2);
  EXPECT_EQ(p->cols[1], &fid->fcb->vars[1]);
  EXPECT_EQ(daqueryicb(fid, "none", 4, &p), DA_RC_NOIDX);

  int32_t n = -1;
  da_icbpub_t *const *list = nullptr;
  ASSERT_EQ(daidxinfo(fid, 1, &n, &list), 0);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(fid->fcb->colidx[0]->ncomposite, 1);
  ASSERT_EQ(daidxinfo(fid, 3, &n, &list), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(daidxinfo(fid, 0, &n, &list), DA_RC_BADARG);
  EXPECT_EQ(daidxinfo(fid, 4, &n, &list), DA_RC_BADARG);
  EXPECT_EQ(dacridx(fid, "Amt", 3, kIdx, 1, amount), 0);

  // Dropping every component of the first index moves directory slot 2 to the next record.
  const int64_t second = dafndicb(fid->fcb, "Pair", 4)->recoff;
  EXPECT_EQ(dadropidx(fid, "ByID", 4, kAux), 0);
  EXPECT_NE(dafndicb(fid->fcb, "ByID", 4), nullptr);
  EXPECT_EQ(dadropidx(fid, "ByID", 4, kIdx | kHyb), 0);
  EXPECT_EQ(dafndicb(fid->fcb, "ByID", 4), nullptr);
  EXPECT_EQ(fid->fcb->dsfhead.slot[DA_SLOT_INDEX], second);
  EXPECT_EQ(fid->fcb->hdr.nidx, 2u);
  ASSERT_EQ(daidxinfo(fid, 1, &n, &list), 0);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(dadropidx(fid, "ByID", 4, kIdx), DA_RC_NOIDX);
  for (const std::string &f : files()) EXPECT_EQ(f.find("idxbyid"), std::string::npos) << f;
  ASSERT_EQ(darclos(fid), 0);

  // A read handle may not change indexes; the two left come back at the next open.
  fid = open(lib, "Sales", 0);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(dacridx(fid, "More", 4, kIdx, 1, id), DA_RC_IDXMODE);
  EXPECT_EQ(dadropidx(fid, "Pair", 4, kIdx), DA_RC_IDXMODE);
  ASSERT_EQ(daqueryicb(fid, "Amt", 3, &p), 0);
  EXPECT_EQ(p->colnums[0], 3);
  ASSERT_EQ(daqueryicb(fid, "Pair", 4, &p), 0);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(DaIdx, ComponentsRoundTripInAnotherProcess) {
  da_fid_t *fid = create(lib, "Sales");
  ASSERT_NE(fid, nullptr);
  const int32_t cols[2] = {2, 1};
  ASSERT_EQ(dacridx(fid, "ByCode", 6, kIdx | kAux, 2, cols), 0);
  const std::vector<uint8_t> idx = datest::pattern(20000, 1), aux = datest::pattern(9000, 2);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(fid, "ByCode", 6, 0, &h), 0);
  ASSERT_EQ(write_all(h, idx), 0);
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(daopidx(fid, "ByCode", 6, DA_IXO_AUX, &h), 0);
  ASSERT_EQ(write_all(h, aux), 0);
  ASSERT_EQ(daclidx(h, 0), 0);
  std::vector<uint8_t> low(12, 'a'), high(12, 'z');
  da_keystatrec_t ks;
  ks.low = low.data();
  ks.high = high.data();
  ks.statB = 11;
  ks.statC = 22;
  ASSERT_EQ(dasetkeystat(fid, "bycode", 6, &ks), 0);
  ASSERT_EQ(darclos(fid), 0);

  // Another process reads both components back, then appends to the IDX component in update mode.
  EXPECT_EQ(in_child([&] {
              da_lib_t *l = openlib();
              if (l == nullptr) return 1;
              hs_rc_t rc = 0;
              da_fid_t *f = open(l, "Sales", 0, &rc);
              if (f == nullptr || rc != 0) return 2;
              da_icbpub_t *p = nullptr;
              if (daqueryicb(f, "BYCODE", 6, &p) != 0 || p->ncols != 2 || p->colnums[0] != 2 || p->keylen != 12)
                return 3;
              if (p->statB != 11 || p->statC != 22 || std::memcmp(p->high, high.data(), 12) != 0) return 4;
              if (p->keybld == nullptr || p->keybld->ncols != 2) return 5;
              da_ixh_t *x = nullptr;
              if (daopidx(f, "ByCode", 6, 0, &x) != 0 || !reads_back(x, idx)) return 6;
              int32_t n = 0;
              uint8_t b[4];
              if (x->ops.write(x, b, 4, 0, &n) != DA_RC_UNSUPP) return 7;  // read handles do not write
              if (daclidx(x, 0) != 0) return 8;
              if (daopidx(f, "ByCode", 6, DA_IXO_AUX, &x) != 0 || !reads_back(x, aux) || daclidx(x, 0) != 0) return 9;
              if (darclos(f) != 0) return 10;
              f = open(l, "Sales", 2, &rc);
              if (f == nullptr || rc != 0) return 11;
              if (daopidx(f, "ByCode", 6, 0, &x) != 0) return 12;
              if (x->ops.write(x, b, 4, 30000, &n) != DA_RC_NOTINFILE) return 13;  // beyond the logical size
              std::vector<uint8_t> more = datest::pattern(5000, 9);
              if (write_all(x, more, 20000) != 0 || daclidx(x, 0) != 0) return 14;
              if (darclos(f) != 0) return 15;
              return dafrlib(l) == 0 ? 0 : 16;
            }),
            0);
  std::vector<uint8_t> grown = idx;
  std::vector<uint8_t> more = datest::pattern(5000, 9);
  grown.insert(grown.end(), more.begin(), more.end());
  hs_rc_t rc = 0;
  fid = open(lib, "Sales", 0, &rc);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dafndicb(fid->fcb, "ByCode", 6)->check, 0u);
  ASSERT_EQ(daopidx(fid, "ByCode", 6, 0, &h), 0);
  EXPECT_TRUE(reads_back(h, grown));
  EXPECT_EQ(darclos(fid), 0);  // closes the index handle too
}

TEST_F(DaIdx, KilledUpdaterLeavesTheStateTheNextOpenReports) {
  da_fid_t *fid = create(lib, "Sales");
  ASSERT_NE(fid, nullptr);
  const int32_t id[1] = {1};
  ASSERT_EQ(dacridx(fid, "ByID", 4, kIdx, 1, id), 0);
  ASSERT_EQ(darclos(fid), 0);
  const std::vector<uint8_t> b = datest::pattern(3 * 8192 + 100, 5);
  EXPECT_EQ(in_child([&] {
              da_lib_t *l = openlib();
              da_fid_t *f = l != nullptr ? open(l, "Sales", 2) : nullptr;
              da_ixh_t *x = nullptr;
              if (f == nullptr || daopidx(f, "ByID", 4, 0, &x) != 0) return 1;
              if (write_all(x, b) != 0) return 2;
              raise(SIGKILL);
              return 3;
            }),
            1000 + SIGKILL);
  // The component was marked in use for update and holds whole blocks its record does not count.
  hs_rc_t rc = 0;
  fid = open(lib, "Sales", 0, &rc);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(rc, DA_RC_IDXCHECK);
  da_icb_t *icb = dafndicb(fid->fcb, "byid", 4);
  ASSERT_NE(icb, nullptr);
  EXPECT_EQ(icb->check, DA_ICBK_IDXSTATE | DA_ICBK_ATTN);
  EXPECT_EQ(icb->rec.idxstate, 1);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(fid, "ByID", 4, 0, &h), 0);
  uint8_t one[1];
  int32_t n = 0;
  EXPECT_EQ(h->ops.read(h, one, 1, 0, &n), DA_RC_IDXEOF);  // the record's size never moved
  EXPECT_EQ(darclos(fid), 0);

  // Rewriting it and closing cleanly clears the state for the next open.
  fid = open(lib, "Sales", 2);
  ASSERT_NE(fid, nullptr);
  ASSERT_EQ(daopidx(fid, "ByID", 4, 0, &h), 0);
  ASSERT_EQ(h->ops.setsize(h, 0), 0);
  ASSERT_EQ(write_all(h, b), 0);
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(lib, "Sales", 0, &rc);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(dafndicb(fid->fcb, "byid", 4)->check, 0u);
  EXPECT_EQ(darclos(fid), 0);
}

TEST_F(DaIdx, ReplacementLeavesOneIndexWholeOnAFailure) {
  da_fid_t *fid = create(lib, "Sales");
  ASSERT_NE(fid, nullptr);
  const int32_t id[1] = {1}, code[1] = {2};
  ASSERT_EQ(dacridx(fid, "Old", 3, kIdx, 1, code), 0);
  ASSERT_EQ(dacridx(fid, "New", 3, kIdx, 1, id), 0);
  const std::vector<uint8_t> oldb = datest::pattern(10000, 7), newb = datest::pattern(12000, 8);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(fid, "Old", 3, 0, &h), 0);
  ASSERT_EQ(write_all(h, oldb), 0);
  ASSERT_EQ(h->fd->ops.cntl(h->fd, 11, nullptr), 0);  // a second partition file
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(daopidx(fid, "New", 3, 0, &h), 0);
  ASSERT_EQ(write_all(h, newb), 0);
  ASSERT_EQ(daclidx(h, 0), 0);

  // A file in the way of the source's second partition under the new name: the replacement fails and
  // both indexes stay whole, each with its own bytes.
  std::string blocker;
  for (const auto &e : std::filesystem::recursive_directory_iterator(tmp.path)) {
    std::string n = e.path().filename().string();
    // Partition 1 at revision 1: "sales.idxold.<tag>.1.1.vorn9".
    if (n.rfind("sales.idxold.", 0) == 0 && n.size() > 23 && n.compare(n.size() - 10, 10, ".1.1.vorn9") == 0)
      blocker = e.path().parent_path().string() + "/sales.idxnew." + n.substr(13);
  }
  ASSERT_FALSE(blocker.empty());
  FILE *bf = fopen(blocker.c_str(), "w");
  ASSERT_NE(bf, nullptr);
  fclose(bf);
  EXPECT_LT(darenidx(fid, "New", 3, "Old", 3, kIdx), 0);
  for (auto [name, bytes] : {std::pair{"Old", &oldb}, std::pair{"New", &newb}}) {
    ASSERT_EQ(daopidx(fid, name, 3, 0, &h), 0) << name;
    EXPECT_TRUE(reads_back(h, *bytes)) << name;
    ASSERT_EQ(daclidx(h, 0), 0);
  }
  std::filesystem::remove(blocker);

  // Now it goes through: one index named New with the old one's bytes and columns, no file left over.
  ASSERT_EQ(darenidx(fid, "New", 3, "Old", 3, kIdx), 0);
  EXPECT_EQ(dafndicb(fid->fcb, "Old", 3), nullptr);
  EXPECT_EQ(fid->fcb->hdr.nidx, 1u);
  ASSERT_EQ(darclos(fid), 0);
  fid = open(lib, "Sales", 0);
  ASSERT_NE(fid, nullptr);
  da_icbpub_t *p = nullptr;
  ASSERT_EQ(daqueryicb(fid, "new", 3, &p), 0);
  EXPECT_EQ(p->colnums[0], 2);
  ASSERT_EQ(daopidx(fid, "New", 3, 0, &h), 0);
  EXPECT_TRUE(reads_back(h, oldb));
  EXPECT_EQ(darclos(fid), 0);
  int idxfiles = 0;
  for (const std::string &f : files()) {
    EXPECT_EQ(f.find("idxold"), std::string::npos) << f;
    EXPECT_EQ(f.find("idx$"), std::string::npos) << f;
    idxfiles += f.find("sales.idxnew") == 0;
  }
  EXPECT_EQ(idxfiles, 2);

  // A new name that no index bears changes nothing.
  fid = open(lib, "Sales", 4);
  ASSERT_NE(fid, nullptr);
  EXPECT_EQ(darenidx(fid, "Other", 5, "New", 3, kIdx), 0);
  EXPECT_NE(dafndicb(fid->fcb, "New", 3), nullptr);
  EXPECT_EQ(darclos(fid), 0);
}

// ---- what the index layer keeps on component handles ---------------------------------------------------

namespace {
struct Told {
  static inline std::vector<std::pair<da_ixh_t *, int>> calls;
  static inline hs_rc_t answer = 0;
  static hs_rc_t first(da_ixh_t *h) {
    calls.emplace_back(h, 1);
    return answer;
  }
  static hs_rc_t second(da_ixh_t *h) {
    calls.emplace_back(h, 2);
    return 0;
  }
  static int count(da_ixh_t *h, int slot) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), std::pair<da_ixh_t *, int>{h, slot}));
  }
};
}  // namespace

TEST_F(DaIdx, FlushTellsTheHandlesOfEveryTableHandleButItsOwn) {
  da_fid_t *w = create(lib, "Sales");
  ASSERT_NE(w, nullptr);
  const int32_t id[1] = {1};
  ASSERT_EQ(dacridx(w, "ByID", 4, kIdx | kAux, 1, id), 0);
  ASSERT_EQ(darclos(w), 0);
  da_fid_t *f1 = open(lib, "Sales", 2), *f2 = open(lib, "Sales", 2);
  ASSERT_NE(f1, nullptr);
  ASSERT_NE(f2, nullptr);
  da_ixh_t *h1 = nullptr, *h2 = nullptr, *h3 = nullptr, *aux = nullptr;
  ASSERT_EQ(daopidx(f1, "ByID", 4, 0, &h1), 0);
  ASSERT_EQ(daopidx(f2, "ByID", 4, 0, &h2), 0);
  ASSERT_EQ(daopidx(f1, "ByID", 4, DA_IXO_RDONLY, &h3), 0);
  ASSERT_EQ(daopidx(f2, "ByID", 4, DA_IXO_AUX, &aux), 0);  // another component: not told
  int arg = 0;
  for (da_ixh_t *h : {h1, h2, h3, aux}) {
    h->chgcb[0] = Told::first;
    h->chgarg = &arg;
  }
  h2->chgcb[1] = Told::second;
  Told::calls.clear();
  ASSERT_EQ(write_all(h1, datest::pattern(9000, 3)), 0);
  ASSERT_EQ(h1->ops.flush(h1, 0), 0);
  EXPECT_EQ(Told::count(h1, 1), 0);  // not its own
  EXPECT_EQ(Told::count(h2, 1), 1);  // through the other table handle, both slots
  EXPECT_EQ(Told::count(h2, 2), 1);
  EXPECT_EQ(Told::count(h3, 1), 1);  // the same table handle's other handle
  EXPECT_EQ(Told::count(aux, 1), 0);
  EXPECT_EQ(Told::calls.size(), 3u);
  EXPECT_EQ(h2->chgarg, &arg);
  // What the callbacks answer comes back from the flush; the flushed data is there for them.
  Told::answer = hs_rc(0x80000520);
  Told::calls.clear();
  EXPECT_EQ(h2->ops.flush(h2, 0), hs_rc(0x80000520));
  EXPECT_EQ(Told::count(h1, 1), 1);
  EXPECT_EQ(Told::count(h2, 1) + Told::count(h2, 2), 0);
  Told::answer = 0;
  // A closed handle is told nothing.
  ASSERT_EQ(daclidx(h3, 2), 0);
  Told::calls.clear();
  ASSERT_EQ(h1->ops.flush(h1, 0), 0);
  EXPECT_EQ(Told::calls.size(), 2u);

  // Re-reading the table after another process changed it tells every handle of every component.
  Told::calls.clear();
  ASSERT_EQ(darfmdf(f1->fcb), 0);
  EXPECT_EQ(Told::count(h1, 1), 1);
  EXPECT_EQ(Told::count(h2, 1), 1);
  EXPECT_EQ(Told::count(h2, 2), 1);
  EXPECT_EQ(Told::count(aux, 1), 1);
  EXPECT_EQ(darclos(f1), 0);
  EXPECT_EQ(darclos(f2), 0);
}

TEST_F(DaIdx, ReadOpensMapTheComponentAndFollowItsLength) {
  const std::vector<uint8_t> first = datest::pattern(5000, 1), more = datest::pattern(20000, 2);
  ASSERT_NO_FATAL_FAILURE(indexed("Sales", first));

  da_fid_t *rd = open(lib, "Sales", 0), *up = open(lib, "Sales", 2);
  ASSERT_NE(rd, nullptr);
  ASSERT_NE(up, nullptr);
  da_ixh_t *r = nullptr, *u = nullptr;
  ASSERT_EQ(daopidx(rd, "ByID", 4, DA_IXO_RDONLY, &r), 0);
  ASSERT_EQ(daopidx(up, "ByID", 4, 0, &u), 0);
  EXPECT_EQ(u->image.load(), nullptr);  // update opens read through their buffer
  const da_ixmap_t *m1 = r->image.load();
  ASSERT_NE(m1, nullptr);
  EXPECT_EQ(m1->len, 5000);
  EXPECT_EQ(std::memcmp(m1->addr, first.data(), 5000), 0);
  // The other table handle makes the file longer; the reader's next read maps it anew and the first image
  // stays valid while the handle is open.
  ASSERT_EQ(write_all(u, more), 0);
  ASSERT_EQ(u->ops.flush(u, 0), 0);
  EXPECT_TRUE(reads_back(r, more));
  const da_ixmap_t *m2 = r->image.load();
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(m2->len, 20000);
  EXPECT_EQ(std::memcmp(m2->addr, more.data(), 20000), 0);
  ASSERT_EQ(daclidx(r, 2), 0);
  EXPECT_EQ(darclos(rd), 0);
  // Nothing of the component stays mapped.
  FILE *maps = fopen("/proc/self/maps", "r");
  ASSERT_NE(maps, nullptr);
  char line[1024];
  while (fgets(line, sizeof line, maps) != nullptr) EXPECT_EQ(std::strstr(line, "sales.idxbyid"), nullptr) << line;
  fclose(maps);

  // The key range is the index's key statistics: a changed range reaches the record with the next write.
  ASSERT_NE(u->keyrange, nullptr);
  std::memset(u->keyrange->low, 0x11, 8);
  std::memset(u->keyrange->high, 0x77, 8);
  u->keyrange->flags |= DA_KR_CHANGED;
  ASSERT_EQ(daclidx(u, 0), 0);
  EXPECT_EQ(darclos(up), 0);
  da_fid_t *again = open(lib, "Sales", 0);
  ASSERT_NE(again, nullptr);
  da_icbpub_t *p = nullptr;
  ASSERT_EQ(daqueryicb(again, "ByID", 4, &p), 0);
  EXPECT_EQ(p->low[0], 0x11);
  EXPECT_EQ(p->high[7], 0x77);
  EXPECT_EQ(darclos(again), 0);
}

// The handles an index reader opens for its threads share one mapping of a component: one map however many
// handles, the newest length taken by the others, a mapping held until its last handle closes, and a file
// created again after a drop mapped afresh.
TEST_F(DaIdx, ReadHandlesOfAComponentShareItsMapping) {
  auto mapped = [] {
    int n = 0;
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr) return -1;
    char line[1024];
    while (fgets(line, sizeof line, maps) != nullptr) n += std::strstr(line, "parts.idxbyid") != nullptr;
    fclose(maps);
    return n;
  };
  const std::vector<uint8_t> first = datest::pattern(5000, 3), more = datest::pattern(20000, 4);
  ASSERT_NO_FATAL_FAILURE(indexed("Parts", first));

  da_fid_t *rd = open(lib, "Parts", 0), *up = open(lib, "Parts", 2);
  ASSERT_NE(rd, nullptr);
  ASSERT_NE(up, nullptr);
  std::vector<da_ixh_t *> r(8, nullptr);
  for (auto &x : r) ASSERT_EQ(daopidx(rd, "ByID", 4, DA_IXO_RDONLY, &x), 0);
  const da_ixmap_t *m1 = r[0]->image.load();
  ASSERT_NE(m1, nullptr);
  for (da_ixh_t *x : r) EXPECT_EQ(x->image.load(), m1);
  EXPECT_EQ(mapped(), 1);
  EXPECT_EQ(std::memcmp(m1->addr, first.data(), 5000), 0);

  // The file grows: the first reader maps the new length, the next one takes that mapping, and the old
  // mapping stays for the handles still on it.
  da_ixh_t *u = nullptr;
  ASSERT_EQ(daopidx(up, "ByID", 4, 0, &u), 0);
  ASSERT_EQ(write_all(u, more), 0);
  ASSERT_EQ(u->ops.flush(u, 0), 0);
  EXPECT_TRUE(reads_back(r[0], more));
  const da_ixmap_t *m2 = r[0]->image.load();
  ASSERT_NE(m2, nullptr);
  EXPECT_NE(m2, m1);
  EXPECT_EQ(m2->len, 20000);
  EXPECT_TRUE(reads_back(r[1], more));
  EXPECT_EQ(r[1]->image.load(), m2);
  EXPECT_EQ(r[2]->image.load(), m1);
  EXPECT_EQ(mapped(), 2);
  EXPECT_EQ(std::memcmp(m1->addr, more.data(), 5000), 0);  // a shared mapping shows the file's bytes
  // A handle keeps the mappings it had until it closes; the last holder of a mapping unmaps it.
  for (size_t i = 2; i < r.size(); ++i) ASSERT_EQ(daclidx(r[i], 2), 0);
  EXPECT_EQ(mapped(), 2);  // r[0] and r[1] still hold the first one
  ASSERT_EQ(daclidx(r[0], 2), 0);
  EXPECT_EQ(mapped(), 2);
  EXPECT_EQ(std::memcmp(r[1]->image.load()->addr, more.data(), 20000), 0);
  ASSERT_EQ(daclidx(r[1], 2), 0);
  EXPECT_EQ(mapped(), 0);
  ASSERT_EQ(daclidx(u, 0), 0);
  EXPECT_EQ(darclos(up), 0);
  EXPECT_EQ(darclos(rd), 0);

  // Dropped and made again with other bytes of the same length: a new handle reads the new file.
  da_fid_t *d = open(lib, "Parts", 4);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(dadropidx(d, "ByID", 4, kIdx), 0);
  const int32_t id[1] = {1};
  ASSERT_EQ(dacridx(d, "ByID", 4, kIdx, 1, id), 0);
  const std::vector<uint8_t> other = datest::pattern(20000, 5);
  da_ixh_t *h = nullptr;
  ASSERT_EQ(daopidx(d, "ByID", 4, 0, &h), 0);
  ASSERT_EQ(write_all(h, other), 0);
  ASSERT_EQ(daclidx(h, 0), 0);
  ASSERT_EQ(darclos(d), 0);
  rd = open(lib, "Parts", 0);
  ASSERT_NE(rd, nullptr);
  ASSERT_EQ(daopidx(rd, "ByID", 4, DA_IXO_RDONLY, &r[0]), 0);
  EXPECT_TRUE(reads_back(r[0], other));
  ASSERT_NE(r[0]->image.load(), nullptr);
  EXPECT_EQ(std::memcmp(r[0]->image.load()->addr, other.data(), 20000), 0);
  ASSERT_EQ(daclidx(r[0], 2), 0);
  EXPECT_EQ(darclos(rd), 0);
  EXPECT_EQ(mapped(), 0);
}
