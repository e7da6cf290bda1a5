// Helpers shared across the library, and the library-wide last-error text.
#ifndef KORVEL_PRIVATE_HPP
#define KORVEL_PRIVATE_HPP

#include <string>

// The error text for failures where no player exists to hold it.
void kvl_setGlobalError(const char *text);
const char *kvl_globalError();

#endif
