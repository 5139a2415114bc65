// The LIBNAME deassign (YHELDA) and domain directory removal (YHERMD). A directory is removed only when it
// is one of the connection's domain directories or lies below one, so a client cannot empty any directory
// the server may write.
#include "hphelda.h"

#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "damember.h"
#include "dapub.h"
#include "dafile.h"
#include "dafprim.h"
#include "damlock.h"
#include "hpfryoe.h"
#include "hphdl.h"
#include "hphelok.h"
#include "hpmreq.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "rllwrap.h"

namespace {

// "/a//b/./c/" -> "/a/b/c"; empty for a relative path or one with a ".." component.
std::string normalise(const std::string &in) {
  if (in.empty() || in[0] != '/') return {};
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    while (i < in.size() && in[i] == '/') ++i;
    size_t j = in.find('/', i);
    if (j == std::string::npos) j = in.size();
    std::string comp = in.substr(i, j - i);
    i = j;
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") return {};
    out += '/';
    out += comp;
  }
  return out.empty() ? std::string("/") : out;
}

// The real path of a normalised path (links resolved). A path that does not resolve (the new name of a
// rename, a file asked about) is its parent's real path and its last component, so a link on the way to a
// name that is not there yet cannot lead outside unseen.
std::string real(const std::string &p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) != nullptr) return buf;
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos || p.size() <= 1) return p;
  const std::string parent = real(slash == 0 ? std::string("/") : p.substr(0, slash));
  return (parent == "/" ? parent : parent + "/") + p.substr(slash + 1);
}

bool below(const std::string &p, const std::string &root) {
  if (root == "/") return false;  // the root of the file system is nobody's domain
  return p == root || (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/');
}

}  // namespace

bool hpindomain(HPDGCB *gcb, const char *path, int32_t len, char *out, int32_t cap, bool hadoop) {
  std::string p = normalise(std::string(path, static_cast<size_t>(hppathlen(path, len))));
  if (p.empty() || static_cast<int32_t>(p.size()) >= cap) return false;
  // Links are the local file system's; a Hadoop file system's paths are taken as they are written.
  auto real = [hadoop](const std::string &x) { return hadoop ? x : ::real(x); };
  const std::string rp = real(p);
  for (hp_yhehdl_t *h = gcb->libs; h != nullptr; h = h->next) {
    auto *lib = rlstorelib(h->lib);
    if (lib == nullptr) continue;
    // Only the domains of the path's own file system count: a Hadoop domain's path names no local
    // directory of the connection's, nor a local domain's a directory on a Hadoop file system.
    if ((h->hfs != nullptr) != hadoop) continue;
    for (const da_pathl_t *l : {&lib->meta, &lib->data, &lib->index}) {
      for (const da_path_t &d : *l) {
        const std::string root = normalise(d.text);
        if (root.empty()) continue;
        if (below(p, root) && below(rp, real(root))) {
          std::memcpy(out, p.c_str(), p.size() + 1);
          return true;
        }
      }
    }
    const std::string root = normalise(lib->primary.text);
    if (!root.empty() && below(p, root) && below(rp, real(root))) {
      std::memcpy(out, p.c_str(), p.size() + 1);
      return true;
    }
  }
  return false;
}

