// Share re-encryption answers, left shares and public links against the
// service emulator: the emulator makes the work (generated shares, offered
// items) where it can, scripted pages and reply faults make the malformed
// cases, and the emulator's independent crypto helper opens what the client
// sent.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "put/put.h"
#include "put/put_publink.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "put/put_share.h"
#include "sqlrows.h"
#include "state/state_share.h"
#include "statedb.h"
#include "service_fixture.h"

namespace {

json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

// A missing member, a null object and a value of another type all give "", so a malformed reply
// ends in a failed comparison and not in a crash.
std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
// The -999 stands for "no number there", which keeps an absent member apart from a real 0 or -1.
// Values pass through a double, so they are exact up to 2 to the 53rd.
int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}
// Members are printed in the order in which they were added and without spaces. A comparison with
// this text therefore pins the order of the members too. The printed buffer belongs to cJSON and
// is freed after the copy.
std::string compact(const cJSON *o) {
  char *t = cJSON_PrintUnformatted(o);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}
// Inside single quotes the shell takes every character literally except the quote itself, so a
// quote closes the text, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
std::string quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A Python expression over the emulator's crypto helper (module z) and the
// arguments a[0], a[1], ...: its printed value, "ERR" when it raised.
std::string zpy(const std::string &expr, const std::vector<std::string> &args = {}) {
  // The expression is pasted into the Python source, while the arguments travel through sys.argv.
  // Keys, names and envelopes therefore need shell quoting but no Python escaping.
  std::string cmd = std::string(ZELVO_PYTHON) + " -c " +
                    quote("import sys; sys.path.insert(0, '" + std::string(ZELVO_SOURCE_DIR) +
                          "/tools/service'); import zcrypto as z; a = sys.argv[1:]; print(" + expr + ")");
  for (const std::string &a : args) cmd += " " + quote(a);
  std::string out;
  if (test_run(cmd + " 2>/dev/null", &out) != 0) return "ERR";
  // Just the one newline that print adds is cut off, so a plaintext that ends in a newline of its
  // own keeps it.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Each test drives the client with sync() and dirty(), reads what it sent with bodies(), and opens
// the envelopes with zpy(). The member since is a mark in the emulator's request log: a test moves
// it forward with last_seq() to leave earlier requests out of its counts.
class ShareTest : public ServiceEngineTest<StateDbTest> {
 protected:
  // Counts over the tests of the whole process, LinkTest included, so that no two of them share an
  // address (share1, share2 and so on) and none meets the items or the queued work of another.
  static inline int ACCOUNTS = 0;

  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email, meta, rootkey, pub, priv;
  int64_t rootid = 0, rootshare = 0, since = 0;

  ShareTest() : ServiceEngineTest("zelvo-sharetest", false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    // Tests change these knobs, for example dirty_reoffer_s to 1 or keys_batch_max to 2, and do
    // not set them back. Setting them here keeps the result of a test independent of the order in
    // which the tests run.
    knobs(R"({"dirty_reoffer_s":30,"dirty_batch_max":100,"keys_batch_max":200,"keys_ids_as_strings":false})");
    email = "share" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    rootid = num(acct.get(), "sync_id");
    rootshare = num(acct.get(), "share_id");
    meta = str(acct.get(), "meta_key");
    rootkey = str(acct.get(), "share_key");
    pub = str(acct.get(), "pub_key");
    priv = str(acct.get(), "priv_key");
    // A copy, so that the account's keys and the changes below stay with this test and do not
    // reach the options shared through OPT.
    opts = *OPT;
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    snprintf(opts.shareconflictext, sizeof opts.shareconflictext, "SHARE-CONFLICT");
    memset(opts.excludepatterns, 0, sizeof opts.excludepatterns);
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, mtx, mp));
    // Taken last, so that requests made while setting up are not counted as the test's own.
    since = last_seq();
  }

  void TearDown() override {
    // SetUp can stop at a failed assertion before the database or the curl handle exists, hence
    // the two checks.
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    ServiceEngineTest::TearDown();
  }

  // The name and the content go into the JSON as they are, so they must hold no quote or
  // backslash, and the content must be base64 already. The body stays open until the closing brace
  // is added in the call. No reply gives 0.
  int64_t fixture(const char *kind, int64_t parent, const std::string &name, const std::string &content = "") {
    std::string body =
        R"({"email":")" + email + R"(","parent":)" + std::to_string(parent) + R"(,"name":")" + name + "\"";
    if (!content.empty()) body += ",\"content_b64\":\"" + content + "\"";
    json_ptr r = admin("POST", std::string("/_admin/fixture/") + kind, body + "}");
    return r ? num(r.get(), "sync_id") : 0;
  }

  // The request bodies of a command since the mark, in order.
  std::vector<json_ptr> bodies(const char *command) {
    std::string out;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since) + "&command=" + command, "", &out);
    json_ptr r = parse(out);
    std::vector<json_ptr> v;
    cJSON *e = nullptr;
    cJSON *lines = r ? cJSON_GetObjectItem(r.get(), "lines") : nullptr;
    // A null list makes this loop run zero times, so a log that could not be read gives an empty
    // vector. The callers check its size before they index it.
    cJSON_ArrayForEach(e, lines) {
      cJSON *b = cJSON_GetObjectItem(e, "body");
      // The entries belong to r, which is freed on return, so each body is copied. A request
      // without a body becomes a JSON null, which keeps the index equal to the request's place in
      // the log.
      v.emplace_back(b ? cJSON_Duplicate(b, 1) : cJSON_CreateNull(), cJSON_Delete);
    }
    return v;
  }
  // The answers of the last dirty request that carried any.
  json_ptr last_answers() {
    json_ptr r = admin("GET", "/_admin/dirty/answers?email=" + email);
    cJSON *all = cJSON_GetObjectItem(r.get(), "answers");
    int n = cJSON_GetArraySize(all);
    return json_ptr(n ? cJSON_Duplicate(cJSON_GetArrayItem(all, n - 1), 1) : cJSON_CreateNull(), cJSON_Delete);
  }

  std::string sql(const std::string &q) { return test_sql_rows(dbfile, q); }
  int sync() { return put_process_changes(put, nullptr, nullptr, nullptr, nullptr, nullptr, mp); }
  int dirty() { return put_process_dirty(put, nullptr, nullptr, nullptr, nullptr, mp); }

  // A folder "team" with a sub-folder's worth of names: two files; the
  // generated share of it answered. Its ids, the share and its key.
  struct shared_t {
    std::vector<int64_t> ids;
    int64_t share;
    std::string key;
  };
  shared_t make_shared_folder() {
    shared_t out;
    out.ids.push_back(fixture("mkdir", rootid, "team"));
    out.ids.push_back(fixture("file", out.ids[0], "a.txt", "YWxwaGE="));
    out.ids.push_back(fixture("file", out.ids[0], "b.txt", "YmV0YQ=="));
    // The client must hold the rows and keys of these items before the share is made; the work
    // that the emulator generates afterwards asks it to seal exactly these again.
    EXPECT_EQ(0, sync());
    json_ptr r = admin("POST", "/_admin/share", R"({"email":")" + email + R"(","sync_id":)" +
                                                    std::to_string(out.ids[0]) + "}");
    out.share = num(r.get(), "share_id");
    out.key = str(r.get(), "share_key");
    return out;
  }

  // The account's public key envelope of a key, made by the helper.
  std::string seal_pk(const std::string &key) { return zpy("z.rsa_encrypt(a[0], a[1])", {pub, key}); }
  std::string share_key_json(int64_t share, const std::string &key) {
    return R"({"enc_share_key":")" + seal_pk(key) + R"(","share_id":)" + std::to_string(share) +
           R"(,"share_sequence":1})";
  }
  void script(const std::string &page) {
    // The page argument may hold several pages separated by commas; they become the elements of
    // the array, as the case "a page without work" does with two.
    admin("POST", "/_admin/dirty", R"({"email":")" + email + R"(","pages":[)" + page + "]}");
  }
};

