// The state, FIPS and ZIP code tables and their lookups: FIPS codes 1 to 95 with names and two-letter codes,
// the two-letter codes in byte order, and the ZIP code ranges of the states.
#include "zfips.h"

#include <cctype>
#include <cstring>

// Turns a FIPS code, a two-letter code or the first five bytes of a ZIP code into a name, a
// two-letter code or a number. FIPS codes index the first table directly, while letters and ZIP
// numbers go through a binary search that yields an entry number or a negative value. The public
// lookups translate that negative value into blanks or the missing value, and reach names and
// letters by way of the FIPS code found. Returned text points into constant static storage, so the
// caller neither frees nor changes it.
const zfipsent_t zfipstab[95] = {
    {"Alabama", "AL"},  // 1
    {"Alaska", "AK"},  // 2
    {"Invalid Code", "--"},  // 3
    {"Arizona", "AZ"},  // 4
    {"Arkansas", "AR"},  // 5
    {"California", "CA"},  // 6
    {"Invalid Code", "--"},  // 7
    {"Colorado", "CO"},  // 8
    {"Connecticut", "CT"},  // 9
    {"Delaware", "DE"},  // 10
    {"District of Columbia", "DC"},  // 11
    {"Florida", "FL"},  // 12
    {"Georgia", "GA"},  // 13
    {"Invalid Code", "--"},  // 14
    {"Hawaii", "HI"},  // 15
    {"Idaho", "ID"},  // 16
    {"Illinois", "IL"},  // 17
    {"Indiana", "IN"},  // 18
    {"Iowa", "IA"},  // 19
    {"Kansas", "KS"},  // 20
    {"Kentucky", "KY"},  // 21
    {"Louisiana", "LA"},  // 22
    {"Maine", "ME"},  // 23
    {"Maryland", "MD"},  // 24
    {"Massachusetts", "MA"},  // 25
    {"Michigan", "MI"},  // 26
    {"Minnesota", "MN"},  // 27
    {"Mississippi", "MS"},  // 28
    {"Missouri", "MO"},  // 29
    {"Montana", "MT"},  // 30
    {"Nebraska", "NE"},  // 31
    {"Nevada", "NV"},  // 32
    {"New Hampshire", "NH"},  // 33
    {"New Jersey", "NJ"},  // 34
    {"New Mexico", "NM"},  // 35
    {"New York", "NY"},  // 36
    {"North Carolina", "NC"},  // 37
    {"North Dakota", "ND"},  // 38
    {"Ohio", "OH"},  // 39
    {"Oklahoma", "OK"},  // 40
    {"Oregon", "OR"},  // 41
    {"Pennsylvania", "PA"},  // 42
    {"Invalid Code", "--"},  // 43
    {"Rhode Island", "RI"},  // 44
    {"South Carolina", "SC"},  // 45
    {"South Dakota", "SD"},  // 46
    {"Tennessee", "TN"},  // 47
    {"Texas", "TX"},  // 48
    {"Utah", "UT"},  // 49
    {"Vermont", "VT"},  // 50
    {"Virginia", "VA"},  // 51
    {"Invalid Code", "--"},  // 52
    {"Washington", "WA"},  // 53
    {"West Virginia", "WV"},  // 54
    {"Wisconsin", "WI"},  // 55
    {"Wyoming", "WY"},  // 56
    {"Invalid Code", "--"},  // 57
    {"Invalid Code", "--"},  // 58
    {"Invalid Code", "--"},  // 59
    {"American Samoa", "AS"},  // 60
    {"Canal Zone", "PQ"},  // 61
    {"Canton/Enderbury Is", "EQ"},  // 62
    {"Invalid Code", "--"},  // 63
    {"Fed State Micronesia", "FM"},  // 64
    {"Invalid Code", "--"},  // 65
    {"Guam", "GU"},  // 66
    {"Johnston Atoll", "JQ"},  // 67
    {"Marshall Islands", "MH"},  // 68
    {"Northern Mariana Isl", "MP"},  // 69
    {"Palau", "PW"},  // 70
    {"Midway Island", "MQ"},  // 71
    {"Puerto Rico", "PR"},  // 72
    {"Invalid Code", "--"},  // 73
    {"US Minor Outlying Is", "UM"},  // 74
    {"Trust Territories Pa", "TQ"},  // 75
    {"US Misc Carib Isl", "BQ"},  // 76
    {"Navassa Island", "IQ"},  // 77
    {"Virgin Islands", "VI"},  // 78
    {"Wake Island", "WQ"},  // 79
    {"Invalid Code", "--"},  // 80
    {"Baker Island", "--"},  // 81
    {"Invalid Code", "--"},  // 82
    {"Invalid Code", "--"},  // 83
    {"Howland Island", "--"},  // 84
    {"Invalid Code", "--"},  // 85
    {"Jarvis Island", "--"},  // 86
    {"Invalid Code", "--"},  // 87
    {"Invalid Code", "--"},  // 88
    {"Kingman Reef", "--"},  // 89
    {"Invalid Code", "--"},  // 90
    {"Invalid Code", "--"},  // 91
    {"Invalid Code", "--"},  // 92
    {"Invalid Code", "--"},  // 93
    {"Invalid Code", "--"},  // 94
    {"Palmyra Atoll", "--"},  // 95
};

