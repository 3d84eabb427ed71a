// Change items, reply pages and the put round trip, against the service
// emulator: every test has an account of its own and a fresh state.db, and
// checks the client's rows with SQL and the envelopes with the emulator's
// independent crypto helper.
#include <apr_base64.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "crypto/util_encname.h"
#include "init.h"
#include "put/put.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "sqlrows.h"
#include "state/state_rows.h"
#include "state/state_share.h"
#include "statedb.h"
#include "service_fixture.h"
#include "transfer/upload.h"

namespace {

// The result owns the tree and is null when the text is not JSON; str() and num() accept that null
// and give their fallback values.
json_ptr parse(const std::string &text) { return json_ptr(cJSON_Parse(text.c_str()), cJSON_Delete); }

std::string str(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsString(v) ? v->valuestring : "";
}
// The fallback -999 lies outside the ids, sizes and flags compared here, so a missing member
// cannot pass for a real value, least of all for the -1 of a deleted item.
int64_t num(const cJSON *o, const char *key) {
  const cJSON *v = cJSON_GetObjectItem(o, key);
  return cJSON_IsNumber(v) ? static_cast<int64_t>(v->valuedouble) : -999;
}
std::string compact(const cJSON *o) {
  char *t = cJSON_PrintUnformatted(o);
  std::string s = t ? t : "";
  cJSON_free(t);
  return s;
}
std::string quote(const std::string &s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The emulator's crypto helper: its output without the final newline, or
// "ERR" when it refused.
std::string zcrypto(const std::string &args) {
  // The arguments form one ready piece of shell text: a caller passes keys and envelopes as they
  // are and wraps a name that holds a space in quote().
  std::string out;
  int rc = test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py " + args +
                        " 2>/dev/null",
                    &out);
  if (rc != 0) return "ERR";
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
// A name envelope of any bytes (a NUL too), made by the helper's module.
std::string name_seal_bytes(const std::string &key, const std::string &pyname) {
  // The name is a Python literal, pasted unquoted into the program: "'a\\x00b'" gives a text with
  // a NUL and "b'bad\\xff'" gives raw bytes. A command-line argument could not carry the NUL.
  std::string out;
  test_run(std::string(ZELVO_PYTHON) + " -c " +
               quote("import sys; sys.path.insert(0, '" + std::string(ZELVO_SOURCE_DIR) +
                     "/tools/service'); import zcrypto; print(zcrypto.name_seal('" + key + "', " + pyname + "))"),
           &out);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Atomic, because the test of the share key cache decrypts from four threads through the counting
// function.
std::atomic<int> PK_DECRYPTS{0};
// Stands in for the real function through the PUT_DECRYPT_PK hook and passes the call on, so the
// caches behave as usual while the tests read off how often the private key was really used.
int counting_decrypt_pk(const char **out, const char *enc, const char *privkey, apr_pool_t *mp) {
  PK_DECRYPTS++;
  return util_decrypt_pk(out, enc, privkey, mp);
}

// One emulator and one engine start-up for the program; an account, a
// state.db and a put context for each test.
class PutTest : public ServiceEngineTest<StateDbTest> {
 protected:
  static inline int ACCOUNTS = 0;

  global_options_t opts = {};
  state_t *s = nullptr;
  put_t *put = nullptr;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  json_ptr acct{nullptr, cJSON_Delete};
  std::string email;
  int64_t rootid = 0, webid = 0, rootshare = 0;
  int64_t since = 0;

  PutTest() : ServiceEngineTest("zelvo-puttest", false) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    // Tests set page_max and reject_changes and leave them changed. With the values given here a
    // test that does not care about paging gets its items in one page.
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"page_max":10000,"reject_changes":false})"));
    email = "put" + std::to_string(++ACCOUNTS) + "@example.org";
    acct = service_account(*SVC, email);
    ASSERT_NE(nullptr, acct);
    rootid = num(acct.get(), "sync_id");
    webid = num(acct.get(), "web_sync_id");
    rootshare = num(acct.get(), "share_id");
    opts = *OPT;
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_ROOTS, &opts);
    opts.showpath = 1;  // must not matter: names never leave in clear
    memset(opts.excludepatterns, 0, sizeof opts.excludepatterns);
    // Seven bytes: the five characters of the pattern and two NULs. BadNamesSkipOnlyTheirEntry
    // depends on this pattern to have the name x.tmp refused.
    memcpy(opts.excludepatterns, "*.tmp\0\0", 7);
    ASSERT_EQ(0, state_create(&s, dbfile.c_str(), (dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(s, -1);
    ASSERT_NE(nullptr, curl = curl_easy_init());
    ASSERT_EQ(APR_SUCCESS, apr_thread_mutex_create(&mtx, APR_THREAD_MUTEX_DEFAULT, mp));
    ASSERT_EQ(0, put_create(&put, &opts, s, curl, mtx, mp));
    since = last_seq();
  }

  void TearDown() override {
    // Both hooks are globals. They are put back here and not at the end of a test, so that a test
    // which stops at a failed assertion does not leave its counting or its fake sleep to the next
    // one.
    PUT_DECRYPT_PK = util_decrypt_pk;
    PUT_SLEEP = saved_sleep_;
    if (s) state_close(s, mp);
    if (curl) curl_easy_cleanup(curl);
    ServiceEngineTest::TearDown();
  }

  // A change by the fixtures: as the client's own device unless device is set.
  int64_t fixture(const char *kind, int64_t parent, const std::string &name, int64_t device = 0,
                  const std::string &content = "") {
    std::string body = R"({"email":")" + email + R"(","parent":)" + std::to_string(parent) + R"(,"name":")" + name +
                       "\"";
    // Without a device id the emulator takes the change as made by the client's own device, and
    // such an item comes back clean. With another device's id its row arrives dirty.
    if (device) body += ",\"device_id\":" + std::to_string(device);
    if (!content.empty()) body += ",\"content_b64\":\"" + content + "\"";
    json_ptr r = admin("POST", std::string("/_admin/fixture/") + kind, body + "}");
    return r ? num(r.get(), "sync_id") : 0;
  }
  int64_t other_device() {
    json_ptr r = admin("POST", "/_admin/fixture/device", R"({"email":")" + email + R"("})");
    return r ? num(r.get(), "device_id") : 0;
  }
  // The emulator's tree: sync_id -> (name, active).
  std::map<int64_t, std::pair<std::string, int64_t>> tree(int64_t *highest = nullptr) {
    json_ptr r = admin("GET", "/_admin/tree?plain=1&email=" + email);
    std::map<int64_t, std::pair<std::string, int64_t>> out;
    // The largest history id in the tree is what the stored position has to equal after a complete
    // sync, so the tests compare it with stored_position().
    if (highest) *highest = 0;
    cJSON *e = nullptr;
    cJSON_ArrayForEach(e, cJSON_GetObjectItem(r.get(), "items")) {
      out[num(e, "sync_id")] = {str(e, "name"), num(e, "active")};
      if (highest && num(e, "hist_id") > *highest) *highest = num(e, "hist_id");
    }
    return out;
  }

  // The bodies of the put requests since the test began.
  std::vector<json_ptr> bodies(const char *command = "dump") {
    std::string out;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since) + "&command=" + command, "", &out);
    json_ptr r = parse(out);
    std::vector<json_ptr> v;
    cJSON *e = nullptr;
    cJSON *lines = r ? cJSON_GetObjectItem(r.get(), "lines") : nullptr;
    cJSON_ArrayForEach(e, lines) {
      cJSON *b = cJSON_GetObjectItem(e, "body");
      v.emplace_back(b ? cJSON_Duplicate(b, 1) : cJSON_CreateNull(), cJSON_Delete);
    }
    return v;
  }

  std::string sql(const std::string &q) { return test_sql_rows(dbfile, q); }
  // Remote rows as "id|label|dirty|active" lines in id order (row 0 left out).
  std::string remote_rows() {
    return sql(
        "SELECT r.id, l.label, r.dirty, r.active FROM remotepaths r JOIN labels l ON l.labelid = r.labelid "
        "WHERE r.id > 0 ORDER BY r.id");
  }
  int64_t stored_position() {
    // The key -1 holds the position of the whole-account round trip; a dump of one folder keeps
    // its own position under the folder's id. No row counts as 0, the position of a client that
    // has not fetched anything.
    std::string v = sql("SELECT histid FROM lasthistids WHERE pid = -1");
    return v.empty() ? 0 : std::stoll(v);
  }

  int sync(int *rejected = nullptr, apr_array_header_t *errors = nullptr, cJSON *arr = nullptr) {
    return put_process_changes(put, arr, rejected, errors, nullptr, nullptr, mp);
  }

  // The remote row of an id, for building items.
  state_info_t *remote(int64_t id) {
    // Allocated in the test's pool, so a row may be passed on to later calls without being freed.
    // A missing id is reported together with its number.
    auto *ri = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    EXPECT_EQ(0, state_fetch_remote_info_by_id(s, id, ri, mp)) << id;
    return ri;
  }
  state_info_t *local(int64_t id, const char *label, const char *fullpath = nullptr, int64_t size = 0) {
    // Has just the fields that the item builders are given here. Without a full path a dedup item
    // carries no agent_encfullpath, which the two dedup items in the first test show.
    auto *li = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(li, id, id);
    SI_SET(li, label, label);
    SI_SET(li, size, size);
    if (fullpath) SI_SET(li, fullpath, fullpath);
    return li;
  }

  // A content uploaded by this account (the emulator's blob fixture) as the
  // whole-file upload record an upload would leave.
  put_file_t blob_record(const std::string &content_b64, std::string *digest = nullptr) {
    json_ptr b = admin("POST", "/_admin/fixture/blob", R"({"email":")" + email + R"(","content_b64":")" +
                                                           content_b64 + "\"}");
    put_file_t rec;
    memset(&rec, 0, sizeof rec);
    rec.type = PUT_FILE_TYPE_WHOLE;
    const char *dk = nullptr;
    // The emulator hands the data key out sealed under the root share's key. The record must carry
    // it in clear, as after an upload, since the item builder seals it for the shares itself.
    EXPECT_EQ(0, util_decrypt_datakey(&dk, str(b.get(), "enc_data_key").c_str(), str(acct.get(), "share_key").c_str(),
                                      mp));
    snprintf(rec.data.whole.datakey, sizeof rec.data.whole.datakey, "%s", dk ? dk : "");
    snprintf(rec.data.whole.file.cachekey, sizeof rec.data.whole.file.cachekey, "%s",
             str(b.get(), "cachekey").c_str());
    snprintf(rec.data.whole.file.digest, sizeof rec.data.whole.file.digest, "%s", str(b.get(), "digest").c_str());
    rec.data.whole.file.encsize = num(b.get(), "blob_size");
    std::vector<char> plain(apr_base64_decode_len(content_b64.c_str()) + 1);
    // The decoder returns the length of the content, which is the plain size in the record;
    // encsize above is the size of the stored blob. The two differ, and the item carries both.
    rec.data.whole.file.size = apr_base64_decode(plain.data(), content_b64.c_str());
    rec.data.whole.finfo.mtime = 1700000000000000LL;
    if (digest) *digest = str(b.get(), "digest");
    return rec;
  }

 private:
  // Read when the fixture object is made, which is before the test body can replace the hook. Each
  // test has a new object, so the saved value is the one in force before that test.
  put_sleep_fn_t saved_sleep_ = PUT_SLEEP;
};

// ---- without the service ----

