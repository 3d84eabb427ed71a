// Uploads in-process: the saved records, chunk and JSON formats, and
// against the service emulator the steps of large files, resume, refusals,
// the digest repair, cancels and concurrent dedups. What the emulator stored
// is opened with zcrypto, never with the engine's own decryption.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <functional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "config/util_cfgdir.h"
#include "init.h"
#include "net/api.h"
#include "net/net_multipart.h"
#include "pipeline/filter_rdiff.h"
#include "pipeline/filters.h"
#include "state/state_local.h"
#include "state/state_share.h"
#include "state/state_stmt.h"
#include "service_fixture.h"
#include "testutil.h"
#include "transfer/upload.h"

namespace {

// A file of size bytes from a fixed seed, written in blocks.
void make_file(const std::string &path, int64_t size, unsigned seed = 1) {
  std::mt19937_64 rng(seed);
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(nullptr, f) << path;
  std::vector<uint64_t> block(1 << 17);
  for (int64_t left = size; left > 0;) {
    for (auto &w : block) w = rng();
    size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size() * 8)));
    ASSERT_EQ(n, fwrite(block.data(), 1, n, f));
    left -= static_cast<int64_t>(n);
  }
  fclose(f);
}

double json_num(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// rdiff's own signature of a file, in the form uploads send (8-byte MD4
// strong sums, the block length the size gives).
std::string rdiff_signature_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(0, stat(path.c_str(), &st));
  int32_t buflen = 0, blocklen = 0;
  rdiff_optimal_blocksize(&buflen, &blocklen, st.st_size);
  std::string sig = path + ".rsig";
  EXPECT_EQ(0, test_run("rdiff signature --force -b " + std::to_string(blocklen) + " -S 8 -H md4 -R rollsum '" +
                        path + "' '" + sig + "'"));
  std::string out = test_read_file(sig);
  unlink(sig.c_str());
  return out;
}

// The plaintext of an encrypted stream under datakey, opened with zcrypto.
std::string stream_open(const std::string &enc, const std::string &datakey, const std::string &scratch) {
  std::string in = scratch + ".enc", out = scratch + ".plain", plain;
  test_write_file(in, enc);
  if (test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py stream-open '" +
               datakey + "' '" + in + "' '" + out + "'") == 0)
    plain = test_read_file(out);
  unlink(in.c_str());
  unlink(out.c_str());
  return plain;
}

// The encrypted bytes of an inline chunk.
std::string inline_bytes(const upload_multichunk_t &c) {
  return std::string(c.chunkfile + NET_INLINE_HEAD_LEN, static_cast<size_t>(c.len));
}

// ---------------------------------------------------------------------------
// Without the service

class UploadLocal : public LogFileTest<PoolTest> {
 protected:
  UploadLocal() : LogFileTest("zelvo-uploadtest") {}
  global_options_t defaults_{};
  upload_t u_{};
  void SetUp() override {
    LogFileTest::SetUp();
    snprintf(defaults_.thumbexts, sizeof defaults_.thumbexts, "%s", "jpg,jpeg,png,gif,tiff,pdf");
    snprintf(defaults_.devicesig, sizeof defaults_.devicesig, "%s", "SIG");
    defaults_.chunkunitnorm = 80;
    defaults_.chunkunithigh = 100;
    u_.defaults = &defaults_;
  }
};

TEST_F(UploadLocal, InlineEntriesAreRecognisedExactly) {
  struct {
    const char *entry;
    int isinline;
    int64_t len;
  } cases[] = {
      {"INLINE:000001036:", 1, 1036},
      {"INLINE:000000000:", 1, 0},
      {"INLINE:0000010360:", 0, 0},  // a tenth digit: a path
      {"INLINE:00000103x:", 0, 0},
      {"INLINE:xxxyyyzzz:", 0, 0},
      {"/tmp/INLINE:000001036:", 0, 0},
  };
  for (auto &c : cases) {
    int64_t len = 0;
    EXPECT_EQ(c.isinline, net_inline_length(c.entry, &len)) << c.entry;
    EXPECT_EQ(c.len, len) << c.entry;
  }
}

TEST_F(UploadLocal, ThumbnailsByExtension) {
  struct {
    const char *exts, *file;
    int need;
  } cases[] = {
      {"jpg,jpeg,png,gif,tiff,pdf", "photo.JPG", 1},
      {"jpg,jpeg,png,gif,tiff,pdf", "archive.tar.gz", 0},
      {"jpg,jpeg,png,gif,tiff,pdf", "noext", 0},
      {"jpg,jpeg,png,gif,tiff,pdf", "dir.jpg/file", 0},  // the extension is "jpg/file"
      {"png", "a.png", 1},
      {"png", "a.jpg", 0},
  };
  for (auto &c : cases) {
    snprintf(defaults_.thumbexts, sizeof defaults_.thumbexts, "%s", c.exts);
    EXPECT_EQ(c.need, upload_need_thumb(&u_, c.file, mp)) << c.exts << " " << c.file;
  }
}

// Record fields take their text whole or not at all.
TEST_F(UploadLocal, TextsThatDoNotFitFail) {
  put_dedup_t d{};
  EXPECT_EQ(0, upload_set_text(d.datakey, sizeof d.datakey, std::string(64, 'k').c_str(), "data key"));
  EXPECT_EQ(64u, strlen(d.datakey));
  EXPECT_EQ(1, upload_set_text(d.cachekey, sizeof d.cachekey, std::string(129, 'c').c_str(), "cache key"));
  EXPECT_STREQ("", d.cachekey);
  EXPECT_TRUE(logged("cache key of 129 characters does not fit its field of 128"));
  EXPECT_EQ(1, upload_set_text(d.digest, sizeof d.digest, std::string(41, 'd').c_str(), "digest"));
  EXPECT_STREQ("", d.digest);
}

TEST_F(UploadLocal, StepLengths) {
  struct {
    int64_t size;
    std::vector<int64_t> steps;
  } cases[] = {
      {13103599, {13103599}},
      {13103600, {10482880, 2620720}},
      {20000000, {10482880, 9517120}},
      {0, {0}},
  };
  for (auto &c : cases) {
    std::vector<int64_t> steps;
    int64_t offset = 0;
    do {
      int64_t len = upload_step_length(&defaults_, c.size, offset);
      steps.push_back(len);
      offset += len;
    } while (offset < c.size);
    EXPECT_EQ(c.steps, steps) << c.size;
  }
}

