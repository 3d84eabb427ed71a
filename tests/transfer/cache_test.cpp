// The cache folder: lookups, the trash store's moves, the purge and the trim,
// on a real state database for the counts the trim asks.
#include <apr_strings.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "statehandle.h"
#include "testutil.h"
#include "transfer/cache.h"
#include "transfer/upload_record.h"

namespace {

// APR times count microseconds, so ages given in seconds are multiplied by this before they meet
// an apr_time_t.
const int64_t SEC = 1000000;
// The trim's and the lookup's "now": a whole second, so touch -d @N is exact.
const int64_t NOW = 1800000000LL * SEC;

// Has the signature the CACHE_SEAM.now hook takes, so the cache code measures file ages against
// NOW and not against the real clock.
apr_time_t fixed_now(void) { return NOW; }

// Takes the digest from the sha1sum tool and not from the project's own hashing, so the expected
// entry names are an independent check. The cut to 40 characters drops the file name and the
// newline.
std::string sha1_of(const std::string &data) {
  std::string path = test_tmpdir("cache-sha1") + "/f";
  test_write_file(path, data);
  std::string out;
  test_run("sha1sum '" + path + "' | cut -c1-40", &out);
  return out.substr(0, 40);
}

// Uses lstat, so a symbolic link counts as present even when its target is gone.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Sets a path's modification time to NOW minus age seconds, as touch does it.
void age(const std::string &path, int64_t agesec) {
  // An age of 30 gives @1799999970, and a negative age lies in the future: -1000 gives
  // @1800001000. A failed ASSERT here leaves only this helper; the calling test is marked failed
  // but runs on.
  ASSERT_EQ(0, test_run("touch -m -d @" + std::to_string(NOW / SEC - agesec) + " '" + path + "'")) << path;
}

// Hidden names are listed too, but sub-folders are not entered. The output is split at newlines:
// "a\nb\n" gives a and b, an empty line is skipped, and a last line without a newline still
// counts.
std::vector<std::string> names_at_top(const std::string &dir) {
  std::string out;
  test_run("ls -A '" + dir + "'", &out);
  std::vector<std::string> v;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    if (nl > at) v.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return v;
}

// Fixture that puts a sync folder inside the test's own directory, creates the cache in it and
// freezes the cache's clock at NOW. Tests place files with put() and compare paths against
// cachedir.
class CacheTest : public StateHandleTest {
 protected:
  CacheTest() : StateHandleTest("zelvo-cachetest") {}
  cache_t *c = nullptr;
  std::string sync, cachedir;

  // The order matters: the sync folder must exist and be named in the options before cache_create
  // runs, because the cache folder is made inside it.
  void SetUp() override {
    StateHandleTest::SetUp();
    sync = dir + "/sync";
    ASSERT_EQ(0, mkdir(sync.c_str(), 0700));
    snprintf(opts.sharedfolder, sizeof opts.sharedfolder, "%s", sync.c_str());
    opts.blurlogs = 0;
    create();
    ASSERT_EQ(0, cache_create(&c, &opts, mp));
    cachedir = c->cachedir;
    CACHE_SEAM.now = fixed_now;
  }
  void TearDown() override {
    // The hook is shared state that outlives the fixture, so it is cleared here; otherwise the
    // frozen clock would leak into later tests of the same process.
    CACHE_SEAM.now = nullptr;
    StateHandleTest::TearDown();
  }
  // Writes a file below the cache folder, making its parent folders first. With the default agesec
  // of -1 the file keeps its real write time, so its age against the frozen clock is not defined;
  // tests that depend on age must pass one. A negative age cannot go through here and needs a
  // direct call to age().
  std::string put(const std::string &rel, const std::string &data = "x", int64_t agesec = -1) {
    std::string p = cachedir + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    test_write_file(p, data);
    if (agesec >= 0) age(p, agesec);
    return p;
  }
};

}  // namespace

TEST_F(CacheTest, TheFolderIsPrivateAndInsideTheSyncFolder) {
  struct stat st;
  EXPECT_EQ(sync + "/Zelvo.Cache", cachedir);
  ASSERT_EQ(0, stat(cachedir.c_str(), &st));
  // The mask leaves just the permission bits, without the file type that st_mode also carries.
  EXPECT_EQ(0700u, st.st_mode & 0777);
  EXPECT_FALSE(exists(sync + "/.hidden"));
}

