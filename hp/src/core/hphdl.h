// The handle records the request methods make and the core finds by handle ID and tears down: the library
// handle, the open-table handle and the utility-file handle. Objects of other layers are held by pointer.
#pragma once

#include <atomic>
#include <cstdint>

#include "hplmt.h"
#include "hsthread.h"
#include "whnode.h"

struct HPDGCB;
struct hp_yoehdl_t;
struct hp_ycehdl_t;
struct hp_ydehdl_t;
struct hp_ixhdl_t;
struct hp_trn_t;
struct hs_nlsenc_t;

// Library options (hp_yhehdl_t::options).
constexpr uint32_t HP_LIB_TRUNCWARN = 0x400;  // transcoding losses are counted instead of failing the request
constexpr uint32_t HP_LIB_LIBACL = 0x2;       // a table without an ACL of its own takes the library's ("*LIBNAM*")
struct da_lock_t;
struct mdf_encparms;
struct hp_dupst_t;
struct hp_hdpst_t;
struct hp_whctx_t;
struct hp_byctx_t;
struct hp_ixctx_t;
struct whgs_t;
struct hp_grpctx_t;
struct hp_reader_t;
struct hp_rdpair_t;
struct hp_relobj_t;
struct hp_getctl_t;
struct hp_dlvslot_t;

// A library assigned by a connection.
struct hp_yhehdl_t {
  hp_yhehdl_t *next, *prev;  // links in the connection's list of assigned libraries
  int32_t id;                // handle ID, returned to the client at assignment
  HPDGCB *gcb;               // owning connection block
  char libref[8];            // blank-padded
  void *lib;                 // library storage object
  void *acl;                 // ACL handle
  char owner[28];            // the library's owner token
  char *metapath, *datapath, *indexpath, *workpath;
  int32_t metapathlen, datapathlen, indexpathlen, workpathlen;
  hs_holder_t tablock;       // guards the list of open tables
  hp_yoehdl_t *tables;       // open tables of the library
  hp_ycehdl_t *files;        // open utility files of the library
  uint32_t options;          // HP_LIB_*
  // What the teardown releases beyond the fields above.
  int32_t tablecount;        // open tables
  int32_t filecount;         // open utility files
  char *libdir;              // the library directory a TEMP=YES library removes (hsmemget; null none)
  int32_t libdirlen;
  char *hacldir;             // its Hadoop ACL directory (hsmemget; null none)
  int32_t hacldirlen;
  void *hadoop;              // the Hadoop configuration (null: none)
  void *hfs;                 // the library's Hadoop file system (null: a local library)
  char *bufs[12];            // buffers of the library (hsmemget), freed at de-assign
  hs_holder_t lock2;         // the second kernel lock
  // Set by the assign (hphelas): the kind tag of the ID table, the client's encoding and locale, the Hadoop
  // and Kerberos flags of the request, and the ACL directory of the assign.
  uint32_t tag;              // HP_TAG_YHE
  int32_t encoding;          // 28 when the client sent 0 undeclared; -1 none
  int32_t localelen;
  char locale[32];
  int32_t hadoopflag, kerberos;
  hs_holder_t filelock;      // guards the list of utility files
  hp_ydehdl_t *listings;     // open member listings, closed with the domain
  // Of a Hadoop domain (hsmemget, freed with the handle): NUL-terminated copies of the Hadoop user, realm
  // and keytab; 16-bit copies of the accelerator's Java version, of the temporary Hadoop storage path and of
  // the name "default" (with its byte length).
  char *huser, *hrealm, *hkeytab;
  int32_t huserlen, hrealmlen, hkeytablen;
  char16_t *hjver, *hworkpath, *hdefname;
  uint32_t hdefnamelen;
  // Of a Hadoop domain, for the pushdown job (hsmemget, freed with the handle): the name-node and job-tracker
  // ports (0: not set); 16-bit copies of the Hadoop working directory, the Java compile argument and a local
  // source directory for the job (null: none); the trace flags word (HP_HTRACE_DEBUG: the generated classes
  // log what they compute).
  uint16_t hnnport, hjtport;
  char16_t *hwdir, *hcomparg, *hsrcdir;
  uint32_t htrace;
};
constexpr uint32_t HP_HTRACE_DEBUG = 0x4;

