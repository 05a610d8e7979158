// The updater's process-wide settings and the routines its stages share: the progress record,
// the message file and the update log.
#pragma once

// Settings fixed by start-up and the command line, read by every stage.
extern int gIsNetInstall;      // 1 when "/initrd" is absent: a network install
extern int gIsEmmcBoot;        // 1 when "support_emmc_boot" is "yes"
extern int gIsGroupUpdate;     // 1 for "-g"
extern char gszLang[8];        // language code, default "enu"
extern char gszProgPath[1024]; // the program's own path, for the soft pre-check
extern char gszVolume[32];     // volume path, default "/volume1"
extern char gszUpdaterDir[256];// the updater (patch) directory

// Files the run reports through.
inline constexpr const char kProgressPath[] = "/tmp/update.progress";
inline constexpr const char kMessagePath[] = "/tmp/update.message";
inline constexpr const char kUpdateLogPath[] = "/var/log/zoviupdate.log";

// Writes text at the start of the file at path under an exclusive flock, without truncating it.
// retry 0 does not wait for the lock; otherwise up to 20 more tries, 337 microseconds apart.
// Returns 0 written; -1 the file cannot be opened; -2 the lock stayed busy; -3 the write failed.
int UPDTWriteFileLocked(const char *path, const char *text, int retry);

// Rewrites the progress record "%c:%d:      " (value capped at 100) in "/tmp/update.progress".
int UPDTSetProgress(int letter, int value);

// Sets key to the double-quoted value in "/tmp/update.message". Returns 0, or -3 on failure.
int UPDTSetMessage(const char *key, const char *value);

// Appends "local time<TAB>text" to "/var/log/zoviupdate.log"; failures are ignored.
void UPDTWriteUpdateLog(const char *text);
