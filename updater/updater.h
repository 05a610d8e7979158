// The updater's process-wide settings and the routines its stages share: the progress record,
// the message file and the update log.
#pragma once

#include <stdint.h>

// Settings fixed by start-up and the command line, read by every stage.
extern int gIsNetInstall;      // 1 when "/initrd" is absent: a network install
extern int gIsEmmcBoot;        // 1 when "support_emmc_boot" is "yes"
extern int gIsGroupUpdate;     // 1 for "-g"
extern char gszLang[8];        // language code, default "enu"
extern char gszProgPath[1024]; // the program's own path, for the soft pre-check
extern char gszVolume[32];     // volume path, default "/volume1"
extern char gszUpdaterDir[256];// the updater (patch) directory

// UPDTResult: the result codes of an update run (its exit status; negated in the last progress
// record). Some codes stand for more than one cause, as the stage letter tells them apart.
enum UPDTResult {
    UPDT_OK = 0,
    UPDT_ERR_OPEN_DIR = 1,         // "." could not be opened
    UPDT_ERR_RETURN_DIR = 2,       // the return to the saved directory failed
    UPDT_ERR_CHDIR = 3,            // the change into the updater directory failed
    UPDT_ERR_MOUNT_ROOT = 5,       // the system partition could not be mounted
    UPDT_ERR_SYS_VERSION = 6,      // the installed system's version files
    UPDT_ERR_PATCH_VERSION = 7,    // the patch's "VERSION"
    UPDT_ERR_SYS_UNIQUE = 8,       // the installed system's model identity
    UPDT_ERR_PATCH_UNIQUE = 9,     // the patch's model identity
    UPDT_ERR_BUILD_ORDER = 10,     // the patch is not newer
    UPDT_ERR_UNIQUE = 12,          // the model identity differs
    UPDT_ERR_MAJOR_OR_MEMORY = 13, // a major version below 2, or no memory for a list
    UPDT_ERR_BACKUP = 15,          // backup of the boot files or the flash partitions
    UPDT_ERR_SPACE = 16,           // space for the update (analysis), or installing the boot files
    UPDT_ERR_INSTALL = 16,
    UPDT_ERR_FIS_READ = 18,        // reading the FIS directory
    UPDT_ERR_PATCH_INFO = 19,      // the patch-info table, or the bootloader script
    UPDT_ERR_TOO_OLD = 20,         // installed version too old or blocked packages (analysis)
    UPDT_ERR_FLASH_WRITE = 20,     // writing the flash
    UPDT_ERR_BOOT_DEVICE = 21,     // the boot device, its verification, or no memory for FIS records
    UPDT_ERR_BUFFER = 23,          // reserving or releasing the flash driver's buffer
    UPDT_ERR_STAGING = 26,         // staging the system archive or its checksum line
    UPDT_ERR_MIGRATION = 61,       // the system-migration copy on a dual-head system
};

// Files the run reports through.
inline constexpr const char kProgressPath[] = "/tmp/update.progress";
inline constexpr const char kMessagePath[] = "/tmp/update.message";
inline constexpr const char kUpdateLogPath[] = "/var/log/zoviupdate.log";

// Writes text at the start of the file at path under an exclusive flock, without truncating it.
// retry 0 does not wait for the lock; otherwise up to 20 more tries, 337 microseconds apart.
// Returns 0 written; -1 the file cannot be opened (a symbolic link at path is never followed);
// -2 the lock stayed busy; -3 the write failed.
int UPDTWriteFileLocked(const char *path, const char *text, int retry);

// Rewrites the progress record "%c:%d:      " (value capped at 100) in "/tmp/update.progress".
int UPDTSetProgress(int letter, int value);

// Sets key to the double-quoted value in "/tmp/update.message", line ends in the value written as
// blanks. Returns 0, or -3 on failure.
int UPDTSetMessage(const char *key, const char *value);

// Writes the user's reason as "extramsg" into "/tmp/update.message" through the key=value writer,
// line ends written as blanks; a failure is logged with the error triple.
void UPDTSetReason(const char *szReason);

// Appends "local time<TAB>text" to "/var/log/zoviupdate.log"; failures are ignored.
void UPDTWriteUpdateLog(const char *text);

// The installed system's version record.
typedef struct {
    int majorversion;
    int minorversion;
    int orgHXMVersion;  // majorversion * 100 + minorversion % 100
    int buildnumber;
    int buildphase;
    char productversion[33];
    char unique[129];  // the model identity
    char os_name[9];
} SYS_VERSION_INFO;

// The patch's version record; sizes in KB.
typedef struct {
    char unique[129];
    char productversion[33];
    int majorversion;
    int minorversion;
    int buildphase;
    int buildnumber;
    int version;  // majorversion * 100 + minorversion % 100
    long long extractsize;
    long long packageextractsize;
    long long indexdbextractsize;
    long long zovihdpackimgextractsize;
} PATCH_VERSION_INFO;

