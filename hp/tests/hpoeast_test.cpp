// Appends over real loopback connections: the append request dispatched on the control connection, rows
// streamed by a test client on the table's data path in raw and run-length compressed blocks with commit
// flags, the outcome read with the status request, and the table and its indexes checked after the close.
// The three append bodies, unique-key filtering and the rejects table, replace mode, gathering, a client
// killed mid-stream, an oversized block, a failing index under index workers, the parallel-load body's
// truncation on a duplicate key, and the request's refusals.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "daiocb.h"
#include "dafidops.h"
#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hpaddctx.h"
#include "hpaddexit.h"
#include "hpdomtest.h"
#include "hpfryoe.h"
#include "hpixh.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpoepla.h"
#include "hpoetest.h"
#include "hpsock.h"
#include "hsrle.h"
#include "ixfault.h"
#include "ixfile.h"

namespace {

using hpdom::Body;
using hpdom::Reply;

constexpr int32_t kRowLen = 20;  // ID (numeric 8), CODE (character 4), AMOUNT (numeric 8)

// Row of id `id`: CODE "Cnnn" from id mod 1000, AMOUNT `amount` (default 2 x id).
std::string rowof(int64_t id, double amount = -1) {
  std::string r(kRowLen, '\0');
  const double d = static_cast<double>(id);
  const double a = amount >= 0 ? amount : 2.0 * static_cast<double>(id);
  std::memcpy(r.data(), &d, 8);
  const auto k = static_cast<int>(id % 1000);
  const char code[4] = {'C', static_cast<char>('0' + k / 100), static_cast<char>('0' + k / 10 % 10),
                        static_cast<char>('0' + k % 10)};
  std::memcpy(r.data() + 8, code, 4);
  std::memcpy(r.data() + 12, &a, 8);
  return r;
}
double idof(const uint8_t *r) {
  double d;
  std::memcpy(&d, r, 8);
  return d;
}
double amountof(const uint8_t *r) {
  double d;
  std::memcpy(&d, r + 12, 8);
  return d;
}

// One index of a test table.
struct Ix {
  const char *name;
  uint32_t flags;
  int32_t col;
};
constexpr uint32_t kUnique = IX_CR_UNIQUE | IX_CR_GLOBAL;  // unique, probed through its global component
constexpr uint32_t kSorted = IX_CR_HYBRID | IX_CR_MAIN;     // non-unique, built by the key sort
constexpr uint32_t kBtree = IX_CR_MAIN | IX_CR_BTREE;       // non-unique, added key by key

// A block on the data path: length word (negative raw, positive compressed), commit flag, payload.
std::string block(const std::string &rows, bool compress, int32_t commit = 0) {
  std::string payload = rows;
  int32_t L = -static_cast<int32_t>(rows.size());
  if (compress) {
    std::string out(rows.size() + 64, '\0');
    const int64_t n = hsrle(0, out.data(), rows.data(), static_cast<int64_t>(out.size()), static_cast<int64_t>(rows.size()));
    if (n > 0) {
      out.resize(static_cast<size_t>(n));
      payload = out;
      L = static_cast<int32_t>(n);
    }
  }
  std::string b(8, '\0');
  std::memcpy(b.data(), &L, 4);
  std::memcpy(b.data() + 4, &commit, 4);
  return b + payload;
}
std::string endblock() { return std::string(8, '\0'); }

// Rows first..first+n-1 in blocks of `per` rows.
std::string stream(int64_t first, int64_t n, int32_t per, bool compress, int32_t commit = 0) {
  std::string s;
  for (int64_t i = 0; i < n; i += per) {
    std::string rows;
    for (int64_t k = i; k < n && k < i + per; ++k) rows += rowof(first + k);
    s += block(rows, compress, commit);
  }
  return s;
}

class Ast : public ::testing::Test {
 protected:
  datest::TmpDir tmp;
  hpdom::Conn c;
  int32_t dom = 0;
  std::string dir;
  std::vector<int> fds;
  void SetUp() override {
    hpdom::Assign a;
    dir = tmp.sub("dom");
    a.path = dir;
    dom = c.assign(a);
    ASSERT_GT(dom, 0);
  }
  void TearDown() override {
    for (int f : fds) ::close(f);
  }
  da_lib_t *oplib() {
    datest::init();
    da_libparm_t lp;
    lp.path = dir;
    da_lib_t *lib = nullptr;
    EXPECT_GE(daoplib(&lp, &lib), 0);
    return lib;
  }
  // Table `name` (ID, CODE, AMOUNT) owned by the connection's user with `rows` rows and the indexes.
  void mktable(const char *name, const std::vector<Ix> &ixs, int64_t rows = 0) {
    da_lib_t *lib = oplib();
    ASSERT_NE(lib, nullptr);
    da_openreq_t r = datest::request(name, 1);
    std::memcpy(r.memtype, "DATA    ", 8);
    r.dmrows = 4096;  // index segments: every large append crosses several
    hp_usertok_t tok;
    ASSERT_EQ(hptokmake("TESTER  ", nullptr, &tok), 0);
    std::memcpy(r.owner, tok.b, 28);
    da_fid_t *f = nullptr;
    ASSERT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    da_namestr_t v[3]{};
    const char *names[3] = {"ID", "CODE", "AMOUNT"};
    const int32_t pos[3] = {0, 8, 12}, len[3] = {8, 4, 8};
    for (int i = 0; i < 3; ++i) {
      dataset::column(v[i], names[i], i == 1 ? DA_VT_CHAR : DA_VT_NUM, pos[i], len[i], i + 1);
    }
    ASSERT_EQ(DADEFVARS(f, 3, v), 0);
    if (rows > 0) {
      da_iocb_t *cb = nullptr;
      ASSERT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS, &cb), 0);
      std::string all;
      for (int64_t i = 1; i <= rows; ++i) all += rowof(i);
      da_iovec_t el;
      el.buf = all.data();
      ASSERT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(all.size())), 0);
      el.count = static_cast<int32_t>(rows);
      el.pos = -1;
      ASSERT_EQ(DAWRITEV(cb, 1), 0);
      ASSERT_EQ(DAFREEIOCB(cb), 0);
    }
    for (const Ix &x : ixs) {
      da_idxname_t n;
      n.len = static_cast<uint16_t>(std::strlen(x.name));
      std::memcpy(n.name, x.name, n.len);
      ix_upd_t *h = nullptr;
      ASSERT_EQ(ixcreat(f, &n, x.flags, 1, &x.col, nullptr, nullptr, 1024, &h), 0) << x.name;
      if (rows > 0) {
        std::string all;
        for (int64_t i = 1; i <= rows; ++i) all += rowof(i);
        int32_t cnt = static_cast<int32_t>(rows);
        ASSERT_EQ(h->IXADD(h, all.data(), 1, &cnt), 0);
      }
      uint8_t lo[16] = {}, hi[16] = {};
      ix_stat_t st;
      st.bt.low = lo;
      st.bt.high = hi;
      ASSERT_EQ(h->IXFINISH(h, rows, &st), 0);
      // The record says which rows the index covers, as a writer's close stores it.
      da_keystatrec_t ks;
      ks.low = lo;
      ks.high = hi;
      ks.statA = st.bt.rows;
      ks.statB = st.bt.entries;
      ASSERT_EQ(DASETKEYSTAT(f, n.name, n.len, &ks), 0);
    }
    ASSERT_EQ(DACLOSE(f), 0);
    ASSERT_EQ(dafrlib(lib), 0);
  }
  // Opens a table (update by default) and connects its data path; the client's end in *fd.
  int32_t open(const char *name, int *fd, uint32_t flags = 0x4, int32_t bufsize = 65536) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = flags;
    o.bufsize = bufsize;
    const hpoe::Opened op = hpoe::open(c, o);
    const hpdom::Reply &r = op.reply;
    int32_t id = op.id;
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status();
    if (id <= 0) return 0;
    hp_yoehdl_t *t = handle(id);
    const int cl = hptest::connect_to(t->dataport);
    EXPECT_GE(cl, 0);
    const int sv = ::accept(t->listensock, nullptr, nullptr);
    EXPECT_GE(sv, 0);
    t->datasock = sv;
    fds.push_back(cl);
    *fd = cl;
    return id;
  }
  hp_yoehdl_t *handle(int32_t id) { return hpyoeget(c.c.gcb, id, "test", 0); }
  // The append request: the reply's status (0 for the 20-byte acknowledgement).
  int32_t ast(int32_t id) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    EXPECT_EQ(c.call(YOEAST, b.b), HP_REQ_DONE);
    Reply r = c.reply();
    if (r.kind() == 35) {
      EXPECT_EQ(r.length(), 20);
      return 0;
    }
    return r.status();
  }
  // The status request: the append status and the table's row count.
  std::pair<int32_t, int64_t> sts(int32_t id) {
    Body b;
    b.i32(static_cast<uint32_t>(id));
    EXPECT_EQ(c.call(YOESTS, b.b), HP_REQ_DONE);
    Reply r = c.reply();
    EXPECT_EQ(r.kind(), 12);
    const size_t at = 24 + hptest::be32(r.raw, 20);
    const int64_t rows = (static_cast<int64_t>(hptest::be32(r.raw, at)) << 32) | hptest::be32(r.raw, at + 4);
    return {r.status(), rows};
  }
  void close(int32_t id) {
    ASSERT_EQ(c.call(YOECLS, hpoe::closebody(id)), HP_REQ_DONE);
    (void)c.reply();
  }
  // After the close: every row (read through table storage) and each index's stored row count.
  struct Table {
    std::vector<std::vector<uint8_t>> rows;
    std::vector<int64_t> ixrows;
  };
  Table readback(const char *name, const std::vector<Ix> &ixs) {
    Table out;
    da_lib_t *lib = oplib();
    da_openreq_t r = datest::request(name, 0);
    std::memcpy(r.memtype, "DATA    ", 8);
    da_fid_t *f = nullptr;
    EXPECT_EQ(DAOPEN(lib, &r, nullptr, &f), 0);
    if (f == nullptr) return out;
    da_iocb_t *cb = nullptr;
    EXPECT_EQ(DAGETIOCB(f, DA_IOF_ROWPOS | DA_IOF_SEQ, &cb), 0);
    std::vector<uint8_t> buf(static_cast<size_t>(kRowLen) * 1000);
    da_iovec_t el;
    el.buf = buf.data();
    EXPECT_EQ(DASETBUF(cb, &el, static_cast<int32_t>(buf.size())), 0);
    for (int64_t at = 1; at <= f->hdr->rows;) {
      el.pos = at;
      el.count = static_cast<int32_t>(std::min<int64_t>(1000, f->hdr->rows - at + 1));
      EXPECT_EQ(DAREADV(cb, 1), 0);
      if (el.count <= 0) break;
      for (int32_t k = 0; k < el.count; ++k)
        out.rows.emplace_back(buf.begin() + k * kRowLen, buf.begin() + (k + 1) * kRowLen);
      at += el.count;
    }
    EXPECT_EQ(DAFREEIOCB(cb), 0);
    for (const Ix &x : ixs) {
      da_icbpub_t *q = nullptr;
      EXPECT_EQ(DAQUERYICB(f, x.name, static_cast<int>(std::strlen(x.name)), &q), 0) << x.name;
      out.ixrows.push_back(q != nullptr ? q->statA : -1);
    }
    EXPECT_EQ(DACLOSE(f), 0);
    EXPECT_EQ(dafrlib(lib), 0);
    return out;
  }
  void send(int fd, const std::string &s) { hptest::writeall(fd, s.data(), s.size()); }
};

