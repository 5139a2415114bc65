// The Hadoop pushdown of one large clause on a table of the Hadoop file-system stand-in: 2M rows of 100
// bytes (ID, K = row mod 1000, V, the text C, a filler), the clause 200 comparisons (numbers and texts) under
// an OR, and an IN set of 1,000 values beside it. In one run: the C++ generation of the record reader
// (median of repeated runs; the target is under 20 ms, javac excluded), the job preparation with its compile
// and jar steps, and the delivery of the clause's rows as a job beside the server's own evaluation (EVAL2) of
// the same rows, with their ratio. Both deliveries must give the same rows. The load average is printed
// before and after.
//   bench_hpsayj [rows] [runs]      (defaults: 2000000, 3)
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "benchkit.h"
#include "../hp/tests/hpdomtest.h"
#include "../hp/tests/hpoetest.h"
#include "../wh/tests/whstore.h"
#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dariom.h"
#include "hpdlvinit.h"
#include "hpgetstart.h"
#include "hpgetterm.h"
#include "hphdl.h"
#include "hpmreq.h"
#include "hpoeopn.h"
#include "hpsayj.h"
#include "hptok.h"
#include "hsfile.h"
#include "hsglobal.h"
#include "hshdfsops.h"
#include "hshdjnl.h"
#include "hshdjnops.h"
#include "hsmempool.h"
#include "hsrle.h"
#include "whinitj.h"

namespace {

constexpr int32_t kRowLen = 100;  // ID 8 @0, K 8 @8, V 5 @16, C 20 @21, F 59 @41

// Builds the row with the number r. The string starts as blanks, so F and the rest of C after the
// text need no filling. Row 2005, for example, gets ID 2005, K 5, V 2005 and C "name11".
std::string rowof(int64_t r) {
  std::string row(kRowLen, ' ');
  const double id = static_cast<double>(r), k = static_cast<double>(r % 1000), v = static_cast<double>(r % 4096);
  std::memcpy(row.data(), &id, 8);
  std::memcpy(row.data() + 8, &k, 8);
  unsigned char b[8];
  std::memcpy(b, &v, 8);
  // V keeps the five high-order bytes of a little-endian double. Its values stop at 4095, and a
  // whole number that small has only zeros in the three bytes dropped, so the shortened value is
  // still exact.
  std::memcpy(row.data() + 16, b + 3, 5);
  const std::string c = "name" + std::to_string(r % 997);
  std::memcpy(row.data() + 21, c.data(), c.size());
  return row;
}

// Creates table B in a new library at dir and closes both again, so that main can open the table
// through the server. A failing step ends the process, as there is nothing to measure without the
// table.
void mktable(const std::string &dir, int64_t rows) {
  datest::init();
  da_libparm_t lp;
  lp.path = dir;
  da_lib_t *lib = nullptr;
  if (daoplib(&lp, &lib) < 0) std::abort();
  da_openreq_t r = datest::request("B", 1);
  std::memcpy(r.memtype, "DATA    ", 8);
  r.encnum = 28;
  hp_usertok_t tok;
  hptokmake("TESTER  ", nullptr, &tok);
  std::memcpy(r.owner, tok.b, 28);
  da_fid_t *f = nullptr;
  if (DAOPEN(lib, &r, nullptr, &f) != 0) std::abort();
  da_namestr_t v[5]{};
  dataset::column(v[0], "ID", DA_VT_NUM, 0, 8, 1);
  dataset::column(v[1], "K", DA_VT_NUM, 8, 8, 2);
  dataset::column(v[2], "V", DA_VT_NUM, 16, 5, 3);
  dataset::column(v[3], "C", DA_VT_CHAR, 21, 20, 4);
  dataset::column(v[4], "F", DA_VT_CHAR, 41, 59, 5);
  if (DADEFVARS(f, 5, v) != 0) std::abort();
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(f, DA_IOF_ROWPOS, &cb) != 0) std::abort();
  std::string all;
  da_iovec_t el;
  // Row numbers start at 1 and go out in batches of 20,000 rows, 2,000,000 bytes each; the last
  // batch may be shorter.
  for (int64_t first = 1; first <= rows; first += 20000) {
    all.clear();
    for (int64_t i = first; i < first + 20000 && i <= rows; ++i) all += rowof(i);
    // The address is taken only after the batch is complete, because the string may move while it
    // grows.
    el.buf = all.data();
    if (DASETBUF(cb, &el, static_cast<int32_t>(all.size())) != 0) std::abort();
    el.count = static_cast<int32_t>(all.size() / kRowLen);
    el.pos = -1;
    if (DAWRITEV(cb, 1) != 0) std::abort();
  }
  DAFREEIOCB(cb);
  DACLOSE(f);
  dafrlib(lib);
}

