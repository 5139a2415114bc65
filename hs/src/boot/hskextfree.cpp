// The release of the kernel extension object the host services keep for Hadoop file systems.
#include "hskextfree.h"

#include "hsglobal.h"
#include "qvkernel.h"

void hskextfree(void) {
  hs_global_t *g = hsglobal();
  if (g == nullptr || g->thrkern == nullptr || g->thrkern->hdfs == nullptr) return;
  // Pending kernel messages go to the log before the object that produced them goes.
  hskmsgdrain(1);
  auto *ext = static_cast<qv_ext_t *>(g->thrkern->hdfs);
  g->thrkern->hdfs = nullptr;
  if (ext->ops != nullptr && ext->ops->release != nullptr) (void)ext->ops->release(ext);
}