hs_rc_t hprmmem(da_lib_t *lib, const char *, int32_t, const char *name, int32_t namelen, hp_rmctx_t *ctx) {
  if (namelen <= 0 || namelen > 255 || name[0] == '.') return 0;
  char copy[256];
  std::memcpy(copy, name, static_cast<size_t>(namelen));
  copy[namelen] = '\0';
  char *parts[6];
  if (dasplitfn(copy, parts, false) != 6) return 0;
  if (parts[2][0] != '0' || parts[3][0] != '0' || parts[4][0] != '0') return 0;
  da_memname_t m;
  const size_t n = std::min<size_t>(std::strlen(parts[0]), 32);
  m.len = static_cast<uint16_t>(n);
  for (size_t i = 0; i < n; ++i) m.name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[0][i])));
  char type[8];
  std::memset(type, ' ', 8);
  if (std::strcmp(parts[1], "mdf") == 0) {
    std::memcpy(type, "DATA", 4);
  } else {
    const size_t t = std::min<size_t>(std::strlen(parts[1]), 8);
    for (size_t i = 0; i < t; ++i) type[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(parts[1][i])));
  }
  // The member is deleted under its member lock, as a member delete takes it: a table or utility file that
  // a connection has open (here or through the proxy's shared library) is refused and stays, files and all,
  // and so does a member another connection holds by an explicit lock. The lock list is held from its look
  // until the member lock is taken, so an explicit lock made meanwhile meets the member lock.
  struct {
    uint16_t len;
    char text[32];
  } ln{};
  ln.len = m.len;
  std::memcpy(ln.text, m.name, m.len);
  da_lock_t *lk = nullptr;
  int holder = 0;
  hs_rc_t rc;
  {
    std::lock_guard<std::mutex> hold(hp_mlkmutex);
    rc = ctx != nullptr && hplkother(ctx->gcb, ctx->ident.c_str(), m.name, m.len, type)
             ? HP_RC_LKOTHER
             : dalkmem(lib, &ln, type, 1, 4, 0xFFFFFFFFu, 0, &lk, &holder, nullptr);
  }
  if (rc < 0) {
    hslog("hphermd: Unable to delete member: %.*s.%.8s\n", static_cast<int>(m.len), m.name, type);
    if (ctx != nullptr) ctx->inuse.insert(std::string(parts[0]));
    return 0;
  }
  mdf_encparms none;
  rc = damdfdel(lib, &m, type, &none);
  (void)daunlkmem(lib, lk, 0, 4, 0xFFFFFFFFu);
  if (rc < 0 && rc != hs_rc(0x80000225))
    hslog("hphermd: Unable to delete member: %.*s.%.8s\n", static_cast<int>(m.len), m.name, type);
  return 0;
}

namespace {

// A file of a member left in use: its name up to the first "." is the member's (in any case).
bool ofmember(const std::set<std::string> &inuse, const char *name, int32_t namelen) {
  if (inuse.empty()) return false;
  const char *dot = static_cast<const char *>(std::memchr(name, '.', static_cast<size_t>(namelen)));
  if (dot == nullptr) return false;
  const size_t n = static_cast<size_t>(dot - name);
  for (const std::string &m : inuse)
    if (m.size() == n && strncasecmp(m.data(), name, n) == 0) return true;
  return false;
}

}  // namespace

hs_rc_t hprmfile(const char *dir, int32_t dirlen, const char *name, int32_t namelen, void *hfs) {
  char full[512];
  const int32_t n = dapathcat(nullptr, dir, dirlen, name, namelen, 257, full, static_cast<qv_hconn_t *>(hfs));
  if (n <= 0) return 0;
  full[n] = '\0';
  if (hfs == nullptr) {
    // Sub-directories stay (so the directory's own removal then fails); a link goes, never what it names.
    struct stat sb;
    if (::lstat(full, &sb) != 0 || S_ISDIR(sb.st_mode)) return 0;
  }
  if (dadelf(nullptr, full, static_cast<qv_hconn_t *>(hfs)) < 0) hslog("hphermd: Unable to delete file: %s\n", full);
  return 0;
}

