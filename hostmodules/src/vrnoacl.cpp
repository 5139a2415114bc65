// The ACL statements of the procedure: SET ACLUSER and SET ACLTYPE choose whose entries and which member
// type the others address; ADD, MODIFY, DELETE and LIST ACL add, change, remove and list entries through
// the engine's slots 194 to 199 on the operator connection.
#include <cstring>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012;
constexpr int32_t kEnd = 1;  // a listing step's "no more entries"

using sousr_fn = int32_t (*)(void *oper, char *user8, const char *qual32);
using solstr_fn = int32_t (*)(void *oper, const char *member, const char *type8, const char *first, hpxacllst_t **out,
                              int32_t firstcall);
using soacladd_fn = int32_t (*)(void *oper, const char *member, const char *type8, const char *first, int32_t perms,
                                const char *model8, int32_t groups);
using solstl_fn = int32_t (*)(void *oper, const char *member, const char *type8, const char *first, int32_t perms,
                              hpxaclrow_t *out, int32_t firstcall, int32_t groups);
using solste_fn = int32_t (*)(void *oper, const char *member, const char *type8, const char *first, const char *user8,
                              int32_t access, hpxaclrow_t *out, int32_t firstcall);
using solstq_fn = int32_t (*)(void *oper, const char *member, const char *type8, const char *first, hpxaclrow_t *out,
                              int32_t firstcall);

constexpr char kBlank32[33] = "                                ";

// One entry name of a statement: the first level (blank for a one-level name) and the member level.
struct aclname_t {
  char first[32];
  char member[64];
  bool twolevel() const { return first[0] != ' '; }
};

// What every ADD, MODIFY, DELETE and LIST statement works with.
struct aclcmd_t {
  vrno_state_t *st;
  const vrno_stmt_t *stmt;
  char type[8];
  bool generic;
  int32_t perms, groups;
};

// The special entries: the library's own and the generic default one.
aclname_t special(const char *member8) {
  aclname_t n;
  std::memset(n.first, ' ', sizeof n.first);
  mcpadcpy(member8, 8, n.member, sizeof n.member);
  return n;
}

// Item i of the statement's names split into its levels: false (after the log line) for an invalid name.
bool nameof(void *list, int32_t i, aclname_t *out) {
  const char *text = nullptr;
  int32_t len = 0;
  vrnolistitem(list, i, &text, &len);
  const char *parts[2];
  int32_t lens[2], count = 0;
  if (vrnonamesplit(text, len, parts, lens, &count) != 0 || count < 1) {
    char shown[80];
    mcpadcpy(text, len < 79 ? len : 79, shown, 79);
    shown[len < 79 ? len : 79] = '\0';
    vrnolog("%1z-Invalid name %s", shown);
    return false;
  }
  std::memset(out->first, ' ', sizeof out->first);
  if (count == 2) {
    mcpadcpy(parts[0], lens[0], out->first, sizeof out->first);
    mcpadcpy(parts[1], lens[1], out->member, sizeof out->member);
  } else {
    mcpadcpy(parts[0], lens[0], out->member, sizeof out->member);
  }
  return true;
}

// The generic form of a name: the member level of a one-level name, else the first level; a name that
// cannot be made generic stays as it is ((611, 279) told).
void makegeneric(aclname_t *n) {
  if (!n->twolevel() && n->member[0] != '_')
    vrnogeneric(n->member);
  else if (n->first[0] != '_')
    vrnogeneric(n->first);
}

bool isall(const aclname_t &n) { return !n.twolevel() && mckwcmp(n.member, 64, "_ALL_", 5) == 0; }

// Common start: the ACL user must be set, T= replaces the type, C= sets the catalog. False to end.
bool begin(aclcmd_t *c) {
  vrno_state_t *st = c->st;
  if (mcallbytes(' ', st->acluser, 8) != 0) {
    hstmsg(611, 200);
    return false;
  }
  std::memcpy(c->type, st->acltype, 8);
  if (const vrno_opnd_t *t = vrnoopnd(c->stmt, VRNO_ACLOP_TYPE)) mcpadcpy(t->name, mcblen(t->name, 32), c->type, 8);
  c->generic = vrnoopt(c->stmt, VRNO_ACL_GENERIC) != 0;
  c->perms = c->stmt->options[0] | (vrnoopt(c->stmt, VRNO_ACL_PERSIST) != 0 ? 0x10000 : 0);
  c->groups = c->stmt->options[1];
  if (const vrno_opnd_t *cat = vrnoopnd(c->stmt, VRNO_ACLOP_CAT)) {
    char qual[32];
    mcpadcpy(cat->name, mcblen(cat->name, 32), qual, 32);
    const int32_t rc = vrnoslot<sousr_fn>(st, 194)(st->oper, st->acluser, qual);
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
      return false;
    }
  }
  return true;
}

