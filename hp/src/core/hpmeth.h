// The method table: the 124 method ids with their constants, the handlers the request methods register,
// and the flags (HP_METH_THREAD for ids 18 and 19).
#pragma once

#include "hpgcb.h"

// Method id constants.
constexpr int YHELAS = 0;
constexpr int YHELDA = 1;
constexpr int YDEXIS = 2;
constexpr int YDEDOP = 3;
constexpr int YDEDRD = 4;
constexpr int YDECLS = 5;
constexpr int YDEDEL = 6;
constexpr int YDERNM = 7;
constexpr int YVEDEF = 9;
constexpr int YOELOA = 10;
constexpr int YOECLS = 12;
constexpr int YOEFOR = 13;
constexpr int YOESTS = 14;
constexpr int YOEGTR = 16;
constexpr int YOEGST = 17;
constexpr int YIEDEF = 18;
constexpr int YIESTS = 19;
constexpr int YIEOBT = 20;
constexpr int YIEDRO = 21;
constexpr int YOEORD = 22;
constexpr int YOEWSE = 23;
constexpr int YOEROP = 25;
constexpr int YIEPNT = 29;
constexpr int YVENMU = 32;
constexpr int YOEUPD = 33;
constexpr int YOEDEL = 34;
constexpr int YOEAST = 35;
constexpr int YOEPNT = 36;
constexpr int YOEGER = 37;
constexpr int YOEFIX = 50;
constexpr int YCEOPN = 51;
constexpr int YCEROP = 52;
constexpr int YCECLO = 53;
constexpr int YCERED = 54;
constexpr int YCEWRT = 55;
constexpr int YCEFOR = 56;
constexpr int YCETRC = 57;
constexpr int YCELOK = 66;
constexpr int YHERMD = 67;
constexpr int YFILRNM = 68;
constexpr int YFILEXS = 69;
constexpr int YSQCON = 70;
constexpr int YSQDIS = 71;
constexpr int YSQPRE = 72;
constexpr int YSQDES = 73;
constexpr int YSQFET = 74;
constexpr int YSQDST = 75;
constexpr int YSQEXE = 76;
constexpr int YOEGRP = 79;
constexpr int YOESGS = 81;
constexpr int YOEULK = 82;
constexpr int YHELOK = 83;
constexpr int YVEKEEP = 87;
constexpr int YOESORT = 88;
constexpr int YOERNGE = 92;
constexpr int YUNDOCL = 94;
constexpr int YADDCL = 95;
constexpr int YHETRUNC = 97;
constexpr int YCRTCL = 100;
constexpr int YMODCL = 101;
constexpr int YLISTCL = 102;
constexpr int YADDCON = 103;
constexpr int YDELCON = 104;
constexpr int YLSTCON = 105;
constexpr int YCRTCLGRD = 106;
constexpr int YUNDOCLGRD = 107;
constexpr int YLISTCLGRD = 108;
constexpr int YDELCLGRD = 109;
constexpr int YSQBLKL = 114;
constexpr int YGRIDINFO = 115;
constexpr int YDELCL = 116;
constexpr int YOEOPN = 118;
constexpr int YREPCL = 119;
constexpr int YFIXMEM = 120;
constexpr int YVFYCON = 122;
constexpr int YVFYTXT = 123;

struct hp_methdef_t {
  const char *constant;  // the id's constant, e.g. "YHELAS"; null for an empty id
  const char *handler;   // the handler's name
  int32_t flags;
};
// The ids 0 to 123; 76 carry a handler, the others are empty.
extern const hp_methdef_t hp_methdefs[HP_NMETH];

// Registers the routine of a filled id (the request methods do this at start-up). 0, or -1 for an empty or
// impossible id.
int hpmethset(int id, hp_methfn_t handler);
// The handler that stands for a method whose code has not been registered: status 0x80000327.
void hpmethnotyet(hp_methcall_t *call);
// Copies the process's method table into a block's table.
void hpmethfill(hp_methent_t *table);
