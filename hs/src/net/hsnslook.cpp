// The name-server lookup codec: request and reply bodies, big-endian words and length-prefixed texts, every
// read bounded by the body.
#include "hsnslook.h"

#include <cstring>

#include "hsbodyrd.h"

namespace {

unsigned char *put(unsigned char *b, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  b[0] = static_cast<unsigned char>(u >> 24);
  b[1] = static_cast<unsigned char>(u >> 16);
  b[2] = static_cast<unsigned char>(u >> 8);
  b[3] = static_cast<unsigned char>(u);
  return b + 4;
}

unsigned char *puttext(unsigned char *b, const hs_nstext_t &t) {
  b = put(b, t.n);
  if (t.n > 0) std::memcpy(b, t.p, static_cast<size_t>(t.n));
  return b + t.n;
}

hs_nstext_t text(hs_bodyrd_t &r) {
  hs_nstext_t t;
  t.p = r.text(&t.n);
  return t;
}

}  // namespace

int64_t hsnslooksize(const hs_nslook_t &q) {
  return 24 + int64_t{q.libname.n} + q.group.n + q.user.n + q.password.n + q.local.n;
}

unsigned char *hsnslookput(unsigned char *b, const hs_nslook_t &q) {
  b = put(b, q.nonce);
  b = puttext(b, q.libname);
  b = puttext(b, q.group);
  b = puttext(b, q.user);
  b = puttext(b, q.password);
  return puttext(b, q.local);
}

bool hsnslookget(const unsigned char *b, int32_t n, hs_nslook_t *o) {
  hs_bodyrd_t r{b, n};
  o->nonce = r.i32();
  o->libname = text(r);
  o->group = text(r);
  o->user = text(r);
  o->password = text(r);
  o->local = text(r);
  return r.ok;
}

int32_t hsnsfoundsize(const hs_nsfound_t &f) {
  int32_t n = HS_NSLOOKFIXED + f.path.n + f.node.n + f.options.n + f.roptions.n;
  for (const hs_nstext_t &t : f.hadooptext) n += t.n;
  return n;
}

void hsnsfoundput(unsigned char *b, const hs_nsfound_t *f) {
  if (f == nullptr) {
    std::memset(b, 0, HS_NSLOOKFIXED);
    return;
  }
  b = puttext(b, f->path);
  b = puttext(b, f->node);
  b = put(b, f->listenport);
  b = puttext(b, f->options);
  b = puttext(b, f->roptions);
  b = put(b, f->nonce);
  std::memcpy(b, f->owner, 8);
  b += 8;
  b = put(b, 0);
  b = put(b, f->operport);
  b = put(b, 0);
  b = put(b, f->backup);
  b = put(b, f->libflags);
  b = put(b, f->hadoop);
  b = put(b, f->kerberos);
  for (const hs_nstext_t &t : f->hadooptext) b = puttext(b, t);
}

bool hsnsfoundget(const unsigned char *b, int32_t n, int32_t kind, int32_t status, int32_t total,
                  hs_nsfound_t *o) {
  *o = hs_nsfound_t{};
  if (status == 1) return true;
  hs_bodyrd_t r{b, n < 0 ? 0 : n};
  // Each step reads one field; an empty rest ends the reply there.
  auto more = [&] { return r.ok && r.left > 0; };
  if (!more()) return r.ok;
  o->path = text(r);
  if (!more()) return r.ok;
  o->node = text(r);
  if (!more()) return r.ok;
  o->listenport = r.i32();
  if (!more()) return r.ok;
  o->options = text(r);
  if (!more()) return r.ok;
  o->roptions = text(r);
  if (!more()) return r.ok;
  o->nonce = r.i32();
  if (!more()) return r.ok;
  const unsigned char *owner = r.bytes(8);
  if (owner == nullptr) return false;
  std::memcpy(o->owner, owner, 8);
  if (!more()) return r.ok;
  o->reserved1 = r.i32();
  if (!more()) return r.ok;
  o->operport = r.i32();
  if (!more()) return r.ok;
  o->reserved2 = r.i32();
  if (status < 3 || !more()) return r.ok;
  o->backup = r.i32();
  if (!more()) return r.ok;
  const int32_t flags = r.i32();
  if (total > 40) o->libflags = flags;
  if (kind == HS_NSSHORT || !more()) return r.ok;
  o->hadoop = r.i32();
  if (!more()) return r.ok;
  o->kerberos = r.i32();
  for (hs_nstext_t &t : o->hadooptext) {
    if (!more()) return r.ok;
    t = text(r);
  }
  return r.ok;
}
