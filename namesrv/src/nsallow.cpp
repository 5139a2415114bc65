// The registration check: the peer's address against loopback, this host's interfaces and VORNNSALLOW,
// and a local peer's operating-system user against the name server's own and VORNNSUSERS.
#include "nsallow.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "hssockown.h"

namespace {

// Splits peers into two paths: one on this host is judged by its user alone, any other by its
// address alone. nsallowreg picks the path through nsislocal, then passes that path's environment
// variable to nsuserlisted or nsaddrlisted. Both walk their list with anyitem, and an unset
// variable reads as an empty list that admits nobody further.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

template <typename F>
bool anyitem(const std::string &list, F match) {
  size_t at = 0;
  // An empty list still gets one pass; the last item sets at to size + 1, which ends the loop.
  while (at <= list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    const std::string item = trim(list.substr(at, comma - at));
    if (!item.empty() && match(item)) return true;
    at = comma + 1;
  }
  return false;
}

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

bool nsislocal(in_addr_t addr) {
  if ((ntohl(addr) >> 24) == 127) return true;
  ifaddrs *all = nullptr;
  if (getifaddrs(&all) != 0) return false;
  bool found = false;
  for (ifaddrs *i = all; i != nullptr && !found; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    found = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr == addr;
  }
  freeifaddrs(all);
  return found;
}

bool nsaddrlisted(in_addr_t addr, const std::string &list) {
  const uint32_t a = ntohl(addr);
  return anyitem(list, [&](const std::string &item) {
    std::string host = item;
    int bits = 32;
    if (size_t slash = item.find('/'); slash != std::string::npos) {
      host = item.substr(0, slash);
      const std::string n = item.substr(slash + 1);
      // At most two digits, so atoi cannot overflow and signs are refused.
      if (n.empty() || n.size() > 2 || n.find_first_not_of("0123456789") != std::string::npos) return false;
      bits = std::atoi(n.c_str());
      if (bits > 32) return false;
    }
    in_addr net{};
    if (inet_pton(AF_INET, host.c_str(), &net) != 1) return false;
    // Shifting 32 bits by 32 is undefined, so /0 gets mask 0 and matches every address; /24 gives
    // 0xFFFFFF00.
    const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (a & mask) == (ntohl(net.s_addr) & mask);
  });
}

bool nsuserlisted(uid_t uid, const std::string &list) {
  if (uid == geteuid()) return true;
  std::string name;
  passwd pw{}, *found = nullptr;
  char b[1024];
  if (getpwuid_r(uid, &pw, b, sizeof b, &found) == 0 && found != nullptr) name = found->pw_name;
  const std::string number = std::to_string(uid);
  // Numbers compare as text, so "0100" does not match uid 100; a uid without a name can match only
  // by number.
  return anyitem(list, [&](const std::string &item) { return item == number || (!name.empty() && item == name); });
}

bool nsallowreg(int sock, const sockaddr_in &peer) {
  const in_addr_t addr = peer.sin_addr.s_addr;
  if (nsislocal(addr)) {
    uid_t uid = 0;
    // A peer whose user cannot be determined is refused, whatever VORNNSALLOW holds.
    return hssockpeeruid(sock, &uid) == 0 && nsuserlisted(uid, env("VORNNSUSERS"));
  }
  return nsaddrlisted(addr, env("VORNNSALLOW"));
}
