// The supervisor's libname file: its token reader, the reading and checking of one statement, and the
// directory checks of its paths. Every fault ends the statement with at most one message line.
#include "hpslibnm.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "hpsgcb.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsopt.h"

// Turns one libname statement at a time into a checked record. Parse_Libname takes key tokens from
// hpslibrd, passes each known key to value, which reads the next token and stores it, and at the
// end of the statement checks the record against the earlier ones. The two globals tie the steps
// together: the reader counts lines in hps_libline and raises hps_libeos at a semicolon, and
// Parse_Libname lowers that flag before each statement. The line count runs on from statement to
// statement. The long texts in a record are heap copies that hpslibclear frees.
int32_t hps_libline = 1;
int32_t hps_libeos = 0;

namespace {

// Stores one character, doubling the buffer when it is full (room is kept for the NUL).
bool put(char **buffer, int32_t *capacity, int32_t *length, int c) {
  // One place is held back for the NUL: with a capacity of 200 the buffer grows to 400 once 199
  // characters are in. When memory fails, pointer, capacity and length stay as they were.
  if (*length + 1 >= *capacity) {
    int32_t grown = *capacity * 2;
    char *b = static_cast<char *>(hsrealloc(*buffer, static_cast<size_t>(grown) + 1));
    if (b == nullptr) return false;
    *buffer = b;
    *capacity = grown;
  }
  (*buffer)[(*length)++] = static_cast<char>(c);
  return true;
}

bool isblank_(int c) { return c == ' ' || c == '\t'; }

void upcase(char *s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

}  // namespace

// Returns 0 with a token, 1 for an empty quoted string, and -1 at the end of the file or without
// memory. A semicolon met while searching gives 0 with an empty token and hps_libeos set, so
// callers must look at the flag as well. The character that ends a token is consumed:
// "LIBNAME=abc;" yields LIBNAME, then abc with the flag raised.
int hpslibrd(FILE *file, char **buffer, int32_t *capacity, int32_t *length) {
  *length = 0;
  (*buffer)[0] = '\0';
  int previous = -1;  // nothing examined yet
  int c;
  // The search for a token: separators and comments.
  for (;;) {
    c = std::fgetc(file);
    if (c == EOF) return -1;
    if (c == ' ' || c == '\t' || c == ',' || c == '\n') {
      if (c == '\n') ++hps_libline;
      previous = c;
      continue;
    }
    // A # opens a comment only as the first character this call examines or right after a newline;
    // behind a blank or comma skipped in this call it begins a token.
    if (c == '#' && (previous == -1 || previous == '\n')) {
      while ((c = std::fgetc(file)) != EOF && c != '\n') {
      }
      if (c == EOF) return -1;
      ++hps_libline;
      previous = '\n';
      continue;
    }
    if (c == '/') {
      int d = std::fgetc(file);
      if (d == '*') {
        int last = 0;
        for (;;) {
          d = std::fgetc(file);
          if (d == EOF) {
            hslog("WARNING: End of file encountered in a comment block\n");
            return -1;
          }
          if (d == '\n') ++hps_libline;
          if (last == '*' && d == '/') break;
          last = d;
        }
        previous = '/';
        continue;
      }
      if (d != EOF) std::ungetc(d, file);
    }
    break;
  }
  if (c == ';') {
    hps_libeos = 1;
    return 0;
  }
  if (c == '\'' || c == '"') {
    const int quote = c;
    // Blanks, commas, equal signs and newlines are kept inside quotes, but a semicolon ends the
    // statement even here. The end of the file closes the string, and what was gathered is still
    // returned.
    while ((c = std::fgetc(file)) != EOF && c != quote) {
      if (c == ';') {
        hps_libeos = 1;
        break;
      }
      if (c == '\n') ++hps_libline;
      if (!put(buffer, capacity, length, c)) return -1;
    }
    (*buffer)[*length] = '\0';
    return *length == 0 ? 1 : 0;
  }
  // An ordinary token: its first character always belongs to it.
  for (;;) {
    if (!put(buffer, capacity, length, c)) return -1;
    c = std::fgetc(file);
    if (c == EOF) break;
    if (c == ';') {
      hps_libeos = 1;
      break;
    }
    // The newline is consumed as the separator, so it must be counted here; the next search will
    // not see it.
    if (c == '\n') ++hps_libline;
    if (c == ' ' || c == '\t' || c == '\n' || c == ',' || c == '=') break;
  }
  (*buffer)[*length] = '\0';
  return 0;
}

int hpsnomem(hpsmsgbuf_t *buffer, const char *tag, int line) {
  return hpsmsg(buffer, 1, "Error: Unable to allocate memory: Tag=%s Line=%d\n", tag, line);
}

// Copies the path without its outer blanks into work, which needs length + 1 bytes. Returns 0 for
// a directory, 1 when only blanks were given, 2 when stat fails and 3 for something else than a
// directory; after 2 and 3 work holds the path for the message.
int hpslibpath(const char *path, int32_t length, char *work) {
  int32_t b = 0, e = length;
  while (b < e && isblank_(static_cast<unsigned char>(path[b]))) ++b;
  while (e > b && isblank_(static_cast<unsigned char>(path[e - 1]))) --e;
  std::memcpy(work, path + b, static_cast<size_t>(e - b));
  work[e - b] = '\0';
  if (e == b) return 1;
  struct stat st;
  if (stat(work, &st) != 0) return 2;
  if (!S_ISDIR(st.st_mode)) return 3;
  return 0;
}

// Accepts groups such as datapath=('/a' '/b') indexpath=('/c'), separated by blanks only; a comma
// is a syntax error. The results are those of hpslibpath, and an option without a path gives 1.
// Work must hold the longest quoted path and its NUL, and after 2 or 3 it names the failing one.
int hpslibpathopt(const char *value, char *work) {
  static const char *const keywords[] = {"datapath", "indexpath", "metapath", "workpath"};
  work[0] = '\0';
  const char *p = value;
  int paths = 0;
  auto skip = [&p] {
    while (isblank_(static_cast<unsigned char>(*p))) ++p;
  };
  skip();
  while (*p != '\0') {
    const char *w = p;
    while (std::isalpha(static_cast<unsigned char>(*p))) ++p;
    size_t wl = static_cast<size_t>(p - w);
    bool known = false;
    for (const char *k : keywords)
      if (std::strlen(k) == wl && strncasecmp(k, w, wl) == 0) known = true;
    if (!known) return 1;
    skip();
    if (*p++ != '=') return 1;
    skip();
    if (*p++ != '(') return 1;
    skip();
    int here = 0;
    // A value that ends before the closing parenthesis leaves the loop through the quote test,
    // since NUL is no quote.
    while (*p != ')') {
      if (*p != '\'' && *p != '"') return 1;
      const char quote = *p++;
      const char *end = std::strchr(p, quote);
      if (end == nullptr || end == p) return 1;
      // Unlike PATHNAME, a path in these lists may not contain a blank.
      for (const char *q = p; q < end; ++q)
        if (isblank_(static_cast<unsigned char>(*q))) return 1;
      std::memcpy(work, p, static_cast<size_t>(end - p));
      work[end - p] = '\0';
      struct stat st;
      if (stat(work, &st) != 0) return 2;
      if (!S_ISDIR(st.st_mode)) return 3;
      ++here;
      p = end + 1;
      skip();
    }
    if (here == 0) return 1;
    paths += here;
    ++p;
    skip();
  }
  work[0] = '\0';
  return paths == 0 ? 1 : 0;
}

// The value must be upper-cased already, as only the host name is converted here. The quotes in
// the pattern stop N1 from matching 'N10'. Host n1.example.org matches 'N1.EXAMPLE.ORG' or 'N1';
// the undotted host n1 matches 'N1' or any entry starting with 'N1. and a domain.
int hpslibhost(const char *value, const char *host) {
  char name[300];
  std::snprintf(name, sizeof name, "'%s'", host);
  upcase(name);
  if (std::strstr(value, name) != nullptr) return 1;
  if (const char *dot = std::strchr(host, '.')) {
    std::snprintf(name, sizeof name, "'%.*s'", static_cast<int>(dot - host), host);
    upcase(name);
  } else {
    std::snprintf(name, sizeof name, "'%s.", host);
    upcase(name);
  }
  return std::strstr(value, name) != nullptr ? 1 : 0;
}

// Frees the texts the record owns, not the record itself. The pointers are reset, so a second call
// finds nothing to free.
void hpslibclear(hps_libname_t *r) {
  for (char **t : {&r->pathname, &r->options, &r->roptions, &r->hadoopcfg, &r->hadoopjar, &r->hadoopuser,
                   &r->hadooprealm, &r->hadoopkeytab}) {
    if (*t != nullptr) hsfree(*t);
    *t = nullptr;
  }
}

namespace {

// The kind selects the branch in value. Keys of kind TEXT, LONG, OWNER and HTEXT may appear once
// in a statement; the others may be repeated.
enum KeyKind { K_TEXT, K_LONG, K_OWNER, K_FLAG, K_HADOOP, K_KERB, K_HTEXT, K_HOSTS, K_GRIDLIB };

struct KeyDef {
  const char *name;
  KeyKind kind;
};

// Names are in upper case because keys are upper-cased before the comparison. A new entry needs
// its own test in value too: the last alternative there catches the remaining names, so an
// untested K_FLAG key would set grid.
const KeyDef keydefs[] = {
    {"LIBNAME", K_TEXT},      {"PATHNAME", K_LONG},       {"NODENAME", K_TEXT},     {"OWNER", K_OWNER},
    {"GROUP", K_TEXT},        {"OPTIONS", K_LONG},        {"ROPTIONS", K_LONG},     {"BACKUP", K_FLAG},
    {"LIBACLINHERIT", K_FLAG}, {"DYNLOCK", K_FLAG},        {"PUBLIC", K_FLAG},       {"LOCKING", K_FLAG},
    {"GRIDLIB", K_GRIDLIB},   {"HOSTNAMES", K_HOSTS},     {"GRID", K_FLAG},         {"HADOOP", K_HADOOP},
    {"HADOOPKERBEROS", K_KERB}, {"HADOOPCFG", K_HTEXT},   {"HADOOPJAR", K_HTEXT},   {"HADOOPUSER", K_HTEXT},
    {"HADOOPREALM", K_HTEXT}, {"HADOOPKEYTAB", K_HTEXT},
};
constexpr int NKEYS = sizeof keydefs / sizeof keydefs[0];

const char *libof(const hps_libname_t *r) { return r->libname[0] != '\0' ? r->libname : "UNKNOWN"; }

// One statement's reading state.
struct Reader {
  FILE *file;
  hps_libname_t *rec;
  hpsmsgbuf_t *msg;
  char *tok = nullptr;
  // What put may fill before growing, not the size allocated: Parse_Libname starts with 800 bytes.
  int32_t cap = 200;
  int32_t len = 0;
  int32_t line = 0;
  bool seen[NKEYS] = {};
  // Frees the token buffer on each return path of Parse_Libname; the copies made from it belong to
  // the record.
  ~Reader() {
    if (tok != nullptr) hsfree(tok);
  }
};

// An owned copy of the token, after the host-name substitution when `sub` is set.
bool owncopy(Reader &r, bool sub, const char *tag, char **out, int32_t *outlen) {
  char *text = nullptr;
  if (sub) {
    if (hpshostsub(r.tok, &text, r.msg) != 0) return false;
  }
  // A null text after a successful substitution means there was nothing to replace, so the token
  // itself is copied.
  if (text == nullptr) {
    text = static_cast<char *>(hsmalloc(static_cast<size_t>(r.len) + 1));
    if (text == nullptr) {
      hpsnomem(r.msg, tag, __LINE__);
      return false;
    }
    std::memcpy(text, r.tok, static_cast<size_t>(r.len) + 1);
  }
  *out = text;
  *outlen = static_cast<int32_t>(std::strlen(text));
  return true;
}

// Writes a path-check failure of `key` for result `rc` (1, 2 or 3).
void pathfail(Reader &r, int rc, const char *key, const char *path) {
  // The path is left out for result 1, as work may then hold an earlier path that was fine.
  if (rc == 1)
    hpsmsg(r.msg, 0, "Parse Error Lib=%s: token=%s\n", libof(r.rec), key);
  else if (rc == 2)
    hpsmsg(r.msg, 0, "Error Path Not Found: Lib=%s token=%s path=%s\n", r.rec->libname, key, path);
  else
    hpsmsg(r.msg, 0, "Error Path Not a Directory: Lib=%s token=%s path=%s\n", r.rec->libname, key, path);
}

// Reads the value of key `k`: 0 go on, 1 the statement failed.
int value(Reader &r, int k) {
  hps_libname_t *rec = r.rec;
  const KeyDef &d = keydefs[k];
  const bool once = d.kind == K_TEXT || d.kind == K_LONG || d.kind == K_OWNER || d.kind == K_HTEXT;
  // A second PATHNAME or similar would overwrite the pointer to the first copy and lose it, so the
  // repeat is refused before its value is read.
  if (once && r.seen[k]) {
    hpsmsg(r.msg, 0, "Error Token already declared for libname at line %d: token=%s\n", r.line, d.name);
    return 1;
  }
  r.seen[k] = true;
  int rc = hpslibrd(r.file, &r.tok, &r.cap, &r.len);
  if (rc == -1) return 1;  // the end of the file where a value belongs
  const bool text = d.kind != K_FLAG && d.kind != K_HADOOP && d.kind != K_KERB;
  // Only an explicit '' arrives here as 1. For "LIBNAME=;" the reader returns 0 with an empty
  // token, and the missing name is reported after the loop.
  if (rc == 1 && text) {
    hpsmsg(r.msg, 0, "Parse Error Lib=%s: token=%s\n", libof(rec), d.name);
    return 1;
  }
  auto toolong = [&](int limit) {
    if (r.len <= limit) return false;
    hpsmsg(r.msg, 0, "Error Token value too Long for libname at line %d: token=%s\n", r.line, d.name);
    return true;
  };
  const std::string_view name = d.name;
  switch (d.kind) {
    case K_TEXT:
    case K_GRIDLIB: {
      if (toolong(HPS_LIBTEXT_MAX)) return 1;
      char *dst = name == "LIBNAME" ? rec->libname
                  : name == "GROUP"  ? rec->group
                  : name == "NODENAME" ? rec->nodename
                                       : rec->gridlib;
      std::memcpy(dst, r.tok, static_cast<size_t>(r.len) + 1);
      if (name != "NODENAME") upcase(dst);
      return 0;
    }
    case K_OWNER:
      if (toolong(8)) return 1;
      // The owner is a blank-padded field: "bob" is stored followed by blanks, and the token's NUL
      // is not copied.
      std::memset(rec->owner, ' ', sizeof rec->owner);
      std::memcpy(rec->owner, r.tok, static_cast<size_t>(r.len));
      return 0;
    case K_LONG:
      if (name == "PATHNAME") return owncopy(r, true, "OPTIONS.PATHNAME", &rec->pathname, &rec->pathname_len) ? 0 : 1;
      if (name == "OPTIONS") return owncopy(r, true, "OPTIONS.OPT", &rec->options, &rec->options_len) ? 0 : 1;
      return owncopy(r, true, "ROPTIONS.OPT", &rec->roptions, &rec->roptions_len) ? 0 : 1;
    case K_FLAG: {
      upcase(r.tok);
      // Only the first three letters count, and any other value is ignored without a message. A
      // later NO does not clear a flag that an earlier YES set.
      if (std::strncmp(r.tok, "YES", 3) != 0) return 0;
      int32_t *flag = name == "BACKUP"          ? &rec->backup
                      : name == "LIBACLINHERIT" ? &rec->aclinherit
                      : name == "DYNLOCK"       ? &rec->dynlock
                      : name == "PUBLIC"        ? &rec->is_public
                      : name == "LOCKING"       ? &rec->locking
                                                : &rec->grid;
      *flag = 1;
      return 0;
    }
    case K_HADOOP:
    case K_KERB: {
      upcase(r.tok);
      const bool yes = std::strncmp(r.tok, "YES", 3) == 0;
      const bool no = !yes && std::strncmp(r.tok, "NO", 2) == 0;
      if (!yes && !no) {
        hpsmsg(r.msg, 0, "Error Lib=%s: token=%s must be YES or NO\n", libof(rec), d.name);
        return 1;
      }
      if (d.kind == K_HADOOP) {
        if (yes) rec->hadoop = 1;
        return 0;
      }
      // kerberos is -1 while undecided, then 0 or 1. HADOOPUSER, HADOOPREALM and HADOOPKEYTAB set
      // it to 1, so HADOOPKERBEROS=NO after one of them is a conflict, and so is the reverse
      // order.
      if ((yes && rec->kerberos == 0) || (no && rec->kerberos == 1)) {
        hpsmsg(r.msg, 0, "Error Lib %s: Conflicting Kerberos options\n", rec->libname);
        return 1;
      }
      rec->kerberos = yes ? 1 : 0;
      rec->hadoop = 1;
      return 0;
    }
    case K_HTEXT: {
      rec->hadoop = 1;
      if (name == "HADOOPCFG") return owncopy(r, false, "OPTIONS.HADOOPCFG", &rec->hadoopcfg, &rec->hadoopcfg_len) ? 0 : 1;
      if (name == "HADOOPJAR") return owncopy(r, false, "OPTIONS.HADOOPJAR", &rec->hadoopjar, &rec->hadoopjar_len) ? 0 : 1;
      if (rec->kerberos == 0) {
        hpsmsg(r.msg, 0, "Error Lib %s: HADOOPKERBEROS=no not compatible with Kerberos options\n", rec->libname);
        return 1;
      }
      rec->kerberos = 1;
      if (name == "HADOOPUSER") return owncopy(r, false, "OPTIONS.HADOOPUSER", &rec->hadoopuser, &rec->hadoopuser_len) ? 0 : 1;
      if (name == "HADOOPREALM") return owncopy(r, false, "OPTIONS.HADOOPREALM", &rec->hadooprealm, &rec->hadooprealm_len) ? 0 : 1;
      return owncopy(r, false, "OPTIONS.HADOOPKEYTAB", &rec->hadoopkeytab, &rec->hadoopkeytab_len) ? 0 : 1;
    }
    case K_HOSTS: {
      upcase(r.tok);
      char host[257];
      // A truncated host name may come back without a NUL; the last byte of the array is kept for
      // one.
      if (gethostname(host, 256) != 0) host[0] = '\0';
      host[256] = '\0';
      if (!hpslibhost(r.tok, host)) rec->not_this_host = 1;
      return 0;
    }
  }
  return 1;
}

// An exact comparison is enough, since LIBNAME and GRIDLIB values are both stored in upper case.
hps_libname_t *findlib(hps_libname_t *list, const char *libname) {
  for (; list != nullptr; list = list->next)
    if (std::strcmp(list->libname, libname) == 0) return list;
  return nullptr;
}

}  // namespace

// Returns 0 for a good statement, 1 for a faulty one and -1 when the file ends before the
// semicolon. After a fault in the statement, copies already made stay in the record.
int Parse_Libname(FILE *file, hps_libname_t *record, hps_libname_t *earlier, hpsmsgbuf_t *buffer,
                  int hadoop_allowed, hps_gcb_t *gcb) {
  Reader r{file, record, buffer};
  r.tok = static_cast<char *>(hsmalloc(800));
  if (r.tok == nullptr) {
    hpsnomem(buffer, "Parse_Libname", __LINE__);
    return 1;
  }
  // Old pointers are overwritten, not freed, so a record that is used again must go through
  // hpslibclear first. The -1 for kerberos has to come after this.
  std::memset(record, 0, sizeof *record);
  record->kerberos = -1;
  hps_libeos = 0;
  bool eof = false;
  for (;;) {
    int rc = hpslibrd(file, &r.tok, &r.cap, &r.len);
    if (rc == -1) {
      eof = true;
      break;
    }
    char key[20];
    std::snprintf(key, sizeof key, "%s", r.tok);
    upcase(key);
    // Taken after the first key is read, so blank lines and comments ahead of the statement do not
    // count as its beginning.
    if (r.line == 0) r.line = hps_libline;
    int k = -1;
    // Only the first 19 characters count, so a longer key matches nothing.
    if (r.len < 20)
      for (int i = 0; i < NKEYS; ++i)
        if (std::strcmp(key, keydefs[i].name) == 0) k = i;
    if (k < 0) {
      // The empty token of a lone semicolon matches no key and ends the statement here.
      if (hps_libeos) break;
      hpsmsg(buffer, 0, "Error Lib=%s: bad token %s\n", libof(record), r.tok);
      return 1;
    }
    if (value(r, k) != 0) return 1;
    if (hps_libeos) break;
  }

  if (record->hadoop) {
    if (!hadoop_allowed) {
      hpsmsg(buffer, 0, "Error Lib %s: HADOOP=YES libname not allowed on this platform\n", record->libname);
      return 1;
    }
    if (record->dynlock || record->backup) {
      hpsmsg(buffer, 0, "Error Lib %s: DYNLOCK=YES, BACKUP=YES not allowed for HADOOP=YES libname\n",
             record->libname);
      return 1;
    }
    char fmt[64] = {};
    int32_t flen = 0;
    bool has = gcb != nullptr && gcb->low != nullptr && hsoptget(gcb->low, "FMTDOMAIN", fmt, &flen) == 0 &&
               flen > 0;
    if (has) {
      // The option is terminated, stripped of trailing blanks and upper-cased so that it compares
      // equal to a stored libname: "myfmt  " becomes MYFMT.
      fmt[flen < static_cast<int32_t>(sizeof fmt) ? flen : static_cast<int32_t>(sizeof fmt) - 1] = '\0';
      for (int32_t i = static_cast<int32_t>(std::strlen(fmt)); i > 0 && fmt[i - 1] == ' '; --i) fmt[i - 1] = '\0';
      upcase(fmt);
    }
    // FORMATS is the format domain when FMTDOMAIN is absent. With FMTDOMAIN=MYFMT a Hadoop library
    // may be called FORMATS, but not MYFMT.
    if (std::strcmp(record->libname, "FORMATS") == 0 && (!has || std::strcmp(fmt, "FORMATS") == 0)) {
      hpsmsg(buffer, 0, "Error Lib %s: Format domain cannot be Hadoop domain\n", record->libname);
      return 1;
    }
    if (has && std::strcmp(record->libname, fmt) == 0) {
      hpsmsg(buffer, 0, "Error Lib %s: FMTDOMAIN= domain cannot be Hadoop domain\n", record->libname);
      return 1;
    }
  } else {
    record->kerberos = 0;
  }
  // Tested only after the Hadoop rules, so a breach of those is reported even in a statement the
  // file cuts short.
  if (eof) return -1;
  if (record->libname[0] == '\0') {
    hpsmsg(buffer, 0, "Error libname beginning at line %d has no libname= component\n", r.line);
    return 1;
  }
  if (record->pathname == nullptr) {
    hpsmsg(buffer, 0, "Error Lib=%s has no pathname= component\n", record->libname);
    return 1;
  }
  // A library meant for other hosts may repeat a name and have paths that do not exist here; its
  // grid options are still checked.
  if (!record->not_this_host) {
    if (findlib(earlier, record->libname) != nullptr) {
      hpsmsg(buffer, 0, "Error Lib=%s declared more than once\n", record->libname);
      return 1;
    }
    if (!record->hadoop) {
      // One buffer serves all three checks, so it takes the longest text: lengths 20, 64 and 0
      // need 65 bytes.
      int32_t worklen = record->pathname_len;
      if (record->options_len > worklen) worklen = record->options_len;
      if (record->roptions_len > worklen) worklen = record->roptions_len;
      char *work = static_cast<char *>(hsmalloc(static_cast<size_t>(worklen) + 1));
      if (work == nullptr) {
        hpsnomem(buffer, "Parse_Libname", __LINE__);
        return 1;
      }
      int rc = hpslibpath(record->pathname, record->pathname_len, work);
      const char *key = "PATHNAME";
      // The key changes only when its check runs, so the message names the option that failed
      // first.
      if (rc == 0 && record->options != nullptr) rc = hpslibpathopt(record->options, work), key = "OPTIONS";
      if (rc == 0 && record->roptions != nullptr) rc = hpslibpathopt(record->roptions, work), key = "ROPTIONS";
      if (rc != 0) pathfail(r, rc, key, work);
      hsfree(work);
      if (rc != 0) return 1;
    }
  }
  if (record->grid) {
    if (record->gridlib[0] == '\0') {
      hpsmsg(buffer, 0, "Error Lib=%s: grid=yes and no gridlib option\n", record->libname);
      return 1;
    }
    hps_libname_t *target = findlib(earlier, record->gridlib);
    if (target == nullptr) {
      hpsmsg(buffer, 0, "Error Lib=%s: gridlib=%s not previously declared\n", record->libname, record->gridlib);
      return 1;
    }
    // A library can be the target of one grid library only, and the next test rules out chains of
    // grid libraries.
    if (target->is_gridtarget) {
      hpsmsg(buffer, 0, "Error Lib=%s: gridlib=%s lib is already a gridlib= Lib", record->libname,
             record->gridlib);
      return 1;
    }
    if (target->grid) {
      hpsmsg(buffer, 0, "Error Lib=%s: grid=yes and gridlib=%s lib is a grid=yes lib", record->libname,
             record->gridlib);
      return 1;
    }
    // Both ends are linked after the last check, so a refused statement leaves the target
    // unmarked. The record keeps a plain pointer, so the target must outlive it.
    record->gridtarget = target;
    target->is_gridtarget = 1;
  } else if (record->gridlib[0] != '\0') {
    hpsmsg(buffer, 0, "Error Lib=%s: grid=no cannot have gridlib= option\n", record->libname);
    return 1;
  }
  return 0;
}
