// One refresh of the Progress page of a control panel built in the program,
// the pass the panel's timer runs on the GUI thread every second, against
// the facade reads it cannot avoid, in one run (under tests/gui/with-desk:
// it needs a display):
//
//   busy: nine transfers and the four delayed lists full
//     (a1) the reads of a pass back to back: activity, progress messages,
//          delayed entries; median of 200
//     (c)  the whole pass with nothing changed (the panel's RefreshActivity:
//          the reads and the page's refresh), median of 200
//   idle: nothing delayed, the engine idle, an excluded-items file of 10,000
//   entries in a sync folder of 10,000 files, rewritten before each pass
//     (a2) the reads of such a pass: the 10,000-entry file, its 10,000
//          visibility checks and 20 existence checks; median of 20
//     (b)  that pass; median of 20
//
// Prints the times and the ratios (c)/(a1) and (b)/(a2), each of which
// should stay under 3: the page's own work must not outweigh its reads.
// The toolkit's work that a pass leaves pending (layout, drawing of the
// pulsing gauge and of the list's visible rows) runs right after each pass
// and is printed apart.
#include <apr_general.h>
#include <sys/stat.h>
#include <utime.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "facade/guiutil.h"
#include "panel/activitylist.h"
#include "panel/controlpanel.h"
#include "state_bench.h"

static const int BUSY_ROUNDS = 200;
static const int IDLE_ROUNDS = 20;
static const int FILES = 10000;

static double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

