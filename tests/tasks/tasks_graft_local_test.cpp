// The local graft, the conflict resolver and the read-only reset, over a
// state.db paged in from the service emulator (an account of its own per
// test), a sync folder of their own as the current directory, and the real
// change-item builders: the items are opened with the emulator's keys and
// its independent crypto helper. The engine is a bare one without threads.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/crc64.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "base/util_name.h"
#include "config/util_cfgdir.h"
#include "crypto/util_encname.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "recon/recon_rebuild.h"
#include "recon/recon_subtree.h"
#include "recon/recon_todo.h"
#include "recon/recon_walk.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_seen.h"
#include "statedb.h"
#include "service_fixture.h"
#include "tasks/tasks.h"
#include "transfer/upload_record.h"

namespace {

json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }
std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}

// The emulator's crypto helper: its output without the final newline.
std::string zcrypto(const std::string &args) {
  std::string out;
  if (test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py " + args +
                   " 2>/dev/null",
               &out) != 0)
    return "ERR";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string sha1sum(const std::string &path) {
  std::string out;
  test_run("sha1sum '" + path + "' 2>/dev/null", &out);
  return out.substr(0, 40);
}

// Doubles of the calls into the remote graft, the in-use check and the
// platform.
struct graftl_doubles_t {
  int graft_remote = 0;
  int inuse = 0;
  int evicted = 0;
  int graft_remote_calls = 0;
} DBL;
int dbl_graft_remote(tasks_t *, const state_info_t *, const state_info_t *, const state_info_t *, const char *,
                     apr_array_header_t *, apr_pool_t *) {
  DBL.graft_remote_calls++;
  return DBL.graft_remote;
}
int dbl_inuse(tasks_t *, const char *, apr_pool_t *) { return DBL.inuse; }
int dbl_quick_digest(tasks_t *, const char **digest, const state_info_t *, const apr_finfo_t *, const char *path,
                     apr_pool_t *mp) {
  return util_file_digest(digest, path, mp);
}
int dbl_evicted(const char *) { return DBL.evicted; }

put_file_t *SAVED = nullptr;  // what the cache holds for every short digest
int dbl_locate_upload(cache_t *, put_file_t **p, int64_t, apr_pool_t *) {
  *p = SAVED;
  return 0;
}

apr_time_t CLOCK = 0;
apr_time_t fixed_clock(void) { return CLOCK; }

class GraftLocal : public ServiceEngineTest<StateDbTest> {
 protected:
  static inline int ACCOUNTS = 0;

  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  CURL *curl = nullptr;
  apr_thread_mutex_t *putmtx = nullptr, *reconmtx = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email, meta, sharekey, folder, oldcwd;
  int64_t rootid = 0, rootshare = 0, rootseq = 0;
  tasks_t *t = nullptr;
  int flag = 0;
  apr_array_header_t *todo = nullptr;
  tasks_graftl_calls_t oldcalls{};
  apr_time_t (*oldnow)(void) = nullptr;
  const char *oldversion = nullptr;
  global_options_t *oldopt = nullptr;

  GraftLocal() : ServiceEngineTest("zelvo-graftltest") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    email = "graftl" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    rootid = num(acct.get(), "sync_id");
    rootshare = num(acct.get(), "share_id");
    meta = str(acct.get(), "meta_key");
    sharekey = str(acct.get(), "share_key");
    opts = *OPT;  // the options store's patterns, the fixed read-only one among them
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    opts.blurlogs = 0;
    opts.putsendlimit = 500;
    opts.skipdedup = 0;
    opts.deviceid = 777;
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&putmtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&reconmtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, putmtx, mp));
    ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));  // the root rows
    rootseq = std::stoll(query("SELECT IFNULL(MAX(shareseq), -1) FROM sharekeys WHERE shareid = " +
                               std::to_string(rootshare)));
    ASSERT_GE(rootseq, 0);

    char buf[4096];
    ASSERT_NE(nullptr, getcwd(buf, sizeof buf));
    oldcwd = buf;
    folder = test_tmpdir("sync");
    ASSERT_EQ(0, chdir(folder.c_str()));

    t = static_cast<tasks_t *>(apr_pcalloc(mp, sizeof(tasks_t)));
    t->putslots = apr_array_make(mp, TASKS_PUTSLOTS, sizeof(tasks_putslot_t));
    t->defaults = &opts;
    t->state = s;
    t->put = put;
    t->reconmtx = reconmtx;
    t->reconflag = &flag;
    t->calls = TASKS_CALLS;
    t->calls.cache_locate_upload = dbl_locate_upload;
    SAVED = nullptr;
    todo = apr_array_make(mp, STATE_TODO_ROOM, sizeof(state_postprocess_t));

    oldcalls = TASKS_GRAFTL_CALLS;
    TASKS_GRAFTL_CALLS = {dbl_graft_remote, dbl_inuse, dbl_quick_digest, dbl_evicted};
    DBL = graftl_doubles_t{};
    oldnow = TASKS_NOW;
    oldversion = TASKS_CLIENT_VERSION;
    oldopt = OPT;
    OPT = &opts;  // names in the log stay readable
    VERBOSE = VERBOSE_STATE;
  }

  void TearDown() override {
    if (oldopt) OPT = oldopt;
    TASKS_GRAFTL_CALLS = oldcalls;
    TASKS_NOW = oldnow;
    TASKS_CLIENT_VERSION = oldversion;
    UTIL_DIGEST_TEST_HOOK = nullptr;
    UTIL_RENAME_CONFLICT_TEST_HOOK = nullptr;
    if (t) tasks_reset(t, mp);
    if (!oldcwd.empty()) {
      EXPECT_EQ(0, chdir(oldcwd.c_str()));
    }
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    ServiceEngineTest::TearDown();
  }

  // ---- rows ----

  // The local rows as a scan of the sync folder makes them.
  void rescan() { ASSERT_EQ(0, state_rebuild_local(s, "", STATE_REBUILD_FULL, STATE_REBUILD_MAXDEPTH, nullptr, mp)); }
  state_info_t *local(const std::string &path) {
    auto *li = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    state_info_t found;
    memset(&found, 0, sizeof found);
    EXPECT_EQ(0, state_fetch_local_info(s, path.c_str(), &found, mp)) << path;
    EXPECT_EQ(0, state_fetch_local_info_by_id(s, found.id, li, mp)) << path;  // with its digest
    return li;
  }
  state_info_t *remote(int64_t id) {
    auto *ri = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    EXPECT_EQ(0, state_fetch_remote_info_by_id(s, id, ri, mp)) << id;
    return ri;
  }
  state_info_t *root() { return remote(rootid); }
  // The walk's record for a side without a row.
  state_info_t *placeholder(const char *label) {
    auto *p = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(p, id, static_cast<int64_t>(-1));
    SI_SET(p, filetype, static_cast<int32_t>(99));
    SI_SET(p, label, apr_pstrdup(mp, label));
    SI_SET(p, dirty, static_cast<int64_t>(0));
    return p;
  }
  // A remote record in memory only.
  state_info_t *rec(int64_t id, int64_t pid, int32_t filetype, const char *label, const char *digest = nullptr) {
    auto *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(r, id, id);
    SI_SET(r, pid, pid);
    SI_SET(r, filetype, filetype);
    SI_SET(r, label, apr_pstrdup(mp, label));
    if (digest) SI_SET(r, digest, apr_pstrdup(mp, digest));
    return r;
  }
  // A live remote row (a share root with its share when shareid is set).
  void rrow(int64_t id, int64_t pid, int filetype, const std::string &name, int64_t shareid = 0) {
    const std::string lid = std::to_string(util_to_labelid(name.c_str()));
    exec("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + lid + ", '" + name + "')");
    exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, synctype) VALUES (" + std::to_string(id) +
         ", " + std::to_string(pid) + ", " + std::to_string(filetype) + ", " + lid + ", 1, " +
         (shareid ? "146" : "2") + ")");
    if (shareid)
      exec("INSERT INTO shares (id, shareid, sharetype) VALUES (" + std::to_string(id) + ", " +
           std::to_string(shareid) + ", 32)");
  }
  // A blob row of the root share (or of shareid with its own stored key).
  void blob(int64_t blobid, const std::string &digest, const std::string &datakey, const std::string &cachekey,
            int64_t shareid = 0, int64_t shareseq = -1) {
    exec("INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize) "
         "VALUES (" + std::to_string(blobid) + ", '" + cachekey + "', '" + datakey + "', '" + digest + "', " +
         std::to_string(util_to_shortdigest(digest.c_str())) + ", " + std::to_string(shareid ? shareid : rootshare) +
         ", " + std::to_string(shareseq >= 0 ? shareseq : rootseq) + ", 0, 1234)");
  }

  // ---- outcome ----

  std::string pushes() {
    std::string out;
    for (int k = 0; k < todo->nelts; k++) {
      const state_postprocess_t &p = APR_ARRAY_IDX(todo, k, state_postprocess_t);
      out += (out.empty() ? "" : " ") + std::to_string(p.action) + ":" + std::to_string(p.id);
    }
    return out;
  }
  std::string entry(int code, int64_t id) { return std::to_string(code) + ":" + std::to_string(id); }
  std::vector<const cJSON *> items() {
    std::vector<const cJSON *> v;
    for (int k = 0; k < t->putslots->nelts; k++) {
      const cJSON *e = nullptr;
      cJSON_ArrayForEach(e, APR_ARRAY_IDX(t->putslots, k, tasks_putslot_t).js) v.push_back(e);
    }
    return v;
  }
  tasks_putslot_t &slot(int k) { return APR_ARRAY_IDX(t->putslots, k, tasks_putslot_t); }
  int flags() {
    int f = flag;
    flag = 0;
    return f;
  }
  std::string sealed(const std::string &name) {
    const char *enc = nullptr;
    EXPECT_EQ(0, util_encrypt_filename(&enc, name.c_str(), meta.c_str(), 0, mp));
    return enc ? enc : "";
  }
  static void set_atime(const std::string &path, double ago) {
    struct timespec ts[2];
    clock_gettime(CLOCK_REALTIME, &ts[0]);
    double at = static_cast<double>(ts[0].tv_sec) + ts[0].tv_nsec / 1e9 - ago;
    ts[0].tv_sec = static_cast<time_t>(at);
    ts[0].tv_nsec = static_cast<long>((at - static_cast<double>(ts[0].tv_sec)) * 1e9);
    ts[1].tv_nsec = UTIME_OMIT;
    ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), ts, 0));
  }
};

