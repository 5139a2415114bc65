// The Java source writers of a Hadoop pushdown job: the line writer and the creation of a source file that
// every generator shares, the fixed classes (reducer, mapper, combine-file input format and its record
// reader), the input and output format classes, and the record reader generator in use.
#pragma once

#include <cstdint>
#include <vector>

#include "hsfile.h"
#include "hsrc.h"

struct hp_hdacc_t;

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

// An open Java source file of a generator: lines are staged and written in blocks of up to 16 KiB (a
// generated reader has thousands of short lines), the rest when the file is closed.
struct hp_jsrc_t {
  hs_hfile_t file;
  int64_t written;
  int32_t staged;
  char stage[16384];
};

// Writes one line: the n pieces (NUL-terminated 8-bit texts) each converted into the line buffer (grown to
// exactly 4 bytes a byte of a piece that needs more, never shrunk) and written, then one byte 0x0A. 0 or the
// first failing status (0x803fc002 when the buffer cannot grow, 0x803fc009 when staged lines could not be
// written); after a failure the rest of the line and its line feed are not written.
hs_rc_t hpsayjcat(hs_fsctx_t *ctx, hp_jsrc_t *file, char **buf, int32_t *bufsize, hp_jconv_t conv, int32_t n, ...);
// Creates `name` in the wide source directory for writing (the descriptive name "VRNE Java source"): the path
// is the directory, a "/" unless it ends in one, and the name; over 260 UTF-16 units it is 0x80000210 and
// nothing is made. 0, the file service's status, or 0x803fc009 when it gave no file and no status.
hs_rc_t hpsayjopen(hs_fsctx_t *ctx, const char16_t *dir, const char *name, hp_jsrc_t *file);
// Closes a source file made by hpsayjopen (nothing when it is not open), its staged lines written first; 0,
// 0x803fc009 when they could not be written, or the close's status.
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
// The record reader generator: writes "VRNERecordReader.java", the reader of one split of a partition file
// that numbers the rows as the table does, skips deleted rows and rows past the table's row count, and
// returns the rows the translated clause accepts. No clause, a clause without a numeric comparison, and
// clauses with character comparisons, IN sets, numeric columns of 1 or 2 bytes, or numbers that are not
// finite answer 0x8000033d before anything is written, so that the delivery evaluates the clause itself.
hs_rc_t hpsayj_RecordReader(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t);
// The same for a row byte order (`little`: the most significant byte last) and missing-value form
// (`complemented`: the code byte is the complemented character, else the negated code) given.
hs_rc_t hpsayjrr(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t, bool little,
                 bool complemented);
// The record reader generator the job preparation calls (hpsayj_RecordReader unless replaced, as the tests
// replace it with a reader of their own).
using hp_rrgen_t = hs_rc_t (*)(hs_fsctx_t *ctx, wh_node_t *root, const char16_t *dir, hp_yoehdl_t *t);
extern hp_rrgen_t hpsayjrrgen;

// The output of a generator: the open source file and its line buffer (freed by the generator's owner).
struct hp_jout_t {
  hs_fsctx_t *ctx;
  hp_jsrc_t *file;
  char *buf;
  int32_t size;
};
// One line of the concatenated pieces (NUL-terminated 8-bit texts) through hpsayjcat.
template <typename... P>
hs_rc_t hpsayjput(hp_jout_t *out, P... pieces) {
  return hpsayjcat(out->ctx, out->file, &out->buf, &out->size, hpjconv, static_cast<int32_t>(sizeof...(P)),
                   static_cast<const char *>(pieces)...);
}

// The translation of a WHERE subtree into the Java condition of the generated reader, one piece a line:
// comparisons and IN tests become calls of the reader's condition methods; OR is parenthesised, AND is not,
// NOT is "(", "!", its operand, ")". 0, or 0x8000033d for a literal or value set the gate did not record or
// a number that is not finite, or the line writer's or a formatter's status.
hs_rc_t hpsayjwhere(hs_fsctx_t *ctx, const wh_node_t *node, hp_jout_t *out, const hp_hdacc_t *job);
// The one call line of a comparison or IN / NOT IN node; other kinds write nothing.
hs_rc_t hpsayjcmp(hs_fsctx_t *ctx, const wh_node_t *node, hp_jout_t *out, const hp_hdacc_t *job);
// The names of the numeric comparison methods ("wh_n_<op>_<w>", w 2 to 8) and of the character ones
// ("wh_c_<op>_clitlen_<shape>", shape 0 shorter, 1 as long, 2 longer, 3 empty literal).
void hpsayjnname(int32_t width, int32_t kind, char out[16]);
void hpsayjcname(int32_t kind, int32_t shape, char out[32]);
// A row of the operator table of the translation: the text, the node kind, the class (0 infix, 1 postfix,
// 2 prefix, 3 other) and whether the node is parenthesised (1 or 2).
struct hp_jop_t {
  char text[16];
  int64_t kind;
  int16_t cls, paren;
};
extern const hp_jop_t hpsayj_optab[38];
// The missing-value code of a missing numeric literal (top 16 bits set): 1 "-", 3 to 28 the letters, else 2.
int32_t hpsayjmcode(double value);

