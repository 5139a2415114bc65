// Library and data set options: the LIBNAME option parser (slot 7) and its loop, the data set option parser
// (slot 21), the records they fill, the small text routines they share, the server-settings lookup and the
// read-password digest.
#pragma once

#include <cstdint>

#include "hpdesock.h"
#include "hsrc.h"
#include "optlex.h"

struct hpde_anchor_t;

constexpr hs_rc_t HPDE_RC_BADVALUE = hs_rc(0x80040065);
constexpr hs_rc_t HPDE_RC_BADKEYWORD = hs_rc(0x80040066);

// One option token taken from the lexer: kind (2 when the token's caller flag is set), caller value, the
// token's text in a growable buffer (first 17 bytes, process pool) and the slot it came from.
struct hpde_optstr_t {
  int16_t kind;
  int16_t cvalue;
  char *text;
  int16_t length;
  int16_t capacity;
  optlex_tok_t *tok;
};

// A growable text (the path lists): used length, capacity, buffer (process pool; null when empty).
struct hpde_optlist_t {
  int16_t used;
  int16_t capacity;
  char *text;
};

// A 40-byte name node of the option chains: the next node and a blank-padded name.
struct hpde_namenode_t {
  hpde_namenode_t *next;
  char name[32];
};

// Flags word bits of the library connection options.
constexpr uint32_t HPDE_CO_PROMPT = 0x1, HPDE_CO_CREATE = 0x2, HPDE_CO_NONETCOMP = 0x4, HPDE_CO_ACLSPECIAL = 0x8,
                   HPDE_CO_ACLREAD = 0x10, HPDE_CO_ACLWRITE = 0x20, HPDE_CO_ACLALTER = 0x40,
                   HPDE_CO_NOACLREAD = 0x80, HPDE_CO_NOACLWRITE = 0x100, HPDE_CO_NOACLALTER = 0x200,
                   HPDE_CO_NOACLCONTROL = 0x400, HPDE_CO_ACLCONTROL = 0x800, HPDE_CO_CHNGPASS = 0x1000,
                   HPDE_CO_DISCONNECT = 0x2000, HPDE_CO_BYSORT = 0x4000, HPDE_CO_UNIXDOMAIN = 0x8000,
                   HPDE_CO_NOZORSORT = 0x10000, HPDE_CO_FASTOPT = 0x20000, HPDE_CO_BITMAP = 0x40000,
                   HPDE_CO_VORNWHERE = 0x80000, HPDE_CO_NOCATLOCK = 0x100000, HPDE_CO_NOCATOPEN = 0x200000,
                   HPDE_CO_BYTESWAP = 0x400000, HPDE_CO_ODBC = 0x800000, HPDE_CO_TEMP = 0x1000000,
                   HPDE_CO_DELREC = 0x2000000, HPDE_CO_TRUST = 0x4000000, HPDE_CO_LOCKING = 0x8000000,
                   HPDE_CO_DEBUG = 0x20000000, HPDE_CO_DEBUGCORE = 0x60000000, HPDE_CO_ALTPATH = 0x80000000;
constexpr uint32_t HPDE_CO2_SHARE = 0x1;

