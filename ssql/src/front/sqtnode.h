// Statement tree nodes: the node layout and the leaf layouts, the node codes with their names, the node
// allocator with its free list, child access across overflow blocks, copying and packing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sqlctx.h"

// Children held in a node itself and in each overflow block.
constexpr int32_t SQT_SLOTS = 13;
// Nodes carved from the tree pool at a time.
constexpr int32_t SQT_BLOCK = 25;
// Codes up to this one are leaves.
constexpr int16_t SQT_LEAFMAX = 35;

// The node codes (the entries named LO and HI bound a group of codes).
constexpr int16_t SQL_NULL = 0;
constexpr int16_t SQL_NAME = 1;
constexpr int16_t SQL_LITN = 2;
constexpr int16_t SQL_LITC = 3;
constexpr int16_t SQL_FNAM = 4;
constexpr int16_t SQL_STAR = 5;
constexpr int16_t SQL_USER = 6;
constexpr int16_t SQL_TABL = 7;
constexpr int16_t SQL_WNAM = 8;
constexpr int16_t SQL_ANAM = 9;
constexpr int16_t SQL_LABL = 10;
constexpr int16_t SQL_HNAM = 11;
constexpr int16_t SQL_SUBQ = 12;
constexpr int16_t SQL_SUBP = 13;
constexpr int16_t SQL_SYM = 14;
constexpr int16_t SQL_BYNM = 15;
constexpr int16_t SQL_JTAG = 16;
constexpr int16_t SQL_UNDO = 17;
constexpr int16_t SQL_CLR = 18;
constexpr int16_t SQL_FMT = 19;
constexpr int16_t SQL_NTGR = 20;
constexpr int16_t SQL_FUNC = 21;
constexpr int16_t SQL_DREF = 22;
constexpr int16_t SQL_SOBT = 23;
constexpr int16_t SQL_SAY = 24;
constexpr int16_t SQL_EXTL = 25;
constexpr int16_t SQL_XNAM = 26;
constexpr int16_t SQL_EXTQ = 27;
constexpr int16_t SQL_LFLO = 0;
constexpr int16_t SQL_LFHI = 35;
constexpr int16_t SQL_TDOT = 50;
constexpr int16_t SQL_VDOT = 51;
constexpr int16_t SQL_ALIA = 52;
constexpr int16_t SQL_SAME = 70;
constexpr int16_t SQL_VIEW = 95;
constexpr int16_t SQL_ILVW = 96;
constexpr int16_t SQL_EXTR = 97;
constexpr int16_t SQL_UNIO = 100;
constexpr int16_t SQL_UALL = 101;
constexpr int16_t SQL_XCPT = 102;
constexpr int16_t SQL_XALL = 103;
constexpr int16_t SQL_NSCT = 104;
constexpr int16_t SQL_NALL = 105;
constexpr int16_t SQL_OTRU = 106;
constexpr int16_t SQL_SETL = 100;
constexpr int16_t SQL_SETH = 106;
constexpr int16_t SQL_SRC = 122;
constexpr int16_t SQL_FIL = 123;
constexpr int16_t SQL_JOIN = 124;
constexpr int16_t SQL_UNIQ = 125;
constexpr int16_t SQL_AGGR = 126;
constexpr int16_t SQL_SORT = 127;
constexpr int16_t SQL_OTRJ = 128;
constexpr int16_t SQL_STJ = 129;
constexpr int16_t SQL_SOB = 130;
constexpr int16_t SQL_SLCT = 150;
constexpr int16_t SQL_SELU = 151;
constexpr int16_t SQL_FCAT = 161;
constexpr int16_t SQL_REPS = 162;
constexpr int16_t SQL_XPGB = 163;
constexpr int16_t SQL_XSTJ = 164;
constexpr int16_t SQL_XPJN = 165;
constexpr int16_t SQL_STLO = 95;
constexpr int16_t SQL_STHI = 165;
constexpr int16_t SQL_OBJ = 180;
constexpr int16_t SQL_FROM = 181;
constexpr int16_t SQL_GRP = 182;
constexpr int16_t SQL_INTO = 183;
constexpr int16_t SQL_SALL = 184;
constexpr int16_t SQL_SANY = 185;
constexpr int16_t SQL_EXST = 200;
constexpr int16_t SQL_NEXS = 201;
constexpr int16_t SQL_LOR = 220;
constexpr int16_t SQL_LAND = 221;
constexpr int16_t SQL_LNOT = 222;
constexpr int16_t SQL_LGLO = 220;
constexpr int16_t SQL_LGHI = 222;
constexpr int16_t SQL_INOT = 240;
constexpr int16_t SQL_IN = 241;
constexpr int16_t SQL_NIN = 242;
constexpr int16_t SQL_BETW = 243;
constexpr int16_t SQL_NBTW = 244;
constexpr int16_t SQL_LIKE = 245;
constexpr int16_t SQL_NLKE = 246;
constexpr int16_t SQL_CONT = 247;
constexpr int16_t SQL_NCON = 248;
constexpr int16_t SQL_ISNL = 249;
constexpr int16_t SQL_NTNL = 250;
constexpr int16_t SQL_TIN = 251;
constexpr int16_t SQL_TNIN = 252;
constexpr int16_t SQL_INX = 253;
constexpr int16_t SQL_NINX = 254;
constexpr int16_t SQL_SDX = 255;
constexpr int16_t SQL_NSDX = 256;
constexpr int16_t SQL_INXM = 257;
constexpr int16_t SQL_NIXM = 258;
constexpr int16_t SQL_ISLO = 240;
constexpr int16_t SQL_ISHI = 258;
constexpr int16_t SQL_CEQ = 260;
constexpr int16_t SQL_CNE = 261;
constexpr int16_t SQL_CLT = 262;
constexpr int16_t SQL_CLE = 263;
constexpr int16_t SQL_CGT = 264;
constexpr int16_t SQL_CGE = 265;
constexpr int16_t SQL_CLO = 260;
constexpr int16_t SQL_CHI = 265;
constexpr int16_t SQL_CTEQ = 270;
constexpr int16_t SQL_CTNE = 271;
constexpr int16_t SQL_CTLT = 272;
constexpr int16_t SQL_CTLE = 273;
constexpr int16_t SQL_CTGT = 274;
constexpr int16_t SQL_CTGE = 275;
constexpr int16_t SQL_CTLO = 270;
constexpr int16_t SQL_CTHI = 275;
constexpr int16_t SQL_BOLO = 200;
constexpr int16_t SQL_BOHI = 275;
constexpr int16_t SQL_AADD = 280;
constexpr int16_t SQL_ASUB = 281;
constexpr int16_t SQL_AMUL = 282;
constexpr int16_t SQL_ADIV = 283;
constexpr int16_t SQL_ANEG = 284;
constexpr int16_t SQL_APOW = 285;
constexpr int16_t SQL_APOS = 286;
constexpr int16_t SQL_ARLO = 280;
constexpr int16_t SQL_ARHI = 286;
constexpr int16_t SQL_CONC = 300;
constexpr int16_t SQL_MIN = 305;
constexpr int16_t SQL_MAX = 306;
constexpr int16_t SQL_SWIT = 310;
constexpr int16_t SQL_CASE = 312;
constexpr int16_t SQL_WHEN = 313;
constexpr int16_t SQL_FLST = 320;
constexpr int16_t SQL_FALL = 321;
constexpr int16_t SQL_FDIS = 322;
constexpr int16_t SQL_FCOA = 323;
constexpr int16_t SQL_FTRN = 324;
constexpr int16_t SQL_LTON = 340;
constexpr int16_t SQL_XTOC = 341;
constexpr int16_t SQL_XTOL = 342;
constexpr int16_t SQL_XLO = 340;
constexpr int16_t SQL_XHI = 342;
constexpr int16_t SQL_RANB = 360;
constexpr int16_t SQL_RANL = 361;
constexpr int16_t SQL_RANH = 362;
constexpr int16_t SQL_RANN = 363;
constexpr int16_t SQL_SET = 380;
constexpr int16_t SQL_CMPS = 381;
constexpr int16_t SQL_SPRD = 382;
constexpr int16_t SQL_EXLO = 200;
constexpr int16_t SQL_EXHI = 382;
constexpr int16_t SQL_CLST = 500;
constexpr int16_t SQL_ASGN = 501;
constexpr int16_t SQL_SUBC = 502;
constexpr int16_t SQL_ALST = 503;
constexpr int16_t SQL_ERLY = 504;
constexpr int16_t SQL_OBJE = 505;
constexpr int16_t SQL_ORDR = 506;
constexpr int16_t SQL_SUBA = 507;
constexpr int16_t SQL_LKUP = 508;
constexpr int16_t SQL_CGEN = 509;
constexpr int16_t SQL_TLST = 520;
constexpr int16_t SQL_SLST = 521;
constexpr int16_t SQL_DLST = 522;
constexpr int16_t SQL_ASC = 540;
constexpr int16_t SQL_DESC = 541;
constexpr int16_t SQL_COLN = 560;
constexpr int16_t SQL_COLL = 561;
constexpr int16_t SQL_OPLO = 100;
constexpr int16_t SQL_OPHI = 561;
constexpr int16_t SQL_SSEL = 600;
constexpr int16_t SQL_SDRP = 601;
constexpr int16_t SQL_SALT = 602;
constexpr int16_t SQL_SCRE = 603;
constexpr int16_t SQL_SDES = 604;
constexpr int16_t SQL_SUPD = 605;
constexpr int16_t SQL_SDEL = 606;
constexpr int16_t SQL_SINS = 607;
constexpr int16_t SQL_SVW = 608;
constexpr int16_t SQL_SVAL = 609;
constexpr int16_t SQL_SGRT = 610;
constexpr int16_t SQL_SSET = 611;
constexpr int16_t SQL_SCMT = 612;
constexpr int16_t SQL_SRBK = 613;
constexpr int16_t SQL_SCON = 614;
constexpr int16_t SQL_SDIS = 615;
constexpr int16_t SQL_SEXE = 616;
constexpr int16_t SQL_SOPT = 617;
constexpr int16_t SQL_STML = 600;
constexpr int16_t SQL_STMH = 617;
constexpr int16_t SQL_BPAR = 618;
constexpr int16_t SQL_EPAR = 619;
constexpr int16_t SQL_LIBR = 620;
constexpr int16_t SQL_FILR = 621;
constexpr int16_t SQL_DPGM = 622;
constexpr int16_t SQL_QTBC = 623;
constexpr int16_t SQL_QTBS = 624;
constexpr int16_t SQL_QTBD = 625;
constexpr int16_t SQL_QTBI = 626;
constexpr int16_t SQL_QTHA = 627;
constexpr int16_t SQL_QTHD = 628;
constexpr int16_t SQL_QTXD = 629;
constexpr int16_t SQL_QTXA = 630;
constexpr int16_t SQL_QTAP = 631;
constexpr int16_t SQL_DTBL = 650;
constexpr int16_t SQL_DVEW = 651;
constexpr int16_t SQL_DIND = 652;
constexpr int16_t SQL_CDEF = 653;
constexpr int16_t SQL_CDCH = 654;
constexpr int16_t SQL_CDIN = 655;
constexpr int16_t SQL_CDDE = 656;
constexpr int16_t SQL_CTBL = 657;
constexpr int16_t SQL_CVEW = 658;
constexpr int16_t SQL_CUNI = 659;
constexpr int16_t SQL_CNNL = 660;
constexpr int16_t SQL_CDRL = 661;
constexpr int16_t SQL_CLKE = 662;
constexpr int16_t SQL_CAS = 663;
constexpr int16_t SQL_USET = 666;
constexpr int16_t SQL_ICOL = 667;
constexpr int16_t SQL_IVAL = 668;
constexpr int16_t SQL_CUNX = 669;
constexpr int16_t SQL_CIND = 670;
constexpr int16_t SQL_CDDT = 671;
constexpr int16_t SQL_ALTA = 672;
constexpr int16_t SQL_ALTD = 673;
constexpr int16_t SQL_CONS = 674;
constexpr int16_t SQL_LTBL = 675;
constexpr int16_t SQL_CPTB = 676;
constexpr int16_t SQL_CNTB = 677;
constexpr int16_t SQL_VWAL = 700;
constexpr int16_t SQL_VWDT = 701;
constexpr int16_t SQL_VEND = 998;

