// The libname refresh: the parse pass over the libname file with the Hadoop defaults from the server
// options, the NS_LIBREFRESH series to the name server (newest first, then the terminator) and the
// GS_REFRESH/GS_ADDLIB series to the grid server, reconnected once when its socket fails.
#include "hpslibreg.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dafile.h"
#include "hpsgcb.h"
#include "hpsgrid.h"
#include "hpsticket.h"
#include "hsmem.h"
#include "hsopt.h"
#include "hssock.h"

int hpsrecvrepl(int sock, void *buffer) {
  char *p = static_cast<char *>(buffer);
  int left = 20;
  while (left > 0) {
    ssize_t r = recv(sock, p, static_cast<size_t>(left), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    p += r;
    left -= static_cast<int>(r);
  }
  return left;
}

int hpslibmarkdel(const char *path, int32_t length) {
  static const char marker[] = ".vornlib11";
  char full[257];
  int32_t n = dapathcat(nullptr, path, length, marker, static_cast<int32_t>(sizeof marker - 1), sizeof full, full,
                        nullptr);
  if (n <= 0) return 0;
  if (dastatf(nullptr, full, n, nullptr, nullptr) != DA_RC_FOUND) return 0;
  return static_cast<int>(dadelf(nullptr, full, nullptr));
}

void hpslibfreelist(hps_libname_t *list) {
  while (list != nullptr) {
    hps_libname_t *next = list->next;
    hpslibclear(list);
    hsfree(list);
    list = next;
  }
}

namespace {

// A character option's value when it has a non-empty one.
bool optstr(const hps_gcb_t *gcb, const char *name, std::string *out) {
  char value[1100];
  int32_t len = 0;
  if (gcb->low == nullptr || hsoptget(gcb->low, name, value, &len) != 0 || len <= 0) return false;
  if (len > static_cast<int32_t>(sizeof value)) len = sizeof value;
  out->assign(value, static_cast<size_t>(len));
  while (!out->empty() && (out->back() == ' ' || out->back() == '\0')) out->pop_back();
  return !out->empty();
}

bool copytext(const std::string &value, char **out, int32_t *outlen) {
  char *t = static_cast<char *>(hsmalloc(value.size() + 1));
  if (t == nullptr) return false;
  std::memcpy(t, value.c_str(), value.size() + 1);
  *out = t;
  *outlen = static_cast<int32_t>(value.size());
  return true;
}

void put32(uint8_t *&p, int32_t v) {
  hpsput32(p, v);
  p += 4;
}
void puttext(uint8_t *&p, const char *t, int32_t n) {
  if (t == nullptr) n = 0;
  put32(p, n);
  if (n > 0) std::memcpy(p, t, static_cast<size_t>(n));
  p += n;
}

// The request buffer, grown on demand.
struct OutBuf {
  uint8_t *data = nullptr;
  size_t size = 0;
  ~OutBuf() {
    if (data != nullptr) hsfree(data);
  }
  bool need(size_t n) {
    if (n <= size) return true;
    auto *b = static_cast<uint8_t *>(hsrealloc(data, n));
    if (b == nullptr) return false;
    data = b;
    size = n;
    return true;
  }
};

int stop(hpsmsgbuf_t *buffer) {
  hpsmsg(buffer, 0, "\n");
  return -1;
}

bool sendheader(int sock, int32_t type, int32_t total) {
  uint8_t h[12];
  hpsput32(h, type);
  hpsput32(h + 4, total);
  std::memcpy(h + 8, "METH", 4);
  return snetsendall(sock, h, 12) == 0;
}

int32_t attributes(const hps_libname_t *r) {
  int32_t a = 0x2;
  if (r->aclinherit) a |= 0x1;
  if (r->locking) a |= 0x20;
  else if (r->dynlock) a |= 0x40;
  if (r->is_public) a |= 0x80;
  if (r->grid) a |= 0x100;
  return a;
}

// Sends GS_REFRESH with its count: 0, else the failing part (1 header, 2 count).
int gsrefresh(int sock, int32_t count) {
  if (!sendheader(sock, HPS_GS_REFRESH, 16)) return 1;
  uint8_t c[4];
  hpsput32(c, count);
  return snetsendall(sock, c, 4) == 0 ? 0 : 2;
}

}  // namespace

int Refresh_Libnames(hps_gcb_t *gcb, FILE *file, hpsmsgbuf_t *buffer) {
  hpsmsg(buffer, 1, "Libnames Parmfile being refreshed to NameServer on node %s\n",
         gcb->nsnode != nullptr ? gcb->nsnode : "");
  hps_libline = 1;
  OutBuf out;
  if (!out.need(200)) {
    hpsnomem(buffer, "Refresh_Libnames.outbuf", __LINE__);
    return stop(buffer);
  }
  int32_t allow = 0, alen = 0;
  if (gcb->low == nullptr || hsoptget(gcb->low, "ALLOWHADOOP", &allow, &alen) != 0) {
    hpsmsg(buffer, 0, "Error getting value of ALLOWHADOOP option\n");
    return stop(buffer);
  }

  // The parse pass: a fault leaves the previous list in place.
  hps_libname_t *list = nullptr;
  int32_t gridcount = 0;
  for (;;) {
    auto *rec = static_cast<hps_libname_t *>(hscalloc(1, sizeof(hps_libname_t)));
    if (rec == nullptr) {
      hpsnomem(buffer, "Refresh_Libnames.opt", __LINE__);
      hpslibfreelist(list);
      return stop(buffer);
    }
    int rc = Parse_Libname(file, rec, list, buffer, allow != 0, gcb);
    if (rc != 0) {
      hpslibclear(rec);
      hsfree(rec);
      if (rc == -1) break;
      hpslibfreelist(list);
      return stop(buffer);
    }
    rec->next = list;
    list = rec;
    if (rec->hadoop) {
      struct Def {
        const char *option, *tag;
        char **text;
        int32_t *len;
        bool kerberos;
      } defs[] = {
          {"HADOOPCFG", "OPTIONS.HADOOPCFG", &rec->hadoopcfg, &rec->hadoopcfg_len, false},
          {"HADOOPJAR", "OPTIONS.HADOOPJAR", &rec->hadoopjar, &rec->hadoopjar_len, false},
          {"HADOOPUSER", "OPTIONS.HADOOPUSER", &rec->hadoopuser, &rec->hadoopuser_len, true},
          {"HADOOPREALM", "OPTIONS.HADOOPREALM", &rec->hadooprealm, &rec->hadooprealm_len, true},
          {"HADOOPKEYTAB", "OPTIONS.HADOOPKEYTAB", &rec->hadoopkeytab, &rec->hadoopkeytab_len, true},
      };
      for (Def &d : defs) {
        if (*d.text != nullptr || (d.kerberos && rec->kerberos == 0)) continue;
        std::string v;
        if (!optstr(gcb, d.option, &v)) continue;
        if (!copytext(v, d.text, d.len)) {
          hpsnomem(buffer, d.tag, __LINE__);
          hpslibfreelist(list);
          return stop(buffer);
        }
        if (d.kerberos) rec->kerberos = 1;
      }
      if (rec->kerberos == -1) rec->kerberos = 0;
      if (rec->hadoopcfg == nullptr || rec->hadoopjar == nullptr) {
        hpsmsg(buffer, 0, "Error Lib %s: Hadoop domain must have HADOOPCFG and HADOOPJAR info\n", rec->libname);
        hpslibfreelist(list);
        return stop(buffer);
      }
    }
    if (rec->grid && rec->gridtarget != nullptr && !rec->gridtarget->not_this_host) ++gridcount;
  }

  // The new list replaces the previous one.
  hpslibfreelist(static_cast<hps_libname_t *>(gcb->libnames));
  gcb->libnames = list;
  // Kerberos tickets for the Hadoop libnames (a ticket that cannot be had does not stop the refresh).
  hpsaddtickets(gcb);

  std::string aclbase;
  bool havebase = false;
  for (hps_libname_t *r = list; r != nullptr; r = r->next) {
    if (r->not_this_host) continue;
    std::string aclpath;
    if (r->hadoop) {
      if (!havebase) {
        if (!optstr(gcb, "HADOOPACLPATH", &aclbase)) aclbase = gcb->acldir != nullptr ? gcb->acldir : "";
        if (aclbase.size() + 13 > 256) {
          hpsmsg(buffer, 1, "Error: hadoopaclpath too long (%s)\n", aclbase.c_str());
          return stop(buffer);
        }
        aclbase += "/HADOOPACLS/";
        havebase = true;
      }
      aclpath = aclbase + r->libname;
      if (aclpath.size() + 1 > 256) {
        hpsmsg(buffer, 1, "Error: hadoopaclpath (%s) too long for domain %s\n", aclbase.c_str(), r->libname);
        return stop(buffer);
      }
      uint32_t mode = 0;
      hs_rc_t rc = dapathacc(nullptr, aclpath.c_str(), static_cast<int32_t>(aclpath.size()), 1, &mode, nullptr);
      if (rc != 0 && rc != hs_rc(0x20000204)) {
        hpsmsg(buffer, 1, "Error cannot create hadoopaclpath %s\n", aclpath.c_str());
        return stop(buffer);
      }
    }
    const int32_t libl = static_cast<int32_t>(std::strlen(r->libname));
    const int32_t grpl = static_cast<int32_t>(std::strlen(r->group));
    const int32_t n = 72 + libl + r->pathname_len + grpl + r->options_len + r->roptions_len + r->hadoopcfg_len +
                      r->hadoopjar_len + r->hadoopuser_len + r->hadooprealm_len + r->hadoopkeytab_len +
                      static_cast<int32_t>(aclpath.size());
    if (!sendheader(gcb->ns_sock, HPS_NS_LIBREFRESH, 12 + n)) {
      hpsmsg(buffer, 1, "Error.0 cannot communicate with Name Server\n");
      return stop(buffer);
    }
    if (!out.need(static_cast<size_t>((n + 5) / 3) * 4)) {
      hpsnomem(buffer, "Refresh_Libnames.outbuf", __LINE__);
      return stop(buffer);
    }
    uint8_t *p = out.data;
    put32(p, gcb->nonce);
    puttext(p, r->libname, libl);
    puttext(p, r->pathname, r->pathname_len);
    puttext(p, r->group, grpl);
    puttext(p, r->options, r->options_len);
    puttext(p, r->roptions, r->roptions_len);
    std::memcpy(p, r->owner, 8);
    p += 8;
    put32(p, r->backup ? 1 : 0);
    put32(p, attributes(r));
    put32(p, r->hadoop ? 1 : 0);
    put32(p, r->kerberos == 1 ? 1 : 0);
    puttext(p, r->hadoopcfg, r->hadoopcfg_len);
    puttext(p, r->hadoopjar, r->hadoopjar_len);
    puttext(p, r->hadoopuser, r->hadoopuser_len);
    puttext(p, r->hadooprealm, r->hadooprealm_len);
    puttext(p, r->hadoopkeytab, r->hadoopkeytab_len);
    puttext(p, aclpath.c_str(), static_cast<int32_t>(aclpath.size()));
    uint8_t reply[20];
    if (hpssndenc(gcb->ns_sock, out.data, n) != 0 || hpsrecvrepl(gcb->ns_sock, reply) != 0) {
      hpsmsg(buffer, 1, "Error.1 cannot communicate with Name Server\n");
      return stop(buffer);
    }
    if (hpsget32(reply + 12) == 1) {
      hpsmsg(buffer, 1, "Error.2 adding Libname %s to NSRV\n", r->libname);
      return stop(buffer);
    }
    if (!r->hadoop) {
      hpsmsg(buffer, 0, "Libname %s added to Name Server\n", r->libname);
    } else {
      hpsmsg(buffer, 0, r->kerberos == 1 ? "Libname %s added to Name Server (HADOOP=yes, KERBEROS)\n"
                                         : "Libname %s added to Name Server (HADOOP=yes)\n",
             r->libname);
      const char *names[] = {"HADOOPCFG", "HADOOPJAR", "HADOOPUSER", "HADOOPREALM", "HADOOPKEYTAB"};
      const char *values[] = {r->hadoopcfg, r->hadoopjar, r->hadoopuser, r->hadooprealm, r->hadoopkeytab};
      for (int i = 0; i < 5; ++i)
        if (values[i] != nullptr) hpsmsg(buffer, 0, "   %s=%s\n", names[i], values[i]);
      hpsmsg(buffer, 0, "   HADOOPACLPATH=%s\n", aclpath.c_str());
    }
    if (hpslibmarkdel(r->pathname, r->pathname_len) != 0)
      hpsmsg(buffer, 0, "Warning: Unable to delete .vornlib11 file in %s\n", r->pathname);
  }

  // The terminator: 72 zero bytes but the negated nonce; the name server does not answer it.
  if (!sendheader(gcb->ns_sock, HPS_NS_LIBREFRESH, 12 + 72) || !out.need(((72 + 5) / 3) * 4)) {
    hpsmsg(buffer, 1, "Error.4 cannot communicate with Name Server\n");
    return stop(buffer);
  }
  std::memset(out.data, 0, 72);
  hpsput32(out.data, -gcb->nonce);
  if (hpssndenc(gcb->ns_sock, out.data, 72) != 0) {
    hpsmsg(buffer, 1, "Error.4 cannot communicate with Name Server\n");
    return stop(buffer);
  }

  hpsmsg(buffer, 0, "\n");
  if (gcb->grid_sock < 0) return 0;
  hpsmsg(buffer, 1, "Libnames Parmfile being refreshed to GridServer on node %s\n",
         gcb->gridnode != nullptr ? gcb->gridnode : "");
  int part = gsrefresh(gcb->grid_sock, gridcount);
  if (part != 0) {
    hpsmsg(buffer, 0, "Grid Server Socket Failure, attempting reconnect\n");
    close(gcb->grid_sock);
    gcb->grid_sock = -1;
    if (hpsgrid(gcb) != 0) {
      hpsmsg(buffer, 1, part == 1 ? "ERROR.1: cannot communicate with Grid Server\n"
                                  : "ERROR.3: cannot communicate with Grid Server\n");
      return stop(buffer);
    }
    hpsmsg(buffer, 0, "Grid Server Reconnect Succeeded\n");
    part = gsrefresh(gcb->grid_sock, gridcount);
    if (part != 0) {
      hpsmsg(buffer, 1, part == 1 ? "ERROR.0: cannot communcite with Grid Server\n"
                                  : "ERROR.2: cannot communcite with Grid Server\n");
      return stop(buffer);
    }
  }
  if (gridcount == 0) {
    hpsmsg(buffer, 0, "NO grid=yes Libnames defined\n\n");
    return 0;
  }
  for (hps_libname_t *r = list; r != nullptr; r = r->next) {
    if (!r->grid || r->gridtarget == nullptr || r->gridtarget->not_this_host) continue;
    const hps_libname_t *t = r->gridtarget;
    const int32_t libl = static_cast<int32_t>(std::strlen(r->libname));
    const int32_t tl = static_cast<int32_t>(std::strlen(t->libname));
    const int32_t n = 20 + libl + tl + t->pathname_len + t->options_len + t->roptions_len;
    if (!sendheader(gcb->grid_sock, HPS_GS_ADDLIB, 12 + n)) {
      hpsmsg(buffer, 1, "ERROR.4: cannot communicate with Grid Server\n");
      return stop(buffer);
    }
    if (!out.need(static_cast<size_t>(n))) {
      hpsnomem(buffer, "Refresh_Libnames.outbuf", __LINE__);
      return stop(buffer);
    }
    uint8_t *p = out.data;
    puttext(p, r->libname, libl);
    puttext(p, t->libname, tl);
    puttext(p, t->pathname, t->pathname_len);
    puttext(p, t->options, t->options_len);
    puttext(p, t->roptions, t->roptions_len);
    uint8_t reply[20];
    if (snetsendall(gcb->grid_sock, out.data, n) != 0 || hpsrecvrepl(gcb->grid_sock, reply) != 0) {
      hpsmsg(buffer, 1, "ERROR.5: cannot communicate with Grid Server\n");
      return stop(buffer);
    }
    if (hpsget32(reply + 12) == 1) {
      hpsmsg(buffer, 1, "ERROR: Cannot add Libname %.*s to Grid Server\n", libl, r->libname);
      return stop(buffer);
    }
    hpsmsg(buffer, 0, "Libname %.*s added to Grid Server\n", libl, r->libname);
  }
  hpsmsg(buffer, 0, "\n");
  return 0;
}
