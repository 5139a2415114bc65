// Get and put plans (see xvplan.h) over the record transfer plans of xgtran.
#include "xvplan.h"

#include <cstdio>
#include <cstring>

#include "hsengvec.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsstr.h"
#include "hsutil.h"
#include "xgtran.h"
#include "xmkpool.h"
#include "xomrow.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

// Turns the column moves between a member's record and a statement's buffers into compiled
// routines. An init call allocates a plan and links it to the member, each add call hands one
// column to the xgtran transfer plan, and the end call compiles that into the move pointer which
// xgmove or xgmove2 runs per row. A put plan on a member being created also collects column
// descriptors, which xvpute defines through the engine and leaves with the member. xvputval needs
// no plan and stores one value directly.
constexpr uint32_t OPEN_OUTPUT = 0x2;
constexpr int32_t COLGROWTH = 10;

uint32_t open_mode(const xo_member_t *m) { return m->req != nullptr ? m->req->flags : m->openflags & ~0x400u; }
bool being_created(const xo_member_t *m) { return (open_mode(m) & OPEN_OUTPUT) != 0; }

bool null_member(const xo_member_t *m) {
  const xo_nameblk_t &nb = m->req != nullptr ? m->req->nb : m->nb;
  return nb.namelen == 6 && std::memcmp(nb.name, "_NULL_", 6) == 0;
}

// A length of 0 selects the buffer's natural size: a number (type 1) stored in 3 record bytes
// still gets 8 bytes in the buffer, while a text of 20 gets 20.
int32_t dflt(const xv_var_t *c, int32_t len) { return len != 0 ? len : c->flag[0] == 1 ? 8 : c->length; }

void duplicate_line(const xo_member_t *m, const xv_var_t *c) {
  char field[33];
  std::memset(field, ' ', 32);
  const size_t n = c->namelen > 0 ? static_cast<size_t>(c->namelen < 32 ? c->namelen : 32) : 0;
  if (c->name != nullptr) std::memcpy(field, c->name, n);
  field[32] = '\0';
  xpprintf("%s %Y", field, &m->nb);
}

hs_rc_t start(int32_t ncols, xg_plan_t **plan, int32_t *word) {
  return xgtrani(plan, ncols, 0, 1, 1, nullptr, word);
}

}  // namespace

// Both list heads are nulled after their loops, so a second call finds nothing to free. The
// descriptors a member adopted in xvpute live in the put plan's cols array, so its column table
// must not be read after this.
void xvplanfree(xo_member_t *m) {
  for (auto *g = static_cast<xv_getplan_t *>(m->getplans); g != nullptr;) {
    // The link is read before the node that holds it is freed.
    xv_getplan_t *next = g->next;
    xmfreeobj(g->plan);
    xmkfree(nullptr, g, -1);
    g = next;
  }
  m->getplans = nullptr;
  for (auto *p = static_cast<xv_putplan_t *>(m->putplans); p != nullptr;) {
    xv_putplan_t *next = p->next;
    xmfreeobj(p->plan);
    if (p->cols != nullptr) xmkfree(nullptr, p->cols, -1);
    xmkfree(nullptr, p, -1);
    p = next;
  }
  m->putplans = nullptr;
}

hs_rc_t xvgeti(xo_member_t *m, int32_t ncols, xv_getplan_t **out) {
  *out = nullptr;
  auto *g = static_cast<xv_getplan_t *>(xmkalloc(XMK_POOL_THREAD, sizeof(xv_getplan_t), XMK_ZERO));
  if (g == nullptr) return HSTRACE(XV_RC_NOMEM);
  if (const hs_rc_t rc = start(ncols, &g->plan, &g->word); rc != 0) {
    // The plan is not on the member's list yet, so xvplanfree would never reach it and it is freed
    // here.
    xmkfree(nullptr, g, -1);
    return rc;
  }
  g->member = m;
  g->next = static_cast<xv_getplan_t *>(m->getplans);
  m->getplans = g;
  m->planfree = xvplanfree;
  *out = g;
  return 0;
}

