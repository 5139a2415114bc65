// Member reopen, force and close: the reopen in another mode (slot 20), the flush of pending rows with the
// status and force requests (slot 47), the completion of asynchronous index builds, the local read path's
// reopen, the close (slot 19) and the member information codes (slot 35).
#include <algorithm>
#include <cstring>

#include "datran.h"
#include "hpcoewse.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeuncomp.h"
#include "hslog.h"
#include "vnlocal.h"
#include "xkcat.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

const char *platform(const hpde_lib_t *lib) {
  return lib != nullptr && lib->server != nullptr ? lib->server->platform : "NT      ";
}

// A receive failure: the connection is broken for good, (2,75).
hs_rc_t recvfail(hpde_conn_t *c) {
  c->eos = 1;
  xpmsg(2, 75);
  return HSTRACE(HPDE_RC_FAILED);
}

// Sends a frame whose body is in the send buffer and reads its reply; transport failures break the
// connection, a receive failure also issues (2,75).
hs_rc_t exchange(hpde_mem_t *m, int32_t method, int64_t bodylen, hpde_rply_t *reply) {
  hpde_conn_t *c = m->conn;
  if (hpdereqsend(c, platform(m->lib), method, bodylen) != 0) return HSTRACE(HPDE_RC_FAILED);
  if (hpdereqrecv(c, platform(m->lib), reply) != 0) return c->eos != 0 ? recvfail(c) : HSTRACE(HPDE_RC_NOMEM);
  return 0;
}

// Starts a request of bodylen bytes on the member's connection: the broken check and buffer growth.
hs_rc_t begin(hpde_mem_t *m, int64_t bodylen) { return hpdereqbegin(m->conn, bodylen); }

unsigned char *body(hpde_mem_t *m) { return reinterpret_cast<unsigned char *>(m->conn->sendbuf) + 12; }

int64_t get64(const unsigned char *p) {
  return static_cast<int64_t>((uint64_t{static_cast<uint32_t>(hpdeget32(p))} << 32) |
                              static_cast<uint32_t>(hpdeget32(p + 4)));
}

// The reply fields after the message block: their offset, or -1 when fewer than `need` bytes follow it.
int64_t after(hpde_conn_t *c, int64_t need) {
  if (c->delivered < 4) return -1;
  const int32_t n = hpdeget32(c->recbuf);
  if (n < 0 || n > c->delivered - 4 || c->delivered - 4 - n < need) return -1;
  return 4 + n;
}

// Step 2 of the force: the pending rows of the write path go out as one block. 0, or the failure (the
// write connection is then broken).
hs_rc_t flush(hpde_mem_t *m, bool *sent) {
  *sent = false;
  hpde_conn_t *w = m->wr.conn;
  const int64_t n = int64_t{m->wr.pending} * m->reclen;
  if (w == nullptr || n <= 0 || m->blkbuf == nullptr) {
    m->wr.pending = 0;
    return 0;
  }
  const char *rows = m->blkbuf;
  if (m->conv2 != 0 && m->xlto != nullptr && m->xlbuf != nullptr && n <= m->xlbufsize) {
    m->xlto->move(m->blkbuf, m->xlbuf, m->reclen, m->wr.pending);
    rows = m->xlbuf;
  }
  int64_t len = -n;
  if (m->comp != 0 && hpdegrow(w, n + 8) == 0) {
    const int64_t k = hpdeuncomp(0, w->sendbuf + 8, rows, n, n);
    if (k > 0) len = k;
  }
  unsigned char hdr[8];
  const bool big = m->conv1 != 0;
  auto put = [&](unsigned char *p, int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(big ? u >> (24 - 8 * i) : u >> (8 * i));
  };
  put(hdr, static_cast<int32_t>(len));
  put(hdr + 4, 1);
  hs_rc_t rc = 0;
  if (len < 0) {
    if (hpcwrite(w->sock, hdr, 8) != 0 || hpcwrite(w->sock, rows, n) != 0) rc = HSTRACE(HPDE_RC_FAILED);
  } else {
    std::memcpy(w->sendbuf, hdr, 8);
    w->sendcount = len + 8;
    if (hpdesocksend(w) != 0) rc = HSTRACE(HPDE_RC_FAILED);
  }
  m->wr.pending = 0;
  if (rc != 0) {
    w->eos = 1;
    return rc;
  }
  *sent = true;
  return 0;
}

