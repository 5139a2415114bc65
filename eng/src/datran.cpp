// Row transcoders. The generated routine converts the numeric columns of each row through the numeric
// conversion routines of table storage (registered with the code generator by name), then moves the
// unconverted columns, adjacent ones merged into one copy. Columns that do not lie within the record, and
// numeric lengths outside 1..8, are refused before any text is generated for them.
#include "datran.h"

#include <cstring>

#include "danumcvt.h"
#include "hslog.h"
#include "hsmem.h"
#include "hsqvg.h"

namespace {

// Opening of the generated source. The function name and parameter order must stay in step with
// dt_move_fn and with the name datranf looks up, because the routine is called through a cast
// pointer that no compiler checks. The brace opened here is closed by the last line datranf emits.
const char *const kPrologue[] = {
    "typedef char                *ptr;",
    "typedef int32_t              QVStatus;",
    "typedef void                *QVMemPtr;",
    "typedef long long            hs_long_t;",
    "typedef unsigned long long   hs_ulong_t;",
    "extern int        qvzrftrc( char *, int, double * );",
    "extern int        qvzcftrc( double, char *, int );",
    "extern QVStatus   qvzctdbl();",
    "extern QVStatus   qvzcidbl();",
    "extern QVStatus   qvzcedbl();",
    "extern double     qvzrtdbl();",
    "extern double     qvzridbl();",
    "extern double     qvzredbl();",
    "void qvgdamove( ptr basefrom, ptr baseto, hs_long_t obssize, hs_long_t numobs )",
    "{",
    "   QVStatus      rc               = -1;",
    "   double        tempDouble       = 0.0;",
    "   unsigned char localSource[ 8 ] = { 0 };",
    "   ptr           sourcePtr, destPtr;",
};

struct extsym_t {
  const char *name;
  void *address;
};

// Registered by datrani before any compile, so that the calls in the generated text can be bound.
// Each name must match its extern line in kPrologue.
const extsym_t kExternals[] = {
    {"qvzrftrc", reinterpret_cast<void *>(&qvzrftrc)}, {"qvzcftrc", reinterpret_cast<void *>(&qvzcftrc)},
    {"qvzctdbl", reinterpret_cast<void *>(&qvzctdbl)}, {"qvzcidbl", reinterpret_cast<void *>(&qvzcidbl)},
    {"qvzcedbl", reinterpret_cast<void *>(&qvzcedbl)}, {"qvzrtdbl", reinterpret_cast<void *>(&qvzrtdbl)},
    {"qvzridbl", reinterpret_cast<void *>(&qvzridbl)}, {"qvzredbl", reinterpret_cast<void *>(&qvzredbl)},
};

// Lets datrani turn away unknown codes, so that variant() is only asked about one of the three
// peer classes.
bool ispeer(int32_t code) { return code == DT_PEER48 || code == DT_PEER80 || code == DT_PEER128; }

// The variant argument of the external conversions for a peer class.
int variant(int32_t code) { return code == DT_PEER128 ? 3 : code == DT_PEER48 ? 2 : 0; }

// Stops at the first line the generator refuses, which leaves the text incomplete; the callers
// respond by freeing the whole transcoder.
bool emitall(dt_xlat_t *xl, const char *const *lines, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (hsqvgemit(xl->gen, lines[i]) != 0) return false;
  }
  return true;
}

// Opens the row loop once, whichever of datranc or datranf gets here first. datranf needs it too:
// with no columns added, its closing braces would otherwise have no loop to close.
bool emitloop(dt_xlat_t *xl) {
  static const char *const loop[] = {"   hs_long_t curobs = 0;", "   for( ; curobs < numobs; curobs++ )", "   {"};
  if (xl->looped) return true;
  xl->looped = 1;
  return emitall(xl, loop, 3);
}

}  // namespace

