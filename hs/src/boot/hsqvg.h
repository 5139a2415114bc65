// The kernel's code generator as the host layer offers it: an instance collects external routines and lines
// of C text and compiles them in process into a module whose routines are then called directly.
#pragma once

#include <cstddef>

#include "hsrc.h"

struct qv_gen_t;
struct qv_genmod_t;

// A structure declared to the text: name, size in bytes, and members (name, size, offset, and the C
// declaration pattern in which "%s" stands for the member name).
struct hs_qvgmember_t {
  const char *name;
  size_t size;
  size_t offset;
  const char *pattern;
};
struct hs_qvgstruct_t {
  const char *name;
  size_t size;
  const hs_qvgmember_t *members;
  int count;
};

// A new instance (0, or the status why none can be made: no host services or code generator, no memory).
hs_rc_t hsqvgnew(qv_gen_t **out);
// Registers an external routine under its name for the text of the instance.
hs_rc_t hsqvgsym(qv_gen_t *gen, const char *name, void *address);
// Declares structures (name, size, members at their offsets) as struct types of the text.
hs_rc_t hsqvgdecl(qv_gen_t *gen, const hs_qvgstruct_t *structs, int count);
// Appends one line (a line feed is added when it lacks one); hsqvgemitf formats it printf-style first.
hs_rc_t hsqvgemit(qv_gen_t *gen, const char *line);
hs_rc_t hsqvgemitf(qv_gen_t *gen, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Compiles the text emitted so far into a module that defines `entry`; non-zero when it does not compile.
hs_rc_t hsqvgcompile(qv_gen_t *gen, const char *entry, qv_genmod_t **out);
// The address of a routine of a compiled module, or null.
void *hsqvglookup(qv_genmod_t *mod, const char *name);
// Releases a module (its routines are gone after it) and an instance.
void hsqvgmodfree(qv_genmod_t *mod);
void hsqvgfree(qv_gen_t *gen);
// The text emitted so far and its length; the compiler's first complaint of the last failed compile.
const char *hsqvgtext(qv_gen_t *gen, size_t *length);
const char *hsqvgerror(qv_gen_t *gen);
