// Component files: names, the descriptor and its open (dafdopn), the process-wide node table, the file
// information block's directory (add, drop, write back) and the whole-file rename, delete and revise.
#include "daio.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <list>
#include <sys/resource.h>
#include <unistd.h>

#include "dafprim.h"
#include "hserrtxt.h"
#include "hsfile.h"
#include "hslog.h"
#include "hsopt.h"
#include "winiowrap.h"

namespace {
struct daio_globals_t {
  int64_t filemax = INT64_MAX;
  int32_t fibsize = 0;
  int64_t granularity = 4096;
  std::recursive_mutex nodelock;  // owner-thread rule
  std::list<da_node_t *> nodes;
  bool traceio = false;
};
daio_globals_t *g_io = nullptr;
std::mutex g_io_init;

hs_rc_t unsupported_slot(void) { return DA_RC_UNSUPP; }
hs_rc_t read_unsupp(da_fd_t *, void *, int32_t, int64_t, int32_t *) { return DA_RC_UNSUPP; }
hs_rc_t write_unsupp(da_fd_t *, const void *, int32_t, int64_t *) { return DA_RC_UNSUPP; }
hs_rc_t release_noop(da_fd_t *, int64_t, int64_t) { return 0; }
hs_rc_t release_unsupp(da_fd_t *, int64_t, int64_t) { return DA_RC_UNSUPP; }
hs_rc_t trunc_unsupp(da_fd_t *, int64_t) { return DA_RC_UNSUPP; }
hs_rc_t ren_unsupp(da_fd_t *, int64_t, const char *, int) { return DA_RC_UNSUPP; }
hs_rc_t rev_unsupp(da_fd_t *, int64_t) { return DA_RC_UNSUPP; }

void assert_fail(int line) { hslog("Assertion failed: %s/%d\n", "daio", line); }

const char *ext_of(uint32_t flags) { return (flags & DAF_OLDFMT) ? "vorn" : "vorn9"; }

int32_t get32s(const std::vector<uint8_t> &b, int off) { return static_cast<int32_t>(dale_get32(&b[off])); }
void put32(std::vector<uint8_t> &b, int off, int64_t v) { dale_put32(&b[off], static_cast<uint32_t>(v)); }
}  // namespace

// ---- start-up ------------------------------------------------------------------------------------------

hs_rc_t daioinit(void) {
  std::lock_guard<std::mutex> guard(g_io_init);
  if (g_io != nullptr) return 0;
  daio_globals_t *g = new (std::nothrow) daio_globals_t;
  if (g == nullptr) return HSTRACE(DA_RC_NOMEM);
  const char *t = getenv("DA_TRACEIO");
  g->traceio = t != nullptr && (t[0] == 'y' || t[0] == 'Y');
  // The host file services and the POSIX-style layer beneath them.
  if (hsfileinit(g->traceio ? 1 : 0) != 0 || WINinit() != 0) {
    delete g;
    return HSTRACE(DA_RC_NOMEM);
  }
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) g->filemax = static_cast<int64_t>(rl.rlim_cur);
  long ps = sysconf(_SC_PAGESIZE);
  g->granularity = ps > 0 ? ps : 4096;
  if (const hs_opttab_t *t = hsopttab(); t != nullptr) {
    int32_t v = 0, len = 0;
    if (hsoptget(t, "FIBSIZE", &v, &len) == 0 && v > 0 && v <= (1 << 24)) g->fibsize = v;
  }
  g_io = g;
  return 0;
}

void daioterm(void) {
  std::lock_guard<std::mutex> guard(g_io_init);
  if (g_io != nullptr) WINterm();
  delete g_io;
  g_io = nullptr;
}

int64_t daiogranularity(void) { return g_io != nullptr ? g_io->granularity : 4096; }
int64_t dafilemax(void) {
  // The limit is read again each time: a process may lower it after start-up.
  struct rlimit rl;
  if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) return static_cast<int64_t>(rl.rlim_cur);
  return g_io != nullptr ? g_io->filemax : INT64_MAX;
}

// ---- names ---------------------------------------------------------------------------------------------

hs_rc_t dachkname(const char *name, int len) {
  if (name == nullptr || len <= 0 || len > 32) return HSTRACE(HS_RC_INVALID);
  for (int i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '.') return HSTRACE(HS_RC_INVALID);
  }
  return 0;
}

int dapadlen(const char *name8) {
  int n = 0;
  while (n < 8 && name8[n] != ' ') ++n;
  for (int i = n; i < 8; ++i)
    if (name8[i] != ' ') return -1;
  return n;
}

int dacompnm(int type, const char *member, int mlen, const char *index, int ilen, std::string *out) {
  static const char *const codes[] = {"mdf", "dpf", "idx", "aux", "", "hbx", "cdf"};
  out->clear();
  if (dachkname(member, mlen) != 0) return -1;
  for (int i = 0; i < mlen; ++i) out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(member[i]))));
  if (type < 0 || type > 6) return -1;
  out->push_back('.');
  *out += codes[type];
  if (type >= 2 && type <= 5) {
    if (dachkname(index, ilen) != 0) {
      out->clear();
      return -1;
    }
    for (int i = 0; i < ilen; ++i) out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(index[i]))));
  }
  return static_cast<int>(out->size());
}

int dafdname(std::string *out, uint32_t blkflags, const std::string &base, int32_t revision, const std::string &tag,
             int32_t partno) {
  char buf[64];
  bool own0 = (blkflags & DAF_OWNBLOCK) && partno == 0;
  std::snprintf(buf, sizeof buf, ".%d.%d.%s", static_cast<int>(partno), own0 ? 0 : static_cast<int>(revision),
                ext_of(blkflags));
  *out = base + "." + (own0 ? std::string("0") : tag) + buf;
  return static_cast<int>(out->size());
}

int dasplitfn(char *name, char *parts[6], bool check_ext) {
  char *p = name;
  if (*p == '.') ++p;
  char *d1 = std::strchr(p, '.');
  if (d1 == nullptr) return -1;
  char *d2 = std::strchr(d1 + 1, '.');
  if (d2 == nullptr) return -1;
  char *rest = d2 + 1;
  char *dots[3];
  char *e = rest + std::strlen(rest);
  for (int k = 0; k < 3; ++k) {
    char *q = e;
    while (q > rest && *(q - 1) != '.') --q;
    if (q == rest) return -1;
    dots[k] = q - 1;
    e = q - 1;
  }
  if (dots[2] == rest) return -1;  // the tag part would be empty
  parts[0] = p;
  parts[1] = d1 + 1;
  parts[2] = rest;
  parts[3] = dots[2] + 1;
  parts[4] = dots[1] + 1;
  parts[5] = dots[0] + 1;
  *d1 = *d2 = *dots[0] = *dots[1] = *dots[2] = '\0';
  if (check_ext && std::strcmp(parts[5], "vorn9") != 0) return -1;
  return 6;
}

std::string dapathtag(const std::string &path) {
  std::string t = path;
  while (!t.empty() && t.back() == '/') t.pop_back();
  std::replace(t.begin(), t.end(), '/', '_');
  return t;
}

