// LIBNAME options: the host's option tokens read through a token cursor and parsed one option at a time
// (slot 10, hpxlibopts) into the connection-options record hpxconopt_t, which slot 11 (hpxlibfree) frees.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hpxrc.h"

struct hpxlibrec_t;

constexpr hs_rc_t HPX_RC_BADVALUE = hs_rc(0x80003817);  // invalid option value, reported
constexpr hs_rc_t HPX_RC_UNKNOWN = hs_rc(0x80003816);   // unknown option, not reported

// Host token kinds.
constexpr int16_t HPX_TK_NAME = 2, HPX_TK_QUOTED = 3, HPX_TK_NUMBER = 4, HPX_TK_NAME6 = 6, HPX_TK_DOTTED = 7,
                  HPX_TK_END = -69;

// A host token: the fields the engine reads, at the host's offsets.
struct hpxhtok_t {
  uint8_t res0[16];
  int16_t kind;
  int16_t sub;
  uint8_t res20[22];
  uint16_t len;
  uint8_t res44[4];
  char *text;        // NUL-terminated; a quoted string still in its quotes
  uint8_t res56[8];
  uint8_t nameflag;  // set: the token counts as a name
  uint8_t res65[11];
  int32_t mark;      // bit 0: the engine marks the token as the place of an error
};
static_assert(offsetof(hpxhtok_t, kind) == 16 && offsetof(hpxhtok_t, len) == 42, "host token layout");
static_assert(offsetof(hpxhtok_t, text) == 48 && offsetof(hpxhtok_t, nameflag) == 64, "host token layout");
static_assert(offsetof(hpxhtok_t, mark) == 76, "host token layout");

// The token cursor of one call: a copy of the current token's kind, sub-code and text.
struct hpxtok_t {
  int16_t kind;
  int16_t sub;
  char *text;
  int16_t len;
  int16_t cap;
  hpxhtok_t *cur;
};

// A path list value the host builds ((31, 152) appends a piece): its text, from the host pool, and length.
struct hpxlistval_t {
  char *text;
  int32_t len;
};

// An ACL resource: a 32-character blank-padded name; the list is newest first.
struct hpxaclres_t {
  hpxaclres_t *next;
  char name[32];
};

// The connection-options record of one LIBNAME.
struct hpxconopt_t {
  char host[128];            // not terminated
  int32_t hostlen;
  char service[128];         // not terminated
  int32_t servlen;
  int32_t metalen;
  char *meta;
  int32_t indexlen;
  char *index;
  int32_t datalen;
  char *data;
  int32_t worklen;
  char *work;
  int32_t rpcsize;
  uint32_t optword;          // HPX_O_* switches
  char user[129];            // NUL-terminated, at most 128 characters
  char password[129];
  char group[100];           // not terminated
  char *acllist;
  int32_t acllen;
  hpxaclres_t *aclres;
  int32_t regnonce;          // the name server's registration nonce (assignment)
  char owner[8];
  char domain[60];           // not terminated
  char newpassword[129];
  int64_t startobs;
  int64_t endobs;
  int32_t wheresize;
  char aclgrp[9];            // NUL-terminated
  int32_t level;             // from the server's greeting
  char version[4];
  char sqldefeng[8];         // blank-padded
  char *sqldefopt;
  int32_t sqldefoptlen;
  int32_t userprompted;      // 1: the login asked for the user name
  int32_t backup;
  int32_t domflags;
  char *passthru;
  int32_t fmtlib;
  int32_t ip;
  int32_t truncwarn;
  int32_t dynlock;
  uint32_t debugword;        // DEBUG and ALTPATH bits
  char *tempdir;
  int32_t tempdirlen;
  char *projdir;
  int32_t projdirlen;
  uint32_t gridword;         // 0x1 GRIDDOMAIN, 0x2 SHARE=YES, 0x4 SHARE=NO
  char token[64];            // from the login reply
  int32_t tokenlen;
  int32_t checklogin;        // set around the check login of a shared connection
  int32_t sharekey;
  int32_t sharedefault;
  int32_t hadoopword;
  int32_t kerbword;
  char *hadoop[5];           // HADOOPCFG, HADOOPJAR, HADOOPUSER, HADOOPREALM, HADOOPKEYTAB
  int32_t hadooplen[5];
};

