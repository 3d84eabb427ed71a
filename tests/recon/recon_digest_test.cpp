// Digest maintenance: which listed files are hashed, what is hashed, what
// is saved, and that a file which changes while it is hashed keeps no
// digest. Digests are checked against sha1sum.
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/util.h"
#include "recon/recon_digest.h"
#include "recon_fixture.h"

namespace {

class DigestTest : public ReconTest {
 protected:
  std::string sync, cwd;
  void SetUp() override {
    ReconTest::SetUp();
    sync = test_tmpdir("sync");
    char buf[4096];
    cwd = getcwd(buf, sizeof buf);
    ASSERT_EQ(0, chdir(sync.c_str()));
  }
  void TearDown() override {
    UTIL_DIGEST_TEST_HOOK = nullptr;
    EXPECT_EQ(0, chdir(cwd.c_str()));
    ReconTest::TearDown();
  }
  // A work item of dir/label, with the file information as listed now.
  state_rebuild_todo_t *item(const char *dir, const char *label) {
    auto *t = static_cast<state_rebuild_todo_t *>(apr_pcalloc(mp, sizeof(state_rebuild_todo_t)));
    t->dir = dir;
    t->label = label;
    const std::string path = *dir ? std::string(dir) + "/" + label : label;
    if (apr_stat(&t->finfo, path.c_str(), APR_FINFO_MIN | APR_FINFO_IDENT, mp) != APR_SUCCESS) {
      t->finfo.filetype = APR_REG;  // listed, then gone
      t->finfo.size = 1;
    }
    return t;
  }
  apr_array_header_t *items(std::initializer_list<state_rebuild_todo_t *> list) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(state_rebuild_todo_t *));
    for (state_rebuild_todo_t *t : list) APR_ARRAY_PUSH(a, state_rebuild_todo_t *) = t;
    return a;
  }
  void run_steps(apr_array_header_t *a) {
    ASSERT_EQ(0, state_mark_items_wo_digest(s, a, mp));
    ASSERT_EQ(0, state_recalc_digests(s, a, mp));
    ASSERT_EQ(0, state_save_digests(s, a, mp));
  }
  static std::string sha1sum(const std::string &path) {
    std::string out;
    test_run("sha1sum '" + path + "'", &out);
    return out.substr(0, 40);
  }
  std::string cached(const state_rebuild_todo_t *t) {
    const state_file_identity_t k = state_file_identity(&t->finfo);
    return query("SELECT digest FROM digestcache WHERE device = " + std::to_string(k.device) +
                 " AND inode = " + std::to_string(k.inode) + " AND mtime = " + std::to_string(k.mtime) +
                 " AND size = " + std::to_string(k.size));
  }
};

TEST_F(DigestTest, MissingDigestsAreHashedOnceAndSaved) {
  ASSERT_EQ(0, test_run("mkdir -p sub && printf 'top' > top.txt && printf 'inner' > sub/in.txt"
                        " && printf 'shared' > sub/one && ln sub/one sub/two && printf 'gone' > sub/gone"));
  state_rebuild_todo_t *top = item("", "top.txt"), *in = item("sub", "in.txt"), *one = item("sub", "one"),
                       *two = item("sub", "two"), *gone = item("sub", "gone"), *folder = item("", "sub");
  ASSERT_EQ(0, unlink("sub/gone"));  // listed, then removed before hashing
  apr_array_header_t *a = items({top, in, one, two, gone, folder});
  run_steps(a);
  // A file in the sync folder itself is hashed by its bare name; two hard
  // links of one file are both hashed when the key is missing.
  EXPECT_EQ(sha1sum("top.txt"), top->digest ? top->digest : "");
  EXPECT_EQ(sha1sum("sub/in.txt"), in->digest ? in->digest : "");
  EXPECT_STREQ(one->digest, two->digest);
  for (state_rebuild_todo_t *t : {top, in, one}) {
    EXPECT_EQ(0, t->needdigest);
    EXPECT_EQ(t->digest, cached(t));
  }
  // The vanished file stays marked, without digest or row; the folder is
  // never marked.
  EXPECT_EQ(1, gone->needdigest);
  EXPECT_EQ(nullptr, gone->digest);
  EXPECT_EQ("", cached(gone));
  EXPECT_EQ(0, folder->needdigest);
  EXPECT_EQ("3", query("SELECT count(*) FROM digestcache"));

  // Known keys are not hashed again.
  state_rebuild_todo_t *again = item("", "top.txt");
  ASSERT_EQ(0, state_mark_items_wo_digest(s, items({again}), mp));
  EXPECT_EQ(0, again->needdigest);
}

TEST_F(DigestTest, AFileChangedWhileHashedKeepsNoDigest) {
  ASSERT_EQ(0, test_run("printf 'before' > f && printf 'other' > g"));
  state_rebuild_todo_t *f = item("", "f"), *g = item("", "g");
  // Appended to after its last byte was read, before its descriptor is examined.
  UTIL_DIGEST_TEST_HOOK = [](const char *path) {
    if (strcmp(path, "f") == 0) test_run("printf more >> f");
  };
  run_steps(items({f, g}));
  EXPECT_EQ(1, f->needdigest);
  EXPECT_EQ(nullptr, f->digest);
  EXPECT_EQ("1", query("SELECT count(*) FROM digestcache"));  // g only
  EXPECT_EQ(sha1sum("g"), cached(g));
  EXPECT_TRUE(logged("`f` changed while it was hashed: no digest kept"));
}

TEST_F(DigestTest, WithoutRegularFilesOnlyTheUsageEntryChanges) {
  ASSERT_EQ(0, test_run("mkdir d"));
  run_steps(items({item("", "d")}));
  EXPECT_EQ("0", query("SELECT count(*) FROM digestcache"));
  ASSERT_NE(nullptr, usage("state_recalc_digests"));
  EXPECT_EQ(1, usage("state_recalc_digests")->calls);
}

}  // namespace