hs_rc_t dalocmem(const da_fdparm_t *req, std::string *path) {
  std::string name = req->name + ".0.0.0.vorn9";
  for (const da_path_t &p : req->paths) {
    std::string full = dafp_pathcat(p.text, name);
    hs_rc_t rc = dafp_stat(full.c_str(), nullptr, req->hconn);
    if (rc == DA_RC_EXISTS) {
      *path = full;
      return DA_RC_EXISTS;
    }
    if (rc != DA_RC_NOTFOUND) return rc;
  }
  return DA_RC_NOTFOUND;
}

int32_t dalcm32(int32_t n) {
  int32_t p = 1;
  while (p < 32 && (n % (p * 2)) == 0) p *= 2;
  return n * 32 / p;
}

// ---- the block's directory -----------------------------------------------------------------------------

int32_t dafib_npart(const std::vector<uint8_t> &b) { return get32s(b, FIB_NPART); }

std::string dafib_name(const std::vector<uint8_t> &b, int index) {
  uint32_t len = dale_get32(&b[FIB_HDR + 8 * index]);
  uint32_t off = dale_get32(&b[FIB_HDR + 8 * index + 4]);
  return std::string(reinterpret_cast<const char *>(&b[off]), len);
}

hs_rc_t dafib_check(const uint8_t *b, size_t size) {
  if (size < FIB_HDR) return HSTRACE(DA_RC_BADFMT);
  int64_t cap = static_cast<int32_t>(dale_get32(b + FIB_CAPACITY));
  int64_t n = static_cast<int32_t>(dale_get32(b + FIB_NPART));
  int64_t dirb = static_cast<int32_t>(dale_get32(b + FIB_DIRBYTES));
  int64_t nameb = static_cast<int32_t>(dale_get32(b + FIB_NAMEBYTES));
  if (cap < 0 || static_cast<size_t>(cap) + FIB_HDR != size || n < 0 || dirb != 8 * n || nameb < 0 ||
      FIB_HDR + dirb + nameb > cap)
    return HSTRACE(DA_RC_BADFMT);
  for (int64_t i = 0; i < n; ++i) {
    uint32_t len = dale_get32(b + FIB_HDR + 8 * i);
    uint32_t off = dale_get32(b + FIB_HDR + 8 * i + 4);
    if (len == 0 || off < FIB_HDR + dirb || static_cast<int64_t>(off) + len >= cap || b[off + len] != 0)
      return HSTRACE(DA_RC_BADFMT);
  }
  return 0;
}

hs_rc_t dafibadd(da_fd_t *fd, const std::string &fullname, std::vector<uint8_t> *block, int *index) {
  // A partition in the metadata file's first path is recorded by its file name alone.
  std::string name = fullname;
  const da_fd_t *mdf = fd->mdf != nullptr ? fd->mdf : fd;
  if (!mdf->paths.empty()) {
    const std::string &first = mdf->paths[0].text;
    if (name.size() > first.size() && name.compare(0, first.size(), first) == 0 &&
        name.find('/', first.size()) == std::string::npos)
      name = name.substr(first.size());
  }
  std::vector<uint8_t> &b = *block;
  int32_t cap = get32s(b, FIB_CAPACITY), n = get32s(b, FIB_NPART), dirb = get32s(b, FIB_DIRBYTES),
          nameb = get32s(b, FIB_NAMEBYTES);
  int64_t len = static_cast<int64_t>(name.size());
  if (static_cast<int64_t>(cap) < nameb + len + 1 + dirb + FIB_HDR + 8) {
    if (dale_get32(&b[FIB_FLAGS]) & DAF_OWNBLOCK) return HSTRACE(DA_RC_NOGROW);
    int64_t g = daiogranularity();
    int64_t newsize = g * ((g + 2 * static_cast<int64_t>(cap) + 271) / g);
    while (newsize - FIB_HDR < nameb + len + 1 + dirb + FIB_HDR + 8) newsize += g;
    std::vector<uint8_t> nb(static_cast<size_t>(newsize), 0);
    std::memcpy(nb.data(), b.data(), FIB_HDR);
    int32_t ncap = static_cast<int32_t>(newsize - FIB_HDR);
    put32(nb, FIB_CAPACITY, ncap);
    int64_t top = ncap;
    for (int32_t i = 0; i < n; ++i) {
      std::string s = dafib_name(b, i);
      top -= static_cast<int64_t>(s.size()) + 1;
      std::memcpy(&nb[top], s.data(), s.size());
      put32(nb, FIB_HDR + 8 * i, static_cast<int64_t>(s.size()));
      put32(nb, FIB_HDR + 8 * i + 4, top);
    }
    b.swap(nb);
    cap = ncap;
  }
  int64_t off = cap - nameb - len - 1;
  std::memcpy(&b[off], name.data(), name.size());
  b[off + len] = 0;
  put32(b, FIB_HDR + 8 * n, len);
  put32(b, FIB_HDR + 8 * n + 4, off);
  put32(b, FIB_NPART, n + 1);
  put32(b, FIB_DIRBYTES, dirb + 8);
  put32(b, FIB_NAMEBYTES, nameb + len + 1);
  *index = n;
  return 0;
}

int dafibdrop(std::vector<uint8_t> *block, int index) {
  std::vector<uint8_t> &b = *block;
  int32_t n = get32s(b, FIB_NPART);
  if (index != n - 1 || n <= 0) return -1;
  uint32_t len = dale_get32(&b[FIB_HDR + 8 * index]);
  uint32_t off = dale_get32(&b[FIB_HDR + 8 * index + 4]);
  std::memset(&b[off], 0, len + 1);
  std::memset(&b[FIB_HDR + 8 * index], 0, 8);
  put32(b, FIB_NPART, n - 1);
  put32(b, FIB_DIRBYTES, get32s(b, FIB_DIRBYTES) - 8);
  put32(b, FIB_NAMEBYTES, get32s(b, FIB_NAMEBYTES) - static_cast<int32_t>(len) - 1);
  return 0;
}

// ---- raw block I/O in the metadata file ----------------------------------------------------------------
// A block lives at a logical offset of the metadata file; these read and write it in the partition that
// holds that offset, reaching past the partition's known end in the last one (another process may have
// appended there).
namespace {
int find_raw(const da_node_t *n, int64_t pos) {
  int k = static_cast<int>(n->parts.size()) - 1;
  while (k > 0 && n->parts[k].start > pos) --k;
  return k;
}
}  // namespace

ssize_t dafib_rawio(da_fd_t *mdf, void *buf, size_t len, int64_t pos, bool write) {
  da_node_t *n = mdf->node;
  if (n->parts.empty() || pos < 0) {
    errno = EINVAL;
    return -1;
  }
  const da_part_t &p = n->parts[find_raw(n, pos)];
  if (write) return dafp_pwrite(p.fd, buf, len, pos - p.start);
  return dafp_pread(p.fd, buf, len, pos - p.start);
}

