// The administration procedure VRNO: its entry vrnomain (instance, trace flags, the note and macro
// variables, the state, the grammar and the host statement loop, the closes and the step's end), the
// handler table, the statement dispatch vrnostmt and the PROC statement that binds the libref.
#include <cstring>

#include "mcnctx.h"
#include "mcutil.h"
#include "vrnogrid.h"
#include "vrnorec.h"

namespace {

constexpr int32_t RC_ENGINE = 1012, RC_NOMEM = 1016;
constexpr const char kVersion[] = "5.2 HF(3)";

// The host services the procedure uses beyond those of the module protocol.
using exit_fn = void (*)(int32_t rc);
using optstr_fn = int32_t (*)(const char *name, char *buffer, int32_t size, int32_t *length);
using stepreg_fn = void (*)(void *instance);
using stephandle_fn = void *(*)(void);
using cbmake_fn = void *(*)(mcnfn_t fn, void *hostctx, void *data);
using parse_fn = int32_t (*)(vrno_gram_t *gram, void *instance, int32_t trace, vrnohandler_fn *handlers, int64_t,
                             int64_t);
using libref_fn = hstlibref_t *(*)(const char *name);
using upcase_fn = void (*)(char *text, int32_t length);
using symtab_fn = void *(*)(void *session);

[[noreturn]] void hstexit(int32_t rc) {
  hstcall<exit_fn>(30, 4)(rc);
  __builtin_unreachable();
}

// The terminal vocabulary: token classes and punctuation, then the keywords in the parser's order.
const char *const kWords[] = {
    "NAME", "NUMBER", "STRING", "(", ")", ",", "/", "=", "?", "ACL", "ACLTYPE", "ACLUSER", "ADD", "ALTER",
    "BACKUP", "C", "CANCEL", "CATALOG", "CLUSTER", "CONSTRAINT", "CONTROL", "CREATE", "DATA", "DEBUG$",
    "DELETE", "DESCRIBE", "DESTROY", "DISCONNECT", "DIST", "DISTMAP", "DISTRIBUTED", "DISTRIBUTIONMAP",
    "DOMAINS", "DUMP", "FIX", "GENERIC", "GROUP", "GROUPALTER", "GROUPCONTROL", "GROUPREAD", "GROUPWRITE", "H",
    "HALT$", "ID", "INTERRUPT", "KILL", "LIB", "LIBDOM", "LIBNAME", "LIBNODES", "LIBRARY", "LIST", "LISTCAT",
    "LISTCATEGORY", "LOCKING", "MAXSLOT", "TESB", "MEM", "MEMBER", "MINMAXVARLIST", "MODE", "MODEL", "MODIFY",
    "N", "NEWMEM", "NEWMEMBER", "NO", "NOALTER", "NOCONTROL", "NODES", "NOGROUPALTER", "NOGROUPCONTROL",
    "NOGROUPREAD", "NOGROUPWRITE", "NOOPER", "NOREAD", "NOWRITE", "OLDMEM", "OLDMEMBER", "OPER", "OUT", "OWNER",
    "PARMS", "PATH", "PERSIST", "QUERY", "READ", "RECNO", "RECORD", "REFRESH", "REMOVE", "REPLACE", "RESUME$",
    "SET", "SHOW", "SHOWLIBNAME", "VRNO", "VORNCMD", "VORNLOG", "VORNMAC", "STARTLOG$", "STEP", "STOPLOG$", "T",
    "THREADID", "TRACE", "TRUNCATE", "UNDO", "UNIQUEINDEX", "UNLOCK", "USER", "USERS", "VERBOSE", "VIEW", "WAIT",
    "WRITE", "Y", "YES", "_ALL_"};

// The vocabulary table as length-prefixed names, ending with a zero length.
struct vocab_t {
  char bytes[1400];
};
vocab_t makevocab() {
  vocab_t v{};
  size_t k = 0;
  for (const char *w : kWords) {
    const size_t n = std::strlen(w);
    v.bytes[k++] = static_cast<char>(n);
    std::memcpy(v.bytes + k, w, n);
    k += n;
  }
  return v;
}
const vocab_t kVocab = makevocab();

// The statements the procedure parses, with their options and operands in declared order.
const char *const kNone[] = {nullptr};
const char *const kProcOps[] = {"LIB=", "LIBRARY=", nullptr};
const char *const kOneOp[] = {"", nullptr};
const char *const kTextOp[] = {"'", nullptr};
// The ACL statements: the options of byte 0 are the permission mask's bits, those of byte 1 the group mask's,
// PERSIST is bit 16 (the mask's 0x10000); then GENERIC, LIBNAME, LIST ACL's third option (_ALL_) and the
// form words.
const char *const kAddOpts[] = {"/READ", "/WRITE", "/ALTER", "", "", "", "/CONTROL", "",
                                "/GROUPREAD", "/GROUPWRITE", "/GROUPALTER", "", "", "", "/GROUPCONTROL", "",
                                "/PERSIST", "/GENERIC", "/LIBNAME", "", "ACL", nullptr};
const char *const kModOpts[] = {"/READ", "/WRITE", "/ALTER", "/NOREAD", "/NOWRITE", "/NOALTER", "/CONTROL",
                                "/NOCONTROL", "/GROUPREAD", "/GROUPWRITE", "/GROUPALTER", "/NOGROUPREAD",
                                "/NOGROUPWRITE", "/NOGROUPALTER", "/GROUPCONTROL", "/NOGROUPCONTROL",
                                "/PERSIST", "/GENERIC", "/LIBNAME", "", "ACL", nullptr};
const char *const kAclSel[] = {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                               "/GENERIC", "/LIBNAME", "", "ACL", nullptr};
const char *const kListOpts[] = {"", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "", "",
                                 "/GENERIC", "/LIBNAME", "/_ALL_", "ACL", "USERS", "/LOCKING", nullptr};
const char *const kAddOps[] = {"*", "C=", "T=", "MODEL=", nullptr};
const char *const kModOps[] = {"*", "C=", "T=", "*=", nullptr};
const char *const kAclOps[] = {"*", "C=", "T=", nullptr};
// SET ACLUSER name; SET ACLTYPE type; SET USER name <portno>; SET USER/LOCKING name THREADID=n; SET MODE.
const char *const kSetOpts[] = {"ACLUSER", "ACLTYPE", "USER", "MODE", "/LOCKING", "DATA", "TESB",
                                "VIEW", "CATALOG", "OPER", "NOOPER", nullptr};
const char *const kSetOps[] = {"", "#", "THREADID=", nullptr};
// OPER: the proxy actions, CANCEL's second option KILL, RESUME's two numbers ID= and N=, DEBUG's text, and
// the log monitor's words, which have no action.
const char *const kOperOpts[] = {"INTERRUPT", "DISCONNECT", "CANCEL", "HALT", "RESUME", "DEBUG", "STARTLOG",
                                 "STOPLOG", "KILL", "TRACE", "STEP", nullptr};
const char *const kOperOps[] = {"THREADID=", "ID=", "N=", "'", "WAIT=", nullptr};
const char *const kRecOpts[] = {"QUERY", "UNLOCK", nullptr};
const char *const kRecOps[] = {"MEM|MEMBER=", "RECNO=", nullptr};
const char *const kShowOps[] = {"", "DUMP=", "DATA=", nullptr};
const char *const kRefOpts[] = {"DOMAINS", "PARMS", nullptr};
const char *const kClusOpts[] = {"CREATE", "ADD", "UNDO", "LIST", "MODIFY", "DESTROY", "REMOVE", "REPLACE",
                                 "FIX", "/VERBOSE", nullptr};
const char *const kClusOps[] = {"", "MEM|MEMBER=*", "MAXSLOT=", "UNIQUEINDEX=", "DELETE=", "OUT=",
                                "MINMAXVARLIST=()", "OLDMEM|OLDMEMBER=*", "NEWMEM|NEWMEMBER=*", nullptr};
// CONSTRAINT: the forms are the flag byte's 0x10 (DESCRIBE), 0x20 (REMOVE) and 0x40 (ADD).
const char *const kConsOpts[] = {"", "", "", "", "DESCRIBE", "REMOVE", "ADD", nullptr};
// DISTRIBUTED (or DIST) CLUSTER: each MEM= member may be followed by its parenthesised connection strings.
const char *const kDistOpts[] = {"CLUSTER", "CREATE", "ADD", "UNDO", "REMOVE", "DESTROY", "LIST", "NODES",
                                 "LIBNODES", nullptr};
const char *const kDistOps[] = {"", "MEM|MEMBER=*", "OUT=", nullptr};
const char *const kMapOpts[] = {"LISTCATEGORY|LISTCAT", nullptr};
const vrno_gstmt_t kStatements[] = {
    {"VRNO", kNone, kProcOps},          {"HELP", kNone, kOneOp},           {"?", kNone, kOneOp},
    {"VORNMAC", kNone, kNone},          {"SET", kSetOpts, kSetOps},        {"ADD", kAddOpts, kAddOps},
    {"MODIFY", kModOpts, kModOps},      {"DELETE", kAclSel, kAclOps},      {"LIST", kListOpts, kAclOps},
    {"OPER", kOperOpts, kOperOps},      {"RECORD", kRecOpts, kRecOps},     {"SHOWLIBNAME", kNone, kShowOps},
    {"VORNCMD", kNone, kTextOp},        {"VORNLOG", kNone, kTextOp},       {"REFRESH", kRefOpts, kNone},
    {"CLUSTER", kClusOpts, kClusOps},   {"TRUNCATE", kNone, kOneOp},       {"CONSTRAINT", kConsOpts, kOneOp},
    {"DISTRIBUTED", kDistOpts, kDistOps}, {"DIST", kDistOpts, kDistOps},   {"DISTMAP", kMapOpts, kOneOp},
    {nullptr, nullptr, nullptr}};

// The constant header of the grammar record: counts in fixed places, the rest zero.
void gramheader(int16_t *h) {
  const int16_t counts[] = {1, 137, 136, 635, 127, 63, 273, 19};
  for (int i = 0; i < 8; ++i) h[i * 2] = counts[i];
}

int32_t h_end(void *instance);
int32_t h_reset(void *instance) {
  static_cast<vrno_inst_t *>(instance)->synstatus = 0;
  return 0;
}
int32_t h_zero(void *) { return 0; }
int32_t h_four(void *) { return 4; }

int32_t h_end(void *instance) {
  auto *inst = static_cast<vrno_inst_t *>(instance);
  // A grid record DISTMAP left open: the terminate command, then everything released.
  if (inst->grid != nullptr) vrnogridclose(static_cast<vrno_grid_t *>(inst->grid), inst);
  return 0;
}

// PROC VRNO LIB=libref;: binds the libref and opens the operator connection.
int32_t vrnoproc(vrno_inst_t *inst, vrno_state_t *st) {
  char libref[8];
  const vrno_opnd_t *lib = vrnoopnd(inst->stmt, 0);
  if (lib == nullptr) lib = vrnoopnd(inst->stmt, 1);
  mcpadcpy(lib != nullptr ? lib->name : "", lib != nullptr ? mcblen(lib->name, 32) : 0, libref, 8);
  hstlibref_t *ref = hstcall<libref_fn>(39, 31)(libref);
  if (ref == nullptr) {
    hstmsg(611, 212, libref);
    hstexit(RC_ENGINE);
  }
  if (std::memcmp(ref->engine, "ZORVORN", 7) != 0) {
    hstmsg(611, 211, libref);
    hstexit(RC_ENGINE);
  }
  st->engtab = ref->engtab;
  std::memcpy(st->libref, libref, 8);
  inst->libname = st->libref;
  auto open = reinterpret_cast<vrnooperopen_fn>(st->engtab[0]);
  if (open(ref->enghandle, st->libref, &st->oper, st->conninfo, ref->engdata) != 0) {
    vrnoraise(st, RC_ENGINE);
    return RC_ENGINE;
  }
  std::memset(st->acluser, ' ', 8);
  std::memcpy(st->acltype, "DATA    ", 8);
  int32_t flag = 0;
  reinterpret_cast<vrnoopflag_fn>(st->engtab[219 - 192])(ref->engdata, &flag);
  st->distenabled = flag != 0 ? 1 : 0;
  return 0;
}

void closeconn(vrno_state_t *st, void **conn, int32_t slot) {
  if (*conn == nullptr || st->engtab == nullptr) return;
  reinterpret_cast<vrnoperclose_fn>(st->engtab[slot - 192])(*conn);
  *conn = nullptr;
}

// The instance of the running procedure, from the host's current step record.
vrno_inst_t *stepinstance() { return static_cast<hststep_t *>(mcnctx()->steps)->instance; }

}  // namespace