const std::vector<Ix> kFive = {{"U_ID", kUnique, 1}, {"U_AMT", kUnique, 3}, {"S_CODE", kSorted, 2},
                               {"S_ID", kSorted, 1}, {"S_AMT", kSorted, 3}};
const std::vector<Ix> kThreeBt = {{"U_ID", kUnique, 1}, {"B_CODE", kBtree, 2}, {"B_AMT", kBtree, 3}};
const std::vector<Ix> kThreeSorted = {{"S_CODE", kSorted, 2}, {"S_ID", kSorted, 1}, {"S_AMT", kSorted, 3}};

}  // namespace

// Each body takes a large compressed stream: the status is 0, every row arrives in order and every index
// counts every row. The body is the one the table's indexes call for.
TEST_F(Ast, BodiesAppendEveryRowAndKey) {
  struct Case {
    const char *what;
    const std::vector<Ix> *ixs;
    int64_t before, rows;
    int32_t threads;
    void *(*body)(void *);
  } cases[] = {
      {"two unique and three sorted indexes: keys sorted after the append", &kFive, 1000, 500000, 4, AddExitSort},
      {"three indexes, two index workers", &kThreeBt, 1000, 500000, 2, AddExit},
      {"three indexes added inline (one index thread)", &kThreeBt, 0, 20000, 1, AddExit},
      {"three sorted indexes: the parallel loader", &kThreeSorted, 1000, 200000, 2, SetupPllib},
      {"no indexes: the parallel loader", nullptr, 0, 50000, 2, SetupPllib},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "T" + std::to_string(no++);
    const std::vector<Ix> none;
    const std::vector<Ix> &ixs = k.ixs != nullptr ? *k.ixs : none;
    mktable(name.c_str(), ixs, k.before);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->net_codec = 1;
    t->wh_threads_open = k.threads;
    ASSERT_EQ(ast(id), 0);
    EXPECT_EQ(t->dlv_entry, k.body);
    // Blocks of 1000 rows, every third one raw.
    std::string s;
    for (int64_t i = 0; i < k.rows; i += 1000) {
      std::string rows;
      for (int64_t r = i; r < i + 1000 && r < k.rows; ++r) rows += rowof(k.before + 1 + r);
      s += block(rows, (i / 1000) % 3 != 2);
    }
    std::thread writer([&] { send(fd, s + endblock()); });
    const auto st = sts(id);
    writer.join();
    EXPECT_EQ(st.first, 0);
    EXPECT_EQ(st.second, k.before + k.rows);
    close(id);
    const Table got = readback(name.c_str(), ixs);
    ASSERT_EQ(static_cast<int64_t>(got.rows.size()), k.before + k.rows);
    for (int64_t r = 0; r < k.before + k.rows; ++r)
      if (idof(got.rows[static_cast<size_t>(r)].data()) != static_cast<double>(r + 1))
        FAIL() << "row " << r + 1 << " holds " << idof(got.rows[static_cast<size_t>(r)].data());
    for (size_t i = 0; i < ixs.size(); ++i) EXPECT_EQ(got.ixrows[i], k.before + k.rows) << ixs[i].name;
  }
}