namespace {
// The member part of a file name: up to its first dot (a companion data set's name begins with one).
std::string member_part(const std::string &file) {
  const size_t from = (!file.empty() && file[0] == '.') ? 1 : 0;
  const size_t dot = file.find('.', from);
  return dot == std::string::npos ? std::string() : file.substr(0, dot);
}

// The length of the base of a partition file's name (member part and component code, "name.code"); `stored`
// when the name has no such form.
size_t component_base(const std::string &file, size_t stored) {
  const size_t from = (!file.empty() && file[0] == '.') ? 1 : 0;
  const size_t d1 = file.find('.', from);
  const size_t d2 = d1 == std::string::npos ? std::string::npos : file.find('.', d1 + 1);
  return d2 == std::string::npos ? stored : d2;
}

// The name a revision gives a partition file: the revision part replaced by the block's next revision.
std::string next_revision(const std::string &file, int32_t rev) {
  std::string copy = file;
  char *parts[6];
  if (dasplitfn(copy.data(), parts, false) != 6) return {};
  int32_t next = (rev + 1) % 10000;
  if (next == 0) next = 1;
  return file.substr(0, static_cast<size_t>(parts[4] - copy.data())) + std::to_string(next) + "." + parts[5];
}

// Component files bear their data set's member name and the block's revision. A rename of the data set
// renames its metadata file first and then each component, and a revision renames a component's partitions
// to the next revision, both moving the files before they write the block that names them: one that ended
// in between leaves a block naming files that now bear the new member name or the next revision. A
// partition whose named file is gone, while the file under the metadata file's own member or the next
// revision is there, is taken under that name (in this copy of the block; the next write of it keeps it).
// Whether a name was taken.
bool follow_member(da_fd_t *mdf, std::vector<uint8_t> *block) {
  if (mdf->hconn != nullptr || mdf->node == nullptr) return false;
  const std::string own = member_part(mdf->node->basename);
  if (own.empty()) return false;
  std::vector<uint8_t> &b = *block;
  const int32_t np = dafib_npart(b);
  std::vector<std::string> names(static_cast<size_t>(np));
  bool changed = false;
  for (int32_t i = 0; i < np; ++i) {
    std::string &full = names[static_cast<size_t>(i)];
    dapartpath(mdf, b, i, &full);
    const int dl = dapathdir(full.c_str(), static_cast<int>(full.size()));
    const std::string file = full.substr(static_cast<size_t>(dl));
    const std::string m = member_part(file);
    if (m.empty()) continue;
    const std::string dir = full.substr(0, static_cast<size_t>(dl));
    const std::string moved = m == own ? std::string() : dir + own + file.substr(m.size());
    const std::string revised = next_revision(file, get32s(b, FIB_REVISION));
    if (moved.empty() && revised.empty()) continue;
    if (dafp_stat(full.c_str(), nullptr, nullptr) != DA_RC_NOTFOUND) continue;
    for (const std::string &alt : {moved, revised.empty() ? std::string() : dir + revised}) {
      if (!alt.empty() && dafp_stat(alt.c_str(), nullptr, nullptr) == DA_RC_EXISTS) {
        full = alt;
        changed = true;
        break;
      }
    }
  }
  if (!changed) return false;
  std::vector<uint8_t> nb(b.size(), 0);
  std::memcpy(nb.data(), b.data(), FIB_HDR);
  put32(nb, FIB_NPART, 0);
  put32(nb, FIB_DIRBYTES, 0);
  put32(nb, FIB_NAMEBYTES, 0);
  int idx = 0;
  for (const std::string &n : names)
    if (dafibadd(mdf, n, &nb, &idx) != 0) return false;  // names that do not fit: the block stays as stored
  b.swap(nb);
  return true;
}
}  // namespace

hs_rc_t dafib_read(da_fd_t *mdf, int64_t off, bool ownblock, std::vector<uint8_t> *block, int64_t *curoff,
                   bool *followed) {
  if (followed != nullptr) *followed = false;
  uint8_t hdr[FIB_HDR] = {};
  size_t want = ownblock ? FIB_LOCKBYTES : FIB_HDR;
  if (dafib_rawio(mdf, hdr, want, off, false) != static_cast<ssize_t>(want)) return HSTRACE(DA_RC_SHORTREAD);
  int64_t cur = off;
  // Relocation links only point forward (a grown block is appended at the end), so a chain is finite; a
  // link that does not advance, or a chain longer than any real one, is a damaged file.
  for (int hops = 0; !ownblock; ++hops) {
    int64_t link = static_cast<int64_t>(dale_get64(hdr + FIB_RELOC));
    if (link <= 0) break;
    if (link <= cur || hops >= 64) return HSTRACE(DA_RC_BADFMT);
    if (dafib_rawio(mdf, hdr, FIB_HDR, link, false) != FIB_HDR) return HSTRACE(DA_RC_SHORTREAD);
    cur = link;
  }
  uint32_t ver = dale_get32(hdr + FIB_VERSION) >> 8;
  bool old = (mdf->oflags & DAF_OLDFMT) != 0;
  if (!(ver == 2 || (old && ver == 1))) return HSTRACE(DA_RC_BADFMT);
  uint32_t hlen = dale_get32(hdr + FIB_HDRLEN);
  if (hlen > FIB_HDR) return HSTRACE(DA_RC_HDRLEN);
  if (hlen != FIB_HDR) return HSTRACE(DA_RC_BADFMT);
  int32_t cap = static_cast<int32_t>(dale_get32(hdr + FIB_CAPACITY));
  // The capacity is bounded by what the metadata file can hold before anything is allocated.
  int64_t room = 0;
  for (const da_part_t &p : mdf->node->parts) {
    int64_t s = dafp_size(p.fd);
    if (s > 0) room += s;
  }
  if (cap < FIB_HDR || cap > (1 << 26) || cap > room) return HSTRACE(DA_RC_BADFMT);
  std::vector<uint8_t> b(static_cast<size_t>(FIB_HDR) + cap);
  std::memcpy(b.data(), hdr, FIB_HDR);
  if (dafib_rawio(mdf, b.data() + FIB_HDR, cap, cur + FIB_HDR, false) != cap) return HSTRACE(DA_RC_READ);
  hs_rc_t rc = dafib_check(b.data(), b.size());
  if (rc != 0) return rc;
  if (!ownblock && follow_member(mdf, &b) && followed != nullptr) *followed = true;
  block->swap(b);
  if (curoff != nullptr) *curoff = cur;
  return 0;
}

hs_rc_t dafib_settle(da_fd_t *mdf, int64_t off) {
  std::vector<uint8_t> b;
  bool followed = false;
  hs_rc_t rc = dafib_read(mdf, off, false, &b, nullptr, &followed);
  if (rc != 0 || !followed) return rc;
  return dafibwrite(mdf, b, off);
}

