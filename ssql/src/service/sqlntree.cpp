// Balanced name trees: one-pass AVL insertion with a single fix-up at the deepest unbalanced node, search,
// stackless dismantling into a sorted list; the threaded tree is the WHERE layer's threaded AVL insertion
// with a missing-first double key order.
#include "sqlntree.h"

#include <cstddef>
#include <cstring>

#include "hsutil.h"
#include "zavl.h"
#include "znum.h"

namespace {

using node = sqlnt_node_t;

// How keys without a compare routine are ordered.
enum class kind { bytes, zval, diff, routine };

struct keycmp {
  kind k;
  int32_t len, off;
  sqlnt_cmp_t cmp;
  int32_t operator()(const void *probe, const void *n) const {
    const auto *a = static_cast<const unsigned char *>(probe) + off;
    const auto *b = static_cast<const unsigned char *>(n) + off;
    switch (k) {
      case kind::bytes:
        return std::memcmp(a, b, static_cast<size_t>(len));
      case kind::zval:
        return zvalcmp(probe, n, len == 0 ? 0 : -1, off);
      case kind::diff: {
        double x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        const double d = x - y;
        return d < 0 ? -1 : (d > 0 ? 1 : 0);
      }
      case kind::routine:
        break;
    }
    return cmp(probe, n, len, off);
  }
};

keycmp plain(int32_t len, int32_t off) {
  if (len > 0) return {kind::bytes, len, off, nullptr};
  if (len == 0 || len == -2) return {kind::zval, len, off, nullptr};
  return {kind::diff, len, off, nullptr};
}

keycmp routine(int32_t len, int32_t off, sqlnt_cmp_t cmp) {
  if (cmp != nullptr) return {kind::routine, len, off, cmp};
  if (len > 0) return {kind::bytes, len, off, nullptr};
  return {kind::diff, len, off, nullptr};
}

void *insert(void **rootp, void *rec, const keycmp &cmp) {
  auto **root = reinterpret_cast<node **>(rootp);
  node *n = static_cast<node *>(rec);
  if (*root == nullptr) {
    n->left = n->right = nullptr;
    n->balance = 0;
    *root = n;
    return n;
  }
  // Walk down; the pivot is the deepest node on the path whose balance is not 0 (the root at first).
  node *pivot = *root, *pparent = nullptr, *p = *root;
  for (;;) {
    const int32_t c = cmp(n, p);
    if (c == 0) return p;
    node **link = c < 0 ? &p->left : &p->right;
    if (*link == nullptr) {
      *link = n;
      break;
    }
    node *q = *link;
    if (q->balance != 0) {
      pivot = q;
      pparent = p;
    }
    p = q;
  }
  n->left = n->right = nullptr;
  n->balance = 0;
  const int d = cmp(n, pivot) < 0 ? -1 : 1;
  node *r = d < 0 ? pivot->left : pivot->right;
  // Every node below the pivot on the path leans towards the new record now.
  for (node *s = r; s != n;) {
    if (cmp(n, s) < 0) {
      s->balance = -1;
      s = s->left;
    } else {
      s->balance = 1;
      s = s->right;
    }
  }
  if (pivot->balance == 0) {
    pivot->balance = static_cast<int16_t>(d);
    return n;
  }
  if (pivot->balance == -d) {
    pivot->balance = 0;
    return n;
  }
  node *top;
  if (r->balance == d) {
    if (d < 0) {
      pivot->left = r->right;
      r->right = pivot;
    } else {
      pivot->right = r->left;
      r->left = pivot;
    }
    pivot->balance = r->balance = 0;
    top = r;
  } else {
    node *g = d < 0 ? r->right : r->left;
    if (d < 0) {
      r->right = g->left;
      g->left = r;
      pivot->left = g->right;
      g->right = pivot;
    } else {
      r->left = g->right;
      g->right = r;
      pivot->right = g->left;
      g->left = pivot;
    }
    pivot->balance = static_cast<int16_t>(g->balance == d ? -d : 0);
    r->balance = static_cast<int16_t>(g->balance == -d ? d : 0);
    g->balance = 0;
    top = g;
  }
  if (pparent == nullptr)
    *root = top;
  else if (pparent->left == pivot)
    pparent->left = top;
  else
    pparent->right = top;
  return n;
}

void *find(void **rootp, const void *probe, const keycmp &cmp) {
  if (rootp == nullptr) return nullptr;
  node *p = static_cast<node *>(*rootp);
  while (p != nullptr) {
    const int32_t c = cmp(probe, p);
    if (c == 0) return p;
    p = c < 0 ? p->left : p->right;
  }
  return nullptr;
}

// ---- the threaded tree (the threaded AVL insertion of the WHERE layer, with its own key order) ----
static_assert(sizeof(sqlnt_node_t) == sizeof(zavl_node_t) &&
              offsetof(sqlnt_node_t, right) == offsetof(zavl_node_t, right) &&
              offsetof(sqlnt_node_t, balance) == offsetof(zavl_node_t, balance));

// The missing class of a double key: 0 for a number (or a NaN that is not a missing mark).
int missclass(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  if (((bits >> 52) & 0x7ffu) != 0x7ffu) return 0;
  const int c = hsmisstyp(v);
  return c >= 1 ? c : 0;
}

// Missing values first by class ("._", ".", A to Z), then numbers numerically; a and b are the keys.
int htcmp(const void *a, const void *b, void *) {
  double x, y;
  std::memcpy(&x, a, 8);
  std::memcpy(&y, b, 8);
  const int cx = missclass(x), cy = missclass(y);
  if (cx != 0 || cy != 0) {
    if (cx == 0) return 1;
    if (cy == 0) return -1;
    return cx < cy ? -1 : (cx > cy ? 1 : 0);
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}

}  // namespace

void *sqlntins(void **root, void *rec, int32_t keylen, int32_t keyoff) {
  return insert(root, rec, plain(keylen, keyoff));
}

void *sqlntadd(void **root, void *rec, int32_t keylen, int32_t keyoff, sqlnt_cmp_t cmp) {
  return insert(root, rec, routine(keylen, keyoff, cmp));
}

void *sqlntfind(void **root, const void *probe, int32_t keylen, int32_t keyoff) {
  return find(root, probe, plain(keylen, keyoff));
}

void *sqlntidx(void **root, const void *probe, int32_t keylen, int32_t keyoff, sqlnt_cmp_t cmp) {
  return find(root, probe, routine(keylen, keyoff, cmp));
}

void sqlntfree(void **rootp) {
  if (rootp == nullptr || *rootp == nullptr) return;
  // `up` chains the nodes whose left subtree the walk is in, through their reversed left links (marked 5).
  node *cur = static_cast<node *>(*rootp), *up = nullptr, *first = nullptr, *last = nullptr;
  for (;;) {
    while (cur->left != nullptr) {
      node *l = cur->left;
      cur->left = up;
      cur->balance = SQLNT_FREED;
      up = cur;
      cur = l;
    }
    // cur has no left subtree left to walk: take it, then its right subtree, or climb.
    for (;;) {
      node *right = cur->right;
      if (last != nullptr)
        last->left = cur;
      else
        first = cur;
      last = cur;
      if (right != nullptr) {
        cur = right;
        break;
      }
      if (up == nullptr) {
        last->left = nullptr;
        *rootp = first;
        return;
      }
      cur = up;
      up = cur->left;
    }
  }
}

void *sqlhtadd(void **root, void *rec, int32_t keyoff) { return zavlins(root, rec, keyoff, htcmp, nullptr); }
