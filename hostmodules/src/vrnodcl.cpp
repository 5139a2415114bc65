// The distributed cluster statements of the procedure: DISTRIBUTED (DIST) CLUSTER CREATE, ADD, UNDO, REMOVE,
// DESTROY, LIST, NODES and LIBNODES, each one request of the bound engine's operator interface (slots 234
// to 238), and DISTMAP, which lists the categories of a distribution map straight from the grid
// (vrnogrid.h). On a library not enabled for distributed clusters the CLUSTER forms are refused.
#include <cstring>

#include "hpxdsock.h"
#include "hpxlistclgrd.h"
#include "mcnctx.h"
#include "mcpwdecode.h"
#include "mcutil.h"
#include "vrnogrid.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012;
constexpr int32_t RC_NOMEM = static_cast<int32_t>(0x80000803), RC_NOOBJ = static_cast<int32_t>(0x80403809),
                  RC_LOCKED = static_cast<int32_t>(0x8001F835), RC_PWD = static_cast<int32_t>(0x80172109);

// Option bits and operands of DISTRIBUTED CLUSTER and DISTMAP as the grammar declares them.
constexpr int32_t D_CREATE = 1, D_ADD = 2, D_UNDO = 3, D_REMOVE = 4, D_DESTROY = 5, D_LIST = 6, D_NODES = 7,
                  D_LIBNODES = 8;
constexpr int32_t DOP_NAME = 0, DOP_MEM = 1, DOP_OUT = 2;
constexpr int32_t M_LISTCAT = 0, M_INIT = 1;

using crtclgrd_fn = int32_t (*)(void *oper, void *rec, const char *name32, int32_t flags, int32_t count,
                                const char *member32, int32_t nloc, int32_t textlen, const char *text,
                                const char *table32);
using undoclgrd_fn = int32_t (*)(void *oper, const char *name32, int32_t *textlen, char **text);
using listclgrd_fn = int32_t (*)(void *oper, const char *name32, hpxgrdlst_t **out);
using delclgrd_fn = int32_t (*)(void *oper, const char *name32, int32_t count, int32_t listlen, const char *list,
                                int32_t *textlen, char **text);
using oplistbuf_fn = int32_t (*)(void *oper, void *name, hpxgrdlst_t **out);
using opresult_fn = int32_t (*)(void *oper, void **out);

void wipe(void *p, size_t n) {
  volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
}

void freetext(char *text) {
  if (text != nullptr) mcfree(mcnctx()->pool2, text);
}

bool keyis(const char *k, int32_t n, const char *word) {
  const auto w = static_cast<int32_t>(std::strlen(word));
  if (n != w) return false;
  for (int32_t i = 0; i < n; ++i)
    if ((k[i] >= 'a' && k[i] <= 'z' ? k[i] - 32 : k[i]) != word[i]) return false;
  return true;
}
bool pwdkey(const char *k, int32_t n) {
  return keyis(k, n, "PASSWD") || keyis(k, n, "PASSWORD") ||
         (n >= 3 && (k[0] | 0x20) == 'p' && (k[1] | 0x20) == 'w' && (k[2] | 0x20) == 'd');
}

