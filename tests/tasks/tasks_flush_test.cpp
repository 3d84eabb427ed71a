// The flush of the put slots against the service emulator: each slot is one
// put round trip, and the outcome of each item lands on its local row
// (clean, delayed, or its refused dedup source forgotten). Transfers are
// doubles; the engine runs no transfer threads.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/util_digest.h"
#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "sqlrows.h"
#include "state/state.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_seen.h"
#include "statedb.h"
#include "tasks_support.h"
#include "service_fixture.h"
#include "transfer/cache.h"

namespace {

json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }
bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }
std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}

// What a test's put wrapper does before the real call of a round trip that
// carries changes, and its look wrapper before each look at the history
// (every put of changes reads the history first; the looks are counted).
// A look may be made to seem that much older, so that the deadline of the
// put after it comes soon.
std::function<void(int call)> BEFORE_PUT, BEFORE_LOOK;
int PUT_CALLS = 0, PAGE_CALLS = 0;
apr_interval_time_t LOOK_AGE = 0;
tasks_calls_t REAL_CALLS;
int wrapped_look(put_t *put, apr_time_t *lastasked, apr_pool_t *mp) {
  int call = ++PAGE_CALLS;
  if (BEFORE_LOOK) BEFORE_LOOK(call);
  int rc = REAL_CALLS.put_look(put, lastasked, mp);
  *lastasked -= LOOK_AGE;
  return rc;
}
int wrapped_put(put_t *put, cJSON *js, apr_time_t deadline, int *rejected, int *givenup, apr_array_header_t *errors,
                net_progress_fn_t progf, void *progd, apr_pool_t *mp) {
  int call = ++PUT_CALLS;
  if (BEFORE_PUT) BEFORE_PUT(call);
  return REAL_CALLS.put_send_changes_by(put, js, deadline, rejected, givenup, errors, progf, progd, mp);
}

// One emulator and one engine start-up for the program; for each test an
// account, a fresh state.db with a local folder "docs" (id 1), a put context
// and an engine without transfer threads.
class TasksFlush : public ServiceEngineTest<StateDbTest> {
 protected:
  static inline int ACCOUNTS = 0;

  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  CURL *curl = nullptr;
  apr_thread_mutex_t *putmtx = nullptr, *mtx = nullptr;
  apr_thread_cond_t *cond = nullptr;
  int flag = 0;
  tasks_t *t = nullptr;
  tasks_calls_t oldcalls{};
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email;
  int64_t rootid = 0, rootshare = 0, since = 0;
  state_info_t root{};

