/* Key=value files (the appliance's VERSION, zoviinfo.conf, message files ...), the line and string
 * tools they are built from, and two small file tests.
 *
 * A key=value file is lines of a key, "=" and a value. A line whose first byte is "#" or ";" is a
 * comment. Keys and values are trimmed of tabs, line feeds, carriage returns and spaces, then of
 * one pair of enclosing double quotes. Keys are case-sensitive; there are no inline comments. */
#ifndef VORLC_FILE_H
#define VORLC_FILE_H

#ifdef __cplusplus
extern "C" {
#endif

/* Flag of VORLCFileGetKeyValue: the last matching line with a value decides, not the first. */
#define VORLC_KEY_VALUE_LAST_MATCH 0x1

/* Reads key's value from the file at path into buffer (NULL with size 0 asks for the size only).
 * Returns the value's length + 1; 0 when the key is absent or has no value (0x2000 recorded);
 * -1 on failure (0x0D00 bad argument, 0x0900 open or read, 0x0200 no memory for a line, 0x0100
 * buffer too small). */
int VORLCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);

/* Sets key to value in the file at path, creating the file when missing, replacing it atomically
 * (temporary file, sync, old owner, group and mode, rename). format takes the key and the value and
 * ends its own line; NULL means "%s=%s\n". Returns 1; -1 on failure (0x0D00, 0x0900, 0x0B00,
 * 0x2700, 0x2800), the old file then unchanged and no temporary file left. Anything at path but a
 * regular file (a link, a FIFO, a device, a directory) is refused at once with a log line (0x0900):
 * never followed, waited on or replaced. */
int VORLCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);

/* Returns 1 when key's value equals expected, ignoring ASCII case; 0 when it differs or on any
 * failure; defaultValue when the key is absent. */
int VORLCFileCheckKeyValue(const char *path, const char *key, const char *expected, int defaultValue);

/* Returns 1 when line (not a comment) carries key, else 0 (0x0D00 for NULL arguments).
 * Writes a NUL into line at the "=" that ends its key part: pass a copy. */
int VORLCFileLineKeyMatch(char *line, const char *key);

/* Trims blanks and one pair of enclosing double quotes from text, in place (out NULL or text) or
 * into out (strlen(text) + 1 bytes, not overlapping text from behind). Returns the trimmed length;
 * -1 on failure (0x0D00). */
int VORLCStringTrimSpace(char *text, char *out);

/* Returns the next non-empty token of *cursor cut at any of delimiters (in place, as strsep), or
 * NULL when the text runs out or an argument is NULL. */
char *VORLCStrSep(char **cursor, const char *delimiters);

/* Returns 1 when path names a regular file (symbolic links followed), else 0. */
int VORLCFileIsRegular(const char *path);

/* Makes sure a regular file is at path, creating it empty when missing; never truncates and never
 * blocks. Returns 0 when a regular file is there afterwards; -1 otherwise (0x0D00 for NULL). */
int VORLCFileTouch(const char *path);

/* Flags of VORLCFileEnumDir and VORLCFileLineMatch. Without PREFIX or SUFFIX the pattern may stand
 * anywhere; without DIRS or FILES both kinds are listed. */
#define VORLC_MATCH_PREFIX    0x0002 /* the pattern is a prefix */
#define VORLC_MATCH_SUFFIX    0x0004 /* the pattern is a suffix (unless PREFIX is set) */
#define VORLC_ENUM_DIRS       0x0040 /* list directories */
#define VORLC_ENUM_FILES      0x0080 /* list regular files */
#define VORLC_MATCH_CASELESS  0x0400 /* compare Unicode upper-cased copies */

struct SzList;

/* Appends the names of dir's directories and/or regular files (links followed) matching pattern
 * (NULL: all) to *plist. Returns the list's item count afterwards; -1 on failure (0x0D00, 0x0900). */
int VORLCFileEnumDir(const char *dir, const char *pattern, struct SzList **plist, int flags);

/* Returns 1 when text (not starting with "#" or ";") matches pattern as flags say, else 0 (also
 * on failure: 0x0D00, 0x0200). */
int VORLCFileLineMatch(const char *text, const char *pattern, int flags);

#ifdef __cplusplus
}
#endif

#endif
