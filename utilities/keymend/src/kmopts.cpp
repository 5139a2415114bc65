// The index utility's command line: the options in their order of tests, the index, value and join lists,
// the connection through the SQL call interface that finds the domain's physical path, usage and help.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "hsutil.h"
#include "km.h"
#include "kxql.h"
#include "kxqltok.h"

int32_t km_allidx = 0, km_debug = 0, km_fixdpfs_shown = 0, km_verbose = 0;

namespace {

void out(const char *const *lines, size_t n) {
  for (size_t i = 0; i < n; i++) std::fputs(lines[i], stdout);
}

void usage_lines(void) {
  static const char *const debug[] = {
      "Usage:  keymend -dump <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path> [-obsno] [-value <a,b,..>]\n\n",
      "        keymend -count <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path> [-value <a,b,..>]\n\n",
      "        keymend -reorg <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path> [-noquiet]\n\n",
      "        keymend -dumpjidx <dataset,column> <dataset,column>\n",
      "               -libpath <phys path>\n\n",
  };
  static const char *const plain[] = {
      "        keymend -reorg <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path>\n\n",
  };
  static const char *const always[] = {
      "        keymend -stats <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path> [-dist]\n\n",
      "        keymend -runstats <indx1,indx2,... | _all_> -dsn <dataset>\n",
      "               -libpath <phys path> [-maxruns <num>]\n\n",
      "        keymend -crejidx <dataset,column> <dataset,column>\n",
      "               -libpath <phys path> -joinparts <numparts>]\n\n",
      "        keymend -statjidx <dataset,column> <dataset,column>\n",
      "               -libpath <phys path>\n\n",
      "        keymend -deljidx <dataset,column> <dataset,column>\n",
      "               -libpath <phys path>\n\n",
      "        keymend -lstjidx -libpath <phys path> [-verbose]\n\n",
      "        keymend -fixclustmem -dsn <dataset> -libpath <phys path>\n\n",
  };
  if (km_debug)
    out(debug, std::size(debug));
  else
    out(plain, std::size(plain));
  out(always, std::size(always));
  if (km_fixdpfs_shown) std::fputs("        keymend -fixdpfs -dsn <dataset> -libpath <phys path>\n\n", stdout);
  std::fputs("        keymend -help\n\n", stdout);
}

// Prints "Missing argument for %s" on standard error and the short usage.
[[noreturn]] void missing(const char *opt) {
  std::fflush(stdout);
  std::fprintf(stderr, "Missing argument for %s\n", opt);
  std::fflush(stderr);
  km_usage();
}

// Overwrites a text's bytes.
void wipe(char *p, size_t n) {
  volatile char *v = p;
  for (size_t i = 0; i < n; i++) v[i] = 0;
}

// key=<q>value<q> with the quote character the value lacks ("'" first); false when it holds both.
bool quoted(std::string *s, const char *key, const char *value) {
  const bool single = std::strchr(value, '\'') != nullptr, dbl = std::strchr(value, '"') != nullptr;
  if (single && dbl) return false;
  const char q = single ? '"' : '\'';
  *s += key;
  *s += '=';
  *s += q;
  *s += value;
  *s += q;
  return true;
}

void wipe(std::string *s) {
  wipe(s->data(), s->size());
  s->clear();
  s->shrink_to_fit();
}

// The domain's physical directory: the connection's answer when it is a path, else the path part of the
// server path of the connection's library.
std::string domaindir(kxqlcontok_t *conn) {
  const char *dbq = nullptr;
  const int32_t n = kxqlgetdbq(conn, &dbq);
  if (n > 0 && dbq != nullptr && dbq[0] == '/') return std::string(dbq, static_cast<size_t>(n));
  const sqp_conn_t &c = conn->conn;
  if (c.libpath == nullptr || c.libpathlen <= 0) return std::string();
  const std::string lp(c.libpath, static_cast<size_t>(c.libpathlen));
  const size_t slash = lp.find('/');
  return slash == std::string::npos ? std::string() : lp.substr(slash);
}

// Connection errors end the run with status 1, so that a script sees the failure.
[[noreturn]] void connfail(km_ctl_t *ctl, const char *line, const char *arg = nullptr) {
  if (ctl->passwd != nullptr) wipe(ctl->passwd, std::strlen(ctl->passwd));
  if (arg != nullptr)
    std::printf(line, arg);
  else
    std::fputs(line, stdout);
  std::fflush(stdout);
  std::exit(1);
}

void connect(km_ctl_t *ctl) {
  if (ctl->haslibpath) connfail(ctl, "ERROR: Cannot specify connect parms and libpath\n");
  if (ctl->dom == nullptr || ctl->host == nullptr || ctl->serv == nullptr)
    connfail(ctl, "ERROR:  Missing domain, host, or serv to do connect\n");
  if (kxqlinit() != 0 || dainit() != 0) connfail(ctl, "ERROR:  Could not initialize kxql\n");
  std::string s, shown;
  bool ok = quoted(&s, "dbq", ctl->dom);
  s += ' ';
  ok = ok && quoted(&s, "host", ctl->host);
  s += ' ';
  ok = ok && quoted(&s, "serv", ctl->serv);
  s += ' ';
  ok = ok && quoted(&s, "user", ctl->user);
  shown = s;
  if (ok && ctl->passwd != nullptr) {
    s += ' ';
    ok = quoted(&s, "passwd", ctl->passwd);
  }
  int32_t rc = -1;
  kxqlcontok_t *conn = nullptr;
  if (ok) rc = kxqlconnect(s.c_str(), &conn);
  wipe(&s);
  if (ctl->passwd != nullptr) {
    wipe(ctl->passwd, std::strlen(ctl->passwd));
    std::free(ctl->passwd);
    ctl->passwd = nullptr;
  }
  if (rc != 0 || conn == nullptr) connfail(ctl, "ERROR:  Could not connect (%s)\n", shown.c_str());
  ctl->conn = conn;
  const std::string dir = domaindir(conn);
  if (dir.empty()) connfail(ctl, "ERROR:  Could not allocate physpath memory\n");
  ctl->lib.path = dir;
}

// Splits "table,column" into the next table request and the join side.
void joinside(km_ctl_t *ctl, const char *arg) {
  const char *items[2] = {nullptr, nullptr};
  size_t lens[2] = {0, 0};
  int n = 0;
  bool bad = false;
  const char *p = arg;
  while (!bad) {
    const char *c = std::strchr(p, ',');
    const size_t len = c != nullptr ? static_cast<size_t>(c - p) : std::strlen(p);
    std::string item(p, len);
    if (len > 32) {
      std::printf("Invalid variable (too long): %s\n", item.c_str());
      std::printf("Invalid token: %s\n", item.c_str());
      bad = true;
    } else if (n == 2) {
      std::printf("Invalid token: %s\n", item.c_str());
      bad = true;
    } else {
      items[n] = p;
      lens[n++] = len;
    }
    if (c == nullptr) break;
    p = c + 1;
  }
  if (bad || n != 2 || ctl->ntables >= 2) {
    std::printf("Error: could not parse table,column (%s)\n", arg);
    km_usage();
  }
  da_openreq_t &r = ctl->req[ctl->ntables];
  r.namelen = static_cast<uint16_t>(lens[0]);
  std::memset(r.name, ' ', 32);
  std::memcpy(r.name, items[0], lens[0]);
  km_jside_t &j = ctl->join[ctl->ntables];
  j.collen = static_cast<int16_t>(lens[1]);
  std::memset(j.col, ' ', 32);
  std::memcpy(j.col, items[1], lens[1]);
  ctl->ntables++;
}

template <class T>
void append(T *head, T *node) {
  node->prev = head->prev;
  node->next = head;
  head->prev->next = node;
  head->prev = node;
}

template <class T>
void clear(T *head) {
  for (T *n = head->next; n != head;) {
    T *next = n->next;
    delete n;
    n = next;
  }
  head->next = head->prev = head;
}

void indexes(km_ctl_t *ctl) {
  const char *arg = ctl->indexarg;
  const char *p = arg;
  for (;;) {
    const char *c = std::strchr(p, ',');
    const size_t len = c != nullptr ? static_cast<size_t>(c - p) : std::strlen(p);
    const std::string item(p, len);
    if (len > 32) {
      std::printf("Invalid variable (too long): %s\n", item.c_str());
      std::printf("Invalid token ignored: %s\n", item.c_str());
    } else if (len == 5 && hsmemicmp(p, "_all_", 5) == 0) {
      clear(&ctl->ilist);
      km_allidx = 1;
      return;
    } else if (len > 0) {
      auto *u = new (std::nothrow) uindex_t;
      if (u == nullptr) {
        std::fprintf(stderr, "uindex_t malloc failed in NewIndexes: %s\n", std::strerror(ENOMEM));
        std::printf("Error:  could not parse index list (%s)\n", arg);
        km_usage();
      }
      u->name.len = static_cast<uint16_t>(len);
      std::memset(u->name.name, ' ', 32);
      std::memcpy(u->name.name, p, len);
      append(&ctl->ilist, u);
    }
    if (c == nullptr) return;
    p = c + 1;
  }
}

void values(km_ctl_t *ctl) {
  const char *p = ctl->valuearg;
  for (;;) {
    auto *v = new (std::nothrow) vindex_t;
    if (v == nullptr) {
      std::fprintf(stderr, "vindex_t malloc failed in ParseValues: %s\n", std::strerror(ENOMEM));
      std::printf("Error:  could not parse value list (%s)\n", ctl->valuearg);
      km_usage();
    }
    v->text = p;
    append(&ctl->vlist, v);
    char *c = std::strchr(const_cast<char *>(p), ',');
    if (c == nullptr) return;
    *c = '\0';  // each item is its own text
    p = c + 1;
  }
}

}  // namespace