  TasksFlush() : ServiceEngineTest("zelvo-tasksflushtest", true) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"page_max":10000,"reject_changes":false})"));
    email = "flush" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    rootid = num(acct.get(), "sync_id");
    rootshare = num(acct.get(), "share_id");
    opts = *OPT;
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    opts.blurlogs = 0;
    opts.putsendlimit = 500;
    opts.numsmalluploadthreads = opts.numlargeuploadthreads = 0;
    opts.numsmalldownloadthreads = opts.numlargedownloadthreads = 0;
    std::string sync = dir + "/sync";
    ASSERT_EQ(0, mkdir(sync.c_str(), 0700));
    snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());

    exec("INSERT INTO labels (labelid, label) VALUES (1, 'docs')");
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, dirty) VALUES (1, 0, 2, 1, 1)");
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&putmtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, putmtx, mp));
    ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
    ASSERT_EQ(0, state_fetch_remote_info_by_id(s, rootid, &root, mp));

    oldcalls = TASKS_CALLS;
    REAL_CALLS = TASKS_CALLS;
    TASKS_CALLS = tasks_doubles();
    TASKS_CALLS.cache_create = REAL_CALLS.cache_create;
    TASKS_CALLS.put_look = wrapped_look;
    TASKS_CALLS.put_send_changes_by = wrapped_put;
    PUT_CALLS = PAGE_CALLS = 0;
    LOOK_AGE = 0;
    BEFORE_PUT = BEFORE_LOOK = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(APR_SUCCESS, apr_thread_cond_create(&cond, mp));
    ASSERT_EQ(0, tasks_create(&t, s, nullptr, put, &opts, cond, mtx, &flag, mp));
    since = last_seq();
  }

  void TearDown() override {
    if (t) {
      tasks_reset(t, mp);
      tasks_stop(t);
    }
    BEFORE_PUT = BEFORE_LOOK = nullptr;
    TASKS_CALLS = oldcalls;
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    ServiceEngineTest::TearDown();
  }

  // The number of changes of every put request since the test began.
  std::vector<int> dumps() {
    std::string out;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since) + "&command=dump", "", &out);
    json_ptr r = parse(out);
    std::vector<int> v;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, (r ? cJSON_GetObjectItem(r.get(), "lines") : nullptr)) {
      v.push_back(cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(e, "body"), "changes")));
    }
    return v;
  }
  std::vector<int> dumps_with_changes() {
    std::vector<int> out;
    for (int n : dumps())
      if (n > 0) out.push_back(n);
    return out;
  }

  // A dirty local row below docs: a file (filetype 1) or a folder (2).
  int64_t next_id = 100;
  int64_t row(int filetype, int64_t pausedcount = 0) {
    int64_t id = next_id++;
    std::string ids = std::to_string(id);
    exec("INSERT INTO labels (labelid, label) VALUES (" + ids + ", 'n" + ids + "')");
    exec("INSERT INTO localpaths (id, pid, filetype, labelid, dirty, pausedcount) VALUES (" + ids + ", 1, " +
         std::to_string(filetype) + ", " + ids + ", 1, " + std::to_string(pausedcount) + ")");
    return id;
  }
  std::string state_of(int64_t id) {
    return query("SELECT dirty || '|' || pausedcount FROM localpaths WHERE id = " + std::to_string(id));
  }
  int64_t paused_until(int64_t id) {
    return std::stoll(query("SELECT pauseduntil FROM localpaths WHERE id = " + std::to_string(id)));
  }

  // A change item for the row: a new folder under the sync root, named after
  // the row (the service side does not care what the local row is).
  cJSON *mkdir_item(int64_t id) {
    cJSON *arr = cJSON_CreateArray();
    state_info_t li{};
    std::string label = "n" + std::to_string(id);
    SI_SET(&li, id, id);
    SI_SET(&li, label, apr_pstrdup(mp, label.c_str()));
    EXPECT_EQ(0, put_push_mkdir_json(put, arr, &root, &li, rootshare, mp));
    cJSON *item = cJSON_DetachItemFromArray(arr, 0);
    cJSON_Delete(arr);
    return item;
  }
  // A dedup of a content the service knows, as the upload leaves it (blobid
  // -1: the blob's own id).
  cJSON *dedup_item(int64_t id, int64_t blobid, const std::string &content_b64, std::string *digest) {
    json_ptr b = admin("POST", "/_admin/fixture/blob",
                       R"({"email":")" + email + R"(","content_b64":")" + content_b64 + "\"}");
    put_file_t rec;
    memset(&rec, 0, sizeof rec);
    rec.type = PUT_FILE_TYPE_DEDUP;
    const char *dk = nullptr;
    EXPECT_EQ(0, util_decrypt_datakey(&dk, str(b.get(), "enc_data_key").c_str(), str(acct.get(), "share_key").c_str(),
                                      mp));
    snprintf(rec.data.dedup.datakey, sizeof rec.data.dedup.datakey, "%s", dk ? dk : "");
    snprintf(rec.data.dedup.cachekey, sizeof rec.data.dedup.cachekey, "%s", str(b.get(), "cachekey").c_str());
    snprintf(rec.data.dedup.digest, sizeof rec.data.dedup.digest, "%s", str(b.get(), "digest").c_str());
    rec.data.dedup.blobid = blobid == -1 ? num(b.get(), "blob_id") : blobid;
    *digest = str(b.get(), "digest");
    cJSON *arr = cJSON_CreateArray();
    state_info_t li{};
    std::string label = "n" + std::to_string(id);
    SI_SET(&li, id, id);
    SI_SET(&li, label, apr_pstrdup(mp, label.c_str()));
    SI_SET(&li, fullpath, apr_pstrcat(mp, "docs/", label.c_str(), nullptr));
    EXPECT_EQ(0, put_push_file_json(put, arr, &rec, &root, &li, mp));
    cJSON *item = cJSON_DetachItemFromArray(arr, 0);
    cJSON_Delete(arr);
    return item;
  }
  // A change at the emulator by another device of the account (made on first
  // use): a file (content_b64) or a folder; its item's id.
  int64_t change(const std::string &kind, int64_t parent, const std::string &name, const std::string &b64) {
    if (!other) other = admin("POST", "/_admin/fixture/device", R"({"email":")" + email + R"("})");
    json_ptr r = admin("POST", "/_admin/fixture/" + kind,
                       R"({"email":")" + email + R"(","parent":)" + std::to_string(parent) + R"(,"name":")" + name +
                           R"(","content_b64":")" + b64 + R"(","device_id":)" +
                           std::to_string(num(other.get(), "device_id")) + "}");
    return num(r.get(), "sync_id");
  }
  json_ptr other{nullptr, cJSON_Delete};
  // The emulator's live items by plain path: their sizes (folders 0).
  std::map<std::string, int64_t> service_tree() {
    json_ptr tree = admin("GET", "/_admin/tree?plain=1&email=" + email);
    std::map<int64_t, std::pair<int64_t, std::string>> items;  // id -> (parent, name)
    std::map<int64_t, int64_t> sizes;
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, cJSON_GetObjectItem(tree.get(), "items")) {
      if (num(it, "active") <= 0) continue;
      items[num(it, "sync_id")] = {num(it, "sync_pid"), str(it, "name")};
      sizes[num(it, "sync_id")] = num(it, "size_bytes");
    }
    std::map<std::string, int64_t> out;
    for (auto &[id, e] : items) {
      std::string path = e.second;
      int64_t up = e.first;
      for (; up != rootid && items.count(up); up = items[up].first) path = items[up].second + "/" + path;
      if (up == rootid) out[path] = sizes[id];
    }
    return out;
  }
  // The size of the emulator's item id, or -1 when it is not live.
  int64_t service_size(int64_t id) {
    json_ptr tree = admin("GET", "/_admin/tree?email=" + email);
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, cJSON_GetObjectItem(tree.get(), "items")) {
      if (num(it, "sync_id") == id) return num(it, "active") > 0 ? num(it, "size_bytes") : -1;
    }
    return -1;
  }

  // Appends an item by the put-slot rule, counted as a folder.
  void append(cJSON *item) {
    tasks_putslot_t *slot = nullptr;
    ASSERT_EQ(0, tasks_putslot_for_item(t, &slot));
    cJSON_AddItemToArray(slot->js, item);
    slot->num++;
    slot->nummkdir++;
  }
  // A round begins: the items queued from now on are built on the history as
  // stored now (the walk's position).
  void walk() { ASSERT_EQ(0, tasks_reset(t, mp)); }
  std::string msg1() { return t->status->indexremote.msg1; }
  // Whether the emulator holds item id as a live item.
  bool active(int64_t id) {
    json_ptr tree = admin("GET", "/_admin/tree?email=" + email);
    const cJSON *it = nullptr;
    cJSON_ArrayForEach(it, cJSON_GetObjectItem(tree.get(), "items")) {
      if (num(it, "sync_id") == id) return num(it, "active") > 0;
    }
    return false;
  }
};

