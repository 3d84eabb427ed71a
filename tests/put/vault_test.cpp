// The copy to vault against the service emulator: vault paths, the folder
// chain, the mirror of folders and files, and the change queue with its
// parking, back-pressure, purge and stop. Every test has an account of its
// own, a fresh state.db and a sync folder; the trees copied lie beside the
// sync folder. What the emulator stored is opened with zcrypto.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/path.h"
#include "base/util_digest.h"
#include "config/util_cfgdir.h"
#include "crypto/util_encname.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "put/vault.h"
#include "sqlrows.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "statedb.h"
#include "service_fixture.h"
#include "transfer/upload.h"

namespace {

// An unparsable text gives a json_ptr holding null. The cJSON getters used below accept null and
// return null in turn, so a bad answer shows up as missing values and not as a crash.
json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// A missing key and a value of another type both read as "", so a comparison with a non-empty text
// fails cleanly. cJSON_GetObjectItem matches key names without regard to case.
std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
// The value -999 stands for a missing or non-numeric field. JSON numbers pass through a double
// here, which is exact for integers up to 2^53.
int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}

// The generator is seeded by the caller, so the same size and seed give the same bytes on each
// run. Files meant to have different contents need a different seed or size, otherwise the upload
// can treat them as duplicates.
void make_file(const std::string &path, int64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(static_cast<size_t>(size), '\0');
  for (auto &c : data) c = static_cast<char>(rng());
  test_write_file(path, data);
}