// One connection string into *out: the string, then for each encoded password value " PWD=" with the
// decoded password quoted by the quote character it lacks, then a zero byte. The bytes written, or a
// negative status (a password holding both quote characters, a decoder failure, no memory).
int64_t assemble(const char *s, int32_t n, char *out) {
  int64_t at = 0;
  std::memcpy(out, s, static_cast<size_t>(n));
  at = n;
  for (int32_t i = 0; i < n;) {
    // A key: a word followed by "=" and a quoted value.
    if (!((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) {
      if (s[i] == '\'' || s[i] == '"') {  // a quoted value not after a key is skipped whole
        const char q = s[i++];
        while (i < n && s[i] != q) ++i;
      }
      ++i;
      continue;
    }
    const int32_t k0 = i;
    while (i < n && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z') || (s[i] >= '0' && s[i] <= '9') ||
                     s[i] == '_'))
      ++i;
    const int32_t klen = i - k0;
    int32_t j = i;
    while (j < n && s[j] == ' ') ++j;
    if (j >= n || s[j] != '=') continue;
    ++j;
    while (j < n && s[j] == ' ') ++j;
    if (j >= n || (s[j] != '\'' && s[j] != '"')) {
      i = j;
      continue;
    }
    const char q = s[j];
    const int32_t v0 = j + 1;
    int32_t v1 = v0;
    while (v1 < n && s[v1] != q) ++v1;
    const int32_t vlen = v1 - v0;
    i = v1 + 1;
    if (!pwdkey(s + k0, klen) || vlen < 8 || s[v0] != '{' || s[v0 + 7] != '}') continue;
    // The working copy of the password: decoded in place, zeroed right after use.
    const int32_t cap = vlen > MC_PWMAX ? vlen : MC_PWMAX;
    auto *work = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(cap) + 1, 0x2006));
    if (work == nullptr) return RC_NOMEM;
    std::memset(work, 0, static_cast<size_t>(cap) + 1);
    std::memcpy(work, s + v0, static_cast<size_t>(vlen));
    int32_t len = vlen;
    int32_t rc = mcpwdecode(work, &len, cap);
    const bool sq = rc == 0 && std::memchr(work, '\'', static_cast<size_t>(len)) != nullptr;
    const bool dq = rc == 0 && std::memchr(work, '"', static_cast<size_t>(len)) != nullptr;
    if (rc == 0 && sq && dq) rc = RC_PWD;
    if (rc == 0) {
      const char quote = sq ? '"' : '\'';
      std::memcpy(out + at, " PWD=", 5);
      at += 5;
      out[at++] = quote;
      std::memcpy(out + at, work, static_cast<size_t>(len));
      at += len;
      out[at++] = quote;
    }
    wipe(work, static_cast<size_t>(cap) + 1);
    mcfree(mcnctx()->pool, work);
    if (rc != 0) return rc;
  }
  out[at++] = '\0';
  return at;
}

// CREATE (flags 1) and ADD (2): one slot-234 request a member with its strings.
int32_t createadd(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name, int32_t flags) {
  const vrno_opnd_t *mem = vrnoopnd(stmt, DOP_MEM);
  const int32_t items = mem != nullptr ? vrnolistcount(mem->list) : 0;
  // The members, the block size: every string with its zero byte and room for its password parts.
  int32_t members = 0;
  int64_t size = 1, cur = 0;
  for (int32_t i = 0; i < items; ++i) {
    const char *t = nullptr;
    int32_t n = 0;
    const int32_t kind = vrnolistitem(mem->list, i, &t, &n);
    if (kind == VRNO_ITEM_TEXT) {
      int64_t braces = 0;
      for (int32_t k = 0; k < n; ++k) braces += t[k] == '{' ? 1 : 0;
      cur += n + 1 + braces * (int64_t{n} + MC_PWMAX + 8);
    } else {
      ++members;
      if (cur > size) size = cur;
      cur = 0;
    }
  }
  if (cur > size) size = cur;
  mcnpool_t *pool = mcnctx()->pool;
  auto *block = static_cast<char *>(mcalloc(pool, static_cast<size_t>(size), 0x2006));
  if (block == nullptr) return RC_NOMEM;
  std::memset(block, 0, static_cast<size_t>(size));
  int32_t rc = 0;
  for (int32_t i = 0; i < items && rc == 0;) {
    const char *t = nullptr;
    int32_t n = 0;
    vrnolistitem(mem->list, i++, &t, &n);
    char member[32];
    mcpadcpy(t, n, member, 32);
    int64_t at = 0;
    int32_t strings = 0;
    for (; i < items && rc == 0; ++i) {
      const char *s = nullptr;
      int32_t sn = 0;
      if (vrnolistitem(mem->list, i, &s, &sn) != VRNO_ITEM_TEXT) break;
      const int64_t w = assemble(s, sn, block + at);
      if (w < 0) rc = static_cast<int32_t>(w);
      else at += w, ++strings;
    }
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
      break;
    }
    rc = vrnoslot<crtclgrd_fn>(st, 234)(st->oper, nullptr, name, flags, members, member, strings,
                                       static_cast<int32_t>(at), block, nullptr);
    wipe(block, static_cast<size_t>(size));
    if (rc != 0) {
      if (flags == 2 && rc == RC_NOOBJ)
        hstmsg(611, 371, name);
      else
        vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    }
  }
  wipe(block, static_cast<size_t>(size));
  mcfree(pool, block);
  if (rc == 0) hstmsg(611, flags == 1 ? 383 : 384, name, members);
  return 0;
}

