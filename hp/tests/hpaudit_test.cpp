// Audit records read back from a real pipe: the method, WHERE and SQL texts, control characters in raw
// texts, the PIPE_BUF cut and records of several threads on one pipe.
#include "hpaudit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "acstore.h"
#include "hpgcb.h"
#include "hphdl.h"
#include "hpsql.h"
#include "hsopt.h"
#include "optdef.h"

namespace {

// Reads one record: 2-byte host-order length, then the text; "" at end of data.
std::string readrec(int fd) {
  // read may return fewer bytes than asked, so the length and the text are collected in loops. The
  // fixture keeps the write ends open, so on an empty pipe this waits for data and does not
  // return; call it where a record is due.
  uint16_t len = 0;
  char lb[2];
  size_t got = 0;
  while (got < 2) {
    ssize_t r = read(fd, lb + got, 2 - got);
    if (r <= 0) return "";
    got += static_cast<size_t>(r);
  }
  std::memcpy(&len, lb, 2);
  std::string s(len, '\0');
  got = 0;
  while (got < len) {
    ssize_t r = read(fd, s.data() + got, len - got);
    // A record that breaks off inside its text gives a marker different from the "" of a pipe that
    // ended between records.
    if (r <= 0) return "<short>";
    got += static_cast<size_t>(r);
  }
  return s;
}

// True when the pipe holds nothing and its write end is still open; a closed one reads 0 and gives
// false. If data is waiting, one byte of it is consumed, so a later readrec would be out of step.
bool pipeempty(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
  char c;
  ssize_t r = read(fd, &c, 1);
  fcntl(fd, F_SETFL, fl);
  return r < 0 && errno == EAGAIN;
}

// Drops the date-time field (the fourth) of a method or WHERE text: "_AUD_ 2 N <time> rest" -> "_AUD_ 2 N rest".
std::string nodate(const std::string &s) {
  size_t p = 0;
  // Three spaces lead past "_AUD_", the record type and the field count, leaving p on the first
  // digit of the time.
  for (int i = 0; i < 3; i++) p = s.find(' ', p) + 1;
  size_t q = s.find(' ', p);
  EXPECT_NE(q, std::string::npos);
  for (size_t i = p; i < q; i++) EXPECT_TRUE(isdigit(static_cast<unsigned char>(s[i]))) << s;
  return s.substr(0, p) + s.substr(q + 1);
}

// Builds a token from blank-padded eight-character names. A null group appears as _NONE_ in the
// records expected below.
hp_usertok_t tok(const char *user, const char *group) {
  hp_usertok_t t;
  EXPECT_EQ(hptokmake(user, group, &t), 0);
  return t;
}

// One real pipe for method and WHERE records and another for SQL records, so a test can also check
// that a record did not go to the wrong one.
struct AuditTest : ::testing::Test {
  HPDGCB *gcb = nullptr;
  int fds[2] = {-1, -1}, sfds[2] = {-1, -1};
  hp_yhehdl_t lib{};
  char path[16] = "/data/lib";
  std::vector<char> opts;

