// The fetch of a clash loser's own subtree, against the emulator with pages
// made by faults: of every page it keeps only the live items whose rows the
// walk does not see, asks the pages of the loser's id from position 0 on,
// and stores no history position; a failed page fails the fetch.
#include <cjson/cJSON.h>
#include <curl/curl.h>

#include <string>
#include <vector>

#include "base/util.h"
#include "init.h"
#include "put/put.h"
#include "put/put_round.h"
#include "service_fixture.h"
#include "sqlrows.h"
#include "statedb.h"
#include "sync_clash.h"

namespace {

int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}

// One folder entry of a page (plain names need no envelope).
std::string entry(int64_t id, int64_t pid, const std::string &name, int64_t hist, int active, int64_t share) {
  return R"({"sync_id":)" + std::to_string(id) + R"(,"sync_pid":)" + std::to_string(pid) +
         R"(,"synctype":3,"blobtype":0,"active":)" + std::to_string(active) +
         R"(,"mtime":0,"blob_id":0,"event_device_id":1,"hist_id":)" + std::to_string(hist) +
         R"(,"size_bytes":0,"metaname":")" + name +
         R"(","servtime":1,"from_put":0,"shares":[{"sharetype":1,"share_id":)" + std::to_string(share) + "}]}";
}

std::string page(const std::string &entries, int64_t last, int more, int error = 0) {
  return R"({"success":1,"mode":"dump","error_code":)" + std::to_string(error) + R"(,"last_hist_id":)" +
         std::to_string(last) + R"(,"more":)" + std::to_string(more) + R"(,"entries":[)" + entries +
         R"(],"blobs":[],"share_keys":[],"errors":[],"diskusage":0,"disklimit":0})";
}

class SyncClashTest : public ServiceEngineTest<StateDbTest> {
 protected:
  static inline int ACCOUNTS = 0;
  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email;
  int64_t root = 0, share = 0, since = 0;

  SyncClashTest() : ServiceEngineTest("zelvo-clashtest") {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    email = "clash" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    root = num(acct.get(), "sync_id");
    share = num(acct.get(), "share_id");
    opts = *OPT;
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, mtx, mp));
    ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  }
  void TearDown() override {
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    ServiceEngineTest::TearDown();
  }

  std::string sql(const std::string &q) { return test_sql_rows(dbfile, q); }
  // "id|label|dirty|hist|shown" of the rows above 1000000, in id order.
  std::string rows() {
    return sql("SELECT r.id, l.label, r.dirty, r.histid, r.pathcrc IS NOT NULL FROM remotepaths r "
               "JOIN labels l USING (labelid) WHERE r.id > 1000000 ORDER BY r.id");
  }
  // The "dumpdir" request bodies since the mark.
  std::vector<json_ptr> asked() {
    std::string out;
    SVC->admin("GET", "/_admin/log?command=dumpdir&since=" + std::to_string(since), "", &out);
    json_ptr r = json_parse(out);
    std::vector<json_ptr> v;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(r.get(), "lines")) {
      cJSON *b = cJSON_GetObjectItem(e, "body");
      v.emplace_back(b ? cJSON_Duplicate(b, 1) : cJSON_CreateNull(), cJSON_Delete);
    }
    return v;
  }
};

