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

// The marks and folders that carry a backup from one run to the next are evidence to check: a
// folder counts only when it is a directory of its own (a link is never followed), a mark only
// when it is a regular file in such a folder (a FIFO, a link or a directory there is no mark).

// Whether szPath is a directory, not a link to one.
bool IsOwnDirectory(const char *szPath);

// Whether szDir is a directory of its own holding szMark as a regular file.
bool HasMark(const char *szDir, const char *szMark);

// Removes szMark from szDir without following anything (a directory at its place is no mark and
// is left) and syncs szDir, so that the mark never comes back after a power loss once a later
// step relies on its removal. True when no mark is left and the removal (if any) is on disk; a
// folder that is absent or no directory of its own holds no mark.
bool RemoveMark(const char *szDir, const char *szMark);

// Removes the directory szPath and everything in it ("rm -rf"), when it is a directory of its own,
// and syncs its parent. True when it is gone (or was never there) and that is on disk; a link
// there is left as it is, and counts as gone.
bool RemoveOwnDirectory(const char *szPath);

} // namespace updt
