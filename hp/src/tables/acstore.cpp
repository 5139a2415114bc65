// The ACL store of a library: record layouts, packed resource names, the privilege request word, the key
// area and the keyed record operations on the resource and profile ACL tables.
#include "acstore.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hslog.h"
#include "hsopt.h"
#include "zbtext.h"

namespace {

// The cast to unsigned char matters: toupper() is undefined for a negative char, which bytes above
// 0x7F are where char is signed.
void upcase(char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) p[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(p[i])));
}

// The member type, and the blank that follows it when its last character is not a blank; the bytes used.
int32_t puttype(const char memtype[8], char *key) {
  // Key byte 7 tells where the name starts, which is how the unpackers find it: "DATASET " ends in
  // a blank, so the name begins at byte 8, while a type with a non-blank eighth character puts it
  // at byte 9.
  std::memcpy(key, memtype, 8);
  if (memtype[7] == ' ') return 8;
  key[8] = ' ';
  return 9;
}

// A negative length counts as an empty name and a long one is cut. The packers copy only when the
// result is above zero, so a null name with length 0 is never dereferenced.
int32_t clamp(int32_t len) { return len < 0 ? 0 : len > AC_NAMEMAX ? AC_NAMEMAX : len; }

// Describes one fixed-width character column. `off` is its byte position in the record and `n`
// counts from 0, while nvar0 counts from 1.
void setcol(da_namestr_t &c, const char *name, const char *label, int32_t off, int32_t width, int n) {
  c = da_namestr_t{};
  c.name = name;
  c.namelen = static_cast<int16_t>(std::strlen(name));
  c.label = label;
  c.labellen = static_cast<int16_t>(std::strlen(label));
  c.type = DA_VT_CHAR;
  c.npos = off;
  c.nlng = c.nlng2 = width;
  c.nvar0 = n + 1;
}

// Builds an index entry whose list holds only itself: `next` points back to the entry, so a walk
// along the list ends where it began. The order of `keys` is the order of the key columns.
void setindex(ac_ixent_t &e, const char *name, const char *const *keys, int n) {
  e.name.len = static_cast<uint16_t>(std::strlen(name));
  std::memcpy(e.name.name, name, e.name.len);
  e.nkeys = n;
  for (int i = 0; i < n; ++i) {
    e.keys[i].len = static_cast<uint16_t>(std::strlen(keys[i]));
    std::memcpy(e.keys[i].name, keys[i], e.keys[i].len);
  }
  e.next = &e;
}

// Fills the column and index descriptions of both tables, with offsets as running sums of the
// widths. The fixed resource columns add up to 1+1+1+8+1+8+1+3+8+8 = 40, so resid starts at byte
// 40; the fixed profile columns add up to 1+1+8+8+8 = 26. A changed width moves every later
// column, so the AC_RS_ and AC_PR_ offsets and the record lengths below must change with it.
void columns(ac_store_t *s) {
  static const char *const rn[11] = {"classid", "privmask", "ppe", "owner", "bypass", "group", "groupprv",
                                     "padding", "freespc1", "freespc2", "resid"};
  static const char *const rl[11] = {"Class ID", "Privilege mask", "Possible profile entry flag", "Resource owner",
                                     "Bypass flag", "Resource group", "Group privilege", "Padding", "Free space",
                                     "Free space", "Resource ID"};
  const int32_t rw[11] = {1, 1, 1, 8, 1, 8, 1, 3, 8, 8, s->w};
  int32_t off = 0;
  for (int i = 0; i < 11; ++i) {
    setcol(s->rescols[i], rn[i], rl[i], off, rw[i], i);
    off += rw[i];
  }
  static const char *const pn[6] = {"classid", "privmask", "owner", "user", "freespc1", "resid"};
  static const char *const pl[6] = {"Class ID", "User privileges", "Resource owner", "User name", "Free space",
                                    "Resource ID"};
  const int32_t pw[6] = {1, 1, 8, 8, 8, s->w};
  off = 0;
  for (int i = 0; i < 6; ++i) {
    setcol(s->procols[i], pn[i], pl[i], off, pw[i], i);
    off += pw[i];
  }
  static const char *const rk[3] = {"classid", "owner", "resid"};
  static const char *const pk[4] = {"classid", "owner", "resid", "user"};
  setindex(s->resix, "classres", rk, 3);
  setindex(s->proix, "clreus", pk, 4);
}

