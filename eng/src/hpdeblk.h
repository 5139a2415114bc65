// Row blocks of a data connection: a length word in the server's byte order, then the rows as they are
// (negative length) or run-length coded (length 0 or above, expanded into a second buffer). Every length is
// checked against the buffer it would fill before a byte of the block is read.
#pragma once

#include <cstdint>

#include "hpdesock.h"
#include "hsrc.h"

// Byte order reversal of 64- and 32-bit integers.
inline int64_t hpdebswap64(int64_t v) { return static_cast<int64_t>(__builtin_bswap64(static_cast<uint64_t>(v))); }
inline int32_t hpdebswap32(int32_t v) { return static_cast<int32_t>(__builtin_bswap32(static_cast<uint32_t>(v))); }

// Outcomes of hpderecvblk beside 0.
enum : int32_t {
  HPDE_BLK_HDR = 1,     // the length word could not be read
  HPDE_BLK_BODY = 2,    // the rows could not be read whole
  HPDE_BLK_LONG = 3,    // the length is beyond the receive buffer: nothing of the block was read
  HPDE_BLK_EXPAND = 4,  // the rows do not expand within the second buffer (or end inside a code)
};

// One block received from the data connection `dc`: the length word (reversed when `swap`), then the rows
// into dc's receive buffer (at most dc->recsize bytes); coded rows are expanded into `exp` (at most expsize
// bytes). `wait` non-zero waits for the connection with a select first. On 0, *rows is the first row and
// *bytes the length of the rows (0: an empty block). Every failure other than HPDE_BLK_EXPAND marks the
// data connection broken (dc->eos). On a connection marked `readahead` the rows' receive also takes what has
// arrived of the next length word, which the next call reads first.
int32_t hpderecvblk(hpde_conn_t *dc, int32_t swap, unsigned char *exp, int64_t expsize, int32_t wait,
                    const unsigned char **rows, int64_t *bytes);