// Duplicates of a unique key, inside one batch and against the index, are skipped and counted; with append
// mode 1 they also go to the rejects table. Under both row-by-batch bodies.
TEST_F(Ast, DuplicatesSkippedAndCounted) {
  struct Case {
    const char *what;
    const std::vector<Ix> *ixs;
    int32_t mode;
    void *(*body)(void *);
  } cases[] = {
      {"mode 0, index workers", &kThreeBt, 0, AddExit},
      {"mode 1, rejects kept", &kThreeBt, 1, AddExit},
      {"mode 1, keys sorted after the append", &kFive, 1, AddExitSort},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "D" + std::to_string(no++);
    mktable(name.c_str(), *k.ixs, 100);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->append_mode = k.mode;
    t->wh_threads_open = 2;
    ASSERT_EQ(ast(id), 0);
    EXPECT_EQ(t->dlv_entry, k.body);
    // Rows 101..200, with 5 duplicates of stored rows (ids 1..5) and 3 of rows of the same block.
    std::string rows;
    for (int64_t i = 101; i <= 150; ++i) rows += rowof(i);
    for (int64_t i = 1; i <= 5; ++i) rows += rowof(i);
    for (int64_t i = 120; i <= 122; ++i) rows += rowof(i);
    for (int64_t i = 151; i <= 200; ++i) rows += rowof(i);
    send(fd, block(rows, false) + endblock());
    const auto st = sts(id);
    EXPECT_EQ(st.first, 0);
    EXPECT_EQ(st.second, 200);
    EXPECT_EQ(t->nrejected, 8);
    // The first unique index in list order rejects every duplicate row (both unique keys repeat).
    EXPECT_EQ(std::string(t->lastix, t->lastixlen), std::string(t->indexes->name, static_cast<size_t>(t->indexes->namelen)));
    if (k.mode == 1) EXPECT_NE(t->dups, nullptr);
    else EXPECT_EQ(t->dups, nullptr);
    close(id);
    const Table got = readback(name.c_str(), *k.ixs);
    ASSERT_EQ(got.rows.size(), 200u);
    for (size_t r = 0; r < 200; ++r) ASSERT_EQ(idof(got.rows[r].data()), static_cast<double>(r + 1));
    for (size_t i = 0; i < k.ixs->size(); ++i) EXPECT_EQ(got.ixrows[i], 200) << (*k.ixs)[i].name;
  }
}

