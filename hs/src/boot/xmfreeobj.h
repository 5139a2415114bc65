// Release of a compiled object: an object made over the code generator starts with this head (the
// instance, the compiled module and one table of its own), so one routine frees any of them.
#pragma once

struct qv_gen_t;
struct qv_genmod_t;

struct hs_genobj_t {
  qv_gen_t *gen;      // the code-generator instance, null once released
  qv_genmod_t *mod;   // the compiled module, null before compiling
  void *table;        // the object's own table (C heap), null for none
};

// Releases the compiled module, then the instance, frees the table and the object (all C heap). Null accepted.
void xmfreeobj(void *object);