// Reads the system's record from "etc.defaults" below root ("/" or "/tmpRoot"). Returns 0; -1 with
// 8 (model identity) or 6 (anything else) stored in *pResult; -1 storing nothing for NULL arguments.
int UPDTGetSysVersionInfo(const char *szRoot, SYS_VERSION_INFO *pInfo, int *pResult);

// Reads the patch's record from "VERSION" in szDir. Returns 0; -1 with 9 (model identity) or 7
// (anything else) stored in *pResult; -1 storing nothing for NULL arguments.
int UPDTGetPatchVersionInfo(const char *szDir, PATCH_VERSION_INFO *pInfo, int *pResult);

// Whether the patch may be installed over the system: the major-version floor, the minimum installed
// build, the blocked-package rule (both skipped with bIsNetInstall) and the build order (relaxed by
// either flag). Returns 0 (an "Upgrade from version" line logged); -1 with 13, 20 or 10 stored; -1
// storing nothing for NULL arguments.
int UPDTCheckVersion(const SYS_VERSION_INFO *pSys, const PATCH_VERSION_INFO *pPatch, int bIsNetInstall,
                     int bOnDisk, int *pResult);

// Compares two dotted version texts ("alpha" < "beta" < "rc" < a number). Returns 1 when a is newer,
// -1 when b is newer, 0 when equal or either is NULL.
int UPDTCompareVersion(const char *a, const char *b);

// What the command line asks of one run, beyond the process-wide settings.
typedef struct {
    int bIsUsbBoot;      // the boot medium, read at start-up
    int bSoftCheck;      // "-p"
    int bPreHook;        // "-k pre"
    int bPostHook;       // "-k post"
    int bDiskCheck;      // "-d"
    int bRecoverCheck;   // "-a"
    char szRoot[32];     // "-a"'s root directory
    int bSmallUpdate;    // "-r"
    int bShutdown;       // "-s"
    int bDecompress;     // "-x"
} UPDT_OPTIONS;

// The modes main dispatches to; each returns the process's exit status (-1 becomes 255).
int UPDTRunUpdate(const char *szArgv0, const UPDT_OPTIONS *pOptions);  // the update run
int UPDTCheckDiskVersion(void);                                         // "-d"
int UPDTCheckRecoverPatch(const char *szRoot);                          // "-a"
int UPDTSoftCheck(void);                                                // "-p"
int UPDTExecuteHooks(int kind);                                         // "-k": 1 pre, 0 post

// Shell commands, mounts and the flash driver's buffer. Names put into command lines are quoted
// for the shell; a command line that does not fit its buffer is refused, never run cut.

// Runs cmd through "/bin/sh". Returns 0 when it exited with status 0; -1 for NULL, when no shell
// could be started, or when it failed or was ended by a signal (logged with the command line).
int UPDTExecute(const char *szCmd);

// Unmounts the mount point: forcibly in a network install, else recursively. Returns the exit
// status of "/bin/umount"; 128 + the signal that ended it; 255 when it could not be run.
int UPDTUmount(const char *szPath);

// Mounts the system partition's device on "/tmpRoot", unless it is mounted there already.
// Returns 0; nonzero (logged) when the directory or the mount failed: the command's exit status.
int UPDTMountRootPartition(const char *szDev);

// Reserves (1) or releases (0) the flash driver's buffer. Returns 0, also for a kernel without
// the call; 23 (logged, the user told to reboot in "/tmp/update.message") when the kernel refused.
int UPDTSetMtdDriverBuffer(int mode);

// Mounts the eMMC boot partition "/dev/sda4" on "/tmp/bootmnt", unless it is mounted there
// already. Failures are only logged.
void UPDTMountEmmcBootPartition(void);

// Runs the patch's "uboot_do_upd.sh" of the current directory with "/bin/sh", when there is one.
// Returns 0 (whatever the script's status); -1 when no shell could be started (logged).
int ZOVIRedBootUpdCheckAndApply(void);

// Whether the patch in gszUpdaterDir may be installed here; fills *pPatch for the later stages.
// Returns 0 or a result code (5, 6, 7, 8, 9, 10, 12, 13, 16, 20). In a network install "/tmpRoot"
// is unmounted again on every return.
int UPDTAnalyzePatch(int bIsNetInstall, PATCH_VERSION_INFO *pPatch);

// 1 when the system partition holds llNeedKB + 10240 KB; 0 when not, or its size is unknown.
int UPDTCheckSysPartitionSize(long long llNeedKB);

// 1 for a non-RAID disk laid out to be resized (partition 3 beyond sector 1333331, partition 1 of
// 530082 or 273042 sectors), else 0.
int UPDTIsSysPartitionResizeable(long long llSectors);