// Runs `each` on every name of the statement (made generic under GENERIC), then on the LIBNAME entry or,
// with GENERIC and no names, on the generic default entry. `each` returns false to end the statement; an
// invalid name ends it too.
template <typename Each>
void foreachname(aclcmd_t *c, Each each) {
  const vrno_opnd_t *names = vrnoopnd(c->stmt, VRNO_ACLOP_NAMES);
  void *list = names != nullptr ? names->list : nullptr;
  const int32_t n = vrnolistcount(list);
  for (int32_t i = 0; i < n; ++i) {
    aclname_t name;
    if (!nameof(list, i, &name)) return;
    if (c->generic) makegeneric(&name);
    if (!each(name, false)) return;
  }
  if (vrnoopt(c->stmt, VRNO_ACL_LIBNAME) != 0)
    each(special("*LIBNAM*"), true);
  else if (c->generic && n == 0)
    each(special("*       "), true);
}

// The member an entry the engine returned names: the second name of a two-level entry, else the first.
const char *rowmember(const hpxaclrow_t &row, const aclname_t &n) {
  return n.twolevel() && row.name2[0] != ' ' ? row.name2 : row.name;
}

void addacl(aclcmd_t *c) {
  vrno_state_t *st = c->st;
  char model[8];
  const vrno_opnd_t *m = vrnoopnd(c->stmt, VRNO_ACLOP_MODEL);
  mcpadcpy(m != nullptr ? m->name : "", m != nullptr ? mcblen(m->name, 32) : 0, model, 8);
  foreachname(c, [&](const aclname_t &n, bool) {
    if (isall(n)) {
      hstmsg(611, 351);
      return true;
    }
    const int32_t rc = vrnoslot<soacladd_fn>(st, 196)(st->oper, n.member, c->type, n.first, c->perms, model, c->groups);
    if (rc != 0)
      vrnorcmsg(rc);
    else if (n.twolevel())
      hstmsg(611, 295, n.first, n.member, c->type);
    else
      hstmsg(611, 293, n.member, c->type);
    return true;
  });
}

// The access mask of one user entry of MODIFY ACL: Y or N for read, write, alter and control.
int32_t useraccess(void *list, int32_t from, int32_t to) {
  static const int32_t yes[4] = {0x1, 0x2, 0x4, 0x40}, no[4] = {0x8, 0x10, 0x20, 0x80};
  int32_t mask = 0;
  for (int32_t i = from, k = 0; i < to && k < 4; ++i, ++k) {
    const char *t = nullptr;
    int32_t len = 0;
    vrnolistitem(list, i, &t, &len);
    if (len == 0) continue;
    if (len == 1 && (t[0] == 'Y' || t[0] == 'y'))
      mask |= yes[k];
    else if (len == 1 && (t[0] == 'N' || t[0] == 'n'))
      mask |= no[k];
    else
      vrnolog("ERROR ----------");
  }
  return mask;
}

void modacl(aclcmd_t *c) {
  vrno_state_t *st = c->st;
  const vrno_opnd_t *u = vrnoopnd(c->stmt, VRNO_ACLOP_USERS);
  void *users = u != nullptr ? u->list : nullptr;
  const int32_t nusers = vrnolistcount(users);
  foreachname(c, [&](const aclname_t &n, bool) {
    hpxaclrow_t row{};
    for (int32_t first = 1;; first = 0) {
      const int32_t rc = vrnoslot<solstl_fn>(st, 197)(st->oper, n.member, c->type, n.first, c->perms, &row, first,
                                                     c->groups);
      if (rc == kEnd) break;
      if (rc != 0) {
        vrnorcmsg(rc);
        return false;
      }
      if (n.twolevel())
        hstmsg(611, 296, n.first, rowmember(row, n), c->type);
      else
        hstmsg(611, 294, row.name, c->type);
    }
    // The user entries: each key is a user, the items up to the next key its four values.
    for (int32_t i = 0; i < nusers;) {
      const char *t = nullptr;
      int32_t len = 0;
      if (vrnolistitem(users, i, &t, &len) != VRNO_ITEM_KEY) {
        ++i;
        continue;
      }
      char user[8];
      mcpadcpy(t, len < 8 ? len : 8, user, 8);
      int32_t end = i + 1;
      const char *vt = nullptr;
      int32_t vl = 0;
      while (end < nusers && vrnolistitem(users, end, &vt, &vl) != VRNO_ITEM_KEY) ++end;
      const int32_t access = useraccess(users, i + 1, end);
      for (int32_t first = 1;; first = 0) {
        const int32_t rc = vrnoslot<solste_fn>(st, 198)(st->oper, n.member, c->type, n.first, user, access, &row, first);
        if (rc == kEnd) break;
        if (rc != 0) {
          vrnorcmsg(rc);
          break;
        }
        hstmsg(611, 209, user);
      }
      i = end;
    }
    return true;
  });
}

