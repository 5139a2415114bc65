// The administration procedure VRNO as a host session runs it: lib/zorvrno.so loaded by the test host, its
// entry run over procedure texts against librefs of the host engine (a recording engine table) and of
// another engine, with the messages, macro variables and return codes the host recorded.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "hpxoprec.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"
#include "zorhost.h"

namespace {

// An unset variable becomes an empty string because a std::string cannot be built from a null
// pointer. The path is then "/../lib/". With the variable at "/b/bin" it is "/b/bin/../lib/".
std::string libdir() {
  const char *b = std::getenv("VORN_TEST_BIN");
  return std::string(b != nullptr ? b : "") + "/../lib/";
}

// The engine table of a libref assigned to the host engine: the procedure's calls of slots 192, 193, 201 and
// 219 are recorded.
struct Engine {
  // What e_open answers. A nonzero value also makes it leave the caller's connection pointer
  // unwritten.
  int32_t openrc = 0;
  // Used twice: its value is what e_flag reports, and its address is registered as the libref's
  // engine data. e_open adds " data" to its record only when it is handed this very address.
  int32_t distflag = 0;
  std::vector<std::string> calls;
  // Only its address counts: it is the handle of the operator connection, which e_close and conn
  // recognise by comparison.
  int32_t conn = 0;
  void *lastinfo = nullptr;
};
// The table's slots are plain functions with no fixture to refer to, so they reach the current
// test's record through this pointer. It is valid only between SetUp and TearDown.
Engine *g_eng = nullptr;

// The libref is read as exactly eight blank-padded bytes, with no terminator expected. MYLIB is
// therefore recorded as "open MYLIB    data", where three blanks are padding and one belongs to "
// data". The call is recorded before the failure check, so a refused open still shows in the list.
int32_t e_open(void *, const char *libref, void **out, void *info, void *engdata) {
  g_eng->calls.push_back("open " + std::string(libref, 8) + (engdata == &g_eng->distflag ? " data" : ""));
  g_eng->lastinfo = info;
  if (g_eng->openrc != 0) return g_eng->openrc;
  *out = &g_eng->conn;
  return 0;
}
// Compares the handle with the one e_open gave out, so a close of the wrong connection appears as
// "close other" and fails the expected list.
int32_t e_close(void *conn) {
  g_eng->calls.push_back(conn == &g_eng->conn ? "close oper" : "close other");
  return 0;
}
// The handle is not looked at: closing a user proxy and closing the locking proxy both leave the
// same record.
int32_t e_close2(void *) {
  g_eng->calls.push_back("close proxy");
  return 0;
}
int32_t e_flag(void *, int32_t *out) {
  g_eng->calls.push_back("flag");
  *out = g_eng->distflag;
  return 0;
}

// The ACL slots: each call recorded with its names cut at their blanks and its masks in hex; listing steps
// give `rows` entries (then 1), additions and the ACL user `aclrc`.
std::string cut(const char *p, size_t n) {
  std::string s(p, n);
  // For a name of blanks only, find_last_not_of gives npos and adding 1 wraps it to 0, so the
  // whole string is erased and the result is empty. For "DATA    " the last non-blank is at 3 and
  // the erase starts at 4.
  s.erase(s.find_last_not_of(' ') + 1);
  return s;
}
std::string hex(int32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%x", static_cast<unsigned>(v));
  return b;
}
// The first-level name is added only when its first byte is not blank. A member T.C is recorded as
// "C DATA first=T", and a plain T as "T DATA".
std::string names(const char *member, const char *type, const char *first) {
  return cut(member, 64) + " " + cut(type, 8) + (first[0] != ' ' ? " first=" + cut(first, 32) : "");
}
// g_rows is the setting a test makes, g_left the countdown of the listing now running. The listing
// slots share g_left, so a listing must begin with a nonzero first to load it again. g_steprc
// overrides the countdown in them, while g_aclrc answers the user and add slots.
int32_t g_rows = 0, g_left = 0, g_aclrc = 0, g_steprc = 0;
// With g_rows at 2 the answers are 0, 0, 1, so the caller makes three calls for two entries. A
// g_steprc other than 0 is returned before an entry is counted off.
int32_t step(int32_t first) {
  if (first != 0) g_left = g_rows;
  if (g_steprc != 0) return g_steprc;
  return g_left-- > 0 ? 0 : 1;
}
// The qualifier is recorded only when given. LIST ACL with C=cat therefore shows as "user S
// cat=CAT" before the listing and a plain "user S" after it, when the user is set back.
int32_t e_sousr(void *, char *user8, const char *qual32) {
  g_eng->calls.push_back("user " + cut(user8, 8) + (qual32[0] != ' ' ? " cat=" + cut(qual32, 32) : ""));
  return g_aclrc;
}
// Each entry is a fresh block from the current host's pool2, because the procedure gives the block
// back after printing; AclListingsAndFailures counts live blocks to check that. At the end of the
// listing, or on failure, nothing is allocated and *out stays as it was.
int32_t e_solstr(void *, const char *m, const char *t, const char *f, hpxacllst_t **out, int32_t first) {
  g_eng->calls.push_back("list " + names(m, t, f) + (first != 0 ? " first" : ""));
  const int32_t r = step(first);
  if (r != 0) return r;
  mcnpool_t *pool = zorhost::current()->ctx()->pool2;
  auto *e = static_cast<hpxacllst_t *>(pool->alloc(pool, sizeof(hpxacllst_t), 6));
  // Blanks go only into the bytes ahead of rights, where the text fields filled below lie. Those
  // fields have a fixed width and no terminator, so what is not copied over must read as blank.
  std::memset(e, ' ', offsetof(hpxacllst_t, rights));
  std::memcpy(e->name, m, 32);
  std::memcpy(e->type, t, 8);
  std::memcpy(e->owner, "SMITH   ", 8);
  std::memcpy(e->group, "STAFF   ", 8);
  e->rights = 0x1;
  *out = e;
  return 0;
}
// Permissions and group permissions are separate masks, recorded in hex in that order. WRITE
// CONTROL PERSIST comes as 0x2 + 0x40 + 0x10000 and is recorded as "10042 0". The answer is
// g_aclrc, not the listing countdown, since an addition is a single call.
int32_t e_soacladd(void *, const char *m, const char *t, const char *f, int32_t perms, const char *model, int32_t groups) {
  g_eng->calls.push_back("add " + names(m, t, f) + " " + hex(perms) + " " + hex(groups) +
                         (model[0] != ' ' ? " model=" + cut(model, 8) : ""));
  return g_aclrc;
}
// Fills a result row as the listing slots return it: blanks ahead of rights, then the names that
// were asked for. The slots call it only when step answered 0, so a caller must not read the row
// after the end.
void row(hpxaclrow_t *out, const char *m, const char *t) {
  std::memset(out, ' ', offsetof(hpxaclrow_t, rights));
  std::memcpy(out->name, m, 32);
  std::memcpy(out->type, t, 8);
}
// Takes the same two masks as the add slot. NOWRITE GROUPREAD is recorded as "10 1": withdrawing
// write is a bit of its own, 0x10, not the absence of 0x2.
int32_t e_solstl(void *, const char *m, const char *t, const char *f, int32_t perms, hpxaclrow_t *out, int32_t first,
                 int32_t groups) {
  g_eng->calls.push_back("mod " + names(m, t, f) + " " + hex(perms) + " " + hex(groups) + (first != 0 ? " first" : ""));
  const int32_t r = step(first);
  if (r == 0) row(out, m, t);
  return r;
}
// One user's access in one mask, holding both grants and withdrawals. The record does not mention
// first, so the steps of one listing leave identical lines: with one row, "user-access" stands
// twice for each user.
int32_t e_solste(void *, const char *m, const char *t, const char *f, const char *user, int32_t access,
                 hpxaclrow_t *out, int32_t first) {
  g_eng->calls.push_back("user-access " + names(m, t, f) + " " + cut(user, 8) + " " + hex(access));
  const int32_t r = step(first);
  if (r == 0) row(out, m, t);
  return r;
}
// The user and proxy slots: the user list of `g_users` (name, pid, port; numbers big-endian), proxy
// connections by port, the locking proxy (`g_lockrc` its open's result) with `g_lockusers` users and a lock
// held by thread `g_holder`; `g_proxyrc` the result of the proxy actions.
struct UserEnt {
  const char *name;
  int32_t pid, port;
};
// Set again for each test. "joe" stands twice with different ports, so the tests can tell the
// choice by name alone, which takes the first entry, from the choice by name and port.
std::vector<UserEnt> g_users;
int32_t g_lockrc = 0, g_lockusers = 0, g_holder = 0, g_proxyrc = 0;
// Only the addresses are used, as two distinct handles. conn turns them into "proxy" and "lock" in
// the records.
int32_t g_proxy[2];  // [0] a user proxy connection, [1] the locking proxy connection
// Writes the most significant byte first whatever the machine's own order. Port 5400 is 0x1518 and
// becomes 00 00 15 18, which the procedure must turn back before it prints the number.
void putbe(char *p, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  p[0] = static_cast<char>(u >> 24);
  p[1] = static_cast<char>(u >> 16);
  p[2] = static_cast<char>(u >> 8);
  p[3] = static_cast<char>(u);
}
// Turns a handle into a word, so that an expected list states which connection a request went out
// on. A handle none of the slots gave out becomes "?".
std::string conn(void *c) { return c == &g_proxy[0] ? "proxy" : c == &g_proxy[1] ? "lock" : c == &g_eng->conn ? "oper" : "?"; }
// The list is one block of 16-byte entries: the name blank-padded to 8, the pid at 8, the port at
// 12. Its length is in bytes, so three users give 48. With no users the call still succeeds, with
// a null list and length 0, and the procedure answers with message 319.
int32_t e_soconn(void *, char **list, int32_t *len) {
  g_eng->calls.push_back("users");
  *len = static_cast<int32_t>(g_users.size() * 16);
  *list = nullptr;
  if (g_users.empty()) return 0;
  mcnpool_t *pool = zorhost::current()->ctx()->pool2;
  auto *b = static_cast<char *>(pool->alloc(pool, g_users.size() * 16, 6));
  for (size_t i = 0; i < g_users.size(); ++i) {
    mcpadcpy(g_users[i].name, static_cast<int64_t>(std::strlen(g_users[i].name)), b + i * 16, 8);
    putbe(b + i * 16 + 8, g_users[i].pid);
    putbe(b + i * 16 + 12, g_users[i].port);
  }
  *list = b;
  return 0;
}
// The same handle is given for any port, so only the recorded port shows which user was chosen.
// The handle is written even when g_proxyrc makes the call fail.
int32_t e_open2(void *, int32_t port, void **out) {
  g_eng->calls.push_back("connect " + std::to_string(port));
  *out = &g_proxy[0];
  return g_proxyrc;
}
int32_t e_mode(void *c, int32_t mode) {
  g_eng->calls.push_back("mode " + conn(c) + " " + std::to_string(mode));
  return 0;
}
// Records the action code, the two numbers, the text and the pid. OPER RESUME ID=3 for user ann
// gives "act proxy 4 3 0 '' pid=12", where the pid comes from the user list and not from the
// statement.
int32_t e_proxy(void *c, int32_t code, const hpxproxyrec_t *r, int32_t pid) {
  g_eng->calls.push_back("act " + conn(c) + " " + std::to_string(code) + " " + std::to_string(r->first) + " " +
                         std::to_string(r->second) + " '" + r->text + "' pid=" + std::to_string(pid));
  return g_proxyrc;
}
// Unlike e_open2, this leaves *out unwritten when it fails. A nonzero g_lockrc plays a libref that
// has no locking proxy.
int32_t e_recl(void *, void **out) {
  g_eng->calls.push_back("locking");
  if (g_lockrc == 0) *out = &g_proxy[1];
  return g_lockrc;
}
// Counts down in a static, so a listing must start with a nonzero first. The id is taken after the
// decrement: one user gets 100, and two users would get 101 and then 100. The end is answered with
// 1.
int32_t e_conns(void *c, hpxconconn_t *out, int32_t first) {
  g_eng->calls.push_back("lockusers " + conn(c));
  static int32_t left = 0;
  if (first != 0) left = g_lockusers;
  if (left-- <= 0) return 1;
  out->id = 100 + left;
  std::memcpy(out->user, "joe     ", 8);
  std::memcpy(out->name2, "jlogin  ", 8);
  return 0;
}
int32_t e_kill(void *c, int32_t thread, int32_t kind) {
  g_eng->calls.push_back("kill " + conn(c) + " " + std::to_string(thread) + " " + std::to_string(kind));
  return 0;
}
// The holder's id is always written. With g_holder at 0 the procedure reports the record as not
// held although both names are filled in, so it is the id that decides.
int32_t e_unlock(void *c, const char *member, int64_t recno, int32_t mode, hpxconlock_t *out) {
  g_eng->calls.push_back("lock " + conn(c) + " '" + member + "' " + std::to_string(recno) + " " + std::to_string(mode));
  out->id = g_holder;
  std::memcpy(out->name1, "ann     ", 8);
  std::memcpy(out->name2, "alogin  ", 8);
  return 0;
}
int32_t e_select(void *c, const char *user, int32_t thread) {
  g_eng->calls.push_back("select " + conn(c) + " '" + user + "' " + std::to_string(thread));
  return 0;
}

// The console slots: `g_conrc` fails every console request; `g_opens` open tables (DATA=_ALL_), one table
// with one index for DATA= and DUMP=, `g_text` what VORNCMD, VORNLOG and REFRESH return.
int32_t g_conrc = 0, g_opens = 0, g_cmdrc = 0;
// The slots hand out a pointer into this string, not a copy, with its length beside it. It must
// not be changed while a procedure runs.
std::string g_text;
// Gives two librefs, L1 and L2, each saying its position and the total. The procedure stops when
// the position reaches the count, which is why SHOWLIBNAME _ALL_ makes two requests and not a
// third to find the end. The path has no terminator; pathlen bounds it.
int32_t e_libs(void *c, hpxconopen_t *out, const char *user, int32_t first) {
  g_eng->calls.push_back("librefs " + conn(c) + " " + cut(user, 8) + (first != 0 ? " first" : ""));
  static int32_t pos = 0;
  pos = first != 0 ? 1 : pos + 1;
  out->count = 2;
  out->pos = pos;
  out->pathlen = 2;
  std::memcpy(out->path, "/p", 2);
  std::memcpy(out->name, "OWN     ", 8);
  out->access = 0x1;
  std::memcpy(out->key, pos == 1 ? "L1      " : "L2      ", 8);
  return g_conrc;
}
// A single libref answers as entry 1 of 1, so the listing prints a page and its three lines and
// ends. The path length of 0 gives an empty path.
int32_t e_lib(void *c, hpxconopen_t *out, const char *libref) {
  g_eng->calls.push_back("libref " + conn(c) + " " + cut(libref, 8));
  out->count = 1;
  out->pos = 1;
  out->pathlen = 0;
  std::memcpy(out->key, libref, 8);
  return g_conrc;
}
// The count is repeated in each answer. A count of 0 on the first call means no open tables and
// leads to message 222 with nothing printed. 0x41 is read and control, and 0x0C selects the
// combined WHERE+BY line.
int32_t e_opens(void *, hpxconopener_t *out, int32_t first, const char *libref) {
  g_eng->calls.push_back("opens " + cut(libref, 8));
  static int32_t pos = 0;
  pos = first != 0 ? 1 : pos + 1;
  out->count = g_opens;
  out->pos = pos;
  mcpadcpy("T" , 1, out->name, 32);
  std::memcpy(out->field, "OWN     ", 8);
  out->w1 = 0x41;
  out->w2 = 0x0C;
  return g_conrc;
}
// These live at file level because the records carry only a length and a pointer. The text must
// still be there after the slot has returned.
const std::string kIdx = "/i", kMeta = "/m";
// The index record that follows a table whose w[1] announces one index. Both description slots use
// it, so an open table and a disk table list the same index.
void follow(hpxconfollow_t *x) {
  mcpadcpy("IX", 2, x->name, 32);
  x->t1 = {2, kIdx.data()};
  x->c = 1;
}
// The first call describes the table and leaves next alone; later calls fill only next. With w[1]
// at 1 the procedure makes exactly one more call, hence "open-desc FOO BIG first" followed by
// "open-desc FOO BIG".
int32_t e_opendesc(void *, hpxconopndesc_t *out, const char *libref, const char *table, hpxconfollow_t *next, int32_t first) {
  g_eng->calls.push_back("open-desc " + cut(libref, 8) + " " + cut(table, 32) + (first != 0 ? " first" : ""));
  if (first != 0) {
    std::memcpy(out->name, table, 32);
    out->t1 = {2, kMeta.data()};
    out->w[1] = 1;
  } else {
    follow(next);
  }
  return g_conrc;
}
// Works in two phases like the open-table slot. raw56 is blanked because it holds fixed-width
// texts: the type in 8 bytes, the label in 40 and the owner in 8.
int32_t e_memdesc(void *, hpxconmemdesc_t *out, const char *libref, const char *table, hpxconfollow_t *next, int32_t first) {
  g_eng->calls.push_back("disk-desc " + cut(libref, 8) + " " + cut(table, 32) + (first != 0 ? " first" : ""));
  if (first != 0) {
    std::memcpy(out->name, table, 32);
    std::memset(out->raw56, ' ', 56);
    out->w[1] = 1;
  } else {
    follow(next);
  }
  return g_conrc;
}
// Here the end is told by a counter of 0, not by the return code: 1 for A, 2 for B, then 0. The
// caller therefore needs a third call, which the expected list includes.
int32_t e_members(void *, hpxconmember_t *out, int32_t first, const char *libref) {
  g_eng->calls.push_back("members " + cut(libref, 8));
  static int32_t n = 0;
  n = first != 0 ? 1 : n + 1;
  out->counter = n <= 2 ? n : 0;
  mcpadcpy(n == 1 ? "A" : "B", 1, out->raw, 40);
  out->v2 = 0x3;
  return g_conrc;
}
// The command comes with a length and is cut by it, not by a terminator. Text and status are
// filled in even when g_cmdrc fails the call, so the test can show that the procedure then ignores
// them: SYSRC stays 0 and nothing is logged.
int32_t e_sys(void *, const char *cmd, int32_t len, const char **text, int32_t *tlen, int32_t *status) {
  g_eng->calls.push_back("cmd '" + std::string(cmd, static_cast<size_t>(len)) + "'");
  *text = g_text.data();
  *tlen = static_cast<int32_t>(g_text.size());
  *status = 3;
  return g_cmdrc;
}
// Hands back g_text like the command slot, but has no status to report. The returned text is what
// reaches the log, not the text that was sent.
int32_t e_log(void *, const char *t, int32_t len, const char **out, int32_t *olen) {
  g_eng->calls.push_back("log '" + std::string(t, static_cast<size_t>(len)) + "'");
  *out = g_text.data();
  *olen = static_cast<int32_t>(g_text.size());
  return g_cmdrc;
}
// The number tells what to refresh: 1 for DOMAINS, 2 for PARMS. The odd result must not change the
// procedure's return code, which the test expects to be 0.
int32_t e_refresh(void *, int32_t what, const char **out, int32_t *olen) {
  g_eng->calls.push_back("refresh " + std::to_string(what));
  *out = g_text.data();
  *olen = static_cast<int32_t>(g_text.size());
  return 0x7777;  // not examined
}

// Returns one deleted entry per call. With two rows a generic delete makes three calls and issues
// one message for each of the two entries.
int32_t e_solstq(void *, const char *m, const char *t, const char *f, hpxaclrow_t *out, int32_t first) {
  g_eng->calls.push_back("del " + names(m, t, f));
  const int32_t r = step(first);
  if (r == 0) row(out, m, t);
  return r;
}

// The cluster, constraint and WHERE slots of the statements these tests only parse: each succeeds and
// hands nothing back (vrnoclus_test.cpp tests them).
int32_t e_quiet() { return 0; }

// Runs the loaded procedure against an engine table kept in the fixture. The table is reached
// through the librefs registered in host.procrefs, and each call lands in eng.calls while the host
// keeps messages, log and output. A test sets the g_ variables, calls run, and compares the lists.
class Vrno : public ::testing::Test {
 protected:
  void SetUp() override {
    g_eng = &eng;
    std::string err;
    ASSERT_TRUE(host.load(libdir() + "zorvrno.so", &err)) << err;
    ASSERT_EQ(host.kind(), 3);
    // Table index 0 is slot 192, so slot 220 is at 28 and the 51 elements end at slot 242. Slots
    // 217, 230, 231 and 234 to 239 are given no function and stay null.
    for (int32_t slot : {220, 221, 222, 223, 224, 225, 226, 227, 228, 232, 233, 240, 241, 242})
      table[slot - 192] = reinterpret_cast<mcnfn_t>(e_quiet);
    table[0] = reinterpret_cast<mcnfn_t>(e_open);
    table[1] = reinterpret_cast<mcnfn_t>(e_close);
    table[201 - 192] = reinterpret_cast<mcnfn_t>(e_close2);
    table[219 - 192] = reinterpret_cast<mcnfn_t>(e_flag);
    table[194 - 192] = reinterpret_cast<mcnfn_t>(e_sousr);
    table[195 - 192] = reinterpret_cast<mcnfn_t>(e_solstr);
    table[196 - 192] = reinterpret_cast<mcnfn_t>(e_soacladd);
    table[197 - 192] = reinterpret_cast<mcnfn_t>(e_solstl);
    table[198 - 192] = reinterpret_cast<mcnfn_t>(e_solste);
    table[199 - 192] = reinterpret_cast<mcnfn_t>(e_solstq);
    table[200 - 192] = reinterpret_cast<mcnfn_t>(e_open2);
    table[203 - 192] = reinterpret_cast<mcnfn_t>(e_soconn);
    table[206 - 192] = reinterpret_cast<mcnfn_t>(e_mode);
    table[207 - 192] = reinterpret_cast<mcnfn_t>(e_proxy);
    table[213 - 192] = reinterpret_cast<mcnfn_t>(e_recl);
    table[214 - 192] = reinterpret_cast<mcnfn_t>(e_conns);
    table[215 - 192] = reinterpret_cast<mcnfn_t>(e_kill);
    table[216 - 192] = reinterpret_cast<mcnfn_t>(e_unlock);
    table[229 - 192] = reinterpret_cast<mcnfn_t>(e_select);
    table[202 - 192] = reinterpret_cast<mcnfn_t>(e_libs);
    table[204 - 192] = reinterpret_cast<mcnfn_t>(e_lib);
    table[205 - 192] = reinterpret_cast<mcnfn_t>(e_opens);
    table[208 - 192] = reinterpret_cast<mcnfn_t>(e_opendesc);
    table[209 - 192] = reinterpret_cast<mcnfn_t>(e_memdesc);
    table[210 - 192] = reinterpret_cast<mcnfn_t>(e_members);
    table[211 - 192] = reinterpret_cast<mcnfn_t>(e_sys);
    table[212 - 192] = reinterpret_cast<mcnfn_t>(e_log);
    table[218 - 192] = reinterpret_cast<mcnfn_t>(e_refresh);
    // These are globals and outlive a test, so each one a test may have changed is put back here.
    // g_left needs no reset, because the first step of a listing loads it.
    g_conrc = 0;
    g_opens = 0;
    g_cmdrc = 0;
    g_text.clear();
    g_rows = 0;
    g_aclrc = 0;
    g_steprc = 0;
    g_users = {{"joe", 11, 5400}, {"ann", 12, 5401}, {"joe", 13, 5402}};
    g_lockrc = 0;
    g_lockusers = 0;
    g_holder = 0;
    g_proxyrc = 0;
    // Names are eight bytes, blank-padded, and the map key must be padded the same way, or a
    // lookup of LIB=mylib would not find the entry.
    hstlibref_t ref{};
    std::memcpy(ref.name, "MYLIB   ", 8);
    std::memcpy(ref.engine, "ZORVORN ", 8);
    ref.engtab = table;
    ref.engdata = &eng.distflag;
    host.procrefs["MYLIB   "] = ref;
    // OTHER keeps the same table and engine data and differs only in its engine name. If the
    // procedure failed to refuse it, its calls would be recorded, so an empty eng.calls really
    // shows that no request was made.
    std::memcpy(ref.name, "OTHER   ", 8);
    std::memcpy(ref.engine, "V9      ", 8);
    host.procrefs["OTHER   "] = ref;
  }
  void TearDown() override { g_eng = nullptr; }

