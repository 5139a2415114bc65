// The virtual file layer's table record and its fileref half (see xxvft.h): xxinit and xxfree, the
// access-method table with the built-in method "ZORXBAM ", filerefs, shared path records, member paths and
// file statement options.
#include "xxvft.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unistd.h>

#include "hslog.h"
#include "hsmem.h"
#include "hxtable.h"
#include "vvgcb.h"
#include "vvutil.h"
#include "xpprint.h"

namespace {

// Writes a name or path as one message line.
void msgline(const char *text, int32_t length) {
  // A negative length has the NUL-terminated text measured here, which lets callers pass c_str()
  // with -1.
  if (length < 0) length = static_cast<int32_t>(std::strlen(text));
  xpprintf("%*s", length, text);
}

// The scan stops at a NUL, so an empty text counts as blank, and n keeps it inside an 8-byte field
// that has no terminator.
bool isblank8(const char *p, int n) {
  for (int i = 0; i < n && p[i] != 0; i++)
    if (p[i] != ' ') return false;
  return true;
}

// Reads a fileref given as a NUL-terminated or blank-padded text of at most 8 characters into an
// upper-case, blank-padded field. -1 for a bad name, 0 for a blank one, 1 otherwise.
int refname(const char *text, char out[8]) {
  // The field is blanked before any test, so it is defined even when the result is 0 or -1.
  std::memset(out, ' ', 8);
  if (text == nullptr) return 0;
  int n = 0;
  while (n < 8 && text[n] != 0) n++;
  // text[8] is read once eight characters are present, so a text that fills all eight must go on
  // to a NUL, with blanks at most in between. "ABCDEFGH  " passes and "ABCDEFGHI" is refused.
  if (n == 8 && text[8] != 0 && text[8] != ' ') {
    // Longer than 8 characters: only blanks may follow.
    for (const char *p = text + 8; *p != 0; p++)
      if (*p != ' ') return -1;
  }
  // Blank is told apart from bad before the character check, because the assigning functions
  // answer a blank name by generating one.
  if (isblank8(text, n)) return 0;
  if (!vvnamechk(text, n, "_")) return -1;
  for (int i = 0; i < n; i++) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  return 1;
}

// Names are compared as whole 8-byte fields, so the key must already be upper-cased and padded by
// refname or vxrefkey. The caller holds the layer's lock, since the list can change under it.
vx_ltp_t *findref(vx_gcb_t *g, const char name[8]) {
  for (vx_ltp_t *l = g->refs; l != nullptr; l = l->next)
    if (std::memcmp(l->name, name, 8) == 0) return l;
  return nullptr;
}

// Decides whether a link's options record is freed along with the link. Kinds 1, 2 and 4 are; a
// record of another kind, such as the 8 that vxoption also accepts, is left alone.
bool freeable(const vx_opts_t *o) {
  return o != nullptr && (o->kind & 0x10) == 0 && (o->kind == 1 || o->kind == 2 || o->kind == 4);
}

// Drops a path record's use; frees it when nothing uses it (under the layer's lock).
void droppath(vx_gcb_t *g, vx_pfi_t *p) {
  // Each call takes off one use, even when the record then stays because another link shares it or
  // because nin or nout is still above zero.
  if (--p->use > 0 || p->nin > 0 || p->nout > 0) return;
  // Walking by the address of the next pointer lets the head of the list and a later record be
  // unlinked by the same assignment.
  for (vx_pfi_t **q = &g->paths; *q != nullptr; q = &(*q)->next) {
    if (*q == p) {
      *q = p->next;
      break;
    }
  }
  delete p;
}

// Unlinks and frees a link (under the layer's lock). VX_RC_REFUSED, after its path as a message line, while
// files are open through it.
hs_rc_t clearlink(vx_gcb_t *g, vx_ltp_t *l) {
  // The refusal comes before anything is changed, so a link with open files keeps its place, its
  // path and its options.
  if (l->opens > 0) {
    msgline(l->path->text.c_str(), static_cast<int32_t>(l->path->text.size()) + 1 - 1);
    HSTRACE(VX_RC_REFUSED);
    return VX_RC_REFUSED;
  }
  for (vx_ltp_t **q = &g->refs; *q != nullptr; q = &(*q)->next) {
    if (*q == l) {
      *q = l->next;
      break;
    }
  }
  // The path record and the options are reached through the link, so both are released before the
  // link itself is deleted.
  droppath(g, l->path);
  if (freeable(l->opts)) vxoptfree(l->opts);
  delete l;
  return 0;
}

// These kinds carry no file extension: vxmpath adds none for them and vxkind accepts them without
// asking vvkind2ext. Each is padded to eight characters because they are compared with memcmp over
// 8 bytes.
const char *const kWildKinds[] = {"LISTING*", "ZOR*    ", "LOG*    ", "DIF*    ", "DBF*    ", "MESSAGE*",
                                  "DATA*   "};

// A member name safe to join to a directory: letters, digits, "_", "-" and ".", not dots alone.
bool safemember(const char *m, int32_t n) {
  if (n <= 0 || !vvnamechk(m, n, "_-.")) return false;
  // One character other than a dot is enough: "a.b" passes at its first letter, while "." and ".."
  // run through the loop and are refused. The scan ends at the first blank, where the padding
  // starts.
  for (int32_t i = 0; i < n && m[i] != ' '; i++)
    if (m[i] != '.') return true;
  return false;
}

}  // namespace

