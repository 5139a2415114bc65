// Data-access start-up (dainit), path lists and their option syntax, and the open and close of a library
// with its marker file ".vornlib11", which records the library's metadata, data and index directory lists.
#include "dapub.h"
#include "daxcmgr.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dacgrid.h"
#include "daio.h"
#include "dafile.h"
#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"
#include "hsopt.h"
#include "hsutil.h"

// This stays null until dainit has built the whole record. daoplib refuses to run while it is
// null, but daseqno dereferences it without a test, so dainit must have succeeded first.
da_gcb_t *da_gcb = nullptr;

namespace {
// The status query of a directory text that ends in '/' (a file named with a trailing '/' is "not found").
hs_rc_t stat_text(const std::string &norm, struct stat *st, qv_hconn_t *hconn = nullptr) {
  // Trailing slashes are cut on a copy, so the caller's text is unchanged. The loop stops at one
  // character, which keeps the root "/" from becoming an empty name.
  std::string p = norm;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return dafp_stat(p.c_str(), st, hconn);
}

// Serializes dainit, so two threads that start together build one record. dasetinithooks does not
// take it, and the hooks are read only while the record is being built, so they must be set before
// the first dainit.
std::mutex g_init_lock;
da_inithook_t g_cluster_init = dacinitops;  // the cluster layer's operations
da_inithook_t g_converter_reg = daxcreg;  // the built-in block converters

hs_rc_t unsupported_op(void) { return DA_RC_UNSUPP; }
hs_rc_t closed_op(void) { return DA_RC_CLOSED; }
hs_rc_t noop_op(void) { return 0; }
hs_rc_t frlib_slot(da_lib_t *lib) { return dafrlib(lib); }

// Slot numbers are one-based while the table index is zero-based, hence the s - 1: slot 3 is index
// 2. The index 3 used directly for the no-op is therefore slot 4. In the closed template, slots 1
// and 19 are left as they were.
void fill_templates(da_gcb_t *g) {
  // Slots whose operations belong to the table layer stay empty until it installs them; the stubs below are
  // the answers this layer fixes: unsupported operations and every slot of a closed handle but close.
  static const int unsupported_read[] = {3, 5, 7, 8, 9, 13, 14, 15, 16, 20, 24};
  static const int unsupported_update[] = {5, 14, 15, 24};
  for (int s : unsupported_read) g->tmpl[DA_TMPL_READ][s - 1] = unsupported_op;
  for (int s : unsupported_update) g->tmpl[DA_TMPL_UPDATE][s - 1] = unsupported_op;
  g->tmpl[DA_TMPL_READ][3] = noop_op;
  g->tmpl[DA_TMPL_UPDATE][3] = noop_op;
  for (int s = 2; s <= 25; ++s) {
    if (s != 19) g->tmpl[DA_TMPL_CLOSED][s - 1] = closed_op;
  }
  g->libops.frlib = frlib_slot;
}

// Writes exactly 8 bytes and no terminator: "ABC" becomes "ABC" and five blanks, and a longer
// source is cut at 8.
void blankpad8(char *dst, const char *src, size_t n) {
  for (size_t i = 0; i < 8; ++i) dst[i] = i < n ? src[i] : ' ';
}
void blankpad8(char *dst, const char *src) { blankpad8(dst, src, std::strlen(src)); }

// An integer option, or `dflt` when it cannot be read.
int32_t opt_int(const hs_opttab_t *t, const char *name, int32_t dflt) {
  int32_t v = 0, len = 0;
  return hsoptget(t, name, &v, &len) == 0 ? v : dflt;
}

// The options of the data-access record, read when the process has an option table.
void read_options(da_gcb_t *g, const hs_opttab_t *t) {
  // dainit calls this after setting its own defaults, so a value found here replaces the default.
  // For the first three options the fallback repeats dainit's constant, and the two must be kept
  // equal.
  g->allowmmap = opt_int(t, "ALLOWMMAP", 1);
  g->mmaplimit = opt_int(t, "MMAPLIMIT", 0x3fffffff);
  g->mmaplowmem = opt_int(t, "MMAPLOWMEM", 0x100000);
  char text[1024];
  int32_t len = 0;
  // A name longer than 8 characters is ignored and the default set by dainit stays in force; a
  // shorter one is padded with blanks.
  if (hsoptget(t, "DEFCOMPRESS", text, &len) == 0 && len <= 8) blankpad8(g->defcompress, text, static_cast<size_t>(len));
  if (hsoptget(t, "DEFENCRYPT", text, &len) == 0 && len <= 8) blankpad8(g->defencrypt, text, static_cast<size_t>(len));
  g->dpfdirectio = opt_int(t, "DPFDIRECTIO", 0);
  if (g->dpfdirectio != 0) hslog("NOTE: USING EXPERIMENTAL DPFDIRECTIO MODE!!!\n");
  g->optspresent = 1;
  g->transferratio = opt_int(t, "TRANSFERRATIO", 0);
  g->revnumupdate = hsoptyes(t, "REVNUMUPDATE") == 1 ? 1 : 0;
  g->optvalue = 0x10000;
}
}  // namespace

void dasetinithooks(da_inithook_t cluster_init, da_inithook_t converter_reg) {
  g_cluster_init = cluster_init;
  g_converter_reg = converter_reg;
}

