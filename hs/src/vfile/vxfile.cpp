// The working half of the built-in access method (see xxvft.h): files, path lists, directories and their
// members opened by fileref, records read and written through one buffer per open file in the record
// formats (delimited lines, binary stream, fixed length, print files with carriage control), notes and
// record numbers, flush, close, directory listings and information items. Files are reached through the
// host descriptor table (hxtable.h).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "hslog.h"
#include "hsmem.h"
#include "hxtable.h"
#include "vvutil.h"
#include "xpprint.h"
#include "xxvft.h"

namespace {

// Moves records between callers and host files through a buffer in each open control block. An
// open settles its options in resolve, builds the block with newblock, reaches the host through
// hostopen and links the block into the open list; a close runs finish to write out pending data,
// then unlinks and frees. Reads refill through fill and writes drain through flushbuf, which share
// bufpos, pos, cur, end and state, so code that moves the host position must keep these in step.
// List links and use counts change under the lock of vx_gcb_t; reading and writing records take no
// lock.
void msgline(const std::string &text) { xpprintf("%*s", static_cast<int32_t>(text.size()), text.c_str()); }

// Passing the code through lets a return statement trace and leave at once. Results that are not
// failures, such as end of data and the VX_NOTE codes, are returned without it.
hs_rc_t fail(hs_rc_t rc) {
  HSTRACE(rc);
  return rc;
}

// The 7 compared bytes include the tag's NUL, so the tag must match in full. Members count as
// files, so record calls accept both kinds of block.
bool isfile(const vx_node_t *n) {
  return n != nullptr && (std::memcmp(n->tag, "VX_FCB", 7) == 0 || std::memcmp(n->tag, "VX_MCB", 7) == 0);
}
bool isdir(const vx_node_t *n) { return n != nullptr && std::memcmp(n->tag, "VX_DCB", 7) == 0; }
bool ismember(const vx_node_t *n) { return n != nullptr && std::memcmp(n->tag, "VX_MCB", 7) == 0; }

// A record format is one number holding a kind and a modifier: 48 splits into kind 32 and modifier
// 16.
int32_t fmtkind(int32_t recfm) { return recfm & ~0x3D0; }
int32_t fmtmod(int32_t recfm) { return recfm & 0x3D0; }
// The modifier must be 16 alone; combined with another modifier bit it is not a print file.
bool isprint(const vx_fcb_t *f) { return fmtmod(f->recfm) == 16; }
bool islines(const vx_fcb_t *f) {
  int32_t k = fmtkind(f->recfm);
  return k == 1 || k == 4 || k == 32;
}

// Host open flags of an access kind; 0 when it has none.
int hostflags(int32_t access) {
  switch (access) {
    // O_RDONLY is zero on common hosts, the same as the answer for an unknown access, which is why
    // resolve also checks for access 1.
    case 1: return O_RDONLY;
    case 2: return O_WRONLY | O_CREAT | O_TRUNC;
    case 3: return O_RDWR | O_CREAT | O_TRUNC;
    // With O_APPEND the host places each write at the end of the file whatever the position is;
    // flushbuf depends on this and skips its seek.
    case 4: return O_RDWR | O_CREAT | O_APPEND;
    case 8: return O_RDWR | O_CREAT;
    default: return 0;
  }
}

// The status of a failed host open.
hs_rc_t openfail(int err, const std::string &path) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      msgline(path);
      return fail(VX_RC_NOFILE);
    case EACCES:
    case EPERM:
      return fail(VX_RC_PERM);
    case EBUSY:
    case ETXTBSY:
      msgline(path);
      return fail(VX_RC_INUSE);
    case EINVAL:
    case ENAMETOOLONG:
      return fail(VX_RC_PATH);
    case EMFILE:
    // Besides the system's own limit, this is what hxopen gives when its table has no free slot.
    case ENFILE:
      return fail(VX_RC_TOOMANY);
    default:
      return fail(VX_RC_HOSTIO);
  }
}

// Carries the settled values from resolve to newblock. A failed resolve may leave it partly
// filled, so it counts after status 0.
struct resolved_t {
  int32_t access = 0;
  int32_t flags = 0;  // notes allowed 0x20, buffered 0x10
  int32_t recfm = 0;
  int32_t lrecl = 0;
  int hflags = 0;
  int32_t crlf = 0;
};

// LRECL, access and record format of an open from the caller's values, the statement's options and the
// fileref's options.
hs_rc_t resolve(int32_t accflags, int32_t recfm, int32_t *lrecl, const vx_opts_t *st, const vx_opts_t *ref,
                int device, bool member, resolved_t *r) {
  // A zeroed block stands in for missing options, so the choices below need no null tests.
  static const vx_opts_t none = {};
  if (st == nullptr) st = &none;
  if (ref == nullptr) ref = &none;
  int64_t l = 0;
  int32_t given = lrecl != nullptr ? *lrecl : 0;
  // Positive lengths win first, in the order caller, statement, fileref; a negative length is a
  // weaker default, tried in the same order. A caller's -100 with a fileref's 80 gives 80, and
  // without the 80 it gives 100.
  if (given > 0)
    l = given;
  else if (st->lrecl > 0)
    l = st->lrecl;
  else if (ref->lrecl > 0)
    l = ref->lrecl;
  else if (given < 0)
    l = given;
  else if (st->lrecl < 0)
    l = st->lrecl;
  else if (ref->lrecl < 0)
    l = ref->lrecl;
  else
    l = 256;
  // The sign has done its work once the choice is made. The 64-bit value lets even the lowest
  // 32-bit number be negated before the cap.
  if (l < 0) l = -l;
  if (l > 65535) l = 65535;
  r->lrecl = static_cast<int32_t>(l);
  // The caller's length is updated here, before the format checks, so it changes even when the
  // open is then refused.
  if (lrecl != nullptr) *lrecl = r->lrecl;

  int32_t access = accflags & 0xF;
  // A mod option of either source turns the access into append whatever the caller asked for.
  if (st->mod || ref->mod) access = 4;
  // Standing after the mod test, this one wins when both apply and gives access 2.
  if ((accflags & 0x42) == 0x42 && (accflags & 0x600) != 0 && (recfm & 0x11) != 0) access = 2;
  // An option replaces both bits instead of adding to them, the statement's last. A caller's 0x20
  // with a statement's 0x10 ends as 0x10, and vxnote then refuses the file.
  int32_t flags = accflags & 0x30;
  if (ref->buffering & 0x30) flags = ref->buffering & 0x30;
  if (st->buffering & 0x30) flags = st->buffering & 0x30;

  int32_t kind = fmtkind(recfm);
  int32_t mod = fmtmod(recfm);
  // Kind 1 leaves the choice to the options, the statement's first: 17 (kind 1, modifier 16) with
  // a statement's 8 becomes 24. Other kinds from the caller are kept.
  if (kind == 1) {
    if (st->recfm != 0 && st->recfm != 1)
      kind = st->recfm;
    else if (ref->recfm != 0 && ref->recfm != 1)
      kind = ref->recfm;
  }
  if (mod == 0) mod = st->recmod != 0 ? st->recmod : ref->recmod;
  // After this the accepted kinds are 2, 8 and 32, so a delimited file carries 32 in its control
  // block.
  if (kind == 1 || kind == 4) kind = 32;
  if (kind == 8 || kind == 32) {
    if (!member && device != 1 && device != 2) return fail(VX_RC_DEVFMT);
  } else if (kind != 2) {
    return fail(VX_RC_RECFM);
  }
  switch (mod) {
    case 64:
      // The test looks at the caller's own access bits, so a buffering option cannot supply the
      // missing 0x20.
      if ((accflags & 0x20) == 0) return fail(VX_RC_RECFM);
      break;
    case 512:
      if (member) return fail(VX_RC_RECFM);
      // Dropping the buffered bit keeps makebuffer from enlarging the buffer for this modifier.
      flags &= ~0x10;
      break;
    case 0:
    case 16:
    case 128:
    case 256:
      break;
    default:
      return fail(VX_RC_RECFM);
  }
  r->hflags = hostflags(access);
  // Zero flags are valid for access 1 and mean an unknown access code otherwise.
  if (r->hflags == 0 && access != 1) return fail(VX_RC_ACCESS);
  r->access = access;
  r->flags = flags;
  r->recfm = kind | mod;
  r->crlf = (st->crlf || ref->crlf) ? 1 : 0;
  return 0;
}