// ---- slots ----

TEST_F(GraftLocal, NewFoldersFillSlotsUpToTheLimit) {
  for (int i = 0; i < 501; i++) ASSERT_EQ(0, mkdir(("d" + std::to_string(i)).c_str(), 0755));
  rescan();
  state_info_t *rp = root();
  for (int i = 0; i < 501; i++) {
    std::string name = "d" + std::to_string(i);
    ASSERT_EQ(0, tasks_graft_local(t, local(name), placeholder(name.c_str()), rp, name.c_str(), todo, mp)) << i;
  }
  EXPECT_EQ(RECON_CONTINUE, flags());
  EXPECT_EQ("", pushes());
  ASSERT_EQ(2, t->putslots->nelts);
  EXPECT_EQ(500, slot(0).num);
  EXPECT_EQ(500, slot(0).nummkdir);
  EXPECT_EQ(1, slot(1).num);
  EXPECT_EQ(1, slot(1).nummkdir);
  for (int k = 0; k < 2; k++) {
    char *text = cJSON_PrintUnformatted(slot(k).js);
    json_ptr back = parse(text);
    cJSON_free(text);
    ASSERT_TRUE(cJSON_IsArray(back.get()));
    EXPECT_EQ(slot(k).num, cJSON_GetArraySize(back.get()));
  }
  // the items are folders below the root, in grafting order, with names that open
  const cJSON *last = cJSON_GetArrayItem(slot(1).js, 0);
  EXPECT_EQ("dir", str(last, "type"));
  EXPECT_EQ(rootid, num(last, "sync_pid"));
  EXPECT_EQ("d500", zcrypto("name-open " + meta + " " + str(last, "name")));
  EXPECT_EQ(SI_GET(local("d500"), id), num(last, "local_id"));
}

TEST_F(GraftLocal, FolderTakesTheShareIdOfItsInfoFile) {
  ASSERT_EQ(0, mkdir("shared", 0755));
  test_write_file("shared/" + std::string(opts.zelvoinfofilename), R"({ "shareid" : 4711 })");
  ASSERT_EQ(0, mkdir("plain", 0755));
  rescan();
  ASSERT_EQ(0, tasks_graft_local(t, local("shared"), placeholder("shared"), root(), "shared", todo, mp));
  ASSERT_EQ(0, tasks_graft_local(t, local("plain"), placeholder("plain"), root(), "plain", todo, mp));
  auto v = items();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ(4711, num(v[0], "root_share_id"));
  EXPECT_EQ(0, num(v[1], "root_share_id"));
  // a folder gone from the disk is rescanned instead
  state_info_t *li = local("plain");
  ASSERT_EQ(0, rmdir("plain"));
  flags();
  ASSERT_EQ(0, tasks_graft_local(t, li, placeholder("plain"), root(), "plain", todo, mp));
  EXPECT_EQ(entry(32, 0), pushes());
  EXPECT_EQ(0, flags());
}

// ---- remote folder trees ----

TEST_F(GraftLocal, DeletedFolderLeavesSharesFirstThenDeletesDeepestFirst) {
  // gone/ holds two share roots with a file each, and a file of its own
  rrow(900, rootid, 2, "gone");
  rrow(901, 900, 2, "teamA", 5001);
  rrow(902, 901, 1, "a.txt");
  rrow(903, 900, 2, "teamB", 5002);
  rrow(904, 903, 1, "b.txt");
  rrow(905, 900, 1, "own.txt");
  ASSERT_EQ(0, mkdir("gone", 0755));
  rescan();
  state_info_t *li = local("gone");
  SI_SET(li, filetype, static_cast<int32_t>(99));
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(900), root(), "gone", todo, mp));
  EXPECT_EQ(RECON_CONTINUE, flags());
  EXPECT_EQ("", pushes());
  ASSERT_EQ(1, t->putslots->nelts);
  EXPECT_EQ(2, slot(0).numleaveshare);
  EXPECT_EQ(6, slot(0).numdelete);
  EXPECT_EQ(8, slot(0).num);
  auto v = items();
  ASSERT_EQ(8u, v.size());
  // leave-share items in reverse queueing order (the walk's order of the
  // share roots)
  apr_array_header_t *roots = apr_array_make(mp, 4, sizeof(state_info_t *));
  ASSERT_EQ(0, state_fetch_active_remote_shareroot_descendents(s, 900, roots, 100, mp));
  ASSERT_EQ(2, roots->nelts);
  const state_info_t *first = APR_ARRAY_IDX(roots, 0, state_info_t *), *second = APR_ARRAY_IDX(roots, 1, state_info_t *);
  EXPECT_EQ("leaveshare", str(v[0], "type"));
  EXPECT_EQ(SI_GET(second, id) == 903 ? 5002 : 5001, num(v[0], "share_id"));
  EXPECT_EQ(second->label, zcrypto("name-open " + meta + " " + str(v[0], "name")));
  EXPECT_EQ("leaveshare", str(v[1], "type"));
  EXPECT_EQ(SI_GET(first, id) == 901 ? 5001 : 5002, num(v[1], "share_id"));
  // each item after everything below it, the folder itself last
  std::vector<std::string> names;
  for (size_t k = 2; k < v.size(); k++) {
    EXPECT_EQ(-1, num(v[k], "active"));
    names.push_back(str(v[k], "name"));
  }
  auto at = [&](const std::string &n) {
    return std::find(names.begin(), names.end(), sealed(n)) - names.begin();
  };
  EXPECT_LT(at("a.txt"), at("teamA"));
  EXPECT_LT(at("b.txt"), at("teamB"));
  EXPECT_EQ(5, at("gone"));
  EXPECT_EQ("gone", zcrypto("name-open " + meta + " " + names.back()));
  EXPECT_EQ(rootid, num(v.back(), "sync_pid"));
  EXPECT_EQ("dir", str(v.back(), "type"));
}

