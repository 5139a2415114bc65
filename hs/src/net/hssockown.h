// The owner of a TCP connection's other end on this host: the kernel's socket table (sock_diag over netlink)
// names the account that owns the socket at the far end of an accepted connection, when that socket lives
// on this host. Servers use it to confirm which local account a connecting client runs under.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

// Finds the IPv4 TCP socket whose local address is `peer` and whose remote address is `local` (the two ends
// of one connection as the accepting side sees them) and gives its owner's uid. 0 when found; ENOENT when no
// socket of this host that a process holds has those ends (the peer is remote, or closed its end); another
// errno when the table cannot be read.
int hssockowner(const sockaddr_in *peer, const sockaddr_in *local, uid_t *uid);
// The same for an accepted socket: its own two ends are read with getpeername and getsockname.
int hssockpeeruid(int sock, uid_t *uid);