int32_t undo(vrno_state_t *st, const char *name) {
  char *text = nullptr;
  int32_t len = 0;
  const int32_t rc = vrnoslot<undoclgrd_fn>(st, 235)(st->oper, name, &len, &text);
  int32_t result = 0;
  if (rc == 0) {
    if (text != nullptr && len > 0)
      hstmsg(611, 366, len - 1, text);
    else
      hstmsg(611, 385, name);
  } else if (rc == RC_LOCKED) {
    hstmsg(611, 375, name);
    vrnoraise(st, RC_ENGINE);
  } else if (rc == RC_NOOBJ) {
    hstmsg(611, 396, name);
    vrnoraise(st, RC_ENGINE);
    result = rc;
  } else {
    vrnorcmsg(rc);
    hstmsg(611, 376, name);
    vrnoraise(st, RC_ENGINE);
  }
  freetext(text);
  return result;
}

// REMOVE (members) and DESTROY (none). The log names the members only.
int32_t remove(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name, bool destroy) {
  const vrno_opnd_t *mem = destroy ? nullptr : vrnoopnd(stmt, DOP_MEM);
  const int32_t count = mem != nullptr ? vrnolistcount(mem->list) : 0;
  char *list = nullptr;
  int32_t len = 0;
  if (count > 0) {
    list = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(count) * 33, 0x2006));
    if (list == nullptr) return RC_NOMEM;
    vrnolog("The DISTRIBUTED CLUSTER REMOVE %32b has %d member(s)", name, count);
    for (int32_t i = 0; i < count; ++i) {
      const char *t = nullptr;
      int32_t n = 0;
      vrnolistitem(mem->list, i, &t, &n);
      const int32_t k = n > 32 ? 32 : n;
      char pad[32];
      mcpadcpy(t, k, pad, 32);
      vrnolog("Member %d is MEM= %32b.", i + 1, pad);
      std::memcpy(list + len, t, static_cast<size_t>(k));
      list[len + k] = '\0';
      len += k + 1;
    }
  }
  char *text = nullptr;
  int32_t textlen = 0;
  const int32_t rc = vrnoslot<delclgrd_fn>(st, 237)(st->oper, name, count, len, list, &textlen, &text);
  if (list != nullptr) mcfree(mcnctx()->pool, list);
  freetext(text);
  if (rc == 0) {
    hstmsg(611, count > 0 ? 405 : 392, name);
    return 0;
  }
  if (rc == RC_NOOBJ) {
    hstmsg(611, count > 0 ? 406 : 394, name);
    vrnoraise(st, RC_ENGINE);
    return rc;
  }
  vrnorcmsg(rc);
  hstmsg(611, 395, name);
  vrnoraise(st, RC_ENGINE);
  return 0;
}

// The zero-separated text k of a text holding several (the locations of a member), and its length.
const char *part(const char *text, int32_t len, int32_t k, int32_t *out) {
  *out = 0;
  if (text == nullptr) return "";
  int32_t at = 0;
  for (int32_t i = 0; i < k && at < len; ++i) {
    const void *z = std::memchr(text + at, '\0', static_cast<size_t>(len - at));
    if (z == nullptr) return "";
    at = static_cast<int32_t>(static_cast<const char *>(z) - text) + 1;
  }
  if (at >= len) return "";
  const void *z = std::memchr(text + at, '\0', static_cast<size_t>(len - at));
  *out = z != nullptr ? static_cast<int32_t>(static_cast<const char *>(z) - (text + at)) : len - at;
  return text + at;
}