TEST_F(GraftLocal, LargeRemoteTreeGoesInBoundedRounds) {
  opts.putsendlimit = 1;  // bound 80: the walk keeps at most 82
  rrow(900, rootid, 2, "big");
  std::map<std::string, int64_t> byname = {{sealed("big"), 900}};
  for (int i = 0; i < 200; i++) {
    std::string n = "f" + std::to_string(i);
    rrow(1000 + i, 900, 1, n);
    byname[sealed(n)] = 1000 + i;
  }
  auto li = placeholder("big");
  SI_SET(li, id, static_cast<int64_t>(55));
  SI_SET(li, pid, static_cast<int64_t>(0));
  int rounds = 0, deleted = 0;
  bool folder_done = false;
  while (!folder_done && rounds < 10) {
    rounds++;
    ASSERT_EQ(0, tasks_reset(t, mp));
    ASSERT_EQ(0, tasks_graft_local(t, li, remote(900), root(), "big", todo, mp));
    EXPECT_EQ(RECON_CONTINUE, flags()) << rounds;
    auto v = items();
    EXPECT_LE(v.size(), 82u);
    EXPECT_EQ(static_cast<int>(v.size()), t->putslots->nelts);  // one item per slot
    for (const cJSON *it : v) {
      ASSERT_EQ(1u, byname.count(str(it, "name")));
      int64_t id = byname[str(it, "name")];
      folder_done = folder_done || id == 900;
      exec("UPDATE remotepaths SET active = -1 WHERE id = " + std::to_string(id));
      deleted++;
    }
  }
  EXPECT_EQ(3, rounds);  // 82 + 82 + 36 with the folder itself last
  EXPECT_EQ(201, deleted);
}

TEST_F(GraftLocal, FileWhereARemoteFolderStandsWaitsForItsTree) {
  rrow(900, rootid, 2, "x");
  rrow(901, 900, 1, "inner.txt");
  test_write_file("x", "now a file");
  rescan();
  state_info_t *li = local("x");
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(900), root(), "x", todo, mp));
  EXPECT_EQ(RECON_CONTINUE, flags());
  EXPECT_EQ("", pushes());
  EXPECT_EQ(2, slot(0).numdelete);
  EXPECT_EQ(0, slot(0).numwhole + slot(0).numdedup);
  // once the service removed the tree, the file itself goes up
  exec("UPDATE remotepaths SET active = -1 WHERE id IN (900, 901)");
  ASSERT_EQ(0, tasks_reset(t, mp));
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(900), root(), "x", todo, mp));
  EXPECT_EQ(entry(512, SI_GET(li, id)), pushes());
  EXPECT_EQ(0, t->putslots->nelts);
}

TEST_F(GraftLocal, FolderWhereARemoteFileStandsDeletesTheFileFirst) {
  rrow(900, rootid, 1, "x.txt");
  ASSERT_EQ(0, mkdir("x.txt", 0755));
  rescan();
  state_info_t *li = local("x.txt");
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(900), root(), "x.txt", todo, mp));
  EXPECT_EQ(RECON_CONTINUE, flags());
  EXPECT_EQ("", pushes());
  // One put: the service applies its items in order, so the name is free
  // when the folder comes.
  ASSERT_EQ(1, t->putslots->nelts);
  EXPECT_EQ(1, slot(0).numdelete);
  EXPECT_EQ(1, slot(0).nummkdir);
  auto v = items();
  ASSERT_EQ(2u, v.size());
  EXPECT_EQ("file", str(v[0], "type"));
  EXPECT_EQ(-1, num(v[0], "active"));
  EXPECT_EQ(rootid, num(v[0], "sync_pid"));
  EXPECT_EQ("x.txt", zcrypto("name-open " + meta + " " + str(v[0], "name")));
  EXPECT_EQ(nullptr, cJSON_GetObjectItemCaseSensitive(v[0], "local_id"));  // the folder's row answers for the mkdir
  EXPECT_EQ("dir", str(v[1], "type"));
  EXPECT_EQ("x.txt", zcrypto("name-open " + meta + " " + str(v[1], "name")));
  EXPECT_EQ(SI_GET(li, id), num(v[1], "local_id"));
  // Without a remote item of the name, or over a deleted one, only the folder.
  for (state_info_t *ri : {placeholder("x.txt"), rec(901, rootid, 99, "x.txt")}) {
    ASSERT_EQ(0, tasks_reset(t, mp));
    ASSERT_EQ(0, tasks_graft_local(t, li, ri, root(), "x.txt", todo, mp));
    ASSERT_EQ(1u, items().size());
    EXPECT_EQ("dir", str(items()[0], "type"));
  }
}

// ---- files ----

TEST_F(GraftLocal, FileRules) {
  struct {
    const char *what;
    std::string content;
    double atime_ago;                     // < 0: left as it is
    int64_t mtime_shift, size_shift;      // of the row against the disk
    std::string want;                     // "rescan", "upload", "clean"
    const char *line;
  } cases[] = {
      {"zero bytes, accessed 0.5 s ago", "", 0.5, 0, 0, "rescan", "zero byte file `f0` is still too new"},
      {"zero bytes, accessed 1.2 s ago", "", 1.2, 0, 0, "upload", nullptr},
      {"zero bytes, accessed in the future", "", -3, 0, 0, "rescan", "zero byte file `f2` is still too new"},
      {"mtime differs", "abc", -1, 5, 0, "rescan", "file `f3` has different mtime in db"},
      {"size differs", "abc", -1, 0, 1, "rescan", "file `f4` has different size in db"},
      {"identical", "same", -1, 0, 0, "clean", "marking `f5` as clean (identical)"},
  };
  int i = 0;
  for (auto &c : cases) test_write_file("f" + std::to_string(i++), c.content);
  rescan();
  i = 0;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = "f" + std::to_string(i++);
    if (c.atime_ago > 0) set_atime(name, c.atime_ago);
    if (c.atime_ago < -2) set_atime(name, -5);  // five seconds ahead
    state_info_t *li = local(name);
    li->mtime += c.mtime_shift;
    li->size += c.size_shift;
    state_info_t *ri = placeholder(name.c_str());
    if (c.want == "clean") {  // the remote digest in capitals: compared case-blind
      std::string d = sha1sum(name);
      std::transform(d.begin(), d.end(), d.begin(), ::toupper);
      ri = rec(800, rootid, 1, name.c_str(), d.c_str());
    }
    apr_array_clear(todo);
    LogMark mark;
    ASSERT_EQ(0, tasks_graft_local(t, li, ri, root(), name.c_str(), todo, mp));
    const int64_t want_id = c.want == "rescan" ? SI_GET(li, pid) : SI_GET(li, id);
    const int code = c.want == "rescan" ? 32 : c.want == "upload" ? 512 : 2;
    EXPECT_EQ(entry(code, want_id), pushes());
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
    EXPECT_EQ(0, flags());
  }
  EXPECT_EQ(0, t->putslots->nelts);
}