hs_rc_t dafibwrite(da_fd_t *mdf, const std::vector<uint8_t> &block, int64_t offset) {
  if (mdf == nullptr || mdf->mdf != mdf || offset < 0) return HSTRACE(DA_RC_BADARG);
  bool own = (dale_get32(&block[FIB_FLAGS]) & DAF_OWNBLOCK) != 0;
  uint8_t hdr[FIB_HDR] = {};
  size_t want = own ? FIB_LOCKBYTES : FIB_HDR;
  if (dafib_rawio(mdf, hdr, want, offset, false) != static_cast<ssize_t>(want)) return HSTRACE(DA_RC_SHORTREAD);
  int64_t cur = offset;
  for (int hops = 0; !own; ++hops) {
    int64_t link = static_cast<int64_t>(dale_get64(hdr + FIB_RELOC));
    if (link <= 0) break;
    if (link <= cur || hops >= 64) return HSTRACE(DA_RC_BADFMT);
    if (dafib_rawio(mdf, hdr, FIB_HDR, link, false) != FIB_HDR) return HSTRACE(DA_RC_SHORTREAD);
    cur = link;
  }
  int32_t stored = static_cast<int32_t>(dale_get32(hdr + FIB_CAPACITY));
  int32_t cap = static_cast<int32_t>(dale_get32(&block[FIB_CAPACITY]));
  if (!own && stored < cap) {
    // The block outgrew its place: append it whole and point the first copy straight at it.
    std::vector<uint8_t> copy = block;
    dale_put64(&copy[FIB_RELOC], 0);
    int64_t pos = -1;
    hs_rc_t rc = mdf->ops.write(mdf, copy.data(), static_cast<int32_t>(copy.size()), &pos);
    if (rc != 0) return rc;
    uint8_t link[8];
    dale_put64(link, static_cast<uint64_t>(pos));
    if (dafib_rawio(mdf, link, 8, offset + FIB_RELOC, true) != 8) return HSTRACE(DA_RC_WRITE);
    return 0;
  }
  if (own) {
    if (dafib_rawio(mdf, const_cast<uint8_t *>(block.data()), FIB_LOCKBYTES, cur, true) != FIB_LOCKBYTES ||
        dafib_rawio(mdf, const_cast<uint8_t *>(block.data()) + FIB_HDR, cap, cur + FIB_HDR, true) != cap)
      return HSTRACE(DA_RC_WRITE);
    return 0;
  }
  std::vector<uint8_t> copy = block;
  dale_put64(&copy[FIB_RELOC], 0);
  // The directory and names first, the header with the counts last: a writer killed between the two leaves
  // the old counts, which name only entries that are complete.
  const size_t body = copy.size() - FIB_HDR;
  if (dafib_rawio(mdf, copy.data() + FIB_HDR, body, cur + FIB_HDR, true) != static_cast<ssize_t>(body) ||
      dafib_rawio(mdf, copy.data(), FIB_HDR, cur, true) != FIB_HDR)
    return HSTRACE(DA_RC_WRITE);
  return 0;
}

void dafibstamp(da_fd_t *fd, uint32_t *time, uint32_t *seq) {
  *time = dale_get32(&fd->node->block[FIB_STAMPTIME]);
  *seq = dale_get32(&fd->node->block[FIB_STAMPSEQ]);
}

// ---- operation slots -----------------------------------------------------------------------------------

void dafdsetops(da_fd_t *fd, uint32_t flags) {
  da_fdops_t &o = fd->ops;
  bool ro = (flags & DAF_RDONLY) != 0;
  o.read = (ro && fd->node != nullptr && fd->node->parts.size() == 1) ? daread1 : dareadp;
  o.write = ro ? write_unsupp : dawritp;
  o.info = dafdinfo;
  o.release = ro ? release_unsupp : release_noop;
  o.truncate = ro ? trunc_unsupp : datruncp;
  o.close = dafdclo;
  o.cntl = dafdcntlp;
  o.rename = ro ? ren_unsupp : dafdren;
  o.del = dafddel;
  o.reserved10 = o.reserved11 = unsupported_slot;
  o.partinfo = dapartinfo;
  o.revise = ro ? rev_unsupp : dafdrev;
  o.revchk = dafdrevchk;
  (void)read_unsupp;
}

hs_rc_t dafdinfo(da_fd_t *fd, da_fdinfo_t *out) {
  // The size grows under a writing descriptor of the node while readers of other threads ask for it.
  out->size = std::atomic_ref<int64_t>(fd->node->size).load(std::memory_order_acquire);
  out->revision = fd->revision;
  out->blocksize = 8192;
  out->flags = dale_get32(&fd->node->block[FIB_FLAGS]);
  out->word = fd->word;
  out->nparts = static_cast<int32_t>(fd->node->parts.size());
  return 0;
}

