// The host layer's face of the kernel's metadata client ("qvjirx"): a password check against the metadata
// server that loads the client, builds its own pool, journal and connection record and releases them all.
#pragma once

#include <cstdint>

// Proves `password` for `principal` on the metadata server at server:port: 0 when the server accepts it,
// else -1 (the failure is logged). The password lives only inside the record, wiped after use.
int hsjirxauth(const char *server, int32_t port, const char *principal, const char *password);
