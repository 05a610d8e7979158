/* The process-wide error triple (code, source module, line) of the appliance libraries,
 * the table of error codes, and the appended log line. */
#ifndef VORLC_ERROR_H
#define VORLC_ERROR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes: the only values stored in the triple's code or returned as a code. */
#define ERR_BUFFER_TOO_SMALL    0x0100 /* the caller's buffer is too small for the value */
#define ERR_OUT_OF_MEMORY       0x0200 /* allocating memory failed */
#define ERR_NOT_EXIST           0x0700 /* the file does not exist */
#define ERR_NOT_DIRECTORY       0x0800 /* the last component of a path is not a directory */
#define ERR_OPEN_FAILED         0x0900 /* opening or creating a file, stream or collator failed */
#define ERR_SHORT_READ          0x0A00 /* fewer bytes were read than asked for */
#define ERR_WRITE_FAILED        0x0B00 /* writing, flushing, syncing, chown/chmod or closing failed */
#define ERR_BAD_PARAMETERS      0x0D00 /* a bad argument */
#define ERR_KEY_NOT_FOUND       0x2000 /* the key is absent, or its line carries no value */
#define ERR_SEEK_FAILED         0x2600 /* seeking in a file failed */
#define ERR_STAT_FAILED         0x2700 /* reading a file's status failed */
#define ERR_RENAME_FAILED       0x2800 /* renaming the temporary file over the target failed */
#define ERR_CHILD_FAILED        0x2A00 /* starting or waiting for a child failed, or it did not end normally */
#define ERR_NO_DIRECTORY        0x3100 /* no directory was given */
#define ERR_OFFSET_TOO_SMALL    0x3200 /* a checksum line's offset field is smaller than the file */
#define ERR_CHECKSUM_MISMATCH   0x3800 /* the checksum list is malformed, or a file does not match */
#define ERR_MKDIR_FAILED        0x3C00 /* creating a directory failed */
#define ERR_BAD_CONFIG          0x4000 /* a JSON configuration is unparsable, mistyped or invalid */
#define ERR_UNICODE_FAILED      0x8000 /* a Unicode conversion failed */
#define ERR_ACCESS_FAILED       0x8100 /* not accessible; a pipe or the checksum program failed */
#define ERR_FORK_FAILED         0x9700 /* forking a child process failed */
#define ERR_PATH_NOT_DIRECTORY  0xA100 /* a middle component of a path is not a directory */
#define ERR_JOIN_TOO_LONG       0xBF00 /* the joined text does not fit into the caller's buffer */
#define ERR_NOT_LIBRARY_POPEN   0xE300 /* the stream is not the library's popen, or waiting failed */

/* Records the triple; file must be a string of static storage (a module's name). errno is kept. */
void VORLCErrSet(int code, const char *file, int line);

/* The code of the last recorded failure, 0 before any. */
int VORLCErrGet(void);

/* The module name of the last recorded failure, NULL before any. */
const char *VORLCErrGetFile(void);

/* The source line of the last recorded failure, 0 before any. */
int VORLCErrGetLine(void);

/* Appends text and a line feed to the file at path, creating it when missing, and syncs it.
 * Returns 0; -1 on failure (0x0D00 bad argument, 0x0900 open, 0x0B00 write, flush or close). */
int VORLCErrorLogSet(const char *path, const char *text);

#ifdef __cplusplus
}
#endif

#endif
