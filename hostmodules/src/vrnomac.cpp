// The VORNMAC statement: the host macro variables that tune the host engine module, each with its value in
// the user's host environment or the default the engine uses, one message of set 611 per variable.
#include <cstring>

#include "mcmacvar.h"
#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

enum kind_t { SWITCH, NUMBER, TEXT };

// A variable: name, kind, message; a switch's default ("YES" or "NO ") and the values that show the other
// setting (up to two); a number's default (also shown for values below 1).
struct macvar_t {
  const char *name;
  kind_t kind;
  int32_t msg;
  const char *dflt;
  const char *flip[2];
  int64_t ndflt;
};

const macvar_t kVars[] = {
    {"VORNACWH", SWITCH, 459, "NO ", {"YES", "FORCE"}, 0}, {"VORNAUNQ", SWITCH, 255, "NO ", {"YES", nullptr}, 0},
    {"VORNBNEQ", SWITCH, 251, "NO ", {"YES", nullptr}, 0}, {"VORNBSRT", SWITCH, 252, "YES", {"NO", nullptr}, 0},
    {"VORNCLJX", SWITCH, 198, "NO ", {"YES", nullptr}, 0}, {"VORNCOMP", SWITCH, 253, "YES", {"NO", nullptr}, 0},
    {"VORNCMPF", NUMBER, 273, nullptr, {}, 0},             {"VORNDCMP", SWITCH, 254, "NO ", {"YES", nullptr}, 0},
    {"VORNEINT", SWITCH, 257, "YES", {"NO", nullptr}, 0},  {"VORNEOBS", NUMBER, 256, nullptr, {}, 0},
    {"VORNEV1T", NUMBER, 274, nullptr, {}, 1},             {"VORNEV2T", NUMBER, 275, nullptr, {}, 1},
    {"VORNFSAV", SWITCH, 277, "NO ", {"YES", nullptr}, 0}, {"VORNHPRD", SWITCH, 461, "NO ", {"YES", nullptr}, 0},
    {"VORNIASY", SWITCH, 258, "NO ", {"YES", nullptr}, 0}, {"VORNIPDB", SWITCH, 463, "NO ", {"YES", nullptr}, 0},
    {"VORNIRAT", NUMBER, 261, nullptr, {}, 0},             {"VORNNBIX", SWITCH, 264, "NO ", {"YES", nullptr}, 0},
    {"VORNNETP", NUMBER, 259, nullptr, {}, 4096},          {"VORNNIDX", SWITCH, 260, "NO ", {"YES", nullptr}, 0},
    {"VORNSADD", SWITCH, 262, "NO ", {"YES", nullptr}, 0}, {"VORNSIZE", NUMBER, 276, nullptr, {}, 0},
    {"VORNSOBS", NUMBER, 263, nullptr, {}, 0},             {"VORNSTAG", SWITCH, 269, "NO ", {"YES", nullptr}, 0},
    {"VORNTCNT", NUMBER, 271, nullptr, {}, 0},             {"VORNUSAV", SWITCH, 266, "NO ", {"YES", nullptr}, 0},
    {"VORNUSDS", TEXT, 267, nullptr, {}, 0},               {"VORNVERB", SWITCH, 268, "NO ", {"YES", nullptr}, 0},
    {"VORNWCST", SWITCH, 199, "NO ", {"YES", nullptr}, 0}, {"VORNWDEB", SWITCH, 270, "NO ", {"YES", nullptr}, 0},
    {"VORNWSEQ", SWITCH, 457, "NO ", {"YES", nullptr}, 0}};

using textnum_fn = int32_t (*)(const char *text, int32_t length, int64_t *value);

}  // namespace

void vrnomaclist(void) {
  hstmsg(611, 250);
  char buf[257];
  for (const macvar_t &v : kVars) {
    int32_t len = 0;
    std::memset(buf, 0, sizeof buf);
    if (v.kind == SWITCH) {
      std::memcpy(buf, v.dflt, 3);
      if (mcgetmacvar(v.name, buf, 256, &len) == 0) {
        for (const char *kw : v.flip)
          if (kw != nullptr && mckwcmp(buf, len, kw, static_cast<int64_t>(std::strlen(kw))) == 0)
            std::memcpy(buf, v.dflt[0] == 'Y' ? "NO " : "YES", 3);
      }
      hstmsg(611, v.msg, buf);
    } else if (v.kind == NUMBER) {
      int64_t n = v.ndflt;
      if (mcgetmacvar(v.name, buf, 256, &len) == 0 && hstcall<textnum_fn>(0, 320)(buf, len, &n) == 0) {
        if (n < 1) n = v.ndflt;
      } else {
        n = v.ndflt;
      }
      hstmsg(611, v.msg, static_cast<int32_t>(n));
    } else {
      if (mcgetmacvar(v.name, buf, 256, &len) != 0) len = 0;
      buf[len > 256 ? 256 : (len < 0 ? 0 : len)] = '\0';
      hstmsg(611, v.msg, buf);
    }
  }
}
