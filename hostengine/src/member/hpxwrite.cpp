// The write side of an open member: a load prepared (block buffers sized by the server's rows per block),
// rows appended into the block buffer in place or by copy and sent a full block at a time on the member's
// data connection, or one a request when that connection is taken; the current row updated, deleted or
// its record lock released.
#include "hpxwrite.h"

#include <cstring>

#include "hpdereq.h"
#include "hpxdsock.h"
#include "hpxfetch.h"
#include "hpxlib.h"
#include "hpxmem.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxsock.h"
#include "hpxxchg.h"
#include "hstserv.h"
#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgridload.h"

namespace {

bool lost(const hpxmem_t *m) { return m->lib->sock == nullptr || m->lib->sock->broken != 0; }

// A request whose body is the member ID and, when `withrow`, a row number; its reply only checked.
hs_rc_t small(hpxmem_t *m, int32_t method, bool withrow, int64_t row, hpxxchg_t *x) {
  hpxxinit(x, m->lib, 0);
  hs_rc_t rc = 0;
  auto *p = reinterpret_cast<unsigned char *>(hpxxbody(x, withrow ? 12 : 4, &rc));
  if (p == nullptr) return rc;
  p = hpdeput32(p, m->mid);
  if (withrow) hpdeput64(p, row);
  return hpxxdo(x, method);
}

// The appended row's number into the request and the position answer (kind 2, the row number).
void answer(hpxmem_t *m, hpxwreq_t *req) {
  req->row = m->currow;
  req->pos = hpxrdretpos(m);
}

// The append stream started: the data connection opened when it is not, then YOEAST unless the server
// took it already. `fresh` says whether this call started it.
hs_rc_t startstream(hpxmem_t *m, bool *fresh) {
  *fresh = false;
  if (m->rowbuf == nullptr || m->blkrows < 1 || int64_t{m->xfer.bufsize} < m->blkrows * m->rowlen) {
    const hs_rc_t rc = hpxoebufs(m, m->blkrows);
    if (rc != 0) return rc;
  }
  if (m->xfer.datasock == nullptr) {
    const hs_rc_t rc = hpxwritesock(&m->xfer);
    if (rc != 0) return rc;
    m->appstarted = 0;
  }
  if (m->appstarted != 0) return 0;
  hpxxchg_t x;
  const hs_rc_t rc = small(m, HPX_M_APPEND, false, 0, &x);
  if (rc != 0) return rc;
  m->appstarted = 1;
  *fresh = true;
  return 0;
}

// The full block sent. A block that did not reach the server costs its rows: the server's count in nobs,
// (611, 81) with the rows written (less those at open when `sinceopen`), and never success.
hs_rc_t sendfull(hpxmem_t *m, bool sinceopen) {
  const hs_rc_t rc = hpxoeblock(m, 0);
  if (rc != 1) return rc;
  const hs_rc_t st = hpxoestatus(m, sinceopen && m->mattr != nullptr ? m->mattr->nobs : 0, true);
  return st != 0 ? st : HPX_RC_FAILED;
}

// The numbered row an index-point stream delivered last from the block it holds, when that row is `row`:
// its 8-byte number (server byte order) followed by the row bytes. Null when no such block is in hand,
// after a get by number (`updrow`), or when the slot before `rowpos` holds another row.
char *inhand(const hpxmem_t *m, int64_t row) {
  if (m->ixmode == 0 || m->updrow != 0 || row <= 0 || m->noobs != 0 || m->rdstarted == 0) return nullptr;
  if (m->xfer.datasock == nullptr || m->blkbase == nullptr || m->rowpos == nullptr) return nullptr;
  const int64_t rs = int64_t{m->rowlen} + 8;
  if (m->rowpos - m->blkbase < rs) return nullptr;
  char *p = m->rowpos - rs;
  uint64_t v;
  std::memcpy(&v, p, 8);
  if (m->swap != 0) v = __builtin_bswap64(v);
  const auto no = static_cast<int64_t>(v);
  return no == row || no == -row ? p : nullptr;
}

// A row without bytes: only counted.
hs_rc_t emptyrow(hpxmem_t *m) {
  m->npend += 1;
  m->nobs += 1;
  m->currow = m->npend;
  return 0;
}

// The single-row update (slot 62), or with `append` the single-row append of slot 49 (row number -1).
hs_rc_t single(hpxmem_t *m, hpxwreq_t *req, bool append) {
  const int64_t saved = m->currow;
  if (append) m->currow = -1;
  auto fail = [&](hs_rc_t rc) {
    if (append) m->currow = saved;
    return rc;
  };
  if (lost(m)) return fail(hpxxgone());
  m->savedobs = 0;
  if (m->pendforce != 0) {
    const hs_rc_t rc = hpxoefor(m, 0);
    m->forced = 1;
    if (rc != 0) return fail(rc);
  }
  const int64_t row = m->currow > 0 && m->updrow != 0 ? m->updrow : m->currow;
  const hs_rc_t rc = hpxoeupdsend(m, append ? -1 : row, hpxrowcell(req->rec));
  if (rc != 0) return fail(rc);
  m->obscount = 0;
  // A re-read of the row from the block in hand sees the new row.
  if (!append) {
    if (char *p = inhand(m, row); p != nullptr)
      std::memmove(p + 8, hpxrowcell(req->rec), static_cast<size_t>(m->rowlen));
  }
  m->updrow = 0;
  if (!append) return 0;
  m->nobs += 1;
  m->currow = m->nobs;
  answer(m, req);
  return 0;
}

}  // namespace

