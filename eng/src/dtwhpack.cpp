// The stored WHERE form writer. Each node is its kind, its count and its operator word, then what its kind
// carries; operators are followed by their children. Texts go through the inbound character table; numbers
// are written as base-16 floating values (dtrbput) followed by the native 8 bytes, so that a reader on this
// platform may take the exact double.
#include "dtwhpack.h"

#include <cstring>

#include "datran.h"
#include "hsbigend.h"
#include "hsxltab.h"
#include "zfield.h"
#include "hslog.h"
#include "hsmem.h"
#include "whnode.h"

namespace {

constexpr size_t kBlkHead = offsetof(dt_blk_t, data);

struct wr_t {
  xm_pool_t *pool;
  dt_blk_t **end;
  hs_rc_t rc;

  unsigned char *room(int32_t n) {
    if (rc != 0) return nullptr;
    unsigned char *p = dtblkgetn(pool, end, n);
    if (p == nullptr) rc = HSTRACE(DT_RC_NOMEM);
    return p;
  }
  void word(int64_t v) {
    if (unsigned char *p = room(4)) dtibput(v, p, 4);
  }
  void text(const void *bytes, int32_t n) {
    if (n <= 0) return;
    if (unsigned char *p = room(n)) dtxlfrom(bytes, n, p);
  }
  void raw(const void *bytes, int32_t n) {
    if (n <= 0) return;
    if (unsigned char *p = room(n)) std::memcpy(p, bytes, static_cast<size_t>(n));
  }
};

hs_rc_t node(wr_t &w, const wh_node_t *n, int depth) {
  if (n == nullptr || depth > WH_MAXDEPTH) return HSTRACE(DT_RC_FAILED);
  int32_t kind = n->kind;
  if (kind == WH_LITC && (n->flags & 0x1) != 0) kind = 28;
  int32_t count = 0;
  if (kind == WH_LITC || kind == WH_LABL || kind == 28) {
    if (n->u.litc.len < 0 || (n->u.litc.len > 0 && n->u.litc.text == nullptr)) return HSTRACE(DT_RC_FAILED);
    count = n->u.litc.len + 1;
  } else if (kind >= WH_FIRSTOP) {
    count = n->u.op.count;
  }
  switch (kind) {
    case WH_NULL: case WH_STAR: case WH_USER: case WH_BYNM:
    case WH_NAME: case WH_FNAM: case WH_WNAM: case WH_ANAM: case WH_HNAM: case WH_XNAM:
    case WH_LITN: case WH_LITC: case WH_LABL: case 28: case WH_FMT: case WH_FUNC: case WH_SETN: case WH_SETC:
      break;
    default:
      // The tree's nodes of table references, join tags and sort objects carry none of the fields their
      // stored form needs; they and every other leaf kind are not stored.
      if (kind < WH_FIRSTOP) return HSTRACE(DT_RC_FAILED);
      break;
  }
  w.word(kind);
  w.word(count);
  w.word(n->vtype);
  switch (kind) {
    case WH_NAME: case WH_FNAM: case WH_WNAM: case WH_ANAM: case WH_HNAM: case WH_XNAM: {
      int32_t len = n->u.name.namelen;
      if (len < 0 || len > WH_NAMELEN) return HSTRACE(DT_RC_FAILED);
      w.word(len);
      w.text(n->u.name.name, len);
      if (kind == WH_NAME) {
        w.word(n->u.name.collen);
        w.word(n->u.name.offset);
        w.word(n->u.name.colnum);
      }
      break;
    }
    case WH_LITN: {
      unsigned char b[8] = {0};
      dtrbput(n->u.litn.value, b, 8);
      w.raw(b, 8);
      w.raw(&n->u.litn.value, 8);
      w.word(n->u.litn.dtmark);
      break;
    }
    case WH_LITC: case WH_LABL: case 28: {
      w.text(n->u.litc.text, n->u.litc.len);
      const unsigned char nul = 0;
      w.raw(&nul, 1);
      break;
    }
    case WH_FMT: {
      int32_t len = n->u.fmt.namelen;
      if (len < 0 || len > WH_NAMELEN) return HSTRACE(DT_RC_FAILED);
      w.word(len);
      w.text(n->u.fmt.name, len);
      w.word(n->u.fmt.width);
      w.word(n->u.fmt.decimals);
      break;
    }
    case WH_FUNC: {
      int32_t len = n->u.func.namelen;
      if (len < 0 || len > WH_NAMELEN) return HSTRACE(DT_RC_FAILED);
      w.word(len);
      w.text(n->u.func.name, len);
      break;
    }
    case WH_SETN: {
      const int32_t e = n->u.set.width, cnt = n->u.set.count;
      if (e < 1 || e > 8 || cnt < 0 || (cnt > 0 && n->u.set.list == nullptr)) return HSTRACE(DT_RC_FAILED);
      w.word(e);
      w.word(cnt);
      const auto *vals = static_cast<const double *>(n->u.set.list);
      for (int32_t i = 0; i < cnt; ++i) {
        unsigned char b[8] = {0};
        dtrbput(vals[i], b, e);
        w.raw(b, 8);
      }
      break;
    }
    case WH_SETC: {
      const int32_t e = n->u.set.width, cnt = n->u.set.count;
      if (e < 0 || cnt < 0 || (static_cast<int64_t>(e) * cnt > 0 && n->u.set.list == nullptr) ||
          static_cast<int64_t>(e) * cnt > INT32_MAX) {
        return HSTRACE(DT_RC_FAILED);
      }
      w.word(e);
      w.word(cnt);
      // The elements as they are, each a text with its NUL in a field of the element length.
      const auto *p = static_cast<const unsigned char *>(n->u.set.list);
      for (int32_t i = 0; i < cnt; ++i) w.raw(p + static_cast<size_t>(i) * static_cast<size_t>(e), e);
      break;
    }
    default:
      break;
  }
  if (w.rc != 0) return w.rc;
  if (kind >= WH_FIRSTOP) {
    for (int32_t i = 0; i < count; ++i) {
      hs_rc_t rc = node(w, whgetkid(n, i), depth + 1);
      if (rc != 0) return rc;
    }
  }
  return w.rc;
}

}  // namespace

