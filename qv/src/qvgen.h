// Extension "qvgen", the kernel's C code generator: an instance collects registered external routines and
// emitted lines of C text, compiles them in process into a module, and hands out the addresses of the
// module's routines by name.
#pragma once

#include <cstddef>

#include "qvkernel.h"

struct qv_gen_t;     // an instance: external routines and the text emitted so far
struct qv_genmod_t;  // a compiled module

// A structure declared to the text: its name, size and members, each with its name, size, offset and the C
// declaration pattern in which "%s" stands for the member name.
struct qv_gen_member {
  const char *name;
  size_t size;
  size_t offset;
  const char *pattern;
};
struct qv_gen_struct {
  const char *name;
  size_t size;
  const qv_gen_member *members;
  int count;
};

struct qv_gen_ops {
  size_t size;  // sizeof(qv_gen_ops)
  qv_rc_t (*create)(qv_ext_t *ext, qv_gen_t **out);
  // Makes `name` resolve to `address` in the text compiled by this instance.
  qv_rc_t (*addsym)(qv_gen_t *gen, const char *name, void *address);
  // Appends one line of text (a line feed is added when the line lacks one).
  qv_rc_t (*emit)(qv_gen_t *gen, const char *line);
  // Compiles the text emitted so far; the module must define `entry`. QV_E_FAILED when the text does not
  // compile or lacks the entry (the compiler's first complaint is kept, see `error`).
  qv_rc_t (*compile)(qv_gen_t *gen, const char *entry, qv_genmod_t **out);
  // The address of a routine of the module, or null.
  void *(*lookup)(qv_genmod_t *mod, const char *name);
  qv_rc_t (*modfree)(qv_genmod_t *mod);
  qv_rc_t (*destroy)(qv_gen_t *gen);
  // The text emitted so far (NUL-terminated; valid until the next emit or destroy) and its length.
  const char *(*text)(qv_gen_t *gen, size_t *length);
  // The compiler's first complaint of the last failed compile ("" when none).
  const char *(*error)(qv_gen_t *gen);
  // Declares structures to the text: each becomes `typedef struct NAME {...} NAME;` ahead of the emitted
  // lines, its members at the given offsets (gaps padded) and its size checked when the text compiles.
  // QV_E_INVALID when a member lies outside the structure or overlaps the one before.
  qv_rc_t (*declare)(qv_gen_t *gen, const qv_gen_struct *structs, int count);
};