// Compares exactly 8 bytes, trailing blanks included, so the name needs no terminator but must be
// blank-padded. A null or unlisted name falls to DT_PEER80: "LNX     " gives 80, "SOL-x64 " gives
// 48.
int32_t dtpeerclass(const char *platform8) {
  static const char *const p48[] = {"ALPHAOSF", "LIX     ", "SOL-x64 ", "LAX     "};
  if (platform8 == nullptr) return DT_PEER80;
  for (const char *p : p48) {
    if (std::memcmp(platform8, p, 8) == 0) return DT_PEER48;
  }
  if (std::memcmp(platform8, "NT      ", 8) == 0) return DT_PEER128;
  return DT_PEER80;
}

// Also used on half-built transcoders: the record is allocated zeroed, so members not yet made are
// null and skipped.
void dtfree(dt_xlat_t *xl) {
  if (xl == nullptr) return;
  if (xl->mod != nullptr) hsqvgmodfree(xl->mod);
  if (xl->gen != nullptr) hsqvgfree(xl->gen);
  if (xl->moves != nullptr) xmfree(XM_POOL_PROCESS, xl->moves, -1);
  xmfree(XM_POOL_PROCESS, xl, -1);
}

const char *dttext(const dt_xlat_t *xl) {
  return xl != nullptr && xl->gen != nullptr ? hsqvgtext(xl->gen, nullptr) : "";
}

hs_rc_t datrani(dt_xlat_t **out, int32_t count, int64_t reclen, int32_t fromcode, int32_t tocode,
                const unsigned char *chartab) {
  if (out == nullptr) return DT_RC_FAILED;
  *out = nullptr;
  // One side must be native because every conversion passes through a native double. 1 to 48 and
  // 128 to 1 are accepted, as is 1 to 1 (plain copying), while 48 to 128 is refused.
  const bool codesok = (fromcode == DT_NATIVE && (tocode == DT_NATIVE || ispeer(tocode))) ||
                       (tocode == DT_NATIVE && ispeer(fromcode));
  if (!codesok || count < 0 || reclen < 0) return HSTRACE(DT_RC_FAILED);
  auto *xl = static_cast<dt_xlat_t *>(xmalloc(XM_POOL_PROCESS, sizeof(dt_xlat_t), XM_ZERO));
  if (xl == nullptr) return HSTRACE(DT_RC_NOMEM);
  // At least one entry is requested even for zero columns, so a null result can only mean that
  // memory ran out.
  xl->moves = static_cast<dt_move_t *>(
      xmalloc(XM_POOL_PROCESS, sizeof(dt_move_t) * static_cast<size_t>(count > 0 ? count : 1), XM_ZERO));
  if (xl->moves == nullptr) {
    dtfree(xl);
    return HSTRACE(DT_RC_NOMEM);
  }
  xl->maxmoves = count;
  xl->fromcode = fromcode;
  xl->tocode = tocode;
  xl->chartab = chartab;
  xl->reclen = reclen;
  if (hsqvgnew(&xl->gen) != 0) {
    hslog("datrani: Unable to create QV code generator instance\n");
    dtfree(xl);
    return HSTRACE(DT_RC_FAILED);
  }
  bool ok = true;
  for (const auto &e : kExternals) ok = ok && hsqvgsym(xl->gen, e.name, e.address) == 0;
  ok = ok && hsqvgemitf(xl->gen, "#define QVZDBPC %s\n", "0x00000001") == 0 &&
       hsqvgemitf(xl->gen, "#define QVZDBSWAP %s\n", "0x00000002") == 0 &&
       emitall(xl, kPrologue, sizeof kPrologue / sizeof kPrologue[0]);
  if (!ok) {
    dtfree(xl);
    return HSTRACE(DT_RC_NOMEM);
  }
  *out = xl;
  return 0;
}