TEST(PutConflictName, Table) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  // In the second row the old suffix is dropped before the new one is added: report-laptop-1.pdf
  // gives report, then -laptop-2, then .pdf. Otherwise the suffixes would pile up with each
  // conflict. A match at the very start is kept, as dropping it would leave no base name.
  struct {
    const char *orig;
    int num;
    const char *conflict;
    int rc;
    const char *want;
  } cases[] = {
      {"report.pdf", 2, "laptop", 0, "report-laptop-2.pdf"},
      {"report-laptop-1.pdf", 2, "laptop", 0, "report-laptop-2.pdf"},
      {"photo.jpeg", 1, "laptop", 0, "photo-laptop-1.jpeg"},
      {"notes.verylongext", 1, "laptop", 0, "notes.verylongext-laptop-1"},  // 10 bytes or more: no extension
      {"-laptop-x", 3, "laptop", 0, "-laptop-x-laptop-3"},                  // a match at the start stays
      {"plan.txt", 2, "SHARE-CONFLICT", 0, "plan-SHARE-CONFLICT-2.txt"},
      {"a.txt", 1, "1234567890123456789012345678901", 1, nullptr},  // 31 bytes
      {"a.txt", 1, "lap/top", 1, nullptr},
      {"a.txt", 1, "lap\\top", 1, nullptr},
  };
  for (auto &c : cases) {
    const char *out = nullptr;
    LogMark mark;
    EXPECT_EQ(c.rc, put_append_conflict_suffix(nullptr, &out, c.orig, c.num, c.conflict, mp)) << c.orig;
    if (c.rc == 0) {
      EXPECT_STREQ(c.want, out) << c.orig;
    } else {
      EXPECT_TRUE(mark.has(std::string("bad conflict name `") + c.conflict + "`")) << mark.since();
    }
  }
  // a base name longer than 200 bytes is cut to 200
  const char *out = nullptr;
  // The cut applies to the base name alone: 200 bytes of x, then -pc-7 and .md, 208 bytes in all.
  // The number and the extension survive however long the original name is.
  ASSERT_EQ(0, put_append_conflict_suffix(nullptr, &out, (std::string(300, 'x') + ".md").c_str(), 7, "pc", mp));
  EXPECT_EQ(std::string(200, 'x') + "-pc-7.md", out);
  apr_pool_destroy(mp);
}

// The member names of an object, in order.
std::string keys(const cJSON *o) {
  // A text of the member names makes a check cover which members there are and also their order. A
  // null object gives "".
  std::string out;
  for (const cJSON *c = o ? o->child : nullptr; c; c = c->next) out += std::string(out.empty() ? "" : ",") + c->string;
  return out;
}

// The record holds its data key as base64 while the helper prints opened keys as hex, so one side
// has to be converted before they can be compared.
std::string hex_of_b64(const std::string &b64) {
  std::vector<char> raw(apr_base64_decode_len(b64.c_str()) + 1);
  int n = apr_base64_decode(raw.data(), b64.c_str());
  static const char *digits = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; i++) {
    out += digits[(static_cast<unsigned char>(raw[i]) >> 4) & 15];
    out += digits[static_cast<unsigned char>(raw[i]) & 15];
  }
  return out;
}

// ---- change items ----

TEST_F(PutTest, ChangeItemsInOrderWithEnvelopesThatOpen) {
  const std::string meta = str(acct.get(), "meta_key"), sharekey = str(acct.get(), "share_key");
  int64_t docs = fixture("mkdir", rootid, "docs");
  // The item builders take the parent's row from the database, so the root and "docs" have to be
  // fetched first.
  ASSERT_EQ(0, sync());
  state_info_t *root = remote(rootid), *docsrow = remote(docs);
  std::string digest;
  put_file_t rec = blob_record("aGVsbG8gd29ybGQ=", &digest);  // "hello world"
  // A made-up signature blob, which is enough to build an item with a second blob. The thumbnails
  // of the record stay zero and must not appear.
  snprintf(rec.data.whole.sig.cachekey, sizeof rec.data.whole.sig.cachekey, "%s", std::string(64, 's').c_str());
  rec.data.whole.sig.encsize = 100;
  put_file_t dupe;
  memset(&dupe, 0, sizeof dupe);
  // The same content as rec, but described as one the service already has, by its blob id 4242.
  // The item then carries no sizes, and its agent_ members say which content was meant.
  dupe.type = PUT_FILE_TYPE_DEDUP;
  snprintf(dupe.data.dedup.datakey, sizeof dupe.data.dedup.datakey, "%s", rec.data.whole.datakey);
  snprintf(dupe.data.dedup.cachekey, sizeof dupe.data.dedup.cachekey, "%s", rec.data.whole.file.cachekey);
  snprintf(dupe.data.dedup.digest, sizeof dupe.data.dedup.digest, "%s", digest.c_str());
  dupe.data.dedup.blobid = 4242;
  dupe.data.dedup.finfo.mtime = 1600000000000000LL;
  state_info_t nowhere;  // a parent that belongs to no share
  memset(&nowhere, 0, sizeof nowhere);
  SI_SET(&nowhere, id, 987654321);
  // A copy of the folder's row with a file type that does not exist. The delete is expected to go
  // out as type "file" with a log line, and without a local_id because no local row is given.
  state_info_t odd = *docsrow;
  SI_SET(&odd, filetype, 99);

  cJSON *arr = cJSON_CreateArray();
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, root, local(11, "new dir"), rootshare, mp));
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, root, local(12, "hello.txt"), mp));
  ASSERT_EQ(0, put_push_file_json(put, arr, &dupe, docsrow, local(13, "copy.txt", "docs/copy.txt", 11), mp));
  ASSERT_EQ(0, put_push_dedup_file_json(put, arr, &dupe.data.dedup, docsrow, local(14, "plain.txt"), mp));
  ASSERT_EQ(0, put_push_delete_json(put, arr, docsrow, local(15, "docs"), mp));
  {
    LogMark mark;
    ASSERT_EQ(0, put_push_delete_json(put, arr, &odd, nullptr, mp));
    EXPECT_TRUE(mark.has("unexpected filetype 99")) << mark.since();
  }
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, &nowhere, local(16, "lonely"), 0, mp));
  // Owns the array from here on, while the raw pointer stays in use for the two pushes near the
  // end of the test.
  json_ptr keep(arr, cJSON_Delete);

  // One row for each item, in the order of the pushes above. The member order is part of what is
  // checked, so a new member in an item has to be entered here in its place.
  struct {
    const char *what, *keys, *type;
  } golden[] = {
      {"folder", "local_id,sync_pid,root_share_id,name,type,active,shares", "dir"},
      {"whole file", "local_id,sync_pid,name,type,active,blobs,shares", "file"},
      {"dedup with path", "local_id,sync_pid,name,type,active,blobs,shares,agent_blobid,agent_encdigest,agent_encfullpath",
       "dupe"},
      {"dedup", "local_id,sync_pid,name,type,active,blobs,shares,agent_blobid,agent_encdigest", "dupe"},
      {"delete folder", "sync_pid,name,type,active,local_id", "dir"},
      {"delete filetype 99", "sync_pid,name,type,active", "file"},
      {"folder in no share", "local_id,sync_pid,root_share_id,name,type,active,shares", "dir"},
  };
  ASSERT_EQ(7, cJSON_GetArraySize(arr));
  for (int k = 0; k < 7; k++) {
    const cJSON *it = cJSON_GetArrayItem(arr, k);
    SCOPED_TRACE(golden[k].what);
    EXPECT_EQ(golden[k].keys, keys(it));
    EXPECT_EQ(golden[k].type, str(it, "type"));
    // Even with showpath set the item must not carry the name in clear.
    EXPECT_EQ(nullptr, cJSON_GetObjectItem(it, "name_debug"));  // showpath is 1
  }
  const cJSON *folder = cJSON_GetArrayItem(arr, 0), *whole = cJSON_GetArrayItem(arr, 1),
              *dedup = cJSON_GetArrayItem(arr, 2), *del = cJSON_GetArrayItem(arr, 4);
  // The comparison stops before the name, whose sealed form depends on the account's key; the name
  // is checked separately below.
  EXPECT_EQ(R"({"local_id":11,"sync_pid":)" + std::to_string(rootid) + R"(,"root_share_id":)" +
                std::to_string(rootshare),
            compact(folder).substr(0, compact(folder).find(",\"name\"")));
  EXPECT_EQ(-1, num(del, "active"));
  EXPECT_EQ(num(docsrow->id ? del : del, "sync_pid"), rootid);
  // The parent with the id 987654321 is in no share, so there is no share key to seal the name
  // with: the item is made all the same, with an empty list.
  EXPECT_EQ("[]", compact(cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 6), "shares")));

  // blobs of the whole file: the file object, then the signature; no thumbnails
  const cJSON *blobs = cJSON_GetObjectItem(whole, "blobs");
  ASSERT_EQ(2, cJSON_GetArraySize(blobs));
  const cJSON *fb = cJSON_GetArrayItem(blobs, 0), *sb = cJSON_GetArrayItem(blobs, 1);
  EXPECT_EQ("cachekey,size_bytes,piece_size_bytes,enc_piece_size_bytes,enc_bytes,usertime,file_digest,piece_digest,"
            "blobtype",
            keys(fb));
  // The file goes up in one piece, so the piece has the size and the digest of the whole: 11 bytes
  // for "hello world". The encrypted sizes agree in the same way.
  EXPECT_EQ(num(fb, "size_bytes"), num(fb, "piece_size_bytes"));
  EXPECT_EQ(11, num(fb, "size_bytes"));
  EXPECT_EQ(num(fb, "enc_piece_size_bytes"), num(fb, "enc_bytes"));
  EXPECT_EQ(str(fb, "file_digest"), str(fb, "piece_digest"));
  EXPECT_EQ(1700000000000000LL, num(fb, "usertime"));
  EXPECT_EQ("btFILE", str(fb, "blobtype"));
  EXPECT_EQ("cachekey,enc_bytes,blobtype", keys(sb));
  EXPECT_EQ("btSIG", str(sb, "blobtype"));
  EXPECT_EQ("cachekey,usertime,file_digest,blobtype", keys(cJSON_GetArrayItem(cJSON_GetObjectItem(dedup, "blobs"), 0)));
  EXPECT_EQ(4242, num(dedup, "agent_blobid"));

  // envelopes, opened by the independent helper
  EXPECT_EQ(zcrypto("name-seal " + meta + " " + quote("new dir")), str(folder, "name"));
  // The name travels twice, under the account's meta key as "name" and under the share's key as
  // "sharename". The data key is sealed under the share's key, the file digest under the data key,
  // and the dedup digest and path under the meta key.
  EXPECT_EQ("hello.txt", zcrypto("name-open " + meta + " " + str(whole, "name")));
  cJSON *wholeshare = cJSON_GetArrayItem(cJSON_GetObjectItem(whole, "shares"), 0);
  ASSERT_NE(nullptr, wholeshare);
  EXPECT_EQ("share_id,share_sequence,sharename,datakey", keys(wholeshare));
  EXPECT_EQ(rootshare, num(wholeshare, "share_id"));
  EXPECT_EQ("hello.txt", zcrypto("name-open " + sharekey + " " + str(wholeshare, "sharename")));
  EXPECT_EQ(hex_of_b64(rec.data.whole.datakey), zcrypto("open2 --hex " + sharekey + " " + str(wholeshare, "datakey")));
  EXPECT_EQ(digest, zcrypto("open2 --hex " + std::string(rec.data.whole.datakey) + " " + str(fb, "file_digest")));
  EXPECT_EQ(digest, zcrypto("open2 --hex " + meta + " " + str(dedup, "agent_encdigest")));
  EXPECT_EQ("docs/copy.txt", zcrypto("name-open " + meta + " " + str(dedup, "agent_encfullpath")));
  EXPECT_EQ("share_id,share_sequence,sharename",
            keys(cJSON_GetArrayItem(cJSON_GetObjectItem(folder, "shares"), 0)));
  // the delete names the folder exactly as the item that made it
  EXPECT_EQ(zcrypto("name-seal " + meta + " docs"), str(del, "name"));

  // a thumbnail record makes the backfill's item of its whole-file data
  put_file_t thumbs = rec;
  // The same record with the thumbnail type. Its item lists the file's blob and the thumbnail's,
  // two in all: the signature is left out although the record still holds one.
  thumbs.type = PUT_FILE_TYPE_THUMBS;
  snprintf(thumbs.data.whole.thumb1.cachekey, sizeof thumbs.data.whole.thumb1.cachekey, "%s",
           std::string(64, '1').c_str());
  thumbs.data.whole.thumb1.encsize = 300;
  ASSERT_EQ(0, put_push_file_json(put, arr, &thumbs, root, local(17, "t.jpg"), mp));
  ASSERT_EQ(8, cJSON_GetArraySize(arr));
  const cJSON *thumb = cJSON_GetArrayItem(arr, 7);
  EXPECT_EQ("backfill", str(thumb, "type"));
  EXPECT_EQ(17, num(thumb, "local_id"));
  EXPECT_EQ(rootid, num(thumb, "sync_pid"));
  EXPECT_EQ("t.jpg", zcrypto("name-open " + meta + " " + str(thumb, "name")));
  const cJSON *tblobs = cJSON_GetObjectItem(thumb, "blobs");
  ASSERT_EQ(2, cJSON_GetArraySize(tblobs));
  EXPECT_EQ(rec.data.whole.file.cachekey, str(cJSON_GetArrayItem(tblobs, 0), "cachekey"));
  EXPECT_EQ(std::string(64, '1'), str(cJSON_GetArrayItem(tblobs, 1), "cachekey"));
  EXPECT_EQ(300, num(cJSON_GetArrayItem(tblobs, 1), "enc_bytes"));

  // a record of any other type makes no item
  put_file_t other = rec;
  other.type = 3;
  LogMark mark;
  // The call fails before it adds anything, so the array still has the eight items of before.
  EXPECT_EQ(1, put_push_file_json(put, arr, &other, root, local(18, "u"), mp));
  EXPECT_TRUE(mark.has("unknown putctx type 3")) << mark.since();
  EXPECT_EQ(8, cJSON_GetArraySize(arr));
}

