/* Unicode upper-casing and case-insensitive comparison of UTF-8 text (root locale, over ICU). */
#ifndef VORLC_UNICODE_H
#define VORLC_UNICODE_H

#include <unicode/umachine.h>

#ifdef __cplusplus
extern "C" {
#endif

struct UCollator;

/* Upper-cases the UTF-8 text src into dst (size bytes; dst may be NULL when size is 0). The text
 * is copied only whole, with its NUL; when it does not fit, dst receives "". Returns the
 * upper-cased length in bytes (a result >= size means it did not fit); -1 on failure (0x0D00 bad
 * argument, 0x0200 no memory or too large, 0x8000 conversion failed), dst then untouched. */
int VORLCUnicodeUtf8StrUpper(const char *src, char *dst, int size);

/* Upper-cases the UTF-16 text src into the heap block *pdst of capacity code units, enlarging the
 * block once with realloc (and updating *pdst) when the text and its NUL do not fit. Returns the
 * length in code units; -1 on failure (0x0D00 bad argument, 0x0200 no memory or too large,
 * 0x8000 conversion failed), *pdst still the caller's to free. */
int VORLCUnicodeUtf16StrUpper(const UChar *src, UChar **pdst, int capacity);

/* Compares two UTF-8 texts ignoring case, in the root collation order of their upper case.
 * Returns -1, 0 or 1; -2 on failure (0x0D00 bad argument, 0x0200 no memory, 0x8000 conversion
 * failed, 0x0900 no collator). */
int VORLCUnicodeUtf8StrCaseCmp(const char *a, const char *b);

/* Returns the process-wide root collator, opened on first use and never closed; NULL on failure
 * (0x0900), the next call trying again. */
struct UCollator *VORLCUnicodeOpenCollator(void);

#ifdef __cplusplus
}
#endif

#endif
