// The distribution map file of a closed distributed table: its exact text, the nested cluster and partition
// blocks, names that hold XML special characters, a symbolic link in the file's place, and counts wider than
// five digits. The files are written in a scratch working directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gridfix.h"
#include "hpxdistxml.h"
#include "mesgriddist.h"

namespace {

std::string slurp(const std::string &p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A list of UTF-16 names from ASCII ones.
struct Names {
  std::u16string all;
  std::vector<int32_t> lengths, offsets;
  mesgridnamelist_t list{};
  explicit Names(const std::vector<std::string> &v) {
    for (const auto &n : v) {
      offsets.push_back(static_cast<int32_t>(all.size()));
      lengths.push_back(static_cast<int32_t>(n.size()));
      for (char c : n) all += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    list.count = static_cast<int32_t>(v.size());
    list.names = all.data();
    list.lengths = lengths.data();
    list.offsets = offsets.data();
    list.bytes = static_cast<int32_t>(all.size() * 2);
  }
};

struct DistXml : GridHost {
  std::string dir, old;
  mesgridlib_t lib{};
  mesgridtab_t tab{};
  std::vector<std::string> paths;
  std::vector<mesgridnode_t> nodes;
  std::vector<mesgriddistent_t> ents;
  mesgriddist_t dist{};
  void SetUp() override {
    GridHost::SetUp();
    ecb->encoding = 20;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    old = cwd;
    char tmpl[] = "/tmp/distxml.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(chdir(dir.c_str()), 0);
    lib.ecb = ecb;
    lib.domain = "dom1                            ";
    lib.domainlen = 32;
    lib.path = "/data/lib";
    lib.pathlen = 9;
    tab.lib = &lib;
    member("SALES");
  }
  void TearDown() override {
    ASSERT_EQ(chdir(old.c_str()), 0);
    std::system(("rm -rf " + dir).c_str());
    GridHost::TearDown();
  }
  void member(const std::string &n) {
    tab.namelen = static_cast<int32_t>(n.size());
    std::memcpy(tab.name, n.data(), n.size());
  }
  // The members' nodes and their paths.
  void members(const std::vector<std::string> &nodepaths) {
    paths = nodepaths;
    nodes.assign(paths.size(), mesgridnode_t{});
    ents.assign(paths.size(), mesgriddistent_t{});
    for (size_t i = 0; i < paths.size(); ++i) {
      nodes[i].nodepath = paths[i].data();
      nodes[i].nodepathlen = static_cast<int32_t>(paths[i].size());
      ents[i].node = &nodes[i];
    }
    dist.count = static_cast<int32_t>(paths.size());
    dist.members = ents.data();
  }
  hs_rc_t write(const Names &names, const Names *clusters = nullptr, const int32_t *cc = nullptr,
                const Names *parts = nullptr, const int32_t *pc = nullptr) {
    const mesgriddistmap_t map{names.list.names, names.list.lengths, names.list.count,
                               clusters != nullptr ? &clusters->list : nullptr, cc,
                               parts != nullptr ? &parts->list : nullptr, pc};
    return hpxdistinfo(&tab, &dist, &map);
  }
  // The scratch directory's entries.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    const std::string cmd = "ls -A " + dir;
    FILE *p = popen(cmd.c_str(), "r");
    char b[512];
    while (p != nullptr && std::fgets(b, sizeof b, p) != nullptr) {
      std::string s(b);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      out.push_back(s);
    }
    if (p != nullptr) pclose(p);
    return out;
  }
  // xmllint's verdict on a file, or true with a note when xmllint is not installed.
  static bool wellformed(const std::string &file) {
    if (std::system("command -v xmllint >/dev/null 2>&1") != 0) {
      std::printf("note: xmllint is not installed; the well-formedness check is skipped\n");
      return true;
    }
    return std::system(("xmllint --noout " + file).c_str()) == 0;
  }
};

TEST_F(DistXml, TwoMembersGiveTheFifteenLines) {
  members({"/data/n1", "/data/n2"});
  const Names names({"sales_1", "sales_2", "h1", "h2"});
  ASSERT_EQ(write(names), 0);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DistributedTable Name=\"sales\">\n"
      "   <Domain Name=\"dom1\"/>\n"
      "   <GroupingClusterCount>2</GroupingClusterCount>\n"
      "   <GroupingCluster>\n"
      "      <Host>h1</Host>\n"
      "      <Path>/data/n1</Path>\n"
      "      <Name>sales_1</Name>\n"
      "   </GroupingCluster>\n"
      "   <GroupingCluster>\n"
      "      <Host>h2</Host>\n"
      "      <Path>/data/n2</Path>\n"
      "      <Name>sales_2</Name>\n"
      "   </GroupingCluster>\n"
      "</DistributedTable>\n";
  EXPECT_EQ(slurp("sales.xml"), want);
  EXPECT_TRUE(wellformed("sales.xml"));
  // Nothing else is left in the directory; a second close of "Sales" replaces the file.
  EXPECT_EQ(entries(), (std::vector<std::string>{"sales.xml"}));
  member("Sales");
  const Names other({"sales_1", "sales_2", "h3", "h2"});
  ASSERT_EQ(write(other), 0);
  EXPECT_NE(slurp("sales.xml").find("<Host>h3</Host>"), std::string::npos);
  EXPECT_EQ(entries(), (std::vector<std::string>{"sales.xml"}));
}

TEST_F(DistXml, ClustersAndPartitionsNestAndATableNameAddsTheMap) {
  members({"/data/n1", "/data/n2"});
  std::memcpy(dist.tablename, "BIGT", 4);
  dist.tablenamelen = 4;
  const Names names({"sales_1", "sales_2", "h1", "h2"});
  const Names clusters({"c1", "c2"});
  const Names parts({"p1", "p2"});
  const int32_t cc[] = {1, 1}, pc[] = {2, 0};
  ASSERT_EQ(write(names, &clusters, cc, &parts, pc), 0);
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<DistributedTable Name=\"sales\">\n"
      "   <Domain Name=\"dom1\"/>\n"
      "   <DistributionMap>\n"
      "      <Path>/data/lib</Path>\n"
      "      <Name>BIGT</Name>\n"
      "   </DistributionMap>\n"
      "   <GroupingClusterCount>2</GroupingClusterCount>\n"
      "   <GroupingCluster>\n"
      "      <Host>h1</Host>\n"
      "      <Path>/data/n1</Path>\n"
      "      <Name>sales_1</Name>\n"
      "      <ClusterCount>1</ClusterCount>\n"
      "      <Cluster>\n"
      "         <Name>c1</Name>\n"
      "         <PartitionCount>2</PartitionCount>\n"
      "         <Partition>\n"
      "            <Name>p1</Name>\n"
      "         </Partition>\n"
      "         <Partition>\n"
      "            <Name>p2</Name>\n"
      "         </Partition>\n"
      "      </Cluster>\n"
      "   </GroupingCluster>\n"
      "   <GroupingCluster>\n"
      "      <Host>h2</Host>\n"
      "      <Path>/data/n2</Path>\n"
      "      <Name>sales_2</Name>\n"
      "      <ClusterCount>1</ClusterCount>\n"
      "      <Cluster>\n"
      "         <Name>c2</Name>\n"
      "         <PartitionCount>0</PartitionCount>\n"
      "      </Cluster>\n"
      "   </GroupingCluster>\n"
      "</DistributedTable>\n";
  EXPECT_EQ(slurp("sales.xml"), want);
  EXPECT_TRUE(wellformed("sales.xml"));
}

TEST_F(DistXml, SpecialCharactersAreEscaped) {
  members({"/data/n\"1&", "/data/<n2>"});
  member("A&B");
  const Names names({"t<1", "t&2", "h\"1", "h>2"});
  ASSERT_EQ(write(names), 0);
  const std::string text = slurp("a&b.xml");
  EXPECT_NE(text.find("<DistributedTable Name=\"a&amp;b\">\n"), std::string::npos);
  EXPECT_NE(text.find("      <Host>h&quot;1</Host>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Path>/data/n&quot;1&amp;</Path>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Name>t&lt;1</Name>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Host>h&gt;2</Host>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Path>/data/&lt;n2&gt;</Path>\n"), std::string::npos);
  EXPECT_NE(text.find("      <Name>t&amp;2</Name>\n"), std::string::npos);
  EXPECT_TRUE(wellformed("'a&b.xml'"));
}

TEST_F(DistXml, ALinkInTheFilesPlaceIsLeftAlone) {
  members({"/data/n1"});
  {
    std::ofstream t("target");
    t << "keep";
  }
  ASSERT_EQ(symlink("target", "sales.xml"), 0);
  const Names names({"sales_1", "h1"});
  EXPECT_NE(write(names), 0);
  struct stat st {};
  ASSERT_EQ(lstat("sales.xml", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(slurp("target"), "keep");
  EXPECT_EQ(entries(), (std::vector<std::string>{"sales.xml", "target"}));
  // A name that would leave the directory is refused.
  member("../X");
  EXPECT_NE(write(names), 0);
  EXPECT_EQ(entries(), (std::vector<std::string>{"sales.xml", "target"}));
}

TEST_F(DistXml, CountsTakeAsManyDigitsAsTheyNeed) {
  members({"/data/n1"});
  const int32_t many = 123456;
  std::vector<std::string> pn(static_cast<size_t>(many), "p");
  const Names names({"sales_1", "h1"});
  const Names clusters({"c1"});
  const Names parts(pn);
  const int32_t cc[] = {1}, pc[] = {many};
  ASSERT_EQ(write(names, &clusters, cc, &parts, pc), 0);
  const std::string text = slurp("sales.xml");
  EXPECT_NE(text.find("         <PartitionCount>123456</PartitionCount>\n"), std::string::npos);
  size_t n = 0;
  for (size_t at = text.find("<Partition>"); at != std::string::npos; at = text.find("<Partition>", at + 1)) ++n;
  EXPECT_EQ(n, static_cast<size_t>(many));
  EXPECT_TRUE(wellformed("sales.xml"));
}

TEST(DistXmlCase, SimpleLowerCase) {
  const std::vector<std::pair<char16_t, char16_t>> cases = {
      {u'A', u'a'}, {u'z', u'z'}, {u'0', u'0'}, {0xC9, 0xE9}, {0xD7, 0xD7}, {0x100, 0x101}, {0x101, 0x101},
      {0x139, 0x13A}, {0x178, 0xFF}, {0x391, 0x3B1}, {0x410, 0x430}, {0x401, 0x451}, {0xFF21, 0xFF41}};
  for (const auto &[from, to] : cases) EXPECT_EQ(static_cast<int>(hpxlower16(from)), static_cast<int>(to)) << int(from);
}

}  // namespace