// The key a fileref is looked up by: its first 8 characters (up to a NUL), upper-cased and blank-padded.
// Generated names ("#LN...") are found this way too.
bool vxrefkey(const char *text, int32_t length, char out[8]) {
  // Unlike refname, this does no character check, and a null text gives a blank key with a true
  // result.
  std::memset(out, ' ', 8);
  if (text == nullptr) return true;
  int32_t n = 0;
  while ((length < 0 || n < length) && n < 8 && text[n] != 0) n++;
  // "myfile" becomes "MYFILE  ". For "myfile123" the key is filled with "MYFILE12" although the
  // result is false, and vxexist and vxdelete print that key in their messages.
  for (int32_t i = 0; i < n; i++) out[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[i])));
  // A name of more than 8 characters is no fileref name, however it begins: it must not find the fileref
  // of its first 8 (and open, clear or delete that fileref's file). Blanks after the 8 are padding.
  for (int32_t i = n; (length < 0 || i < length) && text[i] != 0; i++)
    if (text[i] != ' ') return false;
  return true;
}

// The assignment under the layer's lock, with the name already checked.
static hs_rc_t assign_locked(vx_gcb_t *g, char name[8], int named, int device, const std::string &text,
                             const std::vector<std::string> &paths, vx_opts_t *opts, const std::string &member,
                             vx_ltp_t **out) {
  if (named) {
    // Reassigning a name removes its old link first, so a given name is not listed twice. If files
    // are open through the old link, the refusal is returned and the old assignment stands.
    if (vx_ltp_t *old = findref(g, name)) {
      if (hs_rc_t rc = clearlink(g, old)) return rc;
    }
  }
  // Path records are shared between filerefs whose device code and exact text agree; a difference
  // in case makes another record. When one is found, its own path list is kept and the paths
  // argument goes unused.
  vx_pfi_t *p = nullptr;
  for (vx_pfi_t *q = g->paths; q != nullptr; q = q->next)
    if (q->device == device && q->text == text) p = q;
  bool made = false;
  if (p == nullptr) {
    p = new (std::nothrow) vx_pfi_t();
    if (p == nullptr) return HS_RC_WNOMEM;
    p->text = text;
    p->upper = text;
    for (char &c : p->upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    p->paths = paths;
    p->device = device;
    made = true;
  }
  // A new path record is not yet in the layer's list at this point, so if the link can't be
  // allocated it can simply be deleted. A shared record must be left alone, which is what made
  // tells apart.
  auto *l = new (std::nothrow) vx_ltp_t();
  if (l == nullptr) {
    if (made) delete p;
    return HS_RC_WNOMEM;
  }
  if (made) {
    p->next = g->paths;
    g->paths = p;
  }
  // The generated name is written into the caller's array as well. The buffer has nine bytes, of
  // which the eight of the name are copied.
  if (!named) {
    char gen[9];
    vvgenref(gen);
    std::memcpy(name, gen, 8);
  }
  std::memcpy(l->name, name, 8);
  l->path = p;
  // From here the link holds the options record, and clearlink or vxgcbfree frees it if freeable
  // agrees. The error returns above leave it untouched, so on failure it is still the caller's.
  l->opts = opts;
  l->member = member;
  l->next = g->refs;
  g->refs = l;
  // The count is of links, not of open files; droppath takes this one off when the link is
  // cleared.
  p->use++;
  if (out != nullptr) *out = l;
  return 0;
}

// Parses the path of an assignment: device code, path text and path list. 0 or the status.
static hs_rc_t parsepath(const char *device, const char *path, int32_t pathlen, int *code, std::string *text,
                         std::vector<std::string> *paths) {
  char dev[8];
  // vvdevcode is given a full 8-character field, so a shorter device name is padded with blanks
  // and a null one becomes all blanks.
  std::memset(dev, ' ', 8);
  if (device != nullptr)
    for (int i = 0; i < 8 && device[i] != 0; i++) dev[i] = device[i];
  *code = vvdevcode(dev);
  if (*code < 0) {
    HSTRACE(VX_RC_NODEV);
    return VX_RC_NODEV;
  }
  // For device code 2 the given path is ignored and replaced by a fixed text, so all such
  // assignments end up sharing one path record.
  if (*code == 2) {
    text->assign("DUMMY");
    paths->assign(1, *text);
    return 0;
  }
  if (path == nullptr) path = "";
  text->assign(path, pathlen < 0 ? std::strlen(path) : static_cast<size_t>(pathlen));
  // If vvpathspec can't split the text, the whole of it is taken as a single path. The canonical
  // form is not used, so the text keeps the caller's spelling.
  std::string canonical;
  if (vvpathspec(text->data(), static_cast<int32_t>(text->size()), paths, &canonical) != 0)
    paths->assign(1, *text);
  // One empty entry spoils the whole list, as does a list with no entries.
  bool empty = paths->empty();
  for (const std::string &p : *paths) empty = empty || p.empty();
  if (empty) {
    HSTRACE(VX_RC_PATH);
    return VX_RC_PATH;
  }
  return 0;
}

// Finds the layer through the table that vvgvlcb returns. A null result means there is no table,
// or one without a layer, and callers turn it into VX_RC_HANDLE.
vx_gcb_t *vxcur(void) {
  auto *t = static_cast<xx_table_t *>(vvgvlcb(8));
  return t != nullptr ? t->vx : nullptr;
}

// Name, device and path are all checked before the lock is taken and before an old link is
// cleared, so a bad argument leaves the existing assignment as it was. A blank or null fileref
// gets a generated name, which is not handed back here.
hs_rc_t vxassign(const char *fileref, const char *device, const char *path, int32_t pathlen, vx_opts_t *opts) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  int named = refname(fileref, name);
  if (named < 0) {
    HSTRACE(VX_RC_BADREF);
    return VX_RC_BADREF;
  }
  int code;
  std::string text;
  std::vector<std::string> paths;
  if (hs_rc_t rc = parsepath(device, path, pathlen, &code, &text, &paths)) return rc;
  std::lock_guard<std::mutex> lk(g->lock);
  return assign_locked(g, name, named, code, text, paths, opts, std::string(), nullptr);
}