// Sets up the buffer of a new control block.
hs_rc_t makebuffer(vx_gcb_t *g, vx_fcb_t *f) {
  int32_t size = f->lrecl;
  // The larger buffer is for buffered files with access 1, 2 or 3; access 4 and 8 keep a buffer of
  // one record length.
  if ((f->flags & 0x10) && (f->access & 3) && size < g->minbuf) size = g->minbuf;
  f->bufsize = size;
  // The extra record length and 16 bytes leave room for a full record begun at the limit, its
  // carriage control and its newline. capacity() repeats this sum and must change with it.
  size_t capacity = static_cast<size_t>(std::max(size, f->lrecl)) + static_cast<size_t>(f->lrecl) + 16;
  f->buf = static_cast<char *>(xmalloc(g->pool, capacity, XM_SIZEHDR));
  if (f->buf == nullptr) return fail(HS_RC_WNOMEM);
  f->cur = f->end = f->buf;
  // A write ending beyond this point is flushed. With LRECL 256 and a size of 4096 the limit is at
  // 3840, where one more record still fits. When size equals LRECL the limit is the start, so each
  // non-empty record goes out at once.
  f->limit = f->buf + std::max(0, size - f->lrecl);
  return 0;
}

// fill reads up to this many bytes, so it must not exceed what makebuffer allocated.
int64_t capacity(const vx_fcb_t *f) { return std::max(f->bufsize, f->lrecl) + f->lrecl + 16; }

// The file offset of the next byte the caller reads or writes: bufpos is the offset of the
// buffer's first byte, so bufpos 1000 with 24 bytes used gives 1024.
int64_t logical(const vx_fcb_t *f) { return f->bufpos + (f->cur - f->buf); }

// Opens the host file of a control block at `path` and sets its positions.
hs_rc_t hostopen(vx_gcb_t *g, vx_fcb_t *f, const std::string &path) {
  int index = -1;
  int rc = hxopen(g->hx, &index, path.c_str(), f->hflags, f->device, f);
  if (rc != 0) return openfail(rc, path);
  f->hx = index;
  f->path = path;
  // All reading state is reset because nextfile reuses the same block for the next file.
  f->bufpos = f->pos = 0;
  f->cur = f->end = f->buf;
  f->state = 0;
  f->eof = false;
  f->afterCR = false;
  if (f->device == 1) {
    int64_t at = 0;
    // Append starts at the file's end, so notes taken before the first write already hold true
    // offsets.
    if (f->access == 4) hxseek(g->hx, index, 0, SEEK_END, &at);
    f->bufpos = f->pos = at;
    int64_t size = hxsize(g->hx, index);
    // An unreadable size comes back as -1 and is kept as 0.
    f->hiwater = size > 0 ? size : 0;
  }
  return 0;
}

// Writes out unwritten data of the buffer.
hs_rc_t flushbuf(vx_fcb_t *f) {
  // State 2 means the buffer holds unwritten data; in other states there is nothing to write and
  // the call does nothing.
  if (f->state != 2) return 0;
  hx_table_t *hx = f->gcb->hx;
  int64_t n = f->cur - f->buf;
  // The host position may have moved past the buffer's start through read-ahead, so it is set back
  // first. In append mode a seek would have no effect on where data lands.
  if (f->pos != f->bufpos && (f->hflags & O_APPEND) == 0) {
    int64_t at = 0;
    if (hxseek(hx, f->hx, f->bufpos, SEEK_SET, &at) != 0) return fail(VX_RC_HOSTIO);
    f->pos = at;
  }
  int64_t put = 0;
  int rc = hxwrite(hx, f->hx, f->buf, n, &put);
  if (rc != 0) {
    if (rc == ENOSPC || rc == EDQUOT) {
      msgline(f->path);
      return fail(VX_RC_DISKFULL);
    }
    return fail(VX_RC_HOSTIO);
  }
  // The host chose where the data went, perhaps after bytes another process added, so the position
  // is asked for instead of computed.
  if (f->hflags & O_APPEND) {
    int64_t at = 0;
    hxseek(hx, f->hx, 0, SEEK_CUR, &at);
    f->bufpos = f->pos = at;
  } else {
    f->bufpos += n;
    f->pos = f->bufpos;
  }
  f->hiwater = std::max(f->hiwater, f->bufpos);
  f->cur = f->end = f->buf;
  f->state = 0;
  return 0;
}

