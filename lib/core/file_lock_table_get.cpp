#include <pthread.h>

#include <cerrno>
#include <cstdlib>

#include "internal/init_priority.h"
#include "internal/module.h"
#include "vorlc/lock_table.h"

VORLC_MODULE("file_lock_table_get");

namespace {

struct LockFile {
    const char *szPath;
    uint32_t bit;
};

// The library's lock files in table order; bits 0x1 to 0x8 belong to none of them.
constexpr LockFile kLockFiles[FILE_LOCK_TABLE_ROWS - 1] = {
    {VORLC_LOCK_DIR "lock_zoviinfo", 0x800},
    {VORLC_LOCK_DIR "lock_pw", 0x10},
    {VORLC_LOCK_DIR "lock_gr", 0x20},
    {VORLC_LOCK_DIR "lock_rc", 0x80},
    {VORLC_LOCK_DIR "lock_host", 0x100},
    {VORLC_LOCK_DIR "lock_smb", 0x40},
    {VORLC_LOCK_DIR "lock_exports", 0x200},
    {VORLC_LOCK_DIR "lock_nw", 0x400},
    {VORLC_LOCK_DIR "lock_apple", 0x1000},
    {VORLC_LOCK_DIR "lock_snmp", 0x2000},
    {VORLC_LOCK_DIR "lock_win", 0x4000},
    {VORLC_LOCK_DIR "lock_tapebkp", 0x8000},
    {VORLC_LOCK_DIR "lock_connect", 0x10000},
    {VORLC_LOCK_DIR "lock_usbidmap", 0x20000},
    {VORLC_LOCK_DIR "lock_duseruid", 0x40000},
    {VORLC_LOCK_DIR "lock_dusergid", 0x80000},
    {VORLC_LOCK_DIR "lock_fstab", 0x100000},
    {VORLC_LOCK_DIR "lock_hotswap", 0x200000},
    {VORLC_LOCK_DIR "lock_space", 0x400000},
    {VORLC_LOCK_DIR "lock_ttys1", 0x800000},
    {VORLC_LOCK_DIR "lock_srvmgr", 0x1000000},
    {VORLC_LOCK_DIR "lock_zovimount", 0x2000000},
    {VORLC_LOCK_DIR "lock_lunbkptask", 0x4000000},
    {VORLC_LOCK_DIR "lock_lunbkp_env", 0x8000000},
    {VORLC_LOCK_DIR "lock_pkg", 0x10000000},
    {VORLC_LOCK_DIR "lock_ftp_currlog", 0x20000000},
    {VORLC_LOCK_DIR "lock_sshd_refernce", 0x40000000},
    {VORLC_LOCK_DIR "lock_sftp_currlog", 0x80000000},
};

pthread_key_t gLockTableKey;
// Set once the key exists: a key that was never created must not be used, as its variable may
// equal a key of someone else.
bool gfLockTableKeyValid = false;

} // namespace

void VORLCFileLockTableInit(void)
{
    int err = pthread_key_create(&gLockTableKey, VORLCFileLockTableFree);
    if (err != 0) {
        errno = err;
        VORLC_LOG(LOG_ERR, "Failed to create key (%m)");
    } else {
        gfLockTableKeyValid = true;
    }
    err = pthread_atfork(nullptr, nullptr, VORLCFileLockTableAtFork);
    if (err != 0) {
        errno = err;
        VORLC_LOG(LOG_ERR, "Failed to register fork handler (%m)");
    }
}

// Runs before main, after the popen list's handler has been registered, so that a forked child
// first releases the popen lock and then closes the lock files. The priority sits on a function of
// its own: on a function declared before (in the public header) the compiler drops it silently.
__attribute__((constructor(VORLC_INIT_PRIORITY_LOCK_TABLE))) static void LockTableConstructor()
{
    VORLCFileLockTableInit();
}

FILE_LOCK_TABLE *VORLCFileLockTableGet(void)
{
    if (!gfLockTableKeyValid) {
        VORLC_ERR_SET(ERR_CHILD_FAILED);
        return nullptr;
    }
    if (auto *pTable = static_cast<FILE_LOCK_TABLE *>(pthread_getspecific(gLockTableKey)))
        return pTable;

    auto *pTable = static_cast<FILE_LOCK_TABLE *>(std::calloc(1, sizeof(FILE_LOCK_TABLE)));
    if (!pTable) {
        VORLC_LOG(LOG_ERR, "Failed to create lock table (%m)");
        VORLC_ERR_SET(ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    for (size_t i = 0; i < FILE_LOCK_TABLE_ROWS - 1; ++i) {
        pTable->rgEntry[i].szPath = kLockFiles[i].szPath;
        pTable->rgEntry[i].bit = kLockFiles[i].bit;
    }
    pTable->rgEntry[FILE_LOCK_TABLE_ROWS - 1].szPath = "";

    int err = pthread_setspecific(gLockTableKey, pTable);
    if (err != 0) {
        errno = err;
        VORLC_LOG(LOG_ERR, "Failed to set thread specific data (%m)");
        VORLC_ERR_SET(err == ENOMEM ? ERR_OUT_OF_MEMORY : ERR_CHILD_FAILED);
        VORLCFileLockTableFree(pTable);
        return nullptr;
    }
    return pTable;
}

// Runs in the child of every fork, in the thread that forked: the child starts with no lock file
// of its parent open.
void VORLCFileLockTableAtFork(void)
{
    if (!gfLockTableKeyValid)
        return;
    auto *pTable = static_cast<FILE_LOCK_TABLE *>(pthread_getspecific(gLockTableKey));
    if (!pTable)
        return;
    for (size_t i = 0; i < FILE_LOCK_TABLE_ROWS - 1; ++i) {
        FILE_LOCK_ENTRY &entry = pTable->rgEntry[i];
        if (entry.fp) {
            fclose(entry.fp);
            entry.fp = nullptr;
        }
        entry.nFirstCount = 0;
        entry.nSecondCount = 0;
    }
}

void VORLCFileLockTableFree(void *pTable)
{
    if (!pTable)
        return;
    auto *pLockTable = static_cast<FILE_LOCK_TABLE *>(pTable);
    for (size_t i = 0; i < FILE_LOCK_TABLE_ROWS - 1; ++i)
        if (pLockTable->rgEntry[i].fp)
            fclose(pLockTable->rgEntry[i].fp);
    std::free(pLockTable);
}
