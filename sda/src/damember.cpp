// Library member operations: listings with their filters, member queries, member kinds, renames and deletes
// of data sets (metadata, data and every index component file) and of utility members, and the Hadoop data
// directory of a data set.
#include "damember.h"

#include "dacdf.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <sys/stat.h>

#include "daidx.h"
#include "damdf.h"
#include "dafprim.h"
#include "hserrtxt.h"
#include "hslog.h"

namespace {

constexpr int32_t kUtilHdr = 156;
constexpr const char kData[8] = {'D', 'A', 'T', 'A', ' ', ' ', ' ', ' '};

hs_fsctx_t g_ctx = {nullptr, nullptr};

bool is_data(const char *type8) { return std::memcmp(type8, kData, 8) == 0; }

std::string lower(const char *p, size_t n) {
  std::string s(p, n);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The member name without blank padding, checked as a file-name part.
hs_rc_t member_text(const da_memname_t *n, std::string *out) {
  if (n == nullptr || n->len > 32) return HSTRACE(DA_RC_BADARG);
  int len = n->len;
  while (len > 0 && n->name[len - 1] == ' ') --len;
  // A companion data set's name begins with "." (dachkname refuses dots anywhere).
  const int skip = (len > 1 && n->name[0] == '.') ? 1 : 0;
  if (dachkname(n->name + skip, len - skip) != 0) return HSTRACE(DA_RC_BADARG);
  *out = lower(n->name, static_cast<size_t>(len));
  return 0;
}

// The type's lower-case word (up to its first blank, at most 8 characters); empty, which the name check
// refuses (a component name that cannot be made, 0x80000216), for a type that is not blank-padded.
std::string type_word(const char *type8) {
  const int n = dapadlen(type8);
  return n < 0 ? std::string() : lower(type8, static_cast<size_t>(n));
}

// Base names: "member.code"; kind 0 "mdf", 6 "cdf", 4 a utility member (the type word as the code).
std::string base_name(const std::string &member, int kind, const std::string &word = {}) {
  return member + "." + (kind == 0 ? "mdf" : kind == 6 ? "cdf" : word);
}

// 0x8000021c when the member file exists in one of the paths, 0x80000225 when not, else the failure.
hs_rc_t exists(const da_lib_t *lib, const da_pathl_t &paths, const std::string &base, bool oldfmt) {
  std::string file;
  dafdname(&file, DAF_OWNBLOCK | (oldfmt ? DAF_OLDFMT : 0), base, 0, "0", 0);
  char buf[1100];
  int32_t flen = 0, fidx = 0;
  return dasrchpth(&g_ctx, static_cast<int>(paths.size()), paths.data(), file.data(),
                   static_cast<int32_t>(file.size()), static_cast<int32_t>(sizeof buf), buf, &flen, &fidx, lib->hconn);
}

// 0x8000021c or 0x80000225 (or a failure) for a path, local or on the library's Hadoop file system.
hs_rc_t stat_path(const da_lib_t *lib, const std::string &path) {
  hs_qstat_t q{};
  hs_stat_t st{};
  void *out = lib->hconn != nullptr ? static_cast<void *>(&q) : static_cast<void *>(&st);
  return dastatf(&g_ctx, path.data(), static_cast<int32_t>(path.size()), out, lib->hconn);
}

da_pathl_t first_of(const da_pathl_t &l) { return l.empty() ? da_pathl_t{} : da_pathl_t{l.front()}; }
da_pathl_t util_paths(const da_lib_t *lib) { return da_pathl_t{lib->primary}; }

hs_rc_t open_member(const da_lib_t *lib, const da_pathl_t &paths, const std::string &base, bool update, bool oldfmt, da_fd_t **fd) {
  da_fdparm_t p;
  p.name = base;
  p.paths = paths;
  p.flags = (update ? DAF_RDWR : DAF_RDONLY) | (oldfmt ? DAF_OLDFMT : 0);
  p.hconn = lib->hconn;
  if (p.paths.empty()) return HSTRACE(DA_RC_NOMETAPATH);
  return dafdopn(&p, nullptr, fd);
}

// DSFHEAD and DSHDR of an open metadata file; a level above 0x0501 is refused.
hs_rc_t read_heads(da_fd_t *fd, da_dsfhead_t *dir, da_dshdr_t *hdr) {
  uint8_t b[DA_DSHDR_LEN];
  hs_rc_t rc = damdfrd(fd, b, DA_DSFHEAD_LEN, fd->datastart);
  if (rc == 0) rc = dsfhead_decode(b, DA_DSFHEAD_LEN, dir);
  if (rc == 0 && (dir->slot[DA_SLOT_DSHDR] < 0)) rc = HSTRACE(DA_RC_BADFMT);
  if (rc == 0) rc = damdfrdhdr(fd, b, dir->slot[DA_SLOT_DSHDR]);
  if (rc == 0) rc = dshdr_decode(b, DA_DSHDR_LEN, hdr);
  return rc;
}

// Level, owner text and info bits of an open metadata file.
hs_rc_t describe_mdf(da_fd_t *fd, char *owner, int32_t *ownerlen, int32_t *level, uint32_t *info) {
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  hs_rc_t rc = read_heads(fd, &dir, &hdr);
  if (rc != 0) return rc;
  if (level != nullptr) *level = dir.pfx.level;
  if ((owner != nullptr || ownerlen != nullptr) && dir.slot[DA_SLOT_OWNER] >= 0) {
    uint8_t b[DA_OWNER_LEN];
    da_owner_t o;
    rc = damdfrd(fd, b, DA_OWNER_LEN, dir.slot[DA_SLOT_OWNER]);
    if (rc == 0) rc = owner_decode(b, DA_OWNER_LEN, &o);
    if (rc != 0) return rc;
    if (owner != nullptr) std::memcpy(owner, o.text, o.textlen);
    if (ownerlen != nullptr) *ownerlen = static_cast<int32_t>(o.textlen);
  }
  if (info != nullptr) {
    if (hdr.nidx > 0) *info |= DA_MI_INDEX;
    if (hdr.flags & DA_HF_HIDDEN) *info |= DA_MI_HIDDEN;
  }
  return 0;
}

// Level and owner text of an open utility member (its 156-byte header).
hs_rc_t describe_util(da_fd_t *fd, char *owner, int32_t *ownerlen, int32_t *level, uint8_t head[kUtilHdr]) {
  int32_t got = 0;
  hs_rc_t rc = fd->ops.read(fd, head, kUtilHdr, fd->datastart, &got);
  if (rc == DA_RC_EOF || (rc == 0 && got != kUtilHdr)) return HSTRACE(DA_RC_BADFMT);
  if (rc != 0) return rc;
  const uint32_t w = dale_get32(head);
  if (w >= 0x05010000u) return HSTRACE(DA_RC_BADFMT);
  if (level != nullptr) *level = static_cast<int32_t>(w >> 16);
  if (owner != nullptr || ownerlen != nullptr) {
    const uint32_t variant = w & 0xffff;
    const uint8_t *text = head + 8;
    uint32_t len = 16;
    if (variant != 1) {
      text = head + 16;
      len = dale_get32(head + 12);
      if (len > static_cast<uint32_t>(DA_MEM_OWNERMAX)) return HSTRACE(DA_RC_BADFMT);
    }
    if (owner != nullptr) std::memcpy(owner, text, len);
    if (ownerlen != nullptr) *ownerlen = static_cast<int32_t>(len);
  }
  return 0;
}

// Which candidate exists: 0x8000021c with the kind, or 0x80000225, or a failure.
hs_rc_t find_kind(da_lib_t *lib, const std::string &member, bool plain_only, bool oldfmt, int *kind) {
  const da_pathl_t meta = first_of(lib->meta);
  for (int k : {6, 0}) {
    if (k == 6 && plain_only) continue;
    hs_rc_t rc = exists(lib, meta, base_name(member, k), oldfmt);
    if (rc == DA_RC_FOUND) {
      *kind = k;
      return rc;
    }
    if (rc != DA_RC_NOTFOUND) return rc;
  }
  return DA_RC_NOTFOUND;
}

// Walks the index records of an open metadata file and calls fn(component, header offset, index name).
template <typename F>
hs_rc_t walk_indexes(da_fd_t *mdf, const da_dsfhead_t &dir, const da_dshdr_t &hdr, F fn) {
  int64_t off = dir.slot[DA_SLOT_INDEX];
  for (uint32_t i = 0; i < hdr.nidx; ++i) {
    // A chain that ends one record before the count is what a drop of the first index leaves when it ends
    // between the directory and the header: the chain names the indexes there are, as the table's open
    // takes it.
    if (off == -1 && i + 1 == hdr.nidx) return 0;
    if (off == -1) return HSTRACE(DA_RC_INTERNAL);
    da_idxrec_t r;
    hs_rc_t rc = daidxrd(mdf, off, &r);
    if (rc != 0) return rc;
    if (r.idxhdr != -1) fn(2, r.idxhdr, r);
    if (r.auxhdr != -1) fn(3, r.auxhdr, r);
    if (r.hybhdr >= 1) fn(5, r.hybhdr, r);
    off = r.next;
  }
  return 0;
}

hs_rc_t rename_at(da_fd_t *mdf, int64_t off, int type, const std::string &member, const char *iname, int ilen) {
  std::string nm;
  if (dacompnm(type, member.data(), static_cast<int>(member.size()), iname, ilen, &nm) < 0)
    return HSTRACE(DA_RC_INTERNAL);
  return mdf->ops.rename(mdf, off, nm.data(), static_cast<int>(nm.size()));
}

// Partition files are made before a block lists them: a create of the table or of an index, or a new
// partition of a growing file, that ended in between leaves a file of the data set's name that no block
// lists, and it is empty (bytes go into a partition only once the block names it); a drop of an index that
// ended after the records let go of it leaves its files. The delete removes such files of this member: on
// the library's data, index and own paths, files named for an index component of the member with the
// metadata file's path tag, and empty ones named for its data file. A data file that holds bytes stays.
void delete_unlisted(const da_lib_t *lib, const std::string &member, const da_fd_t *mdf) {
  if (lib->hconn != nullptr) return;
  std::vector<std::string> dirs;
  for (const da_pathl_t *l : {&lib->data, &lib->index})
    for (const da_path_t &p : *l) dirs.push_back(p.text);
  dirs.push_back(lib->primary.text);
  std::sort(dirs.begin(), dirs.end());
  dirs.erase(std::unique(dirs.begin(), dirs.end()), dirs.end());
  const std::string pre = member + ".";
  for (const std::string &d : dirs) {
    da_dirscan_t *scan = nullptr;
    if (daopendir(&g_ctx, d.c_str(), &scan, nullptr) != 0) {
      if (scan != nullptr) daclosedir(&g_ctx, scan);
      continue;
    }
    std::vector<std::string> found;
    char *entry = nullptr;
    int32_t elen = 0;
    while (dareaddir(&g_ctx, scan, &entry, &elen) == 0) {
      std::string name(entry, static_cast<size_t>(elen));
      if (name.compare(0, pre.size(), pre) != 0) continue;
      std::string copy = name;
      char *parts[6];
      if (dasplitfn(copy.data(), parts, true) != 6 || mdf->tag != parts[2]) continue;
      const std::string code = parts[1];
      const bool comp = code == "dpf" || (code.size() > 3 && (code.compare(0, 3, "idx") == 0 ||
                                                             code.compare(0, 3, "aux") == 0 ||
                                                             code.compare(0, 3, "hbx") == 0));
      if (comp && name.compare(0, pre.size() + code.size() + 1, pre + code + ".") == 0) found.push_back(name);
    }
    daclosedir(&g_ctx, scan);
    for (const std::string &f : found) {
      const std::string full = dafp_pathcat(d, f);
      struct stat st;
      const bool data = f.compare(pre.size(), 4, "dpf.") == 0;
      if (dafp_stat(full.c_str(), &st, nullptr) == DA_RC_EXISTS && S_ISREG(st.st_mode) && (!data || st.st_size == 0))
        (void)dafp_delete(full.c_str(), nullptr);
    }
  }
}

// A metadata file (component base name `base`) shorter than its own block (a create that ended before or
// while it wrote the block) does not open, holds no record and lists no other file: the delete removes it by
// its name. 0 when it was deleted, 1 when the file found is not such a file, else the failure.
hs_rc_t delete_torn(const da_lib_t *lib, const std::string &base) {
  if (lib->hconn != nullptr) return 1;
  std::string file;
  dafdname(&file, DAF_OWNBLOCK, base, 0, "0", 0);
  for (const da_path_t &p : lib->meta) {
    const std::string full = dafp_pathcat(p.text, file);
    hs_rc_t rc = dafp_stat(full.c_str(), nullptr, nullptr);
    if (rc == DA_RC_NOTFOUND) continue;
    if (rc != DA_RC_EXISTS) return rc;
    int fd = -1;
    if ((rc = dafp_open(full.c_str(), DA_OPEN_READ, 0, &fd, nullptr)) != 0) return rc;
    uint8_t hdr[FIB_HDR] = {};
    const ssize_t got = dafp_pread(fd, hdr, FIB_HDR, 0);
    const int64_t size = dafp_size(fd);
    dafp_close(fd);
    bool torn = got >= 0 && got < FIB_HDR;
    if (got == FIB_HDR) {
      const int64_t cap = static_cast<int32_t>(dale_get32(hdr + FIB_CAPACITY));
      torn = size >= 0 && cap >= 0 && FIB_HDR + cap > size;
    }
    if (!torn) return 1;
    return dafp_delete(full.c_str(), nullptr);
  }
  return DA_RC_NOTFOUND;
}

// The files of a data set whose metadata file is open for update (steps shared by dadeldir and the
// companion of a utility member): index components, data file, Hadoop data directory, metadata file.
// A directory or header that cannot be read skips to the metadata file; it is no failure of the delete.
hs_rc_t delete_files(da_lib_t *lib, const da_memname_t *name, const std::string &member, da_fd_t *mdf) {
  hs_rc_t last = 0;
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  hs_rc_t rc = read_heads(mdf, &dir, &hdr);
  if (rc == 0 && dir.pfx.level > DA_LEVEL_MAX) rc = HSTRACE(DA_RC_BADFMT);
  if (rc == 0) {
    rc = walk_indexes(mdf, dir, hdr, [&](int, int64_t off, const da_idxrec_t &) {
      hs_rc_t r2 = mdf->ops.del(mdf, off);
      if (r2 != 0) last = r2;
    });
    if (rc != 0) last = rc;
    if (dir.slot[DA_SLOT_DPF] >= 1) {
      hs_rc_t r2 = mdf->ops.del(mdf, dir.slot[DA_SLOT_DPF]);
      if (r2 != 0) last = r2;
    }
    if (lib->hconn != nullptr) {
      std::string path;
      if (dagdsdnm(lib, name, &path) == 0 && !path.empty()) {
        da_dirscan_t *scan = nullptr;
        hs_rc_t r2 = daopendir(&g_ctx, path.c_str(), &scan, lib->hconn);
        bool empty = false;
        if (r2 == 0) {
          char *entry = nullptr;
          int32_t elen = 0;
          empty = dareaddir(&g_ctx, scan, &entry, &elen) != 0;
          if (!empty) {
            std::free(entry);
            hslog("damdfdel: The data directory for data set %.*s is not empty\n", static_cast<int>(member.size()),
                  member.c_str());
            last = DA_RC_RMBUSY;
          }
        }
        if (scan != nullptr) daclosedir(&g_ctx, scan);
        if (r2 == 0 && empty) r2 = darmdir(&g_ctx, path.c_str(), lib->hconn);
        if (r2 != 0 || !empty) {
          hslog("damdfdel: Unable to remove the data directory for data set %.*s\n", static_cast<int>(member.size()),
                member.c_str());
          if (r2 != 0) last = r2;
        }
      }
    }
  }
  delete_unlisted(lib, member, mdf);
  rc = mdf->ops.del(mdf, -1);
  if (rc != 0) last = rc;
  return last;
}

}  // namespace

// ---- listing -------------------------------------------------------------------------------------------

hs_rc_t dadiropen(da_lib_t *lib, uint32_t flags, da_dirlist_t **out) {
  *out = nullptr;
  if (lib == nullptr) return HSTRACE(DA_RC_BADARG);
  auto *l = new (std::nothrow) da_dirlist_t;
  if (l == nullptr) return HSTRACE(DA_RC_NOMEM);
  l->paths.push_back(lib->primary);
  l->flags = flags;
  hs_rc_t rc = daopendir(&g_ctx, l->paths[0].text.c_str(), &l->scan, lib->hconn);
  if (rc != 0) {
    if (l->scan != nullptr) daclosedir(&g_ctx, l->scan);
    delete l;
    return rc < 0 ? rc : DA_RC_ENDDIR;
  }
  *out = l;
  return 0;
}

hs_rc_t dadirnext(da_lib_t *lib, da_dirlist_t *l, da_memname_t *name, char type[8], char *owner, int32_t *ownerlen,
                  uint32_t *info, int32_t *level) {
  if (l == nullptr) return HSTRACE(DA_RC_BADARG);
  const uint32_t want = info != nullptr ? *info : 0;
  for (;;) {
    char *entry = nullptr;
    int32_t elen = 0;
    hs_rc_t rc = dareaddir(&g_ctx, l->scan, &entry, &elen);
    if (rc != 0) return rc;
    std::string fname(entry, static_cast<size_t>(elen));
    if (lib->hconn != nullptr) std::free(entry);
    if (elen < 10 || elen > 79 || fname == "." || fname == "..") continue;
    if (fname[0] == '.' && !(l->flags & DA_DIR_DOT)) continue;
    if (fname[0] == '$' && !(l->flags & DA_DIR_GEN)) continue;
    std::string copy = fname;
    char *parts[6];
    if (dasplitfn(copy.data(), parts, false) != 6) continue;
    std::string member = (fname[0] == '.' ? "." : "") + std::string(parts[0]);
    const std::string code = parts[1];
    if (member.size() > 32 || std::strcmp(parts[2], "0") || std::strcmp(parts[3], "0") || std::strcmp(parts[4], "0"))
      continue;
    if (code == "lmt" || code.empty() || code.size() > 8) continue;
    bool oldfmt;
    if (std::strcmp(parts[5], "vorn9") == 0) oldfmt = false;
    else if (std::strcmp(parts[5], "vorn") == 0 && (l->flags & DA_DIR_OLD)) oldfmt = true;
    else continue;

    char t8[8];
    const bool data = code == "mdf" || code == "cdf";
    if (data) {
      std::memcpy(t8, kData, 8);
    } else {
      std::memset(t8, ' ', 8);
      for (size_t i = 0; i < code.size(); ++i) t8[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(code[i])));
    }
    uint32_t bits = oldfmt ? DA_MI_OLDFMT : 0;
    int32_t lvl = 0;
    const da_pathl_t here{l->paths[static_cast<size_t>(l->cur)]};
    const std::string base = member + "." + code;
    if (code == "mdf") {
      da_fd_t *fd = nullptr;
      rc = open_member(lib, here, base, false, oldfmt, &fd);
      if (rc < 0) return rc;
      rc = describe_mdf(fd, owner, ownerlen, &lvl, &bits);
      dafdclo(fd);
      if (rc != 0) return rc;
      if (lvl > DA_LEVEL_MAX) return HSTRACE(DA_RC_BADFMT);
      if ((bits & DA_MI_HIDDEN) && !(want & DA_MI_WANTHIDDEN)) continue;
    } else if (code == "cdf") {
      // A cluster: the cluster layer reads its summary.
      da_fd_t *fd = nullptr;
      rc = open_member(lib, here, base, false, oldfmt, &fd);
      if (rc < 0) return rc;
      if (ownerlen != nullptr) *ownerlen = 0;
      rc = dacqryhdr(fd, owner, ownerlen, &bits, &lvl);
      dafdclo(fd);
      if (rc != 0) return rc;
    } else {
      da_fd_t *fd = nullptr;
      rc = open_member(lib, here, base, false, oldfmt, &fd);
      if (rc < 0) return rc;
      uint8_t head[kUtilHdr];
      rc = describe_util(fd, owner, ownerlen, &lvl, head);
      dafdclo(fd);
      if (rc != 0) return rc;
    }
    if (name != nullptr) {
      name->len = static_cast<uint16_t>(member.size());
      std::memset(name->name, ' ', 32);
      for (size_t i = 0; i < member.size(); ++i)
        name->name[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(member[i])));
    }
    if (type != nullptr) std::memcpy(type, t8, 8);
    if (info != nullptr) *info = bits;
    if (level != nullptr) *level = lvl;
    return 0;
  }
}

