// Data-access start-up and library open: the process-wide data-access record da_gcb_t, path lists and their
// option syntax, the library marker ".vornlib11", open libraries (da_lib_t), sequence and unique numbers.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <list>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "dafile.h"  // the file primitives' status codes (DA_RC_NOMEM and others)
#include "hsrc.h"

// ---- little-endian field access of on-disk records -----------------------------------------------------
// One load or store each (byte-swapped on a big-endian host): these run once a row on the scan paths.
namespace dale_detail {
template <class T>
inline T order(T v) {
  if constexpr (std::endian::native == std::endian::big) {
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
  }
  return v;
}
template <class T>
inline T load(const uint8_t *p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return order(v);
}
template <class T>
inline void store(uint8_t *p, T v) {
  v = order(v);
  std::memcpy(p, &v, sizeof v);
}
}  // namespace dale_detail
inline void dale_put16(uint8_t *p, uint16_t v) { dale_detail::store(p, v); }
inline void dale_put32(uint8_t *p, uint32_t v) { dale_detail::store(p, v); }
inline void dale_put64(uint8_t *p, uint64_t v) { dale_detail::store(p, v); }
inline void dale_putdbl(uint8_t *p, double d) {
  uint64_t v;
  std::memcpy(&v, &d, 8);
  dale_put64(p, v);
}
inline uint16_t dale_get16(const uint8_t *p) { return dale_detail::load<uint16_t>(p); }
inline uint32_t dale_get32(const uint8_t *p) { return dale_detail::load<uint32_t>(p); }
inline uint64_t dale_get64(const uint8_t *p) { return dale_detail::load<uint64_t>(p); }
inline double dale_getdbl(const uint8_t *p) {
  uint64_t v = dale_get64(p);
  double d;
  std::memcpy(&d, &v, 8);
  return d;
}

// ---- status codes of this layer ------------------------------------------------------------------------
constexpr hs_rc_t DA_RC_INTERNAL = hs_rc(0x80000216);
constexpr hs_rc_t DA_RC_UNSUPP = hs_rc(0x8000022E);
constexpr hs_rc_t DA_RC_CLOSED = hs_rc(0x8000021D);
constexpr hs_rc_t DA_RC_BADMARKER = hs_rc(0x80000221);
constexpr hs_rc_t DA_RC_NOMARKER = hs_rc(0x80000226);
constexpr hs_rc_t DA_RC_SHORTREAD = hs_rc(0x80000237);
constexpr hs_rc_t DA_RC_SHORTSEC = hs_rc(0x80000249);
constexpr hs_rc_t DA_RC_WRITE = hs_rc(0x8000023C);
constexpr hs_rc_t DA_RC_NODATAPATH = hs_rc(0x80000213);
constexpr hs_rc_t DA_RC_NOINDEXPATH = hs_rc(0x80000214);
constexpr hs_rc_t DA_RC_NOMETAPATH = hs_rc(0x80000215);
constexpr hs_rc_t DA_RC_NOTDIR = hs_rc(0x8000022B);
constexpr hs_rc_t DA_RC_NOTEMP = hs_rc(0x80000217);
constexpr hs_rc_t DA_RC_MARKERLOCK = hs_rc(0x8000038B);
constexpr hs_rc_t DA_RC_REFUSED = 526;     // paths refused on a read-only marker (a warning)
constexpr hs_rc_t DA_RC_WORKTEMP = 517;    // work paths fell back to the temporary directory (a warning)

// ---- path lists ----------------------------------------------------------------------------------------
// One directory of a path list.
struct da_path_t {
  int64_t freespace = -1;  // available blocks x fragment size, -1 when the file-system query failed
  uint64_t fsid = 0;       // file-system identity
  hs_rc_t status = 0;      // 0, or the status that made the directory unusable
  uint32_t mode = 0;       // permission bits of the directory
  uint32_t work = 0;
  std::string text;        // normalised, ending in '/'
};
using da_pathl_t = std::vector<da_path_t>;

// Fills one entry: normalised text, status query, file-system query.
hs_rc_t dapathent(const char *text, int length, da_path_t *out, qv_hconn_t *hconn = nullptr);
hs_rc_t dapathadd(const char *text, int length, da_pathl_t *list, qv_hconn_t *hconn = nullptr);
void dacopypath(const da_path_t &src, da_path_t *dst, const std::string &text);
void dafrpathl(da_pathl_t *list);
// Appends the paths of an option value: ("dir" 'dir' ...) or one unquoted path. With `refuse_new`, a value
// naming a path not yet in the list leaves the list unchanged and gives 526.
hs_rc_t daparsepathl(int length, const char *text, bool refuse_new, da_pathl_t *list, qv_hconn_t *hconn = nullptr);
// The option value without its item `index` (0-based); every item must be quoted (else 0x80000210).
hs_rc_t dapathdrop(int length, const char *text, int index, std::string *out);
// Logs each unusable entry, and with mode 4 (read) or 6 (read+write) each entry that fails the access
// test; returns the last such status or 0.
hs_rc_t dachkpathl(const char *optname, int mode, da_pathl_t *list);
// The number of items of an option value (-1 when a quote is not closed).
int dapathitems(int length, const char *text);

// ---- the data-access record ----------------------------------------------------------------------------
struct da_lib_t;
struct da_gcb_t;
using da_slot_t = hs_rc_t (*)(void);  // an operation slot whose layer installs its own routine