  // Clears nothing itself: recorded calls and messages of an earlier run are still there. A test
  // with several runs clears the lists it is about to compare.
  int32_t run(const std::string &text) {
    host.proctext = text;
    return host.runproc();
  }
  // The numbers of the set-611 messages issued, in order.
  std::vector<int32_t> numbers() {
    std::vector<int32_t> out;
    for (const auto &m : host.messages())
      if (m.set == 611) out.push_back(m.number);
    return out;
  }
  // The set-611 messages after the start note (611, 237).
  std::vector<int32_t> after237() {
    std::vector<int32_t> all = numbers();
    std::vector<int32_t> out;
    // The flag is raised after the test for it, so 237 itself is left out: 237, 238, 239 gives
    // 238, 239. Without a 237 the result is empty. The first 237 counts, so messages left from an
    // earlier run would be included.
    bool seen = false;
    for (int32_t n : all) {
      if (seen) out.push_back(n);
      if (n == 237) seen = true;
    }
    return out;
  }

  zorhost::Host host;
  Engine eng;
  mcnfn_t table[51] = {};
};

// Without LIB= the libref is eight blanks. It is looked up like any other name, is not found, and
// message 212 carries it as its argument.
TEST_F(Vrno, WithoutLibFindsTheBlankLibrefAndEnds) {
  EXPECT_EQ(run("PROC VRNO; RUN; QUIT;"), 1012);
  const auto msgs = host.messages();
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back().number, 212);
  ASSERT_EQ(msgs.back().args.size(), 1u);
  EXPECT_EQ(msgs.back().args[0], "        ");
  EXPECT_TRUE(eng.calls.empty());
}