void vrnoraise(vrno_state_t *state, int32_t rc) {
  if (rc > state->maxrc) state->maxrc = rc;
}

const vrno_opnd_t *vrnoopnd(const vrno_stmt_t *stmt, int32_t i) {
  return stmt->operands != nullptr && stmt->operands[i].present != 0 ? &stmt->operands[i] : nullptr;
}

int32_t vrnoopt(const vrno_stmt_t *stmt, int32_t k) { return (stmt->options[k / 8] >> (k % 8)) & 1; }

int32_t vrnostmt(void *instance) {
  auto *inst = static_cast<vrno_inst_t *>(instance);
  vrno_state_t *st = inst->state;
  if (inst->synstatus != 0) {
    if (inst->libname == nullptr) return 2;
    vrnoraise(st, inst->synstatus);
    inst->synstatus = 0;
    hstmsg(611, 210);
    return 0;
  }
  const vrno_stmt_t *stmt = inst->stmt;
  auto is = [&](const char *kw) { return mckwcmp(stmt->keyword, 8, kw, static_cast<int64_t>(std::strlen(kw))) == 0; };
  if (is("VRNO")) return vrnoproc(inst, st);
  if (is("HELP") || is("?")) {
    vrnohelp(st, stmt);
  } else if (is("VORNMAC")) {
    vrnomaclist();
  } else if (is("SET")) {
    return vrnoopt(stmt, VRNO_SET_ACLUSER) != 0 || vrnoopt(stmt, VRNO_SET_ACLTYPE) != 0 ? vrnoaclstmt(st, stmt)
                                                                                      : vrnouserstmt(st, stmt);
  } else if (is("LIST")) {
    return vrnoopt(stmt, VRNO_ACL_FORM) != 0 ? vrnoaclstmt(st, stmt) : vrnouserstmt(st, stmt);
  } else if (is("ADD") || is("MODIFY") || is("DELETE")) {
    return vrnoaclstmt(st, stmt);
  } else if (is("OPER") || is("RECORD")) {
    return vrnouserstmt(st, stmt);
  } else if (is("SHOWLIBN") || is("VORNLOG") || is("VORNCMD") || is("REFRESH")) {
    return vrnoconstmt(st, stmt);
  } else if (is("CLUSTER")) {
    return vrnoclstmt(inst, st, stmt);
  } else if (is("CONSTRAI") || is("TRUNCATE")) {
    return vrnoconsstmt(st, stmt);
  } else if (is("DISTRIBU") || is("DIST")) {
    return vrnodclstmt(inst, st, stmt);
  } else if (is("DISTMAP")) {
    return vrnomapstmt(inst, st, stmt);
  }
  return 0;
}