// ---- open and close ------------------------------------------------------------------------------------
namespace {

void node_release(da_fd_t *fd) {
  da_node_t *n = fd->node;
  if (n == nullptr) return;
  if ((fd->oflags & DAF_SHARENODE) != (n->oflags & DAF_SHARENODE)) assert_fail(__LINE__);
  std::unique_lock<std::recursive_mutex> guard(g_io->nodelock, std::defer_lock);
  if (n->oflags & DAF_SHARENODE) guard.lock();
  if (--n->opencnt > 0) {
    fd->node = nullptr;
    return;
  }
  // Only shared nodes are in the node table, and only they hold its lock here: an unshared node is never
  // looked for there (walking the table unlocked would race with other threads' opens).
  if (n->oflags & DAF_SHARENODE) g_io->nodes.remove(n);
  for (da_part_t &p : n->parts) dafp_close(p.fd);
  delete n;
  fd->node = nullptr;
}

// The key of a shared node in the node table: the full path of partition 0, marked with its file system when
// that is a Hadoop one (the same path may name a local file and a Hadoop file).
std::string node_key(const da_fd_t *fd, const std::string &path) {
  if (fd->hconn == nullptr) return path;
  char mark[32];
  std::snprintf(mark, sizeof mark, "hdfs:%p:", static_cast<const void *>(fd->hconn));
  return mark + path;
}

int part_oflags(const da_node_t *n) { return n->access == 2 ? DA_OPEN_READ : DA_OPEN_UPDATE; }

// Opens every partition not yet open and sets the partition boundaries from their physical sizes.
hs_rc_t open_sizes(da_fd_t *fd) {
  da_node_t *n = fd->node;
  int64_t at = 0;
  for (size_t i = 0; i < n->parts.size(); ++i) {
    da_part_t &p = n->parts[i];
    p.index = static_cast<int32_t>(i);
    if (p.fd < 0) {
      std::string path;
      dapartpath(fd, n->block, static_cast<int>(i), &path);
      hs_rc_t rc = dafp_open(path.c_str(), part_oflags(n), 0, &p.fd, fd->hconn);
      if (rc != 0) return rc;
      if (n->access == 2) dafp_seqread(p.fd);
    }
    int64_t s = dafp_size(p.fd);
    if (s < 0) return HSTRACE(DA_RC_READ);
    p.start = at;
    p.end = at + s - 1;
    at += s;
  }
  n->size = at;
  dale_put64(&n->block[FIB_SIZE], static_cast<uint64_t>(at));
  return 0;
}

int64_t block_size_for(const da_fdparm_t *req, const da_fd_t *fd, uint32_t flags) {
  const da_fd_t *mdf = req->mdf;
  bool shared = mdf != nullptr && req->paths.size() == 1 && !mdf->paths.empty() &&
                req->paths[0].text == mdf->paths[0].text;
  int64_t u;
  if (flags & DAF_PARTSIZE) {
    int64_t longest = 0;
    for (const da_path_t &p : req->paths) longest = std::max<int64_t>(longest, p.text.size());
    int64_t v = shared ? 80 : 80 + longest;
    u = std::min<int64_t>(200 * v + 1872, 8192);
  } else if (shared) {
    u = 432 + 80 * static_cast<int64_t>(req->paths.size());
  } else {
    u = 800;
    for (const da_path_t &p : req->paths) u += static_cast<int64_t>(p.text.size()) + static_cast<int64_t>(req->name.size()) + 16;
  }
  (void)fd;
  int64_t bs = std::max<int64_t>(2 * u, g_io->fibsize);
  int64_t g = g_io->granularity;
  return (bs + g - 1) / g * g;
}

hs_rc_t create_file(da_fdparm_t *req, const mdf_encparms *enc, da_fd_t *fd) {
  da_node_t *n = fd->node;
  uint32_t flags = fd->oflags;
  int64_t bs = req->blksize >= 1 ? req->blksize : block_size_for(req, fd, flags);
  if (bs < FIB_HDR + 64) bs = FIB_HDR + 64;
  std::vector<uint8_t> &b = n->block;
  b.assign(static_cast<size_t>(bs), 0);
  std::memcpy(&b[FIB_ATTR], req->attr, 120);
  put32(b, FIB_REQVAL, req->value);
  put32(b, FIB_VERSION, (flags & DAF_OLDFMT) ? 0x101 : FIB_VERSION2);
  put32(b, FIB_HDRLEN, FIB_HDR);
  int32_t rev = (fd->mdf == fd) ? 1 : fd->mdf->revision;
  put32(b, FIB_REVISION, rev);
  put32(b, FIB_CAPACITY, bs - FIB_HDR);
  put32(b, FIB_MINUS1, -1);
  put32(b, FIB_FLAGS, flags);
  put32(b, FIB_BASELEN, static_cast<int64_t>(req->name.size()));
  put32(b, FIB_STAMPTIME, static_cast<int64_t>(time(nullptr)));
  fd->revision = rev;
  n->access = (flags & DAF_RDONLY) ? 2 : 1;
  n->basename = req->name;
  if (flags & DAF_STARTPATH) fd->startpath = req->startpath;
  // The encryption parameters are checked before any file is made, so a refused create leaves nothing.
  if (fd->mdf == fd) {
    if (enc == nullptr) {
      hslog("dafdopn: null mdf_encparms passed in %s\n", req->name.c_str());
      return HSTRACE(DA_RC_BADARG);
    }
    if (enc->type != 0) {
      // Ciphers are reached through the converter registry; with none registered the name is unknown.
      return HSTRACE(DA_RC_BADARG);
    }
  }
  hs_rc_t rc = dafnewp(fd, 0, 0);
  if (rc != 0) return rc;
  if (fd->mdf != fd) {
    int64_t pos = -1;
    rc = fd->mdf->ops.write(fd->mdf, b.data(), static_cast<int32_t>(b.size()), &pos);
    if (rc != 0) return rc;
    req->blkoff = pos;
    n->blkoff = pos;
    fd->datastart = 0;
    return 0;
  }
  dafdsetops(fd, flags);
  while (true) {
    int64_t pos = 0;
    rc = dawrit1(fd, b.data(), static_cast<int32_t>(b.size()), &pos);
    if (rc != DA_RC_NOSPACE || n->parts.size() != 1) break;
    std::string path;
    dapartpath(fd, b, 0, &path);
    dafp_close(n->parts[0].fd);
    dafp_delete(path.c_str(), fd->hconn);
    n->parts.clear();
    n->size = 0;
    dafibdrop(&b, 0);
    if (flags & DAF_FIRSTPATH) return HSTRACE(DA_RC_NOSPACE);
    rc = dafnewp(fd, 0, 2);
    if (rc != 0) return rc;
  }
  if (rc != 0) return rc;
  req->blkoff = 0;
  n->blkoff = 0;
  fd->datastart = bs;
  return 0;
}

hs_rc_t open_existing(da_fdparm_t *req, const mdf_encparms *enc, da_fd_t *fd, std::string *keypath) {
  da_node_t *n = fd->node;
  uint32_t flags = fd->oflags;
  n->access = (flags & DAF_RDONLY) ? 2 : 1;
  if (fd->mdf != fd) {
    hs_rc_t rc = dafib_read(fd->mdf, req->blkoff, false, &n->block, nullptr);
    if (rc != 0) return rc;
    n->blkoff = req->blkoff;
    int32_t np = dafib_npart(n->block);
    if (np < 1) return HSTRACE(DA_RC_BADFMT);
    n->parts.assign(static_cast<size_t>(np), da_part_t());
    std::string p0 = dafib_name(n->block, 0);
    size_t slash = p0.rfind('/');
    std::string file = slash == std::string::npos ? p0 : p0.substr(slash + 1);
    size_t bl = dale_get32(&n->block[FIB_BASELEN]);
    n->basename = file.substr(0, std::min(bl, file.size()));
    return 0;
  }
  if (req->name.empty()) return HSTRACE(DA_RC_BADARG);
  std::string p0name;
  dafdname(&p0name, DAF_OWNBLOCK | (flags & DAF_OLDFMT), req->name, 0, "0", 0);
  std::string found;
  hs_rc_t rc = DA_RC_NOTFOUND;
  for (const da_path_t &p : fd->paths) {
    std::string full = dafp_pathcat(p.text, p0name);
    rc = dafp_stat(full.c_str(), nullptr, fd->hconn);
    if (rc == DA_RC_EXISTS) {
      found = full;
      break;
    }
    if (rc != DA_RC_NOTFOUND) return rc;
  }
  if (rc != DA_RC_EXISTS) return rc;
  int pfd;
  rc = dafp_open(found.c_str(), part_oflags(n), 0, &pfd, fd->hconn);
  if (rc != 0) return rc;
  n->parts.assign(1, da_part_t());
  n->parts[0].fd = pfd;
  if (n->access == 2) dafp_seqread(pfd);
  uint8_t hdr[FIB_HDR] = {};
  if (dafp_pread(pfd, hdr, FIB_LOCKBYTES, 0) != FIB_LOCKBYTES) return HSTRACE(DA_RC_READ);
  uint32_t verword = dale_get32(hdr + FIB_VERSION);
  uint32_t ver = verword >> 8;
  if (!(ver == 2 || ((flags & DAF_OLDFMT) && ver == 1))) return HSTRACE(DA_RC_BADFMT);
  if (ver == 2 && (dale_get32(hdr) != 0 || (hdr[8] != 0 && !(verword & 1)))) return HSTRACE(DA_RC_BADFMT);
  if (dale_get32(hdr + FIB_HDRLEN) != FIB_HDR) return HSTRACE(DA_RC_HDRLEN);
  if (dale_get32(hdr + 100) != 0) {
    (void)enc;
    return HSTRACE(DA_RC_BADARG);  // an enciphered metadata file needs its cipher from the converter registry
  }
  int32_t cap = static_cast<int32_t>(dale_get32(hdr + FIB_CAPACITY));
  int64_t fsize = dafp_size(pfd);
  if (cap < FIB_HDR || cap > (1 << 26) || FIB_HDR + static_cast<int64_t>(cap) > fsize) return HSTRACE(DA_RC_BADFMT);
  std::vector<uint8_t> b(static_cast<size_t>(FIB_HDR) + cap);
  std::memcpy(b.data(), hdr, FIB_LOCKBYTES);
  if (dafp_pread(pfd, b.data() + FIB_HDR, cap, FIB_HDR) != cap) return HSTRACE(DA_RC_READ);
  rc = dafib_check(b.data(), b.size());
  if (rc != 0) return rc;
  int32_t np = dafib_npart(b);
  if (np < 1) return HSTRACE(DA_RC_BADFMT);
  // Partition 0 is the file found by its name. A rename that ended after it moved the file and before it
  // wrote the block leaves the old name and base length there: the directory takes the file's own, so that
  // what works from the block (a delete, the next rename) finds the file.
  {
    int idx = 0;
    std::vector<uint8_t> nb(b.size(), 0);
    std::memcpy(nb.data(), b.data(), FIB_HDR);
    put32(nb, FIB_NPART, 0);
    put32(nb, FIB_DIRBYTES, 0);
    put32(nb, FIB_NAMEBYTES, 0);
    rc = dafibadd(fd, found, &nb, &idx);
    if (rc == 0 && dafib_name(nb, 0) != dafib_name(b, 0)) {
      for (int32_t i = 1; i < np && rc == 0; ++i) rc = dafibadd(fd, dafib_name(b, i), &nb, &idx);
      // A directory the file's name does not fit keeps what it holds.
      if (rc == 0) {
        put32(nb, FIB_BASELEN, static_cast<int64_t>(req->name.size()));
        b.swap(nb);
      }
    }
  }
  n->block.swap(b);
  n->parts.resize(static_cast<size_t>(np));
  n->basename = req->name;
  n->blkoff = 0;
  fd->datastart = static_cast<int64_t>(n->block.size());
  if (flags & DAF_SHARENODE) *keypath = found;
  return 0;
}
}  // namespace