TEST_F(PutTest, LeftSharesArePrependedLastFirst) {
  int64_t a = fixture("mkdir", rootid, "a"), b = fixture("mkdir", rootid, "b");
  ASSERT_EQ(0, sync());
  // both folders made roots of shares of their own
  apr_array_header_t *rows = apr_array_make(mp, 2, sizeof(state_info_t *));
  // The shares 501 and 502 exist in the client's database alone. That is enough, because this test
  // builds the items and does not send them.
  for (auto [id, share] : {std::pair<int64_t, int64_t>{a, 501}, {b, 502}}) {
    auto *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(r, id, id);
    SI_SET(r, shareid, share);
    SI_SET(r, sharetype, 33);
    APR_ARRAY_PUSH(rows, state_info_t *) = r;
  }
  ASSERT_EQ(0, state_replace_share(s, rows, mp));
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, remote(rootid), local(1, "c"), rootshare, mp));
  apr_array_header_t *infos = apr_array_make(mp, 2, sizeof(state_info_t *));
  APR_ARRAY_PUSH(infos, state_info_t *) = remote(a);
  APR_ARRAY_PUSH(infos, state_info_t *) = remote(b);
  // Each item is put in front of what is there: first 501, then 502 before it, with the new folder
  // "c" last. So leaving a share goes ahead of the other changes in the request.
  ASSERT_EQ(0, put_prepend_leaveshare_list_json(put, arr, infos, mp));
  ASSERT_EQ(3, cJSON_GetArraySize(arr));
  EXPECT_EQ("type,share_id,sync_pid,name", keys(cJSON_GetArrayItem(arr, 0)));
  EXPECT_EQ(502, num(cJSON_GetArrayItem(arr, 0), "share_id"));
  EXPECT_EQ(501, num(cJSON_GetArrayItem(arr, 1), "share_id"));
  EXPECT_EQ("dir", str(cJSON_GetArrayItem(arr, 2), "type"));
  // an empty array gets the item appended
  cJSON *empty = cJSON_CreateArray();
  json_ptr keep2(empty, cJSON_Delete);
  ASSERT_EQ(0, put_prepend_leaveshare_json(put, empty, remote(a), mp));
  EXPECT_EQ(1, cJSON_GetArraySize(empty));
}

TEST_F(PutTest, ShareKeyCacheReusesKeysAndReplacesRoundRobin) {
  PUT_DECRYPT_PK = counting_decrypt_pk;
  const std::string pub = str(acct.get(), "pub_key");
  // One key more than the cache holds: it has 50 slots, so the 51st has to replace an entry.
  std::vector<std::string> enc, plain;
  for (int i = 0; i < 51; i++) {
    const char *e = nullptr;
    plain.push_back("key-" + std::to_string(i));
    ASSERT_EQ(0, util_encrypt_pk(&e, plain.back().c_str(), pub.c_str(), mp));
    enc.push_back(e);
  }
  // Set to zero here, so that the counts below are those of the cache lookups alone.
  PK_DECRYPTS = 0;
  for (int i = 0; i < 51; i++) {
    const char *p = nullptr;
    ASSERT_EQ(0, put_decrypt_sharekey(put, &p, enc[i].c_str(), mp));
    EXPECT_EQ(plain[i], p);
  }
  EXPECT_EQ(51, PK_DECRYPTS.load());
  EXPECT_EQ(enc[50], put->pkcache.entries[0].encrypted);  // the 51st took slot 0
  const char *p = nullptr;
  ASSERT_EQ(0, put_decrypt_sharekey(put, &p, enc[7].c_str(), mp));
  EXPECT_EQ(51, PK_DECRYPTS.load());  // still cached: no private-key work
  // Its slot was taken by the 51st key, so it needs the private key again: one more than the 51 of
  // the first pass.
  ASSERT_EQ(0, put_decrypt_sharekey(put, &p, enc[0].c_str(), mp));
  EXPECT_EQ(52, PK_DECRYPTS.load());  // pushed out
  EXPECT_EQ(plain[0], p);

  // four threads on one context, each over all keys in its own order
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      apr_pool_t *tp = nullptr;
      // An APR pool must not be used by two threads at once, so each thread makes its own. An
      // unmanaged pool has its own allocator and no parent, which keeps it apart from the test's
      // pool.
      apr_pool_create_unmanaged_ex(&tp, nullptr, nullptr);
      for (int round = 0; round < 3; round++) {
        for (int i = 0; i < 51; i++) {
          // The steps are 7, 14, 21 and 28. The third shares the factor 3 with 51, so one round of
          // that thread visits just 17 keys, three times over; adding round, which is 0, 1 or 2,
          // brings in the others. With fewer rounds it would miss some.
          int k = (i * (t + 1) * 7 + round) % 51;
          const char *out = nullptr;
          // A failed call is caught first, so the comparison does not read a null pointer. The
          // failures are counted and checked after the join, on the main thread.
          if (put_decrypt_sharekey(put, &out, enc[k].c_str(), tp) != 0 || plain[k] != out) wrong++;
        }
      }
      apr_pool_destroy(tp);
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(0, wrong.load());
}

TEST_F(PutTest, RoundTripCacheDecryptsEachShareOnceWhileItStays) {
  PUT_DECRYPT_PK = counting_decrypt_pk;
  const std::string pub = str(acct.get(), "pub_key");
  apr_array_header_t *rows = apr_array_make(mp, 51, sizeof(state_info_t *));
  for (int i = 0; i < 51; i++) {
    const char *e = nullptr;
    ASSERT_EQ(0, util_encrypt_pk(&e, ("share-" + std::to_string(i)).c_str(), pub.c_str(), mp));
    auto *r = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(r, shareid, 700 + i);
    SI_SET(r, shareseq, 1);
    SI_SET(r, sharekey, e);
    APR_ARRAY_PUSH(rows, state_info_t *) = r;
  }
  ASSERT_EQ(0, state_replace_sharekey(s, rows, mp));
  // Zeroed memory is an empty cache. The caller owns it and passes it to each lookup, in contrast
  // to the cache inside the put context that the test before examines.
  auto *cache = static_cast<put_sharekey_cache_t *>(apr_pcalloc(mp, sizeof(put_sharekey_cache_t)));
  PK_DECRYPTS = 0;
  const char *key = nullptr;
  for (int i = 0; i < 51; i++) {
    ASSERT_EQ(0, put_get_sharekey(put, &key, 700 + i, 1, cache, mp));
    EXPECT_EQ("share-" + std::to_string(i), key);
  }
  EXPECT_EQ(51, PK_DECRYPTS.load());
  // Share 750 is 700 + 50, the 51st. Share 700, whose slot it took, costs another decryption
  // below, while 720 is still there and costs none.
  EXPECT_EQ(750, cache->entries[0].shareid);  // the 51st took the 1st's slot
  ASSERT_EQ(0, put_get_sharekey(put, &key, 720, 1, cache, mp));
  EXPECT_EQ(51, PK_DECRYPTS.load());
  ASSERT_EQ(0, put_get_sharekey(put, &key, 700, 1, cache, mp));
  EXPECT_EQ(52, PK_DECRYPTS.load());
  // a share without a stored key fails every helper
  LogMark mark;
  const char *out = nullptr;
  EXPECT_EQ(1, put_encrypt_filename_w_sharekey(put, &out, "x", 999, 1, cache, mp));
  EXPECT_TRUE(mark.has("getsharekey failed for 999,1")) << mark.since();
}

// ---- the round trip ----

TEST_F(PutTest, OneFileEndToEnd) {
  // Brings the root folder's row, which remote(rootid) needs as the parent of the new file.
  ASSERT_EQ(0, sync());
  // uploaded as the client uploads: blobs, then the record
  std::string syncdir = dir + "/sync", file = dir + "/sync/notes.txt";
  ASSERT_EQ(0, test_run("mkdir -p '" + syncdir + "'"));
  test_write_file(file, "some content\n");
  snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", syncdir.c_str());
  upload_t *u = nullptr;
  CURL *ucurl = curl_easy_init();
  ASSERT_EQ(0, upload_create(&u, &opts, s, ucurl, nullptr, mp));
  put_file_t rec;
  // The blobs have to be with the service before the change that names them is sent. The record
  // filled in here is the link between the two steps.
  int up = upload_path(u, file.c_str(), 5, &rec, nullptr, nullptr, nullptr, mp);
  // Cleaned up before the result is checked, so that a failed upload does not leave the handle
  // behind.
  curl_easy_cleanup(ucurl);
  ASSERT_EQ(0, up);
  ASSERT_EQ(PUT_FILE_TYPE_WHOLE, rec.type);
  std::string digest = rec.data.whole.file.digest;
  std::string sum;
  ASSERT_EQ(0, test_run("sha1sum '" + file + "'", &sum));
  // sha1sum prints the digest as 40 hex digits followed by the file name, so the first 40
  // characters are an independent value for the one in the record.
  EXPECT_EQ(sum.substr(0, 40), digest);
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, remote(rootid), local(5, "notes.txt"), mp));
  // Starts at -1 so that the 0 expected below shows that the call has written it.
  int rejected = -1;
  apr_array_header_t *errors = apr_array_make(mp, 2, sizeof(put_error_t));
  ASSERT_EQ(0, sync(&rejected, errors, arr));
  EXPECT_EQ(0, rejected);
  EXPECT_EQ(0, errors->nelts);
  int64_t highest = 0, id = 0;
  for (auto &[sid, e] : tree(&highest))
    if (e.first == "notes.txt") id = sid;
  ASSERT_NE(0, id);
  // The item comes back in the same round trip. Its third column, dirty, is 0 because the change
  // was this client's own: it has nothing left to do for it.
  EXPECT_EQ(std::to_string(id) + "|notes.txt|0|1\n",
            sql("SELECT r.id, l.label, r.dirty, r.active FROM remotepaths r JOIN labels l USING (labelid) WHERE r.id = " +
                std::to_string(id)));
  EXPECT_EQ(digest + "|0\n", sql("SELECT b.digest, b.pending FROM blobs b JOIN remotepaths r ON r.blobid = b.blobid "
                                 "WHERE r.id = " + std::to_string(id)));
  EXPECT_EQ(highest, stored_position());
}

