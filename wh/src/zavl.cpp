// Threaded AVL trees: insert with rebalancing on a fixed path array, search, in-order steps along the
// threads, and the conversion of a tree into a threaded in-order list.
#include "zavl.h"

namespace {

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

}  // namespace

void *zavlins(void **root, void *rec, int32_t keyoff, zavl_cmp_t cmp, void *arg) {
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
    int c = cmp(key, key_of(q, keyoff), arg);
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
