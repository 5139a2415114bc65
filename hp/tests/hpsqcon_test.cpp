// The SQL methods of a real data server: a vornbase child serves a raw TCP test client on 127.0.0.1, and its
// SQL connections assign their library through the engine client to the domain DOM2 of a supervisor and its
// data server. Connect (with a failing assignment and an engine outside the allow-list), prepare, describe
// with every field of the column records, fetch with the rows read off the data path (coded and plain blocks
// decoded and checked against the rows written), a result of whole blocks, a row longer than a block, a
// client that leaves the data path early, destroy, execute with and without acknowledgement, and requests
// with IDs of the wrong kind or lengths that do not fit their bodies.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../../eng/tests/realserver.h"
#include "dasample.h"
#include "hpchild.h"
#include "hpmeth.h"
#include "hsenc64.h"
#include "hsrle.h"

namespace {

constexpr int32_t kBig = 30011;         // rows of BIG: not a multiple of its rows per block
constexpr int32_t kRowLen = 52;         // id, k, g, v (8 each) and s (char 20)
constexpr int32_t kPerBlock = 65536 / kRowLen;
constexpr int32_t kWideCols = 3, kWideLen = 25000;  // one 75,000-byte row a block

std::string be(int32_t v) {
  std::string s(4, '\0');
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(u >> (24 - 8 * i));
  return s;
}
std::string txt(const std::string &t) { return be(static_cast<int32_t>(t.size())) + t; }
std::string num8(double v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// Row i of a table of the sample layout: id, k, g, v and a character column with blank runs.
std::string samplerow(int32_t i) {
  std::string s(20, ' ');
  const std::string t = "s" + std::to_string(i % 1000);
  std::memcpy(s.data(), t.data(), t.size());
  return num8(i) + num8(i % 97) + num8(i % 10) + num8(i * 0.5) + s;
}
uint64_t rowhash(const char *p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

struct Reply {
  std::string raw;
  int32_t kind() const { return hptest::le32(raw, 0); }
  int32_t status() const { return hptest::le32(raw, 12); }
  int32_t severity() const { return hptest::le32(raw, 16); }
  int32_t at(size_t o) const { return static_cast<int32_t>(hptest::be32(raw, o)); }
  std::string text(size_t o) const { return raw.substr(o + 4, static_cast<size_t>(std::max(0, at(o)))); }
};

// What the data path brought: rows, their hash sum, the blocks of each form and the end marker.
struct Stream {
  int64_t rows = 0;
  uint64_t sum = 0;
  int coded = 0, plain = 0;
  std::vector<int32_t> blockrows;
  int32_t marker = 1;  // 1: the stream broke off without one
};

class SqlMethods : public RealServer {
 protected:
  static void SetUpTestSuite() {
    RealServer::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(5);
    dasample::columns(cols.data());
    std::vector<std::string> rows;
    for (int32_t i = 0; i < kBig; ++i) rows.push_back(samplerow(i));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "BIG", cols, rows));
    rows.resize(static_cast<size_t>(2 * kPerBlock));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "EXACT", cols, rows));
    // Numbers only: every block plain.
    std::vector<da_namestr_t> nums(cols.begin(), cols.begin() + 4);
    std::vector<std::string> nrows;
    for (int32_t i = 0; i < 2 * 2048; ++i) nrows.push_back(samplerow(i).substr(0, 32));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "NUMS", nums, nrows));
    std::vector<da_namestr_t> wide(kWideCols);
    static const char *names[] = {"A", "B", "C"};
    for (int i = 0; i < kWideCols; ++i) dasample::column(wide[i], names[i], DA_VT_CHAR, i * kWideLen, kWideLen, i + 1);
    std::vector<std::string> wrows;
    for (int r = 0; r < 3; ++r) wrows.push_back(std::string(kWideCols * kWideLen, static_cast<char>('a' + r)));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "WIDE", wide, wrows));
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "SINK", cols, {}));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    start();
  }
  // A data server and its greeted client (the server's SQL audit records go to `sqlaudit` when it is not -1).
  void start(int sqlaudit = -1) {
    child_.reset();
    level_ = std::make_unique<hpchild::Level>();
    child_ = std::make_unique<hpchild::Child>(*level_, true, "0", -1, sqlaudit);
    long oper = 0, rl = 0;
    ASSERT_TRUE(child_->handover(&oper, &rl)) << child_->out();
    hpchild::sendpkt(child_->base, hpchild::packet("ALICE   "));
    ASSERT_EQ(hptest::readn(child_->clnt, 60).size(), 60u) << child_->out();
    s_ = child_->clnt;
  }
  void TearDown() override {
    child_.reset();
    level_.reset();
    RealServer::TearDown();
  }
  void call(int id, const std::string &body) {
    const std::string m = hpchild::meth(id, body);
    hptest::writeall(s_, m.data(), m.size());
  }
  Reply reply() {
    Reply r;
    r.raw = hptest::readn(s_, 20);
    if (r.raw.size() == 20 && hptest::le32(r.raw, 4) > 20)
      r.raw += hptest::readn(s_, static_cast<size_t>(hptest::le32(r.raw, 4) - 20));
    return r;
  }
  Reply ask(int id, const std::string &body) {
    call(id, body);
    return reply();
  }
  static std::string conntext() {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='Alice123'";
  }
  // A connect request, its body in the protocol body transform.
  Reply connect(const std::string &engine = "        ", const std::string &text7 = conntext(),
                const std::string &opts = "dom2") {
    std::string plain = txt("") + txt("") + txt("") + txt(opts) + txt("") + txt("") + engine + txt(text7);
    const size_t enc = static_cast<size_t>(hsenc64len(static_cast<int64_t>(plain.size())));
    std::string b = plain;
    b.resize(enc + 8);
    EXPECT_EQ(hsenc64k(b.data(), static_cast<int>(plain.size()), static_cast<int>(enc)), 0);
    std::string h(12, '\0');
    const int32_t id = YSQCON, total = static_cast<int32_t>(12 + plain.size());
    std::memcpy(&h[0], &id, 4);
    std::memcpy(&h[4], &total, 4);
    std::memcpy(&h[8], "METH", 4);
    h += b.substr(0, enc);
    hptest::writeall(s_, h.data(), h.size());
    return reply();
  }
  int32_t conn() {
    Reply r = connect();
    EXPECT_EQ(r.kind(), 79) << r.text(24) << child_->out();
    EXPECT_EQ(r.status(), 0) << r.text(24) << child_->out();
    return r.at(20);
  }
  Reply prepare(int32_t c, const std::string &sql) { return ask(YSQPRE, be(c) + txt(sql) + be(0) + txt("")); }
  // Describe: the header reply and the column records.
  std::vector<Reply> describe(int32_t st, int32_t ncols) {
    std::vector<Reply> out{ask(YSQDES, be(st))};
    if (out[0].status() == 0)
      for (int32_t i = 0; i < ncols; ++i) out.push_back(reply());
    return out;
  }
  // Reads the data path at `port` to its end (or `stopafter` blocks, then closes it).
  Stream drain(int32_t port, int32_t rowlen, int stopafter = -1) {
    Stream st;
    const int d = hptest::connect_to(port);
    EXPECT_GE(d, 0);
    EXPECT_EQ(hptest::readn(d, 1).size(), 1u);
    std::string rows(static_cast<size_t>(rowlen) * (65536 / std::max(rowlen, 1) + 1), '\0');
    for (int blocks = 0; stopafter < 0 || blocks < stopafter; ++blocks) {
      const std::string h = hptest::readn(d, 4);
      if (h.size() != 4) break;
      int32_t n;
      std::memcpy(&n, h.data(), 4);
      if (n == 0 || n == static_cast<int32_t>(0x80000000u)) {
        st.marker = n;
        break;
      }
      const std::string data = hptest::readn(d, static_cast<size_t>(n > 0 ? n : -n));
      int64_t bytes = 0;
      if (n > 0) {
        st.coded++;
        bytes = hsrle(1, rows.data(), data.data(), static_cast<int64_t>(rows.size()), n);
      } else {
        st.plain++;
        bytes = -n;
        std::memcpy(rows.data(), data.data(), data.size());
      }
      EXPECT_EQ(bytes % rowlen, 0) << "a block holds whole rows";
      st.blockrows.push_back(static_cast<int32_t>(bytes / rowlen));
      for (int64_t o = 0; o + rowlen <= bytes; o += rowlen) {
        st.sum += rowhash(rows.data() + o, static_cast<size_t>(rowlen));
        st.rows++;
      }
    }
    close(d);
    return st;
  }
  std::unique_ptr<hpchild::Level> level_;
  std::unique_ptr<hpchild::Child> child_;
  int s_ = -1;
};