// Stands in for PUT_SLEEP where a test lets a send fail through all its retries: the retries
// follow each other at once. It doesn't look at the stop flag.
void no_sleep(int64_t, const std::atomic<int32_t> *) {}
// Ignores the requested time and sleeps at most 20 times 1 ms, looking at the stop flag before
// each nap; a null flag is accepted. Waiting loops still yield to the queue thread but take about
// 20 ms a round.
void short_sleep(int64_t, const std::atomic<int32_t> *stop) {
  for (int i = 0; i < 20 && !(stop && stop->load()); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// ---- paths, without the service ----

class VaultPaths : public PoolTest {
 protected:
  // The vault is created with the address of these options and reads them at each call, so a test
  // can change a field after SetUp and see the effect at once.
  global_options_t opts = {};
  vault_t *v = nullptr;
  void SetUp() override {
    PoolTest::SetUp();
    snprintf(opts.devicename, sizeof opts.devicename, "%s", "Office Mac (2)");
    snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", "/home/u/Zelvo");
    // A pattern list is a run of strings, each closed by a zero byte, with an empty string closing
    // the list. The count here is 5+1 for the first pattern, 9+1 for the second and 1 for the end,
    // 17 in all. snprintf would stop at the first zero byte, hence memcpy.
    memcpy(opts.excludepatterns, "*.tmp\0.DS_Store\0\0", 17);
    memcpy(opts.includepatterns, "keep.tmp\0\0", 10);
    // State, status block, put and upload are all null: the path functions tested by this fixture
    // work from the options alone.
    ASSERT_EQ(0, vault_create(&v, &opts, nullptr, nullptr, nullptr, nullptr, mp));
  }
};

// Each row sets a device name and maps one local path. An excluded path still gets its vault path,
// with the flag set to 1; only a path with an unusable label gives null. The include pattern wins
// over the exclude pattern for keep.tmp, and A.TMP shows that patterns match without regard to
// case.
TEST_F(VaultPaths, PathsLabelsAndTheSyncFolder) {
  // The two labels lie on either side of the length limit: 256 bytes pass, 257 are refused.
  const std::string l257(257, 'x'), l256(256, 'y');
  // A label loses its outer spaces and then one trailing colon: ` a: ` becomes `a`, `::` becomes
  // `:`, and ` : ` becomes empty, which leaves no vault path. Empty labels from repeated slashes
  // are simply skipped. The device name has a stricter rule, where brackets and each byte above
  // 127 turn into an underscore, so the two-byte accented letter gives two.
  struct {
    const char *device;
    std::string path;
    std::string want;  // "": no vault path
    int excluded;
  } cases[] = {
      {"Office Mac (2)", "/Users/me/Photos", "Office Mac _2_/Users/me/Photos", 0},
      {"-", "/a", "_/a", 0},
      {"Mac", "/ a: /b", "Mac/a/b", 0},
      {"Mac", "/x/e\xcc\x81t\xc3\xa9", "Mac/x/\xc3\xa9t\xc3\xa9", 0},  // decomposed e and accent: composed
      {"Mac", "//x///y/", "Mac/x/y", 0},
      {"Mac", "/x/" + l257, "", 0},
      {"Mac", "/x/" + l256, "Mac/x/" + l256, 0},
      {"Mac", "/x/a.tmp/b", "Mac/x/a.tmp/b", 1},
      {"Mac", "/x/keep.tmp", "Mac/x/keep.tmp", 0},
      {"Mac", "/x/A.TMP", "Mac/x/A.TMP", 1},
      {"Mac", "/x/::", "Mac/x/:", 0},
      {"Mac", "/x/ : ", "", 0},
      {"Caf\xc3\xa9", "/a", "Caf__/a", 0},  // bytes above 127 are replaced
  };
  for (const auto &c : cases) {
    snprintf(opts.devicename, sizeof opts.devicename, "%s", c.device);
    // Starting at -1 makes a call that leaves the flag unset fail the comparison below, since both
    // valid results are 0 and 1.
    int excluded = -1;
    const char *got = vault_normalize_path(v, c.path.c_str(), &excluded, mp);
    if (c.want.empty()) {
      EXPECT_EQ(nullptr, got) << c.path;
      continue;
    }
    // This has to be fatal, because the next check compares a std::string with the pointer and
    // must not be given null.
    ASSERT_NE(nullptr, got) << c.path;
    EXPECT_EQ(c.want, got) << c.path;
    EXPECT_EQ(c.excluded, excluded) << c.path;
  }
  LogMark mark;
  EXPECT_EQ(nullptr, vault_normalize_label(v, l257.c_str(), mp));
  EXPECT_TRUE(mark.has("bad length 257 for lable `" + l257.substr(0, 40))) << mark.since();

  // The answer is 0 for outside, 1 for the sync folder itself and 2 for something below it. A
  // common prefix is not enough: `Zelvo2` must not count as inside `Zelvo`. The comparison
  // respects case, and a backslash is no separator.
  struct {
    const char *path;
    int want;
  } within[] = {
      {"/home/u/zelvo", 0},        {"/home/u/Zelvo", 1},     {"/home/u/Zelvo/", 1},
      {"/home/u/Zelvo/a/b", 2},    {"/home/u/Zelvo2", 0},    {"/home/u", 0},
      {"/home/u/Zelvo\\x", 0},     {"/home/u/ZELVO/a", 0},
  };
  for (const auto &c : within) EXPECT_EQ(c.want, vault_is_within_syncdir(v, c.path)) << c.path;
}

// A sync folder reached through a link is still the sync folder.
TEST_F(VaultPaths, WithinComparesRealPaths) {
  // The option names the link while the paths asked about go through the real folder, so comparing
  // the texts alone would answer 0 three times.
  std::string d = test_tmpdir("vault-real");
  ASSERT_EQ(0, test_run("mkdir -p '" + d + "/sync/in' && ln -s '" + d + "/sync' '" + d + "/link'"));
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", (d + "/link").c_str());
  EXPECT_EQ(1, vault_is_within_syncdir(v, (d + "/sync").c_str()));
  EXPECT_EQ(2, vault_is_within_syncdir(v, (d + "/sync/in").c_str()));
  EXPECT_EQ(0, vault_is_within_syncdir(v, d.c_str()));
}

// ---- against the emulator ----

class VaultTest : public ServiceEngineTest<StateDbTest> {
 protected:
  // Counts up over all tests of the process, so each test gets an account name of its own and
  // finds no items left by an earlier one.
  static inline int ACCOUNTS = 0;

  // State, put, upload and vault all get the address of this one struct. A change during a test,
  // such as a lower putsendlimit, therefore takes effect without creating them again.
  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  upload_t *up = nullptr;
  vault_t *v = nullptr;
  // One handle goes to put and the other to the uploader. A curl easy handle must not be used by
  // two threads at the same time, and items are sent from a thread other than the uploading one in
  // some tests.
  CURL *curl = nullptr, *ucurl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email, sync, src, qdir;
  // webid is the sync id of the account's web root, the folder below which the vault paths start.
  // since is the request log position from which requests() reads; a test moves it forward to
  // count only what follows.
  int64_t webid = 0, since = 0;

  VaultTest() : ServiceEngineTest("zelvo-vaulttest", false) {}

  void SetUp() override {
    // A fatal failure inside the base SetUp only returns from that function. The wrapper stops
    // this one as well, before it uses members that were not set up.
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_NE(nullptr, SHM_STATUS);
    OPT->blurlogs = 0;  // the messages are read with their paths
    // The knobs belong to the emulator and not to the account. The stop test leaves reject_changes
    // switched on, so a test that runs after it needs them put back here before its first change.
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"page_max":10000,"reject_changes":false})"));
    email = "vault" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    webid = num(acct.get(), "web_sync_id");
    sync = dir + "/sync";
    src = dir + "/src";
    ASSERT_EQ(0, test_run("mkdir -p '" + sync + "' '" + src + "'"));
    // The copy comes first and the account's keys and roots are filled in on top, followed by the
    // values fixed for these tests. In another order the assignment would wipe out the later
    // fields.
    opts = *OPT;
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
    snprintf(opts.devicename, sizeof opts.devicename, "%s", "Test Box");
    opts.putsendlimit = 500;
    opts.largeuploadfilesize = 5000000;
    opts.skipdedup = 0;
    opts.blurlogs = 0;
    memset(opts.excludepatterns, 0, sizeof opts.excludepatterns);
    // The buffer is cleared first so that nothing of the copied list remains behind the new one.
    // The 7 bytes are 5 for the pattern, 1 for its end and 1 for the end of the list.
    memcpy(opts.excludepatterns, "*.tmp\0\0", 7);
    memset(opts.includepatterns, 0, sizeof opts.includepatterns);
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    // Kept open between operations, as the worker keeps it.
    state_set_linger_open(s, 60);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_NE(nullptr, ucurl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, mtx, mp));
    ASSERT_EQ(0, upload_create(&up, &opts, s, ucurl, nullptr, mp));
    // With this switch on, the uploads of this uploader are expected as vaultuploadmultichunk
    // requests; the mirror test checks that no plain uploadmultichunk appears.
    ASSERT_EQ(0, upload_set_tovault(up, 1));
    ASSERT_EQ(0, vault_create(&v, &opts, s, SHM_STATUS, put, up, mp));
    // The status block is shared memory that can outlive a test, so the counters of an earlier
    // copy would otherwise still be there.
    memset(&SHM_STATUS->vaulttotals, 0, sizeof SHM_STATUS->vaulttotals);
    memset(&SHM_STATUS->vaultprog, 0, sizeof SHM_STATUS->vaultprog);
    const char *q = nullptr;
    ASSERT_EQ(0, vault_queue_dir(&q, v, mp));
    qdir = q;
    // the account's roots into state.db
    ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
    // Taken last, so the requests made during the setup are not counted by the test.
    since = last_seq();
  }

  // gtest runs TearDown even after a fatal failure in SetUp, hence the null checks. The settings
  // restored here are globals, so a value left over from one test would change the timing of the
  // next. The numbers repeat the normal values and have to be kept in step with them. The state is
  // closed before the base class clears up.
  void TearDown() override {
    PUT_SLEEP = saved_sleep_;
    VAULT_QUEUE_LIMIT = 5000;
    VAULT_QUEUE_CHECK_ONE_IN = 50;
    VAULT_QUEUE_WAIT_USEC = 10 * APR_USEC_PER_SEC;
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    if (ucurl) curl_easy_cleanup(ucurl);
    ServiceEngineTest::TearDown();
  }

  // The request log lines of a command since the mark.
  std::vector<json_ptr> requests(const char *command) {
    std::string out;
    // The status is not checked: a failed request leaves a text that parses to null or has no
    // lines, and the result is then an empty list.
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since) + "&command=" + command, "", &out);
    json_ptr r = parse(out);
    std::vector<json_ptr> v;
    cJSON *e = nullptr, *lines = r ? cJSON_GetObjectItem(r.get(), "lines") : nullptr;
    cJSON_ArrayForEach(e, lines) {
      // The entries are copied because the parsed answer frees its whole tree when this method
      // returns, while the caller goes on using them.
      v.emplace_back(cJSON_Duplicate(e, 1), cJSON_Delete);
    }
    return v;
  }
  // The number of change items of each "dump" that carried changes since
  // the mark (a round trip's further pages carry none).
  std::vector<int> dump_sizes() {
    std::vector<int> out;
    for (auto &line : requests("dump")) {
      const cJSON *changes = cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "changes");
      // The array size of a missing list is 0, so requests without changes drop out here.
      if (cJSON_GetArraySize(changes) > 0) out.push_back(cJSON_GetArraySize(changes));
    }
    return out;
  }
  // The "dump" requests that carried changes.
  std::vector<json_ptr> change_dumps() {
    std::vector<json_ptr> out;
    for (auto &line : requests("dump"))
      if (cJSON_GetArraySize(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "changes")) > 0)
        out.push_back(std::move(line));
    return out;
  }
  // The emulator's tree: sync_id -> item.
  std::map<int64_t, json_ptr> tree() {
    // The emulator is asked for this test's account only. Each item is copied out of the answer,
    // which is freed on return.
    json_ptr r = admin("GET", "/_admin/tree?plain=1&email=" + email);
    std::map<int64_t, json_ptr> out;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(r.get(), "items")) {
      out.emplace(num(e, "sync_id"), json_ptr(cJSON_Duplicate(e, 1), cJSON_Delete));
    }
    return out;
  }
  // The path of an item below the web root ("" when it is not below it).
  std::string tree_path(const std::map<int64_t, json_ptr> &t, int64_t id) {
    // Climbs from the item to the web root by sync_pid and puts each name in front. For an item
    // `b` in folder `a` the text grows from `/b` to `/a/b`, and the first slash is cut off at the
    // end. A parent that is not in the map ends the climb with "", and so does asking for the web
    // root itself.
    std::string path;
    while (id != webid) {
      auto it = t.find(id);
      if (it == t.end()) return "";
      path = "/" + str(it->second.get(), "name") + path;
      id = num(it->second.get(), "sync_pid");
    }
    return path.empty() ? "" : path.substr(1);
  }
  // The rows come back as text with a line break after each one, which is why callers take off the
  // last character before they put a value into another query.
  std::string sql(const std::string &q) { return test_sql_rows(dbfile, q); }

  // The vault path of a local path, as the copy maps it.
  std::string vpath(const std::string &local) {
    // A path that cannot be mapped gives "". The excluded flag is not asked for, so an excluded
    // path still yields its vault path.
    const char *p = vault_normalize_path(v, local.c_str(), nullptr, mp);
    return p ? p : "";
  }
  // The remote row at a local path's vault path; false when there is none.
  bool in_vault(const std::string &local, state_info_t *ri = nullptr) {
    // Looks in state.db and not at the service, so an item made there by other means is found only
    // after put_process_changes has brought it in.
    state_info_t r;
    memset(&r, 0, sizeof r);
    int rc = state_fetch_remote_info_relative(s, webid, vpath(local).c_str(), &r, mp);
    if (ri) *ri = r;
    return rc == 0;
  }
  std::vector<std::string> queue(const std::string &pattern = "*") {
    std::string out;
    // The pattern is left outside the quotes for the shell to expand. Without a match ls complains
    // to the discarded error stream and the list is empty. The order is that of sort on text, so
    // Q10 comes before Q2.
    test_run("cd '" + qdir + "' && ls -1 " + pattern + " 2>/dev/null | sort", &out);
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) v.push_back(out.substr(at, nl - at));
    return v;
  }
  // Sends batches until nothing is queued.
  void drain() {
    // The limit of 100 rounds turns a batch that never gets smaller into a failure instead of an
    // endless loop. Only *.put files count, so parked *.nodedup files may remain. A failed ASSERT
    // here leaves drain() but not the test that called it.
    for (int i = 0; i < 100 && !queue("*.put").empty(); i++) ASSERT_EQ(0, vault_process_queued_puts(v, mp));
    ASSERT_TRUE(queue("*.put").empty());
  }
  // Whether the blob of a queued item opens with zcrypto to the bytes of file.
  bool item_opens_to(const cJSON *item, const std::string &file) {
    // Two lookups lead to the content: the cachekey of the btFILE blob names the stored bytes, and
    // the datakey of the first share is the envelope with the key for them. The account's
    // share_key opens the envelope, the key opens the blob, and cmp compares the result with the
    // local file. Any step that fails gives false.
    std::string cachekey, env;
    const cJSON *b = nullptr;
    cJSON_ArrayForEach(b, cJSON_GetObjectItem(item, "blobs")) {
      if (str(b, "blobtype") == "btFILE") cachekey = str(b, "cachekey");
    }
    env = str(cJSON_GetArrayItem(cJSON_GetObjectItem(item, "shares"), 0), "datakey");
    if (cachekey.empty() || env.empty()) return false;
    std::string blob;
    if (SVC->admin("GET", "/_admin/blob/" + cachekey, "", &blob) != 200) return false;
    std::string bfile = dir + "/blob.bin", pfile = dir + "/plain.bin";
    test_write_file(bfile, blob);
    std::string py = std::string(ZELVO_PYTHON) + " -c \"import sys,base64; sys.path.insert(0,'" + ZELVO_SOURCE_DIR +
                     "/tools/service'); import zcrypto as z; print(base64.b64encode(z.open2(sys.argv[1], "
                     "sys.argv[2])).decode())\" '" + str(acct.get(), "share_key") + "' '" + env + "'";
    // The key is printed as base64 with a line break, which has to go before the key is put into
    // the quoted argument of the second command.
    std::string dk;
    if (test_run(py, &dk) != 0) return false;
    while (!dk.empty() && dk.back() == '\n') dk.pop_back();
    return test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py stream-open '" +
                    dk + "' '" + bfile + "' '" + pfile + "' && cmp -s '" + pfile + "' '" + file + "'") == 0;
  }
  // The items of the queue files, by name.
  std::map<std::string, json_ptr> queued_items() {
    std::map<std::string, json_ptr> out;
    for (const auto &name : queue("*.put")) out.emplace(name, parse(test_read_file(qdir + "/" + name)));
    return out;
  }
  // The chain and the folders below src, as a copy makes them first.
  void chain_and_dirs(const std::string &root) {
    // The order matters: the chain creates the vault folder of root itself, and the mirror then
    // adds the folders below it. Files come after both, because a queued file item carries the
    // sync_pid of its folder.
    ASSERT_EQ(0, vault_mkdir(v, root.c_str(), nullptr, mp));
    ASSERT_EQ(0, vault_mirror_dirs(v, root.c_str(), mp));
  }

  // Read when the fixture is constructed, before SetUp or a test can replace the function, so
  // TearDown puts back the real one.
  put_sleep_fn_t saved_sleep_ = PUT_SLEEP;
};

