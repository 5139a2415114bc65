// Integrity constraints through a real data server child over TCP: a clause stored on an open table lists as
// its WHERE text, deletes and then lists as nothing stored; arming the store once or twice before the clause
// stores the clause; stores without CONTROL or of bytes that are no stored WHERE tree are refused and store
// nothing; and the clause check refuses options off its list, answers a clause that does not parse with 1514
// and the engine's message, refuses one that makes anything but one plain query of the member, and names the
// libraries of its private sessions C0000001, C0000002, ... on one connection.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acstore.h"
#include "hpaccess.h"
#include "hpaddcon.h"
#include "hpchild.h"
#include "hptrtest.h"
#include "hpvfycon.h"
#include "hpsock.h"
#include "hpwire.h"
#include "whpktext.h"

namespace {

using hpchild::Served;
using hpdom::Body;
using hpdom::Reply;

constexpr uint32_t kUpdate = 0x4;

int32_t wire(uint32_t status) { return hpwirestat(static_cast<hs_rc_t>(status)); }

std::string text_of(const std::vector<uint8_t> &b) {
  const wh_stored_t s{b.data(), b.size()};
  char *t = nullptr;
  EXPECT_EQ(whpktext(&s, &t), 0);
  std::string r = t != nullptr ? t : "";
  hsfree(t);
  return r;
}

struct Server : Served {
  explicit Server(const char *what, const std::function<void(const std::string &)> &prepare)
      : Served(what, -1, {}, prepare) {}
  // Opens a table of three columns and two indexes for update; its ID.
  int32_t open_t(const std::string &name) {
    hpoe::Open o;
    o.dom = dom;
    o.name = name;
    o.flags = kUpdate;
    call(YOEOPN, o.body());
    const Reply r = reply();
    EXPECT_EQ(r.kind(), 136) << std::hex << r.status() << " " << c.out();
    if (r.kind() != 136) return 0;
    const char ack = 0;
    hptest::writeall(c.clnt, &ack, 1);
    const size_t g = 24 + r.be(20);
    for (uint32_t i = 0; i < r.be(g + 28); ++i) EXPECT_EQ(reply().kind(), 7);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(reply().kind(), 37) << "index record";
    return static_cast<int32_t>(r.be(g));
  }
  void close_t(int32_t id) {
    call(YOECLS, hpoe::closebody(id));
    EXPECT_EQ(reply().kind(), 8) << c.out();
  }
  Reply vfytxt(int32_t id, const std::string &bytes) {
    call(YVFYTXT, Body().i32(static_cast<uint32_t>(id)).text(bytes).b);
    return reply();
  }
  Reply addcon(int32_t id, const std::string &name) {
    call(YADDCON, Body().i32(static_cast<uint32_t>(id)).fixed(name, 32).b);
    return reply();
  }
  Reply bymember(int method, const std::string &name) {
    call(method, Body().i32(static_cast<uint32_t>(dom)).fixed(name, 32).b);
    return reply();
  }
  Reply vfycon(int32_t id, const std::string &options, const std::string &clause) {
    call(YVFYCON, Body().i32(static_cast<uint32_t>(id)).text(options).text(clause).b);
    return reply();
  }
};

std::string bytes(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

// A kind-119 listing: the member name, the text, the message.
struct Listing {
  std::string name, text, message;
};
Listing listing(const Reply &r) {
  Listing l;
  if (r.raw.size() < 60) return l;
  l.name = r.raw.substr(20, 32);
  const uint32_t t = r.be(52);
  l.text = r.raw.substr(56, t);
  const uint32_t m = r.be(56 + t);
  l.message = r.raw.substr(60 + t, m);
  EXPECT_EQ(static_cast<size_t>(r.length()), 60 + t + m);
  return l;
}

TEST(Hpaddcon, StoredClauseListsAsItsWhereTextAndDeletes) {
  Server s("addcon", [](const std::string &d) {
    datest::init();
    hptr::mktable(d, "T", 5, false);
  });
  const std::vector<uint8_t> five = hptr::clause(5), seven = hptr::clause(7);
  int32_t id = s.open_t("T");
  ASSERT_NE(id, 0);
  Reply r = s.vfytxt(id, bytes(five));
  EXPECT_EQ(r.kind(), 146) << std::hex << r.status() << " " << s.c.out();
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(s.c.out().find("BUGCHECK"), std::string::npos) << "the store writes no audit record: " << s.c.out();
  s.close_t(id);

  r = s.bymember(YLSTCON, "T");
  ASSERT_EQ(r.kind(), 119) << std::hex << r.status() << " " << s.c.out();
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.severity(), 0);
  Listing l = listing(r);
  EXPECT_EQ(l.name, "T" + std::string(31, ' '));
  EXPECT_EQ(l.text, text_of(five));
  EXPECT_NE(l.text.find('5'), std::string::npos) << l.text;
  EXPECT_EQ(l.message, "");

  r = s.bymember(YDELCON, "T");
  EXPECT_EQ(r.kind(), 118);
  EXPECT_EQ(r.status(), 0);
  EXPECT_EQ(r.length(), 24);
  EXPECT_EQ(r.be(20), 0u);
  r = s.bymember(YDELCON, "T");
  EXPECT_EQ(r.kind(), 118);
  EXPECT_EQ(r.status(), wire(0x20000260)) << "nothing left to delete";
  EXPECT_EQ(r.severity(), 0);
  EXPECT_GT(r.be(20), 1u);
  r = s.bymember(YLSTCON, "t");
  ASSERT_EQ(r.kind(), 119);
  EXPECT_EQ(r.status(), wire(0x20000261));
  EXPECT_EQ(r.severity(), 0);
  l = listing(r);
  EXPECT_EQ(l.text, "");
  ASSERT_FALSE(l.message.empty());
  EXPECT_EQ(l.message.back(), '\0');

  // Arming the store, once or twice, then storing: the clause is stored, not an empty one.
  id = s.open_t("T");
  ASSERT_NE(id, 0);
  for (int i = 0; i < 2; ++i) {
    r = s.addcon(id, "T");
    EXPECT_EQ(r.kind(), 117) << std::hex << r.status() << " " << s.c.out();
    EXPECT_EQ(r.length(), 24);
  }
  r = s.vfytxt(id, bytes(seven));
  EXPECT_EQ(r.kind(), 146) << std::hex << r.status() << " " << s.c.out();
  s.close_t(id);
  l = listing(s.bymember(YLSTCON, "T"));
  EXPECT_EQ(l.text, text_of(seven));
  EXPECT_EQ(hptr::held(s.dir, "T").constraint, text_of(seven));
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// T belongs to OWNER, whose ACL gives others READ and WRITE but not CONTROL; V is the user's own.
TEST(Hpaddcon, RefusalsStoreNothing) {
  Server s("addcon_refuse", [](const std::string &d) {
    datest::init();
    hptr::mktable(d, "T", 5, false, "OWNER   ");
    hptr::mktable(d, "V", 5, false);
    hptr::Lib l(d);
    hp_usertok_t owner;
    ASSERT_EQ(hptokmake("OWNER   ", nullptr, &owner), 0);
    acl_handle *acl = nullptr;
    ASSERT_EQ(acopnlib(&acl, l.lib, &owner, 0), 0);
    char k[80];
    acpkres("T", 1, "DATA    ", k);
    EXPECT_EQ(acrsapd(acl, &owner, &owner, 1, k, 0x3, 0), 0);
    EXPECT_EQ(acstop(acl), 0);
  });
  const int32_t t = s.open_t("T"), v = s.open_t("V");
  ASSERT_NE(t, 0);
  ASSERT_NE(v, 0);
  const std::string good = bytes(hptr::clause(5));
  struct Case {
    const char *what;
    int method;
    std::string body;
    uint32_t status;
  } cases[] = {
      {"store without CONTROL", YVFYTXT, Body().i32(static_cast<uint32_t>(t)).text(good).b, 0x800003A7},
      {"arm without CONTROL", YADDCON, Body().i32(static_cast<uint32_t>(t)).fixed("T", 32).b, 0x800003A7},
      {"delete without CONTROL", YDELCON, Body().i32(static_cast<uint32_t>(s.dom)).fixed("T", 32).b, 0x800003A7},
      {"delete without CONTROL, the name in lower case", YDELCON,
       Body().i32(static_cast<uint32_t>(s.dom)).fixed("t", 32).b, 0x800003A7},
      {"bytes that are no stored tree", YVFYTXT, Body().i32(static_cast<uint32_t>(v)).text("a > 5").b, 0x800003B3},
      {"a stored tree cut short", YVFYTXT, Body().i32(static_cast<uint32_t>(v)).text(good.substr(0, good.size() / 2)).b,
       0x800003B3},
      {"no text", YVFYTXT, Body().i32(static_cast<uint32_t>(v)).text("").b, 0x800003B3},
      {"a text longer than the body", YVFYTXT, Body().i32(static_cast<uint32_t>(v)).i32(400).b + good, 0x80000344},
      {"arming another table than the one named", YADDCON, Body().i32(static_cast<uint32_t>(v)).fixed("T", 32).b,
       0x80000220},
      {"unknown table", YVFYTXT, Body().i32(999).text(good).b, 0x8000032C},
      {"listing a missing member", YLSTCON, Body().i32(static_cast<uint32_t>(s.dom)).fixed("NOPE", 32).b, 784},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    s.call(c.method, c.body);
    const Reply r = s.reply();
    EXPECT_EQ(r.kind(), 16);
    EXPECT_EQ(r.status(), wire(c.status)) << std::hex << r.status() << " " << s.c.out();
  }
  s.close_t(t);
  s.close_t(v);
  for (const char *m : {"T", "V"}) {
    const Reply r = s.bymember(YLSTCON, m);
    EXPECT_EQ(r.kind(), 119) << m;
    EXPECT_EQ(r.status(), wire(0x20000261)) << m << ": nothing was stored";
  }
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

// The clause check: options only from its list, as NAME=VALUE (status 0 in the table: the options pass, and
// the request goes on to the library assign of the private session).
TEST(Hpaddcon, ClauseCheckTakesOnlyListedOptions) {
  Server s("vfycon", [](const std::string &d) {
    datest::init();
    hptr::mktable(d, "T", 5, false);
  });
  const int32_t id = s.open_t("T");
  ASSERT_NE(id, 0);
  struct Case {
    const char *options;
    size_t len;  // 0: the text's own length
    uint32_t status;
  } cases[] = {
      {"", 0, 0},
      {"BYSORT=YES", 0, 0},
      {"truncwarn=no  wheresize=4000", 0, 0},
      {"TEMPDIR='/etc'", 0, 0x80000220},
      {"DEBUG=CORE", 0, 0x80000220},
      {"METAPATH=('/etc')", 0, 0x80000220},
      {"DELREC=YES", 0, 0x80000220},
      {"host='127.0.0.1' serv='1' dbq='D' user='u' passwd='p'", 0, 0},
      {"USER=ROOT ACLSPECIAL=YES", 0, 0},
      {"BYSORT=YES LOCALE=en_US", 0, 0x80000220},
      {"BYSORT=YES; SERVER=X", 0, 0x80000220},
      {"BYSORT='YES'", 0, 0x80000220},
      {"BYSORT", 0, 0x80000220},
      {"BYSORT=YES\0USER=ROOT", 20, 0x80000220},
  };
  for (const Case &c : cases) {
    const std::string o(c.options, c.len != 0 ? c.len : std::strlen(c.options));
    SCOPED_TRACE(o);
    const Reply r = s.vfycon(id, o, "where a > 0");
    EXPECT_EQ(r.kind(), 16);
    if (c.status != 0) EXPECT_EQ(r.status(), wire(c.status)) << std::hex << r.status();
    else EXPECT_NE(r.status(), wire(0x80000220)) << std::hex << r.status();
    EXPECT_NE(r.status(), wire(0x8000022E)) << std::hex << r.status();
  }
  s.call(YVFYCON, Body().i32(static_cast<uint32_t>(id)).i32(0).i32(50).b + "where");
  EXPECT_EQ(s.reply().status(), wire(0x80000344)) << "a clause longer than the body";
  EXPECT_EQ(s.vfycon(id + 50, "", "where a > 0").status(), wire(0x8000032C));
  s.close_t(id);
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

}  // namespace

namespace {

// The error text (E bytes after the header's length word) of a kind-145 reply.
std::string errtext(const Reply &r) {
  if (r.raw.size() < 24) return "";
  const uint32_t e = r.be(20);
  return e > 0 && r.raw.size() >= 24 + e ? r.raw.substr(24, e - 1) : "";
}

// The clause is prepared in a private session: a syntax error answers 1514 with the engine's message, a clause
// that makes the statement anything but one plain query of the member with one WHERE expression 0x800003b4.
TEST(Hpaddcon, ClauseCheckPreparesTheClause) {
  std::string got;
  // The error text of a failed prepare: after the prefix, or from the clause on in an echoed statement, cut
  // before a further marker and the non-printable characters in front of it.
  struct Text {
    std::string log, want;
    bool found;
  } texts[] = {
      {std::string("note\0VORN_ERROR: Syntax error near x.\0", 37), "Syntax error near x.", true},
      {"VORN_ERROR: Parse Failure: select * from  T where a > > 0 ;\t VORN_ERROR: more", "where a > > 0 ;", true},
      {"The error occurred in a select expression.\nselect * from  T where a > #> 0 ;\n",
       "The error occurred in a select expression.\nwhere a > #> 0 ;", true},
      {"", "", false},
  };
  for (const Text &c : texts) {
    got.clear();
    EXPECT_EQ(hpvfyerrtext(c.log.data(), static_cast<int32_t>(c.log.size()), "T", 1, &got), c.found) << c.log;
    EXPECT_EQ(got, c.want) << c.log;
  }

  Server s("vfyprep", [](const std::string &d) {
    datest::init();
    hptr::mktable(d, "T", 5, false);
  });
  const int32_t id = s.open_t("T");
  ASSERT_NE(id, 0);
  Reply r = s.vfycon(id, "", "where a > > 0");
  EXPECT_EQ(r.kind(), 145) << std::hex << r.status() << " " << s.c.out();
  EXPECT_EQ(r.status(), 1514);
  EXPECT_EQ(r.severity(), 2);
  EXPECT_EQ(r.length(), static_cast<int32_t>(r.raw.size()));
  // The engine's message, the echoed statement shown from the clause on; no stored tree.
  const std::string e = errtext(r);
  EXPECT_NE(e.find("where a > #> 0 ;"), std::string::npos) << e;
  EXPECT_EQ(e.find("select * from"), std::string::npos) << e;
  EXPECT_EQ(r.be(24 + r.be(20)), 0u);
  struct Case {
    const char *clause;
  } refused[] = {
      {"where a > 0 ; drop table t"},
      {"where a > 0;"},
      {"where a in (select b from t)"},
      {"where exists (select * from t)"},
      {", t u where a > 0"},
      {"where a > 0 group by a"},
      {""},
  };
  for (const Case &c : refused) {
    r = s.vfycon(id, "", c.clause);
    EXPECT_EQ(r.status(), wire(0x800003B4)) << c.clause << " " << std::hex << r.status() << " " << errtext(r);
  }
  // A clause that passes goes on to its private session's library, named from the connection's counter. The
  // library is the domain the options name, found at a name server; these options name none, so the assign
  // fails at once and its status is the answer (no supervisor serves this child in any case).
  for (int i = 0; i < 2; i++) {
    r = s.vfycon(id, "", "where a > 0");
    EXPECT_EQ(r.kind(), 16);
    EXPECT_LT(r.status(), 0);
  }
  s.close_t(id);
  const std::string out = s.c.waitout("library C0000002 ");
  const size_t one = out.find("library C0000001 "), two = out.find("library C0000002 ");
  EXPECT_NE(one, std::string::npos) << out;
  EXPECT_NE(two, std::string::npos) << out;
  EXPECT_LT(one, two);
  // The option string the private library is assigned with parses whole: the library's paths are kept
  // quoted, and handed on unquoted.
  EXPECT_EQ(out.find("Reason=The library option is not known."), std::string::npos) << out;
  EXPECT_EQ(s.leave(), 0) << s.c.out();
}

}  // namespace
