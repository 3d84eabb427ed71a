// Building the selective-sync tree: one folder of 10,000 subfolders (three
// subfolders each) and a top level of 1,000 folders (as the control panel
// builds it when it opens), remote rows in a state.db. For each, in one
// run: (a) the facade's kids text, (b) parsing it and sorting the labels,
// (c) BuildNode of the folder into a tree control (a and b included), best
// of alternating rounds, and the ratio c / (a + b), which should stay under
// 2: adding the items and working out their states must not be quadratic.
// About 500 exclusions are in force, half of them inside each folder.
// Needs a display: run it under tests/gui/with-desk.
#include <apr_general.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/init.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/opt_record.h"
#include "base/util_digest.h"
#include "common/zelvojson.h"
#include "facade/guiutil.h"
#include "panel/selsync.h"
#include "state/state.h"
#include "state_bench.h"

// The folder's size: 10,000 unless SELSYNC_TREE_KIDS says otherwise (for profiling).
static int BIG = 10000;
static const int TOP = 1000;
static const int SUBS = 3;
static int ROUNDS = 5;

static void exec(sqlite3 *db, const char *sql) {
  char *err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    fprintf(stderr, "%s: %s\n", sql, err ? err : "?");
    exit(1);
  }
}

// The remote rows: the sync root (1) with "Deep" (2) holding "Big" (3) with
// its 10,000 folders, and the 1,000 top-level folders; three subfolders in
// each of those.
static void fill_remote(const std::string &dbfile) {
  sqlite3 *db = nullptr;
  if (sqlite3_open(dbfile.c_str(), &db) != SQLITE_OK) die("sqlite3_open");
  exec(db, "BEGIN");
  sqlite3_stmt *label = nullptr, *row = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, ?)", -1, &label, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active) VALUES (?, ?, 2, ?, 0, 1)",
                     -1, &row, nullptr);
  auto add = [&](long long id, long long pid, const char *name) {
    long long labelid = util_to_labelid(name);
    sqlite3_bind_int64(label, 1, labelid);
    sqlite3_bind_text(label, 2, name, -1, SQLITE_TRANSIENT);
    if (sqlite3_step(label) != SQLITE_DONE) die("label");
    sqlite3_reset(label);
    sqlite3_bind_int64(row, 1, id);
    sqlite3_bind_int64(row, 2, pid);
    sqlite3_bind_int64(row, 3, labelid);
    if (sqlite3_step(row) != SQLITE_DONE) die("row");
    sqlite3_reset(row);
  };
  add(1, 0, "");
  add(2, 1, "Deep");
  add(3, 2, "Big");
  char name[32];
  long long next = 1000;
  auto folder = [&](long long pid, const char *n) {
    long long id = next++;
    add(id, pid, n);
    for (int s = 0; s < SUBS; s++) {
      snprintf(name, sizeof name, "Sub%d", s);
      add(next++, id, name);
    }
  };
  char kid[32];
  for (int k = 0; k < BIG; k++) {
    // Mixed case, so the sort and the case-blind index have work to do.
    snprintf(kid, sizeof kid, k % 2 ? "kid%05d" : "Kid%05d", (k * 7919) % BIG);
    folder(3, kid);
  }
  for (int k = 0; k < TOP; k++) {
    snprintf(kid, sizeof kid, k % 2 ? "top%04d" : "Top%04d", (k * 613) % TOP);
    folder(1, kid);
  }
  sqlite3_finalize(label);
  sqlite3_finalize(row);
  exec(db, "COMMIT");
  sqlite3_close(db);
}

// The exclusions: every 40th folder of Big and a subfolder of every 4th
// top-level folder.
static void fill_exclusions(global_options_t *opts) {
  std::string block;
  char path[64];
  for (int k = 0; k < BIG; k += 40) {
    snprintf(path, sizeof path, "Deep/Big/%s%05d/", k % 2 ? "kid" : "Kid", k);
    block.append(path, strlen(path) + 1);
  }
  for (int k = 0; k < TOP; k += 4) {
    snprintf(path, sizeof path, "%s%04d/Sub1/", k % 2 ? "top" : "Top", k);
    block.append(path, strlen(path) + 1);
  }
  block += '\0';
  if (block.size() > sizeof opts->selsyncexcpaths) die("exclusions too long");
  memcpy(opts->selsyncexcpaths, block.data(), block.size());
}

struct times_t {
  double fetch = 1e9, parse = 1e9, build = 1e9, uncheck = 1e9, check = 1e9;
  size_t bytes = 0, items = 0;
};

static size_t count_items(SelSyncTreeListCtrl *tree, wxTreeListItem item) {
  size_t n = 0;
  for (wxTreeListItem c = tree->GetFirstChild(item); c.IsOk(); c = tree->GetNextSibling(c))
    n += 1 + count_items(tree, c);
  return n;
}

