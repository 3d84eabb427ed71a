// Batch uploads and the thumbnail backfill against the service emulator:
// what one batch sends and records for good, changed, refused and known
// files, the refusals of the request, and a backfill pass over pictures
// with their local and remote rows. What the emulator stored is opened with
// zcrypto, never with the engine's own decryption.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <random>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "config/opt.h"
#include "config/util_cfgdir.h"
#include "crypto/encrypt.h"
#include "init.h"
#include "put/put.h"
#include "put/put_backfill.h"
#include "state/state_local.h"
#include "state/state_share.h"
#include "state/state_stmt.h"
#include "service_fixture.h"
#include "testutil.h"
#include "transfer/upload_batch.h"

namespace {

// The bytes depend only on seed and size, so a run can be repeated, and different seeds keep the
// files from being duplicates of each other by accident.
void make_file(const std::string &path, int64_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string data(static_cast<size_t>(size), '\0');
  for (auto &c : data) c = static_cast<char>(rng());
  test_write_file(path, data);
}

// Gives -1 for a member that is missing or not a number, which the ids and sizes read here do not
// use.
double json_num(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// Fixture for uploads over the wire. The account and the sync folder are made once for the suite,
// while each test gets a new curl handle and upload context. A test writes files, describes them
// with row(), sends them, and then compares the returned records with sent(), the chunks the
// emulator logged since the last mark(), and with blob_opens_to(), which decrypts what it stored.
class BatchWire : public ServiceEngineTest<> {
 public:
  static inline cJSON *ACCT = nullptr;
  static inline std::string SYNC;
  CURL *curl_ = nullptr;
  upload_t *u_ = nullptr;
  // The log position of the last mark(); requests() asks the emulator for the entries after it.
  int64_t since_ = 0;

  BatchWire() : ServiceEngineTest("zelvo-batchtest") {}

  static void SetUpTestSuite() {
    // Does nothing once the account exists. If the start or the account fails, ACCT stays null and
    // SetUp reports that for each test.
    if (ACCT || !start("zelvo-batchtest")) return;
    ACCT = service_account(*SVC, "batch@example.org").release();
    if (!ACCT) return;
    service_account_options(ACCT, ACCOUNT_KEYS | ACCOUNT_IDS, OPT);
    SYNC = test_tmpdir("batch-sync");
    snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", SYNC.c_str());
    OPT->blurlogs = 0;  // the messages are read with their file names
  }

  void SetUp() override {
    // Stops here when the base set-up fails, because everything below uses the service and the
    // pool it prepares.
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_NE(nullptr, ACCT) << "no fixture account";
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"quota_enforce":true,"max_inflight":0})"));
    // The seams are hooks shared by the whole process. They are cleared here and in TearDown, so
    // that a hook set by one test cannot fire in the next.
    UPLOAD_SEAM = {};
    UPLOAD_BATCH_SEAM = {nullptr, nullptr};
    THUMBNAIL_TEST_SOURCE = nullptr;
    OPT->skipdedup = 0;
    // The limit that FilesRefusedOneByOne probes with files of 5000000 and 5000001 bytes.
    OPT->largeuploadfilesize = 5000000;
    ASSERT_NE(nullptr, curl_ = curl_easy_init());
    ASSERT_EQ(0, upload_create(&u_, OPT, STATE, curl_, nullptr, mp));
    // Last, so that requests made during set-up are not counted as the test's own.
    mark();
  }

  void TearDown() override {
    UPLOAD_SEAM = {};
    UPLOAD_BATCH_SEAM = {nullptr, nullptr};
    THUMBNAIL_TEST_SOURCE = nullptr;
    curl_easy_cleanup(curl_);
    ServiceEngineTest::TearDown();
  }

  void mark() { since_ = last_seq(); }