hs_rc_t vxclear(const char *fileref) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  // A name too long to be a fileref can't have been assigned, so clearing it succeeds, just as for
  // a name that isn't in the list.
  if (!vxrefkey(fileref, -1, name)) return 0;
  std::lock_guard<std::mutex> lk(g->lock);
  vx_ltp_t *l = findref(g, name);
  return l == nullptr ? 0 : clearlink(g, l);
}

// Looks in the list first and then falls back on an environment variable of the same name,
// assigning its value as a disk path. A success can therefore add a fileref.
hs_rc_t vxfind(const char *fileref) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  int named = refname(fileref, name);
  {
    // The lock is held for this block alone: vxassign below takes the same std::mutex, which a
    // thread must not lock twice. The lookup uses vxrefkey, so it doesn't depend on refname
    // accepting the name.
    char key[8];
    bool fits = vxrefkey(fileref, -1, key);
    std::lock_guard<std::mutex> lk(g->lock);
    if (fits && findref(g, key) != nullptr) return 0;
  }
  const char *f = fileref != nullptr ? fileref : "";
  int n = 0;
  while (n < 8 && f[n] != 0 && f[n] != ' ') n++;
  // The variable is looked up in the caller's own case, not upper-cased like the key, and it ends
  // at the first blank.
  std::string var(f, n);
  if (named > 0 && var.find_first_of("/\\~") == std::string::npos) {
    const char *value = std::getenv(var.c_str());
    std::string expanded;
    // Expansion serves as a test here: the value is assigned as it stands, not in its expanded
    // form. If either step fails, the fileref is reported as not found.
    if (value != nullptr && vvexpand(value, &expanded) == 0 &&
        vxassign(fileref, "DISK    ", value, -1, nullptr) == 0)
      return 0;
  }
  msgline(f, n);
  return VX_NOTE_NOREF;
}