TEST_F(SqlMethods, QueryIsPreparedDescribedFetchedAndDestroyed) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply p = prepare(c, "select * from big");
  ASSERT_EQ(p.kind(), 81);
  ASSERT_EQ(p.status(), 0) << p.text(28) << child_->out();
  const int32_t st = p.at(20);
  EXPECT_GT(st, 0);
  ASSERT_EQ(p.at(24), 5);
  std::vector<Reply> d = describe(st, 5);
  ASSERT_EQ(d[0].kind(), 82);
  ASSERT_EQ(d[0].status(), 0) << d[0].text(20);
  struct Want {
    const char *name;
    int32_t type, length;
  };
  const Want want[] = {{"ID", 1, 8}, {"K", 1, 8}, {"G", 1, 8}, {"V", 1, 8}, {"S", 2, 20}};
  for (int i = 0; i < 5; ++i) {
    const Reply &k = d[static_cast<size_t>(i) + 1];
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(k.kind(), 86);
    EXPECT_EQ(k.status(), 0);
    EXPECT_EQ(k.severity(), 0);
    EXPECT_EQ(k.raw.substr(8, 4), "RPLY");
    EXPECT_EQ(k.at(20), want[i].type);
    EXPECT_EQ(k.at(24), want[i].length);
    std::string name(32, ' ');
    std::memcpy(name.data(), want[i].name, std::strlen(want[i].name));
    EXPECT_EQ(k.raw.substr(28, 32), name);
    const int32_t m = k.at(60);
    EXPECT_EQ(k.text(60), want[i].name);
    const int32_t n = k.at(64 + static_cast<size_t>(m));
    ASSERT_GE(n, 0);
    const size_t f = 68 + static_cast<size_t>(m + n);
    ASSERT_EQ(k.raw.size(), 140u + static_cast<size_t>(m + n)) << "the record is 140 + m + n bytes";
    EXPECT_EQ(hptest::le32(k.raw, 4), static_cast<int32_t>(k.raw.size()));
    // Format and informat names are blank padded; their widths follow as big-endian 16-bit numbers.
    EXPECT_EQ(k.raw.substr(f, 32).find('\0'), std::string::npos);
    EXPECT_EQ(k.raw.substr(f + 36, 32).find('\0'), std::string::npos);
  }
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.kind(), 83);
  ASSERT_EQ(f.status(), 0) << f.text(32);
  EXPECT_EQ(f.at(24), kRowLen);
  EXPECT_EQ(f.at(28), kPerBlock);
  ASSERT_GT(f.at(20), 0);
  Stream s = drain(f.at(20), kRowLen);
  EXPECT_EQ(s.rows, kBig);
  uint64_t sum = 0;
  for (int32_t i = 0; i < kBig; ++i) sum += rowhash(samplerow(i).data(), kRowLen);
  EXPECT_EQ(s.sum, sum) << "the rows are the rows written";
  EXPECT_EQ(s.marker, 0);
  EXPECT_GT(s.coded, 0) << "a character column with blank runs is coded";
  Reply x = ask(YSQDST, be(st));
  EXPECT_EQ(x.kind(), 0);
  EXPECT_EQ(x.status(), 0) << x.text(20);
  Reply q = ask(YSQDIS, be(c));
  EXPECT_EQ(q.kind(), 80);
  EXPECT_EQ(q.status(), 0);
  EXPECT_EQ(q.raw.size(), 20u);
}

