/* Child-process streams: the library's popen runs a program without a shell, with its arguments as
 * a list, and connects one end of a pipe to the chosen standard streams of the child. Every open
 * stream is kept in a process-wide list, so that each new child closes its siblings' streams and
 * VORLCProcPclose knows which child to wait for.
 *
 * The mode string holds exactly one of "r" (read what the child writes on its standard output) and
 * "w" (write to its standard input), and any of: "e" the caller's end keeps close-on-exec (else
 * programs started later inherit it); "p" the child takes the identity of the executable's owner
 * before exec; "B" read mode: standard error into the pipe too; "E" read mode: only standard error
 * into the pipe, standard output to "/dev/null" (the later of B and E counts). The child's other
 * standard streams go to "/dev/null". */
#ifndef VORLC_POPEN_H
#define VORLC_POPEN_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One open child stream in the process-wide list, newest first. */
typedef struct POPEN_ENTRY {
    FILE *fp;                 /* the caller's stream */
    pid_t pid;                /* the child */
    struct POPEN_ENTRY *pNext;
} POPEN_ENTRY;

/* Starts the program at szPath (no PATH search) with argv (argv[0] first, NULL-terminated) and
 * returns the caller's stream; close it with VORLCProcPclose only. NULL on failure: 0x0D00 bad
 * argument or mode, 0x8100 pipe, 0x0200 memory, 0x9700 fork, 0x0900 stream. A program that cannot
 * be run shows as end of file and an exit status of 127.
 * SIGCHLD: while any stream is open or VORLCProcExecl runs, in any thread, an ignored SIGCHLD is
 * set to default and SA_NOCLDWAIT cleared, so that each child stays waitable and its caller gets
 * its real status. When the last of them ends, the caller's action is put back, unless the caller
 * installed another action meanwhile, which then stays; the caller's own children that ended
 * meanwhile are then reaped, as the system would have reaped them. A caller that itself makes the
 * system reap children while a stream is open loses that child's status (-1 at its close). */
FILE *VORLCProcPopenArgv(const char *szPath, const char *szMode, char *const argv[]);

/* VORLCProcPopenArgv with the arguments after szMode up to the terminating NULL (argv[0] is
 * szPath). NULL on failure, as VORLCProcPopenArgv. */
FILE *VORLCProcPopen(const char *szPath, const char *szMode, ...) __attribute__((sentinel));

/* Closes a stream of VORLCProcPopen or VORLCProcPopenArgv and waits for its child. Returns the
 * child's raw wait status (0 for an exit with 0); -1 for NULL (0x0D00), for a stream not in the
 * list (0xE300, the stream left open), or when the child could not be waited for (0xE300). */
int VORLCProcPclose(FILE *fp);

/* Takes the spin lock of the stream list. */
void VORLCProcPopenLock(void);

/* Releases the spin lock of the stream list; also the fork-child handler of every fork. */
void VORLCProcPopenUnlock(void);

/* Registers VORLCProcPopenUnlock as fork-child handler; runs once at load time by itself. */
void VORLCProcPopenInit(void);

#ifdef __cplusplus
}
#endif

#endif
