// A cluster table's own descriptor file (its metadata component "cdf") as read from disk: the fuzzer's bytes
// replace the descriptor of one of three real clusters made once in a scratch library (a monthly cluster of
// three members, a value-partitioned cluster of three members whose ranges are stored in the same file, and a
// cluster with two index definitions). Each input opens the cluster read-only (all members, or one by
// absolute or relative number), asks every information code and index definition, reads its rows
// sequentially and at chosen row numbers, lists the cluster's members, queries and lists it in the library,
// and closes it. Everything must work or fail with an error status; an open or close that leaves a handle or
// control block behind aborts as a crash does. The library's files are put back after each input.
//
// Input: byte 0 chooses the cluster (bit 4 the indexed one, else bit 0), the member choice (bits 1-2: all,
// absolute, relative, all) and whether the rest replaces the whole file (bit 3 clear) or patches the valid
// one (bit 3 set: records of a 2-byte little-endian offset, a length byte and that many bytes); byte 1 is the
// member number (signed), byte 2 the rows per read element (1 to 256); the rest is the file or the patches.
//
// With DACLUSTER_SEEDS=<dir> in the environment the target writes the valid files (and a patch seed) into
// <dir> and exits, e.g.
//   DACLUSTER_SEEDS=seeds build-fuzz/bin/fuzz_dacluster; build-fuzz/bin/fuzz_dacluster corpus seeds
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "dacdf.h"
#include "dacluinfo.h"
#include "dacrng.h"
#include "dafidops.h"
#include "daliom.h"
#include "damember.h"
#include "dapub.h"
#include "dariom.h"
#include "fuzz_util.h"
#include "danumcvt.h"
#include "hsenc64.h"
#include "whnode.h"
#include "zdate.h"

namespace {

constexpr int32_t kRowLen = 16;  // ID numeric 8, TAG character 8

da_openreq_t request(const char *name, int mode) {
  da_openreq_t r;
  r.namelen = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(r.name, name, r.namelen);
  r.mode = mode;
  r.encnum = 20;
  std::memset(r.encname, ' ', 32);
  return r;
}

void columns(da_namestr_t *c) {
  c[0].name = "ID";
  c[0].namelen = 2;
  c[0].type = DA_VT_NUM;
  c[0].nlng = c[0].nlng2 = 8;
  c[0].npos = 0;
  c[0].nvar0 = 1;
  c[1].name = "TAG";
  c[1].namelen = 3;
  c[1].type = DA_VT_CHAR;
  c[1].nlng = c[1].nlng2 = 8;
  c[1].npos = 8;
  c[1].nvar0 = 2;
}

da_openreq_t create_req(const char *name, uint32_t kindopt, int32_t slots, double date) {
  da_openreq_t r = request(name, 1);
  r.options = DA_COPT_CLUSTER | kindopt;
  r.nslots = slots;
  r.partdate = date;
  r.dmrows = 64;
  std::memcpy(r.owner, "owner text of the cluster...", 28);
  std::memcpy(r.memtype, "DATA    ", 8);
  return r;
}

// Appends rows with the given ids through a cursor of an open handle.
void append(da_fid_t *fid, const std::vector<double> &ids) {
  std::vector<uint8_t> buf(ids.size() * kRowLen);
  for (size_t i = 0; i < ids.size(); ++i) {
    std::memcpy(buf.data() + i * kRowLen, &ids[i], 8);
    std::memcpy(buf.data() + i * kRowLen + 8, "row     ", 8);
  }
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb) != 0) fuzz::fail("make: DAGETIOCB");
  da_iovec_t v;
  v.buf = buf.data();
  v.count = static_cast<int32_t>(ids.size());
  v.pos = -1;
  if (DASETBUF(cb, &v, static_cast<int32_t>(buf.size())) != 0) fuzz::fail("make: DASETBUF");
  if (DAWRITEV(cb, 1) != 0) fuzz::fail("make: DAWRITEV");
  DAFREEIOCB(cb);
}