TEST_F(GraftLocal, MissingDigestIsComputedAndStoredOnlyForAnUnchangedFile) {
  test_write_file("doc.txt", "some words");
  test_write_file("grow.txt", "growing");
  rescan();
  exec("DELETE FROM digestcache; UPDATE localpaths SET shortdigest = 0");
  for (const char *n : {"doc.txt", "grow.txt"}) {
    state_info_t *li = local(n);
    EXPECT_EQ(0, li->shortdigest) << n;
  }
  ASSERT_EQ(0, tasks_graft_local(t, local("doc.txt"), placeholder("doc.txt"), root(), "doc.txt", todo, mp));
  EXPECT_EQ("", pushes());
  EXPECT_EQ(0, t->putslots->nelts);
  const std::string want = sha1sum("doc.txt");
  EXPECT_EQ(want, query("SELECT digest FROM digestcache"));
  EXPECT_EQ(std::to_string(util_to_shortdigest(want.c_str())),
            query("SELECT shortdigest FROM localpaths l JOIN labels USING (labelid) WHERE label = 'doc.txt'"));

  // appended to while it was hashed: nothing stored, the folder rescanned
  exec("DELETE FROM digestcache");
  UTIL_DIGEST_TEST_HOOK = [](const char *path) {
    int fd = open(path, O_WRONLY | O_APPEND);
    if (fd >= 0) {
      (void)!write(fd, "more", 4);
      close(fd);
    }
  };
  state_info_t *li = local("grow.txt");
  ASSERT_EQ(0, tasks_graft_local(t, li, placeholder("grow.txt"), root(), "grow.txt", todo, mp));
  EXPECT_EQ(entry(32, SI_GET(li, pid)), pushes());
  EXPECT_EQ("0", query("SELECT count(*) FROM digestcache"));
  EXPECT_EQ("0", query("SELECT shortdigest FROM localpaths l JOIN labels USING (labelid) WHERE label = 'grow.txt'"));
}

// ---- uploads ----

class GraftUpload : public GraftLocal {
 protected:
  json_ptr fixture{nullptr, cJSON_Delete};
  state_info_t *li = nullptr;
  std::string digest;
  void SetUp() override {
    GraftLocal::SetUp();
    if (HasFatalFailure()) return;
    fixture = admin("POST", "/_admin/fixture/blob", R"({"email":")" + email + R"(","content_b64":"aGVsbG8gd29ybGQ="})");
    ASSERT_NE(nullptr, fixture);
    test_write_file("hello.txt", "hello world");
    rescan();
    li = local("hello.txt");
    digest = sha1sum("hello.txt");
    ASSERT_EQ(digest, str(fixture.get(), "digest"));
  }
  int graft() { return tasks_graft_local(t, li, placeholder("hello.txt"), root(), "hello.txt", todo, mp); }
};

TEST_F(GraftUpload, KnownContentBecomesADedupAndNoUpload) {
  blob(num(fixture.get(), "blob_id"), digest, str(fixture.get(), "enc_data_key"), str(fixture.get(), "cachekey"));
  ASSERT_EQ(0, graft());
  EXPECT_EQ("", pushes());
  ASSERT_EQ(1, t->putslots->nelts);
  EXPECT_EQ(1, slot(0).numdedup);
  EXPECT_EQ(1, slot(0).num);
  const cJSON *it = cJSON_GetArrayItem(slot(0).js, 0);
  EXPECT_EQ("dupe", str(it, "type"));
  EXPECT_EQ(num(fixture.get(), "blob_id"), num(it, "agent_blobid"));
  EXPECT_EQ(SI_GET(li, id), num(it, "local_id"));
  EXPECT_EQ(str(fixture.get(), "cachekey"), str(cJSON_GetArrayItem(cJSON_GetObjectItem(it, "blobs"), 0), "cachekey"));
  // the data key handed on is the blob's own
  const cJSON *share = cJSON_GetArrayItem(cJSON_GetObjectItem(it, "shares"), 0);
  EXPECT_EQ(zcrypto("open2 --hex " + sharekey + " " + str(fixture.get(), "enc_data_key")),
            zcrypto("open2 --hex " + sharekey + " " + str(share, "datakey")));
  apr_array_header_t *icons = nullptr;
  ASSERT_EQ(0, state_process_todo_pass2(s, t, todo, &icons, mp));
  EXPECT_EQ("0", query("SELECT count(*) FROM upqueue"));
}

TEST_F(GraftUpload, TheBlobTakenFollowsTheClock) {
  for (int k = 0; k < 10; k++)
    blob(7000 + k, digest, str(fixture.get(), "enc_data_key"), str(fixture.get(), "cachekey"));
  TASKS_NOW = fixed_clock;
  for (int sec : {3, 13, 7, 20}) {
    CLOCK = static_cast<apr_time_t>(1700000000 + sec) * APR_USEC_PER_SEC;  // 1700000000 % 10 == 0
    ASSERT_EQ(0, tasks_reset(t, mp));
    ASSERT_EQ(0, graft());
    ASSERT_EQ(1u, items().size());
    EXPECT_EQ(7000 + sec % 10, num(items()[0], "agent_blobid")) << sec;
  }
}

TEST_F(GraftUpload, KeysThatDoNotOpenMeanAnUpload) {
  // a share key that is not this account's, then a data key that is not the share's
  exec("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (6001, 1, 'garbage')");
  blob(7100, digest, str(fixture.get(), "enc_data_key"), str(fixture.get(), "cachekey"), 6001, 1);
  ASSERT_EQ(0, graft());
  EXPECT_EQ(entry(512, SI_GET(li, id)), pushes());
  exec("DELETE FROM blobs WHERE blobid > 0");
  blob(7101, digest, "2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", str(fixture.get(), "cachekey"));
  apr_array_clear(todo);
  ASSERT_EQ(0, graft());
  EXPECT_EQ(entry(512, SI_GET(li, id)), pushes());
  EXPECT_EQ(0, t->putslots->nelts);
}

