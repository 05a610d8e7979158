/* The checksum list "checksum.zovi": one line per file, "checksum size path offset sample", the
 * first two words as "/usr/bin/cksum -o 3" prints them, then an optional totals line
 * "# Zovicksum N1 N2 N3". These functions return 0 or an error code; they record no error triple. */
#ifndef VORLC_CKSUM_H
#define VORLC_CKSUM_H

#ifdef __cplusplus
extern "C" {
#endif

#define CKSUM_LIST_NAME "checksum.zovi"
#define CKSUM_TMP_PATH "/tmp/cksum.tmp"
#define CKSUM_PROGRAM "/usr/bin/cksum"

/* Verifies dir against its "checksum.zovi". Returns 0; 0x3100 for a NULL or empty dir; otherwise
 * VORLCCksumVerifyList(dir, 0). */
int VORLCCksumVerify(const char *dir);

/* Verifies every line of dir's list; needTotals 1 requires the totals line. Returns 0 or a code
 * (0x0900, 0x0A00, 0x0B00, 0x2600, 0x2700, 0x3200, 0x3800, 0x8100; 0x8100 also when anything but
 * a regular file lies at "/tmp/cksum.tmp", refused at once with a log line). */
int VORLCCksumVerifyList(const char *dir, int needTotals);

/* Samples four bytes of path at *offset (in: the line's offset field, or negative for a random
 * offset; out: the position sampled) and reports *sample and *size. Returns 0 or a code (0x0900,
 * 0x0A00, 0x2600, 0x2700, 0x3200; 0x3800 for a file of 2 GiB or more). */
int VORLCCksumSample(const char *path, int *offset, int *sample, int *size);

/* Returns 0 when the first line of "/tmp/cksum.tmp" starts with checksum and size; 0x3800 when
 * not or malformed; 0x0900 when it cannot be opened or is no regular file (a link, a FIFO: refused
 * at once with a log line). */
int VORLCCksumCompare(const char *checksum, const char *size);

#ifdef __cplusplus
}
#endif

#endif
