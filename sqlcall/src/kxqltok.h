// The tokens of the SQL call interface: a connection token (kxqlcontok_t) holds its lock, the engine's
// pass-through connection record and the ring of its open statements; a statement token (kxqlstmttok_t)
// holds the engine's statement, its column descriptions with the caller's layout (kxqlcol_t) and the row
// buffers of the fetch. The connection and statement routines that make and free them.
#pragma once

#include <cstdint>

#include "hpdesql.h"
#include "hsthread.h"
#include "kxql.h"

struct kxqlglobal_t;

struct kxqlcontok {
  kxqlcontok_t *next, *prev;  // the global ring of open connections
  char tag[4];                // "_CON"
  hs_holder_t lock;           // serialises the server exchanges of the connection
  sqp_conn_t conn;            // "SQPCONN!", module: the global state's
  kxqlglobal_t *owner;
  kxqlstmttok_t *shead, *stail;  // the ring of open statements; a new one goes to the tail
};

struct kxqlstmttok {
  kxqlstmttok_t *next, *prev;  // the connection's ring of statements
  char tag[4];                 // "_STM"
  kxqlcontok_t *con;
  hpde_sqlstmt_t *stmt;        // the engine's statement (made by prepare)
  char *desc;                  // the engine's column descriptions, then the kxqlcol_t array
  kxqltinfo_t tinfo;
  int32_t nrows;               // rows fetched so far
  kxqlcol_t *cols;             // into desc
  void *rowbuf;                // the row buffer the library allocated for the caller
  void *rowbufset;             // the row buffer for which the column addresses were last set
};

// The engine's column descriptions of a statement token (at the start of its description buffer).
inline hpde_sqlcol_t *kxqldescs(kxqlstmttok_t *s) { return reinterpret_cast<hpde_sqlcol_t *>(s->desc); }