// 0 when an internal volume has room for twice the extracted packages, or every listed volume is
// external; -1 otherwise (a reason written to the message file).
int CheckPackageSize(const PATCH_VERSION_INFO *pPatch);

// The run's state that the post-action reads: the "-x" flag and the patch record of the analysis.
extern int gIsDecompress;
extern PATCH_VERSION_INFO gPatchVersionInfo;

// Stages "hda1.tgz" of gszUpdaterDir on gszVolume (decompressed to "ZoviUpgrade.tar" when there is
// room or with "-x", else moved as "ZoviUpgrade.tar.gz"), moves the companions beside it and
// writes its checksum line. Only regular files (and "packages", a directory of them) are staged.
// Without "hda1.tgz" an archive an earlier run staged is kept only with its line; an empty
// "hda1.tgz" is refused.
// What runs before this one left is settled first; the new set is made whole beside the staged
// one and only then put in its place. A failure leaves the staged set as it was before (the set
// it replaced brought back) and gives back what it moved out of the patch. Returns 0 (also with
// no archive to stage): the run's set is in place; 26 on failure.
int UPDTPostAction(void);

// The progress value while the archive is decompressed: 0.7 times the percentage of the expected
// size (KB) written so far, truncated, held in 0..100; 0 without an expected size.
int UPDTDecompressProgress(long long llBytes, long long llExpectedKB);

// The offset field a checksum line of an archive of llSize bytes is sampled with: the size plus a
// random offset, both within the list's 32 bits (an archive of 1 GiB or more gets an offset low
// enough for that); -1 for an archive of 2 GiB or more, which a list line cannot describe.
int UPDTArchiveSampleField(long long llSize);

// Writes the one line of "checksum.zovi" beside the staged archive at szArchive, a regular file
// (never a link), putting the list in place whole through a temporary file. Returns 0; -1, the
// list as it was.
int UPDTWriteArchiveChecksum(const char *szArchive);

// The staged set's part of a run (the marks of staged_set.cpp): what runs before this one left
// on gszVolume is settled when the run starts, given whether a record of an unfinished run kept
// its backups (the boot images may then be that run's, and a set it staged is of no use to this
// run). Failures are logged; the staging settles again before it builds. Returns 1 when it ended
// the set of a run that did not end (that run counts as ended from now on), else 0.
int UPDTSettleStagedSet(int bUnfinishedRunKept);

// The run has ended with its boot images (or without a flash update): the staged set belongs with
// them, and the set it kept aside goes.
void UPDTEndStagedSet(void);

// A rollback has put back the boot images of the last run that ended: the set staged with them
// comes back, whole with its list, and what newer runs staged goes (what it holds of the patch
// back into gszUpdaterDir when the patch lacks it; the volume's "checksum.zovi" stays when it is
// the patch's own). A staged set of a run that did not end with nothing kept aside is taken away.
void UPDTRemoveUpgradeFiles(void);

// The boot images of the last run that ended are back (their backups still kept): the staged set
// comes back as UPDTRemoveUpgradeFiles brings it. Returns 0 when the staged set belongs with those
// boot images, or its bringing back is begun on disk for any later run to finish; -1 (logged) when
// the set of a run that did not end is still in place: the backups must then stay kept.
int UPDTBringBackStagedSet(void);

struct fis_image_desc;

// One update run's state, from entering the updater directory to the common exit.
typedef struct {
    int savedDirFd;                       // "." at the start; the common exit returns to it
    int result;                           // 0, or the first failure's result code
    char letter;                          // the progress letter of the stage the run is in
    struct fis_image_desc *pFisRecords;   // read by the flash stage; freed at the common exit
    int fisCount;
    int bSkipFlash;                       // the patch holds "noflashupdate"
} UPDT_RUN;

// Where the boot and flash stage leaves the run.
typedef enum {
    UPDT_STAGE_POST_ACTION = 0,  // the stage succeeded
    UPDT_STAGE_ROLLBACK = 1,     // a failed flash write, or boot files that kept failing
    UPDT_STAGE_COMMON_EXIT = 2,  // any other failure
    UPDT_STAGE_FAILURE_END = 3,  // "." could not be opened: nothing to release or return to
} UPDT_STAGE_END;

// The boot and flash stage: replaces the boot images by boot medium; sets pRun's result and letter.
// On an eMMC system a flash sequence that fails before it writes puts the eMMC boot files back;
// after taking over the flash dumps of a run that did not end (whose records it reads before the
// boot files change), a failure from the boot files' install on goes to the rollback instead.
UPDT_STAGE_END UPDTBootFlashStage(UPDT_RUN *pRun, const UPDT_OPTIONS *pOptions, const char *szArgv0);

