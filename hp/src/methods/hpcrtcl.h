// Dynamic cluster methods: the steps every cluster method shares (member lists, the attributes a cluster
// takes from its first member, the unique-key check across members) and the create method YCRTCL; the
// listing (hplistcl) and modify (hpmodcl) methods build on them.
#pragma once

#include <atomic>
#include <cstdint>

#include "damember.h"
#include "hpgcb.h"
#include "hsrc.h"
#include "hptok.h"

struct da_fid_t;
struct da_openreq_t;
struct da_dshdr_t;
struct hp_yhehdl_t;

// A cluster, member or column name of a request: its length without trailing blanks and its characters as
// received (the storage routines take the same record).
using hp_clname_t = da_memname_t;

constexpr hs_rc_t HP_RC_CLDUPNAME = hs_rc(0x80000011);   // a name repeated in a list
constexpr hs_rc_t HP_RC_CLDUPKEY = hs_rc(0x80000336);    // a unique index holds one key in two members
constexpr hs_rc_t HP_RC_CLNOLIST = hs_rc(0x8000033d);    // no member in the request
constexpr hs_rc_t HP_RC_CLSAMENAME = hs_rc(0x8000037c);  // a member named like the cluster; a column ranged already
constexpr hs_rc_t HP_RC_CLTOOMANY = hs_rc(0x80000387);   // a slot limit above MAXGENNUM
constexpr hs_rc_t HP_RC_CLNOMEMB = hs_rc(0x800003ab);    // a member that does not exist
constexpr hs_rc_t HP_RC_CLTAKEN = hs_rc(0x800003ac);     // the cluster name is taken
constexpr hs_rc_t HP_RC_CLNOCLU = hs_rc(0x800003aa);     // no cluster of that name
constexpr hs_rc_t HP_RC_CLNOCOL = hs_rc(0x800003a4);     // a listed column the cluster does not have
constexpr hs_rc_t HP_RC_CLPROXY = hs_rc(0x80000251);     // refused in the record-level proxy
constexpr hs_rc_t HP_RC_CLNOCTL = hs_rc(0x8000039e);     // the CONTROL right is missing
constexpr hs_rc_t HP_RC_CLNOREAD = hs_rc(0x8000031b);    // the READ right is missing

// Splits a list of 32-character blank-padded names (`len` bytes, len / 32 names) into trimmed records
// (hsmemget, freed by the caller with hsmemfre). A null list or length 0 gives no array and count 0.
// 0x80000011 when a name repeats an earlier one (case counts), 0x8000034c without memory.
hs_rc_t hpclnames(const char *list, int32_t len, hp_clname_t **names, int32_t *count);
// 0 when no unique index of the open table holds one key twice; 0x80000336 when one does; an index call's
// status; 0x8000034c without memory.
hs_rc_t hpclunqchk(da_fid_t *fid);
// The attributes a cluster takes from its first member's data set header, into the cluster's request.
void hpclattrs(const da_dshdr_t &h, da_openreq_t *req);
// The create request of a dynamic cluster as the create and modify methods fill it: name and type, open
// mode 1, the slot limit, the flags given (0x20000000 added for a domain carrying flag 0x200), the user as
// creator, modifier and owner, the current date-time as creation and modification time.
void hpclcrreq(HPDGCB *gcb, hp_yhehdl_t *h, const hp_clname_t &name, int32_t slots, uint32_t flags, da_openreq_t *req);
// The text of a member's validation reject: the status text, the member's name and the name of the check it
// failed as its header keeps it, blank separated (hsmemget; null without memory).
char *hpclrejtext(hs_rc_t rc, const hp_clname_t &member, const da_dshdr_t &hdr);
// The member lock of the cluster name (class, mode, owner as each method gives them); a conflict becomes the
// method's status and text. True when locked.
bool hpcllock(hp_methcall_t *call, hp_yhehdl_t *h, const hp_clname_t &name, int kind, int mode, uint32_t owner,
              void **lock);

// What the checks before a cluster method's lock found: the domain handle, the user and the owner of the
// member, its packed resource key, the granted right bits and the access check's status (for the audit).
struct hp_clchk_t {
  hp_yhehdl_t *h = nullptr;
  hp_usertok_t user{}, owner{};
  char key[64] = {};
  int32_t mask = 0;
  hs_rc_t chk = 0;
};
// The checks every cluster method makes before it locks: the domain handle `id` (looked up under `file`,
// `line` for its log), the refusal in the record-level proxy, the member's existence (not found: `missing`)
// and the right `right` of the user on it (else `norights`; right 0: the caller decides by out->mask). True
// with `out` filled; false with the call's status set (out->h is set once the handle is found).
bool hpclcheck(hp_methcall_t *call, int32_t id, const hp_clname_t &name, const char *file, int line, int32_t right,
               hs_rc_t norights, hs_rc_t missing, hp_clchk_t *out);
// The right to make a table in the domain: CONTROL on the library resource "*LIBNAM*" with the library's
// owner; a library without owner needs none (status 0x8000000b, all four right bits). True when granted,
// with the check's status and the granted bits in *chk and *mask.
bool hpcllibright(hp_yhehdl_t *h, const hp_usertok_t &user, hs_rc_t *chk, int32_t *mask);
// The right `right` of the user on a further table of the same domain, with that table's own owner: 0 when
// granted; `missing` when the table does not exist, `norights` without the right, or the query's status.
// The access check's status and the granted bits go to *chk and *mask (for the audit record).
hs_rc_t hpclright(hp_yhehdl_t *h, const hp_usertok_t &user, const hp_clname_t &name, int32_t right, hs_rc_t missing,
                  hs_rc_t norights, hs_rc_t *chk, int32_t *mask);
// N names each ended by a NUL, in a block of `len` bytes: each at most 32 characters (an empty one has length
// 0). 0x80000344 when a name runs past the block or is longer, or when N is positive and the block empty;
// 0x8000034c without memory. The array is the caller's (hsmemfre).
hs_rc_t hpclnulnames(const char *block, int32_t len, int32_t n, hp_clname_t **names);

// The steps the listing and the modify take once their request is read: the domain handle `id` (looked up
// under `file`, `line` for its log), the refusal in the record-level proxy, the cluster's existence (no
// cluster: 0x800003aa), the right `right` of the user on it (else `norights`) and the cluster name's member
// lock of class `kind` and mode `mode`. True with the handle and the lock; false with the call's status set.
bool hpclopen(hp_methcall_t *call, int32_t id, const hp_clname_t &name, const char *file, int line, int32_t right,
              hs_rc_t norights, int kind, int mode, hp_yhehdl_t **h, void **lock);

void hpcrtcl(hp_methcall_t *call);
void hplistcl(hp_methcall_t *call);
void hpmodcl(hp_methcall_t *call);

// Test build counters of the modify method's member scan: readers running now and the most at once.
extern std::atomic<int32_t> hpmodcl_readers_now, hpmodcl_readers_peak;
// Test hook: called by each member reader before it reads; a non-zero status fails that reader.
extern hs_rc_t (*hpmodcl_readhook)(const hp_clname_t &member);