hs_rc_t vxexist(const char *fileref) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  bool fits = vxrefkey(fileref, -1, name);
  std::lock_guard<std::mutex> lk(g->lock);
  vx_ltp_t *l = fits ? findref(g, name) : nullptr;
  if (l == nullptr) {
    msgline(name, 8);
    HSTRACE(VX_RC_NOREF);
    return VX_RC_NOREF;
  }
  // Paths are tested for device code 1 alone; for another device the answer is a note.
  if (l->path->device != 1) {
    msgline(l->path->text.c_str(), -1);
    return VX_NOTE_NODISK;
  }
  // All paths of a concatenation must be there; the first one that fails the test is named and
  // ends the search.
  for (const std::string &p : l->path->paths) {
    if (vvpathtest(p.c_str(), 0) != 0) {
      msgline(p.c_str(), -1);
      return VX_NOTE_NOPATH;
    }
  }
  return 0;
}

// The text is copied while the lock is held, so the caller's string stays valid after the fileref
// is cleared. When there is no such fileref, *out is left as it was.
hs_rc_t vxgetpath(const char *fileref, std::string *out) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  bool fits = vxrefkey(fileref, -1, name);
  std::lock_guard<std::mutex> lk(g->lock);
  vx_ltp_t *l = fits ? findref(g, name) : nullptr;
  if (l == nullptr) {
    msgline(name, 8);
    return VX_NOTE_NOREF;
  }
  *out = l->path->text;
  return 0;
}

hs_rc_t vxmpath(std::string *out, const char *member, const char *kind, const char *directory) {
  char ext[4] = {0, 0, 0, 0};
  char k[8];
  std::memset(k, ' ', 8);
  if (kind != nullptr)
    for (int i = 0; i < 8 && kind[i] != 0; i++) k[i] = kind[i];
  // A null or blank kind, or one that starts with "*", means no extension, so vvkind2ext is not
  // asked and can't refuse it.
  bool noext = kind == nullptr || k[0] == '*' || isblank8(k, 8);
  for (const char *w : kWildKinds) noext = noext || std::memcmp(k, w, 8) == 0;
  if (!noext && vvkind2ext(k, ext) != 0) {
    HSTRACE(VX_RC_KIND);
    return VX_RC_KIND;
  }
  out->clear();
  if (directory != nullptr) {
    // The limit of 244 applies to the length with trailing blanks still on; they are trimmed
    // afterwards.
    int32_t n = static_cast<int32_t>(std::strlen(directory));
    if (n > 244 || !vvnamechk(directory, n, "_-/")) {
      HSTRACE(VX_RC_DIR);
      return VX_RC_DIR;
    }
    while (n > 0 && directory[n - 1] == ' ') n--;
    // "a/b" and "a/b/" both give "a/b/", and a directory of blanks alone adds nothing.
    if (n > 0) {
      out->assign(directory, n);
      if (out->back() != '/') out->push_back('/');
    }
  }
  char m[8];
  std::memset(m, ' ', 8);
  int32_t mn = 0;
  if (member != nullptr) {
    while (member[mn] != 0 && mn < 9) mn++;
    // Counting stops at nine characters, which is enough to know that the name is too long, so the
    // rest is not read.
    if (mn > 8) mn = 9;
  }
  if (mn > 8 || mn == 0 || isblank8(member, mn) || !safemember(member, mn)) {
    // The directory may already have been written to *out, so it is cleared to avoid handing back
    // half a path.
    out->clear();
    HSTRACE(VX_RC_MEMBER);
    return VX_RC_MEMBER;
  }
  std::memcpy(m, member, mn);
  int32_t len = 8;
  while (len > 0 && m[len - 1] == ' ') len--;
  // The member is put in lower case while the directory keeps its case: directory "Lib" and member
  // "REPORT" give "Lib/report", before any extension.
  for (int32_t i = 0; i < len; i++) out->push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(m[i]))));
  if (!noext) {
    out->push_back('.');
    out->append(ext);
  }
  return 0;
}