// Undoes the boot and flash stage after a late failure: the eMMC boot files from their backup, the
// changed flash partitions from their dumps. Returns 0; -1 when something could not be restored.
int UPDTRestoreBootAndFlash(UPDT_RUN *pRun);

// The record of a run that did not end ("/.zovi/update.unfinished" on the system partition): it
// names the places of what a run that changes the boot images keeps for the next one (flash
// dumps, boot-file backup, the migration copy set aside), so that any later run finds them.

// Reads the record before anything else of the run: while it says "unfinished", the backups it
// keeps become this run's (a marked dump set in the patch directory, without a record, too); a
// settled one ("new", "old") has what it names cleared, then goes (the migration copy set aside
// settled by its state first). A marked backup in this run's own place that no record keeps loses its
// mark. Returns 0; -1 (logged) when the run must not change the boot images
// (UPDTUnfinishedRunBlocks): "/.zovi" is not a directory of root's that only root may write, a
// kept backup cannot be found where the record says, a kept dump or boot file copy is not the one
// made (its size and CRC-32 against its backup's mark), the record cannot be read or is no regular
// file, or what a settled record names could not be cleared.
int UPDTReadUnfinishedRun(void);

// 1 when the record read at the start stops this run from changing the boot images (and from
// staging over them), the record left for a run that can reach what it keeps; else 0.
int UPDTUnfinishedRunBlocks(void);

// 1 when this run took over the flash dumps that a run which did not end kept (UPDTDumpDir is
// theirs), else 0.
int UPDTKeptDumpsTakenOver(void);

// Writes the record ("unfinished", the backups kept so far, this run's places) whole and synced,
// before the run changes the boot images. Returns 0; -1 (logged) when it could not be written or
// the record read at the start stops the run.
int UPDTBeginUnfinishedRun(void);

// A backup (the flash dumps with bDumps, else the boot files) is marked complete and on disk: the
// record, when this run keeps one, now lists it as kept. Returns 0; -1 (logged) when the record
// could not be rewritten (the backup must then not be relied on).
int UPDTRecordBackupKept(int bDumps);

// The backup has been used up (the boot files restored from it) and its mark is about to go: the
// record no longer lists it, so that a later run does not look for it; a record that would then
// keep nothing goes instead, with what it named, when it cannot be rewritten. Returns 0; -1
// (logged, and said in the update log) when the record could not be put right (the mark must
// then stay).
int UPDTRecordBackupUsed(int bDumps);

// Chooses where this run keeps the flash dumps it makes, before it changes the boot images: the
// default place when its file system has room for the dumps (one whole copy of each partition
// device of the flash table), a margin and, on the system partition, the migration copy; else
// "b@ckup" of the updater directory when its volume has room for the dumps and the margin. A mark
// there that no record keeps is removed first. Nothing is chosen when the dumps of a run that did
// not end are kept. Returns 0; -1 (logged, and written to the update log when no place has room)
// when no place has room or the record stops the run.
int UPDTChooseDumpDir(void);

// A run that ends without settling (a failed one, or one without a flash update): when the record
// keeps no backup, nothing of a run is at stake, and the partial dumps (here and where the record
// named them), the mark of a boot-file backup that the record does not keep, and the record go.
// Nothing is done while the record keeps a backup or stops the run. Returns 0; -1 (logged, and
// said in the update log) when something stayed.
int UPDTDropUnfinishedRun(void);

// Settles the run in one step (the record's state becomes "new" with bNew, else "old"; a record
// that cannot be rewritten is removed instead), then settles the migration copy set aside with that
// outcome (UPDTSettleMigrationCopyAside), removes the boot backup's mark, the dumps' mark and the dumps (synced),
// and the record last. Returns 0; -1 (logged) when a mark stayed
// (the record then stays, settled, for the next run to clear).
int UPDTSettleUnfinishedRun(int bNew);

// Where this run keeps its flash dumps: the directory a record keeps them in for a run that did
// not end (or a marked "b@ckup" of gszUpdaterDir without a record); else "/.zovi/b@ckup" on the
// system partition ("b@ckup" of gszUpdaterDir in a network install).
const char *UPDTDumpDir(void);

// Where this run keeps its boot-file backup: the record's, when kept; else "zovib@ckup" of
// gszVolume.
const char *UPDTBootBackupDir(void);

// Keeps the patch's files with their checksum lines in "/.zovi/patch" of the system partition.
// The old copy is replaced only by a complete new one, and is kept aside until the run ends.
// Returns 0; -1 on failure (logged), the old copy left as it was.
int UPDTBackupImageForMigration(void);

// The bytes of the files that the migration copy takes from the patch (the current directory); 0
// when they cannot be listed.
uint64_t UPDTMigrationCopySize(void);