TEST_F(TasksFlush, NoSlotsSendsNothing) {
  strcpy(t->status->indexremote.msg1, "stale");
  t->status->flushprog.total = 7;
  t->status->flushprog.sent = 7;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(0, t->status->flushprog.total);
  EXPECT_EQ(0, t->status->flushprog.sent);
  EXPECT_EQ("-", msg1());
  EXPECT_EQ(std::vector<int>{}, dumps());
}

// Three slots of one file row and one folder row each; the second round
// trip fails on the service side.
TEST_F(TasksFlush, AFailedSlotKeepsItsRowsAndTheOthersGoOn) {
  opts.putsendlimit = 2;
  VERBOSE = VERBOSE_STATE;
  std::vector<int64_t> files, dirs;
  for (int i = 0; i < 3; i++) {
    files.push_back(row(1));
    dirs.push_back(row(2));
    append(mkdir_item(files.back()));
    append(mkdir_item(dirs.back()));
  }
  ASSERT_EQ(3, t->putslots->nelts);
  fault(R"({"command":"dump","action":"put_code","error_code":160,"with_changes":true,"skip":1})");
  std::vector<std::string> seen;
  BEFORE_PUT = [&](int) { seen.push_back(msg1()); };
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ((std::vector<std::string>{"batch 1 of 3", "batch 2 of 3", "batch 3 of 3"}), seen);
  for (int i : {0, 2}) {
    EXPECT_EQ("0|0", state_of(files[i])) << i;
    EXPECT_EQ("1|0", state_of(dirs[i])) << i;  // folders stay dirty
  }
  EXPECT_EQ("1|0", state_of(files[1]));
  EXPECT_EQ("1|0", state_of(dirs[1]));
  EXPECT_EQ(6, t->status->flushprog.total);
  EXPECT_EQ(6, t->status->flushprog.sent);
  EXPECT_NE(0, static_cast<int64_t>(t->status->flushprog.stamp));  // copies: packed fields
  EXPECT_EQ("-", msg1());
  EXPECT_EQ(0, static_cast<int64_t>(t->status->indexremote.stamp));
  EXPECT_EQ(3, t->status->putprog.segments);
  EXPECT_EQ(0, t->status->putprog.sending);
  EXPECT_TRUE(logged("== put: batch 2/3, items 2, time ")) << log();
  EXPECT_TRUE(logged("   mkdir:  2"));
  EXPECT_TRUE(logged("unexpected error code 160"));
  // Sent slots stay until the next reset.
  EXPECT_EQ(6, tasks_num_pending(t));
  EXPECT_EQ(0, tasks_reset(t, mp));
  EXPECT_EQ(0, tasks_num_pending(t));
}

// A file whose put went through stays dirty, with the mark of a version
// another device replaced unseen, when the round trip's pages left a dirty
// remote row of other content (or a deletion) at its path.
TEST_F(TasksFlush, AFileOvertakenWithinTheRoundTripStaysForTheConflictCheck) {
  struct {
    const char *what;
    bool remote;  // a remote row at the file's path
    int dirty, active, shortdigest;
    std::string want;
  } cases[] = {
      {"no remote row", false, 0, 1, 0, "0|0"},
      {"our own version came back", true, 0, 1, 555, "0|0"},
      {"a clean row of other content", true, 0, 1, 777, "0|0"},
      {"a dirty row of the same content", true, 1, 1, 555, "0|0"},
      {"another device's content after ours", true, 1, 1, 777, "2|0"},
      {"another device's deletion after ours", true, 1, -1, 555, "2|0"},
  };
  std::vector<int64_t> ids;
  int64_t rid = 9000;
  for (auto &c : cases) {
    int64_t f = row(1);
    ids.push_back(f);
    exec("UPDATE localpaths SET pathcrc = " + std::to_string(f * 10) + ", shortdigest = 555 WHERE id = " +
         std::to_string(f));
    if (c.remote)
      exec("INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc, dirty, shortdigest) VALUES (" +
           std::to_string(rid++) + ", " + std::to_string(SI_GET(&root, id)) + ", 1, " + std::to_string(f) + ", 0, " +
           std::to_string(c.active) + ", " +
           std::to_string(f * 10) + ", " + std::to_string(c.dirty) + ", " + std::to_string(c.shortdigest) + ")");
    append(mkdir_item(f));
  }
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  for (size_t k = 0; k < ids.size(); k++) EXPECT_EQ(cases[k].want, state_of(ids[k])) << cases[k].what;
  EXPECT_TRUE(logged("another device changed the file after this put, kept for the conflict check")) << log();
}