  // The request log since the mark for one command; the caller deletes it.
  cJSON *requests(const char *command) {
    std::string body;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since_) + "&command=" + command, "", &body);
    cJSON *js = cJSON_Parse(body.c_str());
    // Detaching lets the array outlive the rest of the reply. Without "lines" the result is null,
    // which cJSON's loop and delete accept, so it reads as no requests.
    cJSON *lines = cJSON_DetachItemFromObject(js, "lines");
    cJSON_Delete(js);
    return lines;
  }

  // (cachekey, object_type) of the chunks of each request since the mark.
  std::vector<std::vector<std::pair<std::string, std::string>>> sent() {
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    cJSON *lines = requests("uploadmultichunk");
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, lines) {
      // The chunk list sits at body.json.chunks of a log line; a line without it adds an empty
      // entry, so the size of the result is still the number of requests.
      const cJSON *json = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(line, "body"), "json");
      std::vector<std::pair<std::string, std::string>> chunks;
      const cJSON *c = nullptr;
      cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(json, "chunks")) {
        chunks.emplace_back(json_str(c, "cachekey"), json_str(c, "object_type"));
      }
      out.push_back(chunks);
    }
    cJSON_Delete(lines);
    return out;
  }

  // Whether the stored blob opens with zcrypto under datakey to the bytes of file.
  static bool blob_opens_to(const std::string &cachekey, const std::string &datakey, const std::string &file) {
    std::string body;
    if (SVC->admin("GET", "/_admin/blob/" + cachekey, "", &body) != 200) return false;
    std::string blob = file + ".blob", plain = file + ".plain";
    test_write_file(blob, body);
    // The && runs the comparison only after a successful decryption, so a wrong key and a wrong
    // content both give false. The arguments stand in single quotes, so the paths must not contain
    // one.
    int rc = test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py stream-open '" +
                      datakey + "' '" + blob + "' '" + plain + "' && cmp -s '" + plain + "' '" + file + "'");
    unlink(blob.c_str());
    unlink(plain.c_str());
    return rc == 0;
  }

  std::string path(const std::string &name) { return SYNC + "/" + name; }

  // The local row of a file as the listing leaves it.
  state_info_t row(const std::string &file, int64_t id) {
    // Takes the file as it is at this moment, so it must be called after the content is written; a
    // later change makes the row stale, which some tests want.
    state_info_t r{};
    apr_finfo_t finfo;
    const char *digest = nullptr;
    EXPECT_EQ(APR_SUCCESS, apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp));
    EXPECT_EQ(0, util_file_digest(&digest, file.c_str(), mp));
    SI_SET(&r, id, id);
    // Copied into the pool, because the row keeps the pointer and may outlive the string that was
    // passed in.
    SI_SET(&r, fullpath, apr_pstrdup(mp, file.c_str()));
    SI_SET(&r, digest, digest);
    SI_SET(&r, shortdigest, util_to_shortdigest(digest));
    SI_SET(&r, filetype, static_cast<int64_t>(1));
    // Takes the identity of the file from the stat result; the backfill tests read size, device,
    // inode and mtime back from the row.
    state_info_set_identity(&r, &finfo);
    return r;
  }
};

// Three files whose second grows while its digest is taken: the one request
// carries the first and third files' content only, and those blobs open to
// the files.
TEST_F(BatchWire, FileGrowingDuringItsDigestIsLeftOut) {
  std::vector<std::string> files = {path("g1.txt"), path("g2.txt"), path("g3.txt")};
  // The sizes are 1000, 1001 and 1002 and the seeds 10, 11 and 12, so each file can be told from
  // the others by size and content.
  for (size_t i = 0; i < files.size(); i++) make_file(files[i], 1000 + static_cast<int64_t>(i), 10 + i);
  std::vector<state_info_t> rows;
  for (size_t i = 0; i < files.size(); i++) rows.push_back(row(files[i], 100 + static_cast<int64_t>(i)));
  // Static because the hook below is a plain function pointer: a lambda converts to one only when
  // it captures nothing.
  static std::string grow;
  grow = files[1];
  // The file grows but keeps its time: only the size tells.
  UPLOAD_BATCH_SEAM.after_digest = [](void *, const char *p) {
    struct stat st;
    // The hook acts on the second file only. The stat comes before the write, since the old times
    // are needed afterwards.
    if (grow != p || stat(p, &st) != 0) return;
    test_write_file(grow, test_read_file(grow) + "more");
    // In the order utimensat expects, access time first and then modification time.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    utimensat(AT_FDCWD, p, times, 0);
  };
  std::vector<put_file_t> recs(3);
  int finals = 0;
  auto prog = [](void *d, double, double, double, double) {
    ++*static_cast<int *>(d);
    return 0;
  };
  // One file that drops out does not fail the batch: the call returns 0 and the record's type
  // tells the outcome for each file.
  ASSERT_EQ(0, upload_send_batch(u_, recs.data(), rows.data(), 3, prog, &finals, mp));
  EXPECT_EQ(PUT_FILE_TYPE_WHOLE, recs[0].type);
  // Type 0 marks a file that was left out.
  EXPECT_EQ(0, recs[1].type);
  EXPECT_EQ(PUT_FILE_TYPE_WHOLE, recs[2].type);
  EXPECT_TRUE(logged("file `" + files[1] + "` size changed during digest calc"));
  EXPECT_TRUE(logged("error preparing putctx for `" + files[1] + "` (skipping)"));
  EXPECT_GE(finals, 1);
  auto reqs = sent();
  ASSERT_EQ(1u, reqs.size());
  // One chunk for each of the two remaining files; as text files they add no thumbnails.
  ASSERT_EQ(2u, reqs[0].size());
  for (int i : {0, 2}) {
    const put_whole_t &w = recs[i].data.whole;
    EXPECT_EQ(100 + i, int64_t{w.id});  // copies: the record is packed
    EXPECT_EQ(1000 + i, int64_t{w.file.size});
    EXPECT_STREQ(rows[i].digest, w.file.digest);
    EXPECT_EQ(0, w.sig.cachekey[0]) << "batch uploads make no signature";
    EXPECT_TRUE(blob_opens_to(w.file.cachekey, w.datakey, files[i]));
  }
  for (const auto &c : reqs[0]) EXPECT_EQ("btFILE", c.second);
}

