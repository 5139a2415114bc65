// The host call stubs of the member, catalog and operator requests: each raises its vector's in-call flag
// through hstcall and passes its arguments to the host's slot unchanged.
#include "hstserv.h"

// The pool is looked up from the current context on each call, so a block passed in must have come
// from that same pool. Callers such as hpxxgrow keep their old pointer until the result tests
// non-null.
void *hstrealloc(void *block, size_t size) {
  return hstcall<hstrealloc_fn>(30, 34)(mcnctx()->pool, block, -1, size, 4);
}

// The host slot takes a va_list, so the variable arguments are gathered here. va_end has to follow
// the host call, because the host reads the values through ap.
int32_t hstprint(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<hstprint_fn>(30, 0)(format, ap);
  va_end(ap);
  return r;
}

int32_t hstbfmt(char *buffer, int32_t size, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<hstbfmt_fn>(30, 79)(buffer, size, format, ap);
  va_end(ap);
  return r;
}

int32_t hstnum32(const char *text, int32_t length, int32_t *used, int32_t *value) {
  return hstcall<hstnum_fn>(0, 0)(text, length, 0, used, value);
}

// Shares its function type with hstnum32, where value is a void pointer, so the compiler cannot
// check the width. The slot number alone decides it: slot 0 goes with an int32_t target, slot 338
// with an int64_t one.
int32_t hstnum64(const char *text, int32_t length, int32_t *used, int64_t *value) {
  return hstcall<hstnum_fn>(0, 338)(text, length, 0, used, value);
}

void hstupcase(char *text, int32_t length) { hstcall<hstupcase_fn>(0, 331)(text, length); }

double hstnow(void) { return hstcall<hstnow_fn>(155, 0)(); }

void hstdateval(void *area, int32_t size) { hstcall<hstdateval_fn>(2, 0)(area, size); }

int32_t hstsysopt(const char *name, char *buffer, int32_t size, int32_t *length) {
  return hstcall<hstsysopt_fn>(30, 41)(name, buffer, size, length);
}

int32_t hstkeychk(const char *key64) { return hstcall<hstkeychk_fn>(30, 180)(0, 1, 95, key64); }

void *hstinformat(const char *name, int32_t namelen, int32_t width) {
  return hstcall<hstinfmt_fn>(30, 27)(name, namelen, width);
}

int32_t hstinput(void *informat, const char *text, int32_t length, double *value) {
  return hstcall<hstinput_fn>(30, 6)(informat, text, length, value);
}

// Nothing in the returned pointer's type tells a format from an informat. The caller must keep
// them apart and give this one to hstfmtput, not hstinput.
void *hstformat(const char *name, int32_t namelen, int32_t width) {
  return hstcall<hstinfmt_fn>(30, 27)(name, namelen, width);
}

int32_t hstfmtput(void *format, double value, int32_t width, int32_t decimals, char *out, int32_t size) {
  return hstcall<hstfmtput_fn>(30, 8)(format, value, width, decimals, out, size);
}

double hstgendate(double value) { return hstcall<hstgendate_fn>(30, 181)(value); }

int32_t hstcatopen(const char *name, int32_t namelen, const char *type8, void **entry) {
  return hstcall<hstcatopen_fn>(39, 0)(name, namelen, type8, entry);
}

int32_t hstcatread(void *entry, void *buffer, int32_t size, int16_t *kind) {
  return hstcall<hstcatread_fn>(39, 113)(entry, buffer, size, kind);
}

int32_t hstcatclose(void *entry) { return hstcall<hstcatclose_fn>(39, 111)(entry); }

void *hstrangetext(const char *text, int32_t length) { return hstcall<hstrangetext_fn>(37, 10)(text, length); }

hstrangepiece_t *hstrangepieces(void *handle) {
  return hstcall<hstrangepieces_fn>(37, 0)(handle, mcnctx()->pool);
}

// The slot's own return value is dropped. name starts as null, so a call that stores nothing gives
// the caller null and not an indeterminate pointer.
const char *hstprocname(void) {
  const char *name = nullptr;
  hstcall<hstprocname_fn>(0, 173)(1, &name);
  return name;
}
