// The table phase against a real supervisor and data server, run as a user would: tables made and changed
// through SQL in a domain with the BACKUP attribute; a full backup of three tables (their table-of-contents
// lines), an incremental one after some rows were updated and one deleted that holds exactly the updated rows,
// an unchanged table that gets NOTE 4 and no section, and -inc on a table never backed up (WARNING 1, exit 1);
// a write failure in the second table's section, after which the header counts the one section before it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "bk.h"
#include "dasample.h"
#include "hslocalops.h"
#include "kxql.h"

int bkmain(int argc, char **argv);

namespace {

class BkTables : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ns_->backup("DOM2");
    // The rows come from a plain table; the backup tables are made from it through SQL.
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 6, 2);
    std::vector<std::string> rows;
    for (int32_t i = 0; i < 1000; ++i) {
      std::string r(14, ' ');
      const double id = i;
      std::memcpy(&r[0], &id, 8);
      char t[8];
      std::snprintf(t, sizeof t, "%06d", i);
      std::memcpy(&r[8], t, 6);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "SRC", cols, rows, "opadm"));
    // An ACL table of the domain: a table whose files bear a name beginning with ".", as only the server's
    // ACL store makes them.
    ASSERT_NO_FATAL_FAILURE(hpdom::mktable(*dir_ + "/d2", "ACLT", false, "opadm"));
    for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2")) {
      const std::string n = e.path().filename().string();
      if (n.rfind("aclt.", 0) == 0) std::filesystem::rename(e.path(), e.path().parent_path() / ("." + n));
    }
  }
  struct Result {
    int code = -1;
    std::string out;
  };
  // Runs the program with its wall clock `ahead` hours ahead of the server's (the time zone of the child set so):
  // stamps the server gives rows now lie that far behind the backup's own date-time, as when a backup runs
  // hours after the changes.
  static Result backup(const std::string &file, const std::vector<std::string> &more, int ahead = 0) {
    const std::string out = file + ".out";
    const std::string prog = hpstest::bindir() + "/vornbkup";
    std::vector<std::string> args = {prog, "-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()),
                                     "-u", "opadm", "-p", "Opadm123", "-f", file};
    args.insert(args.end(), more.begin(), more.end());
    const time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    const long off = lt.tm_gmtoff + 3600L * ahead;
    char tz[64];
    std::snprintf(tz, sizeof tz, "<VBK>%c%02ld:%02ld:%02ld", off > 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) / 60) % 60, std::labs(off) % 60);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("TZ", tz, 1);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(o, 2);
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      execv(prog.c_str(), argv.data());
      _exit(127);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    std::filesystem::remove(out);
    return r;
  }
  // Runs the program's main sequence (a full backup) in a child of the test with the local file writes counted
  // and, when `nth` > 0, the nth of them failing with EIO. *writes (when given) gets the number of writes counted.
  static Result backupfailing(const std::string &file, int64_t nth, int64_t *writes = nullptr) {
    const std::string out = file + ".out", count = file + ".count";
    std::vector<std::string> args = {"vornbkup", "-full", "-d", "DOM2", "-h", "127.0.0.1", "-s",
                                     std::to_string(nsport()), "-u", "opadm", "-p", "Opadm123", "-f", file};
    const pid_t pid = fork();
    if (pid == 0) {
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(o, 2);
      if (nth > 0)
        hsfailwrites(nth);
      else
        hsfaultwrites(INT64_MAX);  // counts only
      std::vector<char *> argv;
      for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      const int code = bkmain(static_cast<int>(args.size()), argv.data());
      std::fflush(stdout);
      std::ofstream(count) << hsfaultcount();
      _exit(code);
    }
    Result r;
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    r.out = ss.str();
    std::filesystem::remove(out);
    if (writes != nullptr) {
      *writes = -1;
      std::ifstream(count) >> *writes;
    }
    std::filesystem::remove(count);
    return r;
  }
  static int completed(const std::string &out) {
    int n = 0;
    for (size_t at = out.find("' completed full backup of "); at != std::string::npos;
         at = out.find("' completed full backup of ", at + 1))
      ++n;
    return n;
  }
  static std::string said() {
    char *m = nullptr;
    const int32_t n = kxqlgmsg(&m);
    return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  }
  static std::string constr() {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='opadm' PASSWORD='Opadm123' DBQ='dom2'";
  }
  // Runs statements on one connection; the first failure's message, or "".
  static std::string sql(const std::vector<std::string> &stmts) {
    kxqlcontok_t *t = nullptr;
    if (kxqlconnect(constr().c_str(), &t) != 0) return "connect: " + said();
    std::string err;
    for (const std::string &s : stmts) {
      int32_t actions = 0;
      kxqlstmttok_t *st = nullptr;
      if (kxqlperform(t, s.c_str(), -1, &actions, &st) < 0) {
        err = s + ": " + said();
        break;
      }
      if (st != nullptr) (void)kxqlfreestok(st);
    }
    (void)kxqldisconnect(t);
    return err;
  }
  // The files of one run in `dir`: the backup file and the table-of-contents file.
  static void files(const std::string &dir, std::string *bk, std::string *toc) {
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
      const std::string n = e.path().string();
      if (n.find("_BK_") != std::string::npos) *bk = n;
      if (n.find("_TC_") != std::string::npos) *toc = n;
    }
  }
  static std::vector<std::string> lines(const std::string &path) {
    std::ifstream in(path);
    std::vector<std::string> v;
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  // The sections of a backup file: table name -> its section and rows.
  struct Sect {
    bk_section_t s;
    std::vector<std::string> rows;
  };
  static std::map<std::string, Sect> read(const std::string &path, int32_t *ntables) {
    std::map<std::string, Sect> m;
    const std::filesystem::path fp(path);
    const std::string fname = fp.filename().string();
    bk_file_t f;
    EXPECT_EQ(bkopenfile(fname.substr(0, fname.find('.')), fp.parent_path().string(), 0, false, &f), 0) << path;
    if (f.fd == nullptr) return m;
    bk_hdr_t h;
    EXPECT_EQ(ReadHDR(&f, &h, "", path.c_str()), 0);
    *ntables = h.ntables;
    int64_t pos = h.firstent;
    for (int32_t i = 0; i < h.ntables; ++i) {
      Sect x;
      EXPECT_EQ(bkreadsect(&f, pos, &x.s), 0);
      bk_rowreader_t r;
      EXPECT_EQ(bkrowsopen(&r, &f, &x.s), 0);
      const uint8_t *p = nullptr;
      int64_t n = 0;
      while (bkrowsnext(&r, &p, &n) == 0 && n > 0)
        for (int64_t k = 0; k < n; ++k)
          x.rows.emplace_back(reinterpret_cast<const char *>(p) + k * x.s.ent.rowlen, static_cast<size_t>(x.s.ent.rowlen));
      pos = x.s.ent.next;
      m[std::string(x.s.ent.name, static_cast<size_t>(x.s.ent.namelen))] = std::move(x);
    }
    bkclosefile(&f, false);
    return m;
  }
  static double num(const std::string &row, int32_t off) {
    double d;
    std::memcpy(&d, row.data() + off, 8);
    return d;
  }
};