TEST_F(VaultTest, FolderChainOneItemPerLabelAndRefusals) {
  std::string deep = src + "/one/two/three";
  ASSERT_EQ(0, test_run("mkdir -p '" + deep + "'"));
  std::string want = vpath(deep);
  // One label more than there are slashes: `Test Box/tmp/one` has 2 slashes and 3 labels.
  size_t labels = static_cast<size_t>(std::count(want.begin(), want.end(), '/')) + 1;
  int64_t pid = 0;
  ASSERT_EQ(0, vault_mkdir(v, deep.c_str(), &pid, mp));
  // one dump per label, each one folder item below the folder before
  auto dumps = change_dumps();
  // Fatal on a mismatch, since the loop below uses the index of a request to pick its label from
  // names.
  ASSERT_EQ(labels, dumps.size());
  int64_t parent = webid;
  std::vector<std::string> names;
  size_t at = 0;
  for (size_t sl; (sl = want.find('/', at)) != std::string::npos; at = sl + 1) names.push_back(want.substr(at, sl - at));
  names.push_back(want.substr(at));
  auto t = tree();
  for (size_t i = 0; i < dumps.size(); i++) {
    const cJSON *changes = cJSON_GetObjectItem(cJSON_GetObjectItem(dumps[i].get(), "body"), "changes");
    ASSERT_EQ(1, cJSON_GetArraySize(changes));
    const cJSON *item = cJSON_GetArrayItem(changes, 0);
    EXPECT_EQ("dir", str(item, "type"));
    EXPECT_EQ(parent, num(item, "sync_pid")) << i;
    int64_t next = 0;
    // The request shows the parent but not the id given to the new folder, so that id is looked up
    // in the emulator's tree by parent and name. It then becomes the parent expected in the next
    // request.
    for (auto &[id, e] : t)
      if (num(e.get(), "sync_pid") == parent && str(e.get(), "name") == names[i]) next = id;
    ASSERT_NE(0, next) << names[i];
    parent = next;
  }
  EXPECT_EQ("Test Box", names[0]);
  EXPECT_EQ(parent, pid);
  EXPECT_EQ(want, tree_path(t, pid));
  state_info_t ri;
  // vault_mkdir has also brought the new folders into state.db, since the row is found without a
  // further put_process_changes.
  ASSERT_TRUE(in_vault(deep, &ri));
  EXPECT_EQ(pid, ri.id);
  EXPECT_EQ(SI_FILETYPE_DIR, ri.filetype);

  // again: the same items, nothing new at the service, the same id
  since = last_seq();
  size_t items = t.size();
  int64_t pid2 = 0;
  ASSERT_EQ(0, vault_mkdir(v, deep.c_str(), &pid2, mp));
  // A chain that exists already is sent again in full, one request per label. The service answers
  // with the existing folders, so the ids and the number of items stay the same.
  EXPECT_EQ(labels, change_dumps().size());
  EXPECT_EQ(pid, pid2);
  EXPECT_EQ(items, tree().size());

  // The excluded folder is the parent `x.tmp`, not the folder asked for, so the whole path is
  // checked against the patterns. Each refusal returns 1 and must come before the first request,
  // or part of a chain would be left in the vault.
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/inside' '" + src + "/x.tmp/y'"));
  struct {
    std::string path, message;
  } refused[] = {
      {sync + "/inside", "directory `" + sync + "/inside` is within Zelvo"},
      {sync, "directory `" + sync + "` is within Zelvo"},
      {src + "/x.tmp/y", "path `" + src + "/x.tmp/y` is excluded"},
  };
  for (const auto &c : refused) {
    since = last_seq();
    LogMark mark;
    EXPECT_EQ(1, vault_mkdir(v, c.path.c_str(), nullptr, mp)) << c.path;
    EXPECT_TRUE(mark.has(c.message)) << mark.since();
    EXPECT_EQ(0u, change_dumps().size());
  }
}

