// The engine's library handle of an assigned libref and the host's libref record that holds it: the fields
// that the parts built so far read (the pass-through text, the domain name); the assignment fills them.
#pragma once

#include <cstdint>

struct hpxconn_t;
struct hpxsock_t;
struct hpxgrident_t;

struct hpxlib_t {
  uint8_t res0[16];
  char tag[4];          // "HPDL"
  char libref[8];
  hpxconn_t *conn;      // the connection in use
  char *connstr;        // the connection string: the libref's connection options as name='value' words
  char *tempdir;        // TEMPDIR, when one was given, and its length
  int32_t tempdirlen;
  int32_t encoding;     // the host session's encoding number
  char locale[32];      // the host session's locale name, blank-padded
  char domain[32];      // the domain name, blank-padded
  int32_t ptallowed;    // 1: the libref allows pass-through (LIBGEN=YES)
  hpxsock_t *sock;      // the libref's socket: the connection's main socket, or its own data socket
  int32_t shared;       // 1: the connection is shared, the handle keeps its own user copy below
  char user[129];       // the user of the libref (shared connections)
  char aclspecial;
  char aclgrp[9];       // the libref's ACL group, NUL-terminated
  unsigned char token[28];  // the user token of the login, sent to a data server's console
  int32_t tokenlen;
  hpxgrident_t **members;  // the grid domain's members (request 113) and their count
  int32_t nmembers;
  // What the assignment keeps beside (hpxassign).
  char *display;        // "host:port(id)path", handed back to the host as the libref's path
  int32_t displaylen;
  int32_t libid;        // the server's identifier of the assignment
  char *meta, *index, *data;  // the path lists of the reply, and their lengths
  int32_t metalen, indexlen, datalen;
  double freekb;        // free space in kilobytes
  char *listbuf;        // the library listing's scratch buffer
  int32_t hostflags;    // the host's assignment flags word
  int32_t netcomp, copymark, bysort, unixdomain, nozorsort, bitmap, vornwhere, wheresize, nocatlock, nocatopen;
  int64_t startobs, endobs;
  char *srvpath;        // the domain's path on the server
  int32_t srvpathlen;
  void *catalogs;       // the catalogs open on this libref
  int32_t level;        // the connection's server level
  void *attr;           // the engine's private copy of the host's attribute record
  int32_t temp, bit2000000, backup, locking, replyword, domflags, fmtlib, dynlock, gridmark;
  uint32_t gridword;
  void *hostobj;        // the host's libref object
  char otherlib[8];     // a libref that copies this handle (blanks when none)
  char copyof[8];       // on a copy: the libref whose handle it copies
  void *gridlib;        // the grid object of a distributed domain
  char groupflag;
  int32_t hadoop, kerberos;
  char *htext[6];       // HADOOPCFG, HADOOPJAR, HADOOPUSER, HADOOPREALM, HADOOPKEYTAB, HADOOPACLPATH
  int32_t hlen[6];
  int32_t internal;     // 1: an internal library of the catalog layer (hpxlibopen)
  char *srvpath2;       // a second server path of the catalog files (length 0: none)
  int32_t srvpath2len;
  int32_t compnote;     // the member open's disk-compression note was given (once per library)
  int32_t reclport;     // the record-level proxy's console port (the assign reply's or the supervisor's; 0: none)
  int32_t ptgiven;      // 1: the connection string is the PASSTHRU option's text
  hpxlib_t *holdnext;   // the next handle of the list of handles that hold a connection (hpxconnhold)
  // The name server the domain was looked up at (length 0: the libref named a directory, no lookup): an
  // implicit pass-through hands the libref over with these in place of the data server's host and port.
  char nshost[128];
  int32_t nshostlen;
  char nsserv[128];
  int32_t nsservlen;
};

// The host's libref context for a libref lookup: the host's lookup handle of its libref registry and the
// identity of the engine asking (the engine a handle of this engine's is registered under).
struct hpxlibctx_t {
  void *lookup;
  void *engine;
};

// The host's libref record: its 8-character libref, the host's libref object and the library handle.
struct hpxlibrec_t {
  char libref[8];
  void *hostobj;
  hpxlib_t *lib;
};

// The pass-through text record filled for the host: the UTF-16 text and its length in 16-bit units, the
// plain option text's length and the buffer holding both. Request 7 puts the domain's length in the first
// word and its text in the bytes after it (at most 32).
struct hpxpttext_t {
  int32_t u16len;
  char16_t *u16;
  int32_t plainlen;
  char *buf;
  uint8_t res[8];
};
static_assert(sizeof(hpxpttext_t) >= 4 + 32, "request 7 writes 32 bytes after the first word");

constexpr int32_t HPX_PT_BUILD = 1, HPX_PT_FREE = 3, HPX_PT_DOMAIN = 7;

#include "hpxrc.h"

// Slot 15: request 1 builds the libref's pass-through text, 3 releases it, 7 gives its domain name. No
// library handle, a libref without pass-through rights (request 1), a value the braced form cannot carry or
// another request: 0x8000080b.
hs_rc_t hpxptconstr(void *hostarg, hpxlibrec_t *librec, int32_t request, hpxpttext_t *rec);
