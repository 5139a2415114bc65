// Row-change target preparation: the undo mode of an INSERT's or UPDATE's target under UNDO_POLICY, the
// switch to record-level control, the reopen for update of a table the statement also reads, and the
// composed note on the rows changed.
#include "sqxundochk.h"

#include <cctype>
#include <cstring>

#include "xomem.h"
#include "xomrow.h"
#include "xpline.h"
#include "xpprint.h"

namespace {

constexpr int32_t kGroup = 3;
// The reopen status that ends the statement with its own message and nothing undone.
constexpr hs_rc_t kReopenRefused = 0x4000B;
// Member attributes: the table undoes its own changes (1 when so); the control flags (two 16-bit words,
// the first 8 with record-level control and 2 without it, as the engines answer); the control level to set
// (the same form).
constexpr int32_t kAttrUndo = 61;
constexpr int32_t kAttrCntl = 26;
constexpr int32_t kAttrLevel = 27;
constexpr int16_t kLevelRecord = 0x8;

// The control flags of the member: 0 with the two words, else the status.
hs_rc_t cntlflags(xo_member_t *m, int16_t w[2]) {
  w[0] = w[1] = 0;
  return xoinfo(m, kAttrCntl, w);
}
bool reclevel(const int16_t w[2]) { return (w[0] & kLevelRecord) != 0; }

// Whether the option text names CNTLLEV, in any letter case as the option parser reads it.
bool hascntllev(const char *text, int32_t len) {
  static const char kWord[] = "CNTLLEV";
  const int32_t k = static_cast<int32_t>(sizeof kWord - 1);
  if (text == nullptr) return false;
  for (int32_t i = 0; i + k <= len; ++i) {
    int32_t j = 0;
    while (j < k && std::toupper(static_cast<unsigned char>(text[i + j])) == kWord[j]) ++j;
    if (j == k) return true;
  }
  return false;
}

// A name's length without its trailing blanks.
int32_t trimmed(const char *s, int32_t n) {
  while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

int32_t sqxundochk(sql_stmtctx_t *ctx, sql_opentab_t *t, const char *word, int32_t *undomode,
                   int32_t *notreopened) {
  xo_member_t *m = t->member;
  int32_t undo = SQX_UNDO_NO;
  bool force = false;
  *undomode = SQX_UNDO_NO;
  *notreopened = 1;
  // 1. The undo mode, unless the policy asks for none.
  if (ctx->undopolicy != SQL_UNDO_NONE) {
    int32_t self = 0;
    if (xoinfo(m, kAttrUndo, &self) == 0 && self == 1) {
      undo = SQX_UNDO_TABLE;
    } else {
      hs_rc_t failed = 0;  // the status of a failed step, reported under REQUIRED
      int16_t was[2];
      hs_rc_t rc = cntlflags(m, was);
      if (rc == 0 && reclevel(was)) {
        undo = SQX_UNDO_RECLEV;
        force = true;
      } else {
        if (rc != 0) failed = rc;
        // Record-level control asked for, unless the table's options settle the control level.
        if (!hascntllev(t->opttext, t->optlen)) {
          // The control words as they were (kept through the switch), with the level raised.
          const int16_t level[2] = {kLevelRecord, rc == 0 ? was[1] : static_cast<int16_t>(0)};
          if (rc != 0) was[0] = was[1] = 0;
          rc = xoinfo(m, kAttrLevel, const_cast<int16_t *>(level));
          if (rc == 0) rc = xoreopen(m, static_cast<uint32_t>(t->openmode));
          if (rc == kReopenRefused) {
            xpnewln(rc);
            ctx->status |= SQL_ST_ERROR;
            return 1;
          }
          if (rc != 0) {
            failed = rc;
            (void)xoinfo(m, kAttrLevel, was);
          } else {
            int16_t now[2];
            rc = cntlflags(m, now);
            if (rc == 0 && reclevel(now)) {
              undo = SQX_UNDO_RECLEV;
              force = true;
            } else if (rc != 0) {
              failed = rc;
            }
          }
        }
      }
      if (undo == SQX_UNDO_NO && ctx->undopolicy == SQL_UNDO_REQUIRED) {
        if (failed != 0) xpnewln(failed);
        xpmsgn(kGroup, 661);
        ctx->status |= SQL_ST_ERROR;
        return 1;
      }
    }
  }
  // 2. Another entry of the statement on the same table, or a switch of control level made above: the
  // target is reopened for update, so its reads and writes go through one open.
  bool same = force;
  for (const sql_opentab_t *o = ctx->opentabs; o != nullptr && !same; o = o->next) {
    if (o == t || std::memcmp(o->libref, t->libref, 8) != 0) continue;
    int32_t n = o->namelen > t->namelen ? o->namelen : t->namelen;
    if (n > 32) n = 32;
    if (n < 0) n = 0;
    if (std::memcmp(o->name, t->name, static_cast<size_t>(n)) == 0) same = true;
  }
  if (same) {
    const hs_rc_t rc = xoreopen(m, SQX_REOPEN_UPDATE);
    if (rc != 0) {
      xpnewln(rc);
      if (rc != kReopenRefused) xpmsgn(kGroup, 672, word);
      ctx->status |= SQL_ST_ERROR;
      return 1;
    }
    t->openmode = static_cast<int32_t>(SQX_REOPEN_UPDATE);
    *notreopened = 0;
  }
  *undomode = undo;
  // 3. Nothing can be undone: a warning, and the statement goes on.
  if (undo == SQX_UNDO_NO) {
    xpmsgn(kGroup, 662, word);
    ctx->status |= SQL_ST_WARN;
  }
  return 0;
}

void sqxundomsg(int32_t msgno, const char *libref, const char *member, int64_t first, int64_t second) {
  constexpr int32_t kCap = 300;
  char text[kCap + 1];
  int32_t len = 0;
  // Appends one piece after a blank, cut where the text is full.
  auto piece = [&](int32_t number, const auto &...args) {
    if (len > 0 && len < kCap) text[len++] = ' ';
    if (len < kCap) len += xpgmsg(text + len, kCap - len, kGroup, number, args...);
  };
  const int32_t liblen = trimmed(libref, 8), memlen = trimmed(member, 32);
  piece(first == 1 ? 678 : 679, first);
  piece(msgno == 674 ? 675 : 677);
  piece(680, liblen, libref, memlen, member);
  piece(second == 1 ? 681 : 682, second);
  piece(683);
  const int64_t diff = first - second;
  piece(diff == 1 ? 684 : 685, diff);
  piece(msgno);
  piece(686);
  text[len] = '\0';
  xpmsgn(kGroup, 673, static_cast<const char *>(text));
}
