// Column lookup and column description changes of the SQL layers (see xvcol.h).
#include "xvcol.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hpcie.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsutil.h"
#include "xomrow.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

constexpr hs_rc_t RC_NOMEMBER = hs_rc(0x8004000C);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t RC_NOROW = hs_rc(0x8004002E);
constexpr uint32_t OPEN_OUTPUT = 0x2, OPEN_UTILITY = 0x8000;

uint32_t open_mode(const xo_member_t *m) { return m->req != nullptr ? m->req->flags : m->openflags & ~0x400u; }

template <typename F>
F op(const xo_member_t *m, int slot) {
  return hpde_slot<F>(m->vector, slot);
}

// A 32-character field and the member's identification as one line.
void missing_line(const xo_member_t *m, const char *text, size_t length) {
  char field[33];
  std::memset(field, ' ', 32);
  std::memcpy(field, text, length < 32 ? length : 32);
  field[32] = '\0';
  xpprintf("%s %Y", field, &m->nb);
}

const xo_colent_t *table(const xo_member_t *m) { return static_cast<const xo_colent_t *>(m->coldesc); }

xv_var_t *descriptor(const xo_member_t *m, int32_t i) {
  return m->colptr != nullptr ? static_cast<xv_var_t *>(m->colptr[i]) : nullptr;
}

bool named(const xv_var_t *d) { return d->name != nullptr && d->namelen > 0; }

// A descriptor met without a name gets what the SQL layers read of it: the display width (a numeric
// column's format width when it has one, a character column's length) and its column number.
void complete(xv_var_t *d, int32_t position) {
  if (d->flag[0] == 1) {
    if (d->aw[0] != 0) d->dispwidth = d->aw[0];
  } else {
    d->dispwidth = static_cast<int16_t>(d->length);
  }
  if (d->pos == 0) d->pos = position;
}

// The index of the name table entry of that name (blank padded, letter case ignored), or -1.
int32_t lookup(const xo_member_t *m, const char *name, int32_t length) {
  const xo_colent_t *t = table(m);
  for (int32_t i = 0; t != nullptr && i < m->ncols; i++)
    if (zbcmpi(name, length, t[i].name, 32) == 0) return i;
  return -1;
}

// An index name and a column name alike: blank padded over the index name field, letter case ignored.
bool same_index_name(const hpde_index_t *ix, const char *name, int32_t length) {
  return zbcmpi(ix->name, static_cast<int32_t>(sizeof ix->name), name, length) == 0;
}

}  // namespace

hs_rc_t xvname(xo_member_t *m, int32_t n, void **descriptor) {
  *descriptor = nullptr;
  if (m == nullptr) return HSTRACE(XV_RC_NOCOL);
  if (n >= 1 && n <= m->ncols && m->colptr != nullptr && m->colptr[n - 1] != nullptr) {
    *descriptor = m->colptr[n - 1];
    return 0;
  }
  char text[16];
  int len = std::snprintf(text, sizeof text, "$%d", n);
  missing_line(m, text, static_cast<size_t>(len));
  return HSTRACE(XV_RC_NOCOL);
}

hs_rc_t xvfind(xo_member_t *m, const char *name, int32_t length, int32_t *number) {
  *number = 0;
  if (m == nullptr) return XV_RC_NOCOL;
  if (open_mode(m) & OPEN_OUTPUT) {
    // A member being created: its columns are the ones its put plans collected, oldest plan first.
    int32_t nplans = 0;
    for (auto *p = static_cast<xv_putplan_t *>(m->putplans); p != nullptr; p = p->next) ++nplans;
    int32_t position = 0;
    for (int32_t k = nplans - 1; k >= 0; --k) {
      auto *p = static_cast<xv_putplan_t *>(m->putplans);
      for (int32_t j = 0; j < k; ++j) p = p->next;
      for (int32_t i = 0; i < p->count; ++i) {
        ++position;
        const xv_var_t &c = p->cols[i];
        if (c.name != nullptr && zbcmpi(name, length, c.name, c.namelen) == 0) {
          *number = position;
          return 0;
        }
      }
    }
  } else if (const int32_t i = lookup(m, name, length); i >= 0) {
    if (xv_var_t *d = descriptor(m, i); d != nullptr && !named(d)) complete(d, i + 1);
    *number = i + 1;
    return 0;
  }
  missing_line(m, name, length > 0 ? static_cast<size_t>(length) : 0);
  return HSTRACE(XV_RC_NOCOL);
}