TEST_F(SqlMethods, BlocksOfWholeRowsEndWithZero) {
  const int32_t c = conn();
  struct Case {
    const char *table;
    int32_t rowlen, perblock, rows;
    bool coded;
  };
  const Case cases[] = {
      {"exact", kRowLen, kPerBlock, 2 * kPerBlock, true},      // whole blocks: no empty block after them
      {"nums", 32, 65536 / 32, 2 * 2048, false},                // numbers only: every block plain
      {"wide", kWideCols * kWideLen, 1, 3, true},               // a row longer than a block: one a block
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.table);
    Reply p = prepare(c, std::string("select * from ") + k.table);
    ASSERT_EQ(p.status(), 0) << p.text(28);
    const int32_t st = p.at(20);
    ASSERT_EQ(describe(st, p.at(24))[0].status(), 0);
    Reply f = ask(YSQFET, be(st));
    ASSERT_EQ(f.status(), 0) << f.text(32);
    EXPECT_EQ(f.at(24), k.rowlen);
    EXPECT_EQ(f.at(28), k.perblock);
    Stream s = drain(f.at(20), k.rowlen);
    EXPECT_EQ(s.rows, k.rows);
    EXPECT_EQ(s.marker, 0);
    for (int32_t n : s.blockrows) EXPECT_EQ(n, k.perblock) << "only full blocks";
    if (!k.coded) {
      EXPECT_EQ(s.coded, 0);
    }
    EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
  }
}

TEST_F(SqlMethods, ClientLeavingTheDataPathEarlyFailsTheStream) {
  const int32_t c = conn();
  Reply p = prepare(c, "select * from big");
  const int32_t st = p.at(20);
  ASSERT_EQ(describe(st, 5)[0].status(), 0);
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.status(), 0);
  Stream s = drain(f.at(20), kRowLen, 1);
  EXPECT_EQ(s.rows, kPerBlock);
  Reply x = ask(YSQDST, be(st));
  EXPECT_EQ(x.kind(), 0);
  EXPECT_EQ(x.status(), 0);
  EXPECT_FALSE(x.text(20).empty()) << "the thread's failure is reported at destroy";
}