// Block buffers for `rows` rows per block (at least one): rowbuf and rowbuf2 of rows x (rowlen + 8) bytes.
hs_rc_t hpxoebufs(hpxmem_t *m, int64_t rows) {
  if (rows < 1) rows = 1;  // a server answering 0 rows per block still gets every row
  const int64_t size = rows * (int64_t{m->rowlen} + 8);
  if (size > HPX_OE_MAXBUF) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  mcnfree(m->rowbuf);
  mcnfree(m->rowbuf2);
  m->rowbuf = static_cast<char *>(mcnalloc(static_cast<size_t>(size)));
  m->rowbuf2 = static_cast<char *>(mcnalloc(static_cast<size_t>(size)));
  if (m->rowbuf == nullptr || m->rowbuf2 == nullptr) return HPX_RC_NOMEM;
  std::memset(m->rowbuf, 0, static_cast<size_t>(size));
  m->xfer.bufsize = static_cast<int32_t>(size);
  m->blkrows = rows;
  m->rowpos = m->rowbuf;
  m->npend = 0;
  return 0;
}

char *hpxrowcell(const hpxmrec_t *rec) {
  char *p = nullptr;
  std::memcpy(&p, rec->res0 + 32, sizeof p);
  return p;
}

void hpxsetcell(hpxmrec_t *rec, const void *p) { std::memcpy(rec->res0 + 32, &p, sizeof p); }

