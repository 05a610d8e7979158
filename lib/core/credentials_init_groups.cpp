/*
 * Sets the process's supplementary groups from the group database for the user plus the given
 * group, returning 1 on success and 0 after logging the failure with errno's text.
 */
#include <grp.h>

#include <cerrno>

#include "internal/credential_log.h"
#include "internal/module.h"
#include "vorlc/credential.h"

VORLC_MODULE("credentials_init_groups");

int CredentialsInitGroups(const char *szUser, gid_t gid)
{
    if (initgroups(szUser, gid) != 0) {
        vorlc::ErrnoText text;
        VORLC_AUTH_LOG("ERROR: initgroups(%s, %d) [%s]", szUser, static_cast<int>(gid), text(errno));
        return 0;
    }
    return 1;
}