void delacl(aclcmd_t *c) {
  vrno_state_t *st = c->st;
  foreachname(c, [&](const aclname_t &n, bool isspecial) {
    hpxaclrow_t row{};
    for (int32_t first = 1;; first = 0) {
      const int32_t rc = vrnoslot<solstq_fn>(st, 199)(st->oper, n.member, c->type, n.first, &row, first);
      if (rc == kEnd) break;
      if (rc != 0) {
        vrnorcmsg(rc);
        vrnoraise(st, RC_ENGINE);
        break;
      }
      if (isspecial)
        hstmsg(611, 203, row.name, row.type);
      else if (n.twolevel())
        hstmsg(611, 298, n.first, rowmember(row, n), row.type);
      else
        hstmsg(611, 297, row.name, row.type);
    }
    return true;
  });
}

// Lists the entries of one name: each printed; false after a failure (reported, return code raised).
bool listone(aclcmd_t *c, const char *member, const char *first, bool once) {
  vrno_state_t *st = c->st;
  for (int32_t call = 1;; call = 0) {
    hpxacllst_t *e = nullptr;
    const int32_t rc = vrnoslot<solstr_fn>(st, 195)(st->oper, member, c->type, first, &e, call);
    if (rc == kEnd) return true;
    if (rc != 0) {
      vrnorcmsg(rc);
      vrnoraise(st, RC_ENGINE);
      return false;
    }
    if (e != nullptr) vrnoaclprt(st, e);
    if (once) return true;
  }
}

void listacl(aclcmd_t *c) {
  vrno_state_t *st = c->st;
  const bool catalog = vrnoopnd(c->stmt, VRNO_ACLOP_CAT) != nullptr;
  const bool columns = vrnoopt(c->stmt, VRNO_ACL_COLUMNS) != 0;
  foreachname(c, [&](const aclname_t &n, bool isspecial) {
    if (isspecial) {
      listone(c, n.member, n.first, true);
      return true;
    }
    if (listone(c, n.member, n.first, false) && columns && !n.twolevel()) {
      char all[32];
      mcpadcpy("_ALL_", 5, all, 32);
      listone(c, n.member, all, false);
    }
    if (catalog) vrnoslot<sousr_fn>(st, 194)(st->oper, st->acluser, kBlank32);
    return true;
  });
}

}  // namespace

int32_t vrnoaclstmt(vrno_state_t *st, const vrno_stmt_t *stmt) {
  if (mckwcmp(stmt->keyword, 8, "SET", 3) == 0) {
    if (vrnoopt(stmt, VRNO_SET_ACLUSER) != 0) {
      if (const vrno_opnd_t *u = vrnoopnd(stmt, VRNO_SETOP_NAME)) mcpadcpy(u->name, mcblen(u->name, 32), st->acluser, 8);
      const int32_t rc = vrnoaclset(st);
      st->aclset = 1;
      if (rc != 0) {
        vrnorcmsg(rc);
        vrnoraise(st, RC_ENGINE);
        return rc;
      }
      hstmsg(611, 201, st->acluser);
      return 0;
    }
    static const char *const kTypes[4] = {"DATA    ", "TESB    ", "VIEW    ", "CATALOG "};
    for (int32_t k = 0; k < 4; ++k)
      if (vrnoopt(stmt, VRNO_SET_DATA + k) != 0) std::memcpy(st->acltype, kTypes[k], 8);
    hstmsg(611, 202, st->acltype);
    return 0;
  }
  aclcmd_t c{st, stmt, {}, false, 0, 0};
  if (!begin(&c)) return 0;
  if (mckwcmp(stmt->keyword, 8, "ADD", 3) == 0)
    addacl(&c);
  else if (mckwcmp(stmt->keyword, 8, "MODIFY", 6) == 0)
    modacl(&c);
  else if (mckwcmp(stmt->keyword, 8, "DELETE", 6) == 0)
    delacl(&c);
  else
    listacl(&c);
  return 0;
}
