// The kernel's table services: the driver manager "qvedcm" (environment, connection and statement handles
// answering numbered methods through a primary and a fallback method table), the string builders of
// "qvstring" and the object extension "qveobjs", which keeps the server's table-services method vector for
// the drivers. The host layer reaches them only through hs/src/boot/hstsops.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qvkernel.h"

// Statuses of the table services.
constexpr qv_rc_t QV_TS_INFO = static_cast<qv_rc_t>(0x80FFF801u);      // success with information
constexpr qv_rc_t QV_TS_BADHDL = static_cast<qv_rc_t>(0x80FFF803u);    // no handle, wrong kind, no manager
constexpr qv_rc_t QV_TS_NODATA = static_cast<qv_rc_t>(0x80FFF804u);    // no more rows
constexpr qv_rc_t QV_TS_NOMETHOD = static_cast<qv_rc_t>(0x80FFF8B7u);  // the handle offers no such method

// Handle kinds: the plain kinds and the kinds a driver's own handles carry (plain + 30).
constexpr int32_t QV_TS_ENV = 1;
constexpr int32_t QV_TS_CONN = 2;
constexpr int32_t QV_TS_STMT = 3;
constexpr int32_t QV_TS_DRVKIND = 30;

struct qv_tshdl_t;
// A method: its context first, then the handle and up to six arguments (integers or addresses).
typedef qv_rc_t (*qv_tsfn_t)(void *ctx, qv_tshdl_t *h, intptr_t a1, intptr_t a2, intptr_t a3, intptr_t a4,
                             intptr_t a5, intptr_t a6);
// One 16-byte entry of a method table.
struct qv_tsent_t {
  qv_tsfn_t fn;
  void *ctx;
};
static_assert(sizeof(qv_tsent_t) == 16, "a method table entry is 16 bytes");

// A handle: its kind, the primary and the fallback method table (each `count` entries; an empty function
// falls back, both empty give QV_TS_NOMETHOD), the owner's data, and the manager's trace: the journal its
// calls are traced to while the switch is on. Both are set by the handle's attributes QV_TS_ATTR_TRACEJRN and
// QV_TS_ATTR_TRACE, which the manager takes itself, and handed on to the handles made under it.
struct qv_tshdl_t {
  int32_t kind;
  int32_t count;
  const qv_tsent_t *primary;
  const qv_tsent_t *fallback;
  void *data;
  qv_journal_t *trace;
  int32_t tracing;
};

// Attributes the manager takes itself, through a handle's set-attribute method (environment and connection
// method 4, statement method 2): the trace journal (a pointer) and the trace switch (unsigned: 1 traces the
// handle's calls, 0 none). Each trace line names the handle's kind, the method and its status.
constexpr int32_t QV_TS_ATTR_TRACEJRN = 20021;
constexpr int32_t QV_TS_ATTR_TRACE = 20023;

// A diagnostic record as the diagnostic-record methods hand it out.
constexpr size_t QV_TS_MSGMAX = 2048;  // 16-bit characters of a message text

// --- "qvedcm": the driver manager. ------------------------------------------------------------------------
struct qv_edcm_ops {
  // A new environment handle (kind 1) in *out.
  qv_rc_t (*envcreate)(qv_ext_t *dm, qv_tshdl_t **out);
  // Calls method `method` of a handle that must be of kind `kind` (or kind + 30): QV_TS_BADHDL for a null
  // handle or one of another kind, QV_TS_NOMETHOD when neither table has the method.
  qv_rc_t (*call)(qv_tshdl_t *h, int32_t kind, int32_t method, intptr_t a1, intptr_t a2, intptr_t a3,
                  intptr_t a4, intptr_t a5, intptr_t a6);
  // Puts a driver name on the allow-list (letters, digits and "_", at most QV_TS_DRVNAMEMAX; matched without
  // regard to case). `path` null: the driver is lib/<name in lower case>.so next to the kernel module; else
  // the module at `path` (the caller's, never a connection text's). Naming a listed driver again moves it
  // to the new place for the next connect (null: back to lib/). QV_E_INVALID for a bad name.
  qv_rc_t (*allow)(qv_ext_t *dm, const char *name, const char *path);
};
constexpr size_t QV_TS_DRVNAMEMAX = 32;