TEST_F(SqlMethods, FetchAtEndOfDataOpensNoPath) {
  const int32_t c = conn();
  Reply p = prepare(c, "select * from big where id < 0");
  ASSERT_EQ(p.status(), 0) << p.text(28);
  const int32_t st = p.at(20);
  ASSERT_EQ(describe(st, 5)[0].status(), 0);
  Reply f = ask(YSQFET, be(st));
  EXPECT_EQ(f.kind(), 83);
  EXPECT_EQ(f.status(), 65537);
  EXPECT_EQ(f.severity(), -1);
  EXPECT_EQ(f.at(20), 0);
  EXPECT_EQ(f.at(24), 0);
  EXPECT_EQ(f.at(28), 0);
  EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
}

TEST_F(SqlMethods, ConnectFailuresAreAnsweredAndFreed) {
  Reply r = connect("EVILENG ");
  EXPECT_EQ(r.kind(), 79);
  EXPECT_NE(r.status(), 0) << "an engine outside the allow-list is not loaded";
  EXPECT_EQ(r.at(20), 0);
  EXPECT_NE(r.text(24).find("Unable to load engine evileng"), std::string::npos) << r.text(24);
  r = connect("        ", "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' USER='alice' PASSWORD='wrong'");
  EXPECT_EQ(r.kind(), 79);
  EXPECT_NE(r.status(), 0) << "a failing assignment";
  EXPECT_EQ(r.at(20), 0);
  // The failed connections were freed: the next one takes the lowest ID again and works.
  const int32_t c = conn();
  EXPECT_GT(c, 0);
  EXPECT_EQ(prepare(c, "select id from big").status(), 0);
}

TEST_F(SqlMethods, WrongKindsOfIdsAndBadLengthsGetStatuses) {
  const int32_t c = conn();
  Reply p = prepare(c, "select id from big");
  ASSERT_EQ(p.status(), 0);
  const int32_t st = p.at(20);
  struct Case {
    const char *what;
    int id;
    std::string body;
    uint32_t status;
  };
  const Case cases[] = {
      {"prepare on a statement ID", YSQPRE, be(st) + txt("select 1") + be(0) + txt(""), 0x8000032c},
      {"describe on a connection ID", YSQDES, be(c), 0x8000032c},
      {"fetch of an unknown ID", YSQFET, be(9999), 0x8000032c},
      {"destroy of ID 0", YSQDST, be(0), 0x8000032c},
      {"disconnect of a statement ID", YSQDIS, be(st), 0x8000032c},
      {"text longer than the body", YSQPRE, be(c) + be(5000) + "select" + be(0) + be(0), 0x80000344},
      {"negative text length", YSQEXE, be(c) + be(-4) + be(0) + be(1), 0x80000344},
      {"byte block past the end", YSQEXE, be(c) + txt("reset;") + be(90) + be(1), 0x80000344},
  };
  for (const Case &k : cases) {
    Reply r = ask(k.id, k.body);
    EXPECT_EQ(r.kind(), 16) << k.what;
    EXPECT_EQ(static_cast<uint32_t>(r.status()), k.status) << k.what;
  }
  EXPECT_NE(child_->waitout("INVALID ID", 10).find("BUGCHECK:(hp/src/hpsqdes/"), std::string::npos);
  // The connection still serves.
  EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
}

TEST_F(SqlMethods, ExecuteAcknowledgedFirstWhenDetached) {
  const int32_t c = conn();
  Reply r = ask(YSQEXE, be(c) + txt("reset") + txt("") + be(0));
  EXPECT_EQ(r.kind(), 89);
  EXPECT_EQ(r.status(), 0);
  const int32_t n = r.at(20);
  ASSERT_GT(n, 0);
  EXPECT_EQ(r.raw[24 + static_cast<size_t>(n) - 1], '\0') << "the text ends with its NUL";
  Reply f = reply();
  EXPECT_EQ(f.kind(), 85);
  // Synchronous: one reply; the pipe of the first statement serves the second.
  for (int i = 0; i < 2; ++i) {
    Reply s = ask(YSQEXE, be(c) + txt("reset;") + txt("") + be(1));
    EXPECT_EQ(s.kind(), 85) << i;
    EXPECT_EQ(s.status(), f.status()) << s.text(20);
  }
  EXPECT_EQ(prepare(c, "select id from big").status(), 0) << "the control connection is in step";
}

// Block load: the statement is dispatched and answered with kind 132 and the two counts.
TEST_F(SqlMethods, BlockLoadIsAnsweredWithItsCounts) {
  const int32_t c = conn();
  Reply r = ask(YSQBLKL, be(c) + txt("blockload sink") + be(0));
  EXPECT_EQ(r.kind(), 132);
  const size_t n = static_cast<size_t>(r.at(20));
  EXPECT_EQ(r.raw.size(), 24 + n + 8) << "header, text and the two counts";
  EXPECT_EQ(prepare(c, "select id from big").status(), 0) << "the control connection is in step";
}

}  // namespace

