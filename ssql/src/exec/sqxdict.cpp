// The DICTIONARY tables' name table and column table.
#include "sqxdict.h"

#include <cctype>

// Code n of a table is its position; its bit 1 << (n - 1).
const sqx_dicttab_t sqxdicttab[SQX_DICT_NTABLES] = {
    {{'M', 'E', 'M', 'B', 'E', 'R', 'S', ' '}, 7, 0x1},
    {{'T', 'A', 'B', 'L', 'E', 'S', ' ', ' '}, 6, 0x2},
    {{'V', 'I', 'E', 'W', 'S', ' ', ' ', ' '}, 5, 0x4},
    {{'C', 'A', 'T', 'A', 'L', 'O', 'G', 'S'}, 8, 0x8},
    {{'0', 'A', 'C', 'C', 'E', 'S', 'S', ' '}, 7, 0x10},
    {{'C', 'O', 'L', 'U', 'M', 'N', 'S', ' '}, 7, 0x20},
    {{'0', 'V', 'I', 'E', 'W', 'T', 'A', 'B'}, 8, 0x40},
    {{'0', 'V', 'I', 'E', 'W', 'C', 'O', 'L'}, 8, 0x80},
    {{'E', 'X', 'T', 'F', 'I', 'L', 'E', 'S'}, 8, 0x100},
    {{'I', 'N', 'D', 'E', 'X', 'E', 'S', ' '}, 7, 0x200},
    {{'O', 'P', 'T', 'I', 'O', 'N', 'S', ' '}, 7, 0x400},
    {{'T', 'I', 'T', 'L', 'E', 'S', ' ', ' '}, 6, 0x800},
    {{'M', 'A', 'C', 'R', 'O', 'S', ' ', ' '}, 6, 0x1000},
    {{'T', 'E', 'S', 'B', 'S', ' ', ' ', ' '}, 5, 0x2000},
    {{'A', 'C', 'L', 'S', ' ', ' ', ' ', ' '}, 4, 0x4000},
    {{'P', 'W', 'D', 'B', ' ', ' ', ' ', ' '}, 4, 0x8000},
    {{'C', 'L', 'U', 'S', 'T', 'E', 'R', 'S'}, 8, 0x10000},
    {{'S', 'Y', 'S', 'I', 'N', 'F', 'O', ' '}, 7, 0x20000},
};

