// The member interface (see xomem.h): opening members with the view check, the two operation sets, reads,
// writes, positioning and requests, member information, sub-handles, cursors, and member deletion.
#include "xomem.h"

#include <cctype>
#include <cstring>

#include "hslog.h"
#include "xpprint.h"

namespace {

constexpr hs_rc_t XO_RC_FAILED = hs_rc(0x80010005);
// Positive, unlike the 0x8... statuses: a test for rc < 0 lets it pass, while a test for rc != 0
// treats it as an end.
constexpr hs_rc_t XO_RC_EOD = hs_rc(0x00010001);

// Callers store the pool chosen here in the record they allocate, so the later frees go back to
// that pool even if another one is current by then.
xm_pool_t *thread_pool() {
  xm_pool_t *p = xmcurpool();
  return p != nullptr ? p : XM_POOL_THREAD;
}

// Without a capability table each bit reads as clear, so callers take the path for an engine that
// lacks the ability.
unsigned char capbyte(const unsigned char *caps, int i) { return caps != nullptr ? caps[i] : 0; }

void nameblock_line(const xo_nameblk_t *nb) { xpprintf("%Y", nb); }

// Blanks and NULs count alike, so a zeroed request is given the default type in xoopen.
bool blank_type(const char *type) {
  for (int i = 0; i < 8; i++)
    if (type[i] != ' ' && type[i] != '\0') return false;
  return true;
}

// Set A: the engine's operations, called with the engine member handle.
void fill_set_a(xo_member_t *m) {
  // A slot the engine lacks may come back null, so the callers test each pointer before use. The
  // context is not set here, because the engine member handle exists only after the open.
  m->setA.read = hpde_slot<hpde_getrow_fn>(m->vector, HPDE_GETROW);
  m->setA.point = hpde_slot<hpde_getbyreq_fn>(m->vector, HPDE_GETBYREQ);
  m->setA.setreq = hpde_slot<hpde_obsio_fn>(m->vector, HPDE_OBSIO);
  m->setA.write = hpde_slot<hpde_append_fn>(m->vector, HPDE_APPEND);
  m->setA.readnext = hpde_slot<hpde_readnext_fn>(m->vector, HPDE_READNEXT);
}

// Set B: this layer's wrappers, called with the member handle.
void fill_set_b(xo_member_t *m) {
  // Captureless lambdas convert to plain function pointers. The read-next slot of set B stays null
  // from the zeroed allocation; xonext goes to set A directly.
  m->setB.read = [](void *c, void **row) { return xoread(static_cast<xo_member_t *>(c), row); };
  m->setB.point = [](void *c, hpde_req_t *r, void **row) { return xopoint(static_cast<xo_member_t *>(c), r, row); };
  m->setB.setreq = [](void *c, hpde_req_t *r) { return xosetreq(static_cast<xo_member_t *>(c), r); };
  m->setB.write = [](void *c, void **row) { return xowrite(static_cast<xo_member_t *>(c), row); };
  m->setB.context = m;
}

hs_rc_t missing_slot() { return HSTRACE(hs_rc(0x80040007)); }

// The letter rules of positioning and requests.
hs_rc_t letter_rules(xo_member_t *m, hpde_req_t *req) {
  // Works on the caller's request: '*' is rewritten to NUL in place. Letters such as '@' and '#'
  // pass because xoopen always puts 0x400 into openflags.
  unsigned char c = static_cast<unsigned char>(req->letter);
  if (!std::isalnum(c)) {
    if (c == '*') {
      req->letter = '\0';
    } else if (c != '&' && !(m->openflags & 0x400)) {
      return HSTRACE(hs_rc(0x8004002B));
    }
  }
  if (c == 'l' || c == 'p') {
    // Since xoopen adds 0x400, a request flag of 0x200 is enough here (0x200 | 0x400 = 0x600).
    // Otherwise flag 0x100 needs the engine's consent in capability byte 8.
    bool ok = (m->openflags & 0x600) == 0x600 || ((m->openflags & 0x100) && (capbyte(m->caps, 8) & 0x40));
    if (!ok) return HSTRACE(hs_rc(0x8004002B));
  }
  // xopoint tests XO_DIRECT after calling these rules, so clearing it here sends '&' through the
  // layered path that can skip rows.
  if (c == '&') m->status &= ~XO_DIRECT;
  return 0;
}

// The outcome of a read made by this layer: counted with the row on success, else the end flag and set B.
hs_rc_t read_outcome(xo_member_t *m, hs_rc_t rc, void *got, void **row) {
  // Any non-zero status, not just end of data, sets XO_EOD and drops the row. Success leaves cur
  // alone; xoread and xonext switch to set A themselves.
  if (rc == 0) {
    m->counter++;
    m->status &= ~XO_EOD;
    m->row = got;
  } else {
    m->status |= XO_EOD;
    m->row = nullptr;
    m->cur = &m->setB;
  }
  if (row != nullptr) *row = m->row;
  return rc;
}

// The head must be that of the list the record is on: a first record has no prev, so only the head
// comparison unlinks it. The owner must still be alive, since its pool takes the memory back.
void free_sub(xo_sub_t *s, xo_sub_t **head) {
  if (s->prev != nullptr) s->prev->next = s->next;
  else if (*head == s) *head = s->next;
  if (s->next != nullptr) s->next->prev = s->prev;
  xm_pool_t *pool = s->owner->pool;
  if (s->object != nullptr) xmfree(pool, s->object, static_cast<int64_t>(s->objsize));
  if (s->entries != nullptr) xmfree(pool, s->entries, static_cast<int64_t>(s->count) * 208);
  xmfree(pool, s, sizeof(xo_sub_t));
}

// The pool is copied out first because the member itself is freed last. The array sizes are
// computed from ncols, which must therefore match what was allocated.
void free_member(xo_member_t *m) {
  xm_pool_t *pool = m->pool;
  if (m->buffer != nullptr) xmfree(pool, m->buffer, static_cast<int64_t>(m->bufsize));
  if (m->rowbuf != nullptr) xmfree(pool, m->rowbuf, static_cast<int64_t>(m->rowbufsize));
  if (m->coldesc != nullptr) xmfree(pool, m->coldesc, static_cast<int64_t>(m->ncols) * 48);
  if (m->colptr != nullptr) xmfree(pool, m->colptr, static_cast<int64_t>(m->ncols) * 8);
  xmfree(pool, m, sizeof(xo_member_t));
}

// Does a member of this name block exist in the engine (0), with the engine's status otherwise.
hs_rc_t exists(xh_libent_t *e, xo_nameblk_t *nb) {
  // Writes the library handle into the caller's name block before asking, as the engine expects it
  // there.
  auto exis = hpde_slot<hpde_memexist_fn>(e->vector, HPDE_MEMEXIST);
  if (exis == nullptr) return missing_slot();
  std::memcpy(nb->libhandle, e->libref + 8, 8);
  return exis(e->anchor, nb, 0, e->libref + 8);
}

// The view rules of a view's 120-byte header for an open with these flags: 0 allowed, else the refusal.
hs_rc_t view_rule(uint32_t of, uint64_t hf) {
  // A header word of 0 allows every open. Otherwise 0x2 needs header bit 0x2, 0x1 needs 0x1 unless
  // 0x1000 is also given, and 0x8 or 0x4000 needs 0x4.
  if (hf == 0) return 0;
  bool refused = ((of & 0x2) && !(hf & 0x2)) || ((of & 0x1) && !(of & 0x1000) && !(hf & 0x1)) ||
                 ((of & 0x4008) && !(hf & 0x4));
  if (!refused) return 0;
  // The order picks the status. Flags 0x2 on a header of 0x1 give 0x8004003E; 0x8 on 0x1 gives
  // 0x8004003F; 0x8 on 0x2 gives 0x80040008; 0x1 on 0x4 falls through to 0x80040028.
  if ((of & 0x2) && !(hf & 0x2) && (hf & 0x1)) return hs_rc(0x8004003E);
  if ((of & 0x4008) && (hf & 0x1)) return hs_rc(0x8004003F);
  if ((of & 0x4008) && !(hf & 0x4)) return hs_rc(0x80040008);
  return hs_rc(0x80040028);
}

}  // namespace

