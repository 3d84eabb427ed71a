// What the processes of the user tell each other: the progress and status
// block they share through the file "progress.shmem" in the application
// directory, its writers' helpers and its readers, and the tray program's
// message file. The speed throttle over the block's rates is status/throttle.h.
//
// The block is a file format: programs built separately read the same bytes,
// so every field has a fixed offset (checked below), fields are little-endian
// fixed-width types, 64-bit fields sit on 4-byte boundaries (the layout is
// packed to 4), and nothing in it is a pointer. Zero is the idle value of
// every field. Stamps are microseconds since the epoch, 0 = idle.
//
// This floor sits right above base/: it takes in nothing of the options
// store, the transport or the task engine, so every layer can write and read
// the block.
#pragma once

#include <apr_pools.h>
#include <apr_time.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct global_options_t;

// Size of the shared segment; the block uses only its start.
#define TASKS_SHM_SIZE 262144
#define TASKS_SHM_NAME "progress.shmem"
#define TASKS_MAX_THREADS 20
#define TASKS_RECENT_SLOTS 11
#define TASKS_LIST_SIZE 2048

// Codes of the lines of the status lists.
enum delayed_code_t {
  DELAYED_REMOTE = 10,
  DELAYED_LOCAL = 20,
  DELAYED_UPLOAD_STALLED = 30,
  DELAYED_REMOTE_INUSE = 31,
  DELAYED_LOCAL_INUSE = 32,
  DELAYED_DELETE_INUSE = 33,
  DELAYED_DIR_LOCKED = 34,
  DELAYED_DOWNLOAD_STALLED = 40,
  DELAYED_DELETE_FAILED = 41,
  DELAYED_OVERFULL_DIR = 50,
};

#pragma pack(push, 4)

struct tasks_totals_t {
  int64_t filerem;
  int64_t filespeak;
  int64_t bytesrem;
  int64_t bytespeak;
  double bps;  // copy to vault: also the phase code (-1000, -2000, -3000)
};

struct tasks_prog_t {
  int64_t stamp;
  char name[1024];
  double fraction;
  double rate;
  int64_t secondsleft;
  int64_t bytesdone;
  int64_t bytesleft;
  int64_t shortdigest;
  char digest[80];
  int32_t abort;
};

struct tasks_putprog_t {
  int64_t stamp;
  int32_t items;
  int32_t sending;
  int32_t segments;
  int64_t bytesdone;
  int64_t bytestotal;
  int64_t itemsdone;
  int64_t itemstotal;
};

struct tasks_digestprog_t {
  int64_t stamp;
  char path[128];
  int64_t size;
  int64_t read;  // bytes hashed so far
};

struct tasks_scanprog_t {
  int64_t stamp;
  char path[1024];
};

struct tasks_flushprog_t {
  int64_t stamp;
  int32_t total;
  int32_t sent;
};

struct tasks_reconprog_t {
  int64_t stamp;
  int64_t count;
  char path[1024];
};

struct tasks_vacuumprog_t {
  int64_t stamp;
  int32_t changes;
};

struct tasks_putcallprog_t {
  int64_t stamp;
  int32_t entries;
  int32_t dirtyin;
  int32_t dirtyout;
};

struct tasks_phase_t {
  int64_t stamp;
  char msg1[256];
  char msg2[256];
  char msg3[256];
};

struct tasks_dirtyphase_t {
  int64_t stamp;
  char msg1[128];
};

struct tasks_recent_t {
  char path[1024];
  int64_t time;
};

