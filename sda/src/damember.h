// Library member operations on whole members without opening them as tables: listing a library's members
// with their type, owner text and level, querying one member, telling a cluster from a plain data set,
// renaming and deleting members with all their component files, and the Hadoop data directory of a data set.
#pragma once

#include <cstdint>
#include <string>

#include "daio.h"
#include "dafile.h"
#include "dapub.h"

// A member name: a 16-bit length followed by at most 32 characters.
struct da_memname_t {
  uint16_t len = 0;
  char name[32] = {};
};

// Listing flags.
constexpr uint32_t DA_DIR_DOT = 0x1, DA_DIR_GEN = 0x2, DA_DIR_OLD = 0x4;
// Info bits of a listed or queried member.
constexpr uint32_t DA_MI_INDEX = 0x1, DA_MI_OLDFMT = 0x2, DA_MI_CLUSTER = 0x4, DA_MI_HIDDEN = 0x8,
                   DA_MI_WANTHIDDEN = 0x20;
// Query flags.
constexpr uint32_t DA_MQ_OLDFMT = 0x4, DA_MQ_PLAIN = 0x10000;
// The longest owner text handed back (a utility member's text after its 16-byte head).
constexpr int32_t DA_MEM_OWNERMAX = 140;

constexpr hs_rc_t DA_RC_RENFAIL = hs_rc(0x8000021A);   // a rename failed for at least one component
constexpr hs_rc_t DA_RC_DELFAIL = hs_rc(0x80000219);   // a delete failed
constexpr hs_rc_t DA_RC_BADTYPE = hs_rc(0x80000228);   // a data set renamed to another member type

// A listing in progress.
struct da_dirlist_t {
  da_pathl_t paths;
  int cur = 0;
  da_dirscan_t *scan = nullptr;
  uint32_t flags = 0;
};

hs_rc_t dadiropen(da_lib_t *lib, uint32_t flags, da_dirlist_t **out);
// The next member that qualifies: name (upper case), type (8 blank-padded characters), owner text (up to
// DA_MEM_OWNERMAX bytes) and its length, info bits (DA_MI_WANTHIDDEN on entry lists hidden members) and
// level; 518 at the end. Any out argument may be null.
hs_rc_t dadirnext(da_lib_t *lib, da_dirlist_t *list, da_memname_t *name, char type[8], char *owner, int32_t *ownerlen,
                  uint32_t *info, int32_t *level);
hs_rc_t dadirclose(da_lib_t *lib, da_dirlist_t *list);

// Queries one member. The table's access text never leaves the table: a caller asking for it (`acctext`)
// gets length 0 and nothing in its buffer.
hs_rc_t damemqry(da_lib_t *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                 int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                 int32_t *acclen);
// 6 for a cluster, 0 for a plain data set; 0x80000225 when neither exists.
hs_rc_t damemkind(da_lib_t *lib, const da_memname_t *name, int *kind);

hs_rc_t damdfren(da_lib_t *lib, const da_memname_t *oldname, const char oldtype[8], const da_memname_t *newname,
                 const char newtype[8], mdf_encparms *access);
hs_rc_t darendsf(da_lib_t *lib, const da_memname_t *oldname, const da_memname_t *newname, mdf_encparms *access);
hs_rc_t damdfdel(da_lib_t *lib, const da_memname_t *name, const char type[8], mdf_encparms *access);
hs_rc_t dadeldir(da_lib_t *lib, const da_memname_t *name, mdf_encparms *access);
// Deletes the metadata file (component base name `base`) that a creator left before or while it wrote the
// file's own block (shorter than that block); 0x80000232 when the file is not such a file, 0x80000225 when
// there is none.
hs_rc_t dadelunwritten(const da_lib_t *lib, const std::string &base);

// The Hadoop data directory of a data set ("member_vorn" under the single data path or the library's own
// path), and its creation.
hs_rc_t dagdsdnm(da_lib_t *lib, const da_memname_t *name, std::string *path);
hs_rc_t dagdsdir(da_lib_t *lib, const da_memname_t *name, da_path_t **out);

// The table's metadata file opened by the table's name (for update when `update`), with its directory record
// and data set header. The caller closes it with dafdclo.
hs_rc_t damdfopdir(da_lib_t *lib, const da_memname_t *name, bool update, da_fd_t **mdf, struct da_dsfhead_t *dir,
                   struct da_dshdr_t *hdr);
// Rewrites the data set header of an open metadata file in place.
hs_rc_t damdfwrhdr(da_fd_t *mdf, const struct da_dsfhead_t &dir, const struct da_dshdr_t &hdr);