// Offset and column number must repeat what mktable defined for the column: K is 2 at 8, V is 3 at
// 16, C is 4 at 21.
wh_node_t *column(const char *name, int64_t offset, int vtype, int16_t no) {
  wh_node_t *n = whtest::col(name, offset, vtype);
  n->u.name.colnum = no;
  return n;
}

// (K = 0 or K = 10 ... or C = 'name3' ...: 200 comparisons) and V in (1,000 values).
wh_node_t *clause() {
  // V runs through 4096 values and the set holds 1,000 of them (0, 3, ... 2997), so the AND lets
  // through at most about 24 percent of the rows, some 488,000 of 2,000,000. The caller frees the
  // tree with whfree.
  std::vector<wh_node_t *> cmps;
  for (int i = 0; i < 100; ++i) cmps.push_back(whtest::op(WH_CEQ, {column("K", 8, -8, 2), whtest::num(i * 10.0)}));
  for (int i = 0; i < 100; ++i)
    cmps.push_back(whtest::op(i % 2 == 0 ? WH_CEQ : WH_CLT,
                              {column("C", 21, 20, 4), whtest::str("name" + std::to_string(i * 7 + 1))}));
  std::vector<wh_node_t *> set;
  for (int i = 0; i < 1000; ++i) set.push_back(whtest::num(i * 3.0));
  return whtest::op(WH_LAND, {whtest::opv(WH_LOR, cmps), whtest::op(WH_IN, {column("V", 16, -5, 3), whtest::opv(WH_SET, set)})});
}

// Plays the client while also holding the server's handle t of the same table, which lives in this
// process. That lets it set the delivery mode directly. datapath must have run before the first
// deliver.
struct Client {
  hpdom::Conn c;
  int32_t id = 0;
  hp_yoehdl_t *t = nullptr;
  int fd = -1;
  // One thread can do both ends: the kernel completes the connect from the listen queue, and the
  // accept then picks it up. fd is the reading end, datasock the server's end.
  void datapath() {
    fd = hptest::connect_to(t->dataport);
    t->datasock = ::accept(t->listensock, nullptr, nullptr);
  }
  // Sends the stored clause with its length in front and two zero words behind it. The reply is
  // read only to keep the connection in step, so a caller has to look at the handle to learn
  // whether the clause was admitted for a job.
  void wse(const std::string &tree) {
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(static_cast<uint32_t>(tree.size()));
    hpdom::Body rest;
    rest.i32(0).i32(0);
    c.call(YOEWSE, b.b + tree + rest.b);
    (void)c.reply();
  }
  // The rows of one delivery (count and id sum), its wall time in *secs.
  int64_t deliver(uint32_t mode, const std::string &tree, double *secs, double *idsum) {
    // The mode has to be in place before the clause goes out, because the gate looks at the clause
    // while wse is being served.
    static_cast<hp_hdacc_t *>(t->hadoop)->mode = mode;
    wse(tree);
    // The clock starts after the clause has been accepted, so the time covers the start request,
    // the evaluation and the reading of all blocks.
    const double a = now();
    hpdom::Body b;
    b.i32(static_cast<uint32_t>(id)).i32(0).i64(0).i32(0).i64(0);
    c.call(YOEGST, b.b);
    const hpdom::Reply r = c.reply();
    if (r.kind() != 120) std::fprintf(stderr, "delivery status 0x%x\n", static_cast<unsigned>(r.status()));
    int64_t rows = 0;
    *idsum = 0;
    std::string out(1 << 22, '\0');
    for (;;) {
      // Each block has a four-byte length in front. A zero length ends the delivery, and so does a
      // short read.
      const std::string w = hptest::readn(fd, 4);
      if (w.size() < 4) break;
      int32_t L;
      std::memcpy(&L, w.data(), 4);
      if (L == 0) break;
      // The sign of the length tells the form: a positive one means a compressed block of L bytes,
      // a negative one plain bytes. So -1080 announces 1080 plain bytes, which are ten rows.
      std::string p = hptest::readn(fd, static_cast<size_t>(L > 0 ? L : -L));
      if (L > 0) {
        const int64_t n = hsrle(1, out.data(), p.data(), static_cast<int64_t>(out.size()), L);
        p.assign(out.data(), static_cast<size_t>(n > 0 ? n : 0));
      }
      // A row takes 108 bytes here, 8 in front and then the 100 of the table row, so ID is found
      // at offset 8.
      for (size_t at = 0; at + 8 + kRowLen <= p.size(); at += 8 + kRowLen) {
        double idv;
        std::memcpy(&idv, p.data() + at + 8, 8);
        *idsum += idv;
        ++rows;
      }
    }
    *secs = now() - a;
    ::close(fd);
    // Ends this delivery outside the measured time, then connects a new socket pair so that the
    // next call finds fd ready.
    hpgetterm(t);
    datapath();
    return rows;
  }
};

}  // namespace

