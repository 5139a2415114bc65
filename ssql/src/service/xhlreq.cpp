// Library-level requests of the SQL layers (see xhlreq.h): option texts walked token by token through the
// engine's option parser, then one engine operation with the block the parser made.
#include "xhlreq.h"

#include <cstring>
#include <string>

#include "hslog.h"
#include "optlex.h"
#include "xhlib.h"
#include "xomrow.h"
#include "xpprint.h"

namespace {

constexpr hs_rc_t RC_REPORTED = hs_rc(0x80010005);
constexpr hs_rc_t RC_NOMEM = hs_rc(0x80010003);
constexpr hs_rc_t RC_BADOPT = hs_rc(0x80040064);

bool rejected(hs_rc_t rc) {
  uint32_t low = static_cast<uint32_t>(rc) & 0xFFFFFF;
  return low == 0x40065 || low == 0x40066;
}

// Hands each option token of the text to parse (which consumes *used tokens) until the end or a token that
// begins with ";". A rejected token is printed; the first non-zero status ends the walk.
template <typename Parse>
hs_rc_t walk_options(const char *text, Parse parse) {
  optlex_t *lex = optlexnew();
  if (lex == nullptr) return HSTRACE(RC_NOMEM);
  if (optlexrst(lex) != 0 || optlexset(lex, text != nullptr ? text : "") != 0) {
    optlexfree(lex);
    return HSTRACE(RC_NOMEM);
  }
  hs_rc_t rc = 0;
  for (;;) {
    optlex_tok_t *tok = optlextok(lex, 1);
    if (tok->kind == OPTLEX_END || tok->text[0] == ';') break;
    int32_t used = 0;
    rc = parse(lex, &used);
    if (rc != 0) {
      if (rejected(rc)) {
        tok = optlextok(lex, 1);
        std::string word = tok->kind == OPTLEX_END ? std::string() : std::string(tok->text, tok->length);
        xpprintf("%s", word.c_str());
      }
      break;
    }
    for (int32_t i = 0; i < (used > 0 ? used : 1); i++) optlextok(lex, 0);
  }
  optlexclr(lex);
  optlexfree(lex);
  return rc;
}

hs_rc_t dsopt(int32_t kind, const char *options, xo_openreq_t *req, bool report) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->nb.libref, 8);
  hs_rc_t rc = xhlinfo(&info);
  if (rc != 0) return rc;
  xh_libent_t *e = info.entry;
  auto parse = hpde_slot<hs_rc_t (*)(void *, int32_t, optlex_t *, int32_t *, void *)>(e->vector, 21);
  rc = walk_options(options, [&](optlex_t *lex, int32_t *used) {
    // The engine keeps the option block it makes in the engine's words of the request.
    return parse != nullptr ? parse(e->anchor, kind, lex, used, reinterpret_cast<void **>(&req->dsopt)) : XO_RC_NOOP;
  });
  if (rc == 0) return 0;
  if (report) xprcmsg(rc);
  return rejected(rc) ? HSTRACE(RC_BADOPT) : rc;
}

// The library of a cluster request: the reference given, else the session default.
hs_rc_t cluster_lib(const char *libref, xh_libinfo_t *info) {
  std::memset(info, 0, sizeof *info);
  if (libref != nullptr && libref[0] != ' ' && libref[0] != '\0') std::memcpy(info->libref, libref, 8);
  else std::memset(info->libref, ' ', 8);
  if (xhlinfo(info) != 0) {
    char name[9] = {};
    if (libref != nullptr) std::memcpy(name, libref, 8);
    xpprintf("%s", name);
    return HSTRACE(RC_REPORTED);
  }
  return 0;
}

// The option record of a cluster request, its options applied (a blank library reference: the session
// default library's engine parses them).
hs_rc_t cluster_opts(const char *options, xo_openreq_t *rec) {
  std::memset(rec, 0, sizeof *rec);
  std::memset(rec->nb.libref, ' ', 8);
  return options != nullptr ? xoopt(3, options, rec) : 0;
}

}  // namespace

