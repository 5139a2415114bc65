// The engine's entry and anchor: `vorneng` joins the engine to the calling program's host layer, makes the
// anchor and fills the 152-slot routine vector; slot 0 (`hpdeterm`) ends the engine.
#pragma once

#include <cstdint>

#include "hpdesock.h"
#include "hpdevec.h"
#include "hsrc.h"

struct xh_engblk_t;

// The record of one server session, shared by the libraries assigned on it (zero-filled, process pool).
struct hpde_server_t {
  hpde_server_t *next;  // the anchor's server list, newest first
  hpde_server_t *prev;
  char host[129];       // host text and its length
  int32_t hostlen;
  char service[129];    // service text and its length
  int32_t servlen;
  int32_t uses;         // libraries that hold the record
  int32_t idlefree;     // 1: dropped when its use count reaches 0 (DISCONNECT=YES)
  hpde_conn_t *login;   // the logged-in request connection of the libraries on this record
  char user[129];       // the USER text of the library that made it
  char aclspecial;
  int32_t lookup;       // lookup word from the name-server lookup
  char aclgrp[9];       // effective ACL group, from the login reply
  int32_t level;        // protocol level
  char reqaclgrp[9];    // requested ACL group, from the options at creation
  char platform[8];     // the server's platform name, from its greeting
  int32_t recordlevel;  // 1: made for LOCKING=YES
  int32_t shared;       // 1: made for SHARE=YES on a server of level 52 or more
  int32_t connid;       // the supervisor's connection id, for shared records
  int32_t mismatch;     // version mismatch
  char *hadoop[4];      // Hadoop values: configuration, jar, user, realm (null when absent)
  unsigned char token[28];  // the user token of the login (bytes 4 to 31 of the session token)
  int32_t operport;     // the supervisor's operator port, the lookup word (0: not known)
};

// A library handle (zero-filled, process pool). The anchor's library list links handles through `next`;
// engine termination detaches them from their server records (server becomes null), so that a later
// deassign frees only the handle. The rest is the assign's (hpdeassign).
struct hpde_lib_t {
  hpde_lib_t *next;
  hpde_server_t *server;
  char tag[4];     // "HPDL"
  char libref[8];
  char *libpath;   // "host:number" and the server path
  int32_t libpathlen;
  int32_t id;      // library handle id on the server
  char *metapath, *indexpath, *datapath;
  int32_t metalen, indexlen, datalen;
  int64_t freekb;
  int32_t hostflags;
  hpde_conn_t *conn;  // the library's own connection, or the server record's login connection
  int32_t nocomp;
  void *local;        // local-access handle (null: served remotely)
  struct hpde_anchor_t *anchor;
  int32_t sharedcopy;  // made by re-assign: everything but the handle belongs to `origin`
  struct hpde_lib_t *origin;
  int32_t users;       // the handle and its shared copies still assigned (on an original)
  int32_t bysort, unixdomain;
  int64_t firstobs, lastobs;
  int32_t nozorsort, bitmap, vornwhere, wheresize;
  char *srvpath;
  int32_t srvpathlen;
  char *srvtext;
  int32_t srvtextlen;
  void *catalogs;
  int32_t nocatlock;
  int32_t level;
  int16_t attrs[48];  // the library's copy of the engine attribute table
  int32_t encoding;
  char locale[32];
  int32_t wordA;
  int32_t nocatopen, temp, ownconn, delrec, backup, recordlevel, wordC;
  char libname[32];
  int32_t fmtlib, truncwarn, dynlock, samemachine, hadoopdom, wordB;
  char *hadoop[5];
  int32_t hadooplen[5];
  char *trail;
  int32_t traillen;
  struct hpde_lib_t *pnext;  // the process's list of live handles (the deassign finds them there)
  int32_t consport;    // the console port of the library's own data server
  int32_t consknown;   // 1: consport is known
  int32_t dcmpnoted;   // the note on experimental disk compression was given for this library
};

// The engine anchor: one per engine start, zero-filled from the process pool and never moved.
struct hpde_anchor_t {
  char tag[8];                // "ZORVORN "
  char tag2[4];               // "HPDE"
  hpde_lib_t *libs;           // library handles a re-assign may share
  hpde_server_t *servers;     // newest first
  void *owner;                // owner token handed to every connection
  int32_t intword;            // every server connection's interrupt flag points here
  int32_t encoding;           // default session encoding (0: none yet)
  char locale[32];            // default locale (first byte 0: none yet)
  int32_t sqlcount;           // SQL pass-through connections made: names the next one's library "+%7d"
  char sqlref[8];             // the SQL library slot: the libref of the connection being made
  hpde_lib_t *sqllib;         // and its library handle
};

// The engine attribute table: 48 16-bit words.
extern const int16_t hpde_engattr[48];

// Process-wide engine state set by the entry: the latest anchor, the two privileged process ids (-1 none)
// and the kernel root of the host layer.
hpde_anchor_t *hpdeanchor(void);
int32_t hpdeprivpid(int32_t which);
void hpdesetprivpid(int32_t which, int32_t pid);

extern "C" {
// The entry: the status is also stored in the block's result word.
hs_rc_t vorneng(int32_t version, xh_engblk_t *block);
}
// Slot 0: closes and frees every server record of the anchor (after detaching the libraries that use
// them), then the anchor. 0.
hs_rc_t hpdeterm(hpde_anchor_t *anchor);
// Stores a routine's address as a slot value. 0.
hs_rc_t hpde_fnhdl(hpde_fn_t routine, hpde_fn_t *slot);
// Fills the 152 slots through hpde_fnhdl; the first failure is the result.
hs_rc_t hpdefillvec(hpde_vector_t *vector);
// The routine of slots whose code this engine does not have yet: 0x80010005.
hs_rc_t hpdenotyet(void);
