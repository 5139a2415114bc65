// The server option definitions: the template block of the 114 options, their defaults and limits, the
// validation of a block, and the descriptor operations that the parameter-file reader uses.
#include "optdef.h"

#include <cfloat>
#include <cstring>
#include <initializer_list>

#include "hslog.h"

namespace {

// Builds one template row at compile time. At most 15 characters of the name are copied and the
// rest of the row stays zero. The maximum length goes into the limit bytes lowest byte first, by
// shifts, which a constant expression allows where a memcpy would not: 1024 (0x400) becomes 0, 4,
// 0, 0.
constexpr hs_optdesc_t def(const char *name, uint32_t flags, int32_t maxlen) {
  hs_optdesc_t d{};
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) d.name[i] = name[i];
  d.flags = flags;
  for (int i = 0; i < 4; ++i) d.limit[i] = static_cast<unsigned char>((static_cast<uint32_t>(maxlen) >> (8 * i)) & 0xFF);
  return d;
}

// Undoes the byte split of def: 0, 4, 0, 0 gives 4 << 8 = 1024. The top byte is shifted as
// unsigned, so that it cannot overflow a signed int.
constexpr int32_t maxlen_of(const hs_optdesc_t &d) {
  return static_cast<int32_t>(d.limit[0] | (d.limit[1] << 8) | (d.limit[2] << 16) | (static_cast<uint32_t>(d.limit[3]) << 24));
}

}  // namespace