// The stored WHERE form of "ID >= lo AND ID < hi", as the planner reads it.
struct Stored {
  std::vector<uint8_t> b;
  void u8s(const void *p, size_t n) {
    auto *c = static_cast<const uint8_t *>(p);
    b.insert(b.end(), c, c + n);
  }
  void i32(int32_t v) {
    const uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    u8s(x, 4);
  }
  void hdr(int32_t kind, int32_t count, int32_t vtype) {
    i32(kind);
    i32(count);
    i32(vtype);
  }
  void text(const char *s) {
    i32(static_cast<int32_t>(std::strlen(s)));
    u8s(s, std::strlen(s));
  }
  void id() {
    hdr(WH_NAME, 0, 0);
    text("ID");
    text("ID");
    i32(0);
    i32(0);
    i32(0);
  }
  void num(double v) {
    hdr(WH_LITN, 0, -8);
    unsigned char x[8];
    qvzctdbl(v, x, 8);
    u8s(x, 8);
    u8s(&v, 8);
    i32(0);
  }
  Stored(double lo, double hi) {
    i32(0);
    u8s("0009", 5);
    u8s("********", 8);
    u8s("********", 8);
    i32(0);
    for (int i = 0; i < 16; ++i) b.push_back(0);
    hdr(WH_LAND, 2, 0);
    hdr(WH_CGE, 2, 0);
    id();
    num(lo);
    hdr(WH_CLT, 2, 0);
    id();
    num(hi);
    u8s("0009", 5);
  }
};

const char *const kClusters[3] = {"GN", "VP", "IX"};

struct World {
  std::string dir;
  da_lib_t *lib = nullptr;
  std::map<std::string, std::vector<uint8_t>> files;  // every file of the library as made
  std::string cdf[3];                                  // the descriptor file of each cluster
};

std::vector<uint8_t> read_file(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &p, const uint8_t *b, size_t n) {
  const int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) fuzz::fail("cannot write a library file");
  size_t at = 0;
  while (at < n) {
    const ssize_t w = write(fd, b + at, n - at);
    if (w <= 0) fuzz::fail("cannot write a library file");
    at += static_cast<size_t>(w);
  }
  close(fd);
}

// Puts every file back as made and removes any other.
void restore(const World &w) {
  std::vector<std::string> extra;
  for (const auto &e : std::filesystem::directory_iterator(w.dir)) {
    const std::string p = e.path().string();
    if (w.files.count(p) == 0) extra.push_back(p);
  }
  for (const std::string &p : extra) std::filesystem::remove_all(p);
  for (const auto &[p, b] : w.files) {
    std::error_code ec;
    if (std::filesystem::file_size(p, ec) == b.size() && !ec && read_file(p) == b) continue;
    write_file(p, b.data(), b.size());
  }
}

World *world() {
  static World *w = [] {
    if (dainit() != 0) fuzz::fail("dainit");
    char t[] = "/tmp/daclusterXXXXXX";
    if (mkdtemp(t) == nullptr) fuzz::fail("mkdtemp");
    auto *v = new World;
    v->dir = t;
    static std::string dir = t;
    std::atexit([] { std::filesystem::remove_all(dir); });
    da_libparm_t lp;
    lp.path = v->dir;
    if (daoplib(&lp, &v->lib) != 0) fuzz::fail("daoplib");
    da_lib_t *lib = v->lib;
    da_namestr_t cols[2];
    columns(cols);
    // The monthly cluster: three generations, member k holding k + 1 rows.
    {
      da_openreq_t r = create_req("GN", DA_COPT_MONTHLY, 4, zmdy(1, 15, 2020));
      da_fid_t *fid = nullptr;
      if (DAOPEN(lib, &r, nullptr, &fid) != 0) fuzz::fail("create GN");
      if (DADEFVARS(fid, 2, cols) != 0) fuzz::fail("GN columns");
      if (DACLOSE(fid) != 0) fuzz::fail("GN close");
      for (int k = 1; k <= 3; ++k) {
        da_openreq_t u = request("GN", 2);
        u.partdate = zmdy(k, 15, 2020);
        if (DAOPEN(lib, &u, nullptr, &fid) != 0) fuzz::fail("GN update");
        std::vector<double> ids;
        for (int i = 0; i <= k; ++i) ids.push_back(100.0 * k + 1 + i);
        append(fid, ids);
        if (DACLOSE(fid) != 0) fuzz::fail("GN update close");
      }
    }
    // The value-partitioned cluster: [0, 10), [10, 20) and the rest.
    {
      da_openreq_t r = create_req("VP", 0, 2, 0);
      r.nparts = 2;
      da_fid_t *fid = nullptr;
      if (DAOPEN(lib, &r, nullptr, &fid) != 0) fuzz::fail("create VP");
      if (DADEFVARS(fid, 2, cols) != 0) fuzz::fail("VP columns");
      Stored a(0, 10), b(10, 20);
      const uint8_t *ptrs[] = {a.b.data(), b.b.data()};
      int32_t lens[] = {static_cast<int32_t>(a.b.size()), static_cast<int32_t>(b.b.size())};
      da_rangedef_t def;
      def.count = 2;
      def.clause = ptrs;
      def.len = lens;
      if (DADEFRANGES(fid, &def) != 0) fuzz::fail("VP ranges");
      append(fid, {5, 12, 25, 0, 19, 9.5, -3});
      if (DACLOSE(fid) != 0) fuzz::fail("VP close");
    }
    // A monthly cluster with two index definitions (its first member was made before them, as a create makes
    // it), for the index chain.
    {
      da_openreq_t r = create_req("IX", DA_COPT_MONTHLY, 2, zmdy(1, 15, 2020));
      da_fid_t *fid = nullptr;
      if (DAOPEN(lib, &r, nullptr, &fid) != 0) fuzz::fail("create IX");
      if (DADEFVARS(fid, 2, cols) != 0) fuzz::fail("IX columns");
      da_idxname_t a, b;
      a.len = 2;
      std::memcpy(a.name, "ID", 2);
      b.len = 4;
      std::memcpy(b.name, "BOTH", 4);
      const int32_t one[] = {1}, two[] = {1, 2};
      // A segmented B-tree and a hybrid index, as the data server defines them.
      if (DACREIDX(fid, &a, 0x50, 1, one) != 0 || DACREIDX(fid, &b, 0x240, 2, two) != 0) fuzz::fail("IX index");
      if (DACLOSE(fid) != 0) fuzz::fail("IX close");
    }
    if (!lib->list3.empty() || !lib->tables.empty()) fuzz::fail("make: handles left open");
    for (const auto &e : std::filesystem::directory_iterator(v->dir))
      if (e.is_regular_file()) v->files[e.path().string()] = read_file(e.path().string());
    v->cdf[0] = v->dir + "/gn.cdf.0.0.0.vorn9";
    v->cdf[1] = v->dir + "/vp.cdf.0.0.0.vorn9";
    v->cdf[2] = v->dir + "/ix.cdf.0.0.0.vorn9";
    for (const std::string &c : v->cdf)
      if (v->files.count(c) == 0) fuzz::fail("no descriptor file");
    return v;
  }();
  return w;
}

