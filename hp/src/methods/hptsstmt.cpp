// Statements of the table-services bridge: execute and prepare texts on the connection's handles, describe
// result columns into the server's column descriptions, bind them to the bridge area and move fetched rows
// into the server's row form. Every call's diagnostics go to the connection's journal.
#include "hptsstmt.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "hptsmeth.h"
#include "hskpool.h"
#include "hsnlsops.h"
#include "hstsops.h"

namespace {

// Both plain success and success with information let a sequence go on. hptsprep, hptscols and
// hptsdesc can hand the information status to their caller, while hptsexec turns it into 0.
bool ok(hs_rc_t rc) { return rc == 0 || rc == QV_TS_INFO; }

// Null until hpqvtsinit has succeeded. Of the functions here only hptsexec makes that start
// itself.
hs_kext_t *dm() { return hpqvtsstate()->edcm; }

// The text in 16-bit form through the state's pipeline; false when it cannot be converted.
bool wide(const char *text, size_t len, std::u16string *out) {
  // The buffer has one 16-bit unit per input byte plus one: 5 bytes get 6 units, offered as 12
  // bytes. The converter counts in bytes, so the 12 or fewer it reports in n are halved for the
  // final length. Unlike in narrow, a full buffer is a failure here, since a cut statement must
  // not run.
  qv_nlsconv_t *p = hpqvtsstate()->tokernel;
  if (p == nullptr) return false;
  out->assign(len + 1, u'\0');
  size_t used = 0, n = 0;
  if (hsnlsconvert(p, text, len, out->data(), len * 2 + 2, &used, &n) != 0) return false;
  out->resize(n / 2);
  return true;
}

// Converts 16-bit text back into a field of `cap` bytes, whole characters only (a longer text is cut at a
// character boundary); the bytes written in *n. NUL-terminates when there is room.
hs_rc_t narrow(const char16_t *text, size_t units, char *field, size_t cap, size_t *n) {
  *n = 0;
  qv_nlsconv_t *p = hpqvtsstate()->fromkernel;
  if (p == nullptr) return HP_RC_TSNOOBJ;
  size_t used = 0;
  qv_rc_t rc = hsnlsconvert(p, text, units * 2, field, cap, &used, n);
  // A full field is an accepted cut, not an error. Such a field may have no terminator, so callers
  // must go by *n.
  if (rc != 0 && rc != HS_NLS_FULL) return rc;
  if (*n < cap) field[*n] = '\0';
  return 0;
}

// Each char becomes one 16-bit unit without the converter, which suits only ASCII lines such as
// those built in this file. Without a connection or journal the line is dropped.
void note(hp_tsconn_t *c, const std::string &s) {
  if (c == nullptr || c->journal == nullptr) return;
  std::u16string t(s.begin(), s.end());
  (void)c->journal->ops->write(c->journal, t.data(), t.size());
}

qv_journal_t *jrn(hp_tsstmt_t *s) { return s->conn != nullptr ? s->conn->journal : nullptr; }

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
int64_t up8(int64_t v) { return (v + 7) & ~int64_t{7}; }

// A new statement handle on the connection with the bridge's statement attributes; frees it on failure.
hs_rc_t newstmt(hp_tsconn_t *c, qv_tshdl_t **out, int64_t *fetched) {
  *out = nullptr;
  hs_rc_t rc = hstscall(dm(), c->conn, QV_TS_CONN, 0, reinterpret_cast<intptr_t>(out), 0);
  // A failed allocation leaves no statement handle to ask, so the diagnostics are read from the
  // connection.
  hptscondiag(HP_TS_CONN, c->conn, c->journal);
  if (!ok(rc)) {
    *out = nullptr;
    return rc;
  }
  // The first entry gives the table services the address where they store the fetched row count.
  // That int64_t must stay in place as long as the handle lives, so a prepared hp_tsstmt_t must
  // not be moved or copied.
  struct {
    int32_t attr;
    intptr_t value;
    int32_t type;
  } const attrs[4] = {{26, reinterpret_cast<intptr_t>(fetched), HP_TS_VPTR},
                      {20023, 0, HP_TS_VU32},
                      {20301, 1, HP_TS_VU32},
                      {20201, c->encoding, HP_TS_VS32}};
  // Without a count address the loop starts at entry 1 and attribute 26 stays unset, as for the
  // direct execution in hptsexec.
  for (int i = fetched != nullptr ? 0 : 1; i < 4; ++i) {
    rc = hstscall(dm(), *out, QV_TS_STMT, 2, attrs[i].attr, attrs[i].value, attrs[i].type);
    // Diagnostics are read before the status is judged, because the failure path frees the handle
    // they hang on.
    hptsstmdiag(HP_TS_STMT, *out, c->journal);
    if (!ok(rc)) {
      (void)hstscall(dm(), *out, QV_TS_STMT, 34);
      *out = nullptr;
      return rc;
    }
  }
  return 0;
}

}  // namespace