// Replace mode: a row whose unique key exists replaces that row in place (observation unchanged); the others
// are appended; every index follows.
TEST_F(Ast, ReplaceUpdatesInPlace) {
  const std::vector<Ix> ixs = {{"U_ID", kUnique, 1}, {"S_CODE", kSorted, 2}, {"S_AMT", kSorted, 3}};
  mktable("R", ixs, 100);
  int fd = -1;
  const int32_t id = open("R", &fd);
  ASSERT_GT(id, 0);
  hp_yoehdl_t *t = handle(id);
  t->append_mode = 2;
  ASSERT_EQ(ast(id), 0);
  EXPECT_EQ(t->dlv_entry, AddExitSort);
  std::string rows;
  for (int64_t i = 10; i <= 19; ++i) rows += rowof(i, 5000.0 + static_cast<double>(i));  // replace
  for (int64_t i = 101; i <= 120; ++i) rows += rowof(i);                                  // append
  send(fd, block(rows, false) + endblock());
  const auto st = sts(id);
  EXPECT_EQ(st.first, 0);
  EXPECT_EQ(st.second, 120);
  EXPECT_EQ(t->nrejected, 0);
  close(id);
  const Table got = readback("R", ixs);
  ASSERT_EQ(got.rows.size(), 120u);
  for (int64_t r = 1; r <= 120; ++r) {
    const uint8_t *row = got.rows[static_cast<size_t>(r - 1)].data();
    EXPECT_EQ(idof(row), static_cast<double>(r));
    const double want = r >= 10 && r <= 19 ? 5000.0 + static_cast<double>(r) : 2.0 * static_cast<double>(r);
    EXPECT_EQ(amountof(row), want) << r;
  }
  for (size_t i = 0; i < ixs.size(); ++i) EXPECT_EQ(got.ixrows[i], 120) << ixs[i].name;
}