hs_rc_t xoopen(xo_member_t **out, xo_openreq_t *req) {
  *out = nullptr;
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->nb.libref, 8);
  // The pin taken here is held for as long as the member is open and released by xoclose. Each
  // failure exit below has to release it itself.
  if (xhlpin(&info) != 0) return HSTRACE(XO_RC_FAILED);
  xh_libent_t *e = info.entry;
  std::memcpy(req->nb.libref, info.libref, 8);
  if (blank_type(req->nb.type)) std::memcpy(req->nb.type, "DATA    ", 8);

  // A view: its header says which opens it allows and which engine serves it.
  hpde_vector_t *vector = e->vector;
  void *anchor = e->anchor;
  xc_cursor_t *view = nullptr;
  hs_rc_t rc = 0;
  // The probe uses a copy, so the request keeps its own type unless a view of that name is found.
  xo_nameblk_t vnb = req->nb;
  std::memcpy(vnb.type, "VIEW    ", 8);
  if (xdxst(&vnb) == 0) {
    // Refused only when all three bits 0x4000, 0x8 and 0x2 are set together.
    if ((req->flags & 0x400A) == 0x400A) {
      xpmsg(4, 120, req, &vnb);
      xhlunpin(e);
      return HSTRACE(XO_RC_FAILED);
    }
    std::memcpy(req->nb.type, "VIEW    ", 8);
    xc_openreq_t creq{};
    creq.nb = req->nb;
    // 0x401 has neither bit of 0xA, so xcopen2 skips its check for a data member of the same name.
    creq.flags = 0x401;
    unsigned char header[120] = {};
    int32_t len = sizeof header;
    if ((rc = xcopen2(&view, &creq)) == 0 && (rc = xcread(view, header, &len)) == 0) {
      // The first 8 bytes of the header name the engine and the next 8 hold the opens it allows.
      // The buffer starts zeroed, so a short read leaves a zero word.
      uint64_t hf;
      std::memcpy(&hf, header + 8, 8);
      rc = view_rule(req->flags, hf);
      if (rc != 0) {
        if (rc == hs_rc(0x8004003E)) {
          xo_nameblk_t data = req->nb;
          std::memcpy(data.type, "DATA    ", 8);
          xpprintf("%Y %Y", &data, &req->nb);
        } else {
          nameblock_line(&req->nb);
        }
        xcclose(view, 0);
        xhlunpin(e);
        return HSTRACE(rc);
      }
      char engine[8];
      std::memcpy(engine, header, 8);
      // A view that carries the first name is served by the engine loaded under the second.
      if (std::memcmp(engine, "ZORDSV  ", 8) == 0) std::memcpy(engine, "VORNDSV ", 8);
      xh_engent_t *ent = nullptr;
      if ((rc = xhloadeng(engine, &ent)) == 0) {
        // From here the member's calls go to the view's engine, while the library entry and its
        // handle stay those of the pinned library.
        vector = ent->vector;
        anchor = ent->anchor;
      }
    }
    if (rc != 0) {
      xprcmsg(rc);
      // The cursor holds a library pin of its own, taken in xcopen2, so closing it and releasing
      // this function's pin are both needed.
      if (view != nullptr) xcclose(view, 0);
      xhlunpin(e);
      return rc;
    }
    req->viewcursor = view;
  }

  if (req->text8[0] == '\0') std::memset(req->text8, ' ', sizeof req->text8);
  if (req->text2[0] == '\0') std::memset(req->text2, ' ', sizeof req->text2);
  if (req->label[0] == '\0') std::memset(req->label, ' ', sizeof req->label);

  xm_pool_t *pool = thread_pool();
  auto *m = static_cast<xo_member_t *>(xmalloc(pool, sizeof(xo_member_t), XM_ZERO));
  if (m == nullptr) {
    rc = HSTRACE(HS_RC_WNOMEM);
    xprcmsg(rc);
    if (view != nullptr) xcclose(view, 0);
    xhlunpin(e);
    return rc;
  }
  m->pool = pool;
  m->vector = vector;
  m->anchor = anchor;
  m->lib = e;
  m->nb = req->nb;
  // Has to run before the engine's open: filling the set afterwards would overwrite the routines
  // that the open stores there.
  fill_set_a(m);
  req->opset = &m->setA;
  req->saved = info.saved;
  std::memcpy(req->nb.libhandle, e->libref + 8, 8);
  // The engine's routines of this member land in its set A: the engine writes its read routine into slot 0
  // and its reposition routine into slot 2 at the open, and switches the read routine later (index reads).
  req->hostslots = reinterpret_cast<void **>(&m->setA);

  auto open = hpde_slot<hpde_open_fn>(vector, HPDE_OPEN);
  rc = open != nullptr ? open(anchor, &m->memh, req, e->libref + 8) : missing_slot();
  // Only negative statuses fail the open; a positive one is a warning and is reset to 0 below. On
  // failure no engine close is made, as there is no open engine member.
  if (rc < 0) {
    if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x4000A) nameblock_line(&req->nb);
    xprcmsg(rc);
    free_member(m);
    if (view != nullptr) xcclose(view, 0);
    xhlunpin(e);
    return rc;
  }
  rc = 0;
  std::memcpy(m->tag, "OFID", 4);
  // Copied after the open so that it holds what the engine wrote back, as well as the view cursor
  // that xoclose needs.
  m->reqcopy = *req;
  m->req = &m->reqcopy;
  m->setA.context = m->memh;
  fill_set_b(m);
  m->cur = &m->setB;

  auto meminfo = hpde_slot<hpde_meminfo_fn>(vector, HPDE_MEMINFO);
  // Column descriptions are fetched for flags 0x1, 0x8 or 0x4000; a plain output open (0x2) goes
  // without them.
  if (req->flags & 0x4009) {
    auto ncols = hpde_slot<hpde_ncols_fn>(vector, HPDE_NCOLS);
    auto colinfo = hpde_slot<hpde_colinfo_fn>(vector, HPDE_COLINFO);
    int32_t n = 0;
    rc = ncols != nullptr && colinfo != nullptr ? ncols(m->memh, &n) : missing_slot();
    if (rc == 0 && n > 0) {
      m->coldesc = xmalloc(pool, static_cast<size_t>(n) * 48, XM_ZERO);
      m->colptr = static_cast<void **>(xmalloc(pool, static_cast<size_t>(n) * 8, XM_ZERO));
      // Set before the allocations are checked, because free_member sizes both arrays from it if
      // one of them failed.
      m->ncols = n;
      rc = m->coldesc == nullptr || m->colptr == nullptr ? HSTRACE(HS_RC_WNOMEM) : colinfo(m->memh, m->coldesc, m->colptr);
    }
  }
  // Request flags and status flags share bits: an open with 0x9 starts with status 0x409, which
  // has XO_DIRECT (0x8) set, and flag 0x80 arrives as XO_POINTOK.
  m->status = req->flags | 0x400;
  m->openflags = req->flags | 0x400;
  m->start = 1;
  m->caps = static_cast<const unsigned char *>(e->caps);
  // xoinfo later answers several codes from this block, so those values are as of the open.
  if (rc == 0) rc = meminfo != nullptr ? meminfo(m->memh, 1, m->attr) : missing_slot();
  if (rc == 0) {
    int64_t reclen;
    std::memcpy(&reclen, m->attr + XO_ATTR_RECLEN, 8);
    m->reclen = static_cast<int32_t>(reclen);
    // The row buffer also holds a request built from a key.
    m->rowbufsize = reclen > static_cast<int64_t>(sizeof(hpde_req_t)) ? static_cast<size_t>(reclen) : sizeof(hpde_req_t);
    m->rowbuf = static_cast<char *>(xmalloc(pool, m->rowbufsize, XM_ZERO));
    if (m->rowbuf == nullptr) rc = HSTRACE(HS_RC_WNOMEM);
  }
  if (rc != 0) {
    xprcmsg(rc);
    auto close = hpde_slot<hpde_close_fn>(vector, HPDE_CLOSE);
    // The engine was given the address of set A inside the member, so it is closed before that
    // memory is freed.
    if (close != nullptr) close(m->memh, 0);
    free_member(m);
    if (view != nullptr) xcclose(view, 0);
    xhlunpin(e);
    return rc;
  }
  {
    // Linked only once fully built, so whoever walks the list under the lock finds no half-made
    // member.
    hslock(&e->gcb->lock);
    m->next = e->members;
    e->members = m;
    hsunlock(&e->gcb->lock);
  }
  *out = m;
  return 0;
}

