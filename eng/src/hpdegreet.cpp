// The greeting of a data server and the level ladder, the process's user name and the byte order of a
// server platform: the parts of the server connection that need no run-time kernel, shared with the host
// engine module.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "hpdereq.h"
#include "hpdeversion.h"

void hpdeusername(char *out, int32_t cap) {
  out[0] = '\0';
  char buf[1024];
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr && res->pw_name != nullptr)
    std::snprintf(out, static_cast<size_t>(cap), "%s", res->pw_name);
}

void hpdegreeting(const unsigned char raw[60], hpde_greeting_t *g) {
  std::memcpy(g->version, raw, 8);
  std::memcpy(g->platform, raw + 8, 8);
  g->maint = hpdeget32(raw + 32);
  g->hotfix = hpdeget32(raw + 36);
  g->level = hpdeget32(raw + 40);
  g->pid = hpdeget32(raw + 44);
}

int32_t hpdelevel(const hpde_greeting_t *g) {
  if (g->level == 0) {
    if (std::memcmp(g->version, "4.50", 4) == 0) return 13;
    if (std::memcmp(g->version, "4.40", 4) == 0 && g->maint >= 2) return 12;
    return -1;
  }
  if (g->level > HPDE_LEVEL || g->level == -1) return -1;
  return g->level;
}

bool hpdelittle(const char *platform8) {
  static const char *const little[] = {"NT      ", "LNX     ", "ALPHAVMS", "ALPHAOSF", "SOL-x64 ", "LAX     ",
                                       "LIX     "};
  if (platform8 == nullptr) return false;
  for (const char *p : little) {
    if (std::memcmp(platform8, p, 8) == 0) return true;
  }
  return false;
}
