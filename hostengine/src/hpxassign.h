// LIBNAME assignment (slot 6, hpxassign): the server and domain a libref means, the connection it shares or
// opens, the library-assign request (method 0) and its reply turned into the library handle, the connection
// string and the display path; the server-answer handling that the assignment and the libref clearing share.
#pragma once

#include <cstdint>

#include "hpxrc.h"

struct hpxconn_t;
struct hpxconopt_t;
struct hpxdesc_t;
struct hpxlib_t;
struct hpxlibrec_t;
struct hpxsock_t;

constexpr hs_rc_t HPX_RC_NOPATH = hs_rc(0x80403814);    // no path and no domain
constexpr hs_rc_t HPX_RC_NOLIB = hs_rc(0x403808);       // the libref a copy names is not assigned
constexpr hs_rc_t HPX_RC_NOTFOUND = hs_rc(0x80403809);  // the server has no such library
constexpr hs_rc_t HPX_RC_LIBBUSY = hs_rc(0x8041f831);
constexpr hs_rc_t HPX_RC_NOGRID = hs_rc(0x80131898);    // a grid domain assigned without GRIDDOMAIN
constexpr hs_rc_t HPX_RC_NOQUOTE = hs_rc(0x80003816);   // a value that no quote character keeps whole

constexpr int32_t HPX_HF_COPY = 0x100, HPX_HF_REPLACED = 0x20;  // host assignment flags
constexpr uint32_t HPX_O_ANYSHARE = 0x10000000;                // option bit: take any shared connection
constexpr int32_t HPX_LIBASSIGN = 0, HPX_LIBDEASSIGN = 1;

// Slot 6: assigns the libref of `librec`. `hostarg` is the host's libref context (hpxlibctx_t). *path and
// *pathlen: in the host's path (may be empty), out the display path when the reply names a server path.
// `options` may be null (the assignment then makes its own and frees it). *attr: in the host's 88-byte
// attribute record, out the engine's private copy when one was made. 0 or a status.
hs_rc_t hpxassign(hpxdesc_t *desc, hpxlibrec_t *librec, void *hostarg, char **path, int32_t *pathlen,
                  hpxconopt_t *options, int32_t *hostflags, void **attr);

// Parses the options of a host token stream with hpxlibopts into *out (made by the first option) until ";"
// or the end of the statement. An unknown option or a bad value marks its token, and the stream's option
// text goes to the log once; the parse goes on after it. The last failing status, or 0.
hs_rc_t hpxoptparse(void *stream, hpxconopt_t **out, hpxdesc_t *desc, hpxlibrec_t *librec);
// An option text (a registered OPTIONS or ROPTIONS text, a pass-through connection text) parsed through a
// token stream of the engine's own: the record, or null when the text is empty or the host offers no stream.
hpxconopt_t *hpxoptparsetext(const char *text, int32_t len, hpxdesc_t *desc, hpxlibrec_t *librec);
// Gives each path list of `options` (METAPATH, INDEXPATH, DATAPATH, WORKPATH) the value of `ropts` when it
// has one, else keeps the user's own, else takes that of `opts`; frees both records (either may be null).
void hpxoptmerge(hpxconopt_t *options, hpxconopt_t *opts, hpxconopt_t *ropts);

// The server's answer to a library request: an error reply (severity bit 1) gives HPX_RC_NOTFOUND for status
// 2104 (or 773 above level 2), HPX_RC_LIBBUSY for 2549, else the error text goes to the log and the result is
// HPX_RC_FAILED; otherwise a message is shown as (611, 77) for severity bit 0 or (611, 78) for another
// non-zero severity, and the result is 0.
hs_rc_t hpxsrvanswer(int32_t level, int32_t status, int32_t severity, const char *text, int32_t textlen);

// A library request's exchange on a socket record: the frame's `total` bytes (the header put in the server's
// byte order here) sent, then the 20-byte reply header read in the server's byte order and its body into
// the output buffer. 0; 1 when the send or the header read failed; 2 when the body could not be read or its
// length is out of bounds. *status, *severity and *bodylen describe the reply.
int32_t hpxlibxchg(hpxsock_t *s, const char *platform8, int32_t method, int32_t total, int32_t *kind,
                   int32_t *status, int32_t *severity, int32_t *bodylen);

// The fields of a library-assign request (method 0); texts may be null with length 0.
struct hpxasgnreq_t {
  const char *libref;        // 8 characters
  const char *path;
  int32_t pathlen;
  const char *index, *data, *meta, *work, *acllist, *token;
  int32_t indexlen, datalen, metalen, worklen, acllen, tokenlen;
  int32_t rcvbuf, create, aclbits;
  const struct hpxaclres_t *aclres;  // newest first, 32 bytes each
  const char *owner;         // 8 bytes, or null for zeros
  int32_t shared, backup, domflags;
  const char *domain;        // 32 bytes, or null for blanks
  int32_t fmtlib, encoding;
  const char *locale;        // 32 bytes, or null for blanks
  int32_t hadoop, kerberos;
  const char *htext[6];
  int32_t hlen[6];
  int32_t nonce;
};
// Writes the request into the socket record's frame (grown to its total length, the header left to
// hpxlibxchg): the total length, or -1 when memory runs out.
int32_t hpxasgnput(hpxsock_t *s, const hpxasgnreq_t *q);

// Marks a socket record and its twin broken.
void hpxbreak(hpxsock_t *s);

// Unlinks a connection from the engine descriptor's list, writes (611, 110) with `user` and the connection's
// host (or "GENERIC " in the host's generic-output mode) and frees it with its socket and texts.
void hpxconndrop(hpxdesc_t *desc, hpxconn_t *conn, const char *user);

// Frees a library handle with every text and buffer it owns (its own data socket included).
void hpxlibdrop(hpxlib_t *lib);
