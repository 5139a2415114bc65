// The dynamic cluster statements of the procedure: CLUSTER CREATE, ADD, UNDO, LIST, MODIFY, DESTROY, REMOVE,
// REPLACE and FIX, each one request of the bound engine's operator interface (slots 220 to 227). CLUSTER
// LIST prints its table through the host's output objects, writes the same rows to the OUT= data set and
// leaves the member names in the macro variable VORNLIST.
#include <cstdio>
#include <cstring>

#include "hpxcrtcl.h"
#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012, RC_BADSLOT = 999;
constexpr int32_t RC_NOMEM = static_cast<int32_t>(0x80000803), RC_LOCKED = static_cast<int32_t>(0x8001F835),
                  RC_NOOBJ = static_cast<int32_t>(0x80403809), RC_CREATEFAIL = static_cast<int32_t>(0x80000805);

using crtcl_fn = int32_t (*)(void *oper, const char *name32, int32_t count, const char *names, int32_t maxslot,
                             int32_t options);
using addcl_fn = int32_t (*)(void *oper, const char *name32, int32_t count, const char *names);
using undocl_fn = int32_t (*)(void *oper, const char *name32, char **text, int32_t *textlen);
using listcl_fn = int32_t (*)(void *oper, const char *name32, char **names, int32_t *count, int32_t *maxslot,
                              int32_t *state, int32_t verbose, int32_t *nvars, hpxclvar_t **vars, hpxclmm_t **mms);
using modcl_fn = int32_t (*)(void *oper, const char *name32, int32_t count, const char *names, int32_t selector);
using delcl_fn = int32_t (*)(void *oper, const char *name32, int32_t count, int32_t listlen, const char *list,
                             int32_t *textlen, char **text);
using repcl_fn = int32_t (*)(void *oper, const char *name32, int32_t pairs, int32_t oldlen, const char *oldlist,
                             int32_t newlen, const char *newlist, int32_t *textlen, char **text);
using fixmem_fn = int32_t (*)(void *oper, const char *name32, int32_t *textlen, char **text);
using exit_fn = void (*)(int32_t rc);
using outctx_fn = void *(*)(void *session);
using outtable_fn = mcnobject_t *(*)(void *context);
using textobj_fn = void *(*)(const char *text, int32_t length);

// A text the engine handed back from its result pool goes back there.
void freetext(char *text) {
  if (text != nullptr) mcfree(mcnctx()->pool2, text);
}

// A list operand's names: as one block of 32-character blank-padded names in statement order (nul: 0), or
// as names each ending with a zero byte (nul: 1). The block from the host allocator, null for an empty list
// or without memory; its length in *len.
char *namelist(const vrno_opnd_t *o, int32_t *count, int32_t nul, int32_t *len) {
  *count = o != nullptr ? vrnolistcount(o->list) : 0;
  *len = 0;
  if (*count <= 0) {
    *count = 0;
    return nullptr;
  }
  int64_t size = 0;
  for (int32_t i = 0; i < *count; ++i) {
    const char *t = nullptr;
    int32_t n = 0;
    vrnolistitem(o->list, i, &t, &n);
    size += nul != 0 ? (n > 32 ? 32 : n) + 1 : 32;
  }
  auto *block = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(size), 0x2004));
  if (block == nullptr) return nullptr;
  char *p = block;
  for (int32_t i = 0; i < *count; ++i) {
    const char *t = nullptr;
    int32_t n = 0;
    vrnolistitem(o->list, i, &t, &n);
    if (nul != 0) {
      const int32_t k = n > 32 ? 32 : n;
      std::memcpy(p, t, static_cast<size_t>(k));
      p[k] = '\0';
      p += k + 1;
    } else {
      mcpadcpy(t, n, p, 32);
      p += 32;
    }
  }
  *len = static_cast<int32_t>(size);
  return block;
}

// What a verbose listing handed back: the value blocks (main pool) and the two arrays (result pool).
void clvarfree(int32_t nvars, hpxclvar_t *vars, hpxclmm_t *mms) {
  mcnctx_t *ctx = mcnctx();
  if (mms != nullptr) {
    for (int32_t i = 0; i < nvars; ++i) {
      if (mms[i].block1 != nullptr) mcfree(ctx->pool, mms[i].block1);
      if (mms[i].block2 != nullptr) mcfree(ctx->pool, mms[i].block2);
    }
    mcfree(ctx->pool2, mms);
  }
  if (vars != nullptr) mcfree(ctx->pool2, vars);
}

