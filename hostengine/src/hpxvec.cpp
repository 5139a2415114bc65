// The operation vector's contents: the slot of each operation. A slot whose operation is built by a later
// part of the engine holds a stand-in of the operation's name, which reports "%2z- Not supported" and
// fails; building the operation replaces its stand-in line below.
#include "hpxvec.h"

#include <cstring>

#include "hpxaddcon.h"
#include "hpxassign.h"
#include "hpxcatdir.h"
#include "hpxce.h"
#include "hpxcrtcl.h"
#include "hpxcrtclgrd.h"
#include "hpxcontents.h"
#include "hpxdedir.h"
#include "hpxdesc.h"
#include "hpxdsopts.h"
#include "hpxfetch.h"
#include "hpxhelda.h"
#include "hpxiedef.h"
#include "hpxlib.h"
#include "hpxlibinfo.h"
#include "hpxlistclgrd.h"
#include "hpxmeminfo.h"
#include "hpxoecls.h"
#include "hpxoefor.h"
#include "hpxoeopn.h"
#include "hpxoewse.h"
#include "hpxoper.h"
#include "hpxopts.h"
#include "hpxpoint.h"
#include "hpxptvec.h"
#include "hpxvedef.h"
#include "hpxwrite.h"
#include "ixnoop.h"
#include "mcnctx.h"

namespace {

hs_rc_t later(void) {
  // The 0 this returns is dropped on purpose of the result below; passing it on would make an
  // operation that did nothing look successful.
  hpxnotsup();
  return HPX_RC_FAILED;
}

// The parameter list is a bare ellipsis, so whatever arguments come with the call are accepted and
// none is read. The generated functions sit in the unnamed namespace and are visible to this
// source file alone.
#define HPX_LATER(name) \
  hs_rc_t name(...) { return later(); }
HPX_LATER(hpcdernm)
HPX_LATER(hpcdexis)
HPX_LATER(hpxs056)
HPX_LATER(hpxs135)
#undef HPX_LATER

template <typename F>
hpxfn_t fn(F f) {
  // The cast drops the signature, so the compiler cannot check an entry against what its caller
  // expects. The pointer has to be cast back to the operation's own type before it is called. F is
  // deduced from the argument, which an overloaded name does not allow; that is why the hpxwrite
  // entry first picks one overload with a static_cast.
  return reinterpret_cast<hpxfn_t>(f);
}

}  // namespace

// Serves both as a slot's content in its own right and as the logging step of later(). It reads
// none of its arguments, so the log line is the same whichever slot was called.
hs_rc_t hpxnotsup(...) {
  // This has to stay an array: sizeof then gives the text's size, where a pointer would give the
  // pointer's size.
  static const char line[] = "%2z- Not supported";
  // The length passed counts the terminating NUL: 18 characters and the NUL make 19.
  hstmsgargs(1, line, static_cast<int32_t>(sizeof line));
  return 0;
}

