// The host services the administration procedure's statements call, each through its vector and slot:
// procedure output and its control, log lines, engine statuses reported, boolean options, name splitting,
// parsed lists, upper-casing and numeric macro variables.
#include <cstdarg>

#include "mcnctx.h"
#include "vrnorec.h"

namespace {

using printv_fn = int32_t (*)(const char *format, va_list args);
using outctl_fn = void (*)(int32_t mode);
using newpage_fn = void (*)(void);
using skip_fn = void (*)(int32_t lines);
using optbool_fn = int32_t (*)(const char *name8, int32_t *error);
using namesplit_fn = int32_t (*)(int32_t kind, const char *name, int32_t len, const char *parts[2], int32_t lens[2],
                                 int32_t *count);
using listcount_fn = int32_t (*)(void *list);
using listitem_fn = int32_t (*)(void *list, int32_t i, const char **text, int32_t *len);
using upcase_fn = void (*)(char *text, int32_t length);
using setmacnum_fn = int32_t (*)(void *table, const char *name, int32_t namelen, double value);
using symtab_fn = void *(*)(void *session);

}  // namespace

// The slot takes a started va_list, not loose arguments, so the wrapper opens the list, keeps the
// result and ends the list before returning. The arguments must match the format; nothing here
// checks them.
int32_t vrnoprint(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<printv_fn>(30, 77)(format, ap);
  va_end(ap);
  return r;
}

// Same signature as vrnoprint's slot; only the slot number, 89 instead of 77, sends the line to
// the log.
int32_t vrnolog(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<printv_fn>(30, 89)(format, ap);
  va_end(ap);
  return r;
}

// vrnomain passes -2 before it reads the DEBUG option and 1 just before its first note.
void vrnooutctl(int32_t mode) { hstcall<outctl_fn>(30, 108)(mode); }
void vrnonewpage(void) { hstcall<newpage_fn>(30, 105)(); }
void vrnoskip(int32_t lines) { hstcall<skip_fn>(30, 314)(lines); }
void vrnorcmsg(int32_t status) { hstmsgcode(nullptr, status); }

// Folds two results into a strict 0 or 1: a nonzero error gives 0 whatever the value, so a failed
// lookup reads as off. Value 5 with error 0 gives 1; value 1 with error 3 gives 0.
int32_t vrnooptbool(const char *name8) {
  int32_t error = 0;
  const int32_t on = hstcall<optbool_fn>(30, 39)(name8, &error);
  return error == 0 && on != 0 ? 1 : 0;
}

// The kind is fixed at 3; parts and lens must each have room for two entries.
int32_t vrnonamesplit(const char *name, int32_t len, const char *parts[2], int32_t lens[2], int32_t *count) {
  return hstcall<namesplit_fn>(30, 182)(3, name, len, parts, lens, count);
}

// A null list counts as 0, so a loop bounded by this count never reaches vrnolistitem, which
// passes its list on unchecked.
int32_t vrnolistcount(void *list) { return list != nullptr ? hstcall<listcount_fn>(31, 242)(list) : 0; }

int32_t vrnolistitem(void *list, int32_t i, const char **text, int32_t *len) {
  return hstcall<listitem_fn>(31, 243)(list, i, text, len);
}

void vrnoupcase(char *text, int32_t length) { hstcall<upcase_fn>(0, 331)(text, length); }

// The symbol table is looked up from the current session on each call, so a host context must
// exist.
int32_t vrnosetmacnum(const char *name, int32_t namelen, double value) {
  void *symtab = hstcall<symtab_fn>(31, 277)(mcnctx()->session);
  return hstcall<setmacnum_fn>(40, 32)(symtab, name, namelen, value);
}

int32_t vrnoparseitem(void *item, int32_t number, char *buf, int32_t size, int32_t *len) {
  using parseitem_fn = int32_t (*)(void *item, int32_t number, char *buf, int32_t size, int32_t *len);
  return hstcall<parseitem_fn>(203, 50)(item, number, buf, size, len);
}

int32_t vrnorelitem(void *item) {
  using relitem_fn = int32_t (*)(void *item);
  return hstcall<relitem_fn>(203, 11)(item);
}
