// The per-process cache of user formats: lookup by key under the cache lock, loading on first use, slots in
// chunks that never move, each thread's holds in its hold table (VVLCB slot 10), and the release that frees
// every slot nobody holds together with its pool.
#include <cstring>

#include "vvgcb.h"
#include "xfload.h"
#include "zbtext.h"

namespace {

// The element list of a slot: one element (the second of a block of two).
struct Elist {
  int32_t count;
  xf_fmtent_t *block;
};

xf_gcb_t *gcb() { return static_cast<xf_gcb_t *>(vvgcb()->slots[9]); }

int32_t load_count(const xf_cache_t *c) { return __atomic_load_n(&c->count, __ATOMIC_ACQUIRE); }

// The 32-character key: the name, with "@" in front for an informat; every character kept.
void make_key(const char *name, int32_t len, int kind, char key[32], int32_t *keylen) {
  std::memset(key, ' ', 32);
  int32_t k = 0;
  if (kind == 'I') key[k++] = '@';
  for (int32_t i = 0; i < len && k < 32; i++) key[k++] = name[i];
  *keylen = k;
}

int32_t find_slot(xf_cache_t *c, const char *key) {
  for (int32_t s = c->first; s < c->count; s++) {
    xf_slot_t *sl = xfslot(c, s);
    auto *el = static_cast<Elist *>(sl->elements);
    if (el == nullptr) continue;
    for (int32_t i = 1; i <= el->count; i++)
      if (zbcmp(key, 32, el->block[i].name, 32) == 0) return s;
  }
  return -1;
}

// A free slot, growing the cache by 32 slots when there is none; -1 when the codes' 16 bits are used up or
// memory runs out.
int32_t free_slot(xf_cache_t *c) {
  for (int32_t s = c->first; s < c->count; s++)
    if (xfslot(c, s)->elements == nullptr) return s;
  const int32_t s = c->count, grown = c->count + 32;
  if (grown + 1 > XF_CHUNK * XF_MAXCHUNKS) return -1;
  for (int32_t k = 0; k * XF_CHUNK < grown + 1; k++) {
    if (c->chunks[k] != nullptr) continue;
    auto *chunk = static_cast<xf_slot_t *>(xmalloc(XM_POOL_PROCESS, XF_CHUNK * sizeof(xf_slot_t), XM_ZERO));
    if (chunk == nullptr) return -1;
    std::memset(chunk, 0, XF_CHUNK * sizeof(xf_slot_t));
    __atomic_store_n(&c->chunks[k], chunk, __ATOMIC_RELEASE);
  }
  __atomic_store_n(&c->count, grown, __ATOMIC_RELEASE);
  return s;
}

// Frees every loaded slot that nobody holds; freeing a format gives back the holds of its references,
// which may free more.
void sweep(xf_cache_t *c) {
  bool again = true;
  while (again) {
    again = false;
    for (int32_t s = 0; s < c->count; s++) {
      xf_slot_t *sl = xfslot(c, s);
      if (sl->elements == nullptr || sl->holders > 0) continue;
      auto *rec = static_cast<xf_ufmt_t *>(sl->record);
      sl->elements = nullptr;
      sl->record = nullptr;
      sl->holders = 0;
      if (rec != nullptr) {
        for (int32_t i = 0; i < rec->nrefs; i++) {
          xfslot(c, rec->refslots[i])->holders--;
          again = true;
        }
        xmpooldel(rec->pool);  // the header, ranges, labels, element list and the record itself
      }
    }
  }
}

int depth = 0;  // nesting of loads through references (the cache lock held)

// Finds or loads a key; the slot or -1.
int32_t lookup(xf_gcb_t *g, const char *name, int32_t len, int kind, xf_fmtattr_t *attr, XF_FMTCODE *code) {
  xf_cache_t *c = &g->cache;
  char key[32];
  int32_t keylen;
  make_key(name, len, kind, key, &keylen);
  int32_t s = find_slot(c, key);
  if (s < 0) {
    if (depth >= 8) return -1;  // a chain of references this deep is a loop
    xf_loadreq_t req{};
    req.pool = -2;
    depth++;
    hs_rc_t rc = xfload(key, keylen, &req);
    depth--;
    if (rc != 0) return -1;
    s = free_slot(c);
    auto *rec = static_cast<xf_ufmt_t *>(xmalloc(req.newpool, sizeof(xf_ufmt_t), XM_ZERO));
    auto *el = static_cast<Elist *>(xmalloc(req.newpool, sizeof(Elist), XM_ZERO));
    auto *block = static_cast<xf_fmtent_t *>(xmalloc(req.newpool, 2 * sizeof(xf_fmtent_t), XM_ZERO));
    if (s < 0 || rec == nullptr || el == nullptr || block == nullptr) {
      for (int32_t i = 0; i < req.nrefs; i++) xfslot(c, req.refslots[i])->holders--;
      xmpooldel(req.newpool);
      sweep(c);
      return -1;
    }
    std::memset(block, 0, 2 * sizeof(xf_fmtent_t));
    xf_fmtent_t &e = block[1];
    std::memset(e.name, ' ', 32);
    std::memcpy(e.name, key, 32);
    e.name[32] = '\0';
    e.slot = static_cast<int16_t>(s);
    e.count = 1;
    e.attr.minw = xfh16(req.hdr, XFH_MINW);
    e.attr.maxw = xfh16(req.hdr, XFH_MAXW);
    e.attr.defw = xfh16(req.hdr, XFH_DEFW);
    e.attr.kind = 0;
    e.attr.mind = 0;
    e.attr.maxd = static_cast<int16_t>(e.attr.maxw - 1);
    e.attr.defd = 0;
    e.attr.flags = 0;
    el->count = 1;
    el->block = block;
    rec->direction = kind == 'I' ? -3 : 3;
    rec->hdr = req.hdr;
    rec->ranges = req.ranges;
    rec->nranges = req.nranges;
    rec->nfurther = req.nfurther;
    rec->pool = req.newpool;
    rec->nrefs = req.nrefs;
    rec->refslots = req.refslots;
    rec->bounds = req.bounds;
    xf_slot_t *sl = xfslot(c, s);
    sl->holders = 0;
    sl->record = rec;
    __atomic_store_n(&sl->elements, static_cast<void *>(el), __ATOMIC_RELEASE);
  }
  auto *el = static_cast<Elist *>(xfslot(c, s)->elements);
  if (attr != nullptr) *attr = el->block[1].attr;
  if (code != nullptr) *code = XF_CODE_USER + s;
  return s;
}

xf_thrtab_t *current_table(xf_cache_t *c) {
  vv_lcb_t *own = vvlcb();
  if (own == nullptr) return static_cast<xf_thrtab_t *>(c->proctab);
  auto *t = static_cast<xf_thrtab_t *>(own->slots[c->holdslot]);
  // A table copied from the creator's block at thread start is not this thread's.
  return (t != nullptr && t->owner == own) ? t : nullptr;
}

}  // namespace

