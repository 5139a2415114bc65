// Every status a client can be shown has its text in the message files: the statuses are gathered from the
// sources of the data server and supervisor (hp), its SQL engine (ssql), the table, index, WHERE and BY-order
// layers beneath them and the engine client itself (each hs_rc(0x8...) those sources name), so a new status
// without a text fails here rather than reaching a user as "***BAD MESSAGE NUMBER***".
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "hserrtxt.h"
#include "hsglobal.h"
#include "xkcat.h"
#include "xpprint.h"

namespace {

// The error statuses the sources under `dir` name, each with the first place that names it.
void gather(const std::filesystem::path &dir, std::map<uint32_t, std::string> *out) {
  static const std::string lead = "hs_rc(0x";
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream in(e.path());
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    // hs_rc(0x8HHHHHHH): eight hexadecimal digits, the first an 8, and the closing parenthesis.
    for (size_t at = text.find(lead); at != std::string::npos; at = text.find(lead, at + 1)) {
      const size_t d = at + lead.size();
      if (d + 9 > text.size() || text[d] != '8' || text[d + 8] != ')') continue;
      bool hex = true;
      for (size_t i = d; i < d + 8; i++) hex = hex && std::isxdigit(static_cast<unsigned char>(text[i])) != 0;
      if (hex) out->emplace(static_cast<uint32_t>(std::stoul(text.substr(d, 8), nullptr, 16)), e.path().string());
    }
  }
}

bool catalogued(int group) {
  for (const auto &g : xk_msggrp)
    if (g.group == group) return true;
  return false;
}

TEST(StatusTexts, EveryStatusAClientCanSeeHasAText) {
  const char *src = std::getenv("VORN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::map<uint32_t, std::string> codes;
  for (const char *folder : {"hp", "eng", "ssql", "sda", "ix", "wh", "by"}) gather(std::filesystem::path(src) / folder / "src", &codes);
  ASSERT_GE(codes.size(), 250u);  // the walk found the sources
  ASSERT_EQ(hsgblinit(), 0);
  ASSERT_NE(xkinit(), nullptr);
  size_t checked = 0;
  for (const auto &[u, where] : codes) {
    const hs_rc_t code = hs_rc(u);
    // The run-time kernel's own statuses have no catalog group: they are reported by number.
    if (!catalogued(hs_rc_group(code))) continue;
    ++checked;
    const char *text = nullptr;
    int32_t len = 0;
    EXPECT_EQ(xkgmsg(hs_rc_group(code), hs_rc_msgno(code), &text, &len), 0)
        << std::hex << "0x" << u << " (named in " << where << ") has no text";
    char buf[512];
    const int32_t n = xprctext(buf, code, sizeof buf);
    const std::string shown(buf, n > 0 ? static_cast<size_t>(n) : 0);
    EXPECT_EQ(shown.find("***"), std::string::npos) << std::hex << "0x" << u << ": " << shown;
    EXPECT_EQ(std::string(hserrtxt(code)).find("No error text"), std::string::npos) << std::hex << "0x" << u;
  }
  EXPECT_GE(checked, 250u);
}

}  // namespace
