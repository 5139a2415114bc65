// The index utility's frame: start-up, the control record, the domain, table and index opens, the dispatch
// of the one operation of the run over its indexes, close-down and the exit statuses.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "dacdf.h"
#include "dafidops.h"
#include "dafprim.h"
#include "dapub.h"
#include "dariom.h"
#include "hsglobal.h"
#include "hslog.h"
#include "hsmsgprt.h"
#include "ixfile.h"
#include "km.h"
#include "kxql.h"

namespace {

[[noreturn]] void fail(const char *line, hs_rc_t rc, bool report) {
  std::fputs(line, stdout);
  if (report) hsmsgprt0(rc);
  std::fflush(stdout);
  std::exit(1);
}

const char *tname(const km_ctl_t *c, int t) { return c->req[t].name; }
int tlen(const km_ctl_t *c, int t) { return c->req[t].namelen; }

// The operations of the index utility not performed by this program yet.
hs_rc_t km_notyet() { return KM_RC_NOTYET; }

// Opens the index of node u on table 0 and checks it is a hybrid index: 0, or the status of the failure
// (its message printed).
hs_rc_t prepare(km_ctl_t *c, uindex_t *u) {
  const int tl = tlen(c, 0);
  const char *tn = tname(c, 0);
  const int il = u->name.len;
  const char *in = u->name.name;
  hs_rc_t rc = ixopen(c->fid[0], &u->name, 0, 1, nullptr, &u->ix);
  if (rc != 0 && rc != 0x502 && c->op == KM_REORG && DAQUERYICB(c->fid[0], in, il, &u->icb) == 0 &&
      u->icb != nullptr && u->icb->statD < 0 && rc == u->icb->statD && (u->icb->flags & 0x200) != 0) {
    // Marked for repair by the table (it lost keys): the reorganisation builds it again from the rows.
    u->ix = nullptr;
    return 0;
  }
  if (rc == 0x502) {
    std::printf("Index %.*s.%.*s possibly damaged\n", tl, tn, il, in);
  } else if (rc != 0) {
    u->ix = nullptr;
    hsmsgprt0(rc);
    std::printf("Failed to open index: %.*s.%.*s\n", tl, tn, il, in);
    return rc;
  }
  rc = DAQUERYICB(c->fid[0], in, il, &u->icb);
  if (rc != 0 || u->icb == nullptr) {
    hsmsgprt0(rc);
    std::printf("DAQUERYICB failed for Index: %.*s.%.*s\n", tl, tn, il, in);
    return rc != 0 ? rc : KM_RC_NOTHY;
  }
  if ((u->icb->flags & 0x200) == 0) {
    std::printf("Invalid index type Index: %.*s.%.*s\n", tl, tn, il, in);
    return KM_RC_NOTHY;
  }
  return 0;
}

hs_rc_t runop(km_ctl_t *c, uindex_t *u) {
  da_fid_t *fid = c->fid[0];
  switch (c->op) {
    case KM_STATS: return km_stats(fid, u->ix, &u->name, c->dist);
    case KM_RUNSTATS:
      return km_runstats(fid, u->ix, nullptr, &u->name, c->lib.path.data(), static_cast<int32_t>(c->lib.path.size()),
                         &c->req[0], c->maxruns);
    case KM_COUNT:
    case KM_DUMP: {
      auto call = [&](const char *value) {
        const hs_rc_t rc = c->op == KM_COUNT ? km_count(fid, u->ix, value, c->first, &u->name)
                                             : km_dump(fid, u->ix, value, c->first, &u->name, c->obsno, u->icb);
        c->first = 0;
        return rc;
      };
      if (c->vlist.next == &c->vlist) return call(nullptr);
      for (vindex_t *v = c->vlist.next; v != &c->vlist; v = v->next) {
        const hs_rc_t rc = call(v->text);
        if (rc != 0) return rc;
      }
      return 0;
    }
    case KM_REORG: return km_reorg(fid, &u->ix, u->icb, c->quiet);
    default: return km_notyet();
  }
}

}  // namespace

void km_ctlinit(km_ctl_t *ctl) {
  ctl->ilist.next = ctl->ilist.prev = &ctl->ilist;
  ctl->vlist.next = ctl->vlist.prev = &ctl->vlist;
  ctl->first = 1;
  ctl->maxruns = 10;
  ctl->quiet = 1;
  for (da_openreq_t &r : ctl->req) {
    std::memcpy(r.memtype, "DATA    ", 8);
    std::memset(r.name, ' ', 32);
  }
}