// ---- generated work ----

TEST_F(ShareTest, GeneratedShareEndToEnd) {
  shared_t sh = make_shared_folder();
  since = last_seq();
  ASSERT_EQ(0, dirty());
  // Five answers: a name for the folder and for each of the two files, and a data key for each
  // file. The folder has no content and so no data key, which gives the 3 and 2 counted below.
  EXPECT_EQ(5, PUT_LAST_ROUND.dirtyout);
  auto b = bodies("dirty");
  ASSERT_EQ(2u, b.size());  // the request that got the work, the one that answered it
  cJSON *answers = cJSON_GetObjectItem(b[1].get(), "dirtyout");
  ASSERT_EQ(5, cJSON_GetArraySize(answers));
  int names = 0, datakeys = 0;
  cJSON *a = nullptr;
  cJSON_ArrayForEach(a, answers) {
    EXPECT_EQ(sh.share, num(a, "share_id"));
    if (str(a, "action") == "encnameshare") {
      names++;
      // the name under the share key is the one under the meta key
      std::string plain = zpy("z.name_open(a[0], a[1])", {sh.key, str(a, "enc_share_name")});
      EXPECT_TRUE(plain == "team" || plain == "a.txt" || plain == "b.txt") << plain;
    } else {
      datakeys++;
      // The lambda joins the member names in the order sent, so the check fails when a member is
      // added, dropped or moved.
      EXPECT_EQ("action,share_id,share_sequence,sync_id,keys", [&] {
        std::string k;
        for (cJSON *c = a->child; c; c = c->next) k += std::string(k.empty() ? "" : ",") + c->string;
        return k;
      }());
    }
  }
  EXPECT_EQ(3, names);
  EXPECT_EQ(2, datakeys);
  json_ptr last = last_answers();
  cJSON *v = nullptr;
  // The emulator tried the answers with the share's key on its own side and reports a verdict for
  // each, so this check does not depend on the client's idea of the key.
  cJSON_ArrayForEach(v, cJSON_GetObjectItem(cJSON_GetObjectItem(last.get(), "verdict"), "dirtyout")) {
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(v, "decrypts_under_share_key"))) << compact(last.get());
  }

  // the share root comes back as another device's change, with its key
  ASSERT_EQ(0, sync());
  const std::string id = std::to_string(sh.ids[0]);
  EXPECT_EQ("147|1\n", sql("SELECT synctype, dirty FROM remotepaths WHERE id = " + id));
  // The folder is now listed in two shares, the root's and its own. The rows are sorted by share
  // id and the root's is expected first, so the check relies on the later share having the larger
  // id.
  EXPECT_EQ(std::to_string(rootshare) + "|1\n" + std::to_string(sh.share) + "|33\n",
            sql("SELECT shareid, sharetype FROM shares WHERE id = " + id + " ORDER BY shareid"));
  EXPECT_EQ("1\n", sql("SELECT COUNT(*) FROM sharekeys WHERE shareid = " + std::to_string(sh.share)));
  // the files still resolve: their blob rows are decrypted, their keys stored
  EXPECT_EQ("2|0\n", sql("SELECT COUNT(*), SUM(b.pending) FROM remotepaths r JOIN blobs b ON b.blobid = r.blobid "
                         "JOIN sharekeys k ON k.shareid = b.shareid AND k.shareseq = b.shareseq WHERE r.pid = " + id));
}