// The library connection options (zero-filled, process pool). Texts of fixed size are NUL-terminated unless
// the description says blank-padded.
struct hpde_conopt_t {
  char tag[4];     // "HPCO": hpdefreeblk frees the record with its lists
  char host[129];  // server host and its length
  int32_t hostlen;
  char service[129];
  int32_t servlen;
  hpde_optlist_t metapath, indexpath, datapath, workpath;
  int32_t rpcsize;
  uint32_t flags;
  uint32_t flags2;
  char user[129];
  char password[129];
  char group[101];
  hpde_namenode_t *aclres;  // ACL resources, newest first, names blank-padded to 8
  char domain[61];          // DBQ, SCHEMA
  char newpassword[129];
  int64_t firstobs;
  int64_t lastobs;
  int32_t wheresize;
  char aclgrp[9];      // upper-case
  char sqldefeng[8];   // blank-padded
  char *sqldefopt;     // process pool
  int32_t sqldefoptlen;
  int32_t backup;
  int32_t fmtlib;
  int32_t encoding;
  char locale[32];  // blank-padded
  char tempdir[257];
  int32_t truncwarn;
  int32_t dynlock;
  char projdir[257];
  int32_t projdirlen;
  int32_t gridlib;
  char osuser[9];
  // Set by the name-server lookup, the login and the assign.
  char *hadoop[6];     // Hadoop values (configuration, jar, user, realm, keytab, ACL path): copies or null
  int32_t hadooplen[6];
  int32_t hadoopdom;   // the domain lives on a Hadoop file system (from the lookup)
  int32_t domswitch;   // the domain switch (from the lookup)
  int32_t wordA;       // domain words A and B (from the lookup)
  int32_t wordB;
  unsigned char domvalue[8];  // the domain value (from the lookup)
  int32_t check;       // check value from the name-server lookup (0: none made)
  int32_t lookup;      // lookup word from the name-server lookup
  int32_t validating;  // 1 during a validation login
  char version[4];     // the server's version text (from its greeting)
  int32_t maint;       // maintenance and hot-fix numbers of the server
  int32_t hotfix;
  int32_t level;       // protocol level
  char token[68];      // session token from the login reply (at most 67 bytes)
  int32_t tokenlen;
  int32_t connid;      // the supervisor's connection id (0 for replies of kinds 26 and 129)
};

// Data set flags word bits.
constexpr uint32_t HPDE_DS_ASYNCINDEX = 0x1, HPDE_DS_QUICKSORT = 0x2, HPDE_DS_UNIXDOMAIN = 0x4,
                   HPDE_DS_ACLREAD = 0x8, HPDE_DS_ACLWRITE = 0x10, HPDE_DS_ACLALTER = 0x20,
                   HPDE_DS_NOACLREAD = 0x40, HPDE_DS_NOACLWRITE = 0x80, HPDE_DS_NOACLALTER = 0x100,
                   HPDE_DS_NOACLCONTROL = 0x200, HPDE_DS_ACLCONTROL = 0x400, HPDE_DS_VERBOSE = 0x800,
                   HPDE_DS_BYSORT = 0x1000, HPDE_DS_RANKLINEAR = 0x2000, HPDE_DS_SYNCADD = 0x4000,
                   HPDE_DS_NOUNIQUESAVE = 0x8000, HPDE_DS_NOMISS = 0x10000, HPDE_DS_CNTLREC = 0x20000,
                   HPDE_DS_CNTLMEM = 0x40000, HPDE_DS_NOUNIQUEINDEX = 0x80000, HPDE_DS_DELETE = 0x100000;

// The data set option record (zero-filled, process pool), hung on the member request.
struct hpde_dsopt_t {
  char tag[4];  // "HPDS": hpdefreeblk frees the record with its chains
  int32_t netpacksize;
  int32_t ioblocksize;
  int32_t segsize;
  int64_t buffercache;
  hpde_namenode_t *bitindex;    // names cut to 8, blank-padded to 32, newest first
  hpde_namenode_t *nosegindex;
  char codec[8];  // blank-padded
  int32_t memmap;  // -1 YES (default), 0 NO
  int32_t noindex;
  int32_t noequals;
  int64_t firstobs;  // -1: not given
  int64_t lastobs;
  hpde_namenode_t *wherenoindex;
  int32_t wherenoindexcount;
  uint32_t flags;
  int64_t partsize;  // -1: not given
  int32_t threads;
  int32_t compress;
  char readpw[41];
  int16_t labellen;
  char label[256];  // blank-padded
  char type[8];     // blank-padded
  int32_t generation;  // -1000: not given
  int32_t maxgen;
  double gendate;
  int64_t sortsize;
  hpde_namenode_t *minmax;  // names cut to 32
  int32_t minmaxcount;
  int32_t encoding;
  int64_t maxslot;
  uint8_t enckey[64];
  int32_t accelwhere;    // 0 none, 1 NO, 2 YES, 4 FORCE
  int32_t parallelread;  // 0 none, 1 NO, 2 YES
};

