// WHERE tree and plan records: the kind-name table, the process-wide node pool, child chains, and the release
// of nodes, trees, planner caches and plans.
#include "whnode.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hslog.h"
#include "dariom.h"
#include "hsmem.h"
#include "ixfile.h"
#include "ixrowset.h"
#include "whixkeep.h"
#include "whkfn.h"
#include "whlike.h"

// Rows stand in ascending byte order of their names; '-' sorts below the letters, so -SET----
// comes before -SETC---. Keep a new row in its sorted place and its name eight characters wide.
const wh_kindent_t wh_kindtab[WH_NKINDS] = {
    {"-AADD---", WH_AADD}, {"-ADIV---", WH_ADIV}, {"-AMUL---", WH_AMUL}, {"-ANAM---", WH_ANAM},
    {"-ANEG---", WH_ANEG}, {"-APOS---", WH_APOS}, {"-APOW---", WH_APOW}, {"-ASUB---", WH_ASUB},
    {"-BETW---", WH_BETW}, {"-BYNM---", WH_BYNM}, {"-CEQ----", WH_CEQ},  {"-CGE----", WH_CGE},
    {"-CGT----", WH_CGT},  {"-CLE----", WH_CLE},  {"-CLR----", WH_CLR},  {"-CLT----", WH_CLT},
    {"-CNE----", WH_CNE},  {"-CONC---", WH_CONC}, {"-CONT---", WH_CONT}, {"-CTEQ---", WH_CTEQ},
    {"-CTGE---", WH_CTGE}, {"-CTGT---", WH_CTGT}, {"-CTLE---", WH_CTLE}, {"-CTLT---", WH_CTLT},
    {"-CTNE---", WH_CTNE}, {"-DREF---", WH_DREF}, {"-EXTL---", WH_EXTL}, {"-EXTQ---", WH_EXTQ},
    {"-FLST---", WH_FLST}, {"-FMT----", WH_FMT},  {"-FNAM = ", WH_FNAM}, {"-FTRN---", WH_FTRN},
    {"-FUNC = ", WH_FUNC}, {"-HNAM---", WH_HNAM}, {"-IN-----", WH_IN},   {"-INOT---", WH_INOT},
    {"-ISNL---", WH_ISNL}, {"-JTAG---", WH_JTAG}, {"-LABL---", WH_LABL}, {"-LAND---", WH_LAND},
    {"-LIKE---", WH_LIKE}, {"-LITC = ", WH_LITC}, {"-LITN = ", WH_LITN}, {"-LNOT---", WH_LNOT},
    {"-LOR----", WH_LOR},  {"-MAX----", WH_MAX},  {"-MIN----", WH_MIN},  {"-NAME = ", WH_NAME},
    {"-NBTW---", WH_NBTW}, {"-NCON---", WH_NCON}, {"-NIN----", WH_NIN},  {"-NLKE---", WH_NLKE},
    {"-NSDX---", WH_NSDX}, {"-NTGR---", WH_NTGR}, {"-NTNL---", WH_NTNL}, {"-NULL---", WH_NULL},
    {"-RANB---", WH_RANB}, {"-RANH---", WH_RANH}, {"-RANL---", WH_RANL}, {"-RANN---", WH_RANN},
    {"-SAME---", WH_SAME}, {"-SAY----", WH_SAY},  {"-SDX----", WH_SDX},  {"-SET----", WH_SET},
    {"-SETC---", WH_SETC}, {"-SETN---", WH_SETN}, {"-SOBT---", WH_SOBT}, {"-STAR---", WH_STAR},
    {"-STNX---", WH_STNX}, {"-SUBP---", WH_SUBP}, {"-SUBQ---", WH_SUBQ}, {"-SYM----", WH_SYM},
    {"-TABL---", WH_TABL}, {"-TIN----", WH_TIN},  {"-TNIN---", WH_TNIN}, {"-UNDO---", WH_UNDO},
    {"-USER---", WH_USER}, {"-WNAM---", WH_WNAM}, {"-XNAM---", WH_XNAM},
};

void (*wh_xcoderfree)(qv_nlsconv_t *conv) = nullptr;