hs_rc_t dadirclose(da_lib_t *, da_dirlist_t *l) {
  if (l == nullptr) return 0;
  if (l->scan != nullptr) daclosedir(&g_ctx, l->scan);
  delete l;
  return 0;
}

// ---- query ---------------------------------------------------------------------------------------------

hs_rc_t damemkind(da_lib_t *lib, const da_memname_t *name, int *kind) {
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  if (rc != 0) return rc;
  rc = find_kind(lib, member, false, false, kind);
  return rc == DA_RC_FOUND ? 0 : rc;
}

hs_rc_t damemqry(da_lib_t *lib, const da_memname_t *name, const char type[8], uint32_t flags, char *owner,
                 int32_t *ownerlen, int32_t *level, mdf_encparms *access, uint32_t *info, char *acctext,
                 int32_t *acclen) {
  if (lib == nullptr || type == nullptr) return HSTRACE(DA_RC_BADARG);
  // The access text (and the verifier kept in its place) never leaves the table.
  if (acclen != nullptr) *acclen = 0;
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  if (rc != 0) return rc;
  const bool oldfmt = (flags & DA_MQ_OLDFMT) != 0;
  int kind = 4;
  da_pathl_t paths;
  std::string base;
  if (is_data(type)) {
    rc = find_kind(lib, member, (flags & DA_MQ_PLAIN) != 0, oldfmt, &kind);
    paths = first_of(lib->meta);
    base = base_name(member, kind);
  } else {
    const std::string word = type_word(type);
    if (dachkname(word.data(), static_cast<int>(word.size())) != 0) return HSTRACE(DA_RC_INTERNAL);
    paths = util_paths(lib);
    base = base_name(member, 4, word);
    rc = exists(lib, paths, base, oldfmt);
  }
  if (rc != DA_RC_FOUND) return rc;
  const bool plain = kind == 0;
  if (owner == nullptr && ownerlen == nullptr && level == nullptr && info == nullptr && acctext == nullptr && !plain)
    return 0;
  if (kind == 6) {
    da_fd_t *fd = nullptr;
    rc = open_member(lib, paths, base, false, oldfmt, &fd);
    if (rc < 0) return rc;
    if (ownerlen != nullptr) *ownerlen = 0;
    uint32_t bits = 0;
    int32_t lvl = 0;
    rc = dacqryhdr(fd, owner, ownerlen, &bits, &lvl);
    dafdclo(fd);
    if (rc != 0) return rc;
    if (info != nullptr) *info |= bits;
    if (level != nullptr) *level = lvl;
    if (acctext != nullptr) std::memset(acctext, 0, 12);
    return 0;
  }
  da_fd_t *fd = nullptr;
  rc = open_member(lib, paths, base, false, oldfmt, &fd);
  if (rc < 0) return rc;
  uint32_t bits = oldfmt ? DA_MI_OLDFMT : 0;
  int32_t lvl = 0;
  if (plain) {
    rc = describe_mdf(fd, owner, ownerlen, &lvl, &bits);
    if (rc == 0 && lvl > DA_LEVEL_MAX) rc = HSTRACE(DA_RC_BADFMT);
    if (rc == 0 && info == nullptr && access != nullptr && access->flags == 0) access->flags = 8;
  } else {
    uint8_t head[kUtilHdr];
    rc = describe_util(fd, owner, ownerlen, &lvl, head);
  }
  dafdclo(fd);
  if (rc != 0) return rc;
  if (bits & DA_MI_HIDDEN) return DA_RC_NOTFOUND;
  if (level != nullptr) *level = lvl;
  if (info != nullptr) *info |= bits;
  if (acctext != nullptr) std::memset(acctext, 0, 12);
  return 0;
}

