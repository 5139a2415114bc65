// The constraint and truncate statements of the procedure and the WHERE statement that completes a
// CONSTRAINT ADD: CONSTRAINT DESCRIBE and REMOVE (slots 233, 232) and TRUNCATE (slot 228) are one request
// each; CONSTRAINT ADD only waits, and the WHERE-statement handlers (entries 17 and 16) rebuild the WHERE
// text from the host's tokens, have the server check it (slot 240), switch the table to update (slot 242)
// and store the text (slot 241).
#include <cstring>

#include "hpxopts.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012;
constexpr int32_t RC_NOMEM = static_cast<int32_t>(0x80000803), RC_LOCKED = static_cast<int32_t>(0x8001F835),
                  RC_NOOBJ = static_cast<int32_t>(0x80403809);
constexpr int32_t kStep = 2048;

using trunc_fn = int32_t (*)(void *oper, const char *table32);
using delcon_fn = int32_t (*)(void *oper, const char *table32, char **text, int32_t *textlen);
using lstcon_fn = int32_t (*)(void *oper, const char *table32, char **text, int32_t *textlen, int32_t *kind);
using vfycon_fn = int32_t (*)(void *oper, int32_t wherelen, const char *where, void *item, int32_t *textlen,
                              char **text);
using oerop_fn = int32_t (*)(void *item, uint32_t flags, void *, void *);
using vfytxt_fn = int32_t (*)(void *oper, void *item, int32_t textlen, const char *text);
using stream_fn = void *(*)(void);
using firsttok_fn = hpxhtok_t *(*)(void *stream, int32_t);
using nexttok_fn = hpxhtok_t *(*)(void *stream, hpxhtok_t *cur);
using parsehandle_fn = void *(*)(void);
using stmtstate_fn = void (*)(void *handle, int32_t value);

void freetext(char *text) {
  if (text != nullptr) mcfree(mcnctx()->pool2, text);
}

void tablename(const vrno_stmt_t *stmt, char out[32]) {
  const vrno_opnd_t *o = vrnoopnd(stmt, 0);
  mcpadcpy(o != nullptr ? o->name : "", o != nullptr ? 32 : 0, out, 32);
}

bool isconstraint(const vrno_stmt_t *stmt) {
  return stmt != nullptr && mckwcmp(stmt->longkw, 11, "CONSTRAINT ", 11) == 0;
}

// The pending syntax status of the instance into the return code and the syntax-error-seen flag.
void takesyntax(vrno_inst_t *inst) {
  if (inst->synstatus == 0) return;
  inst->state->synerror = 1;
  vrnoraise(inst->state, inst->synstatus);
  inst->synstatus = 0;
}

// A statement's parse item released through the host: a failure is reported and raises the return code.
void release(vrno_state_t *st, void *item) {
  const int32_t rc = vrnorelitem(item);
  if (rc != 0) {
    vrnorcmsg(rc);
    vrnoraise(st, RC_ENGINE);
  }
}

// A server status as the pending syntax status: a status beyond its 16 bits (the engine's negative
// statuses) becomes 1012, so that it still raises the return code.
int16_t synof(int32_t rc) { return static_cast<int16_t>(rc > 0 && rc < 32768 ? rc : RC_ENGINE); }

vrno_inst_t *stepinstance() { return static_cast<hststep_t *>(mcnctx()->steps)->instance; }