// Transfer blocks smaller than the table's I/O block are gathered: held rows are written by a commit flag
// (visible in the table before the stream ends) and by the end block.
TEST_F(Ast, GatheringWithAndWithoutCommits) {
  struct Case {
    const char *what;
    bool commit;
  } cases[] = {{"no commit flags", false}, {"a commit flag after the third block", true}};
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "G" + std::to_string(no++);
    mktable(name.c_str(), kThreeBt);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd, 0x4, 240);  // 12 rows a transfer block
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    ASSERT_LT(t->xferbytes, t->iobytes);
    t->net_codec = 1;
    ASSERT_EQ(ast(id), 0);
    send(fd, stream(1, 30, 10, true, 0));
    if (k.commit) {
      send(fd, block(rowof(31), true, 1));
      // The committed rows reach the table while the stream is still open.
      auto *f = static_cast<da_fid_t *>(t->table);
      // The writer stores the row count atomically; the test reads it the same way.
      auto rows = [f] { return std::atomic_ref<int64_t>(f->hdr->rows).load(); };
      for (int i = 0; i < 100000 && rows() < 31; ++i) usleep(100);
      EXPECT_EQ(rows(), 31);
    } else {
      send(fd, block(rowof(31), true, 0));
    }
    send(fd, stream(32, 19, 10, false) + endblock());
    const auto st = sts(id);
    EXPECT_EQ(st.first, 0);
    EXPECT_EQ(st.second, 50);
    close(id);
    const Table got = readback(name.c_str(), kThreeBt);
    ASSERT_EQ(got.rows.size(), 50u);
    for (size_t r = 0; r < 50; ++r) EXPECT_EQ(idof(got.rows[r].data()), static_cast<double>(r + 1));
    for (size_t i = 0; i < kThreeBt.size(); ++i) EXPECT_EQ(got.ixrows[i], 50);
  }
}