// The statements of coln<w> / colnl<w> that assemble the 64-bit pattern `conlong` from the w bytes at `vpos`
// in the rows' byte order (`little` set: the most significant byte last).
hs_rc_t hpsayjcoln(hs_fsctx_t *ctx, int32_t width, bool little, hp_jout_t *out);
// The whole qmiss<w> method: the value's missing-value code, 0 when present. `complemented` selects the
// complemented-character form of the code byte, else the negated code; the layout is the rows' byte order in
// both forms.
hs_rc_t hpsayjqmiss(hs_fsctx_t *ctx, int32_t width, bool complemented, bool little, hp_jout_t *out);
// Hands a formatter's or converter's failure to the kernel task of the context: its status line goes into
// the context's kernel journal (else the process's kernel journal, else the log), from which the job
// preparation moves the kernel's texts into the log.
void hpsayjkrep(hs_fsctx_t *ctx, hs_rc_t rc);
// An unsigned value in decimal into out (NUL-terminated); 0 or the formatter's or converter's status, which
// is also handed on with hpsayjkrep.
hs_rc_t hpsayjnum(hs_fsctx_t *ctx, uint64_t value, char out[33]);
// A signed value in decimal, and a finite double with 17 significant digits (read back as the same double).
hs_rc_t hpsayjint(hs_fsctx_t *ctx, int64_t value, char out[33]);
hs_rc_t hpsayjdbl(hs_fsctx_t *ctx, double value, char out[65]);

// The support classes of the IN sets, written ahead of the reader class: qmissdc, zornum and insetnum for
// numeric sets (the code bytes' form and the rows' byte order given; with `debug` they log), zorchar and
// insetchar for character sets (unsigned bytes, blank padding). 0 or the first failing line's status.
hs_rc_t hpsayjnumcls(hs_fsctx_t *ctx, bool complemented, bool little, bool debug, hp_jout_t *out);
hs_rc_t hpsayjchrcls(hs_fsctx_t *ctx, hp_jout_t *out);
// The members lit<n> of the job record's literals (none for an empty one): the bytes as signed decimals,
// eight a line. An entry marked in `reversed` is written last byte first (the 8 bytes of a missing number
// in the order of big-endian rows). 0 or the first failing status.
hs_rc_t hpsayjlits(hs_fsctx_t *ctx, hp_jout_t *out, const hp_hdacc_t *job, const std::vector<bool> &reversed);
// The constructor statements that put the entries of numeric set k (insetn<k>; with `debug` a dump of the
// map follows) or character set k (insetc<k>) into their map. Ranges that hold no value are left out. 0,
// 0x8000033d for a literal the job record does not hold or a range from a number up to a missing value, or
// a formatter's or the line writer's status.
hs_rc_t hpsayjinsetn(hs_fsctx_t *ctx, const wh_node_t *set, int32_t k, bool debug, hp_jout_t *out,
                     const hp_hdacc_t *job, bool complemented);
hs_rc_t hpsayjinsetc(hs_fsctx_t *ctx, const wh_node_t *set, int32_t k, hp_jout_t *out, const hp_hdacc_t *job);
// Whether the members of a value set can be entries of one TreeMap: literals and ranges of literals of the
// column's kind (numbers for a numeric column), no range from a number up to a missing value, and no two members sharing a value unless both are
// the same single value (the map's order of its entries is one order only then).
bool hpsayjsetok(const wh_node_t *set, bool numeric, bool complemented);
// The character comparison method of one (kind, shape) entry of the job record; other entries write nothing.
hs_rc_t hpsayjcmeth(hs_fsctx_t *ctx, int32_t kind, int32_t shape, hp_jout_t *out);