// The cursor is the link returned last; null starts the list. At the end it is set to null again,
// so a further call starts over.
hs_rc_t vxnextref(void **cursor, char name[8], const char **path, int32_t *pathlen) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  std::lock_guard<std::mutex> lk(g->lock);
  auto *l = static_cast<vx_ltp_t *>(*cursor);
  if (l == nullptr) {
    l = g->refs;
  } else {
    // The cursor must still be a link of this layer.
    vx_ltp_t *q = g->refs;
    while (q != nullptr && q != l) q = q->next;
    // If the link was cleared between two calls, it is no longer found and the walk ends there
    // without reading freed memory.
    l = q != nullptr ? q->next : nullptr;
  }
  *cursor = l;
  if (l == nullptr) return VX_RC_ENDLIST;
  // The name is copied, but *path will point into the shared path record, so it holds just as long
  // as that record exists.
  std::memcpy(name, l->name, 8);
  *path = l->path->text.c_str();
  *pathlen = static_cast<int32_t>(l->path->text.size());
  return l->name[0] == '#' ? VX_NOTE_GENREF : 0;
}

hs_rc_t vxrefname(const char *name) {
  char n[8];
  // A blank or null name gives 0 from refname and so passes; bad names alone are refused.
  return refname(name, n) < 0 ? VX_RC_BADREF : 0;
}

hs_rc_t vxmlookup(const char *fileref) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  // Stricter than vxfind: a blank name is an error, and the environment is not tried when the name
  // isn't in the list.
  if (refname(fileref, name) <= 0) {
    HSTRACE(VX_RC_BADREF);
    return VX_RC_BADREF;
  }
  std::lock_guard<std::mutex> lk(g->lock);
  return findref(g, name) != nullptr ? 0 : VX_NOTE_NOREF;
}

// Checks a kind and a name, then normalises the name in place, so name must have eight writable
// bytes. Mode 1 treats it as a member and other modes as a fileref.
hs_rc_t vxkind(char name[8], const char kind[8], int32_t length, int32_t mode) {
  char k[8];
  std::memset(k, ' ', 8);
  if (kind != nullptr)
    for (int i = 0; i < 8 && kind[i] != 0; i++) k[i] = kind[i];
  bool known = k[0] == '*' || isblank8(k, 8);
  for (const char *w : kWildKinds) known = known || std::memcmp(k, w, 8) == 0;
  char ext[4];
  // The extension is thrown away; the call serves to find out whether the kind is known.
  if (!known && vvkind2ext(k, ext) != 0) {
    HSTRACE(VX_RC_KIND);
    return VX_RC_KIND;
  }
  if (name == nullptr) {
    HSTRACE(VX_RC_BADREF);
    return VX_RC_BADREF;
  }
  int32_t n = 0;
  while (n < 8 && (length < 0 || n < length) && name[n] != 0) n++;
  // A given length beyond 8 may hold only blanks after the 8: anything else makes another name.
  for (int32_t i = 8; i < length; i++) {
    if (name[i] != ' ' && name[i] != 0) {
      HSTRACE(mode == 1 ? VX_RC_MEMBER : VX_RC_BADREF);
      return mode == 1 ? VX_RC_MEMBER : VX_RC_BADREF;
    }
  }
  // The ninth byte keeps a NUL after a name of eight characters, which refname needs because it
  // reads text[8].
  char text[9] = {};
  std::memcpy(text, name, static_cast<size_t>(n));
  if (mode == 1) {
    if (!safemember(text, n)) {
      HSTRACE(VX_RC_MEMBER);
      return VX_RC_MEMBER;
    }
    // A member keeps its case and just has its tail padded with blanks, while a fileref is
    // replaced below by its upper-cased key.
    std::memset(name + n, ' ', static_cast<size_t>(8 - n));
    return 0;
  }
  char key[8];
  if (refname(text, key) <= 0) {
    HSTRACE(VX_RC_BADREF);
    return VX_RC_BADREF;
  }
  std::memcpy(name, key, 8);
  return 0;
}

