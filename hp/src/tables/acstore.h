// The ACL store of a library: the resource ACL table ".VNRES11" (one record per protected resource) and the
// profile ACL table ".VNPRO11" (one record per user or group with privileges of its own on a resource), kept
// through the system table store. It gives both record layouts, the packed resource names, the privilege
// request word, the key area every operation fills first, and the keyed record operations on both tables.
#pragma once

#include <cstdint>

#include "actbl.h"
#include "hptok.h"
#include "hsrc.h"

// Statuses of the ACL store.
constexpr hs_rc_t AC_RC_NOMEMORY = 1;
constexpr hs_rc_t AC_RC_UNIVERSAL = hs_rc(0x80000003);  // the universal flag does not match the record's
constexpr hs_rc_t AC_RC_NOPATH = hs_rc(0x80000009);     // no ACL directory and ACLPATH has no value
constexpr hs_rc_t AC_RC_NOTALLOWED = hs_rc(0x8000000a); // the requester may not change or delete the ACL
constexpr hs_rc_t AC_RC_NOACL = hs_rc(0x8000000b);      // no ACL record where one is needed; no access
constexpr hs_rc_t AC_RC_BADTOK = hs_rc(0x8000000f);     // a token could not be decoded
constexpr hs_rc_t AC_RC_EXISTS = hs_rc(0x80000011);     // the resource ACL exists
constexpr hs_rc_t AC_RC_NOUPDATE = hs_rc(0x80000224);   // the table cannot be opened for update
// Another ACL store of this process (another connection's domain in the record-level proxy) holds the table
// for update: the table layer grants one update lock per process, so this store too opens it for input.
constexpr hs_rc_t AC_RC_UPDHELD = hs_rc(0x8000023E);

// Privilege bits of "privmask" and "groupprv".
constexpr uint8_t AC_READ = 0x01, AC_WRITE = 0x02, AC_MODIFY = 0x04, AC_CONTROL = 0x08, AC_UNIV = 0x40;
constexpr uint8_t AC_FULL = 15;

// Kinds (the "classid" byte).
constexpr uint8_t AC_KIND_TABLE = 1, AC_KIND_MEMBER = 4, AC_KIND_COLUMN = 5;

constexpr int32_t AC_DEFWIDTH = 76;  // resource name width of a store opened without one
constexpr int32_t AC_NAMEMAX = 32;   // longest table, member or column name in a resource name
constexpr char AC_RESTABLE[] = ".VNRES11";
constexpr char AC_PROTABLE[] = ".VNPRO11";
constexpr char AC_RESLABEL[] = "VNRES2.0";

// Resource record offsets (40 + W bytes).
constexpr int AC_RS_CLASSID = 0, AC_RS_PRIVMASK = 1, AC_RS_PPE = 2, AC_RS_OWNER = 3, AC_RS_BYPASS = 11,
              AC_RS_GROUP = 12, AC_RS_GROUPPRV = 20, AC_RS_PADDING = 21, AC_RS_FREE1 = 24, AC_RS_FREE2 = 32,
              AC_RS_RESID = 40;
// Profile record offsets (26 + W bytes); the key area has this layout.
constexpr int AC_PR_CLASSID = 0, AC_PR_PRIVMASK = 1, AC_PR_OWNER = 2, AC_PR_USER = 10, AC_PR_FREE1 = 18,
              AC_PR_RESID = 26;

// A resource record and a profile record: views of a row of the store's width.
struct ac_resrec_t {
  uint8_t *b;
};
struct ac_prorec_t {
  uint8_t *b;
};

// The ACL store. Buffers are max(424, 40 + W) bytes.
struct ac_store_t {
  ac_tbl_t tbl;
  int32_t w = AC_DEFWIDTH;        // resource name width
  int32_t buflen = 0;
  uint8_t *res = nullptr;         // the resource working record
  uint8_t *rbuf = nullptr;        // record buffer
  uint8_t *kbuf = nullptr;        // key buffer
  uint8_t *save = nullptr;        // save area
  uint8_t *key = nullptr;         // the key area: a profile record image
  char reqname[8] = {}, reqgroup[8] = {};
  uint8_t reqcls = 0;
  char ownergrp[8] = {};          // the owner token's group
  da_fid_t *resfid = nullptr, *profid = nullptr;
  int32_t resixstate = AC_IX_CLOSED, proixstate = AC_IX_CLOSED;
  ac_ixent_t resix, proix;        // "classres" and "clreus"
  da_namestr_t rescols[11], procols[6];
  int32_t mode = AC_UPDATE;       // 2 update, 0 after a fall-back to input
  uint32_t flags = 0;             // open flags of later opens
  int32_t inputnote = 0;          // "opened for input" still to be logged by the next operation
  hp_usertok_t owner{};           // owner token of tables the store creates
  int32_t hasowner = 0;
  char username[8] = {};          // the process's account name, carried by the open requests
  char label[40] = {};
  char memtype[8] = {};           // type field of the open requests
  // One-shot overrides, each a privilege byte or a blank.
  uint8_t ovreqprof = ' ', ovrespriv = ' ', ovresgrp = ' ', ovgrpprof = ' ';
  // The resource the overrides were set for (kind, owner, name: 9 + W bytes); they decide only for it.
  uint8_t *ovkey = nullptr;
  int32_t lastrows = 0;           // rows the last keyed read put into the record buffer
  int32_t ownlib = 1;             // the store closes its library (acstart's own; not a caller's)
  int32_t resupd = 0, proupd = 0; // the open table is open for update (else for input)
  int32_t changing = 0;           // depth of the change (ac_change_t) the store is in
  int32_t inputonly = 0;          // a reader's store (acpeer): its tables are only ever opened for input
};

