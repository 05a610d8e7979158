/* The per-thread table of the library's lock files under "/run/zovisdk/lock/": which ones the
 * thread has open, and two counters for each. The operations that open and take the locks keep the
 * counters; this table is only created and cleared here: before a child program is started, in
 * every child of fork, and at thread exit. */
#ifndef VORLC_LOCK_TABLE_H
#define VORLC_LOCK_TABLE_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Directory of the lock files. */
#define VORLC_LOCK_DIR "/run/zovisdk/lock/"

/* Rows of a table: 28 lock files and the terminator (empty path, bit 0). */
#define FILE_LOCK_TABLE_ROWS 29

/* One lock file of a thread. */
typedef struct {
    FILE *fp;          /* the lock file while the thread has it open, else NULL */
    const char *szPath; /* full path of the lock file */
    uint32_t bit;      /* the lock's identifier, one bit */
    int nFirstCount;   /* cleared by VORLCFileLockTableCloseAll and in a forked child */
    int nSecondCount;  /* cleared in a forked child only */
} FILE_LOCK_ENTRY;

/* A thread's table: the lock rows in the library's fixed order (not bit order), then the
 * terminator. */
typedef struct {
    FILE_LOCK_ENTRY rgEntry[FILE_LOCK_TABLE_ROWS];
} FILE_LOCK_TABLE;

/* Load-time constructor: creates the thread key and registers the fork-child handler; a failure is
 * logged and the program goes on. */
void VORLCFileLockTableInit(void);

/* Returns the calling thread's table, created on first use; NULL on failure (0x0200 out of memory,
 * 0x2A00 when the thread key is unavailable or storing the table failed otherwise). */
FILE_LOCK_TABLE *VORLCFileLockTableGet(void);

/* Closes every open lock file of the calling thread and clears each row's first counter. Returns 0;
 * -1 when the table is unavailable or a close failed (the stream is forgotten all the same). */
int VORLCFileLockTableCloseAll(void);

/* Fork-child handler: closes the forking thread's lock files and clears both counters of every row;
 * creates no table. */
void VORLCFileLockTableAtFork(void);

/* Thread-key destructor: closes the table's open lock files and frees it; NULL does nothing. */
void VORLCFileLockTableFree(void *pTable);

#ifdef __cplusplus
}
#endif

#endif