TEST_F(UploadLocal, ContentChunkInMemoryAndItsJson) {
  std::string dir = test_tmpdir("upload-chunk");
  std::string file = dir + "/a.bin";
  make_file(file, 10482880 + 1000);
  put_whole_t w{};
  const char *key = nullptr;
  ASSERT_EQ(0, util_rand_key(&key, 32, mp));
  strcpy(w.datakey, key);
  upload_multichunk_t chunks[3] = {};
  const char *tempfile = "unset";
  ASSERT_EQ(0, upload_make_chunk(&u_, &w, &chunks[0], file.c_str(), 10482880, 1000, &tempfile, mp));
  EXPECT_EQ(nullptr, tempfile);
  EXPECT_EQ(0, strncmp(chunks[0].chunkfile, "INLINE:000001036:", 17));
  EXPECT_EQ(1036, chunks[0].len);
  EXPECT_EQ(10485760, chunks[0].offset);  // 80 whole packets before it
  EXPECT_STREQ("btFILE", chunks[0].type);
  EXPECT_EQ(w.file.cachekey, chunks[0].cachekey);
  EXPECT_EQ(8u, strlen(chunks[0].crchex));

  strcpy(w.file.cachekey, std::string(64, 'a').c_str());
  ASSERT_EQ(0, upload_make_chunk(&u_, &w, &chunks[1], file.c_str(), 0, 10, nullptr, mp));
  int32_t size = upload_jsonchunk_size(&u_, chunks);
  std::vector<char> buf(static_cast<size_t>(size));
  ASSERT_EQ(0, upload_make_jsonchunk(&u_, buf.data(), size, chunks, mp));
  std::string want = std::string("{ \"device_sig_b64\" : \"SIG\",  \n  \"chunks\"         : [        \n ") +
                     "{ \"cachekey\":\"" + std::string(64, 'a') + "\", \"payload_crc32\":\"" + chunks[0].crchex +
                     "\", \"payload_len\":1036, \"enc_chunk_size_bytes\":1036, \"enc_offset_byte\":10485760, "
                     "\"object_type\":\"btFILE\"}\n,{ \"cachekey\":\"" + std::string(64, 'a') +
                     "\", \"payload_crc32\":\"" + chunks[1].crchex +
                     "\", \"payload_len\":46, \"enc_chunk_size_bytes\":46, \"enc_offset_byte\":0, "
                     "\"object_type\":\"btFILE\"}\n] }";
  EXPECT_EQ(want, std::string(buf.data()));
  // One byte short: refused, never cut.
  EXPECT_EQ(1, upload_make_jsonchunk(&u_, buf.data(), size - 1, chunks, mp));
  // No chunk at all: the blank that ends the opening becomes the close.
  upload_multichunk_t none[1] = {};
  size = upload_jsonchunk_size(&u_, none);
  std::vector<char> empty(static_cast<size_t>(size));
  ASSERT_EQ(0, upload_make_jsonchunk(&u_, empty.data(), size, none, mp));
  EXPECT_STREQ("{ \"device_sig_b64\" : \"SIG\",  \n  \"chunks\"         : [        \n] }", empty.data());
}