// The name is given in lower case and reported as "OTHER   ", so it was folded and padded before
// the lookup.
TEST_F(Vrno, LibrefOfAnotherEngineIsRefusedBeforeAnyRequest) {
  EXPECT_EQ(run("PROC VRNO LIB=other; QUIT;"), 1012);
  EXPECT_EQ(numbers().back(), 211);
  EXPECT_EQ(host.messages().back().args[0], "OTHER   ");
  EXPECT_TRUE(eng.calls.empty());
}

// The flag is asked for once, right after the open, and the connection is closed at the end. Later
// tests rely on this order when they cut the first two calls and the closing one from the list.
TEST_F(Vrno, BoundLibrefOpensTheOperatorConnectionAndQuitClosesIt) {
  EXPECT_EQ(run("PROC VRNO LIBRARY=mylib; RUN; QUIT;"), 0);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"open MYLIB    data", "flag", "close oper"}));
  EXPECT_EQ(numbers(), (std::vector<int32_t>{237}));
  const auto mv = host.macvars();
  EXPECT_EQ(mv.at("VORN_VRNO_VERSION"), "5.2 HF(3)");
  const std::string &d = mv.at("VORN_VRNO_COMPILED");
  ASSERT_EQ(d.size(), 11u);
  EXPECT_EQ(d[3], ' ');
  EXPECT_EQ(d[6], ' ');
  EXPECT_NE(std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(d.substr(0, 3)), std::string::npos);
  // The handlers: the PROC statement, RUN (reset), the end at QUIT.
  EXPECT_EQ(host.handled, (std::vector<int32_t>{4, 5, 2}));
}

// A failed open must be the only call: the flag request and the close need a connection that was
// never given.
TEST_F(Vrno, OperatorOpenFailureRaisesTheReturnCode) {
  eng.openrc = 7;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; QUIT;"), 1012);
  EXPECT_EQ(eng.calls, (std::vector<std::string>{"open MYLIB    data"}));
}

// Only the PROC statement's handler runs. HELP and QUIT are not reached, since the parse ends
// while no libref is bound yet.
TEST_F(Vrno, SyntaxErrorBeforeBindingEndsTheParse) {
  host.synstatus = 8;
  EXPECT_EQ(run("PROC VRNO BOGUS=1; HELP; QUIT;"), 8);
  EXPECT_EQ(host.handled, (std::vector<int32_t>{4}));
  EXPECT_TRUE(eng.calls.empty());
}

// Once the libref is bound, the error brings message 210 and the parse goes on to QUIT, so the
// operator connection is still closed although the run returns 8.
TEST_F(Vrno, SyntaxErrorAfterBindingAsksForRunOrQuit) {
  host.synstatus = 8;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; NOSUCH STATEMENT; QUIT;"), 8);
  EXPECT_EQ(after237(), (std::vector<int32_t>{210}));
  EXPECT_EQ(eng.calls.back(), "close oper");
}

TEST_F(Vrno, HelpSummaryFollowsTheDistributedFlag) {
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; HELP; QUIT;"), 0);
  EXPECT_EQ(after237(), (std::vector<int32_t>{238, 239, 302, 3022, 303, 353, 304}));
}

// "?" is taken as HELP. The flag adds 377 and 3777 between 3022 and 303, and the rest equals the
// summary of an undistributed library.
TEST_F(Vrno, HelpSummaryOnADistributedLibrary) {
  eng.distflag = 1;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; ?; QUIT;"), 0);
  EXPECT_EQ(after237(), (std::vector<int32_t>{238, 239, 302, 3022, 377, 3777, 303, 353, 304}));
}

