// Index opening and key building for the INDEX tree: shared opens, literals converted to the key form of the
// table's encoding, per-thread key work areas, and the key assembly of whmkkey.
#include "whmkkey.h"

#include <cstring>
#include <strings.h>

#include "daidx.h"
#include "daliom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsnls.h"
#include "ixfile.h"
#include "hsnlsops.h"
#include "whixkeep.h"
#include "whlike.h"

namespace {

constexpr uint32_t kAuxComp = 0x20;  // the index has its global (auxiliary) component

// Relies on the range node kinds being numbered without a gap from WH_RANB to WH_RANN.
bool isrange(int k) { return k >= WH_RANB && k <= WH_RANN; }
const char *littext(const wh_node_t *n) { return n->u.litc.text != nullptr ? n->u.litc.text : n->u.litc.buf; }
// The byte length of key column k, or 0 when the index describes no such column; k must lie below
// the index's ncols, which prepleaf checks through nkeycols.
int32_t keycollen(const da_icbpub_t *ix, int32_t k) {
  return ix->cols != nullptr && ix->cols[k] != nullptr ? ix->cols[k]->nlng : 0;
}

// The transcoder from the WHERE's encoding to the table's, made on first use.
hs_rc_t xcoder(wh_plan_t *plan, qv_nlsconv_t **out) {
  if (plan->xcoder == nullptr) {
    qv_ext_t *nls = hsnlssess();
    qv_nlsconv_t *x = nullptr;
    if (nls == nullptr || hsnlsxcoder(nls, plan->whencnum, plan->tabencnum, &x) != 0 || x == nullptr) {
      return HSTRACE(WH_RC_NOKEY);
    }
    // Stored only after success, so a failed attempt leaves the plan without a transcoder and the
    // next text tries again.
    plan->xcoder = x;
  }
  *out = plan->xcoder;
  return 0;
}

// A text as a key value of L bytes: padded with the table encoding's pad character, the text copied or, when
// the encodings do not order alike, transcoded. A text that cannot be transcoded names no key: refused.
hs_rc_t tokey(wh_plan_t *plan, const char *text, int32_t len, uint8_t *out, int32_t L) {
  // The whole field is filled before the text goes in, so a short text ends in padding: "AB" with
  // L = 4 becomes A, B and two pad characters, and an empty text is all padding. The plain blanks
  // stand when the encoding has no blankfill.
  std::memset(out, ' ', static_cast<size_t>(L));
  hs_nlsenc_t *tab = plan->ctx.tabenc;
  if (tab != nullptr && tab->blankfill != nullptr) tab->blankfill(tab, out, static_cast<size_t>(L));
  if (len <= 0) return 0;
  if (plan->notordered) {
    qv_nlsconv_t *x = nullptr;
    hs_rc_t rc = xcoder(plan, &x);
    if (rc != 0) return rc;
    size_t used = 0, made = 0;
    const qv_rc_t q = hsnlsconvert(x, text, static_cast<size_t>(len), out, static_cast<size_t>(L), &used, &made);
    if (q != 0) return HSTRACE(WH_RC_NOKEY);
    return 0;
  }
  std::memcpy(out, text, static_cast<size_t>(len < L ? len : L));
  return 0;
}

// Converts a character literal into its planning record's value key.
hs_rc_t litkey(wh_plan_t *plan, wh_node_t *lit, int32_t L) {
  if (lit == nullptr) return HSTRACE(WH_RC_BADTREE);
  // Other kinds need no converted key: valfield takes a numeric literal's double from the node
  // itself.
  if (lit->kind != WH_LITC) return 0;
  wh_nodeplan_t *p = lit->plan;
  // The tree may be prepared again, so the key of an earlier preparation is released first.
  hsfree(p->valkey);
  p->valkey = hsmalloc(static_cast<size_t>(L > 0 ? L : 1));
  if (p->valkey == nullptr) return HSTRACE(WH_RC_NOMEM);
  p->valkeywidth = L;
  return tokey(plan, littext(lit), lit->u.litc.len, static_cast<uint8_t *>(p->valkey), L);
}

// A converted WH_SETC list: each element (up to its first NUL, without trailing blanks) as an L-byte key.
hs_rc_t listkey(wh_plan_t *plan, wh_node_t *list, int32_t L) {
  if (list->kind != WH_SETC) return 0;
  wh_nodeplan_t *p = list->plan;
  const int32_t n = list->u.set.count, w = list->u.set.width;
  hsfree(p->valkey);
  // The keys lie back to back, L bytes apart: with L = 10, element 2 starts at byte 20. valfield
  // steps through them by valkeywidth.
  p->valkey = hsmalloc(static_cast<size_t>(L) * static_cast<size_t>(n > 0 ? n : 1));
  if (p->valkey == nullptr) return HSTRACE(WH_RC_NOMEM);
  p->valkeywidth = L;
  for (int32_t i = 0; i < n; ++i) {
    const char *e = static_cast<const char *>(list->u.set.list) + static_cast<size_t>(i) * static_cast<size_t>(w);
    const void *nul = std::memchr(e, 0, static_cast<size_t>(w));
    // The element ends at its first NUL or, without one, at the full width w; trailing blanks then
    // go. In a width of 8, "AB", two blanks and a NUL give a length of 2.
    const int32_t len = whtrimlen(e, nul != nullptr ? static_cast<int32_t>(static_cast<const char *>(nul) - e) : w);
    hs_rc_t rc = tokey(plan, e, len, static_cast<uint8_t *>(p->valkey) + static_cast<size_t>(i) * static_cast<size_t>(L), L);
    if (rc != 0) return rc;
  }
  return 0;
}

// Gives the leaf an open handle of its chosen index. Leaves on the same index share one handle
// through opens; only the leaf that obtained it gets WH_PF_OWNIDX, so the sharing leaves do not
// count as owners.
hs_rc_t openleaf(wh_plan_t *plan, wh_node_t *node, wh_openidx_t *opens, int32_t *nopens) {
  wh_nodeplan_t *p = node->plan;
  const da_icbpub_t *ix = p->chosen;
  // The auxiliary component is used only when the plan has EVAL3 and the index has the component;
  // probe mode and open mode must change together.
  const bool aux = (plan->flags & EVAL3) != 0 && (ix->flags & kAuxComp) != 0;
  p->probemode = aux ? 3 : 0;
  const uint32_t mode = aux ? 2 : 0;
  ix_file_t *f = nullptr;
  for (int32_t i = 0; opens != nullptr && i < *nopens; ++i) {
    const da_icbpub_t *o = opens[i].ix;
    if (o->namelen == ix->namelen && strncasecmp(o->name, ix->name, static_cast<size_t>(ix->namelen)) == 0) {
      f = opens[i].file;
      break;
    }
  }
  if (f == nullptr) {
    da_idxname_t name;
    name.len = static_cast<uint16_t>(ix->namelen < 32 ? ix->namelen : 32);
    std::memcpy(name.name, ix->name, name.len);
    bool kept = false;
    hs_rc_t rc = whixkeeptake(plan->table, &name, mode, plan->threads > 0 ? plan->threads : 1, plan->ctx.whenc, &f,
                              &kept);
    // Only a negative status is a failure; a positive one that comes with a handle is accepted.
    if (rc < 0 || f == nullptr) {
      if (f != nullptr) ixclose(f);
      wherrtrap("wh/src/whinit", __LINE__, rc < 0 ? rc : WH_RC_NOINDEX);
      return HSTRACE(WH_RC_NOINDEX);
    }
    // When the list is full the handle is simply not shared, and a later leaf on that index
    // obtains its own.
    if (opens != nullptr && *nopens < WH_MAXOPENS) opens[(*nopens)++] = {ix, f};
    // WH_PF_KEPTIDX marks a handle that goes back through whixkeepgive instead of being closed by
    // its owner.
    p->flags = (p->flags & ~WH_PF_KEPTIDX) | WH_PF_OWNIDX | (kept ? WH_PF_KEPTIDX : 0);
  }
  p->openidx = f;
  // Counts each leaf's opening, shared handles included, so every leaf prepared with a handle gets
  // its own number in the plan.
  p->openseq = ++plan->idxopens;
  return 0;
}

// Prepares one index leaf: opens its index if asked, converts the character literals of each key
// column to key form, and sets up the work areas that whmkkey fills. Without opennew the handle
// stays and only the values are converted again.
hs_rc_t prepleaf(wh_plan_t *plan, wh_node_t *node, int opennew, wh_openidx_t *opens, int32_t *nopens) {
  wh_nodeplan_t *p = node->plan;
  const da_icbpub_t *ix = p->chosen;
  if (ix == nullptr || p->keynodes == nullptr || p->nkeycols < 1 || p->nkeycols > ix->ncols) {
    return HSTRACE(WH_RC_BADTREE);
  }
  hs_rc_t rc;
  if (opennew && (rc = openleaf(plan, node, opens, nopens)) != 0) return rc;
  p->setcols = 0;
  // The number of combinations of set elements: key columns with 3 and 2 elements give 6, and a
  // leaf without set columns keeps 1.
  p->combos = 1;
  for (int32_t k = 0; k < p->nkeycols; ++k) {
    wh_node_t *kn = p->keynodes[k];
    const int32_t L = keycollen(ix, k);
    wh_node_t *val = kn != nullptr ? whgetkid(kn, 1) : nullptr;
    if (val == nullptr) return HSTRACE(WH_RC_BADTREE);
    const int32_t kc = kn->plan->keyclass;
    // Classes 2 to 5 take their value from one of several child elements, picked by a counter in
    // whmkkey; class 6 is a value list walked by valfield; any other class has a single value.
    if (kc >= 2 && kc <= 5) {
      ++p->setcols;
      const int32_t n = whkidcount(val);
      for (int32_t i = 0; i < n; ++i) {
        wh_node_t *e = whgetkid(val, i);
        if (e == nullptr) return HSTRACE(WH_RC_BADTREE);
        if (e->kind == WH_LITC) {
          rc = litkey(plan, e, L);
        } else if (isrange(e->kind) && whgetkid(e, 0) != nullptr && whgetkid(e, 0)->kind == WH_LITC) {
          rc = litkey(plan, whgetkid(e, 0), L);
          if (rc == 0) rc = litkey(plan, whgetkid(e, 1), L);
        } else {
          rc = 0;
        }
        if (rc != 0) return rc;
      }
      p->combos *= n;
    } else if (kc == 6) {
      // The list is the value's first child or, without one, the value itself. whmkkey makes the
      // same choice, so it finds the converted keys on the same node.
      if ((rc = listkey(plan, whgetkid(val, 0) != nullptr ? whgetkid(val, 0) : val, L)) != 0) return rc;
    } else if ((rc = litkey(plan, val, L)) != 0) {
      return rc;
    }
  }
  // Work areas, one slot per thread; slot 0 (the planning's) gets its buffers now, every other slot when
  // its thread first builds a key (whkeywork), so that a plan whose index part only thread 0 reads, or
  // fewer threads than the WHERE thread count, allocates nothing for the others.
  const int32_t threads = plan->threads > 0 ? plan->threads : 1;
  // An existing array is kept when the leaf is prepared again, along with its buffers and
  // nthreads.
  if (p->work == nullptr) {
    p->work = static_cast<wh_keywork_t *>(hscalloc(static_cast<size_t>(threads), sizeof(wh_keywork_t)));
    if (p->work == nullptr) return HSTRACE(WH_RC_NOMEM);
    p->nthreads = threads;
  }
  return whkeywork(p, 0);
}

// Walks AND and OR nodes down to the leaves. Children whose usable is not 3 are passed over, so
// they get no handle and no keys; the depth limit bounds the recursion.
hs_rc_t prep(wh_plan_t *plan, wh_node_t *node, int opennew, wh_openidx_t *opens, int32_t *nopens, int depth) {
  if (node == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  if (node->kind == WH_LAND || node->kind == WH_LOR) {
    const int32_t n = whkidcount(node);
    for (int32_t i = 0; i < n; ++i) {
      wh_node_t *c = whgetkid(node, i);
      if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
      if (c->plan->usable != 3) continue;
      hs_rc_t rc = prep(plan, c, opennew, opens, nopens, depth + 1);
      if (rc != 0) return rc;
    }
    return 0;
  }
  if (node->plan->usable != 3) return 0;
  return prepleaf(plan, node, opennew, opens, nopens);
}

// A numeric value as a key field (translated to the order-preserving form by the copier).
void numfield(ix_keyfld_t *f, const double *d, int32_t L) {
  f->data = d;
  f->len = L;
  f->code = 1;
}

// A value node as the field of key column k: literals, converted literals and value-list walks.
hs_rc_t valfield(wh_node_t *v, int32_t L, ix_keyfld_t *f) {
  // Points the field at the value without copying it, so the node and its valkey must stay in
  // place until ixkeyfld has built the key.
  if (v == nullptr) return HSTRACE(WH_RC_NOKEY);
  if (v->kind == WH_LITN) {
    numfield(f, &v->u.litn.value, L);
    return 0;
  }
  if (v->kind == WH_SETN || v->kind == WH_SETC) {
    const bool num = v->kind == WH_SETN;
    const auto *base = static_cast<const uint8_t *>(num ? v->u.set.list : v->plan->valkey);
    const int32_t step = num ? 8 : v->plan->valkeywidth;
    if (base == nullptr || v->u.set.count <= 0) return HSTRACE(WH_RC_NOKEY);
    // The field's data pointer is itself the cursor of the list walk. Null starts at the first
    // element and each later call moves one step on: with a step of 8 and 3 elements the offsets
    // are 0, 8 and 16, then 24 reaches the end and gives WH_RC_NOKEY. At the end the pointer stays
    // put, so asking again gives the same status.
    const auto *at = static_cast<const uint8_t *>(f->data);
    at = at == nullptr ? base : at + step;
    if (at >= base + static_cast<size_t>(step) * static_cast<size_t>(v->u.set.count)) return HSTRACE(WH_RC_NOKEY);
    f->data = at;
    f->len = L;
    f->code = num ? 1 : 0;
    return 0;
  }
  if (v->plan->valkey == nullptr) return HSTRACE(WH_RC_NOKEY);
  f->data = v->plan->valkey;
  f->len = L;
  f->code = 0;
  return 0;
}

}  // namespace

hs_rc_t whidxprep(wh_plan_t *plan, wh_node_t *tree, int opennew, wh_openidx_t *opens, int32_t *nopens) {
  if (plan == nullptr) return HSTRACE(WH_RC_BADTREE);
  // A caller that passes no count still shares handles within this one call if it gives opens;
  // with opens null nothing is shared.
  int32_t none = 0;
  return prep(plan, tree, opennew, opens, nopens != nullptr ? nopens : &none, 0);
}

// Makes whatever the thread's slot still lacks. Buffers already there are kept, so repeated calls
// cost little, and a call after a memory failure goes on where the last one stopped.
hs_rc_t whkeywork(wh_nodeplan_t *p, int32_t thread) {
  if (p == nullptr || p->work == nullptr || thread < 0 || thread >= p->nthreads || p->keynodes == nullptr) {
    return HSTRACE(WH_RC_NOKEY);
  }
  // Key fields and key buffer (twice for a low and a high key) and the value-set counters.
  wh_keywork_t &w = p->work[thread];
  // Classes 3 and 5 may hold ranges and so need room for two keys: 2 key columns then take 4
  // fields, the low key's first.
  const bool two = p->keyclass == 3 || p->keyclass == 5;
  const size_t nf = static_cast<size_t>(p->nkeycols) * (two ? 2 : 1);
  // Zeroed fields matter: a null data pointer is what makes valfield start a list at its first
  // element.
  if (w.fields == nullptr && (w.fields = hscalloc(nf, sizeof(ix_keyfld_t))) == nullptr) return HSTRACE(WH_RC_NOMEM);
  if (w.keybuf == nullptr &&
      (w.keybuf = hscalloc(static_cast<size_t>(whkeyround(p->keylen)) * (two ? 2 : 1) + 8, 1)) == nullptr) {
    return HSTRACE(WH_RC_NOMEM);
  }
  if (p->setcols > 0 && w.counters == nullptr) {
    // Two counters for each set column, the current element and the last one: sets of 3 and 2
    // elements start as 0, 2, 0, 1. whmkkey reads the first of each pair, in key column order.
    auto *c = static_cast<int32_t *>(hscalloc(2 * static_cast<size_t>(p->setcols), sizeof(int32_t)));
    if (c == nullptr) return HSTRACE(WH_RC_NOMEM);
    int32_t s = 0;
    for (int32_t k = 0; k < p->nkeycols; ++k) {
      const int32_t kc = p->keynodes[k]->plan->keyclass;
      if (kc >= 2 && kc <= 5) c[2 * s++ + 1] = whkidcount(whgetkid(p->keynodes[k], 1)) - 1;
    }
    // Stored only once filled, so the slot never shows counters without their last positions.
    w.counters = c;
  }
  return 0;
}

// Builds the key for the current element of each set column in the thread's key buffer: one key,
// or a low and a high key when the first column's element is a range. It reads the counters
// without advancing them, but each call moves a class 6 list on by one value.
hs_rc_t whmkkey(wh_node_t *node, int32_t thread, int32_t *counters, int32_t *nkeys) {
  if (node == nullptr || nkeys == nullptr) return HSTRACE(WH_RC_BADTREE);
  wh_nodeplan_t *p = node->plan;
  const da_icbpub_t *ix = p->chosen;
  if (ix == nullptr || whkeywork(p, thread) != 0) return HSTRACE(WH_RC_NOKEY);
  wh_keywork_t &w = p->work[thread];
  auto *fields = static_cast<ix_keyfld_t *>(w.fields);
  // Counters given by the caller replace the thread's own and must have the same layout of pairs.
  int32_t *ctr = counters != nullptr ? counters : static_cast<int32_t *>(w.counters);
  const int32_t n = p->nkeycols;
  const bool two = p->keyclass == 3 || p->keyclass == 5;
  int32_t keys = 1, s = 0;
  for (int32_t k = 0; k < n; ++k) {
    wh_node_t *kn = p->keynodes[k];
    const int32_t L = keycollen(ix, k);
    wh_node_t *val = kn != nullptr ? whgetkid(kn, 1) : nullptr;
    if (val == nullptr) return HSTRACE(WH_RC_NOKEY);
    const int32_t kc = kn->plan->keyclass;
    ix_keyfld_t &lo = fields[k];
    if (kc >= 2 && kc <= 5) {
      if (ctr == nullptr) return HSTRACE(WH_RC_NOKEY);
      // s advances once per set column, not per key column, so it stays in step with the pairs
      // laid out by whkeywork.
      wh_node_t *e = whgetkid(val, ctr[2 * s++]);
      if (e == nullptr) return HSTRACE(WH_RC_NOKEY);
      if (isrange(e->kind)) {
        // A range is accepted only in the first key column, and only when the leaf's class
        // provided the second set of fields and buffer space.
        if (k != 0 || !two) return HSTRACE(WH_RC_NOKEY);
        hs_rc_t rc = valfield(whgetkid(e, 0), L, &lo);
        if (rc == 0) rc = valfield(whgetkid(e, 1), L, &fields[n + k]);
        if (rc != 0) return rc;
        keys = 2;
        continue;
      }
      hs_rc_t rc = valfield(e, L, &lo);
      if (rc != 0) return rc;
    } else if (kc == 6) {
      hs_rc_t rc = valfield(whgetkid(val, 0) != nullptr ? whgetkid(val, 0) : val, L, &lo);
      if (rc != 0) return rc;
    } else {
      hs_rc_t rc = valfield(val, L, &lo);
      if (rc != 0) return rc;
    }
    // Columns without a range have the same value in both keys, so the high key differs from the
    // low one only in its first column. The range branch has set its own high field and skips
    // this.
    if (two) fields[n + k] = lo;
  }
  auto *buf = static_cast<uint8_t *>(w.keybuf);
  // ixkeyfld must report all n fields as built. The high key starts at the rounded key length, the
  // offset for which whkeywork sized the buffer.
  if (ixkeyfld(fields, n, buf) != n || (keys == 2 && ixkeyfld(fields + n, n, buf + whkeyround(p->keylen)) != n)) {
    wherrtrap("wh/src/whmkkey", __LINE__, hs_rc(0x80000520));
    return HSTRACE(WH_RC_NOINDEX);
  }
  *nkeys = keys;
  return 0;
}