// The fixed part of a record plus the resource name. 40 and 26 must equal the resid offsets that
// columns() computes; with a width of 8 the records are 48 and 34 bytes long.
int32_t reslen(const ac_store_t *s) { return 40 + s->w; }
int32_t prolen(const ac_store_t *s) { return 26 + s->w; }

// Points the store at one of its tables: its name, columns and index list.
void use(ac_store_t *s, bool res) {
  // Both tables share this one request block, so whatever works on a table calls use() first;
  // otherwise the columns and index list of the table used last would still be set.
  ac_tbl_t &t = s->tbl;
  const char *name = res ? AC_RESTABLE : AC_PROTABLE;
  t.req.namelen = 8;
  std::memcpy(t.req.name, name, 8);
  t.ncols = res ? 11 : 6;
  t.cols = res ? s->rescols : s->procols;
  t.ixhead = res ? &s->resix : &s->proix;
}

// Process-wide switch for brief update holds, set by acbriefupd(). It is atomic because it is read
// without the change lock.
std::atomic<int> brief{0};

// The changes of all stores of the process, one after the other (a change may nest in another).
std::recursive_mutex &changes() {
  static std::recursive_mutex m;
  return m;
}

// Opens one table in the given mode; a table that cannot be opened for update, or that another store of the
// process holds for update, is opened for input. With brief update holds a store outside a change opens
// its tables for input only.
hs_rc_t open1(ac_store_t *s, bool res, bool updateonly) {
  // A reference to the store's own handle, so acopen() fills the store directly. An open table is
  // left as it is, even if it is open for input; a change that needs update must close it first,
  // as the ac_change_t constructor does.
  da_fid_t *&fid = res ? s->resfid : s->profid;
  if (fid != nullptr) return 0;
  use(s, res);
  ac_tbl_t &t = s->tbl;
  const bool input = (brief.load() != 0 && s->changing == 0) || s->inputonly != 0;
  for (;;) {
    const int32_t mode = input ? AC_INPUT : s->mode;
    t.req.mode = mode;
    t.req.options = 4 | (input ? 0x20010u : s->flags);
    hs_rc_t rc = acopen(&t, &fid);
    if (rc == 0) {
      (res ? s->resupd : s->proupd) = mode != AC_INPUT;
      return 0;
    }
    fid = nullptr;
    if (input) return rc;
    // Only a refused or held update falls back to input, and only if the caller accepts that. The
    // retry runs at most once more with the mode lowered, since s->mode is then no longer
    // AC_UPDATE and a second failure returns here.
    if ((rc != AC_RC_NOUPDATE && rc != AC_RC_UPDHELD) || s->mode != AC_UPDATE || updateonly) return rc;
    s->mode = AC_INPUT;
    s->flags |= 0x20010;
    s->inputnote = 1;
  }
}

// Closes one open table, its pending index lists flushed first.
void close1(ac_store_t *s, bool res) {
  da_fid_t *&fid = res ? s->resfid : s->profid;
  if (fid == nullptr) return;
  int32_t &state = res ? s->resixstate : s->proixstate;
  // The flush has to come before the close, while the handle is still valid, and the state must
  // then read closed so that the next open does not rely on old index lists.
  if (state != AC_IX_CLOSED) (void)acixflush(res ? &s->resix : &s->proix);
  state = AC_IX_CLOSED;
  (void)acclose(&s->tbl, fid);
  fid = nullptr;
  (res ? s->resupd : s->proupd) = 0;
}

// Logs the input-mode note once and returns to update mode for later opens.
void inputnote(ac_store_t *s) {
  if (s->inputonly != 0) return;  // a reader's store stays in input mode
  // Nothing fell back to input since the last call, so there is neither a note to log nor a mode
  // to restore.
  if (s->inputnote == 0 && s->mode == AC_UPDATE) return;
  if (s->inputnote != 0) hslog("Acl Files opened for Input Mode\n");
  s->inputnote = 0;
  // This affects later opens only. A table that fell back stays open for input until it is closed.
  s->mode = AC_UPDATE;
  s->flags &= ~0x20010u;
}

