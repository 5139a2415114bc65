// The engine's routine vector: the routine of every slot, filled by the entry, and the requests of the
// engine's row operations that the host builds without a call into the engine. Slots whose routines this
// engine does not have yet hold routines of their own name that answer 0x80010005; each is replaced by the
// real routine when its module is built.
#include "hpdevec.h"

#include <cstring>

#include "btree.h"
#include "hpcce.h"
#include "hpcclust.h"
#include "hpcoewrt.h"
#include "hpcve.h"
#include "hpcdedir.h"
#include "hpcie.h"
#include "hpcoemnt.h"
#include "hpcoewse.h"
#include "hpcoegtr.h"
#include "hpdecat.h"
#include "hpdelibreq.h"
#include "hpdeobsio.h"
#include "hpdememb.h"
#include "hpdeassign.h"
#include "hpdeentry.h"
#include "hpdeoper.h"
#include "hpdeopt.h"
#include "hpdesql.h"

// Builds the table through which a host reaches the engine's routines by slot number, using one
// common pointer type. Filling the vector drops each routine's own signature and passes the
// pointer, with the address of its slot, to hpde_fnhdl; a caller must go back to the slot's real
// argument list before calling. The key request is built separately: it clears the record and
// stores the key in value, and its member argument is unused.
hs_rc_t hpdekeyreq(void *, int64_t key, hpde_req_t *request) {
  // Only value is set after this, so clearing the whole record is what makes the letter byte and
  // the other fields 0 instead of leftovers from the caller's storage. Anything a caller wants to
  // add to the request must be set after this call.
  std::memset(request, 0, sizeof *request);
  request->value = key;
  return 0;
}

namespace {

#define HPDE_LATER(name) \
  hs_rc_t name() { return hpdenotyet(); }

#undef HPDE_LATER

// Deducing F lets one helper take a routine of any signature, so the table needs no cast per
// entry. The price is that the compiler no longer compares a routine with its slot: when a
// routine's parameters change, its argument list in hpdevec.h must be changed by hand, because a
// call through a mismatched type is undefined.
template <typename F>
hpde_fn_t fn(F *f) {
  return reinterpret_cast<hpde_fn_t>(f);
}

// Pairs a routine with an explicit slot number, so the position in the table carries no meaning
// and gaps such as slots 1 and 2 need no filler entry.
struct slotent_t {
  int slot;
  hpde_fn_t routine;
};

}  // namespace