namespace {

// The node pool: one free list under one lock, grown by blocks of a link word and 20 nodes that are never
// returned.
constexpr int kBlockNodes = 20;
struct poolblock_t {
  poolblock_t *next;
  wh_node_t nodes[kBlockNodes];
};

// All fields change together under lock: nfree is the length of the free list, so 20 * nblocks -
// nfree nodes are in use.
struct pool_t {
  std::mutex lock;
  wh_node_t *free = nullptr;
  poolblock_t *blocks = nullptr;
  int64_t nblocks = 0;
  int64_t nfree = 0;
};

// The pool is never deleted, so nodes can still be released from destructors that run at process
// exit.
pool_t &pool() {
  static pool_t *p = new pool_t;  // lives for the whole process, as its blocks do
  return *p;
}

// Releases what the plan record owns but not the record, which normally is the planarea inside the
// node itself. The cands and keynodes arrays go without touching what their entries point to.
void freeplanrec(wh_node_t *node) {
  wh_nodeplan_t *p = node->plan;
  if (p == nullptr) return;
  hsfree(p->cands);
  p->cands = nullptr;
  hsfree(p->keynodes);
  p->keynodes = nullptr;
  if (p->work != nullptr) {
    // nthreads must still be the length of work here, as it alone bounds the walk over the slots'
    // buffers.
    for (int32_t t = 0; t < p->nthreads; ++t) {
      hsfree(p->work[t].fields);
      hsfree(p->work[t].keybuf);
      hsfree(p->work[t].counters);
    }
    hsfree(p->work);
    p->work = nullptr;
  }
  // Leaves naming the same index share one handle, so just one of them may carry WH_PF_OWNIDX; a
  // second owner would release the handle twice. The other leaves' openidx is stale from here on.
  if ((p->flags & WH_PF_OWNIDX) != 0 && p->openidx != nullptr) {
    // A handle the table keeps goes back to it for the next plan.
    if ((p->flags & WH_PF_KEPTIDX) != 0) whixkeepgive(p->openidx);
    else ixclose(p->openidx);
    p->openidx = nullptr;
  }
  hsfree(p->valkey);
  p->valkey = nullptr;
}

void freefunc(wh_node_t *node, uint32_t *outword, wh_fnstate_t *fs) {
  auto &f = node->u.func;
  if (fs != nullptr && fs->cache != nullptr) {
    // The low 16 bits of code are a slot number counted from 1: 3 means cache[2], and 0 means no
    // slot. The entry itself stays in the cache for reuse.
    int32_t slot = static_cast<int32_t>(f.code & 0xFFFF);
    if (slot >= 1 && slot <= fs->count) {
      wh_fncache_t &e = fs->cache[slot - 1];
      if ((f.code & WH_FC_KERNEL) != 0 && (e.flags & WH_FC_COMPILED) != 0) {
        if (e.freepat != nullptr) e.freepat(&e);
        // Clearing the bit keeps whfnstatefree from releasing the same pattern again. This has to
        // precede whfnrelease, after which another thread may own the entry.
        e.flags &= ~WH_FC_COMPILED;
      }
      whfnrelease(&e);
    }
  }
  if (f.args != nullptr) {
    for (int32_t i = 0; i < f.args->count; ++i) hsfree(f.args->args[i].buf);
    hsfree(f.args->args);
    if (f.args->rec != nullptr) {
      whcallrel(f.args->rec);
      hsfree(f.args->rec->slots);
      hsfree(f.args->rec);
    }
    hsfree(f.args);
    f.args = nullptr;
  }
  hsfree(f.result);
  f.result = nullptr;
  // The length test is needed because strncmp over 6 characters would also accept a longer name
  // that starts with RANUNI. The bit is ORed in, so the caller must initialize the word and can
  // collect it over a whole tree.
  if (f.seed < 0 && outword != nullptr && std::strncmp(f.name, "RANUNI", 6) == 0 && f.namelen == 6) {
    *outword |= WH_FREE_RANSEED;
  }
}

}  // namespace

// Hands out a zeroed node whose plan points at its own planarea. A bytewise copy of a node would
// therefore still point at the plan record of the original.
hs_rc_t whnewnode(wh_node_t **out) {
  if (out == nullptr) return HSTRACE(WH_RC_BADTREE);
  *out = nullptr;
  pool_t &p = pool();
  wh_node_t *n;
  {
    std::lock_guard<std::mutex> g(p.lock);
    if (p.free == nullptr) {
      auto *b = static_cast<poolblock_t *>(std::malloc(sizeof(poolblock_t)));
      if (b == nullptr) return HSTRACE(WH_RC_NOMEM);
      // Only the links are set in a new block, since each node is cleared when handed out. After
      // the first call ever, nblocks is 1 and nfree is 20 - 1 = 19.
      for (int i = 0; i < kBlockNodes; ++i) {
        b->nodes[i].poollink = i + 1 < kBlockNodes ? &b->nodes[i + 1] : nullptr;
      }
      b->next = p.blocks;
      p.blocks = b;
      ++p.nblocks;
      p.free = &b->nodes[0];
      p.nfree += kBlockNodes;
    }
    n = p.free;
    p.free = n->poollink;
    --p.nfree;
  }
  // The node is off the list by now, so it can be cleared without the lock. plan must be set after
  // the clearing, which would wipe it.
  std::memset(static_cast<void *>(n), 0, sizeof *n);
  n->plan = &n->planarea;
  *out = n;
  return 0;
}