// One round for the folder at path ("" the top level, built by Populate).
static void round_of(const char *path, wxFrame *frame, times_t *t) {
  char *text = nullptr;
  double t0 = now_s();
  if (guiutil_selsync_fetch_kids(path, &text) != 0) die("guiutil_selsync_fetch_kids");
  double t1 = now_s();
  std::vector<zelvojson_kid_t> kids;
  if (zelvojson_parse_kids(text, strlen(text), &kids) != 0) die("zelvojson_parse_kids");
  double t2 = now_s();
  t->bytes = strlen(text);
  free(text);

  SelSyncTreeListCtrl *tree = new SelSyncTreeListCtrl(frame, wxID_ANY);
  frame->SendSizeEvent();
  double t3 = 0, t4 = 0;
  wxTreeListItem item;
  if (!*path) {
    t3 = now_s();
    tree->Populate("Zelvo");
    t4 = now_s();
    item = tree->GetTopItem();
  } else {
    // The folder as its parent's build left it: an item without children.
    tree->Populate("Zelvo");
    item = tree->AppendItem(tree->GetTopItem(), "Big", 1, 2, new SelSyncData(wxString::FromUTF8(path)));
    tree->FetchIncExcPaths();
    t3 = now_s();
    tree->BuildNode(item);
    t4 = now_s();
  }
  t->items = count_items(tree, item);
  if (*path) {
    // A click on the built folder's box with its folders shown, and back.
    tree->Expand(item);
    wxTheApp->Yield(true);
    double t5 = now_s();
    tree->CheckItem(item, wxCHK_UNCHECKED);
    tree->ItemChecked(item);
    double t6 = now_s();
    tree->CheckItem(item, wxCHK_CHECKED);
    tree->ItemChecked(item);
    double t7 = now_s();
    if (t6 - t5 < t->uncheck) t->uncheck = t6 - t5;
    if (t7 - t6 < t->check) t->check = t7 - t6;
  }
  tree->Destroy();
  wxTheApp->Yield(true);
  if (t1 - t0 < t->fetch) t->fetch = t1 - t0;
  if (t2 - t1 < t->parse) t->parse = t2 - t1;
  if (t4 - t3 < t->build) t->build = t4 - t3;
}

static void report(const char *what, const times_t &t) {
  printf("%s (%zu items, %zu bytes of text)\n", what, t.items, t.bytes);
  printf("  %-44s %10.1f ms\n", "(a) the facade's kids text", t.fetch * 1e3);
  printf("  %-44s %10.1f ms\n", "(b) parsing and sorting the labels", t.parse * 1e3);
  printf("  %-44s %10.1f ms\n", "(c) BuildNode, (a) and (b) included", t.build * 1e3);
  printf("  %-44s %10.2fx (target < 2)\n", "ratio c / (a + b)", t.build / (t.fetch + t.parse));
  if (t.uncheck < 1e9) {
    printf("  %-44s %10.1f ms\n", "unchecking the folder, its items shown", t.uncheck * 1e3);
    printf("  %-44s %10.1f ms\n", "checking it again", t.check * 1e3);
  }
}

int main(int argc, char **argv) {
  apr_initialize();
  LOG_TO_STDERR = 0;
  if (const char *k = getenv("SELSYNC_TREE_KIDS")) {
    BIG = atoi(k) > 0 ? atoi(k) : BIG;
    ROUNDS = 1;
  }
  const bench_scratch_t where = bench_scratch("selsync-tree", argc, argv, true);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  char abs[PATH_MAX];
  if (!realpath(where.dir.c_str(), abs)) die("realpath");
  const std::string dir = abs, dbfile = dir + "/state.db", sync = dir + "/sync";
  fill_remote(dbfile);
  if (mkdir(sync.c_str(), 0755) != 0) die("mkdir");

  static global_options_t opts = {};
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
  static const char PATTERNS[] = "._*\0*READONLY-CONFLICT*\0Zelvo.Cache\0..namedfork\0";
  memcpy(opts.excludepatterns, PATTERNS, sizeof PATTERNS);
  fill_exclusions(&opts);
  state_t *s = nullptr;
  if (state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp) != 0) die("state_create");
  G->state = s;
  G->defaults = &opts;
  OPT = &opts;

  static int wx_argc = 1;
  static char name[] = "bench_selsync_tree";
  static char *wx_argv[] = {name, nullptr};
  wxApp::SetInstance(new wxApp);
  if (!wxEntryStart(wx_argc, wx_argv)) die("wxEntryStart (no display: run under tests/gui/with-desk)");
  wxTheApp->CallOnInit();
  wxFrame *frame = new wxFrame(nullptr, wxID_ANY, "bench", wxDefaultPosition, wxSize(400, 600));
  frame->Show();
  wxTheApp->Yield(true);

  times_t big, top;
  for (int r = 0; r < ROUNDS; r++) {
    round_of("Deep/Big/", frame, &big);
    round_of("", frame, &top);
  }
  report("one folder of 10,000 folders with 3 subfolders each", big);
  report("the top level: 1,000 folders with 3 subfolders each", top);

  frame->Destroy();
  wxTheApp->Yield(true);
  state_close(s, mp);
  if (system(("rm -rf '" + dir + "'").c_str()) != 0) return 1;
  return 0;
}
