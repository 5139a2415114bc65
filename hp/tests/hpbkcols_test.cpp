// The append helpers that stand alone: the backup columns' definition and values, the duplicate-rejects
// table over real tables, and the release of a pushdown state with its generated file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "hpappend_test.h"
#include "hpbkcols.h"
#include "hpfrhdp.h"
#include "hprmdir.h"
#include "hsfile.h"
#include "hshdfsops.h"
#include "hsutil.h"
#include "srfiledel.h"
#include "zutadup.h"

namespace {

using hpapp::AppTest;

da_namestr_t col(const char *name, uint8_t type, int32_t pos, int32_t len, int32_t num) {
  da_namestr_t c;
  c.name = name;
  c.namelen = static_cast<int16_t>(std::strlen(name));
  c.type = type;
  c.npos = pos;
  c.nlng = c.nlng2 = len;
  c.nvar0 = num;
  return c;
}

TEST(HpBkCols, DefinitionAddsWhatIsMissingInItsOrder) {
  struct Case {
    const char *what;
    std::vector<std::string> given;  // names of the columns after "A" (8 bytes at 0)
    hs_rc_t rc;
    std::vector<std::string> after;  // the names of the whole list afterwards
  } cases[] = {
      {"none named", {}, 0, {"A", "_BK0001_", "_BK0003_", "_BK0002_"}},
      {"all named", {"_BK0002_", "_BK0001_", "_BK0003_"}, 0, {"A", "_BK0002_", "_BK0001_", "_BK0003_"}},
      {"only the row number", {"_BK0003_"}, HP_RC_BKPARTIAL, {"A", "_BK0003_", "_BK0001_", "_BK0002_"}},
      {"two of three", {"_BK0001_", "_BK0002_"}, HP_RC_BKPARTIAL, {"A", "_BK0001_", "_BK0002_", "_BK0003_"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    da_namestr_t v[8];
    int32_t n = 0;
    v[n++] = col("A", DA_VT_NUM, 0, 8, 1);
    for (const std::string &g : c.given) v[n] = col(g.c_str(), g == "_BK0002_" ? DA_VT_CHAR : DA_VT_NUM, 8 * n, g == "_BK0002_" ? 1 : 8, n + 1), ++n;
    EXPECT_EQ(hpbkcols(&n, v), c.rc);
    ASSERT_EQ(n, static_cast<int32_t>(c.after.size()));
    int32_t end = 0;
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(std::string(v[i].name, static_cast<size_t>(v[i].namelen)), c.after[static_cast<size_t>(i)]);
      EXPECT_EQ(v[i].nvar0, i + 1);
      if (i >= 1 + static_cast<int32_t>(c.given.size())) {
        // An added column sits after every column before it, with its type, length, label and flag.
        EXPECT_EQ(v[i].npos, end);
        const bool flag = std::strcmp(v[i].name, "_BK0002_") == 0;
        EXPECT_EQ(v[i].type, flag ? DA_VT_CHAR : DA_VT_NUM);
        EXPECT_EQ(v[i].nlng, flag ? 1 : 8);
        EXPECT_EQ((v[i].flags & HP_COL_NOTRANS) != 0, flag);
        const char *label = std::strcmp(v[i].name, "_BK0001_") == 0   ? "Last update date/time"
                            : std::strcmp(v[i].name, "_BK0003_") == 0 ? "Observation number"
                                                                      : "Delete flag(0/1)";
        EXPECT_EQ(std::string(v[i].label, static_cast<size_t>(v[i].labellen)), label);
      }
      end = std::max(end, v[i].npos + v[i].nlng);
    }
  }
}

TEST_F(AppTest, BackupColumnsFilledOnlyOnATableThatHasThem) {
  // A table defined with the three columns after ID: ID 8, _BK0001_ 8, _BK0003_ 8, _BK0002_ 1.
  da_namestr_t v[4] = {col("ID", DA_VT_NUM, 0, 8, 1)};
  int32_t n = 1;
  ASSERT_EQ(hpbkcols(&n, v), 0);
  da_openreq_t r = datest::request("BK", 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dadefvars(fid, n, v), 0);
  ASSERT_EQ(fid->hdr->rowlen, 25u);
  hp_yoehdl_t *t = handle(fid, "BK");
  std::vector<uint8_t> rows(25 * 3, 0xAA);
  ASSERT_EQ(hpaddcols(t, 0, 7, rows.data(), 3), 0);
  EXPECT_EQ(rows, std::vector<uint8_t>(25 * 3, 0xAA)) << "no header flag: the rows stay as they are";
  fid->hdr->flags |= HP_HDR_BKCOLS;
  const double before = hsdatetime();
  for (int32_t kind : {0, 1, HP_BK_DELETED}) {
    ASSERT_EQ(hpaddcols(t, kind, 7, rows.data(), 3), 0);
    for (int i = 0; i < 3; ++i) {
      const uint8_t *p = rows.data() + 25 * i;
      double when, obs;
      std::memcpy(&when, p + 8, 8);
      std::memcpy(&obs, p + 16, 8);
      EXPECT_GE(when, before);
      EXPECT_LE(when, hsdatetime());
      EXPECT_EQ(obs, 7.0 + i);
      EXPECT_EQ(p[24], kind == HP_BK_DELETED ? 1 : 0);
      EXPECT_EQ(p[0], 0xAA) << "the table's own columns are untouched";
    }
  }
  EXPECT_EQ(DACLOSE(fid), 0);
  hsmemfre(t);
}

// A table whose header has the backup flag but whose last three columns are its own keeps them as written:
// the flag alone does not make the columns.
TEST_F(AppTest, BackupFlagWithoutTheColumnsLeavesTheRowsAlone) {
  da_namestr_t v[3] = {col("A", DA_VT_NUM, 0, 8, 1), col("B", DA_VT_NUM, 8, 8, 2), col("C", DA_VT_CHAR, 16, 1, 3)};
  da_openreq_t r = datest::request("NOBK", 1);
  da_fid_t *fid = nullptr;
  ASSERT_EQ(daropen(lib, &r, nullptr, &fid), 0);
  ASSERT_EQ(dadefvars(fid, 3, v), 0);
  fid->hdr->flags |= HP_HDR_BKCOLS;
  EXPECT_FALSE(hphasbkcols(fid));
  hp_yoehdl_t *t = handle(fid, "NOBK");
  std::vector<uint8_t> rows(17 * 2, 0x5A);
  ASSERT_EQ(hpaddcols(t, HP_BK_DELETED, 1, rows.data(), 2), 0);
  EXPECT_EQ(rows, std::vector<uint8_t>(17 * 2, 0x5A));
  EXPECT_EQ(DACLOSE(fid), 0);
  hsmemfre(t);
}

// A source table whose column list already holds "XXX00000".
class Rejects : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    if (HasFatalFailure()) return;
    da_namestr_t v[4];
    columns(reinterpret_cast<da_namestr_t(&)[3]>(v));
    // The columns out of row order, so that the copy has to move each one.
    v[0].npos = 12;
    v[2].npos = 0;
    v[3] = col("XXX00000", DA_VT_CHAR, 20, 3, 4);
    da_openreq_t r = datest::request("SRC", 1);
    ASSERT_EQ(daropen(lib, &r, nullptr, &src), 0);
    ASSERT_EQ(dadefvars(src, 4, v), 0);
    t = handle(src, "SRC");
  }
  void TearDown() override {
    if (src != nullptr) {
      EXPECT_EQ(DACLOSE(src), 0);
    }
    hsmemfre(t);
    AppTest::TearDown();
  }
  static std::vector<uint8_t> srcrow(int64_t id) {
    std::vector<uint8_t> r(23);
    const double d = static_cast<double>(id), a = 0.5 * static_cast<double>(id);
    std::memcpy(r.data() + 12, &d, 8);
    std::memcpy(r.data(), &a, 8);
    std::memcpy(r.data() + 8, "CODE", 4);
    std::memcpy(r.data() + 20, "xyz", 3);
    return r;
  }
  da_fid_t *src = nullptr;
  hp_yoehdl_t *t = nullptr;
};

