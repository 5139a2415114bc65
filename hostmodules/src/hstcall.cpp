// The host call stubs of the module protocol: each raises its vector's in-call flag in the kept host context
// and passes its arguments to the host's slot unchanged.
#include "mcnctx.h"
#include "mcutil.h"

namespace {

mcnctx_t *g_ctx = nullptr;
void *g_data = nullptr;

}  // namespace

mcnctx_t *mcnctx(void) { return g_ctx; }
void *mcndata(void) { return g_data; }

void mcnctxset(mcnctx_t *ctx, void *data) {
  g_ctx = ctx;
  g_data = data;
}

mcnfn_t hstslot(int32_t v, int32_t s) {
  g_ctx->incall[v] = 1;
  return g_ctx->vectors[v][s];
}

int32_t hstmsg(int32_t set, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int32_t r = hstcall<hstmsg_fn>(30, 70)(set, number, ap);
  va_end(ap);
  return r;
}

int32_t hstmsgfmt(char *buffer, int32_t size, int32_t set, int32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  int32_t r = hstcall<hstmsgfmt_fn>(30, 74)(buffer, size, set, number, ap);
  va_end(ap);
  return r;
}

int32_t hstmsgtext(int32_t set, int32_t number, const char **text, int32_t *length) {
  return hstcall<hstmsgtext_fn>(0, 95)(set, number, text, length);
}

int32_t hstmsgargs(int32_t count, ...) {
  va_list ap;
  va_start(ap, count);
  int32_t r = hstcall<hstmsgargs_fn>(0, 144)(count, ap);
  va_end(ap);
  return r;
}

int32_t hstmsgcode(void *none, int32_t code) { return hstcall<hstmsgcode_fn>(30, 130)(none, code); }

mcnpool_t *hstpool(void) { return hstcall<hstpool_fn>(30, 33)(); }

int32_t hstsetmacvar(void *handle, const char *name, int32_t namelen, const char *value, int32_t valuelen,
                     int32_t option, int32_t zero) {
  return hstcall<hstsetmacvar_fn>(40, 31)(handle, name, namelen, value, valuelen, option, zero);
}

void *hstanchorget(int32_t list) { return hstcall<hstanchorget_fn>(30, 159)(list); }
void hstanchorset(int32_t list, void *head) { hstcall<hstanchorset_fn>(30, 160)(list, head); }

void *hstscanopen(void *hostobj) { return hstcall<hstscanopen_fn>(31, 26)(hostobj); }
void hstscanclose(void *scope) { hstcall<hstscanclose_fn>(31, 27)(scope); }

void *mcnalloc(size_t size) { return mcalloc(g_ctx->pool, size, 6); }

void mcnfree(void *block) {
  if (block == nullptr) return;
  mcfree(hstpool(), block);
}