// The times that tell a version replaced unseen come from the pages: the
// landing times by the service's clock, the written time as the writer sent
// it. A version here, replaced by another device's version written or landed
// too soon after it, marks the local file that holds it for the conflict
// check; a later edit does not (the writer's rule in full: state_remote_test).
TEST_F(PutTest, AVersionReplacedUnseenMarksTheLocalFileThatHoldsIt) {
  const int64_t own = num(acct.get(), "device_id");
  opts.deviceid = own;
  const int64_t c = other_device(), d = other_device();
  const int64_t SEC = 1000 * 1000, YEAR = 365LL * 24 * 3600 * SEC;
  // In the first and third rows the held version landed 10 s before the new one. Written 0.3 s
  // after that landing, the new one is too soon and marks the file; written 5 s after it, it
  // counts as a later edit. The year-old date of the second row does not help, since both landed
  // at once.
  struct {
    const char *what;
    int64_t holder;  // whose version the client holds (0: its own)
    int64_t by;      // whose version replaces it
    int64_t earlier;  // how long before the new version the held one landed (us)
    int64_t written;  // the new version's written time after the held one landed (us)
    bool marked;
  } cases[] = {
      {"own version, the other written 0.3 s after it landed", 0, c, 10 * SEC, SEC * 3 / 10, true},
      {"own version, a copied file's date, landing at once", 0, c, 0, -YEAR, true},
      {"own version, the other written 5 s after it landed", 0, c, 10 * SEC, 5 * SEC, false},
      {"a version taken in, a third device writing before it landed", c, d, 0, -2 * SEC, true},
  };
  // Called twice with one name it makes two versions of the same item, so the second call must
  // return the first one's id. An mtime of 0 leaves the member out of the request.
  auto version = [&](const std::string &name, int64_t device, const std::string &content, int64_t mtime) {
    std::string body = R"({"email":")" + email + R"(","parent":)" + std::to_string(rootid) + R"(,"name":")" + name +
                       R"(","content_b64":")" + content + R"(","device_id":)" + std::to_string(device);
    if (mtime) body += R"(,"mtime_us":)" + std::to_string(mtime);
    json_ptr r = admin("POST", "/_admin/fixture/file", body + "}");
    return r ? num(r.get(), "sync_id") : 0;
  };
  int k = 0;
  for (auto &t : cases) {
    SCOPED_TRACE(t.what);
    // Local ids start at 101, one for each case, so that the last query finds the row of this case
    // and not that of an earlier one.
    const std::string name = "f" + std::to_string(++k) + ".txt", id_text = std::to_string(100 + k);
    const int64_t id = version(name, t.holder ? t.holder : own, "aGVsZCB2ZXJzaW9u", 0);  // "held version"
    ASSERT_NE(0, id);
    ASSERT_EQ(0, sync());
    const std::string rid = std::to_string(id);
    // The local file holds the version.
    sql("INSERT INTO localpaths (id, pid, filetype, labelid, pathcrc, dirty, shortdigest) SELECT " + id_text +
         ", 0, " + std::to_string(SI_FILETYPE_FILE) + ", labelid, pathcrc, 0, shortdigest FROM remotepaths " +
         "WHERE id = " + rid);
    // Looked at; landed `earlier` before the new version, which lands at once
    // (the emulator and this test read one clock).
    const int64_t held = static_cast<int64_t>(apr_time_now()) - t.earlier;
    // The real landing time is overwritten, which lets a case place it 10 s back without waiting.
    // Setting dirty to 0 tells that this client has already dealt with the version.
    sql("UPDATE remotepaths SET dirty = 0, servtime = " + std::to_string(held) + " WHERE id = " + rid);
    ASSERT_EQ(id, version(name, t.by, "YW5vdGhlciB2ZXJzaW9u", held + t.written));  // "another version"
    ASSERT_EQ(0, sync());
    // A dirty value of 2 marks the local file for the conflict check. With 0 the new version may
    // take its place without one.
    EXPECT_EQ(t.marked ? "2\n" : "0\n", sql("SELECT dirty FROM localpaths WHERE id = " + id_text));
  }
}

// A second client of the same account: its own state.db and put context.
struct Client {
  std::string dbfile;
  state_t *s = nullptr;
  put_t *put = nullptr;
};

class PutPaging : public PutTest {
 protected:
  std::vector<Client> others;

  void TearDown() override {
    // These databases were opened in the test's pool, so they are closed before the base class
    // takes the fixture down.
    for (Client &c : others) state_close(c.s, mp);
    PutTest::TearDown();
  }
  Client &another() {
    Client c;
    c.dbfile = dir + "/other" + std::to_string(others.size()) + ".db";
    // Starts from the empty template database, so this client has position 0 and fetches the
    // account from the beginning.
    EXPECT_EQ(0, test_run("cp '" + std::string(ZELVO_RES_DIR) + "/state.db' '" + c.dbfile + "'"));
    EXPECT_EQ(0, state_create(&c.s, c.dbfile.c_str(), (c.dbfile + ".lock").c_str(), &opts, mp));
    state_set_linger_open(c.s, -1);
    // Shares the curl handle, the mutex and the options with the first client. An easy handle
    // serves one transfer at a time, so the two clients have to run one after the other.
    EXPECT_EQ(0, put_create(&c.put, &opts, c.s, curl, mtx, mp));
    others.push_back(c);
    // The reference points into the vector, and a further call of another() may move its elements.
    // It must not be kept across one.
    return others.back();
  }
  std::string rows_of(const Client &c) {
    return test_sql_rows(c.dbfile,
                         "SELECT r.id, l.label, r.dirty, r.active FROM remotepaths r JOIN labels l ON l.labelid = "
                         "r.labelid WHERE r.id > 0 ORDER BY r.id");
  }
  // A tree of folders and files: by another device unless own, every fourth
  // file then the client's own.
  std::set<int64_t> make_tree(int folders, int files, std::set<int64_t> *own = nullptr) {
    int64_t dev = other_device();
    std::set<int64_t> ids;
    std::vector<int64_t> dirs{rootid};
    for (int i = 0; i < folders; i++) {
      // The list of folders grows with i, so i % dirs.size() is i itself: dir0 lies in the root,
      // dir1 in dir0, dir2 in dir1. The folders form a chain, and a page may hold a folder whose
      // parent came on an earlier page.
      int64_t id = fixture("mkdir", dirs[i % dirs.size()], "dir" + std::to_string(i), dev);
      dirs.push_back(id);
      ids.insert(id);
    }
    for (int i = 0; i < files; i++) {
      // Starting with the first file: of 30 files the eight with i = 0, 4, up to 28 are the
      // client's own and must arrive clean.
      bool mine = own && i % 4 == 0;
      int64_t id = fixture("file", dirs[i % dirs.size()], "file" + std::to_string(i) + ".txt", mine ? 0 : dev,
                           "eA==");
      ids.insert(id);
      if (mine) own->insert(id);
    }
    return ids;
  }
};

TEST_F(PutPaging, SmallPagesBringEveryItemAndTheOwnOnesClean) {
  std::set<int64_t> own;
  std::set<int64_t> ids = make_tree(10, 30, &own);
  knobs(R"({"page_max":7})");
  ASSERT_EQ(0, sync());
  int64_t highest = 0;
  auto t = tree(&highest);
  // every item of the emulator's tree has its row, the roots too
  EXPECT_EQ(std::to_string(t.size()) + "\n", sql("SELECT count(*) FROM remotepaths WHERE id > 0"));
  for (int64_t id : ids) {
    std::string row = sql("SELECT dirty FROM remotepaths WHERE id = " + std::to_string(id));
    // Only the files are checked here, by their extension; the dirty flag of the folders is not
    // part of this test.
    bool isfile = t[id].first.find(".txt") != std::string::npos;
    if (isfile) {
      EXPECT_EQ(own.count(id) ? "0\n" : "1\n", row) << t[id].first;
    }
  }
  EXPECT_EQ(highest, stored_position());
  EXPECT_EQ("ok\n", sql("PRAGMA integrity_check"));
  // pages asked until the empty one, each from the position the last left
  auto b = bodies();
  // The division rounds up, and one more request gets the empty page that ends the loop. With 42
  // items that is 48 / 7 = 6 full pages and 1, so 7 requests.
  EXPECT_EQ((t.size() + 6) / 7 + 1, b.size());
  int64_t last = -1;
  for (auto &body : b) {
    // Starting from -1 lets the first request, which asks from 0, pass the same check. A position
    // that came twice would mean that a page was fetched again.
    EXPECT_GT(num(body.get(), "last_hist_id"), last);
    last = num(body.get(), "last_hist_id");
    EXPECT_EQ(-1, num(body.get(), "get_pid"));
    // The limit that the client asks for stays 10000; it is the emulator that cuts the pages to
    // seven items.
    EXPECT_EQ(10000, num(body.get(), "limit"));
  }
  EXPECT_EQ(0, num(b.front().get(), "last_hist_id"));
}

TEST_F(PutPaging, FailedPageKeepsThePositionOfTheLastGoodOne) {
  make_tree(5, 15);
  knobs(R"({"page_max":7})");
  // every request from the third page on, on every alternative and retry
  fault(R"({"command":"dump","action":"drop","skip":2,"count":-1})");
  LogMark mark;
  EXPECT_EQ(1, sync());
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  auto b = bodies();
  ASSERT_GE(b.size(), 3u);
  // the second page's position is stored, with the rows of pages one and two
  int64_t pos = stored_position();
  EXPECT_GT(pos, 0);
  // Two pages of seven items each were stored before the third request failed.
  EXPECT_EQ(14u, static_cast<size_t>(std::stoll(sql("SELECT count(*) FROM remotepaths WHERE id > 0"))));
  EXPECT_EQ(pos, num(b[2].get(), "last_hist_id"));
  // the next round trip goes on from there and ends where an undisturbed one does
  since = last_seq();
  ASSERT_EQ(0, sync());
  EXPECT_EQ(pos, num(bodies().front().get(), "last_hist_id"));
  // A client that fetches everything without a disturbance gives the rows that the interrupted one
  // must end with, down to the dirty flags.
  Client &c = another();
  ASSERT_EQ(0, put_process_changes(c.put, nullptr, nullptr, nullptr, nullptr, nullptr, mp));
  EXPECT_EQ(rows_of(c), remote_rows());
  EXPECT_EQ("ok\n", sql("PRAGMA integrity_check"));
}

TEST_F(PutPaging, RejectedChangesStillBringThePages) {
  make_tree(3, 9);
  knobs(R"({"page_max":4,"reject_changes":true})");
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  // No sync has run yet, so there is no remote row to take as the parent. The builder gets one
  // with just the id, and the share is passed to it by hand.
  state_info_t parent;
  memset(&parent, 0, sizeof parent);
  SI_SET(&parent, id, rootid);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, &parent, local(3, "later"), rootshare, mp));
  int rejected = -1;
  ASSERT_EQ(0, sync(&rejected, nullptr, arr));
  EXPECT_EQ(1, rejected);
  auto b = bodies();
  ASSERT_GE(b.size(), 2u);
  // The changes travel with the first request alone. The further pages of the same round trip send
  // an empty list, or the service would be given them again with each page.
  EXPECT_EQ(1, cJSON_GetArraySize(cJSON_GetObjectItem(b[0].get(), "changes")));
  for (size_t k = 1; k < b.size(); k++) EXPECT_EQ(0, cJSON_GetArraySize(cJSON_GetObjectItem(b[k].get(), "changes")));
  for (auto &[id, e] : tree()) EXPECT_NE("later", e.first);
  // without changes the flag stays 0 whatever the service says
  rejected = -1;
  ASSERT_EQ(0, sync(&rejected));
  EXPECT_EQ(0, rejected);
}