// Moves unread data to the buffer's start and reads more. 0, or the host failure.
hs_rc_t fill(vx_fcb_t *f) {
  // Reading and writing share the buffer, so unwritten data must leave before it is refilled.
  if (hs_rc_t rc = flushbuf(f)) return rc;
  // A record cut by the buffer's end moves to the front. With cur at 4000 and end at 4096, 96
  // bytes move, bufpos grows by 4000 and reading goes on at the offset of the old end. Record
  // pointers handed out earlier become invalid.
  int64_t keep = f->end - f->cur;
  if (keep > 0 && f->cur != f->buf) std::memmove(f->buf, f->cur, static_cast<size_t>(keep));
  f->bufpos += f->cur - f->buf;
  f->cur = f->buf;
  f->end = f->buf + keep;
  hx_table_t *hx = f->gcb->hx;
  int64_t want = f->bufpos + keep;
  // In sequential reading the host already stands here and the seek is saved.
  if (f->pos != want) {
    int64_t at = 0;
    if (hxseek(hx, f->hx, want, SEEK_SET, &at) != 0) return fail(VX_RC_HOSTIO);
    f->pos = at;
  }
  int64_t got = 0;
  // Callers refill with at most LRECL bytes left over, so there is room for more than another
  // record.
  int rc = hxread(hx, f->hx, f->end, capacity(f) - keep, &got);
  f->end += got;
  f->pos += got;
  // This clears the 0x10 bit as well; vxread sets it again while it skips a long line.
  f->state = 1;
  // A short read is taken as the end of the file. Data may still be in the buffer, so readers must
  // use that up before acting on eof.
  if (rc == HX_EOF || rc == HX_SHORT) f->eof = true;
  else if (rc != 0) return fail(VX_RC_HOSTIO);
  return 0;
}

}  // namespace

// ---- Opening ----

static hs_rc_t newblock(vx_gcb_t *g, vx_fcb_t *f, const resolved_t &r) {
  // Access, flags and LRECL must be in the block before makebuffer, which sizes the buffer from
  // them.
  f->gcb = g;
  f->access = r.access;
  f->flags = r.flags;
  f->recfm = r.recfm;
  f->lrecl = r.lrecl;
  f->hflags = r.hflags;
  f->crlf = r.crlf;
  return makebuffer(g, f);
}

// Releases the memory alone: the host file must be closed and the block unlinked before, or not
// yet opened and linked. The options stay with the caller, so a failed open does not free them.
static void freeblock(vx_fcb_t *f) {
  if (f->buf != nullptr) xmfree(f->gcb->pool, f->buf, -1);
  delete f;
}

hs_rc_t vxopen(vx_fcb_t **out, const char *fileref, int32_t access, int32_t recfm, int32_t *lrecl,
               vx_opts_t *opts, void *context) {
  *out = nullptr;
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return fail(VX_RC_HANDLE);
  char name[8];
  bool fits = vxrefkey(fileref, -1, name);
  vx_ltp_t *l = nullptr;
  std::string member;
  {
    // The lock covers the search and the copy of the member name, and ends before vxdopen, which
    // takes the same non-recursive lock.
    std::lock_guard<std::mutex> lk(g->lock);
    for (l = fits ? g->refs : nullptr; l != nullptr; l = l->next)
      if (std::memcmp(l->name, name, 8) == 0) break;
    if (l != nullptr) member = l->member;
  }
  if (l == nullptr) {
    msgline(std::string(name, 8));
    return fail(VX_RC_NOREF);
  }
  // A fileref that names a member opens its directory first and then the member in it.
  if (!member.empty()) {
    vx_dcb_t *d = nullptr;
    if (hs_rc_t rc = vxdopen(&d, fileref, context)) return rc;
    vx_fcb_t *m = nullptr;
    hs_rc_t rc = wxmopen(&m, d, member.c_str(), "        ", access, recfm, lrecl, opts);
    // Only negative codes are failures; a positive note leaves the member open and is passed on.
    if (rc < 0) {
      vxdclose(d);
      return rc;
    }
    // Tells vxmclos that the directory was opened for this file alone and must be closed with it.
    m->memberfile = true;
    m->context = context;
    *out = m;
    return rc;
  }
  // Held from the in-use test to the raised counts, so two opens at once cannot both find the path
  // free.
  std::unique_lock<std::mutex> lk(g->lock);
  vx_pfi_t *p = l->path;
  if (p->device == 1) {
    bool alldirs = true;
    // Paths that are all directories need a member name; a list with at least one other path goes
    // on.
    for (const std::string &s : p->paths) alldirs = alldirs && vvpathtest(s.c_str(), 8) == 0;
    if (alldirs) {
      msgline(p->text);
      return fail(VX_RC_MEMBER);
    }
  }
  resolved_t r;
  if (hs_rc_t rc = resolve(access, recfm, lrecl, opts, l->opts, p->device, false, &r)) return rc;
  if (p->paths.size() > 1 && (r.access & 1) == 0) return fail(VX_RC_ACCESS);
  bool output = r.access != 1;
  // A writer shuts out everyone, while readers shut out writers but not each other. The counts are
  // kept for device 1, so DUMMY is not blocked.
  if (p->nout > 0 || (output && p->nin > 0)) {
    msgline(p->text);
    return fail(VX_RC_INUSE);
  }
  if (p->device == 1) {
    // Every path of a list is tested now, so a missing later file fails the open instead of the
    // middle of reading. For output a missing file is fine, since the host open creates it.
    for (const std::string &s : p->paths) {
      if (!output) {
        if (::access(s.c_str(), R_OK) != 0) {
          if (errno == EACCES || errno == EPERM) return fail(VX_RC_PERM);
          if (errno == ENOENT || errno == ENOTDIR) {
            msgline(s);
            return fail(VX_RC_NOFILE);
          }
          return fail(VX_RC_HOSTIO);
        }
      } else if (::access(s.c_str(), F_OK) == 0 && ::access(s.c_str(), W_OK) != 0) {
        return fail(VX_RC_PERM);
      }
    }
  } else if (p->device != 2) {
    return fail(VX_RC_NOTSUP);
  }
  auto *f = new (std::nothrow) vx_fcb_t();
  if (f == nullptr) return fail(HS_RC_WNOMEM);
  std::memcpy(f->tag, "VX_FCB", 7);
  f->opts = opts;
  f->ref = l;
  f->context = context;
  f->device = p->device;
  if (hs_rc_t rc = newblock(g, f, r)) {
    freeblock(f);
    return rc;
  }
  if (hs_rc_t rc = hostopen(g, f, p->paths[0])) {
    freeblock(f);
    return rc;
  }
  // Counted after the host open succeeded, so the failure paths above have no counts to undo;
  // vxmclos takes the same one down.
  if (f->device == 1) (output ? p->nout : p->nin)++;
  f->next = g->open;
  g->open = f;
  p->use++;
  l->opens++;
  *out = f;
  return 0;
}

