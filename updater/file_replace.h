// A small file the updater rewrites whole: put in place through a temporary file beside it.
#pragma once

#include <string_view>

namespace updt {

// Which step of ReplaceFile failed, so that the caller logs it in its own words.
enum class ReplaceStep { Done, Open, Write, Rename, Sync };

// Writes text into a temporary file "%s.XXXXXX" beside szPath (mode 0644, never through a link),
// syncs it, renames it over szPath and syncs szPath's directory. A failure before the rename leaves
// szPath as it was and no temporary file; Sync: the new text is in place, its directory not synced.
// Syncs the directory that holds szPath, so that a rename or removal there survives a power loss;
// false when it cannot be opened or synced.
bool SyncDirectoryOf(const char *szPath);

ReplaceStep ReplaceFile(const char *szPath, std::string_view text);

} // namespace updt