namespace {

// Rows of a table of the sample layout, written in pieces so that a large table never lies whole in the
// test's memory: row i of the table is make(i).
template <typename Make>
void writerowsof(const std::string &dir, const char *name, int64_t count, Make make) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  ASSERT_GE(daoplib(&lp, &lib), 0);
  da_openreq_t r = datest::request(name, 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  hp_usertok_t tok;
  ASSERT_EQ(hptokmake("alice   ", nullptr, &tok), 0);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
  std::vector<da_namestr_t> cols(5);
  dasample::columns(cols.data());
  ASSERT_EQ(DADEFVARS(f, 5, cols.data()), 0);
  da_iocb_t *cb = nullptr;
  ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
  constexpr int64_t kPiece = 65536;
  std::string all;
  all.reserve(static_cast<size_t>(kPiece * kRowLen));
  for (int64_t at = 0; at < count; at += kPiece) {
    const int64_t n = std::min(kPiece, count - at);
    all.clear();
    for (int64_t i = 0; i < n; ++i) all += make(at + i);
    da_iovec_t iv;
    iv.buf = reinterpret_cast<uint8_t *>(all.data());
    ASSERT_EQ(DASETBUF(cb, &iv, static_cast<int32_t>(all.size())), 0);
    iv.count = static_cast<int32_t>(n);
    iv.pos = at + 1;
    ASSERT_EQ(DAWRITEV(cb, 1), 0);
  }
  ASSERT_EQ(DAFREEIOCB(cb), 0);
  ASSERT_EQ(DACLOSE(f), 0);
  ASSERT_EQ(dafrlib(lib), 0);
}

// A table LONG whose UPDATE runs for many seconds: a statement that is still running when the test acts on
// it. Each check of a statement cut short counts the rows it changed on a fresh server afterwards.
constexpr int32_t kLong = 1000000;

class SqlLong : public SqlMethods {
 protected:
  static void SetUpTestSuite() {
    SqlMethods::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(writerowsof(*dir_ + "/d2", "LONG", kLong, [](int64_t i) {
      return samplerow(static_cast<int32_t>(i * 7919 % kLong));
    }));
  }
  // The rows of a query (0 when its first fetch finds none).
  int64_t count(int32_t c, const std::string &sql) {
    Reply p = prepare(c, sql);
    EXPECT_EQ(p.status(), 0) << p.text(28) << child_->out();
    const int32_t st = p.at(20);
    EXPECT_EQ(describe(st, p.at(24))[0].status(), 0);
    Reply f = ask(YSQFET, be(st));
    int64_t n = 0;
    if (f.status() == 0) n = drain(f.at(20), f.at(24)).rows;
    else EXPECT_EQ(f.status(), 65537) << f.text(32);
    EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
    return n;
  }
  // Closes the control connection while the statement sent last runs, and waits for the server to end.
  void hangup() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    close(child_->clnt);
    child_->clnt = -1;
    EXPECT_EQ(child_->wait(120), 0) << "the server ends once its client has gone" << child_->out();
  }
};

// The watchdog cancels the statement that runs when its client closes the control connection: the UPDATE
// stops before its end.
TEST_F(SqlLong, ClosedControlConnectionCancelsTheStatement) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  call(YSQEXE, be(c) + txt("update long set g = 1000") + txt("") + be(1));
  hangup();
  EXPECT_EQ(child_->out().find("Forced exit"), std::string::npos);
  start();
  const int64_t done = count(conn(), "select id from long where g = 1000");
  EXPECT_LT(done, kLong) << "the statement was cancelled";
}

// Client activity during a detached execute only marks the connection: the statement runs to its end, the
// request is read after it, and the connection log stays on disk. That watchdog ended on its own, so the
// wake-up byte sent to it is left in the pipe; the next statement's watchdog must still watch, and closing
// the connection during it cancels that statement.
TEST_F(SqlLong, WatchdogEndedEarlyLeavesTheNextOneWatching) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply a = ask(YSQEXE, be(c) + txt("update big set g = 500") + txt("") + be(0));
  ASSERT_EQ(a.kind(), 89);
  call(YSQPRE, be(c) + txt("select id from big") + be(0) + txt(""));
  Reply f = reply();
  EXPECT_EQ(f.kind(), 85);
  EXPECT_EQ(f.status(), 0) << f.text(20) << child_->out();
  Reply p = reply();
  EXPECT_EQ(p.kind(), 81) << "the request is read after the statement";
  EXPECT_EQ(p.status(), 0) << p.text(28);
  EXPECT_EQ(count(c, "select id from big where g = 500"), kBig) << "a detached statement runs to its end";
  const std::string ack = a.text(20);
  const size_t at = ack.find("in the log ");
  ASSERT_NE(at, std::string::npos) << ack;
  const std::string log = ack.substr(at + 11, ack.find_last_of('.') - at - 11);
  call(YSQEXE, be(c) + txt("update long set g = 2000") + txt("") + be(1));
  hangup();
  EXPECT_TRUE(std::filesystem::exists(log)) << "the log of a connection whose client left a detached statement: " << log;
  start();
  EXPECT_LT(count(conn(), "select id from long where g = 2000"), kLong) << "the second statement was cancelled";
  std::filesystem::remove(log);
}

