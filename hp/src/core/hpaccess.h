// Access checks of the data server and the ACL handle of an assigned library: what a connection's user may do
// with a table or utility file, column ACLs that hide and mask columns of an open table, ACL delete and rename
// with the column entries of a table, ACL list texts, and the process settings of ACL table opens.
#pragma once

#include <cstdint>
#include <vector>

#include "acstore.h"
#include "hphdl.h"
#include "hptok.h"
#include "hsrc.h"

// The ACL handle of an assigned library is an ACL store over the library's own data-access library.
using acl_handle = ac_store_t;

// Statuses of the access checks.
constexpr hs_rc_t HP_RC_ACLCOLDENY = hs_rc(0x80000367);  // a column ACL refuses the open
constexpr hs_rc_t HP_RC_ACLLIST = hs_rc(0x80000326);     // an ACL list text held a malformed item
constexpr hs_rc_t HP_RC_ACLNOBLANK = hs_rc(0x80000408);  // a resource name without its class field
constexpr hs_rc_t HP_RC_ACLNOMEM = hs_rc(0x8000034c);
constexpr hs_rc_t AC_RC_NEWFLAGGED = hs_rc(0x80000002);  // rename: the new name has a universal ACL
constexpr hs_rc_t AC_RC_NEWEXISTS = hs_rc(0x80000007);   // rename: the new name has an ACL

// Access mask bits of the checks.
constexpr int32_t HP_AM_READ = 1, HP_AM_WRITE = 2, HP_AM_ALTER = 4, HP_AM_CONTROL = 8, HP_AM_FULL = 15;
// Member type codes of the checks: a table, and a member of a type other than the table types.
constexpr int32_t HP_MT_TABLE = 1, HP_MT_OTHER = 4;
// Flags of an open table's column ACLs (hp_yoehdl_t::aclflags).
constexpr uint32_t HP_ACL_COLACL = 0x1000;  // column ACLs exist for the table
constexpr uint32_t HP_ACL_MASKED = 0x800;   // at least one column is masked
// ACL list item permissions: each right granted or denied.
constexpr int32_t HP_AL_READ = 0x1, HP_AL_NOREAD = 0x8, HP_AL_WRITE = 0x2, HP_AL_NOWRITE = 0x10,
                  HP_AL_ALTER = 0x4, HP_AL_NOALTER = 0x20, HP_AL_CONTROL = 0x40, HP_AL_NOCONTROL = 0x80;
constexpr uint8_t HP_MASKBYTE = 0x66;  // what a masked column's bytes read as

// A masked byte range of a row.
struct hp_maskrng_t {
  int32_t off, len;
};

// A column name of accollist: a 16-bit length and 32 characters.
struct hp_colname_t {
  int16_t len;
  char name[32];
};

// Reads ACLMAXFAIL, ACLDELAY and ACLDEBUG from the environment (each a number above 0 replaces its
// default, with a log line); with `mklock` also makes the process-wide lock of ACL table opens once.
hs_rc_t acenvopt(int mklock);
// The ACL layer's start in a data server (`proxy` 1 in the record-level proxy, else 0): the settings read
// and the process-wide lock of ACL table opens made. Both modes make the lock: a per-user server's
// asynchronous connections open ACL tables from several threads too. The proxy's stores take brief update
// holds (acbriefupd): its connections' domains of one path change ACLs through stores of one library.
// 0, or 0x80000407 without memory.
hs_rc_t acginit(int proxy);
// Makes the ACL handle of a library (record length 0 = 76); 0, or 1 without memory (handle null). The
// handle does not own the library.
hs_rc_t acopnlib(acl_handle **out, da_lib_t *lib, const hp_usertok_t *owner, int32_t reclen);
// 1 when ACL control is in force on the handle (its resource table is open), else 0.
int acison(const acl_handle *h);

// The access mask of `user` on a member of the library (type code HP_MT_*, resource key as acpkres makes
// it), and the status of the ACL lookup; without an ACL the owner and anonymous rules decide the mask.
hs_rc_t hpaccess(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *key, int32_t *mask);
// The access checks of a thread on libraries of other connections (the operator console), whose ACL stores
// are their own threads' (a store is one thread's at a time): each check goes through a store of this
// object's own over the same ACL tables (acpeer), one per library, made at the first check of that library
// and stopped when the object goes, which must be while the libraries are still held. The checks are
// hpaccess's; without memory for a store a check grants nothing (0x8000034c).
class hp_peeracl_t {
 public:
  hp_peeracl_t() = default;
  ~hp_peeracl_t();
  hp_peeracl_t(const hp_peeracl_t &) = delete;
  hp_peeracl_t &operator=(const hp_peeracl_t &) = delete;
  hs_rc_t access(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *key, int32_t *mask);