hs_rc_t vxdopen(vx_dcb_t **out, const char *fileref, void *context) {
  *out = nullptr;
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return fail(VX_RC_HANDLE);
  char name[8];
  bool fits = vxrefkey(fileref, -1, name);
  std::lock_guard<std::mutex> lk(g->lock);
  vx_ltp_t *l = fits ? g->refs : nullptr;
  while (l != nullptr && std::memcmp(l->name, name, 8) != 0) l = l->next;
  if (l == nullptr) {
    msgline(std::string(name, 8));
    return fail(VX_RC_NOREF);
  }
  // The order decides the status: a plain file without execute permission gives VX_RC_PERM,
  // because search permission is tested before the directory check.
  for (const std::string &s : l->path->paths) {
    if (vvpathtest(s.c_str(), 0) != 0) {
      msgline(s);
      return fail(VX_RC_NOFILE);
    }
    if (vvpathtest(s.c_str(), 1) != 0) return fail(VX_RC_PERM);
    if (vvpathtest(s.c_str(), 8) != 0) {
      msgline(s);
      return fail(VX_RC_KIND);
    }
  }
  auto *d = new (std::nothrow) vx_dcb_t();
  if (d == nullptr) return fail(HS_RC_WNOMEM);
  std::memcpy(d->tag, "VX_DCB", 7);
  d->gcb = g;
  d->context = context;
  d->ref = l;
  d->next = g->open;
  g->open = d;
  // This use keeps the path block alive while the directory is open; members opened in it add none
  // of their own.
  l->path->use++;
  l->opens++;
  *out = d;
  return 0;
}