// Streams that end badly: a client process killed mid-block, a block longer than the transfer block, a
// failing index under two workers. The append ends with the status, the rows written before stay with their
// keys, and the handle refuses further appends.
TEST_F(Ast, FailedStreams) {
  struct Case {
    const char *what;
    int kind;  // 0 killed client, 1 oversized block, 2 failing index
    int32_t status;
    int64_t rows;
  } cases[] = {
      {"client killed mid-block", 0, static_cast<int32_t>(0x80000333), 3000},
      {"block longer than the transfer block", 1, static_cast<int32_t>(0x80000334), 2000},
      {"third IXADD of an index fails under two workers", 2, static_cast<int32_t>(0x80000520), 0},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "F" + std::to_string(no++);
    mktable(name.c_str(), kThreeBt);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->net_codec = 1;
    t->wh_threads_open = 2;
    ASSERT_EQ(ast(id), 0);
    EXPECT_EQ(t->dlv_entry, AddExit);
    if (k.kind == 0) {
      // A client process streams three whole blocks and half of a fourth, and is killed.
      const std::string s = stream(1, 3000, 1000, true) + block(std::string(kRowLen * 1000, 'x'), false).substr(0, 9000);
      const pid_t pid = fork();
      if (pid == 0) {
        (void)!write(fd, s.data(), s.size());
        for (;;) pause();
      }
      ASSERT_GT(pid, 0);
      // The server sees the process's socket end only when both ends of it are gone.
      ::close(fd);
      fds.erase(std::find(fds.begin(), fds.end(), fd));
      auto *f = static_cast<da_fid_t *>(t->table);
      for (int i = 0; i < 100000 && std::atomic_ref<int64_t>(f->hdr->rows).load() < 3000; ++i) usleep(100);
      kill(pid, SIGKILL);
      int ws = 0;
      waitpid(pid, &ws, 0);
    } else if (k.kind == 1) {
      send(fd, stream(1, 2000, 1000, true));
      const int32_t big = t->xferbytes + kRowLen;
      std::string b(8, '\0');
      const int32_t L = -big;
      std::memcpy(b.data(), &L, 4);
      send(fd, b + std::string(static_cast<size_t>(big), 'x'));
    } else {
      // The third add of index B_AMT fails (the index layer's fault hook).
      ASSERT_EQ(ixfaultarm("IXADD@B_AMT:3"), 0);
      std::thread writer([&] { send(fd, stream(1, 5000, 1000, true) + endblock()); });
      const auto st = sts(id);
      writer.join();
      EXPECT_EQ(ixfaultcalls("IXADD"), 3);  // no batch reached the index after the failure
      ASSERT_EQ(ixfaultarm(nullptr), 0);
      EXPECT_EQ(st.first, k.status);
    }
    const auto st = sts(id);
    EXPECT_EQ(st.first, k.status);
    if (k.kind == 2) {
      // The batch whose keys failed was written; no block after it was read.
      EXPECT_EQ(st.second % 1000, 0);
      EXPECT_GE(st.second, 1000);
      EXPECT_LE(st.second, 3000);
    } else {
      EXPECT_EQ(st.second, k.rows);
    }
    // A failed append marks the handle: the next append is refused.
    EXPECT_EQ(ast(id), static_cast<int32_t>(0x80000345));
    close(id);
    if (k.kind == 2) continue;  // the failing index lost the third batch's keys
    const Table got = readback(name.c_str(), kThreeBt);
    ASSERT_EQ(static_cast<int64_t>(got.rows.size()), k.rows);
    for (size_t i = 0; i < kThreeBt.size(); ++i) EXPECT_EQ(got.ixrows[i], k.rows) << kThreeBt[i].name;
  }
}