// The member is gone on return whatever the status says: the engine's close status is passed on,
// but nothing is kept for a retry. Plans and sub-handles go first, while the member and its pool
// can still be used.
hs_rc_t xoclose(xo_member_t *m, int32_t mode) {
  if (m == nullptr) return HSTRACE(hs_rc(0x8004000C));
  if (m->planfree != nullptr) m->planfree(m);
  while (m->subs1 != nullptr) xvputt(m->subs1);
  while (m->subs2 != nullptr) xosubfree(m->subs2);
  auto meminfo = hpde_slot<hpde_meminfo_fn>(m->vector, HPDE_MEMINFO);
  if (meminfo != nullptr) {
    int64_t v = 0;
    meminfo(m->memh, 2, &v);  // flushes rows the engine still holds
    int32_t v4 = 0;
    meminfo(m->memh, 4, &v4);
  }
  auto close = hpde_slot<hpde_close_fn>(m->vector, HPDE_CLOSE);
  hs_rc_t rc = close != nullptr ? close(m->memh, mode) : missing_slot();
  xh_libent_t *e = m->lib;
  hslock(&e->gcb->lock);
  for (xo_member_t **p = &e->members; *p != nullptr; p = &(*p)->next) {
    if (*p == m) {
      *p = m->next;
      break;
    }
  }
  hsunlock(&e->gcb->lock);
  // Taken out before free_member, which frees the request copy that holds it.
  xc_cursor_t *view = m->reqcopy.viewcursor;
  free_member(m);
  if (view != nullptr) xcclose(view, 0);
  // Last, because the list lock and the unlinking above still use the library entry.
  xhlunpin(e);
  return rc;
}

