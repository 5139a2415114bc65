// Member positioning and row changes for the SQL layers (see xomrow.h): every operation ends in one numbered
// operation of the member's engine; a slot the engine leaves empty answers XO_RC_NOOP without a call.
#include "xomrow.h"

#include <cctype>
#include <cstring>

#include "hslog.h"
#include "xvcol.h"

namespace {

constexpr hs_rc_t RC_NOMEMBER = hs_rc(0x8004000C);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t RC_REPORTED = hs_rc(0x80010005);
constexpr hs_rc_t RC_MODE = hs_rc(0x80040028);
constexpr hs_rc_t RC_NOROW = hs_rc(0x8004002E);
constexpr hs_rc_t RC_ATEOD = hs_rc(0x8004002C);
constexpr hs_rc_t RC_POSCODE = hs_rc(0x8004002B);
constexpr hs_rc_t RC_NOREAD = hs_rc(0x8004002D);
constexpr hs_rc_t RC_INPUTROW = hs_rc(0x80040010);
constexpr hs_rc_t RC_EOD = hs_rc(0x00010001);

// The engine routine of slot n with argument list F, null when the engine leaves it empty.
template <typename F>
F op(const xo_member_t *m, int n) {
  return hpde_slot<F>(m->vector, n);
}

unsigned char capbyte(const xo_member_t *m, int i) { return m->caps != nullptr ? m->caps[i] : 0; }

// The mode the member was opened with (the handle's own copy of the request; the handle adds 0x400).
uint32_t open_mode(const xo_member_t *m) { return m->req != nullptr ? m->req->flags : m->openflags & ~0x400u; }

// The missing value of a numeric column as it lies in memory.
constexpr unsigned char kMissing[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0xD1, 0xFF, 0xFF};

hs_rc_t reclen_op(xo_member_t *m) {
  auto f = op<hs_rc_t (*)(void *, int64_t *)>(m, 28);
  if (f == nullptr) return XO_RC_NOOP;
  int64_t n = 0;
  hs_rc_t rc = f(m->memh, &n);
  if (rc == 0) m->reclen = static_cast<int32_t>(n);
  return rc;
}

// The refusals shared by update and delete.
hs_rc_t change_refusal(const xo_member_t *m) {
  if (m == nullptr) return RC_NOMEMBER;
  if ((m->openflags & 0x4008) == 0) return RC_MODE;
  if (m->counter == 0) return RC_NOROW;
  if (m->status & XO_EOD) return RC_ATEOD;
  return 0;
}

// Readies the record buffer of a member not opened for output (xorecbuf's second half).
hs_rc_t ready_input(xo_member_t *m) {
  hs_rc_t rc = reclen_op(m);
  void *engbuf = nullptr;
  if (rc == 0) {
    auto info = op<hpde_meminfo_fn>(m, HPDE_MEMINFO);
    rc = info != nullptr ? info(m->memh, 44, &engbuf) : XO_RC_NOOP;
  }
  if (rc == 0 && engbuf == nullptr && (m->openflags & 0x4008) && m->reclen > 0) {
    size_t want = static_cast<size_t>(m->reclen);
    if (m->buffer == nullptr || m->bufsize != want) {
      if (m->buffer != nullptr) xmfree(m->pool, m->buffer, static_cast<int64_t>(m->bufsize));
      m->buffer = xmalloc(m->pool, want, XM_ZERO);
      m->bufsize = m->buffer != nullptr ? want : 0;
      if (m->buffer == nullptr) return HSTRACE(RC_NOMEM);
    }
    engbuf = m->buffer;
  }
  if (rc != 0) return rc;
  m->row = engbuf;
  return xcrewind(m);
}

}  // namespace

// The open-mode bits of a member's flags: input 0x1, output 0x2, update 0x4008, utility 0xC008.
constexpr uint32_t kModeBits = 0xC00Bu;