// The size limit and the row's digest decide per file; thumbnails of
// pictures ride in the same request.
TEST_F(BatchWire, FilesRefusedOneByOne) {
  struct {
    const char *name;
    int64_t size;
    bool wrongdigest;
    int type;
    const char *message;  // %s: the path
  } cases[] = {
      {"big.bin", 5000001, false, 0, "bundled upload rejecting file `%s` (5000001b) since it is larger than 5000000"},
      {"limit.bin", 5000000, false, 1, nullptr},
      {"wrong.bin", 3000, true, 0, "file `%s` real digest ("},
      {"pic.jpg", 2000, false, 1, nullptr},
  };
  std::vector<state_info_t> rows;
  std::vector<std::string> files;
  int64_t id = 200;
  for (const auto &c : cases) {
    files.push_back(path(c.name));
    make_file(files.back(), c.size, static_cast<unsigned>(id));
    rows.push_back(row(files.back(), id++));
    // Replaced after row() has computed the real digest, so the file and its identity are right
    // and only the digest disagrees.
    if (c.wrongdigest) SI_SET(&rows.back(), digest, "0000000000000000000000000000000000000000");
  }
  // Stands in for the helper process with fixed views, so their content can be compared below; 13
  // and 14 are the lengths of the two strings.
  THUMBNAIL_TEST_SOURCE = [](thumbnail_source_t *src, const char *, apr_pool_t *) {
    thumbnail_s_to_p_set_view(&src->small, "small picture", 13);
    thumbnail_s_to_p_set_view(&src->large, "large picture!", 14);
    return 0;
  };
  std::vector<put_file_t> recs(rows.size());
  ASSERT_EQ(0, upload_send_batch(u_, recs.data(), rows.data(), static_cast<int>(rows.size()), nullptr, nullptr, mp));
  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(cases[i].type, recs[i].type) << cases[i].name;
    if (cases[i].message) {
      std::string m = cases[i].message;
      // Puts the real path in place of %s. For wrong.bin the expected text ends at the bracket,
      // because the computed digest follows there.
      m.replace(m.find("%s"), 2, files[i]);
      EXPECT_TRUE(logged(m)) << m;
    }
  }
  EXPECT_TRUE(logged("!= supplied digest (0000000000000000000000000000000000000000)"));
  auto reqs = sent();
  ASSERT_EQ(1u, reqs.size());
  std::vector<std::string> types;
  for (const auto &c : reqs[0]) types.push_back(c.second);
  // The refused files leave no chunks. The two file contents come first, for limit.bin and
  // pic.jpg, and then the two thumbnails of pic.jpg.
  EXPECT_EQ((std::vector<std::string>{"btFILE", "btFILE", "btTHUMB1", "btTHUMB2"}), types);
  EXPECT_TRUE(blob_opens_to(recs[1].data.whole.file.cachekey, recs[1].data.whole.datakey, files[1]));
  const put_whole_t &pic = recs[3].data.whole;
  EXPECT_EQ(64u, strlen(pic.thumb1.cachekey));
  EXPECT_EQ(64u, strlen(pic.thumb2.cachekey));
  std::string small = path("small.expect");
  test_write_file(small, "small picture");
  // Thumbnail 1 is the small view, and it opens with the same data key as the picture itself.
  EXPECT_TRUE(blob_opens_to(pic.thumb1.cachekey, pic.datakey, small));
}

