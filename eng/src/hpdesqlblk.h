// The blocks of an SQL fetch's data path, read and expanded: shared by the engine's fetch and the host
// engine module's (which runs without the run-time kernel), so both read the server's blocks by one rule.
#pragma once

#include <cstdint>

// Reads exactly n bytes into buf from the data path `ctx`: 0 when all came, non-zero otherwise.
using hpde_blkread_fn = int32_t (*)(void *ctx, void *buf, int64_t n);

// What reading a block can end in besides its rows.
enum : int64_t {
  HPDE_BLK_LOST = -1,     // the data path failed while the block was read
  HPDE_BLK_SRVFAIL = -2,  // the server's fetch thread failed: the rows end with a failure
  HPDE_BLK_TOOBIG = -3,   // a length beyond the block buffer or the receive area: nothing of it was read
  HPDE_BLK_DAMAGED = -4,  // a coded block that does not expand, or a block that is not whole rows
};

// A fetch's data path as the reader sees it.
struct hpde_sqlblk_t {
  hpde_blkread_fn read;
  void *ctx;
  bool little;       // the length words are little-endian
  char *recbuf;      // the receive area (recsize bytes)
  int64_t recsize;
  char *block;       // the expansion buffer of coded blocks (blocksize bytes)
  int64_t blocksize;
  int32_t rowlen;    // the server's row length (more than 0)
};

// Reads the next block: a length word (negative: plain, positive: run-length coded, INT32_MIN: the server
// failed), then its bytes, expanded into the block buffer when coded. The number of rows with *rows at the
// first (0: the rows ended), or HPDE_BLK_*.
int64_t hpdesqlblkrd(const hpde_sqlblk_t *b, char **rows);

// True for a server platform whose fetched rows and block lengths are little-endian.
bool hpdesqlrowlittle(const char *platform8);

// The row transcoders of a fetch: their number (0 to 2) with source and target codes, or -1 for a layout
// the engine cannot deliver.
int32_t hpdesqlcodes(int32_t odbc, int32_t byteswap, int32_t altlayout, const char *platform8, int32_t from[2],
                     int32_t to[2]);