extern "C" void vrnomain(void) {
  mcnctx_t *ctx = mcnctx();
  // 1. The instance, registered with the host step, and the trace flags of the DEBUG option.
  auto *inst = static_cast<vrno_inst_t *>(mcalloc(ctx->pool, sizeof(vrno_inst_t), 0x3006));
  if (inst == nullptr) hstexit(RC_NOMEM);
  static_cast<hststep_t *>(ctx->steps)->instance = inst;
  hstcall<stepreg_fn>(30, 132)(inst);
  hstcall<stepreg_fn>(30, 118)(inst);
  inst->handles[0] = hstcall<stephandle_fn>(30, 119)();
  inst->handles[1] = hstcall<stephandle_fn>(30, 116)();
  inst->handles[2] = hstcall<stephandle_fn>(30, 117)();
  vrnooutctl(-2);
  char debug[1024];
  int32_t dlen = 0;
  if (hstcall<optstr_fn>(30, 41)("DEBUG", debug, static_cast<int32_t>(sizeof debug), &dlen) != 0) dlen = 0;
  if (dlen > 0 && mcallbytes(' ', debug, dlen) == 0) {
    hstcall<upcase_fn>(0, 331)(debug, dlen);
    inst->syn = mcstrpos(debug, dlen, "SYN", 3) >= 0 ? 1 : 0;
    inst->sem = mcstrpos(debug, dlen, "SEM", 3) >= 0 ? 1 : 0;
  }
  // 2. The note on listing the commands and the macro variables.
  vrnooutctl(1);
  hstmsg(611, 237);
  // 3. The build date and the version as macro variables.
  void *symtab = hstcall<symtab_fn>(31, 277)(ctx->session);
  const char date[] = __DATE__;
  hstsetmacvar(symtab, "VORN_VRNO_COMPILED", 18, date, 11, 71, 0);
  hstsetmacvar(symtab, "VORN_VRNO_VERSION", 17, kVersion, static_cast<int32_t>(sizeof kVersion - 1), 71, 0);
  // 4. and 5. The state and the handler table.
  auto *st = static_cast<vrno_state_t *>(mcalloc(ctx->pool, sizeof(vrno_state_t), 0x2006));
  if (st == nullptr) hstexit(RC_NOMEM);
  st->handlers[2] = h_end;
  st->handlers[4] = vrnostmt;
  st->handlers[5] = h_reset;
  st->handlers[7] = h_zero;
  st->handlers[10] = h_four;
  st->handlers[11] = h_four;
  st->handlers[16] = vrnowhereend;
  st->handlers[17] = vrnowhere;
  inst->state = st;
  // 6. The grammar and the host statement loop.
  auto *gram = static_cast<vrno_grammar_t *>(mcalloc(ctx->pool, sizeof(vrno_grammar_t), 0x2004));
  if (gram == nullptr) hstexit(RC_NOMEM);
  std::memset(gram, 0, sizeof *gram);
  gramheader(gram->rec.header);
  gram->rec.tables[0] = &kVocab;
  gram->tablev[0] = kStatements;
  auto mkcb = hstcall<cbmake_fn>(0, 76);
  gram->rec.callbacks[0] = mkcb(hstslot(31, 121), ctx->session, mcndata());
  gram->rec.callbacks[1] = mkcb(hstslot(31, 236), ctx->session, mcndata());
  if (gram->rec.callbacks[0] == nullptr || gram->rec.callbacks[1] == nullptr) {
    hstmsg(129, 54);
    hstexit(RC_ENGINE);
  }
  gram->rec.callbacks[2] = hstcall<stephandle_fn>(31, 137)();
  const int32_t trace = (inst->syn != 0 ? 2 : 0) + (inst->sem != 0 ? 1 : 0);
  hstcall<parse_fn>(31, 249)(&gram->rec, inst, trace, st->handlers, 0, 0);
  mcfree(ctx->pool, gram);
  // 7. to 10. The pending syntax status, the closes, a CONSTRAINT ADD left waiting, the step's end.
  inst = stepinstance();
  vrnoraise(st, inst->synstatus);
  closeconn(st, &st->oper, 193);
  closeconn(st, &st->userproxy, 201);
  closeconn(st, &st->lockproxy, 201);
  if (st->conspending != 0) hstmsg(611, 466);
  if (st->users != nullptr) {
    mcfree(ctx->pool2, st->users);  // the engine made it in its result pool
    st->users = nullptr;
  }
  hstexit(st->maxrc < 0 ? 0 : st->maxrc);
}