// The caller's buffer has no length argument, so it must fit the code: 4 or 8 bytes for most codes
// answered here, 256 for code 12.
hs_rc_t xoinfo(xo_member_t *m, int32_t code, void *value) {
  auto meminfo = hpde_slot<hpde_meminfo_fn>(m->vector, HPDE_MEMINFO);
  switch (code) {
    case 3:
    case 41:
      if (meminfo != nullptr) meminfo(m->memh, 2, value);
      return 0;
    case 4:
      if (meminfo != nullptr) meminfo(m->memh, 4, value);
      return 0;
    case 5: {
      int64_t zero = 0;
      std::memcpy(value, &zero, 8);
      return 0;
    }
    case 11: std::memcpy(value, m->attr + XO_ATTR_NROWS, 8); return 0;
    case 12: {
      int16_t n;
      std::memcpy(&n, m->attr + XO_ATTR_LABEL, 2);
      // The length is held to 0..254: a stored 300 copies 254 characters, and the 2 length bytes
      // make 256 in all.
      if (n < 0) n = 0;
      if (n > 254) n = 254;
      std::memcpy(value, &n, 2);
      std::memcpy(static_cast<char *>(value) + 2, m->attr + XO_ATTR_LABEL + 2, static_cast<size_t>(n));
      return 0;
    }
    case 15: std::memcpy(value, m->attr + XO_ATTR_NCOLS, 4); return 0;
    // Hands out the row's address, not its bytes; code 25 does the same for the row buffer.
    case 18: std::memcpy(value, &m->row, sizeof(void *)); return 0;
    // Goes the other way: the value is read from the caller and kept in the member.
    case 20: std::memcpy(&m->uservalue, value, 4); return 0;
    case 25: std::memcpy(value, &m->rowbuf, sizeof(void *)); return 0;
    case 28: {
      int32_t one = 1;
      std::memcpy(value, &one, 4);
      return 0;
    }
    case 35:
    case 37: {
      int32_t zero = 0;
      std::memcpy(value, &zero, 4);
      return 0;
    }
    case 42: {
      int64_t one = 1;
      std::memcpy(value, &one, 8);
      return 0;
    }
    case 46: std::memcpy(value, m->attr + XO_ATTR_TYPE, 8); return 0;
    default: return meminfo != nullptr ? meminfo(m->memh, code, value) : missing_slot();
  }
}

