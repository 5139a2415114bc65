// File references (see sqlfile.h) over the access-method table of the calling thread.
#include "sqlfile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "hslog.h"
#include "vvgcb.h"

namespace {

// Method operation n (the table's numbering: two words an operation, the routine in the second).
template <typename F>
F amop(const xx_amop_t *ops, int n) {
  return reinterpret_cast<F>(ops[(n - 1) / 2].op);
}
using assign_fn = hs_rc_t (*)(const char *, const char *, const char *, int32_t, vx_opts_t *);
using clear_fn = hs_rc_t (*)(const char *);
using option_fn = hs_rc_t (*)(void *, void *, int32_t, void *, int32_t *, vx_opts_t **);
using optfree_fn = hs_rc_t (*)(vx_opts_t *);

xx_table_t *table() { return static_cast<xx_table_t *>(vvgvlcb(8)); }

// The reference as its method takes it: upper case, trailing blanks cut, NUL terminated; and its key.
void refname(const char *in, char key[8], char text[9]) {
  std::memset(key, ' ', 8);
  int n = 0;
  for (; n < 8 && in[n] != '\0'; ++n) key[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(in[n])));
  int len = 8;
  while (len > 0 && key[len - 1] == ' ') --len;
  std::memcpy(text, key, static_cast<size_t>(len));
  text[len] = '\0';
}

bool blank(const char *w) { return w == nullptr || w[0] == ' ' || w[0] == '\0'; }

const char *const kDevices[] = {"DUMMY   ", "GTERM   ", "PRINTER ", "MESSAGE ", "TERMINAL",
                                "TAPE    ", "DISK    ", "PLOTTER ", "        "};

bool plaindevice(const char *w) {
  for (const char *d : kDevices)
    if (std::memcmp(w, d, 8) == 0) return true;
  return false;
}

xx_amec_t *findmethod(xx_table_t *t, const char *name) {
  for (xx_link_t *l = t->methods.next; l != &t->methods; l = l->next) {
    auto *m = reinterpret_cast<xx_amec_t *>(l);
    if (std::memcmp(m->name, name, 8) == 0) return m;
  }
  return nullptr;
}

sqf_link_t *findlink(xx_table_t *t, const char *key) {
  for (xx_link_t *l = t->bindings.next; l != &t->bindings; l = l->next) {
    auto *k = reinterpret_cast<sqf_link_t *>(l);
    if (std::memcmp(k->name, key, 8) == 0) return k;
  }
  return nullptr;
}

void unlink(xx_link_t *l) {
  l->prev->next = l->next;
  l->next->prev = l->prev;
}

// A method no reference uses any more leaves the list, except the built-in one, which the table owns.
void release(xx_table_t *t, xx_amec_t *m) {
  if (m == nullptr || m == t->defmethod || m->use > 0) return;
  unlink(reinterpret_cast<xx_link_t *>(m));
  std::free(m);
}

hs_rc_t choose_locked(xx_table_t *t, char *device, char *method, xx_amec_t **entry) {
  *entry = nullptr;
  char name[8];
  // With a device alias table every word names a method (or an alias of one); without one the plain device
  // words are the built-in method's.
  const bool aliased = t->aliases != nullptr;
  if (device != nullptr && !blank(device) && (aliased || !plaindevice(device))) {
    std::memcpy(name, device, 8);
  } else {
    std::memcpy(name, t->amname, 8);
    if (std::memcmp(name, "ZORXBAM ", 8) != 0 && device != nullptr && std::memcmp(device, "        ", 8) == 0)
      std::memcpy(device, name, 8);
  }
  std::memcpy(method, name, 8);
  if (!blank(name)) {
    xx_amec_t *m = findmethod(t, name);
    char alias[8];
    if (m == nullptr && xxalias(t, name, alias) == 0) {
      std::memcpy(name, alias, 8);
      std::memcpy(method, name, 8);
      m = findmethod(t, name);
    }
    if (m != nullptr) {
      *entry = m;
      return 0;
    }
  }
  // Not found (0x8009002A): the built-in method answers for its own name.
  if (std::memcmp(name, t->amname, 8) == 0 && t->defmethod != nullptr) {
    *entry = t->defmethod;
    return 0;
  }
  // Not found (0x8009002A) and not the built-in method's name.
  return HSTRACE(SQF_RC_BADDEV);
}