// At the end of a run whose migration copy replaced the old one: drops the old copy after a
// successful run, puts it back after a failed one. Returns 0 (also when there is nothing to do);
// -1 (logged) when the system partition could not be mounted or the copy not settled.
int UPDTEndMigrationCopy(int bRunSucceeded);

// A run's outcome is known ("new" with bNew: it ended with its update; else rolled back to the
// system before it), and an old copy set aside ("/.zovi/patch.old", by this run or by a run that
// did not end) goes with it: dropped after "new", put back in place of the copy after a rollback.
// Returns 0 (also when there is none); -1 (logged) when the system partition could not be mounted
// or the old copy not settled.
int UPDTSettleMigrationCopyAside(int bNew);

// The model identity check of a small update ("-r"). Returns 0; -1 with 12 stored.
int UPDTCheckSmallUpdateUnique(int *pResult);

// Takes "hxm-upgrade" out of every add-on package service's "custom" list.
void UPDTResetReason(const char *szBuild);

// "%s/upd@te" of the volume, or the directory part of argv[0], into szDir (256 bytes); false when
// it does not fit.
bool UPDTUpdaterDirFromArgv0(const char *szArgv0, char (&szDir)[256]);

// ---- Power-off and reboot helpers: a reboot turned into a power cycle ----

// Waits up to five seconds for the system daemon of "/var/run/tolvd.pid" to end (then kills it),
// reads the clock (the board's without "/initrd", else the local time) and has the driver switch
// the appliance on again 1 to 3 minutes from now, every day. Returns 0; -1 (logged) when the
// driver node, the clock or the schedule failed.
int UPDTScheduleNextPowerOn(void);

// Puts "updater" of the current directory in the place of "/sbin/reboot", the old program kept
// as "/sbin/reboot.bak" (and, with "/initrd", copied over "/sbin/poweroff" and "/sbin/halt").
// Returns 0; -1 when a rename or unlink failed, or a backup exists already; else the failing
// copy's exit status (-1 for a signal). A failure after the backup puts the old programs back.
int UPDTReplaceRebootBinary(void);

// Puts the old "/sbin/reboot" back from "/sbin/reboot.bak" (and, with "/initrd", makes
// "/sbin/poweroff" and "/sbin/halt" links to it). Returns 0; -1 when the backup is missing or a
// rename or unlink failed; else the failing link command's exit status (-1 for a signal).
int UPDTRestoreRebootBinary(void);

// For a program started as "reboot" (the base name of szName): schedules the next power-on and,
// when that succeeded, runs "/sbin/poweroff". Returns 0; 1 for any other name (nothing done);
// -1 for NULL (logged).
int UPDTRebootByPowerOff(const char *szName);

// ---- Patch-info tables and the boot-partition image update ----

#include <stddef.h>
#include <stdint.h>

// One boot file or flash partition that an update may replace. The names point to the templates'
// constant strings; a row never owns them.
typedef struct {
    const char *part;  // flash: partition name; boot: name on the boot partition and of its backup
    const char *file;  // name of the image file in the patch directory
    uint32_t start;    // flash address of the partition; boot rows: 0
    int32_t datalen;   // flash: bytes of data; boot: allocated size (st_blocks * 512)
    uint32_t size;     // partition size in bytes; boot rows: 0
    int32_t balance;   // spare erase blocks of the partition (negative: the data does not fit)
    int32_t nadjust;   // erase blocks borrowed (positive) or lent (negative) by the rebalancing
    int32_t fneedupdate;  // 1: to be written (flash) / the patch brings the file (boot)
    int32_t frequired;    // 1: the file must be in the patch (boot); 1 in every flash row
} PATCH_INFO;

// A flash partition's name and its MTD device; {NULL, NULL} ends a table of them.
typedef struct {
    const char *szPart;
    const char *szDev;
} PART_DEV;

inline constexpr int kPatchInfoRows = 32;

extern PATCH_INFO gPatchInfo[kPatchInfoRows];      // USB boot: the boot rows; else the flash rows
extern int gPatchInfoCount;
extern PATCH_INFO gEmmcPatchInfo[kPatchInfoRows];  // eMMC systems: the boot rows of "/dev/sda4"
extern int gEmmcPatchInfoCount;
extern PART_DEV gPartDevTable[7];                  // empty until the flash tables are set up
extern char gszDevMtdPartition[32];                // the FIS directory's device, "/dev/mtd5"
extern uint32_t gEraseBlockSize;                   // the flash's erase block size in bytes

extern const PATCH_INFO gBootPatchTemplate[3];
extern const PATCH_INFO gMtdPatchTemplate[6];
extern const PART_DEV gMtdDevTemplate[7];

