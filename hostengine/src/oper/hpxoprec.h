// The records the operator slots fill for their caller, the administration procedure, which includes this
// header too: the ACL listing and change records, the password-command conversation, and the console's
// open-table, opener, member, connection, lock and description records. Values are in host order; names
// and other fields "as received" keep the bytes the server sent.
#pragma once

#include <cstdint>

struct hpxoper_t;

// '>': one listed resource (result pool; the caller frees it and its entry array).
struct hpxacllst_t {
  char name[32];     // resource name, blank-padded
  char type[8];      // resource type ("DATA    ")
  char owner[8];
  char name2[32];    // second name (blank when the resource has none)
  int32_t rights;    // resource rights word
  char *entries;     // user entries of 12 bytes: user name 8, rights word as received (result pool)
  int32_t nentries;
  int32_t grights;   // group rights word
  char group[8];     // group name
};

// '<', '=' and '?': one changed or deleted resource. '<' fills every field; '=' all but `word2` (its 8-byte
// name is the one the supervisor reports there); '?' the four names.
struct hpxaclrow_t {
  char name[32];
  char type[8];
  char owner[8];
  char name2[32];
  int32_t rights;
  int32_t word2;
};

// 'Y': the password-database conversation. The caller gives the reply area, the session and the command;
// the module fills the reply and, one call each, the user entries and the name entries.
struct hpxpwtext8_t {
  int32_t len;
  char text[8];
};
struct hpxpwcmd_t {
  char *reply;         // reply text area
  int32_t replycap;    // its capacity
  int32_t replylen;    // the length received (at most the capacity)
  hpxoper_t *oper;     // the operator session
  int32_t cmdlen;      // the command
  const char *cmd;
  int32_t userflag;    // 1 while a user entry is read
  int32_t nameflag;    // 1 while a name entry is read
  // A user entry.
  int32_t t1len;
  char t1[8];
  int32_t v1;
  int32_t t2len;
  char t2[32];
  hpxpwtext8_t t3[5];  // texts 3 to 7
  int32_t v2;
  int32_t t8len;
  char t8[32];
  int32_t t9len;
  char t9[32];
  int32_t v3;
  // A name entry.
  int32_t namelen;
  char name[8];
  int32_t zero;
};

// The 20-byte reply header, decoded.
struct hpxrplyhdr_t {
  int32_t kind;
  int32_t total;
  char tag[4];
  int32_t status;
  int32_t severity;
};

// '(' and ')': one open table of a user (the path cut at 255 bytes).
struct hpxconopen_t {
  int32_t count;     // records of the listing (1 for ')')
  int32_t pos;       // this record's position from 1 (1 for ')')
  uint8_t pathlen;
  char path[256];
  char name[8];      // as received
  int32_t access;
  char key[8];       // the table's key
};

// '+': one user that has the table open.
struct hpxconopener_t {
  int32_t pos;
  int32_t count;
  char field[8];     // body bytes 40 to 47
  char key[8];       // the caller's key
  char name[32];     // body bytes 8 to 39
  int32_t w1, w2;    // body bytes 48 to 55
};

// '.': one member of the table's library; the listing ends at a record whose counter is 0.
struct hpxconmember_t {
  hpxrplyhdr_t hdr;
  int32_t v1;
  int32_t counter;
  char raw[40];      // member name 32 and an 8-byte name, as received
  int32_t v2;
};

// 'T': one connection of the console.
struct hpxconconn_t {
  int32_t id;
  char user[8];
  char name2[8];
};

// 'U': the holder of a record lock (connection identifier 0 when nobody holds it).
struct hpxconlock_t {
  int32_t id;
  char name1[8];
  char name2[8];
};

// A text of a description record: its length and where it lies in the console record's receive area
// (valid until the next request on the record; null when empty).
struct hpxcontext_t {
  int32_t len;
  const char *text;
};

// ',': the description of one open of a member.
struct hpxconopndesc_t {
  hpxrplyhdr_t hdr;
  char name[32];
  int64_t rows;
  int32_t v[5];
  char raw8a[8];
  char raw40[40];
  char raw8b[8];
  int32_t access;
  hpxcontext_t t1;
  int32_t v6;
  hpxcontext_t t2;
  int32_t w[3];      // w[1]: the number of following records
};

// '/': the description of a member.
struct hpxconmemdesc_t {
  hpxrplyhdr_t hdr;
  char name[32];
  int64_t rows;
  int32_t v1;
  char raw56[56];
  int32_t access;
  hpxcontext_t t1;
  int32_t v2;
  hpxcontext_t t2;
  int32_t w[2];      // w[1]: the number of following records
};

// ',' and '/': one following record.
struct hpxconfollow_t {
  hpxrplyhdr_t hdr;
  char name[32];
  hpxcontext_t t1;
  int32_t a;
  hpxcontext_t t2;
  int32_t b;
  hpxcontext_t t3;
  hpxcontext_t t4;
  int64_t value;
  int32_t c, d;
  hpxcontext_t t5;
};

// 'A': the caller's target: three values and a NUL-terminated text (the user and host a listing reported).
struct hpxproxyrec_t {
  int32_t first;
  int32_t second;
  int32_t third;
  char text[1];
};
