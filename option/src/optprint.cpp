// The options report: every documented option and every option set from the parameter file, with its kind,
// who set it and its value.
#include "optdef.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "hsmem.h"

// Gives -1 for a null block or a level outside 0 to 3, before anything is written.
int optprint(const hs_opttab_t *block, int level, hpsmsgbuf_t *mb) {
  static const char *const names[OPT_LEVELS] = {"LOW", "MED", "HIGH", "LOCKING"};
  if (block == nullptr || level < 0 || level >= OPT_LEVELS) return -1;
  // The block may be rewritten while it is reported: report a snapshot.
  std::vector<char> copy(optblksz());
  auto *t = reinterpret_cast<hs_opttab_t *>(copy.data());
  hsoptcopy(t, block, copy.size());

  hpsmsg(mb, 0, "\nOptions in effect for level=%s\n", names[level]);
  hpsmsg(mb, 0, "Option Name       Type     Set By   Value\n");
  hpsmsg(mb, 0, "-----------       ------   ------   ------------\n");
  for (int i = 0; i < t->count && i < OPT_COUNT; ++i) {
    const hs_optdesc_t *d = hsoptdesc(t, i);
    // An undocumented option appears only when the parameter file set it; a server default alone
    // does not show it.
    if (!(d->flags & (OPT_DOC | OPT_BYPARM))) continue;
    char quoted[24];
    // Fifteen characters, two quotes and the NUL need 18 of the 24 bytes.
    std::snprintf(quoted, sizeof quoted, "\"%.15s\"", d->name);
    const char *kind = "Char     ";
    switch (d->flags & OPT_KINDMASK) {
      case OPT_YESNO: kind = "Binary   "; break;
      case OPT_INTEGER: kind = "Integer  "; break;
      case OPT_DOUBLE: kind = "Double   "; break;
      default: break;
    }
    if (!(d->flags & (OPT_BYPARM | OPT_BYSERVER))) {
      hpsmsg(mb, 0, "%-18s%sServer   <default>\n", quoted, kind);
      continue;
    }
    // The server mark wins when both marks are set.
    const char *by = (d->flags & OPT_BYSERVER) ? "Server   " : "User     ";
    const char *undoc = (d->flags & OPT_DOC) ? "" : " [undocumented]";
    int32_t iv;
    std::memcpy(&iv, d->value, 4);
    switch (d->flags & OPT_KINDMASK) {
      case OPT_YESNO:
        // A value of 0 puts "NO" before the name, so LDAP prints as NOLDAP, the word that the
        // parameter file takes.
        hpsmsg(mb, 0, "%-18s%s%s%s%.15s%s\n", quoted, kind, by, iv == 0 ? "NO" : "", d->name, undoc);
        break;
      case OPT_INTEGER: hpsmsg(mb, 0, "%-18s%s%s%d%s\n", quoted, kind, by, iv, undoc); break;
      case OPT_DOUBLE: {
        double dv;
        std::memcpy(&dv, d->value, 8);
        hpsmsg(mb, 0, "%-18s%s%s%f%s\n", quoted, kind, by, dv, undoc);
        break;
      }
      default: {
        uint32_t off;
        int32_t len, cap;
        std::memcpy(&off, d->value, 4);
        std::memcpy(&len, d->value + 4, 4);
        std::memcpy(&cap, d->limit, 4);
        // A length that is negative, over the option's maximum or past the end of the copy prints
        // as an empty value, so the report never reads outside its snapshot. The sign is tested
        // first, because a negative length would turn huge in the cast.
        if (len < 0 || len > cap || off + static_cast<size_t>(len) > copy.size()) len = 0;
        // The stored text has no terminator, so the length is given as the precision.
        hpsmsg(mb, 0, "%-18s%s%s'%.*s'%s\n", quoted, kind, by, len, copy.data() + off, undoc);
        break;
      }
    }
  }
  hpsmsg(mb, 0, "\n");
  std::fflush(stdout);
  return 0;
}
