// The shared command-line parser: option words with and without their dash, prefixes, values, and where
// parsing stops; the name server's form has no -operport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snetopts.h"

namespace {

int parse(std::vector<std::string> words, snet_opts_t *o, bool operport) {
  std::vector<char *> p;
  for (std::string &w : words) p.push_back(w.data());
  return snetopts(static_cast<int>(p.size()), p.data(), o, operport);
}

}  // namespace

TEST(SnetOpts, WordsValuesAndWhereParsingStops) {
  struct Case {
    std::vector<std::string> words;
    bool operport;
    int rc;
    int32_t port;
    bool haveport;
    std::string logfile, logtime;
  } cases[] = {
      {{}, true, 0, 0, false, "", ""},
      {{"-listenport", "5191"}, false, 0, 5191, true, "", ""},
      {{"listenport", "5191"}, false, 0, 5191, true, "", ""},
      {{"-listenport", "0"}, false, 0, 0, true, "", ""},
      {{"-listenport", "70000"}, false, 0, 70000 - 65536, true, "", ""},  // kept in 16 bits
      {{"-", "-debug", "-logfile", "/tmp/x", "-logtime", "12:00"}, false, 0, 0, false, "/tmp/x", "12:00"},
      {{"-listenport"}, false, 1, 0, false, "", ""},
      {{"-logfile", "f", "-bogus", "-listenport", "9"}, false, 1, 0, false, "f", ""},
      {{"-operport", "7", "-listenport", "9"}, true, 0, 9, true, "", ""},
      {{"-listenport", "9", "-operport", "7"}, false, 1, 9, true, "", ""},  // the name server has no -operport
      {{"-listenportX", "8"}, false, 0, 8, true, "", ""},                   // a word that begins with the name
  };
  for (const Case &c : cases) {
    snet_opts_t o;
    std::string shown;
    for (const std::string &w : c.words) shown += w + " ";
    EXPECT_EQ(parse(c.words, &o, c.operport), c.rc) << shown;
    EXPECT_EQ(o.port, c.port) << shown;
    EXPECT_EQ(o.haveport, c.haveport) << shown;
    EXPECT_EQ(o.logfile, c.logfile) << shown;
    EXPECT_EQ(o.logtime, c.logtime) << shown;
  }
}