hs_rc_t xvgetd(xv_getplan_t *g, int32_t n, int64_t tgtoff, void *target, int32_t tgtlen) {
  void *found = nullptr;
  if (const hs_rc_t rc = xvname(g->member, n, &found); rc != 0) return rc;
  if (g->plan == nullptr) return HSTRACE(XG_RC_NOGEN);
  const auto *c = static_cast<const xv_var_t *>(found);
  // The source is null plus the column's offset because the record address is only supplied by
  // xgmove, on each call.
  const hs_rc_t rc =
      xgtrand(g->plan, c->flag[0], nullptr, c->offset, c->length, target, tgtoff, dflt(c, tgtlen));
  if (rc != 0) {
    if (rc != XG_RC_BADTYPE) xmfreeobj(g->plan);  // a bad type freed it
    // With the transfer plan gone, further xvgetd calls answer XG_RC_NOGEN and xvplanfree has no
    // stale pointer to free again.
    g->plan = nullptr;
  }
  return rc;
}

hs_rc_t xvgete(xv_getplan_t *g) {
  if (g->plan == nullptr) return 0;
  const hs_rc_t rc = xgtrane(g->plan);
  if (rc != 0) {
    g->plan = nullptr;  // freed by the failed compile
    return rc;
  }
  g->move = g->plan->qvgxgmove;
  return 0;
}

// Needs a plan that xvgete has compiled, since move stays null until then. The row pointer is read
// from the member on each call, so the plan follows the member's current record buffer.
hs_rc_t xgmove(xv_getplan_t *g, void *target) {
  g->move(static_cast<char *>(g->member->row), static_cast<char *>(target), 0, 0, 0);
  return 0;
}

hs_rc_t xvputi(xo_member_t *m, int32_t ncols, xv_putplan_t **out) {
  *out = nullptr;
  // No plan is allocated or linked for such a member. The other put routines compare against the
  // marker before they touch the plan, because it is not a real address.
  if (null_member(m)) {
    *out = XV_PUTDUMMY;
    return 0;
  }
  auto *p = static_cast<xv_putplan_t *>(xmkalloc(XMK_POOL_THREAD, sizeof(xv_putplan_t), XMK_ZERO));
  if (p == nullptr) return HSTRACE(XV_RC_NOMEM);
  if (const hs_rc_t rc = start(ncols, &p->plan, &p->word); rc != 0) {
    xmkfree(nullptr, p, -1);
    return rc;
  }
  p->member = m;
  p->next = static_cast<xv_putplan_t *>(m->putplans);
  m->putplans = p;
  m->planfree = xvplanfree;
  *out = p;
  return 0;
}

hs_rc_t xvputd(xv_putplan_t *p, const xv_var_t *column, int64_t srcoff, const void *source, int32_t srclen) {
  if (p == XV_PUTDUMMY) return 0;
  if (p->plan == nullptr) return HSTRACE(XG_RC_NOGEN);
  xo_member_t *m = p->member;
  const xv_var_t *c = column;
  // Only a member being created collects columns; for an existing one the caller's descriptor is
  // used as it stands, with its own record offset.
  if (being_created(m)) {
    for (int32_t i = 0; i < p->count; ++i) {
      const xv_var_t &k = p->cols[i];
      if (k.namelen == column->namelen && k.name != nullptr && column->name != nullptr &&
          zbcmpi(k.name, k.namelen, column->name, column->namelen) == 0) {
        duplicate_line(m, column);
        // Returned before anything is added, so the plan stays usable and the caller may go on
        // with other columns.
        return XV_RC_DUPCOL;
      }
    }
    // Capacity goes 0, 10, 20 and so on. Growing may move the array, which is why pointers to its
    // elements are taken only in xvpute, once all columns are in.
    if (p->count == p->capacity) {
      const int32_t cap = p->capacity + COLGROWTH;
      void *grown = xmkrealloc(XMK_POOL_THREAD, p->cols != nullptr ? p->cols : XMK_EMPTY,
                               static_cast<int64_t>(p->capacity) * static_cast<int64_t>(sizeof(xv_var_t)),
                               static_cast<size_t>(cap) * sizeof(xv_var_t), 0);
      if (grown == nullptr) return HSTRACE(XV_RC_NOMEM);
      p->cols = static_cast<xv_var_t *>(grown);
      p->capacity = cap;
    }
    xv_var_t &d = p->cols[p->count++];
    d = *column;
    // The count has already been raised, so positions start at 1. Offsets are packed without gaps:
    // lengths 8 and 20 give offsets 0 and 8 and leave nextoffset at 28.
    d.pos = p->count;
    d.offset = p->nextoffset;
    p->nextoffset += d.length;
    std::memcpy(d.tag, "NAME", 4);
    d.flag[1] = 0;
    // From here on the collected copy is used, since it carries the offset just assigned and the
    // caller's descriptor does not.
    c = &d;
  }
  const hs_rc_t rc =
      xgtrand(p->plan, c->flag[0], source, srcoff, dflt(c, srclen), nullptr, c->offset, c->length);
  if (rc != 0) {
    if (rc != XG_RC_BADTYPE) xmfreeobj(p->plan);
    p->plan = nullptr;
  }
  return rc;
}

