// Server connections of the host engine: the per-server connection record that librefs share, the opening of
// a socket record (hpxsockopen), a new connection with its login and the data server's greeting checked
// (hpxversion), and the credential check that a further libref of a shared connection needs (hpxsrvconn).
#pragma once

#include <cstdint>

#include "hpdeentry.h"
#include "hpxrc.h"
#include "hpxsock.h"

struct hpxconopt_t;
struct hpxdesc_t;
struct hpxlib_t;

// A connection to a server: the engine client's server record (its host, service, use count, user, ACL
// groups, level, platform, locking and shared marks, share key, Hadoop texts, list links) with what the host
// engine keeps beside it. Linked in the engine descriptor's list through the record's own links.
struct hpxconn_t : hpde_server_t {
  hpxsock_t *sock;          // the main socket (login points at its connection record)
  char gridhost[128];       // the grid server named by the login reply
  int32_t gridhostlen;
  char gridserv[128];
  int32_t gridservlen;
  char groupflag, groupflagcopy;
  int32_t userprompted;
  char version[4];          // the first four bytes of the server's version text
  int32_t pid;              // the data server's process
  int32_t retire;           // a server process whose connection is to be retired
  void *hostsession;
  uint8_t timing[48];
  uint32_t optbits[3];      // bits 1, 3 and 2 of the options' option word
  int32_t maint, hotfix;
  int32_t release;          // the greeting's release word (its bytes 32 to 35, big-endian)
  int32_t proxystate;       // the operator's proxy state value after a cancel or shutdown of the proxy
};

constexpr hs_rc_t HPX_RC_NOHOST = hs_rc(0x8000100f), HPX_RC_BADCAP = hs_rc(0x8000100c);
constexpr int32_t HPX_MINBUF = 2736;    // the least buffer size of a server connection
constexpr int32_t HPX_LEVEL = 52;       // the protocol level of this engine

inline hpxconn_t *hpxconnnext(const hpxconn_t *c) { return static_cast<hpxconn_t *>(c->next); }

// Resolves the peer of a socket record, connects and equips the record's buffers and select set.
hs_rc_t hpxsockopen(hpxsock_t *s);
// A fresh socket record for a server connection: attention slot and handler, host, service, buffer sizes.
hpxsock_t *hpxsocknew(int32_t *attn, void *attnhandler, char *host, char *service, int32_t size);
// A fresh socket record for a port a server named: attention slot, handler and host copied from `from`,
// the port as decimal text (ten characters, left-justified) in the record's own service field.
hpxsock_t *hpxsockport(const hpxsock_t *from, int32_t port, int32_t size);
// Starts the socket layer for a record (its pump node; none when it could not be made). 0 or a status.
hs_rc_t hpxsockstart(hpxsock_t *s);
// Closes a socket record, releases its pump node and frees it (null: nothing).
void hpxsockrelease(hpxsock_t *s);
// Opens a new connection to the server the options name, logs in and checks the greeting.
hs_rc_t hpxversion(hpxdesc_t *desc, hpxconopt_t *options, hpxconn_t **out);
// Checks the options' credentials against the server of a shared connection on a short-lived socket; the
// connection itself is not touched.
hs_rc_t hpxsrvconn(hpxconopt_t *options, hpxconn_t *conn);
// Closes and frees a connection with its socket record and texts (null: nothing). The library handles that
// still hold it (the engine's end frees connections under assigned librefs) forget it first: their
// connection and its main socket become null, a data socket of their own is broken and loses its twin, so
// that clearing such a libref later sends nothing and touches no freed record.
void hpxconnfree(hpxconn_t *conn);
// Lists a library handle whose connection is set as holding it; hpxconnunhold takes it off the list again
// (a handle not listed: nothing). Every handle listed is taken off before it is freed.
void hpxconnhold(hpxlib_t *lib);
void hpxconnunhold(hpxlib_t *lib);