// Frees one node with what it owns, never its children; kind selects the union member to release,
// so it must still be right. The pool does not notice a node freed twice, which would corrupt the
// free list.
hs_rc_t whfreenode(wh_node_t *node, uint32_t *outword, wh_fnstate_t *fs) {
  if (node == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (node->aux != nullptr) {
    if (node->kind == WH_LIKE || node->kind == WH_NLKE) {
      whfreepat(static_cast<wh_likeel_t *>(node->aux));
    } else if (node->kind == WH_CONC || node->kind == WH_FLST) {
      hsfree(node->aux);
    }
    node->aux = nullptr;
  }
  freeplanrec(node);
  switch (node->kind) {
    case WH_LITC:
    case WH_LABL:
      // The text may lie in the node's own buf, which is no heap block and goes back with the
      // node.
      if (node->u.litc.text != nullptr && node->u.litc.text != node->u.litc.buf && node->u.litc.text != node->aux) {
        hsfree(node->u.litc.text);
      }
      break;
    case WH_SETN:
    case WH_SETC:
      // A shared list belongs to someone else and must outlive this node.
      if ((node->flags & WH_NF_SHARED) == 0) hsfree(node->u.set.list);
      break;
    case WH_FUNC:
      freefunc(node, outword, fs);
      break;
    default:
      break;
  }
  pool_t &p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  node->poollink = p.free;
  p.free = node;
  ++p.nfree;
  return 0;
}

// Replaces child i, or appends when i equals the count; a larger i is refused. A replaced child is
// not freed, and storing null leaves a hole that still counts until whpackkids closes it.
hs_rc_t whsetkid(wh_node_t *node, int32_t i, wh_node_t *child) {
  if (node == nullptr || node->kind < WH_FIRSTOP || i < 0 || i > node->u.op.count) return HSTRACE(WH_RC_BADTREE);
  wh_node_t *n = node;
  int32_t hops = i / WH_KIDS;
  for (int32_t h = 0; h < hops; ++h) {
    if (n->u.op.next == nullptr) {
      // An append needs at most one new chain node: i = WH_KIDS takes one hop and creates it. A
      // link missing earlier means a damaged chain.
      if (h != hops - 1) return HSTRACE(WH_RC_BADTREE);
      wh_node_t *c = nullptr;
      hs_rc_t rc = whnewnode(&c);
      if (rc != 0) return rc;
      c->kind = node->kind;
      n->u.op.next = c;
    }
    n = n->u.op.next;
  }
  n->u.op.kids[i % WH_KIDS] = child;
  // Only the head node's count is kept; continuation nodes leave theirs at 0.
  if (i == node->u.op.count) ++node->u.op.count;
  return 0;
}

// Null means an index out of range, a broken chain or an empty slot alike.
wh_node_t *whgetkid(const wh_node_t *node, int32_t i) {
  if (node == nullptr || node->kind < WH_FIRSTOP || i < 0 || i >= node->u.op.count) return nullptr;
  const wh_node_t *n = node;
  for (int32_t h = i / WH_KIDS; h > 0; --h) {
    n = n->u.op.next;
    if (n == nullptr) return nullptr;
  }
  return n->u.op.kids[i % WH_KIDS];
}

namespace {

// Frees a subtree depth first; the depth is bounded by the callers (trees come from the reader or the
// binder's checks) and by an explicit limit so a damaged tree cannot exhaust the stack.
void freetree(wh_node_t *node, uint32_t *outword, wh_fnstate_t *fs, int depth) {
  if (node == nullptr) return;
  if (node->kind >= WH_FIRSTOP) {
    int32_t count = node->u.op.count;
    wh_node_t *chain = node;
    for (int32_t i = 0; i < count && chain != nullptr; ++i) {
      wh_node_t *kid = chain->u.op.kids[i % WH_KIDS];
      if (kid != nullptr) {
        if (depth < 4 * WH_MAXDEPTH) freetree(kid, outword, fs, depth + 1);
      }
      if (i % WH_KIDS == WH_KIDS - 1) chain = chain->u.op.next;
    }
    // Continuation nodes go after the children because they hold the child pointers; the next link
    // is read before each release, as a freed node may be reused at once.
    wh_node_t *c = node->u.op.next;
    while (c != nullptr) {
      wh_node_t *nx = c->u.op.next;
      c->kind = WH_NULL;  // a continuation node owns nothing else
      whfreenode(c, outword, fs);
      c = nx;
    }
  }
  whfreenode(node, outword, fs);
}

// Must run before whfree: the cleanup callback needs the index handle open, and freeing the leaf
// that owns a shared handle ends it for the other leaves too.
void freecache(wh_node_t *node, int depth) {
  if (node == nullptr || depth > 4 * WH_MAXDEPTH) return;
  wh_nodeplan_t *p = node->plan;
  if (p != nullptr && p->prehandle != 0) {
    if (p->openidx != nullptr && p->openidx->preevalcln != nullptr) {
      p->openidx->preevalcln(p->openidx, reinterpret_cast<void *>(static_cast<uintptr_t>(p->prehandle)));
    }
    p->prehandle = 0;
  }
  int32_t n = whkidcount(node);
  for (int32_t i = 0; i < n; ++i) freecache(whgetkid(node, i), depth + 1);
}

}  // namespace

hs_rc_t whfree(wh_node_t **tree, uint32_t *outword, wh_fnstate_t *fs) {
  if (tree == nullptr) return HSTRACE(WH_RC_BADTREE);
  wh_node_t *t = *tree;
  *tree = nullptr;
  freetree(t, outword, fs, 0);
  return 0;
}

void whfreecache(wh_node_t *tree) { freecache(tree, 0); }

hs_rc_t whplanalloc(wh_plan_t **out) {
  if (out == nullptr) return HSTRACE(WH_RC_BADTREE);
  *out = static_cast<wh_plan_t *>(hscalloc(1, sizeof(wh_plan_t)));
  if (*out == nullptr) return HSTRACE(WH_RC_NOMEM);
  return 0;
}

// Releases just the segment list, pushpath and the record. pushpath has to come from malloc,
// unlike the record.
hs_rc_t whplanfree(wh_plan_t *plan) {
  if (plan == nullptr) return HSTRACE(WH_RC_BADTREE);
  if (plan->seglist != nullptr) ixslfree(plan->seglist);
  std::free(plan->pushpath);
  hsfree(plan);
  return 0;
}

// A len of -1 means the text ends at a NUL; other negative lengths give 0. "AB  " with len 4 gives
// 2, and an all-blank text gives 0.
int32_t whtrimlen(const char *text, int32_t len) {
  if (text == nullptr) return 0;
  if (len == -1) len = static_cast<int32_t>(std::strlen(text));
  while (len > 0 && text[len - 1] == ' ') --len;
  return len < 0 ? 0 : len;
}

wh_poolstat_t whpoolstat(void) {
  pool_t &p = pool();
  std::lock_guard<std::mutex> g(p.lock);
  return {p.nblocks, p.nfree};
}

wh_fnstate_t *whtablefns(da_fid_t *fid) { return fid != nullptr ? &fid->fnstate : nullptr; }

// Claims do not nest: an owner claiming again gets true, but a single whfnrelease gives the entry
// up.
bool whfnclaim(wh_fncache_t *e, void *me) {
  std::atomic_ref<void *> owner(e->owner);
  void *expected = nullptr;
  if (owner.compare_exchange_strong(expected, me, std::memory_order_acq_rel, std::memory_order_acquire)) {
    e->flags |= WH_FC_INUSE;
    return true;
  }
  // A failed exchange has loaded the current owner into expected.
  return expected == me;
}

void whfnrelease(wh_fncache_t *e) {
  // The flag is cleared while the entry is still owned; done after the store, it could wipe the
  // flag a new owner has just set.
  e->flags &= ~WH_FC_INUSE;
  std::atomic_ref<void *>(e->owner).store(nullptr, std::memory_order_release);
}

void *whfnowner(const wh_fncache_t *e) {
  return std::atomic_ref<void *>(const_cast<wh_fncache_t *>(e)->owner).load(std::memory_order_acquire);
}

// Ignores owners, so no thread may still be using an entry. Calling it again does nothing, and
// freefunc skips a null cache.
void whfnstatefree(wh_fnstate_t *fs) {
  if (fs == nullptr) return;
  for (int32_t i = 0; fs->cache != nullptr && i < fs->count; ++i) {
    wh_fncache_t &e = fs->cache[i];
    if ((e.flags & WH_FC_COMPILED) != 0 && e.freepat != nullptr) e.freepat(&e);
    hsfree(e.pattern);
    whkcallfree(static_cast<wh_kcall_t *>(e.argstate));
    whkfnfree(static_cast<wh_kfnobj_t *>(e.fnobj));
  }
  hsfree(fs->cache);
  fs->cache = nullptr;
  fs->count = 0;
}