// Three levels, 120 files, one of 6,000,000 bytes: folders level by level in
// capped round trips, small files in vault batches of at most 51, the large
// one alone with its signature, the items queued (0600) and then sent, and
// every file in the vault, its blob opening to the local file.
TEST_F(VaultTest, MirrorOfATreeAndItsSecondRun) {
  std::vector<std::string> files;
  // 3 x 3 folders with 13 files each make 117 files; with the 2 at the top and the large one there
  // are 120.
  for (int a = 0; a < 3; a++) {
    for (int b = 0; b < 3; b++) {
      std::string d = src + "/d" + std::to_string(a) + "/e" + std::to_string(b);
      ASSERT_EQ(0, test_run("mkdir -p '" + d + "'"));
      for (int f = 0; f < 13; f++) files.push_back(d + "/f" + std::to_string(f) + ".txt");
    }
  }
  for (int f = 0; f < 2; f++) files.push_back(src + "/top" + std::to_string(f) + ".txt");
  // The sizes rise by 37 from 100 to 4466 bytes, so no two small files are equal in size or
  // content. That rules out duplicates between them and lets the size single out an item further
  // down.
  for (size_t i = 0; i < files.size(); i++) make_file(files[i], 100 + static_cast<int64_t>(i) * 37, i);
  const std::string big = src + "/d1/big.bin";
  make_file(big, 6000000, 99);
  files.push_back(big);
  ASSERT_EQ(120u, files.size());

  int64_t totb = 0, totf = 0, doneb = 0, donef = 0;
  // Before the first copy nothing counts as done. After it the same call is made again to show
  // that done has caught up with the total.
  ASSERT_EQ(0, vault_estimate_work(v, &totb, &totf, &doneb, &donef, src.c_str(), mp));
  EXPECT_EQ(120, totf);
  EXPECT_EQ(0, donef);
  // The arguments are the totals of files and bytes, followed by what remains of each. The
  // remaining figures go down as the copy proceeds and are read back from shared memory near the
  // end of the test.
  vault_counters_set(v, totf, totb, totf - donef, totb - doneb);

  ASSERT_EQ(0, vault_mkdir(v, src.c_str(), nullptr, mp));
  since = last_seq();
  opts.putsendlimit = 2;  // small batches of folder items
  ASSERT_EQ(0, vault_mirror_dirs(v, src.c_str(), mp));
  // 3 folders, then 9 below them: 3 | 3 3 3 (at most limit + 1 each), then an empty walk
  std::vector<int> sizes = dump_sizes();
  // With the limit at 2 a request may carry 3 folder items. Only the largest size and the sum of 3
  // + 9 = 12 are checked, so the way the folders are split over the requests may vary.
  for (int n : sizes) EXPECT_LE(n, 3);
  int total = 0;
  for (int n : sizes) total += n;
  EXPECT_EQ(12, total);
  opts.putsendlimit = 500;

  since = last_seq();
  ASSERT_EQ(0, vault_mirror_files(v, src.c_str(), mp));
  EXPECT_EQ(0u, change_dumps().size());  // the queue thread sends them
  auto uploads = requests("vaultuploadmultichunk");
  EXPECT_EQ(0u, requests("uploadmultichunk").size());
  int smallfiles = 0, bigs = 0;
  for (auto &line : uploads) {
    const cJSON *query = cJSON_GetObjectItem(line.get(), "query");
    EXPECT_EQ("1", str(query, "isvault"));
    EXPECT_EQ("1", str(query, "canbackoff"));
    const cJSON *chunks = cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "json"),
                                              "chunks");
    int nfile = 0, nsig = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, chunks) {
      // Only the chunk at offset 0 is counted, so a file sent in several chunks counts once.
      nfile += str(c, "object_type") == "btFILE" && num(c, "enc_offset_byte") == 0;
      nsig += str(c, "object_type") == "btSIG";
    }
    // In this tree only the large file sends a signature, so a btSIG chunk marks its request. At
    // most one file may begin in it, which shows that no small file travels along.
    if (nsig) {
      bigs++;
      EXPECT_LE(nfile, 1);
    } else {
      EXPECT_LE(nfile, 51);
      smallfiles += nfile;
    }
  }
  // All 120 files except the large one, each counted once over all batches.
  EXPECT_EQ(119, smallfiles);
  EXPECT_EQ(1, bigs);

  auto items = queued_items();
  ASSERT_EQ(120u, items.size());
  for (auto &[name, item] : items) {
    struct stat st;
    ASSERT_EQ(0, stat((qdir + "/" + name).c_str(), &st));
    // The items hold keys and encrypted paths of the user's files, so the queue files may be read
    // and written by their owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777) << name;
    EXPECT_EQ("Q" + std::to_string(num(item.get(), "local_id")) + ".put", name);
    // An id below 2^52 survives the way through JSON unchanged, where numbers are held as doubles.
    EXPECT_LT(num(item.get(), "local_id"), int64_t{1} << 52);
  }
  // the big file and a small one open to their local files
  int checked = 0;
  // The item of a file is found by its folder and size, and the content has the last word. The
  // cheap comparisons stand first because item_opens_to starts two Python processes for each
  // candidate.
  for (const std::string &f : {big, files[0]}) {
    state_info_t parent;
    ASSERT_TRUE(in_vault(f.substr(0, f.rfind('/')), &parent));
    std::string label = f.substr(f.rfind('/') + 1);
    struct stat st;
    ASSERT_EQ(0, stat(f.c_str(), &st));
    for (auto &[name, item] : items) {
      const cJSON *blob = cJSON_GetArrayItem(cJSON_GetObjectItem(item.get(), "blobs"), 0);
      if (str(item.get(), "type") == "file" && num(item.get(), "sync_pid") == parent.id &&
          num(blob, "size_bytes") == st.st_size && item_opens_to(item.get(), f)) {
        checked++;
        break;
      }
    }
  }
  EXPECT_EQ(2, checked);

  drain();
  // Asked without a pattern, so it also shows that nothing was parked or left behind as a
  // temporary file.
  EXPECT_TRUE(queue().empty());
  for (const auto &f : files) {
    state_info_t ri;
    EXPECT_TRUE(in_vault(f, &ri)) << f;
    EXPECT_EQ(SI_FILETYPE_FILE, ri.filetype) << f;
  }
  auto t = tree();
  // Counting the files at the service shows that none was stored twice, which looking up the 120
  // paths one by one would not.
  int below = 0;
  for (auto &[id, e] : t)
    if (num(e.get(), "is_dir") == 0 && !tree_path(t, id).empty()) below++;
  EXPECT_EQ(120, below);

  // counters and the transfer entry, read by another process at their offsets
  const char *app = nullptr;
  ASSERT_EQ(0, path_appdir(&app, mp));
  std::string out;
  // The offsets are the layout that other programs rely on: four 64-bit counters from byte 80
  // (files left, files total, bytes left, bytes total) and then the rate as a double at 80 + 32 =
  // 112. The transfer entry at 46736 has a time in microseconds, a name of 1024 bytes at +8 and
  // the finished fraction at +1032. Moving a field in the struct breaks this test.
  ASSERT_EQ(0, test_run(std::string(ZELVO_PYTHON) + " -c \"import struct,sys,time; b=open(sys.argv[1],'rb').read(); "
                        "fr,ft,br,bt,bps=struct.unpack_from('<qqqqd',b,80); st,=struct.unpack_from('<q',b,46736); "
                        "name=b[46744:46744+1024].split(b'\\\\0')[0].decode(); fra,=struct.unpack_from('<d',b,46736+1032); "
                        "print(fr,ft,br,bt,name,int(abs(time.time()*1e6-st)<600e6),int(0<fra<=1))\" '" +
                        std::string(app) + "/progress.shmem'",
                    &out));
  // Nothing is left of the 120 files and of all bytes. The two closing ones in the output mean
  // that the time lies within ten minutes of now and that the fraction is above 0 and at most 1.
  std::string want = "0 120 0 " + std::to_string(totb) + " ";
  EXPECT_EQ(0u, out.find(want)) << out;
  EXPECT_NE(std::string::npos, out.find(" 1 1\n")) << out;

  // the second run: nothing to upload, nothing queued, all counted done
  since = last_seq();
  ASSERT_EQ(0, vault_mirror_dirs(v, src.c_str(), mp));
  ASSERT_EQ(0, vault_mirror_files(v, src.c_str(), mp));
  EXPECT_EQ(0u, requests("vaultuploadmultichunk").size());
  EXPECT_TRUE(queue().empty());
  ASSERT_EQ(0, vault_estimate_work(v, &totb, &totf, &doneb, &donef, src.c_str(), mp));
  EXPECT_EQ(totf, donef);
  EXPECT_EQ(totb, doneb);
}

// What is left out, and the size that decides between batch and alone.
TEST_F(VaultTest, SyncFolderExcludedFilesAndTheLargeFileBoundary) {
  // A file of exactly this size already counts as large and goes alone; with one byte less it
  // joins the batch.
  opts.largeuploadfilesize = 100000;
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/a'"));
  make_file(src + "/a/exact.bin", 100000, 1);
  make_file(src + "/a/less.bin", 99999, 2);
  make_file(src + "/a/skip.tmp", 10, 3);
  // the sync folder inside the copied folder
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/a/sync/sub'"));
  make_file(src + "/a/sync/sub/inner.txt", 10, 4);
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", (src + "/a/sync").c_str());
  const char *q = nullptr;
  // The folder option has changed since SetUp, so the queue folder is asked for again and qdir
  // follows it.
  ASSERT_EQ(0, vault_queue_dir(&q, v, mp));
  qdir = q;
  chain_and_dirs(src);
  since = last_seq();
  LogMark mark;
  ASSERT_EQ(0, vault_mirror_files(v, src.c_str(), mp));
  // Files left out by a rule are not errors, so the walk must not report any.
  EXPECT_FALSE(mark.has("mirror files had")) << mark.since();
  auto uploads = requests("vaultuploadmultichunk");
  ASSERT_EQ(2u, uploads.size());
  std::vector<std::pair<int, int>> shape;  // (file chunks, signature chunks)
  for (auto &line : uploads) {
    int nfile = 0, nsig = 0;
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "json"),
                                              "chunks")) {
      nfile += str(c, "object_type") == "btFILE";
      nsig += str(c, "object_type") == "btSIG";
    }
    shape.emplace_back(nfile, nsig);
  }
  // exact.bin alone with its signature as soon as it is met; less.bin in the
  // batch at the end
  std::set<std::pair<int, int>> got(shape.begin(), shape.end());
  EXPECT_EQ((std::set<std::pair<int, int>>{{1, 1}, {1, 0}}), got);
  EXPECT_EQ(2u, queue("*.put").size());
  drain();
  EXPECT_TRUE(in_vault(src + "/a/exact.bin"));
  EXPECT_TRUE(in_vault(src + "/a/less.bin"));
  EXPECT_FALSE(in_vault(src + "/a/skip.tmp"));
  EXPECT_FALSE(in_vault(src + "/a/sync"));
  EXPECT_FALSE(in_vault(src + "/a/sync/sub/inner.txt"));
  // a file gone between the walk and its stat: logged and left out
  LogMark gone;
  // A file that has vanished returns 0, so one deletion during a long copy does not fail the whole
  // of it.
  EXPECT_EQ(0, vault_mirror_file(v, (src + "/a/gone.bin").c_str(), mp));
  EXPECT_TRUE(gone.has("cannot stat `" + src + "/a/gone.bin`: left out of the vault")) << gone.since();
  EXPECT_FALSE(in_vault(src + "/a/gone.bin"));
}

// The queue: batches capped at putsendlimit, parking on 151, other errors
// dropped, long items sent whole, the back-pressure wait, the purge.
TEST_F(VaultTest, QueueBatchesOf500ThenOne) {
  state_info_t root;
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, webid, &root, mp));
  // The items are written straight into the queue folder, without an upload or the back-pressure
  // check. 501 of them are one more than putsendlimit, which has to lead to a second batch.
  for (int i = 1; i <= 501; i++) {
    cJSON *item = nullptr;
    state_info_t li;
    memset(&li, 0, sizeof li);
    SI_SET(&li, id, static_cast<int64_t>(i));
    SI_SET(&li, label, apr_psprintf(mp, "q%d", i));
    ASSERT_EQ(0, put_make_mkdir_json(put, &item, &root, &li, 0, mp));
    char *text = cJSON_PrintUnformatted(item);
    test_write_file(qdir + "/Q" + std::to_string(i) + ".put", text);
    // The printed text and the item are separate allocations, and each needs its own release.
    cJSON_free(text);
    cJSON_Delete(item);
  }
  int sent = 0;
  ASSERT_EQ(0, vault_send_queued_batch(v, &sent, mp));
  // The queue is capped at exactly putsendlimit, unlike the folder walk, whose requests may hold
  // one item more.
  EXPECT_EQ(500, sent);
  EXPECT_EQ(1u, queue("*.put").size());
  ASSERT_EQ(0, vault_send_queued_batch(v, &sent, mp));
  EXPECT_EQ(1, sent);
  EXPECT_EQ((std::vector<int>{500, 1}), dump_sizes());
  EXPECT_TRUE(queue().empty());
  // an empty queue makes no request
  since = last_seq();
  ASSERT_EQ(0, vault_send_queued_batch(v, &sent, mp));
  EXPECT_EQ(0, sent);
  EXPECT_EQ(0u, dump_sizes().size());
}

