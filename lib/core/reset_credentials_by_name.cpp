#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("reset_credentials_by_name");

// Only a process that is root, or that switched away from root for its effective ids only, may
// switch: it takes effective root back first.
int ResetCredentialsByName(const char *szName, bool fEffectiveOnly)
{
    if (!SetEffectiveCredentials(0, 0)) {
        VORLC_AUTH_LOG("ERROR: You shall not pass by ResetCredentialsByName!");
        return 0;
    }
    return DoResetCredentialsByName(szName, fEffectiveOnly);
}

int ResetCredentialsByName(const std::string &strName, bool fEffectiveOnly)
{
    return ResetCredentialsByName(strName.c_str(), fEffectiveOnly);
}