hs_rc_t hptsexec(hp_tsconn_t *c, hp_tsstmt_t *stmt, const char *text, int32_t textlen) {
  hs_rc_t rc;
  if ((rc = hpqvtsinit()) != 0) return rc;  // at once when started; ordered after the start
  if (c->conn == nullptr && (rc = hptsconn(c)) != 0) return rc;
  // A prepared statement runs on its own handle. The text arguments are then ignored, and the
  // handle stays for fetching until hptsfree.
  if (stmt != nullptr && stmt->handle != nullptr) {
    rc = hstscall(dm(), stmt->handle, QV_TS_STMT, 7);
    hptsstmdiag(HP_TS_STMT, stmt->handle, c->journal);
    return rc == QV_TS_INFO ? 0 : rc;
  }
  std::u16string t;
  // A negative length is refused before the cast, which would turn it into a huge size.
  if (textlen < 0 || !wide(text, static_cast<size_t>(textlen), &t)) return HP_RC_TSNOOBJ;
  qv_tshdl_t *h = nullptr;
  if ((rc = newstmt(c, &h, nullptr)) != 0) return rc;
  rc = hstscall(dm(), h, QV_TS_STMT, 8, reinterpret_cast<intptr_t>(t.c_str()), textlen);
  hptsstmdiag(HP_TS_STMT, h, c->journal);
  (void)hstscall(dm(), h, QV_TS_STMT, 34);
  return rc == QV_TS_INFO ? 0 : rc;
}

// Expects an open connection and no handle in s: newstmt overwrites the handle field without
// freeing what was there. The text is converted first, so a bad text fails before a handle exists.
hs_rc_t hptsprep(hp_tsstmt_t *s) {
  std::u16string t;
  if (s->textlen < 0 || !wide(s->text, static_cast<size_t>(s->textlen), &t)) return HP_RC_TSNOOBJ;
  hs_rc_t rc = newstmt(s->conn, &s->handle, &s->fetched);
  if (rc != 0) return rc;
  rc = hstscall(dm(), s->handle, QV_TS_STMT, 3, reinterpret_cast<intptr_t>(t.c_str()), s->textlen);
  hptsstmdiag(HP_TS_STMT, s->handle, jrn(s));
  if (!ok(rc)) {
    // A statement that failed to prepare keeps no handle, so hptsexec cannot mistake it for a
    // prepared one.
    hptsfree(s);
    return rc;
  }
  int32_t n = 0;
  rc = hstscall(dm(), s->handle, QV_TS_STMT, 12, reinterpret_cast<intptr_t>(&n));
  hptsstmdiag(HP_TS_STMT, s->handle, jrn(s));
  // If the count cannot be read, the handle is kept with zero columns and the caller still has to
  // free it.
  s->ncols = ok(rc) ? n : 0;
  return rc;
}

