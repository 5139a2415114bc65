// Host anchor list 15: a doubly linked list of engine descriptors whose head the host keeps.
#include "hpxeng.h"

#include <cstring>

#include "mcnctx.h"

// Keeps engine descriptors on a chain threaded through their own next and prev fields, so nothing
// is allocated or freed here. An added descriptor must arrive with a null next, because each walk
// stops at the first null.
hs_rc_t hpxengadd(const char *, hpxdesc_t *desc) {
  auto *head = static_cast<hpxdesc_t *>(hstanchorget(HPX_ENGLIST));
  if (head == nullptr) {
    hstanchorset(HPX_ENGLIST, desc);
    return 0;
  }
  hpxdesc_t *last = head;
  while (last->next != nullptr) last = last->next;
  last->next = desc;
  desc->prev = last;
  return 0;
}

hpxdesc_t *hpxenglookup(const char *name, void *) {
  for (auto *d = static_cast<hpxdesc_t *>(hstanchorget(HPX_ENGLIST)); d != nullptr; d = d->next) {
    // The comparison covers exactly 8 bytes and is case-sensitive, so a shorter name needs the
    // same padding as the stored one.
    if (std::memcmp(d->name, name, 8) == 0) return d;
  }
  return nullptr;
}

hpxdesc_t *hpxengdel(const char *name, void *, void *, void *) {
  auto *head = static_cast<hpxdesc_t *>(hstanchorget(HPX_ENGLIST));
  if (head == nullptr) return nullptr;
  if (std::memcmp(head->name, name, 8) == 0) {
    hpxdesc_t *next = head->next;
    if (next != nullptr) next->prev = nullptr;
    hstanchorset(HPX_ENGLIST, next);
    return head;
  }
  for (hpxdesc_t *d = head->next; d != nullptr; d = d->next) {
    if (std::memcmp(d->name, name, 8) == 0) {
      // The walk began after the head, so d->prev is not null.
      d->prev->next = d->next;
      if (d->next != nullptr) d->next->prev = d->prev;
      return d;
    }
  }
  return nullptr;
}
