// The system's own TCP services and their default ports: the one table that clients consult for a service
// name the system's service database does not know.
#pragma once

#include <cstdint>

// One service: its name, and the port a client connects to when the service database has no entry for it.
struct hs_service_t {
  const char *name;
  int32_t port;
};

// The default port of a service of the system (the name compared as written, then in lower case), or -1
// for a name that is not one of them.
int32_t hsservport(const char *name);
// The table itself (count entries), for listings and tests.
const hs_service_t *hsservtab(int32_t *count);
