// The LIBNAME assign (method YHELAS): the request, the domain handle it makes (hpyhecre) and the quoted
// texts of the domain's path lists (hppathtxt).
#pragma once

#include <cstdint>

#include "hpgcb.h"
#include "hsrc.h"

struct hp_yhehdl_t;
struct da_path_t;

constexpr hs_rc_t HP_RC_NOPATH = hs_rc(0x800003ae);      // the domain path does not exist
constexpr hs_rc_t HP_RC_ACLSTORE = hs_rc(0x80000318);    // the ACL store could not be opened
constexpr hs_rc_t HP_RC_LIBUNKNOWN = hs_rc(0x80010005);  // a path outside the domains the server serves
constexpr hs_rc_t HP_RC_NOREAD = hs_rc(0x8000034a);      // no read right on the library
constexpr hs_rc_t HP_RC_NOWRITELIB = hs_rc(0x2000030c);  // a usable handle without the write right
constexpr hs_rc_t HP_RC_TEMPLIB = hs_rc(0x20000204);     // TEMP assign: the domain is a new directory
constexpr hs_rc_t HP_RC_ACLSET = 769;                    // an ACL setting of the request failed
constexpr hs_rc_t HP_RC_PATHPROB = 770;                  // some paths have a problem
constexpr hs_rc_t HP_RC_HADOOPSTART = hs_rc(0x800b0001);
constexpr hs_rc_t HP_RC_HADOOPVAL = hs_rc(0x80000408);
constexpr hs_rc_t HP_RC_HADOOPFS = hs_rc(0x800b0002);     // the default Hadoop file system could not be had

// Library flags of the request.
constexpr int32_t HP_LF_ACLINHERIT = 0x1, HP_LF_TEMP = 0x4, HP_LF_ENCODING = 0x8, HP_LF_TRUNCWARN = 0x10;
// Handle flags the assign sets beside HP_LIB_LIBACL, HP_LIB_TEMP and HP_LIB_TRUNCWARN.
constexpr uint32_t HP_LIB_CTL2 = 0x1, HP_LIB_BADMETA = 0x4, HP_LIB_BADDATA = 0x8, HP_LIB_BADINDEX = 0x10,
                   HP_LIB_BADWORK = 0x20, HP_LIB_OWNER = 0x40, HP_LIB_ENCDECL = 0x100, HP_LIB_NLS = 0x200;

// The largest network buffer an assign may ask for.
constexpr int32_t HP_NETBUF_MAX = 64 * 1024 * 1024;

// The parsed body of YHELAS; the texts point into the receive buffer (null and 0: absent).
struct hp_yhereq_t {
  char libref[8];
  const char *path, *indexpath, *datapath, *metapath, *acllist, *univ, *workpath, *token;
  int32_t pathlen, indexlen, datalen, metalen, acllen, univlen, workpathlen, tokenlen;
  int32_t bufsize, mkpath, uperms;
  char owner[8];
  int32_t async, ctl2;
  char clientid[8];
  int32_t libflags;
  char label[32];
  int32_t labelok, encoding;
  char locale[32];
  int32_t hadoop, kerberos;
  const char *hcfg, *hjar, *huser, *hrealm, *hkeytab, *aclpath;
  int32_t hcfglen, hjarlen, huserlen, hrealmlen, hkeytablen, aclpathlen;
  int32_t conntoken;
};

// Whether every local path of the request (the domain's path, its index, data and metadata path lists and
// its ACL directory) lies, once ".", ".." and symbolic links are resolved, inside a domain of the
// supervisor's libname file (VORNLIBNAMEFILE, which the supervisor gives its data servers), inside its ACL
// directory (the ACL path only) or inside a directory of the LIBPATHALLOW setting: 0, or HP_RC_LIBUNKNOWN
// with a log line naming the user and the path. A data server started without a supervisor checks nothing.
hs_rc_t hpyhepathok(HPDGCB *gcb, const hp_yhereq_t *req);

// Parses a YHELAS body: 0, 0x80000344 for a body shorter than its fields, 0x8000034c for a network buffer
// above HP_NETBUF_MAX.
hs_rc_t hpyheparse(const char *body, int64_t len, hp_yhereq_t *req);
// Makes, opens and links one domain handle for the serving connection `gcb` (`first` is the connection the
// request came on). Negative: nothing is left behind; 0 or a positive status to report: *out is the handle.
hs_rc_t hpyhecre(HPDGCB *gcb, HPDGCB *first, const hp_yhereq_t *req, hp_yhehdl_t **out);
// The quoted text "'p1' 'p2' ..." of a path list (hsmemget; null for an empty list) and its length without
// the NUL; *pathstatus receives a non-zero status of an entry.
// Releases what the assign kept of a Hadoop domain: its file system connection and the copies.
void hpfrhadoop(hp_yhehdl_t *h);
int32_t hppathtxt(int32_t count, const da_path_t *paths, char **text, int32_t *pathstatus);
// The method handler of YHELAS.
void hphelas(hp_methcall_t *call);