// HELP of one command: the first word the operand matches, in the table's order.
TEST_F(Vrno, HelpPagesOfOneCommand) {
  struct Case {
    const char *operand;
    int32_t dist;
    std::vector<int32_t> pages;
  };
  const Case cases[] = {
      {"LISTUL", 0, {322}},   {"LISTU", 0, {244}},       {"SETA", 0, {234, 235}},   {"SETUL", 0, {323}},
      {"MODIFY", 0, {240, 241}}, {"C", 0, {413}},        {"CLUS", 0, {413}},        {"CLUSTERDESTROYX", 0, {}},
      {"CON", 0, {354}},      {"CONSTRAINTD", 0, {355}}, {"DISTC", 0, {438}},       {"DISTC", 1, {378, 3788}},
      {"DISTA", 1, {379, 3799}}, {"DISTN", 1, {400}},    {"ZZZ", 0, {}},            {"ADDX", 0, {236}},
  };
  // The distributed flag can change the page: DISTC gives 438 without it, 378 and 3788 with it.
  // Surplus letters are accepted in some words, as ADDX still gives 236, while CLUSTERDESTROYX and
  // ZZZ give no page and yet no error.
  for (const Case &c : cases) {
    eng.distflag = c.dist;
    host.messages_.clear();
    EXPECT_EQ(run(std::string("PROC VRNO LIB=MYLIB; HELP ") + c.operand + "; QUIT;"), 0) << c.operand;
    EXPECT_EQ(after237(), c.pages) << c.operand << " dist " << c.dist;
  }
}

// The grammar: each statement form as the host parser reads it by the module's statement table (option
// bits in hex, operands by index), and the forms it refuses.
TEST_F(Vrno, GrammarReadsEveryStatementForm) {
  struct Case {
    const char *text;
    const char *parsed;  // "error KEYWORD" for a refused statement
  };
  // The hex word is the sum of the options read. SET USER is 000004 and /LOCKING adds 10, giving
  // 000014. DELETE ACL / GENERIC is 120000, so the 160000 of ADD ACL / GENERIC LIBNAME leaves
  // 40000 for LIBNAME. Operands not given are left out, and their numbers follow the statement
  // table, not the order typed.
  const Case cases[] = {
      {"HELP SETA", "HELP 0=SETA"},
      {"SET ACLUSER smith", "SET /000001 0=SMITH"},
      {"SET ACLTYPE CATALOG", "SET /000102"},
      {"SET USER joe 5400", "SET /000004 0=JOE 1=5400"},
      {"SET USER/LOCKING joe THREADID=12", "SET /000014 0=JOE 2=12"},
      {"SET MODE OPER", "SET /000208"},
      {"ADD ACL a b.c / READ GROUPREAD PERSIST MODEL=m1", "ADD /110101 0=[A B.C] 3=M1"},
      {"ADD ACL / GENERIC LIBNAME", "ADD /160000"},
      {"MODIFY ACL sales / NOWRITE GROUPREAD jones=Y N N N brown=(Y,,N)",
       "MODIFY /100110 0=[SALES] 3=[JONES: Y N N N BROWN: Y  N]"},
      {"DELETE ACL pay C=cat T=typ / GENERIC", "DELETE /120000 0=[PAY] 1=CAT 2=TYP"},
      {"LIST ACL t / _ALL_", "LIST /180000 0=[T]"},
      {"LIST USERS/LOCKING", "LIST /600000"},
      {"OPER CANCEL KILL", "OPER /000104"},
      {"OPER RESUME ID=3 N=0", "OPER /000010 1=3 2=0"},
      {"OPER DEBUG 'trace on'", "OPER /000020 3='trace on'"},
      {"OPER INTERRUPT THREADID=7", "OPER /000001 0=7"},
      {"RECORD UNLOCK MEMBER=t1 RECNO=42", "RECORD /000002 0=T1 1=42"},
      {"SHOWLIBNAME mylib / DATA=_ALL_", "SHOWLIBNAME 0=MYLIB 2=_ALL_"},
      {"VORNCMD 'ls -l; df'", "VORNCMD 0='ls -l; df'"},
      {"REFRESH PARMS", "REFRESH /000002"},
      {"CLUSTER CREATE sales MEM=jan MEMBER=feb MAXSLOT=-1 UNIQUEINDEX=NO DELETE=YES",
       "CLUSTER /000001 0=SALES 1=[JAN FEB] 2=-1 3=NO 4=YES"},
      {"CLUSTER LIST sales / VERBOSE OUT=work.list", "CLUSTER /000208 0=SALES 5=WORK.LIST"},
      {"CLUSTER MODIFY sales MINMAXVARLIST=(date region)", "CLUSTER /000010 0=SALES 6=[DATE REGION]"},
      {"CLUSTER REPLACE s OLDMEM=a OLDMEMBER=b NEWMEM=c", "CLUSTER /000080 0=S 7=[A B] 8=[C]"},
      {"CONSTRAINT ADD sales", "CONSTRAINT /000040 0=SALES"},
      {"CONSTRAINT REMOVE sales", "CONSTRAINT /000020 0=SALES"},
      {"TRUNCATE t", "TRUNCATE 0=T"},
      {"DISTRIBUTED CLUSTER CREATE c MEM=jan (\"dbq='d1' server=n1.5190\" 'user=u') MEM=feb ('x')",
       "DISTRIBUTED /000003 0=C 1=[JAN 'dbq='d1' server=n1.5190' 'user=u' FEB 'x']"},
      {"DIST CLUSTER LIBNODES OUT=w.n", "DIST /000101 2=W.N"},
      {"DISTMAP LISTCAT m1", "DISTMAP /000001 0=M1"},
      {"SET ACLUSER a b", "error SET"},
      {"ADD ACL a / BOGUS", "error ADD"},
      {"SET USER / joe", "error SET"},
      {"CLUSTER MODIFY s MINMAXVARLIST=(a", "error CLUSTER"},
      {"TRUNCATE T=1", "error TRUNCATE"},
  };
  for (const Case &c : cases) {
    host.parsed.clear();
    // The return code is not examined: some of these statements are refused, and others may fail
    // for reasons that have nothing to do with the grammar.
    run(std::string("PROC VRNO LIB=MYLIB; ") + c.text + "; QUIT;");
    // Entry 0 is the PROC statement and entry 1 the statement under test. A refused statement also
    // leaves an entry, so the size is 2 either way.
    ASSERT_EQ(host.parsed.size(), 2u) << c.text;
    EXPECT_EQ(host.parsed[1], c.parsed) << c.text;
  }
}

// A WHERE statement goes to handlers 17 and 16, its tokens the host's current stream, a quoted ";" inside it.
TEST_F(Vrno, WhereStatementGoesToItsHandlers) {
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; CONSTRAINT ADD sales; WHERE qty > 0 and s = ';'; RUN; QUIT;"), 0);
  // In order: PROC, CONSTRAINT ADD, the two WHERE handlers, RUN and the end at QUIT. 17 must come
  // before 16.
  EXPECT_EQ(host.handled, (std::vector<int32_t>{4, 4, 17, 16, 5, 2}));
  std::string where;
  // The last entry of the stream is left out of the comparison. The statement's own semicolon is
  // still included, and the quoted one shows as a token of its own that did not end the statement.
  for (size_t i = 0; i + 1 < host.stream.texts.size(); ++i) where += host.stream.texts[i] + "|";
  EXPECT_EQ(where, "WHERE|qty|>|0|and|s|=|';'|;|");
}

// The host parser on a statement table of the test's own: the handler reads the lists through (31, 242) and
// (31, 243), each item with its kind, nothing past the end.
std::vector<std::string> *g_items = nullptr;
// Installed as handler 4, so it runs once for each PICK while inst->stmt describes that statement.
// It writes one line per list operand: the operand number, the item count, then each item as
// kind=text. Operands without a list are skipped.
int32_t readlists(void *instance) {
  auto *inst = static_cast<vrno_inst_t *>(instance);
  mcnfn_t *const *v = zorhost::current()->ctx()->vectors;
  auto count = reinterpret_cast<int32_t (*)(void *)>(v[31][242]);
  auto item = reinterpret_cast<int32_t (*)(void *, int32_t, const char **, int32_t *)>(v[31][243]);
  for (int32_t k = 0; k < VRNO_OPNDS; ++k) {
    void *l = inst->stmt->operands[k].list;
    if (l == nullptr) continue;
    std::string line = std::to_string(k) + ":" + std::to_string(count(l));
    // Goes one past the last index on purpose. The item service must answer kind 0 there, which
    // gives the closing " 0" of each expected line.
    for (int32_t i = 0; i <= count(l); ++i) {
      const char *t = nullptr;
      int32_t n = 0;
      const int32_t kind = item(l, i, &t, &n);
      line += " " + std::to_string(kind) + (kind != 0 ? "=" + std::string(t, static_cast<size_t>(n)) : "");
    }
    g_items->push_back(line);
  }
  return 0;
}
TEST(VrnoParser, ListsThroughTheListServices) {
  zorhost::Host host;
  const char *const opts[] = {"/NOWRITE", nullptr};
  // Three forms of list: "*" takes plain words, "KEYS=()" a list after a keyword, in parentheses
  // or as a single word, and "*=" takes names that each bring their own values.
  const char *const ops[] = {"*", "KEYS=()", "*=", nullptr};
  const vrno_gstmt_t table[] = {{"PICK", opts, ops}, {nullptr, nullptr, nullptr}};
  vrno_grammar_t gram{};
  gram.tablev[0] = table;
  vrno_inst_t inst{};
  vrnohandler_fn handlers[VRNO_HANDLERS] = {};
  handlers[4] = readlists;
  std::vector<std::string> items;
  g_items = &items;
  host.proctext = "PICK a 'q t' 7 KEYS=(x, ,y) / NOWRITE jo=(Y,,N) al=Y N; PICK KEYS=z;";
  using parse_fn = int32_t (*)(vrno_gram_t *, void *, int32_t, vrnohandler_fn *, int64_t, int64_t);
  // The parser is called through vector 31, slot 249, as the procedure would reach it. Apart from
  // handler 4 the handler array is null.
  EXPECT_EQ(reinterpret_cast<parse_fn>(host.ctx()->vectors[31][249])(&gram.rec, &inst, 0, handlers, 0, 0), 0);
  g_items = nullptr;
  // Kind 1 is a word, 2 a number, 3 a quoted text and 5 a name before "=". An empty place between
  // commas counts as an item of length 0: KEYS=(x, ,y) has three items, and jo=(Y,,N) al=Y N has
  // seven, names included.
  EXPECT_EQ(items, (std::vector<std::string>{"0:3 1=A 3=q t 2=7 0", "1:3 1=X 1= 1=Y 0",
                                             "2:7 5=JO 1=Y 1= 1=N 5=AL 1=Y 1=N 0", "1:1 1=Z 0"}));
  EXPECT_EQ(host.parsed, (std::vector<std::string>{"PICK /000001 0=[A 'q t' 7] 1=[X  Y] 2=[JO: Y  N AL: Y N]",
                                                   "PICK 1=[Z]"}));
  // The text has no QUIT, yet the end, handler 2, is recorded when the text runs out.
  EXPECT_EQ(host.handled, (std::vector<int32_t>{4, 4, 2}));
}

