#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("is_effective_only_owner");

// Executables of group 1 run with the owner's effective ids only, so that they can take root back.
int IsEffectiveOnlyOwner(uid_t /*uid*/, gid_t gid)
{
    return gid == 1 ? 1 : 0;
}