// A server started with VORN_SQLHALTSECS or VORN_SQLCLOSESECS: the shorter limits a test may give it.
class SqlLimits : public SqlMethods {
 protected:
  void TearDown() override {
    SqlMethods::TearDown();
    unsetenv("VORN_SQLHALTSECS");
    unsetenv("VORN_SQLCLOSESECS");
  }
  void restart(const char *name, const char *value) {
    setenv(name, value, 1);
    start();
  }
};

// A statement that does not halt after its cancel ends the server once the halt limit has passed: the
// UPDATE reads a table whose member file blocks every read (a pipe nobody writes).
TEST_F(SqlLimits, StatementThatDoesNotHaltEndsTheServer) {
  ASSERT_NO_FATAL_FAILURE(restart("VORN_SQLHALTSECS", "1"));
  std::vector<da_namestr_t> cols(5);
  dasample::columns(cols.data());
  ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "STUCK", cols, {samplerow(1)}));
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  std::string meta;
  for (const auto &e : std::filesystem::directory_iterator(*dir_ + "/d2"))
    if (e.path().filename().string().rfind("stuck.mdf", 0) == 0) meta = e.path().string();
  ASSERT_FALSE(meta.empty());
  std::filesystem::remove(meta);
  ASSERT_EQ(mkfifo(meta.c_str(), 0600), 0);
  call(YSQEXE, be(c) + txt("update stuck set g = 1") + txt("") + be(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  close(child_->clnt);
  child_->clnt = -1;
  const int status = child_->wait(120);
  EXPECT_NE(status, 0) << "the process ends with exit code -1";
  EXPECT_NE(status, -1) << "the process ended" << child_->out();
  EXPECT_NE(child_->out().find("SQL statement failed to halt after 1 seconds. Forced exit"), std::string::npos)
      << child_->out();
  std::filesystem::remove(meta);
}

// A client that reads the data path to its end marker but never closes it is waited for only as long as
// the close limit: destroy still answers, and the server has closed its end.
TEST_F(SqlLimits, ClientThatNeverClosesTheDataPathDoesNotHangDestroy) {
  ASSERT_NO_FATAL_FAILURE(restart("VORN_SQLCLOSESECS", "1"));
  const int32_t c = conn();
  Reply p = prepare(c, "select * from nums");
  ASSERT_EQ(p.status(), 0) << p.text(28);
  const int32_t st = p.at(20);
  ASSERT_EQ(describe(st, p.at(24))[0].status(), 0);
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.status(), 0) << f.text(32);
  const int d = hptest::connect_to(f.at(20));
  ASSERT_GE(d, 0);
  ASSERT_EQ(hptest::readn(d, 1).size(), 1u);
  int64_t rows = 0;
  for (;;) {
    const std::string h = hptest::readn(d, 4);
    ASSERT_EQ(h.size(), 4u);
    int32_t n;
    std::memcpy(&n, h.data(), 4);
    if (n == 0) break;
    ASSERT_LT(n, 0) << "numbers only: plain blocks";
    rows += static_cast<int64_t>(hptest::readn(d, static_cast<size_t>(-n)).size()) / 32;
  }
  EXPECT_EQ(rows, 2 * 2048);
  // The control connection gives up rather than hang when destroy never answers.
  timeval tv{60, 0};
  ASSERT_EQ(setsockopt(s_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);
  Reply x = ask(YSQDST, be(st));
  EXPECT_EQ(x.kind(), 0) << "destroy answers although the client kept its end open";
  EXPECT_EQ(x.status(), 0) << x.text(20);
  char b;
  EXPECT_EQ(recv(d, &b, 1, 0), 0) << "the server closed its end";
  close(d);
}

// The SQL audit record holds the statement text with password values masked, for an execute and for a
// query (written at destroy).
class SqlAudit : public SqlMethods {
 protected:
  static void SetUpTestSuite() {
    SqlMethods::SetUpTestSuite();
    if (HasFatalFailure()) return;
    std::vector<da_namestr_t> cols(2);
    dasample::column(cols[0], "ID", DA_VT_NUM, 0, 8, 1);
    dasample::column(cols[1], "PW", DA_VT_CHAR, 8, 8, 2);
    ASSERT_NO_FATAL_FAILURE(hpdom::mkrows(*dir_ + "/d2", "CREDS", cols, {num8(1) + "old     ", num8(2) + "old     "}));
  }
  void SetUp() override {
    RealServer::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(pipe2(audit_, O_CLOEXEC), 0);
    start(audit_[1]);
  }
  void TearDown() override {
    SqlMethods::TearDown();
    for (int fd : audit_)
      if (fd >= 0) close(fd);
  }
  // The audit records written so far (the server is asked nothing more while they are read).
  std::string records() {
    std::string all;
    char buf[4096];
    pollfd p{audit_[0], POLLIN, 0};
    while (poll(&p, 1, 5000) > 0) {
      const ssize_t n = read(audit_[0], buf, sizeof buf);
      if (n <= 0) break;
      all.append(buf, static_cast<size_t>(n));
      if (all.back() == '\n') break;
    }
    return all;
  }
  int audit_[2] = {-1, -1};
};

TEST_F(SqlAudit, StatementTextIsMasked) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply r = ask(YSQEXE, be(c) + txt("update creds set pw = 'Hunter2' where id = 1") + txt("") + be(1));
  ASSERT_EQ(r.status(), 0) << r.text(20) << child_->out();
  std::string rec = records();
  EXPECT_NE(rec.find("_AUD_ 1 2 "), std::string::npos) << rec;
  EXPECT_NE(rec.find("update creds set pw = ********"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("Hunter2"), std::string::npos) << rec;
  Reply p = prepare(c, "select id from creds where pw = 'Hunter2'");
  ASSERT_EQ(p.status(), 0) << p.text(28);
  const int32_t st = p.at(20);
  ASSERT_EQ(describe(st, 1)[0].status(), 0);
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.status(), 0) << f.text(32);
  EXPECT_EQ(drain(f.at(20), 8).rows, 1);
  ASSERT_EQ(ask(YSQDST, be(st)).status(), 0);
  rec = records();
  EXPECT_NE(rec.find("select id from creds where pw = ********"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("Hunter2"), std::string::npos) << rec;
}

// Five million rows of the sample layout in runs of 5000: a run of sample rows (blank runs in the character
// column: coded blocks) and a run of rows without repeated bytes (the code does not fit: plain blocks).
constexpr int64_t kHuge = 5000000;

std::string mixedrow(int64_t i) {
  if ((i / 5000) % 2 == 0) return samplerow(static_cast<int32_t>(i));
  std::string s(20, ' ');
  uint64_t h = static_cast<uint64_t>(i) * 0x9E3779B97F4A7C15ull;
  for (char &ch : s) {
    h = h * 6364136223846793005ull + 1442695040888963407ull;
    ch = static_cast<char>('A' + (h >> 59));
  }
  const double x = static_cast<double>(i) + 0.7071067811865476;
  return num8(x) + num8(x * 1.4142135623730951) + num8(x / 3.0) + num8(-x * 2.718281828459045) + s;
}

class SqlHuge : public SqlMethods {
 protected:
  static void SetUpTestSuite() {
    SqlMethods::SetUpTestSuite();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(writerowsof(*dir_ + "/d2", "HUGE", kHuge, mixedrow));
  }
};

TEST_F(SqlHuge, FiveMillionRowsStreamCodedAndPlainBlocks) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply p = prepare(c, "select * from huge");
  ASSERT_EQ(p.kind(), 81);
  ASSERT_EQ(p.status(), 0) << p.text(28) << child_->out();
  ASSERT_EQ(p.at(24), 5);
  const int32_t st = p.at(20);
  ASSERT_EQ(describe(st, 5)[0].status(), 0);
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.kind(), 83);
  ASSERT_EQ(f.status(), 0) << f.text(32);
  ASSERT_GT(f.at(20), 0);
  EXPECT_EQ(f.at(24), kRowLen);
  Stream s = drain(f.at(20), kRowLen);
  EXPECT_EQ(s.rows, kHuge);
  uint64_t sum = 0;
  for (int64_t i = 0; i < kHuge; ++i) sum += rowhash(mixedrow(i).data(), kRowLen);
  EXPECT_EQ(s.sum, sum) << "the rows are the rows written";
  EXPECT_EQ(s.marker, 0);
  EXPECT_GT(s.coded, 0);
  EXPECT_GT(s.plain, 0) << "blocks whose code does not fit go plain";
  EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
}