// Runs one keyed operation on an open table, taking the key from the key area. Reads leave their
// rows in rbuf and the row count in lastrows; a rewrite expects its new rows in rbuf already.
// Without a handle it returns AC_RC_NOTABLE and leaves lastrows untouched, so callers must check
// the return code before they trust lastrows.
hs_rc_t keyed(ac_store_t *s, bool res, int32_t op, int32_t keylen, int32_t newrows) {
  da_fid_t *fid = res ? s->resfid : s->profid;
  if (fid == nullptr) return AC_RC_NOTABLE;
  use(s, res);
  ac_tbl_t &t = s->tbl;
  const int32_t L = res ? reslen(s) : prolen(s);
  // The key area has the profile layout. A resource key therefore has to be rebuilt field by field
  // at the resource offsets, while a profile key is copied as it stands.
  if (res) {
    std::memset(s->kbuf, ' ', static_cast<size_t>(s->buflen));
    s->kbuf[AC_RS_CLASSID] = s->key[AC_PR_CLASSID];
    std::memcpy(s->kbuf + AC_RS_OWNER, s->key + AC_PR_OWNER, 8);
    std::memcpy(s->kbuf + AC_RS_RESID, s->key + AC_PR_RESID, static_cast<size_t>(s->w));
  } else {
    std::memcpy(s->kbuf, s->key, static_cast<size_t>(L));
  }
  t.kcur = s->kbuf;
  t.kend = s->kbuf + L;
  t.rbuf = t.rcur = s->rbuf;
  // A rewrite passes exactly its new rows; the other operations offer the whole buffer. With a
  // width of 8 and a 424-byte buffer, that is room for 8 resource rows of 48 bytes.
  t.rend = s->rbuf + (op == AC_OP_REWRITE ? newrows * L : s->buflen);
  t.opcode = op;
  t.keylen = keylen;
  t.bufstat = 0;
  // Clears the rows of the previous operation, so that a read that finds nothing cannot show an
  // old record.
  if (op == AC_OP_READ) std::memset(s->rbuf, 0, static_cast<size_t>(s->buflen));
  hs_rc_t rc = VerifyIndexes(&t, fid, res ? &s->resixstate : &s->proixstate, res ? &s->resix : &s->proix);
  // The row count is the distance rcur has moved, divided by the record length: 48 bytes with
  // 48-byte records is one row. Operations other than a read set it to 0, so a result must be used
  // before the next one.
  s->lastrows = op == AC_OP_READ ? static_cast<int32_t>((t.rcur - s->rbuf) / L) : 0;
  return rc;
}

// Creates a table with one first row, taken from `res` for the resource table and from the key
// area for the profile table, then opens it. The index state is reset to closed first, because
// lists kept for an earlier table do not describe the new one.
hs_rc_t create(ac_store_t *s, bool res) {
  use(s, res);
  ac_tbl_t &t = s->tbl;
  const int32_t L = res ? reslen(s) : prolen(s);
  std::memcpy(s->rbuf, res ? s->res : s->key, static_cast<size_t>(L));
  t.req.mode = AC_CREATE;
  std::memcpy(t.req.memtype, res ? AC_RESLABEL : s->memtype, 8);
  if (res) std::memcpy(s->memtype, AC_RESLABEL, 8);
  if (s->hasowner != 0) std::memcpy(t.ownertok, s->owner.b, sizeof t.ownertok);
  acsysreq(&t.req);
  t.req.valI[0] = 0;
  t.req.valI[1] = 28;
  std::memset(t.req.valI + 2, ' ', 30);
  t.req.valI[2] = 'C';
  t.rbuf = t.rcur = s->rbuf;
  t.rend = s->rbuf + L;
  t.rowsper = 1;
  da_fid_t *none = nullptr;
  hs_rc_t rc = accreat(&t, &none);
  std::memcpy(t.req.memtype, s->memtype, 8);
  if (res) s->resixstate = AC_IX_CLOSED;
  else s->proixstate = AC_IX_CLOSED;
  if (rc != 0) return rc;
  // With updateonly set, a new table that cannot be opened for update is reported as a failure and
  // not quietly opened for input.
  return open1(s, res, true);
}