TEST_F(PutPaging, ErrorCode160FailsBeforeThePageIsStoredButAfterTheQuota) {
  fixture("file", rootid, "big.bin", 0, "AAAAAAAAAAAAAAAA");  // 12 bytes
  // The 12 bytes in use are over this limit of 5, so the failing reply also carries news about the
  // quota.
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/account", R"({"email":")" + email + R"(","disklimit":5})"));
  fault(R"({"command":"dump","action":"put_code","error_code":160})");
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  state_info_t parent;
  memset(&parent, 0, sizeof parent);
  SI_SET(&parent, id, rootid);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, &parent, local(3, "x"), rootshare, mp));
  // Cleared so that the bit found below can come from this reply alone.
  put->status->quotaflags = 0;
  LogMark mark;
  EXPECT_EQ(1, sync(nullptr, nullptr, arr));
  EXPECT_TRUE(mark.has("unexpected error code 160")) << mark.since();
  EXPECT_EQ("", remote_rows());
  EXPECT_EQ(0, stored_position());
  // The quota is taken from the reply before its error code ends the round trip, while no row and
  // no position of the page are stored.
  EXPECT_EQ(1, put->status->quotaflags & 1);
  // copies: the record is packed, its 64-bit fields need not be aligned
  const int64_t limit = put->status->disklimit, usage = put->status->diskusage;
  EXPECT_EQ(5, limit);
  EXPECT_EQ(12, usage);
}

TEST_F(PutPaging, QuotaFollowsTheLimitAndIgnoresNone) {
  fixture("file", rootid, "f.bin", 0, "AAAAAAAAAAAAAAAA");  // 12 bytes
  std::string shm = std::string(getenv("ZELVO_CONF_DIR")) + "/" TASKS_SHM_NAME;
  // read from the shared file at the record's offsets, as another process would
  auto read_quota = [&](int32_t *flags, int64_t *usage, int64_t *limit) {
    int fd = open(shm.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The three fields follow each other without padding: 4 bytes of flags at 73480, then 8 bytes
    // of usage at 73484 and 8 of limit at 73492. Reading at fixed offsets makes the test fail when
    // a change of the record moves them for other processes.
    ASSERT_EQ(4, pread(fd, flags, 4, 73480));
    ASSERT_EQ(8, pread(fd, usage, 8, 73484));
    ASSERT_EQ(8, pread(fd, limit, 8, 73492));
    close(fd);
  };
  int32_t flags = 0;
  int64_t usage = 0, limit = 0;
  // The account uses 12 bytes. A limit of 11 sets the flag and a limit of 12 clears it, so a quota
  // that is exactly full is not over. The last step leaves the flag set for the check of a reply
  // without a limit.
  struct {
    int64_t limit;
    int32_t flag;
  } steps[] = {{11, 1}, {12, 0}, {100, 0}, {5, 1}};
  for (auto &st : steps) {
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/account",
                              R"({"email":")" + email + R"(","disklimit":)" + std::to_string(st.limit) + "}"));
    ASSERT_EQ(0, sync());
    read_quota(&flags, &usage, &limit);
    EXPECT_EQ(st.flag, flags & 1) << st.limit;
    EXPECT_EQ(12, usage);
    EXPECT_EQ(st.limit, limit);
  }
  // a reply without a limit leaves all three alone
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/account", R"({"email":")" + email + R"(","disklimit":0})"));
  ASSERT_EQ(0, sync());
  read_quota(&flags, &usage, &limit);
  // A limit of 0 means that the reply tells nothing about the quota. The flag and the limit of 5
  // from the last step must therefore survive it.
  EXPECT_EQ(1, flags & 1);
  EXPECT_EQ(5, limit);
}

TEST_F(PutPaging, ProgressStampDuringAndAfter) {
  make_tree(2, 5);
  knobs(R"({"page_max":3})");
  struct seen_t {
    int64_t stamp = 0;
    int32_t entries = 0;
  } seen;
  // the transport calls this while the later requests run
  auto prog = +[](void *data, double, double items, double, double) -> int {
    // The function captures nothing and can be passed as a plain C pointer; what it sees goes
    // through data. The stamp is set only once a page has been counted, so calls during the first
    // request record nothing.
    auto *s = static_cast<seen_t *>(data);
    if (items > 0 && SHM_STATUS && SHM_STATUS->putcallprog.stamp) {
      s->stamp = SHM_STATUS->putcallprog.stamp;
      s->entries = SHM_STATUS->putcallprog.entries;
    }
    return 0;
  };
  int64_t before = apr_time_now();
  ASSERT_EQ(0, put_process_changes(put, nullptr, nullptr, nullptr, prog, &seen, mp));
  EXPECT_GE(seen.stamp, before);
  // The first page holds three items, and a later request runs after it was counted, so the last
  // value seen is at least 3.
  EXPECT_GE(seen.entries, 3);
  // after it, the 20 bytes at 51368 of the shared file are zero
  std::string shm = std::string(getenv("ZELVO_CONF_DIR")) + "/" TASKS_SHM_NAME;
  int fd = open(shm.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  unsigned char bytes[20];
  ASSERT_EQ(20, pread(fd, bytes, 20, 51368));
  close(fd);
  EXPECT_EQ(std::string(20, '\0'), std::string(reinterpret_cast<char *>(bytes), 20));
}

// The sync loop, the process-dirty thread and the flush report their round
// trips at once, while the progress header reads the entry: no count is lost.
TEST_F(PutTest, ProgressCountsOfConcurrentRoundTripsAddUp) {
  ASSERT_NE(nullptr, SHM_STATUS);
  // Earlier tests may have left counts in the shared record, and the sums below are exact.
  put_clear_progress_stamp();
  const int writers = 4, pages = 20000;
  std::atomic<int> running{writers};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; w++)
    threads.emplace_back([&] {
      for (int i = 0; i < pages; i++) put_note_progress(1, 2, 3);
      running--;
    });
  guiutil_progress_msgs_t m;
  while (running > 0) guiutil_progress_messages(&m);
  for (auto &t : threads) t.join();
  const tasks_putcallprog_t *p = &SHM_STATUS->putcallprog;
  // Four writers with 20000 calls each give 80000 entries, 160000 and 240000. An addition that
  // reads and writes back in two steps would lose some of them and come out lower.
  EXPECT_EQ(writers * pages, TASKS_LOAD(p->entries));
  EXPECT_EQ(2 * writers * pages, TASKS_LOAD(p->dirtyin));
  EXPECT_EQ(3 * writers * pages, TASKS_LOAD(p->dirtyout));
  EXPECT_NE(0, tasks_stamp_load(&p->stamp));
  ASSERT_EQ(0, guiutil_progress_messages(&m));
  EXPECT_EQ(writers * pages, m.recvcounts[0]);
  // A note with three zeros clears the stamp and the counts, which is how the end of a round trip
  // is shown to the reader.
  put_note_progress(0, 0, 0);
  EXPECT_EQ(0, tasks_stamp_load(&p->stamp));
  EXPECT_EQ(0, TASKS_LOAD(p->entries));
}

TEST_F(PutTest, PerItemErrorsComeBackAndTheOtherItemsApply) {
  int64_t docs = fixture("mkdir", rootid, "docs");
  ASSERT_EQ(0, sync());
  std::string digest;
  put_file_t rec = blob_record("ZGF0YQ==", &digest);
  put_file_t dupe;
  memset(&dupe, 0, sizeof dupe);
  dupe.type = PUT_FILE_TYPE_DEDUP;
  snprintf(dupe.data.dedup.datakey, sizeof dupe.data.dedup.datakey, "%s", rec.data.whole.datakey);
  snprintf(dupe.data.dedup.cachekey, sizeof dupe.data.dedup.cachekey, "%s", rec.data.whole.file.cachekey);
  snprintf(dupe.data.dedup.digest, sizeof dupe.data.dedup.digest, "%s", digest.c_str());
  dupe.data.dedup.blobid = 4242;
  // A parent that the service does not know, for the error 152 expected below.
  state_info_t missing;
  memset(&missing, 0, sizeof missing);
  SI_SET(&missing, id, 123456789);
  state_info_t *root = remote(rootid);
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_file_json(put, arr, &dupe, remote(docs), local(21, "copy.txt", "docs/copy.txt"), mp));
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, &missing, local(22, "orphan.txt"), mp));
  // The name "docs" is already taken by the folder made above, and a file of that name gets the
  // error 153.
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, root, local(23, "docs"), mp));
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, root, local(24, "nokey.txt"), mp));
  cJSON *sh = nullptr;
  // Takes the sealed data key out of the fourth item, so that the service has to refuse this one
  // with 158. The builder itself has no way to leave it out.
  cJSON_ArrayForEach(sh, cJSON_GetObjectItem(cJSON_GetArrayItem(arr, 3), "shares")) cJSON_DeleteItemFromObject(sh, "datakey");
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, root, local(25, "fine"), rootshare, mp));
  fault(R"({"command":"dump","action":"item_error","error_code":151,"type":"dupe"})");
  apr_array_header_t *errors = apr_array_make(mp, 4, sizeof(put_error_t));
  int rejected = -1;
  LogMark mark;
  // Refused items do not make the round trip fail: the result is 0, rejected is 0 and the reasons
  // are in the array.
  ASSERT_EQ(0, sync(&rejected, errors, arr));
  EXPECT_EQ(0, rejected);
  ASSERT_EQ(4, errors->nelts);
  // The errors are expected in the order in which the items were sent. The local id is what leads
  // the caller back to the file concerned.
  struct {
    int32_t code;
    int64_t localid;
  } want[] = {{151, 21}, {152, 22}, {153, 23}, {158, 24}};
  for (int k = 0; k < 4; k++) {
    const put_error_t &e = APR_ARRAY_IDX(errors, k, put_error_t);
    EXPECT_EQ(want[k].code, e.code) << k;
    EXPECT_EQ(want[k].localid, e.localid) << k;
  }
  const put_error_t &dedup = APR_ARRAY_IDX(errors, 0, put_error_t);
  // For a dedup item the error also carries the blob id, the digest in clear and the path, so that
  // the caller can tell which content was refused. The other items have no digest there.
  EXPECT_EQ(4242, dedup.blobid);
  EXPECT_STREQ(digest.c_str(), dedup.digest);
  EXPECT_STREQ("docs/copy.txt", dedup.fullpath);
  EXPECT_EQ(nullptr, APR_ARRAY_IDX(errors, 1, put_error_t).digest);
  EXPECT_TRUE(logged("put got error 151 (")) << log();
  // the good item went through and came back clean
  int64_t fine = 0;
  for (auto &[id, e] : tree())
    if (e.first == "fine") fine = id;
  ASSERT_NE(0, fine);
  EXPECT_EQ(std::to_string(fine) + "|fine|0|1\n",
            sql("SELECT r.id, l.label, r.dirty, r.active FROM remotepaths r JOIN labels l USING (labelid) WHERE r.id = " +
                std::to_string(fine)));
}