hs_rc_t xvfindn(xo_member_t *m, const char *name, int32_t length, int32_t *number, xo_colent_t **entry) {
  *number = 0;
  *entry = nullptr;
  if (m == nullptr) return XV_RC_NOCOL;
  if (open_mode(m) & OPEN_OUTPUT) return HSTRACE(XV_RC_OUTPUT);
  const int32_t i = lookup(m, name, length);
  if (i < 0) {
    missing_line(m, name, length > 0 ? static_cast<size_t>(length) : 0);
    return HSTRACE(XV_RC_NOCOL);
  }
  auto *e = const_cast<xo_colent_t *>(table(m) + i);
  xv_var_t *d = descriptor(m, i);
  *number = i + 1;
  *entry = e;
  if ((m->status & XO_RECREADY) || (d != nullptr && named(d) && e->length != 0)) return 0;
  if (d == nullptr) {
    // The engine supplies the missing descriptor into the member's pointer table.
    auto supply = op<hs_rc_t (*)(void *, int32_t, void **)>(m, 27);
    if (supply == nullptr) return XO_RC_NOOP;
    void *made = nullptr;
    const hs_rc_t rc = supply(m->memh, i + 1, m->colptr != nullptr ? &m->colptr[i] : &made);
    if (rc != 0) return rc;
    d = descriptor(m, i);
  }
  if (d != nullptr) complete(d, i + 1);
  return 0;
}

hs_rc_t xvclear(xv_var_t *d) {
  std::memset(static_cast<void *>(d), 0, sizeof *d);
  std::memcpy(d->tag, "NAME", 4);
  std::memset(d->desc, ' ', sizeof d->desc);
  std::memset(d->raw, ' ', sizeof d->raw);
  return 0;
}

hs_rc_t xvupdate(xo_member_t *m, int32_t n, const xv_var_t *nv) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  if (!(open_mode(m) & OPEN_UTILITY)) return HSTRACE(XV_RC_MODE);
  void *found = nullptr;
  if (const hs_rc_t rc = xvname(m, n, &found); rc != 0) return rc;
  auto *d = static_cast<xv_var_t *>(found);
  if (nv != d) {
    // The label buffer holds at most its capacity: a longer label is cut.
    int32_t L = nv->labellen < 0 || nv->label == nullptr ? 0 : nv->labellen;
    if (L > XV_LABELCAP) L = XV_LABELCAP;
    if (d->label == nullptr && L > 0) d->label = static_cast<char *>(xmalloc(m->pool, XV_LABELCAP, XM_ZERO));
    if (d->label == nullptr) return HSTRACE(RC_NOMEM);
    if (L > 0) std::memmove(d->label, nv->label, static_cast<size_t>(L));
    d->labellen = static_cast<int16_t>(L);
    std::memcpy(d->desc, nv->desc, sizeof d->desc);
    std::memcpy(d->raw, nv->raw, sizeof d->raw);
    std::memcpy(d->aw, nv->aw, sizeof d->aw);
    d->flag[3] = nv->flag[3];
  }
  // The name changes only in its spelling: same length, other bytes (a column met by a match that ignored
  // letter case). Any other new name leaves the name as it is.
  auto *t = const_cast<xo_colent_t *>(table(m));
  if (t != nullptr && nv->name != nullptr) {
    xo_colent_t &e = t[n - 1];
    const int32_t oldlen = zlentrim(e.name, 32);
    const int32_t newlen = nv->namelen;
    if (newlen == oldlen && newlen > 0 && std::memcmp(nv->name, e.name, static_cast<size_t>(newlen)) != 0) {
      char newname[32];
      std::memcpy(newname, nv->name, static_cast<size_t>(newlen));
      for (int32_t i = 0; i < m->ncols; ++i)
        if (zlentrim(t[i].name, 32) == newlen && std::memcmp(t[i].name, newname, static_cast<size_t>(newlen)) == 0)
          return HSTRACE(XV_RC_NAMEUSED);
      // Index names are compared whole (blank padded, letter case ignored): an index named after a column
      // has the column's full name, not its first eight characters.
      hpde_index_t *simple = nullptr;
      auto list = op<hs_rc_t (*)(void *, hpde_index_t **)>(m, 65);
      hpde_index_t *first = nullptr;
      if (list != nullptr && list(m->memh, &first) == 0) {
        for (hpde_index_t *ix = first; ix != nullptr; ix = ix->nextix()) {
          if (ix->ncols > 1) {
            if (same_index_name(ix, newname, newlen)) return HSTRACE(XV_RC_COMPOSITE);
          } else if (same_index_name(ix, e.name, oldlen)) {
            simple = ix;
          }
        }
      }
      auto *text = static_cast<char *>(xmalloc(m->pool, static_cast<size_t>(newlen), 0));
      if (text == nullptr) return HSTRACE(RC_NOMEM);
      std::memcpy(text, newname, static_cast<size_t>(newlen));
      std::memset(e.name, ' ', sizeof e.name);
      std::memcpy(e.name, newname, static_cast<size_t>(newlen));
      d->name = text;
      d->namelen = static_cast<int16_t>(newlen);
      if (simple != nullptr) {
        std::memset(simple->name, ' ', sizeof simple->name);
        std::memcpy(simple->name, newname, static_cast<size_t>(newlen));
        simple->namelen = static_cast<int16_t>(newlen);
      }
    }
  }
  auto modify = op<hs_rc_t (*)(void *, const xv_var_t *)>(m, 33);
  return modify != nullptr ? modify(m->memh, d) : XO_RC_NOOP;
}