// Name, name length, signed type-length (-8: numeric of 8 bytes), column id, label message of group 5, the
// mask of the tables that have the column, flags. The label messages are numbered 1000 + the column id.
const sql_dictcol_t sqxdictcols[SQX_DICT_NCOLS + 1] = {
    {"LIBNAME ", 7, 8, 1, 1001, 0x142ff, 0},
    {"MEMNAME ", 7, 32, 2, 1002, 0x62ff, 0},
    {"MEMTYPE ", 7, 8, 3, 1003, 0x62ff, 0},
    {"ENGINE  ", 6, 8, 4, 1004, 0x5, 0},
    {"INDEX   ", 5, 32, 10, 1010, 0x1, 0},
    {"PATH    ", 4, 1024, 11, 1011, 0x1, 0},
    {"MEMLABEL", 8, 256, 30, 1030, 0x2, 0},
    {"TYPEMEM ", 7, 8, 31, 1031, 0x2, 0},
    {"CRDATE  ", 6, -8, 32, 1032, 0x2, 0},
    {"MODATE  ", 6, -8, 33, 1033, 0x2, 0},
    {"NOBS    ", 4, -8, 34, 1034, 0x2, 0},
    {"OBSLEN  ", 6, -8, 35, 1035, 0x2, 0},
    {"NVAR    ", 4, -8, 36, 1036, 0x2, 0},
    {"PROTECT ", 7, 3, 37, 1037, 0x2, 0},
    {"COMPRESS", 8, 8, 38, 1038, 0x2, 0},
    {"REUSE   ", 5, 3, 39, 1039, 0x2, 0},
    {"BUFSIZE ", 7, -8, 40, 1040, 0x2, 0},
    {"DELOBS  ", 6, -8, 41, 1041, 0x2, 0},
    {"INDXTYPE", 8, 9, 42, 1042, 0x2, 0},
    {"LOCALE  ", 6, 32, 43, 1043, 0x2, 0},
    {"ENCODING", 8, -8, 44, 1044, 0x2, 0},
    {"OBJNAME ", 7, 32, 50, 1050, 0x8, 0},
    {"OBJTYPE ", 7, 8, 51, 1051, 0x8, 0},
    {"OBJDESC ", 7, 256, 52, 1052, 0x8, 0},
    {"MODIFIED", 8, -8, 53, 1053, 0x8, 0},
    {"ALIAS   ", 5, 32, 54, 1054, 0x8, 0},
    {"NAME    ", 4, 32, 70, 1070, 0x4220, 0},
    {"TYPE    ", 4, 4, 71, 1071, 0x20, 0},
    {"LENGTH  ", 6, -8, 72, 1072, 0x20, 0},
    {"NPOS    ", 4, -8, 73, 1073, 0x20, 0},
    {"VARNUM  ", 6, -8, 74, 1074, 0x20, 0},
    {"LABEL   ", 5, 256, 75, 1075, 0x20, 0},
    {"FORMAT  ", 6, 16, 76, 1076, 0x20, 0},
    {"INFORMAT", 8, 16, 77, 1077, 0x20, 0},
    {"IDXUSAGE", 8, 9, 78, 1078, 0x220, 0},
    {"FILEREF ", 7, 8, 90, 1090, 0x100, 0},
    {"XPATH   ", 5, 1024, 91, 1091, 0x100, 0},
    {"XENGINE ", 7, 8, 92, 1092, 0x100, 0},
    {"INDXNAME", 8, 32, 110, 1110, 0x200, 0},
    {"INDXPOS ", 7, -8, 111, 1111, 0x200, 0},
    {"NOMISS  ", 6, 3, 112, 1112, 0x200, 0},
    {"UNIQUE1 ", 7, 3, 113, 1113, 0x200, 0},
    {"OPTNAME ", 7, 32, 120, 1120, 0x400, 0},
    {"SETTING ", 7, 1024, 121, 1121, 0x400, 0},
    {"OPTDESC ", 7, 256, 122, 1122, 0x400, 0},
    {"TYPE    ", 4, 8, 130, 1130, 0x800, 0},
    {"NUMBER  ", 6, -8, 131, 1131, 0x800, 0},
    {"TEXT    ", 4, 256, 132, 1132, 0x800, 0},
    {"SCOPE   ", 5, 8, 143, 1143, 0x1000, 0},
    {"NAME    ", 4, 32, 140, 1140, 0x1000, 0},
    {"OFFSET  ", 6, -8, 141, 1141, 0x1000, 0},
    {"VALUE   ", 5, 256, 142, 1142, 0x1000, 0},
    {"OWNER   ", 5, 8, 150, 1150, 0x4000, 0},
    {"GROUP   ", 5, 8, 151, 1151, 0x4000, 0},
    {"DEFACS  ", 6, 56, 152, 1152, 0x4000, 0},
    {"GRPACS  ", 6, 56, 153, 1153, 0x4000, 0},
    {"USER    ", 4, 8, 160, 1160, 0x8000, 0},
    {"AUTH_LVL", 8, 5, 161, 1161, 0x8000, 0},
    {"IP_ADDR ", 7, 16, 162, 1162, 0x8000, 0},
    {"DEFGRP  ", 6, 8, 163, 1163, 0x8000, 0},
    {"OTHGRPS ", 7, 224, 164, 1164, 0x8000, 0},
    {"EXPIRE  ", 6, 6, 165, 1165, 0x8000, 0},
    {"MOD_DATE", 8, 32, 166, 1166, 0x8000, 32},
    {"LOG_DATE", 8, 32, 167, 1167, 0x8000, 32},
    {"TIMEOUT ", 7, 7, 168, 1168, 0x8000, 0},
    {"ALLOWED ", 7, 10, 169, 1169, 0x8000, 0},
    {"STRIKES ", 7, 6, 170, 1170, 0x8000, 0},
    {"CLSTNAME", 8, 32, 180, 1180, 0x10000, 0},
    {"TYPE    ", 4, 6, 181, 1181, 0x10000, 0},
    {"MBRNAME ", 7, 32, 182, 1182, 0x10000, 0},
    {"SYS_ENC ", 7, 32, 190, 1190, 0x20000, 0},
    {"SYS_OS  ", 6, 64, 191, 1191, 0x20000, 0},
    {"SYS_NAME", 8, 32, 193, 1193, 0x20000, 0},
    {"SYS_VORN", 8, 32, 194, 1194, 0x20000, 0},
    {"__LAST__", 8, 0, 999, 0, 0, 0},
};

// Turns a DICTIONARY table name into its code by a linear search that ignores the case of the
// caller's letters. For "columns" with length 7, MEMBERS and 0ACCESS have the right length but
// differ at the first character; COLUMNS at index 5 matches, so the result is 6. Its bit is 1 <<
// 5, or 0x20, the one that column entries such as VARNUM carry in their table mask.
int32_t sqxdictfind(const char *name, int32_t len) {
  // The name is measured by len alone and needs no terminating null. Lengths above 8 cannot match,
  // as the stored names have eight characters at most, and they are turned away before any
  // character is read.
  if (name == nullptr || len <= 0 || len > 8) return 0;
  for (int32_t i = 0; i < SQX_DICT_NTABLES; ++i) {
    const sqx_dicttab_t &t = sqxdicttab[i];
    // Equal lengths are required first, so a shortened name is not accepted: "VIEW" has length 4
    // and is compared with ACLS and PWDB, never with VIEWS. Trailing blanks count too: "VIEWS "
    // with length 6 meets only TABLES, TITLES and MACROS and gives 0. The test also keeps the
    // index below within both names.
    if (t.namelen != len) continue;
    // Counts the leading characters that agree. Only the caller's character is raised to upper
    // case, so names in the table must be stored in upper case to be found. The cast to unsigned
    // char is needed because toupper is undefined for negative values other than EOF, which a
    // plain char above 127 can become.
    int32_t k = 0;
    while (k < len && std::toupper(static_cast<unsigned char>(name[k])) == static_cast<unsigned char>(t.name[k])) ++k;
    // The count reaches len only when every character agreed. One is added so that the first table
    // gives 1 and 0 stays free for no match; the last, SYSINFO, gives 18 and has bit 0x20000.
    // Since the code comes from the position, moving a row changes its code, and its bit and the
    // column masks would have to follow.
    if (k == len) return i + 1;
  }
  // An unknown name gives 0 without a message. A caller has to test for it before forming the bit,
  // because 1 << (0 - 1) is an undefined shift.
  return 0;
}
