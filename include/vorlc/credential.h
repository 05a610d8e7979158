/* Switching a root process to another user's identity, by user name, by the owner of an
 * executable, or for a user record at hand: for good (real, effective and saved ids) or only the
 * effective ids, so that root can be taken back later.
 *
 * These routines answer 1 for success and 0 for failure. They record no error triple; every
 * failure except in SetEffectiveCredentials is written to the system log at LOG_AUTH | LOG_ERR,
 * as a line beginning with "ERROR: ". A failure part-way leaves what was already changed. */
#ifndef VORLC_CREDENTIAL_H
#define VORLC_CREDENTIAL_H

#include <pwd.h>
#include <stdbool.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* initgroups(user, gid). Returns 1; 0 when it failed (logged). */
int CredentialsInitGroups(const char *szUser, gid_t gid);

/* Sets the effective group, then user id, where they differ. Returns 1 when they are now gid and
 * uid; 0 otherwise (not logged; a group already switched stays switched). */
int SetEffectiveCredentials(uid_t uid, gid_t gid);

/* Returns 1 when an executable of this owner and group is run with only the effective ids switched
 * (its group is 1), else 0. */
int IsEffectiveOnlyOwner(uid_t uid, gid_t gid);

/* Takes the user's supplementary groups, then its group and user id: only the effective ones when
 * fEffectiveOnly, else real, effective and saved. Returns 1 switched; 0 failed (logged). */
int DoResetCredentials(struct passwd pw, bool fEffectiveOnly);

/* DoResetCredentials for the user of that name. Returns 1 switched; 0 failed (logged; also for a
 * NULL name or a name without a user). */
int DoResetCredentialsByName(const char *szName, bool fEffectiveOnly);

/* Switches to the owner of the file at szPath (the link's target when fFollowLinks, else the link
 * itself), with the owner's own primary group; effective-only when the file's group is 1, else
 * complete. Returns 1 switched; 0 failed (logged). */
int DoResetCredentialsByExecutable(const char *szPath, bool fFollowLinks);

/* The guarded forms: take effective root first (0 and logged "You shall not pass" when that
 * fails), then the matching form above with the same arguments and its result. */
int ResetCredentials(struct passwd pw, bool fEffectiveOnly);
int ResetCredentialsByName(const char *szName, bool fEffectiveOnly);
int ResetCredentialsByExecutable(const char *szPath, bool fFollowLinks);

#ifdef __cplusplus
}

#include <string>

/* The same, for a string object: its character data is passed on unchanged. */
int DoResetCredentialsByName(const std::string &strName, bool fEffectiveOnly);
int DoResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks);
int ResetCredentialsByName(const std::string &strName, bool fEffectiveOnly);
int ResetCredentialsByExecutable(const std::string &strPath, bool fFollowLinks);
#endif

#endif
