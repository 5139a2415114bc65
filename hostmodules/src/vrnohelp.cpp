// The HELP statement (also written ?): the command summary, or the pages of the one command its operand
// names by abbreviation; every text is a message of set 611.
#include <cstring>

#include "mcnctx.h"
#include "mcutil.h"
#include "vrnorec.h"

namespace {

// A command word: its text, whether the operand may be any prefix of it (else the operand must begin with
// it), whether it is a distributed-cluster command, and its pages (0: none).
struct helpword_t {
  const char *word;
  bool prefix;
  bool dist;
  int32_t pages[2];
};

const helpword_t kWords[] = {
    {"ADD", false, false, {236, 0}},          {"MOD", false, false, {240, 241}},
    {"DEL", false, false, {242, 0}},          {"LISTA", false, false, {243, 0}},
    {"SETA", false, false, {234, 235}},       {"LISTUL", false, false, {322, 0}},
    {"LISTU", false, false, {244, 0}},        {"SETUL", false, false, {323, 0}},
    {"SETU", false, false, {245, 0}},         {"SETO", false, false, {246, 0}},
    {"OPER", false, false, {247, 0}},         {"SHOW", false, false, {248, 0}},
    {"LOG", false, false, {249, 0}},          {"VORNCMD", false, false, {288, 0}},
    {"CLUSTERC", false, false, {305, 0}},     {"CLUSTERU", false, false, {306, 0}},
    {"CLUSTERA", false, false, {307, 0}},     {"CLUSTERL", false, false, {308, 3088}},
    {"CLUSTERM", false, false, {340, 0}},     {"CLUSTERDESTROY", true, false, {413, 0}},
    {"CLUSTERREMOVE", false, false, {414, 0}}, {"CLUSTERR", false, false, {443, 0}},
    {"CLUSTERF", false, false, {453, 0}},     {"REFRESHD", false, false, {309, 0}},
    {"REFRESHP", false, false, {310, 0}},     {"TRUNCATE", false, false, {311, 0}},
    {"CONSTRAINTA", true, false, {354, 0}},   {"CONSTRAINTD", true, false, {355, 0}},
    {"CONSTRAINTR", true, false, {356, 0}},   {"DISTC", false, true, {378, 3788}},
    {"DISTU", false, true, {380, 0}},         {"DISTA", false, true, {379, 3799}},
    {"DISTDESTROY", true, true, {391, 0}},    {"DISTREMOVE", true, true, {381, 0}},
    {"DISTLIS", false, true, {382, 0}},       {"DISTNODES", true, true, {400, 0}},
    {"DISTLIBNODES", true, true, {402, 0}}};

bool matches(const helpword_t &w, const char *op, int64_t oplen) {
  const auto wlen = static_cast<int64_t>(std::strlen(w.word));
  if (w.prefix) return oplen <= wlen && std::memcmp(op, w.word, static_cast<size_t>(oplen)) == 0;
  return oplen >= wlen && std::memcmp(op, w.word, static_cast<size_t>(wlen)) == 0;
}

}  // namespace

void vrnohelp(vrno_state_t *state, const vrno_stmt_t *stmt) {
  const vrno_opnd_t *op = stmt->operands != nullptr && stmt->operands[0].present != 0 ? &stmt->operands[0] : nullptr;
  const int64_t oplen = op != nullptr ? mcblen(op->name, sizeof op->name) : 0;
  if (oplen == 0) {
    hstmsg(611, 238);
    hstmsg(611, 239);
    hstmsg(611, 302);
    hstmsg(611, 3022);
    if (state->distenabled != 0) {
      hstmsg(611, 377);
      hstmsg(611, 3777);
    }
    hstmsg(611, 303);
    hstmsg(611, 353);
    hstmsg(611, 304);
    return;
  }
  for (const helpword_t &w : kWords) {
    if (!matches(w, op->name, oplen)) continue;
    if (w.dist && state->distenabled == 0) {
      hstmsg(611, 438);
      return;
    }
    for (int32_t page : w.pages)
      if (page != 0) hstmsg(611, page);
    return;
  }
}