namespace {

// The names of a directory in byte order, without "." and "..".
std::vector<std::string> dirnames(const std::string &dir) {
  std::vector<std::string> names;
  DIR *s = opendir(dir.c_str());
  // A directory that cannot be opened looks like an empty one to callers.
  if (s == nullptr) return names;
  while (dirent *e = readdir(s)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // The name is copied because readdir may reuse its entry on the next call.
    names.emplace_back(e->d_name);
  }
  closedir(s);
  // readdir promises no order; sorting makes listings and "*" reading repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

std::string joinpath(const std::string &dir, const std::string &name) {
  std::string p = dir;
  if (p.empty() || p.back() != '/') p.push_back('/');
  return p + name;
}

// A member name that stays a file name inside its directory.
bool safemember(const std::string &m) {
  // The slash is not among the extra characters, so a name cannot lead into another directory.
  if (m.empty() || !vvnamechk(m.data(), static_cast<int32_t>(m.size()), "_-.")) return false;
  // Refuses names of dots and blanks alone, such as "..", which the character test lets through.
  return m.find_first_not_of(". ") != std::string::npos;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Works on fields without a NUL, such as the 8-byte ext of a block, since `max` bounds the scan.
std::string trim(const char *s, size_t max) {
  size_t n = 0;
  while (n < max && s[n] != 0) n++;
  while (n > 0 && s[n - 1] == ' ') n--;
  return std::string(s, n);
}

// The lower-case extension of a kind: 0 (blank kind: none), or -1 for an unknown kind.
int kindext(const char *kind, std::string *ext) {
  char k[8];
  std::memset(k, ' ', 8);
  // The kind table compares 8 characters, so a shorter text is padded: "listing" becomes "listing
  // " and gives "lst".
  for (int i = 0; kind != nullptr && i < 8 && kind[i] != 0; i++) k[i] = kind[i];
  ext->clear();
  bool blank = true;
  for (char c : k) blank = blank && c == ' ';
  if (blank) return 0;
  char e[4];
  if (vvkind2ext(k, e) != 0 || e[0] == 0) return -1;
  *ext = lower(e);
  return 0;
}

}  // namespace

int vvfindwild(vx_dcb_t *d, const char *ext, std::string *name, std::string *path) {
  const std::vector<std::string> &dirs = d->ref->path->paths;
  std::string tail = std::string(".") + ext;
  // The place of the scan lives in the directory block and each call returns the next match. A
  // second "*" open on the same directory restarts it for both; after the last match each call
  // gives -1 until wstarted is cleared.
  if (!d->wstarted) {
    d->wstarted = true;
    d->wpath = 0;
    d->widx = 0;
    d->wnames = dirs.empty() ? std::vector<std::string>() : dirnames(dirs[0]);
  }
  while (d->wpath < static_cast<int32_t>(dirs.size())) {
    while (d->widx < d->wnames.size()) {
      const std::string &n = d->wnames[d->widx++];
      // The name must be longer than the tail, so "a.log" matches "log" but a file called ".log"
      // does not. Case counts.
      if (n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0) {
        std::string p = joinpath(dirs[d->wpath], n);
        struct stat st;
        // Subdirectories and files that vanished since the listing was taken are passed over.
        if (stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        *name = n;
        *path = p;
        return 0;
      }
    }
    if (++d->wpath < static_cast<int32_t>(dirs.size())) {
      d->wnames = dirnames(dirs[d->wpath]);
      d->widx = 0;
    }
  }
  return -1;
}

hs_rc_t wxmopen(vx_fcb_t **out, vx_dcb_t *d, const char *member, const char *kind, int32_t access,
                int32_t recfm, int32_t *lrecl, vx_opts_t *opts) {
  *out = nullptr;
  if (!isdir(d)) return fail(VX_RC_HANDLE);
  vx_gcb_t *g = d->gcb;
  resolved_t r;
  if (hs_rc_t rc = resolve(access, recfm, lrecl, opts, d->ref->opts, d->ref->path->device, true, &r)) return rc;
  // Any access but 1 counts as output here, append and update included.
  if (r.access != 1 && !g->outdirs) {
    xpprintf("You're not allowed to use wxmopen() to open for output");
    xpprintf(" or update.  Writing to a PDS is not portable across all");
    xpprintf(" operating systems\n");
    return fail(VX_RC_ACCESS);
  }
  std::string ext;
  if (kindext(kind, &ext) != 0) return fail(VX_RC_KIND);
  const std::vector<std::string> &dirs = d->ref->path->paths;
  std::string m = trim(member != nullptr ? member : "", 256);
  auto *f = new (std::nothrow) vx_fcb_t();
  if (f == nullptr) return fail(HS_RC_WNOMEM);
  std::memcpy(f->tag, "VX_MCB", 7);
  f->opts = opts;
  f->ref = d->ref;
  f->dir = d;
  f->device = d->ref->path->device;
  // Kept blank-padded for nextfile, which trims it again to look for the next "*" file.
  std::memset(f->ext, ' ', 8);
  std::memcpy(f->ext, ext.data(), ext.size());
  if (hs_rc_t rc = newblock(g, f, r)) {
    freeblock(f);
    return rc;
  }
  std::string path;
  if (m == "*") {
    if (r.access != 1) {
      freeblock(f);
      return fail(VX_RC_ACCESS);
    }
    std::string file;
    // Forces vvfindwild to start again at the first directory.
    d->wstarted = false;
    if (vvfindwild(d, ext.c_str(), &file, &path) != 0) {
      freeblock(f);
      xpprintf("");
      return fail(VX_RC_NOFILE);
    }
    // nextfile tests this to continue with the next matching file when the current one ends.
    f->wild = true;
    f->member.assign(1, '*');
    f->file = file;
  } else {
    if (!safemember(m)) {
      freeblock(f);
      return fail(VX_RC_MEMBER);
    }
    // Members are looked up and created in lower case, so a file whose name has capitals is not
    // found this way.
    m = lower(m);
    std::string file = ext.empty() ? m : m + "." + ext;
    f->member = m;
    f->file = file;
    std::string first = joinpath(dirs.empty() ? std::string(".") : dirs[0], file);
    // Truncating opens write to the first directory even when a later one holds the same name, so
    // they do not destroy that file.
    if (r.access == 2 || r.access == 3) {
      path = first;
    } else {
      std::string found;
      // The extension is already part of `file`, so none is passed. The first directory holding
      // the name wins; append and update create it in the first directory when none does.
      if (vvfindmem(0, static_cast<int>(dirs.size()), dirs, file.c_str(), -1, "", &found) >= 0) {
        path = found;
        if (r.access == 1 && ::access(path.c_str(), R_OK) != 0) {
          freeblock(f);
          return fail(VX_RC_PERM);
        }
      } else if (r.access == 1) {
        freeblock(f);
        msgline(first);
        return fail(VX_RC_NOFILE);
      } else {
        path = first;
      }
    }
  }
  if (f->device != 1 && f->device != 2) {
    freeblock(f);
    return fail(VX_RC_NOTSUP);
  }
  if (hs_rc_t rc = hostopen(g, f, path)) {
    freeblock(f);
    return rc;
  }
  // The host open runs outside the lock, which is needed just for linking. mnext joins the
  // directory's own list, from which vxdclose closes members still open.
  std::lock_guard<std::mutex> lk(g->lock);
  f->next = g->open;
  g->open = f;
  f->mnext = d->members;
  d->members = f;
  *out = f;
  return 0;
}

// ---- Records ----

namespace {

// Goes on with the next file of a "*" member or of a path list at the end of one. true when there is one.
bool nextfile(vx_fcb_t *f, hs_rc_t *rc) {
  *rc = 0;
  std::string path;
  if (f->wild) {
    std::string file;
    std::string ext = trim(f->ext, 8);
    if (vvfindwild(f->dir, ext.c_str(), &file, &path) != 0) return false;
    f->file = file;
  } else if (!ismember(f)) {
    const std::vector<std::string> &paths = f->ref->path->paths;
    int32_t next = 0;
    while (next < static_cast<int32_t>(paths.size()) && paths[next] != f->path) next++;
    // The current file was the last of the list.
    if (next + 1 >= static_cast<int32_t>(paths.size())) return false;
    path = paths[next + 1];
  } else {
    return false;
  }
  vx_gcb_t *g = f->gcb;
  hxclose(g->hx, f->hx);
  // If the next open fails, this keeps finish from closing the old index a second time.
  f->hx = -1;
  *rc = hostopen(g, f, path);
  // true says that a next file was named, not that it opened; the caller must look at *rc.
  return true;
}

hs_rc_t endofdata(const char **record, int32_t *length) {
  *record = nullptr;
  *length = 0;
  return HS_RC_EOD;
}

}  // namespace

hs_rc_t vxread(vx_fcb_t *f, const char **record, int32_t *length, char *cc) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if (f->access == 2 || f->access == 3) return fail(VX_RC_READOUT);
  if (cc != nullptr) *cc = ' ';
  if (f->device == 2) return endofdata(record, length);
  bool switched = false;
  // Each turn works on one file. One that yields no record leads to nextfile, so empty files in a
  // list are passed over.
  for (;;) {
    hs_rc_t note = 0;
    // Print files are read by lines even when their kind is fixed or stream.
    bool lines = islines(f) || isprint(f);
    if (lines) {
      // Skip the rest of a line longer than LRECL.
      while (f->state & 0x10) {
        char *nl = static_cast<char *>(std::memchr(f->cur, '\n', f->end - f->cur));
        if (nl != nullptr) {
          f->cur = nl + 1;
          f->state &= ~0x10;
          break;
        }
        f->cur = f->end;
        if (f->eof) {
          f->state &= ~0x10;
          break;
        }
        if (hs_rc_t rc = fill(f)) return rc;
        // fill sets the state to 1, so the skip mark is put back until the newline is found.
        f->state |= 0x10;
      }
      bool print = isprint(f);
      for (;;) {
        int64_t avail = f->end - f->cur;
        // One byte beyond LRECL is examined to tell a full line from a long one. With LRECL 80, 80
        // characters and a newline are a whole record; an 81st character instead makes a cut one.
        int64_t scan = std::min<int64_t>(avail, f->lrecl + 1);
        char *term = nullptr;
        for (char *p = f->cur; p < f->cur + scan; p++) {
          if (*p == '\n' || (print && *p == '\r')) {
            term = p;
            break;
          }
        }
        char *rec = f->cur;
        int64_t n;
        if (term != nullptr) {
          n = term - rec;
          f->cur = term + 1;
        } else if (avail > f->lrecl) {
          n = f->lrecl;
          f->cur += n;
          // Leaves the rest of the line to be skipped by the next call, since the caller still
          // uses this record in the buffer.
          f->state |= 0x10;
          note = VX_NOTE_CUT;
        } else if (!f->eof) {
          if (hs_rc_t rc = fill(f)) return rc;
          // The data may have moved, so the search starts over with fresh pointers.
          continue;
        } else if (avail > 0) {
          // A last line without a newline is still a record.
          n = avail;
          f->cur = f->end;
        } else {
          break;  // end of this file
        }
        char c = ' ';
        if (print) {
          // A record after a carriage return overprints the one before. "\fA\rB\n" gives "A" with
          // '1' and then "B" with '+'; a form feed wins over the '+'.
          if (f->afterCR) c = '+';
          if (n > 0 && rec[0] == '\f') {
            c = '1';
            rec++;
            n--;
          }
          f->afterCR = term != nullptr && *term == '\r';
        } else if (f->crlf && n > 0 && rec[n - 1] == '\r') {
          n--;
        }
        // The record points into the file's buffer and is not copied, so it lasts until the next
        // call that moves or refills the buffer.
        if (cc != nullptr) *cc = c;
        *record = rec;
        *length = static_cast<int32_t>(n);
        f->lastc = n > 0 ? static_cast<unsigned char>(rec[n - 1]) : 0;
        // The change of file is reported once, with the first record of the new file, and takes
        // the place of a cut note.
        return switched ? VX_NOTE_NEXT : note;
      }
    } else {
      // For kind 2 the caller's length says how many bytes are wanted, from 1 to LRECL; kind 8
      // takes LRECL each time.
      int64_t want = fmtkind(f->recfm) == 2 ? *length : f->lrecl;
      if (fmtkind(f->recfm) == 2 && (want <= 0 || want > f->lrecl)) return fail(VX_RC_LENGTH);
      while (f->end - f->cur < want && !f->eof)
        if (hs_rc_t rc = fill(f)) return rc;
      // The last piece may be short: 1000 bytes with LRECL 300 come as 300, 300, 300 and 100.
      int64_t n = std::min<int64_t>(want, f->end - f->cur);
      if (n > 0) {
        *record = f->cur;
        *length = static_cast<int32_t>(n);
        f->cur += n;
        return switched ? VX_NOTE_NEXT : 0;
      }
    }
    hs_rc_t rc;
    // Reached when the current file has no data left; end of data is reported after the last file.
    if (!nextfile(f, &rc)) return endofdata(record, length);
    if (rc != 0) return rc;
    switched = true;
  }
}

hs_rc_t vxwrite(vx_fcb_t *f, const char *data, int32_t length, char cc) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if (f->access == 1) return fail(VX_RC_WRITEIN);
  if (f->device == 2) return 0;
  if (length < 0) return fail(VX_RC_LENGTH);
  if (f->state == 1) {
    // Drop the read data: writing continues at the logical position.
    f->bufpos = logical(f);
    f->cur = f->end = f->buf;
    f->state = 0;
    f->eof = false;
  }
  // A long record is cut, still written, and answered with VX_NOTE_CUT.
  int32_t n = std::min(length, f->lrecl);
  char *p = f->cur;
  int32_t kind = fmtkind(f->recfm);
  if (isprint(f)) {
    const char *pre = "";
    // Line ends go before a print record, not after it, so that '+' can return to the same line.
    // The first record has no line to end: '0' writes "\n" there and "\n\n" later. An unknown
    // control acts like a blank.
    switch (cc) {
      case '1': pre = f->wrote ? "\n\f" : "\f"; break;
      case '0': pre = f->wrote ? "\n\n" : "\n"; break;
      case '-': pre = f->wrote ? "\n\n\n" : "\n\n"; break;
      case '+':
      case 'P':
      case 'p': pre = f->wrote ? "\r" : ""; break;
      default: pre = f->wrote ? "\n" : ""; break;
    }
    size_t pl = std::strlen(pre);
    std::memcpy(p, pre, pl);
    p += pl;
    std::memcpy(p, data, static_cast<size_t>(n));
    p += n;
    // Fixed records are filled with blanks to LRECL: 5 bytes with LRECL 8 gain three.
    if (kind == 8 && n < f->lrecl) {
      std::memset(p, ' ', static_cast<size_t>(f->lrecl - n));
      p += f->lrecl - n;
    }
    f->wrote = true;
  } else {
    std::memcpy(p, data, static_cast<size_t>(n));
    p += n;
    if (kind == 8 && n < f->lrecl) {
      std::memset(p, ' ', static_cast<size_t>(f->lrecl - n));
      p += f->lrecl - n;
    } else if (kind == 1 || kind == 4 || kind == 32) {
      *p++ = '\n';
    }
  }
  f->cur = p;
  f->state = 2;
  // Taken from the caller's data, so padding and newline do not count.
  f->lastc = n > 0 ? static_cast<unsigned char>(data[n - 1]) : 0;
  // Flushing past the limit leaves room for a whole record before the next write, which copies
  // without testing for space.
  if (f->cur > f->limit)
    if (hs_rc_t rc = flushbuf(f)) return rc;
  return length > f->lrecl ? VX_NOTE_CUT : 0;
}

hs_rc_t vxflush(vx_fcb_t *f) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  // Hands the data to the host; it does not force it to the disk.
  if (hs_rc_t rc = flushbuf(f)) return rc;
  f->hiwater = std::max(f->hiwater, logical(f));
  return 0;
}

