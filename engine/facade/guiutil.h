// The GUI engine facade: the engine operations that the tray program, the
// control panel and the setup wizard call in-process. Callers include this
// one header.
//
// Conventions of every operation:
// - 0 success, 1 failure, unless its line says otherwise.
// - What the facade hands out (texts, arrays, file contents) lives on the
//   process heap; the caller frees it with free(). Fixed-size answers go into
//   caller buffers of the size the caller passes.
// - A framed operation opens a frame (guiutil_begin: the options handle, a
//   pool of its own, the task base URL) and closes it before returning;
//   before engine start-up has finished every framed operation fails with
//   "library has not been initialized".
// - Settings that other processes must see are stamped with the preference
//   "updatetime" (seconds); guiutil_update_global_options reloads the options
//   record when the stamp differs from the one it holds.
#pragma once

#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_time.h>

#include <cstdint>

#include "config/opt.h"
#include "facade/guiutil_config.h"
#include "init.h"
#include "proc_stop.h"
#include "status/status.h"

// The facade's copy of the start-up record; G points at it.
extern init_t GUIUTIL_INIT_VARS;
extern init_t *G;
// When the facade last showed it was alive.
extern apr_time_t GUIUTIL_LAST_SPIN_TIME;

// Copies the whole record iv into the facade's copy. Cannot fail. Start-up
// calls it through INIT_READY_HOOK (init.h); programs that fill a record of
// their own call it themselves.
int guiutil_global_init(const init_t *iv);
// The option "ignoresslcheck" of the facade's options record (0 before
// start-up). Non-zero adds the system certificate store to the bundle; the
// service's certificate is verified either way.
int guiutil_get_ignore_ssl_check(void);
// ---- the calling frame ----

// The facade's clock (microseconds); tests replace it.
extern apr_time_t (*GUIUTIL_CLOCK)(void);
apr_time_t guiutil_now(void);

// Opens a frame: *opt the options handle of the start-up record, *mp a new
// pool without parent, *baseurl the option "taskbaseurl" (in *mp); VERBOSE is
// read from the option "verbose" while it is 0. On failure all three are NULL.
int guiutil_begin(opt_t **opt, apr_pool_t **mp, const char **baseurl);
// Closes a frame: destroys mp when given. Returns 1; callers ignore it.
int guiutil_end(opt_t *opt, apr_pool_t *mp);

// ---- preferences ----

// Stores val under key (only an existing row changes: a key without a row
// stores nothing and still succeeds), then stamps "updatetime".
int guiutil_set_pref(const char *key, const char *val);
// Reloads OPT when "updatetime" differs from the one OPT holds; else nothing.
int guiutil_update_global_options(void);
// *ready = the preference "isready" (0 when not set).
int guiutil_isready(int *ready);
// "isready" to "0", then "updatetime" to now + 5 s, so that every process
// (this one too) reloads.
int guiutil_detach_device(void);

// The settings record. The fetch fills every field but backup_disks and
// skip_scan_disks; a text that does not fit its field fails it (fields
// before it are filled). The save writes every field but username, stamps
// "updatetime" and reloads OPT.
int guiutil_fetch_config(guiutil_config_t *cfg);
int guiutil_save_config(const guiutil_config_t *cfg);

// The include and exclude patterns. The fetches hand out a heap array of
// heap strings ended by NULL. Adding makes the pattern present once;
// deleting a missing one is no error; a reset copies the default table.
int guiutil_fetch_exclude_patterns(char ***out);
int guiutil_fetch_include_patterns(char ***out);
int guiutil_add_exclude_pattern(const char *pattern);
int guiutil_add_include_pattern(const char *pattern);
int guiutil_del_exclude_pattern(const char *pattern);
int guiutil_del_include_pattern(const char *pattern);
int guiutil_reset_exclude_patterns(void);
int guiutil_reset_include_patterns(void);
// Frees an array of guiutil_fetch_*_patterns.
void guiutil_free_patterns(char **patterns);