// ---- rename --------------------------------------------------------------------------------------------

hs_rc_t darendsf(da_lib_t *lib, const da_memname_t *oldname, const da_memname_t *newname, mdf_encparms *) {
  std::string from, to;
  hs_rc_t rc = member_text(oldname, &from);
  if (rc == 0) rc = member_text(newname, &to);
  if (rc != 0) return rc;
  // Renaming onto an existing name changes nothing: neither a data set nor a cluster may bear it.
  for (int k : {0, 6}) {
    rc = exists(lib, lib->meta, base_name(to, k), false);
    if (rc != DA_RC_NOTFOUND) return rc == DA_RC_FOUND ? HSTRACE(rc) : rc;
  }
  da_fd_t *mdf = nullptr;
  rc = open_member(lib, lib->meta, base_name(from, 0), true, false, &mdf);
  if (rc < 0) return rc;
  da_dsfhead_t dir;
  da_dshdr_t hdr;
  rc = read_heads(mdf, &dir, &hdr);
  if (rc == 0 && dir.pfx.level > DA_LEVEL_MAX) rc = HSTRACE(DA_RC_BADFMT);
  if (rc != 0) {
    // Nothing was renamed: that is a failure, not a success.
    dafdclo(mdf);
    return rc;
  }
  // The metadata file takes the new name first, then every component. A rename that ends part way leaves
  // the data set under one of the two names, whole: under the old one while its metadata file has it, else
  // under the new one, whose component blocks name files under either member name (the block read takes a
  // file that was moved before its block was written under the new name).
  int failures = 0;
  const bool local = lib->hconn == nullptr;
  // Component blocks that still name files an earlier rename moved under the data set's present name are
  // written with those names first: once the metadata file has the new name, the files could be found under
  // neither name the rename knows.
  if (local) {
    (void)walk_indexes(mdf, dir, hdr, [&](int, int64_t off, const da_idxrec_t &) { (void)dafib_settle(mdf, off); });
    if (dir.slot[DA_SLOT_DPF] >= 1) (void)dafib_settle(mdf, dir.slot[DA_SLOT_DPF]);
  }
  if (local && rename_at(mdf, -1, 0, to, nullptr, 0) != 0) {
    dafdclo(mdf);
    return HSTRACE(DA_RC_RENFAIL);
  }
  rc = walk_indexes(mdf, dir, hdr, [&](int type, int64_t off, const da_idxrec_t &r) {
    if (rename_at(mdf, off, type, to, r.name, r.namelen) != 0) ++failures;
  });
  if (rc != 0) ++failures;
  if (dir.slot[DA_SLOT_DPF] >= 1 && rename_at(mdf, dir.slot[DA_SLOT_DPF], 1, to, nullptr, 0) != 0) ++failures;
  if (!local && rename_at(mdf, -1, 0, to, nullptr, 0) != 0) ++failures;
  if (lib->hconn != nullptr) {
    std::string newdir, olddir;
    hs_rc_t r2 = dagdsdnm(lib, newname, &newdir);
    if (r2 == 0 && !newdir.empty() && stat_path(lib, newdir) == DA_RC_NOTFOUND) {
      r2 = dagdsdnm(lib, oldname, &olddir);
      if (r2 == 0 && !olddir.empty() && stat_path(lib, olddir) != DA_RC_NOTFOUND) {
        r2 = darename(&g_ctx, olddir.c_str(), newdir.c_str(), lib->hconn);
        if (r2 == 0 && dir.slot[DA_SLOT_DPF] >= 1)
          r2 = dafdpath(mdf, static_cast<int>(newdir.size()), newdir.c_str(), dir.slot[DA_SLOT_DPF]);
      }
    }
    if (r2 != 0) {
      hslog("damdfren: Failed to rename the hdfs data directory for data set %.*s\n", static_cast<int>(from.size()),
            from.c_str());
      ++failures;
    }
  }
  dafdclo(mdf);
  return failures > 0 ? HSTRACE(DA_RC_RENFAIL) : 0;
}

