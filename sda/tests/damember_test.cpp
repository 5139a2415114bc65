// Library member operations across processes: listings and their filters, queries that never hand out the
// access text, renames of a data set with index components and several partitions (every file renamed,
// nothing renamed onto an existing name, a failure when nothing could be renamed), and deletes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

#include "daiom.h"
#include "damember.h"
#include "dacdf.h"
#include "dafidops.h"
#include "datest.h"

namespace {

da_memname_t mname(const char *s) {
  da_memname_t n;
  n.len = static_cast<uint16_t>(std::strlen(s));
  std::memcpy(n.name, s, n.len);
  return n;
}

// Runs fn in a child process; the child's exit status (0 success) is returned.
template <typename F>
int in_child(F fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int st = 0;
  if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return -1;
  return WEXITSTATUS(st);
}

class DaMember : public ::testing::Test {
 protected:
  void SetUp() override {
    datest::init();
    dir = tmp.sub("lib");
    d1 = tmp.sub("d1");
    d2 = tmp.sub("d2");
    ix = tmp.sub("ix");
    ASSERT_EQ(open_lib(&lib), 0);
  }
  void TearDown() override { EXPECT_EQ(dafrlib(lib), 0); }
  hs_rc_t open_lib(da_lib_t **out) const {
    da_libparm_t lp;
    lp.path = dir;
    lp.datapath = "('" + d1 + "' '" + d2 + "')";
    lp.indexpath = "'" + ix + "'";
    return daoplib(&lp, out);
  }
  static da_openreq_t request(const char *name) {
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.owner, "the owner", 9);
    return r;
  }
  // A data set (in this process's library `l`); with `idx` an index whose IDX and AUX components hold two
  // partitions each, and a data file of two partitions.
  static int make_table(da_lib_t *l, const char *name, bool idx, uint32_t hflags = 0, const char *access = nullptr) {
    da_openreq_t r = request(name);
    if (access != nullptr) {
      r.options |= DA_OPT_STOREACC;
      r.acclen = static_cast<int32_t>(std::strlen(access));
      std::memcpy(r.access, access, static_cast<size_t>(r.acclen));
    }
    da_fcb_t *f = nullptr;
    if (dacrfcb(l, &r, nullptr, &f) != 0) return 10;
    std::vector<uint8_t> bytes = datest::pattern(9000, 3);
    int64_t pos = -1;
    if (f->dpf->ops.write(f->dpf, bytes.data(), 3000, &pos) != 0) return 11;
    if (f->dpf->ops.cntl(f->dpf, 11, nullptr) != 0) return 12;
    pos = -1;
    if (f->dpf->ops.write(f->dpf, bytes.data() + 3000, 2000, &pos) != 0) return 13;
    if (idx) {
      da_idxrec_t rec;
      rec.keylen = 8;
      rec.kind = 1;
      rec.flags = 0x60;
      rec.namelen = 4;
      std::memcpy(rec.name, "ByID", 4);
      rec.ks.low.assign(8, 0);
      rec.ks.high.assign(8, 0);
      rec.cols = {1};
      for (int c : {2, 3}) {
        da_fdparm_t p;
        dacompnm(c, f->lname.data(), static_cast<int>(f->lname.size()), "byid", 4, &p.name);
        p.paths = l->index;
        p.flags = DAF_CREATE | DAF_RDWR;
        p.mdf = f->mdf;
        p.blkoff = -1;
        da_fd_t *fd = nullptr;
        mdf_encparms enc;
        if (dafdopn(&p, &enc, &fd) != 0) return 14;
        pos = -1;
        if (fd->ops.write(fd, bytes.data(), 8192, &pos) != 0 || fd->ops.cntl(fd, 11, nullptr) != 0) return 15;
        pos = -1;
        if (fd->ops.write(fd, bytes.data(), 100, &pos) != 0) return 16;
        (c == 2 ? rec.idxhdr : rec.auxhdr) = p.blkoff;
        (c == 2 ? rec.idxsize : rec.auxsize) = 8292;
        dafdclo(fd);
      }
      std::vector<uint8_t> b = idxrec_encode(rec);
      int64_t off = -1;
      if (damdfwr(f->mdf, b.data(), static_cast<int32_t>(b.size()), &off) != 0) return 17;
      f->dsfhead.slot[DA_SLOT_INDEX] = off;
      f->hdr.nidx = 1;
      f->dirty |= DA_DIRTY_DSFHEAD | DA_DIRTY_DSHDR;
    }
    if (hflags != 0) {
      f->hdr.flags |= hflags;
      f->dirty |= DA_DIRTY_DSHDR;
    }
    return dafrfcb(f, DA_FR_WRITE) == 0 ? 0 : 18;
  }
  // A utility member "member.type" with its 156-byte owner header.
  void make_util(const char *member, const char *type, const char *owner) {
    da_fdparm_t p;
    p.name = std::string(member) + "." + type;
    p.paths = {lib->primary};
    p.flags = DAF_CREATE | DAF_RDWR;
    p.blkoff = -1;
    da_fd_t *fd = nullptr;
    mdf_encparms enc;
    ASSERT_EQ(dafdopn(&p, &enc, &fd), 0);
    uint8_t h[156] = {};
    dale_put32(h, 0x05000002);
    dale_put32(h + 4, 156);
    dale_put32(h + 12, static_cast<uint32_t>(std::strlen(owner)));
    std::memcpy(h + 16, owner, std::strlen(owner));
    int64_t pos = fd->datastart;
    ASSERT_EQ(fd->ops.write(fd, h, 156, &pos), 0);
    dafdclo(fd);
  }
  void touch(const std::string &name) const {
    FILE *f = fopen((dir + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  // Every file under the scratch area with its bytes.
  std::map<std::string, std::vector<uint8_t>> snapshot() const {
    std::map<std::string, std::vector<uint8_t>> m;
    for (const auto &e : std::filesystem::recursive_directory_iterator(tmp.path))
      if (e.is_regular_file()) m[e.path().string()] = datest::file_bytes(e.path().string());
    return m;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::recursive_directory_iterator(tmp.path))
      if (e.is_regular_file()) v.push_back(e.path().filename().string());
    return v;
  }
  std::set<std::string> listing(uint32_t flags, uint32_t info_in = 0) {
    std::set<std::string> out;
    da_dirlist_t *l = nullptr;
    EXPECT_EQ(dadiropen(lib, flags, &l), 0);
    if (l == nullptr) return out;
    for (;;) {
      da_memname_t n;
      char type[8];
      char owner[DA_MEM_OWNERMAX];
      int32_t olen = 0, level = 0;
      uint32_t info = info_in;
      hs_rc_t rc = dadirnext(lib, l, &n, type, owner, &olen, &info, &level);
      if (rc == DA_RC_ENDDIR) break;
      EXPECT_EQ(rc, 0);
      if (rc != 0) break;
      out.insert(std::string(n.name, n.len) + "/" + std::string(type, 8) + "/" + std::string(owner, static_cast<size_t>(olen)) +
                 "/" + std::to_string(info));
    }
    EXPECT_EQ(dadirclose(lib, l), 0);
    return out;
  }
  datest::TmpDir tmp;
  std::string dir, d1, d2, ix;
  da_lib_t *lib = nullptr;
};

}  // namespace

TEST_F(DaMember, ListingAppliesItsFilters) {
  // Members made by another process.
  ASSERT_EQ(in_child([&] {
              da_lib_t *l = nullptr;
              if (open_lib(&l) != 0) return 1;
              int rc = make_table(l, "Alpha", true);
              if (rc == 0) rc = make_table(l, "Hidden", false, DA_HF_HIDDEN);
              if (rc == 0) rc = make_table(l, "$gen0001", false);
              dafrlib(l);
              return rc;
            }),
            0);
  make_util("alpha", "views", "viewer");
  touch("x.mdf.0.0.1.vorn9");                           // third numeric part not 0
  touch("a.mdf.0.0");                                   // 9 characters
  touch(std::string(60, 'l') + ".mdf.0.0.0.vorn9");     // 76 characters but a member name above 32
  touch("limits.lmt.0.0.0.vorn9");                      // code "lmt"
  touch("oldie.views.0.0.0.vorn");                      // old extension

  const std::string owner28 = std::string("the owner") + std::string(19, '\0');
  std::set<std::string> plain = listing(0);
  EXPECT_EQ(plain, (std::set<std::string>{"ALPHA/DATA    /" + owner28 + "/1", "ALPHA/VIEWS   /viewer/0"}));

  std::set<std::string> all = listing(DA_DIR_GEN, DA_MI_WANTHIDDEN);
  EXPECT_EQ(all.size(), 4u);
  EXPECT_TRUE(all.count("HIDDEN/DATA    /" + owner28 + "/8"));
  EXPECT_TRUE(all.count("$GEN0001/DATA    /" + owner28 + "/0"));

  // Old-format members need flag 4; the file above has no header, so the listing reports it.
  da_dirlist_t *l = nullptr;
  ASSERT_EQ(dadiropen(lib, DA_DIR_OLD, &l), 0);
  hs_rc_t rc = 0;
  for (int i = 0; i < 10 && rc == 0; ++i) {
    da_memname_t n;
    rc = dadirnext(lib, l, &n, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  EXPECT_NE(rc, 0);
  dadirclose(lib, l);
}

TEST_F(DaMember, RenameMovesEveryFileAndOntoAnExistingNameChangesNothing) {
  ASSERT_EQ(in_child([&] {
              da_lib_t *l = nullptr;
              if (open_lib(&l) != 0) return 1;
              int rc = make_table(l, "Sales", true);
              if (rc == 0) rc = make_table(l, "East", false);
              dafrlib(l);
              return rc;
            }),
            0);
  std::vector<std::string> before = names();
  int sales = 0;
  for (const std::string &n : before) sales += n.rfind("sales.", 0) == 0;
  EXPECT_EQ(sales, 1 + 2 + 2 + 2);  // metadata, data, IDX and AUX files, two partitions each but the first

  // Onto an existing name: refused, and every file keeps its name and its bytes.
  auto snap = snapshot();
  da_memname_t from = mname("Sales"), east = mname("EAST"), north = mname("North");
  EXPECT_EQ(in_child([&] { return darendsf(lib, &from, &east, nullptr) == DA_RC_EXISTS ? 0 : 1; }), 0);
  EXPECT_EQ(snapshot(), snap);
  const char data8[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
  EXPECT_EQ(damdfren(lib, &from, data8, &east, data8, nullptr), DA_RC_EXISTS);
  EXPECT_EQ(snapshot(), snap);

  // A real rename, in another process: every file of the data set now bears the new name, bytes unchanged.
  EXPECT_EQ(in_child([&] { return damdfren(lib, &from, data8, &north, data8, nullptr) == 0 ? 0 : 1; }), 0);
  std::multiset<std::vector<uint8_t>> old_bytes, new_bytes;
  for (auto &[path, bytes] : snap)
    if (std::filesystem::path(path).filename().string().rfind("sales.", 0) == 0) old_bytes.insert(bytes);
  int norths = 0;
  for (auto &[path, bytes] : snapshot()) {
    const std::string n = std::filesystem::path(path).filename().string();
    EXPECT_NE(n.rfind("sales.", 0), 0u) << n;
    if (n.rfind("north.", 0) == 0) {
      ++norths;
      new_bytes.insert(bytes);
    }
  }
  EXPECT_EQ(norths, sales);
  // The metadata file's bytes change (the blocks record the new names); the data and index bytes do not.
  int same = 0;
  for (const auto &b : new_bytes) same += old_bytes.count(b) > 0;
  EXPECT_GE(same, sales - 1);

  // The renamed data set lists and queries under its new name, with its index.
  uint32_t info = 0;
  int32_t level = 0;
  EXPECT_EQ(damemqry(lib, &north, data8, 0, nullptr, nullptr, &level, nullptr, &info, nullptr, nullptr), 0);
  EXPECT_EQ(info & DA_MI_INDEX, DA_MI_INDEX);
  EXPECT_EQ(level, DA_LEVEL);
  EXPECT_EQ(damemqry(lib, &from, data8, 0, nullptr, nullptr, &level, nullptr, &info, nullptr, nullptr), DA_RC_NOTFOUND);

  // Deleting it removes every file.
  EXPECT_EQ(in_child([&] { return damdfdel(lib, &north, data8, nullptr) == 0 ? 0 : 1; }), 0);
  for (const std::string &n : names()) EXPECT_NE(n.rfind("north.", 0), 0u) << n;
}

TEST_F(DaMember, RenameThatRenamesNothingReportsIt) {
  ASSERT_EQ(make_table(lib, "Sales", false), 0);
  // A metadata file of a level this build does not read: nothing may be renamed, and the answer says so.
  std::string mdf = dir + "/sales.mdf.0.0.0.vorn9";
  std::vector<uint8_t> b = datest::file_bytes(mdf);
  ASSERT_GT(b.size(), 300u);
  da_fd_t *fd = nullptr;
  da_fdparm_t p;
  p.name = "sales.mdf";
  p.paths = lib->meta;
  p.flags = DAF_RDWR;
  ASSERT_EQ(dafdopn(&p, nullptr, &fd), 0);
  uint8_t lvl[2];
  dale_put16(lvl, 0x0502);
  int64_t pos = fd->datastart + 2;
  ASSERT_EQ(fd->ops.write(fd, lvl, 2, &pos), 0);
  dafdclo(fd);
  auto snap = snapshot();
  da_memname_t from = mname("sales"), to = mname("west");
  EXPECT_EQ(darendsf(lib, &from, &to, nullptr), DA_RC_BADFMT);
  EXPECT_EQ(snapshot(), snap);
}

TEST_F(DaMember, QueryNeverHandsOutTheAccessTextAndFindsClustersFirst) {
  ASSERT_EQ(make_table(lib, "Secret", false, 0, "open sesame"), 0);
  ASSERT_EQ(make_table(lib, "Hidden", false, DA_HF_HIDDEN), 0);
  const char data8[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};
  da_memname_t s = mname("SECRET"), h = mname("Hidden");
  char acc[16];
  std::memset(acc, 0x5a, sizeof acc);
  int32_t acclen = 99, olen = 0;
  char owner[DA_MEM_OWNERMAX];
  uint32_t info = 0;
  ASSERT_EQ(damemqry(lib, &s, data8, 0, owner, &olen, nullptr, nullptr, &info, acc, &acclen), 0);
  EXPECT_EQ(acclen, 0);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(acc[i], 0);
  EXPECT_EQ(olen, 28);
  EXPECT_EQ(std::string(owner, 9), "the owner");
  EXPECT_EQ(damemqry(lib, &h, data8, 0, nullptr, nullptr, nullptr, nullptr, &info, nullptr, nullptr), DA_RC_NOTFOUND);

  // A name that is both a cluster and a plain data set: the cluster first, the plain one with 0x10000.
  {
    da_openreq_t cr = datest::request("Secret", 1);
    cr.options = DA_COPT_CLUSTER | DA_COPT_DYNAMIC;
    cr.nslots = 2;
    da_fid_t *cl = nullptr;
    ASSERT_EQ(DAOPEN(lib, &cr, nullptr, &cl), 0);
    ASSERT_EQ(DACLOSE(cl), 0);
  }
  int kind = -1;
  EXPECT_EQ(damemkind(lib, &s, &kind), 0);
  EXPECT_EQ(kind, 6);
  info = 0;
  EXPECT_EQ(damemqry(lib, &s, data8, 0, nullptr, nullptr, nullptr, nullptr, &info, nullptr, nullptr), 0);
  EXPECT_EQ(info & DA_MI_CLUSTER, DA_MI_CLUSTER);
  info = 0;
  EXPECT_EQ(damemqry(lib, &s, data8, DA_MQ_PLAIN, nullptr, nullptr, nullptr, nullptr, &info, nullptr, nullptr), 0);
  EXPECT_EQ(info & DA_MI_CLUSTER, 0u);
  da_memname_t none = mname("nothing");
  EXPECT_EQ(damemkind(lib, &none, &kind), DA_RC_NOTFOUND);
}