// The record is built in a local pointer and stored in da_gcb only as the last step. A hook that
// fails has its record deleted and its code returned, with da_gcb still null, so a later call
// starts again from the beginning. Once da_gcb is set, a call only reaches daioinit.
hs_rc_t dainit(void) {
  std::lock_guard<std::mutex> guard(g_init_lock);
  if (da_gcb == nullptr) {
    da_gcb_t *g = new (std::nothrow) da_gcb_t;
    if (g == nullptr) return HSTRACE(DA_RC_NOMEM);
    fill_templates(g);
    if (g_cluster_init != nullptr) {
      hs_rc_t rc = g_cluster_init(g);
      if (rc != 0) {
        delete g;
        return rc;
      }
    }
    g->allowmmap = 1;
    g->mmaplimit = 0x3fffffff;
    g->mmaplowmem = 0x100000;
    blankpad8(g->defcompress, "VORNRLC2");
    blankpad8(g->defencrypt, "VORNCRYP");
    long ps = sysconf(_SC_PAGESIZE);
    g->pagesize = ps > 0 ? ps : 4096;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    g->cpucount = cpus > 0 ? cpus : 1;
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) g->maxopens = static_cast<int64_t>(rl.rlim_cur);
    // An unlimited file size is not stored, so filemax keeps its initial value in that case.
    if (getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) g->filemax = static_cast<int64_t>(rl.rlim_cur);
    if (g_converter_reg != nullptr) {
      // The converters are registered before the options are read, as the defaults name them.
      hs_rc_t rc = g_converter_reg(g);
      if (rc != 0) {
        delete g;
        return rc;
      }
    }
    // The local date-time in seconds since 1960 scaled by 100, modulo one day of seconds.
    g->startstamp = static_cast<int64_t>(100.0 * hsdatetime()) % 86400;
    if (const hs_opttab_t *t = hsopttab(); t != nullptr) read_options(g, t);
    g->seqno = 1;
    g->gridword = 0;
    da_gcb = g;
  }
  daioinit();  // its status is not looked at: a second call only repeats it
  return 0;
}

// Returns the number before it is incremented, so the first caller gets the 1 that dainit stored.
// The counter is unsigned and wraps to 0 after 4294967295.
uint32_t daseqno(void) {
  std::lock_guard<std::mutex> guard(da_gcb->seq_lock);
  return da_gcb->seqno++;
}

// The terms are added modulo 2 to the power 32. Process, thread and second are the same for two
// quick opens by one thread, so the open routines pass the library counter as n to give them
// different seeds.
uint32_t dauniq(uint32_t n) {
  return n + static_cast<uint32_t>(getpid()) + static_cast<uint32_t>(gettid()) + static_cast<uint32_t>(time(nullptr));
}

// Gives a number from 0 to n - 1: with n = 10 a draw of 0.73 becomes 7. A product that rounds up
// to n is drawn again. For n of zero or less the answer is 0 and the generator does not advance.
int dalibrand(da_lib_t *lib, int n) {
  if (n <= 0) return 0;
  std::uniform_real_distribution<double> uni(0.0, 1.0);
  int r;
  do {
    r = static_cast<int>(uni(lib->rand) * n);
  } while (r >= n);
  return r;
}

// ---- path lists ----------------------------------------------------------------------------------------

hs_rc_t dapathent(const char *text, int length, da_path_t *out, qv_hconn_t *hconn) {
  *out = da_path_t();
  // The return value is 0 whatever happens; a path that cannot be used is told by out->status,
  // which callers have to test.
  out->text = dafp_pathnorm(std::string(text, length));
  struct stat st;
  hs_rc_t rc = stat_text(out->text, &st, hconn);
  // DA_RC_EXISTS is the answer for a path that was found, so every other code, 0 included, goes
  // into the status and ends the query before st is used.
  if (rc != DA_RC_EXISTS) {
    out->status = rc;
    return 0;
  }
  out->mode = st.st_mode & 0x1ff;
  // When only the file system query fails, the mode is still valid and the free space is set to
  // -1. The open routines accept this status for the library directory and refuse other nonzero
  // ones.
  if (dafp_statfs(out->text.c_str(), &out->freespace, &out->fsid, hconn) != 0) {
    out->freespace = -1;
    out->status = DA_RC_FSQUERY;
  }
  return 0;
}

// Adds the entry even when its status is nonzero, and checks neither for duplicates nor for a
// directory. daparsepathl is the one that applies those rules.
hs_rc_t dapathadd(const char *text, int length, da_pathl_t *list, qv_hconn_t *hconn) {
  da_path_t ent;
  hs_rc_t rc = dapathent(text, length, &ent, hconn);
  if (rc != 0) return rc;
  list->push_back(std::move(ent));
  return 0;
}

void dacopypath(const da_path_t &src, da_path_t *dst, const std::string &text) {
  *dst = src;
  // Mode, status, free space and file system id remain those of src; nothing is queried for the
  // new text. The text argument must not refer to dst->text, which the assignment before has
  // already overwritten.
  dst->text = text;
}

void dafrpathl(da_pathl_t *list) { list->clear(); }

