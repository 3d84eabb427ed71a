// Sub-commands over the facade's readers of the progress block: path lists,
// recent changes, change summaries, activity, estimates and messages. Each
// starts the engine as "zelvo-probe init" does, which attaches the block.
#include <apr_tables.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "facade/guiutil.h"
#include "init.h"
#include "probe.h"
#include "probe_args.h"


// Runs one facade call per command and prints what came back as name=value text on stdout. The
// commands share no state: each checks its arguments first and starts the engine only when they
// fit, so a usage error leaves before any start-up work. PROBE_COMMAND ties a function to its name
// and usage text. A facade code printed as result= still gives exit status 0, so a script has to
// read the line; gui-summarize is the exception and returns 1 on an error, as do gui-recent and
// gui-activity, which then print nothing.
static bool probe_eq(const char *a, const char *b) { return strcmp(a, b) == 0; }

static int probe_gui_recent(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-recent");
  if (probe_engine_start() != 0) return 1;
  char *text = nullptr;
  if (guiutil_recent_changes(&text) != 0) return 1;
  // The text is a run of NUL-terminated strings closed by an empty one: "a", NUL, "b", NUL, NUL
  // prints two lines, and a leading NUL prints none. Stepping by strlen + 1 lands on the next
  // string or on the closing NUL.
  for (const char *e = text; *e; e += strlen(e) + 1) printf("recent=%s\n", e);
  // The facade hands over the buffer, so it is released here, after the walk that reads from it.
  free(text);
  return 0;
}
PROBE_COMMAND("gui-recent", "", probe_gui_recent);

static int probe_gui_recent_clear(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-recent-clear");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_clear_recent_changes());
  return 0;
}
PROBE_COMMAND("gui-recent-clear", "", probe_gui_recent_clear);

static int probe_gui_stalled(int argc, const char *const *argv, apr_pool_t *) {
  int buflen = GUIUTIL_STALLED_BUF_MIN;
  // The tests run left to right, so argv[0] is read only when it exists and the number only after
  // the nine characters of "--buflen=" have matched. Zero is accepted, a negative length is not.
  if (argc > 1 || (argc == 1 && (strncmp(argv[0], "--buflen=", 9) != 0 || probe_arg_int(argv[0] + 9, &buflen) != 0 ||
                                 buflen < 0)))
    return probe_usage("gui-stalled");
  if (probe_engine_start() != 0) return 1;
  // One byte more than the facade is told about. The vector starts zeroed, so that byte ends the
  // walk below even if the list fills the buffer to its last byte: with buflen 4 holding "abc" and
  // its NUL, index 4 is the empty string. It also gives buflen 0 a real address to pass.
  std::vector<char> buf(static_cast<size_t>(buflen) + 1);
  int sum = 0;
  int rc = guiutil_fetch_stalled_paths(buf.data(), buflen, &sum);
  // A refusal by the facade, whatever its code, is an outcome to show and not a failure of the
  // probe, so the exit status stays 0.
  if (rc != 0) {
    printf("result=%d\n", rc);
    return 0;
  }
  printf("result=0 checksum=%d\n", sum);
  for (const char *e = buf.data(); *e; e += strlen(e) + 1) printf("entry=%s\n", e);
  return 0;
}
PROBE_COMMAND("gui-stalled", "[--buflen=N]", probe_gui_stalled);

static int probe_gui_delayed_first(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-delayed-first");
  if (probe_engine_start() != 0) return 1;
  char path[2048];
  int code = 0;
  int rc = guiutil_summarize_delayedlist(path, &code);
  printf("result=%d code=%d path=%s\n", rc, code, path);
  return 0;
}
PROBE_COMMAND("gui-delayed-first", "", probe_gui_delayed_first);

static int probe_gui_delay_count(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-delay-count");
  if (probe_engine_start() != 0) return 1;
  printf("count=%d\n", guiutil_delay_list());
  return 0;
}
PROBE_COMMAND("gui-delay-count", "", probe_gui_delay_count);

