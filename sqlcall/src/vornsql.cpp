// The example client of the SQL call interface, linked with lib/libvorn.so alone: connects with the
// options of one argument, then runs statements given as further arguments or, without any, read from
// standard input one per ';'. A query prints its columns and rows, then the row count and the time; any
// other statement prints the server's two counts; "load TABLE N" appends N generated rows of the example
// tables' shape with block loads of 1 MiB.
#include <strings.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "dasample.h"
#include "kxql.h"
#include "optfile.h"

namespace {

const char kUsage[] =
    "usage: vornsql OPTIONS [STATEMENT...]\n"
    "  OPTIONS    the connection options in one argument, text values in quotes, e.g.\n"
    "             \"HOST='localhost' DBQ='DEVDATA' USER='me' PASSWORD='secret'\";\n"
    "             a word @FILE stands for the options in that file (keeps a password off the command line)\n"
    "  STATEMENT  an SQL statement; without any, statements are read from standard input, one per ';'\n"
    "A query prints its rows; another statement the server's two counts. The statement\n"
    "  load TABLE N   appends N generated rows (ID, K, G, V numbers and S, 20 characters) to TABLE\n"
    "A failing statement ends the program (status 1) from the command line; from standard input the next\n"
    "statement follows.\n";

constexpr int32_t kLoadBuffer = 1 << 20;

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A message block's text with its NUL-separated pieces as lines, without trailing empty lines.
std::string lines(const char *m, int32_t n) {
  std::string text = n > 0 && m != nullptr ? std::string(m, static_cast<size_t>(n)) : std::string();
  for (char &c : text)
    if (c == '\0') c = '\n';
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The server's message of the calling thread's last reply.
std::string srvtext() {
  char *m = nullptr;
  const int32_t n = kxqlQVTSgmsg(&m);
  return lines(m, n);
}

// A failure: the server's message of the failing statement (its numbered messages, the statement with the
// place of a syntax error marked) when the call brought a new one (`before` is the text before the call),
// otherwise the failure text of the call.
void failed(const char *what, const std::string &before = std::string(1, '\0')) {
  char *m = nullptr;
  const int32_t n = kxqlgmsg(&m);
  const std::string err = lines(m, n);
  const std::string srv = before.size() == 1 && before[0] == '\0' ? std::string() : srvtext();
  if (!srv.empty() && srv != before) std::fprintf(stderr, "%s\n", srv.c_str());
  else if (!err.empty()) std::fprintf(stderr, "%s\n", err.c_str());
  else std::fprintf(stderr, "vornsql: %s failed\n", what);
}

std::string trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return std::string(p, n);
}

// A number as the column shows it: integers without a fraction, others with up to 15 digits, missing
// values as ".".
std::string number(double v) {
  if (std::isnan(v)) return ".";
  char buf[64];
  if (std::fabs(v) < 1e15 && v == std::floor(v)) std::snprintf(buf, sizeof buf, "%.0f", v);
  else std::snprintf(buf, sizeof buf, "%.15g", v);
  return buf;
}

// A query: the column names, the rows in columns as wide as each column's longest value or name, then the
// count and the time. The rows are printed as they come; the widths come from the column sizes.
int query(kxqlstmttok_t *s, double start) {
  int32_t ncols = 0;
  kxqlcol_t *cols = nullptr;
  if (kxqlcolinfo(s, &ncols, &cols) != 0) return 1;
  std::vector<int> width(static_cast<size_t>(ncols));
  std::string line;
  for (int32_t i = 0; i < ncols; ++i) {
    const kxqlcol_t &c = cols[i];
    const int name = c.namelen;
    width[static_cast<size_t>(i)] = std::max(name, c.type == 1 ? 12 : std::min(c.size, 64));
    char head[128];
    std::snprintf(head, sizeof head, c.type == 1 ? "%*.*s" : "%-*.*s", width[static_cast<size_t>(i)], name, c.name);
    line += (i > 0 ? " " : "") + std::string(head);
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::printf("%s\n", line.c_str());
  void *buf = nullptr;
  int32_t len = 0, rc = 0;
  int64_t rows = 0;
  while ((rc = kxqlfetch(s, &buf, &len)) == 0) {
    const auto *r = static_cast<const char *>(buf);
    line.clear();
    for (int32_t i = 0; i < ncols; ++i) {
      const kxqlcol_t &c = cols[i];
      const int w = width[static_cast<size_t>(i)];
      std::string v;
      if (c.type == 1 && c.size == 8) {
        double d = 0;
        std::memcpy(&d, r + c.offset, 8);
        v = number(d);
      } else {
        v = trimmed(r + c.offset, static_cast<size_t>(c.size));
      }
      char cell[256];
      std::snprintf(cell, sizeof cell, c.type == 1 ? "%*s" : "%-*s", w, v.c_str());
      line += (i > 0 ? " " : "") + std::string(cell);
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    std::printf("%s\n", line.c_str());
    ++rows;
  }
  if (rc != KXQL_ENDDATA) {
    failed("the fetch");
    return 1;
  }
  std::printf("%lld rows (%.3f s)\n", static_cast<long long>(rows), now() - start);
  return 0;
}

// The value of a one-row, one-column query, or -1 after its failure.
double single(kxqlcontok_t *t, const std::string &q) {
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  if (kxqlperform(t, q.c_str(), -1, &actions, &s) != 0 || s == nullptr) {
    failed("the query");
    return -1;
  }
  void *buf = nullptr;
  int32_t len = 0;
  double v = -1;
  if (kxqlfetch(s, &buf, &len) == 0) std::memcpy(&v, buf, 8);
  else failed("the fetch");
  (void)kxqlfreestok(s);
  return v;
}

// A table name the server takes: 1 to 32 letters, digits or underscores, not starting with a digit.
bool goodname(const std::string &t) {
  if (t.empty() || t.size() > 32 || std::isdigit(static_cast<unsigned char>(t[0]))) return false;
  for (char c : t)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

// The table's columns must be those of the generated rows: ID, K, G, V numbers and S, 20 characters.
bool shaped(kxqlcontok_t *t, const std::string &table) {
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  if (kxqlperform(t, ("select * from " + table).c_str(), -1, &actions, &s) != 0 || s == nullptr) {
    failed("the description");
    return false;
  }
  int32_t ncols = 0;
  kxqlcol_t *cols = nullptr;
  bool ok = kxqlcolinfo(s, &ncols, &cols) == 0 && ncols == 5;
  static const char *const names[] = {"ID", "K", "G", "V", "S"};
  for (int32_t i = 0; ok && i < 5; ++i)
    ok = cols[i].offset == 8 * i && cols[i].size == (i == 4 ? 20 : 8) && cols[i].type == (i == 4 ? 2 : 1) &&
         cols[i].namelen == static_cast<int32_t>(std::strlen(names[i])) &&
         strncasecmp(cols[i].name, names[i], static_cast<size_t>(cols[i].namelen)) == 0;
  (void)kxqlfreestok(s);
  if (!ok)
    std::fprintf(stderr, "vornsql: %s is not a table of ID, K, G, V (numbers) and S (20 characters)\n",
                 table.c_str());
  return ok;
}

// load TABLE N: N generated rows numbered on from the table's row count, sent in block loads of 1 MiB.
int load(kxqlcontok_t *t, const std::string &table, long long n, double start) {
  if (!goodname(table) || n < 0) {
    std::fprintf(stderr, "vornsql: load TABLE N takes a table name and a row count of 0 or more\n");
    return 1;
  }
  if (!shaped(t, table)) return 1;
  const double have = single(t, "select count(*) from " + table);
  if (have < 0) return 1;
  const auto first = static_cast<int64_t>(have);
  const int32_t per = kLoadBuffer / dasample::kRowLen;
  std::vector<uint8_t> buf(static_cast<size_t>(per) * dasample::kRowLen);
  const std::string stmt = "blockload table " + table;
  int64_t done = 0;
  while (done < n) {
    const int32_t rows = static_cast<int32_t>(std::min<long long>(per, n - done));
    for (int32_t i = 0; i < rows; ++i) dasample::make_row(buf.data() + static_cast<size_t>(i) * dasample::kRowLen, first + done + i + 1);
    const std::string before = srvtext();
    if (kxqlblockload(t, stmt.c_str(), -1, buf.data(), rows * dasample::kRowLen) != 0) {
      failed("the block load", before);
      std::fprintf(stderr, "vornsql: %lld rows were loaded into %s before the failure\n",
                   static_cast<long long>(done), table.c_str());
      return 1;
    }
    int64_t vals[2] = {};
    (void)kxqlgetsvals(t, vals);
    done += vals[0];
    if (vals[0] != rows) {
      std::fprintf(stderr, "vornsql: the server took %lld of %d rows\n", static_cast<long long>(vals[0]), rows);
      return 1;
    }
  }
  std::printf("loaded %lld rows into %s (ID %lld to %lld) (%.3f s)\n", static_cast<long long>(done), table.c_str(),
              static_cast<long long>(first + 1), static_cast<long long>(first + n), now() - start);
  return 0;
}

// Splits "load TABLE N" into its words; false for any other statement.
bool isload(const std::string &stmt, std::string *table, long long *n, bool *bad) {
  char w[3][80] = {};
  char extra[2] = {};
  const int k = std::sscanf(stmt.c_str(), " %79s %79s %79s %1s", w[0], w[1], w[2], extra);
  if (k < 1 || strcasecmp(w[0], "load") != 0) return false;
  *bad = k != 3;
  char *end = nullptr;
  *n = k == 3 ? std::strtoll(w[2], &end, 10) : -1;
  if (k == 3 && (end == nullptr || *end != '\0')) *bad = true;
  *table = w[1];
  return true;
}

// One statement: 0, or 1 after its failure was printed.
int run(kxqlcontok_t *t, const std::string &stmt) {
  const double start = now();
  std::string table;
  long long n = 0;
  bool bad = false;
  if (isload(stmt, &table, &n, &bad)) {
    if (bad) {
      std::fprintf(stderr, "vornsql: load TABLE N takes a table name and a row count of 0 or more\n");
      return 1;
    }
    return load(t, table, n, start);
  }
  int32_t actions = 0;
  kxqlstmttok_t *s = nullptr;
  const std::string before = srvtext();
  if (kxqlperform(t, stmt.c_str(), static_cast<int32_t>(stmt.size()), &actions, &s) != 0) {
    failed("the statement", before);
    return 1;
  }
  if (s != nullptr) {
    const int rc = query(s, start);
    (void)kxqlfreestok(s);
    return rc;
  }
  int64_t vals[2] = {};
  (void)kxqlgetsvals(t, vals);
  std::printf("done: the server counts %lld and %lld (%.3f s)\n", static_cast<long long>(vals[0]),
              static_cast<long long>(vals[1]), now() - start);
  return 0;
}

bool blank(const std::string &s) {
  for (char c : s)
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  return true;
}

// Statements from standard input, one per ';' outside quotes (a doubled quote stays inside its text); a
// failing one is reported and the next follows. 1 when any failed.
int fromstdin(kxqlcontok_t *t) {
  std::string cur;
  char quote = 0;
  int status = 0;
  for (int ch; (ch = std::getchar()) != EOF;) {
    const char c = static_cast<char>(ch);
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
    } else if (c == '\'' || c == '"') {
      quote = c;
    } else if (c == ';') {
      if (!blank(cur) && run(t, cur) != 0) status = 1;
      std::fflush(stdout);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  if (!blank(cur) && run(t, cur) != 0) status = 1;
  return status;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string options;
  if (!optexpand(argv[1], &options, "vornsql")) return 2;
  // The message files of the build beside the program, unless MSGPATH names others.
  if (std::getenv("MSGPATH") == nullptr) {
    char exe[4096];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
      std::string dir(exe, static_cast<size_t>(n));
      dir = dir.substr(0, dir.rfind('/')) + "/../msg";
      if (access((dir + "/vornmsg.m").c_str(), R_OK) == 0) setenv("MSGPATH", dir.c_str(), 0);
    }
  }
  if (kxqlinit() != 0) {
    std::fprintf(stderr, "vornsql: the SQL call interface did not start\n");
    return 1;
  }
  // The server's texts are kept for kxqlgmsg rather than printed.
  (void)kxqlconf(KXQL_CAPTURE | KXQL_KEEPSRVMSG);
  kxqlcontok_t *t = nullptr;
  const int32_t crc = kxqlconnect(options.c_str(), &t);
  explicit_bzero(options.data(), options.size());
  if (crc != 0) {
    failed("the connection");
    (void)kxqlterm();
    return 1;
  }
  int status = 0;
  if (argc == 2) {
    status = fromstdin(t);
  } else {
    for (int i = 2; i < argc && status == 0; ++i)
      if (!blank(argv[i])) status = run(t, argv[i]);
  }
  std::fflush(stdout);
  (void)kxqldisconnect(t);
  (void)kxqlterm();
  return status;
}