hs_rc_t xoforce(xo_member_t *m, int32_t code) {
  auto force = hpde_slot<hpde_force_fn>(m->vector, HPDE_FORCE);
  return force != nullptr ? force(m->memh, code) : missing_slot();
}

// Records an outcome the caller already has, without reading. The member's row is left as it was,
// *row is set to null, and the result is 0 even for a failing status.
hs_rc_t xoseteof(xo_member_t *m, hs_rc_t status, void *, void **row) {
  if (status != 0) {
    m->status |= XO_EOD;
    m->cur = &m->setB;
  } else {
    m->status &= ~XO_EOD;
    m->counter++;
  }
  if (row != nullptr) *row = nullptr;
  return 0;
}

hs_rc_t xoread(xo_member_t *m, void **row) {
  if (row != nullptr) *row = nullptr;
  if (m == nullptr) return HSTRACE(hs_rc(0x8004000C));
  if (m->flags2 & XO_ALLEOD) return XO_RC_EOD;
  void *got = nullptr;
  hs_rc_t rc;
  // A request kept by xosetreq goes out now as a '#' positioning that also delivers the row. It is
  // dropped whatever the outcome, so it is sent once.
  if (m->pending != nullptr) {
    m->pending->letter = '#';
    rc = m->setA.point != nullptr ? m->setA.point(m->memh, m->pending, &got) : missing_slot();
    m->pending = nullptr;
  } else {
    rc = m->setA.read != nullptr ? m->setA.read(m->memh, &got) : missing_slot();
  }
  rc = read_outcome(m, rc, got, row);
  // Reads through set A no longer pass read_outcome, so this layer does not update counter, row or
  // the end flag for them.
  if (rc == 0) m->cur = &m->setA;  // following reads go straight to the engine
  return rc;
}

hs_rc_t xonext(xo_member_t *m, void **row, void *) {
  if (row != nullptr) *row = nullptr;
  if (m == nullptr) return HSTRACE(hs_rc(0x8004000C));
  if (m->flags2 & XO_ALLEOD) return XO_RC_EOD;
  void *got = nullptr;
  int64_t rownum = 0;  // the row number the engine hands back (not kept here)
  // An engine without the operation yields an error status that read_outcome treats like an end:
  // the flag is set and cur returns to set B.
  hs_rc_t rc = m->setA.readnext != nullptr ? m->setA.readnext(m->memh, &got, &rownum) : missing_slot();
  rc = read_outcome(m, rc, got, row);
  if (rc == 0) m->cur = &m->setA;
  return rc;
}