// The rows must stay in strictly ascending byte order, or optdefi refuses the block with -12. An
// underscore sorts after the capital letters, so DATASET_DEFPRIV stands before DA_CACHEGLOBAL, and
// SORTSIZE before SORT_ALGORITHM. A name may have 15 characters at most, since def drops the rest.
// A new integer or double option also needs a maximum in optdefi.
constexpr hs_optdesc_t optdeftab[OPT_COUNT] = {
    def("ACLPATH", OPT_CHAR, 1024),
    def("ALLOWHADOOP", OPT_YESNO, 0),
    def("ALLOWLINGCMP", OPT_YESNO | OPT_OBSOLETE, 0),
    def("ALLOWMEMLOCK", OPT_YESNO, 0),
    def("ALLOWMMAP", OPT_YESNO, 0),
    def("ALTBINPATH", OPT_CHAR, 256),
    def("APPMAXSEGBIN", OPT_INTEGER, 0),
    def("BINBUFSIZE", OPT_INTEGER | OPT_DOC, 0),
    def("BTREE_PAGESIZE", OPT_INTEGER, 0),
    def("BYINDEX", OPT_YESNO | OPT_DOC, 0),
    def("BYRANGEPENALTY", OPT_INTEGER, 0),
    def("COMPRESS_LEVEL", OPT_INTEGER | OPT_OBSOLETE, 0),
    def("CONCURRENCY", OPT_INTEGER, 0),
    def("COREFILE", OPT_YESNO | OPT_DOC, 0),
    def("DATASET_DEFPRIV", OPT_CHAR, 256),
    def("DA_CACHEGLOBAL", OPT_YESNO | OPT_OBSOLETE, 0),
    def("DA_IOSTATS", OPT_YESNO | OPT_OBSOLETE, 0),
    def("DA_LOGLEV_T", OPT_INTEGER | OPT_OBSOLETE, 0),
    def("DA_TRACEIO", OPT_YESNO, 0),
    def("DEBUG", OPT_YESNO, 0),
    def("DEFCOMPRESS", OPT_CHAR, 8),
    def("DEFENCRYPT", OPT_CHAR, 8),
    def("DPFDIRECTIO", OPT_YESNO, 0),
    def("FIBSIZE", OPT_INTEGER, 0),
    def("FMTDOMAIN", OPT_CHAR | OPT_DOC, 32),
    def("FMTNAMENODE", OPT_CHAR | OPT_DOC, 256),
    def("FMTNAMEPORT", OPT_INTEGER | OPT_DOC, 0),
    def("FMTTRUST", OPT_YESNO | OPT_DOC, 0),
    def("GRPBYROWCACHE", OPT_DOUBLE | OPT_DOC, 0),
    def("GUESTLOGIN", OPT_YESNO | OPT_DOC, 0),
    def("HADOOPACCELJVER", OPT_CHAR | OPT_DOC, 32),
    def("HADOOPACCELWH", OPT_YESNO | OPT_DOC, 0),
    def("HADOOPACLPATH", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPCFG", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPJAR", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPKEYTAB", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPREALM", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPUSER", OPT_CHAR | OPT_DOC, 1024),
    def("HADOOPWORKPATH", OPT_CHAR | OPT_DOC, 1024),
    def("HIMEMENABLE", OPT_INTEGER, 0),
    def("IDLE_TIMEOUT", OPT_INTEGER | OPT_DOC, 0),
    def("INDEX_MAXMEMORY", OPT_INTEGER | OPT_DOC, 0),
    def("INDEX_MAXVALUES", OPT_INTEGER | OPT_OBSOLETE, 0),
    def("INDEX_MMAP", OPT_YESNO | OPT_OBSOLETE, 0),
    def("INDEX_READSIZE", OPT_INTEGER, 0),
    def("INDEX_SORTSIZE", OPT_DOUBLE | OPT_DOC, 0),
    def("JREOPTIONS", OPT_CHAR | OPT_DOC, 2048),
    def("KEEPALLOW", OPT_YESNO, 0),
    def("LDAP", OPT_YESNO | OPT_DOC, 0),
    def("LDAPBINDDN", OPT_CHAR | OPT_DOC, 1024),
    def("LDAPBINDMETH", OPT_CHAR | OPT_DOC, 256),
    def("LDAPPORT", OPT_INTEGER | OPT_DOC, 0),
    def("LDAPSERVER", OPT_CHAR | OPT_DOC, 256),
    def("LDAPUSRDOM", OPT_CHAR | OPT_DOC, 256),
    def("LIBACLINHERIT", OPT_YESNO | OPT_DOC, 0),
    def("LIBPATHALLOW", OPT_CHAR | OPT_DOC, 1024),
    def("LOCALE", OPT_CHAR, 32),
    def("MAXGENNUM", OPT_INTEGER | OPT_DOC, 0),
    def("MAXIOBUF", OPT_INTEGER, 0),
    def("MAXMEMORYSIZE", OPT_DOUBLE | OPT_DOC, 0),
    def("MAXOBSBUF", OPT_INTEGER, 0),
    def("MAXPORTNO", OPT_INTEGER | OPT_DOC, 0),
    def("MAXRNGTHREADS", OPT_INTEGER, 0),
    def("MAXSEGRATIO", OPT_INTEGER | OPT_DOC, 0),
    def("MAXSERVERS", OPT_INTEGER | OPT_DOC, 0),
    def("MAXSORTTHREADS", OPT_INTEGER | OPT_DOC, 0),
    def("MAXUSERSERVERS", OPT_INTEGER | OPT_DOC, 0),
    def("MAXWHTHREADS", OPT_INTEGER | OPT_DOC, 0),
    def("MERGEBUFSIZE", OPT_DOUBLE, 0),
    def("METAAUTHENTIC", OPT_YESNO | OPT_DOC, 0),
    def("METADOMAIN", OPT_CHAR | OPT_DOC, 256),
    def("METAINTERNAL", OPT_YESNO, 0),
    def("METAPORT", OPT_INTEGER | OPT_DOC, 0),
    def("METASERVER", OPT_CHAR | OPT_DOC, 256),
    def("MINPARTSIZE", OPT_DOUBLE | OPT_DOC, 0),
    def("MINPORTNO", OPT_INTEGER | OPT_DOC, 0),
    def("MMAPLIMIT", OPT_INTEGER, 0),
    def("MMAPLOWMEM", OPT_INTEGER, 0),
    def("MOXSQLMEMSIZE", OPT_DOUBLE | OPT_OBSOLETE, 0),
    def("MTMERGE", OPT_YESNO, 0),
    def("MVREFRESHTIME", OPT_INTEGER | OPT_DOC, 0),
    def("NLSTRANSCODE", OPT_YESNO | OPT_OBSOLETE, 0),
    def("PASSPATH", OPT_CHAR, 1024),
    def("PERFFLAG", OPT_INTEGER | OPT_OBSOLETE, 0),
    def("PLMTRACE", OPT_YESNO, 0),
    def("RANDOMPLACEDPF", OPT_YESNO | OPT_DOC, 0),
    def("RANIOBUFMIN", OPT_INTEGER | OPT_DOC, 0),
    def("RECORDFLAGS", OPT_INTEGER, 0),
    def("REVNUMUPDATE", OPT_YESNO | OPT_DOC, 0),
    def("SEGSIZE", OPT_INTEGER | OPT_OBSOLETE, 0),
    def("SEQIOBUFMIN", OPT_INTEGER | OPT_DOC, 0),
    def("SERVICEUSER", OPT_CHAR | OPT_DOC, 32),
    def("SHRSQLPRXY", OPT_YESNO, 0),
    def("SHRUSRPRXY", OPT_YESNO | OPT_DOC, 0),
    def("SORTMODE", OPT_CHAR, 16),
    def("SORTSIZE", OPT_DOUBLE | OPT_DOC, 0),
    def("SORT_ALGORITHM", OPT_CHAR | OPT_OBSOLETE, 0),
    def("SQLAUDLEN", OPT_INTEGER | OPT_DOC, 0),
    def("SQLLOGSIZE", OPT_INTEGER, 0),
    def("SQLOPTS", OPT_CHAR | OPT_DOC, 1024),
    def("STARSIZE", OPT_DOUBLE | OPT_DOC, 0),
    def("TAGSORT", OPT_YESNO, 0),
    def("TMPDOMAIN", OPT_CHAR | OPT_DOC, 32),
    def("TRACELVL", OPT_INTEGER, 0),
    def("TRANSFERFLAGS", OPT_INTEGER, 0),
    def("TRANSFERQUANTUM", OPT_INTEGER, 0),
    def("TRANSFERRATIO", OPT_INTEGER, 0),
    def("TRANSFERSIZE", OPT_INTEGER, 0),
    def("VORN_NLSPATH", OPT_CHAR, 256),
    def("WHAUDLEN", OPT_INTEGER | OPT_DOC, 0),
    def("WHEREAUDIT", OPT_YESNO | OPT_DOC, 0),
    def("WHERECOSTING", OPT_YESNO | OPT_DOC, 0),
    def("WORKPATH", OPT_CHAR | OPT_DOC, 1024),
    def("XCI_MAXMEMORY", OPT_INTEGER, 0),
};

namespace {

// Eight bytes come before the descriptors and each descriptor takes 40, so this is also the offset
// of the first character value area.
constexpr size_t HEADER = 8 + 40 * OPT_COUNT;  // 4568

// Adds up the maximum lengths of the character options. No byte is added for a terminator: a value
// may fill its area, and readers must go by the stored length.
constexpr size_t value_area() {
  size_t sum = 0;
  for (const auto &d : optdeftab)
    if ((d.flags & OPT_KINDMASK) == OPT_CHAR) sum += static_cast<size_t>(maxlen_of(d));
  return sum;
}
// Together with the 4568 header bytes this gives the block size of 22424. Adding a character
// option or changing a maximum length breaks the build here until the number is brought in line,
// which makes a change of the block layout a deliberate step.
static_assert(value_area() == 17856);

// Logs a failed condition and carries on; nothing is aborted. The condition is evaluated in every
// build, so it may hold a call that does real work, as the IDLE_TIMEOUT line in optdefi does.
#define OPT_ASSERT(cond) \
  do {                   \
    if (!(cond)) hslog("Assertion failed: %s/%d\n", "option/src/optdefi", __LINE__); \
  } while (0)

// The descriptor of a defined, non-obsolete option, else null.
hs_optdesc_t *defined(hs_opttab_t *t, const char *name) {
  hs_optdesc_t *d;
  int no;
  // The descriptor is read only after optfind returned 0, because optfind leaves it unset on
  // failure. A name that matched through its "NO" form is refused, as limits and defaults are
  // given by the plain name.
  if (optfind(t, name, &d, &no) != 0 || no || (d->flags & OPT_OBSOLETE)) return nullptr;
  return d;
}

// Takes the word as it would stand in the parameter file, so "NOLDAP" sets LDAP to NO. An unknown,
// obsolete or other kind of option is logged and skipped. The line is passed in so that the log
// points at the caller.
void yn_default(hs_opttab_t *t, const char *word, int line) {
  hs_optdesc_t *d;
  int no;
  if (optfind(t, word, &d, &no) != 0 || (d->flags & OPT_OBSOLETE) || !(d->flags & OPT_YESNO)) {
    hslog("Assertion failed: %s/%d\n", "option/src/optdefi", line);
    return;
  }
  optsetyn(t, word, 0);
}

// A double needs all eight value bytes for itself, so its maximum lies in the limit bytes, where a
// character option keeps its maximum length. A default of 0 means that no default is stored.
void dbl_default(hs_opttab_t *t, const char *name, double maximum, double dflt, int line) {
  hs_optdesc_t *d = defined(t, name);
  if (d == nullptr || (d->flags & OPT_KINDMASK) != OPT_DOUBLE) {
    hslog("Assertion failed: %s/%d\n", "option/src/optdefi", line);
    return;
  }
  // The maximum is written before the default, so the store already finds the option's limit in
  // place.
  std::memcpy(d->limit, &maximum, 8);
  if (dflt != 0) optset(t, name, &dflt, 8, 0);
}

// A refused option is logged and initialization goes on with the next one. If its maximum was
// never written, the validation at the end of optdefi still catches it.
void int_default(hs_opttab_t *t, const char *name, int32_t maximum, int32_t dflt, int line) {
  if (optdefint(t, name, maximum, dflt) != 0) hslog("Assertion failed: %s/%d\n", "option/src/optdefi", line);
}

}  // namespace

// Every block has this one size, whatever values it holds, so a whole level can be copied or
// published as a single run of bytes.
size_t optblksz(void) { return HEADER + value_area(); }

// Must run before optdefi, which finds the options by the names copied here. The value areas
// themselves are not touched; a stored length of 0 is what makes a character option empty.
int optlayout(hs_opttab_t *block) {
  block->count = OPT_COUNT;
  block->seq = 0;
  std::memcpy(hsoptdesc(block, 0), optdeftab, sizeof optdeftab);
  // Places are offsets from the start of the block, not addresses, so a block stays valid when it
  // is copied elsewhere. ACLPATH gets 4568, and ALTBINPATH, the next character option, gets 4568 +
  // 1024 = 5592.
  uint32_t place = HEADER;
  for (int i = 0; i < OPT_COUNT; ++i) {
    hs_optdesc_t *d = hsoptdesc(block, i);
    if ((d->flags & OPT_KINDMASK) != OPT_CHAR) continue;
    std::memcpy(d->value, &place, 4);
    std::memset(d->value + 4, 0, 4);
    // A maximum length of 0 takes no room: SORT_ALGORITHM gets the same offset as SQLOPTS, the
    // character option after it.
    place += static_cast<uint32_t>(maxlen_of(*d));
  }
  return 0;
}

// Gives -1 for an unknown or obsolete name, a "NO" form or an option that is not an integer;
// otherwise 0 or the code of the store.
int optdefint(hs_opttab_t *block, const char *name, int32_t maximum, int32_t dflt) {
  hs_optdesc_t *d = defined(block, name);
  if (d == nullptr || (d->flags & OPT_KINDMASK) != OPT_INTEGER) return -1;
  // An integer fills only the first four value bytes; its maximum lies in the other four. Code
  // that copies eight bytes from an integer's value would take the maximum along with it.
  std::memcpy(d->value + 4, &maximum, 4);
  if (dflt != 0) return optset(block, name, &dflt, 4, 0);
  return 0;
}

// Works on a block fresh from optlayout. A default that cannot be stored is only logged; the
// result depends on the validation loop alone.
int optdefi(hs_opttab_t *t) {
  // YES/NO defaults, each named by the word that gives it.
  for (const char *w : {"ALLOWMEMLOCK", "ALLOWMMAP", "NOBYINDEX", "NOCOREFILE", "NODPFDIRECTIO", "NOLDAP",
                        "NOLIBACLINHERIT", "NOPLMTRACE", "RANDOMPLACEDPF", "NOWHEREAUDIT", "WHERECOSTING",
                        "NOREVNUMUPDATE", "NOALLOWHADOOP", "SHRSQLPRXY", "SHRUSRPRXY", "NOMETAAUTHENTIC",
                        "NOMETAINTERNAL", "NOFMTTRUST", "NOGUESTLOGIN"})
    yn_default(t, w, __LINE__);

  // Integer maxima and defaults.
  struct idef {
    const char *name;
    int32_t maximum;
    int32_t dflt;
  };
  // A default of 0 means none: the maximum is stored and the option stays unset. MINPORTNO and
  // MAXPORTNO have maxima far above 65535; the socket limit is applied later by cross_check, with
  // messages of its own.
  static const idef ints[] = {
      {"XCI_MAXMEMORY", 2147483647, 0}, {"FIBSIZE", 65536, 0},
      {"BINBUFSIZE", 2147483647, 32768}, {"BTREE_PAGESIZE", 65536, 0},
      {"INDEX_MAXMEMORY", 2147483647, 10485760}, {"MAXSEGRATIO", 100, 75},
      {"INDEX_READSIZE", 2147483647, 0}, {"SEQIOBUFMIN", 16777216, 65536},
      {"RANIOBUFMIN", 16777216, 4096}, {"MMAPLIMIT", 2147483647, 0},
      {"MMAPLOWMEM", 2147483647, 0}, {"MAXWHTHREADS", 65536, 0},
      {"MAXSORTTHREADS", 65536, 0}, {"CONCURRENCY", 4096, 0},
      {"APPMAXSEGBIN", 2147483647, 0}, {"MAXOBSBUF", 2147483647, 1048576},
      {"MAXIOBUF", 2147483647, 0}, {"IDLE_TIMEOUT", 2147483647, 0},
      {"MINPORTNO", 2147483647, 0}, {"MAXPORTNO", 2147483647, 0},
      {"MAXGENNUM", 65536, 512}, {"BYRANGEPENALTY", 100, 25},
      {"MAXRNGTHREADS", 2147483647, 0}, {"MVREFRESHTIME", 86400, 30},
      {"SQLLOGSIZE", 2147483647, 0}, {"FMTNAMEPORT", 2147483647, 0},
      {"HIMEMENABLE", 2147483647, 0}, {"RECORDFLAGS", 2147483647, 0},
      {"TRANSFERSIZE", 2147483647, 0}, {"TRANSFERQUANTUM", 2147483647, 0},
      {"TRANSFERFLAGS", 2147483647, 0}, {"TRANSFERRATIO", 2147483647, 0},
      {"TRACELVL", 2147483647, 0}, {"LDAPPORT", 65535, 0},
      {"METAPORT", 65535, 0}, {"SQLAUDLEN", 4096, 1024},
      {"WHAUDLEN", 4096, 512}, {"MAXSERVERS", 1048576, 0},
      {"MAXUSERSERVERS", 1048576, 0},
  };
  for (const auto &d : ints) int_default(t, d.name, d.maximum, d.dflt, __LINE__);

  // Doubles.
  for (const char *n : {"GRPBYROWCACHE", "MERGEBUFSIZE", "SORTSIZE", "STARSIZE", "MAXMEMORYSIZE"})
    dbl_default(t, n, DBL_MAX, 0, __LINE__);
  // This is 32 * 1048576, the value that optdblparse gives for "32M"; the MINPARTSIZE default
  // below is "16M".
  dbl_default(t, "INDEX_SORTSIZE", DBL_MAX, 33554432.0, __LINE__);
  dbl_default(t, "MINPARTSIZE", DBL_MAX, 16777216.0, __LINE__);

  int32_t zero = 0;
  // A default of 0 in the tables stores nothing, so an explicit zero has to be put in by a
  // separate call.
  OPT_ASSERT(hsoptput(t, "IDLE_TIMEOUT", &zero, 4) == 0);

  // Validation.
  for (int i = 0; i < t->count; ++i) {
    const hs_optdesc_t *d = hsoptdesc(t, i);
    bool ok = true;
    // Obsolete options need no limit, which lets SORT_ALGORITHM keep its length of 0. They still
    // take part in the order check below.
    if (!(d->flags & OPT_OBSOLETE)) {
      switch (d->flags & OPT_KINDMASK) {
        case OPT_CHAR: ok = maxlen_of(*d) > 0; break;
        case OPT_INTEGER: {
          int32_t max;
          std::memcpy(&max, d->value + 4, 4);
          // The template leaves these bytes zero, so an integer option that was forgotten in the
          // table of maxima is found here.
          ok = max > 0;
          break;
        }
        case OPT_DOUBLE: {
          double max;
          std::memcpy(&max, d->limit, 8);
          ok = max != 0;
          break;
        }
        default: break;
      }
    }
    if (!ok) {
      hslog("ERROR: Option %s improperly initialized\n", d->name);
      return -12;
    }
    // Equal names compare as 0 and are refused too, so the order check also rules out duplicates.
    // The message names the later option of the pair.
    if (i > 0 && std::strncmp(hsoptdesc(t, i - 1)->name, d->name, 16) >= 0) {
      hslog("ERROR: Option %s Out of Order in option table\n", d->name);
      return -12;
    }
  }
  return 0;
}

// On failure the code of the search is passed on and the descriptor pointer is not written. On
// success it points into the block, so it lives only as long as the block does.
int optfind(hs_opttab_t *block, const char *name, hs_optdesc_t **desc, int *noform) {
  int index;
  int rc = hsoptfind(block, name, &index, noform);
  if (rc != 0) return rc;
  *desc = hsoptdesc(block, index);
  return 0;
}

// Tells the parser whether a value must follow. "NOSORTSIZE" is found as SORTSIZE and gives the
// double kind, so the parser goes on to expect an equal sign. Both failure codes are negative, and
// the parser tests only for that.
int optkind(hs_opttab_t *block, const char *name) {
  if (block == nullptr) return -24;
  int index;
  int no;
  // Unlike optfind, the "NO" form of any option is found here; optset refuses it for non-YES/NO options.
  if (hsoptfind(block, name, &index, &no) == 0 ||
      ((std::strncmp(name, "NO", 2) == 0 || std::strncmp(name, "no", 2) == 0) &&
       hsoptfind(block, name + 2, &index, &no) == 0))
    return static_cast<int>(hsoptdesc(block, index)->flags & OPT_KINDMASK);
  return -1;
}

// The caller must pass a value that fits the kind: 4 bytes for an integer, 8 for a double, the
// text and its length for a character option. The last argument selects the mark that the report
// later shows as "User" or "Server".
int optset(hs_opttab_t *block, const char *name, const void *value, int32_t length, int fromparm) {
  return hsoptstore(block, name, value, length, fromparm ? OPT_BYPARM : OPT_BYSERVER);
}

int optsetyn(hs_opttab_t *block, const char *word, int fromparm) {
  hs_optdesc_t *d;
  int no;
  int rc = optfind(block, word, &d, &no);
  if (rc != 0) return rc;
  // An option of another kind gives -1, the code that the parser reports as an unknown option
  // name.
  if (!(d->flags & OPT_YESNO)) return -1;
  // Through the "NO" form the store inverts the value: 1 given means NO.
  int32_t v = 1;
  // The word is passed on as written rather than as the descriptor's name, because the store can
  // see the "NO" only in the word.
  return hsoptstore(block, word, &v, 4, fromparm ? OPT_BYPARM : OPT_BYSERVER);
}