// The ACL statements: what each sends to the engine (after the open and the flag) and the messages after
// the start note.
TEST_F(Vrno, AclStatements) {
  struct Case {
    const char *text;
    int32_t rows;  // entries each listing step gives
    std::vector<std::string> calls;
    std::vector<int32_t> msgs;
  };
  // The user masks add up per position of (R,W,A,C). Y N N N is 0x1 for read granted plus 0x10,
  // 0x20 and 0x80 for the others withdrawn, giving b1. (Y,,N,X) is 0x1 + 0x20 = 21, as an empty
  // place and a letter other than Y or N add nothing. Without a SET ACLUSER, ADD gets message 200
  // and sends nothing.
  const Case cases[] = {
      {"ADD ACL a / READ", 0, {}, {200}},
      {"SET ACLUSER smith; ADD ACL a b c / READ GROUPREAD",
       0,
       {"user SMITH", "add A DATA 1 1", "add B DATA 1 1", "add C DATA 1 1"},
       {201, 293, 293, 293}},
      {"SET ACLUSER smith; ADD ACL _ALL_ / READ", 0, {"user SMITH"}, {201, 351}},
      {"SET ACLUSER s; ADD ACL t.c / WRITE CONTROL PERSIST MODEL=m", 0,
       {"user S", "add C DATA first=T 10042 0 model=M"}, {201, 295}},
      {"SET ACLUSER s; ADD ACL / GENERIC", 0, {"user S", "add * DATA 0 0"}, {201, 293}},
      {"SET ACLUSER s; ADD ACL t / LIBNAME READ", 0, {"user S", "add T DATA 1 0", "add *LIBNAM* DATA 1 0"},
       {201, 293, 293}},
      {"SET ACLUSER s; DELETE ACL / GENERIC", 2, {"user S", "del * DATA", "del * DATA", "del * DATA"}, {201, 203, 203}},
      {"SET ACLTYPE CATALOG; SET ACLUSER s; DELETE ACL x T=view", 1, {"user S", "del X VIEW", "del X VIEW"},
       {202, 201, 297}},
      {"SET ACLUSER s; MODIFY ACL sales / NOWRITE GROUPREAD jones=Y N N N brown=(Y,,N,X)", 1,
       {"user S", "mod SALES DATA 10 1 first", "mod SALES DATA 10 1", "user-access SALES DATA JONES b1",
        "user-access SALES DATA JONES b1", "user-access SALES DATA BROWN 21", "user-access SALES DATA BROWN 21"},
       {201, 294, 209, 209}},
      {"SET ACLUSER s; LIST ACL sales / GENERIC", 0, {"user S", "list SALES* DATA first"}, {201}},
      {"SET ACLUSER s; LIST ACL t / _ALL_ C=cat", 0,
       {"user S", "user S cat=CAT", "list T DATA first", "list T DATA first=_ALL_ first", "user S"}, {201}},
      {"SET ACLUSER s; ADD ACL 9x / READ", 0, {"user S"}, {201}},
  };
  for (const Case &c : cases) {
    eng.calls.clear();
    host.messages_.clear();
    host.log_.clear();
    g_rows = c.rows;
    EXPECT_EQ(run(std::string("PROC VRNO LIB=MYLIB; ") + c.text + "; QUIT;"), 0) << c.text;
    // Cuts off the open and the flag at the front and the close at the end, so the cases list only
    // what the statements sent.
    std::vector<std::string> calls(eng.calls.begin() + 2, eng.calls.end() - 1);
    EXPECT_EQ(calls, c.calls) << c.text;
    EXPECT_EQ(after237(), c.msgs) << c.text;
  }
  // The log is cleared before each case, so this checks the last one: the name 9X is refused
  // before any add request, and the run still returns 0.
  EXPECT_EQ(host.log(), (std::vector<std::string>{"%1z-Invalid name 9X"}));
}

// LIST ACL prints each entry the engine returns and gives the blocks back; failures raise the return code
// for DELETE and LIST, not for ADD; SET ACLTYPE reports the type in effect.
TEST_F(Vrno, AclListingsAndFailures) {
  g_rows = 2;
  const int64_t before = host.liveblocks();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET ACLUSER s; LIST ACL sales; QUIT;"), 0);
  // Each entry starts a page of its own, so two entries give two pages.
  EXPECT_EQ(std::count(host.output.begin(), host.output.end(), "<page>"), 2);
  EXPECT_EQ(host.output[1], "ACL Info for SALES                           .DATA    ");
  // One block more than before is tolerated. The listing allocated two entries, so keeping both
  // would exceed the limit.
  EXPECT_LE(host.liveblocks(), before + 1);
  // A step result other than 0 and 1 is a failure, not the end of the list, and must turn into
  // return code 1012.
  g_steprc = 0x7001;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET ACLUSER s; LIST ACL sales; QUIT;"), 1012);
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET ACLUSER s; DELETE ACL sales; QUIT;"), 1012);
  g_steprc = 0;
  g_aclrc = 0x7002;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET ACLUSER s; QUIT;"), 1012);
  host.messages_.clear();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET ACLTYPE TESB; QUIT;"), 0);
  ASSERT_EQ(after237(), (std::vector<int32_t>{202}));
  EXPECT_EQ(host.messages().back().args[0], "TESB    ");
}

// The user, proxy and operator statements: the engine calls after the open and the flag (the closes at the
// end included), the messages after the start note and the log lines.
TEST_F(Vrno, UserProxyAndOperatorStatements) {
  struct Case {
    const char *text;
    std::vector<std::string> calls;
    std::vector<int32_t> msgs;
    int32_t rc;
  };
  // SET USER needs an earlier LIST USERS; without one it gets 312 and connects to nothing. By name
  // alone joe is the first entry, port 5400; with 5402 it is the later one. Choosing the same user
  // twice connects once. At the end the operator connection is closed before the proxy.
  const Case cases[] = {
      {"SET USER joe", {"close oper"}, {312}, 0},
      {"LIST USERS; SET USER joe 5402", {"users", "connect 5402", "close oper", "close proxy"}, {205}, 0},
      {"LIST USERS; SET USER joe", {"users", "connect 5400", "close oper", "close proxy"}, {205}, 0},
      {"LIST USERS; SET USER joe; SET USER joe 5400", {"users", "connect 5400", "close oper", "close proxy"},
       {205}, 0},
      {"LIST USERS; SET USER bob", {"users", "close oper"}, {204}, 0},
      {"LIST USERS; SET USER joe; SET MODE", {"users", "connect 5400", "mode proxy 0", "close oper", "close proxy"},
       {205, 214}, 0},
      {"SET MODE OPER", {"close oper"}, {220}, 0},
      {"OPER HALT", {"close oper"}, {220}, 0},
      {"SET USER/LOCKING joe THREADID=7; OPER HALT",
       {"locking", "select lock 'JOE' 7", "close oper", "close proxy"}, {313, 318}, 0},
      {"LIST USERS; SET USER ann; OPER RESUME ID=3; OPER DEBUG 'trace'; OPER CANCEL KILL",
       {"users", "connect 5401", "act proxy 4 3 0 '' pid=12", "act proxy 8 0 0 'trace' pid=12",
        "act proxy 2 1 0 '' pid=12", "close oper", "close proxy"},
       {205, 219, 218}, 0},
      {"OPER INTERRUPT THREADID=9", {"locking", "kill lock 9 1", "close oper", "close proxy"}, {369}, 0},
      {"RECORD QUERY MEM=membername_twenty_x RECNO=42",
       {"locking", "lock lock 'MEMBERNAME_TWENTY_X' 42 1", "close oper", "close proxy"}, {}, 0},
      {"LIST USERS/LOCKING", {"locking", "lockusers lock", "close oper", "close proxy"}, {325}, 4},
  };
  for (const Case &c : cases) {
    eng.calls.clear();
    host.messages_.clear();
    EXPECT_EQ(run(std::string("PROC VRNO LIB=MYLIB; ") + c.text + "; QUIT;"), c.rc) << c.text;
    // The closes are kept here, unlike in the ACL test, because their order and the number of open
    // connections are part of what is checked.
    std::vector<std::string> calls(eng.calls.begin() + 2, eng.calls.end());
    EXPECT_EQ(calls, c.calls) << c.text;
    EXPECT_EQ(after237(), c.msgs) << c.text;
  }
  // A plain libref: no locking proxy; the statement ends with (611, 359) and return code 4.
  g_lockrc = 1;
  host.messages_.clear();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; LIST USERS/LOCKING; QUIT;"), 4);
  EXPECT_EQ(after237(), (std::vector<int32_t>{359}));
  host.log_.clear();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SET USER/LOCKING joe THREADID=3; SET USER/LOCKING joe 5; QUIT;"), 4);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"%2z Must use a locking level proxy libname.",
                                                  "%2z Syntax SET USER/LOCKING VRNUserName THREADID = threadid.",
                                                  "%2z SET USER/LOCKING does not accept PORTNO 5."}));
}

