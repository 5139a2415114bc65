// The DICTIONARY tables' executor method: the walk over the connection's libraries and their members, the
// WHERE short-cuts that narrow it, and one row producer for each table that has rows.
#pragma once

#include <cstdint>

#include "sqlctx.h"
#include "sqtnode.h"
#include "xdname.h"

struct sqxsob_t;
struct sqxsob_pwent_t;
struct sqxsob_aclent_t;
struct xo_member_t;
struct xik_key_t;
struct sql_rescol_t;
struct hp_sqlsess_t;
struct sqx_step_t;

// A producer: 0 the row is in the step's record, 1 no more rows, negative a failure (-1, -3 already
// reported, -4 a stopped read).
using sqxsob_prod_t = hs_rc_t (*)(sql_stmtctx_t *ctx, sqxsob_t *st);

// A library set or a member set taken from the WHERE: the column bit (1 LIBNAME, 2 MEMNAME), whether it
// excludes (not-equal, NOT IN), and the literal values (first index and count in the value node).
struct sqxsob_set_t {
  int32_t colbit;
  int32_t excl;
  sql_node_t *vals;
  int32_t first;
  int32_t count;
};

struct sqxsob_t {
  sql_node_t *leaf;         // the dictionary table leaf
  sql_node_t *where;
  xo_member_t *mem;         // the open member of the current row, or null
  char libref[8];
  char engine[8];
  char path[1024];
  int32_t pathlen;
  char acldir[1024];        // the library's ACL directory on its server when not the library's own (else empty)
  int32_t acldirlen;
  xh_libent_t *libcur;      // the walk over the assigned libraries
  int32_t libpos;           // the next value of an including library set
  int32_t libstate;         // 0 not started, 1 walking, 2 done
  xd_nameent_t *list;       // the current library's members
  int32_t nlist;
  int32_t pos;
  xd_nameent_t cur;         // the row's member (namelen 0: the library alone)
  int32_t tabcode;
  sqxsob_prod_t prod;
  int32_t listempty;        // MEMBERS: a library without members gives a row
  int32_t dataview;         // TABLES, COLUMNS: DATA and VIEW members only
  int32_t selbits;          // column bits of the selected columns and the WHERE
  sqxsob_set_t libset;
  sqxsob_set_t memset;
  // The lib-member expression: the WHERE's conjuncts on LIBNAME, MEMNAME and MEMTYPE alone, tried on those
  // three columns before a member is opened, evaluated by the step whose condition holds them.
  sql_node_t *libmem[16];
  int32_t nlibmem;
  sqx_step_t *libmemstep;
  sqx_step_t *self;
  int32_t align;            // RESET ALIGN
  // Per-table cursors.
  int32_t colno;            // COLUMNS: the last column given, 0 before the first
  int32_t ncols;
  int64_t alignoff;         // COLUMNS under ALIGN: the running offset
  xik_key_t *idx;           // INDEXES: the current index
  int32_t idxcol;           // and its next key column
  char (*clst)[32];         // CLUSTERS: the member list of the cluster
  int32_t nclst;
  int32_t clstpos;
  int32_t done;             // SYSINFO: the row was given
  // COLUMNS of a view: its own session and prepared statement with the described columns.
  hp_sqlsess_t *vsess;
  sql_stmtctx_t *vctx;
  sql_rescol_t *vcols;
  int32_t nvcols;
  int32_t vpos;
  sqxsob_pwent_t *pw;       // PWDB: the entries read, their count and the next one
  int32_t npw;
  int32_t pwpos;
  int32_t pwread;
  sqxsob_aclent_t *acl;     // ACLS: the entries of the current library's ACL store, their count and the next
  int32_t nacl;
  int32_t aclpos;
  int64_t opens;            // members opened (for the trace and the tests)
  int64_t lists;            // member lists read
};

// The method of node code 130 (slot 161): child 0 the select list, child 1 the dictionary table leaf,
// child 2 the WHERE.
hs_rc_t sqxsob(int32_t action, sql_node_t *node, hs_rc_t last);

