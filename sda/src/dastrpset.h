// Constraint definitions of a table: the stored form of a WHERE clause that every row must satisfy, kept in
// the table's string pool in pieces of at most 4096 bytes and listed by a constraint record of the metadata
// file (directory slot 12). Storing takes two calls: the first marks the table as pending (header flag
// 0x80000), the next stores the definition (header flag 0x40000, directory level 0x0501). Also deleting,
// listing as WHERE text and carrying a definition over to a recreated table.
#pragma once

#include <cstdint>

#include "damember.h"
#include "dariom.h"

// Header flag: a definition is pending (the next store call stores it). DA_HF_STEXT says one is stored.
constexpr uint32_t DA_HF_STEXTPEND = 0x80000;
// The pieces: at most 257 of at most 4096 bytes each, so a definition has at most 1,052,672 bytes.
constexpr int32_t DA_STEXT_PIECE = 4096, DA_STEXT_MAXPIECES = 257,
                  DA_STEXT_MAXLEN = DA_STEXT_PIECE * DA_STEXT_MAXPIECES;
// The constraint record's kind word.
constexpr uint32_t DA_STEXT_KIND = 2;

constexpr hs_rc_t DA_RC_STEXTSET = hs_rc(0x8000025F);     // the table has a constraint record already
constexpr hs_rc_t DA_RC_STEXTLEVEL = hs_rc(0x80000212);   // the directory's level does not allow the change
constexpr hs_rc_t DA_RC_STEXTNOSRC = hs_rc(0x80000220);   // the source of a transfer has no definition
constexpr hs_rc_t DA_RC_STEXTNODEL = hs_rc(0x20000260);   // note: nothing to delete
constexpr hs_rc_t DA_RC_STEXTNOLIST = hs_rc(0x20000261);  // note: nothing to list

// The text store of an open table. Without the pending mark it sets the mark and writes the header (the text
// is not looked at). With the mark it stores `len` bytes of `text` (len 0: an empty definition) and clears
// the mark. A table whose constraint record exists refuses with 0x8000025f, a text over 1,052,672 bytes with
// 0x8000022f, both writing nothing. Otherwise the header is written on every path, so a mark survives a failed
// store; the status is the first failure, else the header write's.
hs_rc_t dastrpset(da_fid_t *fid, const void *text, int32_t len);
// Stores the definition of `src` into `dst` (a recreated table), whatever dst's pending mark:
// 0x80000220 when src has none, 0x80000212 when dst's directory says it has one.
hs_rc_t daxferconstraint(da_fid_t *src, da_fid_t *dst);
// Deletes the definition of the named table (the caller holds its member lock): its pieces go back to the
// pool, flag 0x40000 and slot 12 are cleared and the directory's level goes down by one. The constraint
// record stays in the file, unreferenced. 0x20000260 when the table has none.
hs_rc_t dadelconstraint(da_lib_t *lib, const da_memname_t *name);
// The definition of the named table rendered as WHERE text: a new NUL-terminated text at *text (the caller
// frees it with hsfree) and its length without the NUL. 0x20000261 (no text) when the table has none; the
// renderer's status (no text) for a definition it cannot read.
hs_rc_t dalistconstraint(da_lib_t *lib, const da_memname_t *name, char **text, int32_t *len);