// This device deletes a file whose version at the service is another
// device's: when it never saw that version (or had not yet looked at it) the
// content goes back under the file's name, without an upload, and the item
// that comes back is marked to be placed here. A deletion made after looking
// at the version still deletes. When the file went with its folder (or the
// folder's folder), each folder is made again under its old name first, and
// so is a file put into the folder that this device never had a row of.
TEST_F(TasksFlush, AVersionDeletedUnseenIsPutBack) {
  opts.deviceid = num(acct.get(), "device_id");
  auto page = [&](bool look) {
    ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
    if (look) exec("UPDATE remotepaths SET dirty = 0");
  };
  // The service's active item at a path of names: its size, or -1 when none.
  auto service_size = [&](const std::vector<std::string> &names) {
    json_ptr tree = admin("GET", "/_admin/tree?plain=1&email=" + email);
    int64_t at = rootid, size = -1;
    for (const std::string &name : names) {
      const cJSON *it = nullptr, *found = nullptr;
      cJSON_ArrayForEach(it, cJSON_GetObjectItem(tree.get(), "items")) {
        if (num(it, "sync_pid") == at && str(it, "name") == name && num(it, "active") == 1) found = it;
      }
      if (!found) return static_cast<int64_t>(-1);
      at = num(found, "sync_id");
      size = num(found, "size_bytes");
    }
    return size;
  };
  // Live rows of that name here, marked to be placed, of this device.
  auto placed = [&](const std::string &name) {
    return query("SELECT COUNT(*) FROM remotepaths JOIN labels USING (labelid) WHERE label = '" + name +
                 "' AND active > 0 AND dirty = 1 AND eventdeviceid = " + std::to_string(opts.deviceid));
  };
  const std::string FIRST = "Zmlyc3Q=", SECOND = "c2Vjb25kIHZlcnNpb24=";  // "first", "second version"
  struct {
    const char *what;
    bool paged, looked;
    int folders;  // folders deleted with it: 0, 1 or 2 levels
    bool unknown;  // the file came after this device's last page
    bool back;
  } cases[] = {
      {"deleted without seeing the other version", false, false, 0, false, true},
      {"the other version paged, not yet looked at", true, false, 0, false, true},
      {"deleted after looking at the other version", true, true, 0, false, false},
      {"its folder deleted too", false, false, 1, false, true},
      {"its folder and that folder's folder deleted too", false, false, 2, false, true},
      {"put into a folder deleted here, never seen", false, false, 1, true, true},
      {"put into a folder deleted here after looking at it", true, true, 1, true, false},
  };
  VERBOSE = VERBOSE_STATE;
  int k = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "f" + std::to_string(++k) + ".txt";
    std::vector<std::string> path;
    int64_t parent = rootid, top = 0;
    for (int level = 0; level < c.folders; level++) {
      path.push_back("box" + std::to_string(k) + "-" + std::to_string(level));
      parent = change("mkdir", parent, path.back(), "");
      if (!top) top = parent;
    }
    path.push_back(name);
    int64_t id = 0;
    // The other device's version; unless paged here, it lands just after the
    // flush's own look at the history, before its put.
    std::function<void()> second;
    if (!c.unknown) {
      id = change("file", parent, name, FIRST);
      page(true);
      second = [&] { ASSERT_EQ(id, change("file", parent, name, SECOND)); };
    } else {
      page(true);
      second = [&] { id = change("file", parent, name, SECOND); };
    }
    if (c.paged) {
      second();
      second = nullptr;
      page(c.looked);
    }
    walk();
    state_info_t gone{};
    ASSERT_EQ(0, state_fetch_remote_info_by_id(s, top ? top : id, &gone, mp));
    ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
    BEFORE_PUT = [&](int call) {
      if (call == 1 && second) second();
    };
    PUT_CALLS = 0;
    EXPECT_EQ(0, tasks_flush(t, mp));
    BEFORE_PUT = nullptr;
    ASSERT_EQ(0, tasks_reset(t, mp));
    EXPECT_EQ(c.back ? 14 : -1, service_size(path));
    EXPECT_EQ(c.back ? "1" : "0", placed(name));
    for (size_t level = 0; level + 1 < path.size(); level++) EXPECT_EQ(c.back ? "1" : "0", placed(path[level]));
    EXPECT_EQ("0", query("SELECT IFNULL(MAX(dirty), 0) FROM remotepaths WHERE id = " + std::to_string(id)));
  }
  EXPECT_EQ("0",
            query("SELECT COUNT(*) FROM remotepaths WHERE dirty = " + std::to_string(STATE_DIRTY_UNSEEN_DELETION)));
  EXPECT_TRUE(logged("was another device's version that this device deleted unseen: put back as `")) << log();
  EXPECT_TRUE(logged("made again as remote folder")) << log();
  // The name taken again meanwhile (a new item there): the content comes back
  // under a conflict name free in the folder.
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  const int64_t id = change("file", rootid, "taken.txt", FIRST);
  page(true);
  walk();
  state_info_t gone{};
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, id, &gone, mp));
  ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  BEFORE_PUT = [&](int call) {
    if (call == 1) {
      ASSERT_EQ(id, change("file", rootid, "taken.txt", SECOND));
    }
  };
  // The first try to put it back fails; the new item comes before the next.
  fault(R"({"command":"dump","with_changes":true,"action":"api_error","error_code":100,"skip":1})");
  PUT_CALLS = 0;
  EXPECT_EQ(0, tasks_flush(t, mp));
  BEFORE_PUT = nullptr;
  admin("DELETE", "/_admin/faults", "");
  ASSERT_EQ(0, tasks_reset(t, mp));
  change("file", rootid, "taken.txt", "bmV3");  // "new"
  page(false);
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(3, service_size({"taken.txt"}));
  EXPECT_EQ(14, service_size({"taken-CONFLICT-1.txt"}));
  EXPECT_EQ("1", placed("taken-CONFLICT-1.txt"));
  EXPECT_TRUE(logged("(remote " + std::to_string(id) + ") is put back as `")) << log();
}