// The walk sees V (a folder of the sync root); H was forgotten by the case
// check (no row) and C below it stays without a path; D is gone at the
// service. The pages of each row come in turn for the loser's id.
TEST_F(SyncClashTest, FetchKeepsOnlyWhatWasHiddenAndStoresNoPosition) {
  const int64_t V = 1000001, H = 1000002, C = 1000003, D = 1000004;
  const std::string v = entry(V, root, "visible", 900, 1, share), h = entry(H, root, "hidden", 901, 1, share),
                    c = entry(C, H, "below", 902, 1, share), d = entry(D, root, "deleted", 903, -1, share);
  struct {
    const char *name;
    std::vector<std::string> pages;  // the replies, in turn
    int result, found;
    const char *rows;     // rows() after the fetch
    size_t asks;          // pages asked
    std::vector<int64_t> from;  // the position each page was asked from
  } cases[] = {
      {"one page: only the hidden live items, dirty and on a path again",
       {page(v + "," + h + "," + c + "," + d, 903, 0)}, 0, 2,
       "1000001|visible|0|1|1\n1000002|hidden|1|901|1\n1000003|below|1|902|1\n", 1, {0}},
      {"pages in turn, each asked from the last one's position",
       {page(v, 900, 1), page(c, 902, 1), page(h, 950, 0)}, 0, 2,
       "1000001|visible|0|1|1\n1000002|hidden|1|901|1\n1000003|below|1|902|1\n", 3, {0, 900, 902}},
      {"nothing hidden on the pages: nothing stored", {page(v + "," + d, 903, 0)}, 0, 0,
       "1000001|visible|0|1|1\n1000003|below|0|1|0\n", 1, {0}},
      {"a page with an error code fails before anything of it is stored", {page(h + "," + c, 903, 0, 160)}, 1, 0,
       "1000001|visible|0|1|1\n1000003|below|0|1|0\n", 1, {0}},
      {"a failed later page fails, the earlier page's items stay",
       {page(h, 901, 1), R"(!{"success":0,"error_code":101})"}, 1, 1,
       "1000001|visible|0|1|1\n1000002|hidden|1|901|0\n1000003|below|0|1|0\n", 2, {0, 901}},
  };
  const std::string position = sql("SELECT pid, histid FROM lasthistids ORDER BY pid");
  ASSERT_NE("", position);
  for (const auto &t : cases) {
    SCOPED_TRACE(t.name);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    exec("DELETE FROM remotepaths WHERE id > 1000000");
    const std::string lv = std::to_string(util_to_labelid("visible")), lc = std::to_string(util_to_labelid("below"));
    exec("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + lv + ", 'visible'), (" + lc + ", 'below')");
    exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, pathcrc, histid, synctype) VALUES "
         "(" + std::to_string(V) + ", " + std::to_string(root) + ", 2, " + lv + ", 1, 11, 1, 3), "
         "(" + std::to_string(C) + ", " + std::to_string(H) + ", 2, " + lc + ", 1, NULL, 1, 3)");
    for (const std::string &p : t.pages) {
      if (p[0] == '!')
        fault(R"({"command":"dumpdir","action":"api_error","error_code":101})");
      else
        fault(R"({"command":"dumpdir","action":"body","json":)" + p + "}");
    }
    since = last_seq();
    int found = -1;
    EXPECT_EQ(t.result, sync_clash_fetch(put, H, &found, mp));
    EXPECT_EQ(t.found, found);
    EXPECT_EQ(t.rows, rows());
    const auto b = asked();
    ASSERT_EQ(t.asks, b.size());
    for (size_t k = 0; k < b.size(); k++) {
      EXPECT_EQ(H, num(b[k].get(), "get_pid")) << k;
      EXPECT_EQ(t.from[k], num(b[k].get(), "last_hist_id")) << k;
    }
    EXPECT_EQ(position, sql("SELECT pid, histid FROM lasthistids ORDER BY pid"));
  }
}

// Against the emulator's own pages: the subtree of the loser alone, its
// folder's other items untouched.
TEST_F(SyncClashTest, FetchAsksTheLosersOwnSubtree) {
  auto fixture = [&](const char *kind, int64_t parent, const std::string &name) {
    json_ptr r = admin("POST", std::string("/_admin/fixture/") + kind,
                       R"({"email":")" + email + R"(","parent":)" + std::to_string(parent) + R"(,"name":")" + name +
                           "\"}");
    return r ? num(r.get(), "sync_id") : 0;
  };
  const int64_t loser = fixture("mkdir", root, "Twin");
  const int64_t inside = fixture("mkdir", loser, "inside");
  const int64_t other = fixture("mkdir", root, "other");
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  exec("DELETE FROM remotepaths WHERE id IN (" + std::to_string(loser) + ", " + std::to_string(other) + ")");
  exec("UPDATE remotepaths SET pathcrc = NULL WHERE id = " + std::to_string(inside));
  since = last_seq();
  int found = -1;
  ASSERT_EQ(0, sync_clash_fetch(put, loser, &found, mp));
  EXPECT_EQ(2, found);
  EXPECT_EQ("1\n", sql("SELECT count(*) FROM remotepaths WHERE id = " + std::to_string(loser)));
  EXPECT_EQ("1\n", sql("SELECT pathcrc IS NOT NULL FROM remotepaths WHERE id = " + std::to_string(inside)));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM remotepaths WHERE id = " + std::to_string(other)));
  const auto b = asked();
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ(loser, num(b[0].get(), "get_pid"));
}

}  // namespace
