// File references over the access-method table: the method chosen for a device word (with and without a
// device alias table), a reference assigned to a real scratch file, reassigned (its old assignment cleared
// first), cleared (also one the file layer holds without a binding), a method of the test's own that serves
// a device word of its name and leaves the list with its last reference, and names checked for a file kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "hsglobal.h"
#include "optlex.h"
#include "sqlfile.h"
#include "vvgcb.h"

namespace {

int g_assigns = 0, g_clears = 0;
hs_rc_t t_assign(const char *, const char *, const char *, int32_t, vx_opts_t *) {
  ++g_assigns;
  return 0;
}
hs_rc_t t_clear(const char *) {
  ++g_clears;
  return 0;
}

class SqlFile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hsgblinit(), 0);
    ASSERT_EQ(vvinit(), 0);
    t_ = static_cast<xx_table_t *>(vvgvlcb(8));
    ASSERT_NE(t_, nullptr);
    dir_ = "/tmp/g120sqlfile." + std::to_string(getpid());
    ASSERT_EQ(system(("mkdir -p " + dir_).c_str()), 0);
    for (const char *f : {"/a.txt", "/b.txt"}) std::ofstream(dir_ + f) << "line\n";
  }
  void TearDown() override {
    (void)sqlfilclr("MYREF");
    (void)system(("rm -rf " + dir_).c_str());
  }
  std::string path(const char *f) const { return dir_ + f; }
  xx_table_t *t_ = nullptr;
  std::string dir_;
};

TEST_F(SqlFile, DeviceWordsChooseTheMethod) {
  char method[8];
  xx_amec_t *m = nullptr;
  char disk[9] = "DISK    ";
  ASSERT_EQ(sqlfildev("R", disk, 0, 0, method, &m), 0);
  EXPECT_EQ(m, t_->defmethod);
  EXPECT_EQ(std::string(method, 8), "ZORXBAM ");
  ASSERT_EQ(sqlfildflt("R", method, &m), 0);
  EXPECT_EQ(m, t_->defmethod);
  char other[9] = "NOSUCHAM";
  EXPECT_EQ(sqlfildev("R", other, 0, 0, method, &m), SQF_RC_BADDEV);
  EXPECT_EQ(m, nullptr);
}

TEST_F(SqlFile, ReassigningClearsTheOldAssignment) {
  const std::string a = path("/a.txt"), b = path("/b.txt");
  ASSERT_EQ(sqlfilasgn("myref", nullptr, a.c_str(), -1, nullptr), 0);
  sqf_link_t *k = sqlfillink("MYREF");
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(std::string(k->tag, 4), "AMLO");
  EXPECT_EQ(k->flags & SQF_ASSIGNED, SQF_ASSIGNED);
  EXPECT_EQ(k->method, t_->defmethod);
  const int32_t use = t_->defmethod->use;
  std::string got;
  ASSERT_EQ(vxgetpath("MYREF", &got), 0);
  EXPECT_NE(got.find("a.txt"), std::string::npos) << got;
  ASSERT_EQ(sqlfilasgn("MYREF", nullptr, b.c_str(), -1, nullptr), 0);
  ASSERT_EQ(vxgetpath("MYREF", &got), 0);
  EXPECT_NE(got.find("b.txt"), std::string::npos) << got;
  EXPECT_EQ(sqlfillink("MYREF"), k);  // the same link, the method counted once
  EXPECT_EQ(t_->defmethod->use, use);
  ASSERT_EQ(sqlfilclr("MyRef"), 0);
  EXPECT_EQ(sqlfillink("MYREF"), nullptr);
  EXPECT_EQ(t_->defmethod->use, use - 1);
  EXPECT_NE(vxgetpath("MYREF", &got), 0);  // cleared through the method
  EXPECT_EQ(sqlfilclr("        "), SQF_RC_BLANK);
  // Nothing left to clear: neither a binding nor the file layer knows the reference.
  EXPECT_EQ(sqlfilclr("MYREF"), VX_NOTE_NOREF);
}

