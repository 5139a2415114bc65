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
  // Read by the member delete, the directory read and the data set options.
  int32_t libid;        // the library's id on the server
  int32_t level;        // the server's protocol level
  int32_t grid;         // 1: the domain is distributed
  void *catalogs;       // the libref's open host catalogs
  char *srvpath;        // the library's server path and a second one (length 0: none)
  int32_t srvpathlen;
  char *srvpath2;
  int32_t srvpath2len;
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