hs_rc_t xhlconninfo(const char *engine, const char *options, xh_conninfo_t *out) {
  xh_engent_t *ent = nullptr;
  hs_rc_t rc = xhloadeng(engine, &ent);
  if (rc != 0) return rc;
  auto libopt = hpde_slot<hpde_libopt_fn>(ent->vector, HPDE_LIBOPT);
  void *block = nullptr;
  rc = walk_options(options, [&](optlex_t *lex, int32_t *used) {
    return libopt != nullptr ? libopt(ent->anchor, "XXXXYYYY", lex, used, &block) : XO_RC_NOOP;
  });
  auto freeblk = hpde_slot<hpde_freeblk_fn>(ent->vector, HPDE_FREEBLK);
  if (rc == 0) {
    auto copy = hpde_slot<hs_rc_t (*)(const void *, xh_conninfo_t *)>(ent->vector, 122);
    rc = copy != nullptr ? copy(block, out) : XO_RC_NOOP;
  }
  if (block != nullptr && freeblk != nullptr) freeblk(block);
  return rc;
}

hs_rc_t xoopt(int32_t kind, const char *options, xo_openreq_t *req) { return dsopt(kind, options, req, true); }

hs_rc_t xhlopt(int32_t kind, const char *options, xo_openreq_t *req) { return dsopt(kind, options, req, false); }

hs_rc_t xhleng23(xo_openreq_t *req) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->nb.libref, 8);
  hs_rc_t rc = xhlinfo(&info);
  if (rc != 0) return rc;
  xh_libent_t *e = info.entry;
  std::memcpy(req->nb.libhandle, e->libref + 8, 8);
  auto fix = hpde_slot<hs_rc_t (*)(void *, xo_openreq_t *)>(e->vector, 23);
  return fix != nullptr ? fix(e->anchor, req) : XO_RC_NOOP;
}

hs_rc_t xhlclus(const char *libref, const char *cluster32, const char *member32, int32_t ops, const char *options) {
  xh_libinfo_t info;
  hs_rc_t rc = cluster_lib(libref, &info);
  if (rc != 0) return rc;
  xo_openreq_t rec;
  if ((rc = cluster_opts(options, &rec)) != 0) return rc;
  xh_libent_t *e = info.entry;
  auto f = hpde_slot<hs_rc_t (*)(const char *, const char *, const char *, int32_t, void *)>(e->vector, 123);
  return f != nullptr ? f(e->libref, cluster32, member32, ops, rec.dsopt) : XO_RC_NOOP;
}

hs_rc_t xhldclus(const char *libref, const char *cluster32, const char *member32, const char *list, int32_t listlen,
                 int32_t ops, const char *options) {
  xh_libinfo_t info;
  hs_rc_t rc = cluster_lib(libref, &info);
  if (rc != 0) return rc;
  xo_openreq_t rec;
  if ((rc = cluster_opts(options, &rec)) != 0) return rc;
  xh_libent_t *e = info.entry;
  auto f = hpde_slot<hs_rc_t (*)(const char *, const char *, const char *, const char *, int32_t, int32_t, void *,
                                 void *)>(e->vector, 126);
  return f != nullptr ? f(e->libref, cluster32, member32, list, listlen, ops, rec.dsopt, nullptr) : XO_RC_NOOP;
}

hs_rc_t xhlclrep(const char *libref, const char *cluster32, const char *oldname, const char *newname, int32_t bits,
                 const char *options) {
  xh_libinfo_t info;
  hs_rc_t rc = cluster_lib(libref, &info);
  if (rc != 0) return rc;
  xo_openreq_t rec;
  if ((rc = cluster_opts(options, &rec)) != 0) return rc;
  xh_libent_t *e = info.entry;
  auto f = hpde_slot<hs_rc_t (*)(const char *, const char *, const char *, const char *, int32_t)>(e->vector, 127);
  rc = f != nullptr ? f(e->libref, cluster32, oldname, newname, bits) : XO_RC_NOOP;
  // The replace takes no option block: the one the options made is freed here.
  auto freeblk = hpde_slot<hpde_freeblk_fn>(e->vector, HPDE_FREEBLK);
  if (rec.dsopt != nullptr && freeblk != nullptr) freeblk(rec.dsopt);
  return rc;
}