// A settings-list entry: name, 4 bytes not examined, flags and value (both big-endian).
struct hpde_setting_t {
  char name[8];
  char spare[4];
  unsigned char flags[4];  // 0x1 integer, 0x2 YES/NO, 0x8 disabled
  unsigned char value[4];
};

// The out record of slot 122.
struct hpde_conncpy_t {
  char host[128];
  int32_t hostlen;
  char service[128];
  int32_t servlen;
  char domain[60];
  int32_t domainlen;
};

// Slot 7: parses one LIBNAME option at the lexer's position without consuming it; makes the record when
// *options is null. 0 and the tokens used, HPDE_RC_BADVALUE, HPDE_RC_BADKEYWORD, HPDE_RC_NOMEM, or
// 0x80010005 for a bad path list. A null lexer returns 0 at once.
hs_rc_t hpdelibopt(hpde_anchor_t *anchor, const char *caller, optlex_t *lex, int32_t *used, hpde_conopt_t **options);
// Parses a whole LIBNAME option string up to its end or a ";" token: 0, or the status of the last failed
// option. The text of the token where an option failed is printed, a secret value as asterisks.
hs_rc_t hpdeoptloop(optlex_t *lex, hpde_conopt_t **options, hpde_anchor_t *anchor, const char *caller);
// Slot 21: parses one data set option into the record *request points to, making it when null.
hs_rc_t hpdedsopt(hpde_anchor_t *anchor, void *reserved, optlex_t *lex, int32_t *used, hpde_dsopt_t **request);
// Frees an options record with its lists and chains (null: nothing).
void hpdeconfree(hpde_conopt_t *options);
void hpdedsfree(hpde_dsopt_t *options);

// Takes the next token into the descriptor (the lexer's position for an empty descriptor, else the token after
// the descriptor's token). lex null: the calling thread's current lexer. 0 or HPDE_RC_NOMEM.
hs_rc_t hpdeoptstr(optlex_t *lex, hpde_optstr_t *desc);
hs_rc_t hpdestrinit(hpde_optstr_t *desc);
void hpdestrfree(hpde_optstr_t *desc);
// Reads a parenthesised list after the descriptor's token into `list`; *used counts the list's tokens.
hs_rc_t hpdeoptlist(optlex_t *lex, hpde_optlist_t *list, hpde_optstr_t *desc, int32_t *used);
// Appends `blanks` blanks and the text (len -1: NUL-terminated) to a growable text.
void hpdestrset(hpde_optlist_t *list, const char *text, int32_t len, int32_t blanks, int32_t firstcap);
void hpdelistfree(hpde_optlist_t *list);
// Copies a quoted value without its quotes (a doubled quote inside as one), at most 256 characters and a NUL,
// into `out` (257 bytes); returns the length of the whole unquoted value, which may exceed what was copied.
int32_t hpdeunquote(const char *quoted, char *out);
// Index of the first occurrence of the pattern, -1 when none, 0 for an empty pattern (lengths -1:
// NUL-terminated).
int32_t hpdestrstr(const char *text, int32_t len, const char *pattern, int32_t patlen);
// Index of the first byte that differs from `byte`, -1 when all equal it or the text is empty.
int32_t hpdespan(const char *text, int32_t len, int byte);
// Looks a server setting up by its 8-character name: 0 found (its value as text), 1 not found.
int32_t hpdesrvopt(const hpde_setting_t *list, const char *name8, char *out, int32_t outcap, int32_t *outlen);
// The read-password digest of 8 bytes, in place: 4 digest bytes, then 0xFF.
void hpdeebcdic(unsigned char buf[8]);
// Slot 122: copies the server host, service and domain name with their lengths. 0.
hs_rc_t hpdeconncpy(const hpde_conopt_t *options, hpde_conncpy_t *out);
// Slot 8: frees a block the engine allocated from the process pool (of at least 4 bytes, or the empty block);
// an options record goes with its lists and chains. 0.
hs_rc_t hpdefreeblk(void *block);
