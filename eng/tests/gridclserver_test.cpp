// Grid clusters over the wire: the data server of the client's library (alice's, on DOM5) makes a grid
// cluster of member tables that live under two other domains, each member reached at two locations: its
// table under d6 at host 127.0.0.1 and its copy under d7 at host 127.0.0.2 (another host text, so another
// login of the grid library: another data server of the real supervisor). The grid libraries log in as the
// data server's user with a trusted login. The cluster is created and added to through the engine's grid
// slot, listed and deleted by requests on the library's connection, read back through the engine, and the
// copies' grid marks are read from their metadata files.
#include "memtest.h"

#include <poll.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "dacdfgrid.h"
#include "damdf.h"
#include "hpcclust.h"
#include "hpcoegtr.h"
#include "hpcve.h"
#include "hpdereq.h"

namespace {

constexpr int64_t kRows1 = 120, kRows2 = 80;

void fill1(int64_t r, uint8_t *row) {
  const double x = static_cast<double>(r), n = static_cast<double>(r * 10);
  std::memcpy(row, &x, 8);
  std::memcpy(row + 8, &n, 8);
}
void fill2(int64_t r, uint8_t *row) { fill1(r + 1000, row); }

std::string pad(const std::string &s, size_t n = 32) {
  std::string f = s.substr(0, n);
  f.resize(n, ' ');
  return f;
}
uint32_t be32(const std::string &s, size_t at) {
  const auto *p = reinterpret_cast<const unsigned char *>(s.data() + at);
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

class GridClusterServers : public memtest::MemServer {
 protected:
  static void SetUpTestSuite() {
    audit_ = true;  // the grid methods' audit records reach the audit file through the audit filter
    MemServer::SetUpTestSuite();
    const std::vector<memtest::Col> cols = {{"X", DA_VT_NUM, 8}, {"N", DA_VT_NUM, 8}};
    for (int d : {6, 7}) {
      std::filesystem::create_directories(at(d));
      memtest::table(at(d), "M1", cols, kRows1, fill1);
      memtest::table(at(d), "M2", cols, kRows2, fill2);
      memtest::table(at(d), "M3", cols, kRows2, fill2);
      memtest::table(at(d), "M4", cols, kRows1, fill1);
      memtest::table(at(d), "M5", cols, kRows1, fill1);
      memtest::table(at(d), "M6", cols, kRows2, fill2);
    }
    // DOM7's supervisor is found at another address of this machine: another host text, another login.
    ns_->domain("DOM6", at(6));
    ns_->domain("DOM7", at(7), "127.0.0.2");
  }
  static void TearDownTestSuite() {
    MemServer::TearDownTestSuite();
    audit_ = false;
  }
  // The audit file's records of resource `res` (the records' words from the resource: resource, type, owner,
  // group, action, access, required and granted rights), waited for up to 30 s until `want` of them are there.
  static std::vector<std::string> audited(const std::string &res, size_t want) {
    std::vector<std::string> out;
    for (int i = 0; i < 300; ++i) {
      out.clear();
      std::ifstream f(auditfile());
      std::string line;
      while (std::getline(f, line)) {
        // "_AUD_ 2 4 <date> <user> <resource> ...": the filter's start text stands before the first record.
        const size_t at = line.find("_AUD_ ");
        if (at == std::string::npos) continue;
        std::istringstream w(line.substr(at));
        std::vector<std::string> words;
        for (std::string x; w >> x;) words.push_back(x);
        if (words.size() < 13 || words[5] != res) continue;
        std::string t;
        for (size_t k = 5; k < 13; ++k) t += (k > 5 ? " " : "") + words[k];
        out.push_back(t);
      }
      if (out.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return out;
  }
  static std::string at(int d) { return *dir_ + "/d" + std::to_string(d); }
  // A location: the name server's host and port and the domain it finds.
  static std::string location(int d) {
    return "HOST='127.0.0.1' SERV='" + std::to_string(nsport()) + "' DBQ='DOM" + std::to_string(d) + "'";
  }
  // A member's path block: its two locations, each NUL-ended.
  static std::string paths() {
    std::string s = location(6);
    s += '\0';
    s += location(7);
    s += '\0';
    return s;
  }
  // The grid slot of the engine: create (1) or add (2) of one member, delete (8) of one member, undo (4).
  static hs_rc_t grid(hpde_lib_t *lib, const char *cl, const char *mem, int32_t ops, const std::string &list = paths()) {
    hpde_librec_t rec{nullptr, lib};
    const std::string c = pad(cl), m = pad(mem);
    return hpcclgrd(&rec, c.data(), m.data(), list.data(), static_cast<int32_t>(list.size()), ops, nullptr, nullptr);
  }
  // A request on the library's connection: the replies (header and body), `n` of them.
  static std::vector<std::string> call(hpde_lib_t *lib, int32_t method, const std::string &body, int n = 1) {
    std::vector<std::string> out;
    hpde_conn_t *c = lib->conn;
    const auto len = static_cast<int64_t>(body.size());
    if (hpdereqbegin(c, len) != 0) return out;
    std::memcpy(c->sendbuf + 12, body.data(), body.size());
    const char *platform = lib->server != nullptr ? lib->server->platform : "        ";
    if (hpdereqsend(c, platform, method, len) != 0) return out;
    for (int i = 0; i < n; ++i) {
      hpde_rply_t r{};
      if (hpdereqrecv(c, platform, &r) != 0) break;
      std::string one(20, '\0');
      for (int k = 0; k < 4; ++k) one[static_cast<size_t>(k)] = static_cast<char>(static_cast<uint32_t>(r.kind) >> (24 - 8 * k));
      for (int k = 0; k < 4; ++k) one[static_cast<size_t>(12 + k)] = static_cast<char>(static_cast<uint32_t>(r.status) >> (24 - 8 * k));
      one.append(c->recbuf, static_cast<size_t>(c->delivered));
      out.push_back(one);
      if ((r.severity & 2) != 0) break;
    }
    return out;
  }
  static std::string head(hpde_lib_t *lib, const char *cl) {
    std::string b(4, '\0');
    for (int k = 0; k < 4; ++k) b[static_cast<size_t>(k)] = static_cast<char>(static_cast<uint32_t>(lib->id) >> (24 - 8 * k));
    return b + pad(cl);
  }
  static std::string i32(int32_t v) {
    std::string b(4, '\0');
    for (int k = 0; k < 4; ++k) b[static_cast<size_t>(k)] = static_cast<char>(static_cast<uint32_t>(v) >> (24 - 8 * k));
    return b;
  }
  // The table's grid mark and reference count as its metadata file holds them; -1 when it is gone.
  static int64_t refs(int d, const char *name) {
    if (!present(d, name)) return -1;
    const da_dshdr_t h = datest::stored(at(d), name);
    return (h.flags & DA_HF_GRIDMEM) != 0 ? static_cast<int64_t>(h.gridrefs) : 0;
  }
  static std::string lower(const char *s) {
    std::string t = s;
    for (char &ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return t;
  }
  static bool present(int d, const char *name) {
    for (const auto &e : std::filesystem::directory_iterator(at(d)))
      if (e.path().filename().string().rfind(lower(name) + ".", 0) == 0) return true;
    return false;
  }
  // The rows of member `name` of the library and the sum of their X values; -1 rows when it does not open.
  int64_t rows(hpde_lib_t *lib, const char *libref, const char *name, double *sum) {
    hs_rc_t rc = 0;
    hpde_mem_t *m = open(lib, libref, name, XO_OF_INPUT, &rc);
    if (m == nullptr) return -1;
    void *row = nullptr;
    int64_t n = 0;
    *sum = 0;
    while (hpcoegtr(m, &row) == 0) {
      double x;
      std::memcpy(&x, row, 8);
      *sum += x;
      ++n;
    }
    EXPECT_EQ(close(m), 0) << pendingtext();
    return n;
  }
  // An output open of a new table with the force flag, as the client's create of a cluster that a grid load
  // fills: the server makes a grid cluster block of 100 member slots. The open's handle ID, or -1.
  static int32_t forced_open(hpde_lib_t *lib, const char *name, uint32_t *status) {
    constexpr int32_t kOutput = 0x2, kAlways = 0x400000, kForce = 0x10000000;
    return create_open(lib, name, kOutput | kAlways | kForce, 0, 0, status);
  }
  // A raw create open (YOEOPN) of table `name` with open flags `flags`, a generation count and date (days
  // since 1960): the handle's ID, or -1 with the reply's status in *status.
  static int32_t create_open(hpde_lib_t *lib, const char *name, int32_t flags, int32_t gencount, double gendate,
                             uint32_t *status) {
    std::string b = i32(lib->id) + pad(name) + "DATA    " + i32(flags) + i32(0) + i32(32756) +
                    std::string(8, ' ') + i32(0);  // no table password
    b += std::string(8, ' ') + std::string(16, '\0');  // codec name, two stamps
    b += std::string(4 * 7, '\0') + i32(0);            // switches, no option name
    b += i32(0) + i32(0) + i32(0) + i32(0);              // no option text, d, no access list text
    std::string last(328, '\0');                       // the last section: nothing asked but the generations
    uint64_t bits = 0;
    std::memcpy(&bits, &gendate, 8);
    last.replace(168, 4, i32(gencount));
    last.replace(172, 8, i32(static_cast<int32_t>(bits >> 32)) + i32(static_cast<int32_t>(bits)));
    b += last;
    const std::vector<std::string> r = call(lib, 118, b);
    *status = r.size() == 1 ? be32(r[0], 12) : 0xffffffffu;
    if (r.size() != 1 || be32(r[0], 0) != 136u || *status != 0) return -1;
    const unsigned char zero = 0;  // the acknowledgement
    if (hpcwrite(lib->conn->sock, &zero, 1) != 0) return -1;
    // The records the reply announces follow the acknowledgement: a new table has no column or index
    // records, but a new generation cluster has its member record (the member count and the next member
    // number, both above 0, ask for one record a member number). Left unread, they would be taken as the
    // replies of the connection's next requests.
    const size_t at = 20 + 4 + be32(r[0], 20);  // the fields after the message block
    const uint32_t ncols = be32(r[0], at + 28), nidx = be32(r[0], at + 32);
    const size_t label = at + 80;
    const size_t sort = label + 4 + be32(r[0], label) + 32;
    const size_t cluster = sort + 18 + 4 * size_t{be32(r[0], sort + 10)} + 184;
    if (cluster + 8 > r[0].size()) return -1;
    const auto members = static_cast<int32_t>(be32(r[0], cluster)), next = static_cast<int32_t>(be32(r[0], cluster + 4));
    const int64_t follow = int64_t{ncols} + nidx + (members > 0 && next > 0 ? next : 0);
    for (int64_t i = 0; i < follow; ++i) {
      hpde_rply_t fr{};
      if (hpdereqrecv(lib->conn, lib->server != nullptr ? lib->server->platform : "        ", &fr) != 0) return -1;
    }
    return static_cast<int32_t>(be32(r[0], at));
  }
  // The close of handle `id`: the reply's status.
  static uint32_t close_handle(hpde_lib_t *lib, int32_t id) {
    const std::string b = i32(id) + i32(0) + std::string(10, '\0') + i32(0) + i32(0) + std::string(8, ' ') + i32(0);
    const std::vector<std::string> r = call(lib, 12, b);
    return r.size() == 1 ? be32(r[0], 12) : 0xffffffffu;
  }
  std::string said() { return all() + pendingtext() + "\n--- supervisor:\n" + vs_->out(); }
};

double sum_of(int64_t from, int64_t to) { return static_cast<double>(from + to) * static_cast<double>(to - from + 1) / 2; }

// A grid cluster of M1 and M2 made, listed, read, shrunk and deleted: every copy on both servers carries the
// mark while it is a member and loses it (or its file, when the cluster is deleted) after.
TEST_F(GridClusterServers, MadeListedReadShrunkAndDeletedAcrossServers) {
  // FASTOPT=YES: the cluster is read through its data server, not opened in this process.
  hpde_lib_t *lib = library("GCL", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << said();
  ASSERT_EQ(grid(lib, "GC", "M1", 1), 0) << said();
  EXPECT_EQ(refs(6, "M1"), 1);
  EXPECT_EQ(refs(7, "M1"), 1);
  ASSERT_EQ(grid(lib, "GC", "M2", 2), 0) << said();
  EXPECT_EQ(refs(6, "M2"), 1);
  EXPECT_EQ(refs(7, "M2"), 1);
  double s = 0;
  EXPECT_EQ(rows(lib, "GCL", "GC", &s), kRows1 + kRows2) << said();
  EXPECT_EQ(s, sum_of(1, kRows1) + sum_of(1001, 1000 + kRows2));

  // The listing: 123 with the member count, then per member its two locations' node, service and host.
  const std::vector<std::string> l = call(lib, 108, head(lib, "GC"), 3);
  ASSERT_EQ(l.size(), 3u) << said();
  EXPECT_EQ(be32(l[0], 0), 123u);
  EXPECT_EQ(be32(l[0], 52), 2u);
  const std::string port = std::to_string(nsport());
  for (int i = 0; i < 2; ++i) {
    const std::string &r = l[static_cast<size_t>(i + 1)];
    EXPECT_EQ(be32(r, 0), 124u);
    EXPECT_EQ(r.substr(20, 32), pad(i == 0 ? "M1" : "M2"));
    EXPECT_EQ(be32(r, 52), 2u);
    size_t p = 56;
    for (const std::string &blk : {std::string("DOM6") + '\0' + "DOM7" + '\0', port + '\0' + port + '\0',
                                   std::string("127.0.0.1") + '\0' + "127.0.0.1" + '\0'}) {
      ASSERT_EQ(be32(r, p), blk.size()) << i;
      EXPECT_EQ(r.substr(p + 4, blk.size()), blk) << i;
      p += 4 + blk.size();
    }
  }

  // The range information of the open grid cluster is refused (member by member it is a dynamic cluster's);
  // a member table itself answers with no members.
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "GCL", "GC", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << said();
  int32_t nn = -1, wn = -1;
  hpde_gridname_t *names = nullptr;
  int32_t *words = nullptr;
  char *first = nullptr, *second = nullptr;
  EXPECT_NE(hpcgridinfo(m, &nn, &names, &wn, &words, &first, &second), 0);
  EXPECT_EQ(close(m), 0) << pendingtext();

  // Member M1 removed through the grid slot: both its copies reset; the cluster reads M2 alone.
  ASSERT_EQ(grid(lib, "GC", "M1", 8), 0) << said();
  EXPECT_EQ(refs(6, "M1"), 0);
  EXPECT_EQ(refs(7, "M1"), 0);
  EXPECT_EQ(rows(lib, "GCL", "GC", &s), kRows2) << said();

  // The delete of the whole cluster (N = 0): the cluster and every copy of its member on both servers go.
  const std::vector<std::string> d = call(lib, 109, head(lib, "GC") + i32(0) + i32(0));
  ASSERT_EQ(d.size(), 1u) << said();
  EXPECT_EQ(be32(d[0], 0), 125u) << std::hex << be32(d[0], 12) << said();
  EXPECT_FALSE(present(6, "M2"));
  EXPECT_FALSE(present(7, "M2"));
  EXPECT_FALSE(present(5, "GC"));
  EXPECT_TRUE(present(6, "M1"));
  EXPECT_EQ(rows(lib, "GCL", "GC", &s), -1);

  // The audit records the data server wrote through the supervisor's audit filter: the create, the add, the
  // member removal and the delete, each with CONTROL required and granted.
  const std::vector<std::string> a = audited("GC", 4);
  for (const char *w : {"GC DATA ALICE STAFF CREATE OUTPUT CONTROL CONTROL", "GC DATA ALICE STAFF ADDCL UPDATE CONTROL CONTROL",
                        "GC DATA ALICE STAFF DELCL UPDATE CONTROL CONTROL"})
    EXPECT_NE(std::find(a.begin(), a.end(), w), a.end()) << w << "\n" << testing::PrintToString(a);
}

// A grid cluster of M3 that the client holds open for input: the replacement of its member list is refused
// with 0x8000022e before anything changes (the open could not write the new list), the marks as they were;
// then the cluster is undone: it goes, its member tables stay where they live, unmarked on both servers.
TEST_F(GridClusterServers, AppendRefusedOnAnInputOpenThenUndone) {
  hpde_lib_t *lib = library("GCA", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << said();
  ASSERT_EQ(grid(lib, "GA", "M3", 1), 0) << said();
  hs_rc_t rc = 0;
  hpde_mem_t *m = open(lib, "GCA", "GA", XO_OF_INPUT, &rc);
  ASSERT_NE(m, nullptr) << std::hex << rc << said();
  const std::string p = paths();
  const std::string body = i32(lib->id) + i32(m->memid) + i32(0x8) + pad("GA") + i32(1) + pad("M4") + i32(2) +
                           i32(static_cast<int32_t>(p.size())) + p + pad("");
  const std::vector<std::string> r = call(lib, 106, body);
  ASSERT_EQ(r.size(), 1u) << said();
  EXPECT_EQ(be32(r[0], 12), 0x8000022eu) << said();
  EXPECT_EQ(close(m), 0) << pendingtext();
  EXPECT_EQ(refs(6, "M3"), 1);
  EXPECT_EQ(refs(7, "M3"), 1);
  EXPECT_EQ(refs(6, "M4"), 0);
  EXPECT_EQ(refs(7, "M4"), 0);
  double s = 0;
  EXPECT_EQ(rows(lib, "GCA", "GA", &s), kRows2) << said();

  ASSERT_EQ(grid(lib, "GA", "M3", 4), 0) << said();
  EXPECT_FALSE(present(5, "GA"));
  EXPECT_EQ(refs(6, "M3"), 0);
  EXPECT_EQ(refs(7, "M3"), 0);
  EXPECT_EQ(rows(lib, "GCA", "GA", &s), -1);
}

// A grid load into a cluster the client made by a forced create open: two member requests (the first answered
// 121 before the second is read), each member's copies marked on both servers, and the cluster, closed by the
// client, read back with the rows of both members.
TEST_F(GridClusterServers, LoadIntoAForcedCreateOpen) {
  hpde_lib_t *lib = library("GCD", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << said();
  uint32_t st = 0;
  const int32_t id = forced_open(lib, "GL", &st);
  ASSERT_GT(id, 0) << std::hex << st << said();
  const std::string p = paths();
  std::vector<std::string> r;
  for (const char *mem : {"M5", "M6"}) {
    const std::string body = i32(lib->id) + i32(id) + i32(0x4) + pad("GL") + i32(2) + pad(mem) + i32(2) +
                             i32(static_cast<int32_t>(p.size())) + p + pad("");
    const std::vector<std::string> one = call(lib, 106, body);
    ASSERT_EQ(one.size(), 1u) << mem << said();
    r.push_back(one[0]);
  }
  for (const std::string &x : r) {
    EXPECT_EQ(be32(x, 0), 121u) << said();
    EXPECT_EQ(be32(x, 12), 0u) << std::hex << be32(x, 12) << said();
  }
  EXPECT_EQ(close_handle(lib, id), 0u) << said();
  for (int d : {6, 7}) {
    EXPECT_EQ(refs(d, "M5"), 1) << d;
    EXPECT_EQ(refs(d, "M6"), 1) << d;
  }
  double s = 0;
  EXPECT_EQ(rows(lib, "GCD", "GL", &s), kRows1 + kRows2) << said();
  EXPECT_EQ(s, sum_of(1, kRows1) + sum_of(1001, 1000 + kRows2));
  // The audit record of the load: a create of the open table, CONTROL on the library required and granted.
  const std::vector<std::string> a = audited("GL", 1);
  EXPECT_NE(std::find(a.begin(), a.end(), "GL DATA ALICE STAFF CREATE OUTPUT CONTROL CONTROL"), a.end())
      << testing::PrintToString(a);

  ASSERT_EQ(grid(lib, "GL", "M5", 4), 0) << said();
  EXPECT_FALSE(present(5, "GL"));
  for (int d : {6, 7}) {
    EXPECT_EQ(refs(d, "M5"), 0) << d;
    EXPECT_EQ(refs(d, "M6"), 0) << d;
  }
}

// A create open with a generation count makes a cluster of that many generations, monthly or, with the
// open flag 0x800000, yearly, from the generation date: the open succeeds, and the closed cluster lists
// that many slots.
TEST_F(GridClusterServers, GenerationCreateOpens) {
  constexpr int32_t kOutput = 0x2, kYearly = 0x800000;
  const double date = 24441;  // 2026-12-01, days since 1960
  struct {
    const char *libref, *name;
    int32_t flags, count;
  } cases[] = {{"GCG1", "GENM", kOutput, 3}, {"GCG2", "GENY", kOutput | kYearly, 5}};
  for (const auto &c : cases) {
    hpde_lib_t *lib = library(c.libref, "FASTOPT=YES");
    ASSERT_NE(lib, nullptr) << said();
    uint32_t st = 0;
    const int32_t id = create_open(lib, c.name, c.flags, c.count, date, &st);
    ASSERT_GT(id, 0) << c.name << " " << std::hex << st << said();
    EXPECT_EQ(close_handle(lib, id), 0u) << c.name << said();
    EXPECT_TRUE(present(5, c.name)) << c.name;
  }
}

// Two create opens, each closed before the next, one after the other on one connection: every request is
// answered by its own replies alone, so that each pair succeeds and nothing is left waiting on the
// connection after the last close.
TEST_F(GridClusterServers, CreateAndCloseTwiceOnOneConnection) {
  constexpr int32_t kOutput = 0x2, kYearly = 0x800000;
  const double date = 24441;  // 2026-12-01, days since 1960
  hpde_lib_t *lib = library("GCP", "FASTOPT=YES");
  ASSERT_NE(lib, nullptr) << said();
  struct {
    const char *name;
    int32_t flags, count;
  } pairs[] = {{"PAIR1", kOutput, 0}, {"PAIR2", kOutput, 0}, {"PAIRG1", kOutput, 3}, {"PAIRG2", kOutput | kYearly, 2}};
  for (const auto &pr : pairs) {
    const char *name = pr.name;
    SCOPED_TRACE(name);
    uint32_t st = 0;
    const int32_t id = create_open(lib, name, pr.flags, pr.count, date, &st);
    ASSERT_GT(id, 0) << std::hex << st << said();
    EXPECT_EQ(close_handle(lib, id), 0u) << said();
    EXPECT_TRUE(present(5, name));
    // Nothing more arrives on the connection: a frame sent after the close's reply would be read as the
    // next request's reply.
    pollfd p{lib->conn->sock, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "a frame the client did not ask for waits on the connection";
    if ((p.revents & POLLIN) != 0) {
      unsigned char b[64];
      const ssize_t k = recv(lib->conn->sock, b, sizeof b, MSG_DONTWAIT);
      std::string hex;
      for (ssize_t i = 0; i < k; ++i) {
        char t[4];
        std::snprintf(t, sizeof t, "%02x ", b[i]);
        hex += t;
      }
      ADD_FAILURE() << k << " bytes: " << hex;
    }
  }
}

}  // namespace
