// The pushed-down delivery over the Hadoop file-system stand-in: a job whose result file spans several
// chunks (and cuts records between chunks) delivers every row with its row number and removes the work
// directory; a job that leaves no result sends the end-of-data word alone; a failing job and a result that
// ends inside a record end with 0x800003b2 and no end-of-data word.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hpdstest.h"
#include "hpgetstart.h"
#include "hpobs.h"
#include "hpsock.h"
#include "hpswshd.h"
#include "hpswtest.h"
#include "hsfile.h"
#include "hshdfsops.h"
#include "hsglobal.h"
#include "hshdjnl.h"
#include "hsmempool.h"
#include "hsthread.h"
#include "hshdjnops.h"
#include "whinitj.h"

namespace {

char **strings(const std::vector<std::string> &v) {
  auto **a = static_cast<char **>(hsmemcal(v.size() + 2, sizeof(char *)));
  size_t i = 0;
  for (const std::string &s : v) {
    a[i] = static_cast<char *>(hsmemcal(s.size() + 1, 1));
    std::memcpy(a[i++], s.c_str(), s.size());
  }
  a[i] = static_cast<char *>(hsmemcal(1, 1));  // the closing empty string
  return a;
}

char16_t *wide(const std::u16string &s) {
  auto *w = static_cast<char16_t *>(hsmemcal(s.size() + 1, sizeof(char16_t)));
  std::memcpy(w, s.data(), s.size() * sizeof(char16_t));
  return w;
}

class Pushed : public hpds::Lib {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(hsfileinit(0), 0);
    hpds::Lib::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(hshdjnlget("hadoop.cfg"), 0);
    ext = hshdjnext();
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(hpsw::make_table(lib, "R", 10, 16, 0, false), 0);
    hfsdir = tmp.path + "/hfs";
    std::filesystem::create_directories(hfsdir);
    ASSERT_EQ(hshdfsconnect(hfsdir.c_str(), &conn), HS_OK);
    ASSERT_EQ(hshdfsmkdirs(conn, u"/work/job1/tmp"), QVH_OK);
    t = handle("R", 0);
    ASSERT_NE(t, nullptr);
    t->bufreq = 64 * hpsw::kRowLen;
    hpsetblk(t);
    ASSERT_EQ(hsmutexinit(&t->lock_a, nullptr, "shd"), 0);
    auto *b = static_cast<hp_hdacc_t *>(hsmemcal(1, sizeof(hp_hdacc_t)));
    b->mode = HP_HDA_ON;
    b->conn = conn;
    b->jobconfig = strings({"fs.defaultFS=file:///"});
    b->jobsettings = strings({"mapreduce.job.reduces=1"});
    b->resultpath = wide(u"/work/job1/out");
    b->workdir = wide(u"/work/job1");
    t->hadoop = b;
  }
  void TearDown() override {
    qv_hdjnctl_t off{0, 0, 0, nullptr};
    hshdjncontrol(ext, &off);
    if (t != nullptr) {
      hpfrhdacc(static_cast<hp_hdacc_t *>(t->hadoop));
      t->hadoop = nullptr;
      (void)hslockdel(&t->lock_a);
      hsmemfre(t->dlv_ctl);
      (void)hpobsclose(t);
    }
    if (conn != nullptr) hshdfsdisconnect(conn);
    hpds::Lib::TearDown();
  }
  // A local result file of `n` records (row number r * 3, the row of r) and `extra` stray bytes.
  std::string result(int64_t n, size_t extra = 0) {
    const std::string path = tmp.path + "/result" + std::to_string(n);
    FILE *f = std::fopen(path.c_str(), "wb");
    for (int64_t r = 1; r <= n; ++r) {
      const int64_t num = r * 3;
      std::fwrite(&num, 8, 1, f);
      const std::string row = hpsw::row_of(r);
      std::fwrite(row.data(), 1, row.size(), f);
    }
    for (size_t i = 0; i < extra; ++i) std::fputc('z', f);
    std::fclose(f);
    return path;
  }
  struct Out {
    hpsw::Got got;
    hs_rc_t status = 0;
  };
  // Runs the driver on its own thread against a client reading the data path.
  Out run(const qv_hdjnctl_t &ctl, bool concurrent) {
    hshdjncontrol(ext, &ctl);
    Out o;
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    t->datasock = sv[0];
    hsmemfre(t->dlv_ctl);
    t->dlv_ctl = static_cast<hp_getctl_t *>(hsmemcal(1, sizeof(hp_getctl_t)));
    t->dlv_ctl->eod = hpdpeod;
    hs_thread_t *thr = nullptr;
    EXPECT_EQ(hsthrcreate(nullptr, nullptr, hpswshd, t, 0, &thr), 0);
    if (concurrent) o.got = hpsw::readblocks(sv[1], hpsw::kRowLen);
    EXPECT_EQ(hsthrjoin(thr, nullptr, nullptr), 0);
    ::close(sv[0]);
    t->datasock = -1;
    if (!concurrent) o.got = hpsw::readblocks(sv[1], hpsw::kRowLen);
    ::close(sv[1]);
    o.status = t->last_status.load();
    return o;
  }
  bool workdir_gone() {
    qv_hinfo_t info{};
    return hshdfsinfo(conn, u"/work/job1", &info) == QVH_RC_NOTFOUND;
  }
  qv_ext_t *ext = nullptr;
  std::string hfsdir;
  qv_hconn_t *conn = nullptr;
  hp_yoehdl_t *t = nullptr;
};

TEST_F(Pushed, ResultReadInSeveralChunksIsDeliveredWithRowNumbers) {
  // 80,000 records of 60 bytes: about 2.3 chunks of 2 MiB, and 2 MiB is no whole number of records.
  constexpr int64_t kN = 80000;
  const std::string file = result(kN);
  const Out o = run({1, 1, 0, file.c_str()}, true);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.got.eod);
  EXPECT_FALSE(o.got.bad);
  ASSERT_EQ(o.got.rows.size(), static_cast<size_t>(kN));
  for (int64_t r = 1; r <= kN; ++r) {
    const auto &g = o.got.rows[static_cast<size_t>(r - 1)];
    ASSERT_EQ(g.first, r * 3) << r;
    ASSERT_EQ(g.second, hpsw::row_of(r)) << r;
  }
  EXPECT_TRUE(workdir_gone());
  EXPECT_EQ(static_cast<hp_hdacc_t *>(t->hadoop)->chunk, nullptr) << "the chunk buffer goes with the delivery";
}

TEST_F(Pushed, JobWithoutResultSendsOnlyTheEnd) {
  const Out o = run({1, 1, 0, nullptr}, true);
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(o.got.eod);
  EXPECT_EQ(o.got.count, 0);
  EXPECT_TRUE(workdir_gone());
}

TEST_F(Pushed, FailuresEndWithoutTheEndOfData) {
  struct Case {
    const char *what;
    qv_rc_t job;
    int64_t records;
    size_t extra;
  };
  const Case cases[] = {
      {"the job fails", static_cast<qv_rc_t>(0x803FC009), 5, 0},
      {"the result ends inside a record", 0, 5, 7},
  };
  for (const Case &c : cases) {
    const std::string file = result(c.records, c.extra);
    (void)hshdfsremove(conn, u"/work/job1/out", 0);
    const Out o = run({1, 1, c.job, file.c_str()}, false);
    EXPECT_EQ(static_cast<uint32_t>(o.status), 0x800003B2u) << c.what;
    EXPECT_FALSE(o.got.eod) << c.what;
  }
}

}  // namespace