hs_rc_t xoreopen(xo_member_t *m, uint32_t mode) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  if (mode & 0x2) return HSTRACE(RC_REPORTED);
  auto f = op<hs_rc_t (*)(void *, uint32_t)>(m, 20);
  if (f == nullptr) return XO_RC_NOOP;
  hs_rc_t rc = f(m->memh, mode);
  const bool wasoutput = (m->openflags & 0x2) != 0;
  // The member is now open in the new mode (input, update or utility): its row changes are allowed or
  // refused by that mode, not by the one it was first opened in.
  if (rc == 0 && (mode & kModeBits) != 0) {
    m->openflags = (m->openflags & ~kModeBits) | (mode & kModeBits);
    if (m->req != nullptr) m->req->flags = (m->req->flags & ~kModeBits) | (mode & kModeBits);
  }
  if (rc != 0 || !wasoutput) return rc;
  // A member opened for output gets its column name table anew from the descriptors.
  if (m->ncols > 0 && m->colptr != nullptr) {
    auto *t = static_cast<xo_colent_t *>(xmalloc(m->pool, static_cast<size_t>(m->ncols) * sizeof(xo_colent_t), XM_ZERO));
    if (t == nullptr) {
      rc = HSTRACE(RC_NOMEM);
    } else {
      // Each entry from the column's descriptor: its name, offset, type and the low byte of its length.
      for (int32_t i = 0; i < m->ncols; i++) {
        std::memset(t[i].name, ' ', sizeof t[i].name);
        if (const auto *d = static_cast<const xv_var_t *>(m->colptr[i]); d != nullptr) {
          if (d->name != nullptr && d->namelen > 0)
            std::memcpy(t[i].name, d->name, static_cast<size_t>(d->namelen < 32 ? d->namelen : 32));
          t[i].offset = d->offset;
          t[i].type = d->flag[0];
          t[i].length = static_cast<unsigned char>(d->length & 0xFF);
        }
      }
      if (m->coldesc != nullptr) xmfree(m->pool, m->coldesc, static_cast<int64_t>(m->ncols) * 48);
      m->coldesc = t;
    }
  }
  m->status |= XO_RECREADY;
  return rc;
}

hs_rc_t xoseek(xo_member_t *m, hpde_req_t *pos) {
  if (m == nullptr) return 0;
  unsigned char c = static_cast<unsigned char>(pos->letter);
  // 1. Backward positions need a member opened to read backwards (the open request's own mode).
  const uint32_t mode = open_mode(m);
  if (c == 'l' || c == 'p') {
    if (!((mode & 0x600) || ((mode & 0x100) && (capbyte(m, 8) & 0x40)))) return HSTRACE(RC_POSCODE);
  }
  // 2.
  m->status &= ~XO_FLAG40;
  m->reqkind = (c == 'c' || c == 'd' || c == 'n') ? 'n' : (c == 'l' || c == 'p') ? 'p' : 0;
  // 3. A key becomes a position record in the member's position buffer.
  if (c == '@' && !(capbyte(m, 8) & 0x20)) {
    auto f = op<hs_rc_t (*)(void *, int32_t, void *)>(m, 45);
    if (f == nullptr) return XO_RC_NOOP;
    auto *buf = reinterpret_cast<hpde_req_t *>(m->rowbuf);
    hs_rc_t rc = f(m->memh, static_cast<int32_t>(pos->value), buf);
    if (rc < 0) return rc;
    pos = buf;
    c = static_cast<unsigned char>(pos->letter);
  }
  // 4.
  if (!std::isalnum(c)) {
    if (c == '*') {
      pos->letter = '\0';
      c = 0;
    } else if (c != 0 && !(mode & 0x400)) {
      return HSTRACE(RC_POSCODE);
    }
  }
  // 5. Under a WHERE clause a request record is kept for the next read.
  if (m->where != nullptr && c == 0) {
    if (reinterpret_cast<char *>(pos) != m->rowbuf) std::memcpy(m->rowbuf, pos, sizeof *pos);
    m->pending = reinterpret_cast<hpde_req_t *>(m->rowbuf);
    m->cur = &m->setB;
    return 0;
  }
  // 6. The rewind.
  if (c == 'd') {
    hs_rc_t rc = 0;
    if ((m->status & XO_RECREADY) && m->counter != m->start - 1) {
      rc = xcrewind(m);
      m->counter = m->start - 1;
      if (rc != 0) {
        auto info = op<hpde_meminfo_fn>(m, HPDE_MEMINFO);
        int64_t rows = -1;
        if (info != nullptr && info(m->memh, 2, &rows) == 0 && rows == 0) rc = HSTRACE(RC_NOREAD);
      }
    }
    m->cur = &m->setB;
    return rc;
  }
  // 7.
  return m->setA.setreq != nullptr ? m->setA.setreq(m->memh, pos) : XO_RC_NOOP;
}