int main(int argc, char **argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 2000000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  std::printf("hpsayj bench: %lld rows of %d bytes, %d runs; load before: %s\n", static_cast<long long>(rows), kRowLen,
              runs, loadavg().c_str());
  if (hsgblinit() != 0 || hsfileinit(0) != 0 || hshdjnlget("hadoop.cfg") != 0) return 1;
  qv_ext_t *ext = hshdjnext();
  // A machine without a Java compiler is no failure, hence the exit code 0.
  if (ext == nullptr || !hshdjnjavac()) {
    std::printf("no Java compiler: nothing to measure\n");
    return 0;
  }
  qv_hdjnctl_t on{1, 1, 0, nullptr}, off{0, 0, 0, nullptr};
  hshdjncontrol(ext, &on);
  datest::TmpDir tmp;
  const std::string dir = tmp.sub("dom"), stage = tmp.sub("stage");
  std::filesystem::create_directories(stage);
  double a = now();
  mktable(dir, rows);
  std::printf("table made in %.1f s\n", now() - a);
  qv_hconn_t *conn = nullptr;
  if (hshdfsconnect("/", &conn) != HS_OK) return 1;

  Client cl;
  hpdom::Assign as;
  as.path = dir;
  const int32_t dom = cl.c.assign(as);
  hpoe::Open o;
  o.dom = dom;
  o.name = "B";
  const hpoe::Opened op = hpoe::open(cl.c, o);
  cl.id = op.id;
  cl.t = hpyoeget(cl.c.c.gcb, cl.id, "bench", 0);
  if (cl.t == nullptr) return 1;
  auto *f = static_cast<da_fid_t *>(cl.t->table);
  f->lib->hconn = conn;
  cl.t->lib->hfs = conn;
  // One element more than the path is long leaves the terminating zero from the cleared memory.
  // The cast below keeps bytes above 127 from being sign-extended.
  cl.t->lib->hworkpath = static_cast<char16_t *>(hsmemcal(stage.size() + 1, sizeof(char16_t)));
  for (size_t i = 0; i < stage.size(); ++i) cl.t->lib->hworkpath[i] = static_cast<unsigned char>(stage[i]);
  cl.t->hadoop = hsmemcal(1, sizeof(hp_hdacc_t));
  cl.datapath();
  wh_node_t *tree = clause();
  const std::vector<uint8_t> st = whtest::stored(tree);
  const std::string stored(st.begin(), st.end());

  // The generation alone, on the job record the gate filled for the clause.
  static_cast<hp_hdacc_t *>(cl.t->hadoop)->mode = HP_HDA_FORCED;
  cl.wse(stored);
  const auto *wc = static_cast<const hp_whctx_t *>(cl.t->wherectx);
  // Without a push path there is no job to generate or time, so the run stops here.
  if (wc == nullptr || wc[0].where_handle->pushpath == nullptr) {
    std::printf("the gate did not admit the clause\n");
    return 1;
  }
  const std::string gen = tmp.sub("gen");
  std::filesystem::create_directories(gen);
  const std::u16string wgen(gen.begin(), gen.end());
  std::vector<double> g;
  // Generation is short enough for a fixed 20 rounds, whatever runs says. Each round writes to the
  // same directory.
  for (int i = 0; i < 20; ++i) {
    a = now();
    if (hpsayj_RecordReader(nullptr, wc[0].where_handle->root, wgen.c_str(), cl.t) != 0) {
      std::printf("generation failed\n");
      return 1;
    }
    g.push_back(now() - a);
  }
  std::printf("generation of VRNERecordReader.java (%ju bytes): median %.2f ms, best %.2f ms (target under 20 ms)\n",
              static_cast<uintmax_t>(std::filesystem::file_size(gen + "/VRNERecordReader.java")), 1e3 * median(g),
              1e3 * *std::min_element(g.begin(), g.end()));
  // The job preparation: the sources, javac and jar.
  std::vector<double> prep;
  for (int i = 0; i < runs; ++i) {
    a = now();
    if (hpgetstartj(nullptr, cl.t) != 0) {
      std::printf("job preparation failed\n");
      return 1;
    }
    prep.push_back(now() - a);
    hpgetterm(cl.t);
  }
  std::printf("job preparation (generation, javac, jar): median %.2f s\n", median(prep));
  // The deliveries.
  std::vector<double> job, own;
  int64_t njob = 0, nown = 0;
  double sjob = 0, sown = 0;
  // Job and server deliveries alternate, so a change in machine load during the run touches both
  // series.
  for (int i = 0; i < runs; ++i) {
    double s = 0;
    njob = cl.deliver(HP_HDA_FORCED, stored, &s, &sjob);
    job.push_back(s);
    nown = cl.deliver(HP_HDA_OFF, stored, &s, &sown);
    own.push_back(s);
  }
  // The sums can be compared exactly: they add whole numbers and stay near 2e12 at most for
  // 2,000,000 rows, far below 2^53, so row order does not matter.
  std::printf("rows: job %lld (id sum %.0f), server %lld (id sum %.0f)%s\n", static_cast<long long>(njob), sjob,
              static_cast<long long>(nown), sown, njob == nown && sjob == sown ? "" : "  MISMATCH");
  // A job delivery repeats the preparation, so its median is subtracted: 12 s with 4 s of
  // preparation leaves 8 s. The medians come from separate runs, which makes this an estimate.
  const double jscan = median(job) - median(prep);
  std::printf("delivery as a job: median %.2f s (of which the job's scan and read-back about %.2f s)\n", median(job), jscan);
  std::printf("delivery by the server (EVAL2): median %.2f s\n", median(own));
  std::printf("ratio job scan / EVAL2: %.2f; whole job delivery / EVAL2: %.2f\n", jscan / median(own), median(job) / median(own));
  std::printf("load after: %s\n", loadavg().c_str());
  (void)whfree(&tree, nullptr, nullptr);
  // Library and handle only borrowed the connection. Both pointers are cleared before the table is
  // closed, and main disconnects once, after that.
  f->lib->hconn = nullptr;
  cl.t->lib->hfs = nullptr;
  hsmemfre(cl.t->lib->hworkpath);
  cl.t->lib->hworkpath = nullptr;
  cl.c.call(YOECLS, hpoe::closebody(cl.id));
  (void)cl.c.reply();
  hshdfsdisconnect(conn);
  hshdjncontrol(ext, &off);
  return njob == nown && sjob == sown ? 0 : 1;
}