// Brief update holds, for a process whose stores of one library serve several connections at once (the
// record-level proxy): the table layer grants the process one update lock per table, so a store that kept
// its tables open for update while its domain stays assigned would leave every other store of the library
// unable to change an ACL. With brief holds on, a store keeps its tables open for input and opens them
// for update only for the length of a change (ac_change_t), and the changes of all stores of the process
// run one after the other. Off by default: a store holds its tables for update from its start.
void acbriefupd(int on);

// One change of the ACL tables through a store (a scope): with brief update holds on it waits for the
// changes of the other stores of the process, reopens the store's tables for update, and at its end
// closes them and reopens them for input, so the next change of any store finds them free. Changes nest;
// only the outermost one reopens. Without brief holds it does nothing.
class ac_change_t {
 public:
  explicit ac_change_t(ac_store_t *s);
  ~ac_change_t();
  ac_change_t(const ac_change_t &) = delete;
  ac_change_t &operator=(const ac_change_t &) = delete;

 private:
  ac_store_t *s_ = nullptr;
};

// Copies `text` up to its NUL or `width` into `field` and blank-pads the rest; the characters copied.
int32_t accpypad(char *field, const char *text, int32_t width);
// Packs a one-part resource name (a name of at most 32 characters); the key length.
int32_t acpkres(const char *name, int32_t len, const char memtype[8], char *key);
// Packs a column's two-part resource name; the key length.
int32_t acpkpro(const char *table, int32_t tlen, const char memtype[8], const char *column, int32_t clen, char *key);
// Unpacks a one-part name: the name (trailing blanks removed) with its length, the member type.
void acunpkres(const char *key, char *name, int32_t *len, char memtype[8]);
void acunpkpro(const char *key, char *table, int32_t *tlen, char memtype[8], char *column, int32_t *clen);
// Applies a privilege request word to a privilege byte.
void acsetpriv(uint8_t *priv, int32_t word);

hs_rc_t acstart(ac_store_t **out, const char *dir, const hp_usertok_t *owner, int32_t width);
// Makes a store over an open library that stays the caller's, and opens the tables that exist; 0, or 1
// without memory.
hs_rc_t acmake(ac_store_t **out, da_lib_t *lib, int ownlib, const hp_usertok_t *owner, int32_t width);
// A store of the calling thread's own over the ACL tables another store reads (the same library, width and
// owner), for a thread that only checks access while that store is its own thread's (a store is one
// thread's at a time). Its tables are opened for input only, so it never takes the update hold another
// store's change needs. It does not own the library: it must be stopped while the other store's library is
// held. 0 (and no store when `of` is null), or 1 without memory.
hs_rc_t acpeer(ac_store_t **out, const ac_store_t *of);
hs_rc_t acstop(ac_store_t *s);
hs_rc_t acsetkey(ac_store_t *s, const hp_usertok_t *owner, uint8_t kind, uint8_t flag, const char *user,
                 const char *resource, const hp_usertok_t *requester);
void acputkey(ac_store_t *s);
void acgetkey(ac_store_t *s, char reqname[9], char *resource, char ownername[9]);

// Opens the tables that are closed (update mode, falling back to input); their absence is no failure.
hs_rc_t acopentables(ac_store_t *s);
// Opens the tables that are closed in update mode only: a table that cannot be, and an absent one, is
// 0x80000225; another failure (the table held by another process) is that status.
hs_rc_t acopenupdate(ac_store_t *s, bool profile);
// Keyed operations on the record of the key area. The reads leave the found rows in the record buffer
// (`lastrows` of them).
hs_rc_t acrsread(ac_store_t *s);
hs_rc_t acrsrewrite(ac_store_t *s);
hs_rc_t acrsremove(ac_store_t *s);
hs_rc_t acproset(ac_store_t *s);
// Rewrites the profile record of the key area with the key area's image (its privilege byte changed).
hs_rc_t acprrewrite(ac_store_t *s);
hs_rc_t acprremove(ac_store_t *s);
hs_rc_t acprcollect(ac_store_t *s);
// Creates the resource table with the working record, or the profile table with the key area, as its
// first row, and reopens it for update.
hs_rc_t acrscreate(ac_store_t *s);
hs_rc_t acprcreate(ac_store_t *s);
// Appends the working record (resource) or the key area (profile) to its table.
hs_rc_t acrsappend(ac_store_t *s);
hs_rc_t acprappend(ac_store_t *s);

// Finds the resource record of the key area, falling back to generic names ("*" after ever shorter
// prefixes); 0 whether found or not (found: `lastrows` is 1 and the record buffer holds it).
hs_rc_t acrsfind(ac_store_t *s, uint8_t kind);
// 0 when no resource record exists (also without ACL tables), 0x80000011 when one does.
hs_rc_t acrsexists(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name);
hs_rc_t acrsapd(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                int32_t word, int32_t gword);
hs_rc_t acprapd(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                const char *user, int32_t word);
hs_rc_t acrsdel(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                int32_t univ);
// The profile list of a resource: a new block {int32 count, int32 capacity, count entries of 8 name bytes and
// a privilege byte}, freed by the caller with free(); 0x8000000b and no block when it is empty.
hs_rc_t acprget(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                uint8_t **block);
hs_rc_t acrsunv(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *model,
                uint8_t *priv, char group[8], uint8_t *gpriv);
// The note of an access decision that no ACL made: the owner's, the special right's or a system table's rule.
constexpr hs_rc_t AC_RC_DEFAULT = 12;
// The access decision: the privileges of the requester on the resource, and 0, 12 or 0x8000000b.
hs_rc_t acaccess(ac_store_t *s, const hp_usertok_t *req, const hp_usertok_t *owner, uint8_t kind, const char *name,
                 int32_t *value);