hs_rc_t damdfren(da_lib_t *lib, const da_memname_t *oldname, const char oldtype[8], const da_memname_t *newname,
                 const char newtype[8], mdf_encparms *access) {
  if (lib == nullptr || oldtype == nullptr || newtype == nullptr) return HSTRACE(DA_RC_BADARG);
  std::string from, to;
  hs_rc_t rc = member_text(oldname, &from);
  if (rc == 0) rc = member_text(newname, &to);
  if (rc != 0) return rc;
  if (is_data(oldtype)) {
    if (!is_data(newtype)) return HSTRACE(DA_RC_BADTYPE);
    int kind = 0;
    rc = find_kind(lib, from, false, false, &kind);
    if (rc != DA_RC_FOUND) return rc;
    if (kind == 6) return dacdfren(lib, oldname, newname);
    return darendsf(lib, oldname, newname, access);
  }
  const std::string oword = type_word(oldtype), nword = type_word(newtype);
  if (dachkname(oword.data(), static_cast<int>(oword.size())) != 0 ||
      dachkname(nword.data(), static_cast<int>(nword.size())) != 0)
    return HSTRACE(DA_RC_INTERNAL);
  rc = exists(lib, util_paths(lib), base_name(to, 4, nword), false);
  if (rc != DA_RC_NOTFOUND) return rc == DA_RC_FOUND ? HSTRACE(rc) : rc;
  da_fd_t *fd = nullptr;
  rc = open_member(lib, util_paths(lib), base_name(from, 4, oword), true, false, &fd);
  if (rc < 0) return rc;
  uint8_t head[kUtilHdr];
  int32_t lvl = 0;
  rc = describe_util(fd, nullptr, nullptr, &lvl, head);
  if (rc == 0 && lvl > DA_LEVEL) rc = HSTRACE(DA_RC_BADFMT);
  if (rc == 0) {
    const std::string nb = base_name(to, 4, nword);
    rc = fd->ops.rename(fd, -1, nb.data(), static_cast<int>(nb.size()));
  }
  dafdclo(fd);
  return rc;
}

