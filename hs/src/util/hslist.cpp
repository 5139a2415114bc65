// Counted lists of owned items (see hslist.h).
#include "hslist.h"

#include <cstdlib>

#include "hslog.h"

hs_list_t *hslistnew(void) {
  hs_list_t *l = static_cast<hs_list_t *>(std::malloc(sizeof(hs_list_t)));
  if (l == nullptr) return nullptr;
  l->first = nullptr;
  l->count = 0;
  return l;
}

hs_rc_t hslistpush(hs_list_t *list, void *item) {
  hs_listnode_t *n = static_cast<hs_listnode_t *>(std::malloc(sizeof(hs_listnode_t)));
  if (n == nullptr) return HSTRACE(HS_RC_NOMEM);
  n->item = item;
  n->next = list->first;
  list->first = n;
  ++list->count;
  return 0;
}

void hslistitemfree(void *item) {
  if (item != nullptr) std::free(item);
}

void hslistfree(hs_list_t *list) {
  if (list == nullptr) return;
  for (hs_listnode_t *n = list->first; n != nullptr;) {
    hs_listnode_t *next = n->next;
    hslistitemfree(n->item);
    std::free(n);
    n = next;
  }
  std::free(list);
}