void freeblock(char *block) {
  if (block != nullptr) mcfree(mcnctx()->pool, block);
}

bool yes(const vrno_opnd_t *o, const char *word) {
  return o != nullptr && mckwcmp(o->name, mcblen(o->name, 32), word, static_cast<int64_t>(std::strlen(word))) == 0;
}

int32_t create(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  int32_t count = 0, len = 0;
  const vrno_opnd_t *mem = vrnoopnd(stmt, VRNO_CLOP_MEM);
  if (mem == nullptr || vrnolistcount(mem->list) == 0) {
    hstmsg(611, 327, name);
    return 0;
  }
  int32_t maxslot = -1;
  if (const vrno_opnd_t *ms = vrnoopnd(stmt, VRNO_CLOP_MAXSLOT)) {
    maxslot = static_cast<int32_t>(ms->num);
    if (maxslot == 0 || maxslot < -1) {
      hstmsg(611, 328, maxslot);
      vrnoraise(st, RC_BADSLOT);
      return 0;
    }
    if (maxslot == -1) hstmsg(611, 415);
  } else {
    hstmsg(611, 416, name);
  }
  const int32_t options = (yes(vrnoopnd(stmt, VRNO_CLOP_UNIQUE), "NO") ? HPX_CL_NOUNIQUE : 0) |
                          (yes(vrnoopnd(stmt, VRNO_CLOP_DELETE), "YES") ? HPX_CL_DELETE : 0);
  char *names = namelist(mem, &count, 0, &len);
  if (names == nullptr) return RC_NOMEM;
  const int32_t rc = vrnoslot<crtcl_fn>(st, 220)(st->oper, name, count, names, maxslot, options);
  freeblock(names);
  if (rc == 0) {
    if ((options & HPX_CL_NOUNIQUE) != 0)
      hstmsg(611, 330, name, maxslot);
    else
      hstmsg(611, 329, name, maxslot);
  } else if (rc == 1) {
    vrnoraise(st, RC_ENGINE);
    hstmsg(611, 336, name);
  } else {
    vrnorcmsg(rc);
    if (rc == RC_CREATEFAIL) vrnoraise(st, RC_ENGINE);
  }
  return 0;
}

int32_t add(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  int32_t count = 0, len = 0;
  const vrno_opnd_t *mem = vrnoopnd(stmt, VRNO_CLOP_MEM);
  if (mem == nullptr || vrnolistcount(mem->list) == 0) {
    hstmsg(611, 331, name);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  char *names = namelist(mem, &count, 0, &len);
  if (names == nullptr) return RC_NOMEM;
  const int32_t rc = vrnoslot<addcl_fn>(st, 221)(st->oper, name, count, names);
  freeblock(names);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
  } else {
    hstmsg(611, 332, name);
  }
  return 0;
}

int32_t undo(vrno_state_t *st, const char *name) {
  char *text = nullptr;
  int32_t len = 0;
  int32_t rc = vrnoslot<undocl_fn>(st, 222)(st->oper, name, &text, &len);
  int32_t result = 0;
  if (rc == 0) {
    if (text != nullptr && len > 0)
      hstmsg(611, 366, len - 1, text);
    else
      hstmsg(611, 333, name);
  } else if (rc == RC_LOCKED) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    result = rc;
  } else {
    vrnorcmsg(rc);
    hstmsg(611, 342, name);
    vrnoraise(st, RC_ENGINE);
  }
  freetext(text);
  return result;
}

