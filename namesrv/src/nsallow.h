// Who may register domains: the peer of an NS_REGISTER must come from a loopback address, one of this
// host's addresses or an address or prefix listed in VORNNSALLOW; a peer on this host must also run under
// the name server's own operating-system user or one listed in VORNNSUSERS (asked of the kernel's socket
// table for the connection).
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

// 1 when `addr` (network byte order) is a loopback address or one of this host's own addresses.
bool nsislocal(in_addr_t addr);
// 1 when `addr` matches an entry of the list: comma-separated dotted addresses or a.b.c.d/n prefixes (blanks
// around entries are ignored; malformed entries match nothing).
bool nsaddrlisted(in_addr_t addr, const std::string &list);
// 1 when user `uid` is the name server's own user or is named (by name or number) in the comma-separated list.
bool nsuserlisted(uid_t uid, const std::string &list);
// The decision for an accepted socket and its peer, reading VORNNSALLOW and VORNNSUSERS.
bool nsallowreg(int sock, const sockaddr_in &peer);