static int probe_gui_overfull(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 1) return probe_usage("gui-overfull");
  const char *how = argv[0];
  // The word is checked before start-up because the choice further down treats whatever is not
  // "remove" as a note, and whatever is not "add" as a replace.
  if (!probe_eq(how, "add") && !probe_eq(how, "replace") && !probe_eq(how, "remove")) return probe_usage("gui-overfull");
  if (probe_engine_start() != 0) return 1;
  // The room is argc, one more than the paths, since argv[0] is the word: "add a b" has argc 3 and
  // pushes two entries. The entries point into argv and are not copies. With no path the facade
  // gets an empty array.
  apr_array_header_t *dirs = apr_array_make(mp, argc, sizeof(const char *));
  for (int i = 1; i < argc; i++) APR_ARRAY_PUSH(dirs, const char *) = argv[i];
  // "add" and "replace" share one facade call and differ only in its flag, 1 or 0; "remove" goes
  // to a call of its own.
  int rc = probe_eq(how, "remove") ? guiutil_remove_underfull_dirs(dirs, mp)
                                   : guiutil_note_overfull_dirs(dirs, probe_eq(how, "add") ? 1 : 0, mp);
  printf("result=%d\n", rc);
  return 0;
}
PROBE_COMMAND("gui-overfull", "add|replace|remove PATH...", probe_gui_overfull);

// Both ids go in and come out. "init" starts them at 0 and passes no summaries; the lasthistid and
// lastsyncid it prints can be given as HISTID and SYNCID to a later run, which prints five
// summaries and the new pair.
static int probe_gui_summarize(int argc, const char *const *argv, apr_pool_t *) {
  int64_t histid = 0, syncid = 0;
  bool init = argc == 1 && probe_eq(argv[0], "init");
  if (!init && (argc != 2 || probe_arg_int64(argv[0], &histid) != 0 || probe_arg_int64(argv[1], &syncid) != 0))
    return probe_usage("gui-summarize");
  if (probe_engine_start() != 0) return 1;
  guiutil_change_summary_t s[5];
  int rc = init ? guiutil_summarize_changes(nullptr, nullptr, nullptr, nullptr, nullptr, &histid, &syncid)
                : guiutil_summarize_changes(&s[0], &s[1], &s[2], &s[3], &s[4], &histid, &syncid);
  if (rc != 0) {
    printf("result=%d\n", rc);
    return 1;
  }
  // The order has to match the order in which &s[0] to &s[4] are passed above, as the index is all
  // that links a name to its summary.
  static const char *const KINDS[] = {"added", "modified", "renamed", "moved", "deleted"};
  // The loop is skipped for "init", where s was never handed to the facade and holds nothing to
  // print.
  for (int k = 0; !init && k < 5; k++)
    printf("%s count=%lld id=%lld device=%lld path=%s\n", KINDS[k], static_cast<long long>(s[k].count),
           static_cast<long long>(s[k].id), static_cast<long long>(s[k].deviceid), s[k].path);
  printf("lasthistid=%lld lastsyncid=%lld\n", static_cast<long long>(histid), static_cast<long long>(syncid));
  return 0;
}
PROBE_COMMAND("gui-summarize", "init | HISTID SYNCID", probe_gui_summarize);

static int probe_gui_tosync(int argc, const char *const *argv, apr_pool_t *) {
  int offset = 0;
  bool resolve = argc == 2 && probe_eq(argv[1], "--resolve");
  // With no argument, resolve is false and argc is not 1, so the usage text is printed before
  // argv[0] would be read. A second argument other than "--resolve" ends the same way.
  if ((argc != 1 && !resolve) || probe_arg_int(argv[0], &offset) != 0) return probe_usage("gui-tosync");
  if (probe_engine_start() != 0) return 1;
  char buf[2048];
  int rc = guiutil_tosync_fetch_label(buf, sizeof buf, offset, resolve ? 1 : 0);
  printf("result=%d text=%s\n", rc, buf);
  return 0;
}
PROBE_COMMAND("gui-tosync", "OFFSET [--resolve]", probe_gui_tosync);