// The reply checks of a request of two chunks: every key copied only when
// it may be used, in order.
TEST_F(UploadLocal, MultichunkReplies) {
  std::string k64(64, 'a'), k128(128, 'Z'), k63(63, 'b'), k129(129, 'c');
  auto two = [](const std::string &a, const std::string &b) {
    return R"({"success":1,"chunks":[{"cachekey":")" + a + R"("},{"cachekey":")" + b + R"("}]})";
  };
  struct {
    const char *what;
    std::string reply;
    int rc;
    const char *message;
    std::string first, second;  // the records' keys afterwards
  } cases[] = {
      {"64 and 128 characters", two(k64, k128), 0, "", k64, k128},
      {"dash and underscore", two(std::string(62, 'x') + "-_", k64), 0, "", std::string(62, 'x') + "-_", k64},
      {"63 characters", two(k64, k63), 1, "bad cachekey '", k64, ""},
      {"129 characters", two(k129, k64), 1, "' (129)", "", ""},
      {"a quote", two(std::string(70, 'q') + "\\\"", k64), 1, "bad cachekey", "", ""},
      {"an ampersand", two(std::string(70, 'q') + "&", k64), 1, "bad cachekey", "", ""},
      {"success 0", R"({"success":0,"chunks":[]})", 1, "https://x did not return success=1", "", ""},
      {"one key for two", R"({"success":1,"chunks":[{"cachekey":")" + k64 + R"("}]})", 1,
       "chunk mismatch wanted 2 got 1", "", ""},
      {"not JSON", "{\"success\":1,", 1, "returned NULL", "", ""},
      {"key not a string", R"({"success":1,"chunks":[{"cachekey":5},{"cachekey":6}]})", 1, "", "", ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    char a[PUT_CACHEKEY_MAX + 1] = "", b[PUT_CACHEKEY_MAX + 1] = "";
    upload_multichunk_t chunks[3] = {};
    chunks[0] = {"INLINE:000000000:", a, 0, 0, "00000000", BT_FILE};
    chunks[1] = {"INLINE:000000000:", b, 0, 0, "00000000", BT_SIG};
    log_rotate();
    EXPECT_EQ(c.rc, upload_read_multichunk_reply(chunks, 2, c.reply.c_str(), "https://x", mp));
    EXPECT_TRUE(logged(c.message)) << log();
    EXPECT_EQ(c.first, a);
    EXPECT_EQ(c.second, b);
  }
}

TEST_F(UploadLocal, ThumbnailChunkByNameCaseBlind) {
  std::string small(10000, 's'), large(10000, 'L');
  thumbnail_source_t src{};
  thumbnail_s_to_p_set_view(&src.small, small.data(), 10000);
  thumbnail_s_to_p_set_view(&src.large, large.data(), 10000);
  put_whole_t w{};
  const char *key = nullptr;
  ASSERT_EQ(0, util_rand_key(&key, 32, mp));
  strcpy(w.datakey, key);
  upload_multichunk_t c{};
  ASSERT_EQ(0, upload_make_thumb(&u_, &w, &c, &src, "btthumb2", mp));
  EXPECT_STREQ("btTHUMB2", c.type);
  EXPECT_EQ(10036, c.len);
  EXPECT_EQ(0, c.offset);
  EXPECT_EQ(10036, int64_t{w.thumb2.encsize});  // a copy: the record is packed
  EXPECT_EQ(0, int64_t{w.thumb1.encsize});
  EXPECT_EQ(w.thumb2.cachekey, c.cachekey);
  EXPECT_EQ(1, upload_make_thumb(&u_, &w, &c, &src, "btTHUMB3", mp));
  EXPECT_TRUE(logged("unknown thumbnail type 'btTHUMB3'"));
  thumbnail_s_to_p_set_view(&src.large, nullptr, 0);  // the large picture could not be made
  EXPECT_EQ(1, upload_make_thumb2(&u_, &w, &c, &src, mp));
  EXPECT_EQ(nullptr, c.chunkfile);
}

TEST_F(UploadLocal, ProgressWrapperFinalCallReportsTheWhole) {
  struct seen_t {
    double rate, eta, total, done;
    int calls;
  } seen{};
  auto cb = [](void *d, double rate, double eta, double total, double done) {
    auto *s = static_cast<seen_t *>(d);
    *s = {rate, eta, total, done, s->calls + 1};
    return 7;
  };
  upload_progctx_t p{};
  p.progfunc = cb;
  p.progdata = &seen;
  p.total = 1000;
  p.expected = 1050;
  p.start = apr_time_now();
  EXPECT_EQ(7, upload_progfunc_wrap(&p, 0, 0, 500, 500));
  EXPECT_DOUBLE_EQ(1000.0 * 500 / 1050, seen.done);
  EXPECT_EQ(7, upload_progfunc_wrap(&p, 0, 0, 5000, 5000));
  EXPECT_DOUBLE_EQ(990, seen.done);  // held below the whole until the end
  EXPECT_EQ(7, upload_progfunc_wrap(&p, -1, 0, 0, 0));
  EXPECT_DOUBLE_EQ(1000, seen.done);
  EXPECT_DOUBLE_EQ(1000, seen.total);
  p.progfunc = nullptr;
  EXPECT_EQ(0, upload_progfunc_wrap(&p, 0, 0, 1, 1));
}

// A content chunk above 50,000,000 bytes goes through a file of its own in a
// private directory, which the caller removes with the file.
TEST_F(UploadLocal, LargeChunkThroughAPrivateTemporaryFile) {
  std::string dir = test_tmpdir("upload-bigchunk");
  std::string file = dir + "/big.bin";
  const int64_t len = 50000001;
  make_file(file, len, 11);
  put_whole_t w{};
  const char *key = nullptr;
  ASSERT_EQ(0, util_rand_key(&key, 32, mp));
  strcpy(w.datakey, key);
  upload_multichunk_t c{};
  const char *tempfile = nullptr;
  ASSERT_EQ(0, upload_make_chunk(&u_, &w, &c, file.c_str(), 0, len, &tempfile, mp));
  ASSERT_NE(nullptr, tempfile);
  EXPECT_STREQ(tempfile, c.chunkfile);
  EXPECT_EQ(gcmenc_len(len), c.len);
  std::string parent = std::string(tempfile).substr(0, std::string(tempfile).rfind('/'));
  struct stat st;
  ASSERT_EQ(0, stat(parent.c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(tempfile, &st));
  EXPECT_EQ(gcmenc_len(len), st.st_size);
  EXPECT_NE(std::string::npos, std::string(tempfile).find("/big.bin."));
  upload_remove_tempfile(tempfile, mp);
  EXPECT_NE(0, stat(tempfile, &st));
  EXPECT_NE(0, stat(parent.c_str(), &st));
}

// The file form of a request: the JSON part first, then the chunks, each
// chunk's key set to the placeholder.
TEST_F(UploadLocal, SavedMultichunkFile) {
  std::string dir = test_tmpdir("upload-savefile");
  std::string file = dir + "/a.bin", save = dir + "/request";
  make_file(file, 100, 12);
  put_whole_t w{};
  const char *key = nullptr;
  ASSERT_EQ(0, util_rand_key(&key, 32, mp));
  strcpy(w.datakey, key);
  upload_multichunk_t chunks[2] = {};
  ASSERT_EQ(0, upload_make_chunk(&u_, &w, &chunks[0], file.c_str(), 0, 100, nullptr, mp));
  std::string data(chunks[0].chunkfile + NET_INLINE_HEAD_LEN, 136);
  ASSERT_EQ(0, upload_save_multichunk(&u_, chunks, save.c_str(), BGUPLOAD_BOUNDARY, mp));
  std::string b = std::string("--") + BGUPLOAD_BOUNDARY;
  std::string want = b + "\r\nContent-Disposition: form-data; name=\"json\"\r\n\r\n";
  std::string raw = test_read_file(save);
  ASSERT_EQ(want, raw.substr(0, want.size()));
  std::string part = b + "\r\nContent-Disposition: form-data; name=\"payload0\"; filename=\"payload0.data\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" + data + "\r\n" + b + "--\r\n";
  ASSERT_GE(raw.size(), part.size());
  EXPECT_EQ(part, raw.substr(raw.size() - part.size()));
  EXPECT_STREQ("deadbeef", w.file.cachekey);
  struct stat st;
  EXPECT_NE(0, stat((save + ".tmp").c_str(), &st));
}

// The records saved into the cache folder, read back with the decoder.
// The signature made on its own thread beside the steps is the pass made in
// the last step, and both are rdiff's signature of the file; a pass still
// running when its upload ends is stopped and released.
TEST_F(UploadLocal, SignatureBesideTheStepsEqualsThePassAlone) {
  std::string dir = test_tmpdir("upload-sig");
  const char *datakey = nullptr;
  ASSERT_EQ(0, util_rand_key(&datakey, 32, mp));
  for (int64_t size : {int64_t{0}, int64_t{12293}, int64_t{2500000}, int64_t{89477121}}) {
    SCOPED_TRACE(size);
    std::string file = dir + "/f.bin";
    make_file(file, size, static_cast<unsigned>(size));
    apr_finfo_t finfo;
    ASSERT_EQ(APR_SUCCESS, apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp));
    put_whole_t alone{}, beside{};
    snprintf(alone.datakey, sizeof alone.datakey, "%s", datakey);
    snprintf(beside.datakey, sizeof beside.datakey, "%s", datakey);
    upload_multichunk_t ca{}, cb{};
    ASSERT_EQ(0, upload_make_sig(&u_, &alone, &ca, file.c_str(), &finfo, mp));
    upload_sig_job_t *job = nullptr;
    ASSERT_EQ(0, upload_sig_job_start(&job, &beside, file.c_str(), &finfo));
    ASSERT_EQ(0, upload_sig_job_take(job, &beside, &cb));
    const char *digest = nullptr;
    ASSERT_EQ(0, util_file_digest(&digest, file.c_str(), mp));
    EXPECT_STREQ(digest, alone.file.digest);
    EXPECT_STREQ(digest, beside.file.digest);
    EXPECT_STREQ(alone.sig.digest, beside.sig.digest);
    EXPECT_EQ(int64_t{alone.sig.size}, int64_t{beside.sig.size});
    EXPECT_EQ(int64_t{alone.sig.encsize}, int64_t{beside.sig.encsize});
    EXPECT_EQ(int64_t{ca.len}, int64_t{cb.len});
    EXPECT_STREQ("btSIG", cb.type);
    EXPECT_EQ(beside.sig.cachekey, cb.cachekey);
    EXPECT_EQ(0, int64_t{cb.offset});
    EXPECT_EQ(0, memcmp("INLINE:", cb.chunkfile, 7));
    std::string want = rdiff_signature_of(file);
    EXPECT_EQ(static_cast<int64_t>(want.size()), int64_t{beside.sig.size});
    EXPECT_TRUE(want == stream_open(inline_bytes(ca), datakey, file)) << "the pass alone";
    EXPECT_TRUE(want == stream_open(inline_bytes(cb), datakey, file)) << "the pass beside the steps";
    // Taken again (a last step sent again): the same bytes.
    upload_multichunk_t again{};
    ASSERT_EQ(0, upload_sig_job_take(job, &beside, &again));
    EXPECT_EQ(cb.chunkfile, again.chunkfile);
    upload_sig_job_end(job);
    unlink(file.c_str());
  }
  // Ended at once: the pass stops (or has finished) and is released.
  std::string big = dir + "/big.bin";
  make_file(big, 64 << 20, 7);
  apr_finfo_t finfo;
  ASSERT_EQ(APR_SUCCESS, apr_stat(&finfo, big.c_str(), APR_FINFO_NORM, mp));
  put_whole_t w{};
  snprintf(w.datakey, sizeof w.datakey, "%s", datakey);
  upload_sig_job_t *job = nullptr;
  ASSERT_EQ(0, upload_sig_job_start(&job, &w, big.c_str(), &finfo));
  upload_sig_job_end(job);
  upload_sig_job_end(nullptr);
  // A file that cannot be read fails the take, not the start.
  unlink(big.c_str());
  ASSERT_EQ(0, upload_sig_job_start(&job, &w, big.c_str(), &finfo));
  upload_multichunk_t c{};
  EXPECT_EQ(1, upload_sig_job_take(job, &w, &c));
  EXPECT_TRUE(logged("the signature pass of `")) << log();
  upload_sig_job_end(job);
}

TEST_F(UploadLocal, SavedRecords) {
  std::string sync = test_tmpdir("upload-save");
  snprintf(defaults_.sharedfolder, sizeof defaults_.sharedfolder, "%s", sync.c_str());
  std::vector<put_file_t> recs(5);
  std::vector<state_info_t> rows(5);
  memset(recs.data(), 0, recs.size() * sizeof(put_file_t));
  memset(rows.data(), 0, rows.size() * sizeof(state_info_t));
  auto row = [&](int i, int64_t id, int64_t shortdigest) {
    SI_SET(&rows[static_cast<size_t>(i)], id, id);
    SI_SET(&rows[static_cast<size_t>(i)], shortdigest, shortdigest);
  };
  recs[0].type = PUT_FILE_TYPE_WHOLE;
  recs[0].data.whole.id = 11;
  strcpy(recs[0].data.whole.datakey, "KEY");
  strcpy(recs[0].data.whole.file.cachekey, "filekey");
  recs[0].data.whole.file.encsize = 1036;
  row(0, 11, 111);
  row(1, 12, 112);  // type 0: skipped
  recs[2].type = PUT_FILE_TYPE_DEDUP;
  recs[2].data.dedup.id = 13;
  recs[2].data.dedup.blobid = 99;
  row(2, 13, 113);
  recs[3].type = PUT_FILE_TYPE_WHOLE;
  recs[3].data.whole.id = 7;  // for row 8
  row(3, 8, 114);
  recs[4].type = PUT_FILE_TYPE_THUMBS;
  recs[4].data.whole.id = 15;
  row(4, 15, 115);
  ASSERT_EQ(0, upload_save_putctx(&u_, recs.data(), rows.data(), 5, mp));
  EXPECT_TRUE(logged("unknown p->type 0 (skipping)"));
  EXPECT_TRUE(logged("unexpected id mismatch 7!=8"));
  std::string cache = sync + "/Zelvo.Cache";
  struct {
    std::string path;
    bool exists;
    int type;
    size_t zerofrom;
  } files[] = {
      {cache + "/upload/111", true, 1, 920}, {cache + "/upload/112", false, 0, 0},
      {cache + "/upload/113", true, 2, 360}, {cache + "/upload/114", false, 0, 0},
      {cache + "/backfill/15", true, 4, 920},
  };
  for (auto &f : files) {
    SCOPED_TRACE(f.path);
    struct stat st;
    ASSERT_EQ(f.exists, stat(f.path.c_str(), &st) == 0);
    if (!f.exists) continue;
    EXPECT_EQ(PUT_FILE_SIZE, st.st_size);
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string raw = test_read_file(f.path);
    EXPECT_EQ(std::string(PUT_FILE_SIZE - f.zerofrom, '\0'), raw.substr(f.zerofrom));
    put_file_t back;
    upload_record_decode(&back, reinterpret_cast<const unsigned char *>(raw.data()));
    EXPECT_EQ(f.type, back.type);
  }
  put_file_t back;
  upload_record_decode(&back, reinterpret_cast<const unsigned char *>(test_read_file(cache + "/upload/111").data()));
  EXPECT_STREQ("KEY", back.data.whole.datakey);
  EXPECT_STREQ("filekey", back.data.whole.file.cachekey);
  EXPECT_EQ(1036, int64_t{back.data.whole.file.encsize});
  upload_record_decode(&back, reinterpret_cast<const unsigned char *>(test_read_file(cache + "/upload/113").data()));
  EXPECT_EQ(99, int64_t{back.data.dedup.blobid});
  struct stat st;
  ASSERT_EQ(0, stat((cache + "/upload").c_str(), &st));
  EXPECT_EQ(0700u, st.st_mode & 0777);
}

// ---------------------------------------------------------------------------
// Against the emulator

class UploadWire : public ServiceEngineTest<> {
 public:
  static inline cJSON *ACCT = nullptr;
  static inline std::string SYNC;
  CURL *curl_ = nullptr;
  upload_t *u_ = nullptr;
  int64_t since_ = 0;

  UploadWire() : ServiceEngineTest("zelvo-uploadtest") {}

  static void SetUpTestSuite() {
    if (ACCT || !start("zelvo-uploadtest")) return;
    ACCT = service_account(*SVC, "wire@example.org").release();
    if (!ACCT) return;
    service_account_options(ACCT, ACCOUNT_KEYS | ACCOUNT_IDS, OPT);
    SYNC = test_tmpdir("upload-sync");
    snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", SYNC.c_str());
    OPT->blurlogs = 0;  // the messages are read with their file names
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_NE(nullptr, ACCT) << "no fixture account";
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"quota_enforce":true,"max_inflight":0})"));
    UPLOAD_SEAM = {};
    THUMBNAIL_TEST_SOURCE = nullptr;
    OPT->skipdedup = 0;
    ASSERT_NE(nullptr, curl_ = curl_easy_init());
    ASSERT_EQ(0, upload_create(&u_, OPT, STATE, curl_, nullptr, mp));
    mark();
  }

  void TearDown() override {
    UPLOAD_SEAM = {};
    curl_easy_cleanup(curl_);
    ServiceEngineTest::TearDown();
  }

  void mark() { since_ = last_seq(); }

  // The request log since the mark for one command; the caller deletes it.
  cJSON *requests(const char *command) {
    std::string body;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since_) + "&command=" + command, "", &body);
    cJSON *js = cJSON_Parse(body.c_str());
    cJSON *lines = cJSON_DetachItemFromObject(js, "lines");
    cJSON_Delete(js);
    return lines;
  }
  int request_count(const char *command) {
    cJSON *lines = requests(command);
    int n = cJSON_GetArraySize(lines);
    cJSON_Delete(lines);
    return n;
  }

  // (cachekey, enc_offset_byte, payload_len, object_type) of the chunks of
  // every request of a command since the mark, one list per request.
  struct chunk_t {
    std::string key;
    double offset, len;
    std::string type;
    bool operator==(const chunk_t &o) const {
      return key == o.key && offset == o.offset && len == o.len && type == o.type;
    }
  };
  std::vector<std::vector<chunk_t>> sent(const char *command = "uploadmultichunk") {
    std::vector<std::vector<chunk_t>> out;
    cJSON *lines = requests(command);
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, lines) {
      const cJSON *json = cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(line, "body"), "json");
      std::vector<chunk_t> chunks;
      const cJSON *c = nullptr;
      cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(json, "chunks")) {
        chunks.push_back({json_str(c, "cachekey"), json_num(c, "enc_offset_byte"), json_num(c, "payload_len"),
                          json_str(c, "object_type")});
      }
      out.push_back(chunks);
    }
    cJSON_Delete(lines);
    return out;
  }

  // Every request since the mark, in order, as the service saw it: the
  // command and, for a chunk list, each chunk's offset, length and type,
  // whether its cache key was empty, and each part's length. Only the keys
  // and CRCs differ from one upload of a file to the next (new data keys).
  std::vector<std::string> wire() {
    std::vector<std::string> out;
    cJSON *lines = requests("");
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, lines) {
      std::string text = json_str(line, "command");
      const cJSON *body = cJSON_GetObjectItemCaseSensitive(line, "body");
      const cJSON *c = nullptr;
      const cJSON *json = cJSON_GetObjectItemCaseSensitive(body, "json");
      cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(json, "chunks")) {
        char one[160];
        snprintf(one, sizeof one, " [%s %.0f+%.0f %s]", json_str(c, "cachekey").empty() ? "new" : "key",
                 json_num(c, "enc_offset_byte"), json_num(c, "payload_len"), json_str(c, "object_type").c_str());
        text += one;
      }
      cJSON_ArrayForEach(c, cJSON_GetObjectItemCaseSensitive(body, "parts")) {
        text += " " + std::to_string(static_cast<long long>(json_num(c, "len")));
      }
      out.push_back(text);
    }
    cJSON_Delete(lines);
    return out;
  }

  // A wire line with the signature chunk's length (in its description and
  // as its part's length) replaced by "SIG".
  static std::string without_signature_length(const std::string &line) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex(R"(\[new 0\+(\d+) btSIG\])"))) return line;
    return std::regex_replace(line, std::regex("\\b" + m[1].str() + "\\b"), "SIG");
  }

  // What became of each content chunk made ahead, in order.
  struct ahead_t {
    int64_t offset;
    int used, rc;
    bool operator==(const ahead_t &o) const { return offset == o.offset && used == o.used && rc == o.rc; }
    friend void PrintTo(const ahead_t &a, std::ostream *os) {
      *os << "{" << a.offset << (a.used ? " sent" : " dropped") << " rc " << a.rc << "}";
    }
  };
  struct seam_log_t {
    std::vector<ahead_t> ahead;
    std::function<int(const char *, int64_t)> making;   // on the making thread
    std::function<int(const char *, int64_t)> between;  // between steps
  };
  // Points the upload seams at log (every upload step reported).
  static void watch(seam_log_t *log, int no_ahead = 0) {
    UPLOAD_SEAM = {};
    UPLOAD_SEAM.no_ahead = no_ahead;
    UPLOAD_SEAM.data = log;
    UPLOAD_SEAM.ahead = [](void *d, int64_t offset, int used, int rc) {
      static_cast<seam_log_t *>(d)->ahead.push_back({offset, used, rc});
    };
    UPLOAD_SEAM.making = [](void *d, const char *f, int64_t offset) {
      auto *l = static_cast<seam_log_t *>(d);
      return l->making ? l->making(f, offset) : 0;
    };
    UPLOAD_SEAM.between_steps = [](void *d, const char *f, int64_t offset) {
      auto *l = static_cast<seam_log_t *>(d);
      return l->between ? l->between(f, offset) : 0;
    };
  }
  // The chunks made ahead of an upload from plain offset from on, every one
  // sent: one per step.
  static std::vector<ahead_t> all_used(int64_t size, int64_t from = 0) {
    std::vector<ahead_t> out;
    for (int64_t at = from; at >= 0;) {
      out.push_back({at, 1, 0});
      int64_t len = upload_step_length(OPT, size, at);
      at = at + len == size ? -1 : at + len;
    }
    return out;
  }

  // Whether the stored blob opens with zcrypto under datakey to the file.
  static bool blob_opens_to(const std::string &cachekey, const std::string &datakey, const std::string &file) {
    std::string body;
    if (SVC->admin("GET", "/_admin/blob/" + cachekey, "", &body) != 200) return false;
    std::string blob = file + ".blob", plain = file + ".plain";
    test_write_file(blob, body);
    int rc = test_run(std::string(ZELVO_PYTHON) + " " + ZELVO_SOURCE_DIR + "/tools/service/zcrypto.py stream-open '" +
                      datakey + "' '" + blob + "' '" + plain + "' && cmp -s '" + plain + "' '" + file + "'");
    unlink(blob.c_str());
    unlink(plain.c_str());
    return rc == 0;
  }

  std::string path(const std::string &name) { return SYNC + "/" + name; }

  // The upload-resume record of the file's current identity, or null.
  state_info_t *resume_record(const std::string &file, const char *digest) {
    apr_finfo_t finfo;
    EXPECT_EQ(APR_SUCCESS, apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp));
    state_info_t attr{};
    state_info_set_identity(&attr, &finfo);
    SI_SET(&attr, digest, digest);
    state_info_t *found = nullptr;
    EXPECT_EQ(0, state_fetch_uploadresume_by_attrib(STATE, &found, &attr, mp));
    return found;
  }

  const char *digest_of(const std::string &file) {
    const char *d = nullptr;
    EXPECT_EQ(0, util_file_digest(&d, file.c_str(), mp));
    return d;
  }
};

