// Releasing a B-tree: everything the open tree holds is freed without writing.
#include "btree.h"

hs_rc_t btfree(bt_tree_t *tree) {
  if (tree == nullptr) return 0;
  btstatefree(tree->st);
  delete tree;
  return 0;
}