// Runs after hptsprep and before hptscols and hptsfetch, which rely on the types, lengths, row
// length and offsets set here. It does not set a column's value pointer, which hptsfetch needs.
hs_rc_t hptsdesc(hp_tsstmt_t *s) {
  s->rowlen = 0;
  const int32_t count = s->ncols;
  for (int32_t n = 1; n <= count; ++n) {
    hp_sqlcol_t *col = &s->cols[n - 1];
    char16_t name[33] = {}, label[257] = {}, fmt[33] = {}, infmt[33] = {};
    int64_t namel = 0, labell = 0, fmtl = 0, infmtl = 0;
    hp_tsattr_t a[13] = {};
    // The order matters: the results are picked out below by position, such as a[2] for the length
    // and a[3] for the type. Requests with a null buffer return their result in the value field,
    // the four texts in their buffers.
    const struct {
      int32_t attr;
      void *buf;
      int32_t len;
      int64_t *outlen;
    } req[13] = {{1011, name, 66, &namel},     {18, label, 514, &labell},    {1003, nullptr, HP_TS_VI64, nullptr},
                 {1002, nullptr, HP_TS_VS32, nullptr}, {10005, fmt, 66, &fmtl}, {10009, nullptr, HP_TS_VS32, nullptr},
                 {10010, nullptr, HP_TS_VS32, nullptr}, {10008, infmt, 66, &infmtl},
                 {10011, nullptr, HP_TS_VS32, nullptr}, {10012, nullptr, HP_TS_VS32, nullptr},
                 {10004, nullptr, HP_TS_VI64, nullptr}, {10003, nullptr, HP_TS_VI64, nullptr},
                 {10006, nullptr, HP_TS_VS32, nullptr}};
    for (int i = 0; i < 13; ++i) {
      a[i].column = n;
      a[i].attribute = req[i].attr;
      a[i].buffer = reinterpret_cast<int64_t>(req[i].buf);
      a[i].buflen = req[i].len;
      a[i].outlen = reinterpret_cast<int64_t>(req[i].outlen);
    }
    char block[52] = {};
    hs_rc_t rc = hstscall(dm(), s->handle, QV_TS_STMT, 39, 13, reinterpret_cast<intptr_t>(a),
                          reinterpret_cast<intptr_t>(block), 0);
    hptsstmdiagx(s->handle, jrn(s), u"HY091");
    // A failure partway leaves the earlier columns filled and rowlen partial. An offsets table
    // already made stays with the statement until hptsfree.
    if (!ok(rc)) return rc;
    const int64_t length = a[2].value;
    const int32_t type = static_cast<int32_t>(a[3].value);
    col->formatw = static_cast<int16_t>(a[5].value);
    col->formatd = static_cast<int16_t>(a[6].value);
    col->informatw = static_cast<int16_t>(a[8].value);
    col->informatd = static_cast<int16_t>(a[9].value);
    // One column with a non-negative indicator offset switches the whole statement to driver
    // offsets. The table is made once for all columns and cleared, so a column that reports none
    // keeps zeros.
    if (a[10].value >= 0) {
      s->offsets = 1;
      if (s->offtab == nullptr) {
        s->offtab = static_cast<int32_t *>(
            hskpoolget(hpqvtsstate()->pool, sizeof(int32_t) * 3 * static_cast<size_t>(count), HS_KPOOL_CLEAR));
        if (s->offtab == nullptr) return HP_RC_TSNOOBJ;
      }
      int32_t *o = &s->offtab[3 * (n - 1)];
      o[0] = static_cast<int32_t>(a[10].value);
      int32_t isz = static_cast<int32_t>(a[12].value);
      o[1] = isz == 0 ? 8 : isz;
      o[2] = static_cast<int32_t>(a[11].value);
    }
    // The texts, each cut to its field at a character boundary (names may be far longer than a field).
    auto units = [](int64_t bytes, size_t cap) {
      // Lengths arrive in bytes: 10 gives 5 units, and 80 gives 40, cut to 32 for a name.
      size_t u = bytes < 0 ? 0 : static_cast<size_t>(bytes) / 2;
      return u < cap ? u : cap;
    };
    size_t k = 0;
    if ((rc = narrow(name, units(namel, 32), col->name, sizeof col->name, &k)) != 0) return rc;
    col->namelen = static_cast<int16_t>(k);
    std::memcpy(col->name2, col->name, sizeof col->name2);
    col->name2len = col->namelen;
    if ((rc = narrow(label, units(labell, 256), col->label, sizeof col->label, &k)) != 0) return rc;
    col->labellen = static_cast<int16_t>(k);
    if ((rc = narrow(fmt, units(fmtl, 32), col->format, sizeof col->format, &k)) != 0) return rc;
    col->formatlen = static_cast<int16_t>(k);
    if ((rc = narrow(infmt, units(infmtl, 32), col->informat, sizeof col->informat, &k)) != 0) return rc;
    col->informatlen = static_cast<int16_t>(k);
    // The kind by the SQL type code.
    switch (type) {
      case 1: case 12: case -1: case -7: case -8: case -9: case -10:
        col->type = 2;
        col->length = static_cast<int32_t>(length);
        s->rowlen += length;
        break;
      case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 91: case 92: case 93:
      case -2: case -3: case -4: case -5: case -6: case -10000: {
        col->type = 1;
        col->length = 8;
        // Numbers start on an 8-byte boundary, text follows directly. Text of 5, a number and text
        // of 3 give 5, then 8 + 8 = 16, then 19. hptscols and hptsfetch repeat this rule, so all
        // three must change together.
        s->rowlen = up8(s->rowlen) + 8;
        // These three types replace the driver's format just stored, with widths 9, 8 and 19.2.
        // The field is zeroed first so that no tail of a longer name remains.
        const char *f = type == 91 ? "DATE" : type == 92 ? "TIME" : type == 93 ? "DATETIME" : nullptr;
        if (f != nullptr) {
          std::memset(col->format, 0, sizeof col->format);
          std::memcpy(col->format, f, std::strlen(f));
          col->formatlen = static_cast<int16_t>(std::strlen(f));
          col->formatw = static_cast<int16_t>(type == 91 ? 9 : type == 92 ? 8 : 19);
          col->formatd = static_cast<int16_t>(type == 93 ? 2 : 0);
        }
        break;
      }
      default: {
        // Neither kind: refused here, rather than carried into a row layout that expects only the two.
        char line[96];
        std::snprintf(line, sizeof line, "Column %d has SQL type %d, which the server cannot carry", n, type);
        note(s->conn, line);
        return HP_RC_TSTYPE;
      }
    }
  }
  if (s->offsets != 0) {
    hs_rc_t rc = hstscall(dm(), s->handle, QV_TS_STMT, 1, 20020, reinterpret_cast<intptr_t>(&s->drvrowsize),
                          HP_TS_VI64, 0);
    hptsstmdiag(HP_TS_STMT, s->handle, jrn(s));
    if (!ok(rc)) return rc;
    // Fetch reads the driver's row at these offsets: each length word and value must lie inside it.
    for (int32_t i = 0; i < count; ++i) {
      const int32_t *o = &s->offtab[3 * i];
      // Text takes two bytes per unit in the driver's row. Length 10 needs 20 bytes, so in a row
      // of 64 a value offset of 44 fits and 45 is refused.
      const int64_t vlen = s->cols[i].type == 1 ? 8 : 2 * int64_t{s->cols[i].length};
      if (o[0] < 0 || o[2] < 0 || o[0] + 8 > s->drvrowsize || o[2] + vlen > s->drvrowsize) {
        char line[96];
        std::snprintf(line, sizeof line, "Column %d lies outside the driver's row of %lld bytes", i + 1,
                      static_cast<long long>(s->drvrowsize));
        note(s->conn, line);
        return HP_RC_TSTYPE;
      }
    }
    return rc;
  }
  return 0;
}