// Reads every row through one cursor in elements of `per` rows, then rows at chosen numbers.
void read_rows(da_fid_t *fid, int per, const uint8_t *pick, size_t npick) {
  da_iocb_t *cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_SEQ | DA_IOF_ROWPOS, &cb) == 0 && cb != nullptr) {
    std::vector<uint8_t> buf(3 * static_cast<size_t>(per) * kRowLen);
    std::vector<int64_t> rn(3 * static_cast<size_t>(per));
    da_iovec_t v[3];
    for (int e = 0; e < 3; ++e) {
      v[e].buf = buf.data() + static_cast<size_t>(e) * per * kRowLen;
      v[e].rownums = rn.data() + static_cast<size_t>(e) * per;
    }
    if (DASETBUF(cb, v, per * kRowLen) == 0) {
      for (int guard = 0; guard < 64; ++guard) {
        if (DAREADV(cb, 3) != 0 || cb->lastdone < 2) break;
        for (int e = 0; e < 3; ++e)
          if (v[e].count < 0 || v[e].count > per) fuzz::fail("an element got more rows than it holds");
      }
    }
    DAFREEIOCB(cb);
  }
  cb = nullptr;
  if (DAGETIOCB(fid, DA_IOF_RANDOM | DA_IOF_ROWPOS, &cb) == 0 && cb != nullptr) {
    std::vector<uint8_t> buf(static_cast<size_t>(per) * kRowLen);
    da_iovec_t v;
    v.buf = buf.data();
    if (DASETBUF(cb, &v, per * kRowLen) == 0) {
      for (size_t i = 0; i < npick && i < 4; ++i) {
        v.pos = static_cast<int8_t>(pick[i]);
        v.count = 0;
        if (DAREADV(cb, 1) == 0 && (v.count < 0 || v.count > per)) fuzz::fail("a random read got too many rows");
      }
    }
    DAFREEIOCB(cb);
  }
}