TEST_F(Rejects, KeptRowsCarryTheIndexNameAndSurviveTheClose) {
  hp_dupst_t *d = nullptr;
  ASSERT_EQ(zutadup(t, &d), 0);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(t->dups, d);
  const std::string name(d->name, d->namelen);
  EXPECT_EQ(name.size(), 8u);
  EXPECT_EQ(name[0], '_');
  EXPECT_EQ(std::string(t->dupname, t->dupnamelen), name);
  EXPECT_STREQ(d->extra, "XXX00001");
  // More rows than one buffer holds, so that full buffers are written on the way.
  const int64_t n = 3 * d->size / d->rowlen + 5;
  for (int64_t i = 1; i <= n; ++i) {
    std::vector<uint8_t> r = srcrow(i);
    ASSERT_EQ(hpdupadd(d, r.data(), i % 2 ? "BYID" : "BYCODE", i % 2 ? 4 : 6), 0);
  }
  ASSERT_EQ(hpflutl(d, 0), 0);
  t->dups = nullptr;
  const auto rows = read_all(name.c_str(), 23 + 32);
  ASSERT_EQ(static_cast<int64_t>(rows.size()), n);
  for (int64_t i = 1; i <= n; ++i) {
    const std::vector<uint8_t> &r = rows[static_cast<size_t>(i - 1)];
    double id, amount;
    std::memcpy(&id, r.data(), 8);  // ID first, in the column order, at the running offsets
    std::memcpy(&amount, r.data() + 12, 8);
    EXPECT_EQ(id, static_cast<double>(i));
    EXPECT_EQ(std::string(r.begin() + 8, r.begin() + 12), "CODE");
    EXPECT_EQ(amount, 0.5 * static_cast<double>(i));
    EXPECT_EQ(std::string(r.begin() + 20, r.begin() + 23), "xyz");
    std::string ix = i % 2 ? "BYID" : "BYCODE";
    ix.resize(32, ' ');
    EXPECT_EQ(std::string(r.begin() + 23, r.end()), ix);
  }
  da_fid_t *rej = open(name.c_str(), 0);
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(std::string(rej->hdr->label, rej->hdr->labellen), "Duplicate rejects from SRC");
  ASSERT_EQ(rej->ncols, 5);
  EXPECT_EQ(std::string(rej->vars[4].name, static_cast<size_t>(rej->vars[4].namelen)), "XXX00001");
  EXPECT_EQ(DACLOSE(rej), 0);
}

