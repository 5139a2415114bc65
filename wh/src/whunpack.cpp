// The stored-tree reader. Integers are big-endian; names and texts pass through the outbound character table;
// numbers are base-16 doubles with the writer's native double beside them, taken only when the writer ran on
// this platform. Every read is checked against the stream's length and the tree's depth is bounded, so a
// damaged stream ends with a status and no tree.
#include "whunpack.h"

#include <cstring>

#include "hsbigend.h"
#include "hsxltab.h"
#include "zfield.h"
#include "hsenc64.h"
#include "hslog.h"
#include "hsmem.h"
#include "wheval.h"
#include "zbtext.h"

namespace {

struct cur_t {
  const uint8_t *base;
  size_t len;
  size_t pos;
  bool has(size_t n) const { return pos <= len && n <= len - pos; }
};

hs_rc_t bad() { return HSTRACE(WH_RC_BADKIND); }

hs_rc_t rd32(cur_t &c, int32_t *out) {
  if (!c.has(4)) return bad();
  *out = static_cast<int32_t>(dtibget(c.base + c.pos, 4));
  c.pos += 4;
  return 0;
}

hs_rc_t skip(cur_t &c, size_t n) {
  if (!c.has(n)) return bad();
  c.pos += n;
  return 0;
}

// A length word followed by that many bytes: the bytes' position and the length (not negative, within the
// stream).
hs_rc_t rdbytes(cur_t &c, const uint8_t **p, int32_t *n) {
  hs_rc_t rc = rd32(c, n);
  if (rc != 0) return rc;
  if (*n < 0 || !c.has(static_cast<size_t>(*n))) return bad();
  *p = c.base + c.pos;
  c.pos += static_cast<size_t>(*n);
  return 0;
}

// A name into a 32-byte field with its length.
hs_rc_t rdname(cur_t &c, char *field, int16_t *flen) {
  const uint8_t *p;
  int32_t n;
  hs_rc_t rc = rdbytes(c, &p, &n);
  if (rc != 0) return rc;
  if (n > WH_NAMELEN) return bad();
  dtxlto(p, n, field);
  *flen = static_cast<int16_t>(n);
  return 0;
}

// A text literal of n bytes at p: inline when inl says so, else on the heap.
hs_rc_t settext(wh_node_t *node, const uint8_t *p, int32_t n, bool inl, bool translate) {
  node->u.litc.len = n;
  char *dst;
  if (inl && n <= WH_INLINE) {
    dst = node->u.litc.buf;
  } else {
    dst = static_cast<char *>(hsmalloc(static_cast<size_t>(n) + 1));
    if (dst == nullptr) return HSTRACE(WH_RC_NOMEM);
    dst[n] = '\0';
  }
  node->u.litc.text = dst;
  if (n > 0) {
    if (translate) {
      dtxlto(p, n, dst);
    } else {
      std::memcpy(dst, p, static_cast<size_t>(n));
    }
  }
  return 0;
}

struct rd_t {
  const wh_ctx_t *ctx;
  wh_rdstate_t *st;
  const wh_specname_t *spec;  // resolver of special names in character constants, or null
  int marked;                 // a constant of the node being read was replaced by a special name's value
};

// A character constant of 3 to 47 bytes that begins with the at sign is offered to the special-name resolver
// with the text after the at sign; a resolved value replaces the text (inside the node, the rest of its
// 48-byte field zeroed). Its parent, an IN value set or a key range, is marked so that its constants are put
// in order again once read.
hs_rc_t specname(rd_t &r, wh_node_t *parent, wh_node_t *node) {
  const int32_t n = node->u.litc.len;
  if (r.spec == nullptr || r.spec->fn == nullptr || n < 3 || n >= WH_INLINE || node->u.litc.text[0] != '@') return 0;
  char val[WH_INLINE];
  int32_t vlen = WH_INLINE;
  const hs_rc_t rc = r.spec->fn(r.spec->ctx, node->u.litc.text + 1, n - 1, val, &vlen);
  if (rc == 1) return 0;
  if (rc != 0 || vlen < 0 || vlen > WH_INLINE) return HSTRACE(WH_RC_BADSET);
  if (node->u.litc.text != node->u.litc.buf) {
    hsfree(node->u.litc.text);
    node->u.litc.text = node->u.litc.buf;
  }
  std::memset(node->u.litc.buf, 0, WH_INLINE);
  std::memcpy(node->u.litc.buf, val, static_cast<size_t>(vlen));
  node->u.litc.len = vlen;
  if (node->vtype >= 0) node->vtype = static_cast<int16_t>(vlen);
  if (parent != nullptr && (parent->kind == WH_SET || parent->kind == WH_RANB)) {
    parent->flags = WH_NF_RAWITEM;
    r.marked = 1;
  }
  return 0;
}

// Puts the constants of a value set or the two bounds of a key range in ascending order (a stable insertion
// sort by the WHERE's order); a set or range that holds anything but constants of one kind gives 0x8000060b.
hs_rc_t reorder(const rd_t &r, wh_node_t *node) {
  const int32_t k = whkidcount(node);
  int16_t kind = -1;
  for (int32_t i = 0; i < k; ++i) {
    const wh_node_t *c = whgetkid(node, i);
    if (c == nullptr || (c->kind != WH_LITN && c->kind != WH_LITC) || (kind >= 0 && c->kind != kind)) {
      return HSTRACE(WH_RC_BADSET);
    }
    kind = c->kind;
  }
  for (int32_t i = 1; i < k; ++i) {
    wh_node_t *x = whgetkid(node, i);
    int32_t j = i;
    while (j > 0 && whcmpop(r.ctx, whgetkid(node, j - 1), x, 0) == 4) {
      hs_rc_t rc = whsetkid(node, j, whgetkid(node, j - 1));
      if (rc != 0) return rc;
      --j;
    }
    if (j != i) {
      hs_rc_t rc = whsetkid(node, j, x);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

hs_rc_t readnode(rd_t &r, cur_t &c, wh_node_t *parent, wh_node_t *node, int depth);

hs_rc_t readleaf(rd_t &r, cur_t &c, wh_node_t *parent, wh_node_t *node, int32_t kind, int32_t count) {
  const bool v9 = r.st->version == 9;
  hs_rc_t rc = 0;
  switch (kind) {
    case 0:
    case 5:
    case 6:
    case 15:
      return 0;
    case 1:
    case 4:
    case 8:
    case 9:
    case 11:
    case 26: {
      if (v9) {
        const uint8_t *p;
        int32_t n;
        rc = rdbytes(c, &p, &n);
        if (rc != 0) return rc;
      }
      rc = rdname(c, node->u.name.name, &node->u.name.namelen);
      if (rc != 0) return rc;
      if (kind == WH_FNAM && v9) zupcase(node->u.name.name, node->u.name.namelen);
      if (kind == WH_NAME) {
        int32_t collen, offset, colnum;
        if ((rc = rd32(c, &collen)) != 0 || (rc = rd32(c, &offset)) != 0 || (rc = rd32(c, &colnum)) != 0) return rc;
        if (collen < 0 || collen > 32767 || offset < 0 || colnum < 0) return bad();
        node->u.name.collen = static_cast<int16_t>(collen);
        node->u.name.offset = offset;
        node->u.name.colnum = colnum;
      }
      return 0;
    }
    case 2: {
      if (!c.has(20)) return bad();
      double d;
      if (r.st->dblsource == 2) {
        std::memcpy(&d, c.base + c.pos + 8, 8);
      } else {
        d = dtrbget(c.base + c.pos, 8);
      }
      c.pos += 16;
      int32_t mark;
      rc = rd32(c, &mark);
      if (rc != 0) return rc;
      node->u.litn.value = d;
      std::memcpy(node->u.litn.key, &d, 8);
      hsdkey(node->u.litn.key, 8);
      node->u.litn.dtmark = mark;
      return 0;
    }
    case 3:
    case 10:
    case 28:
    case 29: {
      if (v9 && (kind == 28 || kind == 29)) return bad();
      const uint8_t *p;
      int32_t n;
      bool inl;
      if (v9) {
        rc = rdbytes(c, &p, &n);
        if (rc == 0) rc = rdbytes(c, &p, &n);
        if (rc != 0) return rc;
        inl = n < WH_INLINE;
      } else {
        // The header's count is the text length plus 1; count bytes follow.
        if (count < 1 || !c.has(static_cast<size_t>(count))) return bad();
        p = c.base + c.pos;
        c.pos += static_cast<size_t>(count);
        n = count - 1;
        inl = count < WH_INLINE;
      }
      if (kind == 28 || kind == 29) {
        node->kind = WH_LITC;
        if (kind == 28 && parent != nullptr && (parent->kind == WH_RANB || parent->kind == WH_SET)) {
          parent->flags = WH_NF_RAWITEM;
        }
      }
      rc = settext(node, p, n, inl, kind != 29);
      if (rc == 0 && kind == WH_LITC) rc = specname(r, parent, node);
      return rc;
    }
    case 19: {
      rc = rdname(c, node->u.fmt.name, &node->u.fmt.namelen);
      if (rc != 0) return rc;
      int32_t w, d;
      if ((rc = rd32(c, &w)) != 0 || (rc = rd32(c, &d)) != 0) return rc;
      if (w < -32768 || w > 32767 || d < -32768 || d > 32767) return bad();
      node->u.fmt.width = static_cast<int16_t>(w);
      node->u.fmt.decimals = static_cast<int16_t>(d);
      return 0;
    }
    case 21:
      rc = rdname(c, node->u.func.name, &node->u.func.namelen);
      if (rc != 0) return rc;
      zupcase(node->u.func.name, node->u.func.namelen);
      return 0;
    case 30:
    case 31: {
      if (v9) return bad();
      int32_t w, n;
      if ((rc = rd32(c, &w)) != 0 || (rc = rd32(c, &n)) != 0) return rc;
      if (w < 0 || n < 0) return bad();
      size_t bytes = kind == 30 ? static_cast<size_t>(n) * 8 : static_cast<size_t>(w) * static_cast<size_t>(n);
      if (kind == 31 && n > 0 && w < 1) return bad();
      if (!c.has(bytes)) return bad();
      node->u.set.width = w;
      node->u.set.count = n;
      void *list = hsmalloc(bytes > 0 ? bytes : 1);
      if (list == nullptr) return HSTRACE(WH_RC_NOMEM);
      node->u.set.list = list;
      if (kind == 30) {
        auto *d = static_cast<double *>(list);
        for (int32_t i = 0; i < n; ++i) d[i] = dtrbget(c.base + c.pos + static_cast<size_t>(i) * 8, 8);
      } else if (bytes > 0) {
        std::memcpy(list, c.base + c.pos, bytes);
      }
      c.pos += bytes;
      return 0;
    }
    default:
      return bad();
  }
}

hs_rc_t readnode(rd_t &r, cur_t &c, wh_node_t *parent, wh_node_t *node, int depth) {
  if (depth > WH_MAXDEPTH) return bad();
  int32_t kind, count, vtype;
  hs_rc_t rc;
  if ((rc = rd32(c, &kind)) != 0 || (rc = rd32(c, &count)) != 0 || (rc = rd32(c, &vtype)) != 0) return rc;
  if (kind < 0 || kind > 32767 || vtype < -32768 || vtype > 32767) return bad();
  node->kind = static_cast<int16_t>(kind);
  node->vtype = static_cast<int16_t>(vtype);
  if (kind < WH_FIRSTOP) return readleaf(r, c, parent, node, kind, count);
  // Every child takes at least its 12-byte header: a count the stream cannot hold is refused before any
  // node is made.
  if (count < 0 || static_cast<size_t>(count) > (c.len - c.pos) / 12) return bad();
  const int outer = r.marked;
  r.marked = 0;
  for (int32_t i = 0; i < count; ++i) {
    wh_node_t *kid = nullptr;
    rc = whnewnode(&kid);
    if (rc != 0) return rc;
    rc = whsetkid(node, i, kid);
    if (rc != 0) {
      whfreenode(kid, nullptr, nullptr);
      return rc;
    }
    rc = readnode(r, c, node, kid, depth + 1);
    if (rc != 0) return rc;
  }
  const int mine = r.marked;
  r.marked = outer;
  if (mine != 0 && (node->kind == WH_SET || node->kind == WH_RANB)) return reorder(r, node);
  return 0;
}

bool tagis(const cur_t &c, const char *tag) { return c.has(5) && std::memcmp(c.base + c.pos, tag, 5) == 0; }

// Reads from a section tag on: tag, host fields, the version words, then (after following the distance of a
// "0006" section to the section after it) the root and the closing tag.
hs_rc_t readsections(rd_t &r, cur_t &c, wh_node_t *root) {
  for (;;) {
    int version;
    const size_t tagpos = c.pos;
    if (tagis(c, "0006")) {
      version = 6;
    } else if (tagis(c, "0009")) {
      version = 9;
    } else {
      return bad();
    }
    c.pos += 5;
    if (!c.has(16)) return bad();
    const bool native = std::memcmp(c.base + c.pos, "WNT    ", 8) == 0 &&
                        std::memcmp(c.base + c.pos + 8, "Windows ", 8) == 0;
    c.pos += 16;
    r.st->dblsource = native ? 2 : 1;
    r.st->version = version;
    if (version == 9) {
      hs_rc_t rc = rd32(c, &r.st->word9);
      if (rc == 0) rc = skip(c, 16);
      if (rc != 0) return rc;
    } else {
      if (!c.has(8)) return bad();
      uint32_t w1 = static_cast<uint32_t>(dtibget(c.base + c.pos, 4));
      uint32_t w2 = static_cast<uint32_t>(dtibget(c.base + c.pos + 4, 4));
      uint32_t dist = (w1 & 0xFFFF0000u) | (w2 >> 16);
      if (dist != 0) {
        // The section that follows lies dist bytes after the system name field, strictly further on.
        if (dist > c.len - c.pos) return bad();
        c.pos += dist;
        continue;
      }
    }
    hs_rc_t rc = readnode(r, c, nullptr, root, 0);
    if (rc != 0) return rc;
    if (!c.has(5) || std::memcmp(c.base + c.pos, c.base + tagpos, 5) != 0) return bad();
    c.pos += 5;
    return 0;
  }
}

hs_rc_t readstream(const wh_specname_t *spec, const wh_ctx_t *ctx, const void *bytes, size_t len,
                   wh_rdstate_t *st, uint8_t *prefix, wh_node_t **tree, wh_fnstate_t *fs, size_t *used) {
  if (tree == nullptr || st == nullptr) return HSTRACE(WH_RC_BADTREE);
  const bool fill = st->version == 6;
  if (!fill) *tree = nullptr;
  if (bytes == nullptr) {
    if (!fill) return bad();
    whfree(tree, nullptr, fs);
    return bad();
  }
  cur_t c{static_cast<const uint8_t *>(bytes), len, 0};
  wh_node_t *root = fill ? *tree : nullptr;
  hs_rc_t rc = 0;
  if (!fill) {
    rc = whnewnode(&root);
    if (rc != 0) return rc;
    *tree = root;
    if (!c.has(4)) {
      rc = bad();
    } else {
      if (prefix != nullptr) *prefix = (c.base[0] & 0x80) != 0 ? 1 : 0;
      c.pos = 4;
    }
  } else if (root == nullptr) {
    return HSTRACE(WH_RC_BADTREE);
  }
  if (rc == 0) {
    rd_t r{ctx, st, spec, 0};
    rc = readsections(r, c, root);
  }
  if (rc != 0) whfree(tree, nullptr, fs);
  if (used != nullptr) *used = c.pos;
  return rc;
}

}  // namespace

hs_rc_t whunpacksect(const wh_ctx_t *ctx, const void *bytes, size_t len, wh_rdstate_t *state, uint8_t *prefix,
                     wh_node_t **tree, wh_fnstate_t *fs) {
  return readstream(nullptr, ctx, bytes, len, state, prefix, tree, fs, nullptr);
}

hs_rc_t whunpackspec(const wh_specname_t *spec, const wh_ctx_t *ctx, const void *bytes, size_t len,
                     wh_rdstate_t *state, uint8_t *prefix, wh_node_t **tree, wh_fnstate_t *fs, size_t *used) {
  return readstream(spec, ctx, bytes, len, state, prefix, tree, fs, used);
}

hs_rc_t whunpackone(const wh_specname_t *spec, const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes,
                    size_t len, size_t *pos, wh_node_t *parent, wh_node_t *node) {
  if (state == nullptr || pos == nullptr || node == nullptr || bytes == nullptr) return HSTRACE(WH_RC_BADTREE);
  cur_t c{static_cast<const uint8_t *>(bytes), len, *pos};
  if (c.pos > len) return bad();
  rd_t r{ctx, state, spec, 0};
  hs_rc_t rc = readnode(r, c, parent, node, 0);
  *pos = c.pos;
  return rc;
}

namespace {

// One node of a section of the given version, with its children, from *pos.
hs_rc_t readversion(int version, const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes, size_t len, size_t *pos,
                    wh_node_t *parent, wh_node_t *node) {
  if (state == nullptr || pos == nullptr || node == nullptr || bytes == nullptr) return HSTRACE(WH_RC_BADTREE);
  // The node kinds a section accepts depend on its version: a state of another section would read its
  // bytes by the other table.
  if (state->version != version) return HSTRACE(WH_RC_BADTREE);
  return whunpackone(nullptr, ctx, state, bytes, len, pos, parent, node);
}

}  // namespace

hs_rc_t whunpacknode9(const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes, size_t len, size_t *pos,
                      wh_node_t *parent, wh_node_t *node) {
  return readversion(9, ctx, state, bytes, len, pos, parent, node);
}

hs_rc_t whunpacknode(const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes, size_t len, size_t *pos,
                     wh_node_t *parent, wh_node_t *node) {
  return readversion(6, ctx, state, bytes, len, pos, parent, node);
}

hs_rc_t whunpack(const void *bytes, size_t len, wh_node_t **tree, wh_fnstate_t *fs) {
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  return readstream(nullptr, nullptr, bytes, len, &st, &prefix, tree, fs, nullptr);
}

hs_rc_t whunpackplan(const void *bytes, size_t len, wh_plan_t *plan, wh_node_t **tree) {
  if (plan == nullptr) {
    if (tree != nullptr) *tree = nullptr;
    return HSTRACE(WH_RC_BADTREE);
  }
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  wh_fnstate_t *fs = whtablefns(plan->table);
  hs_rc_t rc = readstream(nullptr, &plan->ctx, bytes, len, &st, &prefix, tree, fs, nullptr);
  plan->prefixflag = prefix;
  plan->dblsource = st.dblsource;
  plan->version = st.version;
  plan->word9 = st.word9;
  return rc;
}
