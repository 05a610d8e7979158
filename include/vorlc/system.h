/* The listing of a patch directory for the system-migration copy. */
#ifndef VORLC_SYSTEM_H
#define VORLC_SYSTEM_H

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one name slot of VORLCSystemPatchFileGet's result array. */
#define PATCH_FILE_SLOT 64

/* Stores the names of dir's regular files, except the five the update handles itself, in the
 * 64-byte slots of rgszPathInfo (bytes long). Returns 0 with *count names; -1 bad argument; -5 the
 * directory cannot be opened; -7 the slots ran out or a name is 64 characters or more (*count
 * names stored). */
int VORLCSystemPatchFileGet(const char *dir, char *rgszPathInfo, int bytes, int *count);

#ifdef __cplusplus
}
#endif

#endif