hs_rc_t xowrite(xo_member_t *m, void **row) {
  if (m == nullptr) return 0;
  if (row != nullptr && *row != nullptr) m->row = *row;
  hs_rc_t rc;
  if (m->openflags & 0x2) {
    // The flag is set before the call, so the load is tried once. It gets the address of the row
    // pointer, which lets the engine supply a row buffer of its own.
    if (!(m->status & XO_OUTSTARTED)) {
      m->status |= XO_OUTSTARTED;
      auto load = hpde_slot<hpde_load_fn>(m->vector, HPDE_LOAD);
      rc = load != nullptr ? load(m->memh, &m->row) : missing_slot();
      if (rc < 0) {
        m->uservalue = rc;
        return rc;
      }
    }
    if (m->row == nullptr) return HSTRACE(hs_rc(0x8004002E));
    rc = m->setA.write != nullptr ? m->setA.write(m->memh, &m->row) : missing_slot();
    m->counter = 1;
    if (rc != 0) m->row = nullptr;
    // Later writes then reach the engine directly, unless requests are being deferred.
    if (m->deferred == 0) m->cur = &m->setA;
    if (row != nullptr) *row = m->row;
    return rc;
  }
  if (m->openflags & 0x1) return HSTRACE(hs_rc(0x80040028));
  m->status &= ~(XO_EOD | XO_FLAG40);
  m->counter++;
  m->reqkind = 'n';
  auto write = hpde_slot<hpde_write_fn>(m->vector, HPDE_WRITE);
  // A missing slot gets the status an engine gives for an unsupported write, so both end in the
  // message below: 0x8001000B masked with 0xFFFFFF is 0x1000B.
  rc = write != nullptr ? write(m->memh, m->row) : hs_rc(0x8001000B);
  // With the end flag set, a following '&' request is refused in xopoint until a read or
  // positioning succeeds.
  if (rc < 0 || (capbyte(m->caps, 2) & 0x10)) m->status |= XO_EOD;
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x1000B) {
    char engine[9];
    // The engine name is 8 characters without a terminator, hence the ninth byte.
    std::memcpy(engine, m->lib->engine, 8);
    engine[8] = '\0';
    xpmsgid(1, 45);
    xpprintf(" %-8b", engine);
    return HSTRACE(hs_rc(0x80040007));
  }
  return rc;
}

hs_rc_t xopoint(xo_member_t *m, hpde_req_t *req, void **row) {
  if (m == nullptr || (m->flags2 & XO_ALLEOD)) return XO_RC_EOD;
  hs_rc_t rc = letter_rules(m, req);
  if (rc != 0) return rc;
  auto getbyreq = m->setA.point;
  if (getbyreq == nullptr) return missing_slot();
  void *got = nullptr;
  // Same bookkeeping as read_outcome, except that cur is left alone after a failure.
  if (m->status & XO_DIRECT) {
    rc = getbyreq(m->memh, req, &got);
    if (rc == 0) {
      m->status &= ~XO_EOD;
      m->counter++;
      m->row = got;
    } else {
      m->row = nullptr;
      m->status |= XO_EOD;
    }
    if (row != nullptr) *row = m->row;
    return rc;
  }
  if (m->openflags & 0x2) return HSTRACE(hs_rc(0x80040028));
  if (!(m->status & XO_POINTOK)) return HSTRACE(hs_rc(0x8004000D));
  m->status &= ~XO_FLAG40;
  m->reqkind = 'n';
  if (req->letter == '@') {
    hpde_req_t *use = req;
    // With capability bit 0x20 the engine takes the '@' request as it is. Otherwise an equivalent
    // one is built in the row buffer, which xoopen makes large enough for it.
    if (capbyte(m->caps, 8) & 0x20) {
      if ((m->openflags & 0x1) && m->start == 1) m->cur = &m->setA;
    } else {
      use = reinterpret_cast<hpde_req_t *>(m->rowbuf);
      hpdekeyreq(m->memh, req->value, use);
    }
    rc = getbyreq(m->memh, use, &got);
    return read_outcome(m, rc, got, row);
  }
  if (req->letter == '&') {
    // '&' is relative to the current row, so it needs one: a row must have been counted and the
    // end not reached.
    if ((m->status & XO_EOD) || m->counter == 0) return HSTRACE(hs_rc(0x8004002C));
    if ((capbyte(m->caps, 8) & 0x80) && !(m->openflags & 0x20) && m->start == 1) {
      rc = getbyreq(m->memh, req, &got);
      return read_outcome(m, rc, got, row);
    }
    // Done by hand when the engine cannot skip: one 'n' request, then req->value more reads. With
    // value 2 that is three rows, the last one delivered. If a later read ends the data, the
    // return is still 0; skipstatus holds the end and *row is null.
    hpde_req_t next{};
    next.letter = 'n';
    rc = read_outcome(m, getbyreq(m->memh, &next, &got), got, row);
    m->skipstatus = rc;
    for (int64_t i = 0; rc == 0 && m->skipstatus == 0 && i < req->value; i++) {
      xo_opset_t *set = m->cur;
      void *r = nullptr;
      hs_rc_t s = set->read(set->context, &r);
      m->skipstatus = s;
      // Through set B, xoread has done this bookkeeping and already switched cur to set A for the
      // next pass.
      if (set == &m->setA) {
        // Straight from the engine: the handle records the outcome itself.
        if (s == 0) {
          m->row = r;
        } else {
          m->status |= XO_EOD;
          m->row = nullptr;
          m->cur = &m->setB;
        }
      }
    }
    if (row != nullptr) *row = m->row;
    return rc;
  }
  rc = getbyreq(m->memh, req, &got);
  return read_outcome(m, rc, got, row);
}

