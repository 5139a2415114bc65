// The records of the administration procedure VRNO (lib/zorvrno.so): the procedure state, the 328-byte
// instance record the host keeps in its step record, the statement record the host parser hands each
// statement handler, the grammar record with its tables, and the libref record the host's libref lookup
// gives. The test host reads the same records, so they live in one header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "mcnctx.h"

// The procedure's handler table: 24 entries; the host parser calls them by index.
constexpr int32_t VRNO_HANDLERS = 24;
using vrnohandler_fn = int32_t (*)(void *instance);

// The procedure state, one per invocation, zero-filled from the host allocator.
struct vrno_state_t {
  void *oper;              // the operator connection (engine slot 192)
  char acluser[8];         // the ACL user, blank-padded (blank: not set)
  mcnfn_t *engtab;         // the libref engine's operation table from slot 192 on
  char acltype[8];         // "DATA    ", "TESB    ", "VIEW    " or "CATALOG "
  void *userproxy;         // the user proxy connection (SET USER)
  char acllast[8];         // the ACL user as last confirmed
  int32_t proxyport, proxypid;
  void *users;             // the user list of the last LIST USERS (16-byte entries)
  int64_t userslen;        // its length in bytes
  int32_t aclset;          // the ACL user was set
  int32_t opermode;        // 1 operator, 0 user
  char libref[8];          // the bound libref
  char conninfo[64];       // the connection information area that slot 192 fills
  void *lockproxy;         // the locking proxy connection
  vrnohandler_fn handlers[VRNO_HANDLERS];
  void *current;           // the connection OPER, SET MODE and SHOWLIBNAME address
  int32_t lockthread;      // the thread id of the locking user of SET USER/LOCKING
  int32_t conspending;     // a CONSTRAINT ADD waits for its WHERE statement
  void *consitem;          // the pending constraint's parse item
  int32_t maxrc;           // the highest return code of the invocation
  int32_t distenabled;     // the library is enabled for distributed clusters
  int32_t synerror;        // a syntax error was seen in the pending CONSTRAINT ADD and its WHERE statement
};

// One operand of a statement as the host parser fills it: present flag, kind, number, blank-padded name (or
// the start of a text), the whole token text with its length (a quoted text without its quotes; valid while
// the handler runs) and, for a list, the host list handle (read through (31, 242) and (31, 243)).
constexpr int32_t VRNO_OPND_NAME = 1, VRNO_OPND_NUM = 2, VRNO_OPND_TEXT = 3, VRNO_OPND_LIST = 4;
struct vrno_opnd_t {
  int32_t present;
  int32_t kind;
  double num;
  char name[32];
  void *list;
  const char *text;
  int32_t textlen;
  void *item;  // the host's statement item of a data set operand (OUT=), else null
};
constexpr int32_t VRNO_OPNDS = 12;
// The kind (31, 243) gives for an item of a list: a name, a number, a quoted text, or the key of a
// "key=values" entry (its values follow it in the list); 0 past the end.
constexpr int32_t VRNO_ITEM_NAME = 1, VRNO_ITEM_NUM = 2, VRNO_ITEM_TEXT = 3, VRNO_ITEM_KEY = 5;

// The statement record: the keyword (8 characters, blank-padded; the longer keywords are compared over
// their whole length in `longkw`), three bytes of option flags (bit i of byte i / 8 for the statement's
// option i in declared order) and the operand block (operands in declared order).
struct vrno_stmt_t {
  char keyword[8];
  uint8_t options[3];
  char longkw[16];
  vrno_opnd_t *operands;
  void *item;  // the statement's parse item (CONSTRAINT: the table the host opened), else null
};

// The procedure instance record (328 bytes from the host allocator), kept in the host's step record.
struct vrno_inst_t {
  vrno_stmt_t *stmt;     // the current statement
  int16_t synstatus;     // the host parser's pending syntax status (0: none)
  int16_t pad0[3];
  char *libname;         // the bound libref inside the state
  vrno_state_t *state;
  void *grid;            // the distributed-cluster grid record
  void *clusterout;      // the cluster listing output record
  int32_t syn, sem;      // the parser trace flags
  void *handles[3];      // host handles of the step ((30, 119), (30, 116), (30, 117))
  char rest[328 - 80];
};
static_assert(sizeof(vrno_inst_t) == 328 && offsetof(vrno_inst_t, synstatus) == 8 &&
                  offsetof(vrno_inst_t, state) == 24 && offsetof(vrno_inst_t, handles) == 56,
              "the instance record is 328 bytes");

// The host's step record: the host finds the instance of the running procedure in it.
struct hststep_t {
  hststep_t *next;
  vrno_inst_t *instance;
};