hs_rc_t dafdopn(da_fdparm_t *req, const mdf_encparms *enc, da_fd_t **out) {
  *out = nullptr;
  if (g_io == nullptr) return HSTRACE(DA_RC_INTERNAL);
  uint32_t flags = req->flags;
  if (!(flags & (DAF_MDFMUST | DAF_COMPONENT))) flags |= DAF_COMPONENT;
  if ((flags & DAF_MDFMUST) && (req->mdf == nullptr || !(req->mdf->oflags & DAF_COMPONENT))) return HSTRACE(DA_RC_BADARG);
  if (req->paths.empty()) return HSTRACE(DA_RC_BADARG);
  if ((flags & DAF_CREATE) && req->name.empty()) return HSTRACE(DA_RC_BADARG);
  if (!req->name.empty() && (req->name.find('/') != std::string::npos || req->name.find('\0') != std::string::npos ||
                             req->name.size() > 200))
    return HSTRACE(DA_RC_BADARG);
  if (req->count < 0) req->count = 16;
  if (req->minfree < 0) req->minfree = 8192;
  da_fd_t *fd = new (std::nothrow) da_fd_t;
  if (fd == nullptr) return HSTRACE(DA_RC_NOMEM);
  fd->paths = req->paths;
  fd->word = req->word;
  fd->minfree = req->minfree;
  fd->fmode = req->fmode & 0777;
  fd->hconn = req->mdf != nullptr ? req->mdf->hconn : req->hconn;
  if (req->mdf != nullptr) {
    fd->mdf = req->mdf;
    fd->tag = req->mdf->tag;
  } else {
    fd->mdf = fd;
    flags |= DAF_OWNBLOCK;
    fd->tag = dapathtag(fd->paths[0].text);
  }
  fd->oflags = flags;
  fd->access = (flags & DAF_RDONLY) ? 2 : 1;

  std::unique_lock<std::recursive_mutex> guard(g_io->nodelock, std::defer_lock);
  hs_rc_t rc = 0;
  bool shared_found = false;
  std::string keypath;
  if (flags & DAF_SHARENODE) {
    if (req->mdf != nullptr) {
      assert_fail(__LINE__);
      delete fd;
      return HSTRACE(DA_RC_INTERNAL);
    }
    std::string p0name;
    dafdname(&p0name, DAF_OWNBLOCK | (flags & DAF_OLDFMT), req->name, 0, "0", 0);
    keypath = node_key(fd, dafp_pathcat(fd->paths[0].text, p0name));
    guard.lock();
    for (da_node_t *n : g_io->nodes) {
      if (n->keypath == keypath) {
        ++n->opencnt;
        fd->node = n;
        shared_found = true;
        break;
      }
    }
    if (shared_found && !(flags & DAF_RDONLY) && fd->node->access == 2) {
      rc = dapartreopen(fd, 1, nullptr);
      if (rc == 0) fd->reopened = true;
    }
  }
  if (!shared_found) {
    da_node_t *n = new (std::nothrow) da_node_t;
    if (n == nullptr) {
      delete fd;
      return HSTRACE(DA_RC_NOMEM);
    }
    n->opencnt = 1;
    n->oflags = flags;
    fd->node = n;
    if (flags & DAF_SHARENODE) g_io->nodes.push_back(n);
    if (flags & DAF_CREATE) {
      rc = create_file(req, enc, fd);
    } else {
      std::string found;
      rc = open_existing(req, enc, fd, &found);
      if (rc == 0 && !found.empty()) keypath = node_key(fd, found);
    }
    if (rc == 0) rc = open_sizes(fd);
    if (rc == 0 && (flags & DAF_SHARENODE)) n->keypath = keypath;
  }
  if (rc != 0 && !shared_found && (flags & DAF_CREATE)) {
    // A create that failed after making partition files removes them again.
    da_node_t *n = fd->node;
    for (int i = static_cast<int>(n->parts.size()) - 1; i >= 0; --i) {
      std::string path;
      dapartpath(fd, n->block, i, &path);
      dafp_close(n->parts[i].fd);
      n->parts[i].fd = -1;
      dafp_delete(path.c_str(), fd->hconn);
    }
  }
  if (guard.owns_lock()) guard.unlock();
  if (rc != 0) {
    node_release(fd);
    delete fd;
    return rc;
  }
  da_node_t *n = fd->node;
  fd->psize = &n->size;
  fd->revision = static_cast<int32_t>(dale_get32(&n->block[FIB_REVISION]));
  std::memcpy(fd->seen, &n->block[FIB_STAMPTIME], 4);
  std::memcpy(fd->seen + 4, &n->block[FIB_STAMPSEQ], 4);
  if (fd->mdf == fd) fd->datastart = static_cast<int64_t>(n->block.size());
  fd->curpart = 0;
  dafdsetops(fd, flags);
  hs_rc_t result = 0;
  if (flags & DAF_REVCHECK) result = dafdrevchk(fd, 0, -1, nullptr);
  std::memcpy(req->attr + 8, &n->block[8], 24);
  std::memcpy(req->attr + 92, &n->block[92], 8);
  std::memcpy(req->attr + 100, &n->block[100], 8);
  *out = fd;
  return result;
}