// ---- delete --------------------------------------------------------------------------------------------

hs_rc_t dadelunwritten(const da_lib_t *lib, const std::string &base) {
  const hs_rc_t rc = delete_torn(lib, base);
  return rc == 1 ? HSTRACE(DA_RC_READ) : rc;
}

hs_rc_t dadeldir(da_lib_t *lib, const da_memname_t *name, mdf_encparms *) {
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  if (rc != 0) return rc;
  da_fd_t *mdf = nullptr;
  rc = open_member(lib, lib->meta, base_name(member, 0), true, false, &mdf);
  if (rc < 0 && rc != DA_RC_NOTFOUND && delete_torn(lib, base_name(member, 0)) == 0) return 0;
  if (rc < 0) return rc;
  rc = delete_files(lib, name, member, mdf);
  dafdclo(mdf);
  return rc < 0 ? HSTRACE(DA_RC_DELFAIL) : rc;
}

hs_rc_t damdfdel(da_lib_t *lib, const da_memname_t *name, const char type[8], mdf_encparms *access) {
  if (lib == nullptr || type == nullptr) return HSTRACE(DA_RC_BADARG);
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  if (rc != 0) return rc;
  if (is_data(type)) {
    int kind = 0;
    rc = find_kind(lib, member, false, false, &kind);
    if (rc != DA_RC_FOUND) return rc;
    if (kind == 6) return dacdfdel(lib, name);
    return dadeldir(lib, name, access);
  }
  const std::string word = type_word(type);
  if (dachkname(word.data(), static_cast<int>(word.size())) != 0) return HSTRACE(DA_RC_INTERNAL);
  da_fd_t *fd = nullptr;
  rc = open_member(lib, util_paths(lib), base_name(member, 4, word), true, false, &fd);
  if (rc < 0) return rc;
  uint8_t head[kUtilHdr];
  int32_t lvl = 0;
  rc = describe_util(fd, nullptr, nullptr, &lvl, head);
  if (rc == 0 && lvl > DA_LEVEL) rc = HSTRACE(DA_RC_BADFMT);
  if (rc != 0) {
    dafdclo(fd);
    return rc;
  }
  rc = fd->ops.del(fd, -1);
  if (rc == 0 && (dale_get32(head + 8) & 0x400000)) {
    // The companion data set: "." and the member name (at most 32 characters).
    da_memname_t comp;
    std::string cn = "." + std::string(name->name, std::min<size_t>(name->len, 32));
    if (cn.size() > 32) cn.resize(32);
    comp.len = static_cast<uint16_t>(cn.size());
    std::memcpy(comp.name, cn.data(), cn.size());
    std::string cmember;
    hs_rc_t r2 = member_text(&comp, &cmember);
    da_fd_t *mdf = nullptr;
    if (r2 == 0) r2 = open_member(lib, lib->meta, base_name(cmember, 0), true, false, &mdf);
    if (r2 >= 0 && mdf != nullptr) {
      r2 = delete_files(lib, &comp, cmember, mdf);
      dafdclo(mdf);
    }
    rc = r2 < 0 ? HSTRACE(DA_RC_DELFAIL) : r2;
  }
  dafdclo(fd);
  return rc;
}