int32_t modify(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  int32_t count = 0, len = 0;
  const vrno_opnd_t *vars = vrnoopnd(stmt, VRNO_CLOP_MINMAX);
  if (vars == nullptr || vrnolistcount(vars->list) == 0) {
    hstmsg(611, 338, name);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  char *names = namelist(vars, &count, 0, &len);
  if (names == nullptr) return RC_NOMEM;
  const int32_t rc = vrnoslot<modcl_fn>(st, 224)(st->oper, name, count, names, 1);
  freeblock(names);
  if (rc == 0) {
    hstmsg(611, 339, name);
    return 0;
  }
  if (rc == 2) {
    hstmsg(611, 345, name);
    vrnoraise(st, 4);
    return 0;
  }
  if (rc == 1)
    hstmsg(611, 343, name);
  else
    vrnorcmsg(rc);
  hstmsg(611, 341, name);
  hstmsg(611, 345, name);
  vrnoraise(st, RC_ENGINE);
  return rc;
}

// DESTROY (no members) and REMOVE.
int32_t remove(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name, bool destroy) {
  int32_t count = 0, len = 0;
  char *list = destroy ? nullptr : namelist(vrnoopnd(stmt, VRNO_CLOP_MEM), &count, 1, &len);
  if (!destroy && list == nullptr && count > 0) return RC_NOMEM;
  char *text = nullptr;
  int32_t textlen = 0;
  const int32_t rc = vrnoslot<delcl_fn>(st, 225)(st->oper, name, count, len, list, &textlen, &text);
  freeblock(list);
  freetext(text);
  if (rc == 0) {
    hstmsg(611, count == 0 ? 408 : 409, name);
  } else if (rc == RC_NOOBJ) {
    hstmsg(611, count == 0 ? 410 : 411, name);
    vrnoraise(st, RC_ENGINE);
  } else {
    vrnorcmsg(rc);
    hstmsg(611, 412, name);
    vrnoraise(st, RC_ENGINE);
  }
  return 0;
}

// A returned text as a NUL-terminated copy for a "%s" insert (at most 1023 bytes).
void textcopy(const char *text, int32_t len, char out[1024]) {
  int32_t n = text != nullptr && len > 0 ? len : 0;
  if (n > 1023) n = 1023;
  if (n > 0) std::memcpy(out, text, static_cast<size_t>(n));
  out[n] = '\0';
}

int32_t replace(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  const vrno_opnd_t *oldm = vrnoopnd(stmt, VRNO_CLOP_OLD), *newm = vrnoopnd(stmt, VRNO_CLOP_NEW);
  const int32_t nold = oldm != nullptr ? vrnolistcount(oldm->list) : 0;
  const int32_t nnew = newm != nullptr ? vrnolistcount(newm->list) : 0;
  if (nold != nnew) {
    hstmsg(611, 440);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  int32_t c1 = 0, c2 = 0, l1 = 0, l2 = 0;
  char *olist = namelist(oldm, &c1, 1, &l1);
  char *nlist = namelist(newm, &c2, 1, &l2);
  if ((olist == nullptr && c1 > 0) || (nlist == nullptr && c2 > 0)) {
    freeblock(olist);
    freeblock(nlist);
    return RC_NOMEM;
  }
  char *text = nullptr;
  int32_t textlen = 0;
  const int32_t rc = vrnoslot<repcl_fn>(st, 226)(st->oper, name, c1, l1, olist, l2, nlist, &textlen, &text);
  freeblock(olist);
  freeblock(nlist);
  if (rc == 0) {
    freetext(text);
    hstmsg(611, 454, name);
    return 0;
  }
  if (text != nullptr) {
    char line[1024];
    textcopy(text, textlen, line);
    freetext(text);
    hstmsg(611, 442, line);
  } else {
    hstmsg(611, 441);
  }
  vrnoraise(st, RC_ENGINE);
  return rc;
}

int32_t fix(vrno_state_t *st, const vrno_stmt_t *stmt) {
  char member[32];
  const vrno_opnd_t *mem = vrnoopnd(stmt, VRNO_CLOP_MEM);
  const char *t = "";
  int32_t n = 0;
  if (mem != nullptr && vrnolistcount(mem->list) > 0) vrnolistitem(mem->list, 0, &t, &n);
  mcpadcpy(t, n, member, 32);
  char *text = nullptr;
  int32_t textlen = 0;
  const int32_t rc = vrnoslot<fixmem_fn>(st, 227)(st->oper, member, &textlen, &text);
  if (rc == 0) {
    freetext(text);
    hstmsg(611, 455);
    return 0;
  }
  if (text != nullptr) {
    char line[1024];
    textcopy(text, textlen, line);
    freetext(text);
    hstmsg(611, 452, line);
  } else if (rc == RC_NOOBJ) {
    hstmsg(611, 456, member);
    vrnoraise(st, RC_ENGINE);
  } else {
    vrnorcmsg(rc);
    hstmsg(611, 451);
  }
  return rc;
}

// The length of a value text without trailing blanks and zero bytes.
int32_t vallen(const char *p, int32_t width) {
  while (width > 0 && (p[width - 1] == ' ' || p[width - 1] == '\0')) --width;
  return width;
}

// A text object of message (611, number), or null.
void *msgobj(int32_t number) {
  const char *t = nullptr;
  int32_t n = 0;
  if (hstmsgtext(611, number, &t, &n) != 0 || t == nullptr) return nullptr;
  return hstcall<textobj_fn>(320, 18)(t, n);
}

// VORNLIST: the member names one after another; a list beyond the host's lengths gets the empty value.
void vornlist(const char *names, int32_t count) {
  const int64_t len = int64_t{count} * 32;
  mcsetmacvar("VORNLIST", names, len >= 65535 ? 65535 : static_cast<int32_t>(len));
}

int32_t list(vrno_inst_t *inst, vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  const int32_t verbose = vrnoopt(stmt, VRNO_CL_VERBOSE);
  char *names = nullptr;
  int32_t count = 0, maxslot = -1, state = 0, nvars = 0;
  hpxclvar_t *vars = nullptr;
  hpxclmm_t *mms = nullptr;
  const int32_t rc = vrnoslot<listcl_fn>(st, 223)(st->oper, name, &names, &count, &maxslot, &state, verbose, &nvars,
                                                  &vars, &mms);
  if (rc != 0) {
    vrnorcmsg(rc);
    freetext(names);
    mcsetmacvar("VORNLIST", "", 0);
    inst->clusterout = nullptr;
    hstcall<exit_fn>(30, 4)(1);
    return 1;
  }
  if (verbose == 0 || vars == nullptr) nvars = 0;
  // The widths of the minimum and maximum columns: the longest texts returned.
  int32_t minw = 0, maxw = 0;
  for (int32_t j = 0; j < nvars; ++j) {
    const hpxclmm_t *m = vars[j].mm != nullptr ? vars[j].mm : &mms[j];
    for (int32_t i = 0; i < count; ++i) {
      if (m->block1 != nullptr) {
        const int32_t k = vallen(m->block1 + int64_t{m->width1} * i, m->width1);
        if (k > minw) minw = k;
      }
      if (m->block2 != nullptr) {
        const int32_t k = vallen(m->block2 + int64_t{m->width2} * i, m->width2);
        if (k > maxw) maxw = k;
      }
    }
  }
  int32_t result = 0;
  void *octx = hstcall<outctx_fn>(326, 27)(mcnctx()->session);
  mcnobject_t *tbl = octx != nullptr ? hstcall<outtable_fn>(326, 7)(octx) : nullptr;
  if (tbl == nullptr) {
    freetext(names);
    clvarfree(nvars, vars, mms);
    return RC_NOMEM;
  }
  inst->clusterout = tbl;
  int32_t orc = mcobjcall(tbl, nullptr, VRNO_OK_TEMPLATE, const_cast<char *>("VORN.vrno.ClusterList"),
                          const_cast<char *>("ClusterList"));
  if (orc == 0) orc = mcobjcall(tbl, nullptr, VRNO_OK_TITLE, msgobj(1610), nullptr);
  if (orc == 0) orc = mcobjcall(tbl, nullptr, VRNO_OK_LABEL, msgobj(1611), nullptr);
  vrno_ocol_t cols[5] = {{"Cluster", 32, msgobj(915)}, {"Member", 32, msgobj(916)}, {"Variable", 32, msgobj(917)},
                         {"Minimum", minw, msgobj(918)}, {"Maximum", maxw, msgobj(919)}};
  const int32_t ncols = verbose != 0 ? 5 : 2;
  for (int32_t c = 0; c < ncols && orc == 0; ++c) orc = mcobjcall(tbl, nullptr, VRNO_OK_COLUMN, &cols[c], nullptr);
  // The OUT= data set.
  const vrno_opnd_t *out = vrnoopnd(stmt, VRNO_CLOP_OUT);
  vrno_dsrow_t *row = nullptr;
  int32_t dminw = minw, dmaxw = maxw;
  void *ds = out != nullptr && orc == 0 ? vrnoclsout(inst, &row, out->item, &dminw, &dmaxw) : nullptr;
  const char *cells[5];
  int32_t lens[5];
  auto emit = [&](int32_t i, int32_t j) {
    cells[0] = name;
    lens[0] = 32;
    cells[1] = names + int64_t{32} * i;
    lens[1] = 32;
    const hpxclmm_t *m = j >= 0 ? (vars[j].mm != nullptr ? vars[j].mm : &mms[j]) : nullptr;
    cells[2] = j >= 0 ? vars[j].name : "";
    lens[2] = j >= 0 ? 32 : 0;
    cells[3] = m != nullptr && m->block1 != nullptr ? m->block1 + int64_t{m->width1} * i : "";
    lens[3] = m != nullptr && m->block1 != nullptr ? vallen(cells[3], m->width1) : 0;
    cells[4] = m != nullptr && m->block2 != nullptr ? m->block2 + int64_t{m->width2} * i : "";
    lens[4] = m != nullptr && m->block2 != nullptr ? vallen(cells[4], m->width2) : 0;
    int32_t r = mcobjcall(tbl, nullptr, VRNO_OK_ROW, cells, lens);
    if (row != nullptr) {
      std::memcpy(row->cluster, name, 32);
      std::memcpy(row->member, cells[1], 32);
      mcpadcpy(cells[2], lens[2], row->variable, 32);
      mcpadcpy(cells[3], lens[3] < dminw ? lens[3] : dminw, row->minv, dminw);
      mcpadcpy(cells[4], lens[4] < dmaxw ? lens[4] : dmaxw, row->maxv, dmaxw);
      const int32_t w = vrnoclsrow(inst, ds, row, out->item);
      if (r == 0) r = w;
    }
    return r;
  };
  for (int32_t i = 0; i < count && orc == 0; ++i) {
    if (nvars == 0) {
      orc = emit(i, -1);
      continue;
    }
    for (int32_t j = 0; j < nvars && orc == 0; ++j) orc = emit(i, j);
  }
  if (orc == 0) orc = mcobjcall(tbl, nullptr, VRNO_OK_END, nullptr, nullptr);
  if (row != nullptr) {
    mcfree(mcnctx()->pool, row->minv);
    mcfree(mcnctx()->pool, row->maxv);
    mcfree(mcnctx()->pool, row);
  }
  inst->clusterout = nullptr;
  if (orc != 0) {
    vrnorcmsg(orc);
    result = 1;
  } else {
    if (maxslot != -1) hstmsg(611, 347, maxslot);
    if (state == 5) hstmsg(611, 348, name);
    if (state == 4) hstmsg(611, 349, name);
  }
  vornlist(names, count);
  freetext(names);
  clvarfree(nvars, vars, mms);
  return result;
}

}  // namespace

int32_t vrnoclstmt(vrno_inst_t *inst, vrno_state_t *st, const vrno_stmt_t *stmt) {
  char name[32];
  const vrno_opnd_t *n = vrnoopnd(stmt, VRNO_CLOP_NAME);
  mcpadcpy(n != nullptr ? n->name : "", n != nullptr ? 32 : 0, name, 32);
  if (vrnoopt(stmt, VRNO_CL_CREATE) != 0) return create(st, stmt, name);
  if (vrnoopt(stmt, VRNO_CL_ADD) != 0) return add(st, stmt, name);
  if (vrnoopt(stmt, VRNO_CL_UNDO) != 0) return undo(st, name);
  if (vrnoopt(stmt, VRNO_CL_LIST) != 0) return list(inst, st, stmt, name);
  if (vrnoopt(stmt, VRNO_CL_MODIFY) != 0) return modify(st, stmt, name);
  if (vrnoopt(stmt, VRNO_CL_DESTROY) != 0) return remove(st, stmt, name, true);
  if (vrnoopt(stmt, VRNO_CL_REMOVE) != 0) return remove(st, stmt, name, false);
  if (vrnoopt(stmt, VRNO_CL_REPLACE) != 0) return replace(st, stmt, name);
  if (vrnoopt(stmt, VRNO_CL_FIX) != 0) return fix(st, stmt);
  return 0;
}

// The OUT= data set: five character variables bound to the row buffer's fields.
void *vrnoclsout(vrno_inst_t *, vrno_dsrow_t **rowp, void *outitem, int32_t *minlenp, int32_t *maxlenp) {
  using dscreate_fn = void *(*)(void *item, int32_t nvars, int32_t size);
  using dsvarinit_fn = void (*)(vrno_dsvar_t *var);
  using dsvaradd_fn = int32_t (*)(void *ds, vrno_dsvar_t *var, void *field);
  using dsfinish_fn = int32_t (*)(void *ds);
  static const char kNames[5][13] = {"CLUSTER_NAME", "MEMBER_NAME ", "VARIABLE    ", "MIN_VALUE   ",
                                     "MAX_VALUE   "};
  *rowp = nullptr;
  mcnpool_t *pool = mcnctx()->pool;
  char lim[16];
  int32_t limlen = 0, limit = 32;
  if (vrnoparseitem(outitem, 74, lim, static_cast<int32_t>(sizeof lim), &limlen) == 0 && limlen == 4)
    std::memcpy(&limit, lim, 4);
  if (limit <= 0) limit = 1;
  void *ds = hstcall<dscreate_fn>(203, 71)(outitem, 5, 2048);
  if (ds == nullptr) return nullptr;
  int32_t minlen = *minlenp, maxlen = *maxlenp;
  if (minlen < 1) minlen = 1;
  if (maxlen < 1) maxlen = 1;
  if (minlen > limit) minlen = limit;
  if (maxlen > limit) maxlen = limit;
  *minlenp = minlen;
  *maxlenp = maxlen;
  auto *row = static_cast<vrno_dsrow_t *>(mcalloc(pool, sizeof(vrno_dsrow_t), 0x2006));
  auto *var = static_cast<vrno_dsvar_t *>(mcalloc(pool, sizeof(vrno_dsvar_t), 0x2006));
  auto *fields = static_cast<void **>(mcalloc(pool, 5 * sizeof(void *), 0x2006));
  if (row == nullptr || var == nullptr || fields == nullptr) {
    if (row != nullptr) mcfree(pool, row);
    if (var != nullptr) mcfree(pool, var);
    if (fields != nullptr) mcfree(pool, fields);
    return nullptr;
  }
  std::memset(row, ' ', 96);
  row->minv = static_cast<char *>(mcalloc(pool, static_cast<size_t>(minlen), 0x2006));
  row->maxv = static_cast<char *>(mcalloc(pool, static_cast<size_t>(maxlen), 0x2006));
  fields[0] = row->cluster;
  fields[1] = row->member;
  fields[2] = row->variable;
  fields[3] = row->minv;
  fields[4] = row->maxv;
  const int32_t lens[5] = {limit < 32 ? limit : 32, limit < 32 ? limit : 32, limit < 32 ? limit : 32, minlen, maxlen};
  for (int32_t k = 0; k < 5; ++k) {
    hstcall<dsvarinit_fn>(203, 66)(var);
    std::memcpy(var->name, kNames[k], 12);
    var->namelen = static_cast<int32_t>(mcblen(kNames[k], 12));
    var->type = 2;
    var->length = lens[k];
    const char *label = nullptr;
    int32_t ll = 0;
    if (hstmsgtext(611, 915 + k, &label, &ll) != 0 || label == nullptr) ll = 0;
    if (ll > limit) ll = limit;
    if (ll > 256) ll = 256;
    var->label = label;
    var->labellen = ll;
    hstcall<dsvaradd_fn>(203, 69)(ds, var, fields[k]);
  }
  hstcall<dsfinish_fn>(203, 70)(ds);
  mcfree(pool, var);
  mcfree(pool, fields);
  *rowp = row;
  return ds;
}

int32_t vrnoclsrow(vrno_inst_t *, void *ds, vrno_dsrow_t *, void *outitem) {
  using dswrite_fn = int32_t (*)(void *ds);
  using dsrec_fn = int32_t (*)(void *rec80);
  if (ds == nullptr) return 0;
  const int32_t rc = hstcall<dswrite_fn>(203, 28)(ds);
  if (rc != 0) return rc;
  alignas(8) char rec[80] = {};
  std::memcpy(rec, &outitem, sizeof outitem);
  return hstcall<dsrec_fn>(203, 10)(rec);
}