// ---- Notes and record numbers ----

hs_rc_t vxnote(vx_fcb_t *f, vx_note_t *note) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if ((f->flags & 0x20) == 0) return fail(VX_RC_NOTSUP);
  note->marker = 120;
  // Taken before a read or write, this is where that record starts, as it includes data still in
  // the buffer.
  note->position = logical(f);
  return 0;
}

hs_rc_t vxpoint(vx_fcb_t *f, const vx_note_t *note) {
  if (!isfile(f) || note == nullptr) return fail(VX_RC_HANDLE);
  if ((f->flags & 0x20) == 0) return fail(VX_RC_NOTSUP);
  // Unwritten data goes out first whatever the access, so moving never loses it.
  if (hs_rc_t rc = flushbuf(f)) return rc;
  hx_table_t *hx = f->gcb->hx;
  int64_t target;
  int64_t at = 0;
  // Marker 255 means the end and 0 the start; with any other value the stored position is used.
  if (note->marker == 255) {
    if (hxseek(hx, f->hx, 0, SEEK_END, &at) != 0) return fail(VX_RC_HOSTIO);
    target = at;
  } else {
    target = note->marker == 0 ? 0 : note->position;
    if (target < 0) return fail(VX_RC_POSITION);
  }
  // A half-skipped line and a pending overprint belong to the old place. Clearing the bit first
  // also lets the state compare equal to 1 below.
  f->state &= ~0x10;
  f->afterCR = false;
  // A target within the buffered data needs no host call. The buffer's end is included, where the
  // next read simply refills.
  if (f->state == 1 && target >= f->bufpos && target <= f->bufpos + (f->end - f->buf)) {
    f->cur = f->buf + (target - f->bufpos);
    return 0;
  }
  if (note->marker != 255) {
    if (hxseek(hx, f->hx, target, SEEK_SET, &at) != 0) return fail(VX_RC_HOSTIO);
    if (at != target) return fail(VX_RC_POSITION);
  }
  f->pos = f->bufpos = at;
  f->cur = f->end = f->buf;
  f->state = 0;
  // Without this a file read to its end would report end of data again after moving back.
  f->eof = false;
  return 0;
}

