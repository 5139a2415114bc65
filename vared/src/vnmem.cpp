// Local members and indexes of the bridge: a member opened in process for input or update (locked first
// when asked), closed and unlocked again, and its indexes opened by name for key reads.
#include <cstring>
#include <new>

#include "dacdf.h"
#include "dafidops.h"
#include "daidx.h"
#include "damember.h"
#include "dapub.h"
#include "dariom.h"
#include "damlock.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsnls.h"
#include "ixfile.h"
#include "vnlocal.h"
#include "vnstream.h"
#include "xpprint.h"

namespace {

void reason(const vn_mem_t *m, hs_rc_t rc) {
  char line[512];
  const int32_t n = xpfmt(line, sizeof line, "Member=%.*s Reason=%s", m->namelen, m->name, hserrtxt(rc));
  xpwrite(1, line, n > 0 ? n : 0);
}

// The key words of a table key block: the engine's three 4-byte words, at most the 12 bytes that an
// encrypted table's access text holds.
constexpr int32_t kKeyLen = 12;

hs_rc_t open(da_lib_t *lib, const char *name, int32_t namelen, const char *type8, int32_t mode, int32_t generation,
             const void *keyblock, int32_t encoding, const char *encname, int32_t encnamelen, int32_t openflags,
             vn_mem_t **out) {
  *out = nullptr;
  if (lib == nullptr || name == nullptr || namelen < 1 || namelen > 32) return HSTRACE(VN_RC_FAILED);
  auto *m = new (std::nothrow) vn_mem_t;
  if (m == nullptr) return VN_RC_NOMEM;
  m->lib = lib;
  m->namelen = static_cast<int16_t>(namelen);
  std::memcpy(m->name, name, static_cast<size_t>(namelen));
  m->openflags = openflags;
  m->lockkind = mode == 2 ? 2 : 0;
  da_openreq_t req;
  req.namelen = static_cast<uint16_t>(namelen);
  std::memcpy(req.name, name, static_cast<size_t>(namelen));
  if (type8 != nullptr) std::memcpy(req.memtype, type8, 8);
  req.mode = mode;
  // A generation of at least 1 opens that member of a cluster by its 1-based slot number: the number the data
  // server's open chose (the engine hands on the member it reported). A plain table has no members and is
  // opened whole, as the data server opens it.
  if (mode == 0 && generation >= 1) {
    req.options |= DA_COPT_ABSMEM;
    req.memnum = generation;
  }
  // A key block is the table's key words: the access text of an encrypted table, which is then checked and
  // is the block cipher's key. The request's copy is wiped once the open has it.
  struct keywiper {
    da_openreq_t *q;
    ~keywiper() {
      explicit_bzero(q->access, sizeof q->access);
      q->acclen = 0;
    }
  } keywipe{&req};
  if (keyblock != nullptr && *static_cast<const unsigned char *>(keyblock) != 0) {
    req.acclen = kKeyLen;
    std::memcpy(req.access, keyblock, kKeyLen);
    req.options |= DA_OPT_CHKACC;
  }
  hs_rc_t rc = 0;
  if (openflags & 0x2) {
    // Locked first, in share mode without the update range: other processes that lock the member the same
    // way read and change it too, each read and change under the member's dynamic lock.
    struct {
      uint16_t len;
      char text[32];
    } ln{static_cast<uint16_t>(namelen), {}};
    std::memcpy(ln.text, name, static_cast<size_t>(namelen));
    da_lock_t *lk = nullptr;
    int holder = 0;
    rc = dalkmem(lib, &ln, "DATA    ", 2, m->lockkind, 1, DA_LKF_SHARE | DA_LKF_NOUPD, &lk, &holder, nullptr);
    if (rc != 0 || lk == nullptr) {
      reason(m, rc < 0 ? rc : VN_RC_FAILED);
      delete m;
      return HSTRACE(VN_RC_FAILED);
    }
    m->lock = lk;
    req.options |= DA_OPT_DYNLOCK;
    req.memlock = lk;
  }
  rc = DAOPEN(lib, &req, nullptr, &m->fid);
  if (rc < 0 || m->fid == nullptr) {
    reason(m, rc < 0 ? rc : VN_RC_FAILED);
    m->fid = nullptr;
    vornclose(m);
    return HSTRACE(VN_RC_FAILED);
  }
  // Without an encoding of its own the open reads the member in the member's encoding.
  if (encoding >= 1) {
    if (encname == nullptr) encnamelen = 0;
    else if (encnamelen < 0) encnamelen = static_cast<int32_t>(strnlen(encname, 32));
    rc = hsnlsgetenc(encoding, encnamelen > 0 ? encname : nullptr, encnamelen, nullptr, &m->enc);
    if (rc == 0) {
      m->flags |= 0x4;
      rc = hsnlsgetenc(static_cast<int32_t>(m->fid->hdr->encnum), nullptr, 0, nullptr, &m->memenc);
    }
    if (rc == 0) rc = vnnlsinit(m);
    if (rc != 0) {
      reason(m, rc < 0 ? rc : VN_RC_FAILED);
      vornclose(m);
      return HSTRACE(VN_RC_FAILED);
    }
  }
  *out = m;
  return 0;
}

}  // namespace