// A reference the file layer holds without a binding of this layer (assigned there directly) is cleared
// through the built-in method; one that nobody holds answers the layer's note.
TEST_F(SqlFile, ClearingAReferenceWithoutBindingAsksTheFileLayer) {
  const std::string a = path("/a.txt");
  ASSERT_EQ(vxassign("LAYREF", "DISK    ", a.c_str(), -1, nullptr), 0);
  EXPECT_EQ(sqlfillink("LAYREF"), nullptr);
  EXPECT_EQ(vxmlookup("layref"), 0);
  EXPECT_EQ(sqlfilclr("layref"), 0);
  EXPECT_EQ(vxmlookup("LAYREF"), VX_NOTE_NOREF);
  std::string got;
  EXPECT_NE(vxgetpath("LAYREF", &got), 0);
  EXPECT_EQ(sqlfilclr("LAYREF"), VX_NOTE_NOREF);
  EXPECT_EQ(sqlfilclr("NOSUCH"), VX_NOTE_NOREF);
  EXPECT_EQ(vxmlookup("        "), VX_RC_BADREF);
  EXPECT_EQ(vxmlookup("muchtoolong"), VX_RC_BADREF);
}

// With a device alias table every device word names a method: one of the list, else its alias; a plain
// device word without an alias is then no longer the built-in method's (0x8001000B).
TEST_F(SqlFile, DeviceAliasTableTranslatesDeviceWords) {
  auto *m = static_cast<xx_amec_t *>(std::calloc(1, sizeof(xx_amec_t)));
  std::memcpy(m->tag, "AMEC", 4);
  std::memcpy(m->name, "TESTAM  ", 8);
  m->ops[0].op = reinterpret_cast<xx_op_t>(t_assign);
  m->ops[1].op = reinterpret_cast<xx_op_t>(t_clear);
  auto *l = reinterpret_cast<xx_link_t *>(m);
  l->next = t_->methods.next;
  l->prev = &t_->methods;
  t_->methods.next->prev = l;
  t_->methods.next = l;
  ASSERT_EQ(t_->aliases, nullptr);
  ASSERT_EQ(xxaliasadd(t_, "TAPE    ", "TESTAM  "), 0);
  ASSERT_EQ(xxaliasadd(t_, "PRINTER ", "ZORXBAM "), 0);
  EXPECT_EQ(xxaliasadd(t_, "        ", "TESTAM  "), VX_RC_HANDLE);
  ASSERT_EQ(xxaliasadd(t_, "TAPE    ", "NOSUCHAM"), 0);  // a word given again takes the new method ...
  ASSERT_EQ(xxaliasadd(t_, "TAPE    ", "TESTAM  "), 0);  // ... in its own entry
  EXPECT_EQ(t_->naliases, 2);
  struct Case {
    const char *device;
    hs_rc_t rc;
    xx_amec_t *entry;
    const char *method;
  } cases[] = {
      {"TAPE    ", 0, m, "TESTAM  "},                   // an alias of a loaded method
      {"TESTAM  ", 0, m, "TESTAM  "},                   // the method's own name
      {"PRINTER ", 0, t_->defmethod, "ZORXBAM "},       // an alias of the built-in method
      {"DISK    ", SQF_RC_BADDEV, nullptr, "DISK    "},  // a plain word without an alias
      {"NOSUCHAM", SQF_RC_BADDEV, nullptr, "NOSUCHAM"},
      {"        ", 0, t_->defmethod, "ZORXBAM "},       // blank: the built-in method
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.device);
    char dev[9];
    std::memcpy(dev, c.device, 9);
    char method[8] = {};
    xx_amec_t *e = reinterpret_cast<xx_amec_t *>(1);
    EXPECT_EQ(sqlfildev("R", dev, 0, 0, method, &e), c.rc);
    EXPECT_EQ(e, c.entry);
    EXPECT_EQ(std::string(method, 8), c.method);
  }
  // A reference assigned through an alias is bound to the aliased method.
  g_assigns = 0;
  const std::string a = path("/a.txt");
  ASSERT_EQ(sqlfilasgn("MYREF", "TAPE    ", a.c_str(), -1, nullptr), 0);
  EXPECT_EQ(g_assigns, 1);
  EXPECT_EQ(sqlfillink("MYREF")->method, m);
  ASSERT_EQ(sqlfilclr("MYREF"), 0);
  // The test method left the list with its reference; the alias table goes too.
  std::free(t_->aliases);
  t_->aliases = nullptr;
  t_->naliases = 0;
}