hs_rc_t hpxoeloa(hpxmrec_t *rec) {
  hpxmem_t *m = rec->mem;
  if (m->lib->gridmark != 0 && m->lib->gridlib != nullptr) {
    // A distributed member writes into the grid's transfer buffers once they are set up.
    auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
    return tab != nullptr && tab->rowlen > 0 ? mesgridLoad(tab, rec) : MESGRID_RC_NONE;
  }
  if (lost(m)) return hpxxgone();
  hpxxchg_t x;
  hs_rc_t rc = small(m, HPX_M_LOAD, false, 0, &x);
  if (rc != 0) return rc;
  if (x.bodylen < 8) {
    hpxxbreak(&x);
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  const int32_t rows = hpdeget32(x.body);
  const int32_t len = hpdeget32(x.body + 4);
  if (rows < 0 || len < 0) {
    hstmsg(611, 75);
    return HPX_RC_FAILED;
  }
  if (len != 0) m->rowlen = len;
  if (m->rowlen == 0) {
    hpxsetcell(rec, m);  // a cell that takes no bytes
    return 0;
  }
  if ((rc = hpxoebufs(m, rows)) != 0) return rc;
  hpxsetcell(rec, m->rowbuf);
  if (m->oinfo != nullptr) m->oinfo->blkrows = static_cast<int32_t>(m->blkrows);
  if (m->mattr != nullptr) m->mattr->rowlen = m->rowlen;
  m->nobs = 0;
  return 0;
}

hs_rc_t hpxoeast(hpxwreq_t *req) {
  hpxmrec_t *rec = req->rec;
  hpxmem_t *m = rec->mem;
  if (m->lib->gridmark != 0 && (m->oflags & 0x10000006) != 0) {
    // The grid path takes the rows: the row just put into the transfer buffer is counted and handed on.
    auto *tab = static_cast<mesgridtab_t *>(m->gridtab);
    return tab != nullptr && tab->rowlen > 0 ? hpxgridflush(tab, req) : 0;
  }
  if (lost(m)) return hpxxgone();
  if (m->rowlen == 0) return emptyrow(m);
  hs_rc_t rc = 0;
  // A stream under way keeps its data connection and block buffer: nothing to start for this row.
  if (m->appstarted == 0 || m->xfer.datasock == nullptr || m->rowbuf == nullptr) {
    bool fresh = false;
    if ((rc = startstream(m, &fresh)) != 0) return rc;
    if (fresh && m->npend == 0) hpxsetcell(rec, m->rowpos);
  }
  m->nobs += 1;
  m->npend += 1;
  m->currow = m->nobs;
  answer(m, req);
  if (m->npend < m->blkrows) {
    m->rowpos += m->rowlen;
    m->pendforce = 1;
    hpxsetcell(rec, m->rowpos);
    return 0;
  }
  rc = sendfull(m, false);
  m->npend = 0;
  m->pendforce = 0;
  m->rowpos = m->rowbuf;
  hpxsetcell(rec, m->rowbuf);
  return rc;
}

hs_rc_t hpxwrite(hpxwreq_t *req) {
  hpxmem_t *m = req->rec->mem;
  if (lost(m)) return hpxxgone();
  m->savedobs = 0;
  if (m->rowlen == 0) return emptyrow(m);
  if (m->sadd != 0 || (m->xfer.datasock != nullptr && (m->forced != 0 || m->rdstarted != 0)))
    return single(m, req, true);
  hs_rc_t rc = 0;
  if (m->appstarted == 0 || m->xfer.datasock == nullptr || m->rowbuf == nullptr) {
    bool fresh = false;
    if ((rc = startstream(m, &fresh)) != 0) return rc;
    if (fresh) {
      m->rowpos = m->rowbuf;
      m->npend = 0;
    }
  }
  if (m->npend >= m->blkrows) {
    rc = sendfull(m, true);
    m->npend = 0;
    m->pendforce = 0;
    m->rowpos = m->rowbuf;
    if (rc != 0) return rc;
  }
  m->nobs += 1;
  m->npend += 1;
  m->currow = m->nobs;
  m->pendforce = 1;
  std::memcpy(m->rowpos, hpxrowcell(req->rec), static_cast<size_t>(m->rowlen));
  m->rowpos += m->rowlen;
  answer(m, req);
  return 0;
}

hs_rc_t hpxoeupd(hpxwreq_t *req) { return single(req->rec->mem, req, false); }

hs_rc_t hpxoedel(hpxmrec_t *rec) {
  hpxmem_t *m = rec->mem;
  if (lost(m)) return hpxxgone();
  if (m->currow == 0) return HPX_RC_NOCUR;
  m->savedobs = 0;
  hpxxchg_t x;
  const hs_rc_t rc = small(m, HPX_M_DELETE, true, m->currow, &x);
  if (rc != 0) return rc;
  if (m->mattr != nullptr) m->mattr->deleted += 1;
  m->obscount = 0;
  // A re-read of the row from the block in hand reports it gone: its number there becomes negative.
  if (char *p = inhand(m, m->currow); p != nullptr) {
    auto v = static_cast<uint64_t>(-m->currow);
    if (m->swap != 0) v = __builtin_bswap64(v);
    std::memcpy(p, &v, 8);
  }
  return 0;
}

hs_rc_t hpxoeulk(hpxwreq_t *req) {
  hpxmem_t *m = req->rec->mem;
  if ((m->oflags & 0x200) == 0 || m->lib->locking == 0) return 0;
  if (lost(m)) return hpxxgone();
  hpxxchg_t x;
  return small(m, HPX_M_UNLOCK, true, m->currow > 0 && m->updrow != 0 ? m->updrow : m->currow, &x);
}