// Adds one record to an open table, from `res` or from the key area as in create(). It does not
// look for an existing record with the same key; the callers read first.
hs_rc_t append(ac_store_t *s, bool res) {
  da_fid_t *fid = res ? s->resfid : s->profid;
  if (fid == nullptr) return AC_RC_NOTABLE;
  use(s, res);
  ac_tbl_t &t = s->tbl;
  const int32_t L = res ? reslen(s) : prolen(s);
  std::memcpy(s->rbuf, res ? s->res : s->key, static_cast<size_t>(L));
  t.rbuf = t.rcur = s->rbuf;
  t.rend = s->rbuf + L;
  t.rowsper = 1;
  return acixbuild(&t, fid, res ? &s->resixstate : &s->proixstate, res ? &s->resix : &s->proix);
}

// Decodes a token: its user name, group and class byte.
hs_rc_t decode(const hp_usertok_t *tok, char name[8], char group[8], uint8_t *cls) {
  // The token is decoded from a copy, so the caller's token stays unchanged. In the plain form
  // bytes 0-7 are the user name, 8-15 the group and 16 the class. On failure none of the outputs
  // is written.
  if (tok == nullptr) return AC_RC_BADTOK;
  hp_usertok_t copy = *tok;
  uint8_t plain[HP_TOKPLAIN];
  if (hptokplain(&copy, plain) != 0) return AC_RC_BADTOK;
  std::memcpy(name, plain, 8);
  std::memcpy(group, plain + 8, 8);
  *cls = plain[16];
  return 0;
}

// Copies a field into a NUL-terminated text without its trailing blanks and NULs.
void trimmed(char *out, const uint8_t *field, int32_t width) {
  // `out` needs width + 1 bytes, since a field without trailing blanks fills the whole width
  // before the NUL.
  int32_t n = width;
  while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
  std::memcpy(out, field, static_cast<size_t>(n));
  out[n] = '\0';
}

}  // namespace

// Copies text into a fixed field, pads it with blanks and returns the number of characters copied.
// "ABC" in a field of 8 gives ABC and five blanks and returns 3. Longer text is cut without
// notice, null gives an all-blank field, and no NUL is added.
int32_t accpypad(char *field, const char *text, int32_t width) {
  int32_t i = 0;
  if (text != nullptr)
    for (; i < width && text[i] != '\0'; ++i) field[i] = text[i];
  const int32_t n = i;
  for (; i < width; ++i) field[i] = ' ';
  return n;
}

// Packs member type and name into a fixed-width key and returns its length without the NUL. `key`
// needs up to 9 + AC_NAMEMAX + 1 bytes.
int32_t acpkres(const char *name, int32_t len, const char memtype[8], char *key) {
  int32_t p = puttype(memtype, key);
  len = clamp(len);
  std::memset(key + p, ' ', AC_NAMEMAX);
  if (len > 0) std::memcpy(key + p, name, static_cast<size_t>(len));
  p += AC_NAMEMAX;
  key[p] = '\0';
  return p;
}

// Packs type, table and column into one key. The column normally starts AC_NAMEMAX bytes after the
// table, and one byte later after a full-width table name, so `key` needs up to 9 + 2 * AC_NAMEMAX
// + 2 bytes. acunpkpro() repeats this arithmetic, and the two must change together.
int32_t acpkpro(const char *table, int32_t tlen, const char memtype[8], const char *column, int32_t clen, char *key) {
  int32_t p = puttype(memtype, key);
  tlen = clamp(tlen);
  clen = clamp(clen);
  std::memset(key + p, ' ', AC_NAMEMAX + 1 + AC_NAMEMAX);
  if (tlen > 0) std::memcpy(key + p, table, static_cast<size_t>(tlen));
  if (tlen == AC_NAMEMAX) {
    // A full-width table name gets a separating blank before the column; its first character gives way.
    key[p] = ' ';
    p += 1;
  }
  p += AC_NAMEMAX;
  if (clen > 0) std::memcpy(key + p, column, static_cast<size_t>(clen));
  p += AC_NAMEMAX;
  key[p] = '\0';
  return p;
}