// Binds the reference to the method that served it.
hs_rc_t register_locked(xx_table_t *t, const char *key, const char *text, xx_amec_t *m) {
  sqf_link_t *k = findlink(t, key);
  if (k != nullptr) {
    if (k->method != m) {
      xx_amec_t *old = k->method;
      if (old != nullptr) --old->use;
      k->method = m;
      k->ops = m->ops;
      ++m->use;
      release(t, old);
    }
    return 0;
  }
  k = static_cast<sqf_link_t *>(std::calloc(1, sizeof(sqf_link_t)));
  if (k == nullptr) {
    (void)amop<clear_fn>(m->ops, 3)(text);
    return HSTRACE(SQF_RC_NOMEM);
  }
  std::memcpy(k->tag, "AMLO", 4);
  std::memcpy(k->name, key, 8);
  k->method = m;
  k->ops = m->ops;
  ++m->use;
  k->link.next = t->bindings.next;
  k->link.prev = &t->bindings;
  t->bindings.next->prev = &k->link;
  t->bindings.next = &k->link;
  return 0;
}

}  // namespace

hs_rc_t sqlfildev(const char *, char *device, int32_t, int32_t, char *method, xx_amec_t **entry) {
  xx_table_t *t = table();
  if (t == nullptr) return HSTRACE(VX_RC_HANDLE);
  std::lock_guard<std::mutex> lk(t->lock);
  return choose_locked(t, device, method, entry);
}

hs_rc_t sqlfildflt(const char *fileref, char *method, xx_amec_t **entry) {
  return sqlfildev(fileref, nullptr, 0, 0, method, entry);
}

hs_rc_t sqlfilchk(char *name, const char *kind, int32_t length, int32_t mode) {
  // A member name is joined to a library's path: nothing in it may lead out of that directory or cut the
  // path short, whatever the file layer's own rule lets through.
  if (mode == 1) {
    const int32_t n = length < 0 ? static_cast<int32_t>(strnlen(name, 8)) : (length > 8 ? 8 : length);
    for (int32_t i = 0; i < n; ++i) {
      const unsigned char c = static_cast<unsigned char>(name[i]);
      if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || (c == '.' && i + 1 < n && name[i + 1] == '.'))
        return HSTRACE(VX_RC_MEMBER);
    }
  }
  return vxkind(name, kind, length, mode);
}

hs_rc_t sqlfilasgn(const char *fileref, const char *device, const char *path, int32_t pathlen, vx_opts_t *opts) {
  xx_table_t *t = table();
  if (t == nullptr) return HSTRACE(VX_RC_HANDLE);
  char key[8], text[9];
  refname(fileref, key, text);
  std::lock_guard<std::mutex> lk(t->lock);
  if (sqf_link_t *k = findlink(t, key); k != nullptr && (k->flags & SQF_ASSIGNED) != 0) {
    k->flags &= ~SQF_ASSIGNED;
    if (const hs_rc_t rc = amop<clear_fn>(k->ops, 3)(text); rc < 0) return rc;
  }
  char dev[8], method[8];
  if (device != nullptr) std::memcpy(dev, device, 8);
  xx_amec_t *m = nullptr;
  if (const hs_rc_t rc = choose_locked(t, device != nullptr ? dev : nullptr, method, &m); rc != 0) return rc;
  if (const hs_rc_t rc = amop<assign_fn>(m->ops, 1)(text, device != nullptr ? dev : nullptr, path, pathlen, opts);
      rc < 0)
    return rc;
  if (const hs_rc_t rc = register_locked(t, key, text, m); rc != 0) return rc;
  findlink(t, key)->flags |= SQF_ASSIGNED;
  return 0;
}