#ifdef QV_TSDRV
// A connection that asks for another dialect: its statements go to the kernel's table services, whose driver
// (the tests' own, linked as tssql.so into a library directory beside the kernel module) reads the server's
// tables back through the server's method vector. The data server's library search is pointed at that
// directory for the child started here.
class SqlDialect : public SqlMethods {
 protected:
  void SetUp() override {
    const char *qv = std::getenv("QVPATH");
    ASSERT_NE(qv, nullptr);
    oldqv_ = qv;
    const std::string first = oldqv_.substr(0, oldqv_.find(';'));
    libdir_ = std::filesystem::temp_directory_path() / ("vorn_tslib_" + std::to_string(getpid()));
    std::filesystem::remove_all(libdir_);
    std::filesystem::create_directories(libdir_);
    for (const auto &e : std::filesystem::directory_iterator(first))
      std::filesystem::create_symlink(std::filesystem::absolute(e.path()), libdir_ / e.path().filename());
    std::filesystem::create_symlink(QV_TSDRV, libdir_ / "tssql.so");
    setenv("QVPATH", libdir_.c_str(), 1);
    SqlMethods::SetUp();
  }
  void TearDown() override {
    SqlMethods::TearDown();
    setenv("QVPATH", oldqv_.c_str(), 1);
    std::filesystem::remove_all(libdir_);
  }
  Reply exec(int32_t c, const std::string &sql) { return ask(YSQEXE, be(c) + txt(sql) + txt("") + be(1)); }
  std::string oldqv_;
  std::filesystem::path libdir_;
};