TEST_F(UploadWire, StepsOfLargeFiles) {
  struct {
    int64_t size;
    std::vector<double> plain;  // plain bytes of each step
  } cases[] = {
      {13103599, {13103599}},
      {13103600, {10482880, 2620720}},
      {20000000, {10482880, 9517120}},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.size);
    mark();
    std::string file = path("steps.bin");
    make_file(file, c.size, static_cast<unsigned>(c.size));
    put_file_t p;
    ASSERT_EQ(0, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
    auto reqs = sent();
    ASSERT_EQ(c.plain.size(), reqs.size());
    double offset = 0;
    for (size_t i = 0; i < reqs.size(); i++) {
      ASSERT_FALSE(reqs[i].empty());
      const chunk_t &first = reqs[i][0];
      EXPECT_EQ("btFILE", first.type);
      EXPECT_EQ(static_cast<double>(gcmenc_len(static_cast<int64_t>(offset))), first.offset);
      EXPECT_EQ(static_cast<double>(gcmenc_len(static_cast<int64_t>(c.plain[i]))), first.len);
      // Steps after the first continue the same blob.
      EXPECT_EQ(i == 0 ? "" : p.data.whole.file.cachekey, first.key);
      EXPECT_EQ(i + 1 == reqs.size() ? 2u : 1u, reqs[i].size());
      offset += c.plain[i];
    }
    EXPECT_EQ(gcmenc_len(c.size), int64_t{p.data.whole.file.encsize});
    if (c.size == 20000000) {
      EXPECT_TRUE(blob_opens_to(p.data.whole.file.cachekey, p.data.whole.datakey, file));
    }
  }
}