hs_rc_t xoseek2(xo_member_t *m) {
  hpde_req_t rewind{};
  rewind.letter = 'd';
  return xoseek(m, &rewind);
}

hs_rc_t xoupdate(xo_member_t *m, const void *row) {
  hs_rc_t rc = change_refusal(m);
  if (rc != 0) return HSTRACE(rc);
  if (row != nullptr && row != m->row && m->row != nullptr && m->reclen > 0)
    std::memcpy(m->row, row, static_cast<size_t>(m->reclen));
  auto f = op<hs_rc_t (*)(void *, const void *)>(m, 41);
  if (f == nullptr) return XO_RC_NOOP;
  rc = f(m->memh, m->row);
  if (rc >= 0) m->updates++;
  return rc;
}

hs_rc_t xodelete(xo_member_t *m) {
  hs_rc_t rc = change_refusal(m);
  if (rc != 0) return HSTRACE(rc);
  auto f = op<hs_rc_t (*)(void *)>(m, 42);
  rc = f != nullptr ? f(m->memh) : XO_RC_NOOP;
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) != 0x1000B) {
    if (rc >= 0) m->deletes++;
    return rc;
  }
  // No delete in this engine: the row becomes missing values and is rewritten.
  if ((rc = xonullrow(m, m->row)) < 0) return rc;
  if ((rc = change_refusal(m)) != 0) return HSTRACE(rc);
  auto upd = op<hs_rc_t (*)(void *, const void *)>(m, 41);
  if (upd == nullptr) return XO_RC_NOOP;
  rc = upd(m->memh, m->row);
  if (rc >= 0) m->updates++;
  return rc;
}

hs_rc_t xoorder(xo_member_t *m, int32_t flags, int32_t n, const int32_t *keys, int32_t *applied) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, int32_t, int32_t, const int32_t *, int32_t *)>(m, 52);
  return f != nullptr ? f(m->memh, flags, n, keys, applied) : XO_RC_NOOP;
}

hs_rc_t xowhmode(xo_member_t *m, int32_t mode) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, int32_t)>(m, 118);
  return f != nullptr ? f(m->memh, mode) : XO_RC_NOOP;
}

hs_rc_t xoeng116(xo_member_t *m, const void *p1, const void *p2, const void *p3, const void *p4,
                 const void *where, const void *tree) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, const void *, const void *, const void *, const void *, const void *,
                          const void *)>(m, 116);
  if (f == nullptr) return XO_RC_NOOP;
  hs_rc_t rc = f(m->memh, p1, p2, p3, p4, where, tree);
  return rc == RC_EOD ? 0 : rc;
}

hs_rc_t xoeng117(xo_member_t *m, void **row) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, void **)>(m, 117);
  return f != nullptr ? f(m->memh, row) : XO_RC_NOOP;
}

bool xohasop(const xo_member_t *m, int n) { return m != nullptr && op<void *>(m, n) != nullptr; }