hs_rc_t vxnotenum(vx_fcb_t *f, double *number) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  // Numbers are byte offsets plus one, so the start of the file is 1. They need modifier 64, as in
  // vxnumnote.
  if (fmtmod(f->recfm) != 64) return fail(VX_RC_NOTSUP);
  *number = static_cast<double>(logical(f) + 1);
  return 0;
}

hs_rc_t vxnumnote(vx_fcb_t *f, double number, vx_note_t *note) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if (fmtmod(f->recfm) != 64) return fail(VX_RC_NOTSUP);
  // Written in this form, the test refuses NaN as well. A fraction is cut off: 5.9 gives position
  // 4.
  if (!(number >= 1)) return fail(VX_RC_POSITION);
  note->marker = 120;
  note->position = static_cast<int64_t>(number) - 1;
  return 0;
}

hs_rc_t vxrecnum(vx_fcb_t *f, int64_t *number, const vx_note_t *note) {
  if (!isfile(f) || note == nullptr) return fail(VX_RC_HANDLE);
  int32_t kind = fmtkind(f->recfm);
  // For a stream the number is the byte offset itself, counted from 0, while fixed records count
  // from 1.
  if (kind == 2) {
    *number = note->position;
    return 0;
  }
  if (kind != 8) return fail(VX_RC_NOTSUP);
  // The position must be a record's start: with LRECL 80, 160 gives record 3 and 170 is refused.
  if (note->position < 0 || note->position % f->lrecl != 0) return fail(VX_RC_POSITION);
  *number = note->position / f->lrecl + 1;
  return 0;
}

hs_rc_t vxrecnote(vx_fcb_t *f, int64_t number, vx_note_t *note) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  int32_t kind = fmtkind(f->recfm);
  note->marker = 120;
  if (kind == 2) {
    if (number < 0) return fail(VX_RC_POSITION);
    note->position = number;
    return 0;
  }
  if (kind != 8) return fail(VX_RC_NOTSUP);
  if (number <= 0) return fail(VX_RC_RECNO);
  // The reverse of vxrecnum: record 3 with LRECL 80 starts at 160.
  note->position = (number - 1) * f->lrecl;
  return 0;
}

// ---- Closing ----

namespace {

// The caller holds the lock. A node that is not in the list changes nothing.
void unlinkopen(vx_gcb_t *g, vx_node_t *n) {
  for (vx_node_t **q = &g->open; *q != nullptr; q = &(*q)->next) {
    if (*q == n) {
      *q = n->next;
      return;
    }
  }
}

// Options without the 0x10 bit belong to the file once it is open and are freed when it closes.
bool freeopts(const vx_opts_t *o) { return o != nullptr && (o->kind & 0x10) == 0; }

// Closing newline of a print file and the buffer written out. The first failure.
hs_rc_t finish(vx_fcb_t *f) {
  hs_rc_t rc = 0;
  // DUMMY holds no data, and its table entry is shared and must not be closed.
  if (f->device == 2) return 0;
  if (isprint(f) && (f->access & 1) == 0 && f->wrote && f->access != 1) {
    // Read-ahead is dropped first so that the newline lands at the logical position, not after the
    // buffered data.
    if (f->state == 1) {
      f->bufpos = logical(f);
      f->cur = f->end = f->buf;
    }
    *f->cur++ = '\n';
    // Marks the newline as unwritten; flushbuf would skip it otherwise.
    f->state = 2;
  }
  rc = flushbuf(f);
  // The file is closed even when the flush failed, and the flush's status is kept as the first
  // failure.
  if (f->hx >= 0 && f->device == 1 && hxclose(f->gcb->hx, f->hx) != 0 && rc == 0) rc = fail(VX_RC_HOSTIO);
  f->hx = -1;
  return rc;
}

void droppath(vx_gcb_t *g, vx_pfi_t *p) {
  // The caller holds the lock and must already have taken down nin or nout, or the path would be
  // kept. The path may be deleted here, so it must not be used afterwards.
  if (--p->use > 0 || p->nin > 0 || p->nout > 0) return;
  for (vx_pfi_t **q = &g->paths; *q != nullptr; q = &(*q)->next) {
    if (*q == p) {
      *q = p->next;
      break;
    }
  }
  delete p;
}

}  // namespace

hs_rc_t vxmclose(vx_fcb_t *m) {
  if (!ismember(m)) return fail(VX_RC_HANDLE);
  vx_gcb_t *g = m->gcb;
  // Pending data is written before the lock is taken, so other opens do not wait for it.
  hs_rc_t rc = finish(m);
  {
    std::lock_guard<std::mutex> lk(g->lock);
    unlinkopen(g, m);
    // The member also leaves the directory's list; otherwise vxdclose would close a freed block.
    vx_fcb_t **q = &m->dir->members;
    while (*q != nullptr && *q != m) q = &(*q)->mnext;
    if (*q == m)
      *q = m->mnext;
    else
      xpprintf("vxmclos: Something's wrong with member list.\n");
  }
  if (freeopts(m->opts)) vxoptfree(m->opts);
  freeblock(m);
  return rc;
}

hs_rc_t vxmclos(vx_fcb_t *f) {
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if (ismember(f)) {
    // Fetched before vxmclose, which frees the block.
    vx_dcb_t *d = f->memberfile ? f->dir : nullptr;
    hs_rc_t rc = vxmclose(f);
    if (d != nullptr) {
      hs_rc_t rc2 = vxdclose(d);
      // The member's failure is reported before that of the directory.
      if (rc == 0) rc = rc2;
    }
    return rc;
  }
  vx_gcb_t *g = f->gcb;
  hs_rc_t rc = finish(f);
  {
    std::lock_guard<std::mutex> lk(g->lock);
    vx_pfi_t *p = f->ref->path;
    // Must come before droppath, which tests these counts.
    if (f->device == 1) (f->access != 1 ? p->nout : p->nin)--;
    f->ref->opens--;
    droppath(g, p);
    unlinkopen(g, f);
  }
  if (freeopts(f->opts)) vxoptfree(f->opts);
  freeblock(f);
  return rc;
}

hs_rc_t vxdclose(vx_dcb_t *d) {
  if (!isdir(d)) return fail(VX_RC_HANDLE);
  vx_gcb_t *g = d->gcb;
  hs_rc_t rc = 0;
  // Each vxmclose takes the first member off the list, so the loop ends. Members go first because
  // they still refer to this directory.
  while (d->members != nullptr) {
    hs_rc_t r = vxmclose(d->members);
    if (rc == 0) rc = r;
  }
  {
    std::lock_guard<std::mutex> lk(g->lock);
    d->ref->opens--;
    droppath(g, d->ref->path);
    unlinkopen(g, d);
  }
  delete d;
  return rc;
}

