/*
 * Binary search over the item pointers from lo to hi, comparing either bytes or caseless UTF-8,
 * that returns the matching index or the bitwise complement of the insertion point on a miss.
 */
#include <cstring>

#include "internal/list_block.h"
#include "vorlc/unicode.h"

int VORLCListBSearch(SzList *list, int hi, int lo, const char *key, int caseless)
{
    if (!list || !key)
        return ~lo;
    char **items = vorlc::ListItems(list);
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp;
        if (caseless) {
            cmp = VORLCUnicodeUtf8StrCaseCmp(key, items[mid]);
            // A result of -2 from the caseless compare ends the search at once, reporting the
            // insertion point reached so far.
            if (cmp == -2)
                return ~lo;
        } else {
            cmp = std::strcmp(key, items[mid]);
        }
        if (cmp < 0)
            hi = mid - 1;
        else if (cmp > 0)
            lo = mid + 1;
        else
            return mid;
    }
    // Example: items "a","c" and key "b" leave lo at 1, so ~1 = -2 is returned; the complement
    // keeps even position 0 negative.
    return ~lo;
}
