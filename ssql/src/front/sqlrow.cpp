// Row services of the statement phases: row limits, value and key comparison, columns set missing, and the
// row and value traces.
#include "sqlrow.h"

#include <cstring>

#include "hsutil.h"
#include "sqltprint.h"
#include "xpline.h"
#include "xpprint.h"
#include "zbtext.h"

namespace {

// Compares values and keys, counts rows against a limit, and blanks or prints the columns of a
// row. Numbers of any stored length are first widened to a double, so comparison and printing
// share one path and two lengths can meet. Columns are reached by the offset, length and kind in
// their sqx_keycol_t entry, with no check against the size of the row. This constant is the bit
// pattern that sqlsetmiss stores for a missing number.
constexpr uint64_t kMissing = 0xffffd10000000000ull;
// Size of the two stack buffers that hold translated key text, so that long keys need no
// allocation.
constexpr int32_t kPiece = 100;

int sign(int64_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// A numeric value of 1 to 8 high-order bytes as a double (a bad length reads as 0).
double widen(const void *p, int32_t len) {
  double d = 0;
  if (len == 8)
    std::memcpy(&d, p, 8);
  else if (hsnumexp(p, len, &d) != 0)
    d = 0;
  return d;
}

int cmpnum(const void *a, const void *b, int32_t lena, int32_t lenb) {
  double x = widen(a, lena), y = widen(b, lenb);
  bool mx = hsismiss(x), my = hsismiss(y);
  // Missing values are settled before the plain comparison: missing against 5 gives -1, and 5
  // against missing gives 1.
  if (mx || my) {
    if (!my) return -1;
    if (!mx) return 1;
    return sign(hsmisstyp(x) - hsmisstyp(y));
  }
  return x < y ? -1 : (x > y ? 1 : 0);
}

bool allblank(const unsigned char *p, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (p[i] != ' ') return false;
  return true;
}

}  // namespace

// The caller raises count before the call, and a refusal lowers it again so that it holds the rows
// really delivered. With limit 3, the call for row 1 records the limit; when row 4 makes the count
// 4, the next call sets it back to 3 and answers 1.
int sqlrowlimit(sql_stmtctx_t *ctx, const char *, int64_t limit, sql_rowlim_t *record) {
  if (record->limit != 0 || limit == 0) {
    --record->count;
    ctx->status |= SQL_ST_WARN;
    return 1;
  }
  record->limit = limit;
  // Without this exit, a first row counted as 1 would meet the test below and be refused under a
  // limit of 1.
  if (limit == 1) return 0;
  if (limit <= record->count) {
    --record->count;
    ctx->status |= SQL_ST_WARN;
    return 1;
  }
  return 0;
}

int sqlcmpval(const void *a, const void *b, int32_t lena, int32_t lenb, int32_t kind) {
  if (kind == SQL_KIND_NUM) return cmpnum(a, b, lena, lenb);
  return sign(zbcmp(static_cast<const char *>(a), lena, static_cast<const char *>(b), lenb));
}

int sqlcmpkey(sql_stmtctx_t *ctx, const void *a, const void *b, int32_t lena, int32_t lenb, int32_t kind) {
  if (kind == SQL_KIND_NUM) return cmpnum(a, b, lena, lenb);
  const auto *x = static_cast<const unsigned char *>(a);
  const auto *y = static_cast<const unsigned char *>(b);
  // Measured only after the numeric branch, since a number has no NUL to stop at.
  if (lena < 0) lena = static_cast<int32_t>(std::strlen(static_cast<const char *>(a)));
  if (lenb < 0) lenb = static_cast<int32_t>(std::strlen(static_cast<const char *>(b)));
  const unsigned char *tab = ctx != nullptr ? ctx->opts.colltab : nullptr;
  if (tab == nullptr)
    return sign(zbcmp(static_cast<const char *>(a), lena, static_cast<const char *>(b), lenb));
  int32_t common = lena < lenb ? lena : lenb;
  char ta[kPiece], tb[kPiece];
  for (int32_t i = 0; i < common; i += kPiece) {
    int32_t n = common - i < kPiece ? common - i : kPiece;
    for (int32_t j = 0; j < n; ++j) {
      ta[j] = static_cast<char>(tab[x[i + j]]);
      tb[j] = static_cast<char>(tab[y[i + j]]);
    }
    // Both pieces have the same length, so no padding enters here, and the first piece that
    // differs decides.
    int r = sign(zbcmp(ta, n, tb, n));
    if (r != 0) return r;
  }
  // The rest of the longer key is tested for blanks in its untranslated bytes: "ab" equals "ab  ",
  // while "abc" against "ab" gives 1.
  if (lena > common) return allblank(x + common, lena - common) ? 0 : 1;
  if (lenb > common) return allblank(y + common, lenb - common) ? 0 : -1;
  return 0;
}

int sqlsetmiss(void *row, const sqx_keycol_t *cols, int32_t n) {
  auto *base = static_cast<unsigned char *>(row);
  double miss;
  std::memcpy(&miss, &kMissing, 8);
  for (int32_t i = 0; i < n; ++i) {
    const sqx_keycol_t &c = cols[i];
    unsigned char *at = base + c.offset;
    if (c.kind == SQL_KIND_NUM) {
      if (c.length == 8) {
        // Copied as bytes because a row offset need not be aligned for a double.
        std::memcpy(at, &miss, 8);
      } else {
        hs_rc_t rc = hsnumtrunc(miss, at, c.length);
        if (rc != 0) {
          sqlrcmsg(rc < 0 ? rc : HS_RC_INVALID);
          // Columns before this one have already been overwritten when the call fails.
          return -1;
        }
      }
    } else if (c.length > 0) {
      std::memset(at, ' ', static_cast<size_t>(c.length));
    }
  }
  return 0;
}

void sqlrowdump(const char *title, const sqx_keycol_t *cols, int32_t n, const void *row) {
  const auto *base = static_cast<const unsigned char *>(row);
  // Paired with the xpdest(0) at the end; a return between the two would leave the destination
  // pushed.
  xpdest(-1);
  xpputs("%s", title != nullptr ? title : "");
  xpputline();
  for (int32_t i = 0; i < n; ++i) {
    const sqx_keycol_t &c = cols[i];
    char name[33] = "";
    if (c.col != nullptr && c.col->name != nullptr) {
      std::memcpy(name, c.col->name, 32);
      name[32] = '\0';
      for (int j = 31; j >= 0 && name[j] == ' '; --j) name[j] = '\0';
    }
    xpmsgid(SQL_MSGGROUP, 542, static_cast<const char *>(name));
    if (c.kind == SQL_KIND_NUM) {
      xpmsg(SQL_MSGGROUP, 543, widen(base + c.offset, c.length));
    } else {
      int32_t len = zlentrim(reinterpret_cast<const char *>(base + c.offset), c.length);
      char text[260];
      // Clipped to 259 so that the NUL still fits in the 260 bytes.
      if (len > 259) len = 259;
      std::memcpy(text, base + c.offset, static_cast<size_t>(len > 0 ? len : 0));
      text[len > 0 ? len : 0] = '\0';
      xpmsg(SQL_MSGGROUP, 544, static_cast<const char *>(text));
    }
  }
  xpdest(0);
}

void sqlvaltrace(const char *label, const void *value, int32_t length, int32_t kind) {
  if (kind == SQL_KIND_NUM) {
    // A length of 0 or less is read as a full 8-byte number.
    xpmsg(SQL_MSGGROUP, 538, label, widen(value, length > 0 ? length : 8));
    return;
  }
  char text[260];
  int32_t len = length < 0 ? 0 : (length > 259 ? 259 : length);
  std::memcpy(text, value, static_cast<size_t>(len));
  text[len] = '\0';
  xpmsg(SQL_MSGGROUP, 539, label, len, static_cast<const char *>(text));
}