TEST_F(ShareTest, OfferedItemIsAnsweredUnderItsConflictName) {
  shared_t sh = make_shared_folder();
  // This round answers the work that making the share generated. Were it left out, that work would
  // be mixed with the offered item in the round checked below.
  ASSERT_EQ(0, dirty());
  json_ptr off = admin("POST", "/_admin/share/offer",
                       R"({"email":")" + email + R"(","share_id":)" + std::to_string(sh.share) + R"(,"parent":)" +
                           std::to_string(sh.ids[0]) + R"(,"name":"plan.txt","conflict_num":2,"content_b64":"cGxhbg=="})");
  const int64_t item = num(off.get(), "sync_id");
  since = last_seq();
  ASSERT_EQ(0, dirty());
  EXPECT_EQ(1, PUT_LAST_ROUND.dirtyin);
  auto b = bodies("dirty");
  // The first request fetches the work and the second carries the answers, so b[1] is the one to
  // look at. An assertion and not an expectation, because the index would otherwise run past the
  // end.
  ASSERT_LE(2u, b.size());
  cJSON *din = cJSON_GetObjectItem(b[1].get(), "dirtyin");
  EXPECT_EQ(sh.share, num(din, "share_id"));
  EXPECT_EQ(num(off.get(), "batch_hist_id"), num(din, "batch_hist_id"));
  cJSON *el = cJSON_GetArrayItem(cJSON_GetObjectItem(din, "list"), 0);
  EXPECT_EQ("id,pid,enc_name,share_conflict_num", [&] {
    std::string k;
    for (cJSON *c = el ? el->child : nullptr; c; c = c->next) k += std::string(k.empty() ? "" : ",") + c->string;
    return k;
  }());
  EXPECT_EQ(item, num(el, "id"));
  EXPECT_EQ(2, num(el, "share_conflict_num"));
  // The conflict text of SetUp and the number 2 go in front of the extension: plan.txt becomes
  // plan-SHARE-CONFLICT-2.txt. The name is sealed with the account's meta key here, although it
  // was offered under the share's key.
  EXPECT_EQ("plan-SHARE-CONFLICT-2.txt", zpy("z.name_open(a[0], a[1])", {meta, str(el, "enc_name")}));
  ASSERT_EQ(0, sync());
  EXPECT_EQ("plan-SHARE-CONFLICT-2.txt|1\n",
            sql("SELECT l.label, r.dirty FROM remotepaths r JOIN labels l USING (labelid) WHERE r.id = " +
                std::to_string(item)));
}