// A put takes whatever the service holds under a name: the flush reads the
// history just before it, and holds back an item whose name changed since
// (for a folder's deletion, anything below it): nothing of it is sent, and
// the next round meets the change first. Other items go as they are.
TEST_F(TasksFlush, AnItemWhoseNameChangedSinceItWasMadeIsHeldBack) {
  const int64_t edited = change("file", rootid, "edited.txt", "Zmlyc3Q=");
  const int64_t folder = change("mkdir", rootid, "grown", "");
  const int64_t calm = change("file", rootid, "calm.txt", "Zmlyc3Q=");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("UPDATE remotepaths SET dirty = 0");
  walk();
  for (int64_t id : {edited, folder, calm}) {
    state_info_t gone{};
    ASSERT_EQ(0, state_fetch_remote_info_by_id(s, id, &gone, mp));
    ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  }
  // Meanwhile, unseen here: a new version, a file into the folder, and a
  // change elsewhere.
  ASSERT_EQ(edited, change("file", rootid, "edited.txt", "c2Vjb25k"));
  change("file", folder, "new.txt", "bmV3");
  change("file", rootid, "elsewhere.txt", "bmV3");
  flag = 0;
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_TRUE(active(edited));
  EXPECT_TRUE(active(folder));
  EXPECT_FALSE(active(calm));
  EXPECT_EQ(1, PAGE_CALLS);
  EXPECT_NE(0, flag & RECON_CONTINUE);
  EXPECT_TRUE(logged("changed at the service since this change was made: held back for the next round")) << log();
}

// A later slot's item is held back for a change an earlier slot's reply
// brought in (another device's version that landed while that put was on
// its way), though its own look finds nothing newer: the items were built
// before it. The earlier slot's own deletions below a folder are no reason
// to hold the folder's deletion back.
TEST_F(TasksFlush, ALaterSlotHoldsBackWhatAnEarlierSlotsReplyBrought) {
  opts.deviceid = num(acct.get(), "device_id");
  const std::string FIRST = "Zmlyc3Q=", SECOND = "c2Vjb25kIHZlcnNpb24=";  // "first", "second version"
  const int64_t box = change("mkdir", rootid, "box", "");
  const int64_t k1 = change("file", box, "k1.txt", FIRST), k2 = change("file", box, "k2.txt", FIRST);
  const int64_t e = row(1);
  const std::string name = "n" + std::to_string(e);
  const int64_t theirs = change("file", rootid, name, FIRST);
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("UPDATE remotepaths SET dirty = 0");
  walk();
  // The first slot deletes the folder's files; the second the folder, and
  // puts this device's version of the file.
  opts.putsendlimit = 2;
  for (int64_t id : {k1, k2, box}) {
    state_info_t gone{};
    ASSERT_EQ(0, state_fetch_remote_info_by_id(s, id, &gone, mp));
    ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  }
  std::string digest;
  append(dedup_item(e, -1, "bWluZQ==", &digest));  // "mine"
  ASSERT_EQ(2, t->putslots->nelts);
  BEFORE_PUT = [&](int call) {
    if (call == 1) {
      ASSERT_EQ(theirs, change("file", rootid, name, SECOND));
    }
  };
  flag = 0;
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(14, service_size(theirs)) << "their version stays";
  EXPECT_EQ("1|0", state_of(e));
  EXPECT_EQ(-1, service_size(box)) << log();
  EXPECT_EQ(2, PAGE_CALLS);
  EXPECT_NE(0, flag & RECON_CONTINUE);
  EXPECT_TRUE(logged("` (remote folder " + std::to_string(rootid) +
                     ") changed at the service since this change was made: held back"))
      << log();
}