xf_thrtab_t *xfthrtab(xf_cache_t *cache, int create) {
  xf_thrtab_t *t = current_table(cache);
  if (t == nullptr) {
    if (create == 0) return nullptr;
    t = static_cast<xf_thrtab_t *>(xmalloc(XM_POOL_PROCESS, sizeof(xf_thrtab_t), XM_ZERO));
    if (t == nullptr) return nullptr;
    std::memset(t, 0, sizeof *t);
    vv_lcb_t *own = vvlcb();
    t->owner = own;
    if (own != nullptr)
      own->slots[cache->holdslot] = t;
    else
      cache->proctab = t;
  }
  if (t->capacity < cache->count) {
    const int32_t cap = cache->count;
    auto *e = static_cast<xf_hold_t *>(xmalloc(XM_POOL_PROCESS, static_cast<size_t>(cap) * sizeof(xf_hold_t), XM_ZERO));
    if (e == nullptr) return create != 0 ? nullptr : t;
    std::memset(e, 0, static_cast<size_t>(cap) * sizeof(xf_hold_t));
    if (t->entries != nullptr) {
      std::memcpy(e, t->entries, static_cast<size_t>(t->capacity) * sizeof(xf_hold_t));
      xmfree(XM_POOL_PROCESS, t->entries, static_cast<int64_t>(t->capacity) * sizeof(xf_hold_t));
    }
    t->entries = e;
    t->capacity = cap;
  }
  return t;
}