// Works through the table in order and gives back the first failure's code. Entries before the
// failing one have already been handled, so after a non-zero result the vector is only partly
// filled and must not be used as complete. Slots that the table does not list, 114 for example,
// are not written by this loop, so their contents are up to whoever set up the vector.
hs_rc_t hpdefillvec(hpde_vector_t *vector) {
  // Some routines serve several slots: ixnoop stands in 9, 27 and 29 among others, hpdefreeobj in
  // 101 and 103, hpdeoperclose in 129 and 137. A change to one of them shows through all its
  // slots. Nothing here detects a number listed twice; both entries would be processed in table
  // order, so a new entry needs a number not yet taken.
  const slotent_t table[] = {
      {0, fn(hpdeterm)},            {3, fn(hpdeassignhost)},      {4, fn(hpcheldahost)},
      {5, fn(hpccetrc)},            {7, fn(hpdelibopt)},          {8, fn(hpdefreeblk)},
      {9, fn(ixnoop)},              {11, fn(hpcdedel)},           {12, fn(hpcdernm)},
      {13, fn(hpcdedop)},           {14, fn(hpcdedrd)},           {15, fn(hpcdecls)},
      {16, fn(hpcdexis)},           {18, fn(hpcoeopn)},           {19, fn(hpcoecls)},
      {20, fn(hpcoerop)},           {21, fn(hpdedsopt)},          {23, fn(hpcoefix)},
      {25, fn(hpdencols)},          {26, fn(hpdecolinfo)},        {27, fn(ixnoop)},
      {28, fn(hpdereclen)},         {29, fn(ixnoop)},             {31, fn(hpcvedef)},
      {32, fn(hpdecetelld)},        {33, fn(hpcvenmu)},           {34, fn(hpcoeast)},
      {35, fn(hpdememinfo)},        {37, fn(hpcoeloa)},           {38, fn(hpcoegtr)},
      {39, fn(hpcoeger)},           {40, fn(hpdewrite)},          {41, fn(hpcoeupd)},
      {42, fn(hpcoedel)},           {43, fn(hpdenote)},           {44, fn(hpdeobsio)},
      {45, fn(hpdenoteset)},        {46, fn(hpdenoterow)},        {47, fn(hpcoefor)},
      {48, fn(hpcoewse)},           {52, fn(hpcoeord)},           {53, fn(hpcoeulk)},
      {54, fn(hpcceopn)},           {55, fn(hpcceclo)},           {56, fn(hpccerop)},
      {57, fn(hpccered)},           {58, fn(hpccewrt)},           {59, fn(hpdeceseek)},
      {60, fn(hpdecetell)},         {61, fn(hpcceflush)},         {63, fn(hpciedef)},
      {64, fn(hpciedro)},           {65, fn(hpcieobt)},           {66, fn(hpdeixfind)},
      {67, fn(hpdeixopen)},         {68, fn(hpdeixpnt)},          {69, fn(hpdeixnext)},
      {70, fn(hpdeceseekd)},        {71, fn(hpdecatopen)},        {72, fn(hpdecatclose)},
      {73, fn(hpdecatentopen)},     {74, fn(hpdecatentclose)},    {75, fn(hpdecatrdrec)},
      {76, fn(hpdecatwrrec)},       {77, fn(ixnoop)},             {78, fn(hpdecatlistopen)},
      {79, fn(hpdecatlistclose)},   {80, fn(hpdecatlistnext)},    {81, fn(hpdecatlistnextx)},
      {82, fn(hpdecatlistsetpos)},  {83, fn(hpdecatlistgetpos)},  {84, fn(hpdecatenttell)},
      {85, fn(hpdecatentseek)},     {86, fn(hpdecatdesc)},        {87, fn(hpdecatcount)},
      {88, fn(hpdecatdel)},         {89, fn(hpdecatren)},         {90, fn(hpdecatupd)},
      {91, fn(hpdecatsetbit)},      {92, fn(hpdecatexist)},       {93, fn(hpdecattstbit)},
      {94, fn(hpdecatlistrefresh)}, {95, fn(hpdecatrdrecbuf)},    {96, fn(hpdecataddalias)},
      {97, fn(hpdecatothername)},   {98, fn(ixnoop)},             {99, fn(ixnoop)},
      {100, fn(hpdelibinfo)},       {101, fn(hpdefreeobj)},       {102, fn(ixnoop)},
      {103, fn(hpdefreeobj)},       {104, fn(hpdenoinfo)},        {105, fn(ixnoop)},
      {106, fn(ixnoop)},            {107, fn(ixnoop)},            {109, fn(hpdesqlvec)},
      {111, fn(hpdecatinfo)},       {112, fn(hpdecatinfofree)},   {113, fn(ixnoop)},
      {115, fn(hpccelok)},          {116, fn(hpcoegrp)},          {117, fn(hpcoesgs)},
      {118, fn(hpdewhmode)},        {119, fn(hpdepathasgn)},      {120, fn(hpcvekeep)},
      {121, fn(hpchetrunc)},        {122, fn(hpdeconncpy)},       {123, fn(hpcclust)},
      {124, fn(hpdereadnext)},      {125, fn(hpcgridinfo)},       {126, fn(hpcclgrd)},
      {127, fn(hpcrepcl)},          {128, fn(hpdeoperopen)},      {129, fn(hpdeoperclose)},
      {130, fn(hpcsousr)},          {131, fn(hpcsolstr)},         {132, fn(hpcsoacladd)},
      {133, fn(hpcsolstl)},         {134, fn(hpcsolste)},         {135, fn(hpcsolstq)},
      {136, fn(hpdeopercons)},      {137, fn(hpdeoperclose)},     {138, fn(hpccon40)},
      {139, fn(hpcsoconn)},         {140, fn(hpccon41)},          {141, fn(hpccon43)},
      {142, fn(hpcopermode)},       {143, fn(hpcopproxy)},        {144, fn(hpccon44)},
      {145, fn(hpccon47)},          {146, fn(hpccon46)},          {147, fn(hpcsosys)},
      {148, fn(hpdeopercons2)},     {149, fn(hpccon84)},          {150, fn(hpcopkill)},
      {151, fn(hpcopunlock)},
  };
  for (const auto &e : table) {
    // For the entry with slot 109 this passes the pointer to hpdesqlvec and the address of
    // slot[109], which is how a host comes to the routine that fills its pass-through module
    // record.
    hs_rc_t rc = hpde_fnhdl(e.routine, &vector->slot[e.slot]);
    if (rc != 0) return rc;
  }
  return 0;
}