TEST_F(GraftUpload, SavedRecordsByType) {
  put_file_t rec;
  memset(&rec, 0, sizeof rec);
  SAVED = &rec;
  rec.type = PUT_FILE_TYPE_WHOLE;
  snprintf(rec.data.whole.file.cachekey, sizeof rec.data.whole.file.cachekey, "%s", str(fixture.get(), "cachekey").c_str());
  snprintf(rec.data.whole.file.digest, sizeof rec.data.whole.file.digest, "%s", digest.c_str());
  snprintf(rec.data.whole.datakey, sizeof rec.data.whole.datakey, "%s",
           "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  // saved for the content at another time (another file of it, or this one
  // before a conflict rename): the time sent is the local file's
  rec.data.whole.finfo.mtime = SI_GET(li, mtime) - 6700000;
  const auto usertime = [&](size_t k) {
    return num(cJSON_GetArrayItem(cJSON_GetObjectItem(items()[k], "blobs"), 0), "usertime");
  };
  ASSERT_EQ(0, graft());
  EXPECT_EQ("", pushes());
  EXPECT_EQ(1, slot(0).numwhole);
  EXPECT_EQ("file", str(items()[0], "type"));
  EXPECT_EQ(SI_GET(li, mtime), usertime(0));

  memset(&rec, 0, sizeof rec);
  rec.type = PUT_FILE_TYPE_DEDUP;
  snprintf(rec.data.dedup.cachekey, sizeof rec.data.dedup.cachekey, "%s", str(fixture.get(), "cachekey").c_str());
  snprintf(rec.data.dedup.digest, sizeof rec.data.dedup.digest, "%s", digest.c_str());
  snprintf(rec.data.dedup.datakey, sizeof rec.data.dedup.datakey, "%s", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  rec.data.dedup.blobid = 99;
  rec.data.dedup.finfo.mtime = 1;
  ASSERT_EQ(0, graft());
  EXPECT_EQ(1, slot(0).numdedup);
  EXPECT_EQ(99, num(items()[1], "agent_blobid"));
  EXPECT_EQ(SI_GET(li, mtime), usertime(1));

  ASSERT_EQ(0, tasks_reset(t, mp));
  rec.type = PUT_FILE_TYPE_THUMBS;
  EXPECT_EQ(1, graft());
  EXPECT_TRUE(logged("should not get here 4"));
  EXPECT_EQ(0, t->putslots->nelts);
  EXPECT_EQ("", pushes());
}

// ---- deletions ----

TEST_F(GraftLocal, Deletions) {
  test_write_file("old.txt", "x");
  rescan();
  state_info_t *li = local("old.txt");
  SI_SET(li, filetype, static_cast<int32_t>(99));
  // nothing live remotely: only the local row becomes clean, and what it
  // remembers below it (a vanished folder's rows) goes
  ASSERT_EQ(0, tasks_graft_local(t, li, placeholder("old.txt"), root(), "old.txt", todo, mp));
  EXPECT_EQ(entry(2, SI_GET(li, id)) + " " + entry(PP_LOCAL_FORGET_BELOW, SI_GET(li, id)), pushes());
  EXPECT_EQ(0, t->putslots->nelts);
  // a live remote file: one delete item naming the local row
  rrow(910, rootid, 1, "old.txt");
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(910), root(), "old.txt", todo, mp));
  EXPECT_EQ("", pushes());
  ASSERT_EQ(1u, items().size());
  EXPECT_EQ(1, slot(0).numdelete);
  EXPECT_EQ(SI_GET(li, id), num(items()[0], "local_id"));
  EXPECT_EQ("old.txt", zcrypto("name-open " + meta + " " + str(items()[0], "name")));
  EXPECT_EQ(0, flags());
  // an evicted placeholder keeps both sides
  DBL.evicted = 1;
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_graft_local(t, li, remote(910), root(), "old.txt", todo, mp));
  EXPECT_EQ(entry(2, SI_GET(li, id)) + " " + entry(1, 910), pushes());
  EXPECT_TRUE(logged("icloud file `old.txt.icloud` exists, assume all clean"));
  EXPECT_EQ(1u, items().size());
}

// ---- conflicts ----

TEST_F(GraftLocal, ConflictTable) {
  const int F = 1, D = 2, X = 99;
  struct {
    const char *what;
    int lt, rt;
    int setup;  // 0 none, 1 same digest, 2 the replaced version seen, 3 no remote digest, 4 missing on disk
    int inuse, graftremote;
    int result;
    std::string want;         // entries with l, r, lp standing for the ids
    const char *renamed;       // the conflict copy that must exist afterwards
    const char *line;
  } cases[] = {
      {"file/file same content", F, F, 1, 0, 0, 0, "1:r 2:l", nullptr, "bogus conflict"},
      {"file/file the replaced version, seen", F, F, 2, 0, 0, 0, "2:l", nullptr,
       "bogus conflict (the remote version replaced the one held here, having seen it)"},
      {"file/file true conflict", F, F, 0, 0, 0, 0, "32:lp", "notes-CONFLICT-1-(777).txt", "ldigest="},
      {"file/file held open", F, F, 0, 1, 0, 0, "262144:l", nullptr, "File is in use `notes.txt`"},
      {"file/file in-use check fails", F, F, 0, 2, 0, 1, "", nullptr, "ERROR IN tasks_file_inuse"},
      {"file/file missing on disk", F, F, 4, 0, 0, 0, "32:lp", nullptr, "path `notes.txt` does not exist"},
      {"file/file no remote digest", F, F, 3, 0, 0, 0, "32:lp", "notes-CONFLICT-1-(777).txt", nullptr},
      {"file/folder", F, D, 0, 0, 0, 0, "32:lp 1024:r", "notes-CONFLICT-1-(777).txt", nullptr},
      {"folder/file", D, F, 0, 0, 0, 0, "524288:0 32:lp 1024:r", "notes-CONFLICT-1-(777).txt",
       "`notes.txt` is a folder the change from the service did not see: it stays"},
      {"file/deleted", F, X, 0, 0, 0, 0, "1:r", nullptr,
       "`notes.txt` holds what its deletion at the service did not see: it stays"},
      {"file/deleted, the version it took, seen", F, X, 2, 0, 0, 0, "", nullptr,
       "`notes.txt` holds the version its deletion took, seen: the deletion wins"},
      {"file/deleted, the version it took, seen, the deletion fails", F, X, 2, 0, 1, 0, "4096:l", nullptr,
       "deleting `notes.txt` (remote 42) failed (delay local 41)"},
      {"file/deleted, missing on disk", F, X, 4, 0, 0, 0, "32:lp", nullptr, nullptr},
      {"deleted/file", X, F, 0, 0, 0, 0, "2:l", nullptr, nullptr},
      {"deleted/folder", X, D, 0, 0, 0, 0, "2:l", nullptr, "LOCAL DEL, REMOTE DIR, PUSH REMOTE TO LOCAL."},
      {"deleted/deleted", X, X, 0, 0, 0, 0, "2:l " + std::to_string(PP_LOCAL_FORGET_BELOW) + ":l 1:r", nullptr, nullptr},
      {"folder/folder", D, D, 0, 0, 0, 1, "", nullptr, "impossible conflict situation"},
      {"folder/deleted", D, X, 0, 0, 0, 0, "32:lp", nullptr, "local is dirty, try to delete the folder."},
      {"folder/deleted, graft fails", D, X, 0, 0, 1, 0, "4096:l", nullptr, "graft local `notes.txt` onto id"},
  };
  const int64_t lid = 41, rid = 42, lpid = 43;
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run("rm -rf '" + folder + "'/*");
    exec("DELETE FROM blobs WHERE blobid > 0");
    exec("DELETE FROM remotepaths WHERE id IN (42, 44)");
    if (c.lt == X && c.rt == D) {
      // the folder holds only a file this device has not seen
      rrow(42, rootid, D, "notes.txt");
      rrow(44, 42, F, "new.txt");
      exec("UPDATE remotepaths SET dirty = 1 WHERE id IN (42, 44)");
    }
    if (c.lt == D) {
      ASSERT_EQ(0, mkdir("notes.txt", 0755));
    }
    if (c.lt == F && c.setup != 4) test_write_file("notes.txt", "local words");
    const std::string ldigest = sha1sum("notes.txt");
    std::string rdigest = c.setup == 1 ? ldigest : c.setup == 3 ? "" : std::string(40, 'e');
    std::transform(rdigest.begin(), rdigest.end(), rdigest.begin(), ::toupper);
    blob(7200, ldigest, "2:x", "ck");  // whatever the account holds counts for nothing
    state_info_t *l = rec(lid, lpid, c.lt, "notes.txt"), *r = rec(rid, rootid, c.rt, "notes.txt");
    SI_SET(l, dirty, c.setup == 2 ? STATE_DIRTY_SEEN_REPLACED : 1);
    SI_SET(l, shortdigest, c.lt == F ? util_to_shortdigest(ldigest.c_str()) : 0);

    if (!rdigest.empty()) SI_SET(r, digest, apr_pstrdup(mp, rdigest.c_str()));
    state_info_t *lp = rec(lpid, 0, D, ""), *rp = root();
    DBL.inuse = c.inuse;
    DBL.graft_remote = c.graftremote;
    apr_array_clear(todo);
    flag = 0;
    LogMark mark;
    EXPECT_EQ(c.result, tasks_resolve_conflict(t, l, r, lp, rp, "notes.txt", todo, mp));
    std::string want = c.want;
    want = std::regex_replace(want, std::regex(":lp"), ":" + std::to_string(lpid));
    want = std::regex_replace(want, std::regex(":l"), ":" + std::to_string(lid));
    want = std::regex_replace(want, std::regex(":r"), ":" + std::to_string(rid));
    EXPECT_EQ(want, pushes());
    EXPECT_EQ(c.result == 0 ? RECON_CONTINUE : 0, flag);
    int exists = 0;
    if (c.renamed) {
      ASSERT_EQ(0, util_path_exists(&exists, c.renamed, nullptr, mp));
      EXPECT_EQ(1, exists);
    }
    if (c.setup != 4 && c.lt != X) {
      ASSERT_EQ(0, util_path_exists(&exists, "notes.txt", nullptr, mp));
      EXPECT_EQ(c.renamed ? 0 : 1, exists);
    }
    if (c.line) {
      EXPECT_TRUE(logged(c.line)) << c.line;
    }
  }
}