static int probe_gui_activity(int argc, const char *const *argv, apr_pool_t *) {
  int upcap = 0, downcap = 0;
  if (argc != 2 || probe_arg_int(argv[0], &upcap) != 0 || probe_arg_int(argv[1], &downcap) != 0 || upcap < 0 ||
      downcap < 0)
    return probe_usage("gui-activity");
  if (probe_engine_start() != 0) return 1;
  // The extra element keeps data() a usable address when a capacity is 0; the facade is told the
  // capacity without it.
  std::vector<guiutil_progress_item> up(static_cast<size_t>(upcap) + 1), down(static_cast<size_t>(downcap) + 1);
  // In and out: each goes in as the room of its array and comes back as the number of rows to
  // print. The copies leave upcap and downcap as the user gave them.
  int ups = upcap, downs = downcap;
  if (guiutil_fetch_current_activity(up.data(), &ups, down.data(), &downs) != 0) return 1;
  printf("up=%d down=%d\n", ups, downs);
  auto row = [](const char *dir, const guiutil_progress_item &r) {
    printf("%s name=%s percent=%d rate=%.0f eta=%d done=%lld total=%lld\n", dir, r.name, r.percent, r.rate, r.eta,
           static_cast<long long>(r.bytes_done), static_cast<long long>(r.bytes_total));
  };
  for (int i = 0; i < ups; i++) row("up", up[static_cast<size_t>(i)]);
  for (int i = 0; i < downs; i++) row("down", down[static_cast<size_t>(i)]);
  return 0;
}
PROBE_COMMAND("gui-activity", "UPCAP DOWNCAP", probe_gui_activity);

static int probe_gui_estimate(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-estimate");
  if (probe_engine_start() != 0) return 1;
  guiutil_estimate_t e;
  guiutil_estimate_progress(&e);
  // Names, conversions and arguments run in the same order and must be changed together: a %d
  // facing a floating-point field, or the reverse, is undefined behaviour and would also put
  // values under wrong names.
  printf("dfilerem=%.0f dfilespeak=%.0f dbytesrem=%.0f dbytespeak=%.0f ufilerem=%.0f ufilespeak=%.0f "
         "ubytesrem=%.0f ubytespeak=%.0f vfilerem=%.0f vfilespeak=%.0f vbytesrem=%.0f vbytespeak=%.0f "
         "localdirty=%d remotedirty=%d dkbps=%d deta=%d ukbps=%d ueta=%d vkbps=%d veta=%d vreserved0=%.0f "
         "vreserved1=%.0f disableupload=%d lasthistid=%.0f\n",
         e.dfilerem, e.dfilespeak, e.dbytesrem, e.dbytespeak, e.ufilerem, e.ufilespeak, e.ubytesrem, e.ubytespeak,
         e.vfilerem, e.vfilespeak, e.vbytesrem, e.vbytespeak, e.localdirty, e.remotedirty, e.dkbps, e.deta, e.ukbps,
         e.ueta, e.vkbps, e.veta, e.vreserved[0], e.vreserved[1], e.disableupload, e.lasthistid);
  return 0;
}
PROBE_COMMAND("gui-estimate", "", probe_gui_estimate);

static int probe_gui_syncing(int argc, const char *const *argv, apr_pool_t *) {
  int64_t after = 0;
  if (argc > 1 || (argc == 1 && (strncmp(argv[0], "--after=", 8) != 0 || probe_arg_seconds(argv[0] + 8, &after) != 0)))
    return probe_usage("gui-syncing");
  if (probe_engine_start() != 0) return 1;
  // The wait lies between start-up and the read, so the answer is that of an engine which has run
  // for that long. apr_sleep counts in microseconds, so two seconds have to arrive here as
  // 2000000.
  if (after > 0) apr_sleep(after);
  printf("syncing=0x%x\n", guiutil_is_syncing());
  return 0;
}
PROBE_COMMAND("gui-syncing", "[--after=SECONDS]", probe_gui_syncing);

