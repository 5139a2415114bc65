// The numeric column decoding of the generated record reader: the statements that assemble a column's
// 64-bit pattern from its bytes, the missing-value test qmiss<w>, and the decimal writers of the numbers that
// the generators put into the Java sources.
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hpsayj.h"
#include "hslog.h"
#include "hsglobal.h"
#include "hsnlsfmt.h"
#include "hssrvlib.h"
#include "qvutil.h"

namespace {

// A wide number text into out (capacity cap); 0 or 0x803FC006.
hs_rc_t narrowto(const char16_t *w, size_t n, char *out, int32_t cap) {
  char16_t tmp[66];
  if (n >= sizeof tmp / sizeof tmp[0]) return hs_rc(0x803FC006);
  for (size_t i = 0; i < n; ++i) tmp[i] = w[i];
  tmp[n] = 0;
  const int32_t len = hsu16to8(tmp, out, cap);
  if (len < 0 || len >= cap) return hs_rc(0x803FC006);
  out[len] = 0;
  return 0;
}

hs_rc_t report(hs_fsctx_t *ctx, hs_rc_t rc) {
  if (rc != 0) hpsayjkrep(ctx, rc);
  return rc;
}

std::string n(int64_t v) { return std::to_string(v); }

}  // namespace

void hpsayjkrep(hs_fsctx_t *ctx, hs_rc_t rc) {
  auto *journal = static_cast<qv_journal_t *>(ctx != nullptr ? ctx->journal : nullptr);
  if (hs_global_t *g = hsglobal(); journal == nullptr && g != nullptr && g->thrkern != nullptr)
    journal = g->thrkern->journal;
  char text[64];
  // One piece of the journal: its reader ends each piece with a line end.
  const int n = std::snprintf(text, sizeof text, "VRNE Java source: status=0x%08x", static_cast<unsigned>(rc));
  if (journal == nullptr || journal->ops == nullptr || n <= 0) {
    hslog("%s\n", text);
    return;
  }
  char16_t wide[64];
  for (int i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(text[i]);
  if (journal->ops->write(journal, wide, static_cast<size_t>(n)) != QV_OK) hslog("%s\n", text);
}

hs_rc_t hpsayjnum(hs_fsctx_t *ctx, uint64_t value, char out[33]) {
  char16_t w[33];
  int len = 0;
  hs_rc_t rc = hsfmtbase(value, 10, 0, w, 32, &len);
  if (rc == 0) rc = narrowto(w, static_cast<size_t>(len), out, 33);
  return report(ctx, rc);
}

hs_rc_t hpsayjint(hs_fsctx_t *ctx, int64_t value, char out[33]) {
  char16_t w[33];
  size_t len = 0;
  hs_rc_t rc = hsfmtint(value, w, 32, &len);
  if (rc == 0) rc = narrowto(w, len, out, 33);
  return report(ctx, rc);
}

hs_rc_t hpsayjdbl(hs_fsctx_t *ctx, double value, char out[65]) {
  if (!std::isfinite(value)) return HP_RC_NOREADER;
  char16_t w[65];
  size_t len = 0;
  hs_rc_t rc = hsfmtdbl(value, 17, w, 64, &len);
  if (rc == 0) rc = narrowto(w, len, out, 65);
  // Digits alone past the range of a Java int are no literal javac takes: they get a fraction.
  if (rc == 0) {
    size_t n = std::strlen(out), digits = 0;
    bool plain = true;
    for (size_t k = 0; k < n; ++k) {
      if (out[k] >= '0' && out[k] <= '9') ++digits;
      else if (!(k == 0 && out[k] == '-')) plain = false;
    }
    if (plain && digits > 9 && n + 2 < 65) std::memcpy(out + n, ".0", 3);
  }
  return report(ctx, rc);
}

hs_rc_t hpsayjcoln(hs_fsctx_t *, int32_t w, bool little, hp_jout_t *out) {
  hs_rc_t rc = hpsayjput(out, "        long conlong = 0;");
  if (rc != 0 || w < 3 || w > 8) return rc;
  if (little) rc = hpsayjput(out, "        // double is byte-swapped from what Java expects");
  // One term a byte, j = w-1 down to 0; the shift puts each byte where the double's pattern has it.
  for (int32_t t = 0; t < w && rc == 0; ++t) {
    const int32_t j = w - 1 - t;
    const int32_t shift = little ? 8 * (8 - w + j) : 8 * (7 - j);
    std::string term = "(long) (contents[vpos+" + n(j) + "] & 0xff)";
    if (shift != 0) term = "(" + term + " << " + n(shift) + ")";
    const std::string head = t == 0 ? "        conlong = " : "                | ";
    const std::string tail = t == w - 1 ? ";" : "";
    rc = hpsayjput(out, head.c_str(), term.c_str(), tail.c_str());
  }
  return rc;
}

hs_rc_t hpsayjqmiss(hs_fsctx_t *, int32_t w, bool complemented, bool little, hp_jout_t *out) {
  if (w < 3 || w > 8) return HP_RC_NOREADER;
  const std::string d = n(w);
  hs_rc_t rc = hpsayjput(out, "  // Query ", d.c_str(), "-byte numeric column for missing value.");
  if (rc == 0) rc = hpsayjput(out, "  private int qmiss", d.c_str(), " (byte[] contents, int vpos) {");
  if (rc == 0) rc = hpsayjput(out, "        int colmiss = 0;");
  // The layout follows the rows' byte order in both forms of the code byte.
  std::vector<std::string> terms;
  int32_t code;
  if (little) {
    for (int32_t j = 0; j <= w - 4; ++j) terms.push_back("contents[vpos+" + n(j) + "] == 0");
    terms.push_back("contents[vpos+" + n(w - 2) + "] == -1");
    terms.push_back("contents[vpos+" + n(w - 1) + "] == -1");
    code = w - 3;
  } else {
    for (int32_t j = w - 1; j >= 3; --j) terms.push_back("contents[vpos+" + n(j) + "] == 0");
    terms.push_back("contents[vpos+1] == -1");
    terms.push_back("contents[vpos+0] == -1");
    code = 2;
  }
  for (size_t k = 0; k < terms.size() && rc == 0; ++k) {
    const std::string head = k == 0 ? "        if (" : "            && ";
    const std::string tail = k + 1 == terms.size() ? ") { " : "";
    rc = hpsayjput(out, head.c_str(), terms[k].c_str(), tail.c_str());
  }
  const std::string cb = "contents[vpos+" + n(code) + "];";
  if (complemented) {
    if (rc == 0) rc = hpsayjput(out, "            colmiss = ~", cb.c_str());
    if (rc == 0) rc = hpsayjput(out, "            if (colmiss==45) colmiss=1;");
    if (rc == 0) rc = hpsayjput(out, "            else if (colmiss==46) colmiss=2;");
    if (rc == 0) rc = hpsayjput(out, "            else if (colmiss>=65 && colmiss<=90) colmiss=colmiss-62;");
    if (rc == 0) rc = hpsayjput(out, "            else colmiss=0;");
  } else {
    if (rc == 0) rc = hpsayjput(out, "            colmiss = -", cb.c_str());
    if (rc == 0) rc = hpsayjput(out, "            if (colmiss<0 || colmiss>28) colmiss=0;");
  }
  if (rc == 0) rc = hpsayjput(out, "        }");
  if (rc == 0) rc = hpsayjput(out, "    return (colmiss);");
  if (rc == 0) rc = hpsayjput(out, "  }");
  if (rc == 0) rc = hpsayjput(out, " ");
  return rc;
}