struct tasks_status_t {
  tasks_totals_t uptotals;
  tasks_totals_t downtotals;
  tasks_totals_t vaulttotals;
  char reserved1[32];
  int64_t lastupload;
  char reserved2[8];
  int64_t lastdownload;
  tasks_prog_t uploads[TASKS_MAX_THREADS];
  tasks_prog_t downloads[TASKS_MAX_THREADS];
  tasks_prog_t vaultprog;
  char reserved3[1164];
  tasks_putprog_t putprog;
  tasks_digestprog_t digestprog;
  tasks_scanprog_t scanprog;
  tasks_flushprog_t flushprog;
  tasks_reconprog_t reconprog;
  tasks_vacuumprog_t vacuumprog;
  tasks_putcallprog_t putcallprog;
  uint32_t upalarm;  // the three alarms change only through APR's atomics
  uint32_t downalarm;
  uint32_t netalarm;
  char reserved4[12];
  char overfulldirs[TASKS_LIST_SIZE];
  char upstalled[TASKS_LIST_SIZE];
  char downstalled[TASKS_LIST_SIZE];
  char delayed[TASKS_LIST_SIZE];
  tasks_phase_t indexlocal;
  tasks_phase_t indexremote;
  tasks_phase_t indexrecon;
  tasks_dirtyphase_t indexdirty;
  tasks_recent_t recent[TASKS_RECENT_SLOTS];
  int32_t recentnext;
  int64_t recentsaved;
  int32_t localdirty;
  int32_t remotedirty;
  char reserved5[8];
  int64_t lasthistid;
  int32_t downqueuesize_s;
  int32_t downqueuesize_m;
  int32_t downqueuesize_l;
  int32_t upqueuesize_s;
  int32_t upqueuesize_m;
  int32_t upqueuesize_l;
  int32_t quotaflags;
  int64_t diskusage;
  int64_t disklimit;
  int64_t insyncsince;
  int64_t lcachehits;
  int64_t lcachemisses;
  int64_t rcachehits;
  int64_t rcachemisses;
  double cpupercent;
  char autoproxyurl[128];
  char lastnotified[2048];
  char lastnotifiedhistid[128];
};

#pragma pack(pop)

static_assert(sizeof(double) == 8, "the block stores IEEE-754 doubles");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the block is little-endian");

#define TASKS_CHECK_AT(type, field, offset) static_assert(offsetof(type, field) == (offset), #type "." #field)

static_assert(sizeof(tasks_totals_t) == 40, "tasks_totals_t");
TASKS_CHECK_AT(tasks_totals_t, filespeak, 8);
TASKS_CHECK_AT(tasks_totals_t, bytesrem, 16);
TASKS_CHECK_AT(tasks_totals_t, bytespeak, 24);
TASKS_CHECK_AT(tasks_totals_t, bps, 32);

static_assert(sizeof(tasks_prog_t) == 1164, "tasks_prog_t");
TASKS_CHECK_AT(tasks_prog_t, name, 8);
TASKS_CHECK_AT(tasks_prog_t, fraction, 1032);
TASKS_CHECK_AT(tasks_prog_t, rate, 1040);
TASKS_CHECK_AT(tasks_prog_t, secondsleft, 1048);
TASKS_CHECK_AT(tasks_prog_t, bytesdone, 1056);
TASKS_CHECK_AT(tasks_prog_t, bytesleft, 1064);
TASKS_CHECK_AT(tasks_prog_t, shortdigest, 1072);
TASKS_CHECK_AT(tasks_prog_t, digest, 1080);
TASKS_CHECK_AT(tasks_prog_t, abort, 1160);

static_assert(sizeof(tasks_putprog_t) == 52, "tasks_putprog_t");
TASKS_CHECK_AT(tasks_putprog_t, items, 8);
TASKS_CHECK_AT(tasks_putprog_t, sending, 12);
TASKS_CHECK_AT(tasks_putprog_t, segments, 16);
TASKS_CHECK_AT(tasks_putprog_t, bytesdone, 20);
TASKS_CHECK_AT(tasks_putprog_t, bytestotal, 28);
TASKS_CHECK_AT(tasks_putprog_t, itemsdone, 36);
TASKS_CHECK_AT(tasks_putprog_t, itemstotal, 44);

static_assert(sizeof(tasks_digestprog_t) == 152, "tasks_digestprog_t");
TASKS_CHECK_AT(tasks_digestprog_t, path, 8);
TASKS_CHECK_AT(tasks_digestprog_t, size, 136);
TASKS_CHECK_AT(tasks_digestprog_t, read, 144);

