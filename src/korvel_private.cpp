#include "korvel_private.hpp"

// Shared by all players without synchronisation, as documented.
static std::string g_globalError;

void kvl_setGlobalError(const char *text)
{
    g_globalError = text ? text : "";
}

const char *kvl_globalError()
{
    return g_globalError.c_str();
}