// A slot's put not answered within STATE_SEEN_PUT_DEADLINE of the look
// before it is given up: it never lands, its rows stay dirty, the other
// slots wait for the next round, and the next rounds' slots carry half as
// many items, back up to putsendlimit as puts get through.
TEST_F(TasksFlush, APutNotAnsweredByItsDeadlineIsGivenUp) {
  opts.putsendlimit = 4;
  std::vector<int64_t> files;
  auto queue_all = [&] {
    for (int64_t f : files) append(mkdir_item(f));
  };
  for (int i = 0; i < 8; i++) files.push_back(row(1));
  queue_all();
  ASSERT_EQ(2, t->putslots->nelts);
  // The look seems older: the deadline comes a second after it.
  LOOK_AGE = STATE_SEEN_PUT_DEADLINE - apr_time_from_sec(1);
  fault(R"({"command":"dump","with_changes":true,"delay_s":4,"action":"status","code":200})");
  flag = 0;
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(1, PUT_CALLS);
  for (int64_t f : files) EXPECT_EQ("1|0", state_of(f));
  EXPECT_EQ(2, tasks_putslot_size(t));
  EXPECT_NE(0, flag & RECON_CONTINUE);
  EXPECT_TRUE(logged("4 changes were not answered within 30 s of the look before them: given up, sent again after "
                     "a new look; a put carries at most 2 changes now"))
      << log();
  EXPECT_TRUE(logged("the other 1 batches wait for the next round")) << log();
  // The emulator is done with the request it kept; nothing of it landed.
  for (apr_time_t end = apr_time_now() + apr_time_from_sec(60); dumps_with_changes().empty() && apr_time_now() < end;)
    apr_sleep(50000);
  EXPECT_EQ(std::vector<int>{4}, dumps_with_changes());
  EXPECT_EQ(0u, service_tree().count("n" + std::to_string(files[0])));
  LOOK_AGE = 0;
  walk();
  queue_all();
  EXPECT_EQ(4, t->putslots->nelts);
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ((std::vector<int>{4, 2, 2, 2, 2}), dumps_with_changes());
  for (int64_t f : files) EXPECT_EQ("0|0", state_of(f));
  EXPECT_EQ(4, tasks_putslot_size(t));
}

// The put-back looks at the history before it puts, as every put does: a
// new item another device put under the name meanwhile is not replaced. The
// item is built again on what the look brought: the content comes back
// under a free name beside that item.
TEST_F(TasksFlush, ThePutBackLooksBeforeItPuts) {
  opts.deviceid = num(acct.get(), "device_id");
  snprintf(opts.conflictext, sizeof opts.conflictext, "CONFLICT");
  const int64_t id = change("file", rootid, "taken.txt", "Zmlyc3Q=");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("UPDATE remotepaths SET dirty = 0");
  walk();
  state_info_t gone{};
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, id, &gone, mp));
  ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  int64_t taker = 0;
  // Another version lands before the deletion, unseen; then, before the
  // put-back's look, a new item of the name.
  BEFORE_PUT = [&](int call) {
    if (call == 1) {
      ASSERT_EQ(id, change("file", rootid, "taken.txt", "c2Vjb25kIHZlcnNpb24="));
    }
  };
  BEFORE_LOOK = [&](int call) {
    if (call == 2) taker = change("file", rootid, "taken.txt", "bmV3");  // "new"
  };
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  ASSERT_NE(0, taker);
  EXPECT_EQ(3, service_size(taker));
  EXPECT_EQ(14, service_tree()["taken-CONFLICT-1.txt"]);
  EXPECT_EQ(3, PAGE_CALLS);
  EXPECT_EQ(2, PUT_CALLS);
  EXPECT_EQ("0",
            query("SELECT COUNT(*) FROM remotepaths WHERE dirty = " + std::to_string(STATE_DIRTY_UNSEEN_DELETION)));
  EXPECT_TRUE(logged("` (remote folder " + std::to_string(rootid) +
                     ") changed at the service since this change was made: held back"))
      << log();
}

// Folders another device made in a folder this device deletes, landing while
// the deletion is on its way (an empty one, and one holding another), come
// back when this device's deletion comes back listing them: it never had
// them. The folders above them are made again first, one level a round trip;
// what this device had seen stays deleted.
TEST_F(TasksFlush, FoldersTheDeletionTookUnseenAreMadeAgain) {
  opts.deviceid = num(acct.get(), "device_id");
  const int64_t top = change("mkdir", rootid, "P", "");
  const int64_t q = change("mkdir", top, "q", "");
  change("file", q, "p.txt", "Zmlyc3Q=");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("UPDATE remotepaths SET dirty = 0");
  walk();
  state_info_t gone{};
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, top, &gone, mp));
  ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  BEFORE_PUT = [&](int call) {
    if (call != 1) return;
    change("mkdir", q, "newempty", "");
    change("mkdir", change("mkdir", q, "E2", ""), "e3", "");
  };
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  BEFORE_PUT = nullptr;
  EXPECT_EQ((std::map<std::string, int64_t>{
                {"P", 0}, {"P/q", 0}, {"P/q/newempty", 0}, {"P/q/E2", 0}, {"P/q/E2/e3", 0}}),
            service_tree());
  EXPECT_EQ(5, PUT_CALLS) << "the deletion, then a level a round trip";
  EXPECT_EQ("0",
            query("SELECT COUNT(*) FROM remotepaths WHERE dirty = " + std::to_string(STATE_DIRTY_UNSEEN_DELETION)));
  // Each folder made again is to be placed here.
  EXPECT_EQ("5", query("SELECT COUNT(*) FROM remotepaths JOIN labels USING (labelid) WHERE active > 0 AND dirty = 1 "
                       "AND label IN ('P', 'q', 'newempty', 'E2', 'e3') AND eventdeviceid = " +
                       std::to_string(opts.deviceid)));
}

