// The support classes of the generated record reader's IN sets, written ahead of VRNERecordReader in its
// source file: qmissdc, zornum and insetnum for numeric sets (the table's missing values and their order,
// below every number), zorchar and insetchar for character sets (blank-padded text compared as unsigned
// bytes, the server's byte order). An entry of a set is a value or a range; a search key made from a row
// equals every entry that holds it, so that a TreeMap of entries answers whether the row's value is in the set.
#include <string>
#include <vector>

#include "hpsayj.h"

namespace {

hs_rc_t lines(hp_jout_t *out, const std::vector<std::string> &text) {
  hs_rc_t rc = 0;
  for (size_t i = 0; i < text.size() && rc == 0; ++i) rc = hpsayjput(out, text[i].c_str());
  return rc;
}

// The comparison of a search key with an entry, and of two entries (the entries of a set never overlap).
void entrycompare(std::vector<std::string> *t, const char *cls) {
  // A locomp of -1 marks a search key; otherwise 0 includes a bound and 1 excludes it. For an
  // entry above 5 up to and including 10 (locomp 1, hicomp 0), key 5 has lo == 0 and gives -1,
  // while key 10 has hi == 0 and gives 0, a hit. When the key is the argument, the call is turned
  // round and the sign flipped, so a lookup works from either side. Two keys of equal value give
  // -1, not 0, so keys serve for lookups and not as entries of the map.
  const std::string c = cls;
  t->insert(t->end(), {
      "  public int compareTo(" + c + " m) {",
      "    if (locomp == -1) {",
      "      // A search key against an entry: 0 when the key's value lies in the entry.",
      "      int lo = loval.compareTo(m.loval);",
      "      if (m.locomp == 0 ? lo < 0 : lo <= 0) return -1;",
      "      int hi = loval.compareTo(m.hival);",
      "      if (m.hicomp == 0 ? hi > 0 : hi >= 0) return 1;",
      "      return 0;",
      "    }",
      "    if (m.locomp == -1) return -m.compareTo(this);",
      "    if (loval.compareTo(m.loval) == 0 && hival.compareTo(m.hival) == 0) return 0;",
      "    if (loval.compareTo(m.hival) > 0) return 1;",
      "    return -1;",
      "  }",
  });
}

}  // namespace