// This calendar month's transferred bytes and the monthly limits (OPT's
// megabytes × 1,048,576; 0 = none). 1 when the statistics query fails (then
// nothing is written).
int guiutil_monthly_network_io(double *up, double *down, double *uplimit, double *downlimit);
// dir + "/" + name: trailing "/" of dir and leading "/" of name dropped, a
// dir of "." or "/" gives name alone. A result that does not fit dstsize
// bytes is refused (1, dst empty), never cut.
int guiutil_path_concat(char *dst, int dstsize, const char *dir, const char *name);
// There is no other notation on this platform: always 1.
int guiutil_to_winpath(char **dst, const char *path);

// ---- helper processes, lock files and alarm markers ----

// Lock tests (a bare lock file name lies in the log directory): 1 held,
// 0 not held or no file. A failed test gives -1 here (in the caller's pool)...
int _guiutil_cmd_isrunning(const char *lockfile, apr_pool_t *mp);
// ...1 here (counted as running, so no second process is started)...
int guiutil_cmd_isrunning(const char *lockfile);
// ...2 for the worker and refresh locks of the options record...
int guiutil_worker_is_running(void);
int guiutil_refresh_is_running(void);
// ...-1 for the tray lock, or 1 when the frame fails.
int guiutil_taskbar_isrunning(void);
int _guiutil_taskbar_isrunning(const global_options_t *g, apr_pool_t *mp);

// Starts the program cmd of the installation directory, without arguments
// and without waiting. A cmd that is empty, ".", ".." or holds "/" is
// refused (1): only programs of the installation are started.
int guiutil_cmd_spawn(const char *cmd);
// SIGTERM to this user's processes whose argv[0] base name is procname.
// 1 only when its pool cannot be made.
int guiutil_cmd_kill(const char *procname);
// SIGTERM to this user's processes named procname that hold lockfile, a
// second's wait, and the lock test again: 0 when the lock is free, else 1
// with "force kill failed: %s may still be running".
int _guiutil_stop_cmd(const char *procname, const char *lockfile, apr_pool_t *mp);
// The holders of a lock file, whatever their names (a bare name lies in the
// log directory): platform_lock_holders over it. The tray stops its helpers
// by these lists, so that it never reaches another configuration's.
typedef platform_lock_holder_t guiutil_lock_holder_t;
int guiutil_lock_holders(const char *lockfile, const char *childarg, guiutil_lock_holder_t *out, int max,
                         int *count);
// No helpers to stop on this platform: always 1.
int guiutil_killall_helpers(void);
int _guiutil_killall_helpers(const global_options_t *g, apr_pool_t *mp);

// The database alarm markers of the configuration directory. 1 when
// "state.db.corrupt" exists (it stays); every failure reads as 0.
int guiutil_check_dbcorrupt(void);
// 1 when "state.db.stucklocked" existed and was removed; else 0.
int guiutil_check_dblocked(void);

// The progress callback used when a caller passes none: logs msg, goes on (0).
int dummyprog(void *progdata, double fraction, const char *msg);

// ---- the message file and request files ----


// Replaces the message file (log directory, option "messagefile") with msg,
// whole and without a terminator, through a private temporary file and a
// rename: a reader sees the old message or the new one.
int guiutil_sendmsg_taskbar(const char *msg);
// Takes the pending message into buf (at most buflen - 1 bytes, trailing
// white space removed). No message, or one more than 59 whole seconds old
// (left in place): 0 and buf empty. The file is first renamed to a private
// name beside it, so a message written meanwhile makes a new file that the
// next call takes. 1 when it cannot be renamed, read or removed.
int guiutil_last_shell_msg(char *buf, int buflen);
// Called between the rename and the read (tests).
extern void (*GUIUTIL_TAKE_MSG_HOOK)(void);
// Writes "Q", waits 3 s, and stops a tray program that still holds its lock.
// 0 unless the frame fails.
int guiutil_stop_taskbar(void);
int _guiutil_stop_taskbar(const global_options_t *g, apr_pool_t *mp);
// Does nothing.
int guiutil_start_taskbar(void);
// 1 while the copy-to-vault request file exists; every failure reads as 0.
int guiutil_is_copy_to_vault_active(void);
// Removes the request file and purges the vault's queued items.
int guiutil_remove_pending_copy_to_vault(void);
// The excluded-items file (NUL-ended entries, then at least one more NUL)
// when its modification second differs from *mtime: 0 with *data on the
// heap and *mtime updated; 2 when unchanged or missing; 1 on failure.
int guiutil_fetch_excluded_paths(char **data, int *mtime);

