// Index define against one-thread std::sort: the 20M-row benchmark table (id, k with 1,000 values, g with
// 100,000 values, v double, s char 20) opened through the data server's request methods on a loopback
// connection, and YIEDEF of a hybrid index on g built by the parallel key sort with 8 threads (sort, the
// sorted adds and the finish), beside std::sort of the same key entries (key and big-endian row number) in
// one thread in the same run. A plain program: `bench_ixbuild_define [scale] [sortsize MB]` divides the row
// count by scale (default 1) and sets INDEX_SORTSIZE (default 32 MB, the server's own). Prints the load
// average before and after: the machine may be shared.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "../sda/tests/dataset.h"
#include "benchkit.h"
#include "daidx.h"
#include "daiocb.h"
#include "dafidops.h"
#include "daliom.h"
#include "dapub.h"
#include "dariom.h"
#include "hpdbase.h"
#include "hpdomreg.h"
#include "hpgcb.h"
#include "hpmeth.h"
#include "hptok.h"
#include "hpwire.h"
#include "hsglobal.h"
#include "hsopt.h"
#include "optdef.h"
#include "vvgcb.h"

namespace {

struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

constexpr int32_t kRowLen = 52;  // id 8, k 8, g 8, v 8, s 20

struct Ent {
  unsigned char b[16];
};
bool ent_less(const Ent &a, const Ent &b) { return std::memcmp(a.b, b.b, 16) < 0; }

// The client end of the connection: requests written, replies read whole.
struct Client {
  int s;
  void send(int32_t id, const std::string &body) {
    hp_methhdr_t h{id, static_cast<int32_t>(12 + body.size()), {'M', 'E', 'T', 'H'}};
    std::string all(reinterpret_cast<const char *>(&h), sizeof h);
    all += body;
    for (size_t at = 0; at < all.size();) {
      ssize_t k = ::send(s, all.data() + at, all.size() - at, MSG_NOSIGNAL);
      if (k <= 0) return;
      at += static_cast<size_t>(k);
    }
  }
  std::string readn(size_t n) {
    std::string r(n, '\0');
    size_t got = 0;
    while (got < n) {
      ssize_t k = recv(s, &r[got], n - got, 0);
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    r.resize(got);
    return r;
  }
  std::string reply() {
    std::string h = readn(20);
    if (h.size() < 20) return h;
    int32_t len = 0;
    std::memcpy(&len, h.data() + 4, 4);
    return h + (len > 20 ? readn(static_cast<size_t>(len - 20)) : "");
  }
};
int32_t le32(const std::string &r, size_t at) {
  int32_t v = 0;
  if (r.size() >= at + 4) std::memcpy(&v, r.data() + at, 4);
  return v;
}
uint32_t be32(const std::string &r, size_t at) { return r.size() >= at + 4 ? hpget32(r.data() + at) : 0; }

struct Body {
  std::string b;
  Body &i32(uint32_t v) {
    char x[4];
    hpput32(x, v);
    b.append(x, 4);
    return *this;
  }
  Body &i64(uint64_t v) { return i32(static_cast<uint32_t>(v >> 32)).i32(static_cast<uint32_t>(v)); }
  Body &text(const std::string &t) {
    i32(static_cast<uint32_t>(t.size()));
    b += t;
    return *this;
  }
  Body &fixed(const std::string &t, size_t n, char pad = ' ') {
    std::string f = t.substr(0, n);
    f.resize(n, pad);
    b += f;
    return *this;
  }
};

std::string assign(const std::string &path) {
  Body x;
  x.fixed("BENCH", 8).text(path).text("").text("").text("").i32(0).i32(0).i32(0).text("").text("");
  x.fixed("", 8, '\0').i32(0).i32(0).fixed("CLIENT1", 8).i32(0).fixed("", 32).i32(0).i32(0).fixed("", 32);
  x.text("").text("").i32(0).i32(0).text("").text("").text("").text("").text("").text("").i32(0);
  return x.b;
}

// An exclusive open of table `name` (the request's fields the server reads; the others zero or blank).
std::string open(int32_t dom, const std::string &name) {
  Body x;
  x.i32(static_cast<uint32_t>(dom)).fixed(name, 32).fixed("DATA", 8).i32(0x8).i32(0);
  x.i32(240).fixed("", 8, '\0').text("");
  x.fixed("", 8).i64(0).i64(0).i32(1).i32(4096).i32(0).i32(0).i32(0).i32(0).i32(static_cast<uint32_t>(-1));
  x.text("").text("");
  x.i32(0).i32(0).text("");
  x.i32(0).i32(0).i32(0).i64(0).i64(0);
  x.i32(1).fixed("", 4, '\0').i32(0).i32(0).i32(0).i32(0).i32(0).fixed("", 8);
  x.i32(0).fixed("", 40, '\0');
  x.i32(0).i32(0).fixed("", 8).i64(0).i32(0).i32(2).i32(2);
  x.fixed("", 8).fixed("", 8).i32(static_cast<uint32_t>(-1)).i32(static_cast<uint32_t>(-1000)).i32(0);
  x.i64(0).fixed("", 40, '\0').i32(0).i32(0).i64(0).i32(0).i32(0).i32(0).i32(0);
  x.fixed("", 64, '\0').i32(0).i32(0).i32(0);
  return x.b;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int64_t scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1;
  const int64_t sortmb = argc > 2 ? std::max(1L, std::atol(argv[2])) : 32;
  const int64_t n = 20000000 / scale;
  std::printf("ixbuild define bench: load average before: %s (the machine may be shared)\n", loadavg().c_str());
  if (hsgblinit() != 0 || hsfileinit(0) != 0 || vvinit() != 0 || dainit() != 0 || hpgcblistinit() != 0) return 1;
  std::vector<uint64_t> block(optblksz() / 8 + 1);
  hs_opttab_t *tab = reinterpret_cast<hs_opttab_t *>(block.data());
  optlayout(tab);
  optdefi(tab);
  hsoptset(tab);
  const char *tmp = std::getenv("TMPDIR");
  const std::string root = std::string(tmp ? tmp : "/tmp") + "/ixbuild_define_" + std::to_string(getpid());
  const std::string libdir = root + "/lib", work = root + "/work";
  std::filesystem::create_directories(libdir);
  std::filesystem::create_directories(work);
  hsoptput(tab, "WORKPATH", work.data(), static_cast<int32_t>(work.size()));
  hp_usertok_t tok;
  if (hptokmake("BENCH   ", nullptr, &tok) != 0) return 1;

  // The table, owned by the connection's user.
  double t = now();
  {
    da_libparm_t lp;
    lp.path = libdir;
    da_lib_t *lib = nullptr;
    if (daoplib(&lp, &lib) != 0) return 1;
    da_openreq_t r;
    r.namelen = 5;
    std::memcpy(r.name, "bench", 5);
    r.mode = 1;
    r.encnum = 20;
    std::memset(r.encname, ' ', 32);
    std::memcpy(r.memtype, "DATA    ", 8);
    std::memcpy(r.owner, tok.b, 28);
    r.dmrows = 1 << 20;  // the segment size the index takes
    da_fid_t *fid = nullptr;
    if (DAOPEN(lib, &r, nullptr, &fid) != 0) return 1;
    static const char *names[5] = {"ID", "K", "G", "V", "S"};
    da_namestr_t v[5];
    for (int i = 0; i < 5; ++i) {
      dataset::column(v[i], names[i], i == 4 ? DA_VT_CHAR : DA_VT_NUM, 8 * i, i == 4 ? 20 : 8, i + 1);
    }
    if (DADEFVARS(fid, 5, v) != 0) return 1;
    da_iocb_t *cb = nullptr;
    if (DAGETIOCB(fid, DA_IOF_ROWPOS, &cb) != 0) return 1;
    const int32_t batch = 4096;
    std::vector<uint8_t> buf(static_cast<size_t>(batch) * kRowLen);
    da_iovec_t el;
    el.buf = buf.data();
    DASETBUF(cb, &el, batch * kRowLen);
    Rng rg{42};
    for (int64_t at = 0; at < n;) {
      const int32_t k = static_cast<int32_t>(std::min<int64_t>(batch, n - at));
      for (int32_t i = 0; i < k; ++i) {
        uint8_t *b = &buf[static_cast<size_t>(i) * kRowLen];
        const double id = static_cast<double>(at + i + 1), kk = static_cast<double>(rg.next() % 1000),
                     g = static_cast<double>(rg.next() % 100000), vv = static_cast<double>(rg.next() % 1000000) / 7;
        std::memcpy(b, &id, 8);
        std::memcpy(b + 8, &kk, 8);
        std::memcpy(b + 16, &g, 8);
        std::memcpy(b + 24, &vv, 8);
        std::memset(b + 32, 'a' + static_cast<int>(rg.next() % 26), 20);
      }
      el.count = k;
      el.pos = at + 1;
      if (DAWRITEV(cb, 1) != 0) return 1;
      at += k;
    }
    DAFREEIOCB(cb);
    if (DACLOSE(fid) != 0 || dafrlib(lib) != 0) return 1;
  }
  std::printf("table of %ld rows written in %.1f s\n", static_cast<long>(n), now() - t);

  // The reference: std::sort of the key entries of g in one thread (order-preserving key, big-endian row).
  double ref = 0;
  {
    std::vector<Ent> ents(static_cast<size_t>(n));
    Rng rg{42};
    for (int64_t i = 0; i < n; ++i) {
      rg.next();
      const double g = static_cast<double>(rg.next() % 100000);
      rg.next();
      rg.next();
      uint64_t bits;
      std::memcpy(&bits, &g, 8);
      bits = (bits & 0x8000000000000000ull) ? ~bits : bits | 0x8000000000000000ull;
      const uint64_t kbe = __builtin_bswap64(bits), rbe = __builtin_bswap64(static_cast<uint64_t>(i + 1));
      std::memcpy(ents[static_cast<size_t>(i)].b, &kbe, 8);
      std::memcpy(ents[static_cast<size_t>(i)].b + 8, &rbe, 8);
    }
    t = now();
    std::sort(ents.begin(), ents.end(), ent_less);
    ref = now() - t;
  }
  std::printf("std::sort of %ld key entries, one thread: %8.3f s\n", static_cast<long>(n), ref);

  // The server side: a connection block with the request methods, eight threads for the open.
  hpdomreg();
  HPDGCB *gcb = hpgcbnew();
  if (gcb == nullptr || hpgcbinit(gcb) != 0) return 1;
  hpmethfill(gcb->meth);
  std::memcpy(gcb->tag, "HPGC", 4);
  gcb->owner = gcb;
  std::memcpy(gcb->token, tok.b, 28);
  std::memcpy(gcb->user, "BENCH   ", 9);
  std::strcpy(gcb->label, "bench connection");
  gcb->minportno = gcb->maxportno = -1;
  gcb->maxwhthreads = 8;
  gcb->seqiobufmin = 65536;
  gcb->maxobsbuf = 0x100000;
  gcb->indexsortsize = sortmb * 1024 * 1024;
  int sp[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp) != 0) return 1;
  gcb->sock = sp[0];
  Client c{sp[1]};
  c.send(YHELAS, assign(libdir));
  if (hpdispatch(gcb) < 0) return 1;
  std::string r = c.reply();
  if (le32(r, 0) != 143) {
    std::fprintf(stderr, "assign failed: kind %d status %x\n", le32(r, 0), le32(r, 12));
    return 1;
  }
  const auto dom = static_cast<int32_t>(be32(r, 24 + be32(r, 20)));
  // The open reads the client's acknowledgement of its reply before it sends the column records: it is
  // written with the request.
  c.send(YOEOPN, open(dom, "bench"));
  const char ack = 0;
  if (::send(sp[1], &ack, 1, MSG_NOSIGNAL) != 1) return 1;
  hpdispatch(gcb);
  r = c.reply();
  if (le32(r, 0) != 136) {
    std::fprintf(stderr, "open failed: kind %d status %x\n", le32(r, 0), le32(r, 12));
    return 1;
  }
  const size_t at = 24 + be32(r, 20);
  const auto id = static_cast<int32_t>(be32(r, at));
  for (uint32_t i = 0; i < be32(r, at + 28); ++i) c.reply();  // the column records

  Body def;
  def.i32(static_cast<uint32_t>(id)).fixed("G", 32).i32(0x4).i32(1).i32(1);
  const int32_t g = 3;
  def.b.append(reinterpret_cast<const char *>(&g), 4);
  t = now();
  c.send(YIEDEF, def.b);
  hpdispatch(gcb);  // starts the method thread; its reply ends the definition
  r = c.reply();
  const double el = now() - t;
  const bool ok = le32(r, 0) == 19 && le32(r, 12) == 0;
  std::printf("YIEDEF hybrid index on g, key sort with 8 threads, INDEX_SORTSIZE %ld MB: %8.3f s = %.2f x the "
              "one-thread std::sort (target <= 2)%s\n",
              static_cast<long>(sortmb), el, el / ref, ok ? "" : "  FAILED");
  if (!ok) std::fprintf(stderr, "YIEDEF: kind %d status %x\n", le32(r, 0), le32(r, 12));
  std::printf("load average after: %s\n", loadavg().c_str());
  close(sp[1]);
  std::filesystem::remove_all(root);
  return ok ? 0 : 1;
}