// A key change (a password change, a restore, a detach) rewrites the key
// fields while batches upload: the transfers read them through a copy taken
// under their mutex, so ThreadSanitizer sees no race, and every batch still
// signs with a whole signature.
TEST_F(BatchWire, KeysRewrittenWhileBatchesUpload) {
  // Taken before the writer starts, so that they can be read later without the mutex. The writer
  // puts the same values back each time, so a whole signature always equals sig.
  const std::string priv = OPT->privkey, meta = OPT->metakey, sig = OPT->devicesig;
  std::atomic<bool> stop{false};
  std::atomic<int> rewrites{0};
  std::thread writer([&] {
    while (!stop.load()) {
      {
        std::lock_guard<std::mutex> keys(OPT_KEY_MUTEX);
        // Byte by byte, as a slow writer would: a reader without the
        // mutex could meet any mix of old and new.
        for (size_t i = 0; i <= sig.size(); i++) OPT->devicesig[i] = sig.c_str()[i];
        apr_cpystrn(OPT->privkey, priv.c_str(), sizeof OPT->privkey);
        apr_cpystrn(OPT->metakey, meta.c_str(), sizeof OPT->metakey);
      }
      rewrites++;
      // Outside the lock, to give a waiting upload the chance to take the mutex.
      std::this_thread::yield();
    }
  });
  THUMBNAIL_TEST_SOURCE = [](thumbnail_source_t *src, const char *, apr_pool_t *) {
    thumbnail_s_to_p_set_view(&src->small, "small picture", 13);
    thumbnail_s_to_p_set_view(&src->large, "large picture!", 14);
    return 0;
  };
  const int rounds = 3, perbatch = 3;
  std::vector<std::string> files;
  std::vector<put_file_t> recs(rounds * perbatch);
  for (int r = 0; r < rounds; r++) {
    std::vector<state_info_t> rows;
    for (int i = 0; i < perbatch; i++) {
      // The first file of each batch is a picture, so thumbnails are also made and sent while the
      // keys change.
      files.push_back(path("keys" + std::to_string(r) + "_" + std::to_string(i) + (i == 0 ? ".jpg" : ".txt")));
      make_file(files.back(), 500 + 10 * i, static_cast<unsigned>(900 + r * perbatch + i));
      rows.push_back(row(files.back(), 900 + r * perbatch + i));
    }
    // An EXPECT and not an ASSERT: returning here would destroy the writer thread while it is
    // still joinable, which ends the whole process. Each round fills its own part of recs; round 2
    // starts at index 6.
    EXPECT_EQ(0, upload_send_batch(u_, &recs[r * perbatch], rows.data(), perbatch, nullptr, nullptr, mp));
  }
  stop = true;
  writer.join();
  // Without at least one rewrite the test would have proved nothing about the mutex.
  EXPECT_GT(rewrites.load(), 0);
  auto reqs = sent();
  ASSERT_EQ(static_cast<size_t>(rounds), reqs.size());
  cJSON *lines = requests("uploadmultichunk");
  const cJSON *line = nullptr;
  cJSON_ArrayForEach(line, lines) {
    const cJSON *json = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(line, "body"), "json");
    // Compared in full, so a signature mixed from parts or cut short would fail.
    EXPECT_EQ(sig, json_str(json, "device_sig_b64"));
  }
  cJSON_Delete(lines);
  for (size_t i = 0; i < recs.size(); i++) {
    ASSERT_EQ(PUT_FILE_TYPE_WHOLE, recs[i].type) << files[i];
    // The contents must open as well, with the data key noted in each record.
    EXPECT_TRUE(blob_opens_to(recs[i].data.whole.file.cachekey, recs[i].data.whole.datakey, files[i])) << files[i];
  }
}

// A row lacking a field fails the batch before anything is sent.
TEST_F(BatchWire, RowWithoutInodeFailsTheBatch) {
  std::string f = path("noinode.txt");
  make_file(f, 100, 3);
  state_info_t rows[2] = {row(f, 300), row(f, 301)};
  // Clears only the mark that the field is set; the inode value is still there. The engine has to
  // go by the mark.
  rows[1].setflags &= ~SI_MASK(inode);
  put_file_t recs[2];
  EXPECT_EQ(1, upload_send_batch(u_, recs, rows, 2, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("SI_VALID(linfo, inode) returned NULL"));
  // The first row is complete, yet nothing is sent for it either, so the check comes before the
  // request.
  EXPECT_TRUE(sent().empty());
}

// Refusals of the request fail the whole batch.
TEST_F(BatchWire, RefusedRequestFailsTheBatch) {
  std::string f = path("refused.txt");
  make_file(f, 5000, 4);
  state_info_t r = row(f, 400);
  struct {
    const char *what;
    const char *rule;
    int disklimit;
  } cases[] = {
      {"quota", nullptr, 1000},
      {"drop everywhere", R"({"command":"uploadmultichunk","host":"*","count":-1,"action":"drop"})", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the rules of the case before, so that each case fails for its own reason only.
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    if (c.rule) fault(c.rule);
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/account",
                              "{\"email\":\"batch@example.org\",\"disklimit\":" + std::to_string(c.disklimit) + "}"));
    put_file_t rec;
    EXPECT_EQ(1, upload_send_batch(u_, &rec, &r, 1, nullptr, nullptr, mp));
  }
  // The account is shared by the suite, so the limit goes back to 0 for the tests that follow.
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/account", R"({"email":"batch@example.org","disklimit":0})"));
}