// A folder deleted here whose remote side changed meanwhile: the deletion
// takes what this device had seen of it (rows clean, or held as they are by
// the local rows at their paths) and leaves what came after with the folders
// above it; once nothing seen is left the local deletion is done and the rest
// comes here.
TEST_F(GraftLocal, AFolderDeletedHereTakesOnlyWhatItHadSeen) {
  for (const char *d : {"gone", "gone/old", "gone/mixed"}) ASSERT_EQ(0, mkdir(d, 0755));
  for (const char *f : {"gone/seen.txt", "gone/touched.txt", "gone/changed.txt", "gone/old/x.txt", "gone/mixed/y.txt"})
    test_write_file(f, f);
  rescan();
  blob(7001, std::string(40, 'a'), "2:a", "cka");
  blob(7002, std::string(40, 'b'), "2:b", "ckb");
  // id, parent, type, name, dirty, blob
  struct {
    int64_t id, pid;
    int type;
    const char *name;
    int dirty;
    int64_t blobid;
    bool goes;
  } rows[] = {
      {900, rootid, 2, "gone", 1, 0, false},         // something below it stays
      {901, 900, 1, "seen.txt", 0, 7001, true},      // in step when last walked
      {902, 900, 1, "touched.txt", 1, 7001, true},   // the local row holds its content
      {903, 900, 1, "changed.txt", 1, 7002, false},  // changed at the service since
      {904, 900, 1, "new.txt", 1, 7001, false},      // came after: no local row
      {905, 900, 2, "old", 0, 0, true},
      {906, 905, 1, "x.txt", 0, 7001, true},
      {907, 900, 2, "mixed", 1, 0, false},
      {908, 907, 1, "y.txt", 0, 7001, true},
      {909, 907, 1, "z.txt", 1, 7002, false},
      {910, 900, 2, "fresh", 1, 0, false},  // a folder made since, empty
  };
  for (auto &r : rows) {
    rrow(r.id, r.pid, r.type, r.name);
    exec("UPDATE remotepaths SET dirty = " + std::to_string(r.dirty) + ", blobid = " + std::to_string(r.blobid) +
         " WHERE id = " + std::to_string(r.id));
  }
  ASSERT_EQ(0, state_fix_remote_pathcrc(s, mp));
  const std::string a = std::to_string(util_to_shortdigest(std::string(40, 'a').c_str()));
  exec("UPDATE localpaths SET shortdigest = " + a + " WHERE labelid IN (" +
       std::to_string(util_to_labelid("touched.txt")) + ", " + std::to_string(util_to_labelid("changed.txt")) + ")");
  state_info_t *l = local("gone");
  SI_SET(l, filetype, static_cast<int32_t>(99));
  SI_SET(l, dirty, static_cast<int64_t>(1));
  ASSERT_EQ(0, tasks_resolve_conflict(t, l, remote(900), local(""), root(), "gone", todo, mp));
  EXPECT_EQ("", pushes());  // the local deletion waits for these
  EXPECT_EQ(RECON_CONTINUE, flags());
  std::vector<std::string> sent, want;
  for (const cJSON *item : items()) {
    EXPECT_EQ(-1, num(item, "active"));
    sent.push_back(zcrypto("name-open " + meta + " " + str(item, "name")));
  }
  for (auto &r : rows)
    if (r.goes) want.push_back(r.name);
  std::sort(sent.begin(), sent.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(want, sent);
  EXPECT_TRUE(logged("`new.txt` (remote 904) came after this folder was deleted here: it stays")) << log();
  // Those deletions made: only what came after is left, and comes here.
  exec("UPDATE remotepaths SET active = -1 WHERE id IN (901, 902, 905, 906, 908)");
  ASSERT_EQ(0, tasks_reset(t, mp));
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_resolve_conflict(t, l, remote(900), local(""), root(), "gone", todo, mp));
  EXPECT_EQ(entry(2, SI_GET(l, id)), pushes());
  EXPECT_EQ(0, t->putslots->nelts);
  // All of it seen: the folder goes too, after everything below it.
  exec("UPDATE remotepaths SET dirty = 0 WHERE id > 900");
  exec("UPDATE remotepaths SET active = -1 WHERE id IN (903, 904, 909, 910)");
  exec("UPDATE remotepaths SET active = 1 WHERE id IN (901, 905, 906)");
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_resolve_conflict(t, l, remote(900), local(""), root(), "gone", todo, mp));
  EXPECT_EQ("", pushes());
  auto v = items();
  ASSERT_EQ(5u, v.size());
  EXPECT_EQ("gone", zcrypto("name-open " + meta + " " + str(v.back(), "name")));
}

