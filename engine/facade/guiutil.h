// The GUI engine facade's own state, and the values of it that the service
// client reads in every process.
#pragma once

#include <apr_time.h>

#include <cstdint>

#include "init.h"

// The facade's copy of the start-up record; G points at it.
extern init_t GUIUTIL_INIT_VARS;
extern init_t *G;
// When the facade last showed it was alive.
extern apr_time_t GUIUTIL_LAST_SPIN_TIME;

// What the progress header tells the service of the transfers in progress.
// Byte counts are scaled by 1.05; rates (kB/s) and times left (s) are 0 when
// no estimate can be made.
struct guiutil_estimate_t {
  double upfilesrem;
  double upfilespeak;
  double upbytesrem;
  double upbytespeak;
  int32_t upratekbps;
  int32_t upsecsleft;
  double downfilesrem;
  double downfilespeak;
  double downbytesrem;
  double downbytespeak;
  int32_t downratekbps;
  int32_t downsecsleft;
  int32_t localdirty;
  int32_t remotedirty;
};

// Copies the whole record iv into the facade's copy. Cannot fail.
int guiutil_global_init(const init_t *iv);
// The option "ignoresslcheck" of the facade's options record (0 before
// start-up). Non-zero adds the system certificate store to the bundle; the
// service's certificate is verified either way.
int guiutil_get_ignore_ssl_check(void);
// Copies the system proxy last stored in the status block (at most 127
// characters and a NUL) into buf (size bytes). 1 when there is none, the
// field holds no NUL, or it does not fit (buf is then empty): a cut proxy
// URL would name another proxy. Else 0.
int guiutil_get_autoproxy_cache(char *buf, int size);
// The progress estimate from the status block's counts: files and bytes
// remaining and their peaks per direction, and the dirty counts; rates and
// times left 0. Without a status block every field is 0. Returns 0.
int guiutil_estimate_progress(guiutil_estimate_t *estimate);

// The most entries a folder may hold to be scanned: the option maxfilesindir
// of the process's options record (0 or less: no limit; 0 before start-up).
int guiutil_get_dir_file_limit(void);
// Writes the over-full list of the status block: one "50#PATH\n" line per
// path of dirs (up to its first NULL), the sync folder's prefix cut from a
// path that starts with it; a line already there is skipped, and the list
// ends at the first line that does not fit ("Cannot append directories to
// the overfull list (buffer would overflow)!"). addmode 0 replaces the list,
// 1 appends to it; any other value is refused (1). 0 otherwise.
int guiutil_note_overfull_dirs(const char *const *dirs, int addmode, apr_pool_t *mp);
// Takes the line of each path of dirs (same prefix rule) off the over-full
// list. 0.
int guiutil_remove_underfull_dirs(const char *const *dirs, apr_pool_t *mp);
