// Block load through the SQL call interface against a real supervisor and data server: a million rows
// loaded and read back, an empty stream, a buffer that is not whole rows, a statement that is not a block
// load, aligned rows with a 4-byte numeric column; and a raw loader on the data path that sends chunk lengths
// the server must refuse, or stops mid-stream, while the server stays up for the next statement.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../../../eng/tests/realserver.h"
#include "../../src/kxqltok.h"
#include "dasample.h"

namespace {

constexpr int32_t kRowLen = 100;

std::string errtext() {
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  return n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
}

// Row i of the 100-byte layout: ID (numeric 8) and S (character 92).
void makerow(char *r, int64_t i) {
  const double id = static_cast<double>(i);
  std::memcpy(r, &id, 8);
  std::memset(r + 8, ' ', kRowLen - 8);
  const std::string s = "row" + std::to_string(i);
  std::memcpy(r + 8, s.data(), s.size());
}

class KxqlBlockLoad : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "S", DA_VT_CHAR, 8, 92, 2);
    for (const char *name : {"BIGLOAD", "SMALL", "HOSTILE"})
      ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", name, cols, {}));
    std::vector<da_namestr_t> mixed(3);
    dasample::column(mixed[0], "N4", DA_VT_NUM, 0, 4, 1);
    dasample::column(mixed[1], "C3", DA_VT_CHAR, 4, 3, 2);
    dasample::column(mixed[2], "N8", DA_VT_NUM, 7, 8, 3);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "ALIGNED", mixed, {}));
  }
  void SetUp() override {
    ASSERT_NE(vs_, nullptr);
    ASSERT_EQ(kxqlinit(), 0);
  }
  void TearDown() override { EXPECT_EQ(kxqlterm(), 0); }
  static kxqlcontok_t *connect() {
    kxqlcontok_t *t = nullptr;
    const std::string c =
        "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123' DBQ='dom2'";
    EXPECT_EQ(kxqlconnect(c.c_str(), &t), 0) << errtext();
    return t;
  }
  // The first numeric column of every row of a query, or -1 entries when the query fails.
  static std::vector<double> column1(kxqlcontok_t *t, const std::string &q) {
    int32_t actions = 0;
    kxqlstmttok_t *s = nullptr;
    std::vector<double> out;
    if (kxqlperform(t, q.c_str(), -1, &actions, &s) != 0) {
      ADD_FAILURE() << q << ": " << errtext();
      return {-1};
    }
    void *buf = nullptr;
    int32_t len = 0, rc = 0;
    while ((rc = kxqlfetch(s, &buf, &len)) == 0) {
      double v = 0;
      std::memcpy(&v, buf, 8);
      out.push_back(v);
    }
    EXPECT_EQ(rc, KXQL_ENDDATA) << errtext();
    EXPECT_EQ(kxqlfreestok(s), 0);
    return out;
  }
  static double count(kxqlcontok_t *t, const char *table) {
    const std::vector<double> v = column1(t, std::string("select count(*) from ") + table);
    return v.size() == 1 ? v[0] : -1;
  }
};