TEST_F(SqlDialect, StatementsOfAnotherDialectGoThroughTheTableServices) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply r = exec(c, "reset dialect=moxsql");
  ASSERT_EQ(r.kind(), 85);
  ASSERT_EQ(r.status(), 0) << r.text(20) << child_->out();
  // A text for the other dialect is executed there, and the driver's message reaches the reply.
  Reply x = exec(c, "update X0000001.BIG set v = 0");
  EXPECT_EQ(x.kind(), 85);
  EXPECT_EQ(x.status(), 0) << x.text(20);
  EXPECT_NE(x.text(20).find("[tsdrv] executed: update X0000001.BIG set v = 0"), std::string::npos) << x.text(20);
  Reply p = prepare(c, "SELECT * FROM X0000001.BIG");
  ASSERT_EQ(p.kind(), 81);
  ASSERT_EQ(p.status(), 0) << p.text(28) << child_->out();
  const int32_t st = p.at(20);
  ASSERT_EQ(p.at(24), 5);
  std::vector<Reply> d = describe(st, 5);
  ASSERT_EQ(d[0].status(), 0) << d[0].text(20);
  const struct {
    const char *name;
    int32_t type, length;
  } want[] = {{"ID", 1, 8}, {"K", 1, 8}, {"G", 1, 8}, {"V", 1, 8}, {"S", 2, 20}};
  for (int i = 0; i < 5; ++i) {
    const Reply &k = d[static_cast<size_t>(i) + 1];
    EXPECT_EQ(k.at(20), want[i].type) << want[i].name;
    EXPECT_EQ(k.at(24), want[i].length) << want[i].name;
    EXPECT_EQ(k.text(60), want[i].name);
  }
  Reply f = ask(YSQFET, be(st));
  ASSERT_EQ(f.kind(), 83);
  ASSERT_EQ(f.status(), 0) << f.text(32) << child_->out();
  EXPECT_EQ(f.at(24), kRowLen);
  Stream s = drain(f.at(20), kRowLen);
  EXPECT_EQ(s.rows, kBig);
  uint64_t sum = 0;
  for (int32_t i = 0; i < kBig; ++i) sum += rowhash(samplerow(i).data(), kRowLen);
  EXPECT_EQ(s.sum, sum) << "the driver's rows are the rows written";
  EXPECT_EQ(s.marker, 0);
  EXPECT_EQ(ask(YSQDST, be(st)).status(), 0);
  // A RESET still runs on the server's own engine; back in its own dialect the server's parser serves again.
  Reply back = exec(c, "reset dialect=vornsql");
  EXPECT_EQ(back.status(), 0) << back.text(20);
  Reply own = prepare(c, "select id from big where id < 10");
  ASSERT_EQ(own.status(), 0) << own.text(28);
  EXPECT_EQ(own.at(24), 1);
  EXPECT_EQ(ask(YSQDST, be(own.at(20))).status(), 0);
  EXPECT_EQ(ask(YSQDIS, be(c)).status(), 0);
}

// A dialect whose driver is not installed: the connect fails with the driver manager's message in the reply,
// the connection keeps the server's own dialect, and a statement prepared while a connection is switched is
// freed with the connection.
TEST_F(SqlDialect, MissingDriverLeavesTheServersOwnDialect) {
  const int32_t c = conn();
  ASSERT_GT(c, 0);
  Reply r = exec(c, "reset dialect=wq5");
  EXPECT_NE(r.status(), 0);
  EXPECT_NE(r.text(20).find("Driver not found: WQ5"), std::string::npos) << r.text(20);
  Reply own = prepare(c, "select id from big");
  EXPECT_EQ(own.status(), 0) << own.text(28);
  Reply on = exec(c, "reset dialect=moxsql");
  ASSERT_EQ(on.status(), 0) << on.text(20);
  Reply p = prepare(c, "SELECT * FROM X0000001.NUMS");
  ASSERT_EQ(p.status(), 0) << p.text(28);
  EXPECT_EQ(p.at(24), 4);
  // Left prepared: the disconnect frees it, its table-services statement and the connection's.
  EXPECT_EQ(ask(YSQDIS, be(c)).status(), 0);
  EXPECT_GT(conn(), 0) << "the server still serves connections";
}
#endif

}  // namespace