// A statement of the grammar in the form the host parser reads. The keyword as written (upper case). The
// option words in declared order, option i setting bit i % 8 of option byte i / 8: "/WORD" an option written
// after a "/" (one "/" may lead several), "WORD" a form word written before the first positional operand,
// "A|B" either spelling, "" a bit no word sets. The operands in declared order: "" one positional value, "#"
// a positional number, "'" a positional quoted text, "*" the remaining positional values as a list;
// "KEY=" (or "KEY|KEY2=") a keyword operand with one value, "KEY=()" one whose value is a parenthesised
// list (a single value: a list of one), "KEY=*" one that may be repeated, each value and the parenthesised
// list that may follow it going to one list; "*=" the entries "name=(values)" or "name=values" of keys the
// statement does not declare, as one list: each key (VRNO_ITEM_KEY) followed by its values, an empty place
// between two commas giving an empty name.
struct vrno_gstmt_t {
  const char *keyword;
  const char *const *options;
  const char *const *operands;
};

// Option bits and operand indexes of the statements, as the grammar declares them (vrnomain.cpp).
// SET: the forms and ACLTYPE's types; the operands name, portno, THREADID=.
constexpr int32_t VRNO_SET_ACLUSER = 0, VRNO_SET_ACLTYPE = 1, VRNO_SET_USER = 2, VRNO_SET_MODE = 3,
                  VRNO_SET_LOCKING = 4, VRNO_SET_DATA = 5, VRNO_SET_OPER = 9;
constexpr int32_t VRNO_SETOP_NAME = 0, VRNO_SETOP_PORT = 1, VRNO_SETOP_THREAD = 2;
// ADD, MODIFY, DELETE and LIST: option byte 0 is the permission mask, byte 1 the group mask, then PERSIST
// (the mask's 0x10000), GENERIC, LIBNAME, LIST ACL's _ALL_ (a one-level name's column entries too), the form
// words ACL and USERS and LIST USERS' /LOCKING. The operands: the names, C=, T=, then MODEL= (ADD) or the
// user entries (MODIFY).
constexpr int32_t VRNO_ACL_PERSIST = 16, VRNO_ACL_GENERIC = 17, VRNO_ACL_LIBNAME = 18, VRNO_ACL_COLUMNS = 19,
                  VRNO_ACL_FORM = 20, VRNO_LIST_USERS = 21, VRNO_LIST_LOCKING = 22;
constexpr int32_t VRNO_ACLOP_NAMES = 0, VRNO_ACLOP_CAT = 1, VRNO_ACLOP_TYPE = 2, VRNO_ACLOP_MODEL = 3,
                  VRNO_ACLOP_USERS = 3;
// OPER: the actions and words; the operands THREADID=, RESUME's ID= and N=, DEBUG's text, WAIT=.
constexpr int32_t VRNO_OPER_INTERRUPT = 0, VRNO_OPER_DISCONNECT = 1, VRNO_OPER_CANCEL = 2, VRNO_OPER_HALT = 3,
                  VRNO_OPER_RESUME = 4, VRNO_OPER_DEBUG = 5, VRNO_OPER_KILL = 8;
constexpr int32_t VRNO_OPEROP_THREAD = 0, VRNO_OPEROP_ID = 1, VRNO_OPEROP_N = 2, VRNO_OPEROP_TEXT = 3;
// RECORD QUERY|UNLOCK MEM= RECNO=; SHOWLIBNAME name DUMP= DATA=; REFRESH DOMAINS|PARMS.
constexpr int32_t VRNO_REC_QUERY = 0, VRNO_REC_UNLOCK = 1, VRNO_RECOP_MEM = 0, VRNO_RECOP_RECNO = 1;
constexpr int32_t VRNO_SHOWOP_NAME = 0, VRNO_SHOWOP_DUMP = 1, VRNO_SHOWOP_DATA = 2;
constexpr int32_t VRNO_REF_DOMAINS = 0, VRNO_REF_PARMS = 1;

// CLUSTER: the forms and /VERBOSE; the operands name, MEM=, MAXSLOT=, UNIQUEINDEX=, DELETE=, OUT=,
// MINMAXVARLIST=, OLDMEM=, NEWMEM=. CONSTRAINT: the flag byte's forms.
constexpr int32_t VRNO_CL_CREATE = 0, VRNO_CL_ADD = 1, VRNO_CL_UNDO = 2, VRNO_CL_LIST = 3, VRNO_CL_MODIFY = 4,
                  VRNO_CL_DESTROY = 5, VRNO_CL_REMOVE = 6, VRNO_CL_REPLACE = 7, VRNO_CL_FIX = 8,
                  VRNO_CL_VERBOSE = 9;
