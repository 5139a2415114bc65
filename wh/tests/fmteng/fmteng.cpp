// A test engine module serving format library catalogs from entry files: the domain given at assignment
// names a folder under $VORN_FMTENG_DIR, the catalog a folder under it, and entry NAME of type TYPE is the
// file "NAME.TYPE" (both trimmed) holding records as a 4-byte little-endian length and the record's bytes.
// The loaded module's state (assignments, options, opens, a forced oversized read) is reached through its
// export "fmteng_state".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fmteng.h"
#include "hpdevec.h"
#include "optlex.h"
#include "xhlib.h"

namespace {

fmteng_state g_state;
hpde_vector_t g_vector;
char g_anchor[16] = "FMTENGANCHOR";
std::string g_domain[16];  // the domain of each assignment, by the handle's digit

struct Cat {
  std::string folder;
};
struct Entry {
  FILE *f;
};

std::string trimmed(const char *p, size_t n) {
  std::string s(p, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

hs_rc_t e_assign(void *, char *libref, const char *, void **data, int32_t *length, void *, int32_t *, void **,
                 int64_t *, int32_t *, int64_t *, int32_t *) {
  int slot = g_state.assigns++ % 16;
  g_domain[slot] = std::string(static_cast<const char *>(*data), static_cast<size_t>(*length > 0 ? *length : 0));
  const char handle[8] = {'F', 'M', 'T', 'L', 'I', 'B', static_cast<char>('0' + slot / 10),
                           static_cast<char>('0' + slot % 10)};
  std::memcpy(libref + 8, handle, 8);
  *data = nullptr;
  *length = 0;
  return 0;
}

hs_rc_t e_deassign(void *, const char *) { return 0; }

hs_rc_t e_libopt(void *, const char *, optlex_t *lex, int32_t *used, void **) {
  optlex_tok_t *tok = optlextok(lex, 1);
  std::string text = tok->text;
  optlex_tok_t *eq = optlexback(lex, tok);
  *used = 1;
  if (eq->kind == OPTLEX_PUNCT && eq->text[0] == '=') {
    optlex_tok_t *val = optlexback(lex, eq);
    text += "=";
    text += val->text;
    *used = 3;
  }
  if (g_state.nopts < 16) std::snprintf(g_state.opts[g_state.nopts++], 80, "%s", text.c_str());
  return 0;
}

hs_rc_t e_freeblk(void *) { return 0; }

hs_rc_t e_catopen(void *, const char *libref, const char *name32, int32_t, int16_t, void **catalog) {
  const char *root = std::getenv("VORN_FMTENG_DIR");
  if (root == nullptr) return static_cast<hs_rc_t>(0x80040011);
  int slot = (libref[14] - '0') * 10 + (libref[15] - '0');
  if (slot < 0 || slot >= 16) return static_cast<hs_rc_t>(0x80040011);
  g_state.catopens++;
  *catalog = new Cat{std::string(root) + "/" + g_domain[slot] + "/" + trimmed(name32, 32)};
  return 0;
}

hs_rc_t e_catclose(void *catalog, int32_t) {
  delete static_cast<Cat *>(catalog);
  g_state.catcloses++;
  return 0;
}

hs_rc_t e_entopen(void *catalog, const char *rec, int16_t, int32_t, void *, int32_t, void **entry) {
  auto *c = static_cast<Cat *>(catalog);
  std::string type = trimmed(rec, 8), name = trimmed(rec + 8, 32);
  std::snprintf(g_state.last_entry, sizeof g_state.last_entry, "%s.%s", name.c_str(), type.c_str());
  FILE *f = std::fopen((c->folder + "/" + name + "." + type).c_str(), "rb");
  if (f == nullptr) return static_cast<hs_rc_t>(0x80040011);
  g_state.entopens++;
  *entry = new Entry{f};
  return 0;
}

hs_rc_t e_entclose(void *entry, int32_t) {
  auto *e = static_cast<Entry *>(entry);
  std::fclose(e->f);
  delete e;
  g_state.entcloses++;
  return 0;
}

hs_rc_t e_rdrec(void *entry, void *buffer, int32_t *length, int16_t *value) {
  auto *e = static_cast<Entry *>(entry);
  const int32_t room = *length;
  unsigned char lb[4];
  if (std::fread(lb, 1, 4, e->f) != 4) return 65537;
  uint32_t n = lb[0] | lb[1] << 8 | lb[2] << 16 | static_cast<uint32_t>(lb[3]) << 24;
  if (g_state.oversize) {
    // A misbehaving server: it claims more than the room it was told of (and writes nothing).
    *length = room + 1;
    return 0;
  }
  if (room > 0 && n > static_cast<uint32_t>(room)) return static_cast<hs_rc_t>(0x80040012);
  std::vector<unsigned char> b(n);
  if (n > 0 && std::fread(b.data(), 1, n, e->f) != n) return static_cast<hs_rc_t>(0x80040012);
  std::memcpy(buffer, b.data(), n);
  *length = static_cast<int32_t>(n);
  *value = 0;
  return 0;
}

template <typename F>
void put(int slot, F fn) {
  g_vector.slot[slot] = reinterpret_cast<hpde_fn_t>(fn);
}

}  // namespace

extern "C" fmteng_state *fmteng_state_get(void) { return &g_state; }

extern "C" hs_rc_t vorneng(int32_t, xh_engblk_t *block) {
  put(HPDE_ASSIGN, e_assign);
  put(HPDE_DEASSIGN, e_deassign);
  put(HPDE_LIBOPT, e_libopt);
  put(HPDE_FREEBLK, e_freeblk);
  put(HPDE_CATOPEN, e_catopen);
  put(HPDE_CATCLOSE, e_catclose);
  put(HPDE_CATENTOPEN, e_entopen);
  put(HPDE_CATENTCLOSE, e_entclose);
  put(HPDE_CATRDREC, e_rdrec);
  block->vector = &g_vector;
  block->caps = g_state.caps;
  block->anchor = g_anchor;
  *block->result = 0;
  return 0;
}
