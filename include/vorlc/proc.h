/* Running other programs without a shell (fork, set-up of the child, exec, wait), a plain fork
 * with the child's streams on "/dev/null", descriptor I/O retried when a signal interrupts it, and
 * pid files. */
#ifndef VORLC_PROC_H
#define VORLC_PROC_H

#include <stdio.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The set-up of a forked child. The child applies the bits in this order, which is not bit order:
 * NICE_ZERO, PATH_ONLY, CLOSE_LOCKS, NULL_STDIO, CLOSE_FDS, DETACH, SETSID, CHDIR_ROOT. */
typedef enum {
    PROC_FORK_NULL_STDIO = 0x01,  /* "/dev/null" on descriptors 0, 1 and 2 */
    PROC_FORK_CLOSE_LOCKS = 0x02, /* close the thread's lock files */
    PROC_FORK_CLOSE_FDS = 0x04,   /* close the lock files and every descriptor from 3 up but the
                                     library's own that the child goes on holding (the boot
                                     device's holder record, boot.h) */
    PROC_FORK_PATH_ONLY = 0x08,   /* keep PATH and drop the rest of the environment */
    PROC_FORK_CHDIR_ROOT = 0x10,  /* change into "/" */
    PROC_FORK_SETSID = 0x20,      /* a new session without a controlling terminal */
    PROC_FORK_DETACH = 0x40,      /* fork once more, so that the program is an orphan no one waits for */
    PROC_FORK_NICE_ZERO = 0x80,   /* scheduling priority 0 */
    PROC_EXEC_AS_OWNER = 0x100    /* VORLCProcExecl only: switch to the executable's owner before exec */
} PROC_FORK_FLAGS;

/* Forks with stdio flushed first; the child applies flags (PROC_FORK_FLAGS) and returns 0.
 * The parent gets the child's pid, or with PROC_FORK_DETACH 1 once the detached child has been
 * started and -1 when it could not be; -1 when fork failed (0x9700). */
int VORLCProcForkEx(int flags);

/* Runs the program at path (no PATH search; path is also argv[0]) with the arguments up to the
 * terminating NULL, in a child set up by flags, and waits for it. Returns its exit status 0..255
 * (255 also when it could not be executed, or the owner switch failed); with PROC_FORK_DETACH 0
 * once it has been started. -1 when the child could not be started or waited for, or was ended by
 * a signal (0x2A00). While it runs, SIGCHLD is held as for an open child stream (popen.h). */
int VORLCProcExecl(const char *szPath, int flags, ...) __attribute__((sentinel));

/* VORLCProcExecl(path, 0xBB, the arguments up to the first NULL, at most four): in "/", with PATH
 * as the only environment variable, streams on "/dev/null", in a session of its own. */
int VORLCProcExec(const char *szPath, const char *szArg1, const char *szArg2, const char *szArg3,
                  const char *szArg4);

/* Forks without flushing stdio; the child gets "/dev/null" as its standard streams and returns 0.
 * The parent gets the child's pid; -1 when fork failed (0x9700, logged). */
pid_t VORLCProcFork(void);

/* read, up to three attempts while a signal interrupts it; errno as before the call. Returns the
 * last read's result; -1 for a negative descriptor, NULL buffer or count 0 (0x0D00). */
ssize_t VORLCProcRead(int fd, void *pBuffer, size_t count);

/* write, as VORLCProcRead; a short write is returned as it is. */
ssize_t VORLCProcWrite(int fd, const void *pBuffer, size_t count);

/* fgets, as VORLCProcRead. Returns the buffer; NULL at end of file, on failure, or for a NULL
 * buffer or stream or a size below 1 (0x0D00). */
char *VORLCProcFgets(char *szBuffer, int size, FILE *fp);

/* Returns the number in the pid file at path; 0 when it holds no number (or one above the int
 * range); -1 when path is NULL or the file cannot be opened (nothing recorded). */
int VORLCProcPidFileRead(const char *szPath);

/* Returns 1 when a process with that id exists (also one of another user), else 0; 0 for ids of 0
 * and below, which address process groups. */
int VORLCProcIsAlive(pid_t pid);

#ifdef __cplusplus
}
#endif

#endif