hs_rc_t xosetreq(xo_member_t *m, hpde_req_t *req) {
  if (m == nullptr) return HSTRACE(hs_rc(0x8004000C));
  hs_rc_t rc = letter_rules(m, req);
  if (rc != 0) return rc;
  m->status &= ~XO_FLAG40;
  char c = req->letter;
  m->reqkind = (c == 'l' || c == 'p') ? 'p' : (c == 'c' || c == 'd' || c == 'n') ? 'n' : 0;
  // May live on the stack because it is either used within this call or copied into the row buffer
  // below.
  hpde_req_t keyed;
  if (c == '@' && !(capbyte(m->caps, 8) & 0x20)) {
    hpdekeyreq(m->memh, req->value, &keyed);
    req = &keyed;
  }
  // The next read must come through xoread, which sends the pending request, so cur goes back to
  // set B.
  if (m->deferred != 0) {
    std::memcpy(m->rowbuf, req, sizeof *req);
    m->pending = reinterpret_cast<hpde_req_t *>(m->rowbuf);
    m->cur = &m->setB;
    return 0;
  }
  if (c != 'd') return m->setA.setreq != nullptr ? m->setA.setreq(m->memh, req) : missing_slot();
  // With start at 1, a counter of 0 means no row was delivered since the last rewind, and the
  // engine is not asked again; a counter of 5 causes a rewind.
  if ((m->status & XO_POINTOK) && m->counter != m->start - 1) {
    rc = xcrewind(m);
    m->counter = m->start - 1;
    if (rc != 0) {
      // Starts at -1 so that an unanswered row count is not taken for an empty member; only a real
      // 0 changes the status.
      int64_t rows = -1;
      auto meminfo = hpde_slot<hpde_meminfo_fn>(m->vector, HPDE_MEMINFO);
      if (meminfo != nullptr) meminfo(m->memh, 2, &rows);
      if (rows == 0) rc = HSTRACE(hs_rc(0x8004002D));
    }
  }
  m->cur = &m->setB;
  return rc;
}

hs_rc_t xcrewind(xo_member_t *m) {
  hpde_req_t req{};
  req.letter = 'd';
  // The 8 characters fill the request's 8-byte value, which carries text here rather than a
  // number.
  std::memcpy(&req.value, "ALL     ", 8);
  hs_rc_t rc = m->setA.setreq != nullptr ? m->setA.setreq(m->memh, &req) : missing_slot();
  // Reset even when the engine refuses. The operation set is left to the caller: xosetreq selects
  // set B itself.
  m->counter = 0;
  return rc;
}

// For records on list 2 only; those on list 1 go to xvputt. With the wrong one, the head of the
// record's own list could keep pointing at freed memory.
hs_rc_t xosubfree(xo_sub_t *s) {
  if (s == nullptr) return 0;
  free_sub(s, &s->owner->subs2);
  return 0;
}

hs_rc_t xvputt(xo_sub_t *s) {
  if (s == nullptr) return 0;
  free_sub(s, &s->owner->subs1);
  return 0;
}

hs_rc_t xddel(xo_nameblk_t *nb, int32_t mode) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, nb->libref, 8);
  hs_rc_t rc = xhlpin(&info);
  if (rc != 0) return rc;
  xh_libent_t *e = info.entry;
  std::memcpy(nb->libref, info.libref, 8);
  rc = exists(e, nb);
  // The mask drops the top byte, so 0x80040011 matches as 0x40011. Only this status stops here;
  // after any other answer the deletion is still tried.
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40011) {
    nameblock_line(nb);
    xhlunpin(e);
    return rc;
  }
  auto del = hpde_slot<hpde_memdel_fn>(e->vector, HPDE_MEMDEL);
  rc = del != nullptr ? del(e->anchor, nb, mode) : missing_slot();
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40013) nameblock_line(nb);
  xhlunpin(e);
  return rc;
}

