// The table restore against a real supervisor and data server, run as a user would: tables made and changed
// through SQL in a domain with the BACKUP attribute, a full backup and two incremental ones taken by the
// backup program, the tables dropped, and the series restored by the restore program; every row (with its
// row number and deleted flag) and the index lookups compared with the source. Then the refusals: a section
// applied twice, a table changed between two restores, a full restore onto an existing table, a name found in
// no backup file, and a block that does not expand to its rows after rows were applied.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "rschild.h"
#include "bk.h"
#include "dasample.h"
#include "kxql.h"
#include "rs.h"

namespace {

class RsTables : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ns_->backup("DOM2");
    std::vector<da_namestr_t> cols(3);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "K", DA_VT_NUM, 8, 8, 2);
    dasample::column(cols[2], "S", DA_VT_CHAR, 16, 6, 3);
    std::vector<std::string> rows;
    for (int32_t i = 0; i < 200000; ++i) {
      std::string r(22, ' ');
      const double id = i, k = i % 1000;
      std::memcpy(&r[0], &id, 8);
      std::memcpy(&r[8], &k, 8);
      char t[8];
      std::snprintf(t, sizeof t, "%06d", i);
      std::memcpy(&r[16], t, 6);
      rows.push_back(r);
    }
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "SRC", cols, rows, "opadm"));
  }
  using Result = rs_result_t;
  // Runs a program with its wall clock `ahead` hours ahead of the server's: a backup's cut-off for the next
  // one (an hour before its own date-time) then lies at the time it was taken.
  static Result run(const std::string &name, const std::vector<std::string> &args, int ahead = 0) {
    std::vector<std::string> all = {"-d", "DOM2", "-h", "127.0.0.1", "-s", std::to_string(nsport()),
                                    "-u", "opadm", "-p", "Opadm123"};
    all.insert(all.end(), args.begin(), args.end());
    const time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    const long off = lt.tm_gmtoff + 3600L * ahead;
    char tz[64];
    std::snprintf(tz, sizeof tz, "<VBK>%c%02ld:%02ld:%02ld", off > 0 ? '-' : '+', std::labs(off) / 3600,
                  (std::labs(off) / 60) % 60, std::labs(off) % 60);
    return rschild(hpstest::bindir() + "/" + name, all, *dir_ + "/run.out", tz);
  }
  static std::string said() {
    char *m = nullptr;
    const int32_t n = kxqlgmsg(&m);
    return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  }
  static kxqlcontok_t *connect() {
    kxqlcontok_t *t = nullptr;
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='opadm' PASSWORD='Opadm123' DBQ='dom2'";
    EXPECT_EQ(kxqlconnect(c.c_str(), &t), 0) << said();
    return t;
  }
  // Runs statements on one connection; the first failure's message, or "".
  static std::string sql(const std::vector<std::string> &stmts) {
    kxqlcontok_t *t = connect();
    if (t == nullptr) return "connect";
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
  // The rows a query returns, each as its bytes, and the column descriptions (name, label, formats).
  static std::vector<std::string> rows(const std::string &q, std::string *cols = nullptr) {
    std::vector<std::string> v;
    kxqlcontok_t *t = connect();
    if (t == nullptr) return v;
    int32_t actions = 0;
    kxqlstmttok_t *st = nullptr;
    if (kxqlperform(t, q.c_str(), -1, &actions, &st) < 0 || st == nullptr) {
      ADD_FAILURE() << q << ": " << said();
      (void)kxqldisconnect(t);
      return v;
    }
    if (cols != nullptr) {
      int32_t n = 0;
      kxqlcol_t *c = nullptr;
      cols->clear();
      if (kxqlcolinfo(st, &n, &c) == 0)
        for (int32_t i = 0; i < n; ++i) {
          auto text = [](const char *p, int32_t l) { return p != nullptr && l > 0 ? std::string(p, l) : std::string(); };
          *cols += text(c[i].name, c[i].namelen) + "|" + text(c[i].label, c[i].labellen) + "|" +
                   text(c[i].format, 8) + std::to_string(c[i].formatw) + "." + std::to_string(c[i].formatd) + "|" +
                   text(c[i].informat, 8) + std::to_string(c[i].informatw) + "." + std::to_string(c[i].informatd) +
                   "|" + std::to_string(c[i].type) + std::to_string(c[i].size) + "\n";
        }
    }
    for (;;) {
      void *row = nullptr;
      int32_t len = 0;
      if (kxqlfetch(st, &row, &len) != 0 || row == nullptr) break;
      v.emplace_back(static_cast<const char *>(row), static_cast<size_t>(len));
    }
    (void)kxqlfreestok(st);
    (void)kxqldisconnect(t);
    return v;
  }
  static std::string count(const std::string &q) {
    const std::vector<std::string> r = rows(q);
    if (r.size() != 1 || r[0].size() < 8) return "?";
    double d;
    std::memcpy(&d, r[0].data(), 8);
    return std::to_string(static_cast<int64_t>(d));
  }
  // Rows appended to BIG: ids from `base`, their K and S as the source rows' of the same offset.
  static std::vector<std::string> inserts(int base, int n) {
    std::vector<std::string> v;
    for (int i = 0; i < n; ++i) {
      char t[160];
      std::snprintf(t, sizeof t, "insert into big (id, k, s) values (%d, %d, '%06d')", base + i, i % 1000, i);
      v.push_back(t);
    }
    return v;
  }
  static std::vector<std::string> backups(const std::string &dir) {
    std::vector<std::string> v;
    for (const auto &e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().find("_BK_") != std::string::npos) v.push_back(e.path().string());
    std::sort(v.begin(), v.end());
    return v;
  }
  // The header, the first section and the rows of the first block of the one backup file in `d`.
  static void firstsection(const std::string &d, bk_hdr_t *h, bk_section_t *s, std::vector<std::string> *rows) {
    const std::vector<std::string> files = backups(d);
    ASSERT_EQ(files.size(), 1u);
    const std::string fname = std::filesystem::path(files[0]).filename().string();
    bk_file_t in;
    ASSERT_EQ(bkopenfile(fname.substr(0, fname.find('.')), d, 0, false, &in), 0);
    ASSERT_EQ(ReadHDR(&in, h, "", files[0].c_str()), 0);
    ASSERT_EQ(bkreadsect(&in, h->firstent, s), 0);
    bk_rowreader_t rr;
    ASSERT_EQ(bkrowsopen(&rr, &in, s), 0);
    const uint8_t *p = nullptr;
    int64_t n = 0;
    ASSERT_EQ(bkrowsnext(&rr, &p, &n), 0);
    for (int64_t i = 0; i < n; ++i)
      rows->emplace_back(reinterpret_cast<const char *>(p) + i * s->ent.rowlen, static_cast<size_t>(s->ent.rowlen));
    bkclosefile(&in, false);
  }
  // Writes the backup file `name` in `d`: a header a second after `h` and the one section `x` with `rows`.
  static void writesection(const std::string &d, const char *name, bk_section_t x, const bk_hdr_t &h,
                           const std::vector<std::string> &rows) {
    bk_file_t out;
    ASSERT_EQ(bkopenfile(name, d, 0, true, &out), 0);
    int64_t pos = out.datastart();
    bk_hdr_t nh{};
    ASSERT_EQ(bkwrite(&out, &nh, sizeof nh, &pos), 0);
    const int64_t first = pos;
    bk_blockwriter_t w;
    ASSERT_EQ(bkblkinit(&w, &out, &pos, x.ent.rowlen), 0);
    x.ent.rowsperblk = w.rowsperblk;
    ASSERT_EQ(bkwritehead(&out, &x, &pos), 0);
    for (const std::string &row : rows) ASSERT_EQ(bkblkadd(&w, row.data()), 0);
    ASSERT_EQ(bkblkflush(&w), 0);
    x.ent.rows = w.rows;
    ASSERT_EQ(bkwriteend(&out, &x, pos), 0);
    nh.magic = BK_MAGIC;
    nh.version = BK_VERSION;
    nh.ntables = 1;
    nh.datetime = h.datetime + 1;
    std::memcpy(nh.systype, BK_SYSTYPE, 8);
    nh.firstent = first;
    int64_t at = out.datastart();
    ASSERT_EQ(bkwrite(&out, &nh, sizeof nh, &at), 0);
    bkclosefile(&out, false);
  }
  static size_t occurs(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // What the tests compare: every row with its hidden columns, the column descriptions, index lookups.
  struct State {
    std::vector<std::string> big, t2, t3;
    std::string cols2;
    std::vector<std::string> lookups;
    bool operator==(const State &o) const {
      return big == o.big && t2 == o.t2 && t3 == o.t3 && cols2 == o.cols2 && lookups == o.lookups;
    }
  };
  static State state() {
    State s;
    s.big = rows("select * from big");
    s.t2 = rows("select * from t2", &s.cols2);
    s.t3 = rows("select * from t3");
    for (const char *q : {"select count(*) from big where k = 7", "select count(*) from big where k = 5007",
                          "select count(*) from big where id = 123", "select count(*) from big where id = 1000005",
                          "select count(*) from big where k between 100 and 120", "select count(*) from big where id = 5"})
      s.lookups.push_back(count(q));
    return s;
  }
};

TEST_F(RsTables, SeriesRestoredInStampOrderAndRefusals) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_EQ(sql({"create table big as select * from src", "create index k on big (k)",
                 "create unique index id on big (id)", "delete from big where mod(id, 97) = 5",
                 "create table t2 (a num label='it''s a \"q\"' informat=best., b char(4) format=$char4. label='b')",
                 "insert into t2 (a, b) values (1, 'x')", "insert into t2 (a, b) values (2, 'y')",
                 "create table t3 as select * from src where id < 10", "drop table src"}),
            "");
  const std::string d = *dir_ + "/series";
  std::filesystem::create_directories(d);
  Result r = run("vornbkup", {"-f", d + "/b"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  sleep(1);
  ASSERT_EQ(sql({"update big set s = 'CHG1' where id < 50", "update t3 set s = 'T3CHG' where id = 4"}), "");
  ASSERT_EQ(sql(inserts(1000000, 100)), "");
  r = run("vornbkup", {"-f", d + "/b"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  sleep(1);
  ASSERT_EQ(sql({"update big set k = k + 5000, s = 'CHG2' where id between 1000 and 1100",
                 "update t3 set s = 'T3CHG2' where id = 6"}),
            "");
  ASSERT_EQ(sql(inserts(2000000, 10)), "");
  r = run("vornbkup", {"-f", d + "/b"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> files = backups(d);
  ASSERT_EQ(files.size(), 3u);

  const State before = state();
  ASSERT_EQ(before.big.size(), 200000u - 2062u + 110u);
  ASSERT_EQ(before.lookups[0], "199");
  ASSERT_EQ(sql({"drop table big", "drop table t2", "drop table t3"}), "");

  r = run("vornrstr", {"-e", d + "/b"});
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     3 full table restores were done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     4 incremental table restores were done\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'BIG' created with 2 indexes\n"), std::string::npos) << r.out;
  // The full backup first, then the incremental ones in stamp order.
  const size_t f0 = r.out.find(std::filesystem::path(files[0]).filename().string().substr(0, 21));
  EXPECT_LT(r.out.find("starting full restore"), r.out.find("starting incremental restore")) << r.out;
  EXPECT_NE(f0, std::string::npos);
  const State after = state();
  EXPECT_EQ(after.big.size(), before.big.size());
  EXPECT_TRUE(after.big == before.big);
  EXPECT_EQ(after.t2, before.t2);
  EXPECT_EQ(after.cols2, before.cols2);
  EXPECT_EQ(after.t3, before.t3);
  EXPECT_EQ(after.lookups, before.lookups);

  // The first incremental backup again: its sections are refused with WARNING 13.
  r = run("vornrstr", {"-f", files[1]});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING:  Table 'BIG' CANNOT BE RESTORED, incorrect restore sequence."), std::string::npos)
      << r.out;
  // The full backup onto the tables there: WARNING 8 for each, nothing touched.
  r = run("vornrstr", {"-f", files[0], "T3", "NOSUCH"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING:  Table 'T3' CANNOT BE RESTORED, full restore and table exists\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(occurs(r.out, "WARNING:  Table 'NOSUCH' CANNOT BE RESTORED, not found on any backup file\n"), 1u) << r.out;
  EXPECT_EQ(r.out.find("'BIG'"), std::string::npos) << r.out;
  EXPECT_TRUE(state() == after);

  // A table changed between two restores: the second incremental section is refused with WARNING 14.
  ASSERT_EQ(sql({"drop table t3"}), "");
  r = run("vornrstr", {"-f", files[0], "T3"});
  ASSERT_EQ(r.code, 0) << r.out;
  r = run("vornrstr", {"-f", files[1], "T3"});
  ASSERT_EQ(r.code, 0) << r.out;
  ASSERT_EQ(sql({"update t3 set s = 'LATER' where id = 1"}), "");
  r = run("vornrstr", {"-f", files[2], "T3"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("WARNING:  Table 'T3' CANNOT BE RESTORED, modified between restores."), std::string::npos)
      << r.out;
  EXPECT_EQ(kxqlterm(), 0);
}

// A block that does not expand to its rows, after a first block was applied: the table is partly restored,
// WARNING 10, and the run ends (WARNING 18, exit code 2). A row of 32 KB makes a block of about 2,000 rows.
TEST_F(RsTables, BlockOfWrongSizeAfterRowsEndsTheRun) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_EQ(sql({"create table wide (id num, s char(32000))"}), "");
  std::vector<std::string> ins;
  for (int i = 0; i < 2200; ++i) ins.push_back("insert into wide (id, s) values (" + std::to_string(i) + ", 'w')");
  ASSERT_EQ(sql(ins), "");
  const std::string d = *dir_ + "/wide";
  std::filesystem::create_directories(d);
  Result r = run("vornbkup", {"-f", d + "/w", "WIDE"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> files = backups(d);
  ASSERT_EQ(files.size(), 1u);
  ASSERT_EQ(sql({"drop table wide"}), "");

  // The second block's length made one byte shorter: its bytes expand to fewer than its rows.
  const std::filesystem::path fp(files[0]);
  const std::string fname = fp.filename().string();
  bk_file_t f;
  ASSERT_EQ(bkopenfile(fname.substr(0, fname.find('.')), d, 0, false, &f), 0);
  bk_hdr_t h;
  ASSERT_EQ(ReadHDR(&f, &h, "", files[0].c_str()), 0);
  bk_section_t s;
  ASSERT_EQ(bkreadsect(&f, h.firstent, &s), 0);
  ASSERT_GT(s.rows(), s.ent.rowsperblk);
  int64_t at = s.ent.rowpos;
  int32_t l1 = 0, l2 = 0;
  ASSERT_EQ(bkread(&f, &l1, 4, &at), 0);
  const int64_t second = s.ent.rowpos + 4 + (l1 < 0 ? -static_cast<int64_t>(l1) : l1);
  at = second;
  ASSERT_EQ(bkread(&f, &l2, 4, &at), 0);
  const int64_t start = f.datastart();
  bkclosefile(&f, false);
  // The file's bytes lie at their positions: the header's magic at the data start.
  std::fstream raw(files[0], std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(raw.good());
  int32_t check = 0;
  raw.seekg(start);
  raw.read(reinterpret_cast<char *>(&check), 4);
  ASSERT_EQ(check, BK_MAGIC);
  raw.seekg(second);
  raw.read(reinterpret_cast<char *>(&check), 4);
  ASSERT_EQ(check, l2);
  const int32_t shorter = l2 < 0 ? l2 + 1 : l2 - 1;
  raw.seekp(second);
  raw.write(reinterpret_cast<const char *>(&shorter), 4);
  raw.close();

  r = run("vornrstr", {"-f", files[0]});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_NE(r.out.find("ERROR:    internal error uncompressing backup file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING:  Table 'WIDE' PARTIALLY RESTORED and is INCONSISTENT."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("WARNING:  VORN Restore TERMINATED due to unrecoverable error."), std::string::npos) << r.out;
  EXPECT_EQ(kxqlterm(), 0);
}

// An incremental section written by hand onto a table the backup program backed up fully: a row deleted
// (the keys of the row as the table holds it leave both indexes, not those of the section's image), rows above the row count in descending order (the
// first leaves filler rows, the second overwrites one and takes its keys at its own number), a row appended
// deleted; the filler row no stretch overwrote is deleted, so it never reads as a row.
TEST_F(RsTables, DeletesAndDescendingAppendsOfACraftedSection) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  std::vector<std::string> make = {"create table t4 (id num, k num, s char(6))", "create index k on t4 (k)",
                                   "create unique index id on t4 (id)"};
  for (int i = 1; i <= 10; ++i)
    make.push_back("insert into t4 (id, k, s) values (" + std::to_string(i) + ", " + std::to_string(i % 3) + ", 'r" +
                   std::to_string(i) + "')");
  ASSERT_EQ(sql(make), "");
  const std::string d = *dir_ + "/crafted";
  std::filesystem::create_directories(d);
  Result r = run("vornbkup", {"-f", d + "/f", "T4"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  bk_hdr_t h;
  bk_section_t s;
  std::vector<std::string> src;
  ASSERT_NO_FATAL_FAILURE(firstsection(d, &h, &s, &src));
  ASSERT_EQ(src.size(), 10u);
  const int32_t numoff = s.cols[static_cast<size_t>(s.ent.bk3)].offset,
                deloff = s.cols[static_cast<size_t>(s.ent.bk2)].offset;
  // A row of the section: the image of source row 1 with another id, key, row number and deleted flag.
  auto row = [&](double id, double k, double num, bool del) {
    std::string x = src[0];
    std::memcpy(&x[0], &id, 8);
    std::memcpy(&x[8], &k, 8);
    std::memcpy(&x[static_cast<size_t>(numoff)], &num, 8);
    x[static_cast<size_t>(deloff)] = del ? 1 : 0;
    return x;
  };
  std::vector<std::string> inc = {src[2], row(103, 7, 13, false), row(102, 7, 12, false), row(105, 8, 15, true)};
  // Row 3 deleted, its image holding another key than the table's row (changed after that backup): the
  // table's key is the one that must leave the index.
  inc[0][static_cast<size_t>(deloff)] = 1;
  const double stale = 99;
  std::memcpy(&inc[0][0], &stale, 8);
  std::memcpy(&inc[0][8], &stale, 8);

  bk_section_t x;
  x.ent = s.ent;
  x.cols = s.cols;
  x.ent.full = 0;
  x.ent.nidx = 0;
  x.ent.incseq = 2;
  x.ent.count = s.ent.count + 1;
  ASSERT_NO_FATAL_FAILURE(writesection(d, "crafted", x, h, inc));

  r = run("vornrstr", {"-f", d + "/crafted.0.0.0.vorn9"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T4' restored: 3 inserts, 2 deletes, 0 updates\n"), std::string::npos) << r.out;
  EXPECT_EQ(count("select count(*) from t4"), "11");
  EXPECT_EQ(count("select count(*) from t4 where id = 3"), "0");
  EXPECT_EQ(count("select count(*) from t4 where k = 0"), "2");  // 6 and 9; 3 is gone
  EXPECT_EQ(count("select count(*) from t4 where k = 99"), "0");
  EXPECT_EQ(count("select count(*) from t4 where k = 7"), "2");
  EXPECT_EQ(count("select count(*) from t4 where id = 102"), "1");
  EXPECT_EQ(count("select count(*) from t4 where id = 105"), "0");
  EXPECT_EQ(count("select count(*) from t4 where k = 8"), "0");
  EXPECT_EQ(count("select count(*) from t4 where id = 0"), "0");  // no filler row reads as a row
  const std::vector<std::string> all = rows("select * from t4");
  ASSERT_EQ(all.size(), 11u);
  double last = 0;
  std::memcpy(&last, all.back().data() + numoff, 8);
  EXPECT_EQ(last, 13.0);
  // The unique index holds id 3 no more: a new row may take it (a key left behind would refuse it).
  EXPECT_EQ(sql({"insert into t4 (id, k, s) values (3, 0, 'again')"}), "");
  EXPECT_EQ(count("select count(*) from t4 where id = 3"), "1");
  EXPECT_EQ(kxqlterm(), 0);
}

// A full section written by hand: a long stretch whose rows take their keys in one sorted load, with deleted
// rows inside it (appended deleted: their keys never stay in an index) and, above it, rows in descending order
// over a filler row no stretch overwrites. Both indexes answer for every live row and for no other.
TEST_F(RsTables, FullCraftedSectionLoadsItsKeysSorted) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_EQ(sql({"create table t6 (id num, k num, s char(6))", "create index k on t6 (k)",
                 "create unique index id on t6 (id)", "insert into t6 (id, k, s) values (1, 1, 'r1')"}),
            "");
  const std::string d = *dir_ + "/craftfull";
  std::filesystem::create_directories(d);
  Result r = run("vornbkup", {"-f", d + "/f", "T6"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  bk_hdr_t h;
  bk_section_t s;
  std::vector<std::string> src;
  ASSERT_NO_FATAL_FAILURE(firstsection(d, &h, &s, &src));
  ASSERT_NE(s.ent.full, 0);
  ASSERT_EQ(src.size(), 1u);
  const int32_t numoff = s.cols[static_cast<size_t>(s.ent.bk3)].offset,
                deloff = s.cols[static_cast<size_t>(s.ent.bk2)].offset;
  const std::string &model = src[0];
  ASSERT_EQ(sql({"drop table t6"}), "");

  // Row i: id i, k i % 5, row number i.
  constexpr int64_t kLong = 70000;
  auto row = [&](int64_t i, bool del) {
    std::string x = model;
    const double id = static_cast<double>(i), k = static_cast<double>(i % 5), num = static_cast<double>(i);
    std::memcpy(&x[0], &id, 8);
    std::memcpy(&x[8], &k, 8);
    std::memcpy(&x[static_cast<size_t>(numoff)], &num, 8);
    x[static_cast<size_t>(deloff)] = del ? 1 : 0;
    return x;
  };
  std::vector<std::string> full;
  for (int64_t i = 1; i <= kLong; ++i) full.push_back(row(i, i >= 100 && i <= 102));
  full.push_back(row(kLong + 3, false));
  full.push_back(row(kLong + 1, false));
  ASSERT_NO_FATAL_FAILURE(writesection(d, "craftfull", s, h, full));

  r = run("vornrstr", {"-f", d + "/craftfull.0.0.0.vorn9"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T6' restored: 70002 inserts, 3 deletes, 0 updates\n"), std::string::npos)
      << r.out;
  EXPECT_EQ(count("select count(*) from t6"), "69999");
  // k = i % 5 over the live rows: 100, 101 and 102 are gone, 70001 and 70003 are in, 70002 is no row.
  const char *perk[] = {"13999", "14000", "13999", "14001", "14000"};
  for (int k = 0; k < 5; ++k)
    EXPECT_EQ(count("select count(*) from t6 where k = " + std::to_string(k)), perk[k]) << k;
  for (const auto &[id, want] : std::vector<std::pair<int, const char *>>{
           {1, "1"}, {99, "1"}, {100, "0"}, {101, "0"}, {102, "0"}, {103, "1"}, {54321, "1"},
           {70000, "1"}, {70001, "1"}, {70002, "0"}, {70003, "1"}, {0, "0"}})
    EXPECT_EQ(count("select count(*) from t6 where id = " + std::to_string(id)), want) << id;
  // The unique index holds no key of a deleted row: a new row may take its id.
  EXPECT_EQ(sql({"insert into t6 (id, k, s) values (101, 1, 'again')"}), "");
  EXPECT_EQ(count("select count(*) from t6 where id = 101"), "1");
  EXPECT_EQ(kxqlterm(), 0);
}

// ACL files and tables of one backup file: with -a the ACL files there are kept (WARNING 15, exit code 1) and
// the table is still restored; with -aforce they are written again, the connection made anew for the table.
TEST_F(RsTables, AclFilesBesideTables) {
  ASSERT_NE(vs_, nullptr);
  ASSERT_EQ(kxqlinit(), 0);
  ASSERT_NO_FATAL_FAILURE(hpdom::mktable(*dir_ + "/d2", "ACLT", false, "opadm"));
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2")) {
    const std::string n = e.path().filename().string();
    if (n.rfind("aclt.", 0) == 0) std::filesystem::rename(e.path(), e.path().parent_path() / ("." + n));
  }
  const std::string acl = *dir_ + "/d2/.aclt.mdf.0.0.0.vorn9";
  auto content = [&]() {
    std::ifstream in(acl, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  ASSERT_EQ(sql({"create table t5 (id num, s char(3))", "insert into t5 (id, s) values (1, 'a')",
                 "insert into t5 (id, s) values (2, 'b')"}),
            "");
  const std::string d = *dir_ + "/acls";
  std::filesystem::create_directories(d);
  Result r = run("vornbkup", {"-a", "-f", d + "/a", "T5"}, 1);
  ASSERT_EQ(r.code, 0) << r.out;
  const std::vector<std::string> files = backups(d);
  ASSERT_EQ(files.size(), 1u);
  const std::string before = content();
  const std::vector<std::string> rows5 = rows("select * from t5");
  ASSERT_EQ(rows5.size(), 2u);

  ASSERT_EQ(sql({"drop table t5"}), "");
  std::ofstream(acl, std::ios::app) << "changed";
  r = run("vornrstr", {"-a", "-f", files[0], "T5"});
  EXPECT_EQ(r.code, 1) << r.out;
  EXPECT_NE(r.out.find("CANNOT BE RESTORED, file exists and no -aforce\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("NOTE:     Table 'T5' restored: 2 inserts, 0 deletes, 0 updates\n"), std::string::npos) << r.out;
  EXPECT_EQ(content(), before + "changed");
  EXPECT_EQ(rows("select * from t5"), rows5);

  ASSERT_EQ(sql({"drop table t5"}), "");
  r = run("vornrstr", {"-aforce", "-f", files[0], "T5"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_NE(r.out.find("NOTE:     ACL file '.aclt.mdf.0.0.0.vorn9' restored\n"), std::string::npos) << r.out;
  EXPECT_EQ(content(), before);
  EXPECT_EQ(rows("select * from t5"), rows5);
  EXPECT_EQ(r.out.find("Opadm123"), std::string::npos) << r.out;
  EXPECT_EQ(kxqlterm(), 0);
}

}  // namespace