TEST_F(KxqlBlockLoad, AMillionRowsAreLoadedAndReadBack) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  constexpr int64_t kRows = 1000000;
  std::vector<char> rows(static_cast<size_t>(kRows) * kRowLen);
  for (int64_t i = 0; i < kRows; ++i) makerow(rows.data() + i * kRowLen, i);
  ASSERT_EQ(kxqlblockload(t, "blockload table bigload", -1, rows.data(), static_cast<int32_t>(rows.size())), 0)
      << errtext();
  int64_t vals[2] = {-1, -1};
  EXPECT_EQ(kxqlgetsvals(t, vals), 2);
  EXPECT_EQ(vals[0], kRows);
  EXPECT_EQ(count(t, "bigload"), static_cast<double>(kRows));
  const std::vector<double> sum = column1(t, "select sum(id) from bigload");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0], static_cast<double>(kRows) * (kRows - 1) / 2);
  const std::vector<double> one = column1(t, "select id from bigload where s = 'row777777'");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 777777.0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlBlockLoad, EmptyStreamsRefusedBuffersAndOtherStatements) {
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  std::vector<char> rows(3 * kRowLen);
  for (int64_t i = 0; i < 3; ++i) makerow(rows.data() + i * kRowLen, i);
  // An empty stream loads no rows.
  ASSERT_EQ(kxqlblockload(t, "blockload table small", -1, rows.data(), 0), 0) << errtext();
  int64_t vals[2] = {-1, -1};
  EXPECT_EQ(kxqlgetsvals(t, vals), 2);
  EXPECT_EQ(vals[0], 0);
  EXPECT_EQ(count(t, "small"), 0);
  // 250 bytes are not whole rows of 100: nothing is sent, the server sees an empty stream.
  testing::internal::CaptureStderr();
  EXPECT_EQ(kxqlblockload(t, "blockload table small", -1, rows.data(), 250), -10);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(errtext().c_str(), "VORN_ERROR: Buffer Length not a multiple of Row Length");
  EXPECT_NE(said.find(" VORN_ERROR: Buffer Length not a multiple of Row Length\n"), std::string::npos) << said;
  EXPECT_EQ(count(t, "small"), 0);
  // Statements that are not block loads go nowhere.
  for (const char *bad : {"insert into small set id = 1", "blockload", "   ", "blockloads table small"})
    EXPECT_EQ(kxqlblockload(t, bad, -1, rows.data(), 300), -4) << bad;
  EXPECT_EQ(count(t, "small"), 0);
  // A target that does not exist fails; the connection stays in step.
  EXPECT_EQ(kxqlblockload(t, "blockload table nosuch", -1, rows.data(), 300), -10);
  EXPECT_FALSE(errtext().empty());
  ASSERT_EQ(kxqlblockload(t, "  blockload table small", -1, rows.data(), 300), 0) << errtext();
  EXPECT_EQ(count(t, "small"), 3);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

TEST_F(KxqlBlockLoad, AlignedRowsSendTheHighOrderBytesOfANumericSlot) {
  ASSERT_EQ(kxqlconf(KXQL_ALIGN), 0);
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  // Aligned rows of 24 bytes: N4 in an 8-byte slot at 0, C3 at 8, N8 at 16.
  const double n4[] = {1.5, -2.0, 1024.0}, n8[] = {0.1, 7.0, 1e300};
  std::vector<char> rows(3 * 24, '\0');
  for (int i = 0; i < 3; ++i) {
    char *r = rows.data() + 24 * i;
    std::memcpy(r, &n4[i], 8);
    std::memcpy(r + 8, "abc", 3);
    r[8 + 2] = static_cast<char>('a' + i);
    std::memcpy(r + 16, &n8[i], 8);
  }
  ASSERT_EQ(kxqlblockload(t, "blockload table aligned", -1, rows.data(), 72), 0) << errtext();
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  ASSERT_EQ(kxqlperform(t, "select n4, c3, n8 from aligned", -1, &actions, &s), 0) << errtext();
  void *buf = nullptr;
  int32_t len = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(kxqlfetch(s, &buf, &len), 0) << errtext();
    const char *r = static_cast<const char *>(buf);
    double a = 0, b = 0;
    std::memcpy(&a, r, 8);
    std::memcpy(&b, r + 16, 8);
    EXPECT_EQ(a, n4[i]) << i;
    EXPECT_EQ(std::string(r + 8, 3), std::string("ab") + static_cast<char>('a' + i));
    EXPECT_EQ(b, n8[i]) << i;
  }
  EXPECT_EQ(kxqlfetch(s, &buf, &len), KXQL_ENDDATA);
  EXPECT_EQ(kxqlfreestok(s), 0);
  EXPECT_EQ(kxqldisconnect(t), 0);
  ASSERT_EQ(kxqlconf(0), 0);
}

