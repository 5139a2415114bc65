// The two row-by-batch append bodies of an open table: the thread frame that reads the data-path blocks
// (expanding run-length blocks), the set-up of each body, the writing of one block's rows (gathering small
// blocks, filtering unique keys, commit points), replace mode, the end of the append and the thread's exit
// routine, which is both its fault handler and the normal release of its context.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct hp_yoehdl_t;
struct hp_addctx_t;

constexpr hs_rc_t HP_RC_APPRECV = hs_rc(0x80000333);   // a block header or payload did not arrive
constexpr hs_rc_t HP_RC_APPBLOCK = hs_rc(0x80000334);  // a block cannot be expanded or does not fit
constexpr hs_rc_t HP_RC_APPNOMEM = hs_rc(0x8000034C);
// The handle's activity bit while an append thread reads the data path.
constexpr uint32_t HP_ACT_APPEND = 0x100;

// The thread bodies (argument the open-table handle).
void *AddExit(void *handle);
void *AddExitSort(void *handle);
// The set-up of each body's context (its handle in c->t): the output cursor (sequential, or random in replace
// mode), the write and receive buffers, and the index handles' append state; AddExitInit takes the dynamic
// lock around the indexes' set-up, AddExitSortInit opens the cursor at random, positions it before binding
// the vector and sets up unique index handles only. On failure what was taken is released and the status
// returned.
hs_rc_t AddExitInit(hp_addctx_t *c);
hs_rc_t AddExitSortInit(hp_addctx_t *c);
// Writes one block's rows (`bytes` of them at `rows`; null with 0 to write what is held); `commit` 1 writes
// every held row and flushes the table. 0, or the status that ends the append.
hs_rc_t hpoepad(hp_addctx_t *c, uint8_t *rows, int32_t bytes, int32_t commit);
// Replace mode: each row whose unique key exists replaces the row holding it; the others are appended.
hs_rc_t AddReplace(hp_addctx_t *c, uint8_t *rows, int32_t count);
// The exit routine of an append thread (argument its context).
void AddExitFault(void *ctx);

// Shared by the append bodies.
// The open shares the table dynamically with other opens (the dynamic lock orders whole blocks).
bool hpdynshare(const hp_yoehdl_t *t);
// Takes (2) or releases (0) the dynamic lock when the open shares the table dynamically; 0 or its failure.
hs_rc_t hpaddshare(hp_addctx_t *c, int mode);
// Reads the next block into the receive buffer: 0 with the rows (expanded when compressed) and the commit
// flag, or with *end set for the end block; else the status that ends the append.
hs_rc_t hpaddblock(hp_addctx_t *c, uint8_t **rows, int32_t *bytes, int32_t *commit, bool *end);
// The releases at the end of every append: the output cursor, the buffers, the unique-key batch buffers, the
// data path; the rows-changed mark when rows were added to a table with sort information.
void hpaddrelease(hp_addctx_t *c);