constexpr int32_t VRNO_CLOP_NAME = 0, VRNO_CLOP_MEM = 1, VRNO_CLOP_MAXSLOT = 2, VRNO_CLOP_UNIQUE = 3,
                  VRNO_CLOP_DELETE = 4, VRNO_CLOP_OUT = 5, VRNO_CLOP_MINMAX = 6, VRNO_CLOP_OLD = 7,
                  VRNO_CLOP_NEW = 8;
constexpr uint8_t VRNO_CON_DESCRIBE = 0x10, VRNO_CON_REMOVE = 0x20, VRNO_CON_ADD = 0x40;

// The host's output objects of a table listing: the output context (326, 27) on the session, the table
// object of a context (326, 7), a text object (320, 18) of a text; the table object's methods by key
// (`mcobjcall`): the template and the table name (a, b: NUL-terminated), the title and the label (a: a text
// object), a column (a: vrno_ocol_t), a row (a: the cells, b: their lengths, one per column) and the end.
constexpr int64_t VRNO_OK_TEMPLATE = 1, VRNO_OK_TITLE = 2, VRNO_OK_LABEL = 3, VRNO_OK_COLUMN = 4, VRNO_OK_ROW = 5,
                  VRNO_OK_END = 6;
struct vrno_ocol_t {
  const char *name;
  int32_t width;
  void *label;  // a text object
};
// The host's data set services (vector 203) of an OUT= data set: a variable description (slot 66 fills it
// with defaults), the definition of one variable (slot 69 binds it to its field) and the record slot 10
// takes after each row.
struct vrno_dsvar_t {
  char name[32];
  int32_t namelen;
  int32_t type;  // 2: character
  int32_t length;
  int32_t labellen;
  const char *label;
  char rest[192 - 56];
};
static_assert(sizeof(vrno_dsvar_t) == 192, "the variable description is 192 bytes");
struct vrno_dsrow_t {
  char cluster[32], member[32], variable[32];
  char *minv, *maxv;
};
static_assert(sizeof(vrno_dsrow_t) == 112, "the row buffer is 112 bytes");

// The grammar record (328 bytes): the constant 320-byte header, then the fifteen table pointers; table 0
// is the terminal vocabulary (length-prefixed names ending with a zero length), table 1 the statements (a
// vrno_gstmt_t array ending with a null keyword). The host's callback objects go in the header's tail.
struct vrno_gram_t {
  int16_t header[128];      // the constant header (counts in fixed places)
  void *callbacks[3];       // the host callback objects ((0, 76) twice, (31, 137))
  char pad[320 - 256 - 24];
  const void *tables[1];    // the first table; the fifteen follow one another in `tablev`
};
struct vrno_grammar_t {
  vrno_gram_t rec;
  const void *tablev[15];
};
static_assert(offsetof(vrno_gram_t, tables) == 320, "the table pointers start at 320");

// The libref record the host's libref lookup (39, 31) gives: the libref, the engine's name (blank-padded),
// the engine handle, the engine's operation table from slot 192 on, and the libref's engine data.
struct hstlibref_t {
  char name[8];
  char engine[8];
  void *enghandle;
  mcnfn_t *engtab;
  void *engdata;
};

// The engine slots the procedure calls, as offsets into its operation table (slot n is engtab[n - 192]).
using vrnooperopen_fn = int32_t (*)(void *enghandle, const char *libref, void **out, void *info, void *engdata);
using vrnoperclose_fn = int32_t (*)(void *conn);
using vrnoopflag_fn = int32_t (*)(void *engdata, int32_t *out);