// An OUT= data set of character variables bound to `fields` (names, lengths, label numbers), or null.
void *dsopen(void *item, int32_t nvars, const char *const *names, const int32_t *lens, int32_t label0,
             char *const *fields) {
  using dscreate_fn = void *(*)(void *item, int32_t nvars, int32_t size);
  using dsvarinit_fn = void (*)(vrno_dsvar_t *var);
  using dsvaradd_fn = int32_t (*)(void *ds, vrno_dsvar_t *var, void *field);
  using dsfinish_fn = int32_t (*)(void *ds);
  char lim[16];
  int32_t limlen = 0, limit = 32;
  if (vrnoparseitem(item, 74, lim, static_cast<int32_t>(sizeof lim), &limlen) == 0 && limlen == 4)
    std::memcpy(&limit, lim, 4);
  if (limit <= 0) limit = 1;
  void *ds = hstcall<dscreate_fn>(203, 71)(item, nvars, 2048);
  if (ds == nullptr) return nullptr;
  vrno_dsvar_t var;
  for (int32_t k = 0; k < nvars; ++k) {
    hstcall<dsvarinit_fn>(203, 66)(&var);
    const auto nl = static_cast<int32_t>(std::strlen(names[k]));
    mcpadcpy(names[k], nl, var.name, 32);
    var.namelen = nl;
    var.type = 2;
    var.length = lens[k] == 32 && limit < 32 ? limit : lens[k];
    const char *label = nullptr;
    int32_t ll = 0;
    if (hstmsgtext(611, label0 + k, &label, &ll) != 0 || label == nullptr) ll = 0;
    if (ll > limit) ll = limit;
    var.label = label;
    var.labellen = ll;
    hstcall<dsvaradd_fn>(203, 69)(ds, &var, fields[k]);
  }
  hstcall<dsfinish_fn>(203, 70)(ds);
  return ds;
}
int32_t dsrow(void *ds, void *item) {
  using dswrite_fn = int32_t (*)(void *ds);
  using dsrec_fn = int32_t (*)(void *rec80);
  if (ds == nullptr) return 0;
  const int32_t rc = hstcall<dswrite_fn>(203, 28)(ds);
  if (rc != 0) return rc;
  alignas(8) char rec[80] = {};
  std::memcpy(rec, &item, sizeof item);
  return hstcall<dsrec_fn>(203, 10)(rec);
}
void fill(char *field, int32_t width, const char *t, int32_t n) { mcpadcpy(t, n < width ? n : width, field, width); }

int32_t list(vrno_state_t *st, const vrno_stmt_t *stmt, const char *name) {
  hpxgrdlst_t *l = nullptr;
  const int32_t rc = vrnoslot<listclgrd_fn>(st, 236)(st->oper, name, &l);
  if (rc != 0) {
    if (rc == RC_NOOBJ)
      hstmsg(611, 397, name);
    else
      hstmsg(611, 390, name);
    vrnoraise(st, RC_ENGINE);
    vrnogrdfree(l);
    return 0;
  }
  const vrno_opnd_t *out = vrnoopnd(stmt, DOP_OUT);
  char row[32 * 5 + 256];
  char *fields[6] = {row, row + 32, row + 64, row + 96, row + 128, row + 160};
  static const char *const kNames[6] = {"CLUSTER_NAME", "MEMBER_NAME", "DOMAIN", "HOST", "SERVER", "PATH"};
  static const int32_t kLens[6] = {32, 32, 32, 32, 32, 256};
  void *ds = out != nullptr ? dsopen(out->item, 6, kNames, kLens, 901, fields) : nullptr;
  vrnoprint("Cluster Name=%32b", name);
  for (int32_t i = 0; i < l->count; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    vrnoprint("%nMEMBER=%32b", e.name);
    const int32_t nloc = e.nloc > 0 ? e.nloc : 1;
    for (int32_t k = 0; k < nloc; ++k) {
      int32_t dl = 0, hl = 0, sl = 0, pl = 0;
      const char *d = part(e.domain, e.domainlen, k, &dl), *h = part(e.host, e.hostlen, k, &hl);
      const char *s = part(e.serv, e.servlen, k, &sl), *p = part(e.path, e.pathlen, k, &pl);
      if (k == 0) {
        vrnoprint("PRIMARY TABLE%n");
        vrnoprint(" DOMAIN=%*s HOST=%*s SERV=%*s%n PATHNAME = %*s%n", dl, d, hl, h, sl, s, pl, p);
      } else {
        if (k == 1) vrnoprint(nloc > 2 ? "REPLICATE TABLES%n" : "REPLICATE TABLE%n");
        vrnoprint(" DOMAIN=%*s HOST=%*s SERV= %*s%n PATHNAME = %*s%n", dl, d, hl, h, sl, s, pl, p);
      }
      if (ds != nullptr) {
        std::memcpy(row, name, 32);
        std::memcpy(row + 32, e.name, 32);
        fill(row + 64, 32, d, dl);
        fill(row + 96, 32, h, hl);
        fill(row + 128, 32, s, sl);
        fill(row + 160, 256, p, pl);
        dsrow(ds, out->item);
      }
    }
  }
  vrnogrdfree(l);
  hstmsg(611, 389, name);
  return 0;
}

