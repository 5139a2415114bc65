// The supervisor's stores as the DICTIONARY tables of the SQL engine read them: the user token's name and
// class, and the password database's user entries in user-name order.
#pragma once

// Hands the readers to the SQL engine (once, before statements run; again is harmless).
void hpsqdictinit(void);