// The search in stcode needs this ascending order, so a new code must go in its sorted place and
// the size 74 and the bound 73 must change with it. Several letters may share one FIPS code: AQ
// and AS both give 60, and the way back through zfipstab gives only AS.
const zstcode_t zstcodetab[74] = {
    {"AK", 2}, {"AL", 1}, {"AQ", 60}, {"AR", 5}, {"AS", 60}, {"AZ", 4},
    {"BQ", 76}, {"CA", 6}, {"CO", 8}, {"CT", 9}, {"DC", 11}, {"DE", 10},
    {"EQ", 62}, {"FL", 12}, {"FM", 64}, {"GA", 13}, {"GQ", 66}, {"GU", 66},
    {"HI", 15}, {"IA", 19}, {"ID", 16}, {"IL", 17}, {"IN", 18}, {"IQ", 77},
    {"JQ", 67}, {"KS", 20}, {"KY", 21}, {"LA", 22}, {"MA", 25}, {"MD", 24},
    {"ME", 23}, {"MH", 68}, {"MI", 26}, {"MN", 27}, {"MO", 29}, {"MP", 69},
    {"MQ", 71}, {"MS", 28}, {"MT", 30}, {"NC", 37}, {"ND", 38}, {"NE", 31},
    {"NH", 33}, {"NJ", 34}, {"NM", 35}, {"NV", 32}, {"NY", 36}, {"OH", 39},
    {"OK", 40}, {"OR", 41}, {"PA", 42}, {"PQ", 61}, {"PR", 72}, {"PW", 70},
    {"RI", 44}, {"RQ", 72}, {"SC", 45}, {"SD", 46}, {"SQ", 74}, {"TN", 47},
    {"TQ", 75}, {"TT", 75}, {"TX", 48}, {"UM", 74}, {"UT", 49}, {"VA", 51},
    {"VI", 78}, {"VQ", 78}, {"VT", 50}, {"WA", 53}, {"WI", 55}, {"WQ", 79},
    {"WV", 54}, {"WY", 56},
};

// Entry i of all three arrays describes one range, both ends included. The ranges ascend without
// overlap, so a state cut by another takes several entries: 5501 alone is 25, 5502 to 5539 is 50,
// and 5544 to 5549 is 25 again. A split or an added range must be made at the same place in each
// array.
const zziptab_t zziptab = {
    {
        401, 501, 600, 801, 900, 1000, 2800, 3000, 3900, 5000,
        5501, 5502, 5544, 5600, 6000, 7000, 9000, 9975, 10000, 15000,
        19700, 20000, 20101, 20201, 20545, 20546, 20600, 22000, 24700, 27000,
        29000, 30000, 32000, 34400, 34900, 35000, 37000, 38600, 39901, 40000,
        43001, 46000, 48000, 50000, 53000, 55000, 57000, 58000, 59000, 60000,
        63000, 66000, 68000, 70000, 71600, 73000, 73300, 73400, 75000, 75502,
        75503, 80000, 82000, 83200, 84000, 85000, 87000, 88500, 88900, 90000,
        96334, 96335, 96583, 96600, 96630, 96631, 96637, 96639, 96700, 96900,
        96940, 96941, 96950, 96960, 96970, 97000, 98000, 99500,
    },
    {
        499, 544, 795, 851, 999, 2799, 2999, 3899, 4999, 5500,
        5501, 5539, 5549, 5999, 6999, 8999, 9899, 9979, 14999, 19699,
        19999, 20099, 20199, 20544, 20545, 20599, 21999, 24699, 26899, 28999,
        29999, 31999, 34299, 34799, 34999, 36999, 38599, 39799, 39901, 42799,
        45999, 47999, 49999, 52899, 54999, 56799, 57799, 58899, 59999, 62999,
        65899, 67999, 69399, 71499, 72999, 73199, 73399, 74999, 75501, 75502,
        79999, 81699, 83199, 83899, 84799, 86599, 88499, 88599, 89899, 96333,
        96334, 96571, 96583, 96629, 96630, 96636, 96637, 96699, 96898, 96939,
        96940, 96944, 96952, 96960, 96970, 97999, 99499, 99999,
    },
    {
        36, 36, 72, 78, 72, 25, 44, 33, 23, 50,
        25, 50, 25, 50, 9, 34, 36, 34, 36, 42,
        10, 11, 51, 11, 24, 11, 24, 51, 54, 37,
        45, 13, 12, 12, 12, 1, 47, 28, 13, 21,
        39, 18, 26, 19, 55, 27, 46, 38, 30, 17,
        29, 20, 31, 22, 5, 40, 48, 40, 48, 5,
        48, 8, 56, 16, 49, 4, 35, 48, 32, 6,
        66, 6, 15, 6, 66, 6, 66, 6, 15, 66,
        70, 64, 69, 68, 68, 41, 53, 2,
    },
};