static int probe_gui_lastspin(int argc, const char *const *argv, apr_pool_t *) {
  int n = 0;
  if (argc != 1 || probe_arg_int(argv[0], &n) != 0) return probe_usage("gui-lastspin");
  if (probe_engine_start() != 0) return 1;
  printf("morethan=%d\n", guiutil_lastspin_morethan(n));
  return 0;
}
PROBE_COMMAND("gui-lastspin", "N", probe_gui_lastspin);

static int probe_gui_diskusage(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-diskusage");
  if (probe_engine_start() != 0) return 1;
  // Both start at 0 so that they are defined when printed, as nothing checks how the call went.
  int64_t u = 0, l = 0;
  guiutil_fetch_diskusage(&u, &l);
  printf("usage=%lld limit=%lld\n", static_cast<long long>(u), static_cast<long long>(l));
  return 0;
}
PROBE_COMMAND("gui-diskusage", "", probe_gui_diskusage);

static int probe_gui_netalarm(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-netalarm");
  if (probe_engine_start() != 0) return 1;
  printf("alarm=0x%x\n", guiutil_get_network_alarm());
  return 0;
}
PROBE_COMMAND("gui-netalarm", "", probe_gui_netalarm);

static int probe_gui_autoproxy(int argc, const char *const *argv, apr_pool_t *) {
  // Each word has its own argument count: "set" without a URL and "get" with one both fail the
  // test and show the usage text.
  bool set = argc == 2 && probe_eq(argv[0], "set"), get = argc == 1 && probe_eq(argv[0], "get");
  if (!set && !get) return probe_usage("gui-autoproxy");
  if (probe_engine_start() != 0) return 1;
  if (set) {
    printf("result=%d\n", guiutil_set_autoproxy_cache(argv[1]));
    return 0;
  }
  char buf[256];
  int rc = guiutil_get_autoproxy_cache(buf, sizeof buf);
  printf("result=%d proxy=%s\n", rc, buf);
  return 0;
}
PROBE_COMMAND("gui-autoproxy", "set URL | get", probe_gui_autoproxy);

// A text with its newlines shown as "\n".
static std::string probe_oneline(const char *text) {
  std::string out;
  // Only newlines change; other characters, a backslash among them, pass as they are. Both arms
  // build a std::string because a conditional needs one common type.
  for (const char *c = text; *c; c++) out += *c == '\n' ? std::string("\\n") : std::string(1, *c);
  return out;
}

static int probe_gui_progress_msgs(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-progress-msgs");
  if (probe_engine_start() != 0) return 1;
  guiutil_progress_msgs_t m;
  guiutil_progress_messages(&m);
  // The temporary string lives until the end of the whole printf statement, so its c_str() stays
  // valid for the call. Keeping that pointer in a variable for later use would leave it dangling.
  printf("scanmsg=%s\n", probe_oneline(m.scanmsg).c_str());
  printf("digestfile=%s\n", probe_oneline(m.digestfile).c_str());
  printf("digestpct=%d\n", m.digestpct);
  printf("digestsize=%lld\n", static_cast<long long>(m.digestsize));
  printf("sendcount=%d\n", m.sendcount);
  printf("sendpct=%d\n", m.sendpct);
  printf("recvcounts=%d,%d,%d\n", m.recvcounts[0], m.recvcounts[1], m.recvcounts[2]);
  printf("reconmsg=%s\n", probe_oneline(m.reconmsg).c_str());
  printf("reconitems=%d\n", m.reconitems);
  printf("vacuumsecs=%d\n", m.vacuumsecs);
  printf("vacuumchanges=%d\n", m.vacuumchanges);
  return 0;
}
PROBE_COMMAND("gui-progress-msgs", "", probe_gui_progress_msgs);

static int probe_gui_shm_clear(int argc, const char *const *, apr_pool_t *) {
  if (argc != 0) return probe_usage("gui-shm-clear");
  if (probe_engine_start() != 0) return 1;
  printf("result=%d\n", guiutil_shm_clear());
  return 0;
}
PROBE_COMMAND("gui-shm-clear", "", probe_gui_shm_clear);