static_assert(sizeof(tasks_scanprog_t) == 1032, "tasks_scanprog_t");
static_assert(sizeof(tasks_flushprog_t) == 16, "tasks_flushprog_t");
TASKS_CHECK_AT(tasks_flushprog_t, total, 8);
TASKS_CHECK_AT(tasks_flushprog_t, sent, 12);
static_assert(sizeof(tasks_reconprog_t) == 1040, "tasks_reconprog_t");
TASKS_CHECK_AT(tasks_reconprog_t, count, 8);
TASKS_CHECK_AT(tasks_reconprog_t, path, 16);
static_assert(sizeof(tasks_vacuumprog_t) == 12, "tasks_vacuumprog_t");
TASKS_CHECK_AT(tasks_vacuumprog_t, changes, 8);
static_assert(sizeof(tasks_putcallprog_t) == 20, "tasks_putcallprog_t");
TASKS_CHECK_AT(tasks_putcallprog_t, entries, 8);
TASKS_CHECK_AT(tasks_putcallprog_t, dirtyin, 12);
TASKS_CHECK_AT(tasks_putcallprog_t, dirtyout, 16);
static_assert(sizeof(tasks_phase_t) == 776, "tasks_phase_t");
TASKS_CHECK_AT(tasks_phase_t, msg1, 8);
TASKS_CHECK_AT(tasks_phase_t, msg2, 264);
TASKS_CHECK_AT(tasks_phase_t, msg3, 520);
static_assert(sizeof(tasks_dirtyphase_t) == 136, "tasks_dirtyphase_t");
static_assert(sizeof(tasks_recent_t) == 1032, "tasks_recent_t");
TASKS_CHECK_AT(tasks_recent_t, time, 1024);

TASKS_CHECK_AT(tasks_status_t, uptotals, 0);
TASKS_CHECK_AT(tasks_status_t, downtotals, 40);
TASKS_CHECK_AT(tasks_status_t, vaulttotals, 80);
TASKS_CHECK_AT(tasks_status_t, reserved1, 120);
TASKS_CHECK_AT(tasks_status_t, lastupload, 152);
TASKS_CHECK_AT(tasks_status_t, reserved2, 160);
TASKS_CHECK_AT(tasks_status_t, lastdownload, 168);
TASKS_CHECK_AT(tasks_status_t, uploads, 176);
TASKS_CHECK_AT(tasks_status_t, downloads, 23456);
TASKS_CHECK_AT(tasks_status_t, vaultprog, 46736);
TASKS_CHECK_AT(tasks_status_t, reserved3, 47900);
TASKS_CHECK_AT(tasks_status_t, putprog, 49064);
TASKS_CHECK_AT(tasks_status_t, digestprog, 49116);
TASKS_CHECK_AT(tasks_status_t, scanprog, 49268);
TASKS_CHECK_AT(tasks_status_t, flushprog, 50300);
TASKS_CHECK_AT(tasks_status_t, reconprog, 50316);
TASKS_CHECK_AT(tasks_status_t, vacuumprog, 51356);
TASKS_CHECK_AT(tasks_status_t, putcallprog, 51368);
TASKS_CHECK_AT(tasks_status_t, upalarm, 51388);
TASKS_CHECK_AT(tasks_status_t, downalarm, 51392);
TASKS_CHECK_AT(tasks_status_t, netalarm, 51396);
TASKS_CHECK_AT(tasks_status_t, reserved4, 51400);
TASKS_CHECK_AT(tasks_status_t, overfulldirs, 51412);
TASKS_CHECK_AT(tasks_status_t, upstalled, 53460);
TASKS_CHECK_AT(tasks_status_t, downstalled, 55508);
TASKS_CHECK_AT(tasks_status_t, delayed, 57556);
TASKS_CHECK_AT(tasks_status_t, indexlocal, 59604);
TASKS_CHECK_AT(tasks_status_t, indexremote, 60380);
TASKS_CHECK_AT(tasks_status_t, indexrecon, 61156);
TASKS_CHECK_AT(tasks_status_t, indexdirty, 61932);
TASKS_CHECK_AT(tasks_status_t, recent, 62068);
TASKS_CHECK_AT(tasks_status_t, recentnext, 73420);
TASKS_CHECK_AT(tasks_status_t, recentsaved, 73424);
TASKS_CHECK_AT(tasks_status_t, localdirty, 73432);
TASKS_CHECK_AT(tasks_status_t, remotedirty, 73436);
TASKS_CHECK_AT(tasks_status_t, reserved5, 73440);
TASKS_CHECK_AT(tasks_status_t, lasthistid, 73448);
TASKS_CHECK_AT(tasks_status_t, downqueuesize_s, 73456);
TASKS_CHECK_AT(tasks_status_t, downqueuesize_m, 73460);
TASKS_CHECK_AT(tasks_status_t, downqueuesize_l, 73464);
TASKS_CHECK_AT(tasks_status_t, upqueuesize_s, 73468);
TASKS_CHECK_AT(tasks_status_t, upqueuesize_m, 73472);
TASKS_CHECK_AT(tasks_status_t, upqueuesize_l, 73476);
TASKS_CHECK_AT(tasks_status_t, quotaflags, 73480);
TASKS_CHECK_AT(tasks_status_t, diskusage, 73484);
TASKS_CHECK_AT(tasks_status_t, disklimit, 73492);
TASKS_CHECK_AT(tasks_status_t, insyncsince, 73500);
TASKS_CHECK_AT(tasks_status_t, lcachehits, 73508);
TASKS_CHECK_AT(tasks_status_t, lcachemisses, 73516);
TASKS_CHECK_AT(tasks_status_t, rcachehits, 73524);
TASKS_CHECK_AT(tasks_status_t, rcachemisses, 73532);
TASKS_CHECK_AT(tasks_status_t, cpupercent, 73540);
TASKS_CHECK_AT(tasks_status_t, autoproxyurl, 73548);
TASKS_CHECK_AT(tasks_status_t, lastnotified, 73676);
TASKS_CHECK_AT(tasks_status_t, lastnotifiedhistid, 75724);
static_assert(sizeof(tasks_status_t) == 75852, "tasks_status_t");
static_assert(sizeof(tasks_status_t) <= TASKS_SHM_SIZE, "the block fits the segment");