// The parallel-load body: a key a unique index refuses cuts the table back to its size before the append;
// an end block alone appends nothing.
TEST_F(Ast, ParallelLoadDuplicateAndEmpty) {
  // The loader takes a refused key's keys of the append back out of the unique index: a hybrid one.
  const std::vector<Ix> ixs = {{"U_ID", IX_CR_UNIQUE | kSorted, 1}, {"S_CODE", kSorted, 2}};
  struct Case {
    const char *what;
    bool dup;
    int32_t status;
  } cases[] = {{"a duplicate unique key", true, static_cast<int32_t>(0x80000523)},
               {"only the end block", false, 0}};
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "P" + std::to_string(no++);
    mktable(name.c_str(), ixs, 100);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd, 0x4 | HP_OF_APPEND);  // unique keys left to the loader
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->net_codec = 1;
    ASSERT_EQ(ast(id), 0);
    EXPECT_EQ(t->dlv_entry, SetupPllib);
    std::string s;
    if (k.dup) s = stream(101, 3000, 500, true) + block(rowof(50), false) + stream(3101, 500, 500, false);
    std::thread writer([&] { send(fd, s + endblock()); });
    const auto st = sts(id);
    writer.join();
    EXPECT_EQ(st.first, hpwirestat(k.status));  // the reply carries the wire form of the status
    EXPECT_EQ(st.second, 100);
    close(id);
    const Table got = readback(name.c_str(), ixs);
    EXPECT_EQ(got.rows.size(), 100u);
  }
}

// The request's refusals: an unknown handle, a table open for input, no data path.
TEST_F(Ast, Refusals) {
  mktable("Q", {});
  int fd = -1;
  const int32_t in = open("Q", &fd, 0x1);
  ASSERT_GT(in, 0);
  EXPECT_EQ(ast(in + 100), static_cast<int32_t>(0x8000032c));
  EXPECT_EQ(ast(in), static_cast<int32_t>(0x80000323));
  close(in);
  const int32_t up = open("Q", &fd);
  ASSERT_GT(up, 0);
  hp_yoehdl_t *t = handle(up);
  ::close(t->datasock);
  t->datasock = -1;
  EXPECT_EQ(ast(up), static_cast<int32_t>(0x80000348));
  close(up);
}

// A transfer block near 2 GiB (the open's buffer size) with a codec: its receive buffer, twice the block,
// cannot be had, and both bodies fail the append with 0x8000034c before any row is read.
TEST_F(Ast, ReceiveBufferPastTheSizeRange) {
  const std::vector<Ix> loader = {{"S_CODE", kSorted, 2}};
  struct Case {
    const char *what;
    const std::vector<Ix> *ixs;
    uint32_t flags;
    void *(*body)(void *);
  } cases[] = {{"row-by-row body", &kThreeBt, 0x4, AddExit},
               {"parallel-load body", &loader, 0x4 | HP_OF_APPEND, SetupPllib}};
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "R" + std::to_string(no++);
    mktable(name.c_str(), *k.ixs, 10);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd, k.flags, 0x7fffffff);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    t->net_codec = 1;
    ASSERT_GT(t->xferbytes, 0x40000000);
    ASSERT_EQ(ast(id), 0);
    EXPECT_EQ(t->dlv_entry, k.body);
    send(fd, endblock());
    const auto st = sts(id);
    EXPECT_EQ(static_cast<uint32_t>(st.first), 0x8000034cu);
    EXPECT_EQ(st.second, 10);
    close(id);
  }
}