// ---- status over the progress block ----
//
// The readers that only read the block (activity rows, the estimate, disk
// usage, the notification mark, the network alarm bits, the phase messages)
// are declared in status/status.h with the block itself.


// The ACTIVITY_ bits; a quiet block still gives ACTIVITY_SCANLOCAL for the
// first second after the last activity.
int guiutil_is_syncing(void);
// 1 when more than n whole seconds passed since the last activity seen.
int guiutil_lastspin_morethan(int n);
// The most entries a folder may hold to be synced: the option maxfilesindir
// of the process's options record (0 or less: no limit; 0 before start-up).
int guiutil_get_dir_file_limit(void);
// Opens and closes a frame; nothing else.
int guiutil_fetch_progress_summary(void *a, void *b, void *c);
// Stores the system proxy (its first 127 characters).
int guiutil_set_autoproxy_cache(const char *url);
// Copies the system proxy last stored (at most 127 characters and a NUL)
// into buf (size bytes). 1 when there is none, the field holds no NUL, or
// it does not fit (buf is then empty): a cut proxy URL would name another
// proxy. Else 0.
int guiutil_get_autoproxy_cache(char *buf, int size);
// Counts one failure of each kind named in bits.
void guiutil_set_network_alarm(unsigned int bits);
// Zeroes the block but its disk usage and limit. Returns 0.
int guiutil_shm_clear(void);

// ---- path lists, recent changes and change summaries ----

// One kind of remote change since the last notification.
struct guiutil_change_summary_t {
  int64_t count;     // changes of this kind by other devices
  int64_t id;        // sync id of the last one
  int64_t deviceid;  // the device that made it
  char label[512];   // empty
  char path[512];    // the item's path, at most 511 characters; empty when unknown
  char extra[512];   // empty
};

#define GUIUTIL_STALLED_BUF_MIN 8192

// The files placed most recently (the ten ring entries before the write
// index, newest first, case-blind duplicates dropped), each as sync folder,
// "/", path and a NUL, then two more NULs; *out on the heap.
int guiutil_recent_changes(char **out);
// Empties the ring and the restore log of the statistics database.
int guiutil_clear_recent_changes(void);
// With added NULL: *lasthistid and *lastsyncid become the newest of the
// remote table. Else the five kinds of changes by other devices since
// *lasthistid, and both ids advance; from a history id of 0 nothing is
// reported.
int guiutil_summarize_changes(guiutil_change_summary_t *added, guiutil_change_summary_t *modified,
                              guiutil_change_summary_t *renamed, guiutil_change_summary_t *moved,
                              guiutil_change_summary_t *deleted, int64_t *lasthistid, int64_t *lastsyncid);
// The entry at offset of the list of items not in sync: its full path
// (resolve) or its label, into buf.
int guiutil_tosync_fetch_label(char *buf, int buflen, int offset, int resolve);
// The four lists (over-full, stalled uploads, stalled downloads, delayed)
// as NUL-ended entries in buf (at least 8192 bytes, zeroed first);
// *checksum (optional) tells whether they changed.
int guiutil_fetch_stalled_paths(char *buf, int buflen, int *checksum);
// The first line of the over-full and delayed lists: its path into path
// (2048 bytes) and its reason code into *code, which is 0 when this entry
// was reported before. 1 when no complete line exists.
int guiutil_summarize_delayedlist(char *path, int *code);
// Notes over-full directories ("50#" lines, paths in the sync folder made
// relative): addmode 0 replaces the list, 1 appends; lines already there
// are skipped; what does not fit is left out (logged).
int guiutil_note_overfull_dirs(const apr_array_header_t *dirs, int addmode, apr_pool_t *mp);
// Removes the first line of each directory from the over-full list.
int guiutil_remove_underfull_dirs(const apr_array_header_t *dirs, apr_pool_t *mp);
// The number of lines of the delayed list.
int guiutil_delay_list(void);

// ---- moving the sync folder, and folder checks ----

// Progress: caller data, a fraction (-1: unknown) and a message; non-zero
// asks the running operation to stop. Errors: caller data and the error
// text; 0 goes on despite the error.
typedef int (*guiutil_progress_fn)(void *progdata, double fraction, const char *msg);
typedef int (*guiutil_error_fn)(void *errdata, const char *error);

