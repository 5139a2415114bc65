// Encoding entries: the shared, reference-counted handle of one (encoding number, locale name) pair with the
// character operations of its kind and the kernel's pipelines between the encoding and kernel characters.
#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "hsglobal.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnlsint.h"
#include "qvnls.h"
#include "zbtext.h"

// Shares one entry per pair of encoding number and locale name, kept in a circular list headed by
// the process state. hsnlsgetenc searches the list under the state's lock and either counts one
// more reference or has makeentry build, link and fill an entry before the lock is given back.
// Callers get the handle inside the entry, and the handle's functions find the entry's tables and
// locks from its address. A released entry stays listed for the next request until hsnlsterm
// empties the list. hsnlsinit must have run before a handle is asked for.
static_assert(sizeof(hs_nlsent_t) >= 256, "an encoding entry holds at least 256 bytes");

namespace {

void nlsassert(const char *module, int line) { hslog("NLSASSERT failed: %s line=%d\n", module, line); }

// The built-in ASCII case tables: a-z and A-Z exchange, every other byte maps to itself.
struct asciitables_t {
  uint8_t upper[256];
  uint8_t lower[256];
  constexpr asciitables_t() : upper(), lower() {
    for (int i = 0; i < 256; ++i) {
      upper[i] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
      lower[i] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
    }
  }
};
constexpr asciitables_t kAscii;

const hs_nlsent_t *entryof(const hs_nlsenc_t *h) { return hsnlsentry(h); }

// Character operations. Every kind folds through the entry's 256-byte tables: the plain and other kinds fill
// them from the C library's case rules (the C locale), the locale kind from its locale files or built-in
// tables, the multibyte kind from the ASCII tables (bytes from 0x80 map to themselves).
int casecmp_table(const hs_nlsenc_t *h, const void *a, const void *b, size_t len) {
  const uint8_t *up = entryof(h)->upper;
  auto *x = static_cast<const uint8_t *>(a);
  auto *y = static_cast<const uint8_t *>(b);
  for (size_t i = 0; i < len; ++i) {
    // The result is the difference of the folded bytes, not just a sign: 'a' against 'C' gives 65
    // - 67 = -2, while 'a' against 'A' gives 0 and the loop goes on.
    int d = static_cast<int>(up[x[i]]) - static_cast<int>(up[y[i]]);
    if (d != 0) return d;
  }
  return 0;
}

// Reduces the table compare to -1, 0 or 1. Bytes are still compared one at a time, without regard
// to character boundaries.
int casecmp_multi(const hs_nlsenc_t *h, const void *a, const void *b, size_t len) {
  int d = casecmp_table(h, a, b, len);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

void upcase_table(const hs_nlsenc_t *h, void *buf, size_t len) {
  const uint8_t *up = entryof(h)->upper;
  auto *p = static_cast<uint8_t *>(buf);
  // One byte maps to one byte, so the text is changed in place and keeps its length.
  for (size_t i = 0; i < len; ++i) p[i] = up[p[i]];
}

void lowcase_table(const hs_nlsenc_t *h, void *buf, size_t len) {
  const uint8_t *lo = entryof(h)->lower;
  auto *p = static_cast<uint8_t *>(buf);
  for (size_t i = 0; i < len; ++i) p[i] = lo[p[i]];
}

int bytecmp(const hs_nlsenc_t *, const void *a, const void *b, size_t len) {
  // memcmp must not be given null pointers even for zero bytes, so an empty range is answered as
  // equal without the call.
  int d = len == 0 ? 0 : std::memcmp(a, b, len);
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// Answers 1 for equal and 0 for different, where bytecmp answers 0 for equal.
int byteeq(const hs_nlsenc_t *, const void *a, const void *b, size_t len) {
  return len == 0 || std::memcmp(a, b, len) == 0 ? 1 : 0;
}

void fill(const hs_nlsenc_t *, int which, void *buf, size_t len) {
  if (len > 0) std::memset(buf, which == 1 ? 0x00 : 0xFF, len);
}

void blankfill(const hs_nlsenc_t *, void *buf, size_t len) {
  if (len > 0) std::memset(buf, ' ', len);
}

int isblank(const hs_nlsenc_t *, const void *buf, size_t len) {
  auto *p = static_cast<const uint8_t *>(buf);
  for (size_t i = 0; i < len; ++i) {
    if (p[i] != ' ') return 0;
  }
  return 1;
}

// Gives back one reference under the state's lock, the same lock hsnlsgetenc counts under. The
// entry is not freed at zero, so its tables and pipelines are ready when the pair is asked for
// again.
void release(hs_nlsenc_t *h) {
  hs_nlsent_t *e = hsnlsentry(h);
  hs_nlsstate_t *st = e->state;
  hslock(&st->lock);
  if (e->refcount <= 0) nlsassert("hsnlslib", 41);
  --e->refcount;
  hsunlock(&st->lock);
}

// Makes the string-manipulation object on first use. The entry's lock keeps two first callers from
// making two objects. After a failure h->sm is still null, so *out becomes null and the next call
// tries again. The object belongs to the entry and is destroyed by hsnlsterm, not by the caller.
hs_rc_t getsm(hs_nlsenc_t *h, qv_nlssm_t **out) {
  hs_nlsent_t *e = hsnlsentry(h);
  hs_rc_t rc = 0;
  hslock(&e->lock);
  if (h->sm == nullptr) {
    qv_ext_t *nls = e->state->service;
    qv_nlssm_t *sm = nullptr;
    int32_t qrc = qvnlsops(nls)->smcreate(nls, h->encoding, &sm);
    if (qrc != 0 || sm == nullptr) {
      hslog("nls_getsm(%d): qvnlsSMCreate failed: qvstat=0x%x\n", 81, static_cast<unsigned>(qrc));
      rc = HSTRACE(HS_RC_NLSNOSM);
    } else {
      h->sm = sm;
    }
  }
  if (out != nullptr) *out = h->sm;
  hsunlock(&e->lock);
  return rc;
}

// The caller holds the state's lock. The head is a node of the ring, so the first and last entries
// need no special case.
void unlink(hs_nlsent_t *e) {
  hs_nlsstate_t *st = e->state;
  e->prev->next = e->next;
  e->next->prev = e->prev;
  e->next = e->prev = e;
  --st->count;
}

// Makes the entry of (encoding, name) under the NLS lock and links it; on any failure nothing stays.
hs_rc_t makeentry(hs_nlsstate_t *st, int32_t encoding, const char *name, int namelen, const qv_nlsinfo_t &info,
                  hs_nlsent_t **out) {
  size_t size = offsetof(hs_nlsent_t, name) + static_cast<size_t>(namelen) + 1;
  // The record may end in padding after name, so a short name could ask for less than the struct
  // itself; the size is raised to the full struct.
  if (size < sizeof(hs_nlsent_t)) size = sizeof(hs_nlsent_t);
  auto *e = static_cast<hs_nlsent_t *>(hscalloc(1, size));
  if (e == nullptr) return HSTRACE(HS_RC_NOMEM);
  e->state = st;
  hs_nlsent_t *h = hsnlshead(st);
  // The new entry goes in right after the head. The old first entry's prev must be set before
  // h->next is overwritten, since h->next is the only way to reach it here.
  e->next = h->next;
  e->prev = h;
  h->next->prev = e;
  h->next = e;
  ++st->count;
  // This first reference is the one handed to the caller of hsnlsgetenc.
  e->refcount = 1;
  if (namelen > 0) std::memcpy(e->name, name, static_cast<size_t>(namelen));
  e->name[namelen] = '\0';

  // Once the entry is linked, each failure has to leave through here, or a half-built entry would
  // stay in the list. The null tests rely on the record having started zeroed, so that only what
  // was really made is destroyed.
  auto fail = [&](hs_rc_t rc) {
    qv_ext_t *nls = st->service;
    if (e->handle.tokernel != nullptr) qvnlsops(nls)->convdestroy(nls, e->handle.tokernel);
    if (e->handle.fromkernel != nullptr) qvnlsops(nls)->convdestroy(nls, e->handle.fromkernel);
    if (e->lock != nullptr) hslockdel(&e->lock);
    unlink(e);
    hsfree(e);
    return rc;
  };

  if (hsmutexinit(&e->lock, nullptr, "nlsentry") != 0) return fail(HSTRACE(HS_RC_NOOBJECT));
  hs_nlsenc_t &hd = e->handle;
  hd.name = e->name;
  hd.namelen = namelen;
  hd.encoding = encoding;
  hd.minbytes = 1;
  hd.maxbytes = 1;
  hd.release = release;
  hd.getsm = getsm;
  hd.casecmp = casecmp_table;
  hd.upcase = upcase_table;
  hd.lowcase = lowcase_table;
  hd.bytecmp = bytecmp;
  hd.byteeq = byteeq;
  hd.fill = fill;
  hd.namecmp = zbcmp;
  hd.blankfill = blankfill;
  hd.isblank = isblank;
  qv_ext_t *nls = st->service;
  // The tests run left to right: if the second pipeline fails, the first is already in hd.tokernel
  // and fail destroys it.
  if (qvnlsops(nls)->pipecreate(nls, encoding, QVNLS_TO_KERNEL, &hd.tokernel) != 0 || hd.tokernel == nullptr ||
      qvnlsops(nls)->pipecreate(nls, encoding, QVNLS_FROM_KERNEL, &hd.fromkernel) != 0 || hd.fromkernel == nullptr) {
    return fail(HSTRACE(HS_RC_NOOBJECT));
  }

  // The identity gives plain byte order, which holds unless a sort-sequence file replaces it
  // below.
  for (int i = 0; i < 256; ++i) e->sortseq[i] = static_cast<uint8_t>(i);
  if (info.kind == 0 && encoding == 28) {
    e->kind = HS_NLS_PLAIN;
    // A plain entry offers no string-manipulation object, so users of a handle must test getsm for
    // null before calling it.
    hd.getsm = nullptr;
  } else if (info.kind == 0) {
    e->kind = HS_NLS_LOCALE;
  } else if (info.kind == 1) {
    e->kind = HS_NLS_MULTI;
    hd.maxbytes = 4;
    hd.casecmp = casecmp_multi;
  } else {
    e->kind = HS_NLS_OTHER;
  }
  if (e->kind == HS_NLS_PLAIN || e->kind == HS_NLS_OTHER) {
    for (int i = 0; i < 256; ++i) {
      e->upper[i] = static_cast<uint8_t>(std::toupper(i));
      e->lower[i] = static_cast<uint8_t>(std::tolower(i));
    }
  } else {
    // For the multibyte kind these tables are final; for the locale kind they are a starting point
    // that hsnlsloadcase overwrites when it finds tables.
    std::memcpy(e->upper, kAscii.upper, 256);
    std::memcpy(e->lower, kAscii.lower, 256);
  }
  if (e->kind == HS_NLS_LOCALE) {
    hs_rc_t rc = hsnlsloadcase(e);
    if (hs_failed(rc)) return fail(rc);
    if (st->sortseq != 0) {
      rc = hsnlsloadsort(e);
      if (hs_failed(rc)) return fail(rc);
    }
  }
  *out = e;
  return 0;
}

// A locale name becomes part of a locale file's path: one that could leave the locale directories is refused.
bool safelocale(const char *name, int len) {
  for (int i = 0; i < len; ++i) {
    // The name is counted, not terminated, so a NUL inside it would cut the file path short when
    // it is opened. A single dot passes, as in "a.b", but "a..b" is refused.
    if (name[i] == '/' || name[i] == '\0') return false;
    if (name[i] == '.' && i + 1 < len && name[i + 1] == '.') return false;
  }
  return true;
}

}  // namespace

// Steps back from the handle to the entry around it. This works only for the handle embedded in an
// entry; a copy of the handle would lead to a wrong address.
hs_nlsent_t *hsnlsentry(const hs_nlsenc_t *h) {
  return reinterpret_cast<hs_nlsent_t *>(reinterpret_cast<char *>(const_cast<hs_nlsenc_t *>(h)) -
                                         offsetof(hs_nlsent_t, handle));
}

// On success the caller owns one reference and gives it back through the handle's release. A null
// name means the empty name, and a length of -1 has the name measured here, looking at no more
// than 32 bytes. On failure *out is null, provided out itself is not.
hs_rc_t hsnlsgetenc(int32_t encoding, const char *name, int namelen, void *, hs_nlsenc_t **out) {
  if (out == nullptr) return HSTRACE(HS_RC_INVALID);
  *out = nullptr;
  hs_nlsstate_t *st = hsnlsstate();
  if (st == nullptr) return HSTRACE(HS_RC_NOOBJECT);
  if (name == nullptr) namelen = 0;
  if (namelen == -1) namelen = zlentrim(name, static_cast<int>(strnlen(name, 32)));
  if (namelen < 0) return HSTRACE(HS_RC_INVALID);
  if (!safelocale(name, namelen)) {
    hslog("NLSERROR: Invalid locale name: %.*s\n", namelen, name);
    return HSTRACE(HS_RC_INVALID);
  }
  // The lock is held from the search to the end of makeentry, so two callers asking for the same
  // new pair cannot both build it.
  hslock(&st->lock);
  for (hs_nlsent_t *e = st->next; e != hsnlshead(st); e = e->next) {
    if (e->handle.encoding == encoding && zbcmp(e->name, e->handle.namelen, name, namelen) == 0) {
      // The count may be 0 here, when all earlier users have released the entry; it then simply
      // comes back into use.
      ++e->refcount;
      hsunlock(&st->lock);
      *out = &e->handle;
      return 0;
    }
  }
  qv_nlsinfo_t info{};
  if (qvnlsops(st->service)->info(st->service, encoding, &info) != 0) {
    nlsassert("hsnlslib", 189);
    hsunlock(&st->lock);
    return HSTRACE(HS_RC_NLSUNKNOWN);
  }
  hs_nlsent_t *e = nullptr;
  hs_rc_t rc = makeentry(st, encoding, name, namelen, info, &e);
  hsunlock(&st->lock);
  if (rc == 0) *out = &e->handle;
  return rc;
}

qv_ext_t *hsnlssess(void) {
  hs_nlsstate_t *st = hsnlsstate();
  return st != nullptr ? st->service : nullptr;
}

// Takes the target first, but asks the service about going from source to target. A 0 also covers
// a null handle or an absent service, so it does not prove that the encodings are the same.
int hsnlscmpenc(const hs_nlsenc_t *target, const hs_nlsenc_t *source) {
  if (target == nullptr || source == nullptr) return 0;
  qv_ext_t *nls = hsnlssess();
  if (nls == nullptr) return 0;
  return qvnlsops(nls)->needxcode(nls, source->encoding, target->encoding) != 0 ? 1 : 0;
}

// The switch is read when a locale entry is made. Entries already listed keep the sequence they
// have, so it must be set before the first request for a pair that needs it.
void hsnlssetsort(int on) {
  hs_nlsstate_t *st = hsnlsstate();
  if (st != nullptr) st->sortseq = on;
}

// These three return tables inside the entry, which stay readable only as long as the entry does.
const uint8_t *hsnlssortseq(const hs_nlsenc_t *h) { return hsnlsentry(h)->sortseq; }
const uint8_t *hsnlsupper(const hs_nlsenc_t *h) { return hsnlsentry(h)->upper; }
const uint8_t *hsnlslower(const hs_nlsenc_t *h) { return hsnlsentry(h)->lower; }

int32_t hsnlsrefcount(const hs_nlsenc_t *h) {
  hs_nlsent_t *e = hsnlsentry(h);
  hslock(&e->state->lock);
  int32_t n = e->refcount;
  hsunlock(&e->state->lock);
  return n;
}

hs_rc_t hsnlssenc(hs_nlsenc_t **out) {
  if (out == nullptr) return HSTRACE(HS_RC_INVALID);
  int32_t encoding = HS_NLS_SESSDEFAULT;
  int32_t value = 0;
  size_t len = sizeof value;
  qv_kernel_t *root = hsqvroot();
  // The property is taken only if it fills exactly four bytes and is positive; otherwise the
  // default encoding stands.
  if (root != nullptr && root->ops->getprop(root, HS_NLS_SESSPROP, sizeof HS_NLS_SESSPROP - 1, &value, &len) == QV_OK &&
      len == sizeof value && value > 0) {
    encoding = value;
  }
  return hsnlsgetenc(encoding, nullptr, 0, nullptr, out);
}