hs_rc_t sqlfilclr(const char *fileref) {
  xx_table_t *t = table();
  if (t == nullptr) return HSTRACE(VX_RC_HANDLE);
  char key[8], text[9];
  refname(fileref, key, text);
  if (text[0] == '\0') return HSTRACE(SQF_RC_BLANK);
  std::lock_guard<std::mutex> lk(t->lock);
  sqf_link_t *k = findlink(t, key);
  if (k == nullptr) {
    // No binding: the reference may still be one the file layer holds, assigned there directly. An unknown
    // one answers the layer's note; a held one is cleared through the built-in method that keeps it.
    if (const hs_rc_t rc = vxmlookup(text); rc != 0) return rc;
    return t->defmethod != nullptr ? amop<clear_fn>(t->defmethod->ops, 3)(text) : 0;
  }
  if ((k->flags & SQF_ASSIGNED) != 0) {
    k->flags &= ~SQF_ASSIGNED;
    if (const hs_rc_t rc = amop<clear_fn>(k->ops, 3)(text); rc < 0) return rc;
  }
  unlink(&k->link);
  xx_amec_t *m = k->method;
  std::free(k);
  if (m != nullptr) --m->use;
  release(t, m);
  return 0;
}

hs_rc_t sqlfilopt(const char *fileref, const char *device, int32_t kind, void *lexer, int32_t *count,
                  vx_opts_t **opts) {
  xx_table_t *t = table();
  if (t == nullptr) return HSTRACE(VX_RC_HANDLE);
  char key[8], text[9];
  refname(fileref, key, text);
  xx_amop_t *ops = nullptr;
  {
    std::lock_guard<std::mutex> lk(t->lock);
    sqf_link_t *k = findlink(t, key);
    if (k != nullptr) ops = k->ops;
    if (!blank(device) || k == nullptr) {
      char dev[8], method[8];
      if (device != nullptr) std::memcpy(dev, device, 8);
      xx_amec_t *m = nullptr;
      if (const hs_rc_t rc = choose_locked(t, device != nullptr ? dev : nullptr, method, &m); rc != 0) return rc;
      if (const hs_rc_t rc = register_locked(t, key, text, m); rc != 0) return rc;
      ops = m->ops;
    }
  }
  // The parse runs outside the table's lock: it prints its own complaints.
  const hs_rc_t rc = amop<option_fn>(ops, 61)(nullptr, nullptr, kind, lexer, count, opts);
  if (rc != 0 && kind == 4) {
    if (*opts != nullptr) {
      (void)amop<optfree_fn>(ops, 73)(*opts);
      *opts = nullptr;
    }
    *count = 0;
    std::lock_guard<std::mutex> lk(t->lock);
    if (sqf_link_t *k = findlink(t, key); k != nullptr) {
      unlink(&k->link);
      xx_amec_t *m = k->method;
      std::free(k);
      if (m != nullptr) --m->use;
      release(t, m);
    }
  }
  return rc;
}

hs_rc_t sqlfilfree(const char *fileref, vx_opts_t *opts) {
  if (opts == nullptr) return 0;
  xx_table_t *t = table();
  if (t == nullptr) return HSTRACE(VX_RC_HANDLE);
  char key[8], text[9];
  refname(fileref, key, text);
  xx_amop_t *ops = nullptr;
  {
    std::lock_guard<std::mutex> lk(t->lock);
    if (sqf_link_t *k = findlink(t, key); k != nullptr) {
      ops = k->ops;
    } else {
      if (const hs_rc_t rc = register_locked(t, key, text, t->defmethod); rc != 0) return rc;
      ops = t->defmethod->ops;
    }
  }
  return amop<optfree_fn>(ops, 73)(opts);
}

sqf_link_t *sqlfillink(const char *fileref) {
  xx_table_t *t = table();
  if (t == nullptr) return nullptr;
  char key[8], text[9];
  refname(fileref, key, text);
  std::lock_guard<std::mutex> lk(t->lock);
  return findlink(t, key);
}