hs_rc_t hprmdom(HPDGCB *gcb, const char *path, int32_t len, void *hfs) {
  if (len > 0 && path[len - 1] == '\0') --len;
  if (len <= 0 || len >= 1024) return hs_rc(0x80000225);
  char p[1100];
  std::memcpy(p, path, static_cast<size_t>(len));
  p[len] = '\0';
  int32_t plen = len;
  if (hs_rc_t rc = dapathnorm(nullptr, p, &plen, static_cast<qv_hconn_t *>(hfs)); rc < 0) return rc;
  p[plen] = '\0';
  da_libparm_t lp;
  lp.path = p;
  lp.flags = DA_LIBF_NOACC;
  lp.hconn = static_cast<qv_hconn_t *>(hfs);  // a Hadoop domain's directory is a library on its file system
  da_lib_t *lib = nullptr;
  hs_rc_t result = daoplib(&lp, &lib);
  if (result >= 0) {
    da_dirscan_t *scan = nullptr;
    hp_rmctx_t ctx;
    ctx.gcb = gcb;
    // The directory as a shared library of the proxy names it (rllibident).
    ctx.ident = dafp_pathnorm(p);
    if (hfs == nullptr) {
      if (char *real = ::realpath(ctx.ident.c_str(), nullptr); real != nullptr) {
        ctx.ident = real;
        std::free(real);
      }
    }
    auto each = [&](const char *what, bool members) {
      hs_rc_t rc = daopendir(nullptr, p, &scan, static_cast<qv_hconn_t *>(hfs));
      if (rc < 0) {
        hslog("hphermd: %s scan returned failure: %.*s Reason=%s\n", what, static_cast<int>(plen), p, hserrtxt(rc));
        return;
      }
      char *name = nullptr;
      int32_t nl = 0;
      while (dareaddir(nullptr, scan, &name, &nl) == 0 && name != nullptr) {
        if (!(nl == 1 && name[0] == '.') && !(nl == 2 && name[0] == '.' && name[1] == '.')) {
          if (members) (void)hprmmem(lib, p, plen, name, nl, &ctx);
          else if (!ofmember(ctx.inuse, name, nl)) (void)hprmfile(p, plen, name, nl, hfs);
        }
        if (hfs != nullptr) std::free(name);
        name = nullptr;
      }
      (void)daclosedir(nullptr, scan);
      scan = nullptr;
    };
    each("Member", true);
    each("Misc", false);
    (void)dafrlib(lib);
    result = 0;
  } else if (result != hs_rc(0x80000226)) {
    return result;
  }
  hs_rc_t rc = darmdir(nullptr, p, static_cast<qv_hconn_t *>(hfs));
  if (rc < 0) {
    hslog("hphermd: rmdir failed: hserrno=%d\n", errno);
    return result != 0 ? result : rc;
  }
  return result;
}

void hphelda(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 4, &body); rc != 0) {
    call->status = rc;
    return;
  }
  const int32_t id = body.i32();
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hphelda", 76);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  if (h->gcb != gcb) hslog("Assertion failed: %s/%d\n", "hp/src/hphelda", 77);
  hslock(&gcb->libmutex);
  const hs_rc_t rc = hpfryhe(h);
  hsunlock(&gcb->libmutex);
  if (hs_rc_t s = hprplymsg(gcb, 0, rc, rc != 0, nullptr, 0); s != 0) call->status = s;
}

void hphermd(hp_methcall_t *call) {
  HPDGCB *gcb = call->gcb;
  hp_body_t body(nullptr, 0);
  if (hs_rc_t rc = hpgetbody(call, 1, &body); rc != 0) {
    call->status = rc;
    return;
  }
  int32_t l1 = 0, l2 = 0;
  const char *d1 = body.text(&l1);
  const int32_t id = body.i32();
  const char *d2 = body.text(&l2);
  if (body.bad) {
    call->status = HP_RC_NOBODY;
    return;
  }
  hp_yhehdl_t *h = hpyheget(gcb, id, "hp/src/hphermd", 454);
  if (h == nullptr) {
    call->status = HP_RC_BADID;
    return;
  }
  hs_rc_t rc;
  char p1[1024], p2[1024];
  if (d1 == nullptr) {
    rc = HP_RC_NOBODY;  // nothing to remove
  } else if (!hpindomain(gcb, d1, l1, p1, sizeof p1, h->hfs != nullptr)) {
    hslog("hphermd: %.*s is not a directory of this connection's libraries\n", static_cast<int>(hppathlen(d1, l1)), d1);
    rc = HP_RC_RMDENIED;
  } else {
    rc = hprmdom(gcb, p1, static_cast<int32_t>(std::strlen(p1)), h->hfs);
    if (rc >= 0 && d2 != nullptr) {
      if (!hpindomain(gcb, d2, l2, p2, sizeof p2)) {
        hslog("hphermd: %.*s is not a directory of this connection's libraries\n", static_cast<int>(hppathlen(d2, l2)), d2);
        rc = HP_RC_RMDENIED;
      } else {
        rc = hprmdom(gcb, p2, static_cast<int32_t>(std::strlen(p2)), nullptr);
      }
    }
  }
  if (hs_rc_t s = hprplybare(gcb, 76, rc); s != 0) call->status = s;
}