// ---- scripted pages ----

TEST_F(ShareTest, ScriptedPages) {
  // keys of two shares of the test's own: 901 the old one, 902 the new one
  const std::string k1 = zpy("z.rand_key(64)"), k2 = zpy("z.rand_key(64)");
  const std::string datakey = zpy("z.rand_key(32)");
  // The data key starts out sealed under the old share's key k1. The work of the capitals case
  // asks for the same key under share 902, so the client has to open it with k1 and seal it with
  // k2.
  const std::string sealed = zpy("z.seal2(a[0], z.key_bytes(a[1]))", {k1, datakey});
  const std::string keys = share_key_json(901, k1) + "," + share_key_json(902, k2);
  auto name_under = [&](const std::string &key, const std::string &plain) {
    return zpy("z.name_seal(a[0], a[1])", {key, plain});
  };
  // A batch with share id 0 and no items stands for "no incoming work"; the first case shows that
  // it is still answered, with the same ids and an empty list.
  const std::string idle = R"({"share_id":0,"batch_hist_id":0,"items":[]})";
  struct {
    const char *what;
    std::string page;
    int rc;
    std::string dirtyin, dirtyout;  // the answers sent; "" when not checked
    const char *logged;
  } cases[] = {
      // twice, so that the first page says there is more and its answers travel
      {"a page without work",
       R"({"share_keys":[],"dirtyin":)" + idle + R"(,"dirtyout":[]},{"share_keys":[],"dirtyin":)" + idle +
           R"(,"dirtyout":[]})",
       0,
       R"({"share_id":0,"batch_hist_id":0,"list":[]})", "[]", nullptr},
      {"an action in capitals",
       R"({"share_keys":[)" + keys + R"(],"dirtyin":)" + idle +
           R"(,"dirtyout":[{"action":"ENCDATAKEY","share_id":902,"share_sequence":1,"sync_id":5,"blob_id":77,"keys":[{"old_share_id":901,"old_share_sequence":1,"data_key":")" +
           sealed + R"(","blob_id":77}]}]})",
       0, "", "", nullptr},
      {"encdatakey without keys",
       R"({"share_keys":[],"dirtyin":)" + idle +
           R"(,"dirtyout":[{"action":"encdatakey","share_id":902,"share_sequence":1,"sync_id":5,"blob_id":77}]})",
       0, "", R"([{"action":"encdatakey","share_id":902,"share_sequence":1,"sync_id":5,"keys":[]}])", nullptr},
      {"an unknown action",
       R"({"share_keys":[],"dirtyin":)" + idle +
           R"(,"dirtyout":[{"action":"frob","share_id":902,"share_sequence":1,"sync_id":5}]})",
       0, "", R"([{"action":"frob","share_id":902,"share_sequence":1,"sync_id":5}])", "unknown action 'frob'"},
      {"a conflict name of 31 bytes",
       R"({"share_keys":[)" + keys + R"(],"dirtyin":)" + idle +
           R"(,"dirtyout":[{"action":"encnameshare","share_id":902,"share_sequence":1,"sync_id":5,"share_conflict_num":1,"share_conflict_name":"1234567890123456789012345678901","enc_share_name":")" +
           name_under(meta, "x.txt") + R"("}]})",
       1, "", "", "bad conflict name"},
      {"an illegal name in a batch",
       R"({"share_keys":[)" + keys + R"(],"dirtyin":{"share_id":902,"batch_hist_id":44,"items":[{"id":6,"pid":5,"enc_share_name":")" +
           name_under(k2, "../x") + R"(","share_id":902,"share_sequence":1},{"id":8,"pid":5,"enc_share_name":")" +
           zpy("z.name_seal(a[0], 'bad\\x00name')", {k2}) + R"(","share_id":902,"share_sequence":1},{"id":7,"pid":5,"enc_share_name":")" +
           name_under(k2, "fine.txt") + R"(","share_id":902,"share_sequence":1}]},"dirtyout":[]})",
       0, "", "[]", "id 6 has illegal name `../x` (skipping it)"},
  };
  // Each turn scripts its pages first and then takes both marks, the one in the request log and
  // the one in the client's log, so that neither the script call nor an earlier case counts.
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    script(c.page);
    since = last_seq();
    LogMark mark;
    EXPECT_EQ(c.rc, dirty());
    if (c.logged) {
      EXPECT_TRUE(mark.has(c.logged)) << mark.since();
    }
    auto b = bodies("dirty");
    if (c.rc != 0) {
      EXPECT_EQ(1u, b.size());  // nothing partial was sent
      continue;
    }
    ASSERT_LE(2u, b.size());
    if (!c.dirtyin.empty()) {
      EXPECT_EQ(c.dirtyin, compact(cJSON_GetObjectItem(b[1].get(), "dirtyin")));
    }
    if (!c.dirtyout.empty()) {
      EXPECT_EQ(c.dirtyout, compact(cJSON_GetObjectItem(b[1].get(), "dirtyout")));
    }
    // The action is matched without regard to case but is sent back as it was spelled. The data
    // key found in the answer must open under k2 to the same bytes that were sealed under k1.
    if (std::string(c.what) == "an action in capitals") {
      cJSON *o = cJSON_GetArrayItem(cJSON_GetObjectItem(b[1].get(), "dirtyout"), 0);
      EXPECT_EQ("ENCDATAKEY", str(o, "action"));
      cJSON *k = cJSON_GetArrayItem(cJSON_GetObjectItem(o, "keys"), 0);
      EXPECT_EQ(77, num(k, "blob_id"));
      EXPECT_EQ(zpy("z.key_bytes(a[0]).hex()", {datakey}),
                zpy("z.open2(a[0], a[1]).hex()", {k2, str(k, "enc_data_key")}));
    }
    // Two bad names do not cost the batch: of the ids 6, 8 and 7 the answer lists 7 alone, its
    // name now sealed with the meta key. The name of id 8 is logged as far as its NUL.
    if (std::string(c.what) == "an illegal name in a batch") {
      cJSON *list = cJSON_GetObjectItem(cJSON_GetObjectItem(b[1].get(), "dirtyin"), "list");
      EXPECT_TRUE(mark.has("id 8 has illegal name `bad` (skipping it)")) << mark.since();  // it held a NUL
      ASSERT_EQ(1, cJSON_GetArraySize(list));
      EXPECT_EQ(7, num(cJSON_GetArrayItem(list, 0), "id"));
      EXPECT_EQ("fine.txt", zpy("z.name_open(a[0], a[1])", {meta, str(cJSON_GetArrayItem(list, 0), "enc_name")}));
    }
  }
}

