// The status monitor readshm.exe and the worker's title line. See readshm.h.
#include "readshm.h"

#include <apr_strings.h>
#include <apr_time.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util_file.h"
#include "config/opt.h"
#include "state/state.h"
#include "subprograms.h"
#include "tools.h"
#include "tools_cli.h"

namespace {

// A text field of the block: its bytes up to the first NUL, never past the
// field (a writer of another build, or any process of the user, may leave it
// unterminated).
std::string readshm_field(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

// Doubles of the block are whatever the file holds: NaN and values out of
// range read as 0 or the nearest int instead of undefined conversions.
int readshm_int(double d) {
  // NaN is tested first because each comparison with it is false: it would pass both range tests
  // below and reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(d);
}

// The overload for whole 64-bit values, such as the ages readshm_running passes on. It clamps
// without a detour through double, so 3,000,000,000 gives INT_MAX rather than a wrapped number.
int readshm_int(int64_t v) {
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Whole seconds from stamp to now, truncated; stamps are any 64-bit value.
int64_t readshm_age(int64_t now, int64_t stamp) {
  // The difference of two arbitrary 64-bit values can need 65 bits, so it is taken in 128. With
  // now 10,500,000 and stamp 1,000,000 the 9,500,000 microseconds give 9. A stamp later than now
  // gives 0 within the same second and a negative age beyond it, which still passes a test for a
  // largest age.
  __int128 d = static_cast<__int128>(now) - stamp;
  d /= 1000000;
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Walks the bytes once and puts one "?" for each control character, so the result is never longer
// than the input. An ESC before "[31m" leaves the harmless text "?[31m". Console texts go through
// here before they are formatted, as the formats themselves add newlines that must stay.
std::string readshm_clean(const std::string &text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      out += '?';
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // U+0080 to U+009F: CSI, OSC and the other C1 controls of a UTF-8 terminal.
      out += '?';
      // The control took two bytes; without this step its second one, 0x80 to 0x9f, would be
      // copied by the next pass as a stray byte.
      i++;
    } else {
      // Bytes from 0x80 up are kept unless they form a C1 control, so UTF-8 letters survive: 0xc3
      // 0xa9 passes unchanged.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The attribute makes the compiler check the arguments against the format: the format is parameter
// 2 and its values begin at parameter 3.
void appendf(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Formats into a fixed buffer and appends that to out, so one call adds at most 2047 bytes; the
// end of a longer text is dropped. Long output is therefore built from many calls, about one for
// each line.
void appendf(std::string *out, const char *format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0) return;
  // vsnprintf returns the length the whole text would have had, not what it stored. For a text of
  // 3000 bytes n is 3000 while buf holds 2047 and the NUL; appending n bytes would read past buf.
  out->append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// One transfer slot's line: "  #%2d " and the padded name, the seconds
// remaining, the rate in kB/s and the percentage (at most 1023 characters).
void readshm_slot_line(std::string *out, int index, const tasks_prog_t &slot) {
  char text[1024];
  std::string name = readshm_clean(readshm_field(slot.name, sizeof slot.name));
  // The name is padded to 30 bytes, not screen columns, and a longer one pushes the figures to the
  // right. A rate of 1,234,000 reads 1234k/s and a fraction of 0.257 reads 25%, since readshm_int
  // truncates.
  snprintf(text, sizeof text, "%-30s %3ds %4dk/s %3d%%", name.c_str(), readshm_int(slot.secondsleft),
           readshm_int(slot.rate / 1000), readshm_int(slot.fraction * 100));
  // The newline is added here and not in text, so a line cut to the size of text still ends
  // properly.
  appendf(out, "  #%2d %s\n", index, text);
}

// Prints the title even when slots is null or no slot is recent. The number on a line is the
// slot's place in the array, so a transfer keeps its number while others come and go, and the
// numbers shown may have gaps.
void readshm_slots(std::string *out, const char *title, const tasks_prog_t *slots, int count, int64_t now,
                   int maxage) {
  appendf(out, "%s\n", title);
  for (int k = 0; slots && k < count; k++)
    if (readshm_age(now, tasks_stamp_load(&slots[k].stamp)) <= maxage) readshm_slot_line(out, k, slots[k]);
}

// Running seconds of a phase begun at start (its absolute value).
int readshm_running(int64_t now, int64_t start) {
  // The sign of start is only a flag, so it is removed before the age is taken. INT64_MIN has no
  // positive counterpart and negating it would overflow, hence its own case.
  int64_t s = start < 0 ? (start == INT64_MIN ? INT64_MAX : -start) : start;
  return readshm_int(readshm_age(now, s));
}

// Appends one phase's section, or nothing when its stamp is 0. A negative stamp marks silent mode,
// which is spelled out only when local is set.
void readshm_phase(std::string *out, const char *title, const tasks_phase_t &phase, int64_t now, bool local) {
  // Read once into a local: another process may change the stamp meanwhile, and the test for 0,
  // the seconds and the sign must all speak of the same value.
  int64_t start = tasks_stamp_load(&phase.stamp);
  if (start == 0) return;
  appendf(out, "%s\n", title);
  if (local)
    appendf(out, "  running: %ds %s\n", readshm_running(now, start), start < 0 ? "silent mode" : "");
  else
    appendf(out, "  running: %ds \n", readshm_running(now, start));
  // The size of msg1 bounds the reading of all three fields below, so msg2 and msg3 must not be
  // smaller than msg1.
  const char *const msgs[] = {phase.msg1, phase.msg2, phase.msg3};
  for (int k = 0; k < 3; k++)
    appendf(out, "  msg%d: %s \n", k + 1, readshm_clean(readshm_field(msgs[k], sizeof phase.msg1)).c_str());
  out->append("\n");
}

// Atomic, so that title lines made at the same time by two threads still get different numbers.
std::atomic<int> READSHM_TITLE_CALLS{0};

// A 64-bit count of the block, written by another process.
int64_t readshm_load(const int64_t *field) { return __atomic_load_n(field, __ATOMIC_RELAXED); }

}  // namespace

// The cases run from the least to the most that is known: nothing left, no rate, a rate without a
// time, and both. The order matters, as the test of eta further down relies on a positive kbps.
void readshm_rate_text(int kbps, int eta, int64_t bytesrem, char *buf) {
  buf[0] = '\0';
  // Nothing left: the rate still shown would be the mean of the last
  // transfers, fading away.
  if (bytesrem <= 0) return;
  if (kbps <= 0) {
    snprintf(buf, READSHM_RATE_LEN, " (no estimate)");
    return;
  }
  // The estimate leaves 0 both for "under a second" and for a time it could
  // not hold: only the first fits what remains at this rate.
  if (eta < 0 || (eta == 0 && bytesrem >= static_cast<int64_t>(kbps) * 1000)) {
    snprintf(buf, READSHM_RATE_LEN, " (%dk/s)", kbps);
    return;
  }
  snprintf(buf, READSHM_RATE_LEN, " (%dk/s, %ds remain)", kbps, eta);
}

void readshm_insync_text(int activity, char *buf) {
  if (activity == 0) {
    snprintf(buf, READSHM_INSYNC_LEN, "yes");
    return;
  }
  static const struct {
    int bit;
    const char *name;
  } NAMES[] = {{ACTIVITY_LOCALDIRTY, "localdirty, "},
               {ACTIVITY_REMOTEDIRTY, "remotedirty, "},
               {ACTIVITY_SCANLOCAL, "scanlocal, "},
               {ACTIVITY_FETCHREMOTE, "fetchremote, "}};
  // Each name is appended with its separator and the last separator is cut off at the end:
  // localdirty and scanlocal give "NO: localdirty, scanlocal". All four names need 53 characters
  // before that cut, well within the buffer.
  snprintf(buf, READSHM_INSYNC_LEN, "NO: ");
  for (const auto &n : NAMES)
    if (activity & n.bit) strncat(buf, n.name, READSHM_INSYNC_LEN - strlen(buf) - 1);
  // The last ", " (or the ": " of a bare "NO: ") goes.
  buf[strlen(buf) - 2] = '\0';
}

void readshm_round_insync_text(const readshm_round_t *r, char *buf) {
  // Only 0 hides the activity bits. When the lock could not be tested, running is neither 0 nor 1,
  // and the bits are shown as for a running worker.
  if (r->running == 0) {
    snprintf(buf, READSHM_INSYNC_LEN, "unknown: the sync worker is not running");
    return;
  }
  readshm_insync_text(r->activity, buf);
}

const char *readshm_worker_text(int running) {
  if (running == 0) return "not running";
  return running == 1 ? "running" : "unknown";
}

// Reads at most len bytes, so text needs no NUL of its own. The result is a copy in mp with a NUL
// added and lives until that pool is cleared.
const char *readshm_printable(const char *text, size_t len, apr_pool_t *mp) {
  std::string out = readshm_clean(std::string(text, strnlen(text, len)));
  return apr_pstrmemdup(mp, out.data(), out.size());
}

// Builds the whole screen in memory from the round. Without a progress block st is null: its
// figures read 0, its phases are left out and its transfer sections show only their titles. Other
// figures come from the estimate and the messages in the round, so they need no such test.
const char *readshm_console_text(const readshm_round_t *r, apr_pool_t *mp) {
  const tasks_status_t *st = r->status;
  const guiutil_estimate_t &e = r->est;
  const guiutil_progress_msgs_t &m = r->msgs;
  char insync[READSHM_INSYNC_LEN];
  std::string out;
  auto text = [](const char *s, size_t size) { return readshm_clean(readshm_field(s, size)); };
  readshm_round_insync_text(r, insync);

  // The user id is shown as a signed 32-bit number made from its low 32 bits, so 4294967295 reads
  // -1 here. The JSON object carries the 64-bit value instead.
  appendf(&out, "== %s (%d) %s\n", readshm_clean(r->username ? r->username : "").c_str(),
          static_cast<int32_t>(static_cast<uint32_t>(r->userid)), readshm_clean(r->syncfolder ? r->syncfolder : "").c_str());
  appendf(&out, "  time:              %lld\n", static_cast<long long>(r->now));
  appendf(&out, "  cpu:               %.2f%%\n", st ? st->cpupercent : 0.0);
  appendf(&out, "  last hist id:      %lld\n", static_cast<long long>(r->lasthistid));
  // Sizes are in units of 10^6 bytes: 12,345,678 reads 12.346. A size of -1, for a file that could
  // not be examined, reads -0.000.
  appendf(&out, "  db size (MB):      %.3f (wal %.3f, peak %.3f, vacuum %.0fK)\n\n", r->dbsize / 1000000.0,
          r->walsize / 1000000.0, r->peakwalsize / 1000000.0, r->changecount / 1000.0);
  appendf(&out, "  sync worker:       %s\n", readshm_worker_text(r->running));
  appendf(&out, "  in sync:           %s\n", insync);
  appendf(&out, "  local dirty:       %d\n", e.localdirty);
  appendf(&out, "  remote dirty:      %d\n\n", e.remotedirty);
  // The byte figures are the block's own counts, not the estimate's padded
  // ones: a 300,000,000-byte file reads 300.0 megabytes (10^6 bytes).
  int64_t ubytesrem = st ? readshm_load(&st->uptotals.bytesrem) : 0;
  int64_t ubytespeak = st ? readshm_load(&st->uptotals.bytespeak) : 0;
  int64_t dbytesrem = st ? readshm_load(&st->downtotals.bytesrem) : 0;
  int64_t dbytespeak = st ? readshm_load(&st->downtotals.bytespeak) : 0;
  char urate[READSHM_RATE_LEN], drate[READSHM_RATE_LEN];
  // The rate text gets the very byte count that is printed beside it. A second read of the block
  // could find 0 there and drop the rate from a line that still shows bytes.
  readshm_rate_text(e.ukbps, e.ueta, ubytesrem, urate);
  readshm_rate_text(e.dkbps, e.deta, dbytesrem, drate);
  appendf(&out, "  files to upload:   %.0f/%.0f %s\n", e.ufilerem, e.ufilespeak, e.disableupload ? "(disabled)" : "");
  appendf(&out, "  mbytes to upload:  %.1f/%.1f%s\n", ubytesrem / 1e6, ubytespeak / 1e6, urate);
  appendf(&out, "  upload queues:     %d,%d,%d\n\n", st ? st->upqueuesize_s : 0, st ? st->upqueuesize_m : 0,
          st ? st->upqueuesize_l : 0);
  appendf(&out, "  files to download: %.0f/%.0f\n", e.dfilerem, e.dfilespeak);
  appendf(&out, "  bytes to download: %lld/%lld%s\n", static_cast<long long>(dbytesrem),
          static_cast<long long>(dbytespeak), drate);
  appendf(&out, "  download queues:   %d,%d,%d\n\n", st ? st->downqueuesize_s : 0, st ? st->downqueuesize_m : 0,
          st ? st->downqueuesize_l : 0);
  // The limit of 60 bytes applies after the cleaning, to the text as it will be shown.
  appendf(&out, "  auto-proxy: %.60s\n", st ? text(st->autoproxyurl, sizeof st->autoproxyurl).c_str() : "");
  appendf(&out, "  network:    alarm t=%d u=%d d=%d\n", st ? static_cast<int>(__atomic_load_n(&st->netalarm, __ATOMIC_RELAXED)) : 0,
          st ? static_cast<int>(__atomic_load_n(&st->upalarm, __ATOMIC_RELAXED)) : 0,
          st ? static_cast<int>(__atomic_load_n(&st->downalarm, __ATOMIC_RELAXED)) : 0);
  appendf(&out, "  scan:       %.60s\n", text(m.scanmsg, sizeof m.scanmsg).c_str());
  appendf(&out, "  digest:     %d%% of %s\n", m.digestpct, m.digestfile[0] ? text(m.digestfile, sizeof m.digestfile).c_str() : "-");
  appendf(&out, "  send:       %d%% of %d\n", m.sendpct, m.sendcount);
  // recvcounts holds change entries, dirty-out and dirty-in: each under its own label.
  appendf(&out, "  recv:       items %d, dirtyin %d, dirtyout %d\n", m.recvcounts[0], m.recvcounts[2], m.recvcounts[1]);
  appendf(&out, "  sync:       %.60s\n\n\n", m.reconmsg[0] ? text(m.reconmsg, sizeof m.reconmsg).c_str() : "-");

  if (st) {
    readshm_phase(&out, "== INDEX LOCAL == ", st->indexlocal, r->now, true);
    readshm_phase(&out, "== INDEX REMOTE == ", st->indexremote, r->now, false);
    // Written out here because this section shows only msg1, while readshm_phase prints three
    // messages.
    int64_t dirty = tasks_stamp_load(&st->indexdirty.stamp);
    if (dirty != 0) {
      appendf(&out, "== INDEX DIRTY IN/OUT == \n  running: %ds \n", readshm_running(r->now, dirty));
      appendf(&out, "  msg1: %s \n\n", text(st->indexdirty.msg1, sizeof st->indexdirty.msg1).c_str());
    }
    readshm_phase(&out, "== INDEX RECONCILE == ", st->indexrecon, r->now, false);
  }
  readshm_slots(&out, "== UPLOAD ==", st ? st->uploads : nullptr, TASKS_MAX_THREADS, r->now, READSHM_UPLOAD_MAXAGE);
  readshm_slots(&out, "== DOWNLOAD ==", st ? st->downloads : nullptr, TASKS_MAX_THREADS, r->now,
                READSHM_DOWNLOAD_MAXAGE);
  // The vault copy has a single slot, passed as an array of one so that the same age test and line
  // format serve it.
  readshm_slots(&out, "== COPY TO VAULT ==", st ? &st->vaultprog : nullptr, 1, r->now, READSHM_DOWNLOAD_MAXAGE);
  out.append("== DELAYED ==\n");
  if (r->stalled) {
    size_t at = 0;
    // The bytes "a", NUL, "bc", NUL, NUL are read at offsets 0 and 2, and the empty line at 5 ends
    // the loop. If the last line has no NUL within stalledlen, strnlen stops at the end and the
    // next offset lies beyond it, which ends the loop too.
    for (int k = 0; at < r->stalledlen && r->stalled[at]; k++) {
      size_t len = strnlen(r->stalled + at, r->stalledlen - at);
      appendf(&out, "  #%2d %s\n", k, readshm_clean(std::string(r->stalled + at, len)).c_str());
      at += len + 1;
    }
  }
  // The std::string is gone on return, so the caller gets a copy that lives as long as mp.
  return apr_pstrmemdup(mp, out.data(), out.size());
}

// Unlike the console, this hands texts over uncleaned, since cJSON escapes bytes below 0x20 when
// it prints them. The byte totals are the estimate's, where the console shows the block's own
// counts.
cJSON *readshm_json(const readshm_round_t *r) {
  const tasks_status_t *st = r->status;
  const guiutil_estimate_t &e = r->est;
  char insync[READSHM_INSYNC_LEN];
  readshm_round_insync_text(r, insync);
  // Kept in a named variable because the table below holds only a pointer to its characters, which
  // must stay valid until the loop has added them.
  std::string proxy = st ? readshm_field(st->autoproxyurl, sizeof st->autoproxyurl) : "";
  cJSON *o = cJSON_CreateObject();
  if (!o) return nullptr;
  // The rows are added from top to bottom, so their order is the order of the keys. The timestamp
  // is in milliseconds: now is in microseconds and is divided by 1000.
  const struct {
    const char *key;
    const char *text;  // a string value, or null for the number
    // A double holds whole numbers exactly up to 2^53, so larger ids or sizes would be rounded.
    double number;
  } KEYS[] = {
      {"timestamp", nullptr, static_cast<double>(r->now / 1000)},
      {"username", r->username ? r->username : "", 0},
      {"userid", nullptr, static_cast<double>(r->userid)},
      {"syncfolder", r->syncfolder ? r->syncfolder : "", 0},
      {"cpupercent", nullptr, st ? st->cpupercent : 0.0},
      {"lasthistid", nullptr, static_cast<double>(r->lasthistid)},
      {"dbsize", nullptr, static_cast<double>(r->dbsize)},
      {"walsize", nullptr, static_cast<double>(r->walsize)},
      {"peakwalsize", nullptr, static_cast<double>(r->peakwalsize)},
      {"vacuumbacklog", nullptr, static_cast<double>(r->changecount)},
      {"insync", insync, 0},
      {"running", nullptr, static_cast<double>(r->running)},
      {"syncworker", readshm_worker_text(r->running), 0},
      {"localdirty", nullptr, static_cast<double>(st ? st->localdirty : 0)},
      {"remotedirty", nullptr, static_cast<double>(st ? st->remotedirty : 0)},
      {"ufilerem", nullptr, e.ufilerem},
      {"ufilespeak", nullptr, e.ufilespeak},
      {"disableupload", nullptr, static_cast<double>(e.disableupload)},
      {"ubytesrem", nullptr, e.ubytesrem},
      {"ubytespeak", nullptr, e.ubytespeak},
      {"ukbps", nullptr, static_cast<double>(e.ukbps)},
      {"ueta", nullptr, static_cast<double>(e.ueta)},
      {"upqueuesize_s", nullptr, static_cast<double>(st ? st->upqueuesize_s : 0)},
      {"upqueuesize_m", nullptr, static_cast<double>(st ? st->upqueuesize_m : 0)},
      {"upqueuesize_l", nullptr, static_cast<double>(st ? st->upqueuesize_l : 0)},
      {"dfilerem", nullptr, e.dfilerem},
      {"dfilespeak", nullptr, e.dfilespeak},
      {"dbytesrem", nullptr, e.dbytesrem},
      {"dbytespeak", nullptr, e.dbytespeak},
      {"dkbps", nullptr, static_cast<double>(e.dkbps)},
      {"deta", nullptr, static_cast<double>(e.deta)},
      {"downqueuesize_s", nullptr, static_cast<double>(st ? st->downqueuesize_s : 0)},
      {"downqueuesize_m", nullptr, static_cast<double>(st ? st->downqueuesize_m : 0)},
      {"downqueuesize_l", nullptr, static_cast<double>(st ? st->downqueuesize_l : 0)},
      {"autoproxyurl", proxy.c_str(), 0},
  };
  for (const auto &k : KEYS) {
    cJSON *v = k.text ? cJSON_AddStringToObject(o, k.key, k.text) : cJSON_AddNumberToObject(o, k.key, k.number);
    if (!v) {
      // Deleting the object also frees the values added so far; the caller gets a full object or
      // null, never a part of one.
      cJSON_Delete(o);
      return nullptr;
    }
  }
  return o;
}

void readshm_titlebar_text(int counter, int activity, const tasks_status_t *status, const char *username, char *buf,
                           size_t len) {
  char flags[16];
  // Each clear bit keeps its place as "-", so localdirty with scanlocal reads "L-S-". An activity
  // with none of the four bits reads "----", not "Y".
  if (activity) {
    snprintf(flags, sizeof flags, " sync:%c%c%c%c", (activity & ACTIVITY_LOCALDIRTY) ? 'L' : '-',
             (activity & ACTIVITY_REMOTEDIRTY) ? 'R' : '-', (activity & ACTIVITY_SCANLOCAL) ? 'S' : '-',
             (activity & ACTIVITY_FETCHREMOTE) ? 'F' : '-');
  } else {
    snprintf(flags, sizeof flags, " sync:Y    ");
  }
  char user[64];
  // A copy, so that the "@" can be overwritten without touching the caller's string. The cut to 63
  // bytes comes first, so an "@" beyond them is not found and the 63 bytes are shown.
  snprintf(user, sizeof user, "%s", username ? username : "");
  if (char *at = strchr(user, '@')) *at = '\0';
  std::string shown = readshm_clean(user);
  unsigned t = 0, u = 0, d = 0;
  if (status) {
    t = __atomic_load_n(&status->netalarm, __ATOMIC_RELAXED);
    u = __atomic_load_n(&status->upalarm, __ATOMIC_RELAXED);
    d = __atomic_load_n(&status->downalarm, __ATOMIC_RELAXED);
  }
  // 27 is ESC and 7 is BEL, the bytes that open and close a terminal's title sequence. The name
  // had to be cleaned before this: a BEL inside it would end the title early and leave the rest on
  // the screen. With counter 3, localdirty set and 7 percent CPU the title starts "3  sync:L---
  // cpu: 7%".
  snprintf(buf, len, "%c]2;%d %s cpu:%2d%% alarm:%d,%d,%d (%s) %c", 27, counter, flags,
           status ? readshm_int(status->cpupercent) : 0, static_cast<int>(t), static_cast<int>(u), static_cast<int>(d),
           shown.c_str(), 7);
}

int readshm_summary_for_titlebar(init_t *iv, apr_pool_t *) {
  char line[256];
  const char *user = iv && iv->defaults ? iv->defaults->username : "";
  readshm_titlebar_text(READSHM_TITLE_CALLS++, guiutil_is_syncing(), SHM_STATUS, user, line, sizeof line);
  fputs(line, stderr);
  return fflush(stderr);
}

// The database sizes are read last, because theirs is the only step that can fail: the rest of the
// round is filled by then. The name and folder are borrowed from iv and must outlive the round,
// and the caller keeps *peak from round to round.
int readshm_gather(init_t *iv, int64_t now, int64_t *peak, readshm_round_t *r, apr_pool_t *mp) {
  int rv = 1;
  // Also leaves the delayed-paths list null, so a caller that wants it must fetch it after this
  // call.
  memset(r, 0, sizeof *r);
  r->now = now;
  r->username = iv->defaults->username;
  r->userid = iv->defaults->userid;
  r->syncfolder = iv->defaults->sharedfolder;
  r->status = SHM_STATUS;
  guiutil_estimate_progress(&r->est);
  r->lasthistid = static_cast<int64_t>(r->est.lasthistid);
  r->dbsize = r->walsize = -1;
  r->activity = guiutil_is_syncing();
  guiutil_progress_messages(&r->msgs);
  r->running = guiutil_worker_is_running();
  CHECK_RC(state_db_size(iv->state, &r->dbsize, &r->walsize, &r->changecount, mp));
  rv = 0;
exit:
  // Reached on failure as well, so peakwalsize is always set. Logs of 4000, 9000 and 2000 bytes in
  // three rounds give peaks of 4000, 9000 and 9000; a size of -1 never raises a peak that began at
  // 0.
  if (r->walsize > *peak) *peak = r->walsize;
  r->peakwalsize = *peak;
  return rv;
}

int readshm_output_arg(int argc, const char *const *argv, const char **path) {
  *path = nullptr;
  for (int i = 1; i < argc && argv[i]; i++) {
    if (strncmp(argv[i], "--", 2) == 0) {
      // An option without "=" takes the next argument along, so in "--NAME 1 out.json" the 1 is
      // not mistaken for the file. When the option comes last, i moves past argc and the loop
      // ends.
      if (!strchr(argv[i], '=')) i++;  // its value
      continue;
    }
    if (*path) return 1;
    *path = argv[i];
  }
  return 0;
}

namespace {

// Home and clear written by the monitor itself: no shell, no child. Both
// modes clear, so a terminal left to the JSON mode shows no stale screen.
void readshm_clear_screen(void) { fputs("\033[H\033[2J", stdout); }

int readshm_console_loop(init_t *iv, apr_pool_t *sub) {
  int64_t peak = 0;
  for (;;) {
    int64_t now = apr_time_now();
    // Frees everything the last round allocated. Without it an endless loop would grow in memory;
    // nothing from sub may be kept across rounds.
    apr_pool_clear(sub);
    readshm_round_t r;
    // The result is not needed: when the sizes cannot be read, the screen still shows the other
    // figures.
    readshm_gather(iv, now, &peak, &r, sub);
    char *lists = static_cast<char *>(apr_palloc(sub, GUIUTIL_STALLED_BUF_MIN));
    if (lists && guiutil_fetch_stalled_paths(lists, GUIUTIL_STALLED_BUF_MIN, nullptr) == 0) {
      r.stalled = lists;
      r.stalledlen = GUIUTIL_STALLED_BUF_MIN;
    }
    // The screen is complete before the old one is cleared, so the terminal stays blank only for
    // the moment between the two writes.
    const char *screen = readshm_console_text(&r, sub);
    readshm_clear_screen();
    fputs(screen, stdout);
    // Without the flush, part of the screen could wait in the buffer during the pause.
    fflush(stdout);
    apr_sleep(READSHM_CONSOLE_PAUSE);
  }
  return 0;
}

// Ends with 1 only when the object or its text cannot be made. A failed write does not end it: the
// next round tries again with fresh figures.
int readshm_json_loop(init_t *iv, const char *out, apr_pool_t *sub) {
  int64_t peak = 0;
  long failures = 0;
  for (;;) {
    int64_t now = apr_time_now();
    apr_pool_clear(sub);
    readshm_round_t r;
    readshm_gather(iv, now, &peak, &r, sub);
    readshm_clear_screen();
    fflush(stdout);
    cJSON *obj = readshm_json(&r);
    if (!obj) {
      LOG("%s returned NULL", "readshm_json(&round)");
      return 1;
    }
    char *text = cJSON_PrintUnformatted(obj);
    // The printed text is a separate allocation, so the object can go before the file is written.
    cJSON_Delete(obj);
    if (!text) {
      LOG("%s returned NULL", "cJSON_PrintUnformatted(obj)");
      return 1;
    }
    // A hundred writes a second: while they keep failing (a full disk, a
    // folder gone) only the first failure of the streak reaches the log.
    int muted = failures ? log_mute_thread(1) : 0;
    int rc = util_write_file(out, text, -1, sub);
    // Tests failures before it is changed below, so the earlier log state is put back exactly in
    // the rounds that muted it, and the messages below are logged.
    if (failures) log_mute_thread(muted);
    cJSON_free(text);
    if (rc != 0) {
      // The count grows with each failed write but is 0 only at the first of a streak, so this
      // message appears once. A later success reports the total and resets it.
      if (failures++ == 0) LOG("writing `%s` failed; further failures are not logged until a write succeeds", out);
    } else if (failures) {
      LOG("`%s` written again after %ld failed writes", out, failures);
      failures = 0;
    }
    apr_sleep(READSHM_JSON_PAUSE);
  }
  return 0;
}

}  // namespace

int main_readshm(int argc, char **argv, char **env) {
  init_t iv;
  apr_pool_t *mp = nullptr, *sub = nullptr;
  const char *out = nullptr;
  tool_cli_args_t args;
  const int cli = tool_cli_check("readshm.exe", argc, argv, &args);
  // A result of 0 or more is the exit code of a call already dealt with; only a negative one goes
  // on to start the monitor.
  if (cli >= 0) return cli;
  // A monitor started without the client's variables would otherwise show
  // a fresh, empty configuration of its own making: tool_init refuses.
  if (tool_init(argc, argv, env, "init(argc, argv, env, 0, NULL, &iv, &mp)", &iv, &mp) != 0) return 1;
  if (readshm_output_arg(argc, argv, &out) != 0) {
    fprintf(stderr, "usage: readshm.exe [--OPTION VALUE]... [JSONFILE]\n");
    return 1;
  }
  if (out) LOG("saving output to '%s'", out);
  state_set_linger_open(iv.state, -1);
  {
    // A child of mp, so that a round can clear its own memory while what tool_init placed in mp
    // stays.
    apr_status_t st = apr_pool_create(&sub, mp);
    if (st != APR_SUCCESS) {
      LOG_APR(st, "(%s) failed", "apr_pool_create(&sub, mp)");
      return 1;
    }
  }
  return out ? readshm_json_loop(&iv, out, sub) : readshm_console_loop(&iv, sub);
}