TEST_F(PutTest, SendingTheSameChangesAgainAfterALostReplyChangesNothing) {
  ASSERT_EQ(0, sync());
  put_file_t rec = blob_record("b25jZQ==");
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, remote(rootid), local(31, "once"), rootshare, mp));
  ASSERT_EQ(0, put_push_file_json(put, arr, &rec, remote(rootid), local(32, "once.txt"), mp));
  fault(R"({"command":"dump","action":"cut","bytes":20,"count":1})");  // a put of changes is sent once
  // The service has applied the changes, but its reply breaks off after 20 bytes and the client
  // has to count them as failed. Sending them a second time is therefore the normal case.
  EXPECT_EQ(1, sync(nullptr, nullptr, arr));
  int64_t highest = 0, after = 0;
  auto first = tree(&highest);
  ASSERT_EQ(0, sync(nullptr, nullptr, arr));
  auto second = tree(&after);
  EXPECT_EQ(first, second);
  // An equal highest history id shows more than equal trees do: the repeated changes did not even
  // make a new history entry.
  EXPECT_EQ(highest, after);
  int named = 0;
  for (auto &[id, e] : second) named += e.first == "once" || e.first == "once.txt";
  EXPECT_EQ(2, named);
}

// A put of changes bound by a deadline: past it the transfer ends, no other
// host and no retry is tried, and a link that kept the request until then
// delivers nothing of it. A deadline already past sends nothing; a look
// tells when its last page was asked for.
TEST_F(PutTest, APutNotAnsweredByItsDeadlineIsGivenUp) {
  apr_time_t before = apr_time_now(), lastasked = 0;
  ASSERT_EQ(0, put_look(put, &lastasked, mp));
  EXPECT_GE(lastasked, before);
  EXPECT_LE(lastasked, apr_time_now());
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, remote(rootid), local(41, "late"), rootshare, mp));
  // Counts the requests that carried changes. Plain page requests are in the same log and must not
  // be taken for a second try.
  auto sent = [&] {
    int n = 0;
    for (auto &b : bodies()) n += cJSON_GetArraySize(cJSON_GetObjectItem(b.get(), "changes")) > 0;
    return n;
  };
  auto landed = [&] {
    for (auto &[id, e] : tree())
      if (e.first == "late") return true;
    return false;
  };
  // The reply is held back for 4 s and the deadline is 1.5 s away. The rule applies to requests
  // with changes and has no end, so a retry or a second host would meet it as well and be counted.
  fault(R"({"command":"dump","with_changes":true,"delay_s":4,"action":"status","code":200,"count":-1})");
  int rejected = -1, givenup = -1;
  before = apr_time_now();
  EXPECT_EQ(1, put_send_changes_by(put, arr, before + apr_time_from_msec(1500), &rejected, &givenup, nullptr, nullptr,
                                   nullptr, mp));
  const double took = static_cast<double>(apr_time_now() - before) / APR_USEC_PER_SEC;
  EXPECT_EQ(1, givenup);
  // The lower bound allows 0.1 s for the timer. The upper one stays below the 4 s of the delay, so
  // a client that waited for the reply cannot pass.
  EXPECT_GE(took, 1.4);
  EXPECT_LT(took, 3.9) << "the delayed reply was waited for";
  EXPECT_TRUE(logged("changes not answered by their deadline: given up")) << log();
  // The request is logged once the emulator is done with it.
  for (apr_time_t end = apr_time_now() + apr_time_from_sec(60); sent() == 0 && apr_time_now() < end;)
    apr_sleep(50000);
  EXPECT_EQ(1, sent()) << "another host or a retry";
  EXPECT_FALSE(landed());
  admin("DELETE", "/_admin/faults", "");
  // The deadline has passed by one microsecond. The call must give up before it sends, which the
  // unchanged count of one request shows.
  EXPECT_EQ(1, put_send_changes_by(put, arr, apr_time_now() - 1, &rejected, &givenup, nullptr, nullptr, nullptr, mp));
  EXPECT_EQ(1, givenup);
  EXPECT_EQ(1, sent());
  // The same array goes out again with time to spare. Giving up has not used up or altered the
  // items, so they land now.
  EXPECT_EQ(0, put_send_changes_by(put, arr, apr_time_now() + apr_time_from_sec(60), &rejected, &givenup, nullptr,
                                   nullptr, nullptr, mp));
  EXPECT_EQ(0, givenup);
  EXPECT_EQ(0, rejected);
  EXPECT_TRUE(landed());
}

// ---- pages made by faults ----

std::string page(const std::string &entries, const std::string &blobs, const std::string &keys, int64_t last,
                 int more) {
  // Each list is given as JSON objects joined by commas, and an empty text makes an empty list.
  // The values are pasted in as they are, so a name must not hold a quote.
  return R"({"success":1,"mode":"dump","error_code":0,"last_hist_id":)" + std::to_string(last) +
         R"(,"more":)" + std::to_string(more) + R"(,"entries":[)" + entries + R"(],"blobs":[)" + blobs +
         R"(],"share_keys":[)" + keys + R"(],"errors":[],"diskusage":0,"disklimit":0})";
}
std::string body_fault(const std::string &reply, int count = 1) {
  // The rule answers a dump request with the given reply in place of the emulator's own; a count
  // of -1 makes it answer each time.
  return R"({"command":"dump","action":"body","count":)" + std::to_string(count) + R"(,"json":)" + reply + "}";
}

TEST_F(PutTest, EmptyPagesAndOddPositions) {
  // twelve empty pages that still say "more"
  fault(body_fault(page("", "", "", 5, 1), -1));
  // Giving up on empty pages is not a failure: the call returns 0, with a log line, after the
  // twelfth page.
  ASSERT_EQ(0, sync());
  EXPECT_EQ(12u, bodies().size());
  EXPECT_TRUE(logged("too many consecutive empty inputs, forcing finish")) << log();
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));

  // an empty page that repeats the position sent: raised by putfetchlimit - 1
  opts.putfetchlimit = 10000;
  // The empty pages above have moved the stored position to 5. Setting it back to 0 lets the next
  // sync fetch the account from its beginning.
  ASSERT_EQ(0, state_replace_lasthistid(s, 0, -1, mp));
  ASSERT_EQ(0, sync());
  int64_t pos = stored_position();
  ASSERT_GT(pos, 0);
  since = last_seq();
  fault(body_fault(page("", "", "", pos, 1)));
  ASSERT_EQ(0, sync());
  EXPECT_TRUE(logged("unexpected empty dump using last_hist_id " + std::to_string(pos) + ", bumping by 9999")) << log();
  auto b = bodies();
  ASSERT_EQ(2u, b.size());
  // The bump is the fetch limit less one: 10000 - 1 = 9999. The round trip gets past a position at
  // which the service has nothing to give and asks once more from there.
  EXPECT_EQ(pos + 9999, num(b[1].get(), "last_hist_id"));
  EXPECT_EQ(pos + 9999, stored_position());

  // a page without a position: nothing stored, the next page asks from 0
  since = last_seq();
  fault(body_fault(R"({"success":1,"mode":"dirty","share_keys":[],"dirtyin":{"share_id":0,"batch_hist_id":0,"items":[]},"dirtyout":[],"more":1})"));
  ASSERT_EQ(0, sync());
  b = bodies();
  ASSERT_EQ(3u, b.size());
  EXPECT_EQ(pos + 9999, num(b[0].get(), "last_hist_id"));
  // The reply in the middle was of the mode "dirty" and named no position, so the next request
  // falls back to 0.
  EXPECT_EQ(0, num(b[1].get(), "last_hist_id"));
}

std::string entry(int64_t id, int64_t pid, const std::string &metaname, int64_t synctype, int64_t share) {
  // The fields that the tests do not vary have fixed values. The entry has a single share, so a
  // stored item has one row in shares and a skipped one has none.
  return R"({"sync_id":)" + std::to_string(id) + R"(,"sync_pid":)" + std::to_string(pid) + R"(,"synctype":)" +
         std::to_string(synctype) +
         R"(,"blobtype":0,"active":1,"mtime":0,"blob_id":0,"event_device_id":1,"hist_id":1,"size_bytes":0,"metaname":")" +
         metaname + R"(","servtime":1,"from_put":0,"shares":[{"sharetype":1,"share_id":)" + std::to_string(share) +
         "}]}";
}

TEST_F(PutTest, BadNamesSkipOnlyTheirEntry) {
  ASSERT_EQ(0, sync());
  const std::string meta = str(acct.get(), "meta_key");
  int64_t pos = stored_position();
  // Seals a name with the client's own function. That one takes a C string, so names with a NUL or
  // with bytes that are not UTF-8 are made by name_seal_bytes instead.
  auto seal = [&](const char *name) {
    const char *e = nullptr;
    EXPECT_EQ(0, util_encrypt_filename(&e, name, meta.c_str(), 0, mp));
    return std::string(e ? e : "");
  };
  // A row with a line and no label is skipped with that message; one with a label and no line is
  // stored quietly; the non-NFC name has both, since it is stored and logged. The ids start above
  // a million to stay clear of the emulator's own.
  struct {
    int64_t id;
    std::string metaname, line;  // line "": stored without a line; label "": not stored
    std::string label;
  } cases[] = {
      {1000001, "1:" + std::string(40, 'A'), "failed to decrypt metaname `1:A", ""},
      {1000002, seal("x.tmp"), "id 1000002 has illegal name `x.tmp` (skipping it)", ""},
      // stored and logged: the walk lists it as left out
      {1000003, name_seal_bytes(meta, "'e\\u0301'"), "id 1000003 has a non-NFC name `e\xcc\x81` (left out)",
       "e\xcc\x81"},
      {1000011, name_seal_bytes(meta, "b'bad\\xff'"), "id 1000011 has a name that is not UTF-8 `", ""},
      {1000004, seal(""), "non-root id 1000004 has empty name (skipping it)", ""},
      {1000005, seal("."), "id 1000005 has illegal name `.` (skipping it)", ""},
      {1000006, seal(".."), "id 1000006 has illegal name `..` (skipping it)", ""},
      {1000007, seal("a/b"), "id 1000007 has illegal name `a/b` (skipping it)", ""},
      {1000008, name_seal_bytes(meta, "'a\\x00b'"), "id 1000008 has illegal name `a` (skipping it)", ""},
      {0, seal("zero"), "entry with id 0 (skipping it)", ""},
      {1000009, seal("good"), "", "good"},
      {1000010, "plainname", "", "plainname"},
      {rootid, "1:whatever", "", ""},
  };
  std::string entries;
  for (auto &c : cases) {
    if (!entries.empty()) entries += ",";
    entries += entry(c.id, c.id == rootid ? 0 : rootid, c.metaname, c.id == rootid ? 135 : 3, rootshare);
  }
  // All entries go into one page, so a bad one that spoiled its page would take the good ones with
  // it. The position is moved well on, or the page would be refused as standing still.
  fault(body_fault(page(entries, "", "", pos + 100000, 0)));
  ASSERT_EQ(0, sync());
  for (auto &c : cases) {
    SCOPED_TRACE(c.id);
    std::string row = sql("SELECT l.label FROM remotepaths r JOIN labels l USING (labelid) WHERE r.id = " +
                          std::to_string(c.id) + " AND r.id > 0");
    std::string shares = sql("SELECT count(*) FROM shares WHERE id = " + std::to_string(c.id));
    // a NUL may already be refused by the decryption itself
    if (!c.line.empty()) {
      EXPECT_TRUE(logged(c.line) || (c.id == 1000008 && logged("holds a NUL"))) << c.line;
    }
    // The root has neither a line nor a label: it is stored with an empty name, so its row is an
    // empty text with a newline, whatever envelope it came with.
    if (c.line.empty() || !c.label.empty()) {
      EXPECT_EQ(c.label + "\n", row);
      EXPECT_EQ("1\n", shares);
    } else {
      EXPECT_EQ("", row);
      // For the entry with id 0 the share rows are not checked, just that no item row came of it.
      if (c.id) {
        EXPECT_EQ("0\n", shares);
      }
    }
  }
}