hs_rc_t hptscols(hp_tsstmt_t *s) {
  hs_kpool_t *pool = hpqvtsstate()->pool;
  const int32_t n = s->ncols;
  if (n <= 0) return 0;
  auto *b = static_cast<hp_tsbind_t *>(hskpoolget(pool, sizeof(hp_tsbind_t) * static_cast<size_t>(n), HS_KPOOL_CLEAR));
  auto *w = static_cast<int32_t *>(hskpoolget(pool, sizeof(int32_t) * static_cast<size_t>(n), HS_KPOOL_CLEAR));
  if (b == nullptr || w == nullptr) {
    hskpoolput(pool, b, -1);
    hskpoolput(pool, w, -1);
    return HP_RC_TSNOOBJ;
  }
  const bool off = s->offsets != 0;
  // Without offsets the area holds the row, then one 8-byte indicator per column from up8(rowlen)
  // on. Addresses are rounded here but offsets in hptsdesc and hptsfetch, so the area must start
  // on an 8-byte boundary for them to agree.
  int64_t value = reinterpret_cast<int64_t>(s->area) + (off ? s->offtab[2] : 0);
  int64_t ind = off ? reinterpret_cast<int64_t>(s->area) + up8(s->offtab[0])
                    : reinterpret_cast<int64_t>(s->area) + up8(s->rowlen);
  for (int32_t i = 0; i < n; ++i) {
    const hp_sqlcol_t &c = s->cols[i];
    hp_tsbind_t &r = b[i];
    r.column = i + 1;
    r.twelve = 12;
    if (c.type == 1) {
      r.kind = 6;
      value = up8(value);
      r.buflen = 8;
      r.numeric = 8;
    } else {
      // With offsets, text arrives as 16-bit units and hptsfetch converts it. Otherwise it arrives
      // as single bytes that are copied unchanged.
      r.kind = off ? 3 : 1;
      r.buflen = off ? 2 * int64_t{c.length} : c.length;
    }
    r.value = value;
    r.indicator = ind;
    // The test on i + 1 keeps the last column from reading past the end of the offsets table.
    if (off && i + 1 < n) {
      value = reinterpret_cast<int64_t>(s->area) + s->offtab[3 * (i + 1) + 2];
      ind = reinterpret_cast<int64_t>(s->area) + s->offtab[3 * (i + 1)];
    } else {
      value += c.length;
      ind += 8;
    }
  }
  hs_rc_t rc = hstscall(dm(), s->handle, QV_TS_STMT, 38, n, reinterpret_cast<intptr_t>(b),
                        reinterpret_cast<intptr_t>(w), 0);
  hptsstmdiag(HP_TS_STMT, s->handle, jrn(s));
  // The records and status words serve this one call, and go back to the pool whether it succeeded
  // or not.
  hskpoolput(pool, b, -1);
  hskpoolput(pool, w, -1);
  return rc;
}

