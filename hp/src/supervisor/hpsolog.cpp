// Operator request 'y' (VORNLOG): any logged-in operator writes a line into the supervisor log. The text
// cannot break the log's form: it ends at its first NUL and every control character in it (new-lines and
// carriage returns included) becomes a blank, so a request can neither add nor forge lines.
#include "hpsolog.h"

#include <cstring>
#include <string>

#include "hsbodyrd.h"
#include "hslog.h"
#include "hpsosys.h"

hs_rc_t hpsolog(hps_ocb_t *ocb, const hps_operreq_t *req) {
  hs_bodyrd_t rd{reinterpret_cast<const uint8_t *>(ocb->buf), req->length - 12};
  int32_t n = 0;
  const char *t = rd.text(&n);
  if (!rd.ok) return hs_rc(0x80000329);
  std::string line(t, strnlen(t, static_cast<size_t>(n)));
  for (char &c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  hslog("VORNLOG '%s'\n", line.c_str());
  return hpsoplain(ocb, HPSO_LOGREPLY, nullptr, 0, 0, nullptr, 0);
}