// Assigns a fileref to a member of the location that another fileref, source, already names.
// Options aren't accepted with it, so a record passed in is refused at once.
hs_rc_t vxassignmem(const char *fileref, const char *device, const char *source, int32_t sourcelen,
                    const char *member, int32_t memberlen, void *, vx_opts_t *opts, const char *kind) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  if (opts != nullptr) {
    HSTRACE(VX_RC_HANDLE);
    return VX_RC_HANDLE;
  }
  char src[8];
  std::memset(src, ' ', 8);
  // src keeps the caller's spelling for the message, while sname is the upper-cased key used for
  // the lookup.
  if (source != nullptr && sourcelen > 0) std::memcpy(src, source, sourcelen < 8 ? sourcelen : 8);
  char sname[8];
  bool srcfits = vxrefkey(source, source != nullptr && sourcelen > 0 ? sourcelen : 0, sname);
  char name[8];
  int named = refname(fileref, name);
  if (named < 0) {
    HSTRACE(VX_RC_BADREF);
    return VX_RC_BADREF;
  }
  std::string mtext;
  if (member != nullptr && memberlen != 0) {
    mtext.assign(member, memberlen < 0 ? std::strlen(member) : static_cast<size_t>(memberlen));
    while (!mtext.empty() && mtext.back() == ' ') mtext.pop_back();
    // The member becomes part of a path: it must stay a file name inside the source's directory.
    if (!safemember(mtext.data(), static_cast<int32_t>(mtext.size()))) {
      HSTRACE(VX_RC_MEMBER);
      return VX_RC_MEMBER;
    }
    char ext[4];
    char k[8];
    std::memset(k, ' ', 8);
    if (kind != nullptr)
      for (int i = 0; i < 8 && kind[i] != 0; i++) k[i] = kind[i];
    // A kind that vvkind2ext doesn't know is no error here, unlike in vxmpath; the member simply
    // gets no extension. The extension is lower-cased but the member keeps its case.
    if (!isblank8(k, 8) && vvkind2ext(k, ext) == 0 && ext[0] != 0) {
      mtext.push_back('.');
      for (int i = 0; ext[i] != 0; i++) mtext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ext[i]))));
    }
  }
  // The lock is held from the lookup through assign_locked, so the source can't be cleared in
  // between.
  std::lock_guard<std::mutex> lk(g->lock);
  vx_ltp_t *s = srcfits ? findref(g, sname) : nullptr;
  if (s == nullptr) {
    msgline(src, 8);
    HSTRACE(VX_RC_NOREF);
    return VX_RC_NOREF;
  }
  // Without a device of its own, the new fileref takes over the source's.
  int code = s->path->device;
  if (device != nullptr && !isblank8(device, 8)) {
    char dev[8];
    std::memset(dev, ' ', 8);
    for (int i = 0; i < 8 && device[i] != 0; i++) dev[i] = device[i];
    code = vvdevcode(dev);
    if (code < 0) {
      HSTRACE(VX_RC_NODEV);
      return VX_RC_NODEV;
    }
  }
  // Text and paths are copied because fileref may be the source itself: assign_locked then clears
  // that link and may delete its path record before these values are used.
  std::string text = s->path->text;
  std::vector<std::string> paths = s->path->paths;
  std::string keep;
  if (!mtext.empty()) {
    // With one path the member is joined to it: "/data" and "x.txt" give "/data/x.txt". With
    // several there is no single directory to join to, so the path stays as it is and the member
    // is stored in the link.
    if (paths.size() == 1) {
      text = paths[0];
      if (text.empty() || text.back() != '/') text.push_back('/');
      text += mtext;
      paths.assign(1, text);
    } else {
      keep = mtext;
    }
  }
  return assign_locked(g, name, named, code, text, paths, nullptr, keep, nullptr);
}

hs_rc_t vxdelete(const char *fileref) {
  vx_gcb_t *g = vxcur();
  if (g == nullptr) return VX_RC_HANDLE;
  char name[8];
  bool fits = vxrefkey(fileref, -1, name);
  std::string path;
  {
    // The path is copied out under the lock, and the file is removed after the lock is released.
    std::lock_guard<std::mutex> lk(g->lock);
    vx_ltp_t *l = fits ? findref(g, name) : nullptr;
    if (l == nullptr) {
      msgline(name, 8);
      HSTRACE(VX_RC_NOREF);
      return VX_RC_NOREF;
    }
    // A concatenation is refused as well as a device other than code 1, since there must be
    // exactly one file to remove.
    if (l->path->device != 1 || l->path->paths.size() != 1) {
      HSTRACE(VX_RC_NODELETE);
      return VX_RC_NODELETE;
    }
    path = l->path->paths[0];
  }
  // This removes the file alone; the fileref stays assigned to its path.
  if (unlink(path.c_str()) == 0) return 0;
  if (errno == EACCES || errno == EPERM) {
    HSTRACE(VX_RC_PERM);
    return VX_RC_PERM;
  }
  if (errno == ENOENT) {
    msgline(path.c_str(), -1);
    HSTRACE(VX_RC_NOFILE);
    return VX_RC_NOFILE;
  }
  HSTRACE(VX_RC_NODELETE);
  return VX_RC_NODELETE;
}