// The WHERE text of the host's tokens: "WHERE" and each token after it followed by a blank (a single
// backslash without one) up to the first ";" that is not a quoted string, then that ";" when it fits. The
// buffer grows until the token, its blank and the ";" fit. The length of the text before the ";" in *len;
// false without memory (the buffer is then freed).
bool wheretext(char **bufp, int32_t *cap, int32_t *len) {
  *len = 0;
  void *stream = hstcall<stream_fn>(31, 23)();
  hpxhtok_t *t = stream != nullptr ? hstcall<firsttok_fn>(31, 35)(stream, 0) : nullptr;
  if (t == nullptr || t->text == nullptr || t->len != 5) return true;
  char first[5];
  std::memcpy(first, t->text, 5);
  vrnoupcase(first, 5);
  if (mckwcmp(first, 5, "WHERE", 5) != 0) return true;
  int32_t n = 0;
  bool semi = false;
  for (; t != nullptr && t->kind != HPX_TK_END; t = hstcall<nexttok_fn>(31, 36)(stream, t)) {
    if (t->kind == 5 && t->len == 1 && t->text != nullptr && t->text[0] == ';') {
      semi = true;
      break;
    }
    const int32_t tl = t->len;
    const bool bare = tl == 1 && t->text[0] == '\\';
    const int64_t need = int64_t{n} + tl + 2;  // the token, its blank and a ";" after it
    if (need > *cap) {
      int64_t grown = *cap;
      while (grown < need) grown += kStep;
      if (grown > INT32_MAX) return false;
      auto *nb = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(grown), 0x2004));
      if (nb == nullptr) return false;
      std::memcpy(nb, *bufp, static_cast<size_t>(n));
      mcfree(mcnctx()->pool, *bufp);
      *bufp = nb;
      *cap = static_cast<int32_t>(grown);
    }
    std::memcpy(*bufp + n, t->text, static_cast<size_t>(tl));
    n += tl;
    if (!bare) (*bufp)[n++] = ' ';
  }
  if (semi && n < *cap) (*bufp)[n] = ';';
  *len = n;
  return true;
}

}  // namespace

int32_t vrnoconsstmt(vrno_state_t *st, const vrno_stmt_t *stmt) {
  char table[32];
  tablename(stmt, table);
  char *text = nullptr;
  int32_t len = 0;
  if (!isconstraint(stmt)) {
    // TRUNCATE.
    const int32_t rc = vrnoslot<trunc_fn>(st, 228)(st->oper, table);
    if (rc == RC_NOOBJ) {
      hstmsg(611, 371, table);
      vrnoraise(st, RC_ENGINE);
    } else if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    }
    return 0;
  }
  const uint8_t form = stmt->options[0];
  if ((form & VRNO_CON_ADD) != 0) {
    if (st->conspending != 0 && st->consitem != nullptr) {
      if (vrnorelitem(st->consitem) == 0) st->consitem = nullptr;
      vrnoraise(st, RC_ENGINE);
    }
    st->consitem = stmt->item;
    st->conspending = 1;
    st->synerror = 0;
    return 0;
  }
  if ((form & VRNO_CON_REMOVE) != 0) {
    const int32_t rc = vrnoslot<delcon_fn>(st, 232)(st->oper, table, &text, &len);
    if (rc == RC_LOCKED) {
      hstmsg(611, 361, table);
      vrnoraise(st, RC_ENGINE);
    } else if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    } else if (text != nullptr && len > 0) {
      hstmsg(611, 366, len - 1, text);
    } else {
      hstmsg(611, 358, table);
    }
    freetext(text);
    return 0;
  }
  if ((form & VRNO_CON_DESCRIBE) != 0) {
    int32_t kind = 0;
    const int32_t rc = vrnoslot<lstcon_fn>(st, 233)(st->oper, table, &text, &len, &kind);
    if (rc == RC_LOCKED) {
      hstmsg(611, 361, table);
      vrnoraise(st, RC_ENGINE);
    } else if (rc == RC_NOOBJ) {
      hstmsg(611, 373, table);
      vrnoraise(st, RC_ENGINE);
    } else if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
    } else if (kind == 1) {
      hstmsg(611, 360, table);
      vrnoprint("%n      %*s", text != nullptr ? len : 0, text != nullptr ? text : "");
    } else if (kind == 2) {
      hstmsg(611, 365, text != nullptr && len > 0 ? len - 1 : 0, text != nullptr ? text : "");
      vrnoraise(st, 4);
    } else if (kind == 3) {
      hstmsg(611, 366, text != nullptr && len > 0 ? len - 1 : 0, text != nullptr ? text : "");
    }
    freetext(text);
    return 0;
  }
  vrnolog("Processing CONSTRAINT ERROR  statement.   ");
  hstmsg(611, 372);
  vrnoraise(st, RC_ENGINE);
  return 0;
}