int32_t nodes(vrno_state_t *st, const char *name) {
  hpxgrdlst_t *l = nullptr;
  const int32_t rc = vrnoslot<listclgrd_fn>(st, 236)(st->oper, name, &l);
  if (rc == RC_NOOBJ) {
    hstmsg(611, 398, name);
    vrnoraise(st, RC_ENGINE);
    vrnogrdfree(l);
    return rc;
  }
  if (rc != 0 || l == nullptr || l->count == 0) {
    hstmsg(611, 401, name);
    vrnoraise(st, RC_ENGINE);
    vrnogrdfree(l);
    return 0;
  }
  for (int32_t i = 0; i < l->count; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    if (e.host != nullptr && e.hostlen > 0)
      hstmsg(611, 399, i + 1, e.hostlen, e.host);
    else
      hstmsg(611, 399, i + 1, static_cast<int32_t>(mcblen(e.name, 32)), e.name);
  }
  vrnogrdfree(l);
  return 0;
}

int32_t libnodes(vrno_state_t *st, const vrno_stmt_t *stmt) {
  hpxgrdlst_t *l = nullptr;
  const int32_t rc = vrnoslot<oplistbuf_fn>(st, 238)(st->oper, nullptr, &l);
  if (rc == 1) {
    hstmsg(611, 403, st->libref);
    vrnogrdfree(l);
    return 0;
  }
  if (rc != 0 || l == nullptr) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
    vrnogrdfree(l);
    return 0;
  }
  const vrno_opnd_t *out = vrnoopnd(stmt, DOP_OUT);
  char row[32 * 3 + 256];
  char *fields[4] = {row, row + 32, row + 64, row + 96};
  static const char *const kNames[4] = {"NODE_NAME", "DOMAIN", "SERVER", "PATH"};
  static const int32_t kLens[4] = {32, 32, 32, 256};
  void *ds = out != nullptr ? dsopen(out->item, 4, kNames, kLens, 911, fields) : nullptr;
  for (int32_t i = 0; i < l->count; ++i) {
    const hpxgrdent_t &e = l->ents[i];
    if (i == 0) {
      vrnooutctl(-2);
      vrnonewpage();
    }
    vrnoprint("NODE %d: %*s %n%tDOMAIN=%*s %n%tSERVER=%*S %n%tPATH=%*s%n", i + 1, e.hostlen, e.host ? e.host : "",
              e.domainlen, e.domain ? e.domain : "", e.servlen, e.serv ? e.serv : "", e.pathlen,
              e.path ? e.path : "");
    if (ds != nullptr) {
      fill(row, 32, e.host, e.hostlen);
      fill(row + 32, 32, e.domain, e.domainlen);
      fill(row + 64, 32, e.serv, e.servlen);
      fill(row + 96, 256, e.path, e.pathlen);
      dsrow(ds, out->item);
    }
  }
  vrnogrdfree(l);
  return 0;
}