// Leaf layouts: each lies from the node's nkids on, over the child slots.
struct sql_nameleaf_t {     // NAME, FNAM, WNAM, ANAM, HNAM, XNAM
  void *object;             // the resolved table reference or column (non-null: resolved)
  char name[32];            // blank padded
  int16_t namelen;
  int32_t seqno;            // ANAM, XNAM: the named item's number; NAME: the column number
  int16_t collen;
  int32_t colno;
  int64_t colval;
};
struct sql_litnleaf_t {     // LITN
  double value;             // missing: top 16 bits all ones
  unsigned char key[8];     // order-preserving form
  int32_t kind;             // 0 plain, 1 DATE, 2 TIME, 3 DATETIME
  char written[8];          // the first 8 characters of the number as written
};
constexpr int32_t SQT_LITCBUF = 48;
struct sql_litcleaf_t {     // LITC, LABL
  char *text;
  int32_t length;
  char buf[SQT_LITCBUF];    // the text and its NUL when they fit (text then points here)
};
struct sql_tablleaf_t {     // TABL
  void *tabref;
  char libref[8];
  char name[32];
  int16_t namelen;
  int16_t optlen;
  int64_t openparm[2];
  char (*passwords)[8];     // read, write, alter
  char *opttext;
};
struct sql_jtagleaf_t {     // JTAG
  int32_t kind;             // 1 left, 2 right, 3 full (modulo 10)
  int16_t attr;
  int32_t preserved;
};
struct sql_fmtleaf_t {      // FMT
  char name[32];
  int16_t namelen;
  int16_t width;
  int16_t decimals;
};
struct sql_funcleaf_t {     // FUNC
  char *name;
  int16_t namelen;
  void *argdesc;
  void *result;
  int32_t funcode;
  int32_t resclass;
};
struct sql_sobtleaf_t {     // SOBT
  char name[32];
  int16_t namelen;
  char alias[32];
  int16_t aliaslen;
  int32_t dictno;           // 1 to 18
  int32_t tabno;            // 1 to 32
};
struct sql_extlleaf_t {     // EXTL
  char *dbms;
  char *alias;
  int16_t dbmslen;
  int16_t aliaslen;
  char *options;
  int32_t optlen;
  char *query;
  int32_t querylen;
  struct sqp_conn_t *conn;   // null until known
  struct sqp_table_t *table; // the pass-through table, once resolved
  char tabname[8];
  int16_t tabnamelen;
};
struct sql_extqleaf_t {     // EXTQ
  int32_t length;
  char *text;
};
struct sql_subpleaf_t {     // SUBP
  int16_t value;
};
struct sql_symleaf_t {      // SYM
  void *sym;
  int16_t length;
  int16_t type;             // 1 numeric, 2 character
  int32_t ref;              // 0x1 needed, 0x2 outer, 0x4 named temporary, 0x8 aggregate result, 0x40 calculated
  int16_t attr1;
  int16_t attr2;
  // The column's place once the planner bound it: the record (0 the step's own work buffer, n its n-th
  // input), the offset in it, and the column's length and type.
  int16_t bound;            // 1 bound
  int16_t input;
  int16_t loclen;
  int16_t loctype;
  int64_t offset;
};
struct sql_drefleaf_t {     // DREF
  int16_t kind;
  int16_t length;
  void *addr;
};
struct sql_numsleaf_t {     // code 30: a list of numbers
  int32_t count;
  double *values;
};
struct sql_textsleaf_t {    // code 31: a list of fixed-width texts, one separator byte after each
  int32_t count;
  int32_t width;
  char *texts;
};