// Option word bits.
constexpr uint32_t HPX_O_PROMPT = 0x1, HPX_O_CREATE = 0x2, HPX_O_NETCOMP = 0x4, HPX_O_ACLSPECIAL = 0x8,
                   HPX_O_ACLREAD = 0x10, HPX_O_ACLWRITE = 0x20, HPX_O_ACLALTER = 0x40, HPX_O_NOACLREAD = 0x80,
                   HPX_O_NOACLWRITE = 0x100, HPX_O_NOACLALTER = 0x200, HPX_O_NOACLCONTROL = 0x400,
                   HPX_O_ACLCONTROL = 0x800, HPX_O_CHNGPASS = 0x1000, HPX_O_DISCONNECT = 0x2000,
                   HPX_O_BYSORT = 0x4000, HPX_O_UNIXDOMAIN = 0x8000, HPX_O_NOZORSORT = 0x10000,
                   HPX_O_FASTOPT = 0x20000, HPX_O_BITMAP = 0x40000, HPX_O_VORNWHERE = 0x80000,
                   HPX_O_NOCATLOCK = 0x100000, HPX_O_NOCATOPEN = 0x200000, HPX_O_BYTESWAP = 0x400000,
                   HPX_O_ODBC = 0x800000, HPX_O_TEMP = 0x1000000, HPX_O_LOCKING = 0x8000000,
                   HPX_O_LIBGEN = 0x20000000;
constexpr uint32_t HPX_O_DEFAULT = HPX_O_BYSORT | HPX_O_VORNWHERE;
// Debug word bits.
constexpr uint32_t HPX_D_DEBUG = 0x2, HPX_D_ALTPATH = 0x4, HPX_D_CORE = 0xA;

// Moves the cursor to the next token of the stream (the stream's current token when the cursor has none).
// 0, HPX_RC_NOMEM, or HPX_RC_FAILED when the host gives no token.
hs_rc_t hpxtoknext(void *stream, hpxtok_t *cursor);
// Sets a cursor up (a 17-byte buffer) and frees it. 0 or HPX_RC_NOMEM.
hs_rc_t hpxtokinit(hpxtok_t *cursor);
void hpxtokfree(hpxtok_t *cursor);
// Slot 10: parses the option at the stream's position into *options (made by the first call). *count
// receives the tokens the option took.
hs_rc_t hpxlibopts(void *desc, hpxlibrec_t *librec, void *stream, int32_t *count, hpxconopt_t **options);
// A fresh options record with the defaults of a LIBNAME that gave no options (null when memory runs out).
hpxconopt_t *hpxoptnew();
// Slot 11: frees the record with every text and ACL resource it owns; the passwords are wiped first. 0.
hs_rc_t hpxlibfree(hpxconopt_t *options);
// Parses a parenthesised path list (the cursor on "(") into `list`; *count counts its tokens. 0 or
// HPX_RC_FAILED after host message (169, 45).
hs_rc_t hpxpathlist(void *stream, hpxlistval_t *list, hpxtok_t *cursor, int32_t *count);
// The option parsers' shared steps.
// The keyword a name selects among n keywords: the one it equals, else the first of which it is an
// abbreviation (trailing blanks ignored); n for none.
int32_t hpxkwmatch(const char *name, int32_t len, const char *const *keywords, int32_t n);
// The invalid-value report: the token marked, the report name written as an option-error line.
// HPX_RC_BADVALUE.
hs_rc_t hpxoptbad(hpxhtok_t *at, const char *name);
// An ACL list value at the cursor (a quoted string, or a name that the host's symbol service finds in the
// scope of hostobj) into *list and *len, replacing the text there (an empty quoted string keeps it). 0;
// HPX_RC_NOMEM; HPX_RC_BADVALUE when the value is refused (nothing reported yet); HPX_RC_NOSCOPE when no
// lookup scope could be had.
constexpr hs_rc_t HPX_RC_NOSCOPE = hs_rc(2);
hs_rc_t hpxaclvalue(void *hostobj, const hpxtok_t *cursor, char **list, int32_t *len);
// Overwrites a secret so that the store is not optimised away.
void hpxwipe(void *p, size_t n);