// 50,000,000 bytes is not resumable; one byte more is, from its first step on.
// Whatever the size, the signature blob is the last chunk of the last
// request, after the content, and opens to rdiff's signature of the file;
// the record's signature equals the pass made alone.
TEST_F(UploadWire, SignatureBlobOfEachSize) {
  for (int64_t size : {int64_t{100000}, int64_t{2000000}, int64_t{20000000}}) {
    SCOPED_TRACE(size);
    mark();
    std::string file = path("sig.bin");
    make_file(file, size, static_cast<unsigned>(size) + 3);
    put_file_t p;
    ASSERT_EQ(0, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
    ASSERT_EQ(PUT_FILE_TYPE_WHOLE, p.type);
    const put_whole_t &w = p.data.whole;
    auto reqs = sent();
    ASSERT_FALSE(reqs.empty());
    for (size_t i = 0; i + 1 < reqs.size(); i++) {
      ASSERT_EQ(1u, reqs[i].size());
      EXPECT_EQ("btFILE", reqs[i][0].type);
    }
    ASSERT_EQ(2u, reqs.back().size());
    EXPECT_EQ("btFILE", reqs.back()[0].type);
    EXPECT_EQ("btSIG", reqs.back()[1].type);
    EXPECT_STREQ(digest_of(file), w.file.digest);
    std::string body;
    ASSERT_EQ(200, SVC->admin("GET", "/_admin/blob/" + std::string(w.sig.cachekey), "", &body));
    EXPECT_EQ(int64_t{w.sig.encsize}, static_cast<int64_t>(body.size()));
    std::string want = rdiff_signature_of(file);
    EXPECT_TRUE(want == stream_open(body, w.datakey, file));
    EXPECT_EQ(static_cast<int64_t>(want.size()), int64_t{w.sig.size});
    put_whole_t alone{};
    memcpy(alone.datakey, w.datakey, sizeof alone.datakey);
    upload_multichunk_t c{};
    apr_finfo_t finfo;
    ASSERT_EQ(APR_SUCCESS, apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp));
    ASSERT_EQ(0, upload_make_sig(u_, &alone, &c, file.c_str(), &finfo, mp));
    EXPECT_STREQ(alone.sig.digest, w.sig.digest);
    EXPECT_EQ(int64_t{alone.sig.size}, int64_t{w.sig.size});
    EXPECT_EQ(nullptr, u_->sigjob);
  }
}

