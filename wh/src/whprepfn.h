// Function-call preparation: resolves the name of a WH_FLST call once (PUT and INPUT to a format or
// informat, other names to a kernel-library function cached per instance on the table's function state or
// to a row of the WHERE function table), checks the arguments and fixes the result type and buffer.
#pragma once

#include "whfntab.h"
#include "whnode.h"

struct da_fid_t;

// Statuses for a call that cannot be evaluated here (notes: the planner prunes the call).
constexpr hs_rc_t WH_RC_NOFMT = hs_rc(0x701);     // format or informat not found
constexpr hs_rc_t WH_RC_NOFUNC = hs_rc(0x702);    // function not found or not supported in this form
constexpr hs_rc_t WH_RC_TOOLONG = hs_rc(0x16);    // REPEAT result longer than 2147483647
// Refusals of a bad call beside those of the function table.
constexpr hs_rc_t WH_RC_RESNOMEM = hs_rc(0x8004007E);  // no memory for the result buffer
constexpr hs_rc_t WH_RC_FMTWIDTH = hs_rc(0x80040095);  // format width out of range
constexpr hs_rc_t WH_RC_FMTDEC = hs_rc(0x80040096);    // format decimals out of range
constexpr hs_rc_t WH_RC_CHARFMT = hs_rc(0x80040097);   // character format applied to a numeric value
constexpr hs_rc_t WH_RC_NUMFMT = hs_rc(0x80040098);    // numeric format applied to a character value
constexpr hs_rc_t WH_RC_INFNUM = hs_rc(0x80040099);    // informat applied to a numeric value
constexpr hs_rc_t WH_RC_KNOTYPES = hs_rc(0x80000406);  // kernel function without argument-type list
constexpr hs_rc_t WH_RC_KNOMEM = hs_rc(0x80000407);    // no memory for the function cache
constexpr hs_rc_t WH_RC_KREFUSED = hs_rc(0x80000408);  // name not transcodable, or not usable here

// Code word of a kernel-library function: the kernel bit and the per-thread slot bit.
constexpr uint32_t WH_FC_THREAD = 0x20000000;

// Prepares the call node (children: the name node, then the arguments; for PUT and INPUT the value and the
// WH_FMT node). 0 prepared; a positive status (above) when the call cannot be evaluated here; a negative one
// for a bad call. The message inserts of a status (names as 8 blank-padded bytes, limits and argument
// numbers as 4-byte integers) are recorded with xpwrite before it is returned. fs may be null (then only
// formats and the WHERE function table are used); table is not needed and may be null.
hs_rc_t whprepfn(wh_node_t *call, wh_fnstate_t *fs, da_fid_t *table);

// Makes a text buffer record of capacity cap (cut to 32767 characters): capacity set, length 0, the text
// pointer at its text area; null when no memory.
wh_text_t *whtbnew(int32_t cap);
