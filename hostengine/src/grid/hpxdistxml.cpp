// The distribution map of a closed distributed table: the file's name and place (`hpxdistinfo`), its text
// (`hpxdistxml`), the lower-case mapping of names and the removal of trailing blanks.
#include "hpxdistxml.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "mcnctx.h"
#include "mesgridc.h"
#include "mesgriddist.h"

namespace {

// MG_RC_OPEN stands for a refused name, a failed open or a failed rename. MG_RC_IO covers failed
// conversions, writes and closes, and a name list shorter than its counts.
constexpr hs_rc_t MG_RC_OPEN = hs_rc(0x803fc009), MG_RC_IO = hs_rc(0x80000000);
constexpr size_t kFlushAt = 8192;

void jline(mesgridecb_t *ecb, const char *format, ...) __attribute__((format(printf, 2, 3)));
void jline(mesgridecb_t *ecb, const char *format, ...) {
  if (ecb == nullptr || ecb->journal == nullptr) return;
  char b[600];
  va_list ap;
  va_start(ap, format);
  const int n = std::vsnprintf(b, sizeof b, format, ap);
  va_end(ap);
  if (n <= 0) return;
  char16_t u[600];
  // vsnprintf returns the length the full text would have had, so a line of 700 characters is cut
  // here to the 599 that fit before the terminator.
  const int m = n < static_cast<int>(sizeof b) ? n : static_cast<int>(sizeof b) - 1;
  for (int i = 0; i < m; ++i) u[i] = static_cast<unsigned char>(b[i]);
  ecb->journal->ops->write(ecb->journal, 4, u, m);
}

// UTF-16 into UTF-8, with the XML special characters as entities unless `raw`; a lone surrogate becomes
// U+FFFD.
void put8(std::string &out, const char16_t *s, int64_t n, bool raw = false) {
  for (int64_t i = 0; i < n; ++i) {
    uint32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      // A pair carries ten bits in each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. The extra step of i skips the low half.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    // File names are converted raw, since an entity would put the text "&amp;" into the name on
    // disk.
    const char *entity = raw ? nullptr : c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : c == '"' ? "&quot;" : nullptr;
    if (entity != nullptr) {
      out += entity;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
}

// A session-encoded text in UTF-16 (cap bytes): the code units, or -1.
int64_t to16(mesgridecb_t *ecb, const char *s, int64_t n, char16_t *dst, int64_t cap) {
  // An empty text needs no transcoder and counts as success, so callers can tell it from the
  // failure value -1.
  if (n <= 0) return 0;
  const int64_t w = mesgridconvert(ecb, ecb->encoding, MG_ENC_KERNEL, s, n, dst, cap);
  return w < 0 ? -1 : w / 2;
}

// The length of a UTF-16 field less its trailing blanks.
int64_t unblank(const char16_t *s, int64_t n) {
  while (n > 0 && s[n - 1] == u' ') --n;
  return n;
}

// Writes the gathered text once it reaches kFlushAt, or whatever there is when `all` is set. The
// first failure stays in f->rc and turns later calls into no-ops, so callers may go on appending
// and look at the status afterwards.
void flushsome(mesgriddistfile_t *f, bool all) {
  if (f->rc != 0 || (!all && f->text.size() < kFlushAt)) return;
  size_t done = 0;
  while (done < f->text.size()) {
    const ssize_t w = ::write(f->fd, f->text.data() + done, f->text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure too; otherwise the loop would never advance. A
    // short write is no error and continues from `done`.
    if (w <= 0) {
      f->rc = MG_RC_IO;
      return;
    }
    done += static_cast<size_t>(w);
  }
  f->text.clear();
}

// Appends indented lines to the file record's text. Only elem checks the flush threshold; what lit
// and count add waits for the next elem or for the explicit flushes in hpxdistxml.
struct writer {
  mesgriddistfile_t *f;
  void lit(int indent, const char *t) {
    f->text.append(static_cast<size_t>(indent), ' ');
    f->text += t;
  }
  void elem(int indent, const char *name, const char16_t *v, int64_t n) {
    f->text.append(static_cast<size_t>(indent), ' ');
    f->text += '<';
    f->text += name;
    f->text += '>';
    put8(f->text, v, n);
    f->text += "</";
    f->text += name;
    f->text += ">\n";
    flushsome(f, false);
  }
  void count(int indent, const char *name, int64_t v) {
    f->text.append(static_cast<size_t>(indent), ' ');
    f->text += '<';
    f->text += name;
    f->text += '>';
    f->text += std::to_string(v);  // as wide as the number
    f->text += "</";
    f->text += name;
    f->text += ">\n";
  }
};

// The name `i` of a list, when the list has it.
bool listname(const mesgridnamelist_t *l, int64_t i, const char16_t **s, int64_t *n) {
  if (l == nullptr || i < 0 || i >= l->count || l->names == nullptr || l->lengths == nullptr || l->offsets == nullptr)
    return false;
  *s = l->names + l->offsets[i];
  *n = l->lengths[i];
  return true;
}

}  // namespace

// One unit always gives one unit, so names can be lowered in place without changing length.
// Surrogates lie in none of the ranges and pass through unchanged.
char16_t hpxlower16(char16_t c) {
  if (c < 0x80) return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 32) : c;
  // These blocks keep the small letter 32 above the capital, as 0x410 to 0x430. 0xD7 is the
  // multiplication sign and 0x3A2 is unassigned, so both are left out.
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) ||
      (c >= 0x410 && c <= 0x42F) || (c >= 0xFF21 && c <= 0xFF3A))
    return static_cast<char16_t>(c + 32);
  if (c >= 0x400 && c <= 0x40F) return static_cast<char16_t>(c + 80);
  // This must come before the paired ranges below: 0x130 is even and inside 0x100 to 0x137, so it
  // would otherwise become 0x131, the dotless i.
  if (c == 0x130) return u'i';
  if (c == 0x178) return 0xFF;
  // Here capitals are even and the small letter follows, as 0x100 to 0x101; odd units are already
  // small.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177) || (c >= 0x460 && c <= 0x481) ||
      (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F) || (c >= 0x1E00 && c <= 0x1E95) ||
      (c >= 0x1EA0 && c <= 0x1EFF))
    return (c & 1) == 0 ? static_cast<char16_t>(c + 1) : c;
  // In these ranges the parity is reversed: 0x139 is a capital and becomes 0x13A.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E) || (c >= 0x4C1 && c <= 0x4CE))
    return (c & 1) == 1 ? static_cast<char16_t>(c + 1) : c;
  if (c >= 0x531 && c <= 0x556) return static_cast<char16_t>(c + 48);
  return c;
}