hs_rc_t hpsayjnumcls(hs_fsctx_t *, bool complemented, bool little, bool debug, hp_jout_t *out) {
  std::vector<std::string> t;
  // The debug lines name Log and LogFactory but no import is written here, so the source needs
  // those names made known ahead of these classes.
  const std::string logdecl = debug ? "  static Log LOG = LogFactory.getLog(VRNERecordReader.class);" : "";
  // qmissdc: the decoding of stored values and of doubles.
  t.insert(t.end(), {
      "// Missing values and numbers of the table's columns.",
      "class qmissdc {",
  });
  if (debug) t.push_back(logdecl);
  // Doubles are always laid out most significant byte first, whatever `little` says, so qmisslong
  // needs one form only; the rows' byte order matters just to qmiss and coln.
  t.insert(t.end(), {
      "  static int qmissd(double d) { return qmisslong(toByteArray(d)); }",
      "  static byte[] toByteArray(double d) {",
      "    long l = Double.doubleToRawLongBits(d);",
      "    byte[] b = new byte[8];",
      "    for (int k = 0; k < 8; k++) b[k] = (byte) (l >>> (56 - 8 * k));",
      "    return b;",
      "  }",
      "  // The missing-value code of a code byte of the table's form.",
      "  static int code(byte c) {",
  });
  // The Java byte is sign-extended before the complement, which undoes it: a stored 0xBE is -66,
  // ~(-66) is 65, the letter A, and 65 - 62 gives code 3; Z gives 28. A byte of no listed
  // character gives 0, and the value then counts as a number.
  if (complemented) {
    t.insert(t.end(), {
        "    int m = ~c;",
        "    if (m == 45) return 1;",
        "    if (m == 46) return 2;",
        "    if (m >= 65 && m <= 90) return m - 62;",
        "    return 0;",
    });
  } else {
    // A stored 0xFD is -3 and gives code 3. A zero byte gives 0, a positive one a negative m, and
    // 0x80 gives 128, over 28, so all of these mean "not missing".
    t.insert(t.end(), {
        "    int m = -c;",
        "    return m < 0 || m > 28 ? 0 : m;",
    });
  }
  t.insert(t.end(), {
      "  }",
      "  // The 8 bytes of a double, most significant first.",
      "  static int qmisslong(byte[] b) {",
      "    if (b[0] != -1 || b[1] != -1) return 0;",
      "    for (int k = 3; k < 8; k++) if (b[k] != 0) return 0;",
      "    return code(b[2]);",
      "  }",
      "  // A column of len bytes (3 to 8) at pos, in the rows' byte order.",
      "  static int qmiss(byte[] b, int pos, int len) {",
  });
  if (debug) t.push_back("    LOG.info(\"qmiss: entered\");");
  // Both branches test one pattern: the two most significant bytes 0xFF, the third the code, the
  // rest zero. For 8 little-endian bytes at pos 0 that is bytes 7 and 6, the code in byte 5 and
  // zeros in 0 to 4. At len 3 the zero loop does not run; a len of 2 would take the code from
  // outside the column, hence the lower limit of 3.
  if (little) {
    if (debug) {
      t.push_back("    LOG.info(b[pos+len-1] != -1 ? \"qmiss: b[7] != -1\" : \"qmiss: b[7] looks OK\");");
      t.push_back("    LOG.info(b[pos+len-2] != -1 ? \"qmiss: b[6] != -1\" : \"qmiss: b[6] looks OK\");");
    }
    t.insert(t.end(), {
        "    if (b[pos+len-1] != -1 || b[pos+len-2] != -1) return 0;",
        "    for (int k = pos; k <= pos+len-4; k++) if (b[k] != 0) return 0;",
        "    int colmiss = code(b[pos+len-3]);",
    });
  } else {
    t.insert(t.end(), {
        "    if (b[pos] != -1 || b[pos+1] != -1) return 0;",
        "    for (int k = pos+3; k < pos+len; k++) if (b[k] != 0) return 0;",
        "    int colmiss = code(b[pos+2]);",
    });
  }
  // These lines use colmiss, so they must follow its declaration, and they log only for values
  // that got past the early returns. The b[5] is a position in the whole array, not in the column.
  if (debug && !complemented && little) {
    t.push_back("    if (b.length > 5) LOG.info(\"qmiss: b[5]=\" + b[5]);");
    t.push_back("    LOG.info(\"qmiss: colmiss=\" + colmiss);");
  }
  t.insert(t.end(), {
      "    return colmiss;",
      "  }",
      "  // The value of the column: its bytes are the most significant of the double, the others zero.",
      "  static double coln(byte[] b, int pos, int len) {",
      "    long l = 0;",
  });
  // The first byte taken is the most significant and goes to bit 56. The big-endian column 40 14
  // 00 becomes 0x4014000000000000, which is 5.0; little-endian rows hold it as 00 14 40. The mask
  // stops a negative byte from setting the higher bits, and the cast to long must come before the
  // shift, since Java takes an int's shift count modulo 32.
  if (little)
    t.push_back("    for (int k = 0; k < len; k++) l |= (long) (b[pos+len-1-k] & 0xff) << (56 - 8 * k);");
  else
    t.push_back("    for (int k = 0; k < len; k++) l |= (long) (b[pos+k] & 0xff) << (56 - 8 * k);");
  t.insert(t.end(), {
      "    return Double.longBitsToDouble(l);",
      "  }",
      "}",
      "",
      "// A number or a missing value with its code; missing values sort below every number, by their codes.",
      "class zornum implements Comparable<zornum> {",
  });
  if (debug) t.push_back(logdecl);
  t.insert(t.end(), {
      "  double val;",
      "  int colmiss;",
      "  zornum(double d) { mod(d); }",
      "  zornum(byte[] b, int pos, int len) { mod(b, pos, len); }",
      "  void mod(double d) {",
      "    val = d;",
      "    colmiss = qmissdc.qmissd(d);",
      "  }",
      "  void mod(byte[] b, int pos, int len) {",
      "    val = 0.0;",
      "    colmiss = qmissdc.qmiss(b, pos, len);",
      "    if (colmiss == 0) val = qmissdc.coln(b, pos, len);",
  });
  // The loop logs the whole array handed in, not just the column's len bytes, and does so at every
  // call.
  if (debug) {
    t.insert(t.end(), {
        "    LOG = LogFactory.getLog(VRNERecordReader.class);",
        "    LOG.info(\"zornum.mod: pos=\" + pos + \", len=\" + len);",
        "    for (int k = 0; k < b.length; k++) LOG.info(\"             b[\" + k + \"]=\" + b[k]);",
        "    LOG.info(\"zornum.mod: colmiss=\" + colmiss);",
        "    if (colmiss == 0) LOG.info(\"zornum.mod: val=\" + val);",
    });
  }
  // The codes are compared before `val` is of use, so the 0.0 left in a missing value read from a
  // row is never taken for a number: code 3 sorts above code 2 and below any number. Testing with
  // == makes 0.0 and -0.0 equal, which Double.compareTo would not. In insetnum both mod methods
  // keep the zornum itself: changing it changes the search key without a new object, but a zornum
  // that is reused for the next row must not also sit in an entry. The k argument is not used; it
  // only tells a value from a key.
  t.insert(t.end(), {
      "  }",
      "  public int compareTo(zornum m) {",
      "    if (colmiss == 0 && m.colmiss == 0) return val == m.val ? 0 : (val > m.val ? 1 : -1);",
      "    if (colmiss == 0) return 1;",
      "    if (m.colmiss == 0) return -1;",
      "    return colmiss == m.colmiss ? 0 : (colmiss > m.colmiss ? 1 : -1);",
      "  }",
      "}",
      "",
      "// An entry of a numeric IN set (a value, or a range with its bounds' comparands 0 included, 1 excluded),",
      "// or a search key made from a row's value (comparands -1).",
      "class insetnum implements Comparable<insetnum> {",
      "  int locomp, hicomp;",
      "  zornum loval, hival;",
      "  insetnum(double d) { locomp = -1; hicomp = -1; loval = new zornum(d); hival = new zornum(d); }",
      "  insetnum(zornum z) { mod(z); }",
      "  insetnum(int k, zornum z) { mod(k, z); }",
      "  insetnum(int lo, int hi, zornum low, zornum high) { locomp = lo; hicomp = hi; loval = low; hival = high; }",
      "  insetnum(int lo, int hi, zornum low, double high) { this(lo, hi, low, new zornum(high)); }",
      "  insetnum(int k, double d) { locomp = 0; hicomp = 0; loval = new zornum(d); hival = new zornum(d); }",
      "  insetnum(int lo, int hi, double low, double high) { this(lo, hi, new zornum(low), new zornum(high)); }",
      "  void mod(zornum z) { locomp = -1; hicomp = -1; loval = z; hival = z; }",
      "  void mod(int k, zornum z) { locomp = 0; hicomp = 0; loval = z; hival = z; }",
  });
  entrycompare(&t, "insetnum");
  t.insert(t.end(), {"}", ""});
  return lines(out, t);
}

