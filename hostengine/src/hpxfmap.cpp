// The function-name map's contents: 172 entries, entries 0 to 159 in the order of their names, then PUT, the
// second (plain) forms of ten statistics, and INPUT.
#include "hpxfmap.h"

#include <cstring>

namespace {

// Fills the host's function map from a constant table: each row gives a function's name, an
// optional different server name and an aggregate mark, and hpxfmapinit expands the rows one by
// one into the wider map entries. The row number becomes the entry's index field, so the order of
// the table is part of its contract. Nothing is allocated or kept between calls, and the map
// belongs to the caller.
struct fname_t {
  const char *client;
  const char *server;  // null: the client name; else the client name behind a backslash
  int aggregate;       // flag bit 0x2
};
// The array size and the rows must stay in step. With a row too few, the last element would be
// zero-filled and its null client name would reach strlen; a row too many does not compile.
// Inserting a row in the middle shifts the index of each one after it. Some names occur twice: SUM
// is row 140 with the aggregate mark and row 165 without it, so a search by name alone from the
// front stops at row 140.
const fname_t kNames[HPX_FMAPCOUNT] = {
    {"ABS", nullptr, 0},  // 0
    {"ADDR", nullptr, 0},  // 1
    {"ARCOS", nullptr, 0},  // 2
    {"ARSIN", nullptr, 0},  // 3
    {"ATAN", nullptr, 0},  // 4
    {"BAND", nullptr, 0},  // 5
    {"BETAINV", nullptr, 0},  // 6
    {"BLFSHIFT", nullptr, 0},  // 7
    {"BNOT", nullptr, 0},  // 8
    {"BOR", nullptr, 0},  // 9
    {"BRSHIFT", nullptr, 0},  // 10
    {"BXOR", nullptr, 0},  // 11
    {"BYTE", nullptr, 0},  // 12
    {"CEIL", nullptr, 0},  // 13
    {"CINV", nullptr, 0},  // 14
    {"COLLATE", nullptr, 0},  // 15
    {"COMPBL", nullptr, 0},  // 16
    {"COMPOUND", nullptr, 0},  // 17
    {"COMPRESS", nullptr, 0},  // 18
    {"COS", nullptr, 0},  // 19
    {"COSH", nullptr, 0},  // 20
    {"CSS", nullptr, 1},  // 21
    {"CV", nullptr, 0},  // 22
    {"DACCDB", nullptr, 0},  // 23
    {"DACCDBSL", nullptr, 0},  // 24
    {"DACCSL", nullptr, 0},  // 25
    {"DACCSYD", nullptr, 0},  // 26
    {"DACCTAB", nullptr, 0},  // 27
    {"DATE", "\\DATE", 0},  // 28
    {"DATEJUL", nullptr, 0},  // 29
    {"DATEPART", nullptr, 0},  // 30
    {"DATETIME", nullptr, 0},  // 31
    {"DAY", nullptr, 0},  // 32
    {"DCSS", nullptr, 1},  // 33
    {"DEPDB", nullptr, 0},  // 34
    {"DEPDBSL", nullptr, 0},  // 35
    {"DEPSL", nullptr, 0},  // 36
    {"DEPSYD", nullptr, 0},  // 37
    {"DEPTAB", nullptr, 0},  // 38
    {"DEQUOTE", nullptr, 0},  // 39
    {"DHMS", nullptr, 0},  // 40
    {"DIF", nullptr, 0},  // 41
    {"DIGAMMA", nullptr, 0},  // 42
    {"DIM", nullptr, 0},  // 43
    {"DMAX", nullptr, 0},  // 44
    {"DMEAN", nullptr, 0},  // 45
    {"DMIN", nullptr, 1},  // 46
    {"DRANGE", nullptr, 1},  // 47
    {"DSTD", nullptr, 1},  // 48
    {"DSTDERR", nullptr, 1},  // 49
    {"DSUM", nullptr, 1},  // 50
    {"DUSS", nullptr, 1},  // 51
    {"DVAR", nullptr, 1},  // 52
    {"ERF", nullptr, 0},  // 53
    {"ERFC", nullptr, 0},  // 54
    {"EXP", nullptr, 0},  // 55
    {"FINV", nullptr, 0},  // 56
    {"FIPNAME", nullptr, 0},  // 57
    {"FIPNAMEL", nullptr, 0},  // 58
    {"FIPSTATE", nullptr, 0},  // 59
    {"FLOOR", nullptr, 0},  // 60
    {"FNONMISS", nullptr, 0},  // 61
    {"FUZZ", nullptr, 0},  // 62
    {"GAMINV", nullptr, 0},  // 63
    {"GAMMA", nullptr, 0},  // 64
    {"HBOUND", nullptr, 0},  // 65
    {"HMS", nullptr, 0},  // 66
    {"HOUR", nullptr, 0},  // 67
    {"INDEX", "\\INDEX", 0},  // 68
    {"INT", "\\INT", 0},  // 69
    {"INTCK", nullptr, 0},  // 70
    {"INTNX", nullptr, 0},  // 71
    {"INTRR", nullptr, 0},  // 72
    {"IRR", nullptr, 0},  // 73
    {"ISPEXEC", nullptr, 0},  // 74
    {"ISPEXEC$", nullptr, 0},  // 75
    {"ISPLINK", nullptr, 0},  // 76
    {"ISPLINK$", nullptr, 0},  // 77
    {"KURTOSIS", nullptr, 0},  // 78
    {"LABEL$", nullptr, 0},  // 79
    {"LAG", nullptr, 0},  // 80
    {"LBOUND", nullptr, 0},  // 81
    {"LEFT", "\\LEFT", 0},  // 82
    {"LENGTH", "\\LENGTH", 0},  // 83
    {"LGAMMA", nullptr, 0},  // 84
    {"LOG", nullptr, 0},  // 85
    {"LOG10", nullptr, 0},  // 86
    {"LOG2", nullptr, 0},  // 87
    {"LOWCASE", nullptr, 0},  // 88
    {"MAX", nullptr, 0},  // 89
    {"MDY", nullptr, 0},  // 90
    {"MEAN", nullptr, 0},  // 91
    {"MIN", nullptr, 1},  // 92
    {"MINUTE", nullptr, 0},  // 93
    {"MOD", nullptr, 0},  // 94
    {"MONTH", nullptr, 0},  // 95
    {"MORT", nullptr, 0},  // 96
    {"N", nullptr, 0},  // 97
    {"NETPV", nullptr, 0},  // 98
    {"NMISS", nullptr, 1},  // 99
    {"NPV", nullptr, 0},  // 100
    {"ORDINAL", nullptr, 0},  // 101
    {"POISSON", nullptr, 0},  // 102
    {"PROBBETA", nullptr, 0},  // 103
    {"PROBBNML", nullptr, 0},  // 104
    {"PROBCHI", nullptr, 0},  // 105
    {"PROBF", nullptr, 0},  // 106
    {"PROBGAM", nullptr, 0},  // 107
    {"PROBHYPR", nullptr, 0},  // 108
    {"PROBIT", nullptr, 0},  // 109
    {"PROBNEGB", nullptr, 0},  // 110
    {"PROBNORM", nullptr, 0},  // 111
    {"PROBT", nullptr, 0},  // 112
    {"QTR", nullptr, 0},  // 113
    {"QUOTE", nullptr, 0},  // 114
    {"RANGE", nullptr, 1},  // 115
    {"RANK", nullptr, 0},  // 116
    {"RANUNI", nullptr, 0},  // 117
    {"RANUNI$", nullptr, 0},  // 118
    {"RECIP", nullptr, 0},  // 119
    {"REPEAT", nullptr, 0},  // 120
    {"REVERSE", nullptr, 0},  // 121
    {"RIGHT", "\\RIGHT", 0},  // 122
    {"ROUND", nullptr, 0},  // 123
    {"SAVING", nullptr, 0},  // 124
    {"SECOND", nullptr, 0},  // 125
    {"SIGN", nullptr, 0},  // 126
    {"SIGNUM", nullptr, 0},  // 127
    {"SIN", nullptr, 0},  // 128
    {"SINH", nullptr, 0},  // 129
    {"SKEWNESS", nullptr, 0},  // 130
    {"SQRT", nullptr, 0},  // 131
    {"STD", nullptr, 1},  // 132
    {"STDERR", nullptr, 1},  // 133
    {"STFIPS", nullptr, 0},  // 134
    {"STNAME", nullptr, 0},  // 135
    {"STNAMEL", nullptr, 0},  // 136
    {"STRIP", nullptr, 0},  // 137
    {"SUBSTR", nullptr, 0},  // 138
    {"SUBSTRN", nullptr, 0},  // 139
    {"SUM", nullptr, 1},  // 140
    {"TAN", nullptr, 0},  // 141
    {"TANH", nullptr, 0},  // 142
    {"TIME", nullptr, 0},  // 143
    {"TIMEPART", nullptr, 0},  // 144
    {"TINV", nullptr, 0},  // 145
    {"TODAY", nullptr, 0},  // 146
    {"TRANWRD", nullptr, 0},  // 147
    {"TRIGAMMA", nullptr, 0},  // 148
    {"TRIM", "\\TRIM", 0},  // 149
    {"UPCASE", nullptr, 0},  // 150
    {"USS", nullptr, 1},  // 151
    {"VAR", nullptr, 1},  // 152
    {"VNAME$", nullptr, 0},  // 153
    {"WEEKDAY", nullptr, 0},  // 154
    {"YEAR", nullptr, 0},  // 155
    {"ZIPFIPS", nullptr, 0},  // 156
    {"ZIPNAME", nullptr, 0},  // 157
    {"ZIPNAMEL", nullptr, 0},  // 158
    {"ZIPSTATE", nullptr, 0},  // 159
    {"PUT", nullptr, 0},  // 160
    {"NMISS", nullptr, 0},  // 161
    {"RANGE", nullptr, 0},  // 162
    {"STD", nullptr, 0},  // 163
    {"STDERR", nullptr, 0},  // 164
    {"SUM", nullptr, 0},  // 165
    {"USS", nullptr, 0},  // 166
    {"CSS", nullptr, 0},  // 167
    {"MIN", nullptr, 0},  // 168
    {"MAX", nullptr, 0},  // 169
    {"VAR", nullptr, 0},  // 170
    {"INPUT", nullptr, 0},  // 171
};

}  // namespace