// ---- Hadoop data directory -----------------------------------------------------------------------------

hs_rc_t dagdsdnm(da_lib_t *lib, const da_memname_t *name, std::string *path) {
  if (lib == nullptr || name == nullptr || path == nullptr) {
    hslog("dagdsdnm: Invalid argument passed to dagdsdnm\n");
    return HSTRACE(DA_RC_BADARG);
  }
  path->clear();
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  const std::string base = lib->data.size() == 1 ? lib->data[0].text : lib->primary.text;
  if (rc == 0) {
    const std::string dir = member + "_vorn";
    char buf[257];
    int32_t n = dapathcat(&g_ctx, base.data(), static_cast<int32_t>(base.size()), dir.data(),
                          static_cast<int32_t>(dir.size()), static_cast<int32_t>(sizeof buf), buf, lib->hconn);
    if (n <= 0) {
      rc = HSTRACE(DA_RC_INTERNAL);
    } else {
      rc = stat_path(lib, std::string(buf, static_cast<size_t>(n)));
      if (rc == DA_RC_FOUND || rc == DA_RC_NOTFOUND || rc == 0) {
        path->assign(buf, static_cast<size_t>(n));
        return 0;
      }
    }
  }
  hslog("dagdsdnm: Unable to define a new data path value for data set %.*s.%.*s\n", 8, lib->name,
        static_cast<int>(name->len > 32 ? 32 : name->len), name->name);
  return rc;
}