// A folder renamed here in case only: its old spelling goes with the new
// one even when something below it changed meanwhile (that comes back as
// this device's own deletion's, into the new spelling), else the service
// would hold both spellings.
TEST_F(TasksFlush, TheOldSpellingOfAFolderRenamedInCaseOnlyIsNotHeldBack) {
  const int64_t old = change("mkdir", rootid, "docs", "");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("UPDATE remotepaths SET dirty = 0");
  change("mkdir", rootid, "Docs", "");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  walk();
  state_info_t gone{};
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, old, &gone, mp));
  ASSERT_EQ(0, tasks_queue_delete(t, nullptr, &gone, mp));
  change("file", old, "new.txt", "bmV3");  // unseen here
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_FALSE(active(old));
  EXPECT_TRUE(logged("since it was renamed here in case only")) << log();
}

// An item whose copy here the look's page found to hold what another device
// deleted having seen it, where this device moved it from (its row marked
// held), is not sent: it goes here in the next round. The others go.
TEST_F(TasksFlush, AnItemFoundHeldByTheLookIsHeldBack) {
  std::string digest;
  const int64_t moved = row(1), other = row(1);
  append(dedup_item(moved, 0, "Zmlyc3Q=", &digest));
  append(mkdir_item(other));
  BEFORE_PUT = nullptr;
  // What the look pages marks the moved copy (as the writer of remote rows
  // does for a deletion it meets).
  change("file", rootid, "elsewhere.txt", "bmV3");
  exec("UPDATE localpaths SET dirty = " + std::to_string(STATE_DIRTY_SEEN_REPLACED) + " WHERE id = " + std::to_string(moved));
  flag = 0;
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(std::vector<int>{1}, dumps_with_changes());
  EXPECT_EQ(std::to_string(STATE_DIRTY_SEEN_REPLACED) + "|0", state_of(moved));
  EXPECT_NE(0, flag & RECON_CONTINUE);
  EXPECT_TRUE(logged("where this device moved it from: held back")) << log();
}

// A new item named exactly as a listed loser of a name clash, which this
// device never held, waits for the loser to come down; once no loser has
// the name it goes.
TEST_F(TasksFlush, ANewItemOfAListedLosersNameWaits) {
  const int64_t f = row(2);
  const std::string name = "n" + std::to_string(f);
  exec("INSERT INTO clashlosers (id, pid, label, path) VALUES (999, " + std::to_string(rootid) + ", '" + name +
       "', '" + name + "')");
  append(mkdir_item(f));
  VERBOSE = VERBOSE_STATE;
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ("1|0", state_of(f));
  EXPECT_EQ(std::vector<int>{}, dumps_with_changes());
  EXPECT_TRUE(logged("is the name of a listed item left out of a name clash: held back")) << log();
  exec("DELETE FROM clashlosers");
  append(mkdir_item(f));
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(std::vector<int>{1}, dumps_with_changes());
}

TEST_F(TasksFlush, RejectedRequestChangesNoRow) {
  int64_t f = row(1, 2);
  append(mkdir_item(f));
  fault(R"({"command":"dump","action":"put_code","error_code":161,"with_changes":true})");
  EXPECT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ("1|2", state_of(f));
  EXPECT_EQ(0, paused_until(f));
  EXPECT_EQ(std::vector<int>{1}, dumps_with_changes());
}

TEST_F(TasksFlush, PerItemErrorsDelayTheirRowsByTheirCount) {
  // The first slot's four items fail one by one; the second slot's item
  // goes through.
  opts.putsendlimit = 4;
  const int64_t counts[] = {0, 3, 8, 12};
  std::vector<int64_t> ids;
  for (int64_t p : counts) {
    ids.push_back(row(1, p));
    append(mkdir_item(ids.back()));
  }
  int64_t fine = row(1, 5);
  append(mkdir_item(fine));
  fault(R"({"command":"dump","action":"item_error","error_code":152,"with_changes":true})");
  int64_t before = apr_time_now();
  ASSERT_EQ(0, tasks_flush(t, mp));
  int64_t after = apr_time_now();
  for (size_t i = 0; i < ids.size(); i++) {
    SCOPED_TRACE(counts[i]);
    int64_t p = counts[i];
    EXPECT_EQ("1|" + std::to_string(p + 1), state_of(ids[i]));
    int64_t pause = apr_time_from_sec(int64_t{1} << std::min<int64_t>(p, 8));
    EXPECT_GE(paused_until(ids[i]), before + pause - apr_time_from_sec(1));
    EXPECT_LE(paused_until(ids[i]), after + pause + apr_time_from_sec(1));
  }
  EXPECT_EQ("0|5", state_of(fine));
  EXPECT_EQ(0, paused_until(fine));
}