// The listings of LIST USERS, LIST USERS/LOCKING and RECORD QUERY, and the names-only form under GENERIC.
TEST_F(Vrno, UserListings) {
  // One locking user, who gets thread id 100, and a record held by thread 77. The two numbers
  // differ so that the listings cannot be confused.
  g_lockusers = 1;
  g_holder = 77;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; LIST USERS; LIST USERS/LOCKING; RECORD QUERY MEM=t RECNO=5; "
                "RECORD UNLOCK MEM=t RECNO=5; QUIT;"),
            0);
  const std::string rule(42, '_');
  // Names come from the slots in lower case and must be printed in upper case. The pids and ports
  // 11 and 5400 come out right only if the big-endian words were converted. RECORD QUERY prints
  // the holder, while RECORD UNLOCK writes to the log instead.
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             "<page>", "Users Currently Connected to VRN Server ", "UserName               Pid      Portno",
                             rule, "JOE     \t\t\t11\t5400", "ANN     \t\t\t12\t5401", "JOE     \t\t\t13\t5402", "<page>",
                             "Users Currently Connected to the Locking Level Proxy",
                             "VRN UserName    Client Login   Thread Id", rule, "JOE     \t\t\tJLOGIN  \t\t100", "<page>",
                             rule, "Lock for Member=T       , Record #=5 is held by",
                             "VRN UserName    Client Login      Thread Id", rule, "ANN     \t\t\tALOGIN  \t\t77"}));
  EXPECT_EQ(host.log(), (std::vector<std::string>{"%3zLock for mem=T       , Record #=5 held by 77 has been unlocked"}));
  host.output.clear();
  // With these two settings the user listing keeps its heading but prints names only, without pid
  // and port.
  host.generic_answer = 1;
  host.generic_flag = 0;
  // With holder 0, RECORD QUERY prints nothing and leaves a log line instead, so the output below
  // ends with the user names.
  g_holder = 0;
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; LIST USERS; RECORD QUERY MEM=t RECNO=6; QUIT;"), 0);
  EXPECT_EQ(host.output, (std::vector<std::string>{"<page>", "Users Currently Connected to VRN Server ",
                                                   "UserName               Pid      Portno", rule, "JOE     ",
                                                   "ANN     ", "JOE     "}));
  EXPECT_EQ(host.log().back(), "%3zLock for mem=T       , Record #=6 is not held");
  g_users.clear();
  host.messages_.clear();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; LIST USERS; QUIT;"), 0);
  EXPECT_EQ(after237(), (std::vector<int32_t>{319}));
}

// SHOWLIBNAME in its forms on the current user proxy: the requests, the messages and what was printed.
TEST_F(Vrno, ShowLibname) {
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; SHOWLIBNAME _ALL_; QUIT;"), 0);
  EXPECT_EQ(after237(), (std::vector<int32_t>{220}));
  // The statement works on the chosen user proxy, so each case first lists the users and selects
  // joe. That adds two calls, one message and seven output lines, which the checks below take off
  // again.
  const std::string sel = "PROC VRNO LIB=MYLIB; LIST USERS; SET USER joe; ";
  struct Case {
    const char *text;
    std::vector<std::string> calls;  // after the user list and the connection
    std::vector<int32_t> msgs;       // after (611, 205)
    size_t lines;                    // output lines after the user listing
  };
  g_opens = 0;
  // The line counts add up from the listings: a page and three lines for each of two librefs make
  // 7. An open table is a page, 16 lines and 9 for its index; a disk table has 12 lines and no
  // page, plus the 9.
  const Case cases[] = {
      {"SHOWLIBNAME _ALL_", {"librefs proxy JOE first", "librefs proxy JOE"}, {}, 7},
      {"SHOWLIBNAME mine", {"libref proxy MINE"}, {}, 4},
      {"SHOWLIBNAME foo / DATA=_ALL_", {"opens FOO"}, {222}, 0},
      {"SHOWLIBNAME foo / DATA=big", {"open-desc FOO BIG first", "open-desc FOO BIG"}, {}, 1 + 16 + 9},
      {"SHOWLIBNAME foo / DUMP=_ALL_", {"members FOO", "members FOO", "members FOO"}, {}, 6},
      {"SHOWLIBNAME foo / DUMP=big", {"disk-desc FOO BIG first", "disk-desc FOO BIG"}, {}, 12 + 9},
  };
  for (const Case &c : cases) {
    eng.calls.clear();
    host.messages_.clear();
    host.output.clear();
    EXPECT_EQ(run(sel + c.text + "; QUIT;"), 0) << c.text;
    // The first four calls are the open, the flag, the user list and the connection; the last two
    // are the closes.
    std::vector<std::string> calls(eng.calls.begin() + 4, eng.calls.end() - 2);
    EXPECT_EQ(calls, c.calls) << c.text;
    std::vector<int32_t> msgs = after237();
    // Drops 205, the answer to SET USER. It must be there, as erasing from an empty list would be
    // invalid.
    msgs.erase(msgs.begin());
    EXPECT_EQ(msgs, c.msgs) << c.text;
    EXPECT_EQ(host.output.size() - 7, c.lines) << c.text;
  }
  // Two open tables: per table the three lines and the one thread line of flags 0x0C.
  g_opens = 2;
  host.output.clear();
  EXPECT_EQ(run(sel + "SHOWLIBNAME foo / DATA=_ALL_; QUIT;"), 0);
  const std::vector<std::string> tail(host.output.begin() + 7, host.output.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"<page>", "Libref(FOO     ):Dataset name=T                               ",
                                            "Libref(FOO     ):Acl Owner=OWN     ",
                                            "Libref(FOO     ):ACL Defaults(R,W,A,C)=(Y,N,N,Y)",
                                            "Libref(FOO     ):WHERE+BY clause read thread active",
                                            "Libref(FOO     ):Dataset name=T                               ",
                                            "Libref(FOO     ):Acl Owner=OWN     ",
                                            "Libref(FOO     ):ACL Defaults(R,W,A,C)=(Y,N,N,Y)",
                                            "Libref(FOO     ):WHERE+BY clause read thread active"}));
  // A failing request on the user proxy: its data server has gone.
  g_conrc = 0x7003;
  host.messages_.clear();
  // The selection works and only the request fails, so 205 comes first, then 324, and the run
  // returns 1012.
  EXPECT_EQ(run(sel + "SHOWLIBNAME mine; QUIT;"), 1012);
  EXPECT_EQ(after237(), (std::vector<int32_t>{205, 324}));
}

// VORNCMD, VORNLOG and REFRESH: the texts returned go to the log line by line, SYSRC the command's exit code.
TEST_F(Vrno, ServerCommandsLogAndRefresh) {
  // The text is ten characters, so a length of 11 takes in the terminating zero. The log must show
  // "three" without it, and the empty line between the two breaks as a line of its own.
  g_text = std::string("one\n\nthree", 11);
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; VORNCMD 'ls -l'; QUIT;"), 0);
  EXPECT_EQ(host.log(), (std::vector<std::string>{"one", "\n", "three"}));
  EXPECT_EQ(host.macvars().at("SYSRC"), "3");
  g_cmdrc = 0x7004;
  host.log_.clear();
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; VORNCMD 'rm x'; QUIT;"), 1012);
  // The slot wrote status 3 here too. SYSRC is 0 because the status of a failed request is not
  // used.
  EXPECT_EQ(host.macvars().at("SYSRC"), "0");
  EXPECT_TRUE(host.log().empty());
  g_cmdrc = 0;
  // Again with the zero counted in the length; the log must show the six letters only.
  g_text = std::string("logged\0", 7);
  EXPECT_EQ(run("PROC VRNO LIB=MYLIB; VORNLOG 'hello there'; REFRESH DOMAINS; REFRESH PARMS; REFRESH; QUIT;"), 0);
  // The three calls just before the final close. The REFRESH without an operand sends nothing,
  // otherwise a third refresh would stand here.
  EXPECT_EQ(std::vector<std::string>(eng.calls.end() - 4, eng.calls.end() - 1),
            (std::vector<std::string>{"log 'hello there'", "refresh 1", "refresh 2"}));
  EXPECT_EQ(host.log(), (std::vector<std::string>{"logged", "logged", "logged"}));
}

