/*
 * Loads ICU's common and i18n libraries at run time and binds the UTF-8 conversion, upper-casing
 * and collation entry points into one table. Icu hands that table out from its first call on, or
 * null when a library or symbol is missing.
 */
#include <dlfcn.h>
#include <unicode/uvernum.h>

#include "internal/icu.h"

// The libraries and their entry points carry ICU's version, as the headers name them.
#define VORLC_ICU_NAME2(name) #name
#define VORLC_ICU_NAME(name) VORLC_ICU_NAME2(name)

namespace vorlc {

namespace {

template <typename Function>
bool Bind(void *library, const char *name, Function &out)
{
    // dlsym's result is cast to the member's function-pointer type, and null means the symbol is
    // absent.
    out = reinterpret_cast<Function>(dlsym(library, name));
    return out != nullptr;
}

const IcuCalls *Load()
{
    // The file names carry the version the program was built against, so only that ICU is loaded.
    void *common = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    void *i18n = dlopen("libicui18n.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    // The table is static, so the pointer returned stays valid after Load returns.
    static IcuCalls calls;
    if (!common || !i18n || !Bind(common, VORLC_ICU_NAME(u_strFromUTF8), calls.strFromUTF8) ||
        !Bind(common, VORLC_ICU_NAME(u_strToUTF8), calls.strToUTF8) ||
        !Bind(common, VORLC_ICU_NAME(u_strToUpper), calls.strToUpper) ||
        !Bind(i18n, VORLC_ICU_NAME(ucol_open), calls.collatorOpen) ||
        !Bind(i18n, VORLC_ICU_NAME(ucol_close), calls.collatorClose) ||
        !Bind(i18n, VORLC_ICU_NAME(ucol_strcoll), calls.collatorCompare))
        return nullptr;
    return &calls;
}

} // namespace

const IcuCalls *Icu()
{
    // The static local runs Load once, at the first call, and C++ makes that initialisation
    // thread-safe; a failure is kept too, so later calls return null without retrying.
    static const IcuCalls *const calls = Load();
    return calls;
}

} // namespace vorlc