// --- Drivers. ----------------------------------------------------------------------------------------------
// A driver is a module loaded by "qvedcm" on the first connect that names it. It exports the two entries
// below (C names). The manager's services it is given at load:
struct qv_tsdrv_svc {
  // A new handle of `kind` (a driver kind: 32, 33) under `parent`, answering `primary[0..count)` and, for
  // what that leaves empty, the manager's methods of the plain kind (diagnostics, attributes, free). It goes
  // with its parent. `release` (null: none) is called with `data` when the manager frees the handle, by its
  // free method or with its parent. QV_E_NOMEM.
  qv_rc_t (*hdlcreate)(qv_tshdl_t *parent, int32_t kind, int32_t count, const qv_tsent_t *primary, void *data,
                       void (*release)(void *data), qv_tshdl_t **out);
  // Adds a diagnostic record to a handle (SQLSTATE of 5 characters).
  void (*diag)(qv_tshdl_t *h, const char16_t *state, int32_t native, const char16_t *text, size_t units);
  // The server's method vector taken by "qveobjs" (null before), its slot count in *count.
  void *const *(*methods)(int32_t *count);
  // Clears a handle's diagnostic records: each method of a driver starts with it, so that a handle's
  // records are those of its last call, as with the manager's own methods.
  void (*diagclear)(qv_tshdl_t *h);
};
// "qvtsdrvload": called once, when the module is loaded; anything but 0 refuses the driver.
typedef qv_rc_t (*qv_tsdrvload_fn)(const qv_tsdrv_svc *svc);
// "qvtsdrvconnect": connects the connection handle `conn` by the connection text; the driver points the
// handle's primary table at its own (kind 32) and may set its data; the manager's table stays the fallback.
typedef qv_rc_t (*qv_tsdrvconnect_fn)(qv_tshdl_t *conn, const char16_t *text, size_t units);

// --- "qvstring": string builders of 16-bit text. ----------------------------------------------------------
struct qv_strb_t;
struct qv_string_ops {
  // A new builder in the pool (null: the root's) holding text[0..units); QV_E_NOMEM.
  qv_rc_t (*create)(qv_ext_t *ext, qv_pool_t *pool, const char16_t *text, size_t units, qv_strb_t **out);
  qv_rc_t (*append)(qv_strb_t *sb, const char16_t *text, size_t units);
  qv_rc_t (*appendsb)(qv_strb_t *sb, const qv_strb_t *other);
  // The text so far (NUL-terminated) and its length in characters.
  const char16_t *(*text)(const qv_strb_t *sb, size_t *units);
  qv_rc_t (*release)(qv_strb_t *sb);
};

// --- "qveobjs": the object extension that keeps the server's method vector. ------------------------------
struct qv_eobjs_ops {
  // Takes the vector of `count` slots (the server's table-services operations); 0 when accepted.
  // QV_E_INVALID for a null vector or a count other than the one the drivers read. A null vector with count 0
  // withdraws the vector.
  qv_rc_t (*init)(qv_ext_t *ext, void *const *slots, int32_t count);
  // The vector taken by init (null before), for drivers; *count receives its slot count.
  void *const *(*methods)(qv_ext_t *ext, int32_t *count);
};
constexpr int32_t QV_TS_NSLOTS = 45;

inline const qv_edcm_ops *qvedcmops(const qv_ext_t *ext) { return static_cast<const qv_edcm_ops *>(ext->iface); }
inline const qv_string_ops *qvstringops(const qv_ext_t *ext) {
  return static_cast<const qv_string_ops *>(ext->iface);
}
inline const qv_eobjs_ops *qveobjsops(const qv_ext_t *ext) { return static_cast<const qv_eobjs_ops *>(ext->iface); }