// The library operations, in slot order.
struct da_libops_t {
  da_slot_t daopen;
  hs_rc_t (*frlib)(da_lib_t *lib);
  da_slot_t diropen, dirnext, dirclose, memqry, mdfren, mdfdel, lkmem, unlkmem, optemp, relkmem, oputil;
};

// One shared marker record per marker file in the process.
struct da_marker_t {
  std::shared_mutex rw;  // in-process shared/exclusive lock
  std::mutex mtx;
  int refcnt = 0;
  uint32_t oflags = 0;   // 1 read/write, 2 read-only, 4 created by this open
  int shcount = 0;       // libraries of the process holding it shared
  int fd = -1;
  std::string path;
};

constexpr int DA_TMPL_READ = 0, DA_TMPL_UPDATE = 1, DA_TMPL_CLOSED = 2, DA_TMPL_CLUSTER = 3;

struct da_gcb_t {
  std::mutex liblock;
  std::list<da_lib_t *> libs;  // newest first
  std::mutex spare_lock;
  std::list<void *> spare_list;
  da_libops_t altops = {};
  da_libops_t libops = {};
  da_slot_t tmpl[4][25] = {};
  int64_t pagesize = 4096, cpucount = 1, maxopens = 0, filemax = INT64_MAX;
  std::mutex locklist_lock;
  std::list<void *> locklist;
  std::list<void *> converters;  // filled by the converter registration
  std::mutex marker_lock;
  std::list<da_marker_t *> markers;
  std::mutex further_lock;
  int64_t startstamp = 0;
  std::mutex seq_lock;
  uint32_t seqno = 0;
  std::mutex grid_lock;
  std::list<void *> gridlibs;
  int32_t gridword = 0;
  std::string griduser;  // the user the grid libraries log in as (dacgriduser); empty: none
  int32_t mmaplimit = 0x3fffffff, mmaplowmem = 0x100000, allowmmap = 1, zero = 0;
  char defcompress[8] = {}, defencrypt[8] = {};
  int32_t dpfdirectio = 0;
  int64_t optvalue = 0;
  int32_t libcounter = 0;
  int32_t optspresent = 0, transferratio = 0, revnumupdate = 0;
  const struct da_fidops_t *clusterops = nullptr;  // the cluster table operations (dacinitops)
};
extern da_gcb_t *da_gcb;

// Start-up hooks of the layers that dainit calls: the cluster layer fills the cluster-table template, the
// converter registration fills the converter list. A null hook succeeds without doing anything.
using da_inithook_t = hs_rc_t (*)(da_gcb_t *gcb);
void dasetinithooks(da_inithook_t cluster_init, da_inithook_t converter_reg);
// The cluster layer's start-up hook (the default cluster hook of dainit).
hs_rc_t dacinitops(da_gcb_t *gcb);

hs_rc_t dainit(void);
// Ends the data-access layer of the process: closes every library and its tables, ends the block converters,
// empties the grid libref registry (without deassigning) and frees the record; 0, also when nothing is started.
hs_rc_t daterm(void);
uint32_t daseqno(void);
uint32_t dauniq(uint32_t n);
int dalibrand(da_lib_t *lib, int n);

// ---- libraries -----------------------------------------------------------------------------------------
constexpr uint32_t DA_LIBF_OWNER = 0x2, DA_LIBF_NOACC = 0x4, DA_LIBF_NOMARKER = 0x8, DA_LIBF_MISSING = 0x10;
constexpr uint32_t DA_LF_META = 0x1, DA_LF_DATA = 0x2, DA_LF_INDEX = 0x4, DA_LF_WORKTEMP = 0x8, DA_LF_OPEN = 0x10000;

// The open-library request.
struct da_libparm_t {
  char name[8] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  std::string path;       // the library directory
  std::string metapath;   // METAPATH value
  int32_t ispread = 0;
  std::string indexpath;  // INDEXPATH value
  int32_t dspread = 0;
  std::string datapath;   // DATAPATH value
  std::string workpath;   // WORKPATH value
  int32_t words[3] = {};
  int32_t accmode = 0;    // nonzero: make the library directory when it is missing
  int32_t altops = 0;
  uint8_t owner[24] = {};
  int32_t ownerword = 0;
  uint32_t flags = 0;
  qv_hconn_t *hconn = nullptr;  // the Hadoop file system the library is kept on; null for a local library
};

struct da_lib_t {
  da_libops_t ops = {};
  da_path_t primary;
  da_pathl_t meta, data, index, work, fslist;
  int access = 0;         // 2 read and write, 1 read only, 0 none
  uint32_t flags = 0;
  char name[8] = {};
  std::thread::id owner_thread;
  std::recursive_mutex mutex;  // owner-thread rule: a thread holding it does not block on it again
  std::list<void *> tables, list2, list3;
  int32_t words[3] = {};
  uint32_t state = 0;     // 0x1 alternative operations, 0x2 the open failed, 0x4 host cleanup due
  uint32_t accbits = 0;
  uint8_t ownerrec[40] = {};
  da_marker_t *marker = nullptr;
  int lockstate = 0;      // 0x10 shared, 0x20 exclusive
  std::minstd_rand rand;
  qv_hconn_t *hconn = nullptr;  // the Hadoop file system of a library kept there; null for a local library
};

hs_rc_t daoplib(da_libparm_t *req, da_lib_t **out);
hs_rc_t dafrlib(da_lib_t *lib);

// The marker file name and its header and section layout.
constexpr const char *DA_MARKER_NAME = ".vornlib11";
constexpr int DA_MARKER_HDRLEN = 272;