void info(da_fid_t *fid) {
  alignas(8) uint8_t rec[256];
  for (int code = 0; code <= 20; ++code) {
    std::memset(rec, 0, sizeof rec);
    DAINFO(fid, code, rec, nullptr);
  }
  for (int32_t slot = -1; slot <= 4; ++slot) {
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec, &slot, 4);
    DAINFO(fid, 5, rec, nullptr);
    std::memset(rec, 0, sizeof rec);
    std::memcpy(rec, &slot, 4);
    if (DAINFO(fid, 11, rec, nullptr) == 0) {
      const char *text = nullptr;
      std::memcpy(&text, rec, sizeof text);
      if (text != nullptr && std::strlen(text) > 255) fuzz::fail("a range text longer than stored");
    }
  }
  da_icbpub_t *p = nullptr;
  DAQUERYICB(fid, "ID", 2, &p);
  DAQUERYICB(fid, "BOTH", 4, &p);
  int32_t count = 0;
  da_icbpub_t *const *list = nullptr;
  for (int what = 1; what <= 2; ++what)
    if (DAIDXINFO(fid, what, &count, &list) == 0 && list != nullptr)
      for (int32_t i = 0; i < count && i < 64; ++i)
        if (list[i] == nullptr || list[i]->ncols < 0) fuzz::fail("an index list entry without its definition");
  for (int m = 0; m < 5; ++m) DAMEMROW(fid, m, 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  World *w = world();
  if (const char *dir = std::getenv("DACLUSTER_SEEDS")) {
    std::filesystem::create_directories(dir);
    for (int c = 0; c < 3; ++c) {
      const std::vector<uint8_t> &good = w->files[w->cdf[c]];
      for (uint8_t sel : {0, 2, 4}) {
        std::vector<uint8_t> s = {static_cast<uint8_t>(sel | (c & 1) | (c & 2) << 3), static_cast<uint8_t>(sel == 4 ? 0xff : 2), 3};
        s.insert(s.end(), good.begin(), good.end());
        write_file(std::string(dir) + "/" + kClusters[c] + "_" + std::to_string(sel), s.data(), s.size());
      }
      // A patch seed: one byte of the file rewritten with its own value.
      std::vector<uint8_t> p = {static_cast<uint8_t>(8 | (c & 1) | (c & 2) << 3), 1, 3, 0, 0, 1, good.empty() ? uint8_t{0} : good[0]};
      write_file(std::string(dir) + "/" + kClusters[c] + "_patch", p.data(), p.size());
    }
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  World *w = world();
  if (size < 3) return 0;
  const int c = (data[0] & 16) ? 2 : data[0] & 1;
  const int choice = (data[0] >> 1) & 3;
  const int8_t memnum = static_cast<int8_t>(data[1]);
  const int per = 1 + data[2];
  const uint8_t *body = data + 3;
  const size_t n = size - 3;
  if (data[0] & 8) {
    std::vector<uint8_t> f = w->files[w->cdf[c]];
    for (size_t at = 0; at + 3 <= n;) {
      const size_t off = body[at] | (body[at + 1] << 8);
      const size_t len = body[at + 2];
      at += 3;
      for (size_t i = 0; i < len && at < n; ++i, ++at)
        if (off + i < f.size()) f[off + i] = body[at];
    }
    write_file(w->cdf[c], f.data(), f.size());
  } else {
    write_file(w->cdf[c], body, n);
  }
  da_lib_t *lib = w->lib;
  da_openreq_t r = request(kClusters[c], 0);
  if (choice == 1) r.options = DA_COPT_ABSMEM;
  if (choice == 2) r.options = DA_COPT_RELMEM;
  r.memnum = memnum;
  da_fid_t *fid = nullptr;
  if (DAOPEN(lib, &r, nullptr, &fid) == 0 && fid != nullptr) {
    info(fid);
    read_rows(fid, per, body, n);
    std::vector<da_memname_t> names;
    da_memname_t cn;
    cn.len = 2;
    std::memcpy(cn.name, kClusters[c], 2);
    dacluinfo(lib, &cn, &names);
    DACLOSE(fid);
  } else if (fid != nullptr) {
    fuzz::fail("a failed open handed out a handle");
  }
  if (!lib->list3.empty() || !lib->tables.empty()) fuzz::fail("an open and close left a handle behind");
  // The closed cluster: its members, its query and the library listing.
  {
    std::vector<da_memname_t> names;
    da_memname_t cn;
    cn.len = 2;
    std::memcpy(cn.name, kClusters[c], 2);
    dacluinfo(lib, &cn, &names);
    char type[8];
    std::memcpy(type, "DATA    ", 8);
    char owner[DA_MEM_OWNERMAX];
    int32_t olen = -1, level = 0;
    uint32_t bits = 0;
    damemqry(lib, &cn, type, 0, owner, &olen, &level, nullptr, &bits, nullptr, nullptr);
    if (olen > DA_MEM_OWNERMAX) fuzz::fail("an owner text longer than its buffer");
    da_dirlist_t *l = nullptr;
    if (dadiropen(lib, 0, &l) == 0) {
      da_memname_t m;
      for (int guard = 0; guard < 64; ++guard) {
        olen = -1;
        if (dadirnext(lib, l, &m, type, owner, &olen, &bits, nullptr) != 0) break;
        if (olen > DA_MEM_OWNERMAX) fuzz::fail("a listed owner text longer than its buffer");
      }
      dadirclose(lib, l);
    }
  }
  if (!lib->list3.empty() || !lib->tables.empty()) fuzz::fail("a query left a handle behind");
  restore(*w);
  return 0;
}