// Files whose content the service already holds: dedups, no request, and
// still the final progress call.
TEST_F(BatchWire, AllDedupsSendNothing) {
  std::string a = path("known-a.bin"), b = path("known-b.bin");
  make_file(a, 4000, 21);
  // Same bytes under another name: the one blob registered below has to serve both files.
  test_write_file(b, test_read_file(a));
  std::string b64, body;
  // -w0 keeps the output on one line, since a raw line break would not be valid inside the JSON
  // string.
  test_run("base64 -w0 '" + a + "'", &b64);
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/fixture/blob",
                            R"({"email":"batch@example.org","content_b64":")" + b64 + "\"}", &body));
  cJSON *fx = cJSON_Parse(body.c_str());
  const char *encshare = nullptr;
  // The fixture hands out the share key in the clear; the state gets it encrypted to the account's
  // public key.
  ASSERT_EQ(0, util_encrypt_pk(&encshare, json_str(ACCT, "share_key").c_str(), OPT->pubkey, mp));
  apr_array_header_t *keys = apr_array_make(mp, 1, sizeof(state_info_t *));
  state_info_t *k = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(k, shareid, static_cast<int64_t>(json_num(fx, "share_id")));
  SI_SET(k, shareseq, static_cast<int64_t>(json_num(fx, "share_sequence")));
  SI_SET(k, sharekey, encshare);
  APR_ARRAY_PUSH(keys, state_info_t *) = k;
  // Stores the share key under the same share id and sequence that the blob row below refers to;
  // with it the engine can open the blob's encrypted data key.
  ASSERT_EQ(0, state_replace_sharekey(STATE, keys, mp));
  state_info_t ra = row(a, 500), rb = row(b, 501);
  apr_array_header_t *blobs = apr_array_make(mp, 1, sizeof(state_info_t *));
  state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
  SI_SET(i, blobid, static_cast<int64_t>(json_num(fx, "blob_id")));
  SI_SET(i, cachekey, apr_pstrdup(mp, json_str(fx, "cachekey").c_str()));
  SI_SET(i, datakey, apr_pstrdup(mp, json_str(fx, "enc_data_key").c_str()));
  // The digest ties the blob to the local files. It is taken from the first file and holds for the
  // second too, as their contents are equal.
  SI_SET(i, digest, ra.digest);
  SI_SET(i, shortdigest, ra.shortdigest);
  SI_SET(i, shareid, static_cast<int64_t>(json_num(fx, "share_id")));
  SI_SET(i, shareseq, static_cast<int64_t>(json_num(fx, "share_sequence")));
  SI_SET(i, blobsize, static_cast<int64_t>(json_num(fx, "blob_size")));
  SI_SET(i, pending, static_cast<int64_t>(0));
  APR_ARRAY_PUSH(blobs, state_info_t *) = i;
  ASSERT_EQ(0, state_replace_blob(STATE, blobs, nullptr, nullptr, mp));
  // Copied out before the tree is deleted. This is the plain data key, while the state was given
  // only the encrypted one, so a match below shows that the engine decrypted it.
  std::string datakey = json_str(fx, "data_key");
  cJSON_Delete(fx);

  state_info_t rows[2] = {ra, rb};
  put_file_t recs[2];
  struct progress_t {
    int calls = 0;
    // Starts at -1, so that a total of 0 can only come from a progress call.
    double total = -1;
  } prog;
  auto fn = [](void *d, double, double, double total, double) {
    auto *p = static_cast<progress_t *>(d);
    p->calls++;
    p->total = total;
    return 0;
  };
  ASSERT_EQ(0, upload_send_batch(u_, recs, rows, 2, fn, &prog, mp));
  for (const auto &rec : recs) {
    EXPECT_EQ(PUT_FILE_TYPE_DEDUP, rec.type);
    EXPECT_EQ(datakey, rec.data.dedup.datakey);
  }
  // The record follows its own row, although both files share one blob.
  EXPECT_EQ(501, int64_t{recs[1].data.dedup.id});
  EXPECT_EQ(1, prog.calls);
  // One closing call with a total of 0 tells the caller that the batch is done when there was
  // nothing to transfer.
  EXPECT_EQ(0, prog.total);
  EXPECT_TRUE(sent().empty());
}

// ---- the thumbnail backfill

