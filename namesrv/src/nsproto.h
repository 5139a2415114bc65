// The name-server protocol: request and reply codes, the 12-byte request header, the bodies of both
// directions (read in place from a decoded body, written into a caller's buffer), the little-endian
// SERVER_INFO record and the exact-length receive used on every connection.
#pragma once

#include <cstdint>

#include "hsnslook.h"

// Request types.
constexpr int32_t NS_REGISTER = 27;
constexpr int32_t NS_LIBREFRESH = 28;
constexpr int32_t NS_LIBLOOKUP = 91;
constexpr int32_t NS_LIBLOOKUP2 = 26;
constexpr int32_t NS_OPERLIST = 48;
// Reply types and statuses.
constexpr int32_t NS_REGREPLY = 55;
constexpr int32_t NS_LIBREPLY = 31;
constexpr int32_t NS_REPLY = 142;
constexpr int32_t NS_OPERREPLY = 52;
constexpr int32_t NS_FOUND = 3;
constexpr int32_t NS_NOTFOUND = 1;

// The largest total length of a request the name server reads: a peer's length is refused above it before
// anything is allocated for it.
constexpr int32_t NS_MAXREQ = 1 << 20;
// Longest texts that fit the registry's fields (with their terminating zero).
constexpr int32_t NS_MAXNAME = 99;  // libname, group
constexpr int32_t NS_MAXNODE = 39;  // node
// Size of one SERVER_INFO record.
constexpr int NS_SERVERINFO = 68;
// The plain size of a lookup reply with every text empty.
constexpr int NS_LOOKUPFIXED = HS_NSLOOKFIXED;

// The request header: type, total length L (12 + plain body), "METH".
struct nshdr_t {
  int32_t type;
  int32_t total;
  char meth[4];
};
// Reads the 12 header bytes (big-endian words).
nshdr_t nshdrget(const unsigned char *b);
// Writes a request header.
void nshdrput(unsigned char *b, int32_t type, int32_t total);
// Bytes of a request body on the wire for total length L: ((L - 7) / 3) * 4; -1 when L is 9 or less (no
// body bytes) or above NS_MAXREQ.
int32_t nsbodywire(int32_t total);
// Writes the 20-byte reply header {type, total, "REPL", status, detail}.
void nsreplhdr(unsigned char *b, int32_t type, int32_t total, int32_t status, int32_t detail);

// A text of a decoded body, pointing into it.
using ns_text_t = hs_nstext_t;

// The NS_REGISTER body.
struct ns_register_t {
  int32_t nonce;
  ns_text_t node;
  int32_t count;
  int32_t listenport, operport, loggerport;
  int32_t flags;
  int32_t clock;
  ns_text_t cpu, reserved, platform;
};
// The libname record of NS_LIBREFRESH (and the end-of-list record).
struct ns_librec_t {
  int32_t nonce;
  ns_text_t libname, path, group, options, roptions;
  unsigned char owner[8];
  int32_t backup, libflags, hadoop, kerberos;
  ns_text_t hadooptext[6];  // HADOOPCFG, HADOOPJAR, HADOOPUSER, HADOOPREALM, HADOOPKEYTAB, HADOOPACLPATH
};
// The lookup body (the shared codec's; the name server reads its nonce, libname and group).
using ns_lookup_t = hs_nslook_t;
// Each reads a decoded body of n bytes: false when a field does not fit (a length below 0 or past the end).
bool nsgetregister(const unsigned char *b, int32_t n, ns_register_t *out);
bool nsgetlibrec(const unsigned char *b, int32_t n, ns_librec_t *out);
inline bool nsgetlookup(const unsigned char *b, int32_t n, ns_lookup_t *out) { return hsnslookget(b, n, out); }

// The fields of a lookup reply (the shared codec's), its texts pointing at the registry's copies (or empty).
using ns_found_t = hs_nsfound_t;
// Plain size of the lookup reply body: 84 plus its text lengths.
inline int32_t nsfoundsize(const ns_found_t &f) { return hsnsfoundsize(f); }
// Writes the plain body (nsfoundsize bytes); a null record writes the not-found body of 84 zero-filled bytes.
inline void nsfoundput(unsigned char *b, const ns_found_t *f) { hsnsfoundput(b, f); }

// One SERVER_INFO record, words in little-endian order.
struct ns_serverinfo_t {
  int32_t id, listenport, operport, loggerport, access;
  char node[40];
  int32_t nodelen;
  int32_t nonce;
};
void nsserverinfoput(unsigned char *b, const ns_serverinfo_t &s);

// Big-endian words.
void nsput32(unsigned char *b, int32_t v);
int32_t nsget32(const unsigned char *b);

// Receives exactly n bytes: repeats recv on the rest, retrying interrupted calls; a recv of 0 or a failure
// ends it. With `deadline_ms` (a CLOCK_MONOTONIC time in milliseconds, 0 for none) it also ends when the
// time passes. The number of bytes received, 0 to n.
int nsrvrecvall(int sock, void *buffer, int n, int64_t deadline_ms = 0);
// The CLOCK_MONOTONIC time in milliseconds.
int64_t nsnowms();