// A loser of a name clash moved in place, whose copy here stands at its old
// place: it is deleted only when the copy holds all of it (each item at its
// path below it, each file of its content), every row marked as looked at;
// anything else and nothing goes.
TEST_F(GraftLocal, ATreeGoesOnlyWhenTheCopyAtItsOldPlaceHoldsAllOfIt) {
  for (const char *d : {"old", "old/sub"}) ASSERT_EQ(0, mkdir(d, 0755));
  test_write_file("old/f8.txt", "eight");
  test_write_file("old/sub/f9.txt", "nine");
  rescan();
  rrow(900, rootid, 2, "c");
  rrow(901, 900, 1, "f8.txt");
  rrow(902, 900, 2, "sub");
  rrow(903, 902, 1, "f9.txt");
  // The moved rows are looked at afresh; their content is the copy's.
  blob(7001, local("old/f8.txt")->digest, "2:a", "cka");
  blob(7002, local("old/sub/f9.txt")->digest, "2:b", "ckb");
  exec("UPDATE remotepaths SET dirty = 1, blobid = 7001 WHERE id = 901");
  exec("UPDATE remotepaths SET dirty = 1, blobid = 7002 WHERE id = 903");
  const struct {
    const char *what, *sql;
    int queued;
  } cases[] = {
      {"all of it held", "", 4},
      {"a file that came after", "INSERT INTO remotepaths (id, pid, filetype, labelid, active) "
                                 "SELECT 904, 900, 1, labelid, 1 FROM remotepaths WHERE id = 901",
       0},
      {"a file of another content", "DELETE FROM remotepaths WHERE id = 904; "
                                    "UPDATE remotepaths SET blobid = 7001 WHERE id = 903",
       0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    if (*c.sql) exec(c.sql);
    ASSERT_EQ(0, tasks_reset(t, mp));
    apr_array_clear(todo);
    int queued = -1;
    ASSERT_EQ(0, tasks_graft_remove_tree_held_at(t, remote(900), "old", &queued, todo, mp));
    EXPECT_EQ(c.queued, queued);
    std::vector<std::string> sent;
    for (const cJSON *item : items()) {
      EXPECT_EQ(-1, num(item, "active"));
      sent.push_back(zcrypto("name-open " + meta + " " + str(item, "name")));
    }
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(c.queued ? std::vector<std::string>({"c", "f8.txt", "f9.txt", "sub"}) : std::vector<std::string>(),
              sent);
    EXPECT_EQ(c.queued ? "1:901 1:903 1:902 1:900" : "", pushes());
  }
}

// Both sides changed a file. The local file goes without a copy (the remote
// version takes its place) only when it holds exactly the version the remote
// one replaced and the writer of the remote rows found that version seen by
// its replacer (the row's mark); any other content is renamed aside, also
// an earlier version restored here whose blob the account holds.
TEST_F(GraftLocal, BothFilesKeepWhatTheReplacingDeviceDidNotSee) {
  const int64_t lid = 41, rid = 42, lpid = 43;
  const std::string older = entry(2, lid), copy = entry(32, lpid);
  struct {
    const char *what;
    bool same;    // the remote row has the local content
    int ldirty;   // the local row's dirty mark
    bool inrow;   // the row's short digest is the file's
    std::string want;
    bool copied;
  } cases[] = {
      {"same content", true, 1, true, entry(1, rid) + " " + older, false},
      {"the replaced version, seen", false, STATE_DIRTY_SEEN_REPLACED, true, older, false},
      {"the replaced version, seen, changed here since", false, STATE_DIRTY_SEEN_REPLACED, false, copy, true},
      {"the replaced version, unseen", false, STATE_DIRTY_OVERTAKEN, true, copy, true},
      {"an edit made here (or an earlier version restored)", false, 1, true, copy, true},
      {"same content, replaced unseen", true, STATE_DIRTY_OVERTAKEN, true, entry(1, rid) + " " + older, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run("rm -rf '" + folder + "'/*");
    exec("DELETE FROM blobs WHERE blobid > 0");
    test_write_file("notes.txt", "the local words");
    const std::string ldigest = sha1sum("notes.txt");
    blob(7300, ldigest, "2:x", "ck");  // the account holds this content
    state_info_t *l = rec(lid, lpid, 1, "notes.txt"), *r = rec(rid, rootid, 1, "notes.txt");
    SI_SET(l, dirty, c.ldirty);
    SI_SET(l, shortdigest, c.inrow ? util_to_shortdigest(ldigest.c_str()) : 12345);
    SI_SET(r, dirty, 1);
    SI_SET(r, digest, apr_pstrdup(mp, c.same ? ldigest.c_str() : std::string(40, 'e').c_str()));
    apr_array_clear(todo);
    ASSERT_EQ(0, tasks_resolve_conflict(t, l, r, rec(lpid, 0, 2, ""), root(), "notes.txt", todo, mp));
    EXPECT_EQ(c.want, pushes());
    int moved = 0, kept = 0;
    ASSERT_EQ(0, util_path_exists(&moved, "notes-CONFLICT-1-(777).txt", nullptr, mp));
    ASSERT_EQ(0, util_path_exists(&kept, "notes.txt", nullptr, mp));
    EXPECT_EQ(c.copied ? 1 : 0, moved);
    EXPECT_EQ(c.copied ? 0 : 1, kept);
    if (c.copied) {
      EXPECT_EQ("the local words", test_read_file("notes-CONFLICT-1-(777).txt"));
    }
  }
}

// A changed local file whose item is deleted at the service: the deletion
// takes it (the remote graft's removal) only when it holds exactly the
// version the deletion took, found seen by the deleter; anything else stays
// to go up as a new item, whatever blobs of its content the account holds.
TEST_F(GraftLocal, DeletionTakesOnlyTheVersionItsDeviceHadSeen) {
  const int64_t lid = 41, rid = 42, lpid = 43;
  struct {
    const char *what;
    int ldirty;  // the local row's dirty mark
    bool inrow;  // the row's short digest is the file's
    bool deleted;
  } cases[] = {
      {"placed here, then deleted there having seen it", STATE_DIRTY_SEEN_REPLACED, true, true},
      {"placed here, changed since", STATE_DIRTY_SEEN_REPLACED, false, false},
      {"an edit, or an earlier version restored", 1, true, false},
      {"touched, holding the version the deletion took", 1, true, true},
      {"own version deleted unseen", STATE_DIRTY_OVERTAKEN, true, false},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    test_run("rm -rf '" + folder + "'/*");
    exec("DELETE FROM blobs WHERE blobid > 0");
    test_write_file("notes.txt", "the local words");
    const std::string ldigest = sha1sum("notes.txt");
    blob(7400, ldigest, "2:x", "ck");
    state_info_t *l = rec(lid, lpid, 1, "notes.txt"), *r = rec(rid, rootid, 99, "notes.txt");
    SI_SET(l, dirty, c.ldirty);
    SI_SET(l, shortdigest, c.inrow ? util_to_shortdigest(ldigest.c_str()) : 12345);
    SI_SET(r, dirty, 1);
    // the content the deletion took: the local one only in the touched row
    const bool touched = std::string(c.what).rfind("touched", 0) == 0;
    SI_SET(r, shortdigest, touched ? util_to_shortdigest(ldigest.c_str()) : 4242);
    DBL.graft_remote_calls = 0;
    apr_array_clear(todo);
    ASSERT_EQ(0, tasks_resolve_conflict(t, l, r, rec(lpid, 0, 2, ""), root(), "notes.txt", todo, mp));
    EXPECT_EQ(c.deleted ? 1 : 0, DBL.graft_remote_calls);
    EXPECT_EQ(c.deleted ? "" : entry(1, rid), pushes());
  }
}

// The counter goes on from this device's own copies; another device's copy
// carries its own id and takes none of this device's names.
TEST_F(GraftLocal, SecondConflictTakesTheNextCounter) {
  test_write_file("notes.txt", "mine");
  test_write_file("notes-CONFLICT-1-(777).txt", "earlier copy");
  test_write_file("notes-CONFLICT-2-(778).txt", "another device's copy");
  state_info_t *l = rec(41, 0, 1, "notes.txt"), *r = rec(42, rootid, 1, "notes.txt", std::string(40, 'e').c_str());
  ASSERT_EQ(0, tasks_resolve_conflict(t, l, r, rec(0, 0, 2, ""), root(), "notes.txt", todo, mp));
  EXPECT_EQ("mine", test_read_file("notes-CONFLICT-2-(777).txt"));
  EXPECT_EQ("earlier copy", test_read_file("notes-CONFLICT-1-(777).txt"));
  EXPECT_EQ("another device's copy", test_read_file("notes-CONFLICT-2-(778).txt"));
}

TEST_F(GraftLocal, ConflictNames) {
  ASSERT_EQ(0, mkdir("sub", 0755));
  struct {
    const char *path, *tag, *want;
  } cases[] = {
      {"sub/notes-CONFLICT-1-(777).txt", nullptr, "sub/notes-CONFLICT-2-(777).txt"},
      // another device's copy in conflict here becomes this device's
      {"sub/plan-CONFLICT-1-(778).txt", nullptr, "sub/plan-CONFLICT-1-(777).txt"},
      {"Makefile", nullptr, "Makefile-CONFLICT-1-(777)"},
      {".profile", "", "-CONFLICT-1-(777).profile"},
      {"photo.jpg", "READONLY-CONFLICT", "photo-READONLY-CONFLICT-1-(777).jpg"},
  };
  for (auto &c : cases) {
    test_write_file(c.path, c.path);
    const char *moved = nullptr;
    ASSERT_EQ(0, tasks_rename_as_conflict_to(t, c.path, c.tag, &moved, mp)) << c.path;
    EXPECT_STREQ(c.want, moved);
    EXPECT_EQ(c.path, test_read_file(c.want));
  }

  // all counters taken: the local time of day
  test_write_file("full.txt", "f");
  for (int i = 1; i <= 99; i++) test_write_file("full-CONFLICT-" + std::to_string(i) + "-(777).txt", "");
  const char *moved = nullptr;
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "full.txt", nullptr, &moved, mp));
  EXPECT_TRUE(std::regex_match(std::string(moved), std::regex(R"(full-CONFLICT-\d{6}-\(777\)\.txt)"))) << moved;

  // a name the service holds for an item not placed here yet is not free
  exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc) VALUES (7700, " +
       std::to_string(rootid) + ", 1, 0, 1, " +
       std::to_string(static_cast<int64_t>(crc64_path(crc64_path(0, "sub"), "held-CONFLICT-1-(777).txt"))) + ")");
  test_write_file("sub/held.txt", "h");
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "sub/held.txt", nullptr, &moved, mp));
  EXPECT_STREQ("sub/held-CONFLICT-2-(777).txt", moved);

  // nor is a name that differs only in case from an entry here: the copy
  // would be its case twin, left out and never uploaded
  test_write_file("sub/Twin-CONFLICT-1-(777).txt", "t");
  test_write_file("sub/twin.txt", "w");
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "sub/twin.txt", nullptr, &moved, mp));
  EXPECT_STREQ("sub/twin-CONFLICT-2-(777).txt", moved);

  // a device without an id yet: no extra text
  opts.deviceid = 0;
  test_write_file("early.txt", "e");
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "early.txt", nullptr, &moved, mp));
  EXPECT_STREQ("early-CONFLICT-1.txt", moved);
  opts.deviceid = 777;

  // a release candidate names the device and the moment
  TASKS_CLIENT_VERSION = "1.4.0-rc2";
  test_write_file("rc.txt", "r");
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "rc.txt", nullptr, &moved, mp));
  EXPECT_TRUE(std::regex_match(std::string(moved), std::regex(R"(rc-CONFLICT-1-\(777,\d{4}-\d{6}\)\.txt)"))) << moved;
}