TEST_F(ShareTest, MissingShareKeyFailsTheAnswerUntilTheWorkIsOfferedAgain) {
  const std::string k = zpy("z.rand_key(64)");
  // The emulator offers unanswered work again after this many seconds. One second keeps the wait
  // below short and still leaves time for the round in between, which must find nothing to answer.
  knobs(R"({"dirty_reoffer_s":1})");
  script(R"({"share_keys":[],"dirtyin":{"share_id":0,"batch_hist_id":0,"items":[]},"dirtyout":[{"action":"encnameshare","share_id":903,"share_sequence":1,"sync_id":5,"enc_share_name":")" +
         zpy("z.name_seal(a[0], a[1])", {meta, "n.txt"}) + R"("}]})");
  LogMark mark;
  // Share 903 has no stored key, so the name cannot be sealed for it. The whole round fails
  // instead of sending an answer with a gap.
  EXPECT_EQ(1, dirty());
  EXPECT_TRUE(mark.has("getsharekey failed for 903,1")) << mark.since();
  EXPECT_EQ(0, dirty());  // not offered again yet: nothing to answer
  // the key arrives (as a later page would bring it); the work comes back
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  auto *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(r, shareid, 903);
  SI_SET(r, shareseq, 1);
  // The row keeps a pointer, while the std::string made by seal_pk ends with this statement; hence
  // the copy in the pool.
  SI_SET(r, sharekey, apr_pstrdup(mp, seal_pk(k).c_str()));
  APR_ARRAY_PUSH(rows, state_info_t *) = r;
  ASSERT_EQ(0, state_replace_sharekey(s, rows, mp));
  // A little over the one second set in dirty_reoffer_s, so that the work is due again when the
  // next round asks.
  usleep(1100 * 1000);
  since = last_seq();
  ASSERT_EQ(0, dirty());
  auto b = bodies("dirty");
  ASSERT_LE(2u, b.size());
  cJSON *o = cJSON_GetArrayItem(cJSON_GetObjectItem(b[1].get(), "dirtyout"), 0);
  EXPECT_EQ("n.txt", zpy("z.name_open(a[0], a[1])", {k, str(o, "enc_share_name")}));
}

