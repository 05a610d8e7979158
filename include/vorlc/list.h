/* The growable string list: one heap block holding the header, the item pointers (growing up
 * from the header) and the strings (packed down from the block's end). */
#ifndef VORLC_LIST_H
#define VORLC_LIST_H

#ifdef __cplusplus
extern "C" {
#endif

/* Sort types. A list is made in insertion order; a sorted list is made by setting sortType of a
 * freshly allocated (or reset) list, before anything is inserted. Other values act as NONE. */
#define SZLIST_SORT_NONE     0  /* insertion order */
#define SZLIST_SORT_BYTES    1  /* sorted by strcmp */
#define SZLIST_SORT_CASELESS 16 /* sorted by VORLCUnicodeUtf8StrCaseCmp */

/* The header at the start of the block; the item pointers follow it directly. */
typedef struct SzList {
    int cbSize;     /* size of the whole block in bytes, at least 512 */
    int nItem;      /* number of items */
    int cbFree;     /* bytes free between the last item pointer and the lowest string byte */
    int sortType;   /* one of the SZLIST_SORT_ values */
    char *pszTop;   /* lowest byte in use by the strings; the block's end while none is stored */
    char *pszEmpty; /* the block's last byte, always NUL: the shared empty string of gap items */
} SzList;

/* Returns a new empty list of max(size, 512) bytes in insertion order; NULL on failure (0x0200). */
SzList *VORLCListAlloc(int size);

/* Frees the list's block; NULL is ignored. */
void VORLCListFree(SzList *list);

/* Empties the list in place, keeping its block, size and sort type; returns list (NULL as well). */
SzList *VORLCListReset(SzList *list);

/* Stores a copy of text at index (sorted lists choose the index themselves; an index past the end
 * fills the gap with empty items), growing the block and updating *plist when needed (text may be
 * an item of the same list). Returns the index; -1 on failure (0x0D00 bad argument, 0x0200 no
 * memory or the list would pass the largest int), the items then unchanged. */
int VORLCListInsert(SzList **plist, int index, const char *text);

/* VORLCListInsert at the end. Returns the index; -1 on failure (0x0D00, 0x0200). */
int VORLCListAppend(SzList **plist, const char *text);

/* VORLCListInsert at index 0. Returns the index; -1 on failure (0x0D00, 0x0200). */
int VORLCListPrepend(SzList **plist, const char *text);

/* Returns item index (a gap item reads as ""), valid until the block is replaced, reset or freed;
 * NULL on failure (0x0D00: NULL list or index outside the items). */
const char *VORLCListGet(SzList *list, int index);

/* Returns the index of an item equal to text (strcmp; gap items never match), -1 when none (no
 * triple); -1 on failure (0x0D00: NULL argument or a case-insensitively sorted list). */
int VORLCListFind(SzList *list, const char *text);

/* Takes item index out of the list and returns its string, which stays in the block; NULL on
 * failure (0x0D00: NULL list, empty list or index outside the items). */
const char *VORLCListRemove(SzList *list, int index);

/* VORLCListRemove of the first item. NULL on failure (0x0D00). */
const char *VORLCListRemoveFirst(SzList *list);

/* VORLCListRemove of the last item. NULL on failure (0x0D00). */
const char *VORLCListRemoveLast(SzList *list);

/* Joins the items with separator into buffer (zero-filled first). Returns the joined length;
 * -1 on failure (0x0D00 bad argument, logged; 0xBF00 the text does not fit, the buffer then
 * holding the items joined so far). */
int VORLCListDump2Str(SzList *list, const char *separator, char *buffer, int size);

#ifdef __cplusplus
}
#endif

#endif
