// The example client: a host program that loads the engine module (lib/vorneng.so), assigns a library on a
// data server from an options text and a path, and works on tables of five columns (ID, K = ID % 1000, G, V
// numbers and S, 20 characters): creates one, appends generated rows, lists the library's members, reads
// rows (all, or those of one `column = value` clause the server filters), updates and deletes rows.
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dasample.h"
#include "hpcdedir.h"
#include "hpcoegtr.h"
#include "hpcoewse.h"
#include "hpcve.h"
#include "hpdelibreq.h"
#include "hpdememb.h"
#include "hpdevec.h"
#include "hsenc64.h"
#include "hsglobal.h"
#include "optfile.h"
#include "qvboot.h"
#include "vvgcb.h"
#include "whnode.h"
#include "xhlib.h"
#include "xpprint.h"

namespace {

// Drives one command per run: main checks the arguments, expands the options, starts the host
// services and lets Client assign the library, then hands over to one cmd function and releases
// the library. Client keeps the engine's entry and calls its functions by slot number, so start
// must succeed before a slot is used. The row commands open a table, read its column layout from
// the engine, parse clauses against that layout and move bytes at the offsets it gives. A clause
// goes to the server first, and rows are matched here if the server leaves that to the host. The
// cmd functions return the process exit status.
const char kUsage[] =
    "usage: vornrows OPTIONS PATH COMMAND [ARGUMENTS]\n"
    "  OPTIONS  the library options in one argument, text values in quotes, e.g.\n"
    "           \"HOST='localhost' USER='me' PASSWORD='secret'\";\n"
    "           a word @FILE stands for the options in that file (keeps a password off the command line)\n"
    "  PATH     the domain: its name at the name server, or a directory on the server inside one of its\n"
    "           domains (the server refuses any other)\n"
    "commands:\n"
    "  list                           the library's members\n"
    "  create TABLE                   a new, empty table: ID, K, G, V (numbers), S (20 characters);\n"
    "                                 an existing table of that name is refused\n"
    "  load TABLE N                   appends N generated rows, numbered on from the table's row count\n"
    "  read TABLE [COL=VALUE]         prints the rows (those with COL equal to VALUE), then their count\n"
    "  update TABLE COL=VALUE COL2=V  sets the column COL2 to V in every row with COL equal to VALUE\n"
    "  delete TABLE COL=VALUE         deletes every row with COL equal to VALUE\n"
    "Environment: VORNROWS_LIBREF names the libref (default ROWS).\n";

// Status for failures that start() finds itself, where no engine call supplied one.
constexpr hs_rc_t kFailed = hs_rc(0x80010005);
constexpr int kNcols = 5;
// The order matters: layout() and cmdload address these columns by index, with 4 being S, and the
// offsets in cmdload follow the same order. The names are upper case because findcol compares
// against upper-cased names.
const char *const kColNames[kNcols] = {"ID", "K", "G", "V", "S"};
constexpr int kSlen = 20;  // the length of S

// Engine messages go to standard error, so that standard output carries only the command's own lines.
void sink(void *, int, const char *text, int32_t length) {
  // The first byte of a message is not printed, so a length of 6 prints five characters, and a
  // length of 0 or 1 prints nothing.
  if (length > 1) std::fprintf(stderr, "%.*s\n", static_cast<int>(length - 1), text + 1);
}

// Drops the message pieces a refused request left for a status message that is not printed.
void drain() {
  // The loop does its work in the condition: each call takes one piece, and the first nonzero
  // return ends it.
  const char *p;
  int32_t n;
  while (xpargnext(&p, &n) == 0) {
  }
}

// Prints the engine's message for rc first, then the program's own line with the status in hex. An
// rc of 0 means there is no status to report, and only the text appears. The result is 1 in either
// case, so callers can end with "return fail(...)".
int fail(const std::string &what, hs_rc_t rc) {
  if (rc != 0) xprcmsg(rc);
  std::fprintf(stderr, "vornrows: %s", what.c_str());
  if (rc != 0) std::fprintf(stderr, " (status 0x%08X)", static_cast<unsigned>(rc));
  std::fprintf(stderr, "\n");
  return 1;
}

// The cast to unsigned char is needed because toupper is undefined for negative values other than
// EOF, which a plain char above 127 can be.
std::string upper(std::string s) {
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A table name the server takes: 1 to 32 letters, digits or underscores, not starting with a digit.
bool goodname(const std::string &t) {
  // The bound of 32 is also what keeps the copies in open() and exists() inside their 32-byte name
  // fields, so it must not be raised alone.
  if (t.empty() || t.size() > 32 || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// One column of an open table as the engine lays the row out.
struct Col {
  // Upper case and without trailing blanks, as columns() stores it and findcol expects it.
  std::string name;
  int64_t offset = 0;
  int32_t length = 0;
  bool numeric = false;
  int32_t number = 0;  // 1-based
};

// A `column = value` clause of the command line.
struct Clause {
  // While this is false the clause stands for all rows: matches() accepts each row and setwhere()
  // sends nothing.
  bool present = false;
  Col col;
  // Used when the column is numeric; otherwise text is used. parseclause fills just the one that
  // applies.
  double num = 0;
  std::string text;  // blank-padded to the column's length
};

// The engine, loaded through the host layer, and the library assigned on it.
class Client {
 public:
  // Assigns the library and then fetches the entry and library handle that the other methods
  // depend on. After a failure the caller still has to call stop(), because the assignment may
  // have succeeded before a later step failed.
  hs_rc_t start(const std::string &options, const std::string &path) {
    const char *env = std::getenv("VORNROWS_LIBREF");
    std::string ref = upper(env != nullptr && *env != '\0' ? env : "ROWS");
    // goodname allows 32 characters, so the limit of 8 is tested separately; it protects the copy
    // into the 8-byte libref_.
    if (ref.size() > 8 || !goodname(ref)) {
      std::fprintf(stderr, "vornrows: VORNROWS_LIBREF must be a name of 1 to 8 letters or digits\n");
      return kFailed;
    }
    // The libref is a fixed field padded with blanks and without a terminator: "ROWS" is stored as
    // four letters and four blanks.
    std::memset(libref_, ' ', 8);
    std::memcpy(libref_, ref.data(), ref.size());
    // xhlassign gets the path as a writable buffer with a length, so a copy is passed instead of
    // the caller's const string.
    std::vector<char> p(path.begin(), path.end());
    const hs_rc_t rc = xhlassign(libref_, "VORNENG ", p.data(), static_cast<int32_t>(p.size()), 0, options.c_str());
    // Status 0x8001000B is accepted like 0, and the start goes on.
    if (rc != 0 && rc != hs_rc(0x8001000B)) return rc;
    // Set before the lookups below, so that stop() releases the library even if one of them fails.
    assigned_ = true;
    xh_libinfo_t info{};
    std::memcpy(info.libref, libref_, 8);
    hs_rc_t irc = xhlinfo(&info);
    if (irc != 0) return irc;
    entry_ = info.entry;
    // The library handle is read from the bytes that follow the 8-byte name in the entry. open()
    // passes the address of the same place to the engine.
    std::memcpy(&lib_, entry_->libref + 8, sizeof lib_);
    if (lib_ == nullptr) return kFailed;
    return 0;
  }
  // Can be called more than once and after a failed start, because the flag guards the release.
  void stop() {
    if (assigned_) xhldasgn(libref_);
    assigned_ = false;
  }
  template <typename F>
  F slot(int n) const {
    // F has to match the function really held in slot n: the cast is unchecked, and a wrong type
    // would call it with the wrong arguments. entry_ is dereferenced here, so start() must have
    // succeeded.
    return hpde_slot<F>(entry_->vector, n);
  }
  hs_rc_t open(const std::string &table, uint32_t flags, void **member) {
    xo_openrec_t r{};
    std::memcpy(r.libref, libref_, 8);
    r.lib = lib_;
    // The name travels as a length plus a field of 32 bytes padded with blanks. The copy relies on
    // goodname having limited the table name to 32 characters.
    r.namelen = static_cast<int16_t>(table.size());
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, table.data(), table.size());
    std::memcpy(r.type, "DATA    ", 8);
    r.flags = flags;
    std::memset(r.text1, ' ', 8);
    std::memset(r.text2, ' ', 8);
    std::memset(r.typeattr, ' ', 8);
    *member = nullptr;
    // On success the caller owns the member and has to pass it to close().
    return slot<hpde_open_fn>(HPDE_OPEN)(entry_->anchor, member, &r, entry_->libref + 8);
  }
  // 0 when the library holds a table of that name, HPDE_RC_NOMEMBER when not, else the failure.
  hs_rc_t exists(const std::string &table) {
    // The request starts zeroed and takes the same blank-padded name as open(), with the same
    // limit of 32 characters. No member is opened, so there is nothing to close afterwards.
    hpde_ceopen_t d{};
    std::memcpy(d.libref, libref_, 8);
    d.lib = lib_;
    d.namelen = static_cast<int16_t>(table.size());
    std::memset(d.name, ' ', 32);
    std::memcpy(d.name, table.data(), table.size());
    std::memcpy(d.type, "DATA    ", 8);
    return slot<hs_rc_t (*)(void *, const hpde_ceopen_t *)>(HPDE_MEMEXIST)(entry_->anchor, &d);
  }
  hs_rc_t close(void *member) { return slot<hpde_close_fn>(HPDE_CLOSE)(member, 0); }
  // The columns of an open table by the engine's descriptions.
  hs_rc_t columns(void *member, std::vector<Col> *out) {
    int32_t n = 0;
    hs_rc_t rc = slot<hpde_ncols_fn>(HPDE_NCOLS)(member, &n);
    if (rc != 0) return rc;
    // Both arrays have at least one element, even for a table without columns. In that case the
    // COLINFO call is skipped and the result is an empty list.
    std::vector<hpde_coldesc_t> d(static_cast<size_t>(n > 0 ? n : 1));
    std::vector<hpde_col_t *> ptrs(d.size());
    // Fills two parallel arrays: the descriptions themselves and, for each column, a pointer to
    // the engine's column record.
    if (n > 0 && (rc = slot<hpde_colinfo_fn>(HPDE_COLINFO)(member, d.data(), reinterpret_cast<void **>(ptrs.data()))) != 0)
      return rc;
    out->clear();
    for (int32_t i = 0; i < n; ++i) {
      Col c;
      int len = 32;
      while (len > 0 && (d[i].name[len - 1] == ' ' || d[i].name[len - 1] == '\0')) --len;
      c.name = upper(std::string(d[i].name, static_cast<size_t>(len)));
      c.offset = d[i].offset;
      // The length in the engine's column record takes precedence; the description's own length
      // serves when no record was returned.
      c.length = ptrs[i] != nullptr ? ptrs[i]->length : d[i].length;
      c.numeric = d[i].type == 1;
      c.number = i + 1;
      out->push_back(c);
    }
    return 0;
  }
  // The engine writes through value, so the buffer must be large enough for the code asked. The
  // callers here use code 1 with 624 bytes.
  hs_rc_t meminfo(void *member, int32_t code, void *value) {
    return slot<hpde_meminfo_fn>(HPDE_MEMINFO)(member, code, value);
  }
  hpde_lib_t *lib() const { return lib_; }

 private:
  char libref_[8] = {};
  bool assigned_ = false;
  xh_libent_t *entry_ = nullptr;
  hpde_lib_t *lib_ = nullptr;
};

// Reads a row's column as text for printing.
std::string show(const unsigned char *row, const Col &c) {
  if (c.numeric) {
    // The check comes before the copy, because eight bytes read from a shorter column would run
    // into its neighbour.
    if (c.length != 8) return "?";  // numbers of other widths are not shown
    double v = 0;
    std::memcpy(&v, row + c.offset, 8);
    char b[64];
    // A NaN is how a missing value looks here, and it prints as a period.
    if (std::isnan(v)) return ".";
    // Fifteen significant digits keep 0.1 printing as 0.1; two doubles that differ beyond that
    // print alike.
    std::snprintf(b, sizeof b, "%.15g", v);
    return b;
  }
  // The text has no terminator, so the column length bounds it. Trailing blanks are padding and
  // are dropped, which makes an all-blank column an empty string.
  std::string s(reinterpret_cast<const char *>(row + c.offset), static_cast<size_t>(c.length));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The result points into cols, so the vector must outlive it and must not be changed meanwhile.
// The search ignores the case of name, and the first match wins.
const Col *findcol(const std::vector<Col> &cols, const std::string &name) {
  for (const Col &c : cols)
    if (c.name == upper(name)) return &c;
  return nullptr;
}

// Parses COL=VALUE against the table's columns. Numbers must read whole; texts are at most the column long.
bool parseclause(const std::string &arg, const std::vector<Col> &cols, Clause *out) {
  // The first "=" splits the argument, so "S=a=b" compares S with "a=b". An argument that starts
  // with "=" has no column name and is refused.
  const size_t eq = arg.find('=');
  if (eq == std::string::npos || eq == 0) {
    std::fprintf(stderr, "vornrows: \"%s\" is not COL=VALUE\n", arg.c_str());
    return false;
  }
  const Col *c = findcol(cols, arg.substr(0, eq));
  if (c == nullptr) {
    std::fprintf(stderr, "vornrows: the table has no column %s\n", arg.substr(0, eq).c_str());
    return false;
  }
  const std::string value = arg.substr(eq + 1);
  // The clause is filled in before the value has been checked. After a false return it may be half
  // set and must not be used.
  out->present = true;
  out->col = *c;
  if (c->numeric) {
    if (c->length != 8) {
      std::fprintf(stderr, "vornrows: %s is a number of %d bytes; clauses take 8-byte numbers only\n",
                   c->name.c_str(), c->length);
      return false;
    }
    errno = 0;
    char *end = nullptr;
    out->num = std::strtod(value.c_str(), &end);
    // The whole value has to be consumed: "12x" leaves end at the "x" and is refused, while "1e3"
    // reads as 1000. ERANGE catches overflow, and the isfinite test refuses "inf" and "nan", which
    // strtod accepts.
    if (value.empty() || errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(out->num)) {
      std::fprintf(stderr, "vornrows: %s is a number column: \"%s\" is not a number\n", c->name.c_str(),
                   value.c_str());
      return false;
    }
  } else {
    if (value.size() > static_cast<size_t>(c->length)) {
      std::fprintf(stderr, "vornrows: %s holds %d characters: \"%s\" is longer\n", c->name.c_str(), c->length,
                   value.c_str());
      return false;
    }
    out->text = value;
    // Padding to the full width lets matches() compare with memcmp and lets an update overwrite
    // the whole old value. For S, "abc" becomes three letters and 17 blanks; "S=" becomes 20
    // blanks and so selects rows with a blank S.
    out->text.resize(static_cast<size_t>(c->length), ' ');
  }
  return true;
}

// The local counterpart of the server's filter. The numeric copy of eight bytes relies on
// parseclause having refused other widths.
bool matches(const unsigned char *row, const Clause &w) {
  if (!w.present) return true;
  if (w.col.numeric) {
    double v = 0;
    std::memcpy(&v, row + w.col.offset, 8);
    // A missing value is a NaN and compares unequal to any number, so such rows do not match a
    // numeric clause.
    return v == w.num;
  }
  return std::memcmp(row + w.col.offset, w.text.data(), w.text.size()) == 0;
}

// The WHERE tree of the clause: an equality of the column and a literal, built node by node.
wh_node_t *tree(const Clause &w) {
  wh_node_t *eq = nullptr, *name = nullptr, *lit = nullptr;
  if (whnewnode(&eq) != 0 || whnewnode(&name) != 0 || whnewnode(&lit) != 0) return nullptr;
  eq->kind = WH_CEQ;
  name->kind = WH_NAME;
  // A numeric operand carries the type -8, and a character column carries its length as a positive
  // number.
  name->vtype = static_cast<int16_t>(w.col.numeric ? -8 : w.col.length);
  std::memcpy(name->u.name.name, w.col.name.data(), w.col.name.size());
  name->u.name.namelen = static_cast<int16_t>(w.col.name.size());
  name->u.name.collen = static_cast<int16_t>(w.col.length);
  // Column numbers count from 1, as columns() assigned them.
  name->u.name.colnum = w.col.number;
  name->u.name.offset = w.col.offset;
  if (w.col.numeric) {
    lit->kind = WH_LITN;
    lit->vtype = -8;
    lit->u.litn.value = w.num;
    // The key starts as the raw eight bytes of the number, and hsdkey then works on it in place.
    std::memcpy(lit->u.litn.key, &w.num, 8);
    hsdkey(lit->u.litn.key, 8);
  } else {
    lit->kind = WH_LITC;
    // The padding that parseclause added is taken off again for the server: "abc" in a column of
    // 20 goes out with length 3, a blank value with length 0.
    std::string t = w.text;
    while (!t.empty() && t.back() == ' ') t.pop_back();
    lit->vtype = static_cast<int16_t>(t.size());
    lit->u.litc.len = static_cast<int32_t>(t.size());
    // The text pointer refers to the buffer inside the same node, so a bytewise copy of the node
    // would still point at the original.
    lit->u.litc.text = lit->u.litc.buf;
    std::memcpy(lit->u.litc.buf, t.data(), t.size());
  }
  // Kid 0 is the column and kid 1 the literal. Once linked, they are released with the root, which
  // is the one node the caller gets and frees.
  if (whsetkid(eq, 0, name) != 0 || whsetkid(eq, 1, lit) != 0) return nullptr;
  return eq;
}

// Hands the clause to the server; false when the rows are to be filtered here.
hs_rc_t setwhere(Client &cl, void *m, const Clause &w, bool *serverfilters) {
  *serverfilters = false;
  if (!w.present) return 0;
  wh_node_t *t = tree(w);
  if (t == nullptr) return HS_RC_WNOMEM;
  hs_rc_t rc = cl.slot<hpde_where_fn>(HPDE_WHERE)(m, t);
  // The tree is freed before the status is looked at, so the accepted, declined and failed cases
  // all release it.
  whfree(&t, nullptr, nullptr);
  // This status is not a failure: the server leaves the filtering to the host. The return is 0
  // with *serverfilters still false, which makes the callers run matches() on each row.
  if (rc == HPDE_RC_HOSTWHERE) return 0;
  if (rc == 0) *serverfilters = true;
  return rc;
}

int cmdlist(Client &cl) {
  hpde_librec_t rec{nullptr, cl.lib()};
  hpde_dir_t *dir = nullptr;
  // Slots 13, 14 and 15 open, read and close a listing. Their signatures are spelled out here and
  // must agree with the engine's.
  auto dop = cl.slot<hs_rc_t (*)(void *, hpde_librec_t *, hpde_dir_t **)>(13);
  auto drd = cl.slot<hs_rc_t (*)(hpde_dir_t *, char *, char *)>(14);
  auto dcl = cl.slot<hs_rc_t (*)(hpde_dir_t *)>(15);
  hs_rc_t rc = dop(nullptr, &rec, &dir);
  // Two statuses mean that the listing is open: HPDE_RC_DIROPEN and 0.
  if (rc != HPDE_RC_DIROPEN && rc != 0) return fail("cannot list the library", rc);
  int n = 0;
  char name[33] = {}, type[9] = {};
  while ((rc = drd(dir, name, type)) == 0) {
    // Names and types arrive in blank-padded fields of 32 and 8 characters. The trimmed lengths go
    // to printf as precisions, and the name is then padded again to line up the types.
    int nl = 32, tl = 8;
    while (nl > 0 && name[nl - 1] == ' ') --nl;
    while (tl > 0 && type[tl - 1] == ' ') --tl;
    std::printf("%-32.*s %.*s\n", nl, name, tl, type);
    ++n;
  }
  // The listing is closed before rc is examined, so it is released after a broken read too.
  // HPDE_RC_DIREND is the normal end of the loop.
  const hs_rc_t crc = dcl(dir);
  if (rc != HPDE_RC_DIREND) return fail("the listing broke off", rc);
  if (crc != 0) return fail("cannot close the listing", crc);
  std::printf("%d members\n", n);
  return 0;
}

int cmdcreate(Client &cl, const std::string &table) {
  void *m = nullptr;
  // An output open would replace an existing table and its rows: refuse instead.
  hs_rc_t rc = cl.exists(table);
  if (rc == 0) {
    std::fprintf(stderr, "vornrows: table %s exists already\n", table.c_str());
    return 1;
  }
  // Any status other than "no such member" leaves the question open, and creating the table could
  // then overwrite rows, so the command stops.
  if (rc != HPDE_RC_NOMEMBER) return fail("cannot tell whether table " + table + " exists", rc);
  // The status of the probe was expected and is not reported, so its message pieces are dropped
  // before a later failure prints its own.
  drain();
  rc = cl.open(table, XO_OF_NEW, &m);
  if (rc != 0) return fail("cannot create table " + table, rc);
  da_namestr_t ns[kNcols];
  dasample::columns(ns);
  hpde_col_t c[kNcols] = {};
  hpde_col_t *p[kNcols];
  // Holds the names that the descriptors point to. It is sized up front and lives until the define
  // call returns, so the pointers taken from data() stay valid.
  std::vector<std::string> names(kNcols);
  for (int i = 0; i < kNcols; ++i) {
    names[i] = ns[i].name;
    c[i].name = names[i].data();
    c[i].namelen = static_cast<int16_t>(names[i].size());
    c[i].offset = ns[i].npos;
    c[i].length = ns[i].nlng;
    // 1 marks a numeric column and 2 a character column, matching the test type == 1 in columns().
    c[i].flag[0] = ns[i].type == DA_VT_NUM ? 1 : 2;
    c[i].pos = i + 1;
    p[i] = &c[i];
  }
  // Passed by address, so the "bytes a row" printed at the end is the value as it stands after the
  // define call.
  int32_t reclen = dasample::kRowLen;
  auto def = cl.slot<hs_rc_t (*)(void *, hpde_col_t **, int64_t, int32_t *)>(31);
  rc = def(m, p, kNcols, &reclen);
  // The table is closed whether or not the define call worked; its failure is reported ahead of
  // one from the close.
  const hs_rc_t crc = cl.close(m);
  if (rc != 0) return fail("cannot define the columns of " + table, rc);
  if (crc != 0) return fail("cannot close table " + table, crc);
  std::printf("created %s: ID, K, G, V (numbers), S (%d characters), %d bytes a row\n", table.c_str(), kSlen,
              reclen);
  return 0;
}

// Opens a table for update (rows appended, changed and deleted in place; never emptied) and reads its columns.
hs_rc_t openupdate(Client &cl, const std::string &table, void **m, std::vector<Col> *cols) {
  // On success the caller must close *m. When the columns cannot be read, the table is closed here
  // and *m is reset, so the caller has nothing to close.
  hs_rc_t rc = cl.open(table, XO_OF_MODIFY, m);
  if (rc == 0 && (rc = cl.columns(*m, cols)) != 0) {
    cl.close(*m);
    *m = nullptr;
  }
  return rc;
}

// The five columns of the data set, each found by name, or null when the table is not of that layout.
bool layout(const std::vector<Col> &cols, const Col *out[kNcols]) {
  // The table may hold the columns in any order and may have others besides. After a false return
  // some entries of out may be unset.
  for (int i = 0; i < kNcols; ++i)
    if ((out[i] = findcol(cols, kColNames[i])) == nullptr) return false;
  return out[0]->numeric && out[1]->numeric && out[2]->numeric && out[3]->numeric && !out[4]->numeric &&
         out[4]->length == kSlen;
}

int cmdload(Client &cl, const std::string &table, const std::string &count) {
  char *end = nullptr;
  errno = 0;
  const long long n = std::strtoll(count.c_str(), &end, 10);
  // The count is checked before the table is opened. "12x" leaves end at the "x", and a number too
  // large for long long sets errno.
  if (count.empty() || *end != '\0' || errno != 0 || n < 0 || n > 1000000000LL) {
    std::fprintf(stderr, "vornrows: the row count \"%s\" is not a number from 0 to 1000000000\n", count.c_str());
    return 1;
  }
  void *m = nullptr;
  std::vector<Col> cols;
  hs_rc_t rc = openupdate(cl, table, &m, &cols);
  if (rc != 0) return fail("cannot open table " + table + " for update", rc);
  const Col *c[kNcols];
  if (!layout(cols, c)) {
    cl.close(m);
    std::fprintf(stderr, "vornrows: table %s does not have the columns ID, K, G, V and S\n", table.c_str());
    return 1;
  }
  int64_t reclen = 0, first = 0;
  unsigned char attr[624];
  if ((rc = cl.meminfo(m, 1, attr)) != 0) {
    cl.close(m);
    return fail("cannot read the attributes of " + table, rc);
  }
  // The attributes hold the row length at offset 350 and the row count at 358. Neither offset is a
  // multiple of 8, so the values are copied out, not read through a pointer.
  std::memcpy(&reclen, attr + 350, 8);
  std::memcpy(&first, attr + 358, 8);
  // The row buffer starts as zeros and is reused, so bytes that belong to none of the five columns
  // are written as zero.
  std::vector<unsigned char> row(static_cast<size_t>(reclen), 0), gen(dasample::kRowLen);
  // Offsets of the five columns in a generated row: four 8-byte numbers, then S at 32. The table's
  // own offsets may differ, which is why each column is copied separately.
  const int dsoff[kNcols] = {0, 8, 16, 24, 32};
  auto write = cl.slot<hs_rc_t (*)(void *, const void *)>(HPDE_WRITE);
  // Numbering goes on after the existing rows: with 1000 rows in the table and n = 500, the new
  // IDs are 1001 to 1500. The first failed write ends the loop with its status in rc.
  for (long long i = 1; i <= n && rc == 0; ++i) {
    dasample::make_row(gen.data(), first + i);
    for (int k = 0; k < kNcols; ++k) std::memcpy(row.data() + c[k]->offset, gen.data() + dsoff[k], k == 4 ? kSlen : 8);
    rc = write(m, row.data());
  }
  const hs_rc_t crc = cl.close(m);
  if (rc != 0) return fail("appending rows to " + table + " failed", rc);
  // A failed close counts as a failed load even though each write succeeded.
  if (crc != 0) return fail("closing " + table + " after the appends failed: rows may be lost", crc);
  std::printf("appended %lld rows to %s (ID %" PRId64 " to %" PRId64 ")\n", n, table.c_str(), first + 1,
              static_cast<int64_t>(first + n));
  return 0;
}

int cmdread(Client &cl, const std::string &table, const std::string &where) {
  void *m = nullptr;
  hs_rc_t rc = cl.open(table, XO_OF_INPUT, &m);
  if (rc != 0) return fail("cannot open table " + table, rc);
  std::vector<Col> cols;
  Clause w;
  if ((rc = cl.columns(m, &cols)) != 0) {
    cl.close(m);
    return fail("cannot read the columns of " + table, rc);
  }
  // The clause can be parsed only after the open, since its column's type and width come from the
  // table. An empty argument reads all rows, just like a missing one.
  if (!where.empty() && !parseclause(where, cols, &w)) {
    cl.close(m);
    return 1;
  }
  bool server = false;
  if ((rc = setwhere(cl, m, w, &server)) != 0) {
    cl.close(m);
    return fail("the server refused the clause " + where, rc);
  }
  std::string head;
  for (const Col &c : cols) head += (head.empty() ? "" : " ") + c.name;
  // The heading is printed after the clause has been accepted, so a refused clause leaves standard
  // output empty.
  std::printf("%s\n", head.c_str());
  auto get = cl.slot<hpde_getrow_fn>(HPDE_GETROW);
  int64_t n = 0;
  void *row = nullptr;
  while ((rc = get(m, &row)) == 0) {
    const auto *r = static_cast<const unsigned char *>(row);
    // Applies when the server declined the filter; without a clause matches() lets each row
    // through.
    if (!server && !matches(r, w)) continue;
    std::string line;
    for (const Col &c : cols) line += (line.empty() ? "" : " ") + show(r, c);
    std::printf("%s\n", line.c_str());
    ++n;
  }
  const hs_rc_t crc = cl.close(m);
  // HPDE_RC_EOD is the normal end of the rows. With any other status the rows printed so far are
  // incomplete.
  if (rc != HPDE_RC_EOD) return fail("reading " + table + " broke off after " + std::to_string(n) + " rows", rc);
  if (crc != 0) return fail("cannot close table " + table, crc);
  std::printf("%" PRId64 " rows\n", n);
  return 0;
}

// Updates (set non-empty) or deletes the rows of the clause.
int cmdchange(Client &cl, const std::string &table, const std::string &where, const std::string *set) {
  void *m = nullptr;
  std::vector<Col> cols;
  hs_rc_t rc = openupdate(cl, table, &m, &cols);
  if (rc != 0) return fail("cannot open table " + table + " for update", rc);
  Clause w, s;
  // The row clause is mandatory here: parseclause refuses an empty one, so an empty argument
  // cannot change the whole table as it would read it in cmdread.
  if (!parseclause(where, cols, &w) || (set != nullptr && !parseclause(*set, cols, &s))) {
    cl.close(m);
    return 1;
  }
  bool server = false;
  if ((rc = setwhere(cl, m, w, &server)) != 0) {
    cl.close(m);
    return fail("the server refused the clause " + where, rc);
  }
  auto get = cl.slot<hpde_getrow_fn>(HPDE_GETROW);
  // Slot 41 rewrites a row from a full row image. Slot 42 gets no row at all: it deletes the one
  // fetched last, so no other row may be fetched between get and either call.
  auto upd = cl.slot<hs_rc_t (*)(void *, const void *)>(41);
  auto del = cl.slot<hs_rc_t (*)(void *)>(42);
  unsigned char attr[624];
  if ((rc = cl.meminfo(m, 1, attr)) != 0) {
    cl.close(m);
    return fail("cannot read the attributes of " + table, rc);
  }
  int64_t reclen = 0;
  std::memcpy(&reclen, attr + 350, 8);
  int64_t n = 0;
  void *row = nullptr;
  // Sized by the table's row length because the update takes the whole row, not just the changed
  // column.
  std::vector<unsigned char> copy(static_cast<size_t>(reclen));
  while ((rc = get(m, &row)) == 0) {
    auto *r = static_cast<unsigned char *>(row);
    if (!server && !matches(r, w)) continue;
    hs_rc_t wrc;
    if (set != nullptr) {
      // The change is made in a copy, which leaves the engine's row buffer untouched and carries
      // the other columns over as they were.
      copy.assign(r, r + reclen);
      // Both branches write the full column: eight bytes for a number, or the padded text, which
      // also covers the tail of a longer old value.
      if (s.col.numeric)
        std::memcpy(copy.data() + s.col.offset, &s.num, 8);
      else
        std::memcpy(copy.data() + s.col.offset, s.text.data(), s.text.size());
      wrc = upd(m, copy.data());
    } else {
      wrc = del(m);
    }
    if (wrc != 0) {
      // Moving the status into rc makes the end-of-data test below fail, so the error is reported
      // along with the number of rows already changed.
      rc = wrc;
      break;
    }
    ++n;
  }
  const hs_rc_t crc = cl.close(m);
  const char *verb = set != nullptr ? "updated" : "deleted";
  if (rc != HPDE_RC_EOD)
    return fail(std::string(set != nullptr ? "updating " : "deleting from ") + table + " stopped after " +
                    std::to_string(n) + " rows",
                rc);
  if (crc != 0) return fail("closing " + table + " failed: the changes may be lost", crc);
  std::printf("%s %" PRId64 " rows of %s\n", verb, n, table.c_str());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4) {
    std::fputs(kUsage, argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)
                           ? stdout
                           : stderr);
    return argc == 2 ? 0 : 2;
  }
  const std::string path = argv[2], cmd = argv[3];
  std::string options;
  std::vector<std::string> args(argv + 4, argv + argc);
  struct Shape {
    const char *name;
    // Bounds on the arguments after the command word. Because they are checked before dispatch,
    // args[1] and args[2] can be used there without another test.
    size_t min, max;
  } shapes[] = {{"list", 0, 0}, {"create", 1, 1}, {"load", 2, 2}, {"read", 1, 2}, {"update", 3, 3}, {"delete", 2, 2}};
  const Shape *shape = nullptr;
  for (const Shape &s : shapes)
    if (cmd == s.name) shape = &s;
  if (shape == nullptr) {
    std::fprintf(stderr, "vornrows: unknown command \"%s\"\n%s", cmd.c_str(), kUsage);
    return 2;
  }
  if (args.size() < shape->min || args.size() > shape->max) {
    std::fprintf(stderr, "vornrows: wrong number of arguments for %s\n%s", cmd.c_str(), kUsage);
    return 2;
  }
  std::string table;
  if (!args.empty() && cmd != "list") {
    table = upper(args[0]);
    if (!goodname(table)) {
      std::fprintf(stderr, "vornrows: \"%s\" is not a table name (1 to 32 letters, digits or _)\n", args[0].c_str());
      return 2;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "vornrows: the path is empty\n");
    return 2;
  }
  // Done after the other argument checks, so an options file is not read for a command line that
  // is refused anyway.
  if (!optexpand(argv[1], &options, "vornrows")) return 2;

  // The host layer's kernel module and the message files are found beside the program (bin/../lib,
  // bin/../msg) unless the environment names them.
  qvbpathenv();
  // A MSGPATH that is already set is kept.
  if (std::getenv("MSGPATH") == nullptr) {
    char self[4096];
    // readlink does not terminate its result, so the string is built from the returned length. For
    // /opt/v/bin/vornrows, cutting at the last slash gives /opt/v/bin, and MSGPATH becomes
    // /opt/v/bin/../msg.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
      std::string dir(self, static_cast<size_t>(n));
      dir.erase(dir.rfind('/'));
      setenv("MSGPATH", (dir + "/../msg").c_str(), 1);
    }
  }
  // The order is fixed by the short circuit: hsgblinit runs after vvinit has succeeded. The path
  // variables above have to be set before this.
  if (vvinit() != 0 || hsgblinit() != 0) {
    std::fprintf(stderr, "vornrows: the host services did not start\n");
    return 1;
  }
  // Installed before the library is assigned, so that messages from the assignment already go to
  // standard error.
  xpsetsink(xpcurpcb(), sink, nullptr);
  Client cl;
  hs_rc_t rc = cl.start(options, path);
  if (rc != 0) {
    // The host layer printed the reason already.
    std::fprintf(stderr, "vornrows: cannot assign the library %s (status 0x%08X)\n", path.c_str(),
                 static_cast<unsigned>(rc));
    // Needed although start failed: the library may be assigned while a later step of start went
    // wrong.
    cl.stop();
    return 1;
  }
  int status;
  if (cmd == "list") status = cmdlist(cl);
  else if (cmd == "create") status = cmdcreate(cl, table);
  else if (cmd == "load") status = cmdload(cl, table, args[1]);
  else if (cmd == "read") status = cmdread(cl, table, args.size() > 1 ? args[1] : "");
  else if (cmd == "update") status = cmdchange(cl, table, args[1], &args[2]);
  else status = cmdchange(cl, table, args[1], nullptr);
  cl.stop();
  // The expanded options can contain a password. explicit_bzero is not optimised away, as a memset
  // of a buffer that is not read again could be.
  explicit_bzero(options.data(), options.size());
  std::fflush(stdout);
  return status;
}