// A numeric column that changes form is written into the text at once; any other column waits in
// the move list until datranf. In each generated row the conversions therefore run before the
// copies. After -1 the caller must neither use xl again nor free it.
int32_t datranc(dt_xlat_t *xl, const dt_col_t *col) {
  if (xl == nullptr) return -1;
  const int64_t o = col != nullptr ? col->offset : -1, l = col != nullptr ? col->length : -1;
  // Testing the length first and then subtracting avoids the overflow that o + l could produce.
  // With reclen 16 and length 8, offsets 0 to 8 pass and 9 fails.
  const bool fits = o >= 0 && l >= 1 && l <= xl->reclen && o <= xl->reclen - l;
  if (col == nullptr || (col->type != 1 && col->type != 2) || !fits || (col->type == 1 && l > 8)) {
    dtfree(xl);
    return -1;
  }
  if (!emitloop(xl)) {
    dtfree(xl);
    return -1;
  }
  const int oi = static_cast<int>(o), li = static_cast<int>(l);
  bool ok = true;
  if (col->type == 2 || (xl->fromcode == DT_NATIVE && xl->tocode == DT_NATIVE)) {
    // The list was sized from the announced count and does not grow. Converted columns take no
    // entry.
    if (xl->nmoves >= xl->maxmoves) {
      dtfree(xl);
      return -1;
    }
    xl->moves[xl->nmoves++] = dt_move_t{o, l, o, l, col->type};
  } else if (xl->fromcode == DT_NATIVE) {
    // Native to peer. For offset 16, length 5 and DT_PEER48 the text sets destPtr to baseto + 16,
    // reads 5 bytes at basefrom + 16 into tempDouble, and calls qvzcedbl with length 5 and variant
    // 2.
    ok = (o != 0 ? hsqvgemitf(xl->gen, "      destPtr = baseto + %d;", oi)
                 : hsqvgemit(xl->gen, "      destPtr = baseto;")) == 0 &&
         (o != 0 ? hsqvgemitf(xl->gen, "      qvzrftrc( basefrom + %d, %d, &tempDouble );", oi, li)
                 : hsqvgemitf(xl->gen, "      qvzrftrc( basefrom, %d, &tempDouble );", li)) == 0 &&
         hsqvgemitf(xl->gen, "      rc = qvzcedbl( tempDouble, destPtr, %d, %d );", li, variant(xl->tocode)) == 0;
  } else {
    // Peer to native. The bytes pass through localSource, which holds 8; the numeric length limit
    // above keeps this generated copy inside it.
    ok = (o != 0 ? hsqvgemitf(xl->gen, "      __builtin_memcpy( localSource, basefrom + %d, %d );", oi, li)
                 : hsqvgemitf(xl->gen, "      __builtin_memcpy( localSource, basefrom, %d );", li)) == 0 &&
         hsqvgemitf(xl->gen, "      tempDouble = qvzredbl( &localSource, %d, %d );", li, variant(xl->fromcode)) ==
             0 &&
         (o != 0 ? hsqvgemitf(xl->gen, "      qvzcftrc( tempDouble, baseto + %d, %d );", oi, li)
                 : hsqvgemitf(xl->gen, "      qvzcftrc( tempDouble, baseto, %d );", li)) == 0;
  }
  if (!ok) {
    dtfree(xl);
    return -1;
  }
  return 0;
}