hs_rc_t dafdclo(da_fd_t *fd) {
  if (fd == nullptr) return HSTRACE(DA_RC_BADARG);
  if (fd->oflags & DAF_DELCLOSE) {
    hs_rc_t rc = dafddel(fd, -1);
    if (rc < 0) hslog("dafdclo: Delete on close failed: %s\n", fd->node->basename.c_str());
  }
  if (fd->blklock != 0) {
    int32_t nowrite[2] = {0, 0};
    dafdcntlp(fd, 8, nowrite);
  }
  if (fd->acclock != 0) dafdlkmode(fd, 0, nullptr);
  node_release(fd);
  delete fd;
  return 0;
}

hs_rc_t dapartdel(da_fd_t *fd, int index, bool write_block) {
  da_node_t *n = fd->node;
  if (index != static_cast<int>(n->parts.size()) - 1 || n->parts[index].index != index) {
    assert_fail(__LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  std::string path;
  dapartpath(fd, n->block, index, &path);
  dafp_close(n->parts[index].fd);
  n->parts[index].fd = -1;
  hs_rc_t rc = dafp_delete(path.c_str(), fd->hconn);
  if (rc != 0) return rc;
  dafibdrop(&n->block, index);
  if (write_block) {
    if (n->blkoff < 0) return HSTRACE(DA_RC_BADARG);
    rc = dafibwrite(fd->mdf, n->block, n->blkoff);
  }
  n->parts.pop_back();
  if (fd->curpart >= static_cast<int>(n->parts.size())) fd->curpart = std::max(0, static_cast<int>(n->parts.size()) - 1);
  return rc;
}

// ---- whole-file operations -----------------------------------------------------------------------------
namespace {

// The block the operation works on: the descriptor's own (off -1, its partition files closed first when
// asked) or the block stored at `off` in the metadata file.
hs_rc_t op_block(da_fd_t *fd, int64_t off, bool close_parts, std::vector<uint8_t> *b) {
  if (fd->mdf != fd) return HSTRACE(DA_RC_BADARG);
  if (off == -1) {
    if (close_parts) {
      for (da_part_t &p : fd->node->parts) {
        dafp_close(p.fd);
        p.fd = -1;
      }
    }
    *b = fd->node->block;
    return 0;
  }
  return dafib_read(fd, off, false, b, nullptr);
}

std::vector<uint8_t> empty_dir_copy(const std::vector<uint8_t> &b) {
  std::vector<uint8_t> nb(b.size(), 0);
  std::memcpy(nb.data(), b.data(), FIB_HDR);
  put32(nb, FIB_NPART, 0);
  put32(nb, FIB_DIRBYTES, 0);
  put32(nb, FIB_NAMEBYTES, 0);
  return nb;
}

// Reopens the descriptor's own partitions by their (new) paths and re-takes the sizes and lock bytes.
hs_rc_t reopen_own(da_fd_t *fd) {
  da_node_t *n = fd->node;
  for (da_part_t &p : n->parts) {
    dafp_close(p.fd);
    p.fd = -1;
  }
  if (fd->oflags & DAF_CREATE) n->access = 1;
  hs_rc_t rc = open_sizes(fd);
  if (rc != 0) return rc;
  if (n->acclock != 0 && !n->parts.empty()) {
    rc = dafp_lockr(n->parts[0].fd, n->acclock == 0x20 ? DA_LOCK_EXCL : DA_LOCK_SHARED, FIB_LOCKBYTES, 4);
    if (rc != 0) {
      n->flags |= 4;
      return HSTRACE(DA_RC_LOST);
    }
  }
  std::string p0;
  dapartpath(fd, n->block, 0, &p0);
  if (n->oflags & DAF_SHARENODE) n->keypath = node_key(fd, p0);
  return 0;
}

// Renames every partition of block `b` with `rename_to` and records the names in a fresh directory.
// A partition that could not be renamed keeps its name in the directory; its status goes to *failed.
template <typename F>
hs_rc_t rename_parts(da_fd_t *fd, std::vector<uint8_t> *b, const char *what, F rename_to, hs_rc_t *failed = nullptr,
                     std::vector<std::pair<std::string, std::string>> *moved = nullptr) {
  std::vector<uint8_t> nb = empty_dir_copy(*b);
  int32_t np = dafib_npart(*b);
  for (int32_t i = 0; i < np; ++i) {
    std::string full;
    dapartpath(fd, *b, i, &full);
    int dl = dapathdir(full.c_str(), static_cast<int>(full.size()));
    std::string dir = full.substr(0, dl), file = full.substr(dl);
    std::string newfile = rename_to(i, file);
    std::string target = dir + newfile;
    if (newfile != file) {
      hs_rc_t rc = dafp_rename(full.c_str(), target.c_str(), fd->hconn);
      if (rc != 0) {
        hslog("%s %s to %s: Reason=%s\n", what, full.c_str(), target.c_str(), hserrtxt(rc));
        target = full;
        if (failed != nullptr && *failed == 0) *failed = rc;
      } else if (moved != nullptr) {
        moved->emplace_back(full, target);
      }
    }
    int idx;
    hs_rc_t rc = dafibadd(fd, target, &nb, &idx);
    if (rc != 0) return rc;
  }
  b->swap(nb);
  return 0;
}
}  // namespace

hs_rc_t dafdren(da_fd_t *fd, int64_t off, const char *name, int len) {
  if (name == nullptr || len <= 0 || len > 200 || std::memchr(name, '/', len) != nullptr ||
      std::memchr(name, '\0', len) != nullptr)
    return HSTRACE(DA_RC_BADARG);
  std::vector<uint8_t> b;
  hs_rc_t rc = op_block(fd, off, true, &b);
  if (rc != 0) return rc;
  const size_t stored = dale_get32(&b[FIB_BASELEN]);
  std::string newbase(name, len);
  // Every partition is renamed or none: a partition that cannot take the new name (a file of that name
  // exists, or the rename fails) puts the ones already renamed back, and the rename reports the failure.
  std::vector<std::pair<std::string, std::string>> moved;
  hs_rc_t failed = 0;
  rc = rename_parts(fd, &b, "dafdren: Error renaming", [&](int, const std::string &file) {
    // The base a partition bears is its member part and component code. The block's base length may not
    // be its length: a rename that ended part way leaves files under another member name, or a block whose
    // names were written without its header.
    const size_t oldlen = component_base(file, stored);
    if (failed != 0 || file.size() < oldlen) return file;
    // A partition that bears the new name already (taken up after a rename that ended part way) stays.
    if (file.size() > newbase.size() && file.compare(0, newbase.size(), newbase) == 0 && file[newbase.size()] == '.')
      return file;
    return newbase + file.substr(oldlen);
  }, &failed, &moved);
  if (rc != 0) return rc;
  if (failed != 0) {
    bool undone = true;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      hs_rc_t r2 = dafp_rename(it->second.c_str(), it->first.c_str(), fd->hconn);
      if (r2 != 0) {
        hslog("dafdren: Error renaming %s back to %s: Reason=%s\n", it->second.c_str(), it->first.c_str(), hserrtxt(r2));
        undone = false;
      }
    }
    if (!undone) {
      // The directory keeps the names the files now have, so the file stays whole.
      rc = 0;
      if (off == -1) {
        fd->node->block = b;
        rc = reopen_own(fd);
        if (rc == 0) rc = dafibwrite(fd, fd->node->block, fd->node->blkoff);
      } else {
        rc = dafibwrite(fd, b, off);
      }
      return rc != 0 ? rc : failed;
    }
    if (off == -1 && (rc = reopen_own(fd)) != 0) return rc;
    return failed;
  }
  put32(b, FIB_BASELEN, len);
  if (off == -1) {
    fd->node->block = b;
    fd->node->basename = newbase;
    rc = reopen_own(fd);
    if (rc != 0) return rc;
    return dafibwrite(fd, fd->node->block, fd->node->blkoff);
  }
  return dafibwrite(fd, b, off);
}

hs_rc_t dafdrev(da_fd_t *fd, int64_t off) {
  std::vector<uint8_t> b;
  hs_rc_t rc = op_block(fd, off, true, &b);
  if (rc != 0) return rc;
  int32_t rev = (get32s(b, FIB_REVISION) + 1) % 10000;
  if (rev == 0) rev = 1;
  bool own = (dale_get32(&b[FIB_FLAGS]) & DAF_OWNBLOCK) != 0;
  rc = rename_parts(fd, &b, "dafdrev: Error revising", [&](int i, const std::string &file) {
    if (own && i == 0) return file;
    std::string copy = file;
    char *parts[6];
    if (dasplitfn(copy.data(), parts, false) != 6) return file;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%d.%s", static_cast<int>(rev), "vorn9");
    size_t upto = static_cast<size_t>(parts[4] - copy.data());
    return file.substr(0, upto) + buf;
  });
  if (rc != 0) return rc;
  put32(b, FIB_REVISION, rev);
  if (off == -1) {
    fd->node->block = b;
    fd->revision = rev;
    rc = reopen_own(fd);
    if (rc != 0) return rc;
    return dafibwrite(fd, fd->node->block, fd->node->blkoff);
  }
  return dafibwrite(fd, b, off);
}

hs_rc_t dafddel(da_fd_t *fd, int64_t off) {
  std::vector<uint8_t> b;
  hs_rc_t rc = op_block(fd, off, true, &b);
  if (rc != 0) return rc;
  hs_rc_t result = 0;
  bool error = false;
  for (int32_t i = dafib_npart(b) - 1; i >= 0; --i) {
    std::string full;
    dapartpath(fd, b, i, &full);
    rc = dafp_delete(full.c_str(), fd->hconn);
    if (rc == 0) continue;
    hslog("dafddel: Unable to delete file %s: Reason=%s\n", full.c_str(), hserrtxt(rc));
    if (rc == DA_RC_NOTFOUND) {
      if (!error) result = DA_RC_PARTMISSING;
    } else {
      error = true;
      result = rc;
    }
  }
  if (!error) {
    if (off == -1) {
      std::fill(fd->node->block.begin(), fd->node->block.end(), 0);
    } else if (fd->access != 2) {
      fd->ops.release(fd, off, static_cast<int64_t>(b.size()));
    }
  }
  return result;
}

hs_rc_t dafdrevchk(da_fd_t *fd, uint32_t flags, int64_t off, int64_t *total) {
  std::vector<uint8_t> b;
  hs_rc_t rc = op_block(fd, off, false, &b);
  if (rc != 0) return rc;
  char suffix[32];
  // The revision is matched as a whole dot-separated part, so revision 3 does not pass for 13.
  std::snprintf(suffix, sizeof suffix, ".%d.%s", static_cast<int>(get32s(b, FIB_REVISION)), "vorn9");
  bool own = (dale_get32(&b[FIB_FLAGS]) & DAF_OWNBLOCK) != 0;
  size_t sl = std::strlen(suffix);
  if ((flags & 1) && total != nullptr) *total = 0;
  hs_rc_t result = 0;
  for (int32_t i = 0; i < dafib_npart(b); ++i) {
    std::string name = dafib_name(b, i);
    if (!(own && i == 0) && (name.size() < sl || name.compare(name.size() - sl, sl, suffix) != 0)) result = DA_RC_REVDIFF;
    if (flags & 1) {
      std::string full;
      dapartpath(fd, b, i, &full);
      struct stat st;
      rc = dafp_stat(full.c_str(), &st, fd->hconn);
      if (rc != DA_RC_EXISTS) return rc == DA_RC_NOTFOUND ? DA_RC_PARTMISSING : rc;
      if (total != nullptr) *total += st.st_size;
    }
  }
  return result;
}

hs_rc_t dafdpath(da_fd_t *fd, int len, const char *path, int64_t off) {
  if (fd == nullptr || len <= 0 || path == nullptr) {
    hslog("dafdpath: Invalid argument(s) passed\n");
    return HSTRACE(DA_RC_INTERNAL);
  }
  if (fd->hconn == nullptr) {
    hslog("dafdpath: This operation is only supported when running on HDFS\n");
    return HSTRACE(DA_RC_INTERNAL);
  }
  std::vector<uint8_t> b;
  hs_rc_t rc = op_block(fd, off, false, &b);
  if (rc != 0) return rc;
  // Every partition keeps its file name and takes the new directory; the names go into a fresh directory.
  const std::string dir(path, static_cast<size_t>(len));
  std::vector<uint8_t> nb = empty_dir_copy(b);
  for (int32_t i = 0; i < dafib_npart(b); ++i) {
    const std::string name = dafib_name(b, i);
    const char *file = nullptr;
    const int fl = dapathsplit(name.c_str(), static_cast<int>(name.size()), &file);
    int idx;
    rc = fl > 0 ? dafibadd(fd, dafp_pathcat(dir, std::string(file, static_cast<size_t>(fl))), &nb, &idx)
                : HSTRACE(DA_RC_INTERNAL);
    if (rc != 0) {
      const std::string &base = fd->node->basename;
      hslog("dafdpath: Failed to update partition name for %.*s in metadata\n", static_cast<int>(base.size()),
            base.c_str());
      return rc;
    }
  }
  if (off == -1) {
    fd->node->block = nb;
    return dafibwrite(fd, fd->node->block, fd->node->blkoff);
  }
  return dafibwrite(fd, nb, off);
}
