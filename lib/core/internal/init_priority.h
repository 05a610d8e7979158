// Priorities of the core library's load-time constructors. They run after the runtime's frame
// registration and before its own mutex set-up, in this order, whatever the link order, also from
// a static library (which is linked whole for that reason):
//   1. the popen list's fork-child handler (releases the list's spin lock in a child),
//   2. the lock-file table's thread key, with its fork-child handler (closes the lock files).
// Fork-child handlers run in registration order, so a child first releases the popen lock and
// then closes the lock files.
#pragma once

#define VORLC_INIT_PRIORITY_POPEN 101
#define VORLC_INIT_PRIORITY_LOCK_TABLE 103  // 102 stays free, so that a test can stand between