TEST_F(GraftLocal, ConflictRenameNeverReplaces) {
  test_write_file("race.txt", "mine");
  // someone creates the chosen name between the check and the rename
  UTIL_RENAME_CONFLICT_TEST_HOOK = [](const char *altpath) {
    if (strcmp(altpath, "race-CONFLICT-1-(777).txt") == 0) test_write_file(altpath, "theirs");
  };
  const char *moved = nullptr;
  ASSERT_EQ(0, tasks_rename_as_conflict_to(t, "race.txt", nullptr, &moved, mp));
  EXPECT_STREQ("race-CONFLICT-2-(777).txt", moved);
  EXPECT_EQ("theirs", test_read_file("race-CONFLICT-1-(777).txt"));
  EXPECT_EQ("mine", test_read_file("race-CONFLICT-2-(777).txt"));
}

// ---- read-only resets ----

TEST_F(GraftLocal, ReadOnlyResets) {
  ASSERT_EQ(0, mkdir("ro", 0755));
  test_write_file("ro/new.txt", "made here");
  test_write_file("ro/same.txt", "unchanged");
  rescan();
  state_info_t *rp = rec(950, rootid, 2, "ro");
  const std::string tail = " " + entry(1024, 950);

  // a new file is moved aside, rescanned and left out of sync
  state_info_t *l = local("ro/new.txt");
  ASSERT_EQ(0, tasks_reset_local(t, l, placeholder("new.txt"), rp, "ro/new.txt", todo, mp));
  EXPECT_EQ(entry(2, SI_GET(l, id)) + tail, pushes());
  EXPECT_EQ("made here", test_read_file("ro/new-READONLY-CONFLICT-1.txt"));
  EXPECT_EQ("0", query("SELECT count(*) FROM localpaths JOIN labels USING (labelid) WHERE label LIKE '%READONLY%'"));
  EXPECT_TRUE(logged("moving aside `ro/new.txt` for reason 1"));
  EXPECT_FALSE(logged("is not excluded from sync"));
  EXPECT_EQ(0, flags());

  // a local deletion renames nothing
  state_info_t *gone = rec(61, SI_GET(l, pid), 99, "lost.txt");
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_reset_local(t, gone, rec(951, 950, 1, "lost.txt"), rp, "ro/lost.txt", todo, mp));
  EXPECT_EQ(entry(2, 61) + tail, pushes());

  // a changed file with the remote short digest is left alone
  state_info_t *same = local("ro/same.txt"), *rsame = rec(952, 950, 1, "same.txt");
  SI_SET(rsame, shortdigest, SI_GET(same, shortdigest));
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_reset_local(t, same, rsame, rp, "ro/same.txt", todo, mp));
  EXPECT_EQ(entry(2, SI_GET(same, id)) + tail, pushes());
  EXPECT_EQ("unchanged", test_read_file("ro/same.txt"));
  // with another short digest it is moved aside
  SI_SET(rsame, shortdigest, SI_GET(same, shortdigest) + 1);
  apr_array_clear(todo);
  ASSERT_EQ(0, tasks_reset_local(t, same, rsame, rp, "ro/same.txt", todo, mp));
  EXPECT_EQ("unchanged", test_read_file("ro/same-READONLY-CONFLICT-1.txt"));

  // a rename that fails pushes nothing
  state_info_t *ghost = rec(62, SI_GET(l, pid), 1, "ghost.txt");
  apr_array_clear(todo);
  EXPECT_EQ(1, tasks_reset_local(t, ghost, placeholder("ghost.txt"), rp, "ro/ghost.txt", todo, mp));
  EXPECT_EQ("", pushes());
  EXPECT_EQ(0, flags());
}

}  // namespace