TEST_F(VaultTest, QueueParksRejectedDedupsDropsOtherErrorsAndSendsLongItems) {
  make_file(src + "/one.txt", 500, 1);
  make_file(src + "/two.txt", 600, 2);
  chain_and_dirs(src);
  // one.txt uploaded and its item sent: its blob row is in state.db
  ASSERT_EQ(0, vault_mirror_file(v, (src + "/one.txt").c_str(), mp));
  drain();
  std::string blobid = sql("SELECT r.blobid FROM remotepaths r JOIN labels l USING (labelid) WHERE l.label='one.txt'");
  ASSERT_FALSE(blobid.empty());
  // Takes off the line break, so the id can be put into the next query.
  blobid.pop_back();
  std::string cachekey = sql("SELECT cachekey FROM blobs WHERE blobid=" + blobid);
  ASSERT_FALSE(cachekey.empty());
  cachekey.pop_back();

  // a dedup item of about 6,000 bytes (a long encrypted full path) goes out
  // whole
  state_info_t root;
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, webid, &root, mp));
  put_file_t rec;
  memset(&rec, 0, sizeof rec);
  // The content of one.txt is known from the upload above, so the second pass finds its blob and
  // returns a DEDUP record without a new one.
  ASSERT_EQ(0, upload_path(up, (src + "/one.txt").c_str(), 0, &rec, nullptr, nullptr, nullptr, mp));
  ASSERT_EQ(PUT_FILE_TYPE_DEDUP, rec.type);
  std::string longpath;
  while (longpath.size() < 4200) longpath += "/" + std::string(200, 'l');
  state_info_t li;
  memset(&li, 0, sizeof li);
  // The local id gives the queue file its name, here Q777.put.
  SI_SET(&li, id, int64_t{777});
  SI_SET(&li, label, "long.txt");
  SI_SET(&li, fullpath, apr_pstrdup(mp, (longpath + "/one.txt").c_str()));
  SI_SET(&li, size, int64_t{500});
  ASSERT_EQ(0, vault_add_to_put_queue(v, &rec, &root, &li, mp));
  // Each added piece has 201 characters, so the path ends at 21 x 201 = 4221. Encrypted and
  // written as text it makes an item of more than 6000 bytes, and a reader with a fixed small
  // buffer would cut it off.
  EXPECT_GT(test_read_file(qdir + "/Q777.put").size(), 6000u);
  since = last_seq();
  ASSERT_EQ(0, vault_process_queued_puts(v, mp));
  EXPECT_EQ((std::vector<int>{1}), dump_sizes());
  EXPECT_TRUE(queue().empty());
  state_info_t ri;
  memset(&ri, 0, sizeof ri);
  int exists = 0;
  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_label(s, webid, "long.txt", &ri, &exists, mp));
  EXPECT_EQ(1, exists);

  // a copy of one.txt elsewhere dedups against that blob, which the
  // service has meanwhile lost: parked, and its blob row purged
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/again' && cp '" + src + "/one.txt' '" + src + "/again/'"));
  chain_and_dirs(src);
  ASSERT_EQ(0, vault_mirror_file(v, (src + "/again/one.txt").c_str(), mp));
  auto items = queued_items();
  ASSERT_EQ(1u, items.size());
  EXPECT_EQ("dupe", str(items.begin()->second.get(), "type"));
  // The encrypted local path travels in the item so that a parked one can be traced back to its
  // file and uploaded again; the wait depends on it.
  EXPECT_FALSE(str(items.begin()->second.get(), "agent_encfullpath").empty());
  std::string parked = items.begin()->first;
  // Parking changes only the ending: `Q12.put` loses 4 characters and becomes `Q12.nodedup`.
  parked = parked.substr(0, parked.size() - 4) + ".nodedup";
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/blob/" + cachekey, R"({"rejected":true})"));
  // two.txt's whole-file item fails with another code: dropped
  ASSERT_EQ(0, vault_mirror_file(v, (src + "/two.txt").c_str(), mp));
  // The fault is limited to items of type file, so it hits two.txt but not the dupe item in the
  // same queue, which fails on the rejected blob.
  fault(R"({"command":"dump","action":"item_error","error_code":155,"type":"file"})");
  LogMark mark;
  ASSERT_EQ(0, vault_process_queued_puts(v, mp));
  // One call settles both items: the dedup item stays under its new name, and the other one is
  // gone without having reached the vault.
  EXPECT_EQ(std::vector<std::string>{parked}, queue());
  // With the blob row gone, a later upload of the same content can no longer dedup against the
  // lost blob and has to send the bytes.
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM blobs WHERE blobid=" + blobid));
  EXPECT_TRUE(logged("refused with error 155: dropped"));
  EXPECT_FALSE(in_vault(src + "/two.txt"));
}

TEST_F(VaultTest, BackPressureWaitsForTheQueueThreadAndPurgeEmptiesIt) {
  // A limit of 3, a check on each added item and a short wait make the pressure appear with the
  // fourth item. With the normal values it would take thousands of items, and only about one
  // addition in 50 would look.
  VAULT_QUEUE_LIMIT = 3;
  VAULT_QUEUE_CHECK_ONE_IN = 1;
  VAULT_QUEUE_WAIT_USEC = 20000;
  PUT_SLEEP = short_sleep;
  state_info_t root;
  ASSERT_EQ(0, state_fetch_remote_info_by_id(s, webid, &root, mp));
  put_file_t rec;
  make_file(src + "/f.txt", 100, 1);
  memset(&rec, 0, sizeof rec);
  ASSERT_EQ(0, upload_path(up, (src + "/f.txt").c_str(), 0, &rec, nullptr, nullptr, nullptr, mp));
  // These files are only counted and not sent, as no queue thread runs in this test, so an empty
  // object will do.
  for (int i = 1; i <= 3; i++) test_write_file(qdir + "/Q" + std::to_string(i) + ".put", "{}");
  state_info_t li;
  memset(&li, 0, sizeof li);
  SI_SET(&li, id, int64_t{10});
  SI_SET(&li, label, "f.txt");
  // 0 means that the call is still running, 1 that it succeeded and 2 that it returned an error.
  std::atomic<int> done{0};
  // The thread makes a pool of its own, because an APR pool must not be used by two threads at
  // once and the test thread goes on using mp.
  std::thread t([&] {
    apr_pool_t *tp = nullptr;
    apr_pool_create(&tp, nullptr);
    done = vault_add_to_put_queue(v, &rec, &root, &li, tp) == 0 ? 1 : 2;
    apr_pool_destroy(tp);
  });
  EXPECT_TRUE(test_wait_for([&] { return logged("too many items in vault upload queue, sleeping a bit"); }, 120))
      << log();
  EXPECT_EQ(0, done.load());  // 4 queued, the limit is 3: it waits
  // Removing two files plays the part of the queue thread. Two of the four remain, which is below
  // the limit, and the waiting call has to notice this by counting again.
  unlink((qdir + "/Q1.put").c_str());
  unlink((qdir + "/Q2.put").c_str());
  EXPECT_TRUE(test_wait_for([&] { return done.load() != 0; }, 120)) << "still waiting with 2 queued";
  t.join();
  EXPECT_EQ(1, done.load());

  // the purge takes queued, parked and stray temporary files
  test_write_file(qdir + "/Q5.nodedup", "{}");
  // The name has the form of a half-written queue file, the final name with a random ending. It
  // does not match *.put, so the purge has to look for it separately.
  test_write_file(qdir + "/Q6.putAb12Cd", "{");
  ASSERT_EQ(0, vault_purge_queued_puts(v, mp));
  EXPECT_TRUE(queue().empty());
}

// A send that fails keeps its files; the next delivers them.
TEST_F(VaultTest, FailedSendKeepsTheQueue) {
  PUT_SLEEP = no_sleep;
  make_file(src + "/a.txt", 100, 1);
  make_file(src + "/b.txt", 200, 2);
  chain_and_dirs(src);
  // A count of -1 keeps the fault active until it is deleted, so the retries fail as well.
  fault(R"({"command":"dump","action":"drop","count":-1})");
  // Mirroring succeeds although changes cannot be sent: the content goes out by another command,
  // and the items are only written to the queue.
  ASSERT_EQ(0, vault_mirror_files(v, src.c_str(), mp));
  EXPECT_EQ(1, vault_process_queued_puts(v, mp));
  EXPECT_EQ(2u, queue("*.put").size());
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  drain();
  EXPECT_TRUE(in_vault(src + "/a.txt"));
  EXPECT_TRUE(in_vault(src + "/b.txt"));
}