  void SetUp() override {
    gcb = hpgcbnew();
    ASSERT_NE(gcb, nullptr);
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(pipe(sfds), 0);
    gcb->auditpipe = fds[1];
    gcb->sqlauditpipe = sfds[1];
    hpaudinit(gcb);
    std::memcpy(lib.libref, "MYLIB   ", 8);
    // metapath points into the fixture's own array; its length, 9, is the number printed before
    // /data/lib in the records.
    lib.metapath = path;
    lib.metapathlen = static_cast<int32_t>(std::strlen(path));
    lib.gcb = gcb;
  }
  void TearDown() override {
    // The table lives in opts, so it is detached before hpaudinit runs again and before opts is
    // destroyed with the fixture.
    gcb->opttab = nullptr;
    hpaudinit(gcb);  // back to the defaults for the next test
    // Closed through the fixture's own copies, because a test may have set gcb->auditpipe to 0.
    for (int fd : {fds[0], fds[1], sfds[0], sfds[1]}) close(fd);
    hpgcbfree(gcb);
  }
  // An option table holding SQLAUDLEN and WHAUDLEN, given to hpaudinit.
  void setlens(int32_t sql, int32_t wh) {
    // The vector owns the table's storage and must outlive its use through gcb->opttab. The block
    // is sized and zeroed, then laid out, then given defaults, and only then are the two lengths
    // put in.
    opts.assign(optblksz(), 0);
    auto *t = reinterpret_cast<hs_opttab_t *>(opts.data());
    ASSERT_EQ(optlayout(t), 0);
    ASSERT_EQ(optdefi(t), 0);
    ASSERT_EQ(hsoptput(t, "SQLAUDLEN", &sql, 4), 0);
    ASSERT_EQ(hsoptput(t, "WHAUDLEN", &wh, 4), 0);
    gcb->opttab = t;
    hpaudinit(gcb);
  }
};

TEST_F(AuditTest, MethodRecords) {
  char key[64];
  acpkres("SALES", 5, "DATA    ", key);
  hp_usertok_t smith = tok("SMITH   ", "STAFF   ");
  hp_usertok_t owner = tok("JONES   ", nullptr);
  hp_usertok_t owner2 = tok("JONES   ", "SALES   ");
  char zero[28] = {};
  struct Case {
    int32_t mid;
    uint32_t flags;
    const char *owner;
    // Y or N follows acl: 5 gives N, 0 gives Y even where the request was not met. The access
    // granted is shown against the one asked for: req 2 with granted 1 reads WRITE NONE, req 2
    // with granted 3 reads WRITE WRITE.
    int32_t acl, req, granted, whereaudit;
    const char *want;  // the text without its date-time
  } cases[] = {
      {6, 0, zero, 0, 8, 15, 0, "_AUD_ 2 4 SMITH SALES DATA _NONE_ _NONE_ DELETE UTILITY CONTROL CONTROL Y MYLIB 9 /data/lib\n"},
      {8, 1, owner.b, 0, 1, 1, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ OPEN INPUT READ READ Y MYLIB 9 /data/lib\n"},
      {8, 1, owner2.b, 0, 1, 1, 1,
       "_AUD_ 2 5 SMITH SALES DATA JONES SALES OPEN INPUT READ READ Y MYLIB 9 /data/lib 6 _NONE_\n"},
      {118, 0x40, owner.b, 0, 1, 1, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ OPEN ******** READ READ Y MYLIB 9 /data/lib\n"},
      {118, 4, owner.b, 0, 2, 1, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ OPEN UPDATE WRITE NONE Y MYLIB 9 /data/lib\n"},
      {0, 0, owner.b, 5, 0, 0, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ ASSIGN ACCESS ******** NONE N MYLIB 9 /data/lib\n"},
      {25, 16, owner.b, 0, 4, 4, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ REOPEN APPEND ALTER ALTER Y MYLIB 9 /data/lib\n"},
      {51, 4, owner.b, 0, 2, 3, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ OPEN OUTNOREP WRITE WRITE Y MYLIB 9 /data/lib\n"},
      {52, 32, owner.b, 0, 2, 3, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ REOPEN UPDTOLD WRITE WRITE Y MYLIB 9 /data/lib\n"},
      {119, 8, owner.b, 0, 8, 8, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ REPCL UTILITY CONTROL CONTROL Y MYLIB 9 /data/lib\n"},
      {120, 4, owner.b, 0, 8, 8, 0, "_AUD_ 2 4 SMITH SALES DATA JONES _NONE_ FIXMEM UPDATE CONTROL CONTROL Y MYLIB 9 /data/lib\n"},
  };
  for (const Case &c : cases) {
    // With whereaudit on, the field count rises from 4 to 5 and the record ends in a length and a
    // text, here "6 _NONE_".
    gcb->whereaudit = c.whereaudit;
    testing::internal::CaptureStdout();
    hpaudit(&lib, key, &smith, c.owner, c.mid, c.flags, c.acl, c.req, c.granted);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(nodate(readrec(fds[0])), c.want) << c.mid;
    EXPECT_NE(log.find("AUDIT: Lib=/data/lib Res=SALES.DATA"), std::string::npos) << log;
    EXPECT_EQ(log.find("Dynlock=") != std::string::npos, c.mid == 8 || c.mid == 118) << log;
  }
  // Reading one record per call has emptied the pipe, so no call wrote a second one.
  EXPECT_TRUE(pipeempty(fds[0]));
}

TEST_F(AuditTest, UnknownMethodAndNoPipe) {
  char key[64];
  acpkres("SALES", 5, "DATA    ", key);
  hp_usertok_t smith = tok("SMITH   ", nullptr);
  char zero[28] = {};
  testing::internal::CaptureStdout();
  // Method 9 has no audit text: it is reported on stdout and nothing reaches the pipe.
  hpaudit(&lib, key, &smith, zero, 9, 0, 0, 1, 1);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("BUGCHECK: Called hpaudit with MID=9"), std::string::npos);
  EXPECT_TRUE(pipeempty(fds[0]));

  // A pipe number of 0 turns the records off, while the log line is still printed. The real write
  // end stays open in fds, which pipeempty relies on.
  gcb->auditpipe = 0;
  testing::internal::CaptureStdout();
  hpaudit(&lib, key, &smith, zero, 8, 0x4000001, 0, 1, 1);
  log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("ACL=Y Dynlock=Y"), std::string::npos) << log;
  EXPECT_TRUE(pipeempty(fds[0]));
}

TEST_F(AuditTest, WhereRecords) {
  hp_yoehdl_t oe{};
  oe.gcb = gcb;
  oe.lib = &lib;
  oe.namelen = 5;
  std::memcpy(oe.name, "SALES", 5);
  std::memcpy(oe.memtype, "DATA    ", 8);
  hp_usertok_t owner = tok("JONES   ", "SALES   ");
  std::memcpy(oe.owner, owner.b, 28);
  hp_usertok_t smith = tok("SMITH   ", nullptr);
  // hpaudwh takes no user argument; the SMITH in the records comes from this token, the owner from
  // the open-table handle.
  std::memcpy(gcb->token, smith.b, 28);

  gcb->whereaudit = 0;
  hpaudwh(&oe, "x=1");
  EXPECT_TRUE(pipeempty(fds[0]));

  gcb->whereaudit = 1;
  // The four control characters become one space each, so the text stays on one line and cannot
  // pass for a second record. The length is unchanged: 3 + 4 + 16 = 23.
  std::string forged = "x=1\n\x02\x1b\x7f_AUD_ 2 4 0 ROOT";
  // No option table is set here, so the default limit applies: 600 characters are cut to 512, and
  // the length field gives the cut size.
  std::string long600(600, 'w');
  struct Case {
    std::string where, want;
  } cases[] = {
      {"x=1", "3 x=1"},
      {forged, std::to_string(forged.size()) + " x=1" + std::string(4, ' ') + "_AUD_ 2 4 0 ROOT"},
      {long600, "512 " + std::string(512, 'w')},
      {"", "0 "},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStdout();
    hpaudwh(&oe, c.where.c_str());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("AUDIT: WHERE "), std::string::npos) << log;
    std::string rec = readrec(fds[0]);
    EXPECT_EQ(nodate(rec), "_AUD_ 2 5 SMITH SALES DATA JONES SALES WHERE UTILITY READ READ Y MYLIB 9 /data/lib " +
                               c.want + "\n");
    EXPECT_EQ(rec.find('\n'), rec.size() - 1) << "one line per record";
  }
  EXPECT_TRUE(pipeempty(fds[0]));
}

hp_sqlconn_t sqlconn(HPDGCB *gcb, int32_t kind) {
  hp_sqlconn_t c{};
  c.gcb = gcb;
  hp_usertok_t t = tok("SMITH   ", "STAFF   ");
  std::memcpy(c.token, t.b, 28);
  // Starting the connection now is what lets the SQL tests expect an elapsed field of 1.
  c.starttime = static_cast<int64_t>(std::time(nullptr));
  c.kind = kind;
  c.count = 42;
  std::memcpy(c.name, "SQLCTX01", 8);
  return c;
}

// "_AUD_ 1 2 <count> <time> <elapsed> rest": the time dropped.
std::string sqlnodate(const std::string &s) {
  size_t p = 0;
  for (int i = 0; i < 4; i++) p = s.find(' ', p) + 1;
  size_t q = s.find(' ', p);
  return s.substr(0, p) + s.substr(q + 1);
}

TEST_F(AuditTest, SqlRecords) {
  hp_sqlconn_t c = sqlconn(gcb, 3);
  // Carriage return, newline and tab each turn into a space, giving 8 + 3 + 6 = 17 characters.
  // Kind 0, further down, writes no record at all.
  hpaudsql(&c, "select *\r\n\tfrom t");
  EXPECT_EQ(sqlnodate(readrec(sfds[0])), "_AUD_ 1 2 42 1 SMITH STAFF 3  SQLCTX01 17 select *   from t\n");
  c.kind = 0;
  hpaudsql(&c, "select 1");
  EXPECT_TRUE(pipeempty(sfds[0]));
  c.kind = 1;
  std::string big(3000, 's');
  hpaudsql(&c, big.c_str());
  EXPECT_EQ(sqlnodate(readrec(sfds[0])), "_AUD_ 1 2 42 1 SMITH STAFF 1  SQLCTX01 1024 " + std::string(1024, 's') + "\n");
  EXPECT_TRUE(pipeempty(fds[0]));
}

// Texts longer than one atomic pipe write are cut so the whole record is at most PIPE_BUF bytes, still one
// line whose length field counts the bytes that follow it.
TEST_F(AuditTest, RecordsCutToPipeBuf) {
  // Both text limits are raised to their maximum so that the record size, not the option, decides
  // the cut.
  setlens(HP_AUD_LENMAX, HP_AUD_LENMAX);
  hp_sqlconn_t c = sqlconn(gcb, 2);
  hp_yoehdl_t oe{};
  oe.gcb = gcb;
  oe.lib = &lib;
  oe.namelen = 1;
  oe.name[0] = 'T';
  std::memcpy(oe.memtype, "DATA    ", 8);
  gcb->whereaudit = 1;
  std::string big(10000, 'q');
  for (int which = 0; which < 2; which++) {
    testing::internal::CaptureStdout();
    if (which == 0)
      hpaudsql(&c, big.c_str());
    else
      hpaudwh(&oe, big.c_str());
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("Assertion failed: hpaudit/"), std::string::npos);
    std::string rec = readrec(which == 0 ? sfds[0] : fds[0]);
    // readrec strips the two-byte length prefix, which counts towards the atomic write, so it is
    // added back.
    EXPECT_EQ(rec.size() + 2, static_cast<size_t>(HP_AUD_RECMAX)) << which;
    EXPECT_EQ(rec.back(), '\n');
    // No header field contains a q, so the first one starts the text. In "x 3 qqq\n" q is 4 and sp
    // is 1, the digits are the one character at 2, and 8 - 1 - 4 = 3 text bytes agree with it.
    size_t q = rec.find('q');
    size_t sp = rec.rfind(' ', q - 2);
    int n = std::stoi(rec.substr(sp + 1, q - sp - 2));
    EXPECT_EQ(static_cast<size_t>(n), rec.size() - 1 - q) << which;
  }
}

// Connections on several threads share the pipes; each record arrives whole.
TEST_F(AuditTest, ThreadsNeverInterleave) {
  setlens(HP_AUD_LENMAX, HP_AUD_LENMAX);
  constexpr int kThreads = 6, kRecs = 300;
  std::string seen;
  // The reader has to run alongside the writers: 1800 records of over 3500 bytes are far more than
  // a pipe holds, and the writers would block. Only this thread touches seen until it is joined,
  // so it needs no lock.
  std::thread reader([&] {
    for (int i = 0; i < kThreads * kRecs; i++) {
      std::string rec = readrec(sfds[0]);
      if (rec.empty()) break;  // end of data: the counts below fail
      EXPECT_EQ(rec.back(), '\n');
      // The text has no spaces, so it begins after the last one; the length leaves out the closing
      // newline.
      size_t sp = rec.rfind(' ');
      std::string text = rec.substr(sp + 1, rec.size() - sp - 2);
      if (text.empty()) continue;
      EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "mixed record";
      seen += text[0];
    }
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      // Every thread has its own connection, but all share one gcb and so one pipe. Its text
      // repeats a single letter, which makes a mixed record visible.
      hp_sqlconn_t c = sqlconn(gcb, 1);
      std::string text(3500, static_cast<char>('a' + t));
      for (int i = 0; i < kRecs; i++) hpaudsql(&c, text.c_str());
    });
  for (auto &t : ts) t.join();
  reader.join();
  for (int t = 0; t < kThreads; t++)
    EXPECT_EQ(std::count(seen.begin(), seen.end(), static_cast<char>('a' + t)), kRecs);
}

}  // namespace