int km_main(int argc, char **argv) {
  if (hsgblinitx(1) != 0) {
    std::fputs("Unable to initialize HS environment\n", stdout);
    return 1;
  }
  hsbanner("Index File Utility");
  if (std::getenv("MSGPATH") == nullptr) {
    std::fputs("\nWARNING:  MSGPATH environment variable is not set which will result\n", stdout);
    std::fputs("          in no error text for VORN error messages.  Refer to the\n", stdout);
    std::fputs("          VORN Install Documentation for information on setting MSGPATH.\n\n", stdout);
  }
  auto *ctl = new km_ctl_t;
  km_ctlinit(ctl);
  km_ctl_t *c = ctl;
  if (km_parseopts(argc, argv, c) != argc) fail("Invalid options. Processing aborted\n", 0, false);
  // The operations that change a table open it for update; the reorganisation, which creates, drops and
  // renames indexes, and the member repair, which rewrites the header, in the mode that may change them.
  const int32_t mode = c->op == KM_REORG || c->op == KM_FIXMEM ? 4 : c->op == KM_FIXDPFS ? 2 : 0;
  c->req[0].mode = c->req[1].mode = mode;

  hs_rc_t rc = dainit();
  if (rc != 0) fail("Error Initializing DA. Processing aborted\n", rc, true);
  std::memcpy(c->lib.name, "_KEYMND_", 8);
  c->lib.flags = DA_LIBF_NOACC;
  da_lib_t *lib = nullptr;
  rc = daoplib(&c->lib, &lib);
  if ((rc != 0 && rc != 0x20e) || lib == nullptr) fail("Error getting Lib. Processing aborted\n", rc, true);

  const char *path = c->lib.path.data();
  const auto pathlen = static_cast<int32_t>(c->lib.path.size());
  if (c->op == KM_JOIN && c->joinop != KM_CREJIDX) {
    // The join index files are worked on by name: no table is opened.
    if (c->joinop == KM_LSTJIDX)
      rc = km_lstjidx(path, pathlen, km_verbose);
    else if (c->joinop == KM_DELJIDX)
      rc = km_deljidx(c->req, c->join, path, pathlen);
    else
      rc = km_statjidx(c->req, c->join, path, pathlen, c->joinop == KM_DUMPJIDX);
    if (rc != 0) {
      hsmsgprt0(rc);
      fail("Error Performing Index Utility. Processing aborted\n", rc, false);
    }
    c->ntables = 0;
  }
  if (c->op == KM_FIXDPFS) {
    c->req[0].options |= lib->flags & 0x40000000u;
    rc = km_fixdpfs(lib, &c->req[0]);
    if (rc != 0) fail("Error Performing Index Utility. Processing aborted\n", rc, false);
    c->ntables = 0;
  }
  for (int t = 0; t < c->ntables; t++) {
    c->req[t].options |= lib->flags & 0x40000000u;
    rc = DAOPEN(lib, &c->req[t], nullptr, &c->fid[t]);
    if (rc < 0 || c->fid[t] == nullptr) {
      std::printf("Error: Cannot open dataset %.*s\n", tlen(c, t), tname(c, t));
      hsmsgprt0(rc);
      std::fflush(stdout);
      std::exit(1);
    }
  }
  if (c->op == KM_JOIN && c->joinop == KM_CREJIDX) {
    rc = km_crejidx(c->fid, c->req, c->join, c->joinparts, path, pathlen);
    if (rc != 0) {
      hsmsgprt0(rc);
      fail("Error Performing Index Utility. Processing aborted\n", rc, false);
    }
  }
  if (km_allidx) {
    for (const da_idxname_t &n : c->fid[0]->fcb->idxnames) {
      auto *u = new (std::nothrow) uindex_t;
      if (u == nullptr) {
        std::fprintf(stderr, "uindex_t malloc failed in NewIndexes: %s\n", std::strerror(ENOMEM));
        std::exit(1);
      }
      u->name.len = n.len;
      std::memset(u->name.name, ' ', 32);
      std::memcpy(u->name.name, n.name, n.len);
      u->prev = c->ilist.prev;
      u->next = &c->ilist;
      c->ilist.prev->next = u;
      c->ilist.prev = u;
    }
    if (c->ilist.next == &c->ilist) {
      std::printf("Error: No indexes on dataset %.*s\n", tlen(c, 0), tname(c, 0));
      std::fflush(stdout);
      std::exit(1);
    }
  }

  if (c->op == KM_FIXMEM) {
    // The member table of a dynamic cluster: its cluster marks cleared so that it may join one again.
    rc = dacfixmem(c->fid[0]);
    if (rc != 0) {
      hsmsgprt0(rc);
      fail("Error Performing Index Utility. Processing aborted\n", rc, false);
    }
  } else {
    int failures = 0;
    for (uindex_t *u = c->ilist.next; u != &c->ilist; u = u->next) {
      if (prepare(c, u) != 0) {
        failures++;
        continue;
      }
      rc = runop(c, u);
      if (rc != 0) {
        hsmsgprt0(rc);
        std::fputs("Index Utility Failure.\n", stdout);
        failures++;
      }
    }
    if (failures > 0) fail("Error Performing Index Utility. Processing aborted\n", 0, false);
  }

  // Close-down.
  bool closefail = false;
  for (uindex_t *u = c->ilist.next; u != &c->ilist;) {
    uindex_t *next = u->next;
    if (u->ix != nullptr && ixclose(u->ix) != 0) {
      std::printf("Index close failed for index: %.*s\n", u->name.len, u->name.name);
      closefail = true;
    }
    delete u;
    u = next;
  }
  c->ilist.next = c->ilist.prev = &c->ilist;
  if (closefail) fail("Error Closing Index. Processing aborted\n", -1, true);
  for (vindex_t *v = c->vlist.next; v != &c->vlist;) {
    vindex_t *next = v->next;
    delete v;
    v = next;
  }
  for (int t = 0; t < c->ntables; t++) {
    if (c->fid[t] == nullptr) continue;
    rc = DACLOSE(c->fid[t]);
    if (rc < 0) {
      hsmsgprt0(rc);
      std::fflush(stdout);
      std::exit(1);
    }
  }
  rc = dafrlib(lib);
  if (rc >= 0) rc = daterm();
  if (rc < 0) {
    hsmsgprt0(rc);
    std::fflush(stdout);
    std::exit(1);
  }
  if (c->conn != nullptr) (void)kxqlterm();
  delete ctl;
  std::fputs("Keymend completed successfully\n", stdout);
  std::fflush(stdout);
  return 0;
}