// Rows written on a connection of the test's own, beside the engine's.
struct StateDb {
  sqlite3 *db = nullptr;
  explicit StateDb(const char *file) {
    EXPECT_EQ(SQLITE_OK, sqlite3_open(file, &db));
    // Waits up to ten seconds for a lock held by the engine's connection; otherwise a statement
    // could fail at once with a busy error.
    sqlite3_busy_timeout(db, 10000);
  }
  ~StateDb() { sqlite3_close(db); }
  template <typename... A>
  void run(const char *sql, A... args) {
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql, -1, &st, nullptr)) << sql << sqlite3_errmsg(db);
    int idx = 0;
    (bind(st, ++idx, args), ...);
    EXPECT_EQ(SQLITE_DONE, sqlite3_step(st)) << sql << sqlite3_errmsg(db);
    sqlite3_finalize(st);
  }
  // Joins the first column of the rows with spaces, so three rows can be compared as one string
  // such as "128 128 128"; a NULL adds empty text.
  std::string column(const std::string &sql) {
    std::string out;
    sqlite3_stmt *st = nullptr;
    EXPECT_EQ(SQLITE_OK, sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr)) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const unsigned char *t = sqlite3_column_text(st, 0);
      out += (out.empty() ? "" : " ") + std::string(t ? reinterpret_cast<const char *>(t) : "");
    }
    sqlite3_finalize(st);
    return out;
  }
  static void bind(sqlite3_stmt *st, int idx, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the argument does not have to live until the
    // step.
    sqlite3_bind_text(st, idx, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  }
  static void bind(sqlite3_stmt *st, int idx, const char *v) { sqlite3_bind_text(st, idx, v, -1, SQLITE_TRANSIENT); }
  static void bind(sqlite3_stmt *st, int idx, int64_t v) { sqlite3_bind_int64(st, idx, v); }
  static void bind(sqlite3_stmt *st, int idx, int v) { sqlite3_bind_int64(st, idx, v); }
};

class BackfillWire : public BatchWire {
 protected:
  // The last four are bases 10000 apart to which the picture's number is added, so the ranges do
  // not meet. Picture 7 has blob 810007, remote row 820007, local row 830007 and path checksum
  // 840007.
  static constexpr int64_t SHARE = 880001, BLOB = 810000, RID = 820000, LID = 830000, CRC = 840000;
  int64_t root_ = 0;
  std::vector<std::string> files_;
  std::vector<std::string> keys_;  // plain data keys

  // count pictures under the sync root, each with its remote row, blob, local
  // row and cached digest; picture `wrong` has another digest locally.
  void pictures(StateDb &db, int count, int wrong) {
    root_ = static_cast<int64_t>(json_num(ACCT, "sync_id"));
    // Makes the engine's sync root the same folder that the remote rows below name as their
    // parent.
    OPT->rootsyncid = root_;
    const char *share = nullptr, *encshare = nullptr;
    ASSERT_EQ(0, util_rand_sharekey(&share, mp));
    // The same share key is used twice: encrypted to the public key for the sharekeys table, and
    // in the clear to wrap the data key of each picture.
    ASSERT_EQ(0, util_encrypt_pk(&encshare, share, OPT->pubkey, mp));
    db.run("INSERT OR REPLACE INTO sharekeys (shareid, shareseq, sharekey) VALUES (?, 1, ?)", SHARE, encshare);
    db.run("INSERT OR IGNORE INTO labels (labelid, label) VALUES (?, 'root')", util_to_labelid("root"));
    db.run("INSERT OR REPLACE INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc) "
           "VALUES (?, 0, 2, ?, 0, 1, 1)", root_, util_to_labelid("root"));
    for (int i = 0; i < count; i++) {
      char name[32];
      snprintf(name, sizeof name, "pic%03d.jpg", i);
      files_.push_back(path(name));
      make_file(files_.back(), 300, 1000 + i);
      // After make_file, because the digest and the file identity go into the tables below.
      state_info_t r = row(files_.back(), LID + i);
      const char *key = nullptr, *env = nullptr;
      ASSERT_EQ(0, util_rand_key(&key, 32, mp));
      ASSERT_EQ(0, util_encrypt_datakey(&env, key, share, 0, mp));
      // Kept in the clear at the picture's index, to open its thumbnails later.
      keys_.push_back(key);
      db.run("INSERT OR REPLACE INTO labels (labelid, label) VALUES (?, ?)", util_to_labelid(name), name);
      db.run("INSERT OR REPLACE INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, "
             "pending, blobsize) VALUES (?, ?, ?, ?, ?, ?, 1, 0, 1000)",
             BLOB + i, std::string(64, 'a' + i % 26) + std::to_string(i), env, r.digest, r.shortdigest, SHARE);
      // The remote row shares its label and path checksum with the local row that follows, and
      // points to the blob just written.
      db.run("INSERT OR REPLACE INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc, blobtype) "
             "VALUES (?, ?, 1, ?, ?, 1, ?, 128)", RID + i, root_, util_to_labelid(name), BLOB + i, CRC + i);
      db.run("INSERT OR REPLACE INTO localpaths (id, pid, filetype, labelid, size, device, inode, mtime, pathcrc) "
             "VALUES (?, 0, 1, ?, ?, ?, ?, ?, ?)", LID + i, util_to_labelid(name), r.size, r.device, r.inode, r.mtime,
             CRC + i);
      // The cache is filled for the file's exact identity. For picture `wrong` it holds forty
      // zeros, so the local digest differs from the blob's while the file stays as it is; with -1
      // no picture is changed.
      db.run("INSERT OR REPLACE INTO digestcache (device, inode, mtime, size, digest) VALUES (?, ?, ?, ?, ?)", r.device,
             r.inode, r.mtime, r.size, i == wrong ? std::string(40, '0') : std::string(r.digest));
    }
  }
};

