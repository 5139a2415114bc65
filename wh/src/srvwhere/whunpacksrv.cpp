// The server's readers of stored WHERE trees: each passes the connection block as the special-name context
// of the shared reader, so that "@VORNUSR", "@VORNGRP" and "@VORNSPEC" constants become the session's values.
// whunpacktree reads one whole stored tree (prefix, section header, nodes, trailer) and calls itself for the
// tree embedded further on in the stream when a "0006" section points past itself at its "0009" copy.
#include "whunpacksrv.h"

#include <cstring>

#include "hsbigend.h"
#include "hslog.h"
#include "whspecname.h"

namespace {

hs_rc_t resolve(void *ctx, const char *name, int32_t len, char *out, int32_t *outlen) {
  return whspecnamegcb(name, len, out, outlen, static_cast<const HPDGCB *>(ctx));
}

wh_specname_t spec(HPDGCB *gcb) { return wh_specname_t{gcb != nullptr ? resolve : nullptr, gcb}; }

bool present(const wh_stored_t *where) { return where != nullptr && where->bytes != nullptr; }

hs_rc_t bad() { return HSTRACE(WH_RC_BADKIND); }

// The deepest chain of sections that point at a further section: every level of the chain is one level of
// whunpacktree's recursion, so a hostile stream of short sections cannot exhaust the thread's stack.
constexpr int kMaxEmbed = 16;

hs_rc_t readtree(HPDGCB *gcb, const wh_ctx_t *cmp, const uint8_t *b, size_t len, size_t *pos, wh_rdstate_t *st,
                 uint8_t *flag, wh_node_t **tree, da_fid_t *table, int embed);

// Reads from a section tag at *pos into root: tag, host fields, version words, then either the embedded tree
// the "0006" section points at, or the root node and the closing tag. *pos advances past what was read.
hs_rc_t readsection(HPDGCB *gcb, const wh_ctx_t *cmp, const uint8_t *b, size_t len, size_t *pos, wh_rdstate_t *st,
                    wh_node_t **tree, da_fid_t *table, int embed) {
  size_t p = *pos;
  auto has = [&](size_t n) { return p <= len && n <= len - p; };
  if (!has(5)) return bad();
  const size_t tagpos = p;
  int version;
  if (std::memcmp(b + p, "0006", 5) == 0) {
    version = 6;
  } else if (std::memcmp(b + p, "0009", 5) == 0) {
    version = 9;
  } else {
    return bad();
  }
  p += 5;
  if (!has(16)) return bad();
  const bool native = std::memcmp(b + p, "WNT    ", 8) == 0 && std::memcmp(b + p + 8, "Windows ", 8) == 0;
  p += 16;
  st->dblsource = native ? 2 : 1;
  st->version = version;
  if (version == 9) {
    if (!has(20)) return bad();
    st->word9 = static_cast<int32_t>(dtibget(b + p, 4));
    p += 20;
  } else {
    // The distance to the embedded section rides in the high halves of the root's first two header words.
    if (!has(8)) return bad();
    const uint32_t w1 = static_cast<uint32_t>(dtibget(b + p, 4));
    const uint32_t w2 = static_cast<uint32_t>(dtibget(b + p + 4, 4));
    const uint32_t dist = (w1 & 0xFFFF0000u) | (w2 >> 16);
    if (dist != 0) {
      if (dist > len - p || embed >= kMaxEmbed) return bad();
      size_t sub = p + dist;
      st->version = 6;  // the embedded tree fills the root already made, without a prefix of its own
      const hs_rc_t rc = readtree(gcb, cmp, b, len, &sub, st, nullptr, tree, table, embed + 1);
      if (rc == 0) *pos = sub;
      return rc;
    }
  }
  const wh_specname_t sp = spec(gcb);
  hs_rc_t rc = whunpackone(&sp, cmp, st, b, len, &p, nullptr, *tree);
  if (rc != 0) return rc;
  if (!has(5) || std::memcmp(b + p, b + tagpos, 5) != 0) return bad();
  *pos = p + 5;
  return 0;
}

hs_rc_t readtree(HPDGCB *gcb, const wh_ctx_t *cmp, const uint8_t *b, size_t len, size_t *pos, wh_rdstate_t *st,
                 uint8_t *flag, wh_node_t **tree, da_fid_t *table, int embed) {
  const bool fill = st->version == 6;
  wh_fnstate_t *fs = whtablefns(table);
  if (fill) {
    if (*tree == nullptr) return HSTRACE(WH_RC_BADTREE);
  } else {
    *tree = nullptr;
  }
  if (b == nullptr || *pos > len) {
    if (fill) whfree(tree, nullptr, fs);
    return HSTRACE(WH_RC_BADARGS);
  }
  size_t p = *pos;
  hs_rc_t rc = 0;
  if (!fill) {
    if ((rc = whnewnode(tree)) != 0) return rc;
    if (len - p < 4) {
      rc = bad();
    } else {
      if (flag != nullptr) *flag = (b[p] & 0x80) != 0 ? 1 : 0;
      p += 4;
    }
  }
  if (rc == 0) rc = readsection(gcb, cmp, b, len, &p, st, tree, table, embed);
  if (rc != 0) {
    whfree(tree, nullptr, fs);
    return rc;
  }
  *pos = p;
  return 0;
}

}  // namespace

hs_rc_t whunpacksrv(const wh_stored_t *where, wh_node_t **tree, da_fid_t *table) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  *tree = nullptr;
  if (!present(where)) return HSTRACE(WH_RC_BADARGS);
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  size_t pos = 0;
  return whunpacktree(nullptr, nullptr, where->bytes, where->len, &pos, &st, &prefix, tree, table);
}

hs_rc_t whunpackctx(HPDGCB *gcb, const wh_stored_t *where, wh_plan_t *plan, wh_node_t **tree) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  *tree = nullptr;
  if (plan == nullptr || !present(where)) return HSTRACE(WH_RC_BADARGS);
  // Every call reads a whole stream with its prefix: the planner reads the request's tree and the table's
  // own tree into one plan, and neither may be taken for the other's continuation.
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  size_t pos = 0;
  const hs_rc_t rc = whunpacktree(gcb, &plan->ctx, where->bytes, where->len, &pos, &st, &prefix, tree, plan->table);
  plan->prefixflag = prefix;
  plan->dblsource = st.dblsource;
  plan->version = st.version;
  plan->word9 = st.word9;
  return rc;
}

hs_rc_t whunpacktree(HPDGCB *gcb, const wh_ctx_t *cmp, const void *bytes, size_t len, size_t *pos,
                     wh_rdstate_t *st, uint8_t *flag, wh_node_t **tree, da_fid_t *table) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  if (pos == nullptr || st == nullptr) {
    *tree = nullptr;
    return HSTRACE(WH_RC_BADARGS);
  }
  return readtree(gcb, cmp, static_cast<const uint8_t *>(bytes), len, pos, st, flag, tree, table, 0);
}

hs_rc_t whunpackkid(HPDGCB *gcb, const wh_ctx_t *cmp, wh_rdstate_t *st, const void *bytes, size_t len,
                    size_t *pos, wh_node_t *parent, wh_node_t *node) {
  const wh_specname_t sp = spec(gcb);
  return whunpackone(&sp, cmp, st, bytes, len, pos, parent, node);
}
