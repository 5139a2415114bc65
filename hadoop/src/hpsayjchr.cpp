// The character comparison methods of the generated record reader, one per (comparison, literal shape) of
// the job record: the column against a literal with the shorter one padded with blanks, bytes compared
// unsigned (the server's order of text in a byte-ordered encoding), so bytes 0x80 to 0xFF sort above the
// letters.
#include <string>

#include "hpsayj.h"
#include "whinitj.h"
#include "whnode.h"

hs_rc_t hpsayjcmeth(hs_fsctx_t *, int32_t kind, int32_t shape, hp_jout_t *out) {
  if (kind < WH_CEQ || kind > WH_CGE || shape < 0 || shape > 3) return 0;  // no method
  char name[32];
  hpsayjcname(kind, shape, name);
  static const char *const params[4] = {"(byte[] contents, int pos, int varlen, byte[] lit) {",
                                        "(byte[] contents, int pos, byte[] lit) {",
                                        "(byte[] contents, int pos, int varlen, byte[] lit) {",
                                        "(byte[] contents, int pos, int varlen) {"};
  static const char *const results[6] = {"c == 0", "c != 0", "c < 0", "c <= 0", "c > 0", "c >= 0"};
  hs_rc_t rc = hpsayjput(out, "  private boolean ", name, params[shape]);
  auto put = [&](const char *l) {
    if (rc == 0) rc = hpsayjput(out, l);
  };
  put("    int c = 0;");
  switch (shape) {
    case 0:  // the literal is shorter: the column's tail against blanks
      put("    for (int k = 0; k < lit.length && c == 0; k++) c = (contents[pos+k] & 0xFF) - (lit[k] & 0xFF);");
      put("    for (int k = lit.length; k < varlen && c == 0; k++) c = (contents[pos+k] & 0xFF) - 32;");
      break;
    case 1:
      put("    for (int k = 0; k < lit.length && c == 0; k++) c = (contents[pos+k] & 0xFF) - (lit[k] & 0xFF);");
      break;
    case 2:  // the literal is longer: blanks against its tail; no byte after the column is read
      put("    for (int k = 0; k < varlen && c == 0; k++) c = (contents[pos+k] & 0xFF) - (lit[k] & 0xFF);");
      put("    for (int k = varlen; k < lit.length && c == 0; k++) c = 32 - (lit[k] & 0xFF);");
      break;
    default:  // the empty literal: all blanks
      put("    for (int k = 0; k < varlen && c == 0; k++) c = (contents[pos+k] & 0xFF) - 32;");
      break;
  }
  if (rc == 0) rc = hpsayjput(out, "    return (", results[kind - WH_CEQ], ");");
  put("  }");
  return rc;
}
