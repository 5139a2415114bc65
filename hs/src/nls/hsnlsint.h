// Inner records of the language services, shared by hsnlsinit, hsnlslib and hsnlsloc only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hsnls.h"
#include "hsthread.h"

struct hs_nlsent_t;

// The process's language-services state (one per process, null before hsnlsinit and after hsnlsterm).
struct hs_nlsstate_t {
  void *module;             // a module handle, closed at termination (nothing sets it)
  hs_holder_t lock;         // guards the entry list and every reference count
  int32_t count;            // entries in the list
  hs_nlsent_t *next;        // the circular entry list, with the state as its head
  hs_nlsent_t *prev;
  qv_ext_t *service;        // the kernel's language service "qvnls"
  int32_t sortseq;          // when non-zero, locale-kind entries also read a sort-sequence file
  qv_nlsconv_t *pipe28;     // encoding 28 to kernel characters
};

// Kinds of entries.
enum hs_nlskind_t : uint8_t { HS_NLS_PLAIN, HS_NLS_LOCALE, HS_NLS_MULTI, HS_NLS_OTHER };

constexpr uint8_t HS_NLSENT_KEEP = 0x01;  // termination only unlinks the entry

// One encoding entry. Its first two fields line up with those of hs_nlsstate_t's list head.
struct hs_nlsent_t {
  hs_nlsent_t *next;
  hs_nlsent_t *prev;
  hs_nlsstate_t *state;
  int32_t refcount;
  uint8_t flags;
  uint8_t kind;
  hs_holder_t lock;  // guards the lazy making of the string-manipulation object
  hs_nlsenc_t handle;
  uint8_t sortseq[256];
  uint8_t upper[256];
  uint8_t lower[256];
  char name[1];  // the locale name and its NUL; the allocation extends it
};

// The list head of the state seen as an entry: only its next and prev fields may be touched.
inline hs_nlsent_t *hsnlshead(hs_nlsstate_t *st) {
  static_assert(offsetof(hs_nlsstate_t, prev) - offsetof(hs_nlsstate_t, next) ==
                offsetof(hs_nlsent_t, prev) - offsetof(hs_nlsent_t, next));
  return reinterpret_cast<hs_nlsent_t *>(reinterpret_cast<char *>(&st->next) - offsetof(hs_nlsent_t, next));
}

// The state of the process (kept in the host-services global record).
hs_nlsstate_t *hsnlsstate(void);

// The entry of a handle.
hs_nlsent_t *hsnlsentry(const hs_nlsenc_t *h);

// Reads the case file of a locale-kind entry (with the built-in tables as the fallback) or its sort-sequence
// file: 0 tables read, HS_RC_NLSNOFILE when no file (or built-in table) serves, else a failure.
hs_rc_t hsnlsloadcase(hs_nlsent_t *e);
hs_rc_t hsnlsloadsort(hs_nlsent_t *e);