// Option flags of a library handle.
constexpr uint32_t HP_LIB_TEMP = 0x80;  // TEMP=YES: the directory tree goes with the de-assign

// Open-mode flags of an open table.
constexpr uint32_t HP_OE_INPUT = 0x1;
constexpr uint32_t HP_OE_OUTPUT = 0x2;
constexpr uint32_t HP_OE_UPDATE = 0x4;
constexpr uint32_t HP_OE_EXCL = 0x8;
constexpr uint32_t HP_OE_KEEPADDED = 0x4000;  // the added columns of unique-probing appends stay visible
constexpr uint32_t HP_OE_FORCESAVE = 0x1000;
constexpr uint32_t HP_OE_RECLOCK = 0x78000;  // any of the record-lock options 0x8000 .. 0x40000
constexpr uint32_t HP_OE_NOBITMAPIX = 0x400;  // bitmap indexes are not counted (and not kept in step)
// Replace flags of an open table.
constexpr uint32_t HP_RF_NOTRANS = 0x1000000;  // the open asked for no transcoding
// Transcoding mode of an open table (hptrnmode).
constexpr uint32_t HP_TRN_READ = 0x1;   // rows read by the client are transcoded
constexpr uint32_t HP_TRN_WRITE = 0x2;  // rows written by the client are transcoded
constexpr uint32_t HP_TRN_OFF = 0x4;    // transcoding switched off for this open
// Replace flags of an open table (with HP_RF_NOTRANS).
constexpr uint32_t HP_RP_REPLACE = 0x1;   // the output replaces a member of the same name, written under a temporary name
constexpr uint32_t HP_RP_OWNACL = 0x40;   // this open created the output's ACL
// Encryption flags of an encrypted table.
constexpr uint32_t HP_ENC_ANY = 0x4800;
// Data-path flags of an open table.
constexpr uint32_t HP_DP_ACKEOD = 0x80;     // the client acknowledges every block and the end of data
constexpr uint32_t HP_DP_LOCKROWS = 0x10000; // every delivered row is locked (record-level lock member table)