// ---- left shares ----

TEST_F(ShareTest, LeavingAShareRootAndAFolderThatIsNone) {
  shared_t sh = make_shared_folder();
  // The share's work is answered first and the sync then brings the folder back as a share root.
  // The leave item built below needs that share row.
  ASSERT_EQ(0, dirty());
  ASSERT_EQ(0, sync());
  int64_t plain = fixture("mkdir", rootid, "plain");
  ASSERT_EQ(0, sync());
  // the client believes "plain" a share root; the service knows better
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  auto *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(r, id, plain);
  SI_SET(r, shareid, sh.share);
  // The same share type that the sync stores for a real share root, as GeneratedShareEndToEnd
  // checks. With this row the client builds a leave item for "plain" without objecting.
  SI_SET(r, sharetype, 33);
  APR_ARRAY_PUSH(rows, state_info_t *) = r;
  ASSERT_EQ(0, state_replace_share(s, rows, mp));
  // The folder that is no share root goes first. Its refusal must leave the real share untouched,
  // because the second turn still has to leave that one.
  for (int64_t id : {plain, sh.ids[0]}) {
    SCOPED_TRACE(id);
    state_info_t ri;
    memset(&ri, 0, sizeof ri);
    ASSERT_EQ(0, state_fetch_remote_info_by_id(s, id, &ri, mp));
    json_ptr arr(cJSON_CreateArray(), cJSON_Delete);
    ASSERT_EQ(0, put_prepend_leaveshare_json(put, arr.get(), &ri, mp));
    apr_array_header_t *errors = apr_array_make(mp, 2, sizeof(put_error_t));
    int rejected = 0;
    ASSERT_EQ(0, put_process_changes(put, arr.get(), &rejected, errors, nullptr, nullptr, mp));
    EXPECT_EQ(0, rejected);
    // A refused item does not fail the round trip: the call returns 0, the reason comes back as
    // error 156 and the folder stays active. For the real share root no error may come back.
    if (id == plain) {
      ASSERT_EQ(1, errors->nelts);
      EXPECT_EQ(156, APR_ARRAY_IDX(errors, 0, put_error_t).code);
      EXPECT_EQ("1\n", sql("SELECT active FROM remotepaths WHERE id = " + std::to_string(plain)));
    } else {
      EXPECT_EQ(0, errors->nelts);
    }
  }
  // Leaving the share takes the folder and the two files in it away, so the rows of all three ids
  // must be inactive.
  for (int64_t id : sh.ids)
    EXPECT_EQ("-1\n", sql("SELECT active FROM remotepaths WHERE id = " + std::to_string(id))) << id;
}

