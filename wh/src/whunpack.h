// The stored-tree reader: rebuilds a WHERE tree from its stored (linearised) form, "0006" and "0009" sections.
#pragma once

#include <cstddef>
#include <cstdint>

#include "whnode.h"

// Reading state of one read: the source of numeric literals (1 base-16 doubles, 2 native doubles), the
// version of the section read (6 or 9) and the word of a "0009" section.
struct wh_rdstate_t {
  int32_t dblsource;
  int32_t version;
  int32_t word9;
};

// Reads the stored tree of len bytes into *tree. Every read stays within the len bytes; a stream that ends
// early, a negative count or length, a name longer than its 32-byte field, a section distance outside the
// stream, a tree deeper than WH_MAXDEPTH levels, an unknown node kind or mismatched tags give 0x80000604 and
// no tree (*tree null); 0x80000608 when memory runs out. fs is used only to free a partial tree.
hs_rc_t whunpack(const void *bytes, size_t len, wh_node_t **tree, wh_fnstate_t *fs);
// The same for the planner: the prefix flag goes into the plan's flag byte, the reading state into the plan,
// and a partial tree is freed with the function state of the plan's table.
hs_rc_t whunpackplan(const void *bytes, size_t len, wh_plan_t *plan, wh_node_t **tree);
// Reads one stream positioned at its prefix word (or, when state->version is 6 on entry, at a section tag,
// filling the root the caller made at *tree).
hs_rc_t whunpacksect(const wh_ctx_t *ctx, const void *bytes, size_t len, wh_rdstate_t *state, uint8_t *prefix,
                     wh_node_t **tree, wh_fnstate_t *fs);

// A resolver of special names: (its context, the name after the at sign, its length, a 48-byte buffer, in/out
// length) -> 0 with the value and its length, 1 when the name is not special, or a failure.
using wh_specfn_t = hs_rc_t (*)(void *ctx, const char *name, int32_t len, char *out, int32_t *outlen);
struct wh_specname_t {
  wh_specfn_t fn;
  void *ctx;
};
// Status of a special name that could not be resolved, or of a value set or key range whose constants could
// not be put in order after one was replaced.
constexpr hs_rc_t WH_RC_BADSET = hs_rc(0x8000060b);

// The reader with special names resolved through spec (null: none) while the tree is rebuilt; *used gets the
// bytes read (may be null). Otherwise as whunpacksect.
hs_rc_t whunpackspec(const wh_specname_t *spec, const wh_ctx_t *ctx, const void *bytes, size_t len,
                     wh_rdstate_t *state, uint8_t *prefix, wh_node_t **tree, wh_fnstate_t *fs, size_t *used);
// Reads one node with its operands and children into node (made by the caller, a child of parent or the
// root) from *pos of the len bytes, in the form state->version names; *pos is advanced past what was read.
// On failure the node keeps what was read so far for the caller to free.
hs_rc_t whunpackone(const wh_specname_t *spec, const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes,
                    size_t len, size_t *pos, wh_node_t *parent, wh_node_t *node);
// The same for a node of a "0009" section (whunpacknode9) or of a "0006" section (whunpacknode), without
// special names: a state that holds the other version is refused (WH_RC_BADTREE) and nothing is read.
hs_rc_t whunpacknode9(const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes, size_t len, size_t *pos,
                      wh_node_t *parent, wh_node_t *node);
hs_rc_t whunpacknode(const wh_ctx_t *ctx, wh_rdstate_t *state, const void *bytes, size_t len, size_t *pos,
                     wh_node_t *parent, wh_node_t *node);