hs_rc_t datranf(dt_xlat_t *xl) {
  if (xl == nullptr) return HSTRACE(DT_RC_FAILED);
  bool ok = emitloop(xl);
  // Entries merge only when they are neighbours in list order and adjacent in both source and
  // destination. Moves (0,8), (8,4), (20,4) become a 12-byte copy at 0 and a 4-byte copy at 20,
  // whereas (8,4) followed by (0,8) stays two copies. Bytes that belong to no added column are not
  // written to the destination.
  for (int64_t i = 0; ok && i < xl->nmoves;) {
    const dt_move_t &first = xl->moves[i];
    int64_t len = first.srclen;
    int64_t j = i + 1;
    while (j < xl->nmoves && xl->moves[j].srcoff == first.srcoff + len && xl->moves[j].dstoff == first.dstoff + len) {
      len += xl->moves[j].srclen;
      ++j;
    }
    ok = hsqvgemitf(xl->gen, "      __builtin_memcpy( baseto + %ld, basefrom + %ld, %ld );",
                    static_cast<long>(first.dstoff), static_cast<long>(first.srcoff), static_cast<long>(len)) == 0;
    i = j;
  }
  static const char *const tail[] = {"      basefrom += obssize;", "      baseto   += obssize;",
                                     "   } /* for each observation */", "}"};
  ok = ok && emitall(xl, tail, 4);
  if (ok && hsqvgcompile(xl->gen, "qvgdamove", &xl->mod) == 0) {
    xl->move = reinterpret_cast<dt_move_fn>(hsqvglookup(xl->mod, "qvgdamove"));
  }
  // move is still null from the zeroed allocation if emitting, compiling or the lookup failed, so
  // this one test covers all three. The error text is fetched before dtfree releases the
  // generator.
  if (xl->move == nullptr) {
    hslog("datranf: the row transcoder did not compile: %s\n", hsqvgerror(xl->gen));
    dtfree(xl);
    return HSTRACE(DT_RC_FAILED);
  }
  return 0;
}

namespace {

// Ownership on failure: datranc and datranf have already freed the transcoder when they report an
// error, so those paths just return. Only the column number check below frees it itself.
hs_rc_t xlinit(const char *platform8, int64_t reclen, const dt_col_t *cols, int32_t ncols, int32_t direction,
               dt_xlat_t **out, int32_t count, const int32_t *colnums, int64_t shift) {
  if (out == nullptr) return HSTRACE(DT_RC_FAILED);
  *out = nullptr;
  if (cols == nullptr || ncols < 0) return HSTRACE(DT_RC_FAILED);
  const int32_t peer = dtpeerclass(platform8);
  const int32_t from = direction == 1 ? peer : DT_NATIVE, to = direction == 1 ? DT_NATIVE : peer;
  const int32_t n = colnums == nullptr ? ncols : count;
  if (n < 0) return HSTRACE(DT_RC_FAILED);
  dt_xlat_t *xl = nullptr;
  // A shifted layout needs one more column and a record longer by the shift, or the last member
  // column would fail the bounds check in datranc.
  hs_rc_t rc = datrani(&xl, n + (shift != 0 ? 1 : 0), reclen + shift, from, to, nullptr);
  if (rc != 0) return rc;
  if (shift != 0) {
    // Type 2 makes the row number a plain copy, never a numeric conversion. It can merge with an
    // unconverted first column, which the shift moves from offset 0 to 8.
    const dt_col_t number{0, 8, 2};
    if (datranc(xl, &number) != 0) return -1;
  }
  for (int32_t i = 0; i < n; ++i) {
    int32_t k = colnums == nullptr ? i : colnums[i] - 1;
    if (k < 0 || k >= ncols) {
      dtfree(xl);
      return -1;
    }
    // The shift is applied to a copy, leaving the caller's column table unchanged.
    dt_col_t c = cols[k];
    c.offset += shift;
    if (datranc(xl, &c) != 0) return -1;
  }
  rc = datranf(xl);
  if (rc != 0) return rc;
  *out = xl;
  return 0;
}

}  // namespace

hs_rc_t hpdexlinit(const char *platform8, int64_t reclen, const dt_col_t *cols, int32_t ncols, int32_t direction,
                   dt_xlat_t **out, int32_t count, const int32_t *colnums) {
  return xlinit(platform8, reclen, cols, ncols, direction, out, count, colnums, 0);
}

hs_rc_t hpdexlinit2(const char *platform8, int64_t reclen, const dt_col_t *cols, int32_t ncols, int32_t direction,
                    dt_xlat_t **out, int32_t count, const int32_t *colnums) {
  return xlinit(platform8, reclen, cols, ncols, direction, out, count, colnums, 8);
}
