// The statement tokenizer over a table of texts and the token sequences they give, the option parser's
// settings for command lines that succeed, and the age in days of the log rule across year ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "clean.h"
#include "clnrun.h"

namespace {

// Frees the values the parameter-file scan copied (the program keeps them to its end) and resets the settings.
void resetparms() {
  for (const char *v : {cln_opts.hadoopjar, cln_opts.hadooprealm, cln_opts.hadoopkeytab, cln_opts.jreoptions,
                        cln_opts.parm_hadoopaclpath, cln_opts.hadoopworkpath})
    std::free(const_cast<char *>(v));
  cln_opts = cln_opts_t{};
}

// The tokens of a text: each token as read, ";" for an end of statement, until the end of the file.
std::vector<std::string> tokens(const std::string &text) {
  std::string copy = text;
  FILE *f = fmemopen(copy.data(), copy.size(), "r");
  std::vector<std::string> out;
  char *buf = nullptr;
  int32_t cap = 0, len = 0;
  if (f == nullptr) return out;
  for (int i = 0; i < 100; ++i) {
    const int t = NextParmToken(f, &buf, &cap, &len);
    if (t == -1) break;
    if (t == ';') out.push_back(";");
    else if (t == 0) out.emplace_back(buf, static_cast<size_t>(len));
    else out.push_back("<error>");
  }
  std::fclose(f);
  std::free(buf);
  return out;
}

TEST(CleanToken, TextsGiveTheirTokens) {
  const std::string big(1000, 'q');
  const struct {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"WORKPATH=/a/b;", {"WORKPATH", "/a/b", ";"}},
      {"WORKPATH = /a/b;", {"WORKPATH", "=", "/a/b", ";"}},  // an "=" that begins a token is one
      {"K='a b';", {"K", "a b", ";"}},
      {"K=\"a b\" rest;", {"K", "a b", "rest", ";"}},
      {"K=\"x;y\";", {"K", "x", ";", "y\"", ";"}},  // ";" ends a quoted value too
      {"K=a\\nb;", {"K", "a\nb", ";"}},
      {"K=a\\\\b;", {"K", "a\\\\b", ";"}},  // both backslashes stay
      {"K=a\\ b;", {"K", "a\\", "b", ";"}},  // the blank still ends the token
      {"K=a\\;", {"K", "a\\", ";"}},
      {"K=a\\", {"K", "a\\"}},
      {"# first line\nK=v;", {"K", "v", ";"}},
      {"K=v #c d\nL=w;", {"K", "v", "L", "w", ";"}},  // after the one blank that ended a token
      {"K=v  #c;", {"K", "v", "#c", ";"}},            // after two blanks it is a token
      {"K=b#c;", {"K", "b#c", ";"}},
      {"K=a,b\tc\nd;", {"K", "a", "b", "c", "d", ";"}},
      {"/* note */K=v;", {"K", "v", ";"}},
      {"K=v;/* never ends", {"K", "v", ";"}},
      {"K /", {"K"}},
      {"K=/x;", {"K", "/x", ";"}},
      {";;", {";", ";"}},
      {"", {}},
      {"K=\xff\x01;", {"K", "\xff\x01", ";"}},
      {"K=" + big + ";", {"K", big, ";"}},  // the buffer grows past its first 200 bytes
  };
  for (const auto &c : cases) EXPECT_EQ(tokens(c.text), c.want) << "text: " << c.text;
}