// No locked read-modify-write (exchange, fetch-add, compare-exchange, a
// sequentially consistent store) ever touches the block: the packed layout
// leaves most 64-bit fields on 4-byte boundaries, some across a cache line,
// and a locked operation across a line takes a bus lock (about 1.5 us here;
// a kernel that detects split locks traps it). The block's 8-byte values are plain atomic loads and stores, whole
// where the field happens to be 8-aligned and as two 4-byte halves (low
// first) where it is not; the alarms are 32-bit on 4-byte boundaries, where
// APR's atomics are fine. A reader that sees a half-written stamp sees a
// value that differs from the one before and after, so the
// compare-before-and-after rule still holds; a half-written number is off by
// at most its low or high word for one read. The order is a constant, so
// that no build turns it into a sequentially consistent (locked) store.
template <int order>
inline void tasks_store8(void *field, uint64_t v) {
  if ((reinterpret_cast<uintptr_t>(field) & 7) == 0) {
    __atomic_store_n(static_cast<uint64_t *>(field), v, order);
    return;
  }
  uint32_t *half = static_cast<uint32_t *>(field);
  __atomic_store_n(&half[0], static_cast<uint32_t>(v), order);
  __atomic_store_n(&half[1], static_cast<uint32_t>(v >> 32), order);
}

template <int order>
inline uint64_t tasks_load8(const void *field) {
  if ((reinterpret_cast<uintptr_t>(field) & 7) == 0) return __atomic_load_n(static_cast<const uint64_t *>(field), order);
  const uint32_t *half = static_cast<const uint32_t *>(field);
  uint64_t lo = __atomic_load_n(&half[0], order);
  uint64_t hi = __atomic_load_n(&half[1], order);
  return lo | (hi << 32);
}

// The stamps: release on store, acquire on load.
inline void tasks_stamp_store(void *stamp, int64_t value) {
  tasks_store8<__ATOMIC_RELEASE>(stamp, static_cast<uint64_t>(value));
}

inline int64_t tasks_stamp_load(const void *stamp) {
  return static_cast<int64_t>(tasks_load8<__ATOMIC_ACQUIRE>(stamp));
}

// An entry's writer zeroes its stamp, then writes the other fields: the
// fence keeps those writes behind the zero for a reader that checks the
// stamp after copying (the reader's own fence sits before that check).
inline void tasks_stamp_clear(void *stamp) {
  tasks_stamp_store(stamp, 0);
  __atomic_thread_fence(__ATOMIC_RELEASE);
}

