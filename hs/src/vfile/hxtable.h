// The host descriptor table of the virtual file layer: files addressed by a small index (4..1023) whose
// operating-system descriptors may be given up when the process runs out of them and are taken back, at the
// same position, the next time the file is used.
#pragma once

#include <cstdint>

struct hx_table_t;

constexpr int HX_SLOTS = 1024;
constexpr int HX_DUMMY = 3;  // the index of the DUMMY device: reads end at once, writes vanish

// Statuses besides the host error numbers (E* names of errno).
constexpr int HX_SHORT = 501;  // a read returned fewer bytes than asked
constexpr int HX_EOF = 502;    // a read returned nothing: end of file

// Device codes.
constexpr int HX_DISK = 1;
constexpr int HX_DEVDUMMY = 2;

// A new table with the standard entries 0..3 (descriptors 0, 1 and 2; entry 3 holds none); null without
// memory. `owner` is the layer control block the table belongs to.
hx_table_t *hxtable(void *owner);
// Ends a table: every entry still open prints "%s left open!" with its path, is closed and freed; then the
// table itself is freed.
void hxcloseall(hx_table_t *table);

// Opens `path` with the open flags (O_*; O_CLOEXEC is added) and mode 0666 less the umask. Device 2 gives
// index 3 and opens nothing; devices 0 and 1 open the path; others give -1. 0 with the index, or the error
// number (ENFILE when every slot is taken).
int hxopen(hx_table_t *table, int *index, const char *path, int flags, int device, void *context);
// Closes an entry and frees its slot (indexes 0..3 are never closed). 0 or the error number; after a failed
// close the entry stays without a descriptor (a read, write or seek opens its path again) until it is closed
// again or the table ends.
int hxclose(hx_table_t *table, int index);
// Reads up to `length` bytes: 0 all of them, HX_SHORT fewer, HX_EOF none, else the error number; index 3
// gives ENODEV.
int hxread(hx_table_t *table, int index, void *buffer, int64_t length, int64_t *count);
// Writes all `length` bytes: 0 or the error number (count tells how many went out).
int hxwrite(hx_table_t *table, int index, const void *data, int64_t length, int64_t *count);
// Moves the position (whence SEEK_SET, SEEK_CUR, SEEK_END): 0 with the new position, or the error number.
int hxseek(hx_table_t *table, int index, int64_t offset, int whence, int64_t *position);
// The size of the entry's file from the status of its path; -1 for indexes 0..3 or when it cannot be read.
int64_t hxsize(hx_table_t *table, int index);
// The caller's context pointer of an entry (null for a free or standard slot).
void *hxcontext(hx_table_t *table, int index);

// The next generated fileref name "#LNxxxxx" (8 characters and a NUL): five lower-case hexadecimal digits of
// a process-wide counter that starts at 1.
void vvgenref(char name[9]);

// What tests may read of a table: the descriptor of an entry (-1 while given up) and how many descriptors
// the table has given up so far.
int hxfd(hx_table_t *table, int index);
int64_t hxgiveups(hx_table_t *table);