// Fills the tables from the templates for this run's boot medium: on a USB boot device the boot
// rows into gPatchInfo; otherwise (first the boot rows into gEmmcPatchInfo on an eMMC system) the
// flash rows, "/dev/mtd5" and the device pairs. Rows after the copied ones are zero. Logs the medium.
void UPDTSetupPatchTables(int bIsUsbBoot);

// The MTD device of a flash partition (name compared ignoring case), a constant string; NULL
// (logged) for NULL or an unknown name, and for every name before the flash tables are set up.
const char *SzUPDTGetDeviceByName(const char *szName);

// Index of the first of count FIS records whose name equals szName ignoring case; -1 (logged)
// for NULL arguments or when none matches.
int GetIdxByName(const char *szName, const struct fis_image_desc *pRecords, int count);

// 1 for the partitions whose size never changes ("vendor", "RedBoot Config", "FIS Directory",
// ignoring case), else 0.
int UPDTIsFixedSizePartition(const char *szName);

// Boot files on the boot partition mounted on "/tmp/bootmnt", for rows of gBootPatchTemplate,
// run in the patch directory. Names are quoted in every command line; the routines that write to
// the boot partition refuse (logged, -1) when nothing is mounted on "/tmp/bootmnt".

// Marks the rows whose file the patch brings (fneedupdate 1, datalen its allocated size).
// Returns 0; -1 (logged) when a required file is missing or a size cannot be read.
int ZOVIBootInitPatch(PATCH_INFO *pInfo, int count);

// Copies the boot partition's files of the marked rows, and its "checksum.zovi", into the boot
// backup directory (UPDTBootBackupDir); a stale copy of a file not on the boot partition is removed.
// A complete backup is marked, with each copy's size and CRC-32 and the names that were not there;
// the copies of a marked backup, which a run that did not end left, are kept once checked (only
// rows it does not hold are saved). Returns 0; -1 (logged) when the directory cannot be made, a
// present file cannot be copied, a kept copy is not the one made or the mark not written.
int ZOVIBootBackupPatch(PATCH_INFO *pInfo, int count);

// The run has ended with its boot files written (or restored): the mark of the backup is removed,
// so that the next run saves the boot partition afresh.
void UPDTEndBootBackup(void);

// 1 when this run's boot-file backup kept the copies of a run that did not end, else 0.
int UPDTBootBackupInherited(void);

// 1 when the boot backup directory (UPDTBootBackupDir) holds a backup marked complete that names a
// file (or whose mark cannot be read), that is the boot files of a run that did not end, else 0.
int UPDTBootBackupMarked(void);

// Checks every copy that the boot backup's mark lists against its size and CRC-32 (a copy of a
// mark of the earlier form, without sums: a regular file), each reached without following a link.
// Returns 0 (also without a mark); -1 (logged) with the path of the copy (or of the mark, when it
// cannot be read) that failed in szBad.
int UPDTCheckBootBackup(char (&szBad)[1024]);

// Copies the marked rows' files onto the boot partition under their boot names, and (without
// bSmallUpdate) their lines of the patch's "checksum.zovi" as the boot partition's list; syncs.
// Returns 0; -1 (logged) on a failed command; 6, 7, 8 or 9 when a version record is unreadable.
int ZOVIBootInstallPatch(PATCH_INFO *pInfo, int count, int bSmallUpdate);

// Puts the backup copies of the marked rows and of the list back, removing what was not there
// before, and (when all was restored) brings back the staged set that belongs with them
// (UPDTBringBackStagedSet), then removes the backup's mark, which stays while that set is not
// back. Every copy is checked first (the one made, a regular file, never reached or written
// through a link) and again as it is written. Returns 0; -1 (logged) when anything could not be
// restored (the rest is still done), or, with nothing changed, when a copy is not the one made, the
// mark does not list a row or cannot be read.
int ZOVIBootRestorePatch(PATCH_INFO *pInfo, int count);

// Returns 0 when szDir matches its "checksum.zovi"; -1 (logged) otherwise.
int ZOVIBootVerifyPatch(const char *szDir);

// The eMMC part of the rollback: mounts "/dev/sda4" on "/tmp/bootmnt" when it is not already,
// restores gEmmcPatchInfo's rows, and unmounts what it mounted. Returns 0 (also when no eMMC rows
// are set up); -1 (logged) when the partition could not be mounted or a row not restored.
int UPDTRestoreEmmcBootFiles(void);

// Pre and post hooks ("-k pre", "-k post"): fixed tables of actions, each gated by the installed build.

// How a failing pre-hook counts: a hard one stops the remaining pre-hooks and fails the procedure.
#define UPDT_HOOK_HARD 2

// One table entry. A table ends with an entry whose action is NULL; entries run in table order.
typedef struct {
    int version;          // the last installed build the action runs for; 0 every build
    int (*action)(void);  // its return value, as a child's exit status, is the hook's result
    int type;             // UPDT_HOOK_HARD, or soft for any other value
} UPDT_HOOK;

