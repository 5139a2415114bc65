// A library the tests preload into a data server child to kill it in the middle of a member delete: with
// VORNKILLUNLINK set to a word, the first removal of a file whose path holds that word (without regard to
// case) and no "lock" (the member lock files come and go with every open) ends the process with SIGKILL
// before the file goes. With VORNKILLRENAME set to a word, the first rename of a file whose old path holds
// it (and no "lock") ends the process the same way before the file moves.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void maybe_kill(const char *path, const char *var = "VORNKILLUNLINK") {
  const char *word = std::getenv(var);
  if (word == nullptr || *word == '\0' || path == nullptr) return;
  if (strcasestr(path, word) == nullptr || strcasestr(path, "lock") != nullptr) return;
  dprintf(2, "unlinkkill: killed at the %s of %s\n", std::strcmp(var, "VORNKILLUNLINK") == 0 ? "removal" : "rename",
          path);
  kill(getpid(), SIGKILL);
}

template <typename F>
F next(const char *name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {
int unlink(const char *path) {
  maybe_kill(path);
  return next<int (*)(const char *)>("unlink")(path);
}
int unlinkat(int dirfd, const char *path, int flags) {
  maybe_kill(path);
  return next<int (*)(int, const char *, int)>("unlinkat")(dirfd, path, flags);
}
int remove(const char *path) {
  maybe_kill(path);
  return next<int (*)(const char *)>("remove")(path);
}
int rename(const char *from, const char *to) {
  maybe_kill(from, "VORNKILLRENAME");
  return next<int (*)(const char *, const char *)>("rename")(from, to);
}
int renameat(int fromdir, const char *from, int todir, const char *to) {
  maybe_kill(from, "VORNKILLRENAME");
  return next<int (*)(int, const char *, int, const char *)>("renameat")(fromdir, from, todir, to);
}
int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) {
  maybe_kill(from, "VORNKILLRENAME");
  return next<int (*)(int, const char *, int, const char *, unsigned int)>("renameat2")(fromdir, from, todir, to,
                                                                                         flags);
}
}