hs_rc_t dagdsdir(da_lib_t *lib, const da_memname_t *name, da_path_t **out) {
  if (lib == nullptr || name == nullptr || out == nullptr) {
    hslog("dagdsdir: Invalid argument passed to dagdsdir\n");
    return HSTRACE(DA_RC_BADARG);
  }
  *out = nullptr;
  std::string path;
  hs_rc_t rc = dagdsdnm(lib, name, &path);
  if (rc == 0 && path.empty()) rc = HSTRACE(DA_RC_INTERNAL);
  if (rc == 0) {
    uint32_t mode = 0;
    rc = dapathacc(&g_ctx, path.c_str(), static_cast<int32_t>(path.size()), 1, &mode, lib->hconn);
    if (rc == DA_RC_CREATED) rc = 0;
    if (rc != 0) hslog("dagdsdir: dackdir failed for directory %.*s\n", static_cast<int>(path.size()), path.c_str());
  }
  if (rc == 0) {
    auto *p = new (std::nothrow) da_path_t;
    if (p == nullptr) return HSTRACE(DA_RC_NOMEM);
    p->text = path;
    if (p->text.empty() || p->text.back() != '/') p->text.push_back('/');
    *out = p;
    return 0;
  }
  hslog("dagdsdir: Failed to create a new data directory for data set %.*s.%.*s\n", 8, lib->name,
        static_cast<int>(name->len > 32 ? 32 : name->len), name->name);
  return rc;
}