extern const UPDT_HOOK gPreHooks[];
extern const UPDT_HOOK gPostHooks[];

// An action that does nothing. Returns 0.
int UPDTHookNop(void);

// Runs action in a child whose standard streams are "/dev/null". Returns the child's exit status;
// 128 + the signal that ended it; -1 when no child could be created or waited for (logged).
int UPDTHookExecAction(int (*action)(void));

// Runs the entry unless its nonzero version is below the installed build (compared unsigned).
// Returns 0 skipped or succeeded; the action's nonzero result (logged); -1 for NULL (logged).
int UPDTHookRun(const UPDT_HOOK *pHook, int build);

// Reads the installed build ("buildnumber" of "/etc.defaults/VERSION", 0 when unreadable) and runs
// the table's entries for it as pre-hooks (kind 1) or post-hooks (any other kind). Returns 0; for
// pre-hooks the result of the first failing hard entry, the later ones not run.
int UPDTWalkHooks(const UPDT_HOOK *pTable, int kind);

// ---- Flash update: planning, write, verify and rollback, and the fixed-layout variant ----

// Progress of the flash write in units (erasing one byte of a partition counts 5, writing or
// verifying one byte of data 1 each); the value written is P 60 + 40 * done / total.
extern uint64_t gProgressTotal;
extern uint64_t gProgressDone;
extern uint64_t gProgressErased;

// Fills every flash row of gPatchInfo from the FIS records (matched by name, ignoring case) and
// the patch's files in the current directory, and sets gEraseBlockSize from the FIS directory's
// device. Returns 0 when the rows are filled and the images to write fit into the flash; -1
// (logged) otherwise.
int UPDTInitPatchInfo(const struct fis_image_desc *pRecords, int count);

// Checks the FIS records (of the directory in flash, or kept from a run that did not end) before
// anything is planned or written: no two of one name (ignoring case); each flash row's partition
// after the one before it, its data inside it, below the end of the address space, and on whole
// erase blocks of the FIS directory's device when it may be written or moved; the bootloader's
// start and the FIS directory where the kernel's devices of these two lie in the flash
// ("/sys/class/mtd/mtdN/offset"; not checked, logged, where the kernel does not tell the offsets).
// Returns 0; -1 (logged).
int UPDTCheckFisRecords(const struct fis_image_desc *pRecords, int count);

// Whether the bootloader image szFile differs from "/dev/mtd0" once padded with 0xFF to the
// partition's size. Returns 1 (write it) or 0 (the same bytes: keep the partition); a step that
// fails is logged and gives 1.
int UPDTRedBootNeedUpdate(const char *szFile);

// The first two words of "/usr/bin/cksum PATH" into szChecksum and szSize (16 bytes each).
// Returns 0; -1 (logged) when either was not read.
int UPDTGetChecksum(const char *szPath, char *szChecksum, char *szSize);

// Lends erase blocks from the rows with the most to spare to the rows whose data does not fit,
// then moves and resizes the rows behind them, marking every row that changes. Partitions of a
// fixed size never lend nor borrow. Returns 0 when every row fits; -1 (logged) otherwise.
int ErrUPDTAdjustPartitionSize(PATCH_INFO *pInfo, int count);

// Dumps every partition of the FIS records into "mtd_<name>" of the dump directory (UPDTDumpDir; old
// dumps removed first), writing P 30 + 5 * i after each, and marks the set complete, with each
// dump's size and CRC-32, once every dump is whole and on disk, and recorded as kept. A set already
// marked complete, of a run that did not end, is kept as it is. Returns 0; -1 (logged) on any
// failure, the dump directory removed with what it holds.
int UPDTBackupOldPartition(const struct fis_image_desc *pRecords, int count);

// 1 when the dump directory (UPDTDumpDir) is a directory of its own holding a dump set marked
// complete (the mark a regular file), else 0. The mark stays until a run ends having written the
// flash or rolled it back (UPDTUnmarkDumpSet, before the dumps go).
int UPDTDumpSetMarked(void);
// Removes the mark of the dump set, synced. Returns 0 (also when there is none); -1 (logged).
int UPDTUnmarkDumpSet(void);
// While a dump set is marked complete, the path of its dump of the partition szName (its name
// compared ignoring case): that dump, not the flash, shows the partition as it was before the
// update. Returns 1 with szPath filled, 0 when no set is marked, -1 (logged) when the set holds
// no single dump of that name.
int UPDTKeptDump(const char *szName, char (&szPath)[1024]);
// 1 when this run kept the dumps of a run that did not end instead of dumping the flash, else 0.
int UPDTDumpSetInherited(void);
// Checks every dump of the marked set in the dump directory against the size and CRC-32 that the
// set's mark gives it (a mark of the earlier form, without sums, passes). Returns 0; -1 (logged)
// with the path of the dump (or of the mark, or the folder) that failed in szBad.
int UPDTCheckDumpSet(char (&szBad)[1024]);