// VORNMAC: each variable's message with its shown value.
TEST_F(Vrno, MacroVariableListing) {
  struct Case {
    const char *name;
    const char *value;  // null: not set
    int32_t msg;
    std::string shown;
  };
  // Longer than the 256 characters shown at most, so its listing must be cut.
  const std::string big(300, 'D');
  // A short value is laid over the default: "Y" replaces only the first letter of "NO " and gives
  // "YO ". FORCE is shown as YES. For VORNNETP zero, a negative number and a word all fall back to
  // 4096, while 8192 is taken.
  const Case cases[] = {
      {"VORNACWH", nullptr, 459, "NO "}, {"VORNACWH", "FORCE", 459, "YES"}, {"VORNACWH", "yes", 459, "yes"},
      {"VORNACWH", "Y", 459, "YO "},     {"VORNCOMP", "NO", 253, "NO "},    {"VORNBSRT", nullptr, 252, "YES"},
      {"VORNBSRT", "NO", 252, "NO "},    {"VORNEINT", nullptr, 257, "YES"}, {"VORNNETP", nullptr, 259, "4096"},
      {"VORNNETP", "0", 259, "4096"},    {"VORNNETP", "-5", 259, "4096"},   {"VORNNETP", "abc", 259, "4096"},
      {"VORNNETP", "8192", 259, "8192"}, {"VORNEV1T", "0", 274, "1"},       {"VORNEV2T", nullptr, 275, "1"},
      {"VORNCMPF", nullptr, 273, "0"},   {"VORNCMPF", "12", 273, "12"},     {"VORNUSDS", nullptr, 267, ""},
      {"VORNUSDS", "DUPS.KEYS", 267, "DUPS.KEYS"}, {"VORNUSDS", big.c_str(), 267, big.substr(0, 256)},
  };
  for (const Case &c : cases) {
    host.settings.clear();
    if (c.value != nullptr) host.settings[c.name] = c.value;
    host.messages_.clear();
    ASSERT_EQ(run("PROC VRNO LIB=MYLIB; VORNMAC; QUIT;"), 0);
    const auto msgs = host.messages();
    std::vector<int32_t> order;
    // Tells a message that never came from one with an empty value, which is the correct result
    // for an unset VORNUSDS.
    std::string shown = "(none)";
    bool seen = false;
    for (const auto &m : msgs) {
      if (seen) order.push_back(m.number);
      if (m.number == 237) seen = true;
      if (m.number == c.msg && !m.args.empty()) shown = m.args[0];
    }
    // Stops the test if the count is off, which also protects the accesses to the first, second
    // and last element below.
    ASSERT_EQ(order.size(), 32u) << c.name;
    EXPECT_EQ(order[0], 250);
    EXPECT_EQ(order[1], 459);
    EXPECT_EQ(order.back(), 457);
    EXPECT_EQ(shown, c.shown) << c.name << "=" << (c.value != nullptr ? c.value : "(unset)");
  }
}

}  // namespace

namespace {

// The listings in process: the test host's context is the one the routines call through.
class VrnoPrint : public ::testing::Test {
 protected:
  // The print routines are linked into the test and find the host through this context, so it must
  // be set before one of them is called.
  void SetUp() override { mcnctxset(host.ctx(), nullptr); }
  // Taken away while the host still exists, since fixture members are destroyed only after
  // TearDown. No later test can then call through a dead host.
  void TearDown() override { mcnctxset(nullptr, nullptr); }
  template <typename T>
  T *hostblock() {
    // The blocks come from the host's pool because vrnoaclprt gives them back to the host. An
    // object on the stack could not be released that way.
    return static_cast<T *>(host.ctx()->pool->alloc(host.ctx()->pool, sizeof(T), 6));
  }
  // An ACL entry with the given second-level name, flags and users (name, flags word as received).
  hpxacllst_t *aclentry(const char *name2, int32_t rights, std::vector<std::pair<std::string, uint32_t>> users) {
    auto *e = hostblock<hpxacllst_t>();
    mcpadcpy("SALES", 5, e->name, 32);
    mcpadcpy("DATA", 4, e->type, 8);
    mcpadcpy("OWNER1", 6, e->owner, 8);
    mcpadcpy(name2, static_cast<int64_t>(std::strlen(name2)), e->name2, 32);
    e->rights = rights;
    e->grights = 0x3;
    mcpadcpy("GRP", 3, e->group, 8);
    e->nentries = static_cast<int32_t>(users.size());
    // Twelve bytes per user, the name in 8 and the flags in 4. The extra byte keeps the request
    // above zero when there are no users.
    e->entries = static_cast<char *>(host.ctx()->pool->alloc(host.ctx()->pool, users.size() * 12 + 1, 6));
    for (size_t i = 0; i < users.size(); ++i) {
      mcpadcpy(users[i].first.data(), static_cast<int64_t>(users[i].first.size()), e->entries + i * 12, 8);
      // The flags word is copied as it stands, so a caller can pass it already in the other byte
      // order.
      std::memcpy(e->entries + i * 12 + 8, &users[i].second, 4);
    }
    return e;
  }
  zorhost::Host host;
  vrno_state_t state{};
};

TEST_F(VrnoPrint, AclEntryOfOneLevelName) {
  // Taken before the entry is built, so the check at the end holds only if both the entry and its
  // user list were released.
  const int64_t before = host.liveblocks();
  // 0x10045 is 0x1 read, 0x4 alter, 0x40 control and 0x10000 persist: (Y,N,Y,Y) and a "Persists"
  // line. The group's 0x3 is read and write. The empty second-level name leaves no third part in
  // the heading.
  vrnoaclprt(&state, aclentry("", 0x10045, {{"ALICE", 0x41}}));
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             "<page>", "ACL Info for SALES                           .DATA    ", "",
                             "Owner = OWNER1  ", "Group = GRP     ", "Persists= Yes ",
                             "Default Access (R,W,A,C) = (Y,N,Y,Y) ", "Group Access (R,W,A,C) = (Y,Y,N,N) ",
                             "User = ALICE   , Access (R,W,A,C) = (Y,N,N,Y) "}));
  EXPECT_LE(host.liveblocks(), before);  // the entry and its user list went back
}

TEST_F(VrnoPrint, AclEntryOfTwoLevelNameWithSwappedUserFlags) {
  std::memset(state.conninfo, 0, sizeof state.conninfo);
  state.conninfo[0] = 1;  // the server speaks the other byte order
  // Reversed byte by byte, 0x02000000 becomes 0x2, which is write only: (N,Y,N,N). The entry's own
  // 0x3 must stay as it is; reversed, it would lose both its read and its write bit.
  vrnoaclprt(&state, aclentry("REGION", 0x3, {{"BOB", 0x02000000}}));
  ASSERT_GE(host.output.size(), 8u);
  EXPECT_EQ(host.output[1], "ACL Info for SALES                           .DATA    .REGION                          ");
  EXPECT_EQ(host.output[5], "Default Access (R,W,A,C) = (Y,Y,N,N) ");  // no persist line; own flags not reversed
  EXPECT_EQ(host.output.back(), "User = BOB     , Access (R,W,A,C) = (N,Y,N,N) ");
}

TEST_F(VrnoPrint, LibrefListing) {
  hpxconopen_t r{};
  r.count = 3;
  mcpadcpy("OWN", 3, r.name, 8);
  r.access = 0x41;
  std::memcpy(r.path, "/data/libxyz", 12);
  // Nine of the twelve characters, so "/data/libxyz" is printed as "/data/lib".
  r.pathlen = 9;  // the path is cut at its length
  std::vector<int32_t> results;
  for (int32_t pos = 1; pos <= 3; ++pos) {
    r.pos = pos;
    mcpadcpy(pos == 3 ? "ABCDEFGH" : "AB", pos == 3 ? 8 : 2, r.key, 8);
    // The result is 1 when the position has reached the count, which tells the caller to stop
    // asking. The page is started only at position 1, so three librefs share one page.
    results.push_back(vrnolibprt(&r));
  }
  EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             "<page>", "Libref(AB      ):Pathname assigned=/data/lib", "Libref(AB      ):Acl Owner=OWN     ",
                             "Libref(AB      ):ACL Defaults(R,W,A,C)=(Y,N,N,Y)", "Libref(AB      ):Pathname assigned=/data/lib",
                             "Libref(AB      ):Acl Owner=OWN     ", "Libref(AB      ):ACL Defaults(R,W,A,C)=(Y,N,N,Y)",
                             "Libref(ABCDEFGH):Pathname assigned=/data/lib", "Libref(ABCDEFGH):Acl Owner=OWN     ",
                             "Libref(ABCDEFGH):ACL Defaults(R,W,A,C)=(Y,N,N,Y)"}));
  host.output.clear();
  // Position 0 with a nonzero count prints nothing and does not end the listing. A count of 0,
  // tested next, does end it and issues message 221.
  r.pos = 0;
  EXPECT_EQ(vrnolibprt(&r), 0);
  EXPECT_TRUE(host.output.empty());
  r.count = 0;
  EXPECT_EQ(vrnolibprt(&r), 1);
  EXPECT_TRUE(host.output.empty());
  EXPECT_EQ(host.messages().back().number, 221);
}

