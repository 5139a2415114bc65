// Member open (slot 18): the open request built from the library's defaults, the settings list and the data
// set options, the open reply and the column, index and list replies that follow it, and the member handle
// built from them (attributes, columns, indexes, buffers, transcoders, and the local read path when the
// library reaches the table's files in process).
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "damdf.h"
#include "dariom.h"
#include "datran.h"
#include "hpdemem.h"
#include "hpcie.h"
#include "hpdememb.h"
#include "hpdeuncomp.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "vnlocal.h"
#include "xkcat.h"
#include "xpprint.h"
#include "zbtext.h"
#include "zdate.h"

namespace {

const char kNull[8] = {'_', 'N', 'U', 'L', 'L', '_', ' ', ' '};

// The request fields of an open, before they are framed.
struct openreq_t {
  int32_t packsize = 32756, ioblock = 32756, segsize = 8192, comp = 1, mmap = -1, quick = 0, verbose = 0;
  int32_t noindex = 0, noequals = 0, usave = 0, asyncidx = 0, whflags = 0, cmpf = 0, ev1 = 2, ev2 = 2;
  int32_t tcnt = 0, irat = -1, gen = -1000, maxgen = 0, accel = 0, hprd = 0, encoding = 0, acl = 0;
  int32_t keylen = 0, keyblk = 0;
  int64_t first = 0, last = 0, partsize = 16777216, sortsize = 0;
  double gendate = 0;
  char compname[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  char key[40] = {};
  unsigned char enckey[64] = {};
};

// Reads one setting as text: true when present and enabled.
bool setting(const hpde_setting_t *list, const char *name8, char *text, int32_t cap, int32_t *len) {
  return hpdesrvopt(list, name8, text, cap, len) == 0;
}

bool isyes(const char *t, int32_t n) { return zbcmp(t, n, "YES", 3) == 0; }
bool isno(const char *t, int32_t n) { return zbcmp(t, n, "NO", 2) == 0; }

// A YES/NO setting into *word (1/0); other values leave it.
void yesno(const hpde_setting_t *list, const char *name8, int32_t *word) {
  char t[32];
  int32_t n = 0;
  if (!setting(list, name8, t, sizeof t, &n)) return;
  if (isyes(t, n)) *word = 1;
  else if (isno(t, n)) *word = 0;
}

// An integer setting: true with *v when present and a number.
bool integer(const hpde_setting_t *list, const char *name8, int64_t *v) {
  char t[32];
  int32_t n = 0;
  if (!setting(list, name8, t, sizeof t, &n) || n <= 0) return false;
  int32_t used = 0;
  int64_t value = 0;
  if (zparseint(t, n, 1, &used, &value) != 0) return false;
  *v = value;
  return true;
}

// A setting that is exactly `want`.
bool equals(const hpde_setting_t *list, const char *name8, const char *want) {
  char t[32];
  int32_t n = 0;
  return setting(list, name8, t, sizeof t, &n) && zbcmp(t, n, want, static_cast<int32_t>(std::strlen(want))) == 0;
}

// Message (2, n) formatted and left as the pending message.
void pendmsg(int32_t number, const void *arg = nullptr) {
  char line[256];
  const int32_t n = arg != nullptr ? xpgmsg(line, 255, 2, number, arg) : xpgmsg(line, 255, 2, number);
  xpwrite(1, line, n > 0 ? n : 0);
}

// The three-piece member message: "MEMBER  ", the member descriptor, a text.
void memmsg(const char *desc80, const char *text, int32_t len) {
  xpwrite(3, "MEMBER  ", 8, desc80, 80, text, len);
}

// Reads a reply body: big-endian, every read checked against the body's end.
struct rd_t {
  const unsigned char *p;
  int64_t n;
  int64_t off = 0;
  bool bad = false;
  bool need(int64_t k) {
    if (bad || k < 0 || k > n - off) bad = true;
    return !bad;
  }
  int32_t i32() {
    if (!need(4)) return 0;
    const int32_t v = hpdeget32(p + off);
    off += 4;
    return v;
  }
  int16_t i16() {
    if (!need(2)) return 0;
    const auto v = static_cast<int16_t>((p[off] << 8) | p[off + 1]);
    off += 2;
    return v;
  }
  int64_t i64() {
    const auto hi = static_cast<uint32_t>(i32());
    const auto lo = static_cast<uint32_t>(i32());
    return static_cast<int64_t>((uint64_t{hi} << 32) | lo);
  }
  void raw(void *dst, int64_t k) {
    if (!need(k)) return;
    if (dst != nullptr) std::memcpy(dst, p + off, static_cast<size_t>(k));
    off += k;
  }
  // A counted text: its length (0 when damaged) and a pointer into the body.
  const char *text(int32_t *len) {
    const int32_t k = i32();
    *len = 0;
    if (k < 0 || !need(k)) {
      bad = true;
      return nullptr;
    }
    const auto *t = reinterpret_cast<const char *>(p + off);
    off += k;
    *len = k;
    return t;
  }
};

const char *platform(const hpde_lib_t *lib) {
  return lib->server != nullptr ? lib->server->platform : "NT      ";
}

// A receive failure or a damaged reply: the connection is broken for good, (2,75).
hs_rc_t recvfail(hpde_conn_t *c) {
  c->eos = 1;
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// The error mapping of follow-up replies and of the open reply after the member statuses.
hs_rc_t errreply(hpde_mem_t *m, const hpde_rply_t &r) {
  return hpdereqerr(m->conn, &r, m->lib->level);
}

// Reads one complete reply; a receive failure breaks the connection with (2,75).
hs_rc_t getreply(hpde_mem_t *m, hpde_rply_t *r) {
  if (hpdereqrecv(m->conn, platform(m->lib), r) != 0) {
    if (m->conn->eos != 0) return recvfail(m->conn);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  return 0;
}

}  // namespace

// The key of a VORNEKEY value: at most 40 characters are kept; a longer key is refused rather than cut, since
// the table would then be keyed by a text other than the one given.
hs_rc_t hpdeopenkey(const char *text, int32_t len, char key40[40], int32_t *keylen) {
  if (len > 40) {
    xpprintf("%1zThe encryption key of the member is longer than 40 characters.");
    return HSTRACE(HPDE_RC_FAILED);
  }
  std::memset(key40, 0, 40);
  if (len > 0) std::memcpy(key40, text, static_cast<size_t>(len));
  *keylen = len > 0 ? len : 0;
  return 0;
}

void hpdememfree(hpde_mem_t *m) {
  if (m == nullptr) return;
  // The group-result handle: its own data connection, buffers and transcoder (it shares the library and the
  // request connection, which stay).
  if (m->grpresult != nullptr) {
    hpdememfree(m->grpresult);
    hpdepfree(m->grpresult);
    m->grpresult = nullptr;
  }
  hpdeixfreeall(m);
  hpdelocalclose(m);
  hpdepfree(m->locrow);
  m->locrow = nullptr;
  if (m->data != nullptr) {
    hpdeconnfree(m->data);
    m->data = nullptr;
  }
  if (m->wr.conn != nullptr) {
    hpdeconnfree(m->wr.conn);
    m->wr.conn = nullptr;
  }
  if (m->dsopt != nullptr) {
    hpdedsfree(m->dsopt);
    m->dsopt = nullptr;
  }
  if ((m->mode & HPDE_MODE_INPUT) == 0 || m->blkbuf != nullptr) hpdepfree(m->blkbuf);
  m->blkbuf = nullptr;
  hpdepfree(m->attr);
  m->attr = nullptr;
  if (m->rply != nullptr) {
    hpdepfree(m->rply->t1);
    hpdepfree(m->rply->t3);
    hpdepfree(m->rply->t4);
    hpdepfree(m->rply);
    m->rply = nullptr;
  }
  hpdepfree(m->cols);
  m->cols = nullptr;
  hpdepfree(m->blkbuf2);
  hpdepfree(m->xlbuf);
  m->blkbuf2 = m->xlbuf = nullptr;
  while (m->idxlist != nullptr) {
    hpde_memidx_t *n = m->idxlist->next;
    hpdepfree(m->idxlist);
    m->idxlist = n;
  }
  hpdepfree(m->idxslots);
  m->idxslots = nullptr;
  while (m->fourth != nullptr) {
    hpde_fourth_t *n = m->fourth->next;
    hpdepfree(m->fourth);
    m->fourth = n;
  }
  hpdepfree(m->fourthslots);
  hpdepfree(m->third);
  m->fourthslots = nullptr;
  m->third = nullptr;
  hpdexlfree(m);
  for (char *&b : m->rowbuf) {
    hpdepfree(b);
    b = nullptr;
  }
  hpdepfree(m->list);
  hpdepfree(m->clslist);
  hpdepfree(m->clstext);
  hpdepfree(m->names);
  hpdepfree(m->labels);
  hpdepfree(m->srvtext);
  m->list = m->clslist = nullptr;
  m->clstext = m->names = m->labels = m->srvtext = nullptr;
  hpdepfree(m->rd.rownums);
  m->rd.rownums = nullptr;
  hpdepfree(m->rd.whnames);
  m->rd.whnames = nullptr;
}

void hpdexlfree(hpde_mem_t *m) {
  for (dt_xlat_t **x : {&m->xlfrom, &m->xlto, &m->xlfrom2, &m->xlto2}) {
    dtfree(*x);
    *x = nullptr;
  }
}

hs_rc_t hpdexlmake(hpde_mem_t *m) {
  hpdexlfree(m);
  const int32_t n = m->ncols;
  dt_col_t stack[64];
  dt_col_t *cols = n <= 64 ? stack : static_cast<dt_col_t *>(hpdepalloc(sizeof(dt_col_t) * static_cast<size_t>(n)));
  if (cols == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  for (int32_t i = 0; i < n; ++i) {
    cols[i].offset = m->cols[i].offset;
    cols[i].length = m->cols[i].length;
    cols[i].type = m->cols[i].flag[0] == 1 ? 1 : 2;
  }
  const char *pf = platform(m->lib);
  hs_rc_t rc = hpdexlinit(pf, m->reclen, cols, n, 1, &m->xlfrom, 0, nullptr);
  if (rc == 0) rc = hpdexlinit(pf, m->reclen, cols, n, 0, &m->xlto, 0, nullptr);
  if (rc == 0) rc = hpdexlinit2(pf, m->reclen, cols, n, 1, &m->xlfrom2, 0, nullptr);
  if (rc == 0) rc = hpdexlinit2(pf, m->reclen, cols, n, 0, &m->xlto2, 0, nullptr);
  if (cols != stack) hpdepfree(cols);
  if (rc != 0) hpdexlfree(m);
  return rc;
}

void hpdelocalclose(hpde_mem_t *m) {
  for (vn_rd_t *&w : m->locwh) {
    if (w != nullptr) vnwhclose(w);
    w = nullptr;
  }
  if (m->locixwh != nullptr) vnixfree2(m->locixwh);
  m->locixwh = nullptr;
  if (m->loccur != nullptr) vnixfree(m->loccur);
  m->loccur = nullptr;
  if (m->locix != nullptr) vnixclose(m->locix);
  m->locix = nullptr;
  if (m->locupd != nullptr) vnixfinish(m->locupd, 1);
  m->locupd = nullptr;
  if (m->locmem != nullptr) vornclose(m->locmem);
  m->locmem = nullptr;
}

hs_rc_t hpdelocalopen(hpde_mem_t *m) {
  hpde_lib_t *lib = m->lib;
  if (m->blkfactor == 0 || lib == nullptr || lib->local == nullptr || m->nolocal != 0 ||
      (m->mode & (HPDE_MODE_INPUT | HPDE_MODE_MODIFY)) == 0)
    return 0;
  const auto *rec = reinterpret_cast<const xo_openrec_t *>(m->openrec);
  int32_t flags = 0;
  if (lib->truncwarn != 0) flags |= 0x1;
  if (m->localopen & 0x8000) flags |= 0x4;
  // The member is read in its own encoding, as the server delivers it on the wire (which does not transcode
  // for the client): a host gets the same bytes on either path.
  const int32_t encoding = 0;
  const char *encname = lib->locale;
  const int32_t enclen = encname[0] != '\0' ? zlentrim(encname, 32) : 0;
  vn_mem_t *lm = nullptr;
  auto *da = static_cast<da_lib_t *>(lib->local);
  // The generation is the negated third-list count of the open reply: for an open that named a generation of
  // a cluster, the member the server opened (the count is its negated slot number); otherwise the count is
  // not negative and the member is opened whole. The handle keeps the count only when entries follow, so it
  // is taken from the reply.
  const int32_t third = m->rply != nullptr ? m->rply->thirdcount : m->nthird;
  const int32_t generation = third == INT32_MIN ? 0 : -third;
  hs_rc_t rc;
  if (m->mode & HPDE_MODE_INPUT)
    rc = vornopenenc(da, rec->name, rec->namelen, rec->type, generation, m->keys, encoding, encname, enclen, flags,
                     &lm);
  else
    rc = vornopen(da, rec->name, rec->namelen, rec->type, m->keys, encoding, encname, enclen, flags, &lm);
  if (rc != 0 || lm == nullptr) {
    // The member stays on the server path; the bridge's own message is not the open's failure.
    const char *piece;
    int32_t len;
    while (xpargnext(&piece, &len) == 0) {
    }
    return 0;
  }
  // The local reads hand out rows at the stride of the open reply's record length: a member whose rows have
  // another length here (another member than the server's, or a damaged reply) stays on the server path,
  // since its rows would be delivered cut up and read past the local buffers.
  if (static_cast<int64_t>(lm->fid->hdr->rowlen) != int64_t{m->reclen}) {
    (void)vornclose(lm);
    return 0;
  }
  m->locmem = lm;
  const int64_t block = (int64_t{m->reclen} + 8) * m->blkfactor;
  if (vncuropen(lm, block, m->keepfirst, m->keeplast, &m->loccur) != 0) m->loccur = nullptr;
  if (vnwhopen(lm, block, &m->locwh[0]) != 0) m->locwh[0] = nullptr;
  if (vnwhopen(lm, block, &m->locwh[1]) != 0) m->locwh[1] = nullptr;
  if (m->locrow == nullptr) {
    m->locrow = static_cast<char *>(hpdepalloc(static_cast<size_t>(std::max(m->reclen, 1))));
    if (m->locrow == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  }
  if (vnwhopen(lm, int64_t{m->reclen} + 8, &m->locwh[2]) != 0) m->locwh[2] = nullptr;
  return 0;
}

namespace {

// Steps 6 and 7: the request fields from the defaults, the settings and the data set options, and their
// checks. 0, or the failure after its message.
hs_rc_t fields(hpde_mem_t *m, xo_openrec_t *rec, uint32_t flags, openreq_t *q) {
  hpde_lib_t *lib = m->lib;
  const hpde_setting_t *s = rec->settings;
  const hpde_dsopt_t *ds = m->dsopt;  // taken over from the open record
  // Defaults.
  if (rec->packsize != 0) q->packsize = static_cast<int32_t>(std::clamp<int64_t>(rec->packsize, 32756, INT32_MAX));
  if (lib->local != nullptr) q->packsize = 65536;
  q->comp = lib->nocomp != 0 ? 0 : 1;
  q->first = lib->firstobs;
  q->last = lib->lastobs;
  m->sortflag = lib->bysort;
  if (ds != nullptr) {
    if (ds->generation != -1000) q->gen = (flags & XO_OF_NEW) ? -1111 : ds->generation;
    q->encoding = ds->encoding;
    q->sortsize = ds->sortsize;
    if (ds->flags & HPDE_DS_ASYNCINDEX) q->asyncidx = 1;
  }
  q->gendate = ds != nullptr && ds->gendate != 0 ? ds->gendate : ztoday();
  if (m->mode & 0x38000) m->syncread = 1;

  // The settings, in their order.
  int64_t v = 0;
  if (integer(s, "VORNGENM", &v) && v > 0) q->maxgen = static_cast<int32_t>(v);
  if (integer(s, "VORNNETP", &v) && v >= q->packsize) q->packsize = static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
  if (integer(s, "VORNSOBS", &v) && v > 0) q->first = v;
  if (integer(s, "VORNEOBS", &v) && v > 0) q->last = v;
  if (equals(s, "VORNSTYP", "QUICK")) q->quick = 1;
  yesno(s, "VORNMMAP", &q->mmap);
  yesno(s, "VORNVERB", &q->verbose);
  yesno(s, "VORNNIDX", &q->noindex);
  yesno(s, "VORNBNEQ", &q->noequals);
  yesno(s, "VORNBSRT", &m->sortflag);
  yesno(s, "VORNSADD", &m->syncadd);
  yesno(s, "VORNCOMP", &q->comp);
  yesno(s, "VORNSYRD", &m->syncread);
  yesno(s, "VORNUSAV", &q->usave);
  {
    char t[32];
    int32_t n = 0;
    if (setting(s, "VORNDCMP", t, sizeof t, &n)) {
      if (isyes(t, n)) std::memcpy(q->compname, "DEFAULT ", 8);
      else if (isno(t, n)) std::memset(q->compname, ' ', 8);
      else {
        std::memset(q->compname, ' ', 8);
        std::memcpy(q->compname, t, static_cast<size_t>(std::clamp(n, 0, 8)));
      }
    } else if (ds != nullptr && ds->compress != 0) {
      if (zlentrim(ds->codec, 8) == 0) std::memcpy(q->compname, "DEFAULT ", 8);
      else std::memcpy(q->compname, ds->codec, 8);
    }
  }
  int32_t ekeylen = 0;
  {
    char t[64];
    int32_t n = 0;
    if (setting(s, "VORNEKEY", t, sizeof t, &n) && n > 0) {
      hs_rc_t rc = hpdeopenkey(t, n, q->key, &q->keylen);
      if (rc != 0) return rc;
      ekeylen = n;
    }
  }
  if (equals(s, "VORNWDEB", "YES")) {
    q->whflags |= 2;
    m->whdebug = 1;
  }
  if (equals(s, "VORNIASY", "YES")) q->asyncidx = 1;
  if (equals(s, "VORNWBTR", "YES")) q->whflags |= 4;
  if (equals(s, "VORNISRT", "NO")) m->mode |= HPDE_MODE_ISRTNO;
  if (equals(s, "VORNSTAG", "YES")) m->mode |= HPDE_MODE_STAG;
  if (integer(s, "VORNCMPF", &v)) q->cmpf = static_cast<int32_t>(v);
  if (equals(s, "VORNWCST", "NO")) m->mode |= HPDE_MODE_WCSTNO;
  if ((ds == nullptr || ds->accelwhere == 0) && integer(s, "VORNACWH", &v)) q->accel = static_cast<int32_t>(v);
  if (ds == nullptr || ds->parallelread == 0) {
    if (equals(s, "VORNHPRD", "NO")) q->hprd |= 1;
    else if (equals(s, "VORNHPRD", "YES")) q->hprd |= 2;
  }
  if (integer(s, "VORNEV1T", &v) && v >= 0) q->ev1 = static_cast<int32_t>(v);
  if (integer(s, "VORNEV2T", &v) && v >= 0) q->ev2 = static_cast<int32_t>(v);
  if (integer(s, "VORNSIZE", &v) && v >= 0) q->partsize = v * 1048576;
  if (integer(s, "VORNTCNT", &v) && v > 0) q->tcnt = static_cast<int32_t>(v);
  if (equals(s, "VORNWEV1", "NO")) q->whflags |= 1;
  if (equals(s, "VORNWSEQ", "YES")) q->whflags |= 1;
  if (equals(s, "VORNFSAV", "YES")) m->mode |= HPDE_MODE_FSAV;
  if (integer(s, "VORNIRAT", &v) && v >= 0 && v <= 100) q->irat = static_cast<int32_t>(v);
  if (equals(s, "VORNUSCO", "YES")) m->mode |= HPDE_MODE_USCO;

  // The data set options.
  if (ds != nullptr) {
    if (ds->netpacksize > q->packsize) q->packsize = ds->netpacksize;
    if (ds->ioblocksize != 0) q->ioblock = std::max(ds->ioblocksize, 32756);
    if (ds->flags & HPDE_DS_QUICKSORT) q->quick = 1;
    q->mmap = ds->memmap;
    if (ds->flags & HPDE_DS_VERBOSE) q->verbose = 1;
    if (ds->noindex != 0) q->noindex = ds->noindex;
    if (ds->noequals != 0) q->noequals = ds->noequals;
    m->sortflag = (ds->flags & HPDE_DS_BYSORT) ? 1 : 0;
    if (ds->firstobs > 0) q->first = ds->firstobs;
    if (ds->lastobs > 0) q->last = ds->lastobs;
    if (ds->segsize != 0) q->segsize = std::max(ds->segsize, 1024);
    if (ds->flags & HPDE_DS_NOUNIQUESAVE) q->usave = 1;
    if (ds->flags & HPDE_DS_SYNCADD) m->syncadd = 1;
    if (ds->threads != 0) q->tcnt = ds->threads;
    if (ds->partsize > 0) q->partsize = ds->partsize * 1048576;
    if (ds->maxgen > 0) q->maxgen = ds->maxgen;
    if (ds->accelwhere != 0) q->accel = ds->accelwhere;
    if (ds->parallelread != 0) q->hprd = ds->parallelread;
    if (ds->label[0] != '\0' && ds->label[0] != ' ') {
      const int16_t n = std::clamp<int16_t>(ds->labellen, 0, 256);
      std::memcpy(rec->label, ds->label, static_cast<size_t>(n));
      rec->labellen = n;
    }
    if (zlentrim(ds->type, 8) != 0) std::memcpy(rec->typeattr, ds->type, 8);
    const uint32_t f = ds->flags;
    q->acl = ((f & HPDE_DS_ACLREAD) ? 0x1 : 0) | ((f & HPDE_DS_ACLWRITE) ? 0x2 : 0) | ((f & HPDE_DS_ACLALTER) ? 0x4 : 0) |
             ((f & HPDE_DS_NOACLREAD) ? 0x8 : 0) | ((f & HPDE_DS_NOACLWRITE) ? 0x10 : 0) |
             ((f & HPDE_DS_NOACLALTER) ? 0x20 : 0) | ((f & HPDE_DS_ACLCONTROL) ? 0x40 : 0) |
             ((f & HPDE_DS_NOACLCONTROL) ? 0x80 : 0);
    // A read password keys the member when no key was set.
    if (ekeylen == 0 && ds->readpw[0] != '\0') {
      unsigned char b[8];
      std::memset(b, ' ', 8);
      const size_t n = strnlen(ds->readpw, 8);
      for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(ds->readpw[i]);
        b[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 32) : c;
      }
      hpdeebcdic(b);
      for (auto &k : rec->keys) std::memcpy(k.word, b, 4);
      std::memset(q->key, 0, sizeof q->key);
      for (int i = 0; i < 3; ++i) std::memcpy(q->key + 4 * i, b, 4);
      q->keylen = 12;
      std::memcpy(q->compname, "ZOR     ", 8);
      volatile unsigned char *w = b;
      for (int i = 0; i < 8; ++i) w[i] = 0;
    }
    bool any = false;
    for (unsigned char c : ds->enckey) any = any || c != 0;
    if (any && (m->mode & HPDE_MODE_NEW) == 0) {
      std::memcpy(q->enckey, ds->enckey, 64);
      q->keyblk = 1;
    }
  }

  // Checks and adjustments.
  if (q->last > 0 && q->first > 0 && q->last < q->first) {
    char line[256];
    const int32_t n = xpgmsg(line, 255, 2, 131, rec);
    xpwrite(1, line, n > 0 ? n : 0);
    return HSTRACE(HPDE_RC_FAILED);
  }
  if (lib->vornwhere == 0) {
    q->asyncidx = 0;
    q->whflags |= 1;
    q->ev1 = q->ev2 = 0;
    q->tcnt = 1;
    q->partsize = 0;
  }
  if (q->last < 0) q->last = 0;
  if (q->first < 1) q->first = 1;
  if (zlentrim(q->compname, 8) != 0) {
    if (lib->level < 1) {
      xpmsg(2, 228);
      std::memset(q->compname, ' ', 8);
    } else if (std::memcmp(q->compname, "ZOR     ", 8) != 0 && lib->level <= 3 && lib->dcmpnoted == 0) {
      xpmsg(2, 232);
      lib->dcmpnoted = 1;
    }
  }
  return 0;
}

// Step 8: the frame in the connection's send buffer. The frame's length.
int64_t frame(hpde_mem_t *m, const xo_openrec_t *rec, const openreq_t &q) {
  hpde_lib_t *lib = m->lib;
  const int32_t l1 = std::clamp<int32_t>(rec->labellen, 0, 256);
  const int32_t l4 = 0;
  auto *b = reinterpret_cast<unsigned char *>(m->conn->sendbuf);
  unsigned char *p = b + 12;
  p = hpdeput32(p, lib->id);
  std::memset(p, ' ', 32);
  std::memcpy(p, rec->name, static_cast<size_t>(std::clamp<int16_t>(rec->namelen, 0, 32)));
  p += 32;
  std::memcpy(p, rec->type, 8);
  p += 8;
  p = hpdeput32(p, static_cast<int32_t>(m->mode));
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q.packsize);
  std::memcpy(p, rec->typeattr, 8);
  p += 8;
  p = hpdeput32(p, l1);
  std::memcpy(p, rec->label, static_cast<size_t>(l1));
  p += l1;
  std::memset(p, ' ', 8);
  p += 8;
  const double now = hsdatetime();
  int64_t bits;
  std::memcpy(&bits, &now, 8);
  p = hpdeput64(p, bits);
  p = hpdeput64(p, bits);
  p = hpdeput32(p, rec->reqword > 0 ? 1 : rec->reqword);
  p = hpdeput32(p, q.segsize);
  p = hpdeput32(p, q.asyncidx);
  p = hpdeput32(p, q.quick);
  p = hpdeput32(p, q.ioblock);
  p = hpdeput32(p, q.comp);
  p = hpdeput32(p, q.mmap);
  p = hpdeput32(p, 0);  // L2
  p = hpdeput32(p, 0);  // L3
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q.acl);
  p = hpdeput32(p, l4);
  p = hpdeput32(p, q.verbose);
  p = hpdeput32(p, q.noindex);
  p = hpdeput32(p, q.noequals);
  p = hpdeput64(p, q.first);
  p = hpdeput64(p, q.last);
  p = hpdeput32(p, 1);
  p = hpdeput32(p, 0);
  p = hpdeput32(p, lib->wordA);
  p = hpdeput32(p, 1);
  p = hpdeput32(p, q.usave);
  p = hpdeput64(p, 0);
  std::memcpy(p, q.compname, 8);
  p += 8;
  p = hpdeput32(p, q.keylen);
  std::memcpy(p, q.key, 40);
  p += 40;
  p = hpdeput32(p, q.whflags);
  p = hpdeput32(p, q.cmpf);
  p = hpdeput64(p, 0);
  p = hpdeput64(p, q.partsize);
  p = hpdeput32(p, q.tcnt);
  p = hpdeput32(p, q.ev2);
  p = hpdeput32(p, q.ev1);
  std::memcpy(p, rec->text1, 8);
  if (rec->text1[0] == ' ' || rec->text1[0] == '\0') std::memset(p, ' ', 8);
  p += 8;
  std::memcpy(p, rec->text2, 8);
  if (rec->text2[0] == ' ' || rec->text2[0] == '\0') std::memset(p, ' ', 8);
  p += 8;
  p = hpdeput32(p, q.irat);
  p = hpdeput32(p, q.gen);
  p = hpdeput32(p, q.maxgen);
  std::memcpy(&bits, &q.gendate, 8);
  p = hpdeput64(p, bits);
  std::memset(p, 0, 17);
  p += 17;
  p[0] = static_cast<unsigned char>(static_cast<uint32_t>(lib->encoding) >> 8);
  p[1] = static_cast<unsigned char>(lib->encoding);
  p += 2;
  std::memset(p, 0, 21);
  p += 21;
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q.encoding);
  p = hpdeput64(p, q.sortsize);
  p = hpdeput32(p, 0);
  p = hpdeput32(p, q.keyblk);
  p = hpdeput64(p, 0);
  std::memcpy(p, q.enckey, 64);
  p += 64;
  p = hpdeput32(p, q.keyblk);
  p = hpdeput32(p, q.accel);
  p = hpdeput32(p, q.hprd);
  return p - b;
}

// Step 12: the open reply body into the unpacked reply. False for a damaged body.
bool unpack(rd_t &r, hpde_openrply_t *u, hpde_mem_t *m) {
  int32_t n = 0;
  r.text(&n);  // the message, issued by the caller
  u->memid = r.i32();
  u->nrows = r.i64();
  u->reclen = r.i32();
  u->attrword1 = r.i32();
  u->blkfactor = r.i32();
  u->word24 = r.i32();
  u->ncols = r.i32();
  u->nidx = r.i32();
  for (int32_t &w : u->words5) w = r.i32();
  r.raw(u->memtype, 8);
  r.raw(u->raw2, 16);
  const char *label = r.text(&u->labellen);
  if (m->attr != nullptr && label != nullptr) {
    std::memset(m->attr->label, ' ', sizeof m->attr->label);
    const int32_t k = std::min<int32_t>(u->labellen, sizeof m->attr->label);
    std::memcpy(m->attr->label, label, static_cast<size_t>(k));
    m->attr->labellen = static_cast<int16_t>(k);
  }
  u->attr2[0] = r.i64();
  u->attr2[1] = r.i64();
  const char *t1 = r.text(&u->t1len);
  if (t1 != nullptr && u->t1len > 0 && (u->t1 = hpdecopyof(t1, u->t1len)) == nullptr) return false;
  const char *t2 = r.text(&u->srvtextlen);
  if (t2 != nullptr && u->srvtextlen > 0) {
    if ((m->srvtext = hpdecopyof(t2, u->srvtextlen)) == nullptr) return false;
    for (int32_t i = 0; i < u->srvtextlen; ++i)
      if (m->srvtext[i] == '\0') m->srvtext[i] = ' ';
    m->srvtextlen = u->srvtextlen;
  }
  u->ndeleted = r.i64();
  r.raw(u->rawval, 8);
  u->word16 = r.i16();
  u->listcount = r.i32();
  u->listbytes = r.i32();
  if (u->listbytes < 0 || u->listcount < 0 || !r.need(u->listbytes)) return false;
  if (u->listbytes >= 4) {
    const int32_t k = u->listbytes / 4;
    m->list = static_cast<int32_t *>(hpdepalloc(sizeof(int32_t) * static_cast<size_t>(k)));
    if (m->list == nullptr) return false;
    for (int32_t i = 0; i < k; ++i) m->list[i] = hpdeget32(r.p + r.off + 4 * i);
    m->listcount = std::min(k, u->listcount);
  }
  r.off += u->listbytes;
  for (int32_t &w : u->uwords) w = r.i32();
  r.raw(u->uraw, 16);
  u->fourthcount = r.i32();
  r.raw(u->attrword2, 4);
  u->uword36 = r.i32();
  for (int32_t &w : u->uwords40) w = r.i32();
  r.raw(u->compname, 8);
  u->yesno = r.i64();
  for (int32_t &w : u->uwords64) w = r.i32();
  u->attrword3 = r.i32();
  u->u84 = r.i64();
  r.raw(u->u84raw, 16);
  u->u84word = r.i32();
  u->value = r.i64();
  for (int32_t &w : u->uwords120) w = r.i32();
  u->keylen = r.i32();
  r.raw(u->keys, 40);
  u->u176 = r.i32();
  u->partial = r.i32();
  u->thirdword = r.i32();
  u->thirdcount = r.i32();
  u->flags = r.i32();
  r.raw(u->u196, 40);
  const char *t3 = r.text(&u->t3len);
  if (t3 != nullptr && u->t3len > 0 && (u->t3 = hpdecopyof(t3, u->t3len)) == nullptr) return false;
  u->vword = r.i32();
  const char *t4 = r.text(&u->t4len);
  if (t4 != nullptr && u->t4len > 0 && (u->t4 = hpdecopyof(t4, u->t4len)) == nullptr) return false;
  for (int32_t &w : u->wwords) w = r.i32();
  return !r.bad;
}

// One column reply into its entry.
bool column(rd_t &r, hpde_mem_t *m, int32_t i) {
  hpde_col_t *c = &m->cols[i];
  r.i32();  // the ordinal, checked by the caller
  r.raw(nullptr, 4);
  char *name = m->names + 32 * static_cast<size_t>(i);
  char bytes[8] = {};
  char rawname[32];
  r.raw(rawname, 32);
  r.raw(bytes, 8);
  c->flag[0] = static_cast<unsigned char>(bytes[0]);
  c->flag[1] = static_cast<unsigned char>(bytes[5]);
  c->flag[2] = static_cast<unsigned char>(bytes[2]);
  c->flag[3] = static_cast<unsigned char>(bytes[6]);
  int32_t ll = 0;
  const char *label = r.text(&ll);
  c->attr = r.i32();
  c->offset = r.i32();
  c->length = static_cast<uint16_t>(r.i16());
  c->pos = r.i32();
  r.raw(c->desc, 32);
  c->aw[0] = r.i16();
  c->aw[1] = r.i16();
  r.raw(c->raw, 32);
  c->aw[2] = r.i16();
  c->aw[3] = r.i16();
  if (r.bad) return false;
  // The entry's name and label slots are chosen by its position; a position outside the table keeps its
  // place in column order.
  int32_t slot = c->pos >= 1 && c->pos <= m->ncols ? c->pos - 1 : i;
  name = m->names + 32 * static_cast<size_t>(slot);
  std::memcpy(name, rawname, 32);
  c->name = name;
  c->namelen = static_cast<int16_t>(zlentrim(name, 32));
  c->label = m->labels + 256 * static_cast<size_t>(slot);
  c->labellen = static_cast<int16_t>(std::clamp(ll, 0, 256));
  if (label != nullptr) std::memcpy(c->label, label, static_cast<size_t>(c->labellen));
  // The remaining fields (eight words, two half-words, a byte and two texts) are not kept.
  return true;
}

// One index reply into a new descriptor.
bool indexrec(rd_t &r, hpde_mem_t *m, int32_t ordinal) {
  char name[32];
  r.raw(name, 32);
  const int64_t distinct = r.i64();
  const int32_t flags = r.i32();
  const int32_t word = r.i32();
  int32_t l1 = 0, l2 = 0, l3 = 0;
  const char *t1 = r.text(&l1);
  const char *t2 = r.text(&l2);
  const char *t3 = r.text(&l3);
  if (r.bad) return false;
  const size_t size = sizeof(hpde_memidx_t) + static_cast<size_t>(l1) + 1 + static_cast<size_t>(l2) + 1 +
                      static_cast<size_t>(l3) + 4;
  auto *x = static_cast<hpde_memidx_t *>(hpdepalloc(size));
  if (x == nullptr) return false;
  std::memcpy(x->name, name, 32);
  x->distinct = distinct;
  x->flags = flags;
  x->word = word;
  auto *area = reinterpret_cast<char *>(x + 1);
  x->keycols = reinterpret_cast<int32_t *>(area);  // first, for its alignment
  const bool little = hpdelittle(platform(m->lib));
  x->nkeys = l3 / 4;
  for (int32_t k = 0; k < x->nkeys; ++k) {
    const auto *b = reinterpret_cast<const unsigned char *>(t3 + 4 * k);
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) v |= static_cast<uint32_t>(b[j]) << (little ? 8 * j : 24 - 8 * j);
    x->keycols[k] = static_cast<int32_t>(v);
  }
  area += 4 * static_cast<size_t>(x->nkeys) + 4;
  x->text = area;
  x->textlen = l1;
  if (l1 > 0) std::memcpy(area, t1, static_cast<size_t>(l1));
  area += l1 + 1;
  x->text2 = area;
  x->text2len = l2;
  if (l2 > 0) std::memcpy(area, t2, static_cast<size_t>(l2));
  x->next = m->idxlist;
  m->idxlist = x;
  if (flags & 0x1) m->syncadd = 1;
  if (ordinal >= 1 && ordinal <= m->nidx && m->idxslots != nullptr) {
    hpde_slot40_t *s = &m->idxslots[ordinal - 1];
    std::memcpy(s->head, name, 8);
    s->rec = x;
  }
  return true;
}

// Steps 11 to 19 after the reply arrived; 0 or the failure (the caller cleans up).
hs_rc_t takeover(hpde_mem_t *m, xo_openrec_t *rec, const hpde_rply_t &reply) {
  hpde_conn_t *c = m->conn;
  hpde_lib_t *lib = m->lib;
  // Step 11: the member statuses before the severity.
  if (reply.status == 2550) {
    memmsg(m->openrec, "conflicting use", 16);
    return HPDE_RC_MEMLOCKED;
  }
  if (reply.status == 2548 || reply.status == 2551) {
    char text[300];
    int32_t n = 0;
    if (reply.status == 2548) {
      const char *t = nullptr;
      int32_t k = 0;
      xkgmsg(2, 127, &t, &k);
      if (t != nullptr && k >= 3 && t[0] == '%' && t[2] == 'z') {
        t += 3;
        k -= 3;
      }
      k = std::clamp(k, 0, 100);
      if (t != nullptr) std::memcpy(text, t, static_cast<size_t>(k));
      n = k;
      text[n++] = ' ';
    }
    if (reply.status == 2548 && std::memcmp(platform(lib), "NT      ", 8) == 0) {
      std::memcpy(text + n, "N/A", 3);
      n += 3;
    } else {
      rd_t r{reinterpret_cast<const unsigned char *>(c->recbuf), c->delivered};
      int32_t k = 0;
      const char *t = r.text(&k);
      k = std::min<int32_t>(k, static_cast<int32_t>(sizeof text) - 1 - n);
      if (t != nullptr && k > 0) {
        std::memcpy(text + n, t, static_cast<size_t>(k));
        n += k;
      }
    }
    while (n > 0 && text[n - 1] == '\0') n--;
    text[n] = '\0';
    memmsg(m->openrec, text, n + 1);
    return HPDE_RC_MEMLOCKED;
  }
  if ((reply.severity & 2) != 0) return errreply(m, reply);

  // Step 12: the reply body.
  m->rply = static_cast<hpde_openrply_t *>(hpdepalloc(512));
  m->attr = static_cast<hpde_memattr_t *>(hpdepalloc(sizeof(hpde_memattr_t)));
  if (m->rply == nullptr || m->attr == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  hpde_openrply_t *u = m->rply;
  rd_t r{reinterpret_cast<const unsigned char *>(c->recbuf), c->delivered};
  if (!unpack(r, u, m)) return r.bad ? recvfail(c) : HSTRACE(HPDE_RC_NOMEM);
  if (hpdereqmsg(c, &reply) < 0) return recvfail(c);
  if (u->ncols < 0 || u->nidx < 0 || u->fourthcount < 0 || u->reclen < 0 || u->ncols > 1000000 ||
      u->nidx > 100000 || u->fourthcount > 1000000)
    return recvfail(c);
  // A block (the blocking factor's rows, each with its 8-byte number) is sized in 32 bits: a factor whose block
  // does not fit is a damaged reply, since its buffers would be made at the cut size while the local key
  // reads fill them by the factor.
  if (u->blkfactor > 0 && (int64_t{u->reclen} + 8) * u->blkfactor > INT32_MAX) return recvfail(c);

  // Step 13.
  m->memid = u->memid;
  m->nrows = u->nrows;
  m->reclen = u->reclen;
  m->dataport = u->word24;
  m->nidx = u->nidx;
  m->ncols = u->ncols;
  m->blkfactor = std::max(u->blkfactor, 0);
  m->rawval = 0;
  std::memcpy(&m->rawval, u->rawval, 8);
  m->word16 = u->word16;
  m->rword2 = u->uword36;
  m->rword3 = static_cast<int32_t>(u->value);
  for (auto &k : rec->keys) k.present = 0;
  if (lib->level > 1 && u->keylen == 12) {
    for (int i = 0; i < 3; ++i) {
      std::memcpy(rec->keys[i].word, u->keys + 4 * i, 4);
      std::memcpy(m->keys[i], u->keys + 4 * i, 4);
      if (rec->keys[i].word[0] != 0) rec->keys[i].present = 0xFF;
    }
  }

  // Step 14: the routines. The read and reposition routines go into the host's slots 0 and 2.
  hpde_vector_t v{};
  if (hpdefillvec(&v) != 0) return HSTRACE(HPDE_RC_NOMEM);
  if (hpde_fnhdl(v.slot[HPDE_GETROW], &m->rtgetrow) != 0 || hpde_fnhdl(v.slot[HPDE_OBSIO], &m->rtobsio) != 0 ||
      hpde_fnhdl(v.slot[HPDE_READNEXT], &m->rtreadnext) != 0)
    return HSTRACE(HPDE_RC_NOMEM);
  if (m->comp != 0 && hpde_fnhdl(reinterpret_cast<hpde_fn_t>(hpdeuncomp), &m->rtuncomp) != 0)
    return HSTRACE(HPDE_RC_NOMEM);
  if (rec->hostslots != nullptr) {
    rec->hostslots[0] = reinterpret_cast<void *>(m->rtgetrow);
    rec->hostslots[2] = reinterpret_cast<void *>(m->rtobsio);
  }
  m->hostslots = rec->hostslots;

  // Step 16: the attribute block.
  hpde_memattr_t *a = m->attr;
  std::memcpy(a->libref, rec->libref, 8);
  a->namelen = rec->namelen;
  std::memset(a->name, ' ', 32);
  std::memcpy(a->name, rec->name, static_cast<size_t>(std::clamp<int16_t>(rec->namelen, 0, 32)));
  std::memcpy(a->tag, "ZORVORN", 8);
  a->hostword = rec->hostword;
  a->flags = rec->flags;
  std::memcpy(a->rval, u->raw2, 16);
  a->ncols = u->ncols;
  a->const48 = 48;
  a->const1 = 1;
  std::memcpy(a->type, u->memtype, 8);
  std::memcpy(rec->typeattr, u->memtype, 8);
  a->reclen = u->reclen;
  a->nrows = u->nrows;
  a->ndeleted = u->ndeleted;
  a->attrflags = 0x2D | ((u->flags & 0x1) ? 0x8000 : 0) | (u->nidx > 0 ? 0x40 : 0);
  // For the member information's readers: 0x800 when the table's writes reuse the space of deleted rows
  // (reply feature bit 0x4, the header flag that asks for it).
  if (u->flags & 0x4) a->attrflags |= 0x800;
  a->blksize = int64_t{u->blkfactor} * u->reclen;
  const bool blankname = zlentrim(u->compname, 8) == 0;
  if (lib->level < 1 || blankname) std::memcpy(a->compname, "NO      ", 8);
  else if (std::memcmp(u->compname, "DEFAULT ", 8) == 0) std::memcpy(a->compname, "YES     ", 8);
  else std::memcpy(a->compname, u->compname, 8);
  std::memcpy(a->rawval, u->rawval, 8);
  a->word16 = u->word16;
  std::memcpy(a->yesno, u->yesno != 0 ? "YES     " : "NO      ", 8);
  a->words[0] = u->words5[1];
  std::memcpy(&a->words[1], u->attrword2, 4);
  a->words[2] = u->uword36;
  a->words[3] = blankname ? u->attrword1 : u->attrword3;
  a->words[4] = u->thirdword;
  a->words[5] = u->wwords[1];
  a->words[6] = static_cast<int32_t>(u->value);
  a->value = u->value;
  a->thirdword = u->thirdword;
  if (u->ncols > 0) {
    if (u->partial == 1) xpmsg(2, 286);
    m->coltabsize = static_cast<int64_t>(sizeof(hpde_col_t)) * u->ncols;
    m->cols = static_cast<hpde_col_t *>(hpdepalloc(static_cast<size_t>(m->coltabsize)));
    m->names = static_cast<char *>(hpdepalloc(32 * static_cast<size_t>(u->ncols)));
    m->labels = static_cast<char *>(hpdepalloc(256 * static_cast<size_t>(u->ncols)));
    if (m->cols == nullptr || m->names == nullptr || m->labels == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  }
  if (u->nidx > 0 &&
      (m->idxslots = static_cast<hpde_slot40_t *>(hpdepalloc(sizeof(hpde_slot40_t) * static_cast<size_t>(u->nidx)))) ==
          nullptr)
    return HSTRACE(HPDE_RC_NOMEM);
  if (u->fourthcount > 0 &&
      (m->fourthslots = static_cast<hpde_slot40_t *>(
           hpdepalloc(sizeof(hpde_slot40_t) * static_cast<size_t>(u->fourthcount)))) == nullptr)
    return HSTRACE(HPDE_RC_NOMEM);
  m->nolocal = (u->flags & 0x8) ? 1 : 0;

  // Step 17: the acknowledgement byte, then the follow-up replies. A failed send breaks the connection: the
  // server would otherwise wait for the byte while the client waits for the column replies.
  const unsigned char zero = 0;
  if (hpcwrite(c->sock, &zero, 1) != 0) {
    c->eos = 1;
    return HSTRACE(HPDE_RC_FAILED);
  }
  auto next = [&](hpde_rply_t *fr, rd_t *fb) -> hs_rc_t {
    hs_rc_t rc = getreply(m, fr);
    if (rc != 0) return rc;
    if ((fr->severity & 2) != 0) return errreply(m, *fr);
    *fb = rd_t{reinterpret_cast<const unsigned char *>(c->recbuf), c->delivered};
    return 0;
  };
  hs_rc_t rc = 0;
  // A failure inside the follow-up replies leaves the rest of them unread on the connection: it is broken.
  auto abandon = [&](hs_rc_t status) {
    c->eos = 1;
    return status;
  };
  for (int32_t i = 0; i < u->ncols; ++i) {
    hpde_rply_t fr{};
    rd_t fb{nullptr, 0};
    if ((rc = next(&fr, &fb)) != 0) return abandon(rc);
    if (fb.n < 4 || hpdeget32(fb.p) != i + 1) return abandon(HSTRACE(HPDE_RC_COLORDER));
    if (!column(fb, m, i)) return abandon(recvfail(c));
    // A column that does not lie inside the record is a damaged reply: the host reads and writes each
    // column at its offset in a row of the record's length, and index keys are cut from rows the same way.
    const hpde_col_t &col = m->cols[i];
    if (col.offset < 0 || col.offset > int64_t{m->reclen} - col.length) return abandon(recvfail(c));
  }
  for (int32_t i = 0; i < u->nidx; ++i) {
    hpde_rply_t fr{};
    rd_t fb{nullptr, 0};
    if ((rc = next(&fr, &fb)) != 0) return abandon(rc);
    if (!indexrec(fb, m, i + 1)) return abandon(fb.bad ? recvfail(c) : HSTRACE(HPDE_RC_NOMEM));
  }
  if (u->thirdword > 0 && u->thirdcount > 0) {
    if (u->thirdcount > 1000000) return abandon(recvfail(c));
    m->thirdword = u->thirdword;
    m->nthird = u->thirdcount;
    m->third = static_cast<hpde_third_t *>(hpdepalloc(sizeof(hpde_third_t) * static_cast<size_t>(u->thirdcount)));
    if (m->third == nullptr) return abandon(HSTRACE(HPDE_RC_NOMEM));
    for (int32_t i = 0; i < u->thirdcount; ++i) {
      hpde_rply_t fr{};
      rd_t fb{nullptr, 0};
      if ((rc = next(&fr, &fb)) != 0) return abandon(rc);
      hpde_third_t *t = &m->third[i];
      t->a = fb.i64();
      t->c = fb.i32();
      t->b = fb.i64();
      for (int16_t &w : t->w) w = fb.i16();
      if (fb.bad) return abandon(recvfail(c));
    }
  }
  for (int32_t i = 0; i < u->fourthcount; ++i) {
    hpde_rply_t fr{};
    rd_t fb{nullptr, 0};
    if ((rc = next(&fr, &fb)) != 0) return abandon(rc);
    auto *f = static_cast<hpde_fourth_t *>(hpdepalloc(sizeof(hpde_fourth_t)));
    if (f == nullptr) return abandon(HSTRACE(HPDE_RC_NOMEM));
    fb.raw(f->value, 8);
    f->word = fb.i32();
    f->next = m->fourth;
    m->fourth = f;
    std::memcpy(m->fourthslots[i].head, f->value, 8);
    m->fourthslots[i].rec = f;
    if (fb.bad) return abandon(recvfail(c));
  }

  // Step 18: an announced list that did not come with the reply is made from the columns.
  if (u->listcount > 0 && m->list == nullptr && m->ncols > 0) {
    const int32_t cap = std::min(u->listcount, m->ncols);
    m->list = static_cast<int32_t *>(hpdepalloc(sizeof(int32_t) * static_cast<size_t>(cap)));
    if (m->list == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    int32_t k = 0;
    for (int32_t i = 0; i < m->ncols && k < cap; ++i)
      if (m->cols[i].flag[1] != 0) m->list[k++] = m->cols[i].pos;
    m->listcount = k;
  }

  // Step 19: buffers and transcoders.
  a->list = m->list;
  m->blksize = static_cast<int32_t>(m->blkfactor != 0 ? (int64_t{m->reclen} + 8) * m->blkfactor : m->reclen);
  static const char *const noconv[] = {"NT      ", "LIX     ", "SOL-x64 ", "LAX     ", "ALPHAOSF"};
  const char *pf = platform(lib);
  m->conv1 = 1;
  for (const char *n : noconv)
    if (std::memcmp(pf, n, 8) == 0) m->conv1 = 0;
  m->conv2 = m->conv1 != 0 || std::memcmp(pf, "SOL-x64 ", 8) == 0 || std::memcmp(pf, "LAX     ", 8) == 0;
  if (m->reclen == 0) return 0;
  const auto bs = static_cast<size_t>(std::max(m->blksize, 1));
  if ((m->mode & HPDE_MODE_INPUT) == 0 && (m->blkbuf = static_cast<char *>(hpdepalloc(bs))) == nullptr)
    return HSTRACE(HPDE_RC_NOMEM);
  if ((m->blkbuf2 = static_cast<char *>(hpdepalloc(bs))) == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  if (m->conv2 != 0) {
    m->xlbufsize = static_cast<int64_t>(bs);
    if ((m->xlbuf = static_cast<char *>(hpdepalloc(bs))) == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    for (int i = 0; i < 2; ++i)
      if ((m->rowbuf[i] = static_cast<char *>(hpdepalloc(static_cast<size_t>(m->reclen) + 8))) == nullptr)
        return HSTRACE(HPDE_RC_NOMEM);
    if ((rc = hpdexlmake(m)) != 0) return rc;
  }
  return 0;
}

}  // namespace

hs_rc_t hpcoeopn(void *, hpde_mem_t **out, xo_openrec_t *rec, void *) {
  if (out == nullptr || rec == nullptr) return HSTRACE(HPDE_RC_FAILED);
  // Step 1.
  auto *m = static_cast<hpde_mem_t *>(hpdepalloc(sizeof(hpde_mem_t)));
  if (m == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  m->settings = rec->settings;
  // Step 2: the null member, without any request.
  if (rec->namelen == 8 && std::memcmp(rec->name, kNull, 8) == 0) {
    m->attr = static_cast<hpde_memattr_t *>(hpdepalloc(sizeof(hpde_memattr_t)));
    if (m->attr == nullptr) {
      hpdepfree(m);
      return HSTRACE(HPDE_RC_NOMEM);
    }
    std::memcpy(m->attr->libref, rec->libref, 8);
    m->attr->namelen = 8;
    std::memcpy(m->attr->name, rec->name, 8);
    std::memset(m->attr->name + 8, ' ', 24);
    std::memcpy(m->attr->tag, "ZORVORN", 8);
    std::memcpy(m->openrec, rec, 80);
    m->isnull = 1;
    *out = m;
    return 0;
  }
  // A name the server's 32 characters cannot hold is refused, never cut: the cut name is another member.
  if (rec->namelen < 1 || rec->namelen > 32) {
    xpmsg(4, 160);
    hpdepfree(m);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // Step 3.
  hpde_lib_t *lib = rec->lib;
  if (lib == nullptr) {
    hpdepfree(m);
    return HPDE_RC_OPENNOLIB;
  }
  if (lib->conn == nullptr || lib->conn->eos != 0) {
    hpdepfree(m);
    pendmsg(79);
    return HSTRACE(HPDE_RC_FAILED);
  }
  // Step 4.
  m->lib = lib;
  m->conn = lib->conn;
  m->level = lib->server != nullptr ? lib->server->level : lib->level;
  m->dsopt = rec->dsopt;
  rec->dsopt = nullptr;  // the handle owns it from here on
  if (m->dsopt != nullptr) {
    if (m->dsopt->flags & HPDE_DS_CNTLMEM) rec->lockword = static_cast<uint16_t>(rec->lockword & ~0x8u);
    else if (m->dsopt->flags & HPDE_DS_CNTLREC) rec->lockword = static_cast<uint16_t>(rec->lockword | 0x8u);
  }
  m->lockword = rec->lockword;
  m->lockkind = rec->lockkind;
  m->localopen = rec->localopen;
  // Step 5.
  const int32_t method = m->level < 50 ? HPDE_M_OPENOLD : HPDE_M_OPEN;
  std::memcpy(m->openrec, rec, 80);
  // The open mode word.
  const uint32_t f = rec->flags;
  uint32_t mode = 0;
  if (f & XO_OF_INPUT) mode = HPDE_MODE_INPUT;
  else if (f & XO_OF_NEW) mode = (f & XO_OF_PIPEDEF) ? (XO_OF_PIPEDEF | HPDE_MODE_NEW) : HPDE_MODE_NEW;
  else if ((f & XO_OF_UTILITY) == XO_OF_UTILITY || rec->createas != nullptr) mode = HPDE_MODE_UTILITY;
  else if ((f & XO_OF_MODIFY) == XO_OF_MODIFY) mode = HPDE_MODE_MODIFY;
  if (rec->lockword & 0x8) mode |= HPDE_MODE_RECLOCK;
  mode |= HPDE_MODE_ALWAYS;
  // The record-lock options go with a library assigned for record-level locking (LOCKING=YES): they make
  // the server keep record locks for the open (and read without waiting on another connection's lock).
  if (lib->recordlevel != 0 && (f & XO_OF_MODIFY) != 0) {
    if (rec->lockkind & 0x2) mode |= 0x408000;
    else if (rec->lockkind & 0x1) mode |= 0x420000;
    else mode |= 0x410000;
  }
  if (f & XO_OF_NOSORT) mode |= HPDE_MODE_NOSORT;
  if (lib->dynlock != 0) mode |= HPDE_MODE_LIBB;
  m->mode = mode;

  // Steps 6 to 8.
  openreq_t q;
  hs_rc_t rc = fields(m, rec, f, &q);
  if (rc == 0) {
    m->comp = q.comp;
    m->verbose = q.verbose;
    m->asyncidx = q.asyncidx;
    m->whflags = q.whflags;
    m->noindex = q.noindex;
    m->firstobs = m->keepfirst = q.first;
    m->lastobs = m->keeplast = q.last;
    const int64_t total = 480 + std::clamp<int32_t>(rec->labellen, 0, 256);
    rc = hpdegrow(m->conn, total);
    if (rc == 0) {
      const int64_t built = frame(m, rec, q);
      // Step 9: the frame goes out whole; step 10: the reply.
      rc = built == total ? hpdereqsend(m->conn, platform(lib), method, total - 12) : HSTRACE(HPDE_RC_FAILED);
      volatile char *w = m->conn->sendbuf;
      for (int64_t i = 0; i < total; ++i) w[i] = 0;  // the key material does not stay in the buffer
      hpde_rply_t reply{};
      if (rc == 0) rc = getreply(m, &reply);
      if (rc == 0) rc = takeover(m, rec, reply);
    }
  }
  if (rc != 0) {
    hpdememfree(m);
    hpdepfree(m);
    return rc;
  }
  // Step 20.
  *out = m;
  return hpdelocalopen(m);
}