// Writes every marked row of gPatchInfo: rebalances when an image does not fit, checks that every
// marked row has its image before anything is changed, then moves or resizes, erases, writes and
// verifies each partition (three attempts) and rewrites its FIS entry (under the name as the
// directory in flash spells it); at the end every row's entry, written or kept, describes its
// partition. Returns 0; -1 (logged).
int UPDTDoPatch(const struct fis_image_desc *pRecords, int count);

// Copies the file szSource onto the device in chunks, advancing the progress. Returns 0 when the
// whole file was written and it holds exactly llExpected bytes; -1 (logged) otherwise.
int UPDTCopyFile(const char *szSource, const char *szDevice, long long llExpected, size_t cbChunk);

// Compares the file with the start of the device in chunks, advancing the progress. Returns 0
// when the device holds the file's bytes and the file holds exactly llExpected; -1 (logged).
int UPDTVerifyFile(const char *szFile, const char *szDevice, long long llExpected, size_t cbChunk);

// Puts every marked row back as the FIS records describe it: old extent, erase, the dump written
// and compared, old FIS entry; after keeping the dumps of a run that did not end, also every other
// row whose partition differs from its dump. A row whose dump is missing, incomplete or not the one
// made (its size and CRC-32 against the set's mark) is left as it is, and so is a row whose old extent reaches into a row left as it is; a row left after the
// write moved it gets the FIS entry of where it lies, and a row left unmoved whose extent a moved
// one covers in part an empty entry, so that no two entries overlap. The other rows are still
// restored. Returns 0 when every such row was restored, or when nothing changed the flash; -1
// (logged) otherwise.
int UPDTRollBack(const struct fis_image_desc *pRecords, int count);

// The fixed-layout flash: eight partitions "/dev/mtd0" ... "/dev/mtd7" cut from 967 units of
// 16384 bytes, laid out by the flash driver through three requests on "/dev/mtd0". Row i of
// gPatchInfo describes partition i.
typedef struct {
    uint32_t size;         // the partition's size in bytes
    uint32_t data_length;  // the bytes of data in it
} msys_partition_user;

#define MEMMSYSFORMAT 0x40044D18       // argument: the number of units itself
#define MEMMSYSSETPARTITION 0x40044D19 // argument: eight 32-bit unit counts
#define MEMMSYSGETPARTITION 0x80044D1A // argument: eight msys_partition_user, filled

inline constexpr int kMSysPartitions = 8;
inline constexpr uint32_t kMSysUnit = 16384;
inline constexpr uint32_t kMSysUnits = 967;

// Reads the layout into records 0 to 7 (name from row i's part, flash_base the sizes before it,
// size, data_length; other fields untouched); while the dumps of a run that did not end are
// marked, the layout kept with them instead. Returns 8; -1 (logged) when the request fails or no
// kept layout can be read.
int UPDTMSysGetPartitionInfo(struct fis_image_desc *pRecords);

// Fills rows 0 to gPatchInfoCount - 1 from the records and the patch's files (gEraseBlockSize
// becomes 16384). Returns 0 when the images need at most 967 units; -1 (logged) otherwise.
int UPDTMSysInitPatchInfo(const struct fis_image_desc *pRecords, int count);

// Dumps partition i ("/dev/mtd<i>") of each record into "mtd_<name>" of the dump directory
// (UPDTDumpDir), old dumps removed first, keeps the records' layout beside them and marks the set
// complete. A marked set of a run that did not end is kept as it is, and the write and the
// rollback then lay the whole flash out again. Returns 0; -1 (logged).
int UPDTMSysBackupPartition(const struct fis_image_desc *pRecords, int count);

// Formats the flash into 967 units, then lays out eight partitions of the given unit counts.
// Returns 0; -1 (logged) for other than eight counts or a failed request.
int UPDTMSysFormat(const uint32_t *pCounts, int n);

// Repartitions (setting *pRepartitioned to 1) when an image does not fit its partition, then
// writes the images with dd: every partition after a repartition (its dump where the patch has no
// image), else the marked ones. Every source is checked before the flash is changed. Returns 0;
// -1 (logged).
int UPDTMSysDoPatch(const struct fis_image_desc *pRecords, int count, int *pRepartitioned);

// Puts the old layout back when repartitioned is 1, then writes every partition's dump back. A
// partition without a complete dump is reported and left as it is; the others are still written.
// Returns 0 when every partition was written back; -1 (logged).
int UPDTMSysRollBack(const struct fis_image_desc *pRecords, int count, int repartitioned);
