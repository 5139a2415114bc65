// xmfreeobj: the release of an object compiled through the code generator (see xmfreeobj.h).
#include "xmfreeobj.h"

#include <cstdlib>

#include "hsqvg.h"

void xmfreeobj(void *object) {
  if (object == nullptr) return;
  auto *o = static_cast<hs_genobj_t *>(object);
  // The module goes before its instance: its routines may refer to the instance's registered names.
  if (o->mod != nullptr) hsqvgmodfree(o->mod);
  if (o->gen != nullptr) hsqvgfree(o->gen);
  std::free(o->table);
  std::free(o);
}
