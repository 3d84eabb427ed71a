// Crash reports of the engine's programs. There is no crash reporter a user
// can read on this platform, so every program writes its own: a handler for
// SIGSEGV, SIGBUS, SIGFPE, SIGILL and SIGABRT writes
// "zelvo-<program>-<YYYYmmdd-HHMMSS>-<pid>.crash" (0600) into the
// "DiagnosticReports" folder (0700) of the user's Logs folder, then lets the
// signal take its default course, so exit statuses stay as they were. Core
// files do not: every program turns them off at its start
// (crash_no_core_dumps), since a core of any of them holds the account's
// keys, and a relative core pattern would put it into the working folder,
// which for the sync worker is the sync folder. The report holds the program, its version, the signal, the pid,
// the time and the stack as symbol names: never memory contents.
#pragma once

#include <apr_pools.h>

// Sub-folder of path_sys_log_dir that receives the reports.
#define CRASH_REPORT_DIRNAME "DiagnosticReports"

// Installs the handler for the signals that have no handler yet (a
// sanitizer's stays in place). argv0 names the program as its log does: the
// base name up to its first '.', a leading "zelvo-" dropped. Safe to call
// again: later calls do nothing. 0, or 1 when the folder cannot be made.
int crash_install(const char *argv0, const char *version, apr_pool_t *mp);

// No core file from this process or the programs it starts: the core size
// limit goes to 0 (soft and hard, so nothing later raises it) and the
// process becomes non-dumpable (which also covers a core pattern that pipes
// to a collector, where the size limit does not count). The handler also
// moves into the report folder before the signal's default action. 0, or 1
// after logging when a setting failed.
int crash_no_core_dumps(void);

// The report name the handler would use now for this process (tests).
int crash_report_name(char *buf, int buflen);