// Writes kNames in table order and returns 0 in every case. The map must have room up to position
// start + 171, and a plain hpxfmap_t offers that only for start 0. The names are copied without a
// terminator and res112 is left alone, so the caller has to pass zeroed storage for the name
// fields to end up NUL-padded.
hs_rc_t hpxfmapinit(int32_t start, hpxfmap_t *map) {
  for (int32_t i = 0; i < HPX_FMAPCOUNT; ++i) {
    // Only the position moves with start; the row read is i. With start 0, row 28 (DATE) lands in
    // e[28].
    hpxfment_t &e = map->e[start + i];
    const fname_t &n = kNames[i];
    // A null server name means both sides use the same name, so ABS gives "ABS" twice, while DATE
    // gives "DATE" and "\DATE".
    const char *server = n.server != nullptr ? n.server : n.client;
    // Both lengths exclude the terminator and count the backslash as one character: DATE gets
    // clientlen 4 and serverlen 5. They are set first because the copies below take their sizes
    // from them.
    e.clientlen = static_cast<int32_t>(std::strlen(n.client));
    e.serverlen = static_cast<int32_t>(std::strlen(server));
    // No bounds check is made here. The longest names in the table have 8 characters, well inside
    // the 32 and 52 bytes of the fields; a new client name may have at most 31 characters and a
    // server name 51 if a NUL is still to follow.
    std::memcpy(e.client, n.client, static_cast<size_t>(e.clientlen));
    std::memcpy(e.server, server, static_cast<size_t>(e.serverlen));
    e.res92 = 0;
    e.res104 = 0;
    // The whole flags word is assigned, not merged, so bits set in it before the call are lost.
    // Row 140 (SUM) gets 0x2 and row 165, the plain SUM, gets 0.
    e.flags = n.aggregate != 0 ? 0x2 : 0;
    // The index is the table row, without start added, so it equals the entry's array position
    // only when start is 0.
    e.index = i;
  }
  return 0;
}
