// The insert of the threaded AVL trees as a template over the key comparison, shared by the callback insert
// (zavlins) and the word-compared group insert (zavlinsw), which compares inline; and the link helpers.
#pragma once

#include <cstdint>

#include "zavl.h"

namespace zavlimpl {

constexpr uintptr_t THREAD = 1;

inline zavl_node_t *N(void *p) { return static_cast<zavl_node_t *>(p); }
inline bool is_thread(uintptr_t link) { return (link & THREAD) != 0; }
inline zavl_node_t *target(uintptr_t link) { return reinterpret_cast<zavl_node_t *>(link & ~THREAD); }
inline uintptr_t child(zavl_node_t *n) { return reinterpret_cast<uintptr_t>(n); }
inline uintptr_t thread_to(zavl_node_t *n) { return reinterpret_cast<uintptr_t>(n) | THREAD; }
inline const void *key_of(const zavl_node_t *n, int32_t keyoff) {
  return reinterpret_cast<const char *>(n) + keyoff;
}

// The deepest path an insert can take: an AVL tree of height 90 would need more than 7 * 10^18 nodes.
constexpr int MAXPATH = 90;

// Inserts `rec` with cmp(new key, node key) deciding the side; returns the record already holding an equal
// key (nothing changed), else rec linked in and the tree rebalanced.
template <class Cmp>
inline void *insert(void **root, void *rec, int32_t keyoff, Cmp cmp) {
  zavl_node_t *n = N(rec);
  if (*root == nullptr) {
    n->left = THREAD;
    n->right = THREAD;
    n->balance = 0;
    *root = n;
    return n;
  }
  zavl_node_t *path[MAXPATH];
  bool right[MAXPATH];  // the side taken below path[i]
  int depth = 0;
  const void *key = key_of(n, keyoff);
  zavl_node_t *q = N(*root);
  for (;;) {
    const int c = cmp(key, key_of(q, keyoff));
    if (c == 0) return q;
    path[depth] = q;
    right[depth++] = c > 0;
    if (c < 0) {
      if (is_thread(q->left)) {
        n->left = q->left;
        n->right = thread_to(q);
        q->left = child(n);
        break;
      }
      q = target(q->left);
    } else {
      if (is_thread(q->right)) {
        n->right = q->right;
        n->left = thread_to(q);
        q->right = child(n);
        break;
      }
      q = target(q->right);
    }
  }
  n->balance = 0;

  for (int i = depth - 1; i >= 0; i--) {
    zavl_node_t *p = path[i];
    int16_t c = right[i] ? 1 : -1;
    if (p->balance == 0) {
      p->balance = c;  // this subtree grew: the parent learns of it
      continue;
    }
    if (p->balance == -c) {
      p->balance = 0;  // the lighter side caught up: the height is unchanged
      return n;
    }
    // p is now two levels heavier on the side c: rotate.
    zavl_node_t *sub;
    if (c < 0) {
      zavl_node_t *r = target(p->left);
      if (r->balance == c) {
        p->left = is_thread(r->right) ? thread_to(r) : r->right;
        r->right = child(p);
        p->balance = r->balance = 0;
        sub = r;
      } else {
        zavl_node_t *g = target(r->right);
        r->right = is_thread(g->left) ? thread_to(g) : g->left;
        p->left = is_thread(g->right) ? thread_to(g) : g->right;
        g->left = child(r);
        g->right = child(p);
        p->balance = g->balance == c ? static_cast<int16_t>(-c) : 0;
        r->balance = g->balance == -c ? c : 0;
        g->balance = 0;
        sub = g;
      }
    } else {
      zavl_node_t *r = target(p->right);
      if (r->balance == c) {
        p->right = is_thread(r->left) ? thread_to(r) : r->left;
        r->left = child(p);
        p->balance = r->balance = 0;
        sub = r;
      } else {
        zavl_node_t *g = target(r->left);
        r->left = is_thread(g->right) ? thread_to(g) : g->right;
        p->right = is_thread(g->left) ? thread_to(g) : g->left;
        g->right = child(r);
        g->left = child(p);
        p->balance = g->balance == c ? static_cast<int16_t>(-c) : 0;
        r->balance = g->balance == -c ? c : 0;
        g->balance = 0;
        sub = g;
      }
    }
    if (i == 0)
      *root = sub;
    else if (right[i - 1])
      path[i - 1]->right = child(sub);
    else
      path[i - 1]->left = child(sub);
    return n;
  }
  return n;
}

}  // namespace zavlimpl