// The copy program (found through PATH); tests may name another.
extern const char *GUIUTIL_COPY_PROGRAM;

// Moves the sync folder into newparent (an existing folder, trailing "/"
// ignored) under the name defaultfoldername, with the worker stopped: one
// rename on the same file system, else a copy by `cp -a`, after which the
// old folder is renamed " (old)" or " (old N)". needrestore non-zero creates
// the folder empty there instead and makes the worker fetch everything
// again. "sharedfolder" is changed only once the new folder exists and is
// read back. A parent inside the sync folder is refused. errbuf (errlen
// bytes) holds the copy's error text; prog and errcb may be NULL. A copy
// needs the new folder missing or empty; when it is stopped or fails, the
// new folder is removed again. When errcb accepts a copy error, the files
// that arrived incomplete are removed and the state is set for a restore,
// so that the worker fetches what is missing and deletes nothing.
int guiutil_change_syncfolder(const char *newparent, int needrestore, char *errbuf, int errlen,
                              guiutil_progress_fn prog, void *progdata, guiutil_error_fn errcb, void *errdata);
// Whether sharedfolder + "/" + path exists: 0, or 1 on failure (answer 0).
int guiutil_path_visible_in_sync_folder(int *visible, const char *path);
int guiutil_path_exists_in_sync_folder(int *exists, const char *path);
// *count = the local table's files and folders when the sync folder holds
// no top-level name but the cache folder and excluded names, else 0.
int guiutil_sync_folder_is_unexpectedly_empty(int *count);
// 1 when the path's file system gives inode and device numbers, else 0.
int guiutil_file_supports_inode_device_id(const char *file);
// Renames from to to only when nothing is named to (never replacing it):
// 0 renamed, 2 to is taken, 1 any other failure (logged).
int guiutil_rename_noreplace(const char *from, const char *to);
// The user's desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs, read without
// evaluating anything, else "~/Desktop") into buf, at most size - 1 bytes
// and a NUL. 1 when it cannot be formed or does not fit.
int guiutil_desktop_dir(char *buf, int size);
// Whether the newest stash agrees with the newest defunct configuration;
// *path is the defunct configuration's sync folder, valid until the next
// call (the caller does not free it).
int guiutil_check_consistency(const char **path, int *consistent);
// qsort comparator: descending byte order of the strings pointed at.
int cmpstringp(const void *p1, const void *p2);

// ---- the desktop session: bookmark, login item, overlays, showing files ----

// Bookmarks sharedfolder under favname; 1 only when the frame fails.
int guiutil_favourite_make(void);
// The login item (an autostart entry of the tray program).
int guiutil_is_autostart_enabled(int *enabled);
int guiutil_enable_autostart(void);
int guiutil_disable_autostart(void);
int is_autostart_enabled(int *enabled, const global_options_t *defaults, apr_pool_t *mp);
int enable_autostart(const global_options_t *defaults, apr_pool_t *mp);
int disable_autostart(const global_options_t *defaults, apr_pool_t *mp);
// Overlays by system version: the extension branch (major.minor of 10.10 and
// later) and old systems give 0; the scripting-addition branch (10.7-10.9)
// has no addition here and gives 1 without starting any program.
int guiutil_init_overlay(int major, int minor, int bugfix);
// The system version the overlay set-up and the windows' version tests go by
// (the platform layer's fixed modern version); any pointer may be NULL.
void guiutil_os_version(int *major, int *minor, int *bugfix);
int guiutil_init_overlay_osx(int major, int minor, int bugfix, apr_pool_t *mp);
int guiutil_is_osax_installed(apr_pool_t *mp);
int guiutil_install_osax(apr_pool_t *mp);
// Nothing to remove: 0.
int guiutil_uninstall_overlay(void);
// Badge refresh: replaces "overlay.todo" in the log directory with paths (an
// array of const char *), each followed by "\n", through "overlay.todo.tmp"
// (0600) and a rename, so a reader sees one list whole. A path holding a line
// feed would read as two paths: it is left out with a log line. An empty list
// leaves an empty file. 0, or 1 with the previous file left in place.
// g is not read.
int path_refresh_icon_list(const apr_array_header_t *paths, const global_options_t *g, apr_pool_t *mp);
// Gives folder (an absolute path) the custom icon PATH_FOLDER_ICON_NAME
// through GIO. Success is not required: whatever `gio` does, and a missing
// folder or image, cost only the icon and a log line; the result is 0. 1 only
// for a folder that is not an absolute path.
int path_overlay_logo(const char *folder, apr_pool_t *mp);
// argv (4 pointers) = {"xdg-open", folder holding sharedfolder/path, NULL,
// NULL}, the texts packed into buf, which needs the item's path length + 200
// bytes; on failure 1 and argv[0] NULL.
int guiutil_argv_for_revealing_file(char **argv, char *buf, int buflen, const char *path);
// Runs the installation's program restartexplorercmd when it is a plain
// name of an existing file, and waits; else 1.
int guiutil_restart_explorer(void);