struct sql_node_t {
  int16_t code;
  int16_t vtype;            // negative numeric of that many bytes, positive character
  int64_t tabset;
  int16_t tagno;
  int16_t flags2;           // 0x400 an in-line view result
  int16_t lflags;           // LITC 0x1 an exact literal; GRP 0x4; TABL 0x10; SRC 0x20
  void *data;               // the record a phase attaches (a plan node's step)
  unsigned char phase[24];  // later phases (the expression interpreter keeps its visit counts in the first four)
  union {
    struct {
      int32_t nkids;
      sql_node_t *kids[SQT_SLOTS];
      sql_node_t *more;     // the first overflow block
    };
    sql_nameleaf_t name;
    sql_litnleaf_t litn;
    sql_litcleaf_t litc;
    sql_tablleaf_t tabl;
    sql_jtagleaf_t jtag;
    sql_fmtleaf_t fmt;
    sql_funcleaf_t func;
    sql_sobtleaf_t sobt;
    sql_extlleaf_t extl;
    sql_extqleaf_t extq;
    sql_subpleaf_t subp;
    sql_symleaf_t symb;
    sql_drefleaf_t dref;
    sql_numsleaf_t nums;
    sql_textsleaf_t texts;
  };
};
static_assert(sizeof(sql_litcleaf_t) <= sizeof(int64_t) + SQT_SLOTS * sizeof(void *) + sizeof(void *) &&
                  sizeof(sql_tablleaf_t) <= 120 && sizeof(sql_nameleaf_t) <= 120 && sizeof(sql_sobtleaf_t) <= 120 &&
                  sizeof(sql_extlleaf_t) <= 120,
              "every leaf fits over the child slots");