// The entry of the procedure.
extern "C" void vrnomain(void);
// The statement handler and HELP.
int32_t vrnostmt(void *instance);
void vrnohelp(vrno_state_t *state, const vrno_stmt_t *stmt);
// VORNMAC: the listing of the engine's macro variables.
void vrnomaclist(void);
// The listings: one ACL entry (its user list and the entry go back to the host allocator), one libref
// of the connected user (1 when nothing more is to be printed, else 0); the generic-name marker (0, or 1
// when the name cannot be made generic); the ACL user sent to the server (slot 194's status).
// One open table (slot 208), one table from disk (slot 209) and one index of either (the records that follow).
struct hpxacllst_t;
struct hpxconopen_t;
struct hpxconopndesc_t;
struct hpxconmemdesc_t;
struct hpxconfollow_t;
void vrnoaclprt(vrno_state_t *state, hpxacllst_t *entry);
int32_t vrnolibprt(const hpxconopen_t *rec);
void vrnotblprt(const hpxconopndesc_t *rec, const char libref[8]);
// The access text "(R,W,A,C)" of four Y or N; the active-thread lines of an open table.
void vrnoaccess(uint32_t flags, char out[10]);
void vrnothreads(const char libref[8], uint32_t threads);
void vrnodskprt(const hpxconmemdesc_t *rec, const char libref[8]);
void vrnoidxprt(const hpxconfollow_t *rec, const char libref[8]);
int32_t vrnogeneric(char name[32]);
int32_t vrnoaclset(vrno_state_t *state);
// Raises the highest return code to at least rc.
void vrnoraise(vrno_state_t *state, int32_t rc);
// The operand i of the statement when present, else null; whether its option bit k is set.
const vrno_opnd_t *vrnoopnd(const vrno_stmt_t *stmt, int32_t i);
int32_t vrnoopt(const vrno_stmt_t *stmt, int32_t k);
// The statements: ACL (SET ACLUSER/ACLTYPE, ADD, MODIFY, DELETE, LIST ACL), users and proxies (LIST USERS,
// SET USER, SET MODE, OPER, RECORD) and the server console (SHOWLIBNAME, VORNCMD, VORNLOG, REFRESH). Each
// gives the statement's result (0, or a status it returns).
int32_t vrnoaclstmt(vrno_state_t *state, const vrno_stmt_t *stmt);
int32_t vrnouserstmt(vrno_state_t *state, const vrno_stmt_t *stmt);
int32_t vrnoconstmt(vrno_state_t *state, const vrno_stmt_t *stmt);
// CLUSTER (the dynamic cluster forms), CONSTRAINT and TRUNCATE; the WHERE-statement handlers 17 and 16.
int32_t vrnoclstmt(vrno_inst_t *inst, vrno_state_t *state, const vrno_stmt_t *stmt);
int32_t vrnoconsstmt(vrno_state_t *state, const vrno_stmt_t *stmt);
// DISTRIBUTED (DIST) CLUSTER and DISTMAP.
int32_t vrnodclstmt(vrno_inst_t *inst, vrno_state_t *state, const vrno_stmt_t *stmt);
int32_t vrnomapstmt(vrno_inst_t *inst, vrno_state_t *state, const vrno_stmt_t *stmt);
int32_t vrnowhere(void *instance);
int32_t vrnowhereend(void *instance);
// The OUT= data set of CLUSTER LIST: made with its five variables bound to the fields of *row (a new
// 112-byte row buffer and its two value buffers, of the longest minimum and maximum lengths *minlen and
// *maxlen, cut to the host's limit for the data set and kept there), or null; one row written (a null data
// set writes nothing).
void *vrnoclsout(vrno_inst_t *inst, vrno_dsrow_t **row, void *outitem, int32_t *minlen, int32_t *maxlen);
int32_t vrnoclsrow(vrno_inst_t *inst, void *ds, vrno_dsrow_t *row, void *outitem);

// The host services of the statements: procedure output (30, 77), a log line (30, 89), output control
// (30, 108), a new block (30, 105), empty lines (30, 314), an engine status reported (30, 130), a host
// boolean option by its 8-character name (30, 39; 1 when on), a one- or two-level name split (30, 182;
// non-zero for an invalid name), a parsed list's count and item i (31, 242 and 243; the item's kind, 0 past
// the end), upper-casing in place (0, 331) and a numeric macro variable (31, 277 and 40, 32).
int32_t vrnoprint(const char *format, ...);
int32_t vrnolog(const char *format, ...);
void vrnooutctl(int32_t mode);
void vrnonewpage(void);
void vrnoskip(int32_t lines);
void vrnorcmsg(int32_t status);
int32_t vrnooptbool(const char *name8);
int32_t vrnonamesplit(const char *name, int32_t len, const char *parts[2], int32_t lens[2], int32_t *count);
int32_t vrnolistcount(void *list);
int32_t vrnolistitem(void *list, int32_t i, const char **text, int32_t *len);
void vrnoupcase(char *text, int32_t length);
int32_t vrnosetmacnum(const char *name, int32_t namelen, double value);
// A parse item of a statement item (203, 50): into buf (size bytes), its length in *len; 0 or a status. A
// statement item released (203, 11): 0 or a status.
int32_t vrnoparseitem(void *item, int32_t number, char *buf, int32_t size, int32_t *len);
int32_t vrnorelitem(void *item);

// The engine slot n of the bound libref's operation table, as a function of type Fn.
template <typename Fn>
Fn vrnoslot(const vrno_state_t *state, int32_t n) {
  return reinterpret_cast<Fn>(state->engtab[n - 192]);
}