// A vault name taken by a file: its folder item goes in every walk.
TEST_F(VaultTest, FolderNameTakenByAFileEndsAfterAHundredWalks) {
  PUT_SLEEP = no_sleep;
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/taken/x'"));
  int64_t pid = 0;
  ASSERT_EQ(0, vault_mkdir(v, src.c_str(), &pid, mp));
  // Puts a file called `taken` where the mirror wants a folder of that name. put_process_changes
  // then brings it into state.db, so the walk sees a row that is no folder and sends the item
  // again each time.
  json_ptr f = admin("POST", "/_admin/fixture/file",
                     R"({"email":")" + email + R"(","parent":)" + std::to_string(pid) +
                         R"(,"name":"taken","content_b64":"QUJD"})");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  LogMark mark;
  EXPECT_EQ(1, vault_mirror_dirs(v, src.c_str(), mp));
  EXPECT_TRUE(logged("mirror hier did not complete after 100 attempts"));
}

// The stop ends a wait on a service that rejects every change.
TEST_F(VaultTest, StopEndsAMirrorWaitingOnRejections) {
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/a'"));
  // The chain has to be made before the service starts to reject, or this call would be the one
  // that waits.
  ASSERT_EQ(0, vault_mkdir(v, src.c_str(), nullptr, mp));
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"reject_changes":true})"));
  // -1 means that the mirror is still running; the thread replaces it with the return code.
  std::atomic<int> rc{-1};
  std::thread t([&] {
    apr_pool_t *tp = nullptr;
    apr_pool_create(&tp, nullptr);
    rc = vault_mirror_dirs(v, src.c_str(), tp);
    apr_pool_destroy(tp);
  });
  // Rejected once: from here the tries wait 1 s, 2 s, ... (over an hour in
  // all), so an end within the limit below is the stop's.
  bool rejected = test_wait_for([&] { return logged("put rejected (will retry)"); }, 120);
  EXPECT_TRUE(rejected) << "no rejection within 120 s: " << log();
  // The mirror must still be waiting at this point, otherwise the test would prove nothing about
  // the stop.
  EXPECT_EQ(-1, rc.load());
  vault_stop(v);
  bool ended = test_wait_for([&] { return rc.load() != -1; }, 120);
  EXPECT_TRUE(ended) << "the mirror still waits 120 s after the stop: " << log();
  if (!ended) SVC->admin("POST", "/_admin/knobs", R"({"reject_changes":false})");  // lets the thread end
  t.join();
  EXPECT_EQ(1, rc.load());
  EXPECT_TRUE(logged("put_send_changes failed despite")) << log();
}

// ---- the request, the wait and the report ----

// Records of the temporary file: lengths, the end record, a long path.
TEST(VaultRecords, WrittenAndReadBackWhole) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  std::string d = test_tmpdir("vault-records"), file = d + "/records";
  apr_file_t *f = nullptr;
  ASSERT_EQ(APR_SUCCESS, apr_file_open(&f, file.c_str(), APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE |
                                                              APR_FOPEN_BINARY, APR_FPROT_UREAD | APR_FPROT_UWRITE,
                                       mp));
  // 9001 characters, far more than the other records need, so the reader has to enlarge its buffer
  // in the middle of the file and use it again for the shorter record that follows.
  std::string longpath = "/" + std::string(9000, 'p');
  struct {
    int32_t status;
    std::string desc, path;
  } recs[] = {{1, "", "/a/b"}, {4, "Permission denied", "/a/c"}, {6, "", longpath}, {9, "", "/a"}, {0, "", ""}};
  for (const auto &r : recs) {
    vault_report_record_t rec = {r.status, r.desc.c_str(), r.path.c_str()};
    ASSERT_EQ(0, vault_write_report_record(f, &rec, mp));
  }
  // every reclen a multiple of 8, the end record's 8
  std::string bytes = test_read_file(file);
  size_t at = 0;
  std::vector<uint32_t> lens;
  while (at + 4 <= bytes.size()) {
    uint32_t len = 0;
    // The length is put together byte by byte, lowest first, which checks the stored order
    // independently of the machine. It does not include its own 4 bytes, hence the step of 4 +
    // len.
    for (int i = 0; i < 4; i++) len |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    lens.push_back(len);
    at += 4 + len;
  }
  // Ending exactly at the last byte shows that the lengths cover the file without a gap or a
  // remainder.
  EXPECT_EQ(bytes.size(), at);
  ASSERT_EQ(5u, lens.size());
  for (uint32_t len : lens) EXPECT_EQ(0u, len % 8);
  EXPECT_EQ(8u, lens.back());
  apr_off_t off = 0;
  // Writing has left the shared file position at the end, so it goes back to the start before
  // reading.
  ASSERT_EQ(APR_SUCCESS, apr_file_seek(f, APR_SET, &off));
  // The buffer starts empty and is passed on from one read to the next. The texts of a record are
  // therefore compared before the next read can overwrite them.
  char *buf = nullptr;
  apr_size_t buflen = 0;
  for (const auto &r : recs) {
    vault_report_record_t rec;
    ASSERT_EQ(0, vault_read_report_record(f, &rec, &buf, &buflen, mp));
    EXPECT_EQ(r.status, rec.status);
    EXPECT_EQ(r.desc, rec.desc);
    EXPECT_EQ(r.path, rec.path);
  }
  vault_report_record_t rec;
  // Reading beyond the end record is an error and not a second end record, so a cut-off file can
  // be told from a complete one.
  EXPECT_EQ(1, vault_read_report_record(f, &rec, &buf, &buflen, mp));  // past the end
  apr_file_close(f);
  apr_pool_destroy(mp);
}

// The summary lines and sections against texts made with printf.
TEST(VaultReportText, SummaryWording) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  std::string d = test_tmpdir("vault-summary");
  // The short form `12 / 12` is used only when nothing was excluded, failed or skipped; one
  // excluded item is enough for the longer form, even with all 11 files uploaded. Failed files are
  // files minus ok, 3 - 1 = 2 in the last row. Counts of 0 and 1 take the singular. The texts are
  // passed to printf as its format, so they must not contain a percent sign or a single quote.
  struct {
    int64_t files, ok, excluded, unknown;
    const char *fmt;
    int haserr;
  } cases[] = {
      {12, 12, 0, 0, "== Summary ==\r\n\r\nSuccessfully uploaded 12 / 12 files\r\n", 0},
      {1, 1, 0, 0, "== Summary ==\r\n\r\nSuccessfully uploaded 1 / 1 file\r\n", 0},
      {0, 0, 0, 0, "== Summary ==\r\n\r\nSuccessfully uploaded 0 / 0 file\r\n", 0},
      {11, 11, 1, 0, "== Summary ==\r\n\r\nSuccessfully uploaded 11 files\r\nExcluded 1 item due to incompatible names\r\n",
       1},
      {3, 1, 2, 2,
       "== Summary ==\r\n\r\nSuccessfully uploaded 1 file\r\nFailed to upload (or verify) 2 files\r\nExcluded 2 items "
       "due to incompatible names\r\nSkipped 2 items due to unexpected file type\r\n",
       1},
  };
  int n = 0;
  for (const auto &c : cases) {
    // Each case gets a new file, because opening does not truncate: a shorter text would keep the
    // tail of a longer one.
    std::string file = d + "/s" + std::to_string(n++);
    apr_file_t *f = nullptr;
    ASSERT_EQ(APR_SUCCESS, apr_file_open(&f, file.c_str(), APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY,
                                         APR_FPROT_UREAD | APR_FPROT_UWRITE, mp));
    vault_report_ctx_t s = {};
    s.numfiles = c.files;
    s.numfilesok = c.ok;
    s.numexcluded = c.excluded;
    s.numunknown = c.unknown;
    int haserr = -1;
    ASSERT_EQ(0, vault_write_report_summary(f, &s, &haserr, mp));
    apr_file_close(f);
    std::string want;
    ASSERT_EQ(0, test_run(std::string("printf '") + c.fmt + "'", &want));
    EXPECT_EQ(want, test_read_file(file));
    EXPECT_EQ(c.haserr, haserr);
  }
  apr_pool_destroy(mp);
}

