// The index utility's control record, its index and value lists, and the operations it dispatches to.
#pragma once

#include <cstdint>
#include <string>

#include "daidx.h"
#include "daiom.h"
#include "dapub.h"
#include "hsrc.h"

struct ix_file_t;
struct da_fid_t;
struct da_lib_t;
struct kxqlcontok;

// Statuses of the index utility.
constexpr hs_rc_t KM_RC_NOTYET = hs_rc(0x8000022e);   // an operation this program does not perform yet
constexpr hs_rc_t KM_RC_NOTHY = hs_rc(0x80000509);    // the index is not a hybrid index
constexpr hs_rc_t KM_RC_NOMEM = hs_rc(0x8000051e);
constexpr hs_rc_t KM_RC_SHORT = hs_rc(0x8000051f);
constexpr hs_rc_t KM_RC_WALK = hs_rc(0x80000517);
constexpr hs_rc_t KM_RC_BADVER = hs_rc(0x80000524);
constexpr hs_rc_t KM_RC_WRITE = hs_rc(0x80000525);
constexpr hs_rc_t KM_RC_DAMAGED = hs_rc(0x80000526);
constexpr hs_rc_t KM_RC_JOIN = hs_rc(0x80000520);

// Operations and join operations.
enum : int32_t { KM_REORG = 1, KM_DUMP, KM_COUNT, KM_STATS, KM_RUNSTATS, KM_JOIN, KM_FIXMEM, KM_FIXDPFS };
enum : int32_t { KM_CREJIDX = 1, KM_DELJIDX, KM_DUMPJIDX, KM_LSTJIDX, KM_STATJIDX };

// One index to process, in the order given.
struct uindex_t {
  uindex_t *next = nullptr, *prev = nullptr;
  ix_file_t *ix = nullptr;
  da_idxname_t name;  // blank-padded
  da_icbpub_t *icb = nullptr;
};

// One -value item: a pointer into the argument.
struct vindex_t {
  vindex_t *next = nullptr, *prev = nullptr;
  const char *text = nullptr;
};

// One side of a join operation: table and column as given, the index chosen on the column.
struct km_jside_t {
  int16_t collen = 0;
  char col[32] = {};
  ix_file_t *ix = nullptr;
  da_idxname_t ixname;
  da_icbpub_t *icb = nullptr;
};

// The control record of one run.
struct km_ctl_t {
  char tag[8] = {'K', 'E', 'Y', 'M', 'E', 'N', 'D', ' '};
  da_libparm_t lib;           // the library descriptor: lib.path is the domain's physical path
  int32_t ntables = 0;
  da_openreq_t req[2];
  da_fid_t *fid[2] = {};
  int32_t op = 0;
  int32_t joinop = 0;
  uindex_t ilist;             // list heads (circular)
  int32_t hasvalues = 0;
  vindex_t vlist;
  int32_t first = 1;
  int32_t obsno = 0;
  int32_t maxruns = 10;
  int32_t quiet = 1;
  int32_t dist = 0;
  int32_t joinparts = 0;
  kxqlcontok *conn = nullptr;
  km_jside_t join[2];
  // The raw lists, split after the pass.
  const char *indexarg = nullptr, *valuearg = nullptr, *joinarg[2] = {nullptr, nullptr};
  // The connection arguments.
  const char *user = nullptr, *dom = nullptr, *host = nullptr, *serv = nullptr;
  char *passwd = nullptr;     // a copy, wiped after the connect
  int32_t haslibpath = 0;
  int32_t dsn = 0;           // -dsn seen
};

// Process-wide switches.
extern int32_t km_allidx, km_debug, km_fixdpfs_shown, km_verbose;

void km_ctlinit(km_ctl_t *ctl);
// The command line into the control record: the index of the argument after the last one parsed.
int km_parseopts(int argc, char **argv, km_ctl_t *ctl);
[[noreturn]] void km_usage(void);
[[noreturn]] void km_help(void);
int km_main(int argc, char **argv);

