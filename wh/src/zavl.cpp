// Threaded AVL trees: insert with rebalancing on a fixed path array, search, in-order steps along the
// threads, and the conversion of a tree into a threaded in-order list.
#include "zavl.h"
#include "zavlins.h"

namespace {

using namespace zavlimpl;

}  // namespace

void *zavlins(void **root, void *rec, int32_t keyoff, zavl_cmp_t cmp, void *arg) {
  return insert(root, rec, keyoff, [cmp, arg](const void *a, const void *b) { return cmp(a, b, arg); });
}

void *zavlfind(void *root, const void *key, int32_t keyoff, zavl_cmp_t cmp, void *arg) {
  zavl_node_t *q = N(root);
  while (q != nullptr) {
    int c = cmp(key, key_of(q, keyoff), arg);
    if (c == 0) return q;
    uintptr_t link = c < 0 ? q->left : q->right;
    if (is_thread(link)) return nullptr;
    q = target(link);
  }
  return nullptr;
}

void *zavlfirst(void *rec) {
  zavl_node_t *q = N(rec);
  if (q == nullptr) return nullptr;
  while (q->left != 0 && q->left != THREAD) q = target(q->left);
  return q;
}

void *zavlnext(void *rec) {
  zavl_node_t *q = N(rec);
  if (q == nullptr) return nullptr;
  if (is_thread(q->right)) return target(q->right);
  q = target(q->right);
  while (!is_thread(q->left)) q = target(q->left);
  return q;
}

void *zavlwalk(void *root) {
  zavl_node_t *q = N(root);
  if (q == nullptr) return nullptr;
  while (!is_thread(q->left)) q = target(q->left);
  zavl_node_t *first = q, *prev = nullptr;
  while (q != nullptr) {
    zavl_node_t *next;
    if (is_thread(q->right)) {
      next = target(q->right);
    } else {
      // The successor is the leftmost record of the right subtree, whose left links are still unchanged.
      next = target(q->right);
      while (!is_thread(next->left)) next = target(next->left);
      q->right = thread_to(next);
    }
    q->left = prev != nullptr ? thread_to(prev) : THREAD;
    prev = q;
    q = next;
  }
  return first;
}