namespace {

// The two blank results differ in length, which is how a caller of the ZIP lookups tells malformed
// input from a number in a gap.
const char kOneBlank[] = " ";
const char kTwoBlanks[] = "  ";

// The zstcodetab entry of a two-letter code, or -1.
int32_t stcode(const char *two) {
  // Exactly two bytes are compared, so the argument needs no closing NUL, and lower-case letters
  // find nothing.
  int32_t lo = 0, hi = 73;
  while (lo < hi) {
    int32_t mid = (lo + hi) / 2;
    int c = std::memcmp(two, zstcodetab[mid].code, 2);
    if (c == 0) return mid;
    if (c > 0) {
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  // The loop stops when one entry is left, before comparing it, so this last comparison decides.
  // For AK the probes 36, 17, 8, 3 and 1 leave lo = hi = 0, and entry 0 is matched only here.
  int32_t at = (lo + hi) / 2;
  return std::memcmp(two, zstcodetab[at].code, 2) == 0 ? at : -1;
}

// The zziptab entry of five ZIP code bytes: -1 for a byte that is not a digit or a number below 401, -2 for a
// number in no range.
int32_t ziprange(const char *five) {
  int64_t n = 0;
  for (int i = 0; i < 5; i++) {
    // The cast keeps bytes above 127 from reaching isdigit as negative values, which would be
    // undefined. A NUL in a short string is no digit and ends the reading there; bytes after the
    // fifth are not looked at, so 12345-6789 counts as 12345.
    if (!std::isdigit(static_cast<unsigned char>(five[i]))) return -1;
    n = n * 10 + (five[i] - '0');
  }
  // 401 is the low end of the first range. Smaller numbers such as 00400 are reported like
  // malformed input, not like a gap.
  if (n < 401) return -1;
  int32_t lo = 0, hi = 87;
  while (hi >= lo) {
    int32_t mid = (lo + hi) / 2;
    // Once n is not above the high end, reaching the low end proves that the range holds it. 75502
    // probes entries 43, 65 and 54, then hits 59, a range of one number with FIPS code 5.
    if (zziptab.high[mid] < n) {
      lo = mid + 1;
    } else if (n >= zziptab.low[mid]) {
      return mid;
    } else {
      hi = mid - 1;
    }
  }
  // The number lies between two ranges, as 00500 does between 499 and 501.
  return -2;
}

double missing() {
  // The pattern is a NaN, so it compares unequal even to itself and cannot be recognised with ==.
  // Copying the bytes keeps the exact bits.
  const uint64_t bits = 0xFFFFD10000000000ull;
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

}  // namespace

// Unassigned codes inside the range give the table's own text: 3 gives "Invalid Code", while 0 and
// 96 give one blank.
const char *zfipname(int32_t code) { return code >= 1 && code <= 95 ? zfipstab[code - 1].name : kOneBlank; }

// A named entry can still lack letters: 81 is Baker Island but gives "--".
const char *zfipstate(int32_t code) { return code >= 1 && code <= 95 ? zfipstab[code - 1].code : kTwoBlanks; }

double zstfips(const char *two) {
  int32_t at = stcode(two);
  // The FIPS numbers start at 1, so a miss needs a value outside them, and the missing value
  // serves.
  return at < 0 ? missing() : static_cast<double>(zstcodetab[at].fips);
}

const char *zstnamec(const char *two) {
  int32_t at = stcode(two);
  return at < 0 ? kOneBlank : zfipname(zstcodetab[at].fips);
}

double zzipfips(const char *five) {
  // Both failures of ziprange end in the same missing value here; only the two text lookups below
  // keep them apart.
  int32_t at = ziprange(five);
  return at < 0 ? missing() : static_cast<double>(zziptab.fips[at]);
}

const char *zzipname(const char *five) {
  int32_t at = ziprange(five);
  // 0A123 gives one blank and 00500 gives two.
  if (at < 0) return at == -1 ? kOneBlank : kTwoBlanks;
  return zfipname(zziptab.fips[at]);
}

const char *zzipstate(const char *five) {
  int32_t at = ziprange(five);
  // Malformed input gives a single blank even though a found code has two letters, so a caller
  // copying two bytes would take the closing NUL as the second.
  if (at < 0) return at == -1 ? kOneBlank : kTwoBlanks;
  return zfipstate(zziptab.fips[at]);
}