void km_usage(void) {
  usage_lines();
  std::fflush(stdout);
  std::exit(1);
}

void km_help(void) {
  usage_lines();
  static const char *const debug1[] = {
      " -count         count index(s) value distributions\n",
      " -dump          dump index(s) segment contents\n",
      " -dumpjidx      dump joinindex\n",
  };
  static const char *const always1[] = {
      " -stats         get index(s) disk usage statistics\n",
      " -reorg         reorganize index(s) to compress disk usage.\n",
      " -runstats      create/update file(s) with run statistics for each index(s)\n",
      " -crejidx       create a parallel join index\n\n",
      " -deljidx       delete a parallel join index\n\n",
      " -statjidx      print join index statistics\n\n",
      " -lstjidx       list all of the join indexes in the domain\n\n",
      " indx1,indx2...|_all_  list of indexes, or all indexes\n",
      " -dsn dsname           data set name\n",
      " -libpath path         physical path of domain\n",
      " dataset,column        join index dataset and column tuple\n",
  };
  static const char *const debug2[] = {
      " -obsno                dump value observation numbers\n",
      " -noquiet              print reorganized key names\n",
      " -value a,b..          specific values to dump or count\n",
  };
  static const char *const always2[] = {
      " -maxruns num          number of runs to count in runstats\n",
      " -joinparts num        number of parallel join RANGE work units\n",
      " -dist                 include index distribution stats\n",
      " -help                 print help menu\n",
      "\n NOTE that index names are CASE SENSITIVE and MUST be specified as listed\n",
      "      in the index list of the table's contents listing\n",
  };
  if (km_debug) out(debug1, std::size(debug1));
  out(always1, std::size(always1));
  if (km_debug) out(debug2, std::size(debug2));
  out(always2, std::size(always2));
  std::fflush(stdout);
  std::exit(0);
}

