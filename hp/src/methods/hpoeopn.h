// Table open (YOEOPN), column definitions (YVEDEF, YVENMU), kept columns (YVEKEEP) and table close (YOECLS):
// the open request record, the open routine that fills the open-table handle, and the method handlers.
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hphdl.h"
#include "hsrc.h"

struct da_namestr_t;

// Statuses of the open and the column methods.
constexpr hs_rc_t HP_RC_OEKEYTEXT = hs_rc(0x80000369);   // key text for an output where the domain forbids it
constexpr hs_rc_t HP_RC_OEBADNAME = hs_rc(0x80000703);   // an output's name is no member name (text in the messages)
constexpr hs_rc_t HP_RC_OEMEMSIZE = hs_rc(0x80000383);   // negative memory size
constexpr hs_rc_t HP_RC_OEGENTIME = hs_rc(0x80000381);   // generation count without a date-time
constexpr hs_rc_t HP_RC_OEGENMAX = hs_rc(0x80000387);    // generation count above the connection's maximum
constexpr hs_rc_t HP_RC_OEMODE = hs_rc(0x8000032b);      // no mode bit, or a generation number with output
constexpr hs_rc_t HP_RC_OEKEYFORM = hs_rc(0x800003af);   // binary key of an unknown form
constexpr hs_rc_t HP_RC_OEKEYFORM2 = hs_rc(0x800003b0);  // binary key of form 2
constexpr hs_rc_t HP_RC_OENOREAD = hs_rc(0x8000031b), HP_RC_OENOCTL = hs_rc(0x80000380),
                  HP_RC_OENOALTER = hs_rc(0x8000031f), HP_RC_OENOWRITE = hs_rc(0x80000321),
                  HP_RC_OENOALTER8 = hs_rc(0x80000322), HP_RC_OENOMODE = hs_rc(0x80000319),
                  HP_RC_OENEWWRITE = hs_rc(0x8000031d), HP_RC_OENEWALTER = hs_rc(0x800003a6);
constexpr hs_rc_t HP_RC_OENOENC = hs_rc(0x80000410);     // output into a domain without a valid encoding
constexpr hs_rc_t HP_RC_OEPROXY = hs_rc(0x80000379);     // refused by the record-level proxy
constexpr hs_rc_t HP_RC_OECOLS = hs_rc(0x80000393), HP_RC_OEROWS = hs_rc(0x80000394),
                  HP_RC_OEFMT = hs_rc(0x80000395);       // table too large for the client
constexpr hs_rc_t HP_RC_OEIXORDER = hs_rc(0x8000036a);   // index order check of an old table
constexpr hs_rc_t HP_RC_OED = hs_rc(0x800003b1);         // request field d nonzero
constexpr hs_rc_t HP_RC_OEACLINPUT = hs_rc(0x80000324);  // ACL changes asked for with input
constexpr hs_rc_t HP_RC_VEORDER = hs_rc(0x80000342);     // column defined out of order
constexpr hs_rc_t HP_RC_VELAYOUT = hs_rc(0x80000216);    // a column without a place in the aligned row

// Open flags the open routine reads (hp_yoehdl_t::openflags, with HP_OE_* of hphdl.h).
constexpr uint32_t HP_OF_SHARE20 = 0x20, HP_OF_SHARE40 = 0x40, HP_OF_SHARE80 = 0x80, HP_OF_NOSHARE = 0x200,
                   HP_OF_INONLY = 0x2000, HP_OF_APPEND = 0x80000, HP_OF_REPLACE = 0x100000,
                   HP_OF_INCHK = 0x400000, HP_OF_GENNEW = 0x800000, HP_OF_DYNLOCK = 0x4000000,
                   HP_OF_CREATE = 0x8000000, HP_OF_FORCE = 0x10000000;

// The parsed body of a YOEOPN request. Texts point into the received body; the secrets (key_text, bin_key)
// are wiped in the body by the handler once the open is done, and the label text (pass_text) with them.
struct hp_oereq_t {
  int32_t yhe;
  char name[32], type[8];
  uint32_t flags;
  int32_t pass_word, net_bufsize;
  char xfer_name[8];
  int32_t pass_len;
  char *pass_text;
  int64_t stamp_a, stamp_b;
  int32_t pl_switch, io_blocksize, asyncix, quick_sort, out_bufsize, codec, mmap_mode;
  int32_t opt_name_len;
  const char *opt_name;
  int32_t opt_text_len;
  const char *opt_text;
  int32_t d, acl_univ, acl_len;
  const char *acl_text;
  int32_t acl_list, noindex, daflag1;
  int64_t obs_first, obs_last;
  char out_pass_a[4];
  int32_t out_pass_b, lock_owner, append_mode, e48;
  char cipher_name[8];
  int32_t key_len;
  char *key_text;
  uint32_t wh_options;
  int32_t cmp_factor;
  char stamp8[8];
  int64_t mem_size;
  int32_t thread_req, ev2_threads, ev1_threads;
  char subst_a[8], subst_b[8];
  int32_t ix_ratio, gen_num, gen_count;
  double gen_time;
  int32_t gen_base, client_enc;
  int64_t sort_limit;
  int32_t key_derived, bin_given, key_word_a, key_word_b;
  char *bin_key;
  int32_t key_form, hd_mode, hd_read;
};

// Reads a YOEOPN body: 0, or 0x80000344 when a length is out of its range or a section lies outside the body.
hs_rc_t hpoeparse(char *body, int64_t len, hp_oereq_t *r);
// The open routine: checks, member lock, storage open, the filled handle. 0, a positive warning, or a failing
// status with the handle already freed. `text` receives a lock holder's text (hsmemget) on a lock conflict.
hs_rc_t hpmkyoe(HPDGCB *gcb, hp_yhehdl_t *h, hp_oereq_t *r, hp_yoehdl_t **out, char **text);
// The lock owner task of a connection: its own, so no client can take over another connection's locks.
uint32_t hplktask(const HPDGCB *gcb);
// Takes the member lock of the open table in `kind` (0 read, 1 output, 2 update, 4 utility) for its lock task,
// shared when the open asked for dynamic locking; the handle keeps the lock and its kind. 0, or the lock's
// failure with the holder's process id in *pid.
hs_rc_t hpyoelock(hp_yoehdl_t *t, int32_t kind, int *pid);
// 1 when an index of the open table carries information flag 0x8, else 0.
int32_t hpixbad(hp_yoehdl_t *t);
// The open table that `id` names, or null after the BUGCHECK line.
hp_yoehdl_t *hpyoeget(HPDGCB *gcb, int32_t id, const char *file, int line);
// True, with the call's status 0x80000345 and the handle's reason, when a failed reopen left the open table
// without its table object; only the close and the reopen take such a handle further.
bool hpyoegone(hp_methcall_t *call, const hp_yoehdl_t *t);

// Column definitions in progress: descriptors and the room for their texts.
struct hp_vdefs_t {
  int32_t cap;
  da_namestr_t *descs;
  char *texts;  // per column: name, format, informat (32 each) and label (256)
};
void hpfrvdefs(hp_yoehdl_t *t);

void hpoeopn(hp_methcall_t *call);
void hpoecls(hp_methcall_t *call);
void hpvedef(hp_methcall_t *call);
void hpvenmu(hp_methcall_t *call);
void hpvekeep(hp_methcall_t *call);