// An open table.
struct hp_yoehdl_t {
  hp_yoehdl_t *next, *prev;  // links in the library's list of open tables
  int32_t id;
  HPDGCB *gcb;               // its connection block
  hp_yhehdl_t *lib;          // owning library handle
  int32_t namelen;
  char name[32];
  char memtype[8];           // follows the name
  int16_t physlen;
  char *physname;
  void *table;               // storage table object
  char owner[28];            // owner token
  void *aclkey;              // packed ACL key
  int32_t aclstatus;         // status of the open's access check
  uint32_t openflags;        // HP_OE_*
  uint32_t dpflags;          // HP_DP_*
  volatile int32_t interrupt;  // polled by the methods: stop the running request
  uint32_t thrstate;         // bits for the worker threads running on the table
  int32_t blksize;           // wire block size
  int32_t blkfactor;         // rows per block of row transfers
  int32_t dataport;          // data-path port number
  int32_t listensock;        // data-path listen socket (-1 none)
  int32_t datasock;          // data-path connection (-1 none)
  hp_ixhdl_t *indexes;       // index handle list (hpixh): unique indexes first
  void *wherectx, *byctx, *ixreadctx;  // WHERE, BY and index-read contexts
  hp_lmt_t lmt;              // lock member table (record-lock options)
  int64_t lk_last_row;       // the last row a row get locked, 0 none; an unlock of that row forgets it
  // Access checks (hpaccess): the table-level access mask, the column-ACL flags (HP_ACL_*), the hidden
  // column numbers (handed to the table at the end of the open) and the masked byte ranges of a row.
  int32_t aclmask;
  uint32_t aclflags;
  int32_t nhidden, caphidden;
  int32_t *hidden;
  int32_t nmasked, capmasked;
  struct hp_maskrng_t *masked;
  // Index handles (hpixh): created by this connection, unique ones, ones with bitmap segments; the last
  // status of the table recorded by an index finish.
  int32_t ixcreated, ixunique, ixbitmap;
  int32_t tabstatus;
  // Kept-column list (null: every column is delivered) and the delivered row length.
  int32_t nkeep;
  struct hp_keepcol_t *keep;
  int32_t dlvlen;
  // Row blocks (hpsetblk): the requested transfer buffer size; rows and bytes of a transfer block and of an
  // I/O block.
  int32_t bufreq;
  int32_t xferrows, xferbytes, iorows, iobytes;
  // The delete-map cursor of the walks (da_delbm_t), opened by the first walk, closed by hpobsclose.
  void *delbm;
  // Row transcoding (hptktrans): replace flags of the open, the mode, the client's encoding (the column
  // transfer service's), the two transcoders and the first tolerated loss of each direction (1051/1053 read,
  // 1052/1054 write; read and set atomically, delivery threads share the read transcoder).
  uint32_t replflags;
  uint32_t trnmode;
  hs_nlsenc_t *clientenc;
  hp_trn_t *trnrd, *trnwr;
  int32_t rdloss, wrloss;
  // What the teardown releases beyond the fields above; every pointer is null when the part is absent.
  uint32_t encflags;         // HP_ENC_ANY: the table is encrypted and `enc` holds its settings
  mdf_encparms *enc;         // cipher settings and key of an encrypted table (hsmemget)
  void *memlock;             // the member lock taken at open through the domain's library object (rllkmem),
                             // with its kind and task
  int32_t lockkind;
  uint32_t locktask;
  char *workfile;            // a work file that goes with the handle (hsmemget; null or empty none)
  // Row delivery. The control record exists exactly while a delivery exists (hpgetstart to hpgetterm);
  // `dlv_entry` is the driver it chose and `dlv_thread` the driver's thread. `dlv_stop` is the stop flag every
  // delivery thread polls between units and rows (written by the client thread while they run, hence
  // atomic); threads that see it end with 0x8000033e. `dlv_activity` holds the running driver's bit for the
  // operator console. The worker slots (hsmemget, freed by hpfrrbuf) and the next member of the unit
  // hand-out belong to the WHERE delivery threads. `dlv_ack_status` is the acknowledgement status the
  // threads of one delivery share; `dlv_send_owner` the identity of the thread holding `lock_a` to send.
  // `wh_made_here`: the delivery built the WHERE contexts and frees them at its end; `dlv_note`: a thread's
  // WHERE tree release reported bit 0 while several WHERE threads ran (reported at close); `dlv_eodsent`: the
  // only worker of a WHERE delivery wrote the end-of-data word right behind its last block (hpswworker), with
  // the status in `dlv_eodrc`, so the driver takes that status instead of writing the word again.
  // `dlv_firstout`: a scan worker of the WHERE delivery sent the delivery's first block early (hpswunit).
  hp_getctl_t *dlv_ctl;
  void *(*dlv_entry)(void *handle);
  hs_thread_t *dlv_thread;
  std::atomic<int32_t> dlv_stop;
  std::atomic<uint32_t> dlv_activity;
  int32_t dlv_workers, dlv_slots_cap;
  hp_dlvslot_t *dlv_slots;
  int32_t dlv_next_member;
  int32_t *dlv_units;        // the units of the members with a segment list, in hand-out order (hpswmplan)
  int32_t dlv_units_n, dlv_units_cap;
  std::atomic<hs_rc_t> dlv_ack_status;
  std::atomic<void *> dlv_send_owner;
  uint8_t wh_made_here;
  std::atomic<uint8_t> dlv_note;
  uint8_t dlv_eodsent;
  std::atomic<uint8_t> dlv_firstout;
  hs_rc_t dlv_eodrc;
  wh_ctx_t wh_evalctx;       // WHERE evaluation context handed to wheval
  // The delivery status word: cleared by hpgetstart, written by the driver (or a failing worker) at its end.
  std::atomic<hs_rc_t> last_status;
  void *cursor;              // the delivery cursor
  hp_relobj_t *colxfer;      // the column transfer service object
  hp_grpctx_t *grpctx;       // group-by context (hpfryoe.h)
  struct hp_rngpcs_t *rngpieces;  // range pieces collected by YOERNGE (hpoegrp.h), null none
  char *rowbuf;              // the row-delivery buffer with its two sizes
  int32_t rowbufsize, rowbufused;
  hp_reader_t *reader;       // the record reader
  hp_rdpair_t *rdpair[2];    // the two record reader pairs
  char *bufs[2];             // two buffers (hsmemget)
  int64_t whrows, whhits;    // WHERE counters
  // Duplicate rejects: the state of the rejects table, its name for the reply, the rejected rows, the
  // duplicate mode (1 keeps rejected rows) and the first index that rejected a row.
  hp_dupst_t *dups;
  uint16_t dupnamelen;
  char dupname[8];
  int64_t nrejected;
  int32_t dupmode;
  uint16_t lastixlen;
  char lastix[32];
  hp_hdpst_t *hdp;           // the Hadoop pushdown state
  // The two mutexes of a delivery: `lock_a` serialises the blocks the delivery threads write on the data
  // path, `lock_b` guards the hand-out of work units (both made by hpgetstart when absent).
  hs_holder_t lock_a, lock_b;
  // Set by the table open (hpmkyoe) and read by the methods on the open table. The open's own working
  // storage is not kept. `state` holds HP_OS_* bits; `da_options` the data-access option bits of the open.
  uint32_t tag;              // HP_TAG_YOE
  uint32_t state;
  uint32_t da_options;
  int32_t quick_sort;        // the client asked for the quick sort method
  int32_t net_codec;         // 1: transfer blocks go through the run-length codec (hsrle)
  int32_t mmap_mode;         // memory-mapped reading: -1 default, 0 no, 1 yes
  int32_t pl_buffers;        // buffer count of a parallel-load append, at least 1
  int32_t pl_switch;         // the same request switch as sent
  int32_t thread_req, wh_threads, wh_threads_open, ev1_threads, ev2_threads;
  uint32_t wh_options;       // WHERE control bits of the request
  // The WHERE contexts (hpwhplan): members of `wherectx`, the handle's WHERE status word, members always
  // true and always false, the first and last member inside the observation range (-1 none), the most
  // blocks of a member, and the range keys of a value-partitioned cluster.
  int32_t wh_members;
  uint32_t wh_state;
  int32_t wh_true_members, wh_false_members, wh_first_member, wh_last_member, wh_block_max;
  struct wh_rangekeys_t *wh_rangekeys;
  int32_t append_mode;       // 0 plain append, 1 rejected rows kept, 2 replace
  int32_t ix_ratio;          // index use ratio asked for, -1 none
  int64_t cur_obs;           // current row: 1 after the open
  int64_t obs_first, obs_last;  // observation range: first row (at least 1), last row (0 = to the end)
  int64_t sort_limit;        // the request's sort memory limit, 0 none
  char opt_name[8];          // blank-padded
  char *opt_text;            // heap copy of the request's option text (null none)
  int32_t opt_textlen;
  hs_rc_t acl_upd_status;    // status of the ACL changes made at open
  int32_t acl_rights;        // rights the access check granted (HP_AM_*)
  char alt_token[28];        // the substitute user's token (when `substituted`)
  int32_t substituted;
  int32_t lock_owner;
  hs_rc_t msg_arg;           // argument of the message text of the open's warning
  hs_rc_t warn_a, warn_b;    // pending warnings reported at close
  int32_t enc_no;            // encoding of the rows and its name
  int32_t enc_name_len;
  char enc_name[32];
  hs_nlsenc_t *nls_enc;
  uint16_t da_ret1, da_ret2;  // the storage open's level words, sent in the open reply
  char cipher_info[40];      // key text (wiped at close) or the stored codec/cipher name of a replaced table
  int32_t cipher_len;
  int32_t key_word_a, key_word_b;
  int32_t uniq_name_a_len;   // the third name recorded with unique-key rejects (the others: dupname, lastix)
  char uniq_name_a[32];
  uint8_t pending[3];        // index damage, rows changed, warning 901 at close
  void *hadoop;              // Hadoop acceleration block (tables of a Hadoop domain)
  // What the open handed to the storage open (the rest of its request is not kept: it carries secrets).
  int32_t open_mode;         // 0 input, 1 output, 2 row update, 4 update in place
  int32_t share_flag;
  int32_t gen_value;
  double gen_time;
  int32_t gen_base;          // value partitions of the table as the storage open leaves them (0: none)
  int64_t io_blocksize;
  int32_t out_bufsize;
  int64_t mem_size;
  // Column definitions in progress (hpvedef): count (-1 none), descriptors with their texts, row length.
  int32_t vdef_count;
  struct hp_vdefs_t *vdefs;
  int32_t vdef_rowlen;
};

