// Code generator of host services: hsqvginit loads the kernel's code generator extension into the thread
// kernel record, and the hsqvg* routines reach it for every layer that generates code (row transcoders, the
// SQL layers): instances, external routines, emitted lines, compiled modules.
#include "hsqvg.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

#include "hsglobal.h"
#include "qvgen.h"

namespace {

// Gives the layers that generate code one way to the kernel's code generator, whose extension
// object hsqvginit stores in the thread kernel record. Each hsqvg* routine fetches that object and
// its operation vector here and passes the call on. An instance from hsqvgnew collects symbols,
// structures and lines, hsqvgcompile turns them into a module, and hsqvglookup finds routines in
// it. Before hsqvginit has succeeded this returns null and leaves *ext unset, so callers test the
// vector first.
const qv_gen_ops *genops(qv_ext_t **ext) {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr || g->thrkern->codegen == nullptr) return nullptr;
  *ext = static_cast<qv_ext_t *>(g->thrkern->codegen);
  return static_cast<const qv_gen_ops *>((*ext)->iface);
}

}  // namespace

// A repeated call finds codegen set and returns 0 without loading again; a failed load leaves it
// null, so a later call tries anew.
hs_rc_t hsqvginit(void) {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr) return HS_RC_NOOBJECT;
  hs_thrkern_t *k = g->thrkern;
  if (k->codegen != nullptr) return 0;
  qv_ext_t *ext = nullptr;
  qv_rc_t rc = k->root->ops->extload(k->root, "qvgen", 5, k->defpool, &ext);
  if (rc != QV_OK) return rc;
  k->codegen = ext;
  return 0;
}

hs_rc_t hsqvgnew(qv_gen_t **out) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  if (out == nullptr) return HS_RC_NOOBJECT;
  *out = nullptr;
  // *out is already null here, so this failure leaves the caller no stale pointer.
  if (ops == nullptr) return HS_RC_NOOBJECT;
  return ops->create(ext, out);
}

hs_rc_t hsqvgsym(qv_gen_t *gen, const char *name, void *address) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  return ops == nullptr ? HS_RC_NOOBJECT : ops->addsym(gen, name, address);
}

hs_rc_t hsqvgdecl(qv_gen_t *gen, const hs_qvgstruct_t *structs, int count) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  if (ops == nullptr || ops->size < sizeof(qv_gen_ops)) return HS_RC_NOOBJECT;
  if (count < 0 || (structs == nullptr && count != 0)) return HS_RC_NOOBJECT;
  // Sized up front, as out[i] keeps a pointer into members[i]. Both vectors end with this call, so
  // the pointers hold only while declare runs.
  std::vector<std::vector<qv_gen_member>> members(static_cast<size_t>(count));
  std::vector<qv_gen_struct> out(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const hs_qvgstruct_t &st = structs[i];
    // A null member list counts as empty whatever st.count says.
    for (int m = 0; m < st.count && st.members != nullptr; ++m)
      members[i].push_back({st.members[m].name, st.members[m].size, st.members[m].offset, st.members[m].pattern});
    out[i] = {st.name, st.size, members[i].data(), static_cast<int>(members[i].size())};
  }
  return ops->declare(gen, out.data(), count);
}

hs_rc_t hsqvgemit(qv_gen_t *gen, const char *line) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  return ops == nullptr ? HS_RC_NOOBJECT : ops->emit(gen, line);
}

hs_rc_t hsqvgemitf(qv_gen_t *gen, const char *format, ...) {
  char small[256];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(small, sizeof small, format, ap);
  va_end(ap);
  if (n < 0) return HS_RC_NOOBJECT;
  // n leaves out the closing null: 255 characters still fit in small, while 256 need the 257-byte
  // buffer below.
  if (static_cast<size_t>(n) < sizeof small) return hsqvgemit(gen, small);
  std::vector<char> big(static_cast<size_t>(n) + 1);
  // The first vsnprintf used up ap, so the second pass has to start it again.
  va_start(ap, format);
  std::vsnprintf(big.data(), big.size(), format, ap);
  va_end(ap);
  return hsqvgemit(gen, big.data());
}

hs_rc_t hsqvgcompile(qv_gen_t *gen, const char *entry, qv_genmod_t **out) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  return ops == nullptr ? HS_RC_NOOBJECT : ops->compile(gen, entry, out);
}

void *hsqvglookup(qv_genmod_t *mod, const char *name) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  return ops == nullptr ? nullptr : ops->lookup(mod, name);
}

void hsqvgmodfree(qv_genmod_t *mod) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  if (ops != nullptr && mod != nullptr) ops->modfree(mod);
}

void hsqvgfree(qv_gen_t *gen) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  if (ops != nullptr && gen != nullptr) ops->destroy(gen);
}

const char *hsqvgtext(qv_gen_t *gen, size_t *length) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  // The empty text with length 0 spares callers a null test.
  if (ops == nullptr || gen == nullptr) {
    if (length != nullptr) *length = 0;
    return "";
  }
  return ops->text(gen, length);
}

const char *hsqvgerror(qv_gen_t *gen) {
  qv_ext_t *ext;
  const qv_gen_ops *ops = genops(&ext);
  return ops == nullptr || gen == nullptr ? "" : ops->error(gen);
}
