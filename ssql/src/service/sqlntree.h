// Balanced (AVL) name trees whose nodes are the caller's own records: plain trees keyed by bytes, integers
// or doubles at a caller-given offset, and a threaded tree keyed by doubles with missing values first. The
// routines never allocate, recurse or free.
#pragma once

#include <cstdint>

// The header every record kept in a tree begins with.
struct sqlnt_node_t {
  sqlnt_node_t *left;   // smaller keys (threaded tree: lowest bit 1 marks a thread to the predecessor)
  sqlnt_node_t *right;  // larger keys (threaded tree: lowest bit 1 marks a thread to the successor)
  int16_t balance;      // -1 left higher, 0 even, +1 right higher; 5 marks a node dismantled by sqlntfree
};

// The caller's compare: negative, 0 or positive as the probe sorts before, equal to or after the node;
// the key length and offset are passed through as the caller gave them.
using sqlnt_cmp_t = int32_t (*)(const void *probe, const void *node, int32_t keylen, int32_t keyoff);

// Marker sqlntfree leaves in the balance of nodes it walked through.
constexpr int16_t SQLNT_FREED = 5;

// Inserts `rec` (key `keylen` bytes at `keyoff`; 0 a 32-bit integer, -2 a double with missing values first,
// another negative length a double ordered by difference). Returns `rec`, or the record already holding the
// key (the tree unchanged).
void *sqlntins(void **root, void *rec, int32_t keylen, int32_t keyoff);
// As sqlntins, every comparison through `cmp` when given; without one only byte keys (length above 0) and
// doubles by difference (length below 0).
void *sqlntadd(void **root, void *rec, int32_t keylen, int32_t keyoff, sqlnt_cmp_t cmp);
// The record whose key equals the probe's, or null (key kinds as sqlntins).
void *sqlntfind(void **root, const void *probe, int32_t keylen, int32_t keyoff);
// As sqlntfind with an optional compare (key kinds as sqlntadd).
void *sqlntidx(void **root, const void *probe, int32_t keylen, int32_t keyoff, sqlnt_cmp_t cmp);
// Turns the tree into a list through the left links in ascending key order; *root gets the first record
// (the last one's left link is null). Nothing is freed. A null address or an empty tree is accepted.
void sqlntfree(void **root);

// Inserts into the threaded tree keyed by the double at `keyoff`: missing values before every number, in
// the order of their class ("._", ".", then A to Z), numbers numerically. Returns `rec`, or the record
// already holding an equal key.
void *sqlhtadd(void **root, void *rec, int32_t keyoff);