hs_rc_t xvpute(xv_putplan_t *p) {
  if (p == XV_PUTDUMMY || p->plan == nullptr) return 0;
  if (const hs_rc_t rc = xgtrane(p->plan); rc != 0) {
    p->plan = nullptr;
    return rc;
  }
  p->move = p->plan->qvgxgmove;
  xo_member_t *m = p->member;
  // The count is above 0 only for a member being created, so an existing member keeps its column
  // table.
  if (p->count > 0) {
    // From the member's own pool: the member frees its descriptor pointer table there when it closes.
    auto **ptrs = static_cast<void **>(xmalloc(m->pool, static_cast<size_t>(p->count) * sizeof(void *), XM_ZERO));
    if (ptrs == nullptr) return HSTRACE(XV_RC_NOMEM);
    for (int32_t i = 0; i < p->count; ++i) ptrs[i] = &p->cols[i];
    int64_t reclen = p->nextoffset;
    auto define = hpde_slot<hs_rc_t (*)(void *, void **, int32_t, int64_t *)>(m->vector, 31);
    const hs_rc_t rc = define != nullptr ? define(m->memh, ptrs, p->count, &reclen) : HSTRACE(XO_RC_NOOP);
    // Only a negative status is a failure; a positive one lets the member take over the
    // descriptors.
    if (rc < 0) {
      xmfree(m->pool, ptrs, static_cast<int64_t>(p->count) * 8);
      return rc;
    }
    // The old table is released with the old column count, so this has to come before colptr and
    // ncols are replaced.
    if (m->colptr != nullptr) xmfree(m->pool, m->colptr, static_cast<int64_t>(m->ncols) * 8);
    // The member adopts the descriptors: its column table is now the collected columns, which stay in the
    // plan's array (freed with the plan, that is with the member).
    m->colptr = ptrs;
    m->ncols = p->count;
  }
  // Comes after the column definition, so that a new member already has its columns when its
  // record buffer is readied.
  if ((m->status & XO_RECREADY) == 0) {
    const hs_rc_t rc = xorecbuf(m);
    if (rc < 0) return rc;
  }
  return 0;
}

hs_rc_t xgmove2(xv_putplan_t *p, const void *source) {
  if (p == XV_PUTDUMMY) return 0;
  p->move(const_cast<char *>(static_cast<const char *>(source)), static_cast<char *>(p->member->row), 0, 0, 0);
  return 0;
}

hs_rc_t xvputval(xo_member_t *m, int32_t n, const void *value, int32_t length) {
  if (null_member(m)) return 0;
  void *found = nullptr;
  if (const hs_rc_t rc = xvname(m, n, &found); rc != 0) return rc;
  const auto *c = static_cast<const xv_var_t *>(found);
  auto *row = static_cast<unsigned char *>(m->row);
  if (row == nullptr) return HSTRACE(XV_RC_BADARG);
  unsigned char *at = row + c->offset;
  // Equal lengths are copied byte for byte whatever the type, so an 8-byte number going into an
  // 8-byte column skips the conversion below.
  if (length == c->length) {
    std::memcpy(at, value, static_cast<size_t>(length));
  } else if (c->flag[0] != 1) {
    hsstrncpy(static_cast<const char *>(value), length, reinterpret_cast<char *>(at), c->length);
  } else {
    // The value is widened to a double and then cut to the column's length, for example 8 bytes
    // given for a 4-byte number column.
    double d = 0;
    if (hsnumexp(value, length, &d) != 0 || hsnumtrunc(d, at, c->length) != 0) return HSTRACE(XV_RC_BADARG);
  }
  return 0;
}
