// WHERE requests (YOEWSE, 23): the clause is written in the stored WHERE form and laid end to end in one
// frame with the names of the indexes the server must not use for it; the reply says whether the server
// filters the rows itself, no row qualifies, or the host filters them.
#include "hpcoewse.h"

#include <cstring>

#include "dtwhpack.h"
#include "hpdemem.h"
#include "hpdememb.h"
#include "hpdeobsio.h"
#include "hpdereq.h"
#include "hsbodyrd.h"
#include "hslog.h"
#include "hsmem.h"
#include "xpprint.h"

namespace {

constexpr int32_t YOEWSE = 23;

const char *platform(const hpde_mem_t *m) {
  return m->lib->server != nullptr ? m->lib->server->platform : "        ";
}

// The request or the data connection broken: (2,79) as the pending message.
bool broken(const hpde_mem_t *m) {
  return m->conn == nullptr || m->conn->eos != 0 || (m->data != nullptr && m->data->eos != 0);
}

hs_rc_t disconnected() {
  char line[256];
  const int32_t n = xpgmsg(line, 255, 2, 79);
  xpwrite(1, line, n > 0 ? n : 0);
  return HSTRACE(HPDE_RC_FAILED);
}

// The names of the data set's WHERENOINDEX option, 32 bytes each, as the handle's exclusion list (a list
// the handle held before is replaced). 0 or HPDE_RC_NOMEM (the old list kept).
hs_rc_t takenames(hpde_mem_t *m) {
  const hpde_dsopt_t *d = m->dsopt;
  if (m->lib->level < 1 || d == nullptr || d->wherenoindex == nullptr || d->wherenoindexcount <= 0) return 0;
  int32_t n = 0;
  for (const hpde_namenode_t *p = d->wherenoindex; p != nullptr; p = p->next) n++;
  auto *names = static_cast<char *>(hpdepalloc(static_cast<size_t>(n) * 32));
  if (names == nullptr) return HSTRACE(HPDE_RC_NOMEM);
  int32_t i = 0;
  for (const hpde_namenode_t *p = d->wherenoindex; p != nullptr; p = p->next) std::memcpy(names + 32 * i++, p->name, 32);
  hpdepfree(m->rd.whnames);
  m->rd.whnames = names;
  m->rd.whnamecount = n;
  return 0;
}

// The server's text block, line by line: split at line feeds, an empty line as a bare newline.
void printblock(const char *text, int32_t len) {
  char line[1024];
  int32_t start = 0;
  while (start < len) {
    const void *nl = std::memchr(text + start, '\n', static_cast<size_t>(len - start));
    const int32_t end = nl != nullptr ? static_cast<int32_t>(static_cast<const char *>(nl) - text) : len;
    const int32_t n = end - start;
    if (n == 0) {
      xpprintf("\n");
    } else {
      // A line longer than the buffer goes out in pieces.
      for (int32_t at = start; at < end;) {
        const int32_t k = end - at < static_cast<int32_t>(sizeof line) - 1 ? end - at : sizeof line - 1;
        std::memcpy(line, text + at, static_cast<size_t>(k));
        line[k] = '\0';
        xpprintf("%s", line);
        at += k;
      }
    }
    start = end + 1;
  }
}

// Sends the frame of bodylen bytes built at conn->sendbuf + 12 and reads the reply: error replies map as
// every request's, the message is issued when `issue` is set, the text block printed; *result is the
// reply's result word.
hs_rc_t exchange(hpde_mem_t *m, int64_t bodylen, bool issue, int32_t *result) {
  hpde_conn_t *c = m->conn;
  hs_rc_t rc = hpdereqsend(c, platform(m), YOEWSE, bodylen);
  if (rc != 0) return rc;
  hpde_rply_t reply{};
  rc = hpdereqrecv(c, platform(m), &reply);
  if (rc != 0) {
    if (c->eos != 0) xpmsg(2, 75);
    return rc;
  }
  if ((reply.severity & 2) != 0) return hpdereqerr(c, &reply, m->lib->level);
  hs_bodyrd_t r{reinterpret_cast<const unsigned char *>(c->recbuf), c->delivered};
  if (issue) {
    const int64_t off = hpdereqmsg(c, &reply);
    if (off >= 0) r.bytes(off);
    else r.ok = false;
  } else {
    int32_t n = 0;
    (void)r.text(&n);
  }
  const int32_t word = r.i32();
  int32_t tlen = 0;
  const char *text = r.text(&tlen);
  if (!r.ok) {
    // A reply whose lengths run past its body is not read on: the connection is out of step.
    c->eos = 1;
    xpmsg(2, 75);
    return HSTRACE(HPDE_RC_FAILED);
  }
  printblock(text, tlen);
  *result = word;
  return 0;
}

// Lays the request body out at conn->sendbuf + 12: member id, clause length, the clause's pieces, the
// exclusion list's byte length and names, 4 zero bytes. The pieces are freed once copied.
hs_rc_t frame(hpde_mem_t *m, dt_blk_t *pieces, int64_t clauselen, int64_t *bodylen) {
  const int64_t listlen = m->rd.whnames != nullptr ? 32 * static_cast<int64_t>(m->rd.whnamecount) : 0;
  const int64_t n = 16 + clauselen + listlen;
  hs_rc_t rc = hpdereqbegin(m->conn, n);
  if (rc != 0) {
    dtblkfree(XM_POOL_PROCESS, pieces);
    return rc;
  }
  auto *p = reinterpret_cast<unsigned char *>(m->conn->sendbuf) + 12;
  p = hpdeput32(p, m->memid);
  p = hpdeput32(p, clauselen);
  while (pieces != nullptr) {
    dt_blk_t *next = pieces->next;
    std::memcpy(p, pieces->data, static_cast<size_t>(pieces->used));
    p += pieces->used;
    pieces->next = nullptr;
    dtblkfree(XM_POOL_PROCESS, pieces);
    pieces = next;
  }
  p = hpdeput32(p, listlen);
  if (listlen > 0) {
    std::memcpy(p, m->rd.whnames, static_cast<size_t>(listlen));
    p += listlen;
  }
  hpdeput32(p, 0);
  *bodylen = n;
  return 0;
}

}  // namespace

