// The procedure's listings of what the engine's operator requests return: one ACL entry, one libref of the
// connected user; the generic-name marker of LIST ACL and the sending of the ACL user.
#include <cstdarg>
#include <cstring>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

using print_fn = int32_t (*)(const char *format, va_list args);
using newpage_fn = void (*)(void);
using skip_fn = void (*)(int32_t lines);
using outctl_fn = void (*)(int32_t mode);
using sousr_fn = int32_t (*)(void *oper, char *user8, const char *qual32);

void outctl(int32_t mode) { hstcall<outctl_fn>(30, 108)(mode); }
void newpage() { hstcall<newpage_fn>(30, 105)(); }

int32_t print(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int32_t r = hstcall<print_fn>(30, 77)(format, ap);
  va_end(ap);
  return r;
}

const char *yn(uint32_t flags, uint32_t bit) { return (flags & bit) != 0 ? "Y" : "N"; }

// "(R,W,A,C)" as Y or N for read, write, alter and control.
void accesstext(uint32_t flags, char out[10]) {
  const uint32_t bits[4] = {0x1, 0x2, 0x4, 0x40};
  out[0] = '(';
  for (int i = 0; i < 4; ++i) {
    out[1 + i * 2] = (flags & bits[i]) != 0 ? 'Y' : 'N';
    out[2 + i * 2] = i < 3 ? ',' : ')';
  }
  out[9] = '\0';
}

}  // namespace

void vrnoaclprt(vrno_state_t *state, hpxacllst_t *entry) {
  mcnctx_t *ctx = mcnctx();
  outctl(-2);
  newpage();
  if (entry->name2[0] != ' ')
    print("ACL Info for %32b.%8b.%32b", entry->name, entry->type, entry->name2);
  else
    print("ACL Info for %32b.%8b", entry->name, entry->type);
  hstcall<skip_fn>(30, 314)(1);
  print("Owner = %8b", entry->owner);
  print("Group = %8b", entry->group);
  const auto rights = static_cast<uint32_t>(entry->rights);
  const auto grights = static_cast<uint32_t>(entry->grights);
  if ((rights & 0x10000) != 0) print("Persists= Yes ");
  print("Default Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", yn(rights, 0x1), yn(rights, 0x2), yn(rights, 0x4),
        yn(rights, 0x40));
  print("Group Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", yn(grights, 0x1), yn(grights, 0x2), yn(grights, 0x4),
        yn(grights, 0x40));
  int32_t swap;
  std::memcpy(&swap, state->conninfo, sizeof swap);
  for (int32_t i = 0; i < entry->nentries; ++i) {
    char *user = entry->entries + i * 12;
    if (swap != 0) mcstrrev(user + 8, 4);
    uint32_t f;
    std::memcpy(&f, user + 8, sizeof f);
    print("User = %8b, Access (R,W,A,C) = (%1b,%1b,%1b,%1b) ", user, yn(f, 0x1), yn(f, 0x2), yn(f, 0x4), yn(f, 0x40));
  }
  if (entry->entries != nullptr) mcfree(ctx->pool, entry->entries);
  mcfree(ctx->pool, entry);
  outctl(0);
}

int32_t vrnolibprt(const hpxconopen_t *rec) {
  if (rec->count == 0) {
    hstmsg(611, 221);
    return 1;
  }
  outctl(-2);
  if (rec->pos == 1) newpage();
  if (rec->pos != 0) {
    char path[257];
    std::memcpy(path, rec->path, rec->pathlen);
    path[rec->pathlen] = '\0';
    char access[10];
    accesstext(static_cast<uint32_t>(rec->access), access);
    print("Libref(%8b):Pathname assigned=%s", rec->key, path);
    print("Libref(%8b):Acl Owner=%8b", rec->key, rec->name);
    print("Libref(%8b):ACL Defaults(R,W,A,C)=%s", rec->key, access);
  }
  outctl(0);
  return rec->pos == rec->count ? 1 : 0;
}

int32_t vrnogeneric(char name[32]) {
  if (name[0] == '_') return 0;
  if (mcmemidx(name, 32, '*') >= 0) return 0;
  const int64_t b = mcmemidx(name, 32, ' ');
  if (b >= 0) {
    name[b] = '*';
    return 0;
  }
  hstmsg(611, 279);
  return 1;
}

int32_t vrnoaclset(vrno_state_t *state) {
  static const char kQual[33] = "                                ";
  return reinterpret_cast<sousr_fn>(state->engtab[194 - 192])(state->oper, state->acluser, kQual);
}
