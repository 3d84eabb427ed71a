/*
 * Tests the file helpers of base/util.h on real directories, from opening, removing and renaming
 * to whole-file writes, bounded reads and disk space. After a call a test compares the return
 * code, what is left on disk and, for many failures, the text in recent_log(). The small functions
 * before the fixture inspect the disk without the helpers under test. Permission tests run the
 * call in a forked child that has dropped root. The no-replace rename test steers its path through
 * process-wide globals that have to be reset afterwards, and the flush test runs this same binary
 * again under strace to see the order of system calls.
 */
#include "base/util.h"

#include <apr_strings.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "testlog.h"
#include "testutil.h"

namespace {

// Uses lstat, so a dangling link counts as existing and a link is judged as itself. The removal
// tests need this to tell a removed link from a removed target.
bool exists(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0;
}

// Keeps the setuid, setgid and sticky bits beside the permissions and drops the file type. A path
// that cannot be read gives 0, which looks the same as a file with mode 0000.
mode_t mode_of(const std::string &path) {
  struct stat sb;
  return lstat(path.c_str(), &sb) == 0 ? (sb.st_mode & 07777) : 0;
}

// Hidden names are listed but "." and ".." are not, so a leftover temporary file shows up in a
// comparison. The path is put in single quotes for the shell and must not contain one itself; a
// name with a newline would come back as two entries.
std::vector<std::string> dir_entries(const std::string &dir) {
  std::string out;
  test_run("ls -A '" + dir + "'", &out);
  std::vector<std::string> names;
  size_t start = 0, nl;
  while ((nl = out.find('\n', start)) != std::string::npos) {
    names.push_back(out.substr(start, nl - start));
    start = nl + 1;
  }
  return names;
}

// The array has to hold non-null const char * elements, because a std::string is built from each.
std::vector<std::string> str_items(const apr_array_header_t *arr) {
  std::vector<std::string> out;
  for (int i = 0; i < arr->nelts; i++) out.push_back(APR_ARRAY_IDX(arr, i, const char *));
  return out;
}

class UtilFile : public PoolTest {
 protected:
  // Has to start empty for each test, although the name passed to test_tmpdir is the same:
  // CountEntries expects exactly 2 entries at first and WholeFileWrites compares the complete
  // listing.
  std::string dir;
  void SetUp() override {
    PoolTest::SetUp();
    dir = test_tmpdir("files");
  }
};

// Flags of 0 must select a mode that creates the file, as the first open shows. With
// APR_FOPEN_READ a missing file is an error, and the caller gets the APR status itself rather than
// a plain 1.
TEST_F(UtilFile, OpenReportsTheAprStatus) {
  apr_file_t *f = nullptr;
  ASSERT_EQ(0, util_file_open(&f, (dir + "/new").c_str(), 0, 0, mp));
  apr_file_close(f);
  EXPECT_TRUE(exists(dir + "/new"));
  EXPECT_EQ(APR_FROM_OS_ERROR(ENOENT), util_file_open(&f, (dir + "/missing").c_str(), APR_FOPEN_READ, 0, mp));
  EXPECT_NE(std::string::npos, recent_log().find("open `" + dir + "/missing` failed: "));

  apr_dir_t *d = nullptr;
  ASSERT_EQ(0, util_dir_open(&d, dir.c_str(), mp));
  apr_dir_close(d);
  // On Unix an APR status for a system error is the errno value, so 2 is ENOENT for the missing
  // path and 20 is ENOTDIR for the regular file made above.
  EXPECT_EQ(2, util_dir_open(&d, (dir + "/missing").c_str(), mp));
  EXPECT_EQ(20, util_dir_open(&d, (dir + "/new").c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("apr_dir_open `" + dir + "/new` failed: "));
}

TEST_F(UtilFile, RemoveFilesDirectoriesAndLinks) {
  std::string ro = dir + "/readonly", empty = dir + "/empty", full = dir + "/full";
  test_write_file(ro, "x");
  chmod(ro.c_str(), 0444);
  mkdir(empty.c_str(), 0755);
  mkdir(full.c_str(), 0755);
  test_write_file(full + "/f", "x");
  // The target does not exist, so a removal that followed the link would find nothing and leave
  // the link behind.
  symlink("nowhere", (dir + "/dangling").c_str());

  EXPECT_EQ(0, util_file_remove(ro.c_str(), mp));
  EXPECT_FALSE(exists(ro));
  EXPECT_EQ(0, util_file_remove(empty.c_str(), mp));
  EXPECT_FALSE(exists(empty));
  // A path that is already gone counts as success, so a removal can be repeated.
  EXPECT_EQ(0, util_file_remove((dir + "/missing").c_str(), mp));
  EXPECT_EQ(0, util_file_remove((dir + "/dangling").c_str(), mp));
  EXPECT_FALSE(exists(dir + "/dangling"));
  // A directory with content is refused as a whole: the file inside must survive the failed call.
  EXPECT_EQ(1, util_file_remove(full.c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("apr_file_remove `" + full + "` failed"));
  EXPECT_TRUE(exists(full + "/f"));
}

// The link points to a directory with content, so following it would either fail or destroy
// target/keep. The expected result is that the link goes and the target stays, while a real
// directory with content is refused.
TEST_F(UtilFile, DirRemoveTakesLinksNotTrees) {
  std::string target = dir + "/target", link = dir + "/link", full = dir + "/full";
  mkdir(target.c_str(), 0755);
  test_write_file(target + "/keep", "x");
  symlink(target.c_str(), link.c_str());
  mkdir(full.c_str(), 0755);
  test_write_file(full + "/f", "x");

  EXPECT_EQ(0, util_dir_remove(link.c_str(), mp));
  EXPECT_FALSE(exists(link));
  EXPECT_TRUE(exists(target + "/keep"));
  EXPECT_EQ(1, util_dir_remove(full.c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("path `" + full + "` is not a symlink either"));
  EXPECT_TRUE(exists(full + "/f"));
  EXPECT_EQ(0, util_dir_remove((dir + "/missing").c_str(), mp));
  // Mode 0500 has no write bit, but removing an empty directory needs write permission on its
  // parent, not on itself.
  mkdir((dir + "/empty").c_str(), 0500);
  EXPECT_EQ(0, util_dir_remove((dir + "/empty").c_str(), mp));
  EXPECT_FALSE(exists(dir + "/empty"));
}

// Runs fn in a child process; as root the child first becomes nobody, so that
// permission checks apply as on a user's machine. Returns fn's result, or -1.
int run_unprivileged(const std::function<int(apr_pool_t *)> &fn) {
  pid_t pid = fork();
  if (pid == 0) {
    // The groups and the group id are dropped before the user id, because a process that has given
    // up root may no longer change them. A failure exits with 100, which differs from the 0 and 1
    // the tests expect.
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0))
      _exit(100);
    // The child makes its own pool and hands that to fn, so fn does not allocate from the pool of
    // the test that forked it.
    apr_pool_t *mp = nullptr;
    apr_pool_create(&mp, nullptr);
    // _exit ends the child without running exit handlers or flushing stdio buffers copied from the
    // parent; with a normal return the child would carry on with the test run. Only the low 8 bits
    // of fn's result reach the parent.
    _exit(fn(mp));
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal, such as one that crashed in fn, has no exit status and is reported
  // as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A directory tree the unprivileged child can reach (under /tmp when root:
// the build tree may not be open to nobody).
std::string perm_base(const std::string &fallback) {
  // Callers have to check for "", which means that mkdtemp failed, and have to delete the tree
  // themselves when the result is not their fallback.
  if (geteuid() != 0) return fallback;
  char tmpl[] = "/tmp/zelvo-perm-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  // mkdtemp makes the directory with mode 0700, which would keep the unprivileged child out.
  chmod(tmpl, 0755);
  return tmpl;
}

// Without root the files already belong to the user the child runs as, so there is nothing to hand
// over. The ASSERT leaves this helper and marks the test as failed, but the calling test goes on.
void give_to_nobody(const std::string &path) {
  if (geteuid() == 0) {
    ASSERT_EQ(0, lchown(path.c_str(), 65534, 65534));
  }
}

// Removing an entry needs write permission on its directory, and 0555 withholds it. The child owns
// the directory, so the helper can change the mode for the removal. Both entries must be gone
// afterwards and the directory must be back at 0555.
TEST_F(UtilFile, RemovalInReadOnlyDirectoryRestoresItsMode) {
  std::string base = perm_base(dir);
  ASSERT_FALSE(base.empty());
  std::string own = base + "/own";
  ASSERT_EQ(0, mkdir(own.c_str(), 0755));
  test_write_file(own + "/f", "data");
  ASSERT_EQ(0, mkdir((own + "/sub").c_str(), 0555));
  chmod((own + "/f").c_str(), 0444);
  give_to_nobody(own);
  give_to_nobody(own + "/f");
  give_to_nobody(own + "/sub");
  // Closed to writing last, since without root no entry could be created in it after this.
  chmod(own.c_str(), 0555);

  EXPECT_EQ(0, run_unprivileged([&](apr_pool_t *mp) {
    // The bitwise | runs both removals whatever the first returns, where || would skip the second
    // after a failure. The result is 0 when both succeed.
    return util_file_remove((own + "/f").c_str(), mp) | util_dir_remove((own + "/sub").c_str(), mp);
  }));
  EXPECT_FALSE(exists(own + "/f"));
  EXPECT_FALSE(exists(own + "/sub"));
  EXPECT_EQ(0555u, mode_of(own));
  // Write permission comes back so that a user without root can clear the directory later.
  chmod(own.c_str(), 0755);
  if (base != dir) test_run("rm -rf '" + base + "'");
}

// Nobody owns the file and may change its mode, but the directory is root's and cannot be opened
// up, so the removal has to fail. If the helper touches the file's mode on the way, it must be
// 0444 again at the end.
TEST_F(UtilFile, FailedRemovalLeavesTheFileModeAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a directory the test user does not own";
  std::string base = perm_base(dir);
  ASSERT_FALSE(base.empty());
  std::string foreign = base + "/foreign";
  ASSERT_EQ(0, mkdir(foreign.c_str(), 0755));  // root's, not writable by nobody
  test_write_file(foreign + "/f", "data");
  chmod((foreign + "/f").c_str(), 0444);
  give_to_nobody(foreign + "/f");

  EXPECT_EQ(1, run_unprivileged([&](apr_pool_t *mp) { return util_file_remove((foreign + "/f").c_str(), mp); }));
  EXPECT_TRUE(exists(foreign + "/f"));
  EXPECT_EQ(0444u, mode_of(foreign + "/f"));
  EXPECT_EQ(0755u, mode_of(foreign));
  test_run("rm -rf '" + base + "'");
}

// The last path component decides, and it has to match exactly: "Icon" needs its capital letter
// and the trailing carriage return, and other dot files such as .DS_Store do not count. An empty
// path is not special.
TEST_F(UtilFile, SpecialEntries) {
  struct {
    const char *path;
    int special;
  } cases[] = {{"/x/Icon\r", 1}, {"/x/.", 1},          {"/x/..", 1},  {"..", 1},
               {"/x/icon\r", 0}, {"/x/.DS_Store", 0}, {"/x/Icon", 0}, {"", 0}};
  for (auto &c : cases) {
    // Starting at -1 makes an output that the call leaves unwritten differ from both valid
    // answers. Other tests here preset their outputs for the same reason.
    int special = -1;
    ASSERT_EQ(0, util_file_is_special_osfile(&special, c.path, mp));
    EXPECT_EQ(c.special, special) << c.path;
  }
}

TEST_F(UtilFile, CopyAndLinks) {
  std::string from = dir + "/from", to = dir + "/to";
  test_write_file(from, "content");
  chmod(from.c_str(), 0640);
  // Longer than the source, so a copy that did not truncate the target would leave a visible tail.
  test_write_file(to, "older and longer content");
  ASSERT_EQ(0, util_simple_file_copy(from.c_str(), to.c_str(), mp));
  EXPECT_EQ("content", test_read_file(to));
  ASSERT_EQ(0, util_simple_file_copy(from.c_str(), (dir + "/fresh").c_str(), mp));
  // A target that the copy creates gets the mode of its source.
  EXPECT_EQ(0640u, mode_of(dir + "/fresh"));
  EXPECT_EQ(1, util_simple_file_copy((dir + "/missing").c_str(), to.c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("copy `" + dir + "/missing` to `" + to + "` failed"));

  ASSERT_EQ(0, util_hardlink(from.c_str(), (dir + "/hard").c_str(), mp));
  struct stat a, b;
  stat(from.c_str(), &a);
  stat((dir + "/hard").c_str(), &b);
  // Equal inode numbers show that both names lead to one file and not to a copy.
  EXPECT_EQ(a.st_ino, b.st_ino);
  EXPECT_EQ(1, util_hardlink(from.c_str(), (dir + "/hard").c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("link `" + from + "` `" + dir + "/hard` failed"));
  // The name "hard" is still taken, so this call fails like the one before it, but with its own
  // log text.
  EXPECT_EQ(1, util_file_link(from.c_str(), (dir + "/hard").c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("could not link `" + from + "` to `" + dir + "/hard`"));
}

// util_rename replaces an existing target, unlike util_rename_noreplace below. After the first
// move "a" is gone and serves as the missing source for the failing call.
TEST_F(UtilFile, RenameInPlace) {
  test_write_file(dir + "/a", "a");
  test_write_file(dir + "/b", "b");
  ASSERT_EQ(0, util_rename((dir + "/a").c_str(), (dir + "/b").c_str(), mp));
  EXPECT_EQ("a", test_read_file(dir + "/b"));
  EXPECT_FALSE(exists(dir + "/a"));
  EXPECT_EQ(1, util_rename((dir + "/a").c_str(), (dir + "/c").c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("apr_file_rename `" + dir + "/a` -> `" + dir + "/c` failed"));
}

// The racing writer of the fallback tests: makes the target between the
// check and the move.
std::string RACE_CONTENT;
// Installed as UTIL_RENAME_TEST_HOOK. It ignores the source path, and while RACE_CONTENT is empty
// it does nothing.
void race_create_target(const char *, const char *to) {
  if (!RACE_CONTENT.empty()) test_write_file(to, RACE_CONTENT);
}

// The return codes are told apart throughout: 0 means moved, 2 means the target exists and nothing
// was touched, 1 is another failure such as a missing source.
TEST_F(UtilFile, RenameWithoutReplaceNeverReplaces) {
  // The file system's own refusal, then the fallback (check and move), with
  // a target that appears between the two.
  for (int fallback : {0, 1}) {
    SCOPED_TRACE(fallback);
    UTIL_RENAME_TEST_FALLBACK = fallback;
    // Each round gets its own directory, because the first round has already moved "a" to "c" and
    // would leave the second with the wrong starting state.
    const std::string d = test_tmpdir(fallback ? "noreplace-fallback" : "noreplace");
    test_write_file(d + "/a", "a");
    test_write_file(d + "/b", "b");
    EXPECT_EQ(2, util_rename_noreplace((d + "/a").c_str(), (d + "/b").c_str(), mp));
    EXPECT_EQ("a", test_read_file(d + "/a"));
    EXPECT_EQ("b", test_read_file(d + "/b"));
    ASSERT_EQ(0, util_rename_noreplace((d + "/a").c_str(), (d + "/c").c_str(), mp));
    EXPECT_FALSE(exists(d + "/a"));
    EXPECT_EQ("a", test_read_file(d + "/c"));
    // Folders move too, and never onto an existing entry.
    ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
    test_write_file(d + "/sub/x", "x");
    ASSERT_EQ(0, mkdir((d + "/full").c_str(), 0755));
    test_write_file(d + "/full/y", "y");
    // For a folder, rename(2) itself refuses a target folder with content (ENOTEMPTY) and a target
    // file (ENOTDIR) with different errors. Both must come out as the same 2.
    EXPECT_EQ(2, util_rename_noreplace((d + "/sub").c_str(), (d + "/full").c_str(), mp));
    EXPECT_EQ(2, util_rename_noreplace((d + "/sub").c_str(), (d + "/c").c_str(), mp));
    ASSERT_EQ(0, util_rename_noreplace((d + "/sub").c_str(), (d + "/moved").c_str(), mp));
    EXPECT_EQ("x", test_read_file(d + "/moved/x"));
    EXPECT_EQ(1, util_rename_noreplace((d + "/gone").c_str(), (d + "/z").c_str(), mp));
  }
  // Created after the check: still never overwritten, for a file and for a
  // folder being moved.
  UTIL_RENAME_TEST_FALLBACK = 1;
  UTIL_RENAME_TEST_HOOK = race_create_target;
  RACE_CONTENT = "theirs";
  const std::string d = test_tmpdir("noreplace-race");
  test_write_file(d + "/mine", "mine");
  ASSERT_EQ(0, mkdir((d + "/folder").c_str(), 0755));
  EXPECT_EQ(2, util_rename_noreplace((d + "/mine").c_str(), (d + "/target").c_str(), mp));
  EXPECT_EQ("theirs", test_read_file(d + "/target"));
  EXPECT_EQ("mine", test_read_file(d + "/mine"));
  // Needs a new target name: "target" now exists, so the check would already stop the move and the
  // race would not be tested.
  EXPECT_EQ(2, util_rename_noreplace((d + "/folder").c_str(), (d + "/target2").c_str(), mp));
  EXPECT_EQ("theirs", test_read_file(d + "/target2"));
  // These globals outlive the test. Left set, later renames without replacement in this process
  // would take the fallback and run the hook.
  UTIL_RENAME_TEST_HOOK = nullptr;
  UTIL_RENAME_TEST_FALLBACK = 0;
  RACE_CONTENT.clear();
  // Taking the fallback leaves a message in the log.
  EXPECT_NE(std::string::npos, recent_log().find("renames without replace protection"));
}

// A directory on another file system than the build tree, or "".
std::string other_device_dir(const std::string &here) {
  struct stat a, b;
  // Different st_dev values mean different file systems, between which rename(2) fails with EXDEV.
  // If the two are the same there is nothing to test, so the result is "".
  if (stat("/dev/shm", &a) != 0 || stat(here.c_str(), &b) != 0 || a.st_dev == b.st_dev) return "";
  char tmpl[] = "/dev/shm/zelvo-xdev-XXXXXX";
  return mkdtemp(tmpl) ? tmpl : "";
}

// As the copy stands in for a rename, the target must look as if it had been moved: the old target
// is replaced, and content, mode and modification time come from the source.
TEST_F(UtilFile, RenameAcrossFileSystemsCopiesThenRemoves) {
  std::string other = other_device_dir(dir);
  if (other.empty()) GTEST_SKIP() << "no second file system (/dev/shm) beside the build tree";
  std::string from = dir + "/src", to = other + "/dst";
  test_write_file(from, "moved across");
  chmod(from.c_str(), 0640);
  // A fixed time in the past, because a copy that did not carry the time over would show the
  // current one.
  struct utimbuf t = {1500000000, 1500000000};
  utime(from.c_str(), &t);
  test_write_file(to, "old target");

  ASSERT_EQ(0, util_rename(from.c_str(), to.c_str(), mp));
  EXPECT_FALSE(exists(from));
  EXPECT_EQ("moved across", test_read_file(to));
  EXPECT_EQ(0640u, mode_of(to));
  struct stat sb;
  stat(to.c_str(), &sb);
  EXPECT_EQ(1500000000, sb.st_mtime);
  // With "dst" as the sole entry, no temporary file was left beside the target.
  EXPECT_EQ(std::vector<std::string>{"dst"}, dir_entries(other));

  // A copy that fails (a directory cannot be copied) leaves both sides as they were.
  std::string srcdir = dir + "/srcdir";
  mkdir(srcdir.c_str(), 0755);
  test_write_file(srcdir + "/keep", "x");
  // The target holds the content of the first move at this point, so the checks below also show
  // that a failed copy does not damage an existing target.
  EXPECT_EQ(1, util_rename(srcdir.c_str(), to.c_str(), mp));
  EXPECT_TRUE(exists(srcdir + "/keep"));
  EXPECT_EQ("moved across", test_read_file(to));
  EXPECT_EQ(std::vector<std::string>{"dst"}, dir_entries(other));
  test_run("rm -rf '" + other + "'");
}

// The raw directory entries are counted, so two files give 2 + 2 = 4. On failure the count is set
// to 0 and not left as the caller had it.
TEST_F(UtilFile, CountEntries) {
  int count = -1;
  ASSERT_EQ(0, util_get_num_files_in_dir(dir.c_str(), &count, mp));
  EXPECT_EQ(2, count);  // "." and ".."
  test_write_file(dir + "/a", "");
  test_write_file(dir + "/b", "");
  ASSERT_EQ(0, util_get_num_files_in_dir(dir.c_str(), &count, mp));
  EXPECT_EQ(4, count);
  count = -1;
  EXPECT_EQ(1, util_get_num_files_in_dir((dir + "/missing").c_str(), &count, mp));
  EXPECT_EQ(0, count);
  count = -1;
  EXPECT_EQ(1, util_get_num_files_in_dir((dir + "/a").c_str(), &count, mp));
  EXPECT_EQ(0, count);
}

TEST_F(UtilFile, GlobAndEmptiness) {
  for (const char *n : {"a.log", "B.LOG", "c.txt", "x.logx"}) test_write_file(dir + "/" + n, "");
  apr_array_header_t *names = nullptr, *paths = nullptr;
  // Matching ignores case and covers the whole name: "*.LOG" finds a.log and B.LOG but not x.logx.
  ASSERT_EQ(0, util_glob_dir(&names, &paths, dir.c_str(), "*.LOG", mp));
  std::vector<std::string> got = str_items(names);
  // The order in which a directory is read is not defined, so the names are sorted before they are
  // compared.
  std::sort(got.begin(), got.end());
  EXPECT_EQ((std::vector<std::string>{"B.LOG", "a.log"}), got);
  ASSERT_EQ(2, paths->nelts);
  // The two arrays run in parallel: the same index stands for the same file.
  EXPECT_EQ(dir + "/" + APR_ARRAY_IDX(names, 0, const char *), APR_ARRAY_IDX(paths, 0, const char *));
  // The names output may be null when the paths alone are wanted.
  ASSERT_EQ(0, util_glob_dir(nullptr, &paths, dir.c_str(), "*", mp));
  EXPECT_EQ(4, paths->nelts);
  // A missing directory is a success with two empty arrays here, whereas util_dir_isempty below
  // returns 1 for it.
  ASSERT_EQ(0, util_glob_dir(&names, &paths, (dir + "/missing").c_str(), "*", mp));
  EXPECT_EQ(0, names->nelts);
  EXPECT_EQ(0, paths->nelts);

  // The patterns are NUL-terminated strings in a row, closed by an empty one. The NULs are added
  // as single characters because a literal converted to std::string would end at its first NUL.
  // The four files each match a pattern and so do not count, while "real" matches none and makes
  // the directory non-empty.
  std::string patterns = std::string("*.log") + '\0' + "*.txt" + '\0' + "*x" + '\0' + '\0';
  int empty = -1;
  ASSERT_EQ(0, util_dir_isempty(dir.c_str(), &empty, patterns.c_str(), mp));
  EXPECT_EQ(1, empty);
  test_write_file(dir + "/real", "");
  ASSERT_EQ(0, util_dir_isempty(dir.c_str(), &empty, patterns.c_str(), mp));
  EXPECT_EQ(0, empty);
  EXPECT_EQ(1, util_dir_isempty((dir + "/missing").c_str(), &empty, patterns.c_str(), mp));
  EXPECT_NE(std::string::npos, recent_log().find("could not opendir `" + dir + "/missing`"));
}

// A batch of whole files: every target replaced or made, private, with one
// flush for the batch and one for its directory; a write that fails keeps
// the files before it and leaves no temporary file.
TEST_F(UtilFile, BatchOfWholeFiles) {
  // The entries field names what the batch must leave. "a" and "sub" exist before each batch and
  // are added to the expected list further down.
  struct {
    std::vector<std::string> names;
    int rc;
    std::vector<std::string> entries;
    int64_t flushes;
  } cases[] = {
      {{"a"}, 0, {"a"}, 2},                                   // one file: its own flush and the folder's
      {{"a", "b", "c"}, 0, {"a", "b", "c"}, 2},               // three: one for the batch, one for the folder
      {{"a", "sub/d", "e"}, 0, {"a", "e", "sub"}, 3},         // a second folder is flushed once too
      {{"a", "nodir/x", "e"}, 1, {"a"}, 2},                   // the failing write ends the batch; "a" stays
      {{}, 0, {}, 0},
  };
  int round = 0;
  for (auto &c : cases) {
    std::string d = dir + "/batch" + std::to_string(round++);
    SCOPED_TRACE(d);
    ASSERT_EQ(0, mkdir(d.c_str(), 0700));
    ASSERT_EQ(0, mkdir((d + "/sub").c_str(), 0700));
    // The file is there beforehand and longer than its new text, so a batch that starts with "a"
    // replaces one file and creates the others.
    test_write_file(d + "/a", "an older and longer content");
    std::vector<std::string> paths, texts;
    for (auto &n : c.names) {
      paths.push_back(d + "/" + n);
      texts.push_back("content of " + n);
    }
    std::vector<const char *> names;
    std::vector<const void *> bufs;
    std::vector<apr_size_t> lens;
    // The pointers are taken after paths and texts are complete. A push_back in between could move
    // the strings and leave earlier pointers dangling.
    for (size_t i = 0; i < paths.size(); i++) {
      names.push_back(paths[i].c_str());
      bufs.push_back(texts[i].data());
      lens.push_back(texts[i].size());
    }
    // The counter goes on over all batches of the process, so the test looks at the difference.
    int64_t before = util_write_files_flushes();
    EXPECT_EQ(c.rc, util_write_files(static_cast<int>(paths.size()), names.data(), bufs.data(), lens.data(), mp));
    EXPECT_EQ(c.flushes, util_write_files_flushes() - before);
    std::vector<std::string> want = c.entries;
    if (std::find(want.begin(), want.end(), "a") == want.end()) want.push_back("a");
    if (std::find(want.begin(), want.end(), "sub") == want.end()) want.push_back("sub");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(want, dir_entries(d));
    for (size_t i = 0; i < paths.size(); i++) {
      // In the failing case the second write ends the batch, so just the first file has new
      // content to compare.
      if (c.rc != 0 && i > 0) break;
      EXPECT_EQ(texts[i], test_read_file(paths[i]));
      EXPECT_EQ(0600u, mode_of(paths[i]));
    }
  }
}

TEST_F(UtilFile, WholeFileWrites) {
  std::string target = dir + "/target";
  test_write_file(target, "an older and longer content");
  // A length of -1 takes the text up to its first NUL, so "hidden" is not written. The explicit
  // length 3 further down writes the NUL as data.
  ASSERT_EQ(0, util_write_file(target.c_str(), "text\0hidden", -1, mp));
  EXPECT_EQ("text", test_read_file(target));
  EXPECT_EQ(0600u, mode_of(target));
  ASSERT_EQ(0, util_write_file(target.c_str(), "a\0b", 3, mp));
  EXPECT_EQ(std::string("a\0b", 3), test_read_file(target));
  EXPECT_EQ(std::vector<std::string>{"target"}, dir_entries(dir));

  std::string nodir = dir + "/nodir/target";
  EXPECT_EQ(1, util_write_file(nodir.c_str(), "x", -1, mp));
  // The text sought stops at the target path without a closing quote, because the temporary file's
  // name goes on after it.
  EXPECT_NE(std::string::npos, recent_log().find("open tempfile `" + nodir));
  EXPECT_EQ(std::vector<std::string>{"target"}, dir_entries(dir));

  // A rename that fails (the target is a directory) removes the temporary file.
  mkdir((dir + "/isdir").c_str(), 0755);
  test_write_file(dir + "/isdir/x", "");
  EXPECT_EQ(1, util_write_file((dir + "/isdir").c_str(), "x", -1, mp));
  EXPECT_EQ((std::vector<std::string>{"isdir", "target"}), dir_entries(dir));

  apr_array_header_t *arr = apr_array_make(mp, 2, sizeof(char *));
  APR_ARRAY_PUSH(arr, const char *) = "x";
  APR_ARRAY_PUSH(arr, const char *) = "yz";
  ASSERT_EQ(0, util_write_null_separated_file(target.c_str(), arr, mp));
  // Each item is followed by a NUL, the last one too: "x" and "yz" take 2 + 3 = 5 bytes.
  EXPECT_EQ(std::string("x\0yz\0", 5), test_read_file(target));
  // Setting the count to 0 empties the list in place. An empty list must give an empty file and
  // not a single NUL.
  arr->nelts = 0;
  ASSERT_EQ(0, util_write_null_separated_file(target.c_str(), arr, mp));
  EXPECT_EQ("", test_read_file(target));
  EXPECT_EQ(1, util_write_null_separated_file(nodir.c_str(), arr, mp));
}

// What a write killed between its temporary file and the rename leaves, and
// only that, goes at the next start.
TEST_F(UtilFile, WriteLeftoversAreRemoved) {
  // A leftover is a regular file whose name is the target's name plus exactly six letters or
  // digits. "Ab3xZ" has five and "Ab3xZ90" seven, "Ab-xZ9" contains a hyphen, and the DIR123 and
  // LNK123 entries fit by name but are not regular files.
  struct {
    const char *name;
    const char *kind;  // "file", "dir" or "link"
    bool removed;
  } cases[] = {
      {"excludeditems.txtAb3xZ9", "file", true},
      {"excludeditems.txt000000", "file", true},
      {"excludeditems.txt", "file", false},
      {"excludeditems.txtAb3xZ", "file", false},
      {"excludeditems.txtAb3xZ90", "file", false},
      {"excludeditems.txt.bak1", "file", false},
      {"excludeditems.txtAb-xZ9", "file", false},
      {"otheritems.txtAb3xZ9", "file", false},
      {"excludeditems.txtDIR123", "dir", false},
      {"excludeditems.txtLNK123", "link", false},
  };
  test_write_file(dir + "/target", "the link's target");
  for (auto &c : cases) {
    const std::string path = dir + "/" + c.name;
    if (std::string(c.kind) == "dir")
      ASSERT_EQ(0, mkdir(path.c_str(), 0700));
    else if (std::string(c.kind) == "link")
      ASSERT_EQ(0, symlink((dir + "/target").c_str(), path.c_str()));
    else
      test_write_file(path, "x");
  }
  int removed = -1;
  // With an age of 0 even a file made a moment ago qualifies, so the two matching files go at
  // once.
  ASSERT_EQ(0, util_remove_write_leftovers(dir.c_str(), "excludeditems.txt", 0, &removed, mp));
  EXPECT_EQ(2, removed);
  for (auto &c : cases) EXPECT_EQ(!c.removed, exists(dir + "/" + c.name)) << c.name;
  EXPECT_TRUE(exists(dir + "/target"));

  // With an age: a young one may be a write under way and stays.
  test_write_file(dir + "/message.txtQw12Er", "x");
  test_write_file(dir + "/message.txtOld123", "x");
  struct utimbuf hourago = {time(nullptr) - 3600, time(nullptr) - 3600};
  ASSERT_EQ(0, utime((dir + "/message.txtOld123").c_str(), &hourago));
  // The limit is 60 seconds: the file set back by 3600 seconds goes, the one just written stays.
  ASSERT_EQ(0, util_remove_write_leftovers(dir.c_str(), "message.txt", apr_time_from_sec(60), &removed, mp));
  EXPECT_EQ(1, removed);
  EXPECT_TRUE(exists(dir + "/message.txtQw12Er"));
  EXPECT_FALSE(exists(dir + "/message.txtOld123"));
  EXPECT_EQ(1, util_remove_write_leftovers((dir + "/missing").c_str(), "message.txt", 0, &removed, mp));
}

// A user's file rewritten keeps its mode; a new one is private.
TEST_F(UtilFile, UserFileWriteKeepsTheMode) {
  for (mode_t old : {0644u, 0755u, 0640u, 0600u}) {
    std::string target = dir + "/user" + std::to_string(old);
    test_write_file(target, "old");
    // chmod sets the exact mode, whatever mode the file was created with. The name above uses the
    // decimal value, so 0644 gives "user420".
    ASSERT_EQ(0, chmod(target.c_str(), old));
    ASSERT_EQ(0, util_write_user_file(target.c_str(), "new", -1, mp));
    EXPECT_EQ("new", test_read_file(target));
    EXPECT_EQ(old, mode_of(target)) << std::oct << old;
    // The engine's own files stay private whatever they were.
    ASSERT_EQ(0, chmod(target.c_str(), old));
    ASSERT_EQ(0, util_write_file(target.c_str(), "own", -1, mp));
    EXPECT_EQ(0600u, mode_of(target)) << std::oct << old;
  }
  ASSERT_EQ(0, util_write_user_file((dir + "/fresh").c_str(), "x", -1, mp));
  EXPECT_EQ(0600u, mode_of(dir + "/fresh"));
}

// The write is durable: the temporary file is flushed before the rename and
// the folder after it, as strace sees this process do it.
TEST_F(UtilFile, WholeFileWriteFlushesFileThenFolder) {
  // The copy started under strace enters here, writes twice and returns, so it does not start
  // strace again.
  if (getenv("ZELVO_UNDER_STRACE")) {
    // The traced part: one write of a new file and one of an existing one.
    std::string target = dir + "/traced";
    ASSERT_EQ(0, util_write_file(target.c_str(), "one", -1, mp));
    ASSERT_EQ(0, util_write_file(target.c_str(), "two", -1, mp));
    return;
  }
  if (test_run("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  char self[4096];
  // readlink does not terminate its result, so one byte of the buffer is kept free for the NUL
  // added below.
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  std::string trace = dir + "/trace.txt", out;
  // LeakSanitizer cannot run under ptrace: the traced copy goes without it.
  int rc = test_run(std::string("ZELVO_UNDER_STRACE=1 ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=fsync,fdatasync,rename,renameat,renameat2 -o '") +
                        trace + "' '" + self + "' --gtest_filter=UtilFile.WholeFileWriteFlushesFileThenFolder 2>&1",
                    &out);
  ASSERT_EQ(0, rc) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
  std::string text = test_read_file(trace);
  // Per rename of the traced file: an fsync before it and one after it.
  std::vector<std::string> calls;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Syncs are counted for any file, but a rename counts only when a quoted path ends in
    // "/traced". The temporary name has a suffix, so it is the rename's target that matches.
    if (line.find("fsync(") != std::string::npos || line.find("fdatasync(") != std::string::npos)
      calls.push_back("sync");
    else if (line.find("rename") != std::string::npos && line.find("/traced\"") != std::string::npos)
      calls.push_back("rename");
  }
  std::string seq;
  for (const std::string &c : calls) seq += c + " ";
  // Two writes give "sync rename sync" twice in a row. The sequence is searched for as a part, so
  // further calls before or after it do not matter.
  EXPECT_NE(std::string::npos, seq.find("sync rename sync sync rename sync")) << seq << "\n" << text;
}

TEST_F(UtilFile, ReadIntoBuffer) {
  std::string f = dir + "/ten";
  test_write_file(f, "0123456789");
  char buf[16];
  apr_size_t len = 99;
  memset(buf, 'z', sizeof buf);
  // The flag after the length asks for a terminating NUL, which takes its place from the buffer: 4
  // bytes hold "012" and the NUL. With 0 all four bytes are data, and the fifth must still be the
  // 'z' set before the call.
  ASSERT_EQ(0, util_read_file(f.c_str(), buf, 4, &len, 1, mp));
  EXPECT_EQ(3u, len);
  EXPECT_STREQ("012", buf);
  memset(buf, 'z', sizeof buf);
  ASSERT_EQ(0, util_read_file(f.c_str(), buf, 4, &len, 0, mp));
  EXPECT_EQ(4u, len);
  EXPECT_EQ(std::string("0123z"), std::string(buf, 5));
  ASSERT_EQ(0, util_read_file(f.c_str(), buf, sizeof buf, &len, 1, mp));
  EXPECT_EQ(10u, len);
  EXPECT_STREQ("0123456789", buf);
  EXPECT_EQ(1, util_read_file((dir + "/missing").c_str(), buf, sizeof buf, nullptr, 1, mp));
}

TEST_F(UtilFile, DiskSpaceIsCachedForTenSeconds) {
  // Ages the cache by 1000 seconds, given in microseconds, so that the next call has to query.
  util_disk_space_age_cache(INT64_C(1000) * 1000000);  // whatever an earlier test left
  int64_t avail = -1, used = -1;
  ASSERT_EQ(0, util_disk_space(dir.c_str(), &avail, &used, mp));
  struct statvfs sv;
  ASSERT_EQ(0, statvfs(dir.c_str(), &sv));
  EXPECT_GT(avail, 0);
  EXPECT_GT(used, 0);
  // The sum is compared because the free and used parts can shift between the two queries while
  // the total size stays the same.
  EXPECT_EQ(static_cast<int64_t>(sv.f_blocks) * static_cast<int64_t>(sv.f_frsize), avail + used);

  // The cache does not look at the path: a missing one answers from it.
  std::string missing = dir + "/missing";
  int64_t a2 = -1, u2 = -1;
  // At 9.9 seconds the answer still counts as fresh, provided that less than 0.1 seconds have
  // really passed since the query.
  util_disk_space_age_cache(INT64_C(9900000));
  ASSERT_EQ(0, util_disk_space(missing.c_str(), &a2, &u2, mp));
  EXPECT_EQ(avail, a2);
  EXPECT_EQ(used, u2);
  // Both outputs may be null.
  ASSERT_EQ(0, util_disk_space(missing.c_str(), nullptr, nullptr, mp));
  util_disk_space_age_cache(INT64_C(200000));  // 10.1 s old: query again
  EXPECT_EQ(1, util_disk_space(missing.c_str(), &a2, nullptr, mp));
  EXPECT_NE(std::string::npos, recent_log().find("statfs `" + missing + "` failed"));
  // The failed query left the cache old, so the next call queries again.
  ASSERT_EQ(0, util_disk_space(dir.c_str(), nullptr, &u2, mp));
  EXPECT_GT(u2, 0);
}

TEST_F(UtilFile, CpuTimeGrows) {
  double t0 = util_cpu_time();
  ASSERT_GE(t0, 0.0);
  // volatile keeps the compiler from removing the loop, which has to burn 20 ms of processor time;
  // sleeping would not advance that clock.
  volatile uint64_t x = 0;
  while (util_cpu_time() - t0 < 0.02) x = x + 1;
  EXPECT_GT(util_cpu_time(), t0);
  EXPECT_EQ(0, util_is_host_xp());
  EXPECT_EQ(1, util_is_host_64bit());
}

}  // namespace
