// The supervisor's stores as the DICTIONARY tables of the SQL engine read them: the user token's name and
// class, the password database's user entries in user-name order, and the records of a library's ACL store.
#pragma once

#include <cstdint>
#include <string>

// Hands the readers to the SQL engine (once, before statements run; again is harmless).
void hpsqdictinit(void);
// The directory of a library's ACL store (the library's own directory) from its path text: a local path as
// it is, or the server path of "host:port/path" when the host is this machine (a library on another machine
// has no store this process can read). Empty when there is none.
std::string hpsqacldir(const char *path, int32_t len);