TEST_F(UploadWire, ResumeRecordOnlyAboveTheThreshold) {
  struct probe_t {
    UploadWire *t;
    const char *digest;
    int found;
  };
  for (int64_t size : {50000000LL, 50000001LL}) {
    SCOPED_TRACE(size);
    std::string file = path("threshold.bin");
    make_file(file, size, 5);
    probe_t pr{this, digest_of(file), -1};
    UPLOAD_SEAM.data = &pr;
    UPLOAD_SEAM.between_steps = [](void *d, const char *f, int64_t) {
      auto *q = static_cast<probe_t *>(d);
      q->found = q->t->resume_record(f, q->digest) != nullptr;
      return 1;  // one step is enough
    };
    put_file_t p;
    EXPECT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
    EXPECT_EQ(size > 50000000 ? 1 : 0, pr.found);
  }
}

// One 60,000,000-byte file through a failed step, a resume with a lost
// reply, and the resume answers that start afresh.
TEST_F(UploadWire, ResumeOfALargeFile) {
  std::string file = path("large.bin");
  make_file(file, 60000000, 60);
  const char *digest = digest_of(file);
  put_file_t p;

  // Every alternative refuses the second step.
  fault(R"({"command":"uploadmultichunk","host":"*","skip":1,"count":4,"action":"status","code":500})");
  ASSERT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  std::string firstkey = p.data.whole.file.cachekey, datakey = p.data.whole.datakey;
  ASSERT_EQ(64u, firstkey.size());
  state_info_t *rec = resume_record(file, digest);
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(0, strncmp(rec->datakey, "2:", 2));
  EXPECT_EQ(firstkey, rec->cachekey);
  EXPECT_EQ(std::string::npos, log().find(datakey));

  // Resumed: the same key and blob from 80 packets on; the reply of one step
  // is lost after it was stored, and the next alternative gets it again.
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  fault(R"({"command":"uploadmultichunk","skip":1,"count":1,"action":"cut","bytes":0})");
  mark();
  ASSERT_EQ(0, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  EXPECT_EQ(2, request_count("resume"));  // where to go on, then the length before the item
  auto reqs = sent();
  ASSERT_GE(reqs.size(), 3u);
  EXPECT_EQ((chunk_t{firstkey, 10485760, 10485760, "btFILE"}), reqs[0][0]);
  EXPECT_EQ(reqs[1][0], reqs[2][0]);  // the step whose reply was lost, sent again
  EXPECT_EQ(firstkey, p.data.whole.file.cachekey);
  EXPECT_EQ(datakey, p.data.whole.datakey);
  EXPECT_TRUE(blob_opens_to(firstkey, datakey, file));
  EXPECT_EQ(nullptr, resume_record(file, digest));

  // Answers that cannot be used: a fresh blob under a new key.
  struct {
    const char *what, *rule, *message;
  } cases[] = {
      {"not whole packets", R"({"command":"resume","action":"resume","value":20000000})",
       "resume 20000000 is not a multiple of 128k"},
      {"the whole file", R"({"command":"resume","action":"resume","value":60016488})",
       "offset 60000000 == filesize 60000000 (not going to use it)"},
      {"refused", R"({"command":"resume","action":"api_error","error_code":106})", ""},
  };
  UPLOAD_SEAM.between_steps = [](void *, const char *, int64_t) { return 1; };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    ASSERT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));  // leaves a record
    std::string oldkey = p.data.whole.datakey;
    ASSERT_NE(nullptr, resume_record(file, digest));
    fault(c.rule);
    mark();
    log_rotate();
    ASSERT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
    EXPECT_TRUE(logged(c.message)) << log();
    EXPECT_EQ(1, request_count("resume"));
    auto fresh = sent();
    ASSERT_EQ(1u, fresh.size());
    EXPECT_EQ((chunk_t{"", 0, 10485760, "btFILE"}), fresh[0][0]);
    EXPECT_NE(oldkey, p.data.whole.datakey);
  }
}

// Before an item is made from a content of several steps (or a resumed
// one), the service's length is compared with the length sent: a late step
// that cut the blob is answered by sending again from where the copy stops
// being ours. The resume fault stands for the cut.
TEST_F(UploadWire, LengthConfirmedBeforeTheItem) {
  const int64_t two = 20000000, one = 13103599;
  const double half = 10485760;
  struct {
    const char *what;
    int64_t size;
    const char *rule;  // null: none
    int rc, resumes;
    std::vector<double> offsets;  // of every content chunk sent
    const char *message;
  } cases[] = {
      {"one step: not asked", one, nullptr, 0, 0, {0}, nullptr},
      {"two steps, the length sent", two, nullptr, 0, 1, {0, half}, nullptr},
      {"cut short at whole packets: from there", two, R"({"command":"resume","action":"resume","value":10485760})",
       0, 2, {0, half, half}, "the service holds 10485760 bytes of the content of"},
      {"longer: from the start", two, R"({"command":"resume","action":"resume","value":20136580})", 0, 2,
       {0, half, 0, half}, "sending again from 0"},
      {"not whole packets: from the start", two, R"({"command":"resume","action":"resume","value":5000000})", 0, 2,
       {0, half, 0, half}, "sending again from 0"},
      {"cut every time: fails", two,
       R"({"command":"resume","action":"resume","value":10485760,"count":-1})", 1, 1 + UPLOAD_CONFIRM_ROUNDS,
       {0, half, half, half, half}, "was cut at the service again and again"},
      {"no length told: fails", two, R"({"command":"resume","action":"api_error","error_code":106})", 1, 1,
       {0, half}, nullptr},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    std::string file = path("confirm.bin");
    make_file(file, c.size, 74);
    if (c.rule) fault(c.rule);
    mark();
    log_rotate();
    put_file_t p;
    EXPECT_EQ(c.rc, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp)) << log();
    EXPECT_EQ(c.resumes, request_count("resume"));
    std::vector<double> offsets;
    for (auto &r : sent()) {
      for (auto &ch : r) {
        if (ch.type == "btFILE") offsets.push_back(ch.offset);
      }
    }
    EXPECT_EQ(c.offsets, offsets);
    if (c.message) {
      EXPECT_TRUE(logged(c.message)) << log();
    }
    if (c.rc == 0) {
      EXPECT_EQ(gcmenc_len(c.size), int64_t{p.data.whole.file.encsize});
      EXPECT_TRUE(blob_opens_to(p.data.whole.file.cachekey, p.data.whole.datakey, file));
    }
  }
}

TEST_F(UploadWire, RefusedBeforeSending) {
  std::string file = path("small.txt");
  make_file(file, 1000, 3);
  put_file_t p;

  // Low free space.
  UPLOAD_SEAM.disk_space = [](const char *, int64_t *avail) {
    *avail = 50000000;
    return 0;
  };
  EXPECT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("low diskspace, want 100M, avail 50000000"));
  UPLOAD_SEAM.disk_space = nullptr;

  // 491 chunks are the most one request carries.
  put_whole_t w{};
  const char *key = nullptr;
  ASSERT_EQ(0, util_rand_key(&key, 32, mp));
  strcpy(w.datakey, key);
  std::vector<put_whole_t> slots(492, w);
  std::vector<upload_multichunk_t> chunks(493);
  memset(chunks.data(), 0, chunks.size() * sizeof(upload_multichunk_t));
  for (size_t i = 0; i < 492; i++)
    ASSERT_EQ(0, upload_make_chunk(u_, &slots[i], &chunks[i], file.c_str(), 0, 10, nullptr, mp));
  EXPECT_EQ(1, upload_send_multichunk(u_, chunks.data(), nullptr, nullptr, mp));
  EXPECT_TRUE(logged("too many files in multiupload request 491"));
  EXPECT_TRUE(sent().empty());
  chunks[491].chunkfile = nullptr;
  EXPECT_EQ(0, upload_send_multichunk(u_, chunks.data(), nullptr, nullptr, mp));
  ASSERT_EQ(1u, sent().size());
  EXPECT_EQ(491u, sent()[0].size());
  EXPECT_EQ(64u, strlen(slots[490].file.cachekey));
}