// An open table: the golden listing, and the thread lines each flag byte gives.
TEST_F(VrnoPrint, OpenTable) {
  hpxconopndesc_t r{};
  mcpadcpy("SALES", 5, r.name, 32);
  // Above the range of 32 bits, so the listing shows whether the count is printed in full.
  r.rows = 5000000000LL;
  // Printed in this order: observation length, wire block size, wire block factor, data port and
  // active socket. Different values make a swap visible.
  const int32_t v[5] = {120, 65536, 546, 5201, 9};
  std::memcpy(r.v, v, sizeof v);
  mcpadcpy("DATA", 4, r.raw8a, 8);
  mcpadcpy("Quarterly sales", 15, r.raw40, 40);
  mcpadcpy("ALICE", 5, r.raw8b, 8);
  r.access = 0x43;
  const std::string meta = "/d/sales.meta", data(600, 'p');  // the second longer than the short copy
  r.t1 = {static_cast<int32_t>(meta.size()), meta.data()};
  r.v6 = 4096;
  r.t2 = {static_cast<int32_t>(data.size()), data.data()};
  r.w[0] = 600000;
  r.w[1] = 2;
  // 0x1 is the append thread, 0x2 the sequential read and 0x10 the index read, so three thread
  // lines are expected.
  r.w[2] = 0x13;
  // The long path needs more room than the short copy offers. The same count after the call shows
  // that nothing allocated for it was kept.
  const int64_t blocks = host.liveblocks();
  vrnotblprt(&r, "AB      ");
  const std::string L = "Libref(AB      ):";
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             "<page>", L + "Dataset name=SALES                           ", L + "Acl Owner=ALICE   ",
                             L + "ACL Defaults(R,W,A,C)=(Y,Y,N,Y)", L + "Append thread active",
                             L + "Sequential read thread active", L + "Index read thread active", L + "Type=DATA    ",
                             L + "Label=Quarterly sales" + std::string(25, ' '), L + "Number observations=5000000000",
                             L + "Observation length=120", L + "Wire blocksize=65536", L + "Wire block factor=546",
                             L + "Data port number=5201", L + "Active data socket=9", L + "Metafile=/d/sales.meta",
                             L + "Metafile size=4096", L + "Datafile=" + data, L + "Datafile size=600000",
                             L + "Number of Indexes=2"}));
  EXPECT_EQ(host.liveblocks(), blocks);
  // The thread lines alone (lines 4 on, up to the type line), by flag byte; bits above the byte are not flags.
  struct Case {
    int32_t flags;
    std::vector<std::string> lines;
  };
  // 0x04 and 0x08 each give the plain WHERE line, but both together give the one WHERE+BY line in
  // place of two. 0x100 lies above the flag byte and gives none.
  const Case cases[] = {
      {0x0C, {"WHERE+BY clause read thread active"}},
      {0x04, {"WHERE clause read thread active"}},
      {0x08, {"WHERE clause read thread active"}},
      {0x00, {}},
      {0x100, {}},
      {0x1F, {"Append thread active", "Sequential read thread active", "WHERE+BY clause read thread active",
              "Index read thread active"}},
  };
  r.t2 = {0, nullptr};
  for (const Case &c : cases) {
    host.output.clear();
    r.w[2] = c.flags;
    vrnotblprt(&r, "ABCDEFGH");
    std::vector<std::string> got;
    // Index 4 is the first line after the page, the name, the owner and the defaults. The prefix
    // "Libref(ABCDEFGH):" is 17 characters long and is cut off each line.
    for (size_t i = 4; i < host.output.size() && host.output[i].find(":Type=") == std::string::npos; ++i)
      got.push_back(host.output[i].substr(17));
    EXPECT_EQ(got, c.lines) << c.flags;
    EXPECT_EQ(host.output[1].substr(0, 17), "Libref(ABCDEFGH):");
  }
  EXPECT_EQ(host.output[host.output.size() - 3], "Libref(ABCDEFGH):Datafile=");  // a null text prints empty
}

// A table from disk and its indexes: no new block, the libref cut at its first blank, or whole at 8.
TEST_F(VrnoPrint, DiskTableAndIndexes) {
  hpxconmemdesc_t r{};
  // The disk record keeps its texts in one field of 56 bytes: the type at 0, the label at 8 and
  // the owner at 48. Blanks pad each part, since nothing terminates them.
  mcpadcpy("SALES", 5, r.name, 32);
  r.rows = 7;
  r.v1 = 64;
  mcpadcpy("DATA", 4, r.raw56, 8);
  mcpadcpy("lbl", 3, r.raw56 + 8, 40);
  mcpadcpy("BOB", 3, r.raw56 + 48, 8);
  r.access = 0x1;
  const std::string meta = "/m", data = "/d";
  r.t1 = {2, meta.data()};
  r.v2 = 10;
  r.t2 = {2, data.data()};
  r.w[0] = 20;
  r.w[1] = 1;
  vrnodskprt(&r, "AB      ");
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             "Libref(AB):Dataset name=SALES                           ", "Libref(AB):Acl Owner=BOB     ",
                             "Libref(AB):ACL Defaults(R,W,A,C)=(Y,N,N,N)", "Libref(AB):Type=DATA    ",
                             "Libref(AB):Label=lbl" + std::string(37, ' '), "Libref(AB):Number observations=7",
                             "Libref(AB):Observation length=64", "Libref(AB):Metafile=/m", "Libref(AB):Metafile size=10",
                             "Libref(AB):Datafile=/d", "Libref(AB):Datafile size=20", "Libref(AB):Number of Indexes=1"}));
  hpxconfollow_t x{};
  mcpadcpy("KEY1", 4, x.name, 32);
  const std::string idx = "/i/key1.idx", hbx = "/i/key1.hbx", other = "unshown";
  x.t1 = {static_cast<int32_t>(idx.size()), idx.data()};
  x.a = 300;
  x.t2 = {static_cast<int32_t>(hbx.size()), hbx.data()};
  x.b = 400;
  // Filled in to show that the listing leaves it out: the expected nine lines have no place for
  // this text.
  x.t3 = {7, other.data()};
  x.value = 6000000000LL;
  x.c = 2;
  // 0x1 forbids duplicate keys and 0x2 forbids missing values, so the listing answers "No" where
  // the bit is set. The second call, with 0x2 alone, turns both answers around.
  x.d = 0x1;
  host.output.clear();
  vrnoidxprt(&x, "ABCDEFGH");
  const std::string L = "Libref(ABCDEFGH):";
  EXPECT_EQ(host.output, (std::vector<std::string>{
                             L + "Index name=KEY1                            ", L + "NonUnique key allowed=No",
                             L + "Missing values allowed=Yes", L + "Idx Partition=/i/key1.idx", L + "Idx size=300",
                             L + "Hbx partition=/i/key1.hbx", L + "Hbx size=400", L + "Number of variables in key=2",
                             L + "Number of discrete values=6000000000"}));
  x.d = 0x2;
  host.output.clear();
  vrnoidxprt(&x, "AB      ");
  ASSERT_EQ(host.output.size(), 9u);
  EXPECT_EQ(host.output[1], "Libref(AB):NonUnique key allowed=Yes");
  EXPECT_EQ(host.output[2], "Libref(AB):Missing values allowed=No");
}

TEST_F(VrnoPrint, GenericNames) {
  struct Case {
    std::string in, out;
    int32_t rc;
  };
  const Case cases[] = {
      {"_ALL_", "_ALL_", 0},
      {"SAL*", "SAL*", 0},
      {"SALES", "SALES*", 0},
      {std::string(32, 'X'), std::string(32, 'X'), 1},
  };
  for (const Case &c : cases) {
    char name[32];
    // The name fills a 32-byte field with blanks and no terminator, so the result is measured with
    // mcblen. SALES has room for the star and becomes SALES*. A name of 32 characters has none: it
    // stays as it was, and the result is 1 with a message.
    mcpadcpy(c.in.data(), static_cast<int64_t>(c.in.size()), name, 32);
    host.messages_.clear();
    EXPECT_EQ(vrnogeneric(name), c.rc) << c.in;
    EXPECT_EQ(std::string(name, static_cast<size_t>(mcblen(name, 32))), c.out) << c.in;
    EXPECT_EQ(host.messages().empty(), c.rc == 0) << c.in;
  }
}

}  // namespace

namespace {

// The test host's log, numeric macro variable and name split services, as the statements will call them.
int32_t logline(mcnfn_t fn, const char *format, ...) {
  // The log service takes a va_list, which only a function with variable arguments can make. This
  // wrapper lets the test write its values as plain arguments.
  va_list ap;
  va_start(ap, format);
  const int32_t r = reinterpret_cast<int32_t (*)(const char *, va_list)>(fn)(format, ap);
  va_end(ap);
  return r;
}
TEST(VrnoParser, LogNumberAndNameSplitServices) {
  zorhost::Host host;
  mcnfn_t *const *v = host.ctx()->vectors;
  logline(v[30][89], "%3zLock for mem=%8b, Record #=%d is not held", "T1      ", 42);
  // The width works as a limit: three characters of "abcdef" are logged, where printf would print
  // all six.
  logline(v[30][89], "%*s", 3, "abcdef");
  EXPECT_EQ(host.log(), (std::vector<std::string>{"%3zLock for mem=T1      , Record #=42 is not held", "abc"}));
  void *symtab = reinterpret_cast<void *(*)(void *)>(v[31][277])(host.ctx()->session);
  // The name is bounded by its length, 5 of "SYSRCX", so the variable is SYSRC. The double 7.0
  // must be stored as "7", without a decimal part.
  EXPECT_EQ(reinterpret_cast<int32_t (*)(void *, const char *, int32_t, double)>(v[40][32])(symtab, "SYSRCX", 5, 7.0), 0);
  EXPECT_EQ(host.macvars().at("SYSRC"), "7");
  struct Case {
    const char *name;
    int32_t kind, rc;
    std::vector<std::string> parts;
  };
  // A name has one or two levels, and each level must be filled. An empty part, a third level, a
  // leading digit or a hyphen is refused. SALES passes with kind 3 but not with kind 2.
  const Case cases[] = {
      {"SALES", 3, 0, {"SALES"}},     {"T.COL", 3, 0, {"T", "COL"}}, {"_ALL_", 3, 0, {"_ALL_"}},
      {"SAL*", 3, 0, {"SAL*"}},       {"A.B.C", 3, 1, {}},           {"A.", 3, 1, {}},
      {".A", 3, 1, {}},               {"9X", 3, 1, {}},              {"A-B", 3, 1, {}},
      {"SALES", 2, 1, {}},            {"", 3, 1, {}},
  };
  const std::string longname(33, 'X');
  auto split = reinterpret_cast<int32_t (*)(int32_t, const char *, int32_t, const char **, int32_t *, int32_t *)>(v[30][182]);
  const char *parts[2];
  int32_t lens[2], count = -1;
  // One character too long for the 32-byte name fields, so it must be refused.
  EXPECT_EQ(split(3, longname.data(), 33, parts, lens, &count), 1);
  for (const Case &c : cases) {
    const int32_t rc = split(c.kind, c.name, static_cast<int32_t>(std::strlen(c.name)), parts, lens, &count);
    EXPECT_EQ(rc, c.rc) << c.name;
    // After a refusal the outputs are not read, since they may still hold the parts of an earlier
    // name.
    if (rc != 0) continue;
    std::vector<std::string> got;
    // The parts are given as pointers with lengths and are not relied on to be terminated: for
    // T.COL the first part has length 1.
    for (int32_t i = 0; i < count; ++i) got.emplace_back(parts[i], static_cast<size_t>(lens[i]));
    EXPECT_EQ(got, c.parts) << c.name;
  }
}

}  // namespace