// The settings of command lines that parse; each starts from the defaults.
TEST(CleanOptions, CommandLinesSetTheirSettings) {
  const struct {
    std::vector<std::string> args;
    int tmp, acl, lib11, vwork, vdomain, exclude, logage;
    std::string domains;
  } cases[] = {
      {{}, 1, 0, 0, 0, 0, 0, 7, ""},
      {{"-ALL"}, 1, 1, 1, 0, 0, 0, 7, ""},
      {{"-all", "+acl"}, 1, 0, 1, 0, 0, 0, 7, ""},
      {{"+tmp", "-Lib11"}, 0, 0, 1, 0, 0, 0, 7, ""},
      {{"-verbose", "+vdomain"}, 1, 0, 0, 1, 0, 0, 7, ""},
      {{"-domains", "a,b", "-domains", "c"}, 1, 0, 0, 0, 0, 0, 7, "c,"},
      {{"-domains", "a", "+domains", ",b,,x1,"}, 1, 0, 0, 0, 0, 1, 7, "b,x1,"},
      {{"+domains", ",,,"}, 1, 0, 0, 0, 0, 1, 7, ""},
      {{"-logage", "3x"}, 1, 0, 0, 0, 0, 0, 3, ""},
      {{"-logage", " +12"}, 1, 0, 0, 0, 0, 0, 12, ""},
      {{"-hadoop", "+HADOOP"}, 1, 0, 0, 0, 0, 0, 7, ""},
  };
  for (const auto &c : cases) {
    ParseDomains("-domains", "");  // frees the list of the case before
    cln_opts = cln_opts_t{};
    std::vector<std::string> words = {"vorncleani"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ASSERT_EQ(ParseOptions(static_cast<int>(words.size()), argv.data()), 0);
    std::string doms;
    for (const cln_domain_t *d = cln_opts.domains; d != nullptr; d = d->next) doms += std::string(d->name) + ",";
    const std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(cln_opts.tmp, c.tmp) << what;
    EXPECT_EQ(cln_opts.acl, c.acl) << what;
    EXPECT_EQ(cln_opts.lib11, c.lib11) << what;
    EXPECT_EQ(cln_opts.vwork, c.vwork) << what;
    EXPECT_EQ(cln_opts.vdomain, c.vdomain) << what;
    EXPECT_EQ(cln_opts.domains_exclude, c.exclude) << what;
    EXPECT_EQ(cln_opts.logage, c.logage) << what;
    EXPECT_EQ(doms, c.domains) << what;
  }
  ParseDomains("-domains", "");
  cln_opts = cln_opts_t{};
}

// The Hadoop keys of a parameter file are kept for the later phases: the last value of a key, a file value
// over the command line's, Kerberos marked by the realm or keytab; other keys and the rest of a statement are
// ignored.
TEST(CleanParms, HadoopKeysAreKept) {
  clntest::Scratch s;
  const std::string parm = s / "parm.cfg";
  clntest::write(parm,
                 "HADOOPCFG=/first;\nhadoopcfg='/etc/hadoop conf' extra words;\nHADOOPJAR=/jars;\n"
                 "OTHERKEY=/x;\nJREOPTIONS=\"-Xmx1g -Dy=z\";HADOOPACLPATH=/acl;\nHADOOPWORKPATH=/hwork;\n"
                 "HADOOPKEYTAB=/k.tab;\n");
  cln_opts = cln_opts_t{};
  cln_opts.hadoopcfg = "/from/command/line";
  EXPECT_EQ(CleanupParms(parm.c_str()), 0);
  EXPECT_STREQ(cln_opts.hadoopcfg, "/etc/hadoop conf");
  EXPECT_STREQ(cln_opts.hadoopjar, "/jars");
  EXPECT_STREQ(cln_opts.jreoptions, "-Xmx1g -Dy=z");
  EXPECT_STREQ(cln_opts.parm_hadoopaclpath, "/acl");
  EXPECT_EQ(cln_opts.hadoopaclpath, nullptr);
  EXPECT_STREQ(cln_opts.hadoopworkpath, "/hwork");
  EXPECT_STREQ(cln_opts.hadoopkeytab, "/k.tab");
  EXPECT_EQ(cln_opts.hadooprealm, nullptr);
  EXPECT_EQ(cln_opts.parm_kerberos, 1);
  std::free(const_cast<char *>(cln_opts.hadoopcfg));
  resetparms();

  clntest::write(parm, "HADOOPREALM=R;\nHADOOPJAR");
  EXPECT_EQ(CleanupParms(parm.c_str()), -1);  // a key at the end of the file has no value
  EXPECT_STREQ(cln_opts.hadooprealm, "R");    // what was stored stays
  EXPECT_EQ(cln_opts.parm_kerberos, 1);
  EXPECT_EQ(CleanupParms((s / "absent").c_str()), -1);
  resetparms();
}

// Local calendar days, each year counted as 366 days: a span across the end of a 365-day year counts one day
// more than the calendar.
TEST(CleanLogAge, DaysAcrossYearEnds) {
  const char *old = std::getenv("TZ");
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  auto at = [](int y, int m, int d, int h) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = m - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    return static_cast<int64_t>(timegm(&t));
  };
  const struct {
    int64_t now, mtime;
    int32_t age;
  } cases[] = {
      {at(2024, 1, 1, 1), at(2023, 12, 31, 23), 2},  // 2023 has 365 days
      {at(2025, 1, 1, 1), at(2024, 12, 31, 23), 1},  // 2024 has 366
      {at(2024, 6, 10, 0), at(2024, 6, 9, 23), 1},
      {at(2024, 6, 10, 23), at(2024, 6, 10, 0), 0},
      {at(2024, 3, 1, 12), at(2024, 2, 22, 12), 8},
  };
  for (const auto &c : cases) EXPECT_EQ(clnlogage(c.now, c.mtime), c.age) << c.now << " " << c.mtime;
  if (old != nullptr) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

}  // namespace
