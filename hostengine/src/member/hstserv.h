// The host services the member, catalog and operator requests call beyond the module protocol's own stubs
// (hstpool, hstmsg, hstmsgfmt, hstmsgtext, hstmsgargs, hstmsgcode of hostmodules/): one host call stub per
// service, each raising its vector's in-call flag and passing its arguments through unchanged.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "mcnctx.h"

using hstrealloc_fn = void *(*)(mcnpool_t *pool, void *block, int64_t minus1, size_t size, int32_t four);
using hstprint_fn = int32_t (*)(const char *format, va_list args);
using hstbfmt_fn = int32_t (*)(char *buffer, int32_t size, const char *format, va_list args);
using hstnum_fn = int32_t (*)(const char *text, int32_t length, int32_t zero, int32_t *used, void *value);
using hstupcase_fn = void (*)(char *text, int32_t length);
using hstnow_fn = double (*)(void);
using hstdateval_fn = void (*)(void *area, int32_t size);
using hstsysopt_fn = int32_t (*)(const char *name, char *buffer, int32_t size, int32_t *length);
using hstkeychk_fn = int32_t (*)(int32_t zero, int32_t one, int32_t kind, const char *key);
using hstinfmt_fn = void *(*)(const char *name, int32_t namelen, int32_t width);
using hstinput_fn = int32_t (*)(void *informat, const char *text, int32_t length, double *value);
using hstfmtput_fn = int32_t (*)(void *format, double value, int32_t width, int32_t decimals, char *out, int32_t size);
using hstgendate_fn = double (*)(double value);
using hstcatopen_fn = int32_t (*)(const char *name, int32_t namelen, const char *type8, void **entry);
using hstcatread_fn = int32_t (*)(void *entry, void *buffer, int32_t size, int16_t *kind);
using hstcatclose_fn = int32_t (*)(void *entry);

// A piece of a partition-range text as the host hands it back (freed through the host pool).
struct hstrangepiece_t {
  hstrangepiece_t *next;
  const char *text;
  int32_t len;
};
using hstrangetext_fn = void *(*)(const char *text, int32_t length);
using hstprocname_fn = int32_t (*)(int32_t one, const char **name);
using hstrangepieces_fn = hstrangepiece_t *(*)(void *handle, mcnpool_t *pool);

// (30, 34) grows or makes a block of the context's pool to `size` bytes: the block, or null (the old block
// stays) when memory runs out.
void *hstrealloc(void *block, size_t size);
// (30, 0) prints a note, error or trace line from a format and its values.
int32_t hstprint(const char *format, ...);
// (30, 79) formats into buffer (at most size bytes): the length written.
int32_t hstbfmt(char *buffer, int32_t size, const char *format, ...);
// (0, 0) and (0, 338) parse a 32-bit and a 64-bit integer from the text: 0 on success with the value and the
// characters used.
int32_t hstnum32(const char *text, int32_t length, int32_t *used, int32_t *value);
int32_t hstnum64(const char *text, int32_t length, int32_t *used, int64_t *value);
// (0, 331) upper-cases a text in place.
void hstupcase(char *text, int32_t length);
// (155, 0) the current date-time: seconds since 1960-01-01.
double hstnow(void);
// (2, 0) the host's date value into an area of `size` bytes.
void hstdateval(void *area, int32_t size);
// (30, 41) the value of a host system option (blank-padded into buffer): 0 with its length.
int32_t hstsysopt(const char *name, char *buffer, int32_t size, int32_t *length);
// (30, 180) checks an encryption key (0, 1, 95, key): non-zero for a key of the second kind.
int32_t hstkeychk(const char *key64);
// (30, 27) finds an informat by name and width; (30, 6) applies it to a text: 0 with the value.
void *hstinformat(const char *name, int32_t namelen, int32_t width);
int32_t hstinput(void *informat, const char *text, int32_t length, double *value);
// (30, 27) finds a format by name and width (the same lookup as informats); (30, 8) writes a value in it at a
// width and number of decimals into out (at most size bytes): the length written.
void *hstformat(const char *name, int32_t namelen, int32_t width);
int32_t hstfmtput(void *format, double value, int32_t width, int32_t decimals, char *out, int32_t size);
// (30, 181) the generation date the host gives for a value that is missing or not positive.
double hstgendate(double value);
// (39, 0) opens a catalog entry of a type, (39, 113) reads its next record (with the record's 16-bit
// kind), (39, 111) closes it: host statuses.
int32_t hstcatopen(const char *name, int32_t namelen, const char *type8, void **entry);
int32_t hstcatread(void *entry, void *buffer, int32_t size, int16_t *kind);
int32_t hstcatclose(void *entry);
// (37, 10) takes a partition-range text and gives its handle; (37, 0) turns the handle into the list of text
// pieces (from the host pool) whose concatenation is the range the server gets.
void *hstrangetext(const char *text, int32_t length);
hstrangepiece_t *hstrangepieces(void *handle);
// (0, 173) with 1: the name of the running procedure (8 characters, blank-padded), or null.
const char *hstprocname(void);
