// The SQL statement log: a print sink that collects what the SQL layers print for one client (notes,
// warnings, errors, traces) in memory or in a file, so that a method can hand the text back in its reply.
#pragma once

#include <cstdint>

#include "hsfile.h"
#include "hsrc.h"
#include "xpprint.h"

struct sqllog_t;

// Open flags of sqllogopen.
constexpr int32_t SQLLOG_FILE = 1;
constexpr int32_t SQLLOG_MEMORY = 2;
// Option types of the set and get option operations.
constexpr int32_t SQLLOG_OPT_KEEP = 1;     // a kept file stays on disk at close and is never cut
constexpr int32_t SQLLOG_OPT_LENGTH = 2;   // bytes held (set: shortens)
// The smallest memory log (SQLLOGSIZE raises it).
constexpr int32_t SQLLOG_MINSIZE = 1024;
// Room of a file log's path (the directory, "vornlog_" and two 8-digit numbers).
constexpr int32_t SQLLOG_PATHROOM = 4096 + 32;

struct sqllog_t {
  // The operations, in slot order.
  void (*close)(sqllog_t *log);
  void (*write)(sqllog_t *log, int32_t kind, const char *text, int64_t length);
  // Hands out the text held, followed by a new-line and the extra text (extra length above 0) and the
  // overflow or write-error message; empties the log. Returns the length (memory: with its NUL, 1 when
  // empty; file: 0 when empty, else with its NUL).
  int32_t (*get)(sqllog_t *log, const char *extra, int32_t extralen, char **text);
  hs_rc_t (*copy)(sqllog_t *log, sqllog_t *to);
  void (*attach)(sqllog_t *log);
  void (*detach)(sqllog_t *log);
  hs_rc_t (*setopt)(sqllog_t *log, int32_t type, int32_t value);
  hs_rc_t (*getopt)(sqllog_t *log, int32_t type, int32_t *value);

  const char *name;   // "MEMORY", or the file path
  const char *path;   // the file path (file log)
  hs_hfile_t file;    // the open file (file log)
  int64_t length;     // bytes held (memory) or written (file) since the text was last taken
  int32_t capacity;   // of the current buffer (memory) or of the read-back buffer (file)
  char *buffer;       // the text buffer (memory; at first the inline one) or the read-back buffer (file)
  int32_t keep;
  int32_t error;      // 1 after an overflow, the error number of a failed file write; 0 once taken
  int32_t reported;   // the first failure went to the server log
  int32_t flags;      // creation flags
  xp_sink_t prevsink; // the sink that attach replaced, and its owner
  void *prevuser;
  char inl[1];        // the inline buffer (memory) or the NUL-terminated path (file), of its room
};

// Makes a log: SQLLOG_FILE a file log, else SQLLOG_MEMORY a memory log; neither gives 0x80000408.
// 0x80000407 when memory runs out; a file log also the statuses of its directory list and files.
hs_rc_t sqllogopen(int32_t flags, sqllog_t **out);

// The print sink that an attached log installs (user data: the log).
void sqllogsink(void *user, int code, const char *text, int32_t length);
