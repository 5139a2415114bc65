// The member and virtual-file table (see xxvft.h): the least the portable layer's start needs until the
// virtual-file layer is built on it.
#include "xxvft.h"

#include <cstdlib>
#include <cstring>

xx_table_t *xxinit(void) {
  auto *t = static_cast<xx_table_t *>(std::calloc(1, sizeof(xx_table_t)));
  if (t == nullptr) return nullptr;
  std::memcpy(t->tag, "XXTB", 4);
  if (hsmutexinit(&t->lock, nullptr, "xx table") != 0) {
    std::free(t);
    return nullptr;
  }
  return t;
}

void xxfree(xx_table_t *table) {
  if (table == nullptr) return;
  hslockdel(&table->lock);
  std::free(table);
}
