// The WHERE planner whinit with its split of the INDEX tree and the pruning of what this layer cannot
// evaluate.
#include "whinit.h"
#include "whinitsrv.h"

#include <cstring>
#include <strings.h>

#include "daiom.h"
#include "dariom.h"
#include "hslog.h"
#include "hsnls.h"
#include "ixfile.h"
#include "ixrowset.h"
#include "hsnlsops.h"
#include "vnwhere.h"
#include "whidxuse.h"
#include "whlike.h"
#include "whmkkey.h"
#include "whmmeval.h"
#include "whplan.h"
#include "whprepfn.h"
#include "whprtree.h"
#include "whunpack.h"
#include "whunpacksrv.h"

// The WHERE text rendering (its header's text record clashes with the function layer's of the same name).
hs_rc_t whtotext(void *holder, char **out);

namespace {

constexpr uint32_t kOwnWhere = 0x40000;    // header flag: the table carries its own stored WHERE
constexpr uint32_t kClusterMember = 0x4000; // header flag: the table is a member of a cluster table
constexpr uint32_t kPartitioned = 0x10;     // handle flag: the data is stored in partitions

// Appends child to the operator's children.
hs_rc_t append(wh_node_t *op, wh_node_t *child) { return whsetkid(op, whkidcount(op), child); }

// Replaces an operator left with one child by that child; an operator left with none goes (*at null).
void collapse(wh_node_t **at) {
  wh_node_t *n = *at;
  const int32_t k = whkidcount(n);
  if (k == 1) {
    *at = whgetkid(n, 0);
    whfreeshell(n);
  } else if (k == 0) {
    *at = nullptr;
    whfreeshell(n);
  }
}

hs_rc_t splitnode(wh_node_t **rootp, wh_node_t **idx, int depth) {
  wh_node_t *root = *rootp;
  *idx = nullptr;
  if (root == nullptr || root->plan == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  switch (root->plan->usable) {
    case 3:
      *idx = root;
      *rootp = nullptr;
      return 0;
    case 0:
      return 0;
    case 2:
      break;
    default:
      return HSTRACE(WH_RC_BADTREE);
  }
  if (root->kind != WH_LAND) return HSTRACE(WH_RC_BADTREE);
  wh_node_t *n = nullptr;
  hs_rc_t rc = whnewnode(&n);
  if (rc != 0) return rc;
  n->kind = root->kind;
  n->vtype = root->vtype;
  // The head of the root's planning record; the arrays the root owns stay with it.
  const wh_nodeplan_t *rp = root->plan;
  n->plan->keyclass = rp->keyclass;
  n->plan->flags = rp->flags & ~WH_PF_OWNIDX;
  n->plan->chosen = rp->chosen;
  n->plan->composite = rp->composite;
  n->plan->nkeycols = rp->nkeycols;
  n->plan->keylen = rp->keylen;
  const int32_t count = whkidcount(root);
  for (int32_t i = 0; i < count && rc == 0; ++i) {
    wh_node_t *c = whgetkid(root, i);
    if (c == nullptr) {
      rc = HSTRACE(WH_RC_BADTREE);
      break;
    }
    const int32_t u = c->plan->usable;
    if (u == 2) {
      wh_node_t *part = nullptr;
      wh_node_t *rest = c;
      if ((rc = splitnode(&rest, &part, depth + 1)) != 0) break;
      if ((rc = whsetkid(root, i, rest)) != 0) break;
      if (part != nullptr) rc = append(n, part);
    } else if (u == 1 || u == 3) {
      if ((rc = append(n, c)) == 0) rc = whsetkid(root, i, nullptr);
    }
  }
  if (rc != 0) {
    // Put back what was moved, so that the whole tree is still owned by the root.
    const int32_t m = whkidcount(n);
    for (int32_t i = 0; i < m; ++i) {
      wh_node_t *c = whgetkid(n, i);
      if (c != nullptr) append(root, c);
    }
    whfreeshell(n);
    return rc;
  }
  if ((rc = whpackkids(root)) != 0) return rc;
  collapse(rootp);
  if (whkidcount(n) == 1 || whkidcount(n) == 0) {
    collapse(&n);
  } else {
    n->plan->usable = 3;
  }
  *idx = n;
  return 0;
}

// Prunes the subtree at *at; *gone is set when the whole subtree was removed.
hs_rc_t prunenode(wh_plan_t *plan, wh_node_t **at, bool *gone, int *pruned, wh_fnstate_t *fs, int depth) {
  wh_node_t *n = *at;
  *gone = false;
  if (n == nullptr || depth > WH_MAXDEPTH) return HSTRACE(WH_RC_BADTREE);
  auto drop = [&]() {
    whfree(at, nullptr, fs);
    *gone = true;
    *pruned = 1;
    return 0;
  };
  if (n->kind < WH_FIRSTOP) return n->kind == WH_NAME ? vnwhbind(plan, n, 0) : 0;
  if ((n->kind == WH_LIKE || n->kind == WH_NLKE) && whkidcount(n) == 3) return drop();
  const int32_t k = whkidcount(n);
  int32_t lost = 0;
  for (int32_t i = 0; i < k; ++i) {
    wh_node_t *c = whgetkid(n, i);
    if (c == nullptr) return HSTRACE(WH_RC_BADTREE);
    bool g = false;
    hs_rc_t rc = prunenode(plan, &c, &g, pruned, fs, depth + 1);
    if (rc != 0) return rc;
    if (c != whgetkid(n, i) && (rc = whsetkid(n, i, c)) != 0) return rc;
    if (g) ++lost;
  }
  if (n->kind == WH_FLST) {
    if (lost > 0) return drop();
    // A call this layer cannot prepare is left to the caller's evaluation of the full WHERE.
    if (whprepfn(n, fs, plan->table) != 0) return drop();
    return 0;
  }
  if (lost == 0) return 0;
  if (lost == k || n->kind != WH_LAND) return drop();
  hs_rc_t rc = whpackkids(n);
  if (rc != 0) return rc;
  collapse(at);
  return 0;
}

// The encoding numbers of the plan and whether the WHERE's texts must be transcoded to order like the table's.
void encodings(wh_plan_t *plan, hs_nlsenc_t *whenc) {
  const da_fid_t *t = plan->table;
  int32_t tab = static_cast<int32_t>(t->hdr != nullptr ? t->hdr->encnum : 0);
  if (tab == 0 && t->fcb != nullptr) tab = static_cast<int32_t>(t->fcb->encnum);
  plan->tabencnum = tab;
  plan->whencnum = whenc != nullptr ? whenc->encoding : tab;
  plan->notordered = 0;
  if (plan->whencnum != plan->tabencnum) {
    qv_ext_t *nls = hsnlssess();
    if (nls != nullptr && hsnlsneedxcode(nls, plan->whencnum, plan->tabencnum) != 0) plan->notordered = 1;
  }
}

void traceresult(const wh_plan_t *plan, uint32_t flags, bool reused, FILE *tr) {
  if (tr == nullptr) return;
  std::fputs("whinit returns:", tr);
  if ((flags & WH_ALWAYS_TRUE) != 0) {
    std::fputs(" TRUE", tr);
  } else if ((flags & WH_ALWAYS_FALSE) != 0) {
    std::fputs(" FALSE", tr);
  } else if ((flags & WH_SEGALL) != 0) {
    std::fputs(" ALL", tr);
  } else if ((flags & WH_SEGSOME) != 0) {
    std::fputs(" SOME", tr);
  } else if ((flags & WH_SEGNONE) != 0) {
    std::fputs(" NONE", tr);
  }
  if ((flags & EVAL1) != 0) std::fputs((flags & WH_SEGLIST) != 0 ? " EVAL1(w/SEGLIST)" : " EVAL1", tr);
  if ((flags & EVAL2) != 0) std::fputs(plan != nullptr && plan->pushpath != nullptr ? " EVAL6" : " EVAL2", tr);
  if ((flags & EVAL3) != 0) std::fputs(reused ? " EVAL3(reuse)" : " EVAL3", tr);
  if ((flags & EVAL4) != 0) std::fputs(" EVAL4", tr);
  if ((flags & EVAL5) != 0) std::fputs(" EVAL5", tr);
  const da_fid_t *t = plan != nullptr ? plan->table : nullptr;
  if (t != nullptr && t->hdr != nullptr && (t->hdr->flags & kClusterMember) != 0 && t->fcb != nullptr) {
    std::fprintf(tr, " (Cluster Member %.*s)", static_cast<int>(t->fcb->namelen), t->fcb->name);
  }
  std::fputs("\n", tr);
  std::fflush(tr);
}

// Takes over the previous plan's open index when both plans probe one key of the same index.
bool reuse(wh_plan_t *prev, wh_plan_t *plan) {
  if (prev == nullptr || (prev->flags & EVAL3) == 0 || (plan->flags & EVAL3) == 0) return false;
  wh_node_t *a = prev->probe, *b = plan->probe;
  if (a == nullptr || b == nullptr || a->plan->openidx == nullptr) return false;
  const da_icbpub_t *x = a->plan->chosen, *y = b->plan->chosen;
  if (x == nullptr || y == nullptr || x->namelen != y->namelen ||
      strncasecmp(x->name, y->name, static_cast<size_t>(x->namelen)) != 0) {
    return false;
  }
  wh_nodeplan_t *p = a->plan, *q = b->plan;
  q->openidx = p->openidx;
  q->probemode = p->probemode;
  q->openseq = p->openseq;
  q->probebyte = p->probebyte;
  q->flags = p->flags;
  p->openidx = nullptr;
  p->flags &= ~(WH_PF_OWNIDX | WH_PF_KEPTIDX);
  if (plan->xcoder == nullptr) {
    plan->xcoder = prev->xcoder;
    prev->xcoder = nullptr;
  }
  return true;
}

}  // namespace

hs_rc_t whsplit(wh_node_t **root, wh_node_t **idx) {
  if (root == nullptr || idx == nullptr) return HSTRACE(WH_RC_BADTREE);
  return splitnode(root, idx, 0);
}

hs_rc_t whprune(wh_plan_t *plan, wh_node_t **root, int *pruned) {
  if (plan == nullptr || root == nullptr || pruned == nullptr) return HSTRACE(WH_RC_BADTREE);
  *pruned = 0;
  if (*root == nullptr) return 0;
  bool gone = false;
  return prunenode(plan, root, &gone, pruned, whtablefns(plan->table), 0);
}

hs_rc_t whinit(hs_nlsenc_t *whenc, const wh_stored_t *where, da_fid_t *table, uint32_t request, int32_t *threads,
               uint32_t *result, FILE *trace, int32_t nexcl, const wh_exclidx_t *excl, void *unpackctx,
               wh_probe_t *probe, wh_plan_t **planp) {
  wh_plan_t *prev = planp != nullptr ? *planp : nullptr;
  if (planp != nullptr) *planp = nullptr;
  if (result != nullptr) *result = 0;
  wh_plan_t *plan = nullptr;
  bool reused = false;
  uint32_t early = 0;  // the result of a decision before the split ends planning
  int status = 0;      // 1: the probe decision ends planning
  hs_rc_t rc = 0;
  FILE *tr = trace;
  auto fail = [&](hs_rc_t r) {
    if (plan != nullptr) vnwhfree(plan);
    if (prev != nullptr) vnwhfree(prev);
    if (result != nullptr) *result = 0;
    traceresult(nullptr, 0, false, tr);
    return r;
  };
  // 1. Arguments and the WHEREs present.
  const bool haswhere = where != nullptr && where->bytes != nullptr && where->len > 0;
  if (table == nullptr || table->hdr == nullptr || result == nullptr || threads == nullptr || *threads == 0 ||
      planp == nullptr) {
    return fail(HSTRACE(WH_RC_BADARGS));
  }
  const bool own = (table->hdr->flags & kOwnWhere) != 0 && table->fcb != nullptr && !table->fcb->stext.empty();
  if (!own && !haswhere) return fail(HSTRACE(WH_RC_BADARGS));
  // 2. The plan.
  if ((rc = whplanalloc(&plan)) != 0) return fail(rc);
  plan->trace = trace;
  plan->table = table;
  plan->threads = *threads;
  plan->nexcl = nexcl;
  plan->excl = const_cast<wh_exclidx_t *>(excl);
  plan->ctx.whenc = whenc;
  // The table handle carries no encoding object of its own: the WHERE's serves when it is the table's
  // encoding, otherwise texts are blank padded in the table's encoding.
  encodings(plan, whenc);
  plan->ctx.tabenc = whenc != nullptr && plan->whencnum == plan->tabencnum ? whenc : nullptr;
  if (tr != nullptr) std::fputs("\nwhinit: ", tr);
  // 3. and 4. The table's WHERE bound by name, the caller's by number.
  wh_node_t *owntree = nullptr, *tree = nullptr;
  if (own) {
    const std::string &s = table->fcb->stext;
    const wh_stored_t own{s.data(), s.size()};
    if ((rc = whunpackctx(static_cast<HPDGCB *>(unpackctx), &own, plan, &owntree)) != 0) return fail(rc);
    if ((rc = vnwhbind(plan, owntree, 1)) != 0) {
      whfree(&owntree, nullptr, whtablefns(table));
      return fail(rc);
    }
  }
  if (haswhere) {
    if ((rc = whunpackctx(static_cast<HPDGCB *>(unpackctx), where, plan, &tree)) == 0) rc = vnwhbind(plan, tree, 0);
    if (rc != 0) {
      whfree(&owntree, nullptr, whtablefns(table));
      whfree(&tree, nullptr, whtablefns(table));
      return fail(rc);
    }
  }
  // 5. One root.
  if (owntree != nullptr && tree != nullptr) {
    wh_node_t *a = nullptr;
    if ((rc = whnewnode(&a)) == 0) {
      a->kind = WH_LAND;
      if ((rc = whsetkid(a, 0, tree)) == 0) rc = whsetkid(a, 1, owntree);
    }
    if (rc != 0) {
      if (a != nullptr) whfreeshell(a);
      whfree(&owntree, nullptr, whtablefns(table));
      whfree(&tree, nullptr, whtablefns(table));
      return fail(rc);
    }
    plan->root = a;
  } else if (owntree != nullptr) {
    plan->root = owntree;
    *threads = 1;
  } else {
    plan->root = tree;
  }
  // 6. The single literal 1.
  const wh_node_t *r0 = plan->root;
  const bool constone = r0 != nullptr && r0->kind == WH_LITN && r0->u.litn.value == 1.0 && r0->vtype == 0;
  // 7. The WHERE text.
  if (tr != nullptr || (request & WH_REQ_TEXT) != 0) {
    if ((rc = whtotext(plan, &plan->text)) != 0) return fail(rc);
    if (tr != nullptr) std::fprintf(tr, "WHERE %s\n", plan->text);
  }
  // 8. Partition values.
  if ((table->flags & kPartitioned) != 0) {
    uint32_t t = 0, q = 0;
    if ((rc = dagetdpfinfo(table, &t, &q)) != 0) return fail(rc);
    plan->dpf1 = static_cast<int32_t>(t);
    plan->dpf2 = static_cast<int32_t>(q);
  }
  // 10. The tree as presented.
  if (tr != nullptr) whprtree("whinit: wh-tree presented", plan->root, tr);
  // 11. Decided before any row is read.
  {
    int32_t answer = 0;
    if (table->hdr->rows == table->hdr->deleted) {
      answer = 1;
    } else if ((rc = whpreeval(plan, plan->root, &answer)) != 0) {
      return fail(rc);
    }
    if (answer != 0) {
      plan->flags = answer == 1 ? WH_ALWAYS_FALSE : WH_ALWAYS_TRUE;
      if (constone) plan->flags |= WH_CONSTONE;
      early = plan->flags;
    }
  }
  uint32_t req = request & ~WH_REQ_SERVER;
  int pruned = 0;
  if (early == 0) {
    // 12. Index use, the split and the index statistics.
    if ((req & WH_REQ_NOINDEX) == 0) {
      if ((rc = whclassify(plan, plan->root, &req)) != 0) return fail(rc);
      const int32_t u = plan->root->plan->usable;
      if (u == 2 || u == 3) {
        if ((rc = whsplit(&plan->root, &plan->idxtree)) != 0) return fail(rc);
        if (tr != nullptr) whprtree("whinit: wh-tree after split", plan->root, tr);
        int32_t outcome = WH_POTENTIAL_TRUE;
        if ((rc = whidxstat(plan, &plan->idxtree, &outcome)) != 0) return fail(rc);
        if (outcome != WH_POTENTIAL_TRUE) {
          plan->flags |= static_cast<uint32_t>(outcome);
          if (tr != nullptr) {
            std::fprintf(tr, "whinit: INDEX tree evaluated to %s\n", outcome == WH_ALWAYS_TRUE ? "TRUE" : "FALSE");
          }
          if (outcome == WH_ALWAYS_FALSE) {
            early = WH_ALWAYS_FALSE;
          } else if (plan->root == nullptr) {
            early = WH_ALWAYS_TRUE;
          }
          if (early != 0) plan->flags = early;
        }
      } else if (probe != nullptr && whprobedec(probe, plan) == 1) {
        status = 1;
      }
    }
  }
  if (status == 1) {
    vnwhfree(plan);
    plan = nullptr;
    if (prev != nullptr) vnwhfree(prev);
    traceresult(nullptr, 0, false, tr);
    return 1;
  }
  if (early == 0) {
    // 13. Pruning.
    if (plan->root != nullptr) {
      if ((rc = whprune(plan, &plan->root, &pruned)) != 0) return fail(rc);
      if (pruned && tr != nullptr) whprtree("whinit: wh-tree after pruning", plan->root, tr);
      if (plan->root != nullptr) {
        plan->flags |= EVAL2;
        plan->flags &= ~WH_ALWAYS_TRUE;
      }
    }
    // 14. to 17. Strategy, reuse, opens and keys, segment list.
    if (plan->idxtree != nullptr) {
      if ((rc = whstrategy(plan, &req, probe)) != 0) return fail(rc);
      reused = reuse(prev, plan);
      wh_openidx_t opens[WH_MAXOPENS];
      int32_t nopens = 0;
      if (plan->idxtree != nullptr && (rc = whidxprep(plan, plan->idxtree, reused ? 0 : 1, opens, &nopens)) != 0) {
        return fail(rc);
      }
    }
    if ((plan->flags & EVAL1) != 0 && !reused) {
      if ((rc = whsegplan(plan, req, threads)) != 0) return fail(rc);
    } else if (tr != nullptr && plan->idxtree != nullptr) {
      whprtree("whinit: INDEX tree after split", plan->idxtree, tr);
    }
    // 18. Character columns read under another encoding.
    if (plan->notordered && plan->root != nullptr && (rc = vnwhcols(plan, plan->root)) != 0) return fail(rc);
    // 19. Outcome.
    if (plan->root == nullptr && plan->idxtree == nullptr) {
      plan->flags = WH_SEGNONE;
    } else {
      plan->flags |= pruned ? WH_SEGSOME : WH_SEGALL;
    }
  }
  // The server's pushdown gate, once the outcome is known.
  if ((request & WH_REQ_SERVER) != 0) whsrvgate(plan, tr);
  // 20. The previous plan goes; the new one is handed over.
  if (prev != nullptr) vnwhfree(prev);
  *result = plan->flags;
  *planp = plan;
  traceresult(plan, plan->flags, reused, tr);
  return 0;
}