// Serves whole requests on top of VaultTest. serve() writes the request file, runs a queue thread
// beside vault_process_todo and ends it again. The thread is needed because a copy only queues its
// items and then waits for the queue to become empty; without a sender that wait would not end.
class VaultTodo : public VaultTest {
 protected:
  std::string todo;
  void SetUp() override {
    VaultTest::SetUp();
    PUT_SLEEP = short_sleep;
    const char *t = nullptr;
    ASSERT_EQ(0, vault_todo_file(&t, v, mp));
    todo = t;
    // The folder of the request file may not exist yet, and test_write_file needs it.
    ASSERT_EQ(0, test_run("mkdir -p \"$(dirname '" + todo + "')\""));
  }
  // The thread uses the state and the put object that the base class closes, so it has to end
  // first. A std::thread destroyed while still joinable would also abort the process.
  void TearDown() override {
    stop_queue();
    VaultTest::TearDown();
  }
  // The queue thread, as the task engine runs it (faster).
  std::thread queue_thread_;
  std::atomic<int> end_{0};
  // The thread works with a vault object of its own that has no uploader, since it only sends
  // items. State, status block, put and options are the ones the test's own vault uses.
  vault_t *qv_ = nullptr;
  void start_queue() {
    ASSERT_EQ(0, vault_create(&qv_, &opts, s, SHM_STATUS, put, nullptr, mp));
    // Reset on each start, because stop_queue() leaves it at 1 and a test may serve several
    // requests.
    end_ = 0;
    queue_thread_ = std::thread([this] {
      apr_pool_t *tp = nullptr;
      apr_pool_create(&tp, nullptr);
      while (!end_.load()) {
        // The result is ignored on purpose of the loop: a failed send keeps its files, and the
        // next round 20 ms later tries them again.
        vault_process_queued_puts(qv_, tp);
        apr_pool_clear(tp);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      apr_pool_destroy(tp);
    });
  }
  void stop_queue() {
    end_ = 1;
    // After the join the thread is no longer joinable, so a second call, such as the one in
    // TearDown, does nothing.
    if (queue_thread_.joinable()) queue_thread_.join();
  }
  int serve(const std::string &request, std::string *report = nullptr) {
    test_write_file(todo, request);
    start_queue();
    const char *rep = "";
    int code = vault_process_todo(v, todo.c_str(), &rep, mp);
    // The queue thread is ended before the caller looks at the results, so nothing changes while
    // they are checked.
    stop_queue();
    if (report) *report = rep ? rep : "";
    return code;
  }
  bool todo_exists() { return access(todo.c_str(), F_OK) == 0; }
  // f0 to f5 lie in the folder itself and f6 to f11 in `sub`. The sizes run from 50 to 61 bytes
  // and the seeds differ, so no file is a duplicate of another.
  void twelve(const std::string &d) {
    ASSERT_EQ(0, test_run("mkdir -p '" + d + "/sub'"));
    for (int i = 0; i < 12; i++) make_file(d + (i < 6 ? "/f" : "/sub/f") + std::to_string(i) + ".txt", 50 + i, i);
  }
};

TEST_F(VaultTodo, RequestsAndTheirCodes) {
  twelve(src + "/ok");
  std::string report;
  EXPECT_EQ(0, serve(src + "/ok", &report));
  EXPECT_FALSE(todo_exists());
  // The shared counters go back to zero at the end of a request, so other processes don't go on
  // showing a finished copy.
  EXPECT_EQ(0, SHM_STATUS->vaulttotals.filerem);
  EXPECT_EQ(0, SHM_STATUS->vaulttotals.filespeak);
  EXPECT_EQ(0.0, SHM_STATUS->vaulttotals.bps);
  ASSERT_FALSE(report.empty());
  std::string text = test_read_file(report);
  EXPECT_EQ(0u, text.find("== Summary ==\r\n\r\nSuccessfully uploaded 12 / 12 files\r\n\r\n== Successful Uploads ==\r\n"))
      << text;
  EXPECT_EQ(std::string::npos, text.find("Failed Items"));
  EXPECT_EQ(12u, count(text, ".txt\r\n"));
  // Each line feed must follow a carriage return. Looking one character back is within bounds,
  // since the text was found above to begin with the summary heading.
  for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) EXPECT_EQ('\r', text[at - 1]);
  struct stat st;
  ASSERT_EQ(0, stat(report.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // the report in the vault root, next to the device folder
  std::string label = report.substr(report.rfind('/') + 1);
  state_info_t ri;
  int exists = 0;
  // Brings the service's changes into state.db, where the report is then looked up directly below
  // the web root.
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  ASSERT_EQ(0, state_fetch_remote_info_by_pid_and_label(s, webid, label.c_str(), &ri, &exists, mp));
  EXPECT_EQ(1, exists);
  EXPECT_EQ(0u, label.find("zelvo-vault-report-"));

  // The request is taken literally: a line break at the end is part of the name, so `ok` followed
  // by one is a path that does not exist. Code 4 comes without a report, while the skipped sync
  // folder has one. In all four cases the request file is removed, so a request that cannot be
  // served is not tried again.
  struct {
    std::string request;
    int code;
    bool report;
  } cases[] = {
      {src + "/missing", 4, false},
      {src + "/ok\n", 4, false},
      {sync, 3, true},
      {src + "/ok/f0.txt", 0, true},
  };
  ASSERT_EQ(0, test_run("mkdir -p '" + sync + "/in'"));
  for (const auto &c : cases) {
    std::string rep;
    EXPECT_EQ(c.code, serve(c.request, &rep)) << c.request;
    EXPECT_FALSE(todo_exists()) << c.request;
    EXPECT_EQ(c.report, !rep.empty()) << c.request;
  }
  EXPECT_STREQ("copytovaultsuccess", vault_todo_answer(0));
  EXPECT_STREQ("copytovaultskipped", vault_todo_answer(3));
  // Code 4 has no answer text, so callers must be ready for null.
  EXPECT_EQ(nullptr, vault_todo_answer(4));

  opts.copytovaultenabled = 0;
  // Being switched off is not silent: the request ends with code 2 and still gets a report.
  EXPECT_EQ(2, serve(src + "/ok", &report));
  EXPECT_FALSE(report.empty());
  opts.copytovaultenabled = 1;
}

TEST_F(VaultTodo, ExcludedFileGivesPartialAndTheSizeLimitHolds) {
  twelve(src + "/p");
  make_file(src + "/p/x.tmp", 10, 1);
  std::string report;
  // One excluded file turns the result from 0 into 5, although all 12 others were uploaded.
  EXPECT_EQ(5, serve(src + "/p", &report));
  std::string text = test_read_file(report);
  EXPECT_NE(std::string::npos, text.find("Successfully uploaded 12 files\r\nExcluded 1 item due to incompatible names"))
      << text;
  EXPECT_NE(std::string::npos, text.find("== Excluded Items ==\r\n\r\n" + src + "/p/x.tmp\r\n")) << text;

  // exactly the limit is copied, one byte more is skipped
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/lim'"));
  make_file(src + "/lim/a.bin", 600000, 1);
  make_file(src + "/lim/b.bin", 400000, 2);
  // One megabyte counts as 1,000,000 bytes here. 600,000 + 400,000 meets the limit exactly and is
  // copied; the third file of 1 byte makes 1,000,001 and the whole folder is skipped.
  opts.copytovaultmaxmb = 1;
  EXPECT_EQ(0, serve(src + "/lim"));
  make_file(src + "/lim/c.bin", 1, 3);
  LogMark mark;
  EXPECT_EQ(3, serve(src + "/lim"));
  EXPECT_TRUE(logged("skip copytovault `" + src + "/lim`, too large 1000001 lim 1mb"));
}

// A parked item: the wait uploads its file again in full and returns once
// the queue is empty; a parked item whose file is gone is just removed.
TEST_F(VaultTodo, WaitRetriesParkedItems) {
  make_file(src + "/one.txt", 300, 1);
  chain_and_dirs(src);
  ASSERT_EQ(0, vault_mirror_file(v, (src + "/one.txt").c_str(), mp));
  drain();
  std::string blobid = sql("SELECT r.blobid FROM remotepaths r JOIN labels l USING (labelid) WHERE l.label='one.txt'");
  ASSERT_FALSE(blobid.empty());
  blobid.pop_back();
  std::string cachekey = sql("SELECT cachekey FROM blobs WHERE blobid=" + blobid);
  cachekey.pop_back();
  ASSERT_EQ(0, test_run("mkdir -p '" + src + "/b' && cp '" + src + "/one.txt' '" + src + "/b/one.txt'"));
  make_file(src + "/b/gone.txt", 70, 5);
  chain_and_dirs(src);
  ASSERT_EQ(0, vault_mirror_file(v, (src + "/b/one.txt").c_str(), mp));
  // The blob is marked as rejected only after the item that refers to it was queued. The send then
  // fails and the item is parked.
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/blob/" + cachekey, R"({"rejected":true})"));
  ASSERT_EQ(0, vault_process_queued_puts(v, mp));
  ASSERT_EQ(1u, queue("*.nodedup").size());
  // a second parked item, for a file deleted since
  std::string gone = queue("*.nodedup")[0];
  std::string copy = "Q1.nodedup";
  {
    json_ptr item = parse(test_read_file(qdir + "/" + gone));
    const char *enc = nullptr;
    // The second parked item is a copy of the first with another local path, encrypted with the
    // same metakey that the wait uses to read it back.
    ASSERT_EQ(0, util_encrypt_filename(&enc, (src + "/b/gone.txt").c_str(), opts.metakey, 0, mp));
    // cJSON frees the old value and takes over the new one, so only the printed text needs a
    // release of its own.
    cJSON_ReplaceItemInObject(item.get(), "agent_encfullpath", cJSON_CreateString(enc));
    char *t = cJSON_PrintUnformatted(item.get());
    test_write_file(qdir + "/" + copy, t);
    cJSON_free(t);
  }
  unlink((src + "/b/gone.txt").c_str());
  since = last_seq();
  // The retried file goes back into the queue as a normal item, so a sender has to run or the wait
  // would not end.
  start_queue();
  LogMark mark;
  EXPECT_EQ(0, vault_wait_until_puts_done(v, mp));
  stop_queue();
  EXPECT_TRUE(queue().empty());
  EXPECT_TRUE(logged("retrying vault upload for `" + src + "/b/one.txt`"));
  EXPECT_FALSE(logged("retrying vault upload for `" + src + "/b/gone.txt`"));
  // one upload carrying the content, and the file in the vault
  int contents = 0;
  for (auto &line : requests("vaultuploadmultichunk")) {
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "json"),
                                              "chunks")) contents += str(c, "object_type") == "btFILE";
  }
  // The file is sent with its content and not as a duplicate, since parking removed the blob row.
  // The deleted file adds no upload.
  EXPECT_EQ(1, contents);
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  EXPECT_TRUE(in_vault(src + "/b/one.txt"));

  // a parked item without its path fails the wait
  test_write_file(qdir + "/Q9.nodedup", "{\"type\":\"dupe\"}");
  // Without the path there is no file to upload again, and the wait reports an error instead of
  // dropping the item silently. It returns although no queue thread is running.
  EXPECT_EQ(1, vault_wait_until_puts_done(v, mp));
}