TEST_F(Rejects, DiscardDeletesTheRejectsTable) {
  hp_dupst_t *d = nullptr;
  ASSERT_EQ(zutadup(t, &d), 0);
  const std::string name(d->name, d->namelen);
  std::vector<uint8_t> r = srcrow(1);
  ASSERT_EQ(hpdupadd(d, r.data(), "BYID", 4), 0);
  EXPECT_TRUE(exists(name));
  ASSERT_EQ(hpflutl(d, 1), 0);
  t->dups = nullptr;
  EXPECT_FALSE(exists(name));
}

TEST_F(AppTest, PushdownStateReleasedOnceWithItsFile) {
  const std::string path = dir + "/generated.hdp";
  { std::ofstream(path) << "split data"; }
  auto *s = static_cast<hp_hdpst_t *>(hsmemcal(1, sizeof(hp_hdpst_t)));
  // Every block is listed in both allocation lists, a few twice in one list: each must be freed once.
  for (int l = 0; l < 2; ++l) s->alloc[l] = static_cast<void **>(hsmemcal(40, sizeof(void *)));
  auto track = [&](void *p) {
    for (int l = 0; l < 2; ++l) s->alloc[l][s->nalloc[l]++] = p;
    return p;
  };
  for (int i = 0; i < 5; ++i) s->bufs[i] = track(hsmemget(16));
  s->path = static_cast<char *>(track(hsmemcal(path.size() + 1, 1)));
  std::memcpy(s->path, path.c_str(), path.size());
  for (int k = 0; k < 2; ++k) {
    s->nsplits[k] = 3;
    s->splits[k] = static_cast<void **>(track(hsmemcal(3, sizeof(void *))));
    for (int i = 0; i < 3; ++i) s->splits[k][i] = track(hsmemget(8));
  }
  void *only = hsmemget(32);  // a block that only the lists know, listed twice
  s->alloc[0][s->nalloc[0]++] = only;
  s->alloc[0][s->nalloc[0]++] = only;
  hp_yoehdl_t *t = handle(nullptr, "T");
  t->hdp = s;
  EXPECT_EQ(hpfrhdp(t), 0);
  EXPECT_EQ(t->hdp, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(hpfrhdp(t), 0) << "a table without a state";
  hsmemfre(t);
}

TEST_F(AppTest, FileAndTreeRemoval) {
  const std::string f = dir + "/x.tmp";
  { std::ofstream(f) << "x"; }
  EXPECT_EQ(srfiledel(f.c_str()), 0);
  EXPECT_EQ(srfiledel(f.c_str()), SR_RC_NOFILE);
  EXPECT_EQ(srfiledel(nullptr), 0);
  // A tree with a link to a directory outside it: the link goes, what it points at stays.
  const std::string outside = tmp.sub("outside"), tree = tmp.sub("tree/a/b");
  { std::ofstream(outside + "/keep") << "k"; }
  { std::ofstream(tree + "/f") << "f"; }
  std::filesystem::create_directory_symlink(outside, tmp.path + "/tree/a/link");
  const std::string root = tmp.path + "/tree";
  EXPECT_EQ(hprmdir(nullptr, root.data(), static_cast<int32_t>(root.size()), nullptr), 0);
  EXPECT_FALSE(std::filesystem::exists(root));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  EXPECT_EQ(hprmdir(nullptr, root.data(), static_cast<int32_t>(root.size()), nullptr), 0) << "already gone";
  // On a Hadoop file system (kept in a local directory) the tree goes through the file system, by its own
  // path; a missing tree is gone already, and the directory beside it stays.
  const std::string hroot = tmp.sub("hdfs");
  std::filesystem::create_directories(hroot + "/lib/TEMP_1/sub");
  std::filesystem::create_directories(hroot + "/lib/other");
  { std::ofstream(hroot + "/lib/TEMP_1/sub/f") << "f"; }
  qv_hconn_t *fs = nullptr;
  ASSERT_EQ(hshdfsconnect(hroot.c_str(), &fs), 0);
  const std::string hp = "/lib/TEMP_1";
  EXPECT_EQ(hprmdir(nullptr, hp.data(), static_cast<int32_t>(hp.size()), fs), 0);
  EXPECT_FALSE(std::filesystem::exists(hroot + "/lib/TEMP_1"));
  EXPECT_TRUE(std::filesystem::exists(hroot + "/lib/other"));
  EXPECT_EQ(hprmdir(nullptr, hp.data(), static_cast<int32_t>(hp.size()), fs), 0) << "already gone";
  hshdfsdisconnect(fs);
}

}  // namespace
