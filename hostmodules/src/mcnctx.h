// The host context that the host analytics system hands each of its modules in mcn_main, and the host call
// stubs through which a module reaches the host's numbered service vectors: one stub per (vector, slot), which
// raises the vector's in-call flag and passes its arguments through unchanged.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

// A host memory pool: allocation (pool, bytes, flags; flags 6 gives a zero-filled block) and release
// (pool, block, 0, 4).
struct mcnpool_t {
  void *(*alloc)(mcnpool_t *pool, size_t size, int32_t flags);
  void (*release)(mcnpool_t *pool, void *block, int64_t zero, int32_t four);
};

// The host's symbol service: looks a name up in a scope (scope, name, length, out value, out length, 78, 0;
// 0 with a value when found), releases a value it gave, and sets a name in a scope (scope, name, length,
// value, value length, 71, 0; null when the service cannot set). A scope is a handle the host opens on its
// environment object (31, 26) and closes (31, 27).
struct mcnlookup_t {
  int32_t (*lookup)(mcnlookup_t *svc, void *scope, const char *name, int32_t namelen, char **value,
                    int32_t *valuelen, int32_t option, int32_t zero);
  void (*release)(mcnlookup_t *svc, char *value);
  int32_t (*set)(mcnlookup_t *svc, void *scope, const char *name, int32_t namelen, const char *value,
                 int32_t valuelen, int32_t option, int32_t zero);
};

// The host's extension manager: loads a host extension by its UTF-16 name with an allocator and gives the
// extension's object (whose operations are the extension's own), or null when the extension is missing.
struct mcnextmgr_t {
  void *(*load)(mcnextmgr_t *mgr, const char16_t *name, int32_t namelen, mcnpool_t *allocator);
};

// A host service: the slots of a vector hold functions of the service's own signature.
using mcnfn_t = void (*)(void);

// The host context. The host owns it and it outlives every module; a module keeps the pointer it received.
struct mcnctx_t {
  mcnfn_t *const *vectors;   // vectors[v][s]: slot s of service vector v
  int32_t nvectors;          // vector numbers 0 .. nvectors - 1
  uint8_t *incall;           // one in-call flag byte per vector number
  mcnpool_t *pool;           // the main memory pool
  mcnpool_t *pool2;          // the second pool
  mcnextmgr_t *extmgr;       // the extension manager (null: no extensions)
  const uint8_t *upcase;     // 256-byte upper-casing table
  void *steps;               // chain of the host's current step records
  void *session;             // the host session object
  void *lookup;              // root of the host's name-lookup service object (null: none)
};

// Services whose arguments vary take them as a va_list in the host's slot: the stub passes its own.
using hstmsg_fn = int32_t (*)(int32_t set, int32_t number, va_list args);
using hstmsgfmt_fn = int32_t (*)(char *buffer, int32_t size, int32_t set, int32_t number, va_list args);
using hstmsgargs_fn = int32_t (*)(int32_t count, va_list args);
using hstmsgcode_fn = int32_t (*)(void *none, int32_t code);
using hstpool_fn = mcnpool_t *(*)(void);
using hstsetmacvar_fn = int32_t (*)(void *handle, const char *name, int32_t namelen, const char *value,
                                    int32_t valuelen, int32_t option, int32_t zero);
using hstanchorget_fn = void *(*)(int32_t list);
using hstanchorset_fn = void (*)(int32_t list, void *head);
using hstmsgtext_fn = int32_t (*)(int32_t set, int32_t number, const char **text, int32_t *length);
using hstscanopen_fn = void *(*)(void *hostobj);
using hstscanclose_fn = void (*)(void *scope);

// The context this module received (null before mcn_main), and the host word that came with it.
mcnctx_t *mcnctx(void);
void *mcndata(void);
// Keeps the context and the host word for every later host call (mcn_main; a test host in process).
void mcnctxset(mcnctx_t *ctx, void *data);

// The generic stub: slot s of vector v as a function of type Fn, with vector v's in-call flag raised.
mcnfn_t hstslot(int32_t v, int32_t s);
template <typename Fn>
Fn hstcall(int32_t v, int32_t s) {
  return reinterpret_cast<Fn>(hstslot(v, s));
}

// (30, 70) issue host message (set, number, arguments...).
int32_t hstmsg(int32_t set, int32_t number, ...);
// (30, 74) format host message (set, number, arguments...) into buffer (at most size bytes): its length.
int32_t hstmsgfmt(char *buffer, int32_t size, int32_t set, int32_t number, ...);
// (0, 95) the text of host message (set, number) and its length.
int32_t hstmsgtext(int32_t set, int32_t number, const char **text, int32_t *length);
// (0, 144) hand the host values: a count n, then n pairs of address and length; they are the inserts of the
// message raised next by code (30, 130) or of the status returned next. A single text (its length counting
// the terminating zero) goes to the host log.
int32_t hstmsgargs(int32_t count, ...);
// (30, 130) raise message (set, number), given as set * 2048 + number, with the inserts handed just before.
int32_t hstmsgcode(void *none, int32_t code);
// (30, 33) the host pool object for releases.
mcnpool_t *hstpool(void);
// (40, 31) set a host macro variable (handle, name, name length, value, value length, 71, 0).
int32_t hstsetmacvar(void *handle, const char *name, int32_t namelen, const char *value, int32_t valuelen,
                     int32_t option, int32_t zero);
// (30, 159) the head of host anchor list `list`; (30, 160) sets it.
void *hstanchorget(int32_t list);
void hstanchorset(int32_t list, void *head);

// (31, 26) open a scope handle on a host object (null: none); (31, 27) close it.
void *hstscanopen(void *hostobj);
void hstscanclose(void *scope);

// Allocation from the context's main pool (flags 6: zero-filled) and release through hstpool.
void *mcnalloc(size_t size);
void mcnfree(void *block);