 private:
  struct ent_t {
    const hp_yhehdl_t *lib;
    acl_handle *acl;
  };
  std::vector<ent_t> stores_;
};
// The mask a default rule (no ACL) gives `user`: `mask`, or only its READ for the guest of GUESTLOGIN
// (token class HP_TOKCLS_GUEST), who creates, changes and deletes nothing unless an ACL grants it.
int32_t hpguestcap(const hp_usertok_t *user, int32_t mask);
// True when both user names are equal or `b`'s is "ANONYMOU".
bool hpanonck(const hp_usertok_t *a, const hp_usertok_t *b);
// The column ACL check at the open of a table: hides and masks the columns an input open may not read;
// refuses any other open (0x80000367) when a column lacks READ or WRITE.
hs_rc_t hpacchk(hp_yoehdl_t *t, const hp_usertok_t *user);
// Overwrites every masked range of `count` rows (the first at `off`, then every `stride` bytes) with 0x66.
hs_rc_t hpcolfill(const hp_yoehdl_t *t, uint8_t *buf, int64_t off, int64_t stride, int64_t count);
hs_rc_t hpfrmask(hp_yoehdl_t *t);
// Appends column numbers (1-based) to the hidden-column list and, unless `numbersonly`, their byte ranges to
// the masked-range list; 0x8000034c when a list cannot grow.
hs_rc_t hphidecols(hp_yoehdl_t *t, int numbersonly, int32_t count, const int32_t *cols);
// Hides the table's last three columns (numbers only).
hs_rc_t hphidebk(hp_yoehdl_t *t);
// Hands the hidden columns to the table, frees the number list and merges adjacent masked ranges.
hs_rc_t hphidedone(hp_yoehdl_t *t);

// Deletes the ACL of a member and, for a table under ACL control, its column ACLs.
hs_rc_t hpacdel(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                const char *key);
// Renames the ACL of a member and, for a table under ACL control, its column ACLs.
hs_rc_t hpacren(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                const char *oldkey, const char *newkey);
// Copies the ACL of a member and, for a table under ACL control, its column ACLs to the new key, with the
// checks and statuses of hpacren; the old records stay. *copied tells whether the member's own ACL was
// copied. A copy that fails part way removes what it made.
hs_rc_t hpaccopy(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *oldkey, const char *newkey, bool *copied);
// Removes under `key`, with no rights check (made for the end of an hpaccopy: the copy checked them), the
// column ACLs of the columns that have one under `oldkey` and, when `resource`, the member's own ACL with
// its profile records. Missing records are no failure.
hs_rc_t hpacdrop(hp_yhehdl_t *lib, const hp_usertok_t *user, const hp_usertok_t *owner, int32_t typecode,
                 const char *oldkey, const char *key, bool resource);
// acrsren's option that keeps the old records: a copy.
constexpr int32_t AC_REN_KEEP = 0x20000;
// Renames one resource ACL (kind 1, 4 or 5) and its profile records; `options` 0x10000 for a universal one,
// AC_REN_KEEP to copy them.
hs_rc_t acrsren(acl_handle *h, const hp_usertok_t *user, const hp_usertok_t *owner, uint8_t kind,
                const char *oldkey, const char *newkey, int32_t options);
// Removes one resource ACL and its profile records with no rights check; 0x8000000b when there is none.
hs_rc_t acrsdrop(acl_handle *h, const hp_usertok_t *user, const hp_usertok_t *owner, uint8_t kind, const char *key);
// The names of the columns that carry column ACLs of the owner on a table resource ("DATA    NAME"):
// exact ones only, or also generic ones ("NA*"). A new list (free()) of *count entries, or null when none.
hs_rc_t accollist(acl_handle *h, const hp_usertok_t *owner, const char *resource, int exact, int32_t *count,
                  hp_colname_t **list);

// An ACL list item callback: a user or group name (NUL-terminated, at most 8 characters) and its
// permissions (HP_AL_*).
using hp_aclitem_t = hs_rc_t (*)(const char *name, int32_t perms, void *ctx);
// Parses an ACL list text ("name(Y,N,,Y), ..."), calling `fn` for each well-formed item with a permission;
// 0x80000326 at the end when an item was malformed (the good ones are applied).
hs_rc_t hpaclparse(const char *text, int32_t len, hp_aclitem_t fn, void *ctx);
// The context of hpacladd: the ACL handle, the identities, the table resources (32-character names of
// class "DATA    ") and bits added to every item's.
struct hp_aclctx_t {
  acl_handle *acl;
  const hp_usertok_t *user, *owner;
  const char (*names)[32];
  int32_t count;
  int32_t extra;
};
// Adds the item's profile entry to every resource of the context (`acprapd`, kind 1); the first failure.
hs_rc_t hpacladd(const char *name, int32_t perms, void *ctx);
