// Row transcoders: for a member whose server keeps numbers in another form, a small C routine that moves
// every row and converts its numeric columns is generated and compiled by the kernel's code generator.
#pragma once

#include <cstdint>

#include "hsrc.h"

struct qv_gen_t;
struct qv_genmod_t;

// Statuses of the row coding.
constexpr hs_rc_t DT_RC_NOMEM = hs_rc(0x80010003);   // no memory
constexpr hs_rc_t DT_RC_FAILED = hs_rc(0x8001000F);  // no code generator, no compile, or an unstorable node

// Representation codes: 1 native; 48, 80 and 128 the peer classes.
constexpr int32_t DT_NATIVE = 1, DT_PEER48 = 48, DT_PEER80 = 80, DT_PEER128 = 128;

// One column as the transcoder reads it: offset and length in the row, type 1 numeric or 2 character.
struct dt_col_t {
  int64_t offset;
  int64_t length;
  int32_t type;
};

// One entry of the plain-move list.
struct dt_move_t {
  int64_t srcoff, srclen, dstoff, dstlen;
  int32_t kind;
};

// The compiled routine: converts `count` rows of `size` bytes from `from` to `to`.
typedef void (*dt_move_fn)(char *from, char *to, int64_t size, int64_t count);

// One row transcoder.
struct dt_xlat_t {
  qv_gen_t *gen;
  qv_genmod_t *mod;
  dt_move_fn move;  // the compiled qvgdamove
  int32_t fromcode, tocode;
  const unsigned char *chartab;  // null: character columns are copied unchanged
  int32_t looped;                // the row loop has been emitted
  int64_t reclen;                // the record the columns must lie in
  int64_t nmoves;
  int64_t maxmoves;
  dt_move_t *moves;
};

// The peer class of a server's 8-character platform name: 48, 128 ("NT      ") or 80.
int32_t dtpeerclass(const char *platform8);

// Starts a transcoder for `count` columns of records of `reclen` bytes, from one representation code to
// another (one of them native). 0, DT_RC_NOMEM, or DT_RC_FAILED when no code generator instance can be made
// (logged) or the codes are not a native and a peer code.
hs_rc_t datrani(dt_xlat_t **out, int32_t count, int64_t reclen, int32_t fromcode, int32_t tocode,
                const unsigned char *chartab);
// Adds one column. 0; -1 for a type other than 1 or 2, a column that does not lie within the record, a
// numeric length outside 1..8 or more columns than announced: the transcoder is then freed.
int32_t datranc(dt_xlat_t *xl, const dt_col_t *col);
// Finishes the text, compiles it and looks the routine up. 0, or DT_RC_FAILED after freeing the transcoder.
hs_rc_t datranf(dt_xlat_t *xl);
// Releases the module, the instance, the move list and the record (null: nothing).
void dtfree(dt_xlat_t *xl);
// The text generated so far ("" when the instance is gone).
const char *dttext(const dt_xlat_t *xl);

// Builds a member's transcoder for a server of the given platform: direction 1 from the server's form to
// native, any other value the reverse. Columns: `colnums` (1-based, `count` of them) of the member's
// `ncols` columns, or all of them when colnums is null. Any failure frees the transcoder once and is the
// result; *out is set only on success.
hs_rc_t hpdexlinit(const char *platform8, int64_t reclen, const dt_col_t *cols, int32_t ncols, int32_t direction,
                   dt_xlat_t **out, int32_t count, const int32_t *colnums);
// The same for rows preceded by their 8-byte number: an 8-byte character column at offset 0 first, then
// every member column shifted by 8 (records of reclen + 8 bytes).
hs_rc_t hpdexlinit2(const char *platform8, int64_t reclen, const dt_col_t *cols, int32_t ncols, int32_t direction,
                    dt_xlat_t **out, int32_t count, const int32_t *colnums);