// ---- Directories ----

hs_rc_t vxdnext(int64_t *cursor, vx_dcb_t *d, char *buffer, int32_t size, int32_t *length, char kind[8],
                int32_t mode) {
  if (!isdir(d) || cursor == nullptr) return fail(VX_RC_HANDLE);
  const std::vector<std::string> &dirs = d->ref->path->paths;
  // The place is kept in the directory block and the cursor just counts entries, so two cursors on
  // one directory would share one listing.
  if (*cursor == 0 || !d->listing) {
    d->listing = true;
    d->pathidx = 0;
    d->nameidx = 0;
    d->names = dirs.empty() ? std::vector<std::string>() : dirnames(dirs[0]);
  }
  // A loop, because a following directory may be empty too.
  while (d->nameidx >= d->names.size()) {
    if (++d->pathidx >= static_cast<int32_t>(dirs.size())) {
      // The next call starts the listing again whatever its cursor holds.
      d->listing = false;
      *length = 0;
      return VX_RC_ENDLIST;
    }
    d->names = dirnames(dirs[d->pathidx]);
    d->nameidx = 0;
  }
  // The entry is passed before its length is checked, so after VX_RC_LENGTH the next call goes on
  // with the following name.
  std::string n = d->names[d->nameidx++];
  (*cursor)++;
  if (kind != nullptr) std::memset(kind, ' ', 8);
  if (mode == 2) {
    size_t dot = n.rfind('.');
    // A dot and exactly three characters are looked up: "run.log" gives "run" and kind "LOG     ".
    // An extension outside the table stays in the name.
    if (dot != std::string::npos && n.size() - dot == 4) {
      char k[8];
      std::memset(k, ' ', 8);
      char e[4] = {n[dot + 1], n[dot + 2], n[dot + 3], 0};
      if (vvkindext(k, e) == 0) {
        if (kind != nullptr) std::memcpy(kind, k, 8);
        n.resize(dot);
      }
    }
  }
  if (static_cast<int32_t>(n.size()) > size) return fail(VX_RC_LENGTH);
  std::memcpy(buffer, n.data(), n.size());
  // A name that fills the buffer exactly gets no NUL, so callers must use the length.
  if (static_cast<int32_t>(n.size()) < size) buffer[n.size()] = 0;
  *length = static_cast<int32_t>(n.size());
  return 0;
}

hs_rc_t vxmexist(vx_dcb_t *d, const char *member, const char *kind) {
  if (!isdir(d)) return fail(VX_RC_HANDLE);
  std::string ext;
  if (kindext(kind, &ext) != 0) return fail(VX_RC_KIND);
  std::string m = trim(member != nullptr ? member : "", 256);
  if (!safemember(m)) return fail(VX_RC_MEMBER);
  std::string file = lower(m);
  if (!ext.empty()) file += "." + ext;
  const std::vector<std::string> &dirs = d->ref->path->paths;
  for (const std::string &dir : dirs) {
    std::string p = joinpath(dir, file);
    struct stat st;
    // Directories are tried in order and the first entry found decides, even if it is a directory
    // while a later one holds a file.
    if (stat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      msgline(p);
      return VX_NOTE_ISDIR;
    }
    return 0;
  }
  msgline(joinpath(dirs.empty() ? std::string(".") : dirs[0], file));
  return VX_NOTE_NOPATH;
}

// ---- Information ----

hs_rc_t vxinfo(vx_fcb_t *f, std::string *name, int32_t *namelen, int32_t *recfm, int32_t *lrecl, char device[8],
               int64_t *size, int32_t *v16, int32_t *v0) {
  // The size comes from the host, so records still in the buffer are not counted; vxflush first
  // brings it up to date.
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  if (ismember(f))
    *name = f->file.empty() ? f->member : f->file;
  else
    *name = f->path;
  *namelen = static_cast<int32_t>(name->size());
  *recfm = f->recfm & 0x7A;
  *lrecl = f->lrecl;
  const char *dn = vvdevname(f->device);
  // Exactly 8 characters without a NUL; an unknown device gives blanks.
  std::memcpy(device, dn != nullptr ? dn : "        ", 8);
  *size = f->hx >= 0 && f->hx < 4 ? -1 : hxsize(f->gcb->hx, f->hx);
  *v16 = 16;
  *v0 = 0;
  return 0;
}

namespace {

vx_items_t *newitems(const char *ident) {
  auto *it = new (std::nothrow) vx_items_t();
  if (it == nullptr) return nullptr;
  it->ident = ident;
  // The length is fixed, so an identifier must have 8 characters.
  it->identlen = 8;
  return it;
}

void additem(vx_items_t *it, const char *name, const std::string &value) {
  int i = it->count++;
  // Stored first, so that the item's text pointer refers to this copy and not to the caller's
  // temporary string.
  it->values[i] = value;
  it->items[i] = {name, static_cast<int32_t>(std::strlen(name)), it->values[i].c_str(),
                  static_cast<int32_t>(it->values[i].size())};
}

}  // namespace

hs_rc_t vxitems(vx_fcb_t *f, vx_items_t **out) {
  *out = nullptr;
  if (!isfile(f)) return fail(VX_RC_HANDLE);
  vx_items_t *it = newitems("HOSTSUPV");
  if (it == nullptr) return fail(HS_RC_WNOMEM);
  if (ismember(f)) {
    // The directory actually opened, cut from the path: "/data/logs/run.log" gives "/data/logs".
    size_t slash = f->path.rfind('/');
    additem(it, "DIRECTORY", slash == std::string::npos ? std::string(".") : f->path.substr(0, slash));
    additem(it, "MEMBERNAME", f->member);
  } else {
    additem(it, "FILENAME", f->path);
  }
  *out = it;
  return 0;
}

hs_rc_t vxitemfree(vx_items_t *items) {
  // The value texts live inside the block, so pointers taken from its items end with it.
  delete items;
  return 0;
}

hs_rc_t vxditems(vx_dcb_t *d, vx_items_t **out) {
  *out = nullptr;
  if (!isdir(d)) return fail(VX_RC_HANDLE);
  vx_items_t *it = newitems("VORNSUPV");
  if (it == nullptr) return fail(HS_RC_WNOMEM);
  // Gives the stored text of the fileref's path, not a directory picked from its list.
  additem(it, "DIRECTORY", d->ref->path->text);
  *out = it;
  return 0;
}

hs_rc_t vxditemfree(vx_items_t *items) {
  delete items;
  return 0;
}