// State bits of an open table (hp_yoehdl_t::state).
constexpr uint32_t HP_OS_CREATED = 0x1, HP_OS_ASYNCIX = 0x2, HP_OS_NOINDEX = 0x10, HP_OS_DAMAGED = 0x20,
                   HP_OS_NEWMEMBER = 0x40, HP_OS_WARN777 = 0x100, HP_OS_OUTPUT = 0x200, HP_OS_OWNENC_HDR = 0x800,
                   HP_OS_NOTRANS_ENC = 0x1000, HP_OS_CHANGED = 0x2000, HP_OS_WARN36F = 0x4000,
                   HP_OS_WARN3A2 = 0x40000, HP_OS_DELIVERING = 0x800000, HP_OS_OWNENC = 0x1000000,
                   HP_OS_STOREDNAME = 0x2000000, HP_OS_E48 = 0x4000000;
// An index-point delivery ran since the last index point request (which reports and clears it).
constexpr uint32_t HP_OS_IXPOINTED = 0x8;
// A point read in a negative mode under record locks locked the rows it passed over: the next unlock request
// releases the open's whole lock set (and clears the mark).
constexpr uint32_t HP_OS_SKIPLOCKED = 0x8000;
// Row-format marks of a delivery (the YOEGST reply reports 1 for the first, -1 for the second): rows go out
// without their row numbers (raw blocks, group-by results); the first observation -1 asked for mode 2.
constexpr uint32_t HP_OS_ROWSRAW = 0x400000, HP_OS_ROWSMODE2 = 0x200000;