static void fill_list(char *list, size_t size, int code, const char *dir) {
  memset(list, 0, size);
  std::string all;
  for (int i = 0;; i++) {
    char line[64];
    snprintf(line, sizeof line, "%d#%s/file%04d.txt\n", code, dir, i);
    if (all.size() + strlen(line) > size - 2) break;
    all += line;
  }
  memcpy(list, all.data(), all.size());
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  const bench_scratch_t where = bench_scratch("activity-refresh", argc, argv, false);
  char abs[PATH_MAX];
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string dir = abs, sync = dir + "/sync", excluded = dir + "/excluded.bin";
  if (mkdir(sync.c_str(), 0755) != 0) die("mkdir");
  std::string entries;
  for (int i = 0; i < FILES; i++) {
    char name[32];
    snprintf(name, sizeof name, "file%05d.txt", i);
    FILE *f = fopen((sync + "/" + name).c_str(), "w");
    if (!f) die("fopen");
    fclose(f);
    entries += name;
    entries += '\0';
  }
  FILE *f = fopen(excluded.c_str(), "wb");
  if (!f || fwrite(entries.data(), 1, entries.size(), f) != entries.size() || fclose(f) != 0) die("excluded file");

  global_options_t opts = {};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  snprintf(opts.excludeditemsfile, sizeof opts.excludeditemsfile, "%s", "excluded.bin");
  G->defaults = &opts;
  std::unique_ptr<tasks_status_t> block(new tasks_status_t());
  tasks_status_t *st = block.get();
  SHM_STATUS = st;

  static int wxargc = 1;
  static char name[] = "bench_activity_refresh";
  static char *wxargv[] = {name, nullptr};
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(wxargc, wxargv)) die("no display (run under tests/gui/with-desk): wxEntryStart");
  wxTheApp->CallOnInit();
  // The panel as the tray makes it, shown on its Progress page; its own
  // timer stopped, so that only the measured passes run.
  ControlPanel *panel = new ControlPanel(nullptr, nullptr);
  if (!panel->m_activityList || !panel->m_activityList->IsReady()) die("the control panel's activity list");
  panel->m_timer->Stop();
  panel->JumpToPanel(panel->m_activityPanel);
  panel->Show();
  wxTheApp->Yield(true);

  guiutil_progress_item up[20], down[20];
  auto stamp_busy = [&]() {
    apr_time_t now = apr_time_now();
    for (int i = 0; i < 9; i++) {
      tasks_prog_t *s = &st->uploads[i];
      s->stamp = now;
      snprintf(s->name, sizeof s->name, "dir/upload%d.bin", i);
      s->fraction = 0.5;
      s->secondsleft = 30;
      s->bytesdone = 100;
      s->bytesleft = 100;
    }
    st->scanprog.stamp = now;
  };
  snprintf(st->scanprog.path, sizeof st->scanprog.path, "Documents");
  fill_list(st->overfulldirs, sizeof st->overfulldirs, 50, "big");
  fill_list(st->upstalled, sizeof st->upstalled, 30, "up");
  fill_list(st->downstalled, sizeof st->downstalled, 40, "down");
  fill_list(st->delayed, sizeof st->delayed, 20, "later");
  st->localdirty = 1;

  // A timer tick's pass, then the toolkit's work it left pending (layout,
  // drawing), timed apart.
  std::vector<double> *pending = nullptr;
  std::vector<double> pendingBusy, pendingIdle;
  auto pass = [&]() {
    panel->RefreshActivity();
    double t0 = now_s();
    wxTheApp->Yield(true);
    if (pending) pending->push_back(now_s() - t0);
  };
  // The first pass builds the delayed list; the measured ones find it unchanged.
  stamp_busy();
  pass();
  std::vector<double> a1, c;
  pending = &pendingBusy;
  std::vector<char> buf(ACTIVITY_DELAYED_BUF);
  for (int r = 0; r < BUSY_ROUNDS; r++) {
    stamp_busy();
    double t0 = now_s();
    int ups = 20, downs = 20, stamp = 0;
    guiutil_progress_msgs_t msgs;
    guiutil_fetch_current_activity(up, &ups, down, &downs);
    guiutil_progress_messages(&msgs);
    guiutil_fetch_stalled_paths(buf.data(), static_cast<int>(buf.size()), &stamp);
    double t1 = now_s();
    pass();
    double t2 = now_s();
    a1.push_back(t1 - t0);
    c.push_back(t2 - t1 - pendingBusy.back());
  }

  // Idle: nothing delayed, nothing running.
  memset(st, 0, sizeof *st);
  GUIUTIL_LAST_SPIN_TIME = 0;
  std::vector<double> a2, b;
  pending = &pendingIdle;
  time_t second = 1700000000;
  for (int r = 0; r < IDLE_ROUNDS; r++) {
    struct utimbuf t;
    t.actime = t.modtime = second++;
    if (utime(excluded.c_str(), &t) != 0) die("utime");
    double t0 = now_s();
    int mtime = 0;
    char *data = nullptr;
    if (guiutil_fetch_excluded_paths(&data, &mtime) != 0) die("guiutil_fetch_excluded_paths");
    int n = 0;
    for (const char *e = data; *e; e += strlen(e) + 1, n++) {
      int visible = 0;
      guiutil_path_visible_in_sync_folder(&visible, e);
      if (n < ACTIVITY_PRUNE_ROWS) {
        int exists = 0;
        guiutil_path_exists_in_sync_folder(&exists, e);
      }
    }
    free(data);
    double t1 = now_s();
    pass();
    double t2 = now_s();
    if (n != FILES) die("excluded entries");
    a2.push_back(t1 - t0);
    b.push_back(t2 - t1 - pendingIdle.back());
  }

  double ma1 = median(a1), mc = median(c), ma2 = median(a2), mb = median(b);
  printf("%-58s %10.1f us\n", "(a1) busy reads: activity, messages, delayed", ma1 * 1e6);
  printf("%-58s %10.1f us\n", "(c)  busy pass, nothing changed", mc * 1e6);
  printf("%-58s %10.1f ms\n", "(a2) idle reads: 10,000 excluded, visibility, 20 checks", ma2 * 1e3);
  printf("%-58s %10.1f ms\n", "(b)  idle pass after the excluded file changed", mb * 1e3);
  printf("%-58s %10.2fx (target < 3)\n", "ratio (c)/(a1)", mc / ma1);
  printf("%-58s %10.2fx (target < 3)\n", "ratio (b)/(a2)", mb / ma2);
  printf("%-58s %10.1f us\n", "then the toolkit's pending work, busy", median(pendingBusy) * 1e6);
  printf("%-58s %10.1f us\n", "then the toolkit's pending work, idle", median(pendingIdle) * 1e6);
  printf("%-58s %10.2fx\n", "ratio with the pending work, busy", (mc + median(pendingBusy)) / ma1);
  printf("%-58s %10.2fx\n", "ratio with the pending work, idle", (mb + median(pendingIdle)) / ma2);

  panel->Destroy();
  wxTheApp->Yield(true);
  system(("rm -rf '" + dir + "'").c_str());
  wxEntryCleanup();
  return 0;
}