hs_rc_t xoeng120(xo_member_t *m, int64_t count, const int32_t *columns) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, int64_t, const int32_t *, void **, void **)>(m, 120);
  return f != nullptr ? f(m->memh, count, columns, m->colptr, &m->coldesc) : XO_RC_NOOP;
}

hs_rc_t xoeng29(xo_member_t *m, int32_t value) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, int32_t)>(m, 29);
  return f != nullptr ? f(m->memh, value) : XO_RC_NOOP;
}

hs_rc_t xoeng43(xo_member_t *m, void *note) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, void *)>(m, 43);
  return f != nullptr ? f(m->memh, note) : XO_RC_NOOP;
}

hs_rc_t xoeng45(xo_member_t *m, int32_t value, void *note) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, int32_t, void *)>(m, 45);
  return f != nullptr ? f(m->memh, value, note) : XO_RC_NOOP;
}

hs_rc_t xoeng46(xo_member_t *m, const void *note, int64_t *rowid) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  auto f = op<hs_rc_t (*)(void *, const void *, int64_t *)>(m, 46);
  return f != nullptr ? f(m->memh, note, rowid) : XO_RC_NOOP;
}

hs_rc_t xonvar(xo_member_t *m, int32_t *count) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  hs_rc_t rc = 0;
  if (auto f = op<hs_rc_t (*)(void *)>(m, 30)) rc = f(m->memh);
  *count = m->ncols;
  return rc;
}

hs_rc_t xoeng37(xo_member_t *m) {
  if (m == nullptr || !(m->openflags & 0x2) || (m->status & XO_OUTSTARTED)) return 0;
  m->status |= XO_OUTSTARTED;
  auto f = op<hpde_load_fn>(m, HPDE_LOAD);
  hs_rc_t rc = f != nullptr ? f(m->memh, &m->row) : XO_RC_NOOP;
  if (rc < 0) {
    m->uservalue = rc;
    return rc;
  }
  return 0;
}

hs_rc_t xorecbuf(xo_member_t *m) {
  if (m == nullptr || (m->status & XO_RECREADY)) return 0;
  m->status |= XO_RECREADY;
  if (m->openflags & 0x2) return xoeng37(m);
  return ready_input(m);
}

hs_rc_t xonullrow(xo_member_t *m, void *row) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  const xo_nameblk_t &nb = m->req != nullptr ? m->req->nb : m->nb;
  if (nb.namelen == 6 && std::memcmp(nb.name, "_NULL_", 6) == 0) return 0;
  const uint32_t mode = open_mode(m);
  if (mode & 0x2) {
    hs_rc_t rc = xoeng37(m);
    if (rc < 0) return rc;
  }
  if ((mode & 0x1) && row == nullptr) return HSTRACE(RC_INPUTROW);
  if ((m->openflags & 0x4008) && m->row == nullptr && !(m->status & XO_RECREADY)) {
    m->status |= XO_RECREADY;
    hs_rc_t rc = ready_input(m);
    if (rc < 0) return rc;
  }
  auto *out = static_cast<unsigned char *>(row != nullptr ? row : m->row);
  if (out == nullptr) return HSTRACE(RC_NOROW);
  const int64_t reclen = m->reclen;
  auto fill = [out, reclen](int64_t offset, int32_t length, unsigned char type) {
    // A column that does not lie inside the record is left alone.
    if (offset < 0 || (reclen > 0 && offset + length > reclen)) return;
    if (type == 1) {
      std::memcpy(out + offset, kMissing, static_cast<size_t>(length < 8 ? length : 8));
    } else {
      std::memset(out + offset, ' ', static_cast<size_t>(length));
    }
  };
  if (m->coldesc != nullptr) {
    const auto *t = static_cast<const xo_colent_t *>(m->coldesc);
    for (int32_t i = 0; i < m->ncols; i++)
      if (t[i].length != 0) fill(t[i].offset, t[i].length, t[i].type);
  }
  return 0;
}