void xfrelone(xf_cache_t *cache, int slot, xf_thrtab_t *table) {
  if (table == nullptr || slot < 0 || slot >= cache->count || slot >= table->capacity) return;
  xf_hold_t &h = table->entries[slot];
  if (h.flags & 0x80) xfslot(cache, slot)->holders--;
  h.flags = 0;
  h.uses = 0;
}

void xfrelall(xf_cache_t *cache, int, xf_thrtab_t *table) {
  if (table == nullptr) return;
  for (int32_t s = 0; s < cache->count && s < table->capacity; s++) xfrelone(cache, s, table);
}

void xfrelease(int index, xf_gcb_t *fmt, void *holdtable) {
  if (fmt == nullptr) return;
  xf_cache_t *c = &fmt->cache;
  hslock(&fmt->lock);
  if (index == 999) {
    auto *t = static_cast<xf_thrtab_t *>(holdtable);
    if (t != nullptr) {
      xfrelall(c, 999, t);
      // A thread's own table goes with its holds (at thread end the thread's block goes too).
      if (t->owner != nullptr) {
        vv_lcb_t *own = vvlcb();
        if (own != nullptr && own->slots[c->holdslot] == t) own->slots[c->holdslot] = nullptr;
        if (t->entries != nullptr)
          xmfree(XM_POOL_PROCESS, t->entries, static_cast<int64_t>(t->capacity) * sizeof(xf_hold_t));
        xmfree(XM_POOL_PROCESS, t, sizeof *t);
      }
    }
  } else {
    xf_thrtab_t *t = xfthrtab(c, 0);
    if (t != nullptr && index >= 0 && index < t->capacity && t->entries[index].uses > 0 &&
        --t->entries[index].uses == 0)
      xfrelone(c, index, t);
  }
  sweep(c);
  hsunlock(&fmt->lock);
}

int xfusrfind(xf_gcb_t *g, const char *name, int32_t len, int kind, xf_fmtattr_t *attr, XF_FMTCODE *code) {
  xf_cache_t *c = &g->cache;
  int32_t s = lookup(g, name, len, kind, attr, code);
  if (s < 0) return 1;
  xf_thrtab_t *t = xfthrtab(c, 1);
  if (t == nullptr || s >= t->capacity) {
    // Without a hold the slot cannot be handed out.
    if (code != nullptr) *code = 0;
    sweep(c);
    return 1;
  }
  xf_hold_t &h = t->entries[s];
  if (!(h.flags & 0x80)) {
    xfslot(c, s)->holders++;
    h.flags |= 0x80;
  }
  h.uses++;
  return 0;
}

int xfreflookup(const char *name, int32_t len, int kind, xf_fmtattr_t *attr, XF_FMTCODE *code, int32_t *slot) {
  *slot = -1;
  if (xffindrow(name, len, kind, attr, code) == 0) return 0;
  xf_gcb_t *g = gcb();
  if (g == nullptr) return 1;
  int32_t s = lookup(g, name, len, kind, attr, code);
  if (s < 0) return 1;
  xfslot(&g->cache, s)->holders++;
  *slot = s;
  return 0;
}

void xfrefdrop(int32_t slot) {
  xf_gcb_t *g = gcb();
  if (g == nullptr || slot < 0 || slot >= g->cache.count) return;
  xfslot(&g->cache, slot)->holders--;
}

int xfuserget(XF_FMTCODE code, int *category, xf_fmtent_t *element, xf_ufmt_t **record) {
  xf_gcb_t *g = gcb();
  const auto c32 = static_cast<uint32_t>(code);
  const int32_t s = static_cast<int32_t>(c32 & 0xFFFF);
  if (category != nullptr) *category = static_cast<int>((c32 >> 16) & 0xF);
  if (g == nullptr || s >= load_count(&g->cache)) return 1;
  xf_slot_t *chunk = __atomic_load_n(&g->cache.chunks[s / XF_CHUNK], __ATOMIC_ACQUIRE);
  if (chunk == nullptr) return 1;
  xf_slot_t *sl = &chunk[s % XF_CHUNK];
  auto *el = static_cast<Elist *>(__atomic_load_n(&sl->elements, __ATOMIC_ACQUIRE));
  if (el == nullptr || sl->record == nullptr) return 1;
  if (element != nullptr) *element = el->block[1];
  if (record != nullptr) *record = static_cast<xf_ufmt_t *>(sl->record);
  return 0;
}
