// Threaded AVL trees: an intrusive height-balanced search tree whose missing children are threads to the
// in-order neighbours, so that walks need neither a stack nor parent links. The caller embeds zavl_node_t at
// the start of its records, keeps the key at a byte offset inside them and supplies the comparison routine;
// the tree never allocates or frees. A tree belongs to one thread at a time.
#pragma once

#include <cstdint>

// The node header at the start of a caller's record. A link with its lowest bit set is a thread: the
// in-order predecessor (left) or successor (right) with the bit set, or the value 1 alone when there is none.
// Records are at least 2-byte aligned, so that bit is free.
struct zavl_node_t {
  uintptr_t left;
  uintptr_t right;
  int16_t balance;  // height of the right subtree minus that of the left: -1, 0 or +1
};

// Compares two keys: negative, 0 or positive. `arg` is the caller's, handed through unchanged.
typedef int (*zavl_cmp_t)(const void *a, const void *b, void *arg);

// Inserts `rec` into the tree whose root slot is *root (null: empty) and returns it; when a record whose key
// compares equal is present, returns that record and changes nothing (rec is not linked).
void *zavlins(void **root, void *rec, int32_t keyoff, zavl_cmp_t cmp, void *arg);
// The record whose key compares equal to `key` (compared as cmp(key, record key)), or null.
void *zavlfind(void *root, const void *key, int32_t keyoff, zavl_cmp_t cmp, void *arg);
// Follows left links (threads included) to the first record: on the root, the leftmost record; on a walked
// list, the first record from any record. Null for null.
void *zavlfirst(void *rec);
// The in-order successor of a record, null after the last one (and for null).
void *zavlnext(void *rec);
// Turns the tree into a doubly linked in-order list in place (every link a thread; the first record's left
// link and the last one's right link are 1) and returns its first record, null for an empty tree. Only
// zavlfirst and zavlnext may be used on it afterwards.
void *zavlwalk(void *root);
// Inserts the group node `node` (its key `words` 32-bit words at byte offset `keyoff`, compared as unsigned
// words from the first) into the tree at *root: returns the node already holding an equal key (nothing
// changed), else `node` linked in.
void *zavlinsw(void **root, void *node, int32_t keyoff, int32_t words);