// The process's status block; NULL until start-up attaches it.
extern tasks_status_t *SHM_STATUS;

// Writes the digest-progress entry of SHM_STATUS whole (time now, path cut to
// 127 bytes, size, bytes hashed); an empty path zeroes only its time. A
// reader that finds the same non-zero time before and after copying the
// entry has a whole one. Start-up installs it as the digest-progress hook of
// util_file_digest.
void tasks_publish_digest_progress(const char *path, int64_t size, int64_t done);

// Maps "progress.shmem" of the application directory shared (created and
// sized when missing) and points *status at its start. When the file cannot
// be created or mapped, *status gets a zeroed private block from mp (one per
// call), the file is removed, and the result is still 0. Returns 1 only when
// the application directory or the allocation fails. defaults is not used.
// The mapping belongs to mp.
int tasks_attach_shm(tasks_status_t **status, global_options_t *defaults, apr_pool_t *mp);

// ---- shared fields written while other threads read them ----
//
// Every field of the block that one thread writes while another reads it
// goes through these relaxed atomic loads and stores (a plain read could be
// hoisted out of a callback's loop, and the two would race); 8-byte fields
// go through tasks_load8/tasks_store8 above. Fields of other records read
// while the reload thread writes them use them too.
template <typename T>
inline T tasks_field_load(const void *field) {
  static_assert(std::is_trivially_copyable<T>::value, "a plain value");
  if constexpr (sizeof(T) == 8) {
    uint64_t bits = tasks_load8<__ATOMIC_RELAXED>(field);
    T v;
    __builtin_memcpy(&v, &bits, sizeof v);
    return v;
  } else {
    static_assert(sizeof(T) <= 4, "fields of the block are at most 8 bytes");
    T v;
    __atomic_load(static_cast<const T *>(field), &v, __ATOMIC_RELAXED);
    return v;
  }
}

template <typename T>
inline void tasks_field_store(void *field, T value) {
  static_assert(std::is_trivially_copyable<T>::value, "a plain value");
  if constexpr (sizeof(T) == 8) {
    uint64_t bits;
    __builtin_memcpy(&bits, &value, sizeof bits);
    tasks_store8<__ATOMIC_RELAXED>(field, bits);
  } else {
    static_assert(sizeof(T) <= 4, "fields of the block are at most 8 bytes");
    __atomic_store(static_cast<T *>(field), &value, __ATOMIC_RELAXED);
  }
}

// The address goes as void *: a packed member's address is not a pointer to
// an aligned value of its type.
#define TASKS_LOAD(field) tasks_field_load<std::remove_cv_t<__typeof__(field)>>(static_cast<const void *>(&(field)))
#define TASKS_STORE(field, value)                                             \
  tasks_field_store<std::remove_cv_t<__typeof__(field)>>(static_cast<void *>(&(field)), \
                                                         static_cast<std::remove_cv_t<__typeof__(field)>>(value))

// ---- status block helpers ----

// Appends one whole line "%d#%s\n" ("31:%lld#%s\n" for code 31 with histid)
// to the list when it fits within room bytes (terminating zero included);
// never cuts a line. 0 appended, 1 it did not fit.
int tasks_list_append(char *list, size_t room, int code, int64_t histid, const char *path);
// Writes path (at most 1023 bytes) and time into the next slot of the
// recent-history ring and advances recentnext.
void tasks_recent_add(tasks_status_t *status, const char *path, int64_t time);

// ---- readers over the block ----
//
// The block is written by the worker without a lock and is a file any
// process of the user can change: every reader stays within each field (a
// text without its NUL is read as the field's bytes), copies into a caller
// buffer stay within its length, and odd values only leave derived fields
// at 0. Ages are whole seconds, (now - stamp) / 1,000,000 truncated in
// signed 64-bit arithmetic: a stamp in the future is fresh, 0 stale. The
// readers keep the names the facade gave them: the windows call them
// through facade/guiutil.h.