// The operations. Each prints to standard output.
hs_rc_t km_stats(da_fid_t *fid, ix_file_t *ix, const da_idxname_t *name, int32_t dist);
hs_rc_t km_count(da_fid_t *fid, ix_file_t *ix, const char *value, int32_t first, const da_idxname_t *name);
hs_rc_t km_dump(da_fid_t *fid, ix_file_t *ix, const char *value, int32_t first, const da_idxname_t *name,
                int32_t obsno, const da_icbpub_t *icb);
hs_rc_t km_runstats(da_fid_t *fid, ix_file_t *ix, const char *value, const da_idxname_t *name, const char *path,
                    int32_t pathlen, const da_openreq_t *req, int32_t maxruns);
// Reorganises the index: a new one built from its live values takes its place under its name. On success
// the old index was closed here and *ix is null.
hs_rc_t km_reorg(da_fid_t *fid, ix_file_t **ix, const da_icbpub_t *icb, int32_t quiet);
// The parallel join index files in the domain directory `path`: made from the hybrid indexes on the two
// sides' columns (the tables open), printed (with the keys when `dump`), deleted, listed.
hs_rc_t km_crejidx(da_fid_t *const fid[2], const da_openreq_t req[2], km_jside_t side[2], int32_t joinparts,
                   const char *path, int32_t pathlen);
hs_rc_t km_statjidx(const da_openreq_t req[2], const km_jside_t side[2], const char *path, int32_t pathlen,
                    int32_t dump);
hs_rc_t km_deljidx(const da_openreq_t req[2], const km_jside_t side[2], const char *path, int32_t pathlen);
hs_rc_t km_lstjidx(const char *path, int32_t pathlen, int32_t verbose);
// -fixdpfs on the table `req` names: the partitions whose files are missing (at most 10) found, each removed
// from the data file with the row count lowered by its rows, the later rows' delete marks moved down with
// them and a compressed table's block directory mended, and the indexes dropped. Prints its own lines.
hs_rc_t km_fixdpfs(da_lib_t *lib, da_openreq_t *req);
hs_rc_t km_findmissdpf(da_lib_t *lib, const da_openreq_t *req, int32_t *count, int32_t parts[10]);
hs_rc_t km_fixdpf(da_lib_t *lib, const da_openreq_t *req, int32_t p);
// The block directory of a compressed table (VBHEAD at `vbhead` of metadata file `mdf`, the data file's
// partition list at `dpfoff`, `rows` rows before the repair) after partition p was lost.
hs_rc_t km_fixvbdir(da_fd_t *mdf, int64_t dpfoff, int64_t vbhead, int64_t rows, const da_dshdr_t &hdr, int32_t p,
                    const std::string &name);
// Prints one key value: numeric parts with "%f " (". " when missing), character parts as their bytes and " ".
void km_prtval(const uint8_t *key, const ix_file_t *ix);

// The run statistics file of a table and index in the domain directory, opened with the data-access open
// flags `flags` and mode 0644: 0 and *fd, or the status (0x80000225 when it does not exist).
hs_rc_t ix_open_stats(const da_openreq_t *req, const da_idxname_t *name, const char *path, int32_t pathlen,
                      uint32_t flags, int *fd);

// The run statistics file's records.
struct km_statshdr_t {
  int32_t version;   // 256
  int32_t hdrsize;   // 168
  int64_t recoff;    // of the ix_runstats record
  int64_t reserved[19];
};
static_assert(sizeof(km_statshdr_t) == 168);
struct km_runslot_t {
  int64_t first;
  int32_t len;
  int32_t zero;
};
struct ix_runstats_t {
  uint32_t tag;      // 0x01000001
  int32_t size;      // 1712
  int32_t maxruns;
  int32_t nruns;
  int64_t numobs;
  int64_t totalobs;
  int32_t maxrun;
  int32_t minrun;
  int32_t runpercent;
  int32_t zero;
  km_runslot_t slots[104];
};
static_assert(sizeof(ix_runstats_t) == 1712);
