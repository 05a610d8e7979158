// ICU's libraries are loaded on the first Unicode call, not at program start: most programs of
// the appliance never compare or upper-case Unicode text, and ICU's libraries would otherwise
// take a large share of such a program's memory.
#pragma once

#include <unicode/ucol.h>
#include <unicode/ustring.h>

namespace vorlc {

// The ICU calls the library makes.
struct IcuCalls {
    decltype(&::u_strFromUTF8) strFromUTF8;
    decltype(&::u_strToUTF8) strToUTF8;
    decltype(&::u_strToUpper) strToUpper;
    decltype(&::ucol_open) collatorOpen;
    decltype(&::ucol_close) collatorClose;
    decltype(&::ucol_strcoll) collatorCompare;
};

// ICU's calls, loaded once for the life of the process; nullptr when its libraries cannot be
// loaded (the caller then fails as for a failed conversion or collator).
const IcuCalls *Icu();

} // namespace vorlc
