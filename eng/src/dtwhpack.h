// The writer of the stored WHERE form: a WHERE tree linearised into a chain of blocks, every integer 32-bit
// big-endian, numbers as 8-byte base-16 floating values beside the native double.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct wh_node_t;
struct xm_pool_t;

// Bytes of data in a standard block of the chain.
constexpr int32_t DT_BLKDATA = 500;

// One block of the chain: 512 bytes, zero-filled (a block made for a longer field is longer by the excess).
struct dt_blk_t {
  dt_blk_t *next;
  int32_t used;
  unsigned char data[DT_BLKDATA];
};

// Room for n bytes at the chain's end: in the end block when they fit, else in a new block chained after it
// (*end moves to it). The room is counted as used. Null when memory runs out.
unsigned char *dtblkgetn(xm_pool_t *pool, dt_blk_t **end, int32_t n);
// Room for 4 bytes.
unsigned char *dtblkget(xm_pool_t *pool, dt_blk_t **end);
// Frees a chain made in `pool`.
void dtblkfree(xm_pool_t *pool, dt_blk_t *head);
// The stored form's bytes: the used bytes of the blocks in chain order.
int64_t dtblklen(const dt_blk_t *head);
void dtblkcopy(const dt_blk_t *head, void *out);

// Writes the stored form of a tree into a new chain (*head): the length of what follows it, "0006" and a
// NUL, the writer's host type and system name, the root node, "0006" and a NUL again. 0, 0x80010003 when
// memory runs out, 0x8001000F for a node kind the stored form does not carry (nothing is then left).
hs_rc_t dtwhpack(const wh_node_t *tree, xm_pool_t *pool, dt_blk_t **head);
// Writes one node and its children at the chain's end.
hs_rc_t dtwhnode(const wh_node_t *node, xm_pool_t *pool, dt_blk_t **end);