hs_rc_t xvputnull(xo_member_t *m, int32_t n, const void *value, int32_t length) {
  if (m == nullptr) return HSTRACE(RC_NOMEMBER);
  if (length < 0 && length != XV_NUMVALUE) return HSTRACE(XV_RC_BADARG);
  void *found = nullptr;
  if (const hs_rc_t rc = xvname(m, n, &found); rc != 0) return rc;
  const auto *d = static_cast<const xv_var_t *>(found);
  // The row being built: a member being created has its row once its load has begun.
  if (m->row == nullptr) {
    if (const hs_rc_t rc = xorecbuf(m); rc < 0) return rc;
  }
  auto *row = static_cast<unsigned char *>(m->row);
  if (row == nullptr) return HSTRACE(RC_NOROW);
  const int64_t off = d->offset;
  const int32_t L = d->length;
  if (off < 0 || L <= 0 || (m->reclen > 0 && off + L > m->reclen)) return HSTRACE(XV_RC_NOCOL);
  unsigned char *to = row + off;
  const bool numvalue = length == XV_NUMVALUE;
  if (d->flag[0] == 1) {
    double v;
    if (numvalue) {
      std::memcpy(&v, value, 8);
    } else {
      // A text becomes the number it reads as; blanks or anything else are a missing value.
      char buf[64];
      const auto *p = static_cast<const char *>(value);
      int32_t a = 0, b = value != nullptr ? length : 0;
      while (a < b && p[a] == ' ') ++a;
      while (b > a && p[b - 1] == ' ') --b;
      bool ok = b > a && b - a < static_cast<int32_t>(sizeof buf);
      if (ok) {
        std::memcpy(buf, p + a, static_cast<size_t>(b - a));
        buf[b - a] = '\0';
        char *end = nullptr;
        v = std::strtod(buf, &end);
        ok = end == buf + (b - a) && std::isfinite(v);
      }
      if (!ok) v = hsmissval('.');
    }
    // A numeric column narrower than 8 bytes keeps the double's high-order bytes, as the tables store them.
    if (L >= 8) {
      std::memcpy(to, &v, 8);
      if (L > 8) std::memset(to + 8, 0, static_cast<size_t>(L - 8));
    } else {
      hsnumtrunc(v, to, L);
    }
    return 0;
  }
  std::memset(to, ' ', static_cast<size_t>(L));
  if (numvalue) {
    double v;
    std::memcpy(&v, value, 8);
    // A missing value leaves the column blank.
    if (!hsismiss(v) && !std::isnan(v)) {
      // The most digits that fit; a number no form of which fits shows as asterisks.
      char buf[40];
      int k = 0;
      for (int digits = 15; digits >= 1; --digits) {
        k = std::snprintf(buf, sizeof buf, "%.*g", digits, v);
        if (k > 0 && k <= L) break;
      }
      if (k > 0 && k <= L) {
        std::memcpy(to, buf, static_cast<size_t>(k));
      } else {
        std::memset(to, '*', static_cast<size_t>(L));
      }
    }
    return 0;
  }
  if (value != nullptr && length > 0) std::memcpy(to, value, static_cast<size_t>(length < L ? length : L));
  return 0;
}
