// The handle records the request methods make and the core finds by handle ID and tears down: the library
// handle, the open-table handle and the utility-file handle. Objects of other layers are held by pointer.
#pragma once

#include <cstdint>

#include "hplmt.h"
#include "hsthread.h"

struct HPDGCB;
struct hp_yoehdl_t;
struct hp_ycehdl_t;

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
};

// Open-mode flags of an open table.
constexpr uint32_t HP_OE_OUTPUT = 0x2;
constexpr uint32_t HP_OE_FORCESAVE = 0x1000;
constexpr uint32_t HP_OE_RECLOCK = 0x78000;  // any of the record-lock options 0x8000 .. 0x40000
// Data-path flags of an open table.
constexpr uint32_t HP_DP_ACKEOD = 0x80;  // the client acknowledges the end of data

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
  void *indexes;             // index handle list
  void *wherectx, *byctx, *ixreadctx;  // WHERE, BY and index-read contexts
  hp_lmt_t lmt;              // lock member table (record-lock options)
};

// Utility-file flags.
constexpr uint32_t HP_CE_DISCARD = 0x1;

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
};