TEST_F(BkTables, FullThenIncrementalThenUnchanged) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_EQ(sql({"create table t1 as select * from src", "create table t2 as select * from src where id < 100",
                 "create table t3 as select * from src where id < 10", "drop table src"}),
            "");

  // -inc before any full backup: every table gets WARNING 1 and the run ends with exit code 1.
  const std::string d0 = *dir_ + "/bk0", d1 = *dir_ + "/bk1", d2 = *dir_ + "/bk2", d3 = *dir_ + "/bk3";
  for (const std::string &d : {d0, d1, d2, d3}) std::filesystem::create_directories(d);
  Result r = backup(d0 + "/b", {"-inc", "T1"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING:  Table 'T1' CANNOT BE BACKED UP, -inc mode and no full backup\n"), std::string::npos)
      << r.out;

  // The full backup runs an hour "later": its cut-off for the next run is the time the rows were made.
  r = backup(d1 + "/b", {"-a"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char *t : {"T1", "T2", "T3"})
    EXPECT_NE(r.out.find(std::string("NOTE:     Table '") + t + "' starting full backup\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T1' completed full backup of 1000 rows\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     3 tables were fully backed up\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     ACL File '.aclt.mdf.0.0.0.vorn9' backed up\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     ACL File '.aclt.dpf."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     2 ACL files were backed up\n"), std::string::npos) << r.out;
  std::string bk, toc;
  files(d1, &bk, &toc);
  ASSERT_FALSE(bk.empty());
  std::vector<std::string> tl = lines(toc);
  ASSERT_EQ(tl.size(), 4u);
  // The ACL line comes first; the tables come in the directory's order.
  EXPECT_EQ(tl[0].substr(0, 32), "ACLs" + std::string(28, ' '));
  EXPECT_EQ(tl[0].substr(250, 28), "       0         0F       0F");
  tl.erase(tl.begin());
  std::sort(tl.begin(), tl.end());
  const std::string fname = std::filesystem::path(bk).filename().string(), bkname = fname.substr(0, fname.find('.'));
  for (const std::string &l : tl) {
    // Name, file, date, sequence, rows, kind, index count and the mark, each in its fixed width.
    ASSERT_EQ(l.size(), 32u + 200 + 18 + 8 + 10 + 1 + 8 + 1) << l;
    EXPECT_EQ(l.substr(32, 200), bkname + std::string(200 - bkname.size(), ' ')) << l;
    EXPECT_EQ(l.substr(241, 1), ":") << l;
    EXPECT_EQ(l.substr(250, 8), "       1") << l;
    EXPECT_EQ(l.substr(268, 1), "F") << l;
    EXPECT_EQ(l.substr(269, 9), "       0F") << l;
  }
  EXPECT_EQ(tl[0].substr(0, 32), "T1" + std::string(30, ' '));
  EXPECT_EQ(tl[0].substr(258, 10), "      1000");
  EXPECT_EQ(tl[1].substr(0, 32), "T2" + std::string(30, ' '));
  EXPECT_EQ(tl[1].substr(258, 10), "       100");
  EXPECT_EQ(tl[2].substr(258, 10), "        10");
  int32_t n = 0;
  std::map<std::string, Sect> m = read(bk, &n);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(m.count(".ACLT"), 0u);
  ASSERT_EQ(m.count("T2"), 1u);
  EXPECT_EQ(m["T2"].rows.size(), 100u);
  EXPECT_EQ(m["T2"].s.ent.full, 1);
  EXPECT_GE(m["T2"].s.ent.bk1, 0);

  // 1 % of T1's rows updated and one (0.1 %) deleted; T2 and T3 unchanged. The changes are stamped after the
  // full backup's start.
  sleep(1);
  ASSERT_EQ(sql({"update t1 set s = 'CHANGE' where id < 10", "delete from t1 where id = 500"}), "");
  r = backup(d2 + "/b", {}, 2);
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T1' starting incremental backup\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T1' completed incremental backup of 10 rows\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T2' has no incremental changes, no backup done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     2 tables did not require an incremental backup\n"), std::string::npos) << r.out;
  bk.clear();
  toc.clear();
  files(d2, &bk, &toc);
  tl = lines(toc);
  ASSERT_EQ(tl.size(), 1u);
  EXPECT_EQ(tl[0].substr(0, 32), "T1" + std::string(30, ' '));
  EXPECT_EQ(tl[0].substr(250, 8), "       2");
  EXPECT_EQ(tl[0].substr(258, 10), "        10");
  EXPECT_EQ(tl[0].substr(268, 1), "I");
  m = read(bk, &n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(m.count("T1"), 1u);
  const Sect &s1 = m["T1"];
  EXPECT_EQ(s1.s.ent.full, 0);
  // Exactly the updated rows. The server's select does not deliver rows it has deleted, so the deletion
  // itself is not in the section.
  ASSERT_EQ(s1.rows.size(), 10u);
  int changed = 0;
  for (const std::string &row : s1.rows) changed += row.compare(8, 6, "CHANGE") == 0 && num(row, 0) < 10;
  EXPECT_EQ(changed, 10);

  // Nothing changed since: every table gets NOTE 4, the file holds no section.
  r = backup(d3 + "/b", {"-inc"}, 3);
  ASSERT_EQ(r.code, 0) << r.out;
  for (const char *t : {"T1", "T2", "T3"})
    EXPECT_NE(r.out.find(std::string("NOTE:     Table '") + t + "' has no incremental changes, no backup done\n"),
              std::string::npos)
        << r.out;
  bk.clear();
  toc.clear();
  files(d3, &bk, &toc);
  EXPECT_TRUE(lines(toc).empty());
  m = read(bk, &n);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(kxqlterm(), 0);
}

// A write of the backup file that fails in the second table's section stops the run with exit code 2: the
// file is cut back to the first section, which reads back whole, the header counts that one section, and the
// table-of-contents file holds its line only.
TEST_F(BkTables, AWriteFailureInTheSecondTableLeavesOneSection) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_EQ(sql({"create table t1 as select * from src", "create table t2 as select * from src where id < 100",
                 "create table t3 as select * from src where id < 10", "drop table src"}),
            "");
  // A run without a failure counts its writes; the first write after a completed section is then found by
  // bisection (the number of sections completed before the failing write grows with its number).
  int64_t total = 0;
  Result r = backupfailing(*dir_ + "/c0", 0, &total);
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(completed(r.out), 3) << r.out;
  ASSERT_GT(total, 3);
  int64_t lo = 1, hi = total;  // completed(lo) == 0 is checked below; completed(hi) >= 1
  int runs = 0;
  auto at = [&](int64_t nth) {
    const std::string d = *dir_ + "/w" + std::to_string(nth);
    std::filesystem::create_directories(d);
    Result x = backupfailing(d + "/b", nth);
    ++runs;
    return std::make_pair(d, x);
  };
  auto first = at(lo);
  ASSERT_EQ(first.second.code, 2) << first.second.out;
  ASSERT_EQ(completed(first.second.out), 0) << first.second.out;
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (completed(at(mid).second.out) >= 1)
      hi = mid;
    else
      lo = mid;
  }
  auto [d, fail] = at(hi);
  EXPECT_EQ(fail.code, 2) << fail.out;
  EXPECT_EQ(completed(fail.out), 1) << fail.out;
  EXPECT_NE(fail.out.find("\nVornbkup Stopped due to unrecoverable error\n"), std::string::npos) << fail.out;
  std::string bk, toc;
  files(d, &bk, &toc);
  ASSERT_FALSE(bk.empty());
  const std::vector<std::string> tl = lines(toc);
  ASSERT_EQ(tl.size(), 1u);
  int32_t n = -1;
  std::map<std::string, Sect> m = read(bk, &n);
  EXPECT_EQ(n, 1);
  ASSERT_EQ(m.size(), 1u);
  const std::string name = m.begin()->first;
  EXPECT_EQ(tl[0].substr(0, 32), name + std::string(32 - name.size(), ' '));
  const size_t want = name == "T1" ? 1000 : (name == "T2" ? 100 : 10);
  EXPECT_EQ(m.begin()->second.rows.size(), want);
  EXPECT_NE(fail.out.find("NOTE:     Table '" + name + "' completed full backup of " + std::to_string(want) + " rows\n"),
            std::string::npos)
      << fail.out;
  EXPECT_LT(runs, 20);
  EXPECT_EQ(kxqlterm(), 0);
}

}  // namespace