// A dedup the service refuses (151): with a blob id and a digest the saved
// upload record and the blob row go; with blob id 0 nothing is purged. Both
// rows are delayed.
TEST_F(TasksFlush, RefusedDedupSourcesAreForgotten) {
  std::string dA, dB;
  int64_t a = row(1), b = row(1);
  append(dedup_item(a, 4242, "ZGF0YQ==", &dA));
  append(dedup_item(b, 0, "b3RoZXI=", &dB));
  ASSERT_NE(dA, dB);
  exec("INSERT INTO blobs (blobid, digest, shortdigest) VALUES (4242, '" + dA + "', " +
       std::to_string(util_to_shortdigest(dA.c_str())) + ")");
  exec("INSERT INTO blobs (blobid, digest, shortdigest) VALUES (4343, '" + dB + "', " +
       std::to_string(util_to_shortdigest(dB.c_str())) + ")");
  std::string updir = std::string(t->cache->cachedir) + "/upload";
  ASSERT_EQ(0, test_run("mkdir -p '" + updir + "'"));
  std::string recA = updir + "/" + std::to_string(util_to_shortdigest(dA.c_str()));
  std::string recB = updir + "/" + std::to_string(util_to_shortdigest(dB.c_str()));
  test_write_file(recA, std::string(2052, 'a'));
  test_write_file(recB, std::string(2052, 'b'));
  fault(R"({"command":"dump","action":"item_error","error_code":151,"type":"dupe"})");
  ASSERT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ("", query("SELECT blobid FROM blobs WHERE blobid = 4242"));
  EXPECT_EQ("4343", query("SELECT blobid FROM blobs WHERE blobid = 4343"));
  EXPECT_FALSE(exists(recA));
  EXPECT_TRUE(exists(recB));
  EXPECT_EQ("1|1", state_of(a));
  EXPECT_EQ("1|1", state_of(b));
}

// Items whose "local_id" is missing, not a number, 0 or negative name no
// row: nothing is marked or delayed for them, even when they fail.
TEST_F(TasksFlush, ItemsWithoutAUsableLocalIdTouchNoRow) {
  int64_t f = row(1), g = row(1, 1);
  struct {
    const char *what;
    std::function<void(cJSON *)> edit;
  } cases[] = {
      {"missing", [](cJSON *o) { cJSON_DeleteItemFromObject(o, "local_id"); }},
      {"a text", [&](cJSON *o) { cJSON_ReplaceItemInObject(o, "local_id", cJSON_CreateString(std::to_string(f).c_str())); }},
      {"zero", [](cJSON *o) { cJSON_ReplaceItemInObject(o, "local_id", cJSON_CreateNumber(0)); }},
      {"negative", [&](cJSON *o) { cJSON_ReplaceItemInObject(o, "local_id", cJSON_CreateNumber(-static_cast<double>(g))); }},
  };
  for (auto &c : cases) {
    cJSON *item = mkdir_item(next_id + 1000);
    c.edit(item);
    append(item);
  }
  append(cJSON_CreateString("not an object"));
  ASSERT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ("1|0", state_of(f));
  EXPECT_EQ("1|1", state_of(g));
  EXPECT_EQ(0, paused_until(g));
}

TEST_F(TasksFlush, SlotsHoldAtMostTheSendLimitPerRequest) {
  opts.putsendlimit = 500;
  for (int i = 0; i < 600; i++) append(mkdir_item(next_id++));
  ASSERT_EQ(2, t->putslots->nelts);
  ASSERT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ((std::vector<int>{500, 100}), dumps_with_changes());
  EXPECT_EQ(600, t->status->flushprog.sent);
  EXPECT_EQ(600, tasks_num_pending(t));
}

// A transfer that finishes while the first of three slots is sent: the
// refills between slots delete its queue row before the flush returns.
TEST_F(TasksFlush, RefillsBetweenSlotsApplyFinishedTransfers) {
  opts.putsendlimit = 1;
  for (int i = 0; i < 3; i++) append(mkdir_item(row(1)));
  int64_t f = row(1);
  exec("INSERT INTO upqueue (shortdigest, id, size, queuestatus, pausedcount) VALUES (777, " + std::to_string(f) +
       ", 10, 1, 1)");
  std::string queueid = query("SELECT queueid FROM upqueue WHERE id = " + std::to_string(f));
  BEFORE_PUT = [&](int call) {
    if (call != 1) return;
    // What a transfer thread hands back: its slot on the done queue.
    state_info_t in{};
    SI_SET(&in, id, f);
    SI_SET(&in, queueid, static_cast<int64_t>(std::stoll(queueid)));
    SI_SET(&in, size, static_cast<int64_t>(10));
    tasks_workslot_t *slot = &t->slots[5];
    ASSERT_EQ(0, state_serialize_info(&slot->info, &in, slot->buf, sizeof slot->buf));
    ASSERT_EQ(APR_SUCCESS, apr_queue_push(t->upload_done, slot));
  };
  ASSERT_EQ(0, tasks_flush(t, mp));
  EXPECT_EQ(3, PUT_CALLS);
  EXPECT_EQ("", query("SELECT id FROM upqueue WHERE id = " + std::to_string(f)));
  EXPECT_EQ(0, t->slots[5].info.id);
}

}  // namespace
