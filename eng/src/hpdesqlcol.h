// The column records of an SQL describe reply, read into the pass-through column descriptor: shared by the
// engine's describe and the host engine module's (which runs without the run-time kernel).
#pragma once

#include <cstdint>

struct hpde_sqlcol_t;

// Reads one column record (type, length, 32-byte name, counted name text, counted label, 32-byte format with
// its width and decimals, 32-byte informat with its width and decimals; integers big-endian) from
// body[0..n) into col; texts longer than their fields are cut to them. 0, or -1 for a record too short for
// its fields or a negative length.
int32_t hpdesqlcolrd(const char *body, int64_t n, hpde_sqlcol_t *col);