TEST_F(UploadWire, CancelByTheCallerStopsAtOnce) {
  std::string file = path("cancel.bin");
  make_file(file, 2000000, 4);
  auto cancel = [](void *, double, double, double, double) { return 1; };
  put_file_t p;
  EXPECT_EQ(1, upload_path(u_, file.c_str(), 0, &p, cancel, nullptr, nullptr, mp));
  // One attempt, no further alternative.
  EXPECT_LE(sent().size(), 1u);
  EXPECT_FALSE(logged("upload to `"));

  const char *url = nullptr;
  ASSERT_EQ(0, util_api_url(&url, "uploadmultichunk", OPT, mp));
  const char *files[] = {"INLINE:000000003:\0abc", nullptr};
  char out[100];
  int32_t outlen = sizeof out;
  auto stop = [](void *, double, double, double, double) { return 1; };
  mark();
  EXPECT_EQ(2, net_send_files(curl_, OPT, url, files, "{}", out, &outlen, stop, nullptr, mp));
  EXPECT_LE(request_count("uploadmultichunk"), 1);
  EXPECT_EQ(100, outlen);
}

TEST_F(UploadWire, FileChangedBetweenSteps) {
  std::string file = path("changing.bin");
  make_file(file, 13103600, 6);
  UPLOAD_SEAM.between_steps = [](void *, const char *f, int64_t) {
    FILE *fh = fopen(f, "ab");
    fputc('x', fh);
    fclose(fh);
    return 0;
  };
  put_file_t p;
  EXPECT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("file `" + file + "` changed while uploading"));
  // Each step is checked once it has been sent.
  EXPECT_EQ(2u, sent().size());
}

TEST_F(UploadWire, WrongDigestIsRepaired) {
  std::string file = path("repair.bin");
  make_file(file, 3000, 7);
  apr_finfo_t finfo;
  ASSERT_EQ(APR_SUCCESS, apr_stat(&finfo, file.c_str(), APR_FINFO_NORM, mp));
  const char *wrong = "0123456789abcdef0123456789abcdef01234567";
  ASSERT_EQ(0, state_create_local(STATE, "repair.bin", wrong, &finfo, 1, mp));
  state_info_t row{};
  ASSERT_EQ(0, state_fetch_local_info(STATE, "repair.bin", &row, mp));
  put_file_t p{};
  p.data.whole.id = row.id;
  ASSERT_EQ(1, upload_file_and_sig(u_, file.c_str(), wrong, &p.data.whole, nullptr, nullptr, nullptr, mp));
  const char *right = digest_of(file);
  EXPECT_TRUE(logged("repairing digest for file `" + file + "` (id " + std::to_string(row.id) +
                     ")  calculated digest is '" + right + "' supplied digest is '" + wrong + "'"));
  const char *cached = nullptr;
  ASSERT_EQ(0, state_fetch_digest_by_finfo(STATE, &cached, &finfo, mp));
  EXPECT_STREQ(right, cached);
  ASSERT_EQ(0, state_fetch_local_info_by_id(STATE, row.id, &row, mp));
  EXPECT_EQ(util_to_shortdigest(right), row.shortdigest);
}

// Threads deduplicating at once against blobs of two share keys: every data
// key they get is the one of its blob.
TEST_F(UploadWire, ConcurrentDedupsKeepKeyPairsTogether) {
  std::string body;
  std::string a = path("dedup-a.bin"), b = path("dedup-b.bin");
  make_file(a, 4000, 8);
  make_file(b, 4000, 9);
  // Blob A: the emulator's fixture under the root share.
  std::string b64a;
  test_run("base64 -w0 '" + a + "'", &b64a);
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/fixture/blob",
                            R"({"email":"wire@example.org","content_b64":")" + b64a + "\"}", &body));
  cJSON *fx = cJSON_Parse(body.c_str());
  std::string keya = json_str(fx, "data_key");
  // Blob B: a second share whose key only this test knows.
  const char *share2 = nullptr, *encshare2 = nullptr, *encshare1 = nullptr, *keyb = nullptr, *envb = nullptr;
  ASSERT_EQ(0, util_rand_sharekey(&share2, mp));
  ASSERT_EQ(0, util_encrypt_pk(&encshare2, share2, OPT->pubkey, mp));
  ASSERT_EQ(0, util_encrypt_pk(&encshare1, json_str(ACCT, "share_key").c_str(), OPT->pubkey, mp));
  ASSERT_EQ(0, util_rand_key(&keyb, 32, mp));
  ASSERT_EQ(0, util_encrypt_datakey(&envb, keyb, share2, 0, mp));

  apr_array_header_t *keys = apr_array_make(mp, 2, sizeof(state_info_t *));
  auto sharekey = [&](int64_t id, int64_t seq, const char *text) {
    state_info_t *k = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(k, shareid, id);
    SI_SET(k, shareseq, seq);
    SI_SET(k, sharekey, text);
    APR_ARRAY_PUSH(keys, state_info_t *) = k;
  };
  sharekey(static_cast<int64_t>(json_num(fx, "share_id")), static_cast<int64_t>(json_num(fx, "share_sequence")),
           encshare1);
  sharekey(424242, 1, encshare2);
  ASSERT_EQ(0, state_replace_sharekey(STATE, keys, mp));
  apr_array_header_t *blobs = apr_array_make(mp, 2, sizeof(state_info_t *));
  auto blob = [&](int64_t id, const std::string &ck, const char *dk, const char *digest, int64_t shid, int64_t seq) {
    state_info_t *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, blobid, id);
    SI_SET(i, cachekey, apr_pstrdup(mp, ck.c_str()));
    SI_SET(i, datakey, dk);
    SI_SET(i, digest, digest);
    SI_SET(i, shortdigest, util_to_shortdigest(digest));
    SI_SET(i, shareid, shid);
    SI_SET(i, shareseq, seq);
    SI_SET(i, blobsize, static_cast<int64_t>(4036));
    SI_SET(i, pending, static_cast<int64_t>(0));
    APR_ARRAY_PUSH(blobs, state_info_t *) = i;
  };
  blob(static_cast<int64_t>(json_num(fx, "blob_id")), json_str(fx, "cachekey"),
       apr_pstrdup(mp, json_str(fx, "enc_data_key").c_str()), digest_of(a),
       static_cast<int64_t>(json_num(fx, "share_id")), static_cast<int64_t>(json_num(fx, "share_sequence")));
  blob(777001, std::string(64, 'b'), envb, digest_of(b), 424242, 1);
  ASSERT_EQ(0, state_replace_blob(STATE, blobs, nullptr, nullptr, mp));
  std::string ckey_a = json_str(fx, "cachekey");
  cJSON_Delete(fx);

  std::atomic<int> bad{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      apr_pool_t *own = nullptr, *tp = nullptr;
      apr_pool_create(&own, nullptr);
      apr_pool_create(&tp, own);
      CURL *c = curl_easy_init();
      upload_t *u = nullptr;
      upload_create(&u, OPT, STATE, c, nullptr, own);
      for (int i = 0; i < 10; i++) {
        bool useb = (i + t) % 2 == 1;
        put_file_t p;
        if (upload_path(u, (useb ? b : a).c_str(), 0, &p, nullptr, nullptr, nullptr, tp) != 0 ||
            p.type != PUT_FILE_TYPE_DEDUP || (useb ? keyb : keya) != std::string(p.data.dedup.datakey))
          bad++;
        done++;
        apr_pool_clear(tp);
      }
      curl_easy_cleanup(c);
      apr_pool_destroy(own);
    });
  }
  for (auto &th : threads) th.join();
  EXPECT_EQ(40, done.load());
  EXPECT_EQ(0, bad.load());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(blob_opens_to(ckey_a, keya, a));
}