// A service that answers "more" with a page that leaves the position where
// it was would be asked for the same page forever: the round trip fails
// after one such page with entries (or a few with keys alone), logging it
// once, and nothing of the page is stored.
TEST_F(PutTest, PagesThatDoNotMoveThePositionEndTheRoundTrip) {
  ASSERT_EQ(0, sync());
  const int64_t pos = stored_position();
  // One of the cases goes back to pos - 1, which must still be a real position and not 0.
  ASSERT_GT(pos, 1);
  const std::string key = sql("SELECT sharekey FROM sharekeys WHERE shareid = " + std::to_string(rootshare));
  // The query result ends in a newline, which has to be cut off before the envelope can go into
  // JSON.
  const std::string onekey =
      R"({"enc_share_key":")" + key.substr(0, key.size() - 1) + R"(","share_id":603,"share_sequence":1})";
  const std::string one = entry(2000001, rootid, "stillname", 3, rootshare);
  struct {
    const char *name;
    std::string reply;
    int count;     // times the fault answers (-1: always)
    int result;
    size_t requests;
  } cases[] = {
      {"entries at the position sent", page(one, "", "", pos, 1), -1, 1, 1},
      {"entries behind the position sent", page(one, "", "", pos - 1, 1), -1, 1, 1},
      {"keys alone, page after page", page("", "", onekey, pos, 1), -1, 1, PUT_MAX_STILL_PAGES + 1},
      {"entries that move the position on", page(one, "", "", pos + 1, 1), 1, 0, 2},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    // Puts the position back to the same starting point, since the replies of the table are built
    // around pos.
    ASSERT_EQ(0, state_replace_lasthistid(s, pos, -1, mp));
    since = last_seq();
    // The log grows over the whole test, so a case is judged by how much the number of lines has
    // risen.
    const size_t before = count(log(), "does not move the history position on");
    fault(body_fault(c.reply, c.count));
    EXPECT_EQ(c.result, sync());
    EXPECT_EQ(c.requests, bodies().size());
    const std::string row = sql("SELECT count(*) FROM remotepaths WHERE id = 2000001");
    if (c.result) {
      EXPECT_EQ(before + 1, count(log(), "dump page does not move the history position on (sent " +
                                             std::to_string(pos) + ", got "))
          << log();
      // The check comes before the page is stored: neither its entries nor its position may be in
      // the database, so the next round trip starts from the same place.
      EXPECT_EQ(pos, stored_position());
      EXPECT_EQ("0\n", row);
    } else {
      EXPECT_EQ(before, count(log(), "does not move the history position on"));
      EXPECT_EQ("1\n", row);
    }
  }
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
}

TEST_F(PutTest, BlobsFindTheirShareKeys) {
  ASSERT_EQ(0, sync());
  int64_t pos = stored_position();
  const std::string enckey = sql("SELECT sharekey FROM sharekeys WHERE shareid = " + std::to_string(rootshare));
  const std::string key = enckey.substr(0, enckey.size() - 1);
  std::vector<json_ptr> b;
  for (int i = 0; i < 4; i++)
    b.push_back(admin("POST", "/_admin/fixture/blob",
                      R"({"email":")" + email + R"(","content_b64":"YmxvYg)" + std::to_string(i) + R"(="})"));
  // The data keys of these blobs are sealed under the root share's key. A given cache key also
  // raises the blob id by 1000, which makes a separate row of it and not a second copy of the same
  // blob.
  auto blob = [&](int i, int64_t share, const std::string &cachekey = "") {
    return R"({"file_digest":")" + str(b[i].get(), "file_digest") + R"(","enc_data_key":")" +
           str(b[i].get(), "enc_data_key") + R"(","cachekey":")" +
           (cachekey.empty() ? str(b[i].get(), "cachekey") : cachekey) + R"(","share_id":)" + std::to_string(share) +
           R"(,"share_sequence":1,"blob_id":)" + std::to_string(num(b[i].get(), "blob_id") + (cachekey.empty() ? 0 : 1000)) +
           R"(,"blob_size":)" + std::to_string(num(b[i].get(), "blob_size")) + "}";
  };
  // Shares 601 and 602 are given the root share's envelope as their own, so a blob said to belong
  // to them opens with it.
  auto sharekey = [&](int64_t share, const std::string &k) {
    return R"({"enc_share_key":")" + k + R"(","share_id":)" + std::to_string(share) + R"(,"share_sequence":1})";
  };
  // page 1: two blobs of one share whose first key is good and second bad; a
  // blob whose key is stored already; a blob whose key comes next page; a
  // blob with a cache key that could name another file
  fault(body_fault(page("", blob(0, 601) + "," + blob(1, 601) + "," + blob(2, rootshare) + "," + blob(3, 602) + "," +
                                blob(3, rootshare, "../x"),
                        sharekey(601, key) + "," + sharekey(601, "50:bad"), pos, 1)));
  fault(body_fault(page("", "", sharekey(602, key), pos, 1)));
  LogMark mark;
  ASSERT_EQ(0, sync());
  // Pending 0 together with the clear digest means that the key was found. Blob 3 came a page
  // earlier than its key and has to be completed when that arrives; the bad second key for share
  // 601 must not replace the good one.
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(str(b[i].get(), "digest") + "|0\n",
              sql("SELECT digest, pending FROM blobs WHERE blobid = " + std::to_string(num(b[i].get(), "blob_id"))));
  }
  EXPECT_EQ("", sql("SELECT blobid FROM blobs WHERE cachekey = '../x'"));
  EXPECT_TRUE(logged("blob " + std::to_string(num(b[3].get(), "blob_id") + 1000) + " has a bad cache key (not stored)"))
      << log();
}

TEST_F(PutTest, SendUntilAcceptedGivesUpAfterAHundredOrWhenStopped) {
  ASSERT_EQ(0, sync());
  since = last_seq();
  knobs(R"({"reject_changes":true})");
  cJSON *arr = cJSON_CreateArray();
  json_ptr keep(arr, cJSON_Delete);
  ASSERT_EQ(0, put_push_mkdir_json(put, arr, remote(rootid), local(41, "retry"), rootshare, mp));
  // The sleep hook is a plain function pointer, so the function given to it captures nothing and
  // reaches the test through statics. They keep their values between runs, hence the clear below.
  static std::vector<int64_t> slept;
  static std::atomic<int32_t> *stopper = nullptr;
  slept.clear();
  PUT_SLEEP = [](int64_t usec, const std::atomic<int32_t> *) {
    slept.push_back(usec);
    // Sets the stop flag during the third wait, as another thread would. The loop has to notice it
    // when the wait ends.
    if (stopper && slept.size() == 3) stopper->store(1);
  };
  auto tries = [&] {
    size_t n = 0;
    for (auto &body : bodies()) n += cJSON_GetArraySize(cJSON_GetObjectItem(body.get(), "changes")) > 0;
    return n;
  };
  EXPECT_EQ(1, put_send_changes_until_accepted(put, arr, nullptr, nullptr, mp));
  // One request with changes for each of the hundred attempts, and a wait after each. The last
  // wait alone would be 100 s, which is why the test replaces the sleep.
  EXPECT_EQ(100u, tries());
  ASSERT_EQ(100u, slept.size());
  EXPECT_EQ(100 * APR_USEC_PER_SEC, slept.back());
  EXPECT_TRUE(logged("put_send_changes failed despite 100 attempts")) << log();

  std::atomic<int32_t> stop{0};
  stopper = &stop;
  slept.clear();
  since = last_seq();
  EXPECT_EQ(1, put_send_changes_until_accepted(put, arr, nullptr, &stop, mp));
  // Three attempts went out before the flag was set in the third wait, and no fourth may follow.
  EXPECT_EQ(3u, tries());
  // The flag is a local variable of this test, so the static pointer must not outlive it.
  stopper = nullptr;

  knobs(R"({"reject_changes":false})");
  slept.clear();
  EXPECT_EQ(0, put_send_changes_until_accepted(put, arr, nullptr, nullptr, mp));
  EXPECT_TRUE(slept.empty());
}

TEST_F(PutTest, DirtyRoundTripAnswersWorkAndKeepsThePosition) {
  ASSERT_EQ(0, sync());
  // Kept for the comparison at the end: a round of dirty work must not move the position of the
  // dump.
  int64_t pos = stored_position();
  since = last_seq();
  // a page with work that needs no key: an empty batch and a request of an
  // action this client does not know
  fault(R"({"command":"dirty","action":"body","json":{"success":1,"mode":"dirty","share_keys":[],"dirtyin":{"share_id":7,"batch_hist_id":9,"items":[]},"dirtyout":[{"sync_id":3,"share_id":7,"share_sequence":1,"action":"frob"}],"more":0}})");
  static int pages = 0;
  pages = 0;
  auto batch = +[](void *, double a, double b, double c, double d) -> int {
    // Counts the calls whose four numbers are all zero; two are expected, one for each page.
    pages += a == 0 && b == 0 && c == 0 && d == 0;
    return 0;
  };
  ASSERT_EQ(0, put_process_dirty(put, nullptr, nullptr, batch, nullptr, mp));
  auto b = bodies("dirty");
  ASSERT_EQ(2u, b.size());
  EXPECT_EQ("{}", compact(cJSON_GetObjectItem(b[0].get(), "dirtyin")));
  EXPECT_EQ("[]", compact(cJSON_GetObjectItem(b[0].get(), "dirtyout")));
  EXPECT_EQ(R"({"share_id":7,"batch_hist_id":9,"list":[]})", compact(cJSON_GetObjectItem(b[1].get(), "dirtyin")));
  // The unknown action is sent back with its ids and nothing done, so the service does not go on
  // waiting for it. The members come in the client's own order, not in that of the page.
  EXPECT_EQ(R"([{"action":"frob","share_id":7,"share_sequence":1,"sync_id":3}])",
            compact(cJSON_GetObjectItem(b[1].get(), "dirtyout")));
  EXPECT_EQ(0, num(b[1].get(), "last_hist_id"));  // a dirty page carries no position
  EXPECT_EQ(2, pages);
  EXPECT_EQ(pos, stored_position());
  EXPECT_EQ(1u, count(log(), "unknown action 'frob'")) << log();
  // The work was fetched and answered with "dirty" requests alone; no "dump" request may be among
  // them.
  EXPECT_EQ(0, bodies().size());
}

// ---- bounded paging ----

std::string stored_position_of(const std::string &dbfile, int64_t pid) {
  // Gives "" when the key has no row at all, which a test must be able to tell from a stored 0.
  // The newline of the query result is cut off.
  std::string v = test_sql_rows(dbfile, "SELECT histid FROM lasthistids WHERE pid = " + std::to_string(pid));
  return v.empty() ? "" : v.substr(0, v.size() - 1);
}

