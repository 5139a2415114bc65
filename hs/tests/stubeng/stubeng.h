// State of the stub engine module that the library, member and catalog tests load: in-memory members,
// views and catalogs, and what the host handed the engine. The tests reach it through the module's export
// "stub_reset" (each loaded copy of the module has its own).
#pragma once

#include <cstdint>

struct xik_key_t;
struct xik_stat_t;

// Grid library assignments the stub keeps (a grid cluster of many members takes one each).
constexpr int STUB_GRIDMAX = 512;

struct stub_member {
  char name[32];  // blank padded
  char type[8];
  int used;
  int64_t nrows;  // row i (1-based) holds i in its first 8 bytes
  int32_t reclen;
  unsigned char header[120];  // a view's header
  int locked;                 // deletes answer 0x80040013
  unsigned char lastrow[64];  // the last row appended
};

// The tables behind grid libraries: a test hands the stub routines that reach real tables under a path, so a
// library assigned with GRIDLIB=YES serves the tables of its path (the stub only passes the calls on).
struct stub_gridops {
  void *ctx;
  // Opens table `name` (32 characters, blank padded) under `path`; its handle and row length go out.
  int32_t (*open)(void *ctx, const char *path, const char *name, uint32_t flags, void **table, int32_t *reclen);
  int32_t (*close)(void *ctx, void *table);
  // Row `row` (1-based) of the table; 65537 beyond its last row.
  int32_t (*read)(void *ctx, void *table, int64_t row, const void **data);
  // Information: 78 the row count, 79 the deleted rows.
  int32_t (*info)(void *ctx, void *table, int32_t code, int64_t *value);
  int32_t (*force)(void *ctx, void *table, int32_t code);
  int32_t (*del)(void *ctx, const char *path, const char *name);
  // The table's index list (kept by the routine until the table closes) and one index's statistics.
  int32_t (*keys)(void *ctx, void *table, xik_key_t **list);
  int32_t (*keystat)(void *ctx, void *table, const xik_key_t *key, xik_stat_t *stats);
  // A WHERE clause handed to the table (engine operation 48; null: the table takes none and its rows come
  // unfiltered): 0 when the table filters its rows by it from then on, else the status the engine answers.
  int32_t (*where)(void *ctx, void *table, const void *tree);
  // True when the row passes the clause the table took.
  int (*keep)(void *ctx, void *table, const void *row);
};

struct stub_state {
  // The entry.
  int entries;
  int32_t version;
  void *words[12];
  int32_t entry_status;  // stored in the result word when non-zero
  const char *entry_name;
  unsigned char caps[16];
  // Libraries.
  int assigns, deassigns, freeblks;
  char assigned[8], deassigned[8];
  char opts[16][80];  // each option the parser was handed, as "KEY=VALUE" or "KEY"
  int nopts;
  int32_t assign_status;
  char data[64];
  int32_t datalen;
  // Members.
  stub_member members[8];
  int opens, closes, reads, readnexts;
  int32_t last_close_mode;
  int32_t force_code;
  int32_t write_status;
  int writes;
  int load_gives_row;
  int32_t load_status;
  int loads, appends;
  int32_t meminfo_codes[32];
  int nmeminfo;
  char last_req;
  int64_t last_req_value;
  int viewcursor_seen;  // an open request carried a view's header cursor
  int cursors_open;
  // Catalogs.
  int catopens, catcloses, entopens, entcloses;
  char last_enttype[8];
  char last_entname[32];
  int32_t entry_records;  // records each entry holds
  // Grid libraries: the path each GRIDLIB=YES assignment was handed as its data, by library handle
  // "GRIDnnnn" (nnnn the index here), and the routines that reach the tables under those paths.
  char gridpaths[STUB_GRIDMAX][256];
  int32_t gridpathlens[STUB_GRIDMAX];
  int ngridpaths;
  const stub_gridops *gridops;
  int gridopens, gridcloses, gridforces, griddels;
  int keylists, keystats;  // calls of the index key operations
  int wheres;              // WHERE clauses handed to members
  int truncates, renames;  // member truncates (their member's rows set to 0) and renames
  // The WHERE, order and WHERE-mode requests members got: the last clause handed over; the last order's
  // mode, key count and first keys; the last WHERE evaluation mode. An order is answered with
  // order_status, and its result word is set to order_result (-1 leaves the word as the caller set it).
  const void *last_where;
  int orders;
  int32_t order_mode, order_n;
  int32_t order_keys[8];
  int32_t order_status;
  int32_t order_result;
  int whmodes;
  int32_t last_whmode;
  // SQL pass-through (slot 109): the fills, connects, disconnects, terminates and executes, the options of
  // the last connect and the text of the last execute; connect and execute answer their status words.
  // With sq_replace_tests the fill replaces both query tests by ones that answer 0.
  int sq_fills, sq_connects, sq_disconnects, sq_terminates, sq_executes;
  char sq_last_opts[128];
  char sq_last_exec[256];
  char sq_last_alias[33];
  int32_t sq_connect_status, sq_exec_status, sq_fill_status;
  int sq_replace_tests;
  int sq_noshare;  // the fill sets the module's never-share flag
  // Prepared queries: each describes sq_ncols columns COL1, COL2, ... (odd ones numeric, even ones
  // character of 4) and answers sq_prep_status; the frees of their statements are counted.
  int sq_prepares, sq_describes, sq_frees;
  int32_t sq_ncols;
  int32_t sq_prep_status;
  int32_t sq_last_tabbit;
  char sq_last_query[256];
  // Cluster requests (operations 123 and 126), taken only when clus_on is set (else the stub lacks them):
  // their count and the last one's operation, cluster and member names ("" for none), whether it carried
  // options, and for a distributed request its list bytes and length.
  int clus_on;
  int clus_calls;
  int32_t clus_op;
  char clus_cluster[33], clus_member[33];
  int clus_had_options;
  char clus_list[64];
  int32_t clus_listlen;
};

// Clears what the tests configure and count (the entry's record stays) and returns the state.
extern "C" stub_state *stub_reset(void);