// A raw loader: the block-load request written on the connection's own request socket, the layout reply read,
// then the data path driven by hand.
struct RawLoad {
  int ctl = -1;
  int32_t rowlen = 0, rowsper = 0, port = 0;
  static bool readall(int fd, void *p, size_t n) {
    auto *b = static_cast<char *>(p);
    while (n > 0) {
      const ssize_t k = ::read(fd, b, n);
      if (k <= 0) return false;
      b += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  static bool writeall(int fd, const void *p, size_t n) {
    return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
  }
  // One reply: its kind and severity, the body.
  bool reply(int32_t *kind, int32_t *severity, std::string *body) const {
    int32_t h[5];
    if (!readall(ctl, h, 20)) return false;
    *kind = h[0];
    *severity = h[4];
    body->assign(static_cast<size_t>(h[1] - 20), '\0');
    return body->empty() || readall(ctl, body->data(), body->size());
  }
  static int32_t be(const std::string &b, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, b.data() + at, 4);
    return static_cast<int32_t>(ntohl(v));
  }
  // Sends the request and reads the layout reply; the data connection, acknowledged.
  int open(kxqlcontok_t *t, const std::string &stmt) {
    ctl = t->conn.state->lib->conn->sock;
    std::string f(12, '\0');
    const int32_t method = 114, total = 24 + static_cast<int32_t>(stmt.size());
    std::memcpy(&f[0], &method, 4);
    std::memcpy(&f[4], &total, 4);
    std::memcpy(&f[8], "METH", 4);
    auto put = [&f](int32_t v) {
      const uint32_t b = htonl(static_cast<uint32_t>(v));
      f.append(reinterpret_cast<const char *>(&b), 4);
    };
    put(t->conn.state->serverid);
    put(static_cast<int32_t>(stmt.size()));
    f += stmt;
    put(0);
    if (!writeall(ctl, f.data(), f.size())) return -1;
    int32_t kind = 0, sev = 0;
    std::string body;
    if (!reply(&kind, &sev, &body) || kind != 130 || body.size() < 20) return -1;
    port = be(body, 0);
    rowlen = be(body, 4);
    rowsper = be(body, 8);
    const int d = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char ack = 0;
    if (::connect(d, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || !readall(d, &ack, 1)) {
      ::close(d);
      return -1;
    }
    return d;
  }
};

TEST_F(KxqlBlockLoad, ARawLoadersBadChunksFailTheStatementAndTheServerStaysUp) {
  struct Case {
    const char *what;
    std::vector<int32_t> lengths;  // chunks sent, each with as many row bytes as it claims (up to one block)
    bool close;                    // the data connection closed after them, without the end mark
    double loaded;                 // rows the statement leaves behind
  } cases[] = {
      {"2^30", {1 << 30}, false, 0},
      {"-5", {-5}, false, 0},
      {"101", {101}, false, 0},
      {"past one block", {200, 100 * 2622}, false, 2},  // the rows before the bad chunk stay loaded
      {"closed mid-stream", {200}, true, 2},
  };
  double have = 0;
  for (const Case &c : cases) {
    kxqlcontok_t *t = connect();
    ASSERT_NE(t, nullptr);
    RawLoad raw;
    const int d = raw.open(t, "blockload table hostile");
    ASSERT_GE(d, 0) << c.what;
    EXPECT_EQ(raw.rowlen, kRowLen);
    EXPECT_EQ(raw.rowsper, 2621) << "a block of 262144 bytes";
    for (const int32_t len : c.lengths) {
      if (!RawLoad::writeall(d, &len, 4)) break;
      if (len > 0 && len <= raw.rowlen * raw.rowsper) {
        std::vector<char> rows(static_cast<size_t>(len));
        for (int32_t i = 0; i + kRowLen <= len; i += kRowLen) makerow(rows.data() + i, i / kRowLen);
        if (!RawLoad::writeall(d, rows.data(), rows.size())) break;
      }
    }
    ::close(d);
    int32_t kind = 0, sev = 0;
    std::string body;
    ASSERT_TRUE(raw.reply(&kind, &sev, &body)) << c.what;
    EXPECT_EQ(kind, 132) << c.what;
    EXPECT_NE(sev & 2, 0) << c.what << ": the statement failed";
    const int32_t m = RawLoad::be(body, 0);
    const std::string text = body.substr(4, static_cast<size_t>(m));
    EXPECT_NE(text.find(c.close ? "ended before its end mark: 2 rows" : "block-load chunk of"), std::string::npos)
        << c.what << ": " << text;
    have += c.loaded;
    // The same connection and its data server go on with the next statement.
    EXPECT_EQ(count(t, "hostile"), have) << c.what;
    EXPECT_EQ(kxqldisconnect(t), 0);
  }
}

TEST_F(KxqlBlockLoad, BigEndianRowsAreConvertedBeforeTheyAreSent) {
  ASSERT_EQ(kxqlconf(KXQL_BIGENDIAN_LOAD), 0);
  kxqlcontok_t *t = connect();
  ASSERT_NE(t, nullptr);
  // Rows of ID and S with the number in big-endian form: the library converts them for the server.
  constexpr int64_t kRows = 7000;  // more than two blocks
  std::vector<char> rows(static_cast<size_t>(kRows) * kRowLen);
  for (int64_t i = 0; i < kRows; ++i) {
    char *r = rows.data() + i * kRowLen;
    makerow(r, 100000 + i);
    std::reverse(r, r + 8);
  }
  ASSERT_EQ(kxqlblockload(t, "blockload table small", -1, rows.data(), static_cast<int32_t>(rows.size())), 0)
      << errtext();
  ASSERT_EQ(kxqlconf(0), 0);
  const std::vector<double> sum = column1(t, "select sum(id) from small where id >= 100000");
  ASSERT_EQ(sum.size(), 1u);
  EXPECT_EQ(sum[0], static_cast<double>(kRows) * 100000 + static_cast<double>(kRows) * (kRows - 1) / 2);
  const std::vector<double> one = column1(t, "select id from small where s = 'row100042'");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], 100042.0);
  EXPECT_EQ(kxqldisconnect(t), 0);
}

}  // namespace
