// The status monitor readshm.exe: what the sync worker publishes in the
// progress block, on a terminal or as a JSON file, and the one-line summary
// the worker puts into its terminal's title.
//
// The monitor only reads: the block (without a lock, as every reader of it
// does), the options in memory, the facade's summaries of the block and the
// sizes of the state database's files. Texts from the block are file names
// from any device of the account and from shares: on a terminal every
// control byte of them is shown as "?".
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

#include <cstddef>
#include <cstdint>

#include "facade/guiutil.h"
#include "init.h"
#include "status/status.h"

// A transfer slot is shown while its last report is at most this many whole
// seconds old.
#define READSHM_UPLOAD_MAXAGE 89
#define READSHM_DOWNLOAD_MAXAGE 8
// Pauses between two rounds, microseconds.
#define READSHM_CONSOLE_PAUSE 500000
#define READSHM_JSON_PAUSE 10000

// Everything one round shows, gathered first so that the screen and the JSON
// object are made from values in memory.
struct readshm_round_t {
  int64_t now;  // the round's time, microseconds
  const char *username;
  int64_t userid;
  const char *syncfolder;
  const tasks_status_t *status;  // null without a progress block
  guiutil_estimate_t est;
  guiutil_progress_msgs_t msgs;
  int activity;  // guiutil_is_syncing
  int running;   // guiutil_worker_is_running
  int64_t lasthistid;
  // The state database's file and write-ahead log in bytes (-1 when a file
  // cannot be examined), the largest log seen, and the change count.
  int64_t dbsize;
  int64_t walsize;
  int64_t peakwalsize;
  int64_t changecount;
  // The delayed-paths lists: NUL-ended lines closed by an empty one, within
  // stalledlen bytes; null when they could not be fetched.
  const char *stalled;
  size_t stalledlen;
};

// "yes" when no activity bit is set; else "NO: " and the names of the set
// bits among localdirty, remotedirty, scanlocal and fetchremote, joined with
// ", " ("NO" alone when none of the four is set). buf holds 100 bytes.
#define READSHM_INSYNC_LEN 100
void readshm_insync_text(int activity, char *buf);

// What a round shows for "in sync": readshm_insync_text of its activity
// while a sync worker may run; "unknown: the sync worker is not running"
// when none holds the configuration's lock (the block's bits are then what
// the last worker left).
void readshm_round_insync_text(const readshm_round_t *r, char *buf);

// The sync worker's state as the round found it: "running", "not running",
// or "unknown" when its lock could not be tested.
const char *readshm_worker_text(int running);

// The rate and time part of a byte line, with its leading blank: the rate
// and the estimate's remaining seconds while bytes remain; without the time
// when the estimate has none (no rate, or 0 while more than a second's
// worth remains); "no estimate" while bytes wait and no rate is known;
// nothing when no bytes remain. buf holds READSHM_RATE_LEN bytes.
#define READSHM_RATE_LEN 64
void readshm_rate_text(int kbps, int eta, int64_t bytesrem, char *buf);

// The text with every byte below 0x20, 0x7f and every C1 control (U+0080 to
// U+009F in UTF-8) replaced by "?": nothing of it can steer a terminal.
const char *readshm_printable(const char *text, size_t len, apr_pool_t *mp);

// The console screen of one round (without the clearing sequence).
const char *readshm_console_text(const readshm_round_t *r, apr_pool_t *mp);

// The JSON object of one round, its 34 keys in the monitor's order; null
// when it cannot be made. The caller deletes it.
cJSON *readshm_json(const readshm_round_t *r);

// The title line: ESC "]2;", the counter, the flags (" sync:LRSF" with "-"
// for clear bits, or " sync:Y    " while nothing happens), the CPU percent,
// the failure counters (0 without a block), the user name up to its "@"
// (at most 63 characters, control bytes as "?") and BEL. Into buf (len
// bytes, cut when shorter).
void readshm_titlebar_text(int counter, int activity, const tasks_status_t *status, const char *username, char *buf,
                           size_t len);

// Writes the next title line on standard error and flushes it; the call
// counter starts at 0. The result of the flush.
int readshm_summary_for_titlebar(init_t *iv, apr_pool_t *mp);

// One round's figures from this process's engine (iv), at time now; *peak
// keeps the largest write-ahead log seen. 0, or 1 when the database sizes
// cannot be read (the round still holds everything else).
int readshm_gather(init_t *iv, int64_t now, int64_t *peak, readshm_round_t *r, apr_pool_t *mp);

// The JSON output file among the arguments after the program path: the one
// argument that is no "--name value" (or "--name=value") option. 0 with
// *path null for console mode, 0 with the path, 1 for more than one.
int readshm_output_arg(int argc, const char *const *argv, const char **path);