hs_rc_t vornopenenc(da_lib_t *lib, const char *name, int32_t namelen, const char *type8, int32_t generation,
                    const void *keyblock, int32_t encoding, const char *encname, int32_t encnamelen,
                    int32_t openflags, vn_mem_t **out) {
  return open(lib, name, namelen, type8, 0, generation, keyblock, encoding, encname, encnamelen, openflags, out);
}

hs_rc_t vornopen(da_lib_t *lib, const char *name, int32_t namelen, const char *type8, const void *keyblock,
                 int32_t encoding, const char *encname, int32_t encnamelen, int32_t openflags, vn_mem_t **out) {
  return open(lib, name, namelen, type8, 2, 0, keyblock, encoding, encname, encnamelen, openflags, out);
}

hs_rc_t vornclose(vn_mem_t *m) {
  if (m == nullptr) return 0;
  hs_rc_t result = 0;
  if (m->flags & 0x3) vnnlsfree(m);
  if (m->enc != nullptr && (m->flags & 0x4)) m->enc->release(m->enc);
  if (m->memenc != nullptr) m->memenc->release(m->memenc);
  m->enc = m->memenc = nullptr;
  if (m->fid != nullptr) {
    const hs_rc_t rc = DACLOSE(m->fid);
    if (rc < 0) {
      hslog("vornclose: DACLOSE failed: Member=%.*s Reason=%s\n", m->namelen, m->name, hserrtxt(rc));
      result = rc;
    }
  }
  if (m->lock != nullptr) {
    const hs_rc_t rc = daunlkmem(m->lib, static_cast<da_lock_t *>(m->lock), 0, m->lockkind, 1);
    if (rc < 0) {
      hslog("vornclose: DAUNLOCKMEM failed: Member=%.*s Reason=%s\n", m->namelen, m->name, hserrtxt(rc));
      result = rc;
    }
  }
  delete m;
  return result;
}

hs_rc_t vnlock(vn_mem_t *m, int kind) {
  if (m == nullptr || m->lock == nullptr || m->fid == nullptr) return 0;
  return DASETSHARE(m->fid, kind == 2 ? DA_SHRUPDATE : DA_SHRREAD);
}

void vnunlock(vn_mem_t *m) {
  if (m == nullptr || m->lock == nullptr || m->fid == nullptr) return;
  const hs_rc_t rc = DASETSHARE(m->fid, DA_SHRCLEAR);
  if (rc < 0) hslog("vnunlock: DASETSHARE failed: Member=%.*s Reason=%s\n", m->namelen, m->name, hserrtxt(rc));
}

hs_rc_t vnixopen(vn_mem_t *m, const char *name, int32_t namelen, int32_t flag, vn_ix_t **out) {
  *out = nullptr;
  if (m == nullptr || name == nullptr) return HSTRACE(VN_RC_FAILED);
  if (namelen < 0) namelen = static_cast<int32_t>(strnlen(name, 32));
  if (namelen < 1 || namelen > 32) return HSTRACE(VN_RC_FAILED);
  auto *x = new (std::nothrow) vn_ix_t;
  if (x == nullptr) return VN_RC_NOMEM;
  x->mem = m;
  x->namelen = static_cast<int16_t>(namelen);
  std::memcpy(x->name, name, static_cast<size_t>(namelen));
  da_icbpub_t *icb = nullptr;
  hs_rc_t rc = DAQUERYICB(m->fid, name, namelen, &icb);
  if (rc < 0 || icb == nullptr) {
    hslog("vnixopen: DAQUERYICB failed: Index=%.*s Reason=%s\n", namelen, name, hserrtxt(rc < 0 ? rc : VN_RC_NOKIND));
    delete x;
    return rc < 0 ? rc : VN_RC_NOKIND;
  }
  da_idxname_t ixn;
  ixn.len = static_cast<uint16_t>(namelen);
  std::memcpy(ixn.name, name, static_cast<size_t>(namelen));
  rc = ixopen(m->fid, &ixn, flag != 0 ? IX_OPEN_PASS : 0, 1, nullptr, &x->ix);
  if (rc < 0 || x->ix == nullptr) {
    hslog("vnixopen: ixopen failed: Index=%.*s Reason=%s\n", namelen, name, hserrtxt(rc));
    delete x;
    return rc < 0 ? rc : VN_RC_FAILED;
  }
  *out = x;
  return 0;
}

hs_rc_t vnixclose(vn_ix_t *x) {
  if (x == nullptr) return 0;
  hs_rc_t rc = x->ix != nullptr ? ixclose(x->ix) : 0;
  if (rc < 0) hslog("vnixclose: IXCLOSE failed: Index=%.*s Reason=%s\n", x->namelen, x->name, hserrtxt(rc));
  delete x;
  return rc < 0 ? rc : 0;
}
