// Entry points of the index kinds that are not built yet. Every kind is built now; a kind added later stands
// here first, answering 0x80000520 (unsupported) so that the front end refuses such indexes cleanly.
#include "ixfile.h"