// Names checked for a file kind: the kind word must be known (or a wildcard kind), a fileref name is
// upper-cased and padded, a member name keeps its case.
TEST_F(SqlFile, NamesAreCheckedForAFileKind) {
  struct Case {
    const char *name;
    const char *kind;
    int32_t length, mode;
    hs_rc_t rc;
    const char *normal;  // the name afterwards (8 characters)
  } cases[] = {
      {"myref", "        ", -1, 0, 0, "MYREF   "},
      {"myref", "DATA    ", -1, 0, 0, "MYREF   "},
      {"myref", "LISTING*", -1, 0, 0, "MYREF   "},
      {"myref", "BOGUSKND", -1, 0, VX_RC_KIND, nullptr},
      {"my!ref", "        ", -1, 0, VX_RC_BADREF, nullptr},
      {"        ", "        ", 8, 0, VX_RC_BADREF, nullptr},
      {"abcdefghij", "        ", 10, 0, VX_RC_BADREF, nullptr},
      {"abcdefgh  ", "        ", 10, 0, 0, "ABCDEFGH"},
      {"data.v1", "DATA    ", -1, 1, 0, "data.v1 "},
      {"../etc", "        ", -1, 1, VX_RC_MEMBER, nullptr},
      {"..", "        ", -1, 1, VX_RC_MEMBER, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    char buf[16] = {};
    std::memcpy(buf, c.name, std::strlen(c.name));
    EXPECT_EQ(sqlfilchk(buf, c.kind, c.length, c.mode), c.rc);
    if (c.normal != nullptr) {
      EXPECT_EQ(std::string(buf, 8), c.normal);
    }
  }
}

TEST_F(SqlFile, LoadedMethodServesItsDeviceWordAndLeavesWithItsLastReference) {
  auto *m = static_cast<xx_amec_t *>(std::calloc(1, sizeof(xx_amec_t)));
  std::memcpy(m->tag, "AMEC", 4);
  std::memcpy(m->name, "TESTAM  ", 8);
  m->ops[0].op = reinterpret_cast<xx_op_t>(t_assign);
  m->ops[1].op = reinterpret_cast<xx_op_t>(t_clear);
  auto *l = reinterpret_cast<xx_link_t *>(m);
  l->next = t_->methods.next;
  l->prev = &t_->methods;
  t_->methods.next->prev = l;
  t_->methods.next = l;
  g_assigns = g_clears = 0;
  const std::string a = path("/a.txt");
  ASSERT_EQ(sqlfilasgn("MYREF", "TESTAM  ", a.c_str(), -1, nullptr), 0);
  EXPECT_EQ(g_assigns, 1);
  EXPECT_EQ(sqlfillink("MYREF")->method, m);
  EXPECT_EQ(m->use, 1);
  // Reassigned to a disk file: the test method clears it, the built-in method takes it, and the test method,
  // used by nothing now, leaves the list (and is freed).
  ASSERT_EQ(sqlfilasgn("MYREF", "DISK    ", a.c_str(), -1, nullptr), 0);
  EXPECT_EQ(g_clears, 1);
  EXPECT_EQ(sqlfillink("MYREF")->method, t_->defmethod);
  for (xx_link_t *x = t_->methods.next; x != &t_->methods; x = x->next)
    EXPECT_NE(std::string(reinterpret_cast<xx_amec_t *>(x)->name, 8), "TESTAM  ");
}

// FILENAME options through the built-in method: a good option fills the record, a bad one loses the record
// and the reference's binding.
TEST_F(SqlFile, FilenameOptionsThroughTheMethod) {
  optlex_t *lex = optlexnew();
  ASSERT_NE(lex, nullptr);
  ASSERT_EQ(optlexset(lex, "LRECL=80;"), 0);
  vx_opts_t *o = nullptr;
  int32_t count = -1;
  ASSERT_EQ(sqlfilopt("MYREF", nullptr, 4, lex, &count, &o), 0);
  EXPECT_GT(count, 0);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->lrecl, 80);
  ASSERT_NE(sqlfillink("MYREF"), nullptr);  // bound to the method that parsed
  EXPECT_EQ(sqlfilfree("MYREF", o), 0);
  EXPECT_EQ(sqlfilfree("MYREF", nullptr), 0);
  ASSERT_EQ(optlexset(lex, "LRECL=abc;"), 0);
  o = nullptr;
  count = -1;
  EXPECT_NE(sqlfilopt("MYREF", nullptr, 4, lex, &count, &o), 0);
  EXPECT_EQ(o, nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sqlfillink("MYREF"), nullptr);
  optlexfree(lex);
}

}  // namespace
