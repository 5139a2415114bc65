// The server's readers of stored WHERE trees: each passes the connection block as the special-name context
// of the shared reader, so that "@VORNUSR", "@VORNGRP" and "@VORNSPEC" constants become the session's values.
#include "whunpacksrv.h"

#include "hslog.h"
#include "whspecname.h"

namespace {

// Puts the reader's argument order into the order whspecnamegcb takes; ctx must be the HPDGCB that
// spec stored beside this function.
hs_rc_t resolve(void *ctx, const char *name, int32_t len, char *out, int32_t *outlen) {
  return whspecnamegcb(name, len, out, outlen, static_cast<const HPDGCB *>(ctx));
}

// With no connection block the function pointer is null too, so resolve is never handed a null
// context from here.
wh_specname_t spec(HPDGCB *gcb) { return wh_specname_t{gcb != nullptr ? resolve : nullptr, gcb}; }

bool present(const wh_stored_t *where) { return where != nullptr && where->bytes != nullptr; }

}  // namespace

hs_rc_t whunpacksrv(const wh_stored_t *where, wh_node_t **tree, da_fid_t *table) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  *tree = nullptr;
  if (!present(where)) return HSTRACE(WH_RC_BADARGS);
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  // No resolver and no comparison context are passed, and the reading state and prefix are dropped
  // with the locals.
  return whunpackspec(nullptr, nullptr, where->bytes, where->len, &st, &prefix, tree, whtablefns(table), nullptr);
}

hs_rc_t whunpackctx(HPDGCB *gcb, const wh_stored_t *where, wh_plan_t *plan, wh_node_t **tree) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  *tree = nullptr;
  if (plan == nullptr || !present(where)) return HSTRACE(WH_RC_BADARGS);
  wh_rdstate_t st{0, 0, 0};
  uint8_t prefix = 0;
  const wh_specname_t sp = spec(gcb);
  const hs_rc_t rc = whunpackspec(&sp, &plan->ctx, where->bytes, where->len, &st, &prefix, tree,
                                  whtablefns(plan->table), nullptr);
  // These fields are stored even when the read failed, so they mean something only after rc has
  // been checked.
  plan->prefixflag = prefix;
  plan->dblsource = st.dblsource;
  plan->version = st.version;
  plan->word9 = st.word9;
  return rc;
}

hs_rc_t whunpacktree(HPDGCB *gcb, const wh_ctx_t *cmp, const void *bytes, size_t len, size_t *pos,
                     wh_rdstate_t *st, uint8_t *flag, wh_node_t **tree, da_fid_t *table) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADARGS);
  *tree = nullptr;
  if (bytes == nullptr || pos == nullptr || st == nullptr || *pos > len) return HSTRACE(WH_RC_BADARGS);
  const wh_specname_t sp = spec(gcb);
  // The caller's old state is not used as input: version 0 makes the reader start at a prefix
  // word, not at a section tag. *st is overwritten on failure as well.
  wh_rdstate_t fresh{0, 0, 0};
  size_t used = 0;
  const hs_rc_t rc = whunpackspec(&sp, cmp, static_cast<const uint8_t *>(bytes) + *pos, len - *pos, &fresh, flag,
                                  tree, whtablefns(table), &used);
  *st = fresh;
  // used counts from the old *pos, so 24 bytes read at offset 40 leave *pos at 64. A failed read
  // leaves *pos alone.
  if (rc == 0) *pos += used;
  return rc;
}

// Here st is an input: its version selects the node form, so it must come from the read that
// reached this node. On failure node stays with the caller, partly filled.
hs_rc_t whunpackkid(HPDGCB *gcb, const wh_ctx_t *cmp, wh_rdstate_t *st, const void *bytes, size_t len,
                    size_t *pos, wh_node_t *parent, wh_node_t *node) {
  const wh_specname_t sp = spec(gcb);
  return whunpackone(&sp, cmp, st, bytes, len, pos, parent, node);
}