// ---- public links ----

class LinkTest : public ShareTest {
 protected:
  // A folder with n files, synced; its remote row.
  state_info_t *linked_folder(int n) {
    int64_t f = fixture("mkdir", rootid, "pub");
    for (int k = 0; k < n; k++) fixture("file", f, "f" + std::to_string(k) + ".txt", "eA==");
    EXPECT_EQ(0, sync());
    auto *ri = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    EXPECT_EQ(0, state_fetch_remote_info_by_id(s, f, ri, mp));
    return ri;
  }
  // Counts the requests that ask which items still need a key for the link, one per round, since
  // the mark.
  int keys_rounds() { return static_cast<int>(bodies("keysneedencbyshare").size()); }
  json_ptr links() { return admin("GET", "/_admin/links?email=" + email); }
};

TEST_F(LinkTest, RoundsInBatchesWithIdsAsTexts) {
  state_info_t *ri = linked_folder(4);  // five items
  knobs(R"({"keys_batch_max":2,"keys_ids_as_strings":true})");
  ASSERT_EQ(0, put_send_publink_full(put, ri, 0, nullptr, nullptr, mp));
  // With five items and two per batch the rounds bring 2, 2, 1 and then an empty list that ends
  // the loop. That makes four questions but just three keyssetenc requests, the last of them with
  // one item.
  EXPECT_EQ(4, keys_rounds());
  auto sets = bodies("keyssetenc");
  ASSERT_EQ(3u, sets.size());
  EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(sets[0].get(), "items")));
  EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(sets[2].get(), "items")));
  json_ptr l = links();
  cJSON *link = cJSON_GetArrayItem(cJSON_GetObjectItem(l.get(), "links"), 0);
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(link, "done"))) << compact(l.get());
  cJSON *it = nullptr;
  // The emulator opened the names and the data keys with the link's key, so these flags also show
  // that the ids sent as texts were matched to the right items.
  cJSON_ArrayForEach(it, cJSON_GetObjectItem(link, "items")) {
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(it, "name_opens"))) << compact(it);
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(it, "data_keys_open"))) << compact(it);
  }
  EXPECT_EQ("0\n", sql("SELECT linkfeatures FROM publinks WHERE id = " + std::to_string(SI_GET(ri, id))));
}

TEST_F(LinkTest, Refusals) {
  state_info_t *ri = linked_folder(1);
  // A second account, whose root folder serves as an item that the first one has no right to link.
  json_ptr other = admin("POST", "/_admin/fixture/account", R"({"email":"other-)" + email + R"("})");
  struct {
    const char *what;
    std::string rule;       // a fault rule, "" for none
    int64_t id;             // the item linked
    int rc;
    const char *logged;
    bool stored;            // a publinks row afterwards
  } cases[] = {
      {"another account's item", "", num(other.get(), "sync_id"), 1, nullptr, false},
      {"no sharekeys",
       R"({"command":"keysneedencbyshare","action":"body","json":{"success":1,"items":[]}})", SI_GET(ri, id), 1,
       "keysneedencbyshare reply without sharekeys", true},
      {"another key for the new key id",
       R"({"command":"keysneedencbyshare","action":"body","count":1,"json":{"success":1,"items":[{"share_id":1,"sync_id":)" +
           std::to_string(SI_GET(ri, id)) + R"(,"new_key_id":"kX","metaname":"1:x","data_keys":[]}],"sharekeys":{"kX":")" +
           seal_pk(zpy("z.rand_key(64)")) + R"("}}})",
       SI_GET(ri, id), 0, "id 'kX' has an unexpected share key (skipping it)", true},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    if (!c.rule.empty()) fault(c.rule);
    // The check below counts the rows of the whole table, so a link stored by the case before has
    // to go first.
    sql("DELETE FROM publinks");
    since = last_seq();
    state_info_t item;
    memset(&item, 0, sizeof item);
    SI_SET(&item, id, c.id);
    LogMark mark;
    EXPECT_EQ(c.rc, put_send_publink_full(put, &item, 1, nullptr, nullptr, mp));
    if (c.logged) {
      EXPECT_TRUE(mark.has(c.logged)) << mark.since();
    }
    // The link's row is written once the service has accepted the link, before the rounds of keys.
    // A failure in the rounds therefore leaves the row, while a refused linknew leaves none.
    EXPECT_EQ(c.stored ? "1\n" : "0\n", sql("SELECT COUNT(*) FROM publinks"));
    if (!c.stored) {
      EXPECT_EQ(0, keys_rounds());
      EXPECT_EQ(2u, bodies("linknew").size());  // tried on both API hosts, one failure
    }
  }
}