// The reverse of acpkres(). The name comes back with its length and without a NUL, so the caller
// must use `len`.
void acunpkres(const char *key, char *name, int32_t *len, char memtype[8]) {
  std::memcpy(memtype, key, 8);
  const char *p = key + (key[7] == ' ' ? 8 : 9);
  *len = zlentrim(p, AC_NAMEMAX);
  std::memcpy(name, p, static_cast<size_t>(*len));
}

void acunpkpro(const char *key, char *table, int32_t *tlen, char memtype[8], char *column, int32_t *clen) {
  std::memcpy(memtype, key, 8);
  const char *p = key + (key[7] == ' ' ? 8 : 9);
  *tlen = zlentrim(p, AC_NAMEMAX);
  std::memcpy(table, p, static_cast<size_t>(*tlen));
  // Skips the extra separator byte that acpkpro() inserts after a full-width table name.
  p += AC_NAMEMAX + (*tlen == AC_NAMEMAX ? 1 : 0);
  *clen = zlentrim(p, AC_NAMEMAX);
  std::memcpy(column, p, static_cast<size_t>(*clen));
}

// Applies a request word to a privilege byte. Grants come before revokes, so a word with both for
// one privilege removes it: 0x9 takes READ away, and 0xA turns READ into WRITE. Word 0 changes
// nothing, but any other word without 0x10000 also clears AC_UNIV, which acrsapd() then refuses
// for a universal ACL.
void acsetpriv(uint8_t *priv, int32_t word) {
  if (word == 0) return;
  uint8_t v = *priv;
  const uint32_t w = static_cast<uint32_t>(word);
  if (w & 0x1) v |= AC_READ;
  if (w & 0x2) v |= AC_WRITE;
  if (w & 0x4) v |= AC_MODIFY;
  if (w & 0x40) v |= AC_CONTROL;
  if (w & 0x8) v &= static_cast<uint8_t>(~AC_READ);
  if (w & 0x10) v &= static_cast<uint8_t>(~AC_WRITE);
  if (w & 0x20) v &= static_cast<uint8_t>(~AC_MODIFY);
  if (w & 0x80) v &= static_cast<uint8_t>(~AC_CONTROL);
  if (w & 0x10000) v |= AC_UNIV;
  else v &= static_cast<uint8_t>(~AC_UNIV);
  *priv = v;
}

// Opens the library at `dir`, or at the ACLPATH option when `dir` is null, and makes a store that
// owns it. A path over 1024 characters or an empty option gives AC_RC_NOPATH. The library needs no
// release here if acmake() fails, because make() has then already freed it.
hs_rc_t acstart(ac_store_t **out, const char *dir, const hp_usertok_t *owner, int32_t width) {
  *out = nullptr;
  char path[1025] = {};
  if (dir != nullptr) {
    if (std::strlen(dir) > 1024) return AC_RC_NOPATH;
    std::strcpy(path, dir);
  } else {
    int32_t len = 0;
    if (hsoptget(hsopttab(), "ACLPATH", path, &len) != 0 || len <= 0 || len > 1024) return AC_RC_NOPATH;
    path[len] = '\0';
  }
  hs_rc_t rc = dainit();
  if (rc != 0) return rc;
  da_libparm_t lp;
  lp.path = path;
  da_lib_t *lib = nullptr;
  if ((rc = daoplib(&lp, &lib)) != 0) return rc;
  return acmake(out, lib, 1, owner, width);
}

namespace {
hs_rc_t make(ac_store_t **out, da_lib_t *lib, int ownlib, const hp_usertok_t *owner, int32_t width, int inputonly);
}  // namespace

// With a nonzero `ownlib` the library passes to the store: acstop() frees it, and so does a
// failure here, so the caller must not free it again.
hs_rc_t acmake(ac_store_t **out, da_lib_t *lib, int ownlib, const hp_usertok_t *owner, int32_t width) {
  return make(out, lib, ownlib, owner, width, 0);
}

// Makes a read-only companion on the library of `of`. It does not own that library, so it must be
// stopped before the store that does. A null `of` returns 0 with *out null, so success alone does
// not mean there is a store.
hs_rc_t acpeer(ac_store_t **out, const ac_store_t *of) {
  *out = nullptr;
  if (of == nullptr) return 0;
  return make(out, of->tbl.lib, 0, of->hasowner != 0 ? &of->owner : nullptr, of->w, 1);
}