namespace {

// Each body's set-up on its own, on an open handle of a table of 10 rows without indexes: the cursor opened
// and positioned after the last row, the first new row recorded, the receive buffer sized by the transfer
// block, and the body's flag set; the context is then released as the exit routine would.
TEST_F(Ast, EachBodysSetUpOnItsOwn) {
  struct Case {
    const char *what;
    hs_rc_t (*init)(hp_addctx_t *);
    uint32_t flag;
  } cases[] = {{"AddExitInit", AddExitInit, HP_AC_EXITSET}, {"AddExitSortInit", AddExitSortInit, HP_AC_SORTSET}};
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "I" + std::to_string(no++);
    mktable(name.c_str(), {}, 10);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    hp_addctx_t *c = hpaddnew();
    ASSERT_NE(c, nullptr);
    c->t = t;
    ASSERT_EQ(k.init(c), 0);
    EXPECT_NE(c->cursor, nullptr);
    EXPECT_EQ(c->firstnew, 11);
    EXPECT_EQ(c->cursor->currow, 11);
    EXPECT_EQ(c->rcvsize, t->xferbytes);
    EXPECT_NE(c->rcvbuf, nullptr);
    EXPECT_EQ(c->flags & (HP_AC_EXITSET | HP_AC_SORTSET), k.flag);
    hpaddrelease(c);
    hpadddel(c);
    ::close(fd);
    close(id);
  }
}

}  // namespace

// An append to a table opened for dynamic sharing publishes every index after each batch and, for a hybrid
// index, stores its key statistics with a clean state: each batch reaches the statistics step of the hybrid
// index only (not the B-tree one), and that step failing fails the append under its own step name.
TEST_F(Ast, DynamicSharingFinishesHybridIndexesAfterEachBatch) {
  const std::vector<Ix> ixs = {{"S_AMT", kSorted, 3}, {"B_CODE", kBtree, 2}};
  struct Case {
    const char *what;
    const char *rule;
    int32_t status;
  } cases[] = {
      {"every batch finished", "IXDYNFINISH:1000000", 0},
      {"the second batch's step fails", "IXDYNFINISH:2=0x80000525", static_cast<int32_t>(0x80000525)},
  };
  int no = 0;
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    const std::string name = "D" + std::to_string(no++);
    mktable(name.c_str(), ixs, 100);
    int fd = -1;
    const int32_t id = open(name.c_str(), &fd, 0x4 | HP_OF_DYNLOCK);
    ASSERT_GT(id, 0);
    hp_yoehdl_t *t = handle(id);
    ASSERT_TRUE(hpdynshare(t));
    t->net_codec = 1;
    ASSERT_EQ(ast(id), 0);
    ASSERT_EQ(ixfaultarm(k.rule), 0);
    std::thread writer([&] { send(fd, stream(101, 3000, 1000, true) + endblock()); });
    const auto st = sts(id);
    writer.join();
    const int64_t calls = ixfaultcalls("IXDYNFINISH");
    ASSERT_EQ(ixfaultarm(nullptr), 0);
    EXPECT_EQ(st.first, k.status);
    if (k.status == 0) {
      EXPECT_EQ(st.second, 3100);
      EXPECT_GE(calls, 3);  // one call a batch, of the hybrid index only
      EXPECT_LE(calls, 4);
    } else {
      EXPECT_EQ(calls, 2);
    }
    close(id);
    if (k.status != 0) continue;
    const Table got = readback(name.c_str(), ixs);
    ASSERT_EQ(static_cast<int64_t>(got.rows.size()), 3100);
    for (size_t i = 0; i < ixs.size(); ++i) EXPECT_EQ(got.ixrows[i], 3100) << ixs[i].name;
  }
}