// The next member of the walk of the member type word ("ALL     ", "DATA    ", ...): 0 with the member (or,
// for MEMBERS, a library without members) in st->cur, 1 at the end, -4 a stopped read.
hs_rc_t sqxsob_setmem(sql_stmtctx_t *ctx, sqxsob_t *st, const char *memtype);
// The same, and opens the member when a selected column needs it (never a view); withidx skips members
// without indexes. The member is st->mem, null when it was not opened.
hs_rc_t sqxsob_selopen(sql_stmtctx_t *ctx, sqxsob_t *st, const char *memtype, int withidx);

// The column bits of an expression: LIBNAME 1, MEMNAME 2, MEMTYPE 4, another dictionary column 0x1000, any
// other column or a query 0x2000; operators OR their children's.
int32_t sqxsob_bits(const sql_node_t *expr);

// Whether a member name is one name to the lexer (letters, digits and underscores, not starting with a
// digit): only such a view is described by a statement built from its name.
bool sqxsob_plainname(const char *name, int32_t len);

// One password database entry as PWDB shows it: names blank padded, the limits in seconds (0xFFFFFFFF for
// none), the times in seconds since 1970 (0 never). The password is not part of it.
struct sqxsob_pwent_t {
  char user[8];
  int32_t authlvl;
  char ipaddr[16];
  char defgrp[8];
  char othgrps[248];        // 8 characters a group
  uint32_t expsecs;
  uint32_t timeout;
  uint32_t fails;           // failed logins allowed
  uint32_t strikes;         // failed logins so far
  int64_t moddate;
  int64_t logdate;
};

// One resource ACL record as ACLS shows it: the resource's name and member type, for a column entry the
// column's name (namelen 0 otherwise), the owner and group (blank padded), the default and group rights.
struct sqxsob_aclent_t {
  char memname[32];
  int32_t memlen;
  char memtype[8];
  char name[32];
  int32_t namelen;
  char owner[8];
  char group[8];
  uint8_t defacs;
  uint8_t grpacs;
};

// What the DICTIONARY tables read of the supervisor's stores, filled by the data server at start (the
// stores are the supervisor's code, which this room does not include).
struct sqxsob_supv_t {
  // The upper-cased user name and the class byte of a connection's user token: 0, or a failure.
  hs_rc_t (*tokuser)(const void *usertoken, char user[8], uint8_t *cls);
  // Every user entry of the password database in user-name order (*list freed by pwfree): 0, or non-zero
  // when there is no database.
  hs_rc_t (*pwlist)(sqxsob_pwent_t **list, int32_t *count);
  void (*pwfree)(sqxsob_pwent_t *list);
  // The resource ACL records of the store of a library (its path text as the library's assignment gives
  // it, and the ACL directory on the library's server when the store lies apart from the library, else
  // empty) that the connection of the user token may see, in store order (*list freed by aclfree): 0, or
  // non-zero when the library has no ACL store this process can read.
  hs_rc_t (*acllist)(const char *path, int32_t pathlen, const char *acldir, int32_t acldirlen,
                     const void *usertoken, sqxsob_aclent_t **list, int32_t *count);
  void (*aclfree)(sqxsob_aclent_t *list);
};
void sqxsob_setsupv(const sqxsob_supv_t *vector);

// The text of four access rights of an ACL byte (bits 1 READ, 2 WRITE, 4 MODIFY, 8 CONTROL) in 56
// characters: the 13-character parts "READ    = YES" or "= NO " at positions 1, 15, 29, 43 (gap 1) or 1,
// 14, 27, 40 (gap 0), the rest blank.
void sqxsob_acstext(uint8_t rights, int32_t gap, char out[56]);

// The test hook: counts of member lists read and members opened by the statement's dictionary steps.
struct sqxsob_counts_t {
  int64_t lists;
  int64_t opens;
};
sqxsob_counts_t sqxsob_counts(void);