// Runs the lookup over combinations of restored file and trash entry. The expected candel is -1
// for a restored hit, 1 for a trash hit and 0 when nothing is found; freshness ends between 59 and
// 60 seconds, and a trash entry wins even over a fresh restore.
TEST_F(CacheTest, LocateFindsFreshRestoresAndPrefersTheTrashStore) {
  const std::string d = std::string(40, 'a');
  struct {
    const char *what;
    int64_t restoredage;  // -1: no restored file
    bool intrash;
    int32_t candel;
    const char *where;  // "restored", "trash" or ""
  } cases[] = {
      {"a restore 30 s old", 30, false, -1, "restored"},
      {"a restore 59 s old is still fresh", 59, false, -1, "restored"},
      {"a restore 60 s old is not reported", 60, false, 0, ""},
      {"a restore from the future counts as fresh", -1000, false, -1, "restored"},
      {"30 s old and in the trash store", 30, true, 1, "trash"},
      {"60 s old and in the trash store", 60, true, 1, "trash"},
      {"only in the trash store", -1, true, 1, "trash"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    // Both stores are removed before each case, so a file from the case before cannot satisfy this
    // lookup.
    test_run("rm -rf '" + cachedir + "/restored' '" + cachedir + "/trash'");
    if (k.restoredage != -1) age(put("restored/" + d), k.restoredage);  // negative: after now
    if (k.intrash) put("trash/a/" + d);
    const char *path = nullptr;
    // 7 is none of the expected results, so a lookup that leaves candel unset fails the check.
    int32_t candel = 7;
    ASSERT_EQ(0, cache_locate(c, &path, &candel, d.c_str(), mp));
    EXPECT_EQ(k.candel, candel);
    // The trash store has a sub-folder named after the digest's first digit, the restored folder
    // has none: for this digest the results are trash/a/aaa... and restored/aaa...
    std::string want = *k.where ? cachedir + "/" + k.where + (k.intrash ? "/a/" : "/") + d : "";
    EXPECT_EQ(want, path ? path : "");
    EXPECT_TRUE(exists(cachedir + "/trash"));  // made even when nothing is found
  }
  // Without the cache folder itself: both are made again, nothing is found.
  test_run("rm -rf '" + cachedir + "'");
  // Starts non-null to show that a lookup without a hit resets the path.
  const char *path = "x";
  int32_t candel = 7;
  ASSERT_EQ(0, cache_locate(c, &path, &candel, d.c_str(), mp));
  EXPECT_EQ(nullptr, path);
  EXPECT_EQ(0, candel);
  EXPECT_TRUE(exists(cachedir + "/trash"));
  // A sync folder that is gone stays gone: the lookup fails.
  test_run("rm -rf '" + sync + "'");
  EXPECT_EQ(1, cache_locate(c, &path, &candel, d.c_str(), mp));
  EXPECT_FALSE(exists(sync));
  // The sync folder is back, so the next failure can be put down to the empty digest, and the log
  // line confirms it. The path must come back null on this failure too.
  ASSERT_EQ(0, mkdir(sync.c_str(), 0700));
  path = "x";
  EXPECT_EQ(1, cache_locate(c, &path, &candel, "", mp));
  EXPECT_TRUE(logged("digest is empty or null"));
  EXPECT_EQ(nullptr, path);
  // A name from outside never becomes a path.
  EXPECT_EQ(1, cache_locate(c, &path, &candel, "../../../../etc/passwd", mp));
}

// A record of the wrong size is no error for the caller: the lookup returns 0 with a null record,
// just as for a missing one, and the file is deleted with a log line.
TEST_F(CacheTest, UploadRecordsOfTheWrongSizeAreRemoved) {
  for (size_t size : {2051u, 2053u}) {
    std::string p = put("upload/77", std::string(size, 'r'));
    // A non-null marker that must not be dereferenced; it shows that the lookup itself sets the
    // pointer to null.
    put_file_t *rec = reinterpret_cast<put_file_t *>(1);
    EXPECT_EQ(0, cache_locate_upload(c, &rec, 77, mp)) << size;
    EXPECT_EQ(nullptr, rec);
    EXPECT_FALSE(exists(p));
    EXPECT_TRUE(logged("file `" + p + "` is corrupt, removing it"));
  }
  // A record as the upload saves it comes back field for field.
  put_file_t saved;
  // Clears the whole record first, so bytes that the dedup variant does not set have a defined
  // value when it is encoded.
  memset(&saved, 0, sizeof saved);
  saved.type = PUT_FILE_TYPE_DEDUP;
  saved.data.dedup.id = 4242;
  snprintf(saved.data.dedup.cachekey, sizeof saved.data.dedup.cachekey, "%s", std::string(64, 'k').c_str());
  snprintf(saved.data.dedup.digest, sizeof saved.data.dedup.digest, "%s", std::string(40, 'd').c_str());
  // Larger than 32 bits can hold, so a size cut to 32 bits on the way to disk or back would show.
  saved.data.dedup.blobsize = 123456789012LL;
  unsigned char bytes[CACHE_PUT_FILE_SIZE];
  upload_record_encode(bytes, &saved);
  put("upload/77", std::string(reinterpret_cast<char *>(bytes), sizeof bytes));
  put_file_t *rec = nullptr;
  ASSERT_EQ(0, cache_locate_upload(c, &rec, 77, mp));
  ASSERT_NE(nullptr, rec);
  EXPECT_EQ(PUT_FILE_TYPE_DEDUP, rec->type);
  // EXPECT_EQ binds its arguments by reference, which a packed field does not allow.
  int64_t id = rec->data.dedup.id, blobsize = rec->data.dedup.blobsize;  // copies of packed fields
  EXPECT_EQ(4242, id);
  EXPECT_STREQ(saved.data.dedup.cachekey, rec->data.dedup.cachekey);
  EXPECT_STREQ(saved.data.dedup.digest, rec->data.dedup.digest);
  EXPECT_EQ(123456789012LL, blobsize);
  EXPECT_EQ(0, cache_locate_upload(c, &rec, 78, mp));
  EXPECT_EQ(nullptr, rec);
  EXPECT_EQ(0, cache_delete_upload_if_exists(c, 77, mp));
  EXPECT_FALSE(exists(cachedir + "/upload/77"));
  // Deleting a record that is already gone succeeds as well.
  EXPECT_EQ(0, cache_delete_upload_if_exists(c, 77, mp));
}

TEST_F(CacheTest, MovesIntoTheTrashStoreAndKeepsOneCopyOfAContent) {
  test_run("mkdir -p '" + sync + "/docs'");
  const std::string content = "the content of a file";
  const std::string d = sha1_of(content);
  std::string file = sync + "/docs/a.txt";
  test_write_file(file, content);
  // A second copy that is never moved, so the stored entry can be compared with it once the first
  // file has left.
  test_write_file(sync + "/docs/orig", content);

  ASSERT_EQ(0, cache_move_into(c, file.c_str(), d.c_str(), mp));
  std::string entry = cachedir + "/trash/" + d.substr(0, 1) + "/" + d;
  EXPECT_FALSE(exists(file));
  EXPECT_EQ(0, test_run("cmp '" + entry + "' '" + sync + "/docs/orig'"));
  // The .info file beside the content holds exactly the path the file came from, with no newline
  // after it.
  EXPECT_EQ(file, test_read_file(entry + ".info"));
  for (const std::string &n : names_at_top(cachedir + "/trash")) EXPECT_EQ(std::string::npos, n.find(".tmp")) << n;

  // The same unchanged content again: the incoming file goes, the entry stays
  // as it was.
  age(entry + ".info", 3600);
  struct stat before, after;
  // The .info was set back an hour, so any rewrite by the second move would change its
  // modification time.
  ASSERT_EQ(0, stat((entry + ".info").c_str(), &before));
  std::string again = sync + "/docs/b.txt";
  test_write_file(again, content);
  ASSERT_EQ(0, cache_move_into(c, again.c_str(), d.c_str(), mp));
  EXPECT_FALSE(exists(again));
  ASSERT_EQ(0, stat((entry + ".info").c_str(), &after));
  EXPECT_EQ(before.st_mtime, after.st_mtime);
  // Still names a.txt, not b.txt: the first origin is kept when the same content arrives twice.
  EXPECT_EQ(file, test_read_file(entry + ".info"));

  // A file that changed after it was hashed is not the stored content: it is
  // kept, under its own digest.
  std::string changed = sync + "/docs/c.txt", newer = "the content of a file, edited";
  test_write_file(changed, newer);
  // Passes the digest of the old content on purpose. The move has to notice the mismatch, file the
  // new content under its real digest and leave the existing entry alone.
  ASSERT_EQ(0, cache_move_into(c, changed.c_str(), d.c_str(), mp));
  std::string real = sha1_of(newer);
  EXPECT_EQ(newer, test_read_file(cachedir + "/trash/" + real.substr(0, 1) + "/" + real));
  EXPECT_EQ(content, test_read_file(entry));
  EXPECT_TRUE(logged("stored under its own digest"));
}

TEST_F(CacheTest, AFailedFinalRenameBringsTheFileBack) {
  const std::string content = "keep me";
  const std::string d = sha1_of(content);
  std::string file = sync + "/keep.txt";
  test_run("mkdir -p '" + sync + "' '" + cachedir + "/trash/" + d.substr(0, 1) + "'");
  test_write_file(file, content);
  // The sub-folder refuses new entries; root ignores that, so the move runs
  // in a child without privileges.
  test_run("chmod 0555 '" + cachedir + "/trash/" + d.substr(0, 1) + "'");
  // Neither success nor the expected failure, so a path that forgets to set it cannot pass.
  int rv = -1;
  if (geteuid() == 0) {
    // The child gives up root, so it must own the tree; otherwise the move could fail for lack of
    // access to the sync folder and not at the final rename.
    test_run("chown -R 65534:65534 '" + sync + "'");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The group is changed before the user, because after giving up the root user the process
      // may no longer change its group. Exit code 99 keeps a failure here apart from the 1
      // expected of the move.
      if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(99);
      // _exit ends the child without running the test framework's or the parent's exit handlers.
      // The return value reaches the parent as the exit status.
      _exit(cache_move_into(c, file.c_str(), d.c_str(), mp));
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    rv = WEXITSTATUS(status);
  } else {
    rv = cache_move_into(c, file.c_str(), d.c_str(), mp);
  }
  EXPECT_EQ(1, rv);
  EXPECT_EQ(content, test_read_file(file));
  for (const std::string &n : names_at_top(cachedir + "/trash")) EXPECT_EQ(std::string::npos, n.find(".tmp")) << n;
  // Gives write permission back so that a user other than root can delete the tree.
  test_run("chmod -R u+w '" + cachedir + "'");
}

TEST_F(CacheTest, RestoredFilesMoveIntoTheStoreWithTheirIdentity) {
  const std::string a = "first restored", b = "second restored";
  std::string pa = put("restored/" + sha1_of(a), a), pb = put("restored/" + sha1_of(b), b);
  // An unfinished restore must neither be moved nor reported, hence two infos below for three
  // files.
  put("restored/" + sha1_of(a) + ".1234.tmp", "a decryption in progress");
  struct stat sa;
  // Taken before the move: a rename within one file system keeps the inode, so the reported one
  // must equal this.
  ASSERT_EQ(0, stat(pa.c_str(), &sa));
  apr_array_header_t *infos = nullptr;
  ASSERT_EQ(0, cache_move_restored_files(c, &infos, mp));
  ASSERT_EQ(2, infos->nelts);
  for (int i = 0; i < infos->nelts; i++) {
    const state_info_t *si = APR_ARRAY_IDX(infos, i, state_info_t *);
    ASSERT_TRUE(SI_VALID(si, digest) && SI_VALID(si, inode) && SI_VALID(si, device) && SI_VALID(si, size));
    std::string entry = cachedir + "/trash/" + std::string(si->digest, 1) + "/" + si->digest;
    EXPECT_TRUE(exists(entry)) << entry;
    // The order of the infos is not assumed; the entry is recognised by its digest.
    if (si->digest == sha1_of(a)) {
      EXPECT_EQ(static_cast<int64_t>(sa.st_ino), si->inode);
      EXPECT_EQ(static_cast<int64_t>(a.size()), si->size);
    }
  }
  EXPECT_TRUE(exists(cachedir + "/restored/" + sha1_of(a) + ".1234.tmp"));
}

TEST_F(CacheTest, TmpFilesAreNewAndEmpty) {
  const char *p1 = nullptr, *p2 = nullptr;
  ASSERT_EQ(0, cache_tmpfile(c, &p1, mp));
  ASSERT_EQ(0, cache_tmpfile(c, &p2, mp));
  EXPECT_STRNE(p1, p2);
  EXPECT_EQ("", test_read_file(p1));
  // Finding the text at position 0 means the path starts with it.
  EXPECT_EQ(0u, std::string(p1).find(cachedir + "/tmp/tmp"));
}

// With no copy present the call returns 0 and leaves both outputs untouched, unlike cache_locate,
// which nulls its path. A caller must therefore set them beforehand. The file is found by the
// folder 900 alone; its name is not passed.
TEST_F(CacheTest, OfflineCopiesAreFoundWhenPresent) {
  const char *path = "unchanged";
  int64_t mtime = 42;
  ASSERT_EQ(0, cache_offline_locate(c, &path, &mtime, 900, mp));
  EXPECT_STREQ("unchanged", path);
  EXPECT_EQ(42, mtime);
  std::string p = put("offline/900/report.pdf", "x", 100);
  ASSERT_EQ(0, cache_offline_locate(c, &path, &mtime, 900, mp));
  EXPECT_EQ(p, path);
  EXPECT_EQ(NOW - 100 * SEC, mtime);
}

// Puts entries of every store in place, runs one trim over them all and checks which survive. Age
// alone decides for backfill records and blobs; for trash entries and upload records the database
// rows matter as well.
TEST_F(CacheTest, TrimByAgeAndNeed) {
  const int64_t DAY = 86400;
  opts.cachelife = 7;
  auto hex = [](char ch) { return std::string(40, ch); };
  // Upload records are named by the short digest in decimal, the same number the database columns
  // hold, so this text serves for both file names and SQL.
  auto sd = [](const std::string &digest) { return std::to_string(util_to_shortdigest(digest.c_str())); };
  // A local file and an active remote file whose contents the trim sees.
  const std::string local = "1" + std::string(39, '2'), remote = "3" + std::string(39, '4');
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, shortdigest) VALUES (500, 0, 1, 9, " + sd(local) + ")");
  exec("INSERT INTO remotepaths (id, pid, filetype, labelid, active, shortdigest) VALUES (600, 0, 1, 9, 1, " +
       sd(remote) + ")");
  // Three contents: one a local file has, one the service has, and one that neither has. Appending
  // "0" to upl_local below makes a further decimal number, 123 becoming 1230, so a second needed
  // record can exist beside the 2-hour-old one; row 501 carries that number.
  const std::string upl_local = sd(local), upl_remote = sd(remote), upl_none = sd(hex('9'));

  struct Entry {
    const char *what;
    std::string rel;
    int64_t agesec;  // -1: not made
    bool stays;
  };
  std::vector<Entry> entries = {
      {"trash older than the retention", "trash/a/" + hex('a'), 8 * DAY, false},
      {"its .info", "trash/a/" + hex('a') + ".info", 8 * DAY, false},
      {"a lone content gets a new .info and stays", "trash/b/" + hex('b'), 100 * DAY, true},
      {"a .info without its content, 20 s old", "trash/c/" + hex('c') + ".info", 20, false},
      {"a .info without its content within the grace", "trash/d/" + hex('d') + ".info", 5, true},
      {"5 days old, back in the sync folder", "trash/1/" + local, 5 * DAY, false},
      {"  its .info", "trash/1/" + local + ".info", 5 * DAY, false},
      {"5 days old, not in the sync folder", "trash/e/" + hex('e'), 5 * DAY, true},
      {"  its .info", "trash/e/" + hex('e') + ".info", 5 * DAY, true},
      {"upload record 30 s old", "upload/" + upl_none, 30, true},
      {"upload record 2 h old", "upload/" + upl_local, 2 * 3600, false},
      {"10 min old, the service has the content", "upload/" + upl_remote, 600, false},
      {"10 min old, a local file needs it", "upload/" + upl_local + "0", 600, true},
      {"10 min old, neither", "upload/" + sd(hex('7')), 600, false},
      {"backfill record 30 s old", "backfill/501", 30, true},
      {"backfill record 10 min old", "backfill/502", 600, true},
      {"backfill record 2 h old", "backfill/503", 2 * 3600, false},
      {"a blob 2 h old", "blobs/600.1", 2 * 3600, true},
      {"a blob 4 h old", "blobs/600.2", 4 * 3600, false},
      {"a hidden blob 4 h old", "blobs/.600.3", 4 * 3600, false},
      {"a name too long stops its own sub-folder only", "trash/f/" + std::string(101, 'f'), 0, true},
      {"  so an old entry there stays", "trash/f/" + hex('f') + ".info", 8 * DAY, true},
  };
  // The local file's own upload record, 10 minutes old: kept while a local
  // file needs the content and the service does not have it yet.
  exec("INSERT INTO localpaths (id, pid, filetype, labelid, shortdigest) VALUES (501, 0, 1, 8, " + upl_local +
       "0)");
  for (auto &e : entries) put(e.rel, "x", e.agesec);

  // The retention is passed in microseconds: 7 * 86400 * 1000000 = 604800000000. Eight-day-old
  // entries exceed it, while five-day-old ones can go only because their content is back in the
  // sync folder.
  ASSERT_EQ(0, cache_trim(c, static_cast<int64_t>(opts.cachelife) * DAY * SEC, s, mp));
  for (auto &e : entries) EXPECT_EQ(e.stays, exists(cachedir + "/" + e.rel)) << e.what;
  // The origin of a lone content cannot be recovered, so its new .info holds this word in place of
  // a path.
  EXPECT_EQ("unknown", test_read_file(cachedir + "/trash/b/" + hex('b') + ".info"));
  EXPECT_TRUE(logged("unexpectedly long name"));
}

