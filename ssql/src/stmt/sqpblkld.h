// BLOCKLOAD TABLE: the server side of the SQL call interface's bulk insert. The rows come in length-prefixed
// chunks on a data-path connection and go to the table through the parallel loader. The data path and the
// loader belong to the data server above the SQL engine: it fills the hook below when it starts.
#pragma once

#include <atomic>
#include <cstdint>

#include "hsrc.h"

struct da_fid_t;
struct hp_sqlsess_t;

// The data server's part of a block load. `blkopen` opens the data path of the session's block-load request
// (announces port, record length and rows per block and the columns, accepts the client); `recv` receives
// exactly n bytes (n, 0 when the peer closed, -1); `ld*` are the parallel loader's set-up and operations
// over an opaque loader.
struct sql_blkhook_t {
  hs_rc_t (*blkopen)(hp_sqlsess_t *sess, int32_t ncols, const int32_t *coltypes, const int32_t *collens,
                     int32_t rowlen, int32_t rowsper, int *datasock);
  int64_t (*recv)(int sock, void *buffer, int64_t n);
  hs_rc_t (*ldinit)(const char *member, int32_t memlen, da_fid_t *table, int32_t nbufs, int32_t workers,
                    std::atomic<int32_t> *stop, void **loader);
  hs_rc_t (*ldstart)(void *loader);
  hs_rc_t (*ldbufsize)(void *loader, int32_t *bytes);  // the size of one loader buffer
  hs_rc_t (*ldgetbuf)(void *loader, void **data, int32_t *bytes);
  hs_rc_t (*ldputbuf)(void *loader, int32_t bytes);
  hs_rc_t (*ldstop)(void *loader);
  hs_rc_t (*ldterm)(void *loader, int32_t abandon);
};
sql_blkhook_t *sqlblkhook(void);

// The block sizing of a loader buffer of `bufbytes` and records of `reclen` bytes: block bytes =
// min(bufbytes, 262144) but at least one record; blocks per buffer = bufbytes / block bytes; rows per block =
// block bytes / reclen.
struct sql_blksize_t {
  int32_t blockbytes, blocksper, rowsper;
};
sql_blksize_t sqpblksize(int32_t bufbytes, int32_t reclen);

// Statuses of the statement.
constexpr hs_rc_t SQP_RC_NOTARGET = hs_rc(0x80040070);  // no target leaf
constexpr hs_rc_t SQP_RC_HADOOP = hs_rc(0x800400A3);    // the target's library is kept in Hadoop
constexpr hs_rc_t SQP_RC_LOADFAIL = hs_rc(0x80010005);