int32_t vrnowhere(void *) {
  vrno_inst_t *inst = stepinstance();
  vrno_state_t *st = inst->state;
  takesyntax(inst);
  int32_t cap = kStep;
  auto *buf = static_cast<char *>(mcalloc(mcnctx()->pool, static_cast<size_t>(cap), 0x2004));
  if (buf == nullptr) return RC_NOMEM;
  const vrno_stmt_t *stmt = inst->stmt;
  const bool add = isconstraint(stmt) && (stmt->options[0] & VRNO_CON_ADD) != 0;
  if (add && st->conspending == 1) {
    if (stmt->item == nullptr && st->consitem != nullptr) vrnolog("same file opened ");
    int32_t len = 0;
    if (!wheretext(&buf, &cap, &len)) {
      mcfree(mcnctx()->pool, buf);
      return RC_NOMEM;
    }
    char *text = nullptr;
    int32_t textlen = 0;
    int32_t rc = vrnoslot<vfycon_fn>(st, 240)(st->oper, len, buf, stmt->item, &textlen, &text);
    mcfree(mcnctx()->pool, buf);
    if (rc != 0) {
      inst->synstatus = synof(rc);
      return 0;
    }
    rc = vrnoslot<oerop_fn>(st, 242)(st->consitem, 0x10000008u, nullptr, nullptr);
    if (rc != 0) {
      vrnorcmsg(rc);
      inst->synstatus = synof(rc);
    } else {
      rc = vrnoslot<vfytxt_fn>(st, 241)(st->oper, st->consitem, textlen, text);
      if (rc != 0) inst->synstatus = synof(rc);
    }
    freetext(text);
    return 0;
  }
  mcfree(mcnctx()->pool, buf);
  vrnoraise(st, RC_ENGINE);
  void *ph = hstcall<parsehandle_fn>(31, 137)();
  hstcall<stmtstate_fn>(31, 171)(ph, 0);
  hstcall<stmtstate_fn>(31, 170)(ph, 1);
  if (st->conspending >= 2) {
    if (stmt != nullptr && stmt->item != nullptr) release(st, stmt->item);
    st->consitem = nullptr;
  } else if (st->conspending == 0) {
    if (!isconstraint(stmt)) {
      char kw[32];
      mcpadcpy(stmt != nullptr ? stmt->longkw : "", stmt != nullptr ? 16 : 0, kw, 32);
      hstmsg(611, 357, kw);
    } else if ((stmt->options[0] & (VRNO_CON_DESCRIBE | VRNO_CON_REMOVE)) != 0) {
      hstmsg(611, 367);
    } else if ((stmt->options[0] & VRNO_CON_ADD) != 0 && stmt->item != nullptr) {
      release(st, stmt->item);
    }
  }
  st->conspending = 0;
  return 1;
}

int32_t vrnowhereend(void *) {
  vrno_inst_t *inst = stepinstance();
  vrno_state_t *st = inst->state;
  takesyntax(inst);
  const vrno_stmt_t *stmt = inst->stmt;
  if (isconstraint(stmt) && (stmt->options[0] & VRNO_CON_ADD) != 0 && st->conspending != 0 && stmt->item != nullptr) {
    char libref[8], type[8], member[64];
    int32_t l1 = 0, l2 = 0, l3 = 0;
    std::memset(libref, ' ', 8);
    std::memset(type, ' ', 8);
    if (vrnoparseitem(stmt->item, 11, libref, 8, &l1) != 0) l1 = 0;
    if (vrnoparseitem(stmt->item, 12, member, static_cast<int32_t>(sizeof member), &l2) != 0) l2 = 0;
    if (vrnoparseitem(stmt->item, 46, type, 8, &l3) != 0) l3 = 0;
    if (vrnorelitem(stmt->item) != 0) {
      vrnoraise(st, RC_ENGINE);
    } else if (st->synerror != 0) {
      hstmsg(611, 465);
    } else {
      hstmsg(611, 363, libref, l2, member, type);
    }
    const_cast<vrno_stmt_t *>(stmt)->item = nullptr;
  }
  st->conspending = 0;
  st->consitem = nullptr;
  return 0;
}
