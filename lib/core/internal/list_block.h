// The layout of a string list's block and the list calls that only the list modules use.
#pragma once

#include <climits>
#include <cstddef>

#include "vorlc/list.h"

extern "C" {

// Binary search over items lo..hi (both inclusive) by strcmp, or by the case-insensitive
// comparison when caseless is set. Returns the index of an equal item, else ~(insertion point);
// a failing case-insensitive comparison ends the search at the current lower bound.
int VORLCListBSearch(SzList *list, int hi, int lo, const char *key, int caseless);

// Returns a copy of the list in a block of twice the size (strings of removed items dropped)
// and frees the old block; NULL on failure (0x0D00 NULL list, 0x0200 no memory or the size
// would pass the largest int), the old block then untouched.
SzList *VORLCListExpand(SzList *list);

}

namespace vorlc {

// The header's size as the type gives it (six words on the appliance).
inline constexpr int kListHeaderSize = static_cast<int>(sizeof(SzList));
inline constexpr int kListMinSize = 512;

static_assert(sizeof(SzList) % alignof(char *) == 0, "item pointers follow the header directly");

inline char **ListItems(SzList *list)
{
    return reinterpret_cast<char **>(list + 1);
}

inline char *ListEnd(SzList *list)
{
    return reinterpret_cast<char *>(list) + list->cbSize;
}

// Sets up an empty list in a block of size bytes, keeping sortType as it is.
inline void ListInitEmpty(SzList *list, int size)
{
    list->cbSize = size;
    list->nItem = 0;
    list->cbFree = size - kListHeaderSize;
    list->pszTop = ListEnd(list);
    list->pszEmpty = ListEnd(list) - 1;
    *list->pszEmpty = '\0';
}

// The doubled copy of VORLCListExpand without freeing the old block (an insert may still need
// a string in it). NULL when the doubled size would pass the largest int or allocation fails;
// records nothing.
SzList *ListCopyDoubled(const SzList *list);

} // namespace vorlc