// Callers share one constant table that lives until the program ends, so the result must not be
// freed. The count is written unconditionally and must not be null.
const hpxslot_t *hpxvecslots(int32_t *count) {
  // The slot number alone decides where an entry goes; the name is just a label and may differ
  // from the function, as in slot 57, labelled hpxs057 and holding hpxoenote. One function may
  // fill several slots, as hpxoerop does in 33 and 242. Numbers must stay below HPX_VECSLOTS, so
  // 242 is the highest possible.
  static const hpxslot_t slots[] = {
    {2, "hpxterm", fn(hpxterm)},
    {6, "hpxassign", fn(hpxassign)},
    {7, "hpxhelda", fn(hpxhelda)},
    {10, "hpxlibopts", fn(hpxlibopts)},
    {11, "hpxlibfree", fn(hpxlibfree)},
    {12, "ixnoop", fn(ixnoop)},
    {15, "hpxptconstr", fn(hpxptconstr)},
    {18, "hpcdecls", fn(hpxdecls)},
    {19, "hpxdedel", fn(hpxdedel)},
    {20, "hpcdedop", fn(hpxdedop)},
    {21, "hpxdedrd", fn(hpxdedrd)},
    {22, "hpcdernm", fn(hpcdernm)},
    {23, "hpcdexis", fn(hpcdexis)},
    {27, "hpxoecls", fn(hpxoecls)},
    {29, "hpxoefix", fn(hpxoefix)},
    {30, "hpxoeopn", fn(hpxoeopn)},
    {31, "hpxdsopts", fn(hpxdsopts)},
    {32, "ixnoop", fn(ixnoop)},
    {33, "hpxoerop", fn(hpxoerop)},
    {38, "hpxveadd", fn(hpxveadd)},
    {39, "hpxvebegin", fn(hpxvebegin)},
    {40, "hpxveend", fn(hpxveend)},
    {42, "hpxvenmu", fn(hpxvenmu)},
    {43, "hpxforcols", fn(hpxforcols)},
    {44, "ixnoop", fn(ixnoop)},
    {45, "hpxvekeep", fn(hpxvekeep)},
    {46, "ixnoop", fn(ixnoop)},
    {49, "hpxwrite", fn(static_cast<hs_rc_t (*)(hpxwreq_t *)>(hpxwrite))},
    {50, "hpxoeast", fn(hpxoeast)},
    {51, "hpxoedel", fn(hpxoedel)},
    {52, "hpxoeflush", fn(hpxoeflush)},
    {53, "hpxfetch", fn(hpxfetch)},
    {54, "hpxmeminfo", fn(hpxmeminfo)},
    {55, "hpxoeloa", fn(hpxoeloa)},
    {56, "hpxs056", fn(hpxs056)},
    {57, "hpxs057", fn(hpxoenote)},
    {58, "hpxoeord", fn(hpxoeord)},
    {59, "hpxs059", fn(hpxpoint)},
    {61, "hpxoeulk", fn(hpxoeulk)},
    {62, "hpxoeupd", fn(hpxoeupd)},
    {63, "hpxnotsup", fn(hpxnotsup)},
    {66, "hpcoewse", fn(hpcoewse)},
    {70, "hpxs070", fn(hpxoebuf)},
    {74, "hpxceclose", fn(hpxceclose)},
    {75, "hpxceflush", fn(hpxceflush)},
    {76, "hpxceinfo", fn(hpxceinfo)},
    {77, "hpxceopn", fn(hpxceopn)},
    {79, "hpxcered", fn(hpxcered)},
    {80, "hpxcerop", fn(hpxcerop)},
    {81, "hpxcetrunc", fn(hpxcetrunc)},
    {82, "hpxcewrite", fn(hpxcewrite)},
    {83, "hpxcetell2", fn(hpxcetell2)},
    {84, "hpxceseek2", fn(hpxceseek2)},
    {87, "hpxiedef", fn(hpxiedef)},
    {88, "hpxiedroall", fn(hpxiedroall)},
    {89, "hpxfetch2", fn(hpxfetch2)},
    {90, "hpxiepnt", fn(hpxiepnt)},
    {91, "hpxieobt", fn(hpxieobt)},
    {92, "hpxs092", fn(hpxrdreset)},
    {93, "hpxidxfind", fn(hpxidxfind)},
    {96, "hpxcatalias", fn(hpxcatalias)},
    {97, "hpxcatclose", fn(hpxcatclose)},
    {98, "hpxcatdirrefresh", fn(hpxcatdirrefresh)},
    {99, "hpxcatdirclose", fn(hpxcatdirclose)},
    {100, "hpxnotsup", fn(hpxnotsup)},
    {101, "hpdecatdirtell", fn(hpdecatdirtell)},
    {102, "hpxcatdiropen", fn(hpxcatdiropen)},
    {103, "hpdecatdirseek", fn(hpdecatdirseek)},
    {104, "hpxcatdirnext", fn(hpxcatdirnext)},
    {105, "hpxcathdrinfo", fn(hpxcathdrinfo)},
    {107, "hpxcatentclose", fn(hpxcatentclose)},
    {108, "hpxcatentdel", fn(hpxcatentdel)},
    {109, "hpxcatentexis", fn(hpxcatentexis)},
    {110, "hpxcatentinfo", fn(hpxcatentinfo)},
    {111, "hpxcatnull", fn(hpxcatnull)},
    {112, "hpxcatenttell", fn(hpxcatenttell)},
    {113, "hpxcatentopen", fn(hpxcatentopen)},
    {114, "hpxcatentseek", fn(hpxcatentseek)},
    {115, "hpxcatentread", fn(hpxcatentread)},
    {116, "hpxcatentren", fn(hpxcatentren)},
    {117, "hpxcatentset", fn(hpxcatentset)},
    {118, "hpxcatentsize", fn(hpxcatentsize)},
    {119, "hpxcatentpartner", fn(hpxcatentpartner)},
    {120, "ixnoop", fn(ixnoop)},
    {121, "hpxcatentwrite", fn(hpxcatentwrite)},
    {123, "hpxcatopen", fn(hpxcatopen)},
    {124, "hpxnotsup", fn(hpxnotsup)},
    {126, "hpxnotsup", fn(hpxnotsup)},
    {131, "hpxlibinfo", fn(hpxlibinfo)},
    {132, "hpxlibinfofree", fn(hpxlibinfofree)},
    {133, "hpxcontents", fn(hpxcontents)},
    {134, "hpxcontentsfree", fn(hpxcontentsfree)},
    {135, "hpxs135", fn(hpxs135)},
    {136, "ixnoop", fn(ixnoop)},
    {138, "hpxcatinfo", fn(hpxcatinfo)},
    {139, "hpxcatinfofree", fn(hpxcatinfofree)},
    {145, "hpxptvec", fn(hpxptvec)},
    {192, "hpxoperopen", fn(hpxoperopen)},
    {193, "hpxoperclose", fn(hpxoperclose)},
    {194, "hpxsousr", fn(hpxsousr)},
    {195, "hpxsolstr", fn(hpxsolstr)},
    {196, "hpxsoacladd", fn(hpxsoacladd)},
    {197, "hpxsolstl", fn(hpxsolstl)},
    {198, "hpxsolste", fn(hpxsolste)},
    {199, "hpxsolstq", fn(hpxsolstq)},
    {200, "hpxoperopen2", fn(hpxoperopen2)},
    {201, "hpxoperclose", fn(hpxoperclose)},
    {202, "hpxconopens", fn(hpxconopens)},
    {203, "hpxsoconn", fn(hpxsoconn)},
    {204, "hpxcontable", fn(hpxcontable)},
    {205, "hpxconusers", fn(hpxconusers)},
    {206, "hpxopermode", fn(hpxopermode)},
    {207, "hpxopproxy", fn(hpxopproxy)},
    {208, "hpxconopendesc", fn(hpxconopendesc)},
    {209, "hpxconmemdesc", fn(hpxconmemdesc)},
    {210, "hpxconmembers", fn(hpxconmembers)},
    {211, "hpxsosys", fn(hpxsosys)},
    {212, "hpxsolog", fn(hpxsolog)},
    {213, "hpxsorecl", fn(hpxsorecl)},
    {214, "hpxconconns", fn(hpxconconns)},
    {215, "hpxopkill", fn(hpxopkill)},
    {216, "hpxopunlock", fn(hpxopunlock)},
    {217, "hpxsopwd", fn(hpxsopwd)},
    {218, "hpxslref", fn(hpxslref)},
    {219, "hpxopflag", fn(hpxopflag)},
    {220, "hpxcrtcl", fn(hpxcrtcl)},
    {221, "hpxaddcl", fn(hpxaddcl)},
    {222, "hpxundocl", fn(hpxundocl)},
    {223, "hpxlistcl", fn(hpxlistcl)},
    {224, "hpxmodcl", fn(hpxmodcl)},
    {225, "hpxdelcl", fn(hpxdelcl)},
    {226, "hpxrepcl", fn(hpxrepcl)},
    {227, "hpxfixmem", fn(hpxfixmem)},
    {228, "hpxhetrunc", fn(hpxhetrunc)},
    {229, "hpxconselect", fn(hpxconselect)},
    {230, "hpxsorecl2", fn(hpxsorecl2)},
    {231, "hpxaddcon", fn(hpxaddcon)},
    {232, "hpxdelcon", fn(hpxdelcon)},
    {233, "hpxlstcon", fn(hpxlstcon)},
    {234, "hpxcrtclgrd", fn(hpxcrtclgrd)},
    {235, "hpxundoclgrd", fn(hpxundoclgrd)},
    {236, "hpxlistclgrd", fn(hpxlistclgrd)},
    {237, "hpxdelclgrd", fn(hpxdelclgrd)},
    {238, "hpxoplistbuf", fn(hpxoplistbuf)},
    {239, "hpxopresult", fn(hpxopresult)},
    {240, "hpxvfycon", fn(hpxvfycon)},
    {241, "hpxvfytxt", fn(hpxvfytxt)},
    {242, "hpxoerop", fn(hpxoerop)},
  };
  *count = static_cast<int32_t>(sizeof slots / sizeof slots[0]);
  // No closing entry marks the table's end, so a caller has to stop at the count, which follows
  // the table's size when entries are added or removed.
  return slots;
}

// Writes just the slots the table lists and clears nothing, so a gap such as slot 3 keeps whatever
// the vector held before.
void hpxvecfill(hpxvec_t *vec) {
  int32_t n = 0;
  const hpxslot_t *s = hpxvecslots(&n);
  // The first entry sets slot[2] and the last slot[242], the final element of the 243. The index
  // is not checked here, so an entry numbered 243 would write past the vector; of two entries with
  // the same number, the later would win.
  for (int32_t i = 0; i < n; ++i) vec->slot[s[i].slot] = s[i].fn;
}