int km_parseopts(int argc, char **argv, km_ctl_t *ctl) {
  int i = 1;
  bool ended = false;  // a -dsn too long or a -maxruns out of range ends the pass there
  auto arg = [&](const char *opt) -> char * {
    if (i + 1 >= argc) missing(opt);
    return argv[++i];
  };
  auto setop = [&](int32_t op) {
    if (ctl->op != 0) km_usage();
    ctl->op = op;
  };
  auto number = [&](const char *text) { return static_cast<int32_t>(std::strtol(text, nullptr, 10)); };
  for (; i < argc && !ended; i++) {
    const char *o = argv[i];
    auto is = [&](const char *name) { return std::strcmp(o, name) == 0; };
    if (is("-libpath")) {
      if (ctl->haslibpath) km_usage();
      ctl->lib.path = arg(o);
      ctl->haslibpath = 1;
    } else if (is("-dsn")) {
      if (ctl->dsn) km_usage();
      const char *t = arg(o);
      if (std::strlen(t) > 32) {
        std::printf("-dsn more than %d chars: %s\n", 32, t);
        ended = true;
        continue;
      }
      ctl->req[0].namelen = static_cast<uint16_t>(std::strlen(t));
      std::memset(ctl->req[0].name, ' ', 32);
      std::memcpy(ctl->req[0].name, t, std::strlen(t));
      ctl->ntables = 1;
      ctl->dsn = 1;
    } else if (is("-dump") || is("-count")) {
      setop(is("-dump") ? KM_DUMP : KM_COUNT);
      if (!km_debug) {
        std::fputs("This option is no longer supported\n", stdout);
        km_usage();
      }
      ctl->indexarg = arg(o);
    } else if (km_debug && is("-noquiet")) {
      ctl->quiet = 0;
    } else if (is("-dist")) {
      ctl->dist = 1;
    } else if (is("-obsno")) {
      ctl->obsno = 1;
    } else if (is("-reorg") || is("-stats") || is("-runstats")) {
      setop(is("-reorg") ? KM_REORG : is("-stats") ? KM_STATS : KM_RUNSTATS);
      ctl->indexarg = arg(o);
    } else if (is("-maxruns")) {
      const int32_t n = number(arg(o));
      if (n > 100) {
        std::printf("-maxruns %d cannot be greater than %d\n", n, 100);
        ended = true;
      } else if (n < 1) {
        std::printf("-maxruns %d invalid value\n", n);
        ended = true;
      } else {
        ctl->maxruns = n;
      }
    } else if (is("-crejidx") || is("-deljidx") || is("-statjidx") || is("-dumpjidx")) {
      const int32_t j = is("-crejidx") ? KM_CREJIDX : is("-deljidx") ? KM_DELJIDX : is("-statjidx") ? KM_STATJIDX
                                                                                                 : KM_DUMPJIDX;
      setop(KM_JOIN);
      if (j == KM_DUMPJIDX && !km_debug) km_usage();
      ctl->joinop = j;
      ctl->joinarg[0] = arg(o);
      ctl->joinarg[1] = arg(o);
    } else if (is("-lstjidx")) {
      setop(KM_JOIN);
      ctl->joinop = KM_LSTJIDX;
    } else if (is("-joinparts")) {
      const int32_t n = number(arg(o));
      if (n < 2) {
        std::printf("-joinparts %d invalid value\n", n);
        km_usage();
      }
      ctl->joinparts = n;
    } else if (is("-fixclustmem")) {
      setop(KM_FIXMEM);
    } else if (is("-fixdpfs")) {
      km_fixdpfs_shown = 1;
      setop(KM_FIXDPFS);
    } else if (km_debug && is("-value")) {
      if (ctl->hasvalues) km_usage();
      ctl->valuearg = arg(o);
      ctl->hasvalues = 1;
    } else if (is("-verbose")) {
      km_verbose = 1;
    } else if (is("-help")) {
      km_help();
    } else if (is("-_user")) {
      ctl->user = arg(o);
    } else if (is("-_passwd")) {
      // The password is copied and its argument overwritten, so that the process listing does not show it.
      char *p = arg(o);
      if (ctl->passwd != nullptr) {
        wipe(ctl->passwd, std::strlen(ctl->passwd));
        std::free(ctl->passwd);
      }
      ctl->passwd = strdup(p);
      for (char *c = p; *c != '\0'; c++) *c = 'x';
    } else if (is("-_dom")) {
      ctl->dom = arg(o);
    } else if (is("-_host")) {
      ctl->host = arg(o);
    } else if (is("-_serv")) {
      ctl->serv = arg(o);
    } else if (is("-_gsdebug")) {
      km_debug = 1;
    } else {
      std::printf("Unknown option: %s\n", o);
      km_usage();
    }
  }
  const int parsed = ended ? i - 1 : i;

  if (ctl->op == 0) km_usage();
  if (ctl->op == KM_JOIN) {
    if (ctl->joinop == KM_CREJIDX && ctl->joinparts == 0) {
      std::fputs("Error: no -joinparts specfied for crejidx\n", stdout);
      km_usage();
    }
    // The join operations name their tables themselves.
    if (ctl->dsn) km_usage();
  } else if (ctl->ntables == 0) {
    std::fputs("Error: -dsn option not specfied\n", stdout);
    km_usage();
  }
  if (ctl->user == nullptr) {
    if (!ctl->haslibpath) {
      std::fputs("Error:  -libpath option not specified\n", stdout);
      km_usage();
    }
  } else {
    connect(ctl);
  }
  if (ctl->op == KM_JOIN && ctl->joinop != KM_LSTJIDX) {
    joinside(ctl, ctl->joinarg[0]);
    joinside(ctl, ctl->joinarg[1]);
  } else if (ctl->op >= KM_REORG && ctl->op <= KM_RUNSTATS) {
    indexes(ctl);
  }
  if (ctl->hasvalues) {
    if (ctl->op != KM_DUMP && ctl->op != KM_COUNT) {
      std::fputs("Error:  value list not allowed\n", stdout);
      km_usage();
    }
    values(ctl);
  }
  return parsed;
}