// Over 200 pictures: a pass stops at 100 chunks (50 pictures) and sends one
// request; the next pass goes on above the id floor, so the picture with
// another local digest is never looked at again.
TEST_F(BackfillWire, PassesStopAtTheirLimitsAndMoveTheFloor) {
  StateDb db(STATE->dbfile);
  pictures(db, 210, 1);
  // The floor belongs to the process, so it is set explicitly to begin with the first picture.
  upload_backfill_set_floor(0);
  THUMBNAIL_TEST_SOURCE = [](thumbnail_source_t *src, const char *, apr_pool_t *) {
    thumbnail_s_to_p_set_view(&src->small, "small thumb", 11);
    thumbnail_s_to_p_set_view(&src->large, "large thumbnail", 15);
    return 0;
  };
  put_file_t *recs = nullptr;
  state_info_t *locals = nullptr, *parents = nullptr;
  int num = 0;
  ASSERT_EQ(0, upload_send_missing_thumbs(u_, &recs, &locals, &parents, &num, nullptr, nullptr, mp));
  // Each picture gives two chunks, so 100 chunks are 50 pictures. Picture 1 is skipped for its
  // digest, which makes them 0 and 2 to 50, and the floor ends at the remote id of picture 50.
  ASSERT_EQ(50, num);
  auto reqs = sent();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ(100u, reqs[0].size());
  EXPECT_EQ(RID + 50, upload_backfill_floor());
  for (int i = 0; i < num; i++) {
    EXPECT_EQ(PUT_FILE_TYPE_THUMBS, recs[i].type);
    EXPECT_NE(LID + 1, int64_t{recs[i].data.whole.id}) << "the picture with another digest";
    EXPECT_EQ(root_, parents[i].id);
    // The three arrays run in parallel: entry i of each belongs to the same picture.
    EXPECT_EQ(int64_t{recs[i].data.whole.id}, locals[i].id);
  }
  // The thumbnails open under the content's data key.
  std::string small = path("thumb.expect");
  test_write_file(small, "small thumb");
  // Record 0 is picture 0, hence the first key; the small view is thumbnail 1.
  EXPECT_TRUE(blob_opens_to(recs[0].data.whole.thumb1.cachekey, keys_[0], small));
  EXPECT_EQ(0, recs[0].data.whole.sig.cachekey[0]);

  // The items and the request body.
  put_t *put = nullptr;
  ASSERT_EQ(0, put_create(&put, OPT, STATE, curl_, nullptr, mp));
  cJSON *arr = cJSON_CreateArray();
  for (int i = 0; i < 2; i++)
    ASSERT_EQ(0, put_push_thumb_file_json(put, arr, &recs[i].data.whole, &parents[i], &locals[i], mp));
  const char *body = nullptr;
  ASSERT_EQ(0, put_backfill_body(put, &body, arr, mp));
  std::string text = body;
  // Position 0 means the body begins with this text. It is compared byte for byte, including the
  // two spaces before "changes".
  EXPECT_EQ(0u, text.find(std::string("{\"device_sig_b64\":\"") + OPT->devicesig + "\",  \"changes\":[{\"name\":\""))
      << text.substr(0, 200);
  EXPECT_EQ(" }", text.substr(text.size() - 2));
  cJSON *first = cJSON_GetArrayItem(arr, 0);
  std::vector<std::string> members;
  // Walks cJSON's linked list directly, because the order of the members is checked as well, which
  // a lookup by name would not show.
  for (const cJSON *m = first->child; m; m = m->next) members.push_back(m->string);
  EXPECT_EQ((std::vector<std::string>{"name", "local_id", "sync_pid", "type", "active", "blobs", "shares"}), members);
  // The file content and its two thumbnails; the last one is looked at below.
  EXPECT_EQ(3, cJSON_GetArraySize(cJSON_GetObjectItemCaseSensitive(first, "blobs")));
  EXPECT_TRUE(cJSON_IsObject(cJSON_GetObjectItemCaseSensitive(first, "shares")));
  EXPECT_EQ("btTHUMB2", json_str(cJSON_GetArrayItem(cJSON_GetObjectItemCaseSensitive(first, "blobs"), 2),
                                 "blobtype"));
  // The emulator does not hold these contents: nothing matches, no error.
  mark();
  EXPECT_EQ(0, put_send_backfill(put, arr, mp));
  cJSON_Delete(arr);

  // The second pass goes on above the floor.
  mark();
  ASSERT_EQ(0, upload_send_missing_thumbs(u_, &recs, &locals, &parents, &num, nullptr, nullptr, mp));
  ASSERT_EQ(50, num);
  // The floor stood at picture 50, so the first one now is 51. Picture 1 lies below the floor and
  // is passed over for good.
  EXPECT_EQ(LID + 51, int64_t{recs[0].data.whole.id});
  EXPECT_EQ(1u, sent().size());
  // Unset a floor of the process for the other tests.
  upload_backfill_set_floor(0);
  // Takes the rows away from the type 128 that pictures() gives them, so they do not look like new
  // pictures to later tests. The range of 1000 ids covers all 210.
  db.run("UPDATE remotepaths SET blobtype = 140 WHERE id >= ? AND id < ?", RID, RID + 1000);
}

