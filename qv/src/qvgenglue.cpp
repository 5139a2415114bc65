// The compiler library of the code generator is built for programs, not for shared modules: it reaches the
// C library's stdout, stderr and environ as if they lay in the program itself. This module gives it
// module-local copies of those three words, set from the C library's own when the module loads.
#include <dlfcn.h>

extern "C" {
void *stdout;
void *stderr;
void *environ;
}

namespace {
struct glue_t {
  glue_t() {
    void *const *p;
    if ((p = static_cast<void *const *>(dlsym(RTLD_DEFAULT, "stdout"))) != nullptr) stdout = *p;
    if ((p = static_cast<void *const *>(dlsym(RTLD_DEFAULT, "stderr"))) != nullptr) stderr = *p;
    if ((p = static_cast<void *const *>(dlsym(RTLD_DEFAULT, "environ"))) != nullptr) environ = *p;
  }
} glue;
}  // namespace
