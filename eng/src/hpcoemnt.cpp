// Requests on an open member as a whole: index repair, bulk-load preparation, the delivery order and the
// server's group-by with its result rows and notes.
#include "hpcoemnt.h"

#include <algorithm>
#include <cstring>

#include "datran.h"
#include "dtwhpack.h"
#include "hpcoegtr.h"
#include "hpdeobsio.h"
#include "hpcoewse.h"
#include "hpdeentry.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdereq.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "zbtext.h"
#include "xpprint.h"

namespace {

constexpr int32_t YOELOA = 10, YOEORD = 22, YOEFIX = 50, YOEGRP = 79, YOEGRPITEM = 80, YOESGS = 81;

// Open mode bits of record-level locking: reads under them go row by row through points, which a result
// handle never does.
constexpr uint32_t kRecLockBits = 0x38000u | HPDE_MODE_RECLOCK;

const char *platform(const hpde_lib_t *lib) {
  return lib != nullptr && lib->server != nullptr ? lib->server->platform : "        ";
}
unsigned char *body(hpde_conn_t *c) { return reinterpret_cast<unsigned char *>(c->sendbuf) + 12; }

// A failed exchange: a transport failure issues (2,75); the broken check left (2,79) pending already.
hs_rc_t xfail(hs_rc_t rc) {
  if (rc == HPDE_RC_FAILED) xpmsg(2, 75);
  return rc;
}

// A request the caller's arguments make impossible: the text as the pending message, HPDE_RC_FAILED.
hs_rc_t badarg(const char *text) {
  xpwrite(1, text, static_cast<int32_t>(std::strlen(text)));
  return HSTRACE(HPDE_RC_FAILED);
}

// The message block of an index reply of the repair: its text (without a closing NUL) and the 32-byte
// index name behind it; false for a body too short for them.
bool fixreply(const hpde_conn_t *c, const char **text, int32_t *textlen, const char **name) {
  if (c->delivered < 4) return false;
  int32_t n = hpdeget32(c->recbuf);
  if (n < 0 || int64_t{n} + 4 + 32 > c->delivered) return false;
  *text = c->recbuf + 4;
  *name = c->recbuf + 4 + n;
  if (n > 0 && c->recbuf[4 + n - 1] == '\0') n--;
  *textlen = n;
  return true;
}

// A reply body too short for its fields: the stream cannot be trusted any further.
hs_rc_t damaged(hpde_conn_t *c) {
  c->eos = 1;
  return xfail(HSTRACE(HPDE_RC_FAILED));
}

// Ends what the member's read path holds on its data connection: the connection is closed and freed, the
// next read starts a stream again through hpcoegtr.
void dropstream(hpde_mem_t *m) {
  if (m->data != nullptr) {
    hpdeconnfree(m->data);
    m->data = nullptr;
  }
  hpde_rdstate_t &rd = m->rd;
  rd.nread = 0;
  rd.streamon = 0;
  rd.streaming = 0;
  rd.blkrows = 0;
  rd.curblk = nullptr;
  hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
}

// Makes the group-result handle of a member from its group-by state: 0 and *out, or the failure with
// nothing left allocated. It is taken from the process-wide pool, like all other member memory, so that a
// close on any thread frees it from the pool it came from.
hs_rc_t makeresult(hpde_mem_t *m, hpde_mem_t **out) {
  *out = nullptr;
  auto *r = static_cast<hpde_mem_t *>(hpdepalloc(sizeof(hpde_mem_t)));
  if (r == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  r->lib = m->lib;
  r->conn = m->conn;
  r->memid = m->memid;
  r->dataport = m->dataport;
  r->settings = m->settings;
  r->syncread = m->syncread;
  r->comp = m->comp;
  r->level = m->level;
  // Result rows come from the same server as the member's rows and travel alike: the byte-order and
  // transcoding flags the open took from the server's platform name.
  r->conv1 = m->conv1;
  r->conv2 = m->conv2;
  r->mode = m->mode & ~kRecLockBits;
  r->nolocal = 1;
  // The result rows are not the member's rows: their count is not known before the end of the stream (a
  // group-by without group columns over an empty member still has its one row).
  r->nrows = -1;
  r->reclen = m->grpreclen;
  r->blksize = m->grpreclen;
  r->blkfactor = m->grpperblock;
  // The result handle keeps its read routine to itself (no host operation area): the host's slot 0 stays
  // the member's own reader.
  r->hostslots = nullptr;
  hs_rc_t rc = 0;
  if (r->reclen > 0 && r->blkfactor > 0) {
    const int64_t size = int64_t{r->reclen} * r->blkfactor;
    if (size > INT32_MAX - 8) rc = HSTRACE(HPDE_RC_NOMEM);
    if (rc == 0) {
      r->blksize = static_cast<int32_t>(size);
      const auto bs = static_cast<size_t>(size);
      if ((r->blkbuf2 = static_cast<char *>(hpdepalloc(bs))) == nullptr) rc = HSTRACE(HPDE_RC_NOMEM);
      if (rc == 0 && r->conv2 != 0) {
        r->xlbufsize = size;
        if ((r->xlbuf = static_cast<char *>(hpdepalloc(bs))) == nullptr) rc = HSTRACE(HPDE_RC_NOMEM);
      }
    }
    if (rc == 0 && r->conv2 != 0) {
      // One column per result column: its offset, length and type (1 numeric, else character).
      const int32_t n = m->grpncols;
      auto *cols = static_cast<dt_col_t *>(hpdepalloc(sizeof(dt_col_t) * static_cast<size_t>(n > 0 ? n : 1)));
      if (cols == nullptr) rc = HSTRACE(HPDE_RC_NOMEM);
      for (int32_t i = 0; rc == 0 && i < n; ++i) {
        cols[i].offset = m->grpitems[i].w[2];
        cols[i].length = m->grpitems[i].w[3];
        cols[i].type = m->grpitems[i].type == 1 ? 1 : 2;
      }
      if (rc == 0) rc = hpdexlinit(platform(m->lib), r->reclen, cols, n, 1, &r->xlfrom, 0, nullptr);
      hpdepfree(cols);
    }
  }
  if (rc != 0) {
    hpdememfree(r);
    hpdepfree(r);
    return rc;
  }
  *out = r;
  return 0;
}

// Step 5 of the result read: the server's group-by notes, printed line by line; the end of the rows.
hs_rc_t notes(hpde_mem_t *m) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  hpdeput32(body(c), m->memid);
  hpde_rply_t r{};
  if ((rc = hpdereqxchg(c, platform(m->lib), YOESGS, 4, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (c->delivered < 4) return damaged(c);
  const int32_t n = hpdeget32(c->recbuf);
  if (n < 0 || n > c->delivered - 4) return damaged(c);
  hpdegrpnotes(c->recbuf + 4, n);
  return HPDE_RC_ROWEND;
}

}  // namespace

hs_rc_t hpdefix(hpde_lib_t *lib, const char *name, int32_t namelen, const char *type8) {
  if (lib == nullptr) return HSTRACE(HPDE_RC_OPENNOLIB);
  hpde_conn_t *c = lib->conn;
  hs_rc_t rc = hpdereqbegin(c, 52);
  if (rc != 0) return rc;
  const int32_t nl = std::clamp(namelen, 0, 32);
  unsigned char *p = hpdeput32(body(c), lib->id);
  std::memset(p, ' ', 32);
  std::memcpy(p, name, static_cast<size_t>(nl));
  p += 32;
  std::memcpy(p, type8, 8);
  p += 8;
  const double now = hsdatetime();
  int64_t bits;
  std::memcpy(&bits, &now, 8);
  hpdeput64(p, bits);
  const char *plat = platform(lib);
  if ((rc = hpdereqsend(c, plat, YOEFIX, 52)) != 0) return xfail(rc);
  hpde_rply_t r{};
  if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, lib->level);
  const int32_t count = c->delivered >= 4 ? hpdeget32(c->recbuf) : 0;
  if (count == 0 && r.severity == 0) {
    xpmsg(2, 119, nl, name);
    return 0;
  }
  xpmsg(2, 120, nl, name, count);
  xpmsg(2, 122, nl, name);
  // Every index reply is read, also after a repair that stopped, so that the connection stays in step
  // with the server, which sends one reply per index whatever happened to the others.
  hs_rc_t result = 0;
  for (int32_t i = 0; i < count; ++i) {
    if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
    if (result != 0) continue;
    const char *text = nullptr, *ixname = nullptr;
    int32_t textlen = 0;
    if (!fixreply(c, &text, &textlen, &ixname)) {
      // A reply too short for its own fields: the stream cannot be trusted any further.
      c->eos = 1;
      return xfail(HSTRACE(HPDE_RC_FAILED));
    }
    const int32_t ixlen = zlentrim(ixname, 32);
    if (r.status == 0) {
      xpmsg(2, 115, ixlen, ixname);
    } else if (r.status == 1) {
      xpmsg(2, 117, ixlen, ixname);
      xpmsg(2, 121, nl, name);
      result = HSTRACE(HPDE_RC_NODISK);
    } else {
      xpmsg(2, 116, ixlen, ixname);
      if (r.severity != 0) {
        char line[1024];
        const int32_t k = std::min<int32_t>(textlen, sizeof line - 1);
        std::memcpy(line, text, static_cast<size_t>(k));
        line[k] = '\0';
        xpmsg(2, (r.severity & 1) != 0 ? 77 : 78, line);
      }
    }
  }
  if (result != 0) return result;
  xpmsg(2, 118, nl, name);
  return 0;
}

void hpdegrpnotes(const char *text, int32_t n) {
  if (text == nullptr || n <= 0) return;
  if (text[n - 1] == '\0') n--;  // the server counts the closing NUL
  int32_t at = 0;
  while (at < n) {
    const char *lf = static_cast<const char *>(std::memchr(text + at, '\n', static_cast<size_t>(n - at)));
    const int32_t end = lf != nullptr ? static_cast<int32_t>(lf - text) : n;
    if (end == at) xpskip(1);
    else xpprintf("%*s", end - at, text + at);
    at = end + 1;
  }
}

hs_rc_t hpcoefix(void *, xo_openrec_t *rec) {
  if (rec == nullptr || rec->lib == nullptr) return HSTRACE(HPDE_RC_OPENNOLIB);
  return hpdefix(rec->lib, rec->name, rec->namelen, rec->type);
}

hs_rc_t hpcoeloa(hpde_mem_t *m, void **row) {
  // 1. The null member.
  if (m->lib == nullptr) {
    *row = m;
    return 0;
  }
  // 2.
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 4);
  if (rc != 0) return rc;
  hpdeput32(body(c), m->memid);
  hpde_rply_t r{};
  if ((rc = hpdereqxchg(c, platform(m->lib), YOELOA, 4, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (c->delivered < 8) return damaged(c);
  const int32_t rows = hpdeget32(c->recbuf), reclen = hpdeget32(c->recbuf + 4);
  // 3. A record length that does not hold every column of the member is a damaged reply: the transcoders
  // convert each column in every row and the host places each column at its offset, so a shorter row would
  // have both work past the rows, and past the last row's buffer.
  if (reclen > 0 && m->cols != nullptr) {
    const int64_t n = m->coltabsize / static_cast<int64_t>(sizeof(hpde_col_t));
    for (int64_t i = 0; i < n; ++i)
      if (m->cols[i].offset < 0 || m->cols[i].offset > int64_t{reclen} - m->cols[i].length) return damaged(c);
  }
  if (reclen > 0) m->reclen = reclen;
  if (m->reclen <= 0) {
    *row = m;
    return 0;
  }
  // 4.
  int32_t blksize = m->blksize;
  if (rows > 0) {
    const int64_t size = int64_t{rows} * (int64_t{m->reclen} + 8);
    if (size > INT32_MAX - 8) return HSTRACE(HPDE_RC_NOMEM);
    blksize = static_cast<int32_t>(size);
  }
  const int64_t factor = rows > 0 ? rows : m->blkfactor;
  if (blksize <= 0 || factor <= 0 || factor * m->reclen > blksize)
    return badarg("The load reply names no usable block size.");
  // Rows already placed in the row-block buffer go out before it is replaced, and a read stream on the old
  // buffers ends: nothing placed is lost and nothing reads freed memory.
  if (m->wr.pending > 0) {
    m->wr.wpending = 0;
    if ((rc = hpcoefor(m, 0)) != 0) return rc;
  }
  if (m->data != nullptr || m->rd.streamon != 0) dropstream(m);
  // 5. All buffers are made before any is replaced.
  const auto bs = static_cast<size_t>(blksize);
  const size_t one = 2 * static_cast<size_t>(m->reclen) + 8;
  const bool xl = m->conv2 != 0;
  char *blk = static_cast<char *>(hpdepalloc(bs));
  char *blk2 = static_cast<char *>(hpdepalloc(bs));
  // One block size for the transcoding buffer, as everywhere: every write into it is checked against it.
  char *xlb = xl ? static_cast<char *>(hpdepalloc(bs)) : nullptr;
  char *get = xl ? static_cast<char *>(hpdepalloc(one)) : nullptr;
  char *onerow = xl ? static_cast<char *>(hpdepalloc(one)) : nullptr;
  int64_t *nums = m->rd.rownums != nullptr ? static_cast<int64_t *>(hpdepalloc(8 * static_cast<size_t>(factor))) : nullptr;
  if (blk == nullptr || blk2 == nullptr || (xl && (xlb == nullptr || get == nullptr || onerow == nullptr)) ||
      (m->rd.rownums != nullptr && nums == nullptr)) {
    for (void *p : {static_cast<void *>(blk), static_cast<void *>(blk2), static_cast<void *>(xlb),
                    static_cast<void *>(get), static_cast<void *>(onerow), static_cast<void *>(nums)})
      hpdepfree(p);
    return HSTRACE(HPDE_RC_NOMEM);
  }
  hpdepfree(m->blkbuf);
  hpdepfree(m->blkbuf2);
  m->blkbuf = blk;
  m->blkbuf2 = blk2;
  m->blksize = blksize;
  if (xl) {
    hpdepfree(m->xlbuf);
    m->xlbuf = xlb;
    m->xlbufsize = blksize;
    hpdepfree(m->rd.getbuf);
    m->rd.getbuf = reinterpret_cast<unsigned char *>(get);
    hpdepfree(m->rowbuf[2]);
    m->rowbuf[2] = onerow;
  }
  // The row numbers of a block are kept one per row of the new blocking factor.
  if (nums != nullptr) {
    hpdepfree(m->rd.rownums);
    m->rd.rownums = nums;
    m->rd.rownum_count = 0;
  }
  // 6.
  m->rd.rowptr = reinterpret_cast<unsigned char *>(m->blkbuf);
  m->wr.rowptr = m->blkbuf;
  *row = m->blkbuf;
  m->blkfactor = factor;
  if (m->rply != nullptr) m->rply->blkfactor = static_cast<int32_t>(factor);
  if (m->attr != nullptr) m->attr->reclen = m->reclen;
  m->wr.pending = 0;
  m->nrows = 0;
  return 0;
}

hs_rc_t hpcoesgs(hpde_mem_t *m, void **row) {
  if (m == nullptr || row == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (m->lib == nullptr) return HPDE_RC_ROWEND;
  // 1 - 3. The first call makes the result handle; the member's stream ends and its next read starts
  // afresh through hpcoegtr.
  if (m->grpresult == nullptr) {
    dropstream(m);
    hpde_mem_t *r = nullptr;
    hs_rc_t rc = makeresult(m, &r);
    if (rc != 0) return rc;
    m->grpresult = r;
  }
  // 4. The result rows; a group-by without a result record or result block has none to read.
  hpde_mem_t *r = m->grpresult;
  if (r->reclen > 0 && r->blkfactor > 0) {
    const hs_rc_t rc = hpcoegtr(r, row);
    if (rc != HPDE_RC_ROWEND) return rc;
  }
  // 5.
  return notes(m);
}

void hpdegrpfree(hpde_mem_t *m) {
  if (m == nullptr || m->grpresult == nullptr) return;
  hpdememfree(m->grpresult);
  hpdepfree(m->grpresult);
  m->grpresult = nullptr;
}

hs_rc_t hpcoegrp(hpde_mem_t *m, const int32_t *desc, const hpde_grpitem_t *items, const int32_t *list1,
                 const int32_t *list2, const wh_node_t *where, const wh_node_t *tree) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 0);
  if (rc != 0) return rc;
  const int32_t nitems = desc[0], n1 = desc[4], n2 = desc[5];
  if (nitems < 0 || n1 < 0 || n2 < 0 || (nitems > 0 && items == nullptr) || (n1 > 0 && list1 == nullptr) ||
      (n2 > 0 && list2 == nullptr))
    return badarg("The group-by request's item and list counts are not valid.");
  // The result columns are the first items; each lies within the result record.
  if (desc[2] < 0 || desc[2] > nitems || desc[3] < 0)
    return badarg("The group-by request's result columns are not valid.");
  for (int32_t i = 0; i < desc[2]; ++i)
    if (items[i].w[2] < 0 || items[i].w[3] <= 0 || int64_t{items[i].w[2]} + items[i].w[3] > desc[3])
      return badarg("A result column of the group-by request lies outside its result record.");
  // A new group-by has result rows of its own: the result handle of an earlier one goes.
  hpdegrpfree(m);
  // 1. The second tree in the stored WHERE form.
  dt_blk_t *chain = nullptr;
  int64_t w = 0;
  if (tree != nullptr) {
    if ((rc = dtwhpack(tree, XM_POOL_PROCESS, &chain)) != 0) return rc;
    w = dtblklen(chain);
  }
  // 2. The request, then the item frames straight after it.
  const int64_t n = 4 + 28 + 4 + 4 * int64_t{n1} + 4 + 4 * int64_t{n2} + 4 + w;
  if ((rc = hpdereqbegin(c, n)) != 0) {
    dtblkfree(XM_POOL_PROCESS, chain);
    return rc;
  }
  unsigned char *p = hpdeput32(body(c), m->memid);
  for (int i = 0; i < 7; ++i) p = hpdeput32(p, desc[i]);
  // The two lists go in this host's byte order, as the server reads them.
  p = hpdeput32(p, 4 * n1);
  if (n1 > 0) std::memcpy(p, list1, 4 * static_cast<size_t>(n1));
  p += 4 * n1;
  p = hpdeput32(p, 4 * n2);
  if (n2 > 0) std::memcpy(p, list2, 4 * static_cast<size_t>(n2));
  p += 4 * n2;
  p = hpdeput32(p, w);
  if (chain != nullptr) dtblkcopy(chain, p);
  dtblkfree(XM_POOL_PROCESS, chain);
  const char *plat = platform(m->lib);
  if ((rc = hpdereqsend(c, plat, YOEGRP, n)) != 0) return rc;
  for (int32_t i = 0; i < nitems; ++i) {
    const hpde_grpitem_t &it = items[i];
    unsigned char *q = body(c);
    std::memcpy(q, it.raw, 8);
    q += 8;
    for (int k = 0; k < 4; ++k) q = hpdeput32(q, it.w[k]);
    q = hpdeput32(q, it.type);
    std::memset(q, 0, 32);
    const int32_t nl = std::clamp<int32_t>(it.namelen, 0, 32);
    std::memcpy(q, it.name, static_cast<size_t>(nl));
    q += 32;
    q = hpdeput32(q, nl);
    q = hpdeput32(q, it.v[0]);
    hpdeput32(q, it.v[1]);
    if ((rc = hpdereqsend(c, plat, YOEGRPITEM, 72)) != 0) return rc;
  }
  // 3. The one reply: the rows per result block.
  hpde_rply_t r{};
  if ((rc = hpdereqrecv(c, plat, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (c->delivered < 4) {
    c->eos = 1;
    return xfail(HSTRACE(HPDE_RC_FAILED));
  }
  // 4. The group-by state of the member.
  m->grpperblock = hpdeget32(c->recbuf);
  m->grpreclen = desc[3];
  m->grpncols = desc[2];
  m->grpitems = items;
  // 5. The WHERE clause of the member.
  if (where == nullptr) return 0;
  return hpcoewse(m, where);
}

hs_rc_t hpcoeord(hpde_mem_t *m, int32_t flags, int32_t n, const int32_t *keys, int32_t *applied) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqbegin(c, 0);
  if (rc != 0) return rc;
  *applied = 0;
  if ((flags & 0x1) != 0) return 0;
  if (m->sortflag == 0) return (flags & 0x2) != 0 ? HPDE_RC_NOSORT : 0;
  if (n < 0 || n > 4096 || (n > 0 && keys == nullptr)) return badarg("The key list of the order request is not valid.");
  if ((flags & 0x4) != 0) m->ordhint = 1;
  hpde_rdstate_t &rd = m->rd;
  // A stream that has delivered rows ends: the next read starts one in the new order.
  if (rd.nread != 0) {
    if (m->data != nullptr) {
      hpdeconnfree(m->data);
      m->data = nullptr;
    }
    rd.nread = 0;
    rd.streamon = 0;
    hpdesetread(m, HPDE_HS_READ, reinterpret_cast<hpde_fn_t>(hpcoegtr));
  }
  // Keys that begin the order the open reported: the rows come in that order already.
  if (m->list != nullptr && m->listcount >= n && std::equal(keys, keys + n, m->list)) return 0;
  const int64_t len = 12 + 4 * int64_t{n};
  if ((rc = hpdereqbegin(c, len)) != 0) return rc;
  unsigned char *p = hpdeput32(body(c), m->memid);
  p = hpdeput32(p, n);
  p = hpdeput32(p, 4 * n);
  const bool little = hpdelittle(platform(m->lib));
  for (int32_t i = 0; i < n; ++i) {
    const uint32_t v = little ? static_cast<uint32_t>(keys[i]) : __builtin_bswap32(static_cast<uint32_t>(keys[i]));
    std::memcpy(p, &v, 4);
    p += 4;
  }
  hpde_rply_t r{};
  if ((rc = hpdereqxchg(c, platform(m->lib), YOEORD, len, &r)) != 0) return xfail(rc);
  if ((r.severity & 2) != 0) return hpdereqerr(c, &r, m->lib->level);
  if (hpdereqmsg(c, &r) < 0) {
    c->eos = 1;
    return xfail(HSTRACE(HPDE_RC_FAILED));
  }
  *applied = n;
  rd.ordered = 1;
  return 0;
}