// ---- the metadata file of a table by name (partition repair) -------------------------------------------

hs_rc_t damdfopdir(da_lib_t *lib, const da_memname_t *name, bool update, da_fd_t **mdf, da_dsfhead_t *dir,
                   da_dshdr_t *hdr) {
  *mdf = nullptr;
  std::string member;
  hs_rc_t rc = member_text(name, &member);
  if (rc != 0) return rc;
  da_fd_t *fd = nullptr;
  rc = open_member(lib, lib->meta, base_name(member, 0), update, false, &fd);
  if (rc < 0) return rc;
  rc = read_heads(fd, dir, hdr);
  if (rc == 0 && dir->pfx.level > DA_LEVEL_MAX) rc = HSTRACE(DA_RC_BADFMT);
  if (rc != 0) {
    dafdclo(fd);
    return rc;
  }
  *mdf = fd;
  return 0;
}

hs_rc_t damdfwrhdr(da_fd_t *mdf, const da_dsfhead_t &dir, const da_dshdr_t &hdr) {
  uint8_t b[DA_DSHDR_LEN];
  dshdr_encode(hdr, b);
  int64_t off = dir.slot[DA_SLOT_DSHDR];
  // Only a header of the full length is rewritten in place: a shorter one would be written past its end.
  if (off < 0 || hdr.pfx.length != DA_DSHDR_LEN) return HSTRACE(DA_RC_BADFMT);
  return damdfwr(mdf, b, DA_DSHDR_LEN, &off);
}