// The steps of a content of several, each next chunk made while a step is
// sent: the service sees the same requests in the same order as when every
// step makes its own chunk, and every chunk made ahead is sent by its step.
TEST_F(UploadWire, StepsMadeAheadSendWhatEachStepWould) {
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  for (int64_t size : {int64_t{13103600}, int64_t{45000000}}) {
    SCOPED_TRACE(size);
    std::string file = path("ahead.bin");
    make_file(file, size, 81);
    std::vector<std::string> seen[2];
    for (int no_ahead : {1, 0}) {
      SCOPED_TRACE(no_ahead);
      seam_log_t rec;
      watch(&rec, no_ahead);
      mark();
      put_file_t p;
      ASSERT_EQ(0, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
      seen[no_ahead] = wire();
      EXPECT_TRUE(blob_opens_to(p.data.whole.file.cachekey, p.data.whole.datakey, file));
      EXPECT_EQ(no_ahead ? std::vector<ahead_t>{} : all_used(size), rec.ahead);
      EXPECT_EQ(nullptr, u_->ahead);
    }
    EXPECT_EQ(seen[1], seen[0]);
    // The steps, then the length confirmed before the item.
    EXPECT_EQ(all_used(size).size() + 1, seen[0].size());
  }
}

// A step that fails while the next one's chunk is made ahead: nothing more
// is sent, the chunk made is dropped, and the upload resumed later sends the
// rest in order and makes the whole blob.
TEST_F(UploadWire, FailedStepDropsTheChunkMadeAhead) {
  const int64_t size = 60000000, step = 10482880;
  std::string file = path("failahead.bin");
  make_file(file, size, 82);
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  // Every alternative refuses the second step.
  fault(R"({"command":"uploadmultichunk","host":"*","skip":1,"count":4,"action":"status","code":500})");
  seam_log_t rec;
  watch(&rec);
  put_file_t p;
  ASSERT_EQ(1, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  std::string key = p.data.whole.file.cachekey;
  auto reqs = sent();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ((chunk_t{"", 0, 10485760, "btFILE"}), reqs[0][0]);
  for (size_t i = 1; i < reqs.size(); i++) {
    ASSERT_EQ(1u, reqs[i].size());
    EXPECT_EQ((chunk_t{key, 10485760, 10485760, "btFILE"}), reqs[i][0]);  // the second step only
  }
  EXPECT_EQ((std::vector<ahead_t>{{0, 1, 0}, {step, 1, 0}, {2 * step, 0, 0}}), rec.ahead);
  EXPECT_EQ(nullptr, u_->ahead);

  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  rec.ahead.clear();
  mark();
  ASSERT_EQ(0, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp));
  reqs = sent();
  ASSERT_EQ(5u, reqs.size());
  for (size_t i = 0; i < reqs.size(); i++) {
    int64_t at = static_cast<int64_t>(i + 1) * step;
    EXPECT_EQ((chunk_t{key, static_cast<double>(gcmenc_len(at)),
                       static_cast<double>(gcmenc_len(upload_step_length(OPT, size, at))), "btFILE"}),
              reqs[i][0]);
  }
  EXPECT_EQ(all_used(size, step), rec.ahead);
  EXPECT_EQ(key, p.data.whole.file.cachekey);
  EXPECT_TRUE(blob_opens_to(key, p.data.whole.datakey, file));
}

// The caller cancels during the second step: that request is the last, and
// the third step's chunk, made meanwhile, is dropped unsent.
TEST_F(UploadWire, CancelMidwayDropsTheChunkMadeAhead) {
  const int64_t size = 45000000, step = 10482880;
  std::string file = path("cancelahead.bin");
  make_file(file, size, 83);
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  seam_log_t rec;
  watch(&rec);
  // done is about the bytes sent over 1.05: past the first step's bytes.
  auto cancel = [](void *, double, double, double, double done) { return done > 12000000 ? 1 : 0; };
  put_file_t p;
  EXPECT_EQ(1, upload_path(u_, file.c_str(), 0, &p, cancel, nullptr, nullptr, mp));
  EXPECT_FALSE(logged("upload to `"));  // no further alternative
  auto reqs = sent();
  ASSERT_GE(reqs.size(), 1u);
  ASSERT_LE(reqs.size(), 2u);
  EXPECT_EQ((chunk_t{"", 0, 10485760, "btFILE"}), reqs[0][0]);
  for (auto &r : reqs) {
    for (auto &c : r) EXPECT_LT(c.offset, 20971520);
  }
  EXPECT_EQ((std::vector<ahead_t>{{0, 1, 0}, {step, 1, 0}, {2 * step, 0, 0}}), rec.ahead);
  EXPECT_EQ(nullptr, u_->ahead);
}

// A chunk made ahead that cannot be sent as made costs only its making: its
// step makes its own chunk and goes on or fails as it always did, with the
// same requests.
TEST_F(UploadWire, ChunkMadeAheadThatIsNotSent) {
  const int64_t size = 13103600, step = 10482880;
  struct {
    const char *what;
    std::function<int(const char *, int64_t)> making, between;
    int rc;
    std::vector<ahead_t> ahead;
    const char *message;  // null: none
  } cases[] = {
      {"its making failed", [](const char *, int64_t at) { return at > 0 ? 1 : 0; }, nullptr, 0,
       {{0, 1, 0}, {step, 0, 1}}, nullptr},
      {"the file was cut after it was made", nullptr,
       [](const char *f, int64_t) { return truncate(f, 11000000) == 0 ? 0 : 1; }, 1, {{0, 1, 0}, {step, 0, 0}},
       "changed while uploading"},
      {"the file was cut while it was made", [](const char *f, int64_t at) {
         return at > 0 && truncate(f, 11000000) != 0 ? 1 : 0;
       }, nullptr, 1, {{0, 1, 0}, {step, 0, 0}}, "changed while uploading"},
  };
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = path("notsent.bin");
    std::vector<std::string> seen[2];
    for (int no_ahead : {1, 0}) {
      SCOPED_TRACE(no_ahead);
      make_file(file, size, 84);
      seam_log_t rec;
      rec.making = c.making;
      rec.between = c.between;
      watch(&rec, no_ahead);
      mark();
      log_rotate();
      put_file_t p;
      EXPECT_EQ(no_ahead && c.making ? 0 : c.rc, upload_path(u_, file.c_str(), 0, &p, nullptr, nullptr, nullptr, mp))
          << log();
      seen[no_ahead] = wire();
      if (!no_ahead) {
        EXPECT_EQ(c.ahead, rec.ahead);
        if (c.message) {
          EXPECT_TRUE(logged(c.message)) << log();
        }
        if (c.rc == 0) {
          EXPECT_TRUE(blob_opens_to(p.data.whole.file.cachekey, p.data.whole.datakey, file));
        }
      }
    }
    // Without a making there is nothing to cut while making. The signature
    // pass runs beside the steps, so a file cut under it may be summed whole
    // or in part: its length is no part of what is compared.
    if (!c.making || c.rc == 0) {
      if (c.rc != 0) {
        for (auto &run : seen) {
          for (auto &line : run) line = without_signature_length(line);
        }
      }
      EXPECT_EQ(seen[1], seen[0]);
    }
  }
}

}  // namespace