// DISTMAP step 1: the grid record made, filled and started; false when the statement ends.
bool gridopen(vrno_inst_t *inst, vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (inst->grid != nullptr) return true;
  mcnctx_t *ctx = mcnctx();
  hpxgrdlst_t *l = nullptr;
  if (vrnoslot<oplistbuf_fn>(st, 238)(st->oper, nullptr, &l) != 0 || l == nullptr) {
    hstmsg(611, 403, st->libref);
    vrnogrdfree(l);
    return false;
  }
  void *res = nullptr;
  if (vrnoslot<opresult_fn>(st, 239)(st->oper, &res) != 0 || res == nullptr) {
    hstmsg(611, 449);
    vrnogrdfree(l);
    vrnoraise(st, RC_ENGINE);
    return false;
  }
  auto *g = static_cast<vrno_grid_t *>(mcalloc(ctx->pool, sizeof(vrno_grid_t), 0x2006));
  auto *info = static_cast<vrno_gridinfo_t *>(
      mcalloc(ctx->pool, sizeof(vrno_gridinfo_t) * static_cast<size_t>(l->count > 0 ? l->count : 1), 0x2006));
  if (g == nullptr || info == nullptr) {
    if (g != nullptr) mcfree(ctx->pool, g);
    if (info != nullptr) mcfree(ctx->pool, info);
    vrnogrdfree(l);
    vrnorcmsg(RC_NOMEM);
    vrnoraise(st, RC_ENGINE);
    return false;
  }
  std::memset(g, 0, sizeof *g);
  auto *const *members = static_cast<hpxgrident_t *const *>(res);
  for (int32_t i = 0; i < l->count; ++i) {
    const hpxgrident_t *m = members[i];
    info[i] = {m != nullptr && m->name != nullptr ? m->namelen : 0, 0, m != nullptr ? m->name : nullptr};
  }
  g->nodes = l;
  g->nnodes = l->count;
  g->info = info;
  g->alloc = ctx->pool;
  g->extmgr = ctx->extmgr;
  if (g->extmgr != nullptr && g->extmgr->load != nullptr)
    g->root = static_cast<mgroot_t *>(g->extmgr->load(g->extmgr, u"qvgrid", 6, ctx->pool));
  g->initopt = vrnoopt(stmt, M_INIT);
  inst->grid = g;
  if (vrnodist(g) != 0) {
    vrnogridclose(g, inst);
    vrnoraise(st, RC_ENGINE);
    return false;
  }
  return true;
}

// A UTF-16 text into the session encoding through the grid root: the bytes written, or -1.
int64_t fromu16(mgroot_t *root, const char16_t *text, int64_t units, char *out, int64_t cap) {
  mgnls_t *t = root->ops->transcoder(root, MG_ENC_KERNEL, vrnosessenc(), 0, nullptr);
  if (t == nullptr) return -1;
  int64_t written = 0;
  const hs_rc_t rc = t->ops->convert(t, text, units * 2, out, cap, &written, 0);
  t->ops->release(t);
  return rc != 0 ? -1 : written;
}