namespace {
// For the value ("/a" "/b") the first item has begin 1, end 5 and path /a. The range with its
// quotes lets dapathdrop copy an item unchanged.
struct item_t {
  size_t begin, end;  // the item's text within the value, quotes included
  std::string path;   // the path it names
};

// Splits an option value into its items; 0x80000210 when a quote is not closed.
hs_rc_t split_items(const std::string &v, std::vector<item_t> *items) {
  size_t i = 0, n = v.size();
  bool paren = false;
  if (n > 0 && v[0] == '(') {
    paren = true;
    i = 1;
  }
  while (i < n) {
    char c = v[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    // A closing parenthesis outside quotes ends the list even when none was opened, and whatever
    // follows it is ignored.
    if (c == ')') break;
    if (c == '"' || c == '\'') {
      // The item ends at the next quote of the same kind. There is no escape character, but the
      // other kind of quote may stand inside the path.
      size_t close = v.find(c, i + 1);
      if (close == std::string::npos) return HSTRACE(DA_RC_FSQUERY);
      items->push_back({i, close + 1, v.substr(i + 1, close - i - 1)});
      i = close + 1;
      continue;
    }
    // An unquoted item is the rest of the value, blanks included.
    size_t end = n;
    if (paren) {
      // The last closing parenthesis is taken, so one inside the path is kept: (/a(1) x) gives the
      // single item /a(1) x.
      size_t close = v.rfind(')');
      if (close != std::string::npos && close >= i) end = close;
    }
    size_t last = end;
    while (last > i && (v[last - 1] == ' ' || v[last - 1] == '\t')) --last;
    items->push_back({i, last, v.substr(i, last - i)});
    break;
  }
  return 0;
}
}  // namespace

// Returns -1 for a value that cannot be split, which makes the retry loop of work_paths run zero
// times.
int dapathitems(int length, const char *text) {
  std::vector<item_t> items;
  if (split_items(std::string(text, length), &items) != 0) return -1;
  return static_cast<int>(items.size());
}

// Works in two passes. The first compares each normalized name with the list and with the names
// already collected, and leaves the list untouched, so a refusal or a bad argument adds nothing.
// The second queries and appends the new names in order and stops at the first failure; entries
// appended before it stay in the list.
hs_rc_t daparsepathl(int length, const char *text, bool refuse_new, da_pathl_t *list, qv_hconn_t *hconn) {
  std::vector<item_t> items;
  hs_rc_t rc = split_items(std::string(text, length), &items);
  if (rc != 0) return rc;
  std::vector<std::string> fresh;
  for (const item_t &it : items) {
    if (it.path.empty()) continue;
    if (it.path.find('\0') != std::string::npos) return HSTRACE(DA_RC_BADARG);
    std::string norm = dafp_pathnorm(it.path);
    bool known = false;
    for (const da_path_t &p : *list) known = known || p.text == norm;
    for (const std::string &f : fresh) known = known || f == norm;
    if (known) continue;
    // One unknown path is enough to refuse the whole value, while a value that names only known
    // paths passes and returns 0.
    if (refuse_new) return DA_RC_REFUSED;
    fresh.push_back(norm);
  }
  for (const std::string &norm : fresh) {
    da_path_t ent;
    ent.text = norm;
    struct stat st;
    hs_rc_t src = stat_text(norm, &st, hconn);
    if (src != DA_RC_EXISTS) {
      ent.status = src;
      // The failed entry is kept with its status, so the list grows although an error is returned.
      // A caller that goes on using the list has to look at the status of its entries.
      list->push_back(std::move(ent));
      return HSTRACE(src);
    }
    if (!S_ISDIR(st.st_mode)) return HSTRACE(DA_RC_NOTDIR);  // not kept: a list holds directories only
    ent.mode = st.st_mode & 0x1ff;
    if (dafp_statfs(norm.c_str(), &ent.freespace, &ent.fsid, hconn) != 0) {
      ent.freespace = -1;
      ent.status = DA_RC_FSQUERY;
      list->push_back(std::move(ent));
      return HSTRACE(DA_RC_FSQUERY);
    }
    list->push_back(std::move(ent));
  }
  return 0;
}

// Rebuilds the value without the item at the zero-based index: ("/a" "/b" "/c") with index 1
// becomes ("/a" "/c"). An index outside the list drops nothing. On failure *out is not changed.
hs_rc_t dapathdrop(int length, const char *text, int index, std::string *out) {
  std::string v(text, length);
  std::vector<item_t> items;
  hs_rc_t rc = split_items(v, &items);
  if (rc != 0) return rc;
  std::string r = "(";
  for (size_t k = 0; k < items.size(); ++k) {
    char q = v[items[k].begin];
    // Each item must be quoted, even the one to be dropped. An unquoted item runs to the end of
    // the value, so it cannot be separated from text after it.
    if (q != '"' && q != '\'') return HSTRACE(DA_RC_FSQUERY);
    if (static_cast<int>(k) == index) continue;
    if (r.size() > 1) r += ' ';
    r += v.substr(items[k].begin, items[k].end - items[k].begin);
  }
  r += ')';
  *out = r;
  return 0;
}

// Goes through the whole list, so each bad path is logged, and returns the code of the last one,
// or 0. Mode 4 probes for reading and mode 6 for reading and writing; another mode looks only at
// the stored status. A path that fails the probe gets DA_RC_ACCESS as its status, so later checks
// find it bad too.
hs_rc_t dachkpathl(const char *optname, int mode, da_pathl_t *list) {
  hs_rc_t last = 0;
  for (da_path_t &p : *list) {
    if (p.status != 0) {
      hslog("%s: Path %s is invalid: Reason=%s\n", optname, p.text.c_str(), hserrtxt(p.status));
      last = p.status;
      continue;
    }
    if (mode == 4 || mode == 6) {
      int want = mode == 6 ? (R_OK | W_OK) : R_OK;
      if (access(p.text.c_str(), want) != 0) {
        hslog("%s: %s does not grant %s access to proxy.\n", optname, p.text.c_str(), mode == 6 ? "read+write" : "read");
        p.status = DA_RC_ACCESS;
        last = p.status;
      }
    }
  }
  return last;
}

// ---- the marker file -----------------------------------------------------------------------------------
namespace {

hs_rc_t write_all(int fd, const uint8_t *buf, size_t len, int64_t off) {
  ssize_t n = dafp_pwrite(fd, buf, len, off);
  // A short write is an error as well. errno is looked at only when the call returned a negative
  // value, so a partial write on a full disk is reported as DA_RC_WRITE.
  if (n == static_cast<ssize_t>(len)) return 0;
  return (n < 0 && errno == ENOSPC) ? DA_RC_NOSPACE : DA_RC_WRITE;
}

// Writes one path section at *off and advances it.
hs_rc_t dalmwrsec(int fd, int32_t spread, int32_t created_count, const da_pathl_t &list, int64_t *off) {
  // A section is four 32-bit words (spread, created count, number of paths, offset of the first
  // entry) followed by a length and unterminated text for each path. With *off at 1000 and the
  // single path /data it takes 16 + 4 + 5 = 25 bytes, the fourth word is 1016 and the next section
  // starts at 1025.
  std::vector<uint8_t> b(16);
  dale_put32(&b[0], static_cast<uint32_t>(spread));
  dale_put32(&b[4], static_cast<uint32_t>(created_count));
  dale_put32(&b[8], static_cast<uint32_t>(list.size()));
  dale_put32(&b[12], static_cast<uint32_t>(*off + 16));
  for (const da_path_t &p : list) {
    size_t at = b.size();
    b.resize(at + 4 + p.text.size());
    dale_put32(&b[at], static_cast<uint32_t>(p.text.size()));
    std::memcpy(&b[at + 4], p.text.data(), p.text.size());
  }
  hs_rc_t rc = write_all(fd, b.data(), b.size(), *off);
  if (rc != 0) return rc;
  *off += static_cast<int64_t>(b.size());
  return 0;
}

// Reads one path section at `off`. A nonzero `spread` must match the stored one. Lengths read from the file
// are bounded by the file's size before anything is allocated.
hs_rc_t dalmrdsec(int fd, int32_t spread, int64_t off, bool check_spread, da_pathl_t *list) {
  int64_t fsize = dafp_size(fd);
  uint8_t head[16];
  if (off < DA_MARKER_HDRLEN || dafp_pread(fd, head, 16, off) != 16) return HSTRACE(DA_RC_SHORTSEC);
  int32_t stored = static_cast<int32_t>(dale_get32(head));
  // A request spread of 0 accepts whatever is stored. marker_read turns the check off for the
  // metadata section, which is written with spread 1.
  if (check_spread && spread != 0 && spread != stored) return HSTRACE(DA_RC_BADARG);
  uint32_t count = dale_get32(head + 8);
  int64_t at = dale_get32(head + 12);
  // The entries must start behind the section header. Each needs at least its 4-byte length, so a
  // count whose lengths alone would not fit in the rest of the file is refused before the loop
  // starts.
  if (at < off + 16 || static_cast<int64_t>(count) * 4 > fsize - at) return HSTRACE(DA_RC_SHORTSEC);
  for (uint32_t k = 0; k < count; ++k) {
    uint8_t lb[4];
    if (dafp_pread(fd, lb, 4, at) != 4) return HSTRACE(DA_RC_SHORTSEC);
    uint32_t len = dale_get32(lb);
    if (len == 0 || len > 4096 || static_cast<int64_t>(len) > fsize - at - 4) return HSTRACE(DA_RC_SHORTSEC);
    std::string text(len, '\0');
    if (dafp_pread(fd, text.data(), len, at + 4) != static_cast<ssize_t>(len)) return HSTRACE(DA_RC_SHORTSEC);
    da_path_t ent;
    // A recorded directory that no longer exists still enters the list, with the reason in its
    // status. Reading the marker does not fail for it; dachkpathl logs it later in the open.
    dapathent(text.data(), static_cast<int>(len), &ent);
    list->push_back(std::move(ent));
    at += 4 + len;
  }
  return 0;
}

void marker_release(da_lib_t *lib, bool failed_open);

// Takes two locks in a fixed order: m->rw between the libraries of this process that share the
// record, then the lock on the file itself. Mode 32 is exclusive and mode 16 shared. A library
// holds at most one of them, so it must call dalmunlock before it asks for another; there is no
// upgrade.
hs_rc_t dalmlock(da_lib_t *lib, int mode) {
  da_marker_t *m = lib->marker;
  if (lib->lockstate != 0) {
    hslog("Assertion failed: %s/%d\n", "dapub", __LINE__);
    return HSTRACE(DA_RC_INTERNAL);
  }
  if (mode == 32) {
    m->rw.lock();
    hs_rc_t rc = dafp_lockr(m->fd, DA_LOCK_EXCL | DA_LOCK_WAIT, 0, 1);
    if (rc != 0) {
      m->rw.unlock();
      return HSTRACE(rc);
    }
    m->shcount = 0;
    lib->lockstate = 0x20;
    return 0;
  }
  if (mode == 16) {
    m->rw.lock_shared();
    std::lock_guard<std::mutex> guard(m->mtx);
    // The sharers use one descriptor, so only the first takes the file lock and only the last
    // gives it back; m->mtx guards the count. If the file lock fails, the count is still 0 and
    // m->rw is released, so nothing stays held.
    if (m->shcount == 0) {
      hs_rc_t rc = dafp_lockr(m->fd, DA_LOCK_SHARED | DA_LOCK_WAIT, 0, 1);
      if (rc != 0) {
        m->rw.unlock_shared();
        return HSTRACE(rc);
      }
    }
    ++m->shcount;
    lib->lockstate = 0x10;
    return 0;
  }
  hslog("Assertion failed: %s/%d\n", "dapub", __LINE__);
  return HSTRACE(DA_RC_INTERNAL);
}

// Does nothing when no lock is held, which lets marker_release call it on every path. The file
// lock is released before m->rw, the reverse of the order in dalmlock.
void dalmunlock(da_lib_t *lib) {
  da_marker_t *m = lib->marker;
  if (m == nullptr || lib->lockstate == 0) return;
  if (lib->lockstate == 0x10) {
    {
      std::lock_guard<std::mutex> guard(m->mtx);
      if (--m->shcount == 0) dafp_unlockr(m->fd, 0, 1);
    }
    m->rw.unlock_shared();
  } else if (lib->lockstate == 0x20) {
    dafp_unlockr(m->fd, 0, 1);
    m->rw.unlock();
  } else {
    hslog("Assertion failed: %s/%d\n", "dapub", __LINE__);
  }
  lib->lockstate = 0;
}

void marker_release(da_lib_t *lib, bool failed_open) {
  da_marker_t *m = lib->marker;
  if (m == nullptr) return;
  // The lock must go first, since dalmunlock finds the record through lib->marker, which the next
  // line clears.
  dalmunlock(lib);
  lib->marker = nullptr;
  std::lock_guard<std::mutex> guard(da_gcb->marker_lock);
  // marker_lock is held from here until the record is deleted, so marker_get cannot pick up a
  // record whose descriptor is being closed.
  if (--m->refcnt > 0) return;
  da_gcb->markers.remove(m);
  dafp_close(m->fd);
  // The file is deleted only after a failed open, only if this record created it, and only when no
  // other library of the process uses it: with a count of 2 the function has already returned.
  if (failed_open && (m->oflags & DA_OPEN_CREATE)) dafp_delete(m->path.c_str());
  delete m;
}

// Finds or opens the shared marker record of `path`. Paths are compared exactly: on this system two
// spellings that differ in case are two directories.
hs_rc_t marker_get(da_lib_t *lib, const std::string &path, bool created_dir) {
  // Held over both the search and the open, so two threads opening the same library end up with
  // one record. A library that finds an existing record also takes over its open flags, whatever
  // its own access is.
  std::lock_guard<std::mutex> guard(da_gcb->marker_lock);
  for (da_marker_t *m : da_gcb->markers) {
    if (m->path == path) {
      ++m->refcnt;
      lib->marker = m;
      return 0;
    }
  }
  uint32_t flags = lib->access == 2 ? (created_dir ? DA_OPEN_CREATE : DA_OPEN_UPDATE) : DA_OPEN_READ;
  int fd = -1;
  // The mode follows what the file system answers: update becomes create when the file is missing,
  // create becomes update when it already exists, and update becomes read when access is denied.
  // The bound of four attempts ends the exchange if the file keeps appearing and disappearing; fd
  // is then still -1 and the open fails.
  for (int attempt = 0; attempt < 4; ++attempt) {
    hs_rc_t rc = dafp_open(path.c_str(), flags, 0666, &fd);
    if (rc == 0) break;
    if (rc == DA_RC_NOTFOUND && flags == DA_OPEN_UPDATE) {
      flags = DA_OPEN_CREATE;
    } else if (rc == DA_RC_NOTFOUND && flags == DA_OPEN_READ) {
      return HSTRACE(DA_RC_NOMARKER);
    } else if (rc == DA_RC_EXISTS && flags == DA_OPEN_CREATE) {
      flags = DA_OPEN_UPDATE;
    } else if (rc == DA_RC_ACCESS && flags == DA_OPEN_UPDATE) {
      flags = DA_OPEN_READ;
    } else {
      return HSTRACE(rc);
    }
  }
  if (fd < 0) return HSTRACE(DA_RC_IOERR);
  da_marker_t *m = new (std::nothrow) da_marker_t;
  if (m == nullptr) {
    dafp_close(fd);
    return HSTRACE(DA_RC_NOMEM);
  }
  m->refcnt = 1;
  m->oflags = flags;
  m->fd = fd;
  m->path = path;
  da_gcb->markers.push_back(m);
  lib->marker = m;
  return 0;
}

bool same_text(const da_pathl_t &l, const da_path_t &p) { return !l.empty() && l[0].text == p.text; }

// Reads the marker's header and sections into the library's lists (step "marker present").
hs_rc_t marker_read(da_lib_t *lib, const da_libparm_t *req, bool *changed) {
  int fd = lib->marker->fd;
  uint8_t first[8];
  ssize_t n = dafp_pread(fd, first, 8, 0);
  // Nothing could be read, as in a marker that was just created. The library starts with its own
  // directory as metadata list and reports a change, so that daoplib writes the contents.
  if (n <= 0) {
    lib->meta.assign(1, lib->primary);
    lib->flags |= DA_LF_META;
    *changed = true;
    return 0;
  }
  if (n != 8) return HSTRACE(DA_RC_BADMARKER);
  uint32_t hlen = dale_get32(first + 4);
  // 257 is 0x0101, the upper half of the word 0x01010004 that marker_write stores. The length
  // limits keep the read below within hdr and make sure the flags word is included.
  if (dale_get16(first + 2) != 257 || hlen > DA_MARKER_HDRLEN || hlen < 16) return HSTRACE(DA_RC_BADMARKER);
  uint8_t hdr[DA_MARKER_HDRLEN];
  // The offsets are preset to -1 because a shorter header fills only some of them: with a length
  // of 24 only the first is read. dalmrdsec refuses the offset -1, so an absent section is an
  // error and not garbage.
  for (int k = 0; k < 32; ++k) dale_putdbl(hdr + 16 + 8 * k, -1.0);
  if (dafp_pread(fd, hdr, hlen, 0) != static_cast<ssize_t>(hlen)) return HSTRACE(DA_RC_SHORTREAD);
  uint32_t lf = dale_get32(hdr + 8) & (DA_LF_META | DA_LF_DATA | DA_LF_INDEX);
  lib->flags |= lf;
  auto secoff = [&](int k) { return static_cast<int64_t>(dale_getdbl(hdr + 16 + 8 * k)); };
  hs_rc_t rc;
  // A set flag means the list is just the library directory. The current directory is used and the
  // stored section is not read, so such a list follows a library that was moved.
  if (lf & DA_LF_META) {
    lib->meta.assign(1, lib->primary);
  } else {
    rc = dalmrdsec(fd, 0, secoff(0), false, &lib->meta);
    if (rc != 0) return rc;
    if (!same_text(lib->meta, lib->primary)) {
      // The library was moved: its first metadata path is its own directory.
      if (lib->meta.empty()) lib->meta.push_back(lib->primary); else lib->meta[0] = lib->primary;
      *changed = true;
    }
  }
  if (lf & DA_LF_DATA) {
    lib->data.assign(1, lib->primary);
  } else if ((rc = dalmrdsec(fd, req->dspread, secoff(1), true, &lib->data)) != 0) {
    return rc;
  }
  if (lf & DA_LF_INDEX) {
    lib->index.assign(1, lib->primary);
  } else if ((rc = dalmrdsec(fd, req->ispread, secoff(2), true, &lib->index)) != 0) {
    return rc;
  }
  return 0;
}

// The header is written first with all offsets at -1, then the sections, and last the header with
// the real offsets. If writing stops in between, the header points to no section, so a reader does
// not take half-written lists for valid ones. The caller holds the exclusive lock.
hs_rc_t marker_write(da_lib_t *lib, const da_libparm_t *req, bool created) {
  int fd = lib->marker->fd;
  uint8_t hdr[DA_MARKER_HDRLEN] = {};
  dale_put32(hdr, 0x01010004);
  dale_put32(hdr + 4, DA_MARKER_HDRLEN);
  dale_put32(hdr + 8, lib->flags & 0xffff);
  double tab[32];
  for (double &d : tab) d = -1.0;
  for (int k = 0; k < 32; ++k) dale_putdbl(hdr + 16 + 8 * k, tab[k]);
  hs_rc_t rc = write_all(fd, hdr, sizeof hdr, 0);
  if (rc != 0) return HSTRACE(DA_RC_WRITE);
  int64_t off = DA_MARKER_HDRLEN;
  int32_t ds = req->dspread != 0 ? req->dspread : 1;
  int32_t is = req->ispread != 0 ? req->ispread : 1;
  tab[0] = static_cast<double>(off);
  rc = dalmwrsec(fd, 1, 0, lib->meta, &off);
  if (rc == 0) {
    tab[1] = static_cast<double>(off);
    // The created count is nonzero only for a new marker with spread 2: three data paths then
    // store 3. In the other cases it is 0.
    rc = dalmwrsec(fd, ds, (created && ds == 2) ? static_cast<int32_t>(lib->data.size()) : 0, lib->data, &off);
  }
  if (rc == 0) {
    tab[2] = static_cast<double>(off);
    rc = dalmwrsec(fd, is, (created && is == 2) ? static_cast<int32_t>(lib->index.size()) : 0, lib->index, &off);
  }
  if (rc == 0 && (req->flags & DA_LIBF_OWNER)) {
    rc = write_all(fd, lib->ownerrec, sizeof lib->ownerrec, off);
    if (rc == 0) {
      // The owner record uses entry 4 of the offset table and is written only on request; entry 3
      // stays -1.
      tab[4] = static_cast<double>(off);
      off += sizeof lib->ownerrec;
    }
  }
  if (rc != 0) {
    fsync(fd);
    return HSTRACE(rc == DA_RC_NOSPACE ? DA_RC_NOSPACE : DA_RC_WRITE);
  }
  for (int k = 0; k < 32; ++k) dale_putdbl(hdr + 16 + 8 * k, tab[k]);
  if (write_all(fd, hdr, sizeof hdr, 0) != 0) return HSTRACE(DA_RC_WRITE);
  // A rewritten marker may be shorter than the one it replaces: no stale bytes stay behind it.
  dafp_truncate(fd, off);
  return 0;
}

// Merges one option value into a list read from the marker. A missing directory gets the code of
// its own option, a negative code ends the open, and a positive one is passed on through *result.
// The flag is cleared even when every path was known, but *changed is set only when the list grew.
hs_rc_t apply_option(da_lib_t *lib, const std::string &value, bool refuse, da_pathl_t *list, uint32_t flag,
                     hs_rc_t missing_rc, bool *changed, hs_rc_t *result) {
  if (value.empty()) return 0;
  size_t before = list->size();
  hs_rc_t rc = daparsepathl(static_cast<int>(value.size()), value.data(), refuse, list);
  if (rc == DA_RC_NOTFOUND) rc = missing_rc;
  if (rc < 0) return rc;
  if (rc > 0) *result = rc;
  lib->flags &= ~flag;
  if (list->size() != before) *changed = true;
  return 0;
}

bool paths_ok(da_pathl_t *list, const char *optname) {
  // A value such as () parses without error but names no path, so an empty list counts as bad.
  bool ok = !list->empty();
  if (dachkpathl(optname, 6, list) != 0) ok = false;
  return ok;
}

// Steps 12 and 13: the work paths.
hs_rc_t work_paths(da_lib_t *lib, const da_libparm_t *req, hs_rc_t *result) {
  if (!req->workpath.empty()) {
    const std::string &v = req->workpath;
    da_pathl_t list;
    hs_rc_t rc = daparsepathl(static_cast<int>(v.size()), v.data(), false, &list);
    // A parse without error is not enough: paths_ok also requires each directory to be readable
    // and writable.
    if (rc >= 0 && paths_ok(&list, "WORKPATH")) {
      lib->work = std::move(list);
      hslog("Using the WORKPATH option value for temporary storage. \n");
      return 0;
    }
    // Try the value with one item left out at a time; every item of the value is tried, also those after
    // the first that failed to parse.
    int items = dapathitems(static_cast<int>(v.size()), v.data());
    // With three items it tries three lists of two, so one bad item is survived and two are not. A
    // single item has nothing left to try. An unquoted item makes dapathdrop fail, which ends the
    // loop.
    for (int i = 0; items > 1 && i < items; ++i) {
      std::string dropped;
      if (dapathdrop(static_cast<int>(v.size()), v.data(), i, &dropped) != 0) break;
      da_pathl_t l2;
      if (daparsepathl(static_cast<int>(dropped.size()), dropped.data(), false, &l2) < 0) continue;
      if (paths_ok(&l2, "WORKPATH")) {
        lib->work = std::move(l2);
        hslog("Using the WORKPATH option value for temporary storage. \n");
        return 0;
      }
    }
    // The bad value is cleared, so later libraries of the process do not try it again.
    if (hs_opttab_t *t = hsopttab(); t != nullptr) hsoptput(t, "WORKPATH", "", 0);
    hslog("The WORKPATH option value failed validation. \n");
    *result = DA_RC_WORKTEMP;
  }
  const char *tmp = getenv("TMPDIR");
  if (tmp == nullptr || tmp[0] == '\0') tmp = "/tmp";
  size_t tl = std::strlen(tmp);
  if (tl < 1 || tl > 256) return HSTRACE(DA_RC_NOTEMP);
  da_path_t ent;
  dapathent(tmp, static_cast<int>(tl), &ent);
  ent.work = 0;
  lib->work.assign(1, ent);
  hs_rc_t rc = dachkpathl("WORKPATH", 6, &lib->work);
  // There is no further fallback: if the TMPDIR or /tmp directory is not usable, the open fails.
  if (rc != 0) return rc;
  if (*result == DA_RC_WORKTEMP) hslog("Defaulting to new directory for temporary storage: %s \n", lib->work[0].text.c_str());
  lib->flags |= DA_LF_WORKTEMP;
  return 0;
}

// Callers with a marker must call marker_release first, because its reference is reached through
// lib. The library is unlinked and freed even when tables are still listed; the nonzero result
// only reports that.
hs_rc_t close_lib(da_lib_t *lib) {
  hs_rc_t result = 0;
  {
    // The inner block releases the mutex before the library that contains it is deleted.
    std::lock_guard<std::recursive_mutex> guard(lib->mutex);
    // Tables are closed by the table layer through their own close slot; none may be left here.
    if (!lib->tables.empty() || !lib->list2.empty() || !lib->list3.empty()) {
      hslog("Assertion failed: %s/%d\n", "dapub", __LINE__);
      result = HSTRACE(DA_RC_INTERNAL);
    }
  }
  // A library through which grid members were opened ends the process's grid librefs with it.
  if (lib->state & DA_LS_GRID) dacgridlibterm();
  {
    std::lock_guard<std::mutex> guard(da_gcb->liblock);
    da_gcb->libs.remove(lib);
  }
  delete lib;
  return result;
}
}  // namespace

namespace {

// A library kept on a Hadoop file system: its directory is asked (and made) through the file system and it
// has no marker file (request flag 0x10 goes back to the caller), so its metadata list is its own directory;
// METAPATH, DATAPATH and INDEXPATH name further directories of that file system for this open, and the data
// and index lists that stay empty are the library directory.
hs_rc_t hadoop_lib(da_libparm_t *req, da_lib_t **out) {
  std::string prim = dafp_pathnorm(req->path);
  if (prim.empty() || prim[0] != '/') return HSTRACE(DA_RC_BADARG);
  const bool create_dir = (req->flags & DA_LIBF_NOACC) == 0 && req->accmode != 0;
  uint32_t mode = 0;
  hs_rc_t result = 0;
  hs_rc_t rc = dapathacc(nullptr, prim.c_str(), static_cast<int32_t>(prim.size()), create_dir ? 1 : 0, &mode, req->hconn);
  // A directory that was just made is not a failure. The code is kept and returned together with
  // the open library.
  if (rc == DA_RC_CREATED) result = rc;
  else if (rc != 0) return rc;
  da_lib_t *lib = new (std::nothrow) da_lib_t;
  if (lib == nullptr) return HSTRACE(DA_RC_NOMEM);
  int32_t counter;
  {
    std::lock_guard<std::mutex> guard(da_gcb->liblock);
    da_gcb->libs.push_front(lib);
    if (++da_gcb->libcounter <= 0) da_gcb->libcounter = 1;
    counter = da_gcb->libcounter;
  }
  // The library is already in da_gcb->libs, so an error has to go through close_lib, which unlinks
  // and frees it. lib must not be used after this call. No marker exists to be released here.
  auto fail = [&](hs_rc_t code) {
    lib->state |= 0x2;
    close_lib(lib);
    return code;
  };
  std::memcpy(lib->name, req->name, 8);
  std::memcpy(lib->words, req->words, sizeof lib->words);
  if (req->altops) lib->state |= 0x1;
  lib->hconn = req->hconn;
  lib->accbits = mode;
  // Update access (2) needs both bits: 0x1c0 gives 2, 0x140 gives 1 for reading only, and a value
  // without 0x100 gives 0.
  lib->access = ((mode & 0x100) && (mode & 0x80)) ? 2 : (mode & 0x100) ? 1 : 0;
  dapathent(prim.data(), static_cast<int>(prim.size()), &lib->primary, req->hconn);
  if (lib->primary.status != 0 && lib->primary.status != DA_RC_FSQUERY) return fail(HSTRACE(lib->primary.status));
  if ((req->flags & DA_LIBF_NOMARKER) == 0) req->flags |= DA_LIBF_MISSING;
  lib->meta.assign(1, lib->primary);
  lib->flags |= DA_LF_META;
  dale_put32(lib->ownerrec, 0x05000001);
  dale_put32(lib->ownerrec + 4, 40);
  dale_put32(lib->ownerrec + 8, 28);
  if (req->flags & DA_LIBF_OWNER) {
    std::memcpy(lib->ownerrec + 12, req->owner, 24);
    dale_put32(lib->ownerrec + 36, static_cast<uint32_t>(req->ownerword));
  }
  if ((req->flags & DA_LIBF_NOMARKER) == 0) {
    // Without a marker nothing is recorded, so nothing is refused either.
    auto apply = [&](const std::string &value, da_pathl_t *list, uint32_t flag, hs_rc_t missing_rc) -> hs_rc_t {
      if (value.empty()) return 0;
      hs_rc_t r = daparsepathl(static_cast<int>(value.size()), value.data(), false, list, req->hconn);
      if (r == DA_RC_NOTFOUND) r = missing_rc;
      if (r < 0) return r;
      if (r > 0) result = r;
      lib->flags &= ~flag;
      return 0;
    };
    if ((rc = apply(req->metapath, &lib->meta, DA_LF_META, DA_RC_NOMETAPATH)) != 0 ||
        (rc = apply(req->datapath, &lib->data, DA_LF_DATA, DA_RC_NODATAPATH)) != 0 ||
        (rc = apply(req->indexpath, &lib->index, DA_LF_INDEX, DA_RC_NOINDEXPATH)) != 0)
      return fail(rc);
  }
  if (lib->data.empty()) {
    lib->data.assign(1, lib->primary);
    lib->flags |= DA_LF_DATA;
  }
  if (lib->index.empty()) {
    lib->index.assign(1, lib->primary);
    lib->flags |= DA_LF_INDEX;
  }
  lib->fslist.assign(1, lib->primary);
  // Lists the library directory first, then each data path whose file system id differs from it.
  // Paths are not compared with each other, so two on the same other file system are both listed.
  for (const da_path_t &p : lib->data) {
    if (p.fsid != lib->primary.fsid) lib->fslist.push_back(p);
  }
  // Work files are local: the WORKPATH list names directories of this host.
  if ((rc = work_paths(lib, req, &result)) != 0) return fail(rc);
  lib->flags |= DA_LF_OPEN;
  lib->ops = (req->altops != 0) ? da_gcb->altops : da_gcb->libops;
  lib->rand.seed(dauniq(static_cast<uint32_t>(counter)));
  (void)dalibrand(lib, 2);
  *out = lib;
  return result;
}

}  // namespace

// On failure *out is null. A nonzero return alone does not mean failure: DA_RC_CREATED and
// DA_RC_WORKTEMP come back with an open library, so the caller has to look at *out as well.
hs_rc_t daoplib(da_libparm_t *req, da_lib_t **out) {
  if (out == nullptr) return HSTRACE(DA_RC_BADARG);
  *out = nullptr;
  if (req == nullptr || req->path.empty() || req->path.find('\0') != std::string::npos) return HSTRACE(DA_RC_BADARG);
  if (da_gcb == nullptr) return HSTRACE(DA_RC_INTERNAL);
  if (req->hconn != nullptr) return hadoop_lib(req, out);
  std::string prim = dafp_pathnorm(req->path);
  hs_rc_t result = 0;
  uint32_t accbits = 0;
  bool create_dir = (req->flags & DA_LIBF_NOACC) == 0 && req->accmode != 0;
  hs_rc_t rc = dafp_pathacc(prim.c_str(), create_dir, &accbits);
  if (rc == DA_RC_CREATED) {
    result = rc;
  } else if (rc != 0) {
    return HSTRACE(rc);
  }
  da_lib_t *lib = new (std::nothrow) da_lib_t;
  if (lib == nullptr) return HSTRACE(DA_RC_NOMEM);
  int32_t counter;
  {
    std::lock_guard<std::mutex> guard(da_gcb->liblock);
    da_gcb->libs.push_front(lib);
    // A counter that is no longer positive starts again at 1, so the value used for the seed is at
    // least 1.
    if (++da_gcb->libcounter <= 0) da_gcb->libcounter = 1;
    counter = da_gcb->libcounter;
  }
  std::memcpy(lib->name, req->name, 8);
  std::memcpy(lib->words, req->words, sizeof lib->words);
  if (req->altops) lib->state |= 0x1;
  lib->accbits = accbits;
  lib->access = ((accbits & 0x100) && (accbits & 0x80)) ? 2 : (accbits & 0x100) ? 1 : 0;
  bool changed = false;
  bool refuse = false;

  // The marker is released first, while lib still exists, and with failed_open set, so a marker
  // made by this open is deleted again. close_lib then frees lib.
  auto fail = [&](hs_rc_t code) {
    lib->state |= 0x2;
    marker_release(lib, true);
    close_lib(lib);
    return code;
  };

  dapathent(prim.data(), static_cast<int>(prim.size()), &lib->primary);
  if (lib->primary.status != 0 && lib->primary.status != DA_RC_FSQUERY) return fail(HSTRACE(lib->primary.status));

  bool use_options = true;
  if (req->flags & DA_LIBF_NOMARKER) {
    lib->meta.assign(1, lib->primary);
    lib->flags |= DA_LF_META;
    use_options = false;
  } else {
    std::string mpath = dafp_pathcat(prim, DA_MARKER_NAME);
    if (mpath.size() > 256) return fail(HSTRACE(DA_RC_BADARG));
    // Without update access a missing marker is not created. The request is flagged, which also
    // tells the caller, and the library opens with its own directory as metadata list.
    if (lib->access != 2 && dafp_stat(mpath.c_str(), nullptr) == DA_RC_NOTFOUND) req->flags |= DA_LIBF_MISSING;
    if (req->flags & DA_LIBF_MISSING) {
      lib->meta.assign(1, lib->primary);
      lib->flags |= DA_LF_META;
    } else {
      rc = marker_get(lib, mpath, result == DA_RC_CREATED);
      if (rc != 0) return fail(rc);
      // A marker opened for reading cannot record new paths, so an option that names a path it
      // does not list is refused.
      refuse = (lib->marker->oflags & DA_OPEN_READ) != 0;
      rc = dalmlock(lib, 16);
      if (rc != 0) return fail(rc);
      rc = marker_read(lib, req, &changed);
      // The shared lock is dropped before the result is tested, so it is gone on the error path
      // too, and the exclusive lock further down can be taken; dalmlock refuses a library that
      // still holds one.
      dalmunlock(lib);
      if (rc != 0) return fail(rc);
    }
  }

  if (use_options) {
    dale_put32(lib->ownerrec, 0x05000001);
    dale_put32(lib->ownerrec + 4, 40);
    dale_put32(lib->ownerrec + 8, 28);
    if (req->flags & DA_LIBF_OWNER) {
      std::memcpy(lib->ownerrec + 12, req->owner, 24);
      dale_put32(lib->ownerrec + 36, static_cast<uint32_t>(req->ownerword));
    }
    if ((rc = apply_option(lib, req->metapath, refuse, &lib->meta, DA_LF_META, DA_RC_NOMETAPATH, &changed, &result)) != 0 ||
        (rc = apply_option(lib, req->datapath, refuse, &lib->data, DA_LF_DATA, DA_RC_NODATAPATH, &changed, &result)) != 0 ||
        (rc = apply_option(lib, req->indexpath, refuse, &lib->index, DA_LF_INDEX, DA_RC_NOINDEXPATH, &changed, &result)) != 0)
      return fail(rc);
  }
  if (lib->data.empty()) {
    lib->data.assign(1, lib->primary);
    lib->flags |= DA_LF_DATA;
    changed = true;
  }
  if (lib->index.empty()) {
    lib->index.assign(1, lib->primary);
    lib->flags |= DA_LF_INDEX;
    changed = true;
  }
  // The marker is rewritten only when the lists differ from what was read and the file is open for
  // writing. An unchanged library therefore opens without the exclusive lock.
  if (!(req->flags & DA_LIBF_MISSING) && lib->marker != nullptr && !refuse &&
      (lib->marker->oflags & (DA_OPEN_UPDATE | DA_OPEN_CREATE)) && changed) {
    rc = dalmlock(lib, 32);
    if (rc != 0) return fail(rc);
    rc = marker_write(lib, req, (lib->marker->oflags & DA_OPEN_CREATE) != 0);
    dalmunlock(lib);
    if (rc != 0) return fail(rc);
  }
  if (lib->marker != nullptr) {
    // The marker stays open, shared by the libraries of the process that use it, until the last closes.
  }

  lib->fslist.assign(1, lib->primary);
  for (const da_path_t &p : lib->data) {
    if (p.fsid != lib->primary.fsid) lib->fslist.push_back(p);
  }
  // The results are ignored on purpose of the flow: a bad path is logged and marked in its status,
  // but the library still opens. Only the work paths can stop the open from here on.
  dachkpathl("METAPATH", 4, &lib->meta);
  dachkpathl("DATAPATH", 4, &lib->data);
  dachkpathl("INDEXPATH", 4, &lib->index);

  rc = work_paths(lib, req, &result);
  if (rc != 0) return fail(rc);

  lib->flags |= DA_LF_OPEN;
  lib->ops = (req->altops != 0) ? da_gcb->altops : da_gcb->libops;
  lib->rand.seed(dauniq(static_cast<uint32_t>(counter)));
  (void)dalibrand(lib, 2);
  *out = lib;
  return result;
}

hs_rc_t dafrlib(da_lib_t *lib) {
  if (lib == nullptr) return HSTRACE(DA_RC_BADARG);
  // Bit 0x2 of the state marks a failed open; in a normal close it is clear and the marker file
  // stays on disk. The marker goes before close_lib, which frees lib.
  marker_release(lib, (lib->state & 0x2) != 0);
  return close_lib(lib);
}