// ---- the account and this computer ----

// Progress of service requests: caller data and the transfer's four counts
// (download total and done, upload total and done); provisioning also
// announces its stages as (-1, -1, stage, 0). Non-zero stops the request.
typedef int (*guiutil_xfer_fn)(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// Whether username (a leading byte-order mark dropped) logs in with
// password: 0 with *ok 1, or *ok 0 when the service refused the pair
// ("Could not authenticate"); 1 on any other failure, its text in errbuf.
int guiutil_testlogin(const char *username, const char *password, int *ok, char *errbuf, int errbuflen,
                      guiutil_xfer_fn progfunc, void *progdata);
// *exists: whether the address (ASCII letters lower-cased) has an account.
// errbuf may be NULL.
int guiutil_emailexists(const char *email, int *exists, char *errbuf, int errbuflen, guiutil_xfer_fn progfunc,
                        void *progdata);
// The account's keys re-encrypted under passwd at the service. The progress
// callback is not called.
int guiutil_chpass(const char *passwd, char *errbuf, int errbuflen, guiutil_xfer_fn progfunc, void *progdata);
// 1 unless the option "disablechpass" is set.
int guiutil_is_chpass_enabled(void);
// Attaches this computer to a new (newuser non-zero) or existing account:
// the sync folder (0750), bookmark, icon and login item, the service's
// provisioning, the markers, a state backup, "isready" "1", "devicename" and
// "updatetime", the new account's keys in memory and a settings stash. An
// attached computer is refused with errno 20001 and the error list in errbuf,
// before anything is touched. unused is not read.
int guiutil_provision(const char *username, const char *firstname, const char *lastname, const char *password,
                      const char *syncdir, const char *devicename, int newuser, int unused, int passwordstyle,
                      const char *overrideversion, char *errbuf, int errbuflen, guiutil_xfer_fn progfunc,
                      void *progdata);
// 1 when any of the three stored keys in memory is still an envelope.
int guiutil_is_config_locked(void);
// Opens the three keys with the internal key when all three are locked, and
// publishes them together; 0 when they are usable (or nothing to do), 1
// with all three still locked.
int guiutil_unlock_config(void);
// Full paths of every stash directory, the newest (greatest name) first, as
// a heap array ended by NULL (free each entry and the array).
int guiutil_stashed_backup_dirs(char ***dirs);
// Restores the settings of a stash (NULL, "" or "1": the newest) and
// refreshes the account; a cancelled account is refused.
int guiutil_restore_prev_config(const char *stashdir, guiutil_xfer_fn progf, void *progd);
// 1 with the account's name in name when this unattached computer has a
// stash whose device the service knows; else 0 (also on every failure).
int guiutil_restore_is_possible(char *name, int namelen);
// DEFAULT_CAINFO = the installation's CA bundle.
int guiutil_init_custom_certs(void);
// The service's raw reply to a refresh of this device, into out (at most
// outlen - 1 bytes and a NUL).
int guiutil_fetch_raw_refresh_data(char *out, int outlen);

// ---- web-panel addresses and public links ----
//
// The addresses fill buf (len bytes, cut to it, always NUL-terminated when
// len > 0); on failure buf is empty and the result 1. Sync ids given as text
// must be decimal numbers from 1 to 2^48 - 1.

// Destination codes: 0 default, 1 manage a share (p1 = sync id), 2 manage a
// public link (p1), 3 device list, 4 open a folder (p1), 5 more space,
// 6 events. The address logs the browser in: its fragment carries a fresh
// lookup key and the key of the deposit made at the service. When no
// deposit can be made, buf is the "autologinfailurl" value and the result 0.
int guiutil_autologin_dest_url(int dest, char *buf, int len, const char *p1, const char *p2, const char *p3);
// Code 0 only: activate this device, through the plain login page.
int guiutil_manuallogin_dest_url(int dest, char *buf, int len, const char *p1, const char *p2, const char *p3);
int guiutil_autologin_url(char *buf, int len);
int guiutil_manageshare_url(const char *syncid, char *buf, int len);
int guiutil_managepublink_url(const char *syncid, char *buf, int len);
int guiutil_devicelist_url(char *buf, int len);
int guiutil_gotofolder_url(const char *syncpid, char *buf, int len);
int guiutil_morespace_url(char *buf, int len);
int guiutil_events_url(char *buf, int len);
int guiutil_device_activate_url(char *buf, int len);
// Files the request "<syncid>,Compat" (compat non-zero) or "<syncid>,Secure"
// for the worker; on failure the tray program is told "makepublinkerr".
int guiutil_publink_create(const char *syncid, int compat);
// The public address of the link of the item whose id leads syncid (text
// after the number, such as ",Compat", is ignored).
int guiutil_publink_url(const char *syncid, char *buf, int len);

// ---- upgrade, quota and notification gates; the install hand-off ----
// (guiutil_upgrade.cpp) None of these opens a frame: each makes a pool of
// its own.

// The force-upgrade test file, in the log directory: while it exists an
// upgrade counts as possible even to an equal or older version.
#define GUIUTIL_FORCE_UPGRADE_FILE "zelvo-force-upgrade"
// Bytes the low-disk gate wants free beyond what the downloads still bring.
#define GUIUTIL_LOWDISK_MARGIN 100000000LL

// The version the program carries, compared with "latestversion" (tests
// replace it).
extern const char *GUIUTIL_OWN_VERSION;

// Why a hand-off did not start, for the user: a file it copies (the package
// or one of the installation's) is missing, or is there but no readable
// file; the installation's program, once copied, cannot be run; anything
// else (a refused name, the private folder, the settings' export, the start
// itself) is OTHER, without a file.
#define GUIUTIL_HANDOFF_STARTED 0
#define GUIUTIL_HANDOFF_MISSING 1
#define GUIUTIL_HANDOFF_UNREADABLE 2
#define GUIUTIL_HANDOFF_NOT_RUNNABLE 3
#define GUIUTIL_HANDOFF_OTHER 4
struct guiutil_handoff_result_t {
  int reason;       // GUIUTIL_HANDOFF_*
  char path[4096];  // the file concerned (cut to the field); empty for OTHER
};

// Hands the installation (uninstall 0: of the downloaded update package) or
// the uninstallation over to the installation's program "reinstallcmd":
// the files named by "reinstallhelpercmds" (";"-separated plain names) and
// the package are copied, each created anew with its source's mode, into a
// new private folder "zelvo-handoff-XXXXXX" (0700) of the temporary
// directory, the core settings are exported into a new stash, and the
// program is started there by its full path with one argument (the
// package's base name, or "-"), not waited for. Uninstalling first removes
// the login item and the sidebar bookmark. 0 when the program started; 1
// otherwise, the private folder then removed, and *why (optional) says why
// (the log has the details).
int guiutil_install_latest_version(int uninstall, guiutil_handoff_result_t *why);
// 0 not possible (also on any failure), 1 possible, 2 possible because the
// force-upgrade file exists. Never when "latestversion" is empty, its
// package file is missing, or the installation directory belongs to
// another user.
int guiutil_upgrade_is_possible(void);
// 1 when an upgrade is possible and the delay file is missing or at least
// "delayupgradeseconds" old; else 0.
int guiutil_upgrade_can_show_notif(void);
// Writes "delay" into the delay file ("delayupgradefile", log directory).
int guiutil_upgrade_delay_notif(void);
// 1 when the sync folder's volume has fewer bytes free than the downloads
// still need (the estimate's remaining download bytes) plus
// GUIUTIL_LOWDISK_MARGIN; else 0, also on failure. needmb and availmb (may
// be NULL) get both figures in megabytes of 1,000,000 bytes.
int guiutil_lowdisk_can_show_notif(double *needmb, double *availmb);
// 0 with *overflags: 0x1 this month's uploads over "uploadlimitmb" ×
// 1,000,000 bytes, 0x2 downloads over "downloadlimitmb" × 1,000,000 (a limit
// of 0 is none; a total equal to the limit is not over). 1 when the totals
// cannot be read (*overflags 0).
int guiutil_is_within_quota(int *overflags);
// The option "autoupgrade".
int guiutil_allow_autoupgrade(void);
// The recent log messages into buf (len bytes).
int guiutil_fetch_recent_logs(char *buf, int len);

// ---- cache settings, proxy settings and the network test ----
// (guiutil_cache.cpp, guiutil_network.cpp)

// Transfer-style progress: data, download total, downloaded, upload total,
// uploaded; non-zero stops the operation, which then fails.
typedef int (*guiutil_xfer_progress_fn)(void *data, double dltotal, double dlnow, double ultotal, double ulnow);

// The cache folder's path, cut to size - 1 bytes.
int guiutil_cachedir_path(char *buf, int size);
// days: a whole decimal number 1..60, stored as "cachelife" with
// "updatetime" and put into OPT at once; else 1 with "bad value for
// cachelife %s, want 1..60".
int guiutil_set_cachelife(const char *days);
int guiutil_get_cachelife(void);
// Empties the cache folder's sub-folders and the trash store, trims the
// digest cache, marks state.db for a vacuum and removes old packages; 1 at
// the first failure or when progfunc (may be NULL) asks to stop.
int guiutil_purge_cache(guiutil_xfer_progress_fn progfunc, void *progdata);
// Removes the log directory's "*tar.gz", then "*.msi" files; 1 only when
// there is no log directory.
int guiutil_purge_old_installer(apr_pool_t *mp);

// The system proxy into buf (cut to size - 1): 0, or 2 when none (buf
// empty), 1 when the work could not start. a and b go to proxy_guess.
int guiutil_guess_proxy(char *buf, int size, void *a, void *b);

// Bits of the network test.
#define GUIUTIL_NET_DOWNLOAD 0x1
#define GUIUTIL_NET_UPLOAD 0x2
#define GUIUTIL_NET_TASK 0x4
#define GUIUTIL_NET_CERT 0x8   // a failure was the certificate (transfer error 51 or 60)
#define GUIUTIL_NET_NOTEST 0xffff  // the test could not be set up

// The connection handle that cached network tests keep between calls, and
// how handles are made (tests replace it).
typedef void CURL;
extern CURL *SAVEDCURL;
extern CURL *(*GUIUTIL_CURL_INIT)(void);

// Tests the task host, then (unless taskonly) the upload and download hosts,
// through proxyurl when given ("" no proxy), else through the proxy of the
// five settings (all from the options when proxytype is NULL). usecached:
// the kept connection (a fresh handle while another test uses it); it is
// dropped after any failure. ignorecert adds the system's certificate store;
// the service's certificate is checked either way. The GUIUTIL_NET_ bits.
int guiutil_test_network(const char *proxytype, const char *proxyhost, const char *proxyport, const char *proxyuser,
                         const char *proxypass, const char *proxyurl, int usecached, int taskonly,
                         guiutil_xfer_progress_fn progfunc, void *progdata, int ignorecert);

// Buffer sizes of the proxy settings.
#define GUIUTIL_PROXY_TYPE_LEN 32
#define GUIUTIL_PROXY_HOST_LEN 128
#define GUIUTIL_PROXY_PORT_LEN 32
#define GUIUTIL_PROXY_USER_LEN 32
#define GUIUTIL_PROXY_PASS_LEN 32

// The five proxy options into the caller's buffers of the sizes above (a
// NULL buffer is skipped), each cut to fit.
int guiutil_get_proxy_info(char *type, char *host, char *port, char *user, char *pass);
// Stores "proxytype", "proxyhost", "proxyport", "proxyuser" and "proxypass"
// in that order and reloads the options: 0. A value longer than its buffer
// size less one is refused (1, nothing stored).
int guiutil_set_proxy_info(const char *type, const char *host, const char *port, const char *user,
                           const char *pass);
// "ignoresslcheck": 0 for "0" (natural order, case-blind), else 1, into
// OPT and stored as that number. Always 0.
int guiutil_set_ignore_ssl_check(const char *text);

// ---- report files: CSV export, install log, vault report, debug report ----
// (guiutil_reports.cpp; the debug report's stages are facade/debug.h)

struct state_info_t;

// The export's state, one per export.
struct guiutil_csv_ctx_t {
  int64_t total;    // remote rows, the progress total
  struct apr_file_t *f;  // the report file
  int64_t counter;  // rows seen, folders included, across both trees
  const char *base; // label of the tree under way: "Zelvo", then "Vault"
  guiutil_xfer_progress_fn progfunc;
  void *progdata;
};

// Writes "zelvo-report-MMDD-HHMMSS.csv" into the sync folder: the header
// "PATH,ID,SIZE,BASE" with the first row, then one CR LF line per remote
// file ("path" quoted with \" \\ \n \r escapes and cut after 4046 bytes with
// "....", id, size, "Zelvo" or "Vault"), the main tree then the vault, in
// the tree dump's order. progfunc (may be NULL) gets (data, rows, total, 0,
// 0) every 100 rows; non-zero stops. path (pathlen bytes) receives the
// report's path as soon as it is known. 0; 1 with the file removed.
int guiutil_generate_csv(char *path, int pathlen, guiutil_xfer_progress_fn progfunc, void *progdata);
// The row filter of the export's tree dumps (state_dump_outfilter_t).
int guiutil_generate_csv_output_filter(void *ctx, state_info_t *info, int depth, apr_pool_t *mp);
// The install log "zelvo-install-log.txt" in the home folder: mode 1 copies
// every later log line into it (created empty, 0600), 0 stops the copy, -1
// stops it and removes the file; any mode only logs the path first. 0; 1
// when the home folder is unknown.
int guiutil_enable_homedir_log(int mode);
// The newest "zelvo-vault-*.txt" of the cache folder's report folder (by
// modification time; ties: the greatest name) into buf. 1 when there is
// none or it does not fit.
int guiutil_locate_latest_vault_report(char *buf, int buflen);
// Sends a debug report: logs and unsent crash reports; level 1 or more adds
// process information, exactly 2 the state database. reportname is not
// used. 0 when sent; 1 on any failure or when progfunc stopped it.
int guiutil_send_debug_info(guiutil_xfer_progress_fn progfunc, void *progdata, const char *reportname, int level);
// ---- the selective-sync tree (guiutil_selsync.cpp) ----
// None of these opens a frame. Paths are relative to the sync folder; the
// control panel's form with a "/" after each component is taken as well.

// The folders directly below parent ("" for the sync folder), from the
// remote table (read under the state database's thread mutex only) and the
// disk, as one JSON object on the heap (*out, freed with free): a member per
// folder, keyed by its sync id in decimal, or "0", "-1", "-2" ... for folders
// found on disk only, each {"label", "id" (0 for local-only), "grandkids":
// [{"label", "id"}, ...]}; a grandkid on both sides is there twice, once with
// id 0. Files and the cache folder never appear. A parent beginning with "/"
// or with a "." or ".." component is refused. 1 on any failure, *out NULL.
int guiutil_selsync_fetch_kids(const char *parent, char **out);
// Pointers to the include and exclude lists inside OPT (NUL-ended paths,
// then an empty one), valid until the options are next reloaded. Always 0.
int guiutil_selsync_fetch_paths(const char **inc, const char **exc);
// Stores new include and exclude lists (NULL-ended arrays; the include list
// is deprecated and logged when not empty). A path that leaves the
// stored exclude list gets its remote subtree marked dirty, so the worker
// fetches it again. Each list is stored as far as the field it is loaded
// into holds it; then "updatetime", a reload of OPT and a new stash. A
// path that is empty, not UTF-8, holds a line break, begins with "/" or has
// a "." or ".." component refuses the whole save before anything changes.
int guiutil_selsync_save_paths(const char *const *inc, const char *const *exc);
// 1 when guiutil_selsync_save_paths would store path, 0 when it refuses it
// (so a window can say which name kept a choice from being saved).
int guiutil_selsync_path_ok(const char *path);
// qsort comparator: case-blind ascending order of the strings pointed at.
int guiutil_strcmp_nc_asc(const void *a, const void *b);