// One entry of a kept-column list: the table's column number (1-based), its offset in the delivered row,
// its type (1 numeric, 2 character) and length.
struct hp_keepcol_t {
  int32_t colnum;
  int32_t offset;
  int32_t type;
  int32_t length;
};

// Utility-file flags.
constexpr uint32_t HP_CE_DISCARD = 0x1;
constexpr uint32_t HP_CE_RENAME = 0x2;  // created under its temporary name: renamed to its name at close
constexpr uint32_t HP_CE_TRUNC = 0x4;   // truncated to 0 right after its next open
constexpr uint32_t HP_CE_MADE = 0x8;    // its open made the file (it was not there before)

// An open utility file.
struct hp_ycehdl_t {
  hp_ycehdl_t *next, *prev;  // links in the library's list of utility files
  int32_t id;
  int32_t namelen;
  char name[32];
  char type[8];              // follows the name
  hp_yhehdl_t *lib;          // owning library handle
  void *file;                // storage file object
  uint32_t flags;            // HP_CE_*
  int32_t tmplen;            // the temporary name the file was created under (with HP_CE_RENAME)
  char tmpname[32];
  void *memlock;             // the member lock taken at open through the domain's library object (rllkmem)
  int32_t lockkind;
  // Set by the open (hpceopn): the kind tag, the open flags and data-access open mode, the access kind and
  // rights, the owner token, the lock owner task, the read unit and the lock state of YCELOK.
  uint32_t tag;              // HP_TAG_YCE
  uint32_t openflags, openmode;
  int32_t acckind, aclstatus, rights;
  char owner[28];
  char reskey[48];
  uint32_t locktask;         // the task the member lock was taken for (0: task 1)
  int32_t bufsize;
  int32_t lockstate;
};

// An open listing of a domain's members (YDEDOP .. YDECLS). It is closed by YDECLS, or with its domain.
struct hp_ydehdl_t {
  hp_ydehdl_t *next, *prev;  // links in the domain's list of listings
  uint32_t tag;              // HP_TAG_YDE
  hp_yhehdl_t *lib;          // the domain
  int32_t id;
  void *dirlist;             // the library's listing (da_dirlist_t)
  int16_t namelen;
  char name[32];             // the member last returned
  char type[8];
  int32_t capacity;          // entries the array holds
  char *entries;             // reply entries of 40 bytes (hsmemget)
  uint32_t pending;          // 0x1: an "INDEX   " entry of `name` is due
  int32_t done;              // the listing reached its end
};