hs_rc_t hpsayjchrcls(hs_fsctx_t *, hp_jout_t *out) {
  // At most one of the two tail loops runs, as n is the shorter length. "AB" equals "AB" with
  // trailing blanks, but sorts above "AB" followed by a tab, because 9 is below the 32 that stands
  // in for the absent byte. The mask makes 0xE9 count as 233 instead of -23. The one-argument
  // constructor keeps the caller's array, while the one with pos and len copies, so a row buffer
  // that is filled again does not alter the value.
  std::vector<std::string> t = {
      "// Blank-padded text: the shorter value counts as padded with blanks; bytes compare unsigned, as the",
      "// server orders text of a byte-ordered encoding.",
      "class zorchar implements Comparable<zorchar> {",
      "  byte[] mylit;",
      "  int length() { return mylit.length; }",
      "  zorchar(byte[] litin) { mylit = litin; }",
      "  zorchar(byte[] litin, int pos, int len) { mylit = new byte[len]; System.arraycopy(litin, pos, mylit, 0, len); }",
      "  void mod(byte[] litin, int pos, int len) {",
      "    if (mylit.length != len) mylit = new byte[len];",
      "    System.arraycopy(litin, pos, mylit, 0, len);",
      "  }",
      "  public int compareTo(zorchar m) {",
      "    byte[] a = mylit, b = m.mylit;",
      "    int n = a.length < b.length ? a.length : b.length;",
      "    for (int k = 0; k < n; k++) {",
      "      int x = a[k] & 0xFF, y = b[k] & 0xFF;",
      "      if (x != y) return x > y ? 1 : -1;",
      "    }",
      "    for (int k = n; k < b.length; k++) {",
      "      int y = b[k] & 0xFF;",
      "      if (y != 32) return y < 32 ? 1 : -1;",
      "    }",
      "    for (int k = n; k < a.length; k++) {",
      "      int x = a[k] & 0xFF;",
      "      if (x != 32) return x < 32 ? -1 : 1;",
      "    }",
      "    return 0;",
      "  }",
      "}",
      "",
      "// An entry of a character IN set (a value, or a range), or a search key made from a row's column.",
      "class insetchar implements Comparable<insetchar> {",
      "  int locomp, hicomp;",
      "  zorchar loval, hival;",
      "  insetchar(byte[] b) { locomp = -1; hicomp = -1; loval = new zorchar(b); hival = new zorchar(b); }",
      "  insetchar(zorchar z) { mod(z); }",
      "  void mod(zorchar z) { locomp = -1; hicomp = -1; loval = z; hival = z; }",
      "  insetchar(int k, byte[] b) { locomp = 0; hicomp = 0; loval = new zorchar(b); hival = new zorchar(b); }",
      "  insetchar(int lo, int hi, byte[] low, byte[] high) {",
      "    locomp = lo; hicomp = hi; loval = new zorchar(low); hival = new zorchar(high);",
      "  }",
  };
  entrycompare(&t, "insetchar");
  t.insert(t.end(), {"}", ""});
  return lines(out, t);
}