// Builds the text in document order and flushes as it goes, so an early return can leave part of
// the map in the descriptor. The caller must then discard the file; it also keeps ownership of the
// descriptor.
hs_rc_t hpxdistxml(mesgridtab_t *tab, mesgriddistfile_t *f, const mesgriddist_t *dist) {
  mesgridlib_t *lib = tab->lib;
  mesgridecb_t *ecb = lib->ecb;
  const mesgriddistmap_t *m = f->map;
  writer w{f};
  // 1, 2. The declaration and the member, lower-cased.
  char16_t member[40] = {};
  // The capacity is in bytes: 64 bytes are 32 code units, within the 40 of the array.
  const int64_t mu = to16(ecb, tab->name, tab->namelen > 32 ? 32 : tab->namelen, member, 64);
  if (mu < 0) {
    hstmsg(611, 514);
    return MG_RC_IO;
  }
  for (int64_t i = 0; i < mu; ++i) member[i] = hpxlower16(member[i]);
  w.lit(0, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  w.lit(0, "<DistributedTable Name=\"");
  put8(f->text, member, mu);
  f->text += "\">\n";
  // 3. The domain, trailing blanks removed.
  char16_t domain[40] = {};
  const int64_t du = to16(ecb, lib->domain, lib->domainlen > 32 ? 32 : lib->domainlen, domain, 64);
  if (du < 0) {
    hstmsg(611, 554);
    return MG_RC_IO;
  }
  w.lit(3, "<Domain Name=\"");
  put8(f->text, domain, unblank(domain, du));
  f->text += "\"/>\n";
  // 4 to 7. The library path and the table name from the grid.
  char16_t text[264];
  // Without a table name the whole DistributionMap element is left out. The buffer `text` serves
  // several conversions in turn, which works because elem copies it into the file text at once.
  if (dist->tablenamelen > 0) {
    w.lit(3, "<DistributionMap>\n");
    int64_t pu = to16(ecb, lib->path, lib->pathlen, text, 520);
    if (pu < 0) {
      hstmsg(611, 513);
      return MG_RC_IO;
    }
    w.elem(6, "Path", text, pu);
    pu = to16(ecb, dist->tablename, dist->tablenamelen > 32 ? 32 : dist->tablenamelen, text, 520);
    if (pu < 0) {
      hstmsg(611, 514);
      return MG_RC_IO;
    }
    w.elem(6, "Name", text, pu);
    w.lit(3, "</DistributionMap>\n");
  }
  // 8 to 21. The members.
  const int32_t members = m->n / 2;
  w.count(3, "GroupingClusterCount", members);
  int64_t member0 = 0, host0 = 0;
  // Hosts follow all member names in the same array, so the first host starts at the sum of the
  // member lengths. With n = 4 and lengths {3, 4, 5, 6}, members start at 0 and 3, hosts at 7 and
  // 12.
  for (int32_t i = 0; i < members; ++i) host0 += m->lengths[i];
  // Both indexes run on across members and are never reset, as the lists are flat. With cluster
  // counts {2, 1} and partition counts {3, 1, 2}, the second member's cluster has index 2 and its
  // partitions 4 and 5.
  int64_t cl = 0, pa = 0;
  for (int32_t i = 0; i < members; ++i) {
    w.lit(3, "<GroupingCluster>\n");
    w.elem(6, "Host", m->names + host0, m->lengths[members + i]);
    // A member beyond the grid's list, or one without a node, gets an empty Path element instead
    // of failing the map.
    const mesgridnode_t *node = i < dist->count ? dist->members[i].node : nullptr;
    int64_t pu = node != nullptr ? to16(ecb, node->nodepath, node->nodepathlen, text, 520) : 0;
    if (pu < 0) {
      hstmsg(611, 513);
      return MG_RC_IO;
    }
    w.elem(6, "Path", text, pu);
    w.elem(6, "Name", m->names + member0, m->lengths[i]);
    member0 += m->lengths[i];
    host0 += m->lengths[members + i];
    const int32_t nc = m->clustercounts != nullptr ? m->clustercounts[i] : 0;
    if (nc > 0) {
      w.count(6, "ClusterCount", nc);
      for (int32_t c = 0; c < nc; ++c, ++cl) {
        const char16_t *s = nullptr;
        int64_t n = 0;
        // Counts that reach past the name list end the map with an error rather than reading
        // beyond it.
        if (!listname(m->clusters, cl, &s, &n)) return MG_RC_IO;
        w.lit(6, "<Cluster>\n");
        w.elem(9, "Name", s, n);
        const int32_t np = m->partcounts != nullptr ? m->partcounts[cl] : 0;
        w.count(9, "PartitionCount", np);
        for (int32_t p = 0; p < np; ++p, ++pa) {
          if (!listname(m->parts, pa, &s, &n)) return MG_RC_IO;
          w.lit(9, "<Partition>\n");
          w.elem(12, "Name", s, n);
          w.lit(9, "</Partition>\n");
        }
        w.lit(6, "</Cluster>\n");
      }
    }
    w.lit(3, "</GroupingCluster>\n");
    flushsome(f, false);
    // Write failures inside the member surface here, so at most the rest of one member is
    // formatted in vain.
    if (f->rc != 0) return f->rc;
  }
  w.lit(0, "</DistributedTable>\n");
  flushsome(f, true);
  return f->rc;
}

// Writes the map under a temporary name in the same directory and renames it when complete, so a
// failed run leaves an earlier map in place.
hs_rc_t hpxdistinfo(mesgridtab_t *tab, const mesgriddist_t *dist, const mesgriddistmap_t *map) {
  mesgridecb_t *ecb = tab->lib->ecb;
  // The file name: the member, lower-cased, with "xml".
  char16_t member[40] = {};
  const int64_t mu = to16(ecb, tab->name, tab->namelen > 32 ? 32 : tab->namelen, member, 64);
  // An empty name fails here as well, since it would give the file name ".xml".
  if (mu <= 0) {
    hstmsg(611, 514);
    return MG_RC_IO;
  }
  for (int64_t i = 0; i < mu; ++i) member[i] = hpxlower16(member[i]);
  std::string name;
  for (int64_t i = 0; i < mu; ++i) {
    // A name that could leave the directory or hide the file is refused.
    if (member[i] == u'/' || member[i] == 0 || (i == 0 && member[i] == u'.')) {
      jline(ecb, "Unable to open file ./%.*s.xml", static_cast<int>(name.size()), name.data());
      return MG_RC_OPEN;
    }
  }
  std::u16string wide(member, static_cast<size_t>(mu));
  put8(name, wide.data(), mu, true);
  const std::string path = "./" + name + ".xml";
  // An entry of that name that is not a regular file (a link, a directory) stays as it is.
  struct stat st {};
  // lstat looks at a link itself, not its target. A name that does not exist yet passes.
  if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    jline(ecb, "Unable to open file %.*s", static_cast<int>(path.size()), path.data());
    return MG_RC_OPEN;
  }
  std::string tmp;
  int fd = -1;
  // O_EXCL makes a taken name fail with EEXIST, and the next number is tried, as
  // "./.sales.xml.4711.0" then "./.sales.xml.4711.1". Other errors would only repeat, so they end
  // the loop.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = "./." + name + ".xml." + std::to_string(getpid()) + "." + std::to_string(attempt);
    fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    jline(ecb, "Unable to open file %.*s", static_cast<int>(path.size()), path.data());
    return MG_RC_OPEN;
  }
  mesgriddistfile_t f{fd, 0, std::string(), map};
  hs_rc_t rc = hpxdistxml(tab, &f, dist);
  // The descriptor is closed whatever hpxdistxml returned. A close can report a delayed write
  // error, so it must succeed before the rename; an earlier failure keeps its own status.
  if (close(fd) != 0 && rc == 0) {
    jline(ecb, "Unable to close file %.*s", static_cast<int>(path.size()), path.data());
    rc = MG_RC_IO;
  }
  if (rc == 0 && rename(tmp.c_str(), path.c_str()) != 0) {
    jline(ecb, "Unable to open file %.*s", static_cast<int>(path.size()), path.data());
    rc = MG_RC_OPEN;
  }
  // This also removes the temporary file when only the rename failed; after success that name no
  // longer exists.
  if (rc != 0) unlink(tmp.c_str());
  return rc;
}
