// Tests of the libname file reader: statements read from real files in a scratch directory, each case's
// results (accepted libnames, exact message lines, end of file), the fields of accepted records, the path
// checks over real directories and files, and the host-name test of HOSTNAMES.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hpsgcb.h"
#include "hpslibnm.h"
#include "hsmem.h"
#include "optdef.h"

namespace {

// The directory is built on the first call and shared by later ones: d1 and d2 are directories and
// f is a plain file, for the path checks. The process id in its name keeps test processes running
// side by side apart.
std::string scratch() {
  static std::string d = [] {
    std::string s = std::filesystem::absolute("libnm_" + std::to_string(getpid())).string();
    // Process ids come round again, so a directory left by an earlier run may be in the way.
    std::filesystem::remove_all(s);
    std::filesystem::create_directories(s + "/d1");
    std::filesystem::create_directories(s + "/d2");
    std::ofstream(s + "/f") << "x";
    return s;
  }();
  return d;
}

// Puts the scratch directory in place of each "@D@". The search starts from the beginning after
// each replacement, so the directory's own path must not contain the marker.
std::string subst(std::string text) {
  for (size_t p; (p = text.find("@D@")) != std::string::npos;) text.replace(p, 3, scratch());
  return text;
}

std::string shorthost() {
  // One byte more than gethostname may fill, and zeroed, so the name is terminated even if it is
  // cut off.
  char h[257] = {};
  gethostname(h, 256);
  std::string s = h;
  // Without a dot find returns npos, and substr then keeps the whole name.
  return s.substr(0, s.find('.'));
}

// Reads every statement of `text` (written to a file) and keeps the accepted records.
struct Pass {
  std::vector<std::string> results;  // "ok LIB", a message, or "eof"
  // The accepted records, newest first, owned by this object. Later statements of the same pass
  // are checked against them.
  hps_libname_t *list = nullptr;
  ~Pass() {
    while (list != nullptr) {
      // next is read before the record is freed. hpslibclear releases what the record holds,
      // hsfree the record itself.
      hps_libname_t *n = list->next;
      hpslibclear(list);
      hsfree(list);
      list = n;
    }
  }
  // Reads until the first fault or the end of the file, one result per statement. It uses fatal
  // assertions and so must return void; the results are left in the members.
  void run(const std::string &text, int hadoop_ok = 1, hps_gcb_t *gcb = nullptr) {
    std::string path = scratch() + "/libnames.txt";
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // fopen. Each run overwrites the same file.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << subst(text);
    FILE *f = std::fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    hpsmsgbuf_t mb;
    ASSERT_EQ(hpsmsgbufinit(&mb, 1), 0);
    // The line counter is a global of the reader; without the reset, messages would carry line
    // numbers continued from the previous file.
    hps_libline = 1;
    // The bound ends the test if the reader should never report the end of the file; the texts
    // here have far fewer statements.
    for (int i = 0; i < 50; ++i) {
      // The record is passed on as raw memory. Parse_Libname has to initialise it on every path,
      // since hpslibclear below also runs after a fault.
      auto *rec = static_cast<hps_libname_t *>(hsmalloc(sizeof(hps_libname_t)));
      // The buffer gathers the messages of the whole pass, so the text of this call is what lies
      // between the old and the new used count.
      int64_t before = mb.used;
      int rc = Parse_Libname(f, rec, list, &mb, hadoop_ok, gcb);
      std::string msg(mb.area + before, static_cast<size_t>(mb.used - before));
      if (rc == 0) {
        EXPECT_EQ(msg, "");
        results.push_back(std::string("ok ") + rec->libname);
        // Linked only once accepted: a refused record must not count as a declared libname or as a
        // grid target.
        rec->next = list;
        list = rec;
        continue;
      }
      // A refused record is not in the list, so the destructor would miss it and it is freed here.
      hpslibclear(rec);
      hsfree(rec);
      if (rc == -1) {
        // The end of the file can still come with a message, for example when a Hadoop check fails
        // on a statement that was cut short.
        if (!msg.empty()) results.push_back(msg);
        results.push_back("eof");
        break;
      }
      // The caller stops the pass at the first fault.
      EXPECT_EQ(rc, 1);
      results.push_back(msg.empty() ? "(no message)" : msg);
      break;
    }
    hpsmsgbuffree(&mb);
    std::fclose(f);
  }
  // Returns the newest record of that name, or null. If a name was accepted twice, the older
  // record has to be reached through the list.
  const hps_libname_t *find(const char *lib) const {
    for (const hps_libname_t *r = list; r != nullptr; r = r->next)
      if (std::strcmp(r->libname, lib) == 0) return r;
    return nullptr;
  }
};

struct Case {
  const char *name;
  const char *text;
  std::vector<std::string> expect;  // "@D@" stands for the scratch directory
  // 0 makes the pass run as on a platform without Hadoop support.
  int hadoop_ok = 1;
};

// The longest accepted value and one character more, for the tokens limited to 100.
const std::string c100(100, 'x'), c101(101, 'x');

std::vector<Case> cases() {
  static std::vector<std::string> keep;
  // Keeps a composed text alive for the const char pointer in Case. When keep grows, its strings
  // are moved, and a moved string keeps its address only if its text is on the heap. The texts
  // passed here have more than 100 characters; a short one stored inside the string object would
  // leave a dangling pointer.
  auto own = [](std::string s) { return keep.emplace_back(std::move(s)).c_str(); };
  // Libnames are reported in upper case, so the expected name is not c100 itself.
  const std::string X100(100, 'X');
  return {
      {"one statement", "LIBNAME=a PATHNAME=@D@/d1;", {"ok A", "eof"}},
      {"blanks around the first equals sign", "LIBNAME = a PATHNAME=@D@/d1;", {"Error Lib==: bad token a\n"}},
      {"lone semicolon ends, lower-case keys, commas", "libname=mylib pathname=@D@/d1 ;\nLIBNAME=b,PATHNAME=@D@/d2\n;",
       {"ok MYLIB", "ok B", "eof"}},
      {"word directly before the semicolon ends silently", "LIBNAME=a PATHNAME=@D@/d1 junk;", {"ok A", "eof"}},
      {"unknown key before a libname", "FOO=1;", {"Error Lib=UNKNOWN: bad token FOO\n"}},
      {"unknown key after a libname", "LIBNAME=a Foo=1;", {"Error Lib=A: bad token Foo\n"}},
      {"a key longer than 19 characters never matches", "LIBNAMELIBNAMELIBNAME=a;",
       {"Error Lib=UNKNOWN: bad token LIBNAMELIBNAMELIBNAME\n"}},
      {"a lone key without a libname", "OWNER=x;", {"Error libname beginning at line 1 has no libname= component\n"}},
      {"100 characters are accepted",
       own("LIBNAME=" + c100 + " GROUP=" + c100 + " NODENAME=" + c100 + " PATHNAME=@D@/d1;"),
       {own("ok " + X100), "eof"}},
      {"GROUP of 101: code 4 at the statement's line", own("\n\nLIBNAME=a\nGROUP=" + c101 + ";"),
       {"Error Token value too Long for libname at line 3: token=GROUP\n"}},
      {"NODENAME of 101", own("LIBNAME=b NODENAME=" + c101 + ";"),
       {"Error Token value too Long for libname at line 1: token=NODENAME\n"}},
      {"GRIDLIB of 101", own("\nGRIDLIB=" + c101 + ";"),
       {"Error Token value too Long for libname at line 2: token=GRIDLIB\n"}},
      {"LIBNAME of 101", own("LIBNAME=" + c101 + ";"),
       {"Error Token value too Long for libname at line 1: token=LIBNAME\n"}},
      {"owner of 8 and of 9 characters", "LIBNAME=a OWNER=abcdefgh PATHNAME=@D@/d1;\nLIBNAME=b OWNER=abcdefghi;",
       {"ok A", "Error Token value too Long for libname at line 2: token=OWNER\n"}},
      {"LIBNAME repeated: code 5", "LIBNAME=a\nPATHNAME=@D@/d1 LIBNAME=b;",
       {"Error Token already declared for libname at line 1: token=LIBNAME\n"}},
      {"OWNER repeated", "\nLIBNAME=c OWNER=x OWNER=y;", {"Error Token already declared for libname at line 2: token=OWNER\n"}},
      {"HADOOPUSER repeated", "LIBNAME=d HADOOPUSER=u HADOOPUSER=v;",
       {"Error Token already declared for libname at line 1: token=HADOOPUSER\n"}},
      {"GRIDLIB and the flags may repeat",
       "LIBNAME=t PATHNAME=@D@/d1; LIBNAME=g GRID=NO GRIDLIB=x GRID=YES GRIDLIB=t BACKUP=YES BACKUP=NO PATHNAME=@D@/d1;",
       {"ok T", "ok G", "eof"}},
      {"empty quoted PATHNAME: code 1", "LIBNAME=a PATHNAME='';", {"Parse Error Lib=A: token=PATHNAME\n"}},
      {"empty quoted OWNER before a libname", "OWNER=\"\";", {"Parse Error Lib=UNKNOWN: token=OWNER\n"}},
      {"empty quoted HADOOPCFG", "LIBNAME=b HADOOPCFG='';", {"Parse Error Lib=B: token=HADOOPCFG\n"}},
      {"blank PATHNAME: code 1", "LIBNAME=a PATHNAME='   ';", {"Parse Error Lib=A: token=PATHNAME\n"}},
      {"missing PATHNAME", "LIBNAME=a OWNER=me;", {"Error Lib=A has no pathname= component\n"}},
      {"PATHNAME not found: code 2", "LIBNAME=a PATHNAME=@D@/none;",
       {"Error Path Not Found: Lib=A token=PATHNAME path=@D@/none\n"}},
      {"PATHNAME not a directory: code 3", "LIBNAME=b PATHNAME=@D@/f;",
       {"Error Path Not a Directory: Lib=B token=PATHNAME path=@D@/f\n"}},
      {"HADOOP yes and yesterday (paths of Hadoop domains are not checked); BACKUP=maybe",
       "LIBNAME=a HADOOP=yes PATHNAME=/no/such; LIBNAME=b HADOOP=yesterday PATHNAME=/no/such;"
       "LIBNAME=d BACKUP=maybe PATHNAME=@D@/d1;",
       {"ok A", "ok B", "ok D", "eof"}},
      {"HADOOP=maybe: code 10", "LIBNAME=c HADOOP=maybe;", {"Error Lib=C: token=HADOOP must be YES or NO\n"}},
      {"HADOOPKERBEROS=perhaps: code 10", "HADOOPKERBEROS=perhaps;",
       {"Error Lib=UNKNOWN: token=HADOOPKERBEROS must be YES or NO\n"}},
      {"Kerberos value then HADOOPKERBEROS=NO: code 11", "LIBNAME=a HADOOPUSER=u HADOOPKERBEROS=NO;",
       {"Error Lib A: Conflicting Kerberos options\n"}},
      {"HADOOPKERBEROS=NO then YES: code 11", "LIBNAME=c HADOOPKERBEROS=NO HADOOPKERBEROS=YES;",
       {"Error Lib C: Conflicting Kerberos options\n"}},
      {"HADOOPKERBEROS=NO then a Kerberos value: code 12", "LIBNAME=b HADOOPKERBEROS=NO HADOOPKEYTAB=k;",
       {"Error Lib B: HADOOPKERBEROS=no not compatible with Kerberos options\n"}},
      {"HADOOPKERBEROS=YES with a Kerberos value", "LIBNAME=d HADOOPKERBEROS=YES HADOOPREALM=R PATHNAME=/x;",
       {"ok D", "eof"}},
      {"Hadoop not allowed: code 7", "LIBNAME=a HADOOP=YES PATHNAME=/x;",
       {"Error Lib A: HADOOP=YES libname not allowed on this platform\n"}, 0},
      {"Hadoop checks still run on a statement cut by the end of the file", "LIBNAME=a HADOOPJAR=j",
       {"Error Lib A: HADOOP=YES libname not allowed on this platform\n"}, 0},
      {"DYNLOCK on Hadoop: code 6", "LIBNAME=a HADOOP=YES DYNLOCK=YES;",
       {"Error Lib A: DYNLOCK=YES, BACKUP=YES not allowed for HADOOP=YES libname\n"}},
      {"BACKUP on Hadoop: code 6", "LIBNAME=b BACKUP=yes HADOOPCFG=c;",
       {"Error Lib B: DYNLOCK=YES, BACKUP=YES not allowed for HADOOP=YES libname\n"}},
      {"FORMATS without FMTDOMAIN: code 8", "LIBNAME=formats HADOOP=YES PATHNAME=/x;",
       {"Error Lib FORMATS: Format domain cannot be Hadoop domain\n"}},
      {"a statement cut short by the end of the file", "LIBNAME=a PATHNAME=@D@/d1", {"eof"}},
      {"comments", "# first line\nLIBNAME=a #rest of line\n/* a block\nover lines */PATHNAME=@D@/d1;"
                   "LIBNAME=c/d PATHNAME=@D@/d1;",
       {"ok A", "ok C/D", "eof"}},
      {"a # inside a value is part of it", "LIBNAME=b PATHNAME=@D@/d1#b;",
       {"Error Path Not Found: Lib=B token=PATHNAME path=@D@/d1#b\n"}},
      {"a # after two blanks is part of a token", "LIBNAME=a  #x PATHNAME=@D@/d1;", {"Error Lib=A: bad token #x\n"}},
      {"line numbers count newlines in comments and quotes",
       "/* one\ntwo */ NODENAME='a\nb' \n# c\nLIBNAME=a OWNER=toolongowner;",
       {"Error Token value too Long for libname at line 2: token=OWNER\n"}},
      {"a comment never closed ends the file", "LIBNAME=a PATHNAME=@D@/d1; /* open", {"ok A", "eof"}},
      {"an empty file", "  \n# nothing\n/* here */\n", {"eof"}},
      {"duplicate libname", "LIBNAME=a PATHNAME=@D@/d1; LIBNAME=A PATHNAME=@D@/d2;",
       {"ok A", "Error Lib=A declared more than once\n"}},
      {"GRID=YES without GRIDLIB", "LIBNAME=g0 GRID=YES PATHNAME=@D@/d1;",
       {"Error Lib=G0: grid=yes and no gridlib option\n"}},
      {"GRIDLIB naming a later statement",
       "LIBNAME=g1 GRID=YES GRIDLIB=later PATHNAME=@D@/d1; LIBNAME=later PATHNAME=@D@/d2;",
       {"Error Lib=G1: gridlib=LATER not previously declared\n"}},
      {"a target taken twice",
       "LIBNAME=t PATHNAME=@D@/d1; LIBNAME=g2 GRID=YES GRIDLIB=t PATHNAME=@D@/d1;"
       "LIBNAME=g3 GRID=YES GRIDLIB=t PATHNAME=@D@/d1;",
       {"ok T", "ok G2", "Error Lib=G3: gridlib=T lib is already a gridlib= Lib"}},
      {"a grid target that is itself GRID=YES",
       "LIBNAME=t PATHNAME=@D@/d1; LIBNAME=g2 GRID=YES GRIDLIB=t PATHNAME=@D@/d1;"
       "LIBNAME=g4 GRID=YES GRIDLIB=g2 PATHNAME=@D@/d1;",
       {"ok T", "ok G2", "Error Lib=G4: grid=yes and gridlib=G2 lib is a grid=yes lib"}},
      {"GRIDLIB without GRID=YES", "LIBNAME=a GRIDLIB=x PATHNAME=@D@/d1;",
       {"Error Lib=A: grid=no cannot have gridlib= option\n"}},
      {"OPTIONS and ROPTIONS path lists",
       "LIBNAME=a PATHNAME=@D@/d1 OPTIONS=\"datapath = ( '@D@/d1' '@D@/d2' ) INDEXPATH=('@D@/d2')\" "
       "ROPTIONS=\"metapath=('@D@/d1')\";",
       {"ok A", "eof"}},
      {"a blank inside a path: code 1", "LIBNAME=a PATHNAME=@D@/d1 OPTIONS=\"datapath=('C:\\d 1')\";",
       {"Parse Error Lib=A: token=OPTIONS\n"}},
      {"an empty path list: code 1", "LIBNAME=b PATHNAME=@D@/d1 OPTIONS='datapath=()';",
       {"Parse Error Lib=B: token=OPTIONS\n"}},
      {"an OPTIONS path not found: code 2", "LIBNAME=c PATHNAME=@D@/d1 OPTIONS=\"datapath=('@D@/none')\";",
       {"Error Path Not Found: Lib=C token=OPTIONS path=@D@/none\n"}},
      {"a ROPTIONS path not a directory: code 3", "LIBNAME=d PATHNAME=@D@/d1 ROPTIONS=\"metapath=('@D@/f')\";",
       {"Error Path Not a Directory: Lib=D token=ROPTIONS path=@D@/f\n"}},
      {"an unknown path keyword", "LIBNAME=e PATHNAME=@D@/d1 OPTIONS=\"libpath=('@D@/d1')\";",
       {"Parse Error Lib=E: token=OPTIONS\n"}},
      {"a blank OPTIONS value holds no path", "LIBNAME=g PATHNAME=@D@/d1 ROPTIONS='   ';",
       {"Parse Error Lib=G: token=ROPTIONS\n"}},
      {"quoted values keep blanks, commas and equals signs", "LIBNAME=\"lo w\" NODENAME='n, x=1' PATHNAME=@D@/d1;",
       {"ok LO W", "eof"}},
      {"a semicolon inside quotes ends the token and the statement", "LIBNAME='a;b' PATHNAME=@D@/d1;",
       {"Error Lib=A has no pathname= component\n"}},
      {"the end of the file where a value belongs fails silently", "LIBNAME=a PATHNAME=", {"(no message)"}},
  };
}

TEST(ParseLibname, StatementTable) {
  for (const Case &c : cases()) {
    SCOPED_TRACE(c.name);
    // A Pass per case starts with an empty list; otherwise the many cases that use "a" would be
    // refused as duplicates.
    Pass p;
    p.run(c.text, c.hadoop_ok);
    std::vector<std::string> want;
    for (const std::string &e : c.expect) want.push_back(subst(e));
    // The whole sequence is compared, so a missing "eof" or an extra message fails as well.
    EXPECT_EQ(p.results, want);
  }
}

TEST(ParseLibname, FieldsOfAcceptedRecords) {
  Pass p;
  p.run("LIBNAME=a GROUP=grp NODENAME='Node.One' OWNER=me PATHNAME=' @D@/d1 ' OPTIONS=\"datapath=('@D@/d1')\" "
        "BACKUP=yes LIBACLINHERIT=YES LOCKING=Yes PUBLIC=yes DYNLOCK=no;\n"
        "LIBNAME=h HADOOPCFG=/etc/h HADOOPJAR=/j HADOOP=NO PATHNAME=/nowhere;\n"
        "LIBNAME=k HADOOPUSER=svc HADOOPREALM=EXAMPLE.COM HADOOPKEYTAB=/k.tab PATHNAME=/nowhere;\n"
        "LIBNAME=y HADOOP=YES PATHNAME=/nowhere;\n"
        "LIBNAME=g GRID=YES GRIDLIB=a PATHNAME=@D@/d2;\n");
  // Fatal, because the lines below use the found records without testing for null.
  ASSERT_EQ(p.results, (std::vector<std::string>{"ok A", "ok H", "ok K", "ok Y", "ok G", "eof"}));
  const hps_libname_t *a = p.find("A");
  EXPECT_STREQ(a->group, "GRP");
  EXPECT_STREQ(a->nodename, "Node.One");
  // The owner field is eight bytes padded with blanks and has no terminator, so its length must be
  // given.
  EXPECT_EQ(std::string(a->owner, 8), "me      ");
  // The record keeps the quoted value with its outer blanks, although the directory check ignores
  // them.
  EXPECT_EQ(std::string(a->pathname, a->pathname_len), subst(" @D@/d1 "));
  EXPECT_EQ(std::string(a->options), subst("datapath=('@D@/d1')"));
  // The four options were given as "yes", "YES", "Yes" and "yes"; the sum of 4 shows that the case
  // of the value does not matter.
  EXPECT_EQ(a->backup + a->aclinherit + a->locking + a->is_public, 4);
  EXPECT_EQ(a->dynlock, 0);
  EXPECT_EQ(a->hadoop, 0);
  EXPECT_EQ(a->kerberos, 0);
  // Set on A while the later statement G was being read: accepting a grid library changes the
  // record it refers to.
  EXPECT_EQ(a->is_gridtarget, 1);
  const hps_libname_t *h = p.find("H");
  // The statement ends with HADOOP=NO, yet a Hadoop value such as HADOOPCFG is enough to make it a
  // Hadoop domain.
  EXPECT_EQ(h->hadoop, 1);
  // The field has three states: 0 on A, which is no Hadoop domain, -1 on H, which is one but names
  // no Kerberos option, and 1 on K, which gives Kerberos values.
  EXPECT_EQ(h->kerberos, -1);
  EXPECT_EQ(std::string(h->hadoopcfg, h->hadoopcfg_len), "/etc/h");
  EXPECT_EQ(std::string(h->hadoopjar, h->hadoopjar_len), "/j");
  const hps_libname_t *k = p.find("K");
  EXPECT_EQ(k->kerberos, 1);
  // K has no HADOOP= at all; its Kerberos values alone turn it into a Hadoop domain.
  EXPECT_EQ(k->hadoop, 1);
  EXPECT_EQ(std::string(k->hadoopuser), "svc");
  EXPECT_EQ(std::string(k->hadooprealm), "EXAMPLE.COM");
  EXPECT_EQ(std::string(k->hadoopkeytab), "/k.tab");
  const hps_libname_t *g = p.find("G");
  // A pointer to the listed record itself and not a copy, so A must not be freed while G is in
  // use.
  EXPECT_EQ(g->gridtarget, a);
  EXPECT_EQ(g->grid, 1);
  EXPECT_STREQ(g->gridlib, "A");
  // An OWNER that is never given stays eight zero bytes.
  EXPECT_EQ(std::string(g->owner, 8), std::string(8, '\0'));
  // Newest first.
  EXPECT_EQ(p.list, g);
}

TEST(ParseLibname, HostNamesAndHostSubstitution) {
  const std::string host = shorthost();
  // The path of the first statement turns into this directory once the host name is put in, so its
  // path check can succeed.
  std::filesystem::create_directories(scratch() + "/" + host);
  Pass p;
  // A statement whose HOSTNAMES lacks this host is accepted without a path check, as THEIRS shows.
  // TWICE names this host first and another one later, and the later list wins. The second MINE is
  // meant for another host, so it is not refused as a duplicate. BAD names this host, so its
  // missing path is reported.
  p.run("LIBNAME=mine HOSTNAMES=\"'other' '" + host + "'\" PATHNAME=@D@/@HOSTNAME@;\n"
        "LIBNAME=theirs HOSTNAMES=\"'other' 'another.example'\" PATHNAME=/no/such/path;\n"
        "LIBNAME=twice HOSTNAMES=\"'" + host + "'\" HOSTNAMES=\"'other'\" PATHNAME=/no/such;\n"
        "LIBNAME=mine HOSTNAMES='other' PATHNAME=/no/such;\n"
        "LIBNAME=bad HOSTNAMES=\"'" + host + "'\" PATHNAME=/no/such;\n");
  EXPECT_EQ(p.results, (std::vector<std::string>{"ok MINE", "ok THEIRS", "ok TWICE", "ok MINE",
                                                 "Error Path Not Found: Lib=BAD token=PATHNAME path=/no/such\n"}));
  // The list runs MINE, TWICE, THEIRS, MINE from the newest. Three steps reach the first
  // statement, whereas find would return the last one.
  const hps_libname_t *m = p.list->next->next->next;
  EXPECT_EQ(std::string(m->pathname), scratch() + "/" + host);
  EXPECT_EQ(m->not_this_host, 0);
  EXPECT_EQ(p.find("THEIRS")->not_this_host, 1);
  EXPECT_EQ(p.find("TWICE")->not_this_host, 1);
}

// Letter case is ignored and an entry must stand in quotes. If just one side has a domain, the
// short names decide; if both have one, the full names must agree, so 'BETA.OTHER' does not match
// beta.example.com.
TEST(ParseLibname, HostNameForms) {
  struct H {
    const char *value, *host;
    int found;
  } table[] = {
      {"'ALPHA' 'BETA'", "beta", 1},
      {"'ALPHA' 'BETA.EXAMPLE.COM'", "beta", 1},       // undotted host, qualified entry
      {"'ALPHA' 'BETA'", "beta.example.com", 1},        // dotted host, short entry
      {"'BETA.EXAMPLE.COM'", "beta.example.com", 1},
      {"'BETAX'", "beta", 0},
      {"'XBETA'", "beta", 0},
      {"BETA", "beta", 0},                               // not in quotes
      {"'BETA.OTHER'", "beta.example.com", 0},
  };
  for (const H &h : table) EXPECT_EQ(hpslibhost(h.value, h.host), h.found) << h.value << " / " << h.host;
}

TEST(ParseLibname, FormatDomainOption) {
  auto *t = static_cast<hs_opttab_t *>(std::calloc(1, optblksz()));
  // The zeroed block is first laid out and then given its defaults; both must happen before
  // hsoptput can store an option.
  optlayout(t);
  optdefi(t);
  ASSERT_EQ(hsoptput(t, "FMTDOMAIN", "hdom", 4), 0);
  hps_gcb_t gcb;
  gcb.low = t;
  Pass p;
  // With FMTDOMAIN=hdom the name FORMATS loses its special role and may be a Hadoop domain, while
  // the named domain may not. "Hdom" is caught too, so case is ignored.
  p.run("LIBNAME=formats HADOOP=YES PATHNAME=/x; LIBNAME=Hdom HADOOP=YES PATHNAME=/x;", 1, &gcb);
  EXPECT_EQ(p.results, (std::vector<std::string>{"ok FORMATS",
                                                 "Error Lib HDOM: FMTDOMAIN= domain cannot be Hadoop domain\n"}));
  // Naming FORMATS explicitly brings back the message that is also given when the option is
  // missing.
  ASSERT_EQ(hsoptput(t, "FMTDOMAIN", "formats", 7), 0);
  // A second Pass is needed because p's list already holds FORMATS, which would now be refused as
  // a duplicate.
  Pass q;
  q.run("LIBNAME=hdom HADOOP=YES PATHNAME=/x; LIBNAME=formats HADOOP=YES PATHNAME=/x;", 1, &gcb);
  EXPECT_EQ(q.results, (std::vector<std::string>{"ok HDOM",
                                                 "Error Lib FORMATS: Format domain cannot be Hadoop domain\n"}));
  std::free(t);
}

TEST(ParseLibname, TokenReader) {
  // Tokens longer than the first buffer grow it; quoted tokens may be empty; the end of the file.
  std::string big(1000, 'p');
  std::string path = scratch() + "/tokens.txt";
  std::ofstream(path, std::ios::trunc) << "  ,\n" << big << "=''\n\"a b\" ; x;";
  FILE *f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  // The capacity of 200 is less than the token of 1000 characters, so the reader must enlarge the
  // buffer. It takes buf and cap by address and updates both.
  int32_t cap = 200, len = 0;
  char *buf = static_cast<char *>(hsmalloc(800));
  hps_libline = 1;
  // Like the line counter, the end-of-statement flag is a global that outlasts a call, so both get
  // a known start value.
  hps_libeos = 0;
  struct T {
    int rc;
    std::string text;
    // The quoted empty value gives 1 and not 0. The lone semicolon gives an empty token with the
    // flag set, and "x" directly before a semicolon gives its text and the flag in one call. After
    // that, -1 reports the end of the file.
    int eos, line;
  } want[] = {{0, big, 0, 2}, {1, "", 0, 2}, {0, "a b", 0, 3}, {0, "", 1, 3}, {0, "x", 1, 3}, {-1, "", 1, 3}};
  for (const T &w : want) {
    int rc = hpslibrd(f, &buf, &cap, &len);
    EXPECT_EQ(rc, w.rc);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), w.text);
    EXPECT_EQ(hps_libeos, w.eos);
    EXPECT_EQ(hps_libline, w.line);
    // At least one byte stays free behind the token for a terminator.
    EXPECT_LT(len, cap);
  }
  EXPECT_GE(cap, 1001);
  // Frees the current buffer, which need not be the one allocated above.
  hsfree(buf);
  std::fclose(f);
}

