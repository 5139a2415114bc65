// The WHERE function table and its calling convention: the 160 rows with the end row, the lookup by name and
// by code, the checks of a prepared call, the call by code, and the handlers of the rows that have no
// family of their own (ADDR and the dialog-manager interfaces, which do nothing here).
#include "whfntab.h"

#include <array>
#include <utility>

#include "hslog.h"
#include "hsmem.h"
#include "whfn.h"

// A function's position in this table is its identity: the lookup turns a row index into a code by
// adding 1 to it under the category bits, so ABS (index 0) is 0x20000001 and ZIPSTATE (index 159)
// is 0x200000A0. Inserting or moving a row therefore renumbers the rows after it. A caller gets a
// row's limits and flags from whfnfind, passes them to whfnprep or whfnprepx with the argument
// kinds, and then calls through whfncall, which does not repeat those checks. The same rows also
// feed a table of call routines that is built at compile time.
constexpr wh_fndef_t wh_fntab[WH_NFUNC + 1] = {
    {"ABS     ", {.byval = whf_abs}, 1, 1, "r       ", "r       ", 0x800, 01},  // 1
    {"ADDR    ", {.byrec = whf_addr}, 1, 1, "b       ", "r       ", 0x0, 03},  // 2
    {"ARCOS   ", {.byval = whf_arcos}, 1, 1, "r       ", "r       ", 0x800, 01},  // 3
    {"ARSIN   ", {.byval = whf_arsin}, 1, 1, "r       ", "r       ", 0x800, 01},  // 4
    {"ATAN    ", {.byval = whf_atan}, 1, 1, "r       ", "r       ", 0x800, 01},  // 5
    {"BAND    ", {.byrec = whf_band}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 6
    {"BETAINV ", {.byrec = whf_betainv}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 7
    {"BLSHIFT ", {.byrec = whf_blshift}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 8
    {"BNOT    ", {.byrec = whf_bnot}, 1, 1, "r       ", "r       ", 0x0, 01},  // 9
    {"BOR     ", {.byrec = whf_bor}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 10
    {"BRSHIFT ", {.byrec = whf_brshift}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 11
    {"BXOR    ", {.byrec = whf_bxor}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 12
    {"BYTE    ", {.byrec = whf_byte}, 1, 1, "r       ", "c       ", 0x82, 01},  // 13
    {"CEIL    ", {.byval = whf_ceil}, 1, 1, "r       ", "r       ", 0x800, 01},  // 14
    {"CINV    ", {.byrec = whf_cinv}, 2, 3, "rrr     ", "r       ", 0x0, 0111},  // 15
    {"COLLATE ", {.byrec = whf_collate}, 1, 3, "rrr     ", "c       ", 0x20a, 0111},  // 16
    {"COMPBL  ", {.byrec = whf_compbl}, 1, 1, "c       ", "c       ", 0xa, 02},  // 17
    {"COMPOUND", {.byrec = whf_compound}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 18
    {"COMPRESS", {.byrec = whf_compress}, 1, 2, "cc      ", "c       ", 0x12, 022},  // 19
    {"COS     ", {.byval = whf_cos}, 1, 1, "r       ", "r       ", 0x800, 01},  // 20
    {"COSH    ", {.byval = whf_cosh}, 1, 1, "r       ", "r       ", 0x800, 01},  // 21
    {"CSS     ", {.byrec = whf_css}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 22
    {"CV      ", {.byrec = whf_cv}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 23
    {"DACCDB  ", {.byrec = whf_daccdb}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 24
    {"DACCDBSL", {.byrec = whf_daccdbsl}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 25
    {"DACCSL  ", {.byrec = whf_daccsl}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 26
    {"DACCSYD ", {.byrec = whf_daccsyd}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 27
    {"DACCTAB ", {.byrec = whf_dacctab}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 28
    {"DATE    ", {.byrec = whf_date}, 0, 0, "n       ", "r       ", 0x0, 00},  // 29
    {"DATEJUL ", {.byrec = whf_datejul}, 1, 1, "r       ", "r       ", 0x0, 01},  // 30
    {"DATEPART", {.byrec = whf_datepart}, 1, 1, "r       ", "r       ", 0x0, 01},  // 31
    {"DATETIME", {.byrec = whf_datetime}, 0, 0, "n       ", "r       ", 0x0, 00},  // 32
    {"DAY     ", {.byrec = whf_day}, 1, 1, "r       ", "r       ", 0x0, 01},  // 33
    {"DCSS    ", {.byrec = whf_dcss}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 34
    {"DEPDB   ", {.byrec = whf_depdb}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 35
    {"DEPDBSL ", {.byrec = whf_depdbsl}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 36
    {"DEPSL   ", {.byrec = whf_depsl}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 37
    {"DEPSYD  ", {.byrec = whf_depsyd}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 38
    {"DEPTAB  ", {.byrec = whf_deptab}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 39
    {"DEQUOTE ", {.byrec = whf_dequote}, 1, 1, "c       ", "c       ", 0x12, 02},  // 40
    {"DHMS    ", {.byrec = whf_dhms}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 41
    {"DIF     ", {}, 2, 2, "nr      ", "r       ", 0x2404, 010},  // 42
    {"DIGAMMA ", {.byval = whf_digamma}, 1, 1, "r       ", "r       ", 0x800, 01},  // 43
    {"DIM     ", {}, 2, 3, "nbr     ", "r       ", 0x2004, 0130},  // 44
    {"DMAX    ", {.byrec = whf_dmax}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 45
    {"DMEAN   ", {.byrec = whf_dmean}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 46
    {"DMIN    ", {.byrec = whf_dmin}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 47
    {"DRANGE  ", {.byrec = whf_drange}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 48
    {"DSTD    ", {.byrec = whf_dstd}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 49
    {"DSTDERR ", {.byrec = whf_dstderr}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 50
    {"DSUM    ", {.byrec = whf_dsum}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 51
    {"DUSS    ", {.byrec = whf_duss}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 52
    {"DVAR    ", {.byrec = whf_dvar}, 2, 0, "rrr     ", "r       ", 0x20, 0111},  // 53
    {"ERF     ", {.byval = whf_erf}, 1, 1, "r       ", "r       ", 0x800, 01},  // 54
    {"ERFC    ", {.byval = whf_erfc}, 1, 1, "r       ", "r       ", 0x800, 01},  // 55
    {"EXP     ", {.byval = whf_exp}, 1, 1, "r       ", "r       ", 0x800, 01},  // 56
    {"FINV    ", {.byrec = whf_finv}, 3, 4, "rrrr    ", "r       ", 0x0, 01111},  // 57
    {"FIPNAME ", {.byrec = whf_fipname}, 1, 1, "r       ", "c       ", 0xa, 01},  // 58
    {"FIPNAMEL", {.byrec = whf_fipnamel}, 1, 1, "r       ", "c       ", 0xa, 01},  // 59
    {"FIPSTATE", {.byrec = whf_fipstate}, 1, 1, "r       ", "c       ", 0xa, 01},  // 60
    {"FLOOR   ", {.byval = whf_floor}, 1, 1, "r       ", "r       ", 0x800, 01},  // 61
    {"FNONMISS", {.byrec = whf_fnonmiss}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 62
    {"FUZZ    ", {.byval = whf_fuzz}, 1, 1, "r       ", "r       ", 0x800, 01},  // 63
    {"GAMINV  ", {.byrec = whf_gaminv}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 64
    {"GAMMA   ", {.byval = whf_gamma}, 1, 1, "r       ", "r       ", 0x800, 01},  // 65
    {"HBOUND  ", {}, 2, 3, "nbr     ", "r       ", 0x2004, 0130},  // 66
    {"HMS     ", {.byrec = whf_hms}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 67
    {"HOUR    ", {.byrec = whf_hour}, 1, 1, "r       ", "r       ", 0x0, 01},  // 68
    {"INDEX   ", {.byrec = whf_index}, 2, 2, "cc      ", "r       ", 0x0, 022},  // 69
    {"INT     ", {.byval = whf_int}, 1, 1, "r       ", "r       ", 0x800, 01},  // 70
    {"INTCK   ", {.byrec = whf_intck}, 3, 3, "crr     ", "r       ", 0x0, 0112},  // 71
    {"INTNX   ", {.byrec = whf_intnx}, 3, 4, "crrc    ", "r       ", 0x0, 02112},  // 72
    {"INTRR   ", {.byrec = whf_intrr}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 73
    {"IRR     ", {.byrec = whf_irr}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 74
    {"ISPEXEC ", {.byrec = whf_ispf}, 1, 2, "bc      ", "r       ", 0x200, 023},  // 75
    {"ISPEXEC$", {.byrec = whf_ispf}, 1, 2, "bc      ", "        ", 0x201, 023},  // 76
    {"ISPLINK ", {.byrec = whf_ispf}, 1, 0, "cb      ", "r       ", 0x200, 032},  // 77
    {"ISPLINK$", {.byrec = whf_ispf}, 1, 0, "cb      ", "        ", 0x201, 032},  // 78
    {"KURTOSIS", {.byrec = whf_kurtosis}, 4, 0, "rrrrr   ", "r       ", 0x0, 011111},  // 79
    {"LABEL$  ", {}, 2, 2, "bc      ", "        ", 0x2001, 023},  // 80
    {"LAG     ", {}, 2, 2, "nb      ", "b       ", 0x240e, 030},  // 81
    {"LBOUND  ", {}, 2, 3, "nbr     ", "r       ", 0x2004, 0130},  // 82
    {"LEFT    ", {.byrec = whf_left}, 1, 1, "c       ", "c       ", 0x12, 02},  // 83
    {"LENGTH  ", {.byrec = whf_length}, 1, 1, "c       ", "r       ", 0x4000, 02},  // 84
    {"LGAMMA  ", {.byval = whf_lgamma}, 1, 1, "r       ", "r       ", 0x800, 01},  // 85
    {"LOG     ", {.byval = whf_log}, 1, 1, "r       ", "r       ", 0x800, 01},  // 86
    {"LOG10   ", {.byval = whf_log10}, 1, 1, "r       ", "r       ", 0x800, 01},  // 87
    {"LOG2    ", {.byval = whf_log2}, 1, 1, "r       ", "r       ", 0x800, 01},  // 88
    {"LOWCASE ", {.byrec = whf_lowcase}, 1, 1, "c       ", "c       ", 0x4012, 02},  // 89
    {"MAX     ", {.byrec = whf_max}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 90
    {"MDY     ", {.byrec = whf_mdy}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 91
    {"MEAN    ", {.byrec = whf_mean}, 1, 0, "rr      ", "r       ", 0x0, 011},  // 92
    {"MIN     ", {.byrec = whf_min}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 93
    {"MINUTE  ", {.byrec = whf_minute}, 1, 1, "r       ", "r       ", 0x0, 01},  // 94
    {"MOD     ", {.byrec = whf_mod}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 95
    {"MONTH   ", {.byrec = whf_month}, 1, 1, "r       ", "r       ", 0x0, 01},  // 96
    {"MORT    ", {.byrec = whf_mort}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 97
    {"N       ", {.byrec = whf_n}, 1, 0, "rr      ", "r       ", 0x0, 011},  // 98
    {"NETPV   ", {.byrec = whf_netpv}, 4, 0, "rrrrr   ", "r       ", 0x0, 011111},  // 99
    {"NMISS   ", {.byrec = whf_nmiss}, 1, 0, "rr      ", "r       ", 0x0, 011},  // 100
    {"NPV     ", {.byrec = whf_npv}, 4, 0, "rrrrr   ", "r       ", 0x0, 011111},  // 101
    {"ORDINAL ", {.byrec = whf_ordinal}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 102
    {"POISSON ", {.byrec = whf_poisson}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 103
    {"PROBBETA", {.byrec = whf_probbeta}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 104
    {"PROBBNML", {.byrec = whf_probbnml}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 105
    {"PROBCHI ", {.byrec = whf_probchi}, 2, 3, "rrr     ", "r       ", 0x0, 0111},  // 106
    {"PROBF   ", {.byrec = whf_probf}, 3, 4, "rrrr    ", "r       ", 0x0, 01111},  // 107
    {"PROBGAM ", {.byrec = whf_probgam}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 108
    {"PROBHYPR", {.byrec = whf_probhypr}, 4, 5, "rrrrr   ", "r       ", 0x0, 011111},  // 109
    {"PROBIT  ", {.byval = whf_probit}, 1, 1, "r       ", "r       ", 0x800, 01},  // 110
    {"PROBNEGB", {.byrec = whf_probnegb}, 3, 3, "rrr     ", "r       ", 0x0, 0111},  // 111
    {"PROBNORM", {.byval = whf_probnorm}, 1, 1, "r       ", "r       ", 0x800, 01},  // 112
    {"PROBT   ", {.byrec = whf_probt}, 2, 3, "rrr     ", "r       ", 0x0, 0111},  // 113
    {"QTR     ", {.byrec = whf_qtr}, 1, 1, "r       ", "r       ", 0x0, 01},  // 114
    {"QUOTE   ", {.byrec = whf_quote}, 1, 2, "cc      ", "c       ", 0xa, 022},  // 115
    {"RANGE   ", {.byrec = whf_range}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 116
    {"RANK    ", {.byrec = whf_rank}, 1, 1, "c       ", "r       ", 0x0, 02},  // 117
    {"RANUNI  ", {.byrec = whf_ranuni}, 1, 1, "r       ", "r       ", 0x400, 01},  // 118
    {"RANUNI$ ", {.byrec = whf_ranuni}, 2, 2, "RR      ", "        ", 0x1, 055},  // 119
    {"RECIP   ", {.byval = whf_recip}, 1, 1, "r       ", "r       ", 0x800, 01},  // 120
    {"REPEAT  ", {.byrec = whf_repeat}, 2, 2, "cr      ", "c       ", 0xa, 012},  // 121
    {"REVERSE ", {.byrec = whf_reverse}, 1, 1, "c       ", "c       ", 0x12, 02},  // 122
    {"RIGHT   ", {.byrec = whf_right}, 1, 1, "c       ", "c       ", 0x12, 02},  // 123
    {"ROUND   ", {.byrec = whf_round}, 1, 2, "rr      ", "r       ", 0x0, 011},  // 124
    {"SAVING  ", {.byrec = whf_saving}, 4, 4, "rrrr    ", "r       ", 0x0, 01111},  // 125
    {"SECOND  ", {.byrec = whf_second}, 1, 1, "r       ", "r       ", 0x0, 01},  // 126
    {"SIGN    ", {.byval = whf_sign}, 1, 1, "r       ", "r       ", 0x800, 01},  // 127
    {"SIGNUM  ", {.byrec = whf_signum}, 2, 2, "rr      ", "r       ", 0x0, 011},  // 128
    {"SIN     ", {.byval = whf_sin}, 1, 1, "r       ", "r       ", 0x800, 01},  // 129
    {"SINH    ", {.byval = whf_sinh}, 1, 1, "r       ", "r       ", 0x800, 01},  // 130
    {"SKEWNESS", {.byrec = whf_skewness}, 3, 0, "rrrr    ", "r       ", 0x0, 01111},  // 131
    {"SQRT    ", {.byval = whf_sqrt}, 1, 1, "r       ", "r       ", 0x800, 01},  // 132
    {"STD     ", {.byrec = whf_std}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 133
    {"STDERR  ", {.byrec = whf_stderr}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 134
    {"STFIPS  ", {.byrec = whf_stfips}, 1, 1, "c       ", "r       ", 0x0, 02},  // 135
    {"STNAME  ", {.byrec = whf_stname}, 1, 1, "c       ", "c       ", 0xa, 02},  // 136
    {"STNAMEL ", {.byrec = whf_stnamel}, 1, 1, "c       ", "c       ", 0xa, 02},  // 137
    {"STRIP   ", {.byrec = whf_strip}, 1, 1, "c       ", "c       ", 0x12, 02},  // 138
    {"SUBSTR  ", {.byrec = whf_substr}, 2, 3, "crr     ", "c       ", 0x12, 0112},  // 139
    {"SUBSTRN ", {.byrec = whf_substrn}, 2, 3, "crr     ", "c       ", 0x12, 0112},  // 140
    {"SUM     ", {.byrec = whf_sum}, 1, 0, "rr      ", "r       ", 0x0, 011},  // 141
    {"TAN     ", {.byval = whf_tan}, 1, 1, "r       ", "r       ", 0x800, 01},  // 142
    {"TANH    ", {.byval = whf_tanh}, 1, 1, "r       ", "r       ", 0x800, 01},  // 143
    {"TIME    ", {.byrec = whf_time}, 0, 0, "n       ", "r       ", 0x0, 00},  // 144
    {"TIMEPART", {.byrec = whf_timepart}, 1, 1, "r       ", "r       ", 0x0, 01},  // 145
    {"TINV    ", {.byrec = whf_tinv}, 2, 3, "rrr     ", "r       ", 0x0, 0111},  // 146
    {"TODAY   ", {.byrec = whf_today}, 0, 0, "n       ", "r       ", 0x0, 00},  // 147
    {"TRANWRD ", {.byrec = whf_tranwrd}, 3, 3, "ccc     ", "c       ", 0xa, 0222},  // 148
    {"TRIGAMMA", {.byval = whf_trigamma}, 1, 1, "r       ", "r       ", 0x800, 01},  // 149
    {"TRIM    ", {.byrec = whf_trim}, 1, 1, "c       ", "c       ", 0x12, 02},  // 150
    {"UPCASE  ", {.byrec = whf_upcase}, 1, 1, "c       ", "c       ", 0x4012, 02},  // 151
    {"USS     ", {.byrec = whf_uss}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 152
    {"VAR     ", {.byrec = whf_var}, 2, 0, "rrr     ", "r       ", 0x0, 0111},  // 153
    {"VNAME$  ", {}, 2, 2, "bc      ", "        ", 0x2001, 023},  // 154
    {"WEEKDAY ", {.byrec = whf_weekday}, 1, 1, "r       ", "r       ", 0x0, 01},  // 155
    {"YEAR    ", {.byrec = whf_year}, 1, 1, "r       ", "r       ", 0x0, 01},  // 156
    {"ZIPFIPS ", {.byrec = whf_zipfips}, 1, 1, "c       ", "r       ", 0x0, 02},  // 157
    {"ZIPNAME ", {.byrec = whf_zipname}, 1, 1, "c       ", "c       ", 0xa, 02},  // 158
    {"ZIPNAMEL", {.byrec = whf_zipnamel}, 1, 1, "c       ", "c       ", 0xa, 02},  // 159
    {"ZIPSTATE", {.byrec = whf_zipstate}, 1, 1, "c       ", "c       ", 0xa, 02},  // 160
    {"        ", {}, 0, 0, "n       ", "n       ", 0x0, 0},  // end row
};

namespace {

// The index is used unchecked, so callers pass a row they have already found (0 to 159). A null
// info is accepted because whfnfind may be asked for the code alone or just for whether the row
// exists.
void fill(wh_fninfo_t *info, int32_t index) {
  if (info == nullptr) return;
  const wh_fndef_t &r = wh_fntab[index];
  // The narrowing to 16 bits loses nothing: the index stays below 160 and the argument limits in
  // the table are at most 5.
  info->index = static_cast<int16_t>(index);
  info->minimum = static_cast<int16_t>(r.minimum);
  info->maximum = static_cast<int16_t>(r.maximum);
  info->flags = r.flags;
  info->argcode = r.argcode;
}

// The row index (0-based) of a code, or -1. Bits 20 to 30 are the category and the low 20 bits the number (the top bit is not looked at): one
// unsigned range test covers both.
inline int32_t rowof(int32_t code) {
  // Subtracting the first code wraps anything below it to a huge unsigned value, so the single
  // comparison also rejects codes that are too small. Code 0x20000003 gives 2, 0x20000000 wraps to
  // 0xFFFFFFFF and is refused, and 0x200000A1 gives 160, which keeps the end row out of reach.
  // Masking the top bit makes 0xA0000001 the same as 0x20000001.
  uint32_t n = (static_cast<uint32_t>(code) & 0x7FFFFFFFu) - static_cast<uint32_t>(WH_FNCODE(1));
  return n < static_cast<uint32_t>(WH_NFUNC) ? static_cast<int32_t>(n) : -1;
}

}  // namespace

// Works in one of two directions, chosen by the name: a usable name makes code an output,
// otherwise code is the input. On a return of 1 neither info nor code has been written.
int whfnfind(const char *name, int32_t namelen, wh_fninfo_t *info, int32_t *code) {
  // A length of zero or less also selects the lookup by code, just as a null name or one longer
  // than 8 does.
  if (name != nullptr && namelen >= 1 && namelen <= 8) {
    char key[8];
    // Names in the table are padded with blanks to 8 bytes, so the key is padded the same way and
    // compared whole. That keeps LOG from matching LOG10 or LOG2. The name is read only up to
    // namelen and needs no terminating NUL.
    for (int i = 0; i < 8; i++) key[i] = i < namelen ? name[i] : ' ';
    // The end row's blank name stops the scan, so that row must stay last and no real name may
    // begin with a blank. The scan is linear and does not depend on the names being sorted.
    for (int32_t i = 0; wh_fntab[i].name[0] != ' '; i++) {
      if (std::memcmp(wh_fntab[i].name, key, 8) == 0) {
        fill(info, i);
        // Codes count from 1 while rows count from 0: ARCOS is found at index 2 and gets
        // 0x20000003.
        if (code != nullptr) *code = WH_FNCODE(i + 1);
        return 0;
      }
    }
    // A usable name that is not found ends the lookup here; whatever value code holds is not tried
    // instead.
    return 1;
  }
  if (code == nullptr) return 1;
  // Here code is read and left as it was, including a set top bit that rowof ignores.
  int32_t i = rowof(*code);
  if (i < 0) return 1;
  fill(info, i);
  return 0;
}

hs_rc_t whfnprep(const wh_fninfo_t *info, int32_t count, const uint8_t *kinds, int32_t firstlen,
                 int32_t *capacity) {
  return whfnprepx(info, count, kinds, firstlen, capacity, nullptr);
}

// The checks run in a fixed order (use in WHERE, too few, too many, then types from left to right)
// and the first failure decides the status. A refusal leaves capacity unwritten, and argno is
// written only for a refused type, so a caller must not read either one without looking at the
// status. info must not be null, and kinds must hold count entries.
hs_rc_t whfnprepx(const wh_fninfo_t *info, int32_t count, const uint8_t *kinds, int32_t firstlen,
                  int32_t *capacity, int32_t *argno) {
  // This comes first so that a function such as LAG or DIM is refused for what it is, whatever
  // arguments it was given.
  if (info->flags & WHF_NOWHERE) return HSTRACE(WH_RC_NOWHERE);
  if (count < info->minimum) return HSTRACE(WH_RC_FEWARGS);
  // A maximum of 0 means no upper limit, as for SUM, and must not be compared as a count.
  if (info->maximum != 0 && count > info->maximum) return HSTRACE(WH_RC_MANYARGS);
  // A local copy of the packed types is consumed three bits at a time, the first argument in the
  // lowest group. INTCK has octal 0112, read as 2, 1, 1: character, numeric, numeric.
  int64_t ac = info->argcode;
  for (int32_t i = 0; i < count; i++) {
    int64_t g = ac & 7;
    // Bit 0 demands a numeric argument and bit 1 a character one, so 0 accepts either kind. Type R
    // is 5, which has bit 0 set and is checked as numeric; its bit 2 is not tested here. Type b is
    // 3, and since one kind cannot meet both demands, such an argument is refused.
    if (((g & 1) && kinds[i] != WH_ARGNUM) || ((g & 2) && kinds[i] != WH_ARGCHAR)) {
      if (argno != nullptr) *argno = i + 1;
      // Bit 0 is looked at first, so a refused b argument reports WH_RC_WANTNUM.
      return HSTRACE((g & 1) ? WH_RC_WANTNUM : WH_RC_WANTCHAR);
    }
    // The last group is never shifted out, which makes the last type repeat for further arguments.
    // SUM has octal 011: the first shift leaves 1, and the value then stays 1 for the third
    // argument and beyond. Without the test it would become 0 and accept arguments of either kind.
    if (ac >= 8) ac >>= 3;
  }
  // A capacity of 0 tells the caller that the result is a double and needs no text buffer.
  int32_t cap = 0;
  if (info->flags & WHF_CHAR) {
    // The order of these tests is the precedence of the length flags. BYTE (0x82) gets 1, TRIM
    // (0x12) gets the length of its first argument, and QUOTE (0xa) gets 200.
    if (info->flags & WHF_LEN1) {
      cap = 1;
    } else if (info->flags & WHF_LEN20) {
      cap = 20;
    } else if ((info->flags & WHF_LENARG1) && !(info->flags & WHF_LEN200)) {
      // The length is passed on as given, without a limit or a lower bound: COMPRESS with a first
      // argument of 12 bytes gets a capacity of 12.
      cap = firstlen;
    } else {
      // Also the fallback for a character row with no length flag, so a character function cannot
      // end up with the numeric marker 0 by lacking one.
      cap = 200;
    }
  }
  // A null capacity is allowed, for a caller that wants only the checks.
  if (capacity != nullptr) *capacity = cap;
  return 0;
}

namespace {

// The call of row I as one by-record routine: the row's handler form, and a row without a handler (-1), are
// settled when this is compiled, so a call by code is one range test and one jump through a dense table. The
// handler test is a plain if (the optimiser folds it): sanitizer builds don't take a function's address as a
// constant expression.
template <int32_t I>
int32_t callrow(wh_callrec_t *rec, void *result) {
  constexpr const wh_fndef_t &r = wh_fntab[I];
  // The flag says which member of the handler union is the valid one, so it has to be tested
  // before either pointer is read. A row that has WHF_BYVALUE must initialise byval, and a row
  // without it must use byrec.
  if constexpr ((r.flags & WHF_BYVALUE) != 0) {
    if (r.handler.byval == nullptr) {
      return -1;
    } else {
      // The slot is read as a double without a look at its kind. This relies on the WHF_BYVALUE
      // rows taking exactly one numeric argument and on the call having passed whfnprep. The
      // handler sees only the value, so it cannot set the slot's flag.
      return r.handler.byval(*static_cast<const double *>(rec->slots[0].value), static_cast<double *>(result));
    }
  } else if (r.handler.byrec == nullptr) {
    // Rows written with {} as handler, such as DIF and VNAME$, end here, because empty braces set
    // the union's first member, byrec, to null. The value -1 is not among the handler statuses, so
    // a caller can tell it from a function that ran and failed.
    return -1;
  } else {
    return r.handler.byrec(rec, result);
  }
}

// Expands the index sequence in order, so that entry i of the array is the routine for row i.
// whfncall depends on that match when it indexes the array with a row number.
template <int32_t... I>
constexpr std::array<wh_byrec_fn, sizeof...(I)> callers(std::integer_sequence<int32_t, I...>) {
  return {callrow<I>...};
}

// Has an entry for each of the 160 rows and none is null, since a row without a handler still has
// a routine that returns -1. Being constexpr, it is ready before any code runs and needs no
// initialisation order.
constexpr std::array<wh_byrec_fn, WH_NFUNC> kCallers = callers(std::make_integer_sequence<int32_t, WH_NFUNC>{});

}  // namespace

// Must choose the union member by the same flag as callrow, or its answer would no longer agree
// with what whfncall does. DIM (0x2000002C) gives false. ADDR gives true although its handler only
// reports a failure, so true means callable, not that a value will come back.
bool whfnhandled(int32_t code) {
  const int32_t i = rowof(code);
  if (i < 0) return false;
  const wh_fndef_t &r = wh_fntab[i];
  return (r.flags & WHF_BYVALUE) != 0 ? r.handler.byval != nullptr : r.handler.byrec != nullptr;
}

// Neither the argument count nor the kinds are checked here, and rec and result are passed on as
// they are. The caller must have had the call accepted by whfnprep and must supply a result place
// of the right type: a double, or a wh_text_t with cap and data set.
int32_t whfncall(int32_t code, wh_callrec_t *rec, void *result) {
  int32_t i = rowof(code);
  // Guards the array access below, since -1 converted to size_t would index far outside it.
  if (i < 0) return -1;
  return kCallers[static_cast<size_t>(i)](rec, result);
}

// Releases only the work area; the record, its slots and its context stay with the owner.
void whcallrel(wh_callrec_t *rec) {
  if (rec == nullptr) return;
  if (rec->work != nullptr) hsfree(rec->work);
  // Pointer and size are cleared together, so a second call frees nothing and a record that is
  // used again does not appear to have room it no longer owns.
  rec->work = nullptr;
  rec->workcap = 0;
}

// ADDR would hand the address of server memory to whoever evaluates the expression: it gives nothing.
int32_t whf_addr(wh_callrec_t *, void *result) { return whfail(result, 256); }

// ISPEXEC, ISPEXEC$, ISPLINK, ISPLINK$: no dialog manager runs inside the server.
int32_t whf_ispf(wh_callrec_t *, void *) { return 256; }