hs_rc_t vxoptcopy(void *, const vx_opts_t *opts, vx_opts_t **copy, int32_t *length) {
  *copy = nullptr;
  if (opts != nullptr) {
    *copy = static_cast<vx_opts_t *>(std::malloc(sizeof(vx_opts_t)));
    if (*copy == nullptr) return HS_RC_WNOMEM;
    std::memcpy(*copy, opts, sizeof(vx_opts_t));
  }
  if (length != nullptr) *length = static_cast<int32_t>(sizeof(vx_opts_t));  // the bytes the copy holds
  return 0;
}

hs_rc_t vxblkcopy(void *, const void *block, int32_t length, void **copy) {
  vx_gcb_t *g = vxcur();
  *copy = nullptr;
  // *copy is already null by now, so the error returns leave no stray pointer behind.
  if (g == nullptr || length < 0) return VX_RC_HANDLE;
  *copy = xmalloc(g->pool, static_cast<size_t>(length), XM_SIZEHDR);
  if (*copy == nullptr) return HS_RC_WNOMEM;
  // With a length of zero, block is not read and may be null.
  if (length > 0) std::memcpy(*copy, block, static_cast<size_t>(length));
  return 0;
}

// Occupies a place in the method's operation table, so that a call through it gets a status.
hs_rc_t vxnotsup(void) { return VX_RC_NOTSUP; }

// Matches the calloc in vxoption and the malloc in vxoptcopy; free accepts a null record.
hs_rc_t vxoptfree(vx_opts_t *opts) {
  std::free(opts);
  return 0;
}

// ---- The table record ----

namespace {

// An empty list is a head that points at itself both ways, so a walk ends on reaching the head
// again, not on a null.
void listinit(xx_link_t *l) { l->next = l->prev = l; }

// Stores functions of different signatures under one pointer type. C++ requires the pointer to be
// cast back to the function's real type before it is called.
template <typename F>
xx_op_t op(F *f) {
  return reinterpret_cast<xx_op_t>(f);
}

}  // namespace

xx_table_t *xxinit(void) {
  auto *t = new (std::nothrow) xx_table_t();
  if (t == nullptr) return nullptr;
  listinit(&t->bindings);
  listinit(&t->methods);
  listinit(&t->third);
  std::memcpy(t->amname, "ZORXBAM ", 8);
  auto *am = static_cast<xx_amec_t *>(std::calloc(1, sizeof(xx_amec_t)));
  // The layer is created last, so a null g covers both failures and there is just am, possibly
  // null, and the table to undo.
  vx_gcb_t *g = am != nullptr ? vxgcbnew() : nullptr;
  if (g == nullptr) {
    std::free(am);
    delete t;
    return nullptr;
  }
  std::memcpy(am->tag, "AMEC", 4);
  std::memcpy(am->name, "ZORXBAM ", 8);
  am->use = 1;
  // The position in this array is the operation's index in the method record, so a new entry in
  // the middle would shift those after it. The array, the loop below and am->ops must agree on 37.
  const xx_op_t ops[37] = {
      op(vxassign), op(vxclear),   op(vxfind),     op(vxexist),    op(vxgetpath),   op(vxmpath),
      op(vxnextref), op(vxrefname), op(vxinfo),     op(vxitems),    op(vxitemfree),  op(vxopen),
      op(vxnote),    op(vxpoint),   op(vxnotenum),  op(vxnumnote),  op(vxrecnum),    op(vxrecnote),
      op(vxread),    op(vxwrite),   op(vxflush),    op(vxmclos),    op(vxdclose),    op(vxditems),
      op(vxditemfree), op(vxdnext), op(vxdopen),    op(vxmclose),   op(vxmexist),    op(wxmopen),
      op(vxoption), op(vxassignmem), op(vxdelete), op(vxoptcopy),  op(vxblkcopy),   op(vxnotsup),
      op(vxoptfree)};
  for (int i = 0; i < 37; i++) am->ops[i].op = ops[i];
  // The cast relies on the link being at the very start of the record; xxfree relies on it too
  // when it frees the record through its link.
  auto *link = reinterpret_cast<xx_link_t *>(am);
  link->next = &t->methods;
  link->prev = &t->methods;
  t->methods.next = t->methods.prev = link;
  t->defmethod = am;
  t->vx = g;
  return t;
}