namespace {
hs_rc_t make(ac_store_t **out, da_lib_t *lib, int ownlib, const hp_usertok_t *owner, int32_t width, int inputonly) {
  *out = nullptr;
  auto *s = new (std::nothrow) ac_store_t;
  const int32_t w = width > 0 ? width : AC_DEFWIDTH;
  // The buffers hold at least 424 bytes; names wider than 384 enlarge them so that a 40 + w byte
  // resource record still fits.
  const int32_t buflen = 40 + w > 424 ? 40 + w : 424;
  uint8_t *mem = s != nullptr ? static_cast<uint8_t *>(std::calloc(6, static_cast<size_t>(buflen))) : nullptr;
  if (mem == nullptr) {
    delete s;
    if (ownlib != 0) (void)dafrlib(lib);
    return AC_RC_NOMEMORY;
  }
  s->ownlib = ownlib;
  if (inputonly != 0) {
    s->inputonly = 1;
    s->mode = AC_INPUT;
    s->flags |= 0x20010;
  }
  s->tbl.owner = s;
  s->tbl.lib = lib;
  s->w = w;
  s->buflen = buflen;
  // All six work areas are slices of one allocation. `res` is its start, so freeing `res` in
  // acstop() releases them all and none of the others may be freed.
  s->res = mem;
  s->rbuf = mem + buflen;
  s->kbuf = mem + 2 * buflen;
  s->save = mem + 3 * buflen;
  s->key = mem + 4 * buflen;
  s->ovkey = mem + 5 * buflen;
  std::memset(s->key, ' ', static_cast<size_t>(buflen));
  if (owner != nullptr) {
    s->owner = *owner;
    s->hasowner = 1;
  }
  columns(s);
  acsysreq(&s->tbl.req);
  // The open requests carry the process's own account name (not a value of its environment).
  std::memset(s->username, ' ', 8);
  {
    struct passwd pw, *res = nullptr;
    char buf[1024];
    // If the account has no entry, or the entry does not fit the buffer, the name stays blank.
    // Longer names are cut to 8 characters.
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr)
      accpypad(s->username, pw.pw_name, 8);
  }
  std::memset(s->label, '*', sizeof s->label);
  std::memcpy(s->label, "acl     ", 8);
  std::memcpy(s->memtype, "DATASET ", 8);
  s->tbl.req.labellen = 40;
  std::memcpy(s->tbl.req.label, s->label, 40);
  std::memcpy(s->tbl.req.memtype, s->memtype, 8);
  s->tbl.req.encnum = 20;
  std::memset(s->tbl.req.encname, ' ', 32);
  (void)acopentables(s);
  // Failed opens do not fail the store, since a library may have no ACL tables yet; the record
  // operations try the open again.
  inputnote(s);
  *out = s;
  return 0;
}
}  // namespace

// Takes effect at the next open or change. Tables that are open already keep their mode until
// then.
void acbriefupd(int on) { brief.store(on != 0 ? 1 : 0); }

// Begins a change. With brief holds off it does nothing, not even lock, and s_ shows the
// destructor which case applied. Changes nest: acrsapd() holds one while acrsrewrite() starts
// another, so the lock is recursive and only the outermost change closes the tables.
ac_change_t::ac_change_t(ac_store_t *s) {
  if (s == nullptr || brief.load() == 0) return;
  s_ = s;
  changes().lock();
  if (s->changing++ != 0) return;
  // Tables open for input are reopened for update by the change's first use of them.
  if (s->resupd == 0) close1(s, true);
  if (s->proupd == 0) close1(s, false);
}

// Ends a change. The lock is released last, after the tables are closed and reopened, so that the
// next change in the process does not meet this store's update hold.
ac_change_t::~ac_change_t() {
  if (s_ == nullptr) return;
  if (--s_->changing == 0) {
    // The update holds end with the change; the store reads through input opens until its next change.
    close1(s_, true);
    close1(s_, false);
    (void)acopentables(s_);
    inputnote(s_);
  }
  changes().unlock();
}