TEST(ParseLibname, UnclosedCommentWarnsAndUnreadableFileEnds) {
  Pass p;
  // The warning goes to stdout and not to the message buffer, so it has to be captured here; the
  // results show nothing but "eof".
  testing::internal::CaptureStdout();
  p.run("LIBNAME=a /* never closed\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("WARNING: End of file encountered in a comment block\n"), std::string::npos);
  EXPECT_EQ(p.results, (std::vector<std::string>{"eof"}));
  // A file that cannot be read (a directory) gives the end of the file and no record.
  FILE *f = std::fopen(scratch().c_str(), "r");
  // On Linux a directory can be opened for reading and the first read fails, which is the error
  // this part needs.
  ASSERT_NE(f, nullptr);
  hps_libname_t rec;
  EXPECT_EQ(Parse_Libname(f, &rec, nullptr, nullptr, 1, nullptr), -1);
  // No path was stored, so the record on the stack holds nothing that would have to be released.
  EXPECT_EQ(rec.pathname, nullptr);
  std::fclose(f);
}

// Both checks use the same codes: 0 for good, 1 for a value that is empty or malformed, 2 for a
// path not found and 3 for one that is no directory.
TEST(ParseLibname, PathChecks) {
  struct P {
    std::string value;
    int rc;
    // The path as it was checked, without the blanks and tabs around it. It is filled in on codes
    // 2 and 3 as well, where a message needs it.
    std::string work;
  } table[] = {
      {"  @D@/d1\t", 0, "@D@/d1"}, {"   ", 1, ""}, {"", 1, ""}, {"@D@/none", 2, "@D@/none"}, {"@D@/f ", 3, "@D@/f"},
  };
  for (const P &t : table) {
    std::string v = subst(t.value);
    // The trimmed path is never longer than the value, so the value's length plus a terminator is
    // enough.
    std::vector<char> work(v.size() + 1);
    EXPECT_EQ(hpslibpath(v.c_str(), static_cast<int32_t>(v.size()), work.data()), t.rc) << v;
    EXPECT_EQ(std::string(work.data()), subst(t.work)) << v;
  }
  struct O {
    std::string value;
    int rc;
  } opts[] = {
      {"datapath=('@D@/d1')", 0},
      {" DataPath = ( '@D@/d1'  \"@D@/d2\" )  workpath=(\"@D@/d1\") ", 0},
      {"metapath=('@D@/d1') indexpath=( '@D@/d2')", 0},
      {"datapath=('@D@/d1'", 1},
      {"datapath=('@D@/d1)", 1},
      {"datapath=('')", 1},
      {"datapath=('@D@/d1'),indexpath=('@D@/d1')", 1},
      {"datapath=('@D@/d1','@D@/d2')", 1},
      {"datapath ('@D@/d1')", 1},
      {"datapath=(@D@/d1)", 1},
      {"", 1},
      {"datapath=('@D@/d1') indexpath=()", 1},
      {"datapath=('@D@/d1' '@D@/none')", 2},
      {"indexpath=('@D@/f')", 3},
  };
  // Keywords ignore case and may have blanks around them, but lists and the paths in them are
  // separated by blanks and never by commas. A bad path behind a good one is still found: d1
  // followed by none gives 2.
  for (const O &o : opts) {
    std::string v = subst(o.value);
    std::vector<char> work(v.size() + 1);
    EXPECT_EQ(hpslibpathopt(v.c_str(), work.data()), o.rc) << v;
  }
}

TEST(ParseLibname, MemoryMessage) {
  hpsmsgbuf_t mb;
  ASSERT_EQ(hpsmsgbufinit(&mb, 1), 0);
  // The tag and the line number are the caller's and appear unchanged in the text.
  hpsnomem(&mb, "OPTIONS.OPT", 42);
  // The text is taken by its used length, so the check does not depend on a terminator in the
  // buffer.
  EXPECT_EQ(std::string(mb.area, static_cast<size_t>(mb.used)), "Error: Unable to allocate memory: Tag=OPTIONS.OPT Line=42\n");
  hpsmsgbuffree(&mb);
}

}  // namespace