hs_rc_t hptsfetch(hp_tsstmt_t *s) {
  hs_rc_t rc = hstscall(dm(), s->handle, QV_TS_STMT, 15);
  hptsstmdiag(HP_TS_STMT, s->handle, jrn(s));
  if (rc == QV_TS_NODATA) return HP_RC_TSEOD;
  const bool off = s->offsets != 0;
  // The product only tells whether there is anything to move. With no rows or an empty row the
  // call's status is returned and the columns keep their old contents.
  const int64_t bytes = s->fetched * (off ? s->drvrowsize : s->rowlen);
  if (bytes <= 0 || !ok(rc)) return rc;
  // The row buffer holds one row: the first row fetched is moved, each column to its place.
  const char *src = s->area;
  int64_t at = 0;
  for (int32_t i = 0; i < s->ncols; ++i) {
    const hp_sqlcol_t &c = s->cols[i];
    char *dst = static_cast<char *>(c.value);
    // This walk retraces the layout of hptsdesc. Text of 5, a number and text of 3 are read at 0,
    // 8 and 16.
    if (!off) {
      if (c.type == 1) {
        at = up8(at);
        std::memcpy(dst, src + at, 8);
        at += 8;
      } else {
        std::memcpy(dst, src + at, static_cast<size_t>(c.length));
        at += c.length;
      }
      continue;
    }
    const int32_t *o = &s->offtab[3 * i];
    if (c.type == 1) {
      std::memcpy(dst, src + o[2], 8);
      continue;
    }
    int64_t len = 0;
    // Copied rather than read through a pointer, since the driver's offset need not be aligned for
    // a 64-bit load.
    std::memcpy(&len, src + o[0], sizeof len);
    size_t n = 0;
    if (len >= 1) {
      // At most the column's length is written, whatever the driver's text length says.
      size_t units = static_cast<size_t>(len > 32768 ? 32768 : len) / 2;
      if ((rc = narrow(reinterpret_cast<const char16_t *>(src + o[2]), units, dst, static_cast<size_t>(c.length), &n)) != 0)
        return rc;
    }
    // Text is blank-padded to its full length. Three bytes in a column of 10 get blanks from
    // position 3 on, which also overwrites the terminator narrow put there. A length below 1 gives
    // an all-blank field.
    if (n < static_cast<size_t>(c.length)) std::memset(dst + n, ' ', static_cast<size_t>(c.length) - n);
  }
  return 0;
}

// May be called again or on a statement that was never prepared, as each part is tested and then
// cleared. The area, the column descriptions and their count are left alone.
hs_rc_t hptsfree(hp_tsstmt_t *s) {
  if (s->handle != nullptr) (void)hstscall(dm(), s->handle, QV_TS_STMT, 34);
  s->handle = nullptr;
  // The offsets table describe made goes with the handle it described (a later describe makes it anew).
  if (s->offtab != nullptr) hskpoolput(hpqvtsstate()->pool, s->offtab, -1);
  s->offtab = nullptr;
  // Cleared together with the table: a flag left at 1 would send hptscols to a null table.
  s->offsets = 0;
  return 0;
}
