// The stored statement tree: a statement tree written as bytes into a chain of blocks (the stored query of a
// view, a stored WHERE tree), as an older "0006" copy followed by the current "0009" copy, and the reader
// that rebuilds a tree of fresh nodes from the stored bytes of any layout it knows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsrc.h"
#include "sqtnode.h"

struct dt_blk_t;
struct xm_pool_t;

// Statuses: no memory, a tree or stored form that cannot be written or read (unknown tag or leaf, missing
// closing tag, damaged or short bytes), a tree nested deeper than SQW_MAXDEPTH levels.
constexpr hs_rc_t SQW_RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t SQW_RC_BAD = hs_rc(0x8001000F);
constexpr hs_rc_t SQW_RC_DEEP = hs_rc(0x80030089);
constexpr int32_t SQW_MAXDEPTH = 1000;

// Writes the tree under root (null: a NULL leaf) into a new chain of blocks from `pool` (*head the first):
// the length word, the layout-6 copy and the layout-9 copy, linked through the root's two words. 0,
// SQW_RC_NOMEM, SQW_RC_BAD for a leaf without a stored form (its code printed) or a field out of range,
// SQW_RC_DEEP for a tree the reader would refuse. On failure the chain built so far stays in *head for the
// caller, who frees it with the pool (dtblkfree).
hs_rc_t sqwtsave(const sql_node_t *root, xm_pool_t *pool, dt_blk_t **head);
// Writes one node and its subtree in layout 6 (sqwtput) or 9 (sqwtput_009) at the chain's end (*cursor, the
// last block; it moves on as blocks are added). Results as sqwtsave.
hs_rc_t sqwtput(const sql_node_t *node, xm_pool_t *pool, dt_blk_t **cursor);
hs_rc_t sqwtput_009(const sql_node_t *node, xm_pool_t *pool, dt_blk_t **cursor);

// Reads a stored tree: `data` points at its first tag (just after the length word) and `len` bytes are there
// to read; nothing outside them is touched. `root`, a node from sqtnew with code 0, receives the stored root;
// its children are fresh nodes, long texts blocks of the context's tree pool. Sets ctx->rdfloat. 0,
// SQW_RC_NOMEM, SQW_RC_BAD (unknown tag or leaf, missing closing tag, a count, length or link beyond the bytes
// left, damaged protected options), SQW_RC_DEEP beyond SQW_MAXDEPTH levels. Nodes already attached stay in the
// tree; the caller drops the whole tree.
hs_rc_t sqwtget(sql_stmtctx_t *ctx, const void *data, size_t len, sql_node_t *root);
// The same from the stored bytes with their length word in front (n bytes at `bytes`): the length word must
// not claim more than the bytes that follow it.
hs_rc_t sqwtgetbuf(sql_stmtctx_t *ctx, const void *bytes, size_t n, sql_node_t *root);
// The same from a chain written by sqwtsave: the length word must equal the chain's bytes after it. A chain of
// more than one block is first copied into one block of the statement pool.
hs_rc_t sqwtgetchain(sql_stmtctx_t *ctx, const dt_blk_t *head, sql_node_t *root);
