// Extension "qvgen": the kernel's C code generator on the in-process compiler library (libtcc). Text is
// compiled straight into memory; the external routines an instance registered are its only outside names,
// besides memcpy and memset, which the compiler itself may call. The compiler keeps global state, so one
// compile runs at a time.
#include "qvgen.h"

#include <libtcc.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "qvmkint.h"

struct qv_gen_t {
  std::vector<std::pair<std::string, void *>> syms;
  std::string text;
  std::string decls;  // declared structures, ahead of the text
  std::string error;
};

struct qv_genmod_t {
  TCCState *state;
};

namespace {

std::mutex g_tcc;

// What the emitted text may assume without saying it: the fixed-width integer names and the compiler
// built-in for copies.
const char kPrelude[] =
    "typedef signed char int8_t; typedef short int16_t; typedef int int32_t; typedef long long int64_t;\n"
    "typedef unsigned char uint8_t; typedef unsigned short uint16_t; typedef unsigned int uint32_t;\n"
    "typedef unsigned long long uint64_t;\n"
    "void *memcpy(void *, const void *, unsigned long);\n"
    "void *memset(void *, int, unsigned long);\n"
    // Copies of the lengths a column takes most often become plain loads and stores (the compiler drops the
    // branches a constant length does not take); other lengths and every fill call the library. A constant
    // address (a caller buffer written into the text) adds a zero the compiler cannot fold: it encodes a load
    // or store at a constant 64-bit address with a 32-bit displacement. Other addresses (record bases and
    // offsets) go as they are, without a load of that zero in every copy.
    "static long __qvz;\n"
    "#define __qvzof(a) (__builtin_constant_p(a) ? __qvz : 0)\n"
    "#define __qvcp(d, s, T) "
    "((void)(*(T *)((char *)(d) + __qvzof(d)) = *(const T *)((const char *)(s) + __qvzof(s))))\n"
    "#define __builtin_memcpy(d, s, n) ((n) == 8 ? __qvcp(d, s, uint64_t) : (n) == 4 ? __qvcp(d, s, uint32_t) : "
    "(n) == 16 ? (__qvcp(d, s, uint64_t), __qvcp((char *)(d) + 8, (const char *)(s) + 8, uint64_t)) : "
    "(n) == 12 ? (__qvcp(d, s, uint64_t), __qvcp((char *)(d) + 8, (const char *)(s) + 8, uint32_t)) : "
    "(n) == 2 ? __qvcp(d, s, uint16_t) : (n) == 1 ? __qvcp(d, s, uint8_t) : (void)memcpy((d), (s), (n)))\n"
    "#define __builtin_memset memset\n"
    // A missing value: a double whose top 16 bits are all ones (a NaN the arithmetic never makes).
    "static int __qvzmiss(double d) { union { double d; unsigned long long u; } x; x.d = d; "
    "return (x.u >> 48) == 0xffffULL; }\n"
    "#define ZMISS(d) __qvzmiss(d)\n";

qv_rc_t create(qv_ext_t *, qv_gen_t **out) {
  if (out == nullptr) return QV_E_INVALID;
  *out = new (std::nothrow) qv_gen_t;
  return *out != nullptr ? QV_OK : QV_E_NOMEM;
}

qv_rc_t addsym(qv_gen_t *gen, const char *name, void *address) {
  if (gen == nullptr || name == nullptr || *name == '\0') return QV_E_INVALID;
  try {
    gen->syms.emplace_back(name, address);
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return QV_OK;
}

qv_rc_t emit(qv_gen_t *gen, const char *line) {
  if (gen == nullptr || line == nullptr) return QV_E_INVALID;
  try {
    gen->text += line;
    if (gen->text.empty() || gen->text.back() != '\n') gen->text += '\n';
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return QV_OK;
}

void keeperr(void *opaque, const char *msg) {
  auto *gen = static_cast<qv_gen_t *>(opaque);
  if (gen->error.empty() && msg != nullptr) gen->error = msg;
}

qv_rc_t compile(qv_gen_t *gen, const char *entry, qv_genmod_t **out) {
  if (gen == nullptr || entry == nullptr || out == nullptr) return QV_E_INVALID;
  *out = nullptr;
  gen->error.clear();
  auto *mod = new (std::nothrow) qv_genmod_t{nullptr};
  if (mod == nullptr) return QV_E_NOMEM;
  std::lock_guard<std::mutex> hold(g_tcc);
  TCCState *s = tcc_new();
  if (s == nullptr) {
    delete mod;
    return QV_E_NOMEM;
  }
  tcc_set_error_func(s, gen, keeperr);
  tcc_set_options(s, "-nostdlib -nostdinc");
  tcc_set_output_type(s, TCC_OUTPUT_MEMORY);
  tcc_add_symbol(s, "memcpy", reinterpret_cast<void *>(&memcpy));
  tcc_add_symbol(s, "memset", reinterpret_cast<void *>(&memset));
  for (const auto &sym : gen->syms) tcc_add_symbol(s, sym.first.c_str(), sym.second);
  std::string all = kPrelude + gen->decls + "#line 1\n" + gen->text;
  bool ok = tcc_compile_string(s, all.c_str()) == 0 && tcc_relocate(s, TCC_RELOCATE_AUTO) >= 0 &&
            tcc_get_symbol(s, entry) != nullptr;
  if (!ok) {
    if (gen->error.empty()) gen->error = std::string("no routine ") + entry;
    tcc_delete(s);
    delete mod;
    return QV_E_FAILED;
  }
  mod->state = s;
  *out = mod;
  return QV_OK;
}

void *lookup(qv_genmod_t *mod, const char *name) {
  if (mod == nullptr || name == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(g_tcc);
  return tcc_get_symbol(mod->state, name);
}

qv_rc_t modfree(qv_genmod_t *mod) {
  if (mod == nullptr) return QV_E_INVALID;
  {
    std::lock_guard<std::mutex> hold(g_tcc);
    tcc_delete(mod->state);
  }
  delete mod;
  return QV_OK;
}

qv_rc_t destroy(qv_gen_t *gen) {
  if (gen == nullptr) return QV_E_INVALID;
  delete gen;
  return QV_OK;
}

const char *text(qv_gen_t *gen, size_t *length) {
  if (gen == nullptr) return nullptr;
  if (length != nullptr) *length = gen->text.size();
  return gen->text.c_str();
}

const char *error(qv_gen_t *gen) { return gen != nullptr ? gen->error.c_str() : ""; }

// Writes each structure with its members at their offsets (char arrays fill the gaps), then checks that the
// compiler places every member and sizes the whole as described: a failed check is a negative array size.
qv_rc_t declare(qv_gen_t *gen, const qv_gen_struct *structs, int count) {
  if (gen == nullptr || (structs == nullptr && count != 0) || count < 0) return QV_E_INVALID;
  std::string out;
  char buf[512];
  try {
    for (int i = 0; i < count; ++i) {
      const qv_gen_struct &st = structs[i];
      if (st.name == nullptr || *st.name == '\0' || (st.members == nullptr && st.count != 0)) return QV_E_INVALID;
      std::snprintf(buf, sizeof buf, "typedef struct %s\n{\n", st.name);
      out += buf;
      size_t at = 0;
      for (int m = 0; m < st.count; ++m) {
        const qv_gen_member &mb = st.members[m];
        if (mb.name == nullptr || mb.pattern == nullptr || mb.offset < at || mb.offset + mb.size > st.size)
          return QV_E_INVALID;
        if (mb.offset > at) {
          std::snprintf(buf, sizeof buf, "   char __qvpad%d[ %zu ];\n", m, mb.offset - at);
          out += buf;
        }
        out += "   ";
        std::snprintf(buf, sizeof buf, mb.pattern, mb.name);
        out += buf;
        out += ";\n";
        at = mb.offset + mb.size;
      }
      if (st.size > at) {
        std::snprintf(buf, sizeof buf, "   char __qvpadend[ %zu ];\n", st.size - at);
        out += buf;
      }
      std::snprintf(buf, sizeof buf, "} %s;\n", st.name);
      out += buf;
      std::snprintf(buf, sizeof buf, "typedef char __qvsz_%s[ sizeof( struct %s ) == %zu ? 1 : -1 ];\n", st.name,
                    st.name, st.size);
      out += buf;
      for (int m = 0; m < st.count; ++m) {
        std::snprintf(buf, sizeof buf,
                      "typedef char __qvof_%s_%s[ (unsigned long)&((struct %s *)0)->%s == %zu ? 1 : -1 ];\n",
                      st.name, st.members[m].name, st.name, st.members[m].name, st.members[m].offset);
        out += buf;
      }
    }
    gen->decls += out;
  } catch (const std::bad_alloc &) {
    return QV_E_NOMEM;
  }
  return QV_OK;
}

const qv_gen_ops genops = {sizeof(qv_gen_ops), create, addsym, emit, compile, lookup, modfree, destroy, text, error, declare};

qv_rc_t make(qvroot *root, qv_pool_t *, qv_ext_t **out) { return qvextplain(root, "qvgen", &genops, out); }

}  // namespace

QV_EXTENSION("qvgen", make);
