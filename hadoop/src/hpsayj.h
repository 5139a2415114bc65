// The Java source writers of a Hadoop pushdown job: the line writer and the creation of a source file that
// every generator shares, the fixed classes (reducer, mapper, combine-file input format and its record
// reader), the input and output format classes, and the record reader generator in use.
#pragma once

#include <cstdint>

#include "hsfile.h"
#include "hsrc.h"

struct hp_yoehdl_t;
struct wh_node_t;

constexpr hs_rc_t HP_RC_SRCPATH = hs_rc(0x80000210);   // a source path over 260 UTF-16 units
constexpr hs_rc_t HP_RC_SRCFILE = hs_rc(0x803FC009);   // the file service made no file and gave no status
constexpr hs_rc_t HP_RC_SRCNOMEM = hs_rc(0x803FC002);  // the line buffer cannot grow
constexpr hs_rc_t HP_RC_NOREADER = hs_rc(0x8000033D);  // no record reader can be generated (yet)
constexpr int32_t HP_SRCPATH_MAX = 260;

// The converter from the server's 8-bit text to the byte encoding of the Java sources and the Hadoop side:
// converts len bytes of src into dst (capacity cap), *outlen the bytes produced; 0 or a kernel status.
using hp_jconv_t = hs_rc_t (*)(const char *src, int32_t len, char *dst, int32_t cap, int32_t *outlen);
// The kernel's converter (the Hadoop side's encoding is UTF-8, the server's 8-bit text here too).
hs_rc_t hpjconv(const char *src, int32_t len, char *dst, int32_t cap, int32_t *outlen);

// An open Java source file of a generator.
struct hp_jsrc_t {
  hs_hfile_t file;
  int64_t written;
};

// Writes one line: the n pieces (NUL-terminated 8-bit texts) each converted into the line buffer (grown to
// exactly 4 bytes a byte of a piece that needs more, never shrunk) and written, then one byte 0x0A. 0 or the
// first failing status (0x803fc002 when the buffer cannot grow); after a failure the rest of the line and its
// line feed are not written.
hs_rc_t hpsayjcat(hs_fsctx_t *ctx, hp_jsrc_t *file, char **buf, int32_t *bufsize, hp_jconv_t conv, int32_t n, ...);
// Creates `name` in the wide source directory for writing (the descriptive name "VRNE Java source"): the path
// is the directory, a "/" unless it ends in one, and the name; over 260 UTF-16 units it is 0x80000210 and
// nothing is made. 0, the file service's status, or 0x803fc009 when it gave no file and no status.
hs_rc_t hpsayjopen(hs_fsctx_t *ctx, const char16_t *dir, const char *name, hp_jsrc_t *file);
// Closes a source file made by hpsayjopen (nothing when it is not open); 0 or the close's status.
hs_rc_t hpsayjclose(hs_fsctx_t *ctx, hp_jsrc_t *file);
// Writes a whole file of fixed lines (null-terminated array) in the directory; 0 or the first failure (the
// file is closed first). Shared by the generators of fixed text.
hs_rc_t hpsayjlines(hs_fsctx_t *ctx, const char16_t *dir, const char *name, const char *const *lines);

// Writes the four fixed sources "VRNEReducer.java", "VRNEMapper.java", "VRNECombineFileRecordReader.java" and
// "VRNECombineFileInputFormat.java" into the directory, in that order. 0 or the first failing status.
hs_rc_t hpsayjgen(hs_fsctx_t *ctx, const char16_t *dir);
// Writes "VRNEInputFormat.java": the split size rounded down to whole rows of the table's record length, plus
// one row; with the domain's debug flag the class logs its inputs and result. 0 or the first failure.
hs_rc_t hpsayj_InputFormat(hs_fsctx_t *ctx, const char16_t *dir, hp_yoehdl_t *t);
// Writes "VRNEOutputFormat.java": every pair with a row writes the key's 8 bytes (reversed when the table's
// rows hold their numbers least significant byte first) and the row into one stream, made at the first row.
hs_rc_t hpsayj_OutputFormat(hs_fsctx_t *ctx, const char16_t *dir, hp_yoehdl_t *t);
// The same for a byte order given: `little` set writes the key bytes reversed.
hs_rc_t hpsayjof(hs_fsctx_t *ctx, const char16_t *dir, bool little);
// The record reader generator: answers 0x8000033d (no reader can be generated yet), so that the delivery
// evaluates the clause itself.
hs_rc_t hpsayj_RecordReader(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t);
// The record reader generator the job preparation calls (hpsayj_RecordReader unless replaced, as the tests
// replace it with a reader of their own).
using hp_rrgen_t = hs_rc_t (*)(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t);
extern hp_rrgen_t hpsayjrrgen;
