// Library-level requests of the SQL layers: data set and library options parsed by a library's engine, the
// connection description an engine makes from library options, member repair, and the cluster requests.
#pragma once

#include <cstdint>

#include "hsrc.h"
#include "xomem.h"

// The connection description an engine fills (slot 122): host, service and node names with their lengths.
struct xh_conninfo_t {
  char host[128];
  int32_t hostlen;
  char service[128];
  int32_t servicelen;
  char node[60];
  int32_t nodelen;
};

// Makes the connection description from library option text through the named engine (loaded through
// xhloadeng's allow-list). An option the engine rejects is printed on its own line and its status returned.
hs_rc_t xhlconninfo(const char *engine, const char *options, xh_conninfo_t *out);
// Applies data set options of a kind to the request record (its library reference names the library whose
// engine parses them), up to the end of the text or the first token that begins with ";". A rejected option
// is printed and answers 0x80040064; xoopt also prints the failure's message, xhlopt does not.
hs_rc_t xoopt(int32_t kind, const char *options, xo_openreq_t *request);
hs_rc_t xhlopt(int32_t kind, const char *options, xo_openreq_t *request);
// Repairs a member (engine operation 23).
hs_rc_t xhleng23(xo_openreq_t *request);
// Dynamic cluster requests (operation 123), distributed cluster requests (126) and the cluster member
// replace (127), on a library (blank or NUL: the session default) with options applied first.
hs_rc_t xhlclus(const char *libref, const char *cluster32, const char *member32, int32_t ops, const char *options);
hs_rc_t xhldclus(const char *libref, const char *cluster32, const char *member32, const char *list, int32_t listlen,
                 int32_t ops, const char *options);
hs_rc_t xhlclrep(const char *libref, const char *cluster32, const char *oldname, const char *newname, int32_t bits,
                 const char *options);