// The status request after an append stream ended: the row count and, on a failed write, (2,81).
hs_rc_t status(hpde_mem_t *m) {
  hs_rc_t rc = begin(m, 4);
  if (rc != 0) return rc;
  hpdeput32(body(m), m->memid);
  hpde_rply_t r{};
  if ((rc = exchange(m, HPDE_M_STATUS, 4, &r)) != 0) return rc;
  hpde_conn_t *c = m->conn;
  const int64_t at = after(c, 8);
  if (at >= 0) m->nrows = get64(reinterpret_cast<const unsigned char *>(c->recbuf) + at);
  if ((r.severity & 2) != 0) {
    const int64_t written = m->nrows - (m->attr != nullptr ? m->attr->nrows : 0);
    xpmsg(2, 81, written);
    return hpdereqerr(c, &r, m->lib->level);
  }
  if (at < 0) return recvfail(c);
  return 0;
}

}  // namespace

hs_rc_t hpdeassert(hpde_lib_t *lib, hpde_mem_t *m) {
  if (lib == nullptr || m == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hs_rc_t rc = begin(m, 4);
  if (rc != 0) return rc;
  hpdeput32(body(m), m->memid);
  hpde_conn_t *c = m->conn;
  if (hpdereqsend(c, platform(lib), HPDE_M_IXSTATUS, 4) != 0) return HSTRACE(HPDE_RC_FAILED);
  for (;;) {
    hpde_rply_t r{};
    if (hpdereqrecv(c, platform(lib), &r) != 0) return c->eos != 0 ? recvfail(c) : HSTRACE(HPDE_RC_NOMEM);
    if (c->delivered < 40) return recvfail(c);
    const auto *b = reinterpret_cast<const unsigned char *>(c->recbuf);
    const int32_t last = hpdeget32(b + 32);
    int32_t tl = hpdeget32(b + 36);
    tl = std::clamp<int32_t>(tl, 0, static_cast<int32_t>(c->delivered - 40));
    if ((r.severity & 2) != 0) {
      char name[33];
      std::memcpy(name, b, 32);
      name[32] = '\0';
      for (int i = 31; i >= 0 && name[i] == ' '; --i) name[i] = '\0';
      char text[1024];
      const int32_t k = std::min<int32_t>(tl, sizeof text - 1);
      std::memcpy(text, b + 40, static_cast<size_t>(k));
      text[k] = '\0';
      xpmsg(2, 80, name, text);
    }
    const int32_t before = m->asyncpending;
    m->asyncpending--;
    if (last != 0) {
      if (before != 1) {
        xpprintf("%1zASSERTION FAILED: %s at %d", "eng/src/hpdeo", 11508);
        m->asyncpending = 0;
      }
      return 0;
    }
  }
}

void hpdelocalrd(hpde_mem_t *m, int32_t reopen) {
  if (m == nullptr) return;
  hpdelocalclose(m);
  if (reopen != 0) (void)hpdelocalopen(m);
}

hs_rc_t hpcoefor(hpde_mem_t *m, int32_t code) {
  if (m == nullptr || m->lib == nullptr) return 0;
  const bool skip = code == 999 || code == -999;
  bool ended = false;
  if (!skip) {
    bool sent = false;
    hs_rc_t frc = flush(m, &sent);
    if (m->finish != 0 && m->wr.conn != nullptr) {
      if (m->wr.wstream != 0 && frc == 0 && m->reclen != 0) {
        const unsigned char end[8] = {};
        if (hpcwrite(m->wr.conn->sock, end, 8) != 0) frc = HSTRACE(HPDE_RC_FAILED);
        else ended = true;
      }
      hpdeconnfree(m->wr.conn);
      m->wr.conn = nullptr;
      m->wr.wstream = 0;
      if (ended) {
        hs_rc_t rc = status(m);
        if (rc != 0) return rc;
      }
    }
    // A block that could not be sent is lost: the failure is the result, not a success.
    if (frc != 0) return frc;
    if (m->finish == 0 || (!ended && m->reclen != 0)) return 0;
  }
  hs_rc_t rc = begin(m, 16);
  if (rc != 0) return rc;
  unsigned char *p = body(m);
  p = hpdeput32(p, m->memid);
  p = hpdeput64(p, m->nrows);
  hpdeput32(p, code);
  hpde_rply_t r{};
  if ((rc = exchange(m, HPDE_M_FORCE, 16, &r)) != 0) return rc;
  if ((r.severity & 2) != 0) return hpdereqerr(m->conn, &r, m->lib->level);
  const int64_t at = after(m->conn, 8);
  if (at < 0) return recvfail(m->conn);
  m->nrows = get64(reinterpret_cast<const unsigned char *>(m->conn->recbuf) + at);
  hpdereqmsg(m->conn, &r);
  return 0;
}

namespace {

// The member statuses of the reopen, then the error mapping.
hs_rc_t reopenerr(hpde_mem_t *m, const hpde_rply_t &r) {
  hpde_conn_t *c = m->conn;
  if (r.status == 2550 || r.status == 2548 || r.status == 2551) {
    char text[300];
    int32_t n = 0;
    if (r.status == 2550) {
      std::memcpy(text, "conflicting use", 16);
      n = 15;
    } else {
      if (r.status == 2548) {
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
      if (r.status == 2548 && std::memcmp(platform(m->lib), "NT      ", 8) == 0) {
        std::memcpy(text + n, "N/A", 3);
        n += 3;
      } else if (c->delivered >= 4) {
        int32_t k = std::clamp<int32_t>(hpdeget32(c->recbuf), 0, static_cast<int32_t>(c->delivered - 4));
        k = std::min<int32_t>(k, static_cast<int32_t>(sizeof text) - 1 - n);
        std::memcpy(text + n, c->recbuf + 4, static_cast<size_t>(k));
        n += k;
      }
      while (n > 0 && text[n - 1] == '\0') n--;
      text[n] = '\0';
    }
    xpwrite(3, "MEMBER  ", 8, m->openrec, 80, text, n + 1);
    return HPDE_RC_MEMLOCKED;
  }
  return hpdereqerr(c, &r, m->lib->level);
}

bool setyes(const hpde_setting_t *list, const char *name8) {
  char t[16];
  int32_t n = 0;
  return hpdesrvopt(list, name8, t, sizeof t, &n) == 0 && n == 3 && std::memcmp(t, "YES", 3) == 0;
}

}  // namespace

hs_rc_t hpcoerop(hpde_mem_t *m, uint32_t flags) {
  if (m == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (m->isnull != 0 || m->lib == nullptr) return 0;
  hpde_lib_t *lib = m->lib;
  // 2, 3: pending output goes first, pending asynchronous indexes are completed.
  if ((m->mode & HPDE_MODE_INPUT) == 0) {
    m->finish = 1;
    (void)hpcoefor(m, 0);
  }
  if ((m->mode & HPDE_MODE_UTILITY) && m->asyncpending > 0 && hpdeassert(lib, m) != 0)
    xpprintf("%1zError in REOPEN completing ASYNCINDEX");
  // 4.
  uint32_t mode = 0;
  if (flags & XO_OF_INPUT) mode = HPDE_MODE_INPUT;
  else if (flags & XO_OF_NEW) mode = HPDE_MODE_NEW;
  else if ((flags & XO_OF_UTILITY) == XO_OF_UTILITY) mode = HPDE_MODE_UTILITY;
  else if ((flags & XO_OF_MODIFY) == XO_OF_MODIFY) mode = HPDE_MODE_MODIFY;
  if (mode != HPDE_MODE_INPUT && m->blkbuf == nullptr && m->blksize > 0) {
    m->blkbuf = static_cast<char *>(hpdepalloc(2 * static_cast<size_t>(m->blksize)));
    if (m->blkbuf == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  }
  // 5, 6. The WHERE clause stays with the member, with or without a local member: the server drops its
  // copy when the mode changes, and the clause is sent again below, so that the rows stay filtered as the
  // host was told. Whether no row qualifies is answered again by that request.
  if (mode != 0)
    m->mode &= ~(HPDE_MODE_INPUT | HPDE_MODE_NEW | HPDE_MODE_MODIFY | HPDE_MODE_UTILITY | HPDE_MODE_RECLOCK |
                 HPDE_MODE_LOCK2 | HPDE_MODE_LOCKN | HPDE_MODE_LOCK1 | 0x40000u);
  m->rd.whnone = 0;
  hpdelocalrd(m, 0);
  hpde_vector_t v{};
  if (hpdefillvec(&v) == 0 && v.slot[HPDE_OBSIO] != nullptr) {
    hpde_req_t rq{};
    rq.letter = 'd';
    (void)reinterpret_cast<hpde_obsio_fn>(v.slot[HPDE_OBSIO])(m, &rq);
  }
  // The next stream starts at the member's first row, not where a reposition of the old open left it.
  m->rd.startrow = 0;
  // 7.
  if (m->lockword & 0x8) mode |= HPDE_MODE_RECLOCK;
  if (lib->recordlevel != 0 && (flags & XO_OF_MODIFY) != 0) {
    if (m->lockkind & 0x1) mode |= HPDE_MODE_LOCK1;
    else if (m->lockkind & 0x2) mode |= HPDE_MODE_LOCK2;
    else mode |= HPDE_MODE_LOCKN;
  }
  m->mode |= mode;
  // 8.
  hs_rc_t rc = begin(m, 16);
  if (rc != 0) return rc;
  unsigned char *p = body(m);
  p = hpdeput32(p, m->memid);
  p = hpdeput32(p, static_cast<int32_t>(mode | ((flags & XO_OF_NOSORT) ? 0x20 : 0)));
  p = hpdeput32(p, static_cast<int32_t>(m->blkfactor * m->reclen));
  hpdeput32(p, 0);
  hpde_rply_t r{};
  if ((rc = exchange(m, HPDE_M_REOPEN, 16, &r)) != 0) return rc;
  // 9.
  if (r.status == 2550 || r.status == 2548 || r.status == 2551 || (r.severity & 2) != 0) return reopenerr(m, r);
  // 10.
  if ((mode & HPDE_MODE_RECLOCK) == 0) {
    m->syncread = setyes(m->settings, "VORNSYRD") ? 1 : 0;
    m->syncadd = setyes(m->settings, "VORNSADD") ? 1 : 0;
    if (m->dsopt != nullptr && (m->dsopt->flags & HPDE_DS_SYNCADD)) m->syncadd = 1;
  } else if (lib->recordlevel != 0 && (mode & 0x38000) != 0) {
    m->syncread = 1;
  }
  // 11.
  hpde_conn_t *c = m->conn;
  const int64_t at = after(c, 4);
  if (at < 0) return recvfail(c);
  const int32_t factor = hpdeget32(c->recbuf + at);
  // A factor whose block (rows and their numbers) does not fit the 32-bit block size is a damaged reply: its
  // buffers would be made at the cut size while the local key reads fill them by the factor.
  if (factor > 0 && (int64_t{m->reclen} + 8) * factor > INT32_MAX) return recvfail(c);
  hpdereqmsg(c, &r);
  // The member's clause goes to the server again. It is sent as a new clause (the server holds none after
  // a mode change, and a new clause replaces one it holds); a failure, or an answer that the host must
  // filter the rows itself, is the reopen's result once the reopen is complete.
  hs_rc_t whrc = 0;
  if (m->rd.where != nullptr) {
    const auto *where = static_cast<const wh_node_t *>(m->rd.where);
    m->rd.where = nullptr;
    whrc = hpcoewse(m, where);
  }
  if (factor != m->blkfactor && m->blksize != 0 && factor > 0) {
    m->blkfactor = factor;
    // The row numbers of a block are kept one per row: the array of the old factor goes (step 12 makes it
    // again for the modes that keep them).
    hpdepfree(m->rd.rownums);
    m->rd.rownums = nullptr;
    m->rd.rownum_count = 0;
    m->blksize = static_cast<int32_t>((int64_t{m->reclen} + 8) * factor);
    const auto bs = static_cast<size_t>(m->blksize);
    hpdepfree(m->blkbuf2);
    m->blkbuf2 = static_cast<char *>(hpdepalloc(bs));
    if (m->blkbuf2 == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    if ((m->mode & HPDE_MODE_INPUT) == 0) {
      hpdepfree(m->blkbuf);
      m->blkbuf = static_cast<char *>(hpdepalloc(bs));
      if (m->blkbuf == nullptr) return HSTRACE(HPDE_RC_NOMEM);
    }
    if (m->conv2 != 0) {
      // One block size for the transcoding buffer, as everywhere: every write into it is checked against it.
      hpdepfree(m->xlbuf);
      m->xlbufsize = static_cast<int64_t>(bs);
      m->xlbuf = static_cast<char *>(hpdepalloc(bs));
      for (int i = 0; i < 2; ++i) {
        hpdepfree(m->rowbuf[i]);
        m->rowbuf[i] = static_cast<char *>(hpdepalloc(2 * static_cast<size_t>(m->reclen) + 8));
      }
      if (m->xlbuf == nullptr || m->rowbuf[0] == nullptr || m->rowbuf[1] == nullptr) return HSTRACE(HPDE_RC_NOMEM);
      if ((rc = hpdexlmake(m)) != 0) return rc;
    }
  }
  // 12.
  if ((mode & (HPDE_MODE_MODIFY | 0x20)) != 0 && m->syncread == 0 && m->rd.rownums == nullptr && m->blkfactor > 0) {
    m->rd.rownums = static_cast<int64_t *>(hpdepalloc(8 * static_cast<size_t>(m->blkfactor)));
    if (m->rd.rownums == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  }
  hpdelocalrd(m, 1);
  return whrc;
}

hs_rc_t hpcoecls(hpde_mem_t *m, int32_t code) {
  if (m == nullptr) return HSTRACE(HPDE_RC_FAILED);
  if (m->lib == nullptr) {
    hpdememfree(m);
    hpdepfree(m);
    return 0;
  }
  hpde_lib_t *lib = m->lib;
  hpde_conn_t *c = m->conn;
  const int32_t close1 = code == 1 ? 1 : 0;
  // 1: pending indexes and rows.
  if (m->asyncpending > 0 && c->eos == 0 && hpdeassert(lib, m) != 0)
    xpprintf("%1zError in CLOSE completing ASYNCINDEX");
  m->finish = 1;
  hs_rc_t flushrc = 0;
  if ((m->mode & HPDE_MODE_INPUT) == 0) flushrc = hpcoefor(m, 0);
  if (m->locupd != nullptr) {
    (void)vnixfinish(m->locupd, close1);
    m->locupd = nullptr;
  }
  hpdelocalclose(m);
  // The read data connection goes before the close request: a server still streaming rows on it (a read
  // the host stopped early, as a cancelled statement does) sees it close and ends the stream, instead of
  // waiting on a full socket while the close request waits for its reply.
  if (m->data != nullptr) {
    hpdeconnfree(m->data);
    m->data = nullptr;
  }
  // The group-result handle's data connection goes before the close request; the handle itself goes with
  // the member's parts.
  if (m->grpresult != nullptr && m->grpresult->data != nullptr) {
    hpdeconnfree(m->grpresult->data);
    m->grpresult->data = nullptr;
  }
  // 2: the close request goes out before anything it names is freed.
  const int32_t count = m->clslist != nullptr ? std::max(m->clscount, 0) : 0;
  const int32_t tl = m->clstext != nullptr ? std::max(m->clstextlen, 0) : 0;
  const int64_t bodylen = 38 + 4 * int64_t{count} + tl;
  hs_rc_t rc = begin(m, bodylen);
  if (rc == 0) {
    unsigned char *p = body(m);
    p = hpdeput32(p, m->memid);
    p = hpdeput32(p, close1);
    std::memcpy(p, &m->clsraw, 8);
    p += 8;
    *p++ = static_cast<unsigned char>(static_cast<uint16_t>(m->clsword) >> 8);
    *p++ = static_cast<unsigned char>(m->clsword);
    p = hpdeput32(p, count);
    p = hpdeput32(p, 4 * count);
    for (int32_t i = 0; i < count; ++i) p = hpdeput32(p, m->clslist[i]);
    std::memcpy(p, &m->clsraw2, 8);
    p += 8;
    p = hpdeput32(p, tl);
    if (tl > 0) std::memcpy(p, m->clstext, static_cast<size_t>(tl));
    hpde_rply_t r{};
    rc = exchange(m, HPDE_M_CLOSE, bodylen, &r);
    // 3: the reply's messages, before the handle goes.
    if (rc == 0 && (r.severity & 2) != 0) rc = hpdereqerr(c, &r, lib->level);
    if (rc == 0) {
      const int64_t at = after(c, 96);
      if (at < 0) {
        rc = recvfail(c);
      } else {
        const auto *b = reinterpret_cast<const unsigned char *>(c->recbuf) + at;
        const int64_t rejected = get64(b + 8);
        char ixname[33];
        std::memcpy(ixname, b + 16 + 40, 32);
        ixname[32] = '\0';
        for (int i = 31; i >= 0 && ixname[i] == ' '; --i) ixname[i] = '\0';
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = bits << 8 | b[88 + i];
        double gain;
        std::memcpy(&gain, &bits, 8);
        char libref[9], member[33];
        std::memcpy(libref, m->openrec, 8);
        libref[8] = '\0';
        for (int i = 7; i >= 0 && libref[i] == ' '; --i) libref[i] = '\0';
        int16_t nl;
        std::memcpy(&nl, m->openrec + 32, 2);
        nl = std::clamp<int16_t>(nl, 0, 32);
        std::memcpy(member, m->openrec + 34, static_cast<size_t>(nl));
        member[nl] = '\0';
        if ((m->mode & HPDE_MODE_INPUT) == 0 && gain != 0) xpmsg(2, 227, libref, member, gain);
        if (rejected != 0) xpmsg(2, 133, ixname, member, rejected);
        hpdereqmsg(c, &r);
      }
    }
  }
  // The handle goes in every case: after a transport failure the host cannot use it again, and keeping it
  // would only lose its memory.
  hpdememfree(m);
  hpdepfree(m);
  if (rc != 0) return rc;
  return flushrc;
}

hs_rc_t hpdememinfo(hpde_mem_t *m, int32_t code, void *out) {
  if (m == nullptr || out == nullptr) return HSTRACE(HPDE_RC_FAILED);
  hpde_memattr_t *a = m->attr;
  auto put32 = [&](int32_t v) { std::memcpy(out, &v, 4); };
  auto put64 = [&](int64_t v) { std::memcpy(out, &v, 8); };
  const hpde_openrply_t *u = m->rply;
  switch (code) {
    case 1:
      if (a == nullptr) return HSTRACE(HPDE_RC_FAILED);
      a->lockword = static_cast<uint16_t>(m->lockword);
      a->lockkind = static_cast<uint16_t>(m->lockkind);
      std::memcpy(out, a, sizeof *a);
      return 0;
    case 2: {
      // The handle's count holds the rows of blocks a failed stream lost, which the server could not
      // correct: once the request connection is broken the count is refused, as any request would be.
      if (m->conn != nullptr && m->conn->eos != 0) return hpdereqbegin(m->conn, 0);
      if (m->wr.pending > 0 && m->lib != nullptr) {
        m->finish = 1;
        hs_rc_t rc = hpcoefor(m, 0);
        if (rc != 0) return rc;
        m->finish = 0;
      }
      put64(m->nrows - (a != nullptr ? a->ndeleted : 0));
      return 0;
    }
    case 4: put32(m->ncols); return 0;
    case 5:
    case 79: put64(a != nullptr ? a->ndeleted : 0); return 0;
    case 6: put64(u != nullptr ? u->attr2[0] : 0); return 0;
    case 7: put64(u != nullptr ? u->attr2[1] : 0); return 0;
    case 8: put64(m->reclen); return 0;
    case 9: put32(a != nullptr ? a->const48 : 0); return 0;
    case 13: std::memcpy(out, a != nullptr ? a->type : "        ", 8); return 0;
    case 14: std::memcpy(out, a != nullptr ? a->label : "", a != nullptr ? 40 : 1); return 0;
    case 17: put32(a != nullptr ? a->const1 : 0); return 0;
    case 21: std::memcpy(&m->clsraw, out, 8); return 0;
    case 22: {
      char *t = static_cast<char *>(hpdepalloc(8));
      if (t == nullptr) return HSTRACE(HPDE_RC_NOMEM);
      std::memcpy(t, out, 8);
      hpdepfree(m->clstext);
      m->clstext = t;
      m->clstextlen = 8;
      return 0;
    }
    case 26: {
      const int16_t w[2] = {static_cast<int16_t>((m->mode & HPDE_MODE_RECLOCK) ? 8 : 2),
                            static_cast<int16_t>(m->lockkind)};
      std::memcpy(out, w, 4);
      return 0;
    }
    case 27: {
      int16_t w[2];
      std::memcpy(w, out, 4);
      m->lockword = static_cast<uint16_t>(w[0]);
      m->lockkind = static_cast<uint16_t>(w[1]);
      if (a != nullptr) {
        a->lockword = static_cast<uint16_t>(w[0]);
        a->lockkind = static_cast<uint16_t>(w[1]);
      }
      return 0;
    }
    case 38: put32(m->nidx); return 0;
    case 44:
    case 50: put32(0); return 0;
    case 49: std::memcpy(out, a != nullptr ? a->compname : "NO      ", 8); return 0;
    case 51: put64(a != nullptr ? a->blksize : 0); return 0;
    case 56: {
      // The 24-byte sort information the member access layer hands on: the raw 8-byte value (the sort
      // engine's name), the 16-bit word (its first byte the flag byte), the key count and the key list.
      // Every byte is set: the count sits where the word's padding would be.
      struct {
        int64_t raw;
        int16_t word;
        int16_t zero;
        int32_t count;
        int32_t *list;
      } r{m->rawval, m->word16, 0, m->list != nullptr ? m->listcount : 0, m->list};
      static_assert(sizeof r == 24, "the sort information is 24 bytes");
      std::memcpy(out, &r, sizeof r);
      return 0;
    }
    case 57: {
      struct in_t {
        int32_t count;
        const int32_t *list;
        int64_t raw;
        int16_t word;
      } in;
      std::memcpy(&in, out, sizeof in);
      int32_t *copy = nullptr;
      if (in.count > 0 && in.list != nullptr) {
        copy = static_cast<int32_t *>(hpdepalloc(4 * static_cast<size_t>(in.count)));
        if (copy == nullptr) return HSTRACE(HPDE_RC_NOMEM);
        std::memcpy(copy, in.list, 4 * static_cast<size_t>(in.count));
      }
      hpdepfree(m->clslist);
      m->clslist = copy;
      m->clscount = copy != nullptr ? in.count : 0;
      m->clsraw = in.raw;
      m->clsword = in.word;
      return 0;
    }
    case 59: put32(m->isnull != 0 ? 1 : 0); return 0;
    case 64: put32(u != nullptr && u->yesno != 0 ? 1 : 0); return 0;
    case 65: put64(m->keepfirst); return 0;
    case 66: put64(m->keeplast); return 0;
    case 67: std::memcpy(out, &m->locmem, sizeof m->locmem); return 0;
    case 68: {
      hpde_vector_t v{};
      if (hpdefillvec(&v) == 0 && v.slot[HPDE_OBSIO] != nullptr) {
        hpde_req_t rq{};
        rq.letter = 'd';
        (void)reinterpret_cast<hpde_obsio_fn>(v.slot[HPDE_OBSIO])(m, &rq);
      }
      std::memcpy(&m->keepfirst, out, 8);
      return 0;
    }
    case 69: std::memcpy(&m->keeplast, out, 8); return 0;
    case 70: put32((m->mode & HPDE_MODE_LIBB) ? 1 : 0); return 0;
    case 71: put32(m->nolocal); return 0;
    case 72: {
      // One entry per index in ordinal order: name length (16 bits) and name (32), kind (16 bits), key count
      // (32 bits), then the key column positions (32 bits each).
      auto *p = static_cast<char *>(out);
      for (int32_t i = 0; i < m->nidx; ++i) {
        const auto *x = m->idxslots != nullptr ? static_cast<const hpde_memidx_t *>(m->idxslots[i].rec) : nullptr;
        if (x == nullptr) continue;
        const auto nl = static_cast<int16_t>(zlentrim(x->name, 32));
        const auto kind = static_cast<int16_t>((x->flags & 0x3) == 0x3 ? 6 : (x->flags & 0x1) ? 2 : (x->flags & 0x2) ? 4 : 0);
        std::memcpy(p, &nl, 2);
        std::memcpy(p + 2, x->name, 32);
        std::memcpy(p + 34, &kind, 2);
        std::memcpy(p + 36, &x->nkeys, 4);
        std::memcpy(p + 40, x->keycols, 4 * static_cast<size_t>(x->nkeys));
        p += 40 + 4 * static_cast<size_t>(x->nkeys);
      }
      return 0;
    }
    case 73:
    case 74:
    case 75:
    case 76:
    case 77: put32(a != nullptr ? a->words[code - 73] : 0); return 0;
    case 80: put32(a != nullptr ? a->words[5] : 0); return 0;
    case 78: put64(m->nrows); return 0;
    case 81: {
      char name[32];
      std::memset(name, ' ', 32);
      if (m->lib != nullptr) std::memcpy(name, m->lib->locale, 32);
      std::memcpy(out, name, 32);
      return 0;
    }
    case 82: {
      struct {
        int32_t len;
        const char *text;
      } r{u != nullptr ? u->t4len : 0, u != nullptr && u->t4len != 0 ? u->t4 : nullptr};
      std::memcpy(out, &r, sizeof r);
      return 0;
    }
    case 83: std::memcpy(out, m->lib != nullptr && m->lib->hadoopdom != 0 ? "HADOOP" : "LOCAL ", 6); return 0;
    default: return HPDE_RC_NOINFO;
  }
}