// Faults that need the link's own key: phase 1 first, then rounds against
// replies that name the link's key id and carry its key envelope.
TEST_F(LinkTest, RoundsAgainstFaultedReplies) {
  state_info_t *ri = linked_folder(1);
  put_publink_key_t key;
  int64_t share = 0;
  // The link is made without its rounds, because the faulted replies must name its share id, its
  // key id and its key envelope, and these are known only now.
  ASSERT_EQ(0, put_send_publink_init_key(put, &share, ri, 1, &key, nullptr, nullptr, mp));
  auto nb = bodies("linknew");
  ASSERT_EQ(1u, nb.size());
  const std::string keyid = "k" + std::to_string(share) + ".1";
  // The object is left open on purpose: the first case adds a data_keys member and closes it, the
  // second closes it at once.
  const std::string item = R"({"share_id":)" + std::to_string(share) + R"(,"sync_id":)" +
                           std::to_string(SI_GET(ri, id)) + R"(,"new_key_id":")" + keyid + R"(","metaname":")" +
                           zpy("z.name_seal(a[0], a[1])", {meta, "pub"}) + "\"";
  // The envelope is the one the client itself sent with linknew, so it opens to the link's own key
  // and the client does not skip the key id as unexpected.
  const std::string dict = R"("sharekeys":{")" + keyid + R"(":")" + str(nb[0].get(), "enc_share_key") + "\"}";
  struct {
    const char *what;
    std::string rule;
    const char *logged;
    size_t sets;  // keyssetenc requests
  } cases[] = {
      {"a data key whose share key is missing",
       R"({"command":"keysneedencbyshare","action":"body","count":1,"json":{"success":1,"items":[)" + item +
           R"(,"data_keys":[{"enc_data_key":"2:AAAA","sharekey_id":"kNone","blob_id":5}]}],)" + dict + "}}",
       "id 'kNone' not found in sharekeydict", 2},
      {"a list that never ends",
       R"({"command":"keysneedencbyshare","action":"body","count":-1,"json":{"success":1,"items":[)" + item +
           R"(}],)" + dict + "}}",
       "abandoned step process after 101 calls (not fatal)", 101},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    fault(c.rule);
    since = last_seq();
    LogMark mark;
    EXPECT_EQ(0, put_send_publink_rounds(put, share, &key, nullptr, nullptr, mp));
    EXPECT_TRUE(mark.has(c.logged)) << mark.since();
    auto sets = bodies("keyssetenc");
    // In the first case the fault answers once, so one round runs on its reply and one on the
    // emulator's own. In the second it answers each time, and the client gives up after 101 calls
    // without failing.
    ASSERT_EQ(c.sets, sets.size());
    cJSON *first = cJSON_GetArrayItem(cJSON_GetObjectItem(sets[0].get(), "items"), 0);
    // An item whose data key cannot be opened, or that has none, is still answered with its name
    // and an empty list of data keys.
    EXPECT_EQ("[]", compact(cJSON_GetObjectItem(first, "data_keys")));
    EXPECT_EQ("pub", zpy("z.name_open(a[0], a[1])", {key.text, str(first, "enc_share_name")}));
  }
  // The key text was still needed by the last name check, so it is wiped after the loop.
  put_publink_key_wipe(&key);
}

}  // namespace