// Closes the tables before the library they belong to, and frees the library only if the store
// owns it. Null is accepted.
hs_rc_t acstop(ac_store_t *s) {
  if (s == nullptr) return 0;
  close1(s, true);
  close1(s, false);
  if (s->tbl.lib != nullptr && s->ownlib != 0) (void)dafrlib(s->tbl.lib);
  std::free(s->tbl.items);
  std::free(s->res);
  delete s;
  return 0;
}

hs_rc_t acopentables(ac_store_t *s) {
  hs_rc_t rc = 0;
  if (s->resfid == nullptr && (rc = open1(s, true, false)) != 0) return rc;
  // A failed profile open is ignored here; the profile operations open that table themselves and
  // report their own failure.
  if (s->profid == nullptr) (void)open1(s, false, false);
  return 0;
}

hs_rc_t acopenupdate(ac_store_t *s, bool profile) {
  for (bool res : {true, false}) {
    if (!res && !profile) break;
    if ((res ? s->resfid : s->profid) != nullptr) continue;
    hs_rc_t rc = open1(s, res, true);
    if (rc == AC_RC_NOUPDATE) return AC_RC_NOTABLE;
    if (rc != 0) return rc;
  }
  return 0;
}

// Fills the key area and the requester fields that the later operations work from. Names are cut
// or padded to the width, and only table names are put in upper case. On AC_RC_BADTOK the key area
// is already partly overwritten and must not be used.
hs_rc_t acsetkey(ac_store_t *s, const hp_usertok_t *owner, uint8_t kind, uint8_t flag, const char *user,
                 const char *resource, const hp_usertok_t *requester) {
  uint8_t *k = s->key;
  k[AC_PR_CLASSID] = kind;
  k[AC_PR_PRIVMASK] = flag;
  char *res = reinterpret_cast<char *>(k + AC_PR_RESID);
  accpypad(res, resource, s->w);
  if (kind == AC_KIND_TABLE) upcase(res, s->w);
  char grp[8];
  uint8_t cls = 0;
  if (decode(owner, reinterpret_cast<char *>(k + AC_PR_OWNER), grp, &cls) != 0) return AC_RC_BADTOK;
  std::memcpy(s->ownergrp, grp, 8);
  if (decode(requester, s->reqname, s->reqgroup, &s->reqcls) != 0) return AC_RC_BADTOK;
  char *u = reinterpret_cast<char *>(k + AC_PR_USER);
  // Null and empty differ: null means the requester, while "" gives a blank user, as acprget()
  // passes when it wants the profiles of all users.
  if (user != nullptr) {
    accpypad(u, user, 8);
    upcase(u, 8);
  } else {
    std::memcpy(u, s->reqname, 8);
  }
  return 0;
}

// Starts a resource record in `res` from the key area, with the profile and bypass flags off. The
// privileges and the group are left for the caller to set before the record is written.
void acputkey(ac_store_t *s) {
  s->res[AC_RS_CLASSID] = s->key[AC_PR_CLASSID];
  std::memcpy(s->res + AC_RS_OWNER, s->key + AC_PR_OWNER, 8);
  std::memcpy(s->res + AC_RS_RESID, s->key + AC_PR_RESID, static_cast<size_t>(s->w));
  s->res[AC_RS_PPE] = 0;
  s->res[AC_RS_BYPASS] = 0;
}

void acgetkey(ac_store_t *s, char reqname[9], char *resource, char ownername[9]) {
  trimmed(reqname, reinterpret_cast<const uint8_t *>(s->reqname), 8);
  trimmed(ownername, s->key + AC_PR_OWNER, 8);
  const uint8_t *r = s->key + AC_PR_RESID;
  int32_t w = s->w;
  // A leading 8-byte "DATA    " is left out of the name shown: "DATA    SALES" gives SALES.
  // `resource` needs w + 1 bytes.
  if (w >= 8 && std::memcmp(r, "DATA    ", 8) == 0) {
    r += 8;
    w -= 8;
  }
  trimmed(resource, r, w);
}