// 0 means the member exists. The caller's name block comes back with the resolved libref and the
// library handle filled in.
hs_rc_t xdxst(xo_nameblk_t *nb) {
  xh_libinfo_t info{};
  std::memcpy(info.libref, nb->libref, 8);
  hs_rc_t rc = xhlpin(&info);
  if (rc != 0) return rc;
  std::memcpy(nb->libref, info.libref, 8);
  rc = exists(info.entry, nb);
  if ((static_cast<uint32_t>(rc) & 0xFFFFFF) == 0x40013) nameblock_line(nb);
  xhlunpin(info.entry);
  return rc;
}

hs_rc_t xcopen2(xc_cursor_t **out, xc_openreq_t *req) {
  *out = nullptr;
  xh_libinfo_t info{};
  std::memcpy(info.libref, req->nb.libref, 8);
  hs_rc_t rc = xhlpin(&info);
  if (rc != 0) return rc;
  xh_libent_t *e = info.entry;
  // Opening a view with flag 0x2 or 0x8 is refused while a data member of the same name exists.
  if (std::memcmp(req->nb.type, "VIEW    ", 8) == 0 && (req->flags & 0xA)) {
    xo_nameblk_t data = req->nb;
    std::memcpy(data.type, "DATA    ", 8);
    if (exists(e, &data) == 0) {
      xpmsg(4, 120, req, &req->nb);
      xhlunpin(e);
      return HSTRACE(XO_RC_FAILED);
    }
  }
  std::memcpy(req->nb.libhandle, e->libref + 8, 8);
  auto ufopen = hpde_slot<hpde_ufopen_fn>(e->vector, HPDE_UFOPEN);
  void *h = nullptr;
  rc = ufopen != nullptr ? ufopen(e->anchor, &h, req) : missing_slot();
  // Stricter than xoopen: a positive status fails the open too.
  if (rc != 0) {
    xhlunpin(e);
    return rc;
  }
  xm_pool_t *pool = thread_pool();
  auto *c = static_cast<xc_cursor_t *>(xmalloc(pool, sizeof(xc_cursor_t), XM_ZERO));
  if (c == nullptr) {
    // The engine's cursor is already open at this point and would be left open without this call.
    auto ufclose = hpde_slot<hpde_ufclose_fn>(e->vector, HPDE_UFCLOSE);
    if (ufclose != nullptr) ufclose(h, 0);
    xhlunpin(e);
    return HSTRACE(HS_RC_WNOMEM);
  }
  std::memcpy(c->tag, "CFID", 4);
  c->lib = e;
  c->handle = h;
  c->copy = *req;
  c->req = &c->copy;
  c->vector = e->vector;
  c->caps = static_cast<const unsigned char *>(e->caps);
  c->flags = req->flags | 0x400;
  c->pool = pool;
  hslock(&e->gcb->lock);
  c->next = e->cursors;
  e->cursors = c;
  hsunlock(&e->gcb->lock);
  *out = c;
  return 0;
}

// The length goes both ways: the buffer's size on entry, the engine's byte count on return, stored
// whatever the status.
hs_rc_t xcread(xc_cursor_t *c, void *buffer, int32_t *length) {
  auto ufread = hpde_slot<hpde_ufread_fn>(c->vector, HPDE_UFREAD);
  if (ufread == nullptr) return missing_slot();
  // The engine counts bytes in 64 bits.
  int64_t n = *length;
  hs_rc_t rc = ufread(c->handle, buffer, &n);
  *length = static_cast<int32_t>(n);
  return rc;
}

hs_rc_t xcclose(xc_cursor_t *c, int32_t mode) {
  if (c == nullptr) return 0;
  auto ufclose = hpde_slot<hpde_ufclose_fn>(c->vector, HPDE_UFCLOSE);
  // An engine without a close operation counts as closed; the cursor is unlinked and freed in
  // either case.
  hs_rc_t rc = ufclose != nullptr ? ufclose(c->handle, mode) : 0;
  xh_libent_t *e = c->lib;
  hslock(&e->gcb->lock);
  for (xc_cursor_t **p = &e->cursors; *p != nullptr; p = &(*p)->next) {
    if (*p == c) {
      *p = c->next;
      break;
    }
  }
  hsunlock(&e->gcb->lock);
  xmfree(c->pool, c, sizeof(xc_cursor_t));
  // Releases the pin from xcopen2, after the last use of the library entry.
  xhlunpin(e);
  return rc;
}
