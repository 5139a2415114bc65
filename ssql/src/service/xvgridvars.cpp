// The grid cluster column hook (see xvgridvars.h): the engine's column descriptors of a member turned into
// the column definitions table storage creates a grid cluster's columns from.
#include "xvgridvars.h"

#include <string>

#include "dacgridcr.h"
#include "daliom.h"
#include "xomrow.h"
#include "xvcol.h"
#include "zbtext.h"

namespace {

// A text of the descriptor kept in the definitions' text store: its trimmed length, null when blank.
const char *keep(dac_gridvars_t *out, const char *text, int32_t cap, int16_t *len) {
  *len = 0;
  if (text == nullptr || cap <= 0) return nullptr;
  const int32_t n = zlentrim(text, cap);
  if (n <= 0) return nullptr;
  out->texts.emplace_back(text, static_cast<size_t>(n));
  *len = static_cast<int16_t>(n);
  return out->texts.back().c_str();
}

}  // namespace

hs_rc_t xvgridvars(xo_member_t *member, dac_gridvars_t *out) {
  out->defs.clear();
  out->texts.clear();
  int32_t n = 0;
  hs_rc_t rc = xonvar(member, &n);
  if (rc != 0) return rc;
  out->defs.reserve(static_cast<size_t>(n > 0 ? n : 0));
  for (int32_t i = 1; i <= n; ++i) {
    void *p = nullptr;
    if ((rc = xvname(member, i, &p)) != 0) {
      out->defs.clear();
      out->texts.clear();
      return rc;
    }
    const auto *c = static_cast<const xv_var_t *>(p);
    da_namestr_t d;
    d.name = keep(out, c->name, c->namelen, &d.namelen);
    d.label = keep(out, c->label, c->labellen, &d.labellen);
    d.format = keep(out, c->desc[0], 32, &d.formlen);
    d.informat = keep(out, reinterpret_cast<const char *>(c->raw), 32, &d.iformlen);
    d.nlng = d.nlng2 = c->length;
    d.npos = static_cast<int32_t>(c->offset);
    d.nvar0 = c->pos > 0 ? c->pos : i;
    d.type = c->flag[0];
    d.nfl = c->aw[0];
    d.nfd = c->aw[1];
    d.nifl = c->aw[2];
    d.nifd = c->aw[3];
    // The flag bytes the engine keeps from the column reply: the two sort bytes (flag[1], flag[3]); flag[2],
    // the member's index mark, is the member's own (the cluster's indexes are made afterwards).
    d.attr[0] = c->flag[1];
    d.attr[1] = c->flag[3];
    out->defs.push_back(d);
  }
  return 0;
}

void xvgridvarsinst() { dacgridvarsfn = xvgridvars; }