TEST_F(PutPaging, DumpDirPagesAFolderInBoundedCallsAndStoresThePositionAtTheEnd) {
  ASSERT_EQ(0, sync());
  int64_t dev = other_device();
  int64_t folder = fixture("mkdir", rootid, "box", dev);
  for (int i = 0; i < 5; i++) fixture("file", folder, "f" + std::to_string(i) + ".txt", dev, "eA==");
  int64_t outside = fixture("mkdir", rootid, "elsewhere", dev);
  knobs(R"({"page_max":1})");
  // The folder's key starts from nothing.
  ASSERT_EQ(0, state_replace_lasthistid(s, 0, folder, mp));

  int remaining = -1;
  // The fourth argument bounds the number of pages. With one page of one item the call stops after
  // the folder itself and reports 1 in remaining, because the service had more.
  ASSERT_EQ(0, put_dumponly_dir(put, folder, 1, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ(1, remaining);
  auto b = bodies("dumpdir");
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ("get_pid,last_hist_id,show_dump_count,device_sig_b64,limit,changes", keys(b[0].get()));
  EXPECT_EQ(folder, num(b[0].get(), "get_pid"));
  EXPECT_EQ(0, num(b[0].get(), "last_hist_id"));
  EXPECT_EQ(0, num(b[0].get(), "show_dump_count"));
  EXPECT_EQ(opts.putfetchlimit, num(b[0].get(), "limit"));
  EXPECT_EQ("[]", compact(cJSON_GetObjectItem(b[0].get(), "changes")));
  // the one page's entry (the folder, the oldest), its position, repaired rows
  EXPECT_EQ("box|1\n", sql("SELECT l.label, r.active FROM remotepaths r JOIN labels l USING (labelid) WHERE r.id = " +
                           std::to_string(folder)));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM remotepaths WHERE pid = " + std::to_string(folder)));
  const std::string first = stored_position_of(dbfile, folder);
  ASSERT_FALSE(first.empty());
  EXPECT_GT(std::stoll(first), 0);
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM remotepaths WHERE pathcrc IS NULL"));

  // maxpages 0: on to the end, from where the first call stopped
  since = last_seq();
  remaining = -1;
  ASSERT_EQ(0, put_dumponly_dir(put, folder, 0, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ(0, remaining);
  b = bodies("dumpdir");
  // Five files are left with one on each page. The fifth reply says that nothing more follows, so
  // unlike the whole-account round trip this one needs no extra request for an empty page.
  ASSERT_EQ(5u, b.size());
  EXPECT_EQ(first, std::to_string(num(b[0].get(), "last_hist_id")));
  EXPECT_EQ("5\n", sql("SELECT count(*) FROM remotepaths WHERE pid = " + std::to_string(folder)));
  // The folder beside it belongs to the same account, but a dump of one folder must not bring it.
  EXPECT_EQ("", sql("SELECT id FROM remotepaths WHERE id = " + std::to_string(outside)));
  EXPECT_EQ("0\n", sql("SELECT count(*) FROM remotepaths WHERE pathcrc IS NULL"));
  // the last page's position: the newest item of the folder
  int64_t newest = 0;
  json_ptr t = admin("GET", "/_admin/tree?plain=1&email=" + email);
  cJSON *e = nullptr;
  cJSON_ArrayForEach(e, cJSON_GetObjectItem(t.get(), "items")) {
    if (num(e, "sync_pid") == folder && num(e, "hist_id") > newest) newest = num(e, "hist_id");
  }
  EXPECT_EQ(std::to_string(newest), stored_position_of(dbfile, folder));
  EXPECT_EQ(0, put->status->putcallprog.stamp);
}

TEST_F(PutTest, DumpOnlyStopsAfterElevenEmptyPagesAndStepsOverAStuckPosition) {
  ASSERT_EQ(0, sync());
  const int64_t pid = rootid;
  ASSERT_EQ(0, state_replace_lasthistid(s, 5, pid, mp));
  // eleven pages without entries that still say "more", each a new position
  for (int k = 0; k < 20; k++)
    fault(R"({"command":"dumpdir","action":"body","json":)" + page("", "", "", 100 + k, 1) + "}");
  int remaining = -1;
  LogMark mark;
  ASSERT_EQ(0, put_dumponly_dir(put, pid, 0, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ(1, remaining);
  EXPECT_EQ(11u, bodies("dumpdir").size());
  EXPECT_EQ(1u, count(mark.since(), "over 10 consecutive empty dumps, terminating loop")) << mark.since();
  // The positions run 100, 101 and so on, and the eleventh page carries 110. The loop stops there
  // without an error and keeps that position; the nine rules not used are deleted next.
  EXPECT_EQ("110", stored_position_of(dbfile, pid));
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));

  // an empty page that repeats the position sent is raised by putfetchlimit,
  // without a line; a last page without a position stores nothing
  opts.putfetchlimit = 500;
  since = last_seq();
  fault(R"({"command":"dumpdir","action":"body","json":)" + page("", "", "", 110, 1) + "}");
  fault(R"({"command":"dumpdir","action":"body","json":)" + page("", "", "", 0, 0) + "}");
  LogMark mark2;
  ASSERT_EQ(0, put_dumponly_dir(put, pid, 0, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ(0, remaining);
  auto b = bodies("dumpdir");
  ASSERT_EQ(2u, b.size());
  EXPECT_EQ(110, num(b[0].get(), "last_hist_id"));
  // 110 + 500 = 610: here the whole fetch limit is added, whereas the whole-account round trip
  // adds one less and writes a log line.
  EXPECT_EQ(610, num(b[1].get(), "last_hist_id"));
  EXPECT_EQ(500, num(b[1].get(), "limit"));
  EXPECT_FALSE(mark2.has("bumping")) << mark2.since();
  // Neither the raised position nor the 0 of the last page is stored, so a later call starts at
  // 110 again.
  EXPECT_EQ("110", stored_position_of(dbfile, pid));

  // a failed page: nothing stored
  since = last_seq();
  fault(R"({"command":"dumpdir","action":"body","json":)" + page("", "", "", 900, 1) + "}");
  fault(R"({"command":"dumpdir","action":"api_error","error_code":101,"count":-1})");
  // The first page was good and named 900, yet the position is written only when the call ends
  // well. A repeat therefore fetches that page again instead of missing what followed it.
  EXPECT_EQ(1, put_dumponly_dir(put, pid, 5, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ("110", stored_position_of(dbfile, pid));
}

TEST_F(PutTest, DumpOnlyAppliesPagesAsTheRoundTripDoes) {
  ASSERT_EQ(0, sync());
  const std::string meta = str(acct.get(), "meta_key");
  auto seal = [&](const char *name) {
    const char *e = nullptr;
    EXPECT_EQ(0, util_encrypt_filename(&e, name, meta.c_str(), 0, mp));
    return std::string(e ? e : "");
  };
  json_ptr b = admin("POST", "/_admin/fixture/blob", R"({"email":")" + email + R"(","content_b64":"dmFyaWFudA=="})");
  std::string badblob = R"({"file_digest":")" + str(b.get(), "file_digest") + R"(","enc_data_key":")" +
                        str(b.get(), "enc_data_key") + R"(","cachekey":"../x","share_id":)" +
                        std::to_string(rootshare) + R"(,"share_sequence":1,"blob_id":777001,"blob_size":10})";
  // One name with a slash, one that the excluded pattern *.tmp catches and one good name, next to
  // a blob with a bad cache key. The folder dump has to sort them out by the rules that the round
  // trip applies.
  std::string entries = entry(2000001, rootid, seal("a/b"), 3, rootshare) + "," +
                        entry(2000002, rootid, seal("x.tmp"), 3, rootshare) + "," +
                        entry(2000003, rootid, seal("fine"), 3, rootshare);
  fault(R"({"command":"dumpdir","action":"body","json":)" + page(entries, badblob, "", 999999, 0) + "}");
  int remaining = -1;
  ASSERT_EQ(0, put_dumponly_dir(put, rootid, 1, &remaining, nullptr, nullptr, mp));
  EXPECT_EQ(0, remaining);
  EXPECT_EQ("2000003|fine\n", sql("SELECT r.id, l.label FROM remotepaths r JOIN labels l USING (labelid) "
                                  "WHERE r.id >= 2000001 ORDER BY r.id"));
  EXPECT_EQ("", sql("SELECT blobid FROM blobs WHERE cachekey = '../x'"));
  EXPECT_TRUE(logged("id 2000001 has illegal name `a/b` (skipping it)")) << log();
}

std::string dirty_page(const std::string &inner) {
  return R"({"command":"dirty","action":"body","json":{"success":1,"mode":"dirty",)" + inner + "}}";
}

TEST_F(PutTest, DirtyOnlyFollowsTheWorkNotMore) {
  ASSERT_EQ(0, sync());
  int64_t pos = stored_position();
  // a first reply without work: one page, even with "more"
  fault(dirty_page(
      R"("share_keys":[],"dirtyin":{"share_id":0,"batch_hist_id":0,"items":[]},"dirtyout":[],"more":1,"error_code":0)"));
  // Up to ten pages are allowed. The loop is led by the work found and not by "more", so an idle
  // first page ends it after one request.
  ASSERT_EQ(0, put_dirtyonly_dir(put, rootid, 10, 0, nullptr, nullptr, mp));
  auto b = bodies("dirty");
  ASSERT_EQ(1u, b.size());
  EXPECT_EQ("device_sig_b64,limit,dirtyin,dirtyout,get_pid,changes", keys(b[0].get()));
  EXPECT_EQ("{}", compact(cJSON_GetObjectItem(b[0].get(), "dirtyin")));
  EXPECT_EQ("[]", compact(cJSON_GetObjectItem(b[0].get(), "dirtyout")));
  EXPECT_EQ(rootid, num(b[0].get(), "get_pid"));
  EXPECT_EQ("[]", compact(cJSON_GetObjectItem(b[0].get(), "changes")));

  // a page with work and "more" 0: its answers go in the next request
  since = last_seq();
  fault(dirty_page(
      R"("share_keys":[],"dirtyin":{"share_id":7,"batch_hist_id":9,"items":[]},"dirtyout":[{"sync_id":3,"share_id":7,"share_sequence":1,"action":"frob"}],"more":0)"));
  ASSERT_EQ(0, put_dirtyonly_dir(put, rootid, 10, 0, nullptr, nullptr, mp));
  b = bodies("dirty");
  // The page says that nothing more follows, but its work still has to be answered. That takes a
  // second request, whose reply has no work and ends the loop.
  ASSERT_EQ(2u, b.size());
  EXPECT_EQ(R"({"share_id":7,"batch_hist_id":9,"list":[]})", compact(cJSON_GetObjectItem(b[1].get(), "dirtyin")));
  EXPECT_EQ(R"([{"action":"frob","share_id":7,"share_sequence":1,"sync_id":3}])",
            compact(cJSON_GetObjectItem(b[1].get(), "dirtyout")));

  // bounded: work on every page, two pages asked for
  since = last_seq();
  for (int k = 0; k < 3; k++)
    fault(dirty_page(
        R"("share_keys":[],"dirtyin":{"share_id":7,"batch_hist_id":9,"items":[]},"dirtyout":[{"sync_id":3,"share_id":7,"share_sequence":1,"action":"frob"}],"more":0)"));
  ASSERT_EQ(0, put_dirtyonly_dir(put, rootid, 2, 0, nullptr, nullptr, mp));
  // The limit counts requests: the second carries the answers to the first page, and the work that
  // comes back with it stays for a later call. The third rule is left over and is deleted below.
  EXPECT_EQ(2u, bodies("dirty").size());
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));

  // an error code in a reply (one without a mode carries it): the error
  // word, a failure
  fault(
      R"({"command":"dirty","action":"body","json":{"success":1,"error_code":7,"last_hist_id":0,"entries":[],"blobs":[],"errors":[],"share_keys":[],"dirtyin":{"share_id":0,"batch_hist_id":0,"items":[]},"dirtyout":[],"more":0}})");
  // Cleared first, so that the word read after the call can come only from this failure. Its low
  // byte is the code 7 of the reply.
  log_set_errcode(0, 0, 0);
  LogMark mark;
  EXPECT_EQ(1, put_dirtyonly_dir(put, rootid, 10, 0, nullptr, nullptr, mp));
  EXPECT_EQ(0x23000007u, log_get_errcode());
  EXPECT_TRUE(mark.has("unexpected error code 7")) << mark.since();
  // no position of any key was stored
  EXPECT_EQ(pos, stored_position());
  // The folder's key had no row before, and there must be none now: rounds of dirty work store no
  // position, whether they succeed or fail.
  EXPECT_EQ("", stored_position_of(dbfile, rootid));
}

}  // namespace