// DISTMAP steps 3 to 5: the categories of the map, read and listed. 0, or non-zero after its message.
int32_t categories(vrno_grid_t *g, const char *map, int32_t maplen) {
  mggrid_t *h = g->handle;
  // 3. The map name in the grid's encoding into the command area, with its length and the path's.
  std::memset(g->cmd, 0, sizeof g->cmd);
  mgnls_t *t = g->root->ops->transcoder(g->root, vrnosessenc(), g->encoding, 0, nullptr);
  int64_t nb = -1;
  if (t != nullptr) {
    if (t->ops->convert(t, map, maplen, g->cmd, 64, &nb, 0) != 0) nb = -1;
    t->ops->release(t);
  }
  if (nb < 0) {
    hstmsg(611, 417, maplen, map);
    return 1;
  }
  const auto mb = static_cast<int32_t>(nb), pu = static_cast<int32_t>(g->pathunits);
  std::memcpy(g->cmd + 64, &mb, 4);
  std::memcpy(g->cmd + 68, &pu, 4);
  // 4. The command, the path, the count and the records, the acknowledgement.
  if (vrnogridcmd(h, VRNO_GCMD_GETCAT, g->cmd, VRNO_GCMD_AREA) != 0) {
    hstmsg(611, 418);
    return 1;
  }
  if (pu > 0 && h->ops->write(h, g->path, int64_t{pu} * 2) != 0) {
    hstmsg(611, 419);
    return 1;
  }
  if (h->ops->push(h) != 0) {
    hstmsg(611, 420);
    return 1;
  }
  int32_t count = 0;
  if (h->ops->read(h, &count, 4, nullptr) != 0 || count < 0) {
    hstmsg(611, 421, maplen, map);
    return 1;
  }
  // 5. Each category transcoded for the client and listed as it is read: the count drives the reads only.
  vrnoprint("CATEGORY LIST for DISTRIBUTION MAP: %*s %n", maplen, map);
  for (int32_t i = 1; i <= count; ++i) {
    unsigned char rec[VRNO_GCMD_AREA];
    int64_t units = 0;
    if (h->ops->read(h, rec, VRNO_GCMD_AREA, nullptr) != 0 || (std::memcpy(&units, rec + 64, 8), units < 0) ||
        units > 32) {
      hstmsg(611, 422, i);
      return 1;
    }
    char16_t name[32];
    std::memcpy(name, rec, 64);
    char text[32 * 4];
    const int64_t n = fromu16(g->root, name, units, text, sizeof text);
    if (n < 0) {
      hstmsg(611, 423);
      return 1;
    }
    vrnoprint(" %*s %n", static_cast<int32_t>(n), text);
  }
  const int32_t ack = 0;
  if (h->ops->write(h, &ack, 4) != 0 || h->ops->push(h) != 0) {
    hstmsg(611, 420);
    return 1;
  }
  return 0;
}

}  // namespace

int32_t vrnodclstmt(vrno_inst_t *, vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (st->distenabled == 0) {
    hstmsg(611, 438);
    vrnoraise(st, RC_ENGINE);
    return 0;
  }
  char name[32];
  const vrno_opnd_t *n = vrnoopnd(stmt, DOP_NAME);
  mcpadcpy(n != nullptr ? n->name : "", n != nullptr ? 32 : 0, name, 32);
  if (vrnoopt(stmt, D_CREATE) != 0) return createadd(st, stmt, name, 1);
  if (vrnoopt(stmt, D_ADD) != 0) return createadd(st, stmt, name, 2);
  if (vrnoopt(stmt, D_UNDO) != 0) return undo(st, name);
  if (vrnoopt(stmt, D_REMOVE) != 0) return remove(st, stmt, name, false);
  if (vrnoopt(stmt, D_DESTROY) != 0) return remove(st, stmt, name, true);
  if (vrnoopt(stmt, D_LIST) != 0) return list(st, stmt, name);
  if (vrnoopt(stmt, D_NODES) != 0) return nodes(st, name);
  if (vrnoopt(stmt, D_LIBNODES) != 0) return libnodes(st, stmt);
  return 0;
}

int32_t vrnomapstmt(vrno_inst_t *inst, vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (st->distenabled == 0) return 0;
  if (!gridopen(inst, st, stmt)) return 0;
  if (vrnoopt(stmt, M_LISTCAT) == 0) return 0;
  const vrno_opnd_t *m = vrnoopnd(stmt, 0);
  const char *map = m != nullptr ? m->name : "";
  const auto maplen = static_cast<int32_t>(m != nullptr ? mcblen(m->name, 32) : 0);
  auto *g = static_cast<vrno_grid_t *>(inst->grid);
  if (categories(g, map, maplen) != 0) {
    vrnogridclose(g, inst);
    vrnoraise(st, RC_ENGINE);
  }
  return 0;
}
