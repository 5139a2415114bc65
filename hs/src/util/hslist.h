// Counted lists: a head with the first node and a count, nodes that carry one item each. New items go first.
// Items are C-heap blocks that the list owns and frees with itself.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hs_listnode_t {
  hs_listnode_t *next;
  void *item;
};

struct hs_list_t {
  hs_listnode_t *first;
  int32_t count;
};

// An empty list, or null when memory runs out.
hs_list_t *hslistnew(void);
// Puts the item first: 0, or 0x80000407 when no node can be allocated (the item stays the caller's then).
hs_rc_t hslistpush(hs_list_t *list, void *item);
// Frees the head, every node and every item; null is accepted.
void hslistfree(hs_list_t *list);
// Frees one item when present.
void hslistitemfree(void *item);