// The readers' clock (apr_time_now); tests replace it.
extern apr_time_t (*STATUS_CLOCK)(void);
// A text field of the block into dst (dstsize bytes, NUL-terminated): at
// most the field's bytes, never past them, even without a NUL.
void status_copy_field(char *dst, size_t dstsize, const char *field, size_t fieldsize);
// Whole seconds from stamp to now, truncated toward zero; a difference that
// does not fit is very old (or, for a stamp in the future, fresh).
int64_t status_age(int64_t now, int64_t stamp);

// One row of transfer activity.
struct guiutil_progress_item {
  int64_t bytes_done;
  int64_t bytes_total;
  char name[256];  // base name, at most 255 characters
  double rate;     // bytes per second
  int32_t eta;     // seconds
  int32_t percent;
};

// The progress estimate; kB/s rates and remaining seconds are 0 when no
// estimate can be made. vkbps carries the vault copy's stage (-1, -2, -3)
// while it prepares.
struct guiutil_estimate_t {
  double dfilerem;
  double dfilespeak;
  double dbytesrem;  // × 1.05
  double dbytespeak;
  double ufilerem;
  double ufilespeak;
  double ubytesrem;
  double ubytespeak;
  double vfilerem;
  double vfilespeak;
  double vbytesrem;  // × 1.05, less the bytes of the file in flight
  double vbytespeak;
  int32_t localdirty;
  int32_t remotedirty;
  int32_t dkbps;
  int32_t deta;
  int32_t ukbps;
  int32_t ueta;
  int32_t vkbps;
  int32_t veta;
  double vreserved[2];
  int32_t disableupload;
  double lasthistid;
};

// Phase messages of the activity page.
struct guiutil_progress_msgs_t {
  char scanmsg[1024];
  char digestfile[1024];
  int32_t digestpct;
  int64_t digestsize;
  int32_t sendcount;
  int32_t sendpct;
  int32_t recvcounts[3];  // change entries, dirty-out, dirty-in
  char reconmsg[1024];
  int32_t reconitems;
  int32_t vacuumsecs;
  int32_t vacuumchanges;
};

#define NETALARM_DOWNLOAD 0x1
#define NETALARM_UPLOAD 0x10
#define NETALARM_SERVICE 0x100

// Rows of the transfers reported within 4 s: upload slots 0-17, then the
// copy-to-vault slot, then download slots 0-19, each list cut to the count
// given on entry (the array's capacity); the counts become the rows filled.
int guiutil_fetch_current_activity(guiutil_progress_item *up, int *upcount, guiutil_progress_item *down,
                                   int *downcount);
// The estimate from the block's totals and rates; every field 0 without a
// block. Returns 0.
int guiutil_estimate_progress(guiutil_estimate_t *estimate);
// Disk usage and limit in KiB; both 0 while the limit is not positive.
int guiutil_fetch_diskusage(int64_t *usage, int64_t *limit);
// The notification mark (insyncsince).
int64_t guiutil_fetch_notification_mark(void);

#define ACTIVITY_LOCALDIRTY 0x1
#define ACTIVITY_REMOTEDIRTY 0x2
#define ACTIVITY_SCANLOCAL 0x4
#define ACTIVITY_FETCHREMOTE 0x8
#define ACTIVITY_VAULTFILES 0x10
#define ACTIVITY_VAULTESTIMATE 0x20
#define ACTIVITY_DIRTYWORK 0x40
#define ACTIVITY_OVERFULL 0x80

// The request file of the copy-to-vault folder (under the log folder):
// other programs write it, the worker takes it.
#define RCLICK_STATUS_FILENAME "todo"

// The ACTIVITY_ bits the block shows now (0 without a block).
int status_activity(void);
// The NETALARM_ bits from the consecutive-failure counters.
int guiutil_get_network_alarm(void);
// Phase messages fresh within their limits. Returns 0.
int guiutil_progress_messages(guiutil_progress_msgs_t *msgs);

// ---- the tray program's message file ----

// The message file: the option "messagefile" of g in the log directory.
int status_msgfile(const char **msgfile, const global_options_t *g, apr_pool_t *mp);
// Replaces the message file with msg, through a private temporary file
// beside it and a rename: a reader sees the old message or the new one.
int _guiutil_sendmsg_taskbar(const global_options_t *g, const char *msg, apr_pool_t *mp);