hs_rc_t hpcoewse(hpde_mem_t *m, const wh_node_t *where) {
  // 1.
  if (broken(m)) return disconnected();
  // 2. A new clause starts the member's reading again; rows still waiting to be appended go out first and
  // the append stream ends, since the server takes the clause only once its append has ended.
  hpde_posrec_t rewind{};
  rewind.kind = 'd';
  hs_rc_t rc = hpdesetpos(m, &rewind);
  if (rc != 0) return rc;
  // 3.
  if (m->lib->vornwhere == 0) {
    if (m->reported == 0) {
      xpmsg(2, 128);
      m->reported = 1;
    }
    return HPDE_RC_HOSTWHERE;
  }
  // 4. The server drops the clause it holds; until the new one is accepted the member has none.
  if (m->rd.where != nullptr) {
    m->rd.where = nullptr;
    m->rd.whnone = 0;
    if ((rc = hpdewhsend(m)) != 0) return rc;
  }
  m->rd.whnone = 0;
  // 5. The clause's stored form.
  dt_blk_t *pieces = nullptr;
  int64_t clauselen = 0;
  if (where != nullptr) {
    if ((rc = dtwhpack(where, XM_POOL_PROCESS, &pieces)) != 0) return rc;
    clauselen = dtblklen(pieces);
  }
  // 6.
  if ((rc = takenames(m)) != 0) {
    dtblkfree(XM_POOL_PROCESS, pieces);
    return rc;
  }
  // 7. - 10.
  int64_t bodylen = 0;
  if ((rc = frame(m, pieces, clauselen, &bodylen)) != 0) return rc;
  int32_t result = 0;
  if ((rc = exchange(m, bodylen, true, &result)) != 0) return rc;
  // 11.
  m->rd.where = const_cast<wh_node_t *>(where);
  if (result == 1 || result == 2) return 0;
  if (result == 3) {
    m->rd.whnone = 1;
    return 0;
  }
  return HPDE_RC_HOSTWHERE;
}

hs_rc_t hpdewhsend(hpde_mem_t *m) {
  if (broken(m)) return disconnected();
  // The clause the server holds is dropped: the request carries no clause (the stored form is not kept
  // after it was sent), and the exclusion list the handle holds.
  int64_t bodylen = 0;
  hs_rc_t rc = frame(m, nullptr, 0, &bodylen);
  if (rc != 0) return rc;
  int32_t result = 0;
  return exchange(m, bodylen, false, &result);
}