// 1 for a leaf code (0 to 35); codes above, and the parser's unset -1 of a list, are inner nodes.
inline bool sqtisleaf(const sql_node_t *node) { return node->code >= 0 && node->code <= SQT_LEAFMAX; }

// The code-name table: 232 entries and the end entry "z" 999.
struct sql_codename_t {
  char name[6];             // NUL padded
  int16_t code;
};
extern const sql_codename_t sqlcodenames[];
extern const int32_t sqlncodenames;  // entries before the end entry
// The name of a code (the first entry with it), else its four decimal digits written into ctx->namebuf.
const char *sqlcodename(sql_stmtctx_t *ctx, int32_t code);

// A zero-filled node of the code from the free list (a block of 25 carved from the tree pool when empty).
// Out of memory: a message, then the statement is aborted (SQL_RC_NOMEM, status bit SQL_ST_NOMEM).
sql_node_t *sqtnew(sql_stmtctx_t *ctx, int32_t code);
// Puts the node on the free list and clears the caller's pointer.
void sqtfree(sql_stmtctx_t *ctx, sql_node_t **node);
// Frees the node, and for an inner node its children and overflow blocks first; clears the pointer.
void sqtfreetree(sql_stmtctx_t *ctx, sql_node_t **node);
// Child i, or null when i is not below nkids.
sql_node_t *sqtchild(const sql_node_t *node, int32_t i);
// Sets child i (-1 appends); nkids grows to i + 1 when i reaches it; overflow blocks are made as needed.
// An extra pointer (sqtsetx) moves past the new last child, also on a node of 13, 26, ... children.
void sqtsetchild(sql_stmtctx_t *ctx, sql_node_t *node, int32_t i, sql_node_t *child);
// Inserts a child at slot i (i beyond the last child or negative appends), the children from slot i on moving
// up one slot, in one walk over the blocks; an extra pointer stays after the last child. `from` may name
// block `fromk` of the node's chain (block 0 the node itself) at or before the one holding slot i, so that the
// walk starts there.
void sqtinsert(sql_stmtctx_t *ctx, sql_node_t *node, int32_t i, sql_node_t *child, sql_node_t *from = nullptr,
               int32_t fromk = 0);
// Removes the null children in order, in one walk; overflow blocks left empty go back to the free list.
void sqtpack(sql_stmtctx_t *ctx, sql_node_t *node);
// Stores or reads an extra pointer in the child slot right after the last child.
void sqtsetx(sql_node_t *node, void *p);
void *sqtgetx(const sql_node_t *node);
// Copies the whole node (children and overflow blocks shared); an inline literal text moves with it.
void sqtcopy1(const sql_node_t *src, sql_node_t *dst);
// A deep copy of the subtree (null gives null): texts outside the inline buffer and attached records shared.
sql_node_t *sqtdup(sql_stmtctx_t *ctx, const sql_node_t *node);