TEST_F(CacheTest, PurgeStopsWhereItsCallbackSaysAndCountsFirst) {
  for (int i = 0; i < 16; i++) {
    char sub[2];
    snprintf(sub, sizeof sub, "%x", i);
    // Sub-folder i gets i % 3 + 1 files: 0 to 3 get 1, 2, 3 and 1, folder 4 gets 2 and folder f
    // gets 1.
    for (int k = 0; k <= i % 3; k++) put(std::string("trash/") + sub + "/" + std::string(40, sub[0]) + std::to_string(k));
  }
  put("upload/1");
  put("backfill/2");
  put("offline/9/f");
  struct Calls {
    std::vector<int> counts;
  } calls;
  // Captures nothing, so it can be passed as a plain function pointer; its state travels through
  // the data argument. The third parameter is the number of files in the sub-folder being
  // reported.
  auto cb = [](void *data, double, double n, double, double) -> int {
    auto *k = static_cast<Calls *>(data);
    k->counts.push_back(static_cast<int>(n));
    return k->counts.size() == 4 ? 1 : 0;  // stop at trash/3
  };
  // The callback's stop is passed on as return value 1. Sub-folder 3, where it stopped, is still
  // emptied; later sub-folders and the upload records are not reached.
  EXPECT_EQ(1, cache_purge(c, cb, &calls, mp));
  EXPECT_EQ((std::vector<int>{1, 2, 3, 1}), calls.counts);
  EXPECT_EQ(0u, names_at_top(cachedir + "/trash/3").size());
  EXPECT_EQ(2u, names_at_top(cachedir + "/trash/4").size());
  EXPECT_EQ(1u, names_at_top(cachedir + "/trash/f").size());
  EXPECT_TRUE(exists(cachedir + "/upload/1"));

  calls.counts.clear();
  auto never = [](void *, double, double, double, double) -> int { return 0; };
  EXPECT_EQ(0, cache_purge(c, never, nullptr, mp));
  EXPECT_FALSE(exists(cachedir + "/upload/1"));
  EXPECT_FALSE(exists(cachedir + "/backfill/2"));
  // The purge empties the trash, upload and backfill stores but leaves offline copies in place.
  EXPECT_TRUE(exists(cachedir + "/offline/9/f"));
}

TEST_F(CacheTest, ListsAreSortedShortDigests) {
  put("trash/b/" + std::string(40, 'b'));
  put("trash/0/" + std::string(39, '0') + "9");
  put("trash/0/" + std::string(39, '0') + "1");
  put("upload/30");
  put("upload/4");
  apr_array_header_t *t = nullptr, *u = nullptr;
  ASSERT_EQ(0, cache_fetch_all_trash(c, &t, mp));
  ASSERT_EQ(0, cache_fetch_all_upload(c, &u, mp));
  // Two of the names differ only in their last digit, and each still gets its own element. The
  // smallest value is 0 although no name is all zeros, so the last digit does not enter the short
  // digest.
  ASSERT_EQ(3, t->nelts);
  EXPECT_EQ(0, APR_ARRAY_IDX(t, 0, int64_t));
  EXPECT_EQ(util_to_shortdigest(std::string(40, 'b').c_str()), APR_ARRAY_IDX(t, 2, int64_t));
  ASSERT_EQ(2, u->nelts);
  // Sorted as numbers: as text, "30" would come before "4".
  EXPECT_EQ(4, APR_ARRAY_IDX(u, 0, int64_t));
  EXPECT_EQ(30, APR_ARRAY_IDX(u, 1, int64_t));
}
