// The cleanup program's Hadoop side run as a user runs it, on the Hadoop file-system stand-in named by a
// configuration directory: where the three Hadoop values come from, what happens when none is known, which
// later Hadoop domains count as another environment, and the Hadoop work path of the parameter file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "clnrun.h"

namespace {

using namespace clntest;

using Env = std::vector<std::pair<std::string, std::string>>;
// Two of the three values a set-up needs. The configuration path is left out, as each test
// supplies it in its own way. Some tests pick the entries by index, so their order matters.
const Env kJarJre = {{"ZOR_HADOOP_JAR_PATH", "/opt/hadoop/jars"}, {"JREOPTIONS", "-Xmx64m"}};

// Two Hadoop domains /hd1 and /hd2 with one "$" file each, and the configuration directory naming the
// stand-in's file system.
struct Hadoop {
  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order of their declaration.
  Scratch s;
  std::string root = s / "hdfs", conf = s / "conf", tmp = s / "tmp";
  Hadoop() {
    write(root + "/hd1/$t");
    write(root + "/hd2/$t");
    fs::create_directories(tmp);
    write(conf + "/core-site.xml", "<configuration>\n <property>\n  <name>fs.defaultFS</name>\n  <value>file://" +
                                       root + "</value>\n </property>\n</configuration>\n");
  }
  // The "$" file serves as the marker: the domain counts as cleaned once its $t is gone.
  bool cleaned(int n) const { return !exists(root + "/hd" + std::to_string(n) + "/$t"); }
  // Writes the libname statements to a file and puts the fixed options before the caller's. A
  // parameter file is passed only when parm has text, so an empty string means a run without one.
  Result run(const std::string &libnames, std::vector<std::string> args, const Env &env = kJarJre,
             const std::string &parm = "") {
    write(s / "libnames", libnames);
    args.insert(args.begin(), {"+systmp", "-libnamefile", s / "libnames"});
    if (!parm.empty()) {
      write(s / "parm", parm);
      args.insert(args.end(), {"-parmfile", s / "parm"});
    }
    // The qualified name is needed, since this member hides the free function of the same name.
    // The true keeps MSGPATH in the child's environment.
    return clntest::run(args, tmp, true, env);
  }
};

// The part common to all such warnings; the program follows it with one line for each missing
// value, which the tests append themselves.
const char kWarning[] =
    "WARNING: Cannot access Hadoop without either Hadoop environment variables,\n"
    "         vornclean Hadoop startup options, or libname/server parm Hadoop options.\n"
    "         See VORN Install Documentation for information on setting up Hadoop environment.\n";

// Counts occurrences that don't overlap. The part must not be empty, because the search moves on
// by its length.
size_t count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

TEST(CleanHadoopRun, NoValueAnywhereWarnsAtEveryHadoopDomainAndTheWorkPath) {
  Hadoop h;
  write(h.root + "/work/f");
  // The empty environment replaces the default kJarJre, so none of the three values is known. HD2
  // has no HADOOP=YES: its HADOOPUSER alone makes it a Hadoop domain.
  const Result r = h.run("LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\nLIBNAME=HD2 PATHNAME=/hd2 HADOOPUSER=x;\n", {}, {},
                         "HADOOPWORKPATH=/work;\n");
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string missing = std::string(kWarning) + "         Hadoop config path missing.\n"
                                                      "         Hadoop jar path missing.\n"
                                                      "         JREOPTIONS missing.\n";
  // Once for each of the two domains and once for the work path: a failed set-up is tried, and
  // reported, anew each time.
  EXPECT_EQ(count(r.out, missing), 3u) << r.out;
  EXPECT_TRUE(has(r.out, missing + "WARNING: Hadoop libname HD1 not processed.\n"
                                   "         Hadoop configuration not provided.\n" + missing +
                             "WARNING: Hadoop libname HD2 not processed.\n"
                             "         Hadoop configuration not provided.\n"))
      << r.out;
  EXPECT_TRUE(has(r.out, missing + "No cleanup performed for HADOOPWORKPATH=/work\n"
                                   "ERROR: Hadoop configuration not provided.\n"))
      << r.out;
  EXPECT_FALSE(h.cleaned(1));
  EXPECT_FALSE(h.cleaned(2));
  EXPECT_TRUE(exists(h.root + "/work/f"));

  // Only what is missing is named.
  const Result one = h.run("LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\n", {"-hadoopcfg", h.conf}, {{"JREOPTIONS", "-X"}});
  EXPECT_TRUE(has(one.out, std::string(kWarning) + "         Hadoop jar path missing.\n"
                                                   "WARNING: Hadoop libname HD1 not processed.\n"))
      << one.out;
}

TEST(CleanHadoopRun, TheValuesComeFromOptionsParameterFileAndEnvironment) {
  // An "@" in these texts stands for the configuration directory, whose scratch path isn't known
  // until the case runs.
  const struct {
    const char *what;
    std::string libnames;
    bool cfgoption;
    Env env;
    std::string parm;
  } cases[] = {
      {"-hadoopcfg and the environment", "LIBNAME=HD1 PATHNAME=/hd1 HADOOP=yes;\n", true, kJarJre, ""},
      {"the environment alone", "LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\n", false,
       {{"ZOR_HADOOP_CONFIG_PATH", "@"}, kJarJre[0], kJarJre[1]}, ""},
      {"the parameter file", "LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\n", false, {},
       "HADOOPCFG=@;\nHADOOPJAR=/jars;\nJREOPTIONS='-Xmx1g -Xss2m';\n"},
      {"the libname statement", "LIBNAME=HD1 PATHNAME=/hd1 HADOOPCFG=@;\n", false, kJarJre, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for every case, because the run before has already deleted the $t that shows the
    // cleaning.
    Hadoop h;
    auto subst = [&](std::string t) {
      // Searches from the start after each replacement, so it ends only because the scratch path
      // holds no "@" itself.
      for (size_t at; (at = t.find('@')) != std::string::npos;) t.replace(at, 1, h.conf);
      return t;
    };
    Env env = c.env;
    for (auto &[name, value] : env) value = subst(value);
    std::vector<std::string> args = {"-vdomain"};
    if (c.cfgoption) args.insert(args.end(), {"-hadoopcfg", h.conf});
    const Result r = h.run(subst(c.libnames), args, env, subst(c.parm));
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(h.cleaned(1)) << r.out;
    EXPECT_TRUE(has(r.out, "Cleaning Hadoop LIBNAME=HD1\n+--Cleaning Hadoop PATHNAME directory=/hd1/\n"
                           "Deleted tmp file /hd1/$t\n"))
        << r.out;
    // Domain 1 could not be cleaned without all three values; the absence of any warning shows
    // that none was reported missing on the way.
    EXPECT_FALSE(has(r.out, "WARNING")) << r.out;
  }
}

TEST(CleanHadoopRun, LaterDomainsOfAnotherEnvironmentAreSkipped) {
  // The first domain fixes the environment for the run. The second is cleaned only if its own
  // settings, completed from the parameter file, agree with it; realms and configuration paths are
  // compared without regard to case, so r.org matches R.ORG.
  const struct {
    const char *what;
    std::string first, second, parm;
    bool second_cleaned;
  } cases[] = {
      {"Kerberos, then not", "HADOOPKERBEROS=YES", "HADOOPKERBEROS=NO", "", false},
      {"not, then Kerberos", "HADOOPKERBEROS=no", "HADOOPKERBEROS=yes", "", false},
      {"Kerberos both times", "HADOOPKERBEROS=YES", "HADOOPKERBEROS=YES", "", true},
      {"a realm after a set-up without Kerberos", "HADOOP=YES", "HADOOPREALM=R.ORG", "", false},
      {"a realm the parameter file does not name", "HADOOPKERBEROS=YES", "HADOOPREALM=R.ORG", "", false},
      {"the parameter file's realm", "HADOOPKERBEROS=YES", "HADOOPREALM=r.org", "HADOOPREALM=R.ORG;\n", true},
      {"another realm than the parameter file's", "HADOOPKERBEROS=YES", "HADOOPREALM=S.ORG",
       "HADOOPREALM=R.ORG;\n", false},
      {"a keytab the parameter file names", "HADOOP=YES", "HADOOPKEYTAB=/k.tab", "HADOOPKEYTAB=/k.tab;\n", true},
      {"the parameter file's Kerberos for an unstated domain", "HADOOP=YES", "HADOOP=YES",
       "HADOOPREALM=R.ORG;\n", true},
      {"another configuration path", "HADOOP=YES", "HADOOPCFG=/elsewhere", "", false},
      {"the configuration path in another case", "HADOOP=YES", "HADOOPCFG=@UP", "", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Hadoop h;
    std::string up = h.conf;
    // The cast matters because toupper is undefined for negative values, which a plain char can
    // hold.
    for (char &ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    auto subst = [&](std::string t) {
      for (size_t at; (at = t.find("@UP")) != std::string::npos;) t.replace(at, 3, up);
      return t;
    };
    // The option gives both domains the same configuration path, so they differ only in what the
    // case adds to their statements.
    const Result r = h.run("LIBNAME=HD1 PATHNAME=/hd1 " + c.first + ";\nLIBNAME=HD2 PATHNAME=/hd2 " +
                               subst(c.second) + ";\n",
                           {"-hadoopcfg", h.conf}, kJarJre, c.parm);
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(h.cleaned(1)) << r.out;
    EXPECT_EQ(h.cleaned(2), c.second_cleaned) << r.out;
    // The message and the cleaning exclude each other: a skipped domain must be announced, and a
    // cleaned one must not be.
    EXPECT_EQ(has(r.out, "Skipping libname HD2 - different Hadoop environment.\n"), !c.second_cleaned) << r.out;
  }
}

TEST(CleanHadoopRun, AFailedConnectionIsTriedAgainAtTheNextDomain) {
  Hadoop h;
  // The path is known, so the set-up itself succeeds; it is the connection that fails, for want of
  // core-site.xml.
  fs::create_directories(h.s / "empty");
  // The first set-up names a configuration without core-site.xml; the next domain connects with the same
  // environment and fails again, and a local domain after them is cleaned as usual.
  write(h.s / "local/$x");
  // The / of Scratch binds tighter than +, so the path of "local" is joined first and then set
  // into the statement.
  const Result r = h.run("LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\nLIBNAME=HD2 PATHNAME=/hd2 HADOOP=YES;\n"
                         "LIBNAME=LOC PATHNAME=" + h.s / "local" + ";\n",
                         {"-hadoopcfg", h.s / "empty"});
  EXPECT_EQ(r.code, 0);
  // HD2 must get its own connection error rather than the message about a different environment,
  // as it names the same one.
  for (const char *d : {"HD1", "HD2"})
    EXPECT_TRUE(has(r.out, std::string("No cleanup performed for LIBNAME=") + d +
                               "\nERROR: Unable to connect to Hadoop domain " + d + ".\n"))
        << r.out;
  EXPECT_FALSE(h.cleaned(1));
  EXPECT_FALSE(exists(h.s / "local/$x"));
}

TEST(CleanHadoopRun, WorkPathEmptiesItsFirstDirectoryOverTheDomainsConnection) {
  Hadoop h;
  write(h.root + "/work1/f.txt");
  // These nested files show that a directory in the work path is removed with everything below it.
  write(h.root + "/work1/vornmapr_7/part-00000");
  write(h.root + "/work1/vornmapr_7/src/Job.java");
  write(h.root + "/work2/g.txt");
  // The configuration path is known only from the Hadoop domain's statement: the work path is cleaned
  // with the environment and the connection that domain made.
  const std::string parm = "HADOOPWORKPATH=\"('/work1' '/work2')\";\n";
  Result r = h.run("LIBNAME=HD1 PATHNAME=/hd1 HADOOPCFG=" + h.conf + ";\n", {"-vwork"}, kJarJre, parm);
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(h.cleaned(1));
  // is_empty throws for a missing path, so this also shows that /work1 itself is kept and only its
  // contents go.
  EXPECT_TRUE(fs::is_empty(h.root + "/work1"));
  EXPECT_TRUE(exists(h.root + "/work2/g.txt")) << "only the first directory is cleaned";
  EXPECT_TRUE(has(r.out, "Cleaning HADOOPWORKPATH=('/work1' '/work2')\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Deleted HADOOPWORKPATH file /work1/f.txt\n")) << r.out;
  EXPECT_TRUE(has(r.out, "Deleted HADOOPWORKPATH dir /work1/vornmapr_7\n")) << r.out;
  // One line for f.txt and one for vornmapr_7; the files below that directory get none of their
  // own.
  EXPECT_EQ(count(r.out, "Deleted HADOOPWORKPATH"), 2u) << r.out;

  // Without -vwork the same cleaning says nothing; with the configuration from the environment alone.
  write(h.root + "/work1/again");
  // There is no libname statement here, so the work path has to make the set-up and the connection
  // itself. It is also given with a trailing slash.
  r = h.run("", {}, {{"ZOR_HADOOP_CONFIG_PATH", h.conf}, kJarJre[0], kJarJre[1]}, "HADOOPWORKPATH=/work1/;\n");
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(exists(h.root + "/work1/again"));
  EXPECT_FALSE(has(r.out, "HADOOPWORKPATH")) << r.out;

  // A work path that does not exist on the file system.
  r = h.run("", {"-vwork", "-hadoopcfg", h.conf}, kJarJre, "HADOOPWORKPATH=/nowhere;\n");
  // A missing work path is reported in the output but doesn't change the exit code.
  EXPECT_EQ(r.code, 0);
  EXPECT_TRUE(has(r.out, "Unable to access directory /nowhere: Reason=")) << r.out;
}

TEST(CleanHadoopRun, AclTablesOfAHadoopDomainNeedAnAclPath) {
  Hadoop h;
  write(h.root + "/hd1/.vnpro11a");
  fs::create_directories(h.s / "acls");
  const std::string line = "Unable to clean ACLs for Hadoop libname HD1.  HADOOPACLPATH is needed.\n";
  // said tells whether the line is expected: only when ACL cleaning is asked for, by -acl or -all,
  // and no ACL path is given. The last case names /acls without creating it on the file system, so
  // naming a path is enough.
  const struct {
    std::vector<std::string> args;
    std::string parm;
    bool said;
  } cases[] = {
      {{"-acl"}, "", true},
      {{"-all"}, "", true},
      {{}, "", false},
      {{"-acl", "-hadoopaclpath", h.s / "acls"}, "", false},
      {{"-acl"}, "HADOOPACLPATH=/acls;\n", false},
  };
  for (const auto &c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-hadoopcfg", h.conf});
    const Result r = h.run("LIBNAME=HD1 PATHNAME=/hd1 HADOOP=YES;\n", args, kJarJre, c.parm);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(has(r.out, line), c.said) << r.out;
    EXPECT_TRUE(exists(h.root + "/hd1/.vnpro11a")) << "the ACL tables of a Hadoop domain are never deleted";
  }
}

}  // namespace
