// The row coding's two 256-byte character tables (outbound and inbound, both the identity), shared by the
// expression library and the client engine.
#pragma once

#include <cstdint>

// Copies count bytes, each translated through the outbound 256-byte character table (the identity table).
void dtxlto(const void *src, int32_t count, void *dst);
// Copies count bytes, each translated through the inbound 256-byte character table (the identity table).
void dtxlfrom(const void *src, int32_t count, void *dst);
