// The method table of the connection blocks (see hpmeth.h).
#include "hpmeth.h"

#include <mutex>

#include "hpsock.h"


const hp_methdef_t hp_methdefs[HP_NMETH] = {
    {"YHELAS", "hphelas", 0},  // 0
    {"YHELDA", "hphelda", 0},  // 1
    {"YDEXIS", "hpdexis", 0},  // 2
    {"YDEDOP", "hpdedop", 0},  // 3
    {"YDEDRD", "hpdedrd", 0},  // 4
    {"YDECLS", "hpdecls", 0},  // 5
    {"YDEDEL", "hpdedel", 0},  // 6
    {"YDERNM", "hpdernm", 0},  // 7
    {nullptr, nullptr, 0},  // 8
    {"YVEDEF", "hpvedef", 0},  // 9
    {"YOELOA", "hpoeloa", 0},  // 10
    {nullptr, nullptr, 0},  // 11
    {"YOECLS", "hpoecls", 0},  // 12
    {"YOEFOR", "hpoefor", 0},  // 13
    {"YOESTS", "hpoests", 0},  // 14
    {nullptr, nullptr, 0},  // 15
    {"YOEGTR", "hpoegtr", 0},  // 16
    {"YOEGST", "hpoegst", 0},  // 17
    {"YIEDEF", "hpiedef", 1},  // 18
    {"YIESTS", "hpiests", 1},  // 19
    {"YIEOBT", "hpieobt", 0},  // 20
    {"YIEDRO", "hpiedro", 0},  // 21
    {"YOEORD", "hpoeord", 0},  // 22
    {"YOEWSE", "hpoewse", 0},  // 23
    {nullptr, nullptr, 0},  // 24
    {"YOEROP", "hpoerop", 0},  // 25
    {nullptr, nullptr, 0},  // 26
    {nullptr, nullptr, 0},  // 27
    {nullptr, nullptr, 0},  // 28
    {"YIEPNT", "hpiepnt", 0},  // 29
    {nullptr, nullptr, 0},  // 30
    {nullptr, nullptr, 0},  // 31
    {"YVENMU", "hpvenmu", 0},  // 32
    {"YOEUPD", "hpoeupd", 0},  // 33
    {"YOEDEL", "hpoedel", 0},  // 34
    {"YOEAST", "hpoeast", 0},  // 35
    {"YOEPNT", "hpoepnt", 0},  // 36
    {"YOEGER", "hpoeger", 0},  // 37
    {nullptr, nullptr, 0},  // 38
    {nullptr, nullptr, 0},  // 39
    {nullptr, nullptr, 0},  // 40
    {nullptr, nullptr, 0},  // 41
    {nullptr, nullptr, 0},  // 42
    {nullptr, nullptr, 0},  // 43
    {nullptr, nullptr, 0},  // 44
    {nullptr, nullptr, 0},  // 45
    {nullptr, nullptr, 0},  // 46
    {nullptr, nullptr, 0},  // 47
    {nullptr, nullptr, 0},  // 48
    {nullptr, nullptr, 0},  // 49
    {"YOEFIX", "hpoefix", 0},  // 50
    {"YCEOPN", "hpceopn", 0},  // 51
    {"YCEROP", "hpcerop", 0},  // 52
    {"YCECLO", "hpceclo", 0},  // 53
    {"YCERED", "hpcered", 0},  // 54
    {"YCEWRT", "hpcewrt", 0},  // 55
    {"YCEFOR", "hpcefor", 0},  // 56
    {"YCETRC", "hpcetrc", 0},  // 57
    {nullptr, nullptr, 0},  // 58
    {nullptr, nullptr, 0},  // 59
    {nullptr, nullptr, 0},  // 60
    {nullptr, nullptr, 0},  // 61
    {nullptr, nullptr, 0},  // 62
    {nullptr, nullptr, 0},  // 63
    {nullptr, nullptr, 0},  // 64
    {nullptr, nullptr, 0},  // 65
    {"YCELOK", "hpcelok", 0},  // 66
    {"YHERMD", "hphermd", 0},  // 67
    {"YFILRNM", "hpfilrnm", 0},  // 68
    {"YFILEXS", "hpfilexs", 0},  // 69
    {"YSQCON", "hpsqcon", 0},  // 70
    {"YSQDIS", "hpsqdis", 0},  // 71
    {"YSQPRE", "hpsqpre", 0},  // 72
    {"YSQDES", "hpsqdes", 0},  // 73
    {"YSQFET", "hpsqfet", 0},  // 74
    {"YSQDST", "hpsqdst", 0},  // 75
    {"YSQEXE", "hpsqexe", 0},  // 76
    {nullptr, nullptr, 0},  // 77
    {nullptr, nullptr, 0},  // 78
    {"YOEGRP", "hpoegrp", 0},  // 79
    {nullptr, nullptr, 0},  // 80
    {"YOESGS", "hpoesgs", 0},  // 81
    {"YOEULK", "hpoeulk", 0},  // 82
    {"YHELOK", "hphelok", 0},  // 83
    {nullptr, nullptr, 0},  // 84
    {nullptr, nullptr, 0},  // 85
    {nullptr, nullptr, 0},  // 86
    {"YVEKEEP", "hpvekeep", 0},  // 87
    {"YOESORT", "hpoesort", 0},  // 88
    {nullptr, nullptr, 0},  // 89
    {nullptr, nullptr, 0},  // 90
    {nullptr, nullptr, 0},  // 91
    {"YOERNGE", "hpoernge", 0},  // 92
    {nullptr, nullptr, 0},  // 93
    {"YUNDOCL", "hpundocl", 0},  // 94
    {"YADDCL", "hpaddcl", 0},  // 95
    {nullptr, nullptr, 0},  // 96
    {"YHETRUNC", "hphetrunc", 0},  // 97
    {nullptr, nullptr, 0},  // 98
    {nullptr, nullptr, 0},  // 99
    {"YCRTCL", "hpcrtcl", 0},  // 100
    {"YMODCL", "hpmodcl", 0},  // 101
    {"YLISTCL", "hplistcl", 0},  // 102
    {"YADDCON", "hpaddcon", 0},  // 103
    {"YDELCON", "hpdelcon", 0},  // 104
    {"YLSTCON", "hplstcon", 0},  // 105
    {"YCRTCLGRD", "hpcrtclgrd", 0},  // 106
    {"YUNDOCLGRD", "hpundoclgrd", 0},  // 107
    {"YLISTCLGRD", "hplistclgrd", 0},  // 108
    {"YDELCLGRD", "hpdelclgrd", 0},  // 109
    {nullptr, nullptr, 0},  // 110
    {nullptr, nullptr, 0},  // 111
    {nullptr, nullptr, 0},  // 112
    {nullptr, nullptr, 0},  // 113
    {"YSQBLKL", "hpsqblkl", 0},  // 114
    {"YGRIDINFO", "hpgridinfo", 0},  // 115
    {"YDELCL", "hpdelcl", 0},  // 116
    {nullptr, nullptr, 0},  // 117
    {"YOEOPN", "hpoeopn", 0},  // 118
    {"YREPCL", "hprepcl", 0},  // 119
    {"YFIXMEM", "hpfixmem", 0},  // 120
    {nullptr, nullptr, 0},  // 121
    {"YVFYCON", "hpvfycon", 0},  // 122
    {"YVFYTXT", "hpvfytxt", 0},  // 123
};

namespace {

std::mutex g_lock;
hp_methfn_t g_handlers[HP_NMETH];

}  // namespace

void hpmethnotyet(hp_methcall_t *call) { call->status = HP_RC_NOMETHOD; }

int hpmethset(int id, hp_methfn_t handler) {
  if (id < 0 || id >= HP_NMETH || hp_methdefs[id].constant == nullptr) return -1;
  std::lock_guard<std::mutex> lock(g_lock);
  g_handlers[id] = handler;
  return 0;
}

void hpmethfill(hp_methent_t *table) {
  std::lock_guard<std::mutex> lock(g_lock);
  for (int i = 0; i < HP_NMETH; ++i) {
    if (hp_methdefs[i].constant == nullptr) {
      table[i] = {nullptr, 0};
      continue;
    }
    // A method whose subsystem has not registered its routine answers 0x80000327 until it does.
    table[i] = {g_handlers[i] != nullptr ? g_handlers[i] : hpmethnotyet, hp_methdefs[i].flags};
  }
}
