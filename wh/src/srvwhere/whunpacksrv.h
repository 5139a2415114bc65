// The server's readers of stored WHERE trees: the shared reader with the session's special names resolved in
// character constants while the tree is rebuilt.
#pragma once

#include <cstddef>
#include <cstdint>

#include "whinit.h"
#include "whunpack.h"

struct HPDGCB;

// Rebuilds one complete tree without special names (the constants stay as read). table (may be null) gives
// the function state a partial tree is released with. 0, or the reader's status with *tree null:
// 0x80000604 a damaged stream, 0x8000060b a value set that cannot be ordered, 0x80000608 no memory;
// 0x80000601 without a stored tree.
hs_rc_t whunpacksrv(const wh_stored_t *where, wh_node_t **tree, da_fid_t *table);
// Rebuilds one complete tree for the planner's plan (its comparison context orders value sets, its reading
// state receives the stream's version and number source), resolving the special names from the connection
// block gcb (null: none). Statuses as whunpacksrv.
hs_rc_t whunpackctx(HPDGCB *gcb, const wh_stored_t *where, wh_plan_t *plan, wh_node_t **tree);
// Reads one complete tree with its own prefix, section and trailer from byte *pos of the len bytes (advanced
// past it), with the reading state st and the prefix flag into *flag (may be null). When st says version 6
// on entry, the read starts at a section tag without a prefix and fills the root the caller made at *tree.
// A "0006" section that points at a section further on (the "0009" copy a writer puts after it) is read by
// calling itself there, into the same root; a chain of more than 16 such sections is refused. On failure
// the tree (the caller's root too) is released and *tree is null. Statuses as whunpacksrv.
hs_rc_t whunpacktree(HPDGCB *gcb, const wh_ctx_t *cmp, const void *bytes, size_t len, size_t *pos,
                     wh_rdstate_t *st, uint8_t *flag, wh_node_t **tree, da_fid_t *table);
// Reads one node of a "0009" section, its operands and its children, into node (a child of parent, or the
// root when parent is null) from byte *pos (advanced). On failure the node keeps what was read for the
// caller to free.
hs_rc_t whunpackkid(HPDGCB *gcb, const wh_ctx_t *cmp, wh_rdstate_t *st, const void *bytes, size_t len,
                    size_t *pos, wh_node_t *parent, wh_node_t *node);