// The reply sets the blob type on every remote row of that parent and blob;
// an entry that matches nothing changes nothing; a reply without "entries"
// writes nothing.
TEST_F(BackfillWire, RepliesAppliedToRemoteRows) {
  StateDb db(STATE->dbfile);
  // With -1 none of the three pictures gets a different digest.
  pictures(db, 3, -1);
  // A second row of the same blob under the same parent.
  db.run("INSERT OR REPLACE INTO labels (labelid, label) VALUES (?, 'copy.jpg')", util_to_labelid("copy.jpg"));
  // Shares BLOB with picture 0 but has its own id, label and path checksum, so one entry of a
  // reply has two rows to change.
  db.run("INSERT OR REPLACE INTO remotepaths (id, pid, filetype, labelid, blobid, active, pathcrc, blobtype) "
         "VALUES (?, ?, 1, ?, ?, 1, 99, 128)", RID + 900, root_, util_to_labelid("copy.jpg"), BLOB);
  put_t *put = nullptr;
  ASSERT_EQ(0, put_create(&put, OPT, STATE, curl_, nullptr, mp));
  // Reads the rows anew at each call, ordered by id: picture 0, picture 1, then the copy.
  auto types = [&] {
    return db.column("SELECT blobtype FROM remotepaths WHERE id IN (" + std::to_string(RID) + "," +
                     std::to_string(RID + 1) + "," + std::to_string(RID + 900) + ") ORDER BY id");
  };
  // Left empty, since the reply is set by the fault rule and does not depend on what is sent.
  cJSON *arr = cJSON_CreateArray();
  fault(R"({"command":"backfill","action":"body","json":{"success":1,"mode":"backfill"}})");
  // A reply that reports success but has no "entries" counts as a failure, and the three rows keep
  // their type.
  EXPECT_EQ(1, put_send_backfill(put, arr, mp));
  EXPECT_EQ("128 128 128", types());
  // The first rule has to go, or it could answer the next request as well.
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  // The first entry names the root folder and the blob of picture 0; the second names blob 777,
  // which no row here has.
  std::string entries = "[{\"sync_pid\":" + std::to_string(root_) + ",\"blobtype\":140,\"blob_id\":" +
                        std::to_string(BLOB) + ",\"metaname\":\"x\"},{\"sync_pid\":" + std::to_string(root_) +
                        ",\"blobtype\":140,\"blob_id\":777,\"metaname\":\"y\"}]";
  fault(R"({"command":"backfill","action":"body","json":{"success":1,"mode":"backfill","entries":)" + entries + "}}");
  EXPECT_EQ(0, put_send_backfill(put, arr, mp));
  // Picture 0 and the copy change together, while picture 1 has another blob and stays. The entry
  // without a match did not turn the result into an error.
  EXPECT_EQ("140 128 140", types());
  cJSON_Delete(arr);
  // The range also takes in the copy at RID + 900.
  db.run("UPDATE remotepaths SET blobtype = 140 WHERE id >= ? AND id < ?", RID, RID + 1000);
}

}  // namespace