// A table that could not be opened for another reason than its absence (another process holding it, say)
// is that failure, never taken for a missing table that a change would then create.
hs_rc_t acrsread(ac_store_t *s) {
  // A missing table is let through: the handle is still null, so keyed() returns AC_RC_NOTABLE,
  // which acrsapd() takes as the sign to create the table.
  if (s->resfid == nullptr) {
    hs_rc_t rc = acopentables(s);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  inputnote(s);
  return keyed(s, true, AC_OP_READ, 0, 0);
}

hs_rc_t acrsrewrite(ac_store_t *s) {
  // The change must start before the handle is tested, because its constructor may close a table
  // that was open for input. The open below then gets it for update.
  ac_change_t change(s);
  if (s->resfid == nullptr) {
    hs_rc_t rc = open1(s, true, true);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  // The key area selects the record and `res` replaces it, so `res` must hold the complete record,
  // usually one just read and edited.
  std::memcpy(s->rbuf, s->res, static_cast<size_t>(reslen(s)));
  return keyed(s, true, AC_OP_REWRITE, 0, 1);
}

hs_rc_t acrsremove(ac_store_t *s) {
  ac_change_t change(s);
  if (s->resfid == nullptr) {
    hs_rc_t rc = open1(s, true, true);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  return keyed(s, true, AC_OP_DELETE, 0, 0);
}

// The profile table's reads open it for update like its changes, but when another store of the process
// holds it for update they read it through an input open: an access check must see that store's profiles.
namespace {
hs_rc_t openprofread(ac_store_t *s) {
  hs_rc_t rc = open1(s, false, true);
  if (rc == AC_RC_UPDHELD) rc = open1(s, false, false);
  return rc;
}
}  // namespace

// Reads the profile for the class, owner, resource and user in the key area. To ask about another
// user, change the key user first and restore it afterwards, as profile() in the access code does.
hs_rc_t acproset(ac_store_t *s) {
  if (s->profid == nullptr) {
    hs_rc_t rc = openprofread(s);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  return keyed(s, false, AC_OP_READ, 0, 0);
}

hs_rc_t acprrewrite(ac_store_t *s) {
  ac_change_t change(s);
  if (s->profid == nullptr) {
    hs_rc_t rc = open1(s, false, true);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  // The key area is both the search key and the new record, so only fields outside the key, such
  // as the privilege byte, can change this way.
  std::memcpy(s->rbuf, s->key, static_cast<size_t>(prolen(s)));
  return keyed(s, false, AC_OP_REWRITE, 0, 1);
}

hs_rc_t acprremove(ac_store_t *s) {
  ac_change_t change(s);
  if (s->profid == nullptr) {
    hs_rc_t rc = open1(s, false, true);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  // The key length stops before the user: 1 byte of class, 8 of owner and w of resource, which is
  // 17 for a width of 8. The operation therefore covers the resource's profiles for all users.
  return keyed(s, false, AC_OP_DELETE, 9 + s->w, 0);
}

hs_rc_t acprcollect(ac_store_t *s) {
  // Reset before the open, so that a failure leaves an empty list and not the items of the
  // previous call.
  s->tbl.nitems = 0;
  if (s->profid == nullptr) {
    hs_rc_t rc = openprofread(s);
    if (rc != 0 && rc != AC_RC_NOTABLE) return rc;
  }
  return keyed(s, false, AC_OP_COLLECT, 9 + s->w, 0);
}

// Each write runs in a change of its own, or in the change of the operation that calls it.
hs_rc_t acrscreate(ac_store_t *s) {
  ac_change_t change(s);
  return create(s, true);
}
hs_rc_t acprcreate(ac_store_t *s) {
  ac_change_t change(s);
  return create(s, false);
}
hs_rc_t acrsappend(ac_store_t *s) {
  ac_change_t change(s);
  // The open's result can be dropped, because append() returns AC_RC_NOTABLE if there is still no
  // handle.
  if (s->changing > 0 && s->resfid == nullptr) (void)open1(s, true, true);  // reopened for the change
  return append(s, true);
}
hs_rc_t acprappend(ac_store_t *s) {
  ac_change_t change(s);
  // The constructor may just have closed the profile table, which acprapd() had read through an
  // input open, so it is opened again here before the row is added.
  if (s->changing > 0 && s->profid == nullptr) (void)open1(s, false, true);
  return append(s, false);
}