unsigned char *dtblkgetn(xm_pool_t *pool, dt_blk_t **end, int32_t n) {
  if (end == nullptr || *end == nullptr || n < 0) return nullptr;
  dt_blk_t *b = *end;
  if (b->used + n <= DT_BLKDATA) {
    unsigned char *p = b->data + b->used;
    b->used += n;
    return p;
  }
  const size_t size = static_cast<size_t>(n > DT_BLKDATA ? n - DT_BLKDATA : 0) + sizeof(dt_blk_t);
  auto *nb = static_cast<dt_blk_t *>(xmalloc(pool, size, XM_ZERO));
  if (nb == nullptr) return nullptr;
  b->next = nb;
  *end = nb;
  nb->used = n;
  return nb->data;
}

unsigned char *dtblkget(xm_pool_t *pool, dt_blk_t **end) { return dtblkgetn(pool, end, 4); }

void dtblkfree(xm_pool_t *pool, dt_blk_t *head) {
  while (head != nullptr) {
    dt_blk_t *next = head->next;
    xmfree(pool, head, -1);
    head = next;
  }
}

int64_t dtblklen(const dt_blk_t *head) {
  int64_t n = 0;
  for (; head != nullptr; head = head->next) n += head->used;
  return n;
}

void dtblkcopy(const dt_blk_t *head, void *out) {
  auto *o = static_cast<unsigned char *>(out);
  for (; head != nullptr; head = head->next) {
    std::memcpy(o, head->data, static_cast<size_t>(head->used));
    o += head->used;
  }
}

hs_rc_t dtwhnode(const wh_node_t *n, xm_pool_t *pool, dt_blk_t **end) {
  wr_t w{pool, end, 0};
  return node(w, n, 0);
}

hs_rc_t dtwhpack(const wh_node_t *tree, xm_pool_t *pool, dt_blk_t **head) {
  static_assert(sizeof(dt_blk_t) == 512 && kBlkHead == 12, "a chain block is 512 bytes");
  if (head == nullptr) return HSTRACE(DT_RC_FAILED);
  *head = nullptr;
  auto *first = static_cast<dt_blk_t *>(xmalloc(pool, sizeof(dt_blk_t), XM_ZERO));
  if (first == nullptr) return HSTRACE(DT_RC_NOMEM);
  dt_blk_t *end = first;
  wr_t w{pool, &end, 0};
  unsigned char *lenword = w.room(4);
  w.text("0006", 5);
  w.text("SUNOS   ", 8);
  w.text("SUNOS   ", 8);
  hs_rc_t rc = w.rc;
  if (rc == 0) rc = node(w, tree, 0);
  if (rc == 0) {
    w.text("0006", 5);
    rc = w.rc;
  }
  if (rc != 0) {
    dtblkfree(pool, first);
    return rc;
  }
  dtibput(dtblklen(first) - 4, lenword, 4);
  *head = first;
  return 0;
}