hs_rc_t xxaliasadd(xx_table_t *table, const char device[8], const char method[8]) {
  if (table == nullptr || device == nullptr || method == nullptr || isblank8(device, 8)) return VX_RC_HANDLE;
  std::lock_guard<std::mutex> lk(table->lock);
  // A device that is already listed has its method replaced, so it keeps a single entry.
  for (int32_t i = 0; i < table->naliases; i++) {
    if (std::memcmp(table->aliases[i].device, device, 8) == 0) {
      std::memcpy(table->aliases[i].method, method, 8);
      return 0;
    }
  }
  auto *grown = static_cast<xx_alias_t *>(
      std::realloc(table->aliases, sizeof(xx_alias_t) * static_cast<size_t>(table->naliases + 1)));
  // The result of realloc is kept apart until it is tested, because on failure the old array is
  // still valid and must stay in the table.
  if (grown == nullptr) return HS_RC_WNOMEM;
  table->aliases = grown;
  std::memcpy(grown[table->naliases].device, device, 8);
  std::memcpy(grown[table->naliases].method, method, 8);
  table->naliases++;
  return 0;
}

// The device must match in all eight bytes, padding and case included. If none does, method is
// left unchanged.
hs_rc_t xxalias(const xx_table_t *table, const char device[8], char method[8]) {
  for (int32_t i = 0; i < table->naliases; i++) {
    if (std::memcmp(table->aliases[i].device, device, 8) == 0) {
      std::memcpy(method, table->aliases[i].method, 8);
      return 0;
    }
  }
  return VX_NOTE_NOREF;
}

void xxfree(xx_table_t *table) {
  if (table == nullptr) return;
  std::free(table->aliases);
  vxgcbfree(table->vx);
  auto *l = table->methods.next;
  while (l != &table->methods) {
    // The next pointer lies inside the record about to be freed, so it is read first.
    auto *next = l->next;
    std::free(l);
    l = next;
  }
  delete table;
}

vx_gcb_t *vxgcbnew(void) {
  auto *g = new (std::nothrow) vx_gcb_t();
  if (g == nullptr) return nullptr;
  // The pool comes before the hxtable call, and a failure of either is undone here, so the caller
  // gets a complete layer or null.
  g->pool = xmpoolcr(0, 1024, XM_SIZEHDR);
  g->hx = g->pool != nullptr ? hxtable(g) : nullptr;
  if (g->hx == nullptr) {
    if (g->pool != nullptr) xmpooldel(g->pool);
    delete g;
    return nullptr;
  }
  return g;
}

void vxgcbfree(vx_gcb_t *g) {
  if (g == nullptr) return;
  // Close what is still open; closing a directory closes its members, so start again after each close.
  for (;;) {
    vx_node_t *n;
    {
      std::lock_guard<std::mutex> lk(g->lock);
      // Just the head is taken under the lock, which is released before the close calls. The loop
      // ends because each pass is expected to take its node off this list.
      n = g->open;
    }
    if (n == nullptr) break;
    // Seven bytes cover the six letters and the NUL, so a longer tag with the same beginning
    // doesn't match. Both tags use the vx_fcb_t record but have different close functions.
    if (std::memcmp(n->tag, "VX_FCB", 7) == 0 || std::memcmp(n->tag, "VX_MCB", 7) == 0) {
      auto *f = static_cast<vx_fcb_t *>(n);
      if (g->report) xpprintf("%s left open!\n", f->path.c_str());
      if (std::memcmp(n->tag, "VX_MCB", 7) == 0)
        vxmclose(f);
      else
        vxmclos(f);
    } else if (std::memcmp(n->tag, "VX_DCB", 7) == 0) {
      auto *d = static_cast<vx_dcb_t *>(n);
      if (g->report) xpprintf("%s left open!\n", d->ref->path->text.c_str());
      vxdclose(d);
    } else {
      xpprintf("I don't recognize this node!\n");
      std::lock_guard<std::mutex> lk(g->lock);
      // An unknown node is taken off the list without being freed, since its type isn't known;
      // leaving it there would make the loop run forever.
      g->open = n->next;
    }
  }
  // Deleting the pool also releases blocks handed out by vxblkcopy, so those copies must not be
  // used after this.
  xmpooldel(g->pool);
  hxcloseall(g->hx);
  // Links are deleted without droppath, because the loop below deletes the path records whatever
  // their use counts say.
  while (g->refs != nullptr) {
    vx_ltp_t *l = g->refs;
    g->refs = l->next;
    if (freeable(l->opts)) vxoptfree(l->opts);
    delete l;
  }
  while (g->paths != nullptr) {
    vx_pfi_t *p = g->paths;
    g->paths = p->next;
    delete p;
  }
  delete g;
}