// A chain that cannot be made fails the request, which stays; served again
// it completes without uploading any file twice.
TEST_F(VaultTodo, FailedChainKeepsTheRequestAndTheNextServingCompletes) {
  twelve(src + "/r");
  PUT_SLEEP = no_sleep;
  fault(R"({"command":"dump","action":"drop","count":-1})");
  // Code 1 is the one result tested here that keeps the request file: the cause may pass, and the
  // same request can be served again.
  EXPECT_EQ(1, serve(src + "/r"));
  EXPECT_TRUE(todo_exists());
  // The counters and the rate are cleared after a failure too, so a broken copy does not look like
  // a running one.
  EXPECT_EQ(0, SHM_STATUS->vaulttotals.filerem);
  EXPECT_EQ(0, SHM_STATUS->vaulttotals.bytespeak);
  EXPECT_EQ(0.0, SHM_STATUS->vaulttotals.bps);
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  PUT_SLEEP = short_sleep;
  since = last_seq();
  EXPECT_EQ(0, serve(src + "/r"));
  EXPECT_FALSE(todo_exists());
  int contents = 0;
  for (auto &line : requests("vaultuploadmultichunk")) {
    const cJSON *c = nullptr;
    cJSON_ArrayForEach(c, cJSON_GetObjectItem(cJSON_GetObjectItem(cJSON_GetObjectItem(line.get(), "body"), "json"),
                                              "chunks")) contents += str(c, "object_type") == "btFILE";
  }
  EXPECT_EQ(13, contents);  // the 12 files and the report
}

// Another process reading the progress block sees the phases in order, and
// the estimate's path in the scan-progress entry.
// The reader process acknowledges what it has seen in this file: the last rate
// and how many scan paths it caught.
static std::string PHASE_ACK;

// Uses the same %g format as the reader script, so both sides write a rate such as -1000
// identically and the texts can be compared.
static std::string phase_text(double r) {
  char b[32];
  snprintf(b, sizeof b, "%g", r);
  return b;
}

// Holds every phase until the reader in the other process has seen it, so a
// short phase cannot slip between two of its samples on a loaded machine.
static void hold_phase_until_seen(vault_t *v, double next) {
  // The hook runs before the new rate is stored, so the status block still has the phase that is
  // about to end. Setting the same value again ends no phase and needs no wait.
  double cur = TASKS_LOAD(v->status->vaulttotals.bps);
  if (cur == next) return;
  std::string want = phase_text(cur), got;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    got = test_read_file(PHASE_ACK);
    size_t sp = got.find(' ');
    // The acknowledgement reads `rate count`, for example `-1000 2`. A file that does not exist
    // yet has no space in it and counts as not seen.
    if (sp == std::string::npos || got.substr(0, sp) != want) continue;
    // The estimating phase, -1000, needs one thing more: the reader must also have caught at least
    // one scan path, or the last check of the test could fail by chance.
    if (cur != -1000.0 || std::atoi(got.c_str() + sp + 1) > 0) return;
  }
  // Not fatal, so after 120 s the copy goes on and the test ends with a message instead of
  // hanging.
  ADD_FAILURE() << "the reader never saw phase " << want << "; it last acknowledged '" << got << "'";
}

TEST_F(VaultTodo, PhasesSeenFromAnotherProcess) {
  for (int d = 0; d < 4; d++) {
    ASSERT_EQ(0, test_run("mkdir -p '" + src + "/ph/d" + std::to_string(d) + "'"));
    for (int f = 0; f < 10; f++) test_write_file(src + "/ph/d" + std::to_string(d) + "/f" + std::to_string(f), "x");
  }
  const char *app = nullptr;
  ASSERT_EQ(0, path_appdir(&app, mp));
  // The reader: every change of the rate, and the scan path while estimating
  // (the rate at byte 112, the scan path at byte 49276).
  std::string seen = dir + "/seen.txt", ready = dir + "/ready", script = dir + "/reader.py";
  PHASE_ACK = dir + "/ack";
  // The arguments are the shared file, the result, the ready mark, the stop mark and the
  // acknowledgement. The script notes a rate only when it changes. Result and acknowledgement are
  // written under a temporary name and then renamed, so the test does not read half a file. The
  // limit of 600 s ends the reader if the stop mark never comes.
  test_write_file(script,
                  "import mmap, os, struct, sys, time\n"
                  "f = open(sys.argv[1], 'rb')\n"
                  "m = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)\n"
                  "out, paths = [], set()\n"
                  "def ack():\n"
                  "    open(sys.argv[5] + '.tmp', 'w').write('%g %d' % (out[-1], len(paths)))\n"
                  "    os.rename(sys.argv[5] + '.tmp', sys.argv[5])\n"
                  "open(sys.argv[3], 'w').close()\n"
                  "end = time.time() + 600\n"
                  "while not os.path.exists(sys.argv[4]) and time.time() < end:\n"
                  "    r, = struct.unpack_from('<d', m, 112)\n"
                  "    changed = not out or out[-1] != r\n"
                  "    if changed:\n"
                  "        out.append(r)\n"
                  "    if r == -1000.0:\n"
                  "        p = m[49276:49276 + 1024].split(b'\\0')[0].decode()\n"
                  "        if p and p not in paths:\n"
                  "            paths.add(p)\n"
                  "            changed = True\n"
                  "    if changed:\n"
                  "        ack()\n"
                  "    time.sleep(0.0005)\n"
                  "open(sys.argv[2] + '.tmp', 'w').write(' '.join('%g' % x for x in out) + '\\n' + '\\n'.join(sorted(paths)))\n"
                  "os.rename(sys.argv[2] + '.tmp', sys.argv[2])\n");
  // Started in the background with its output discarded, so that test_run does not wait for the
  // reader to finish.
  ASSERT_EQ(0, test_run(std::string(ZELVO_PYTHON) + " '" + script + "' '" + app + "/progress.shmem' '" + seen + "' '" +
                        ready + "' '" + dir + "/stop' '" + PHASE_ACK + "' >/dev/null 2>&1 &"));
  ASSERT_TRUE(test_wait_for([&] { return access(ready.c_str(), F_OK) == 0; }, 120)) << "the reader did not start";
  // Set only once the reader is ready, since the hook waits for its acknowledgements. It is a
  // global and is taken out again right after the copy.
  VAULT_RATE_TEST_HOOK = hold_phase_until_seen;
  EXPECT_EQ(0, serve(src + "/ph"));
  VAULT_RATE_TEST_HOOK = nullptr;
  test_write_file(dir + "/stop", "");
  ASSERT_TRUE(test_wait_for([&] { return access(seen.c_str(), F_OK) == 0; }, 120)) << "the reader did not finish";
  std::string text = test_read_file(seen);
  // The first line of the result has the rates in the order seen, and the scan paths follow one to
  // a line.
  std::string rates = text.substr(0, text.find('\n'));
  size_t a = rates.find("-1000"), b = rates.find("-2000"), c = rates.find("-3000");
  ASSERT_NE(std::string::npos, a) << rates;
  ASSERT_NE(std::string::npos, b) << rates;
  ASSERT_NE(std::string::npos, c) << rates;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // c is the position of the minus sign of -3000, so the search starts one further on; any later
  // minus sign would mean that the copy went back to an earlier phase.
  EXPECT_EQ(std::string::npos, rates.find('-', c + 1)) << rates;  // then values of 0 and more
  EXPECT_NE(std::string::npos, text.find(src + "/ph")) << text;
}

// The local folder's name never travels in clear.
TEST_F(VaultTodo, LocalPathsTravelEncrypted) {
  std::string secret = src + "/SecretFolderName";
  twelve(secret);
  EXPECT_EQ(0, serve(secret));
  std::string out;
  // Asked without a command, so the log covers requests of all kinds since SetUp, the upload of
  // the report among them.
  SVC->admin("GET", "/_admin/log?since=" + std::to_string(since), "", &out);
  // An empty log would pass the next check without proving anything.
  EXPECT_FALSE(out.empty());
  EXPECT_EQ(std::string::npos, out.find("SecretFolderName"));
}

}  // namespace
