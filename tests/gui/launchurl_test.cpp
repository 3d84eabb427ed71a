// The web page opener apart from the desktop: the redirect page's text, its
// private folder and file, their removal when their time comes, and the
// actions that build no address.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tray/launchurl.h"

namespace {

// Uses lstat, so the path itself is examined and a symbolic link counts as present whatever it
// points to. Any lstat failure reads as absent.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Gives each test a fresh parent folder, so that pages left by one test can't be found by the
// next.
class LaunchUrlFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X characters in
    // place, which is why it gets the string's own buffer.
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/launchurl-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(&templ[0]));
    base = templ;
  }
  void TearDown() override {
    // The pending list is not part of the fixture and outlives a test. Emptying it here keeps
    // leftover entries out of the counts the next test's sweeps return.
    launchurl_pending_sweep(0, true);
    std::string cmd = "rm -rf '" + base + "'";
    EXPECT_EQ(0, system(cmd.c_str()));
  }
  std::string base;
};

}  // namespace

TEST(LaunchUrlRedirect, EscapesTheAddress) {
  // The address holds all five characters that get escaped, while the fragment after # must come
  // through unchanged.
  std::string html = launchurl_redirect_html("https://h/sso?a=1&b=\"x\"<y>'z'#lk,ek");
  const std::string esc = "https://h/sso?a=1&amp;b=&quot;x&quot;&lt;y&gt;&#39;z&#39;#lk,ek";
  EXPECT_NE(std::string::npos, html.find("content=\"0;url=" + esc + "\"")) << html;
  EXPECT_NE(std::string::npos, html.find("href=\"" + esc + "\"")) << html;
  EXPECT_EQ(std::string::npos, html.find("<y>"));
  EXPECT_EQ(std::string::npos, html.find("\"x\""));
}

TEST_F(LaunchUrlFiles, PrivateFolderAndFile) {
  std::string dir, file;
  ASSERT_EQ(0, launchurl_write_redirect(base.c_str(), "https://h/p#secret", &dir, &file));
  // The 9 is the length of "/webpage-"; what follows it differs from page to page.
  EXPECT_EQ(base + "/webpage-", dir.substr(0, base.size() + 9));
  EXPECT_EQ(dir + "/open.html", file);
  struct stat st;
  ASSERT_EQ(0, stat(dir.c_str(), &st));
  // The mask 07777 also covers the setuid, setgid and sticky bits, so these must be clear too.
  EXPECT_EQ(0700u, st.st_mode & 07777);
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 07777);
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(launchurl_redirect_html("https://h/p#secret"), text.str());

  // Two pages never share a folder.
  std::string dir2, file2;
  ASSERT_EQ(0, launchurl_write_redirect(base.c_str(), "https://h/q", &dir2, &file2));
  EXPECT_NE(dir, dir2);
  launchurl_remove_redirect(dir, file);
  launchurl_remove_redirect(dir2, file2);
  EXPECT_FALSE(exists(dir));
  EXPECT_FALSE(exists(dir2));
  // Gone already: no fault.
  launchurl_remove_redirect(dir, file);
}

TEST_F(LaunchUrlFiles, UnusableParentLeavesNothing) {
  // The preset text shows that a failed call leaves both output strings untouched.
  std::string dir = "unset", file = "unset";
  EXPECT_EQ(1, launchurl_write_redirect((base + "/missing").c_str(), "https://h/", &dir, &file));
  EXPECT_EQ(1, launchurl_write_redirect("", "https://h/", &dir, &file));
  EXPECT_EQ(1, launchurl_write_redirect(nullptr, "https://h/", &dir, &file));
  EXPECT_EQ("unset", dir);
  EXPECT_EQ("unset", file);
}

TEST_F(LaunchUrlFiles, SweepRemovesWhatIsDue) {
  std::string early_dir, early, late_dir, late;
  ASSERT_EQ(0, launchurl_write_redirect(base.c_str(), "https://h/1", &early_dir, &early));
  ASSERT_EQ(0, launchurl_write_redirect(base.c_str(), "https://h/2", &late_dir, &late));
  launchurl_pending_add(early_dir, early, 1000);
  launchurl_pending_add(late_dir, late, 5000);
  // A sweep returns how many pages are still pending. At 999 neither is due, so 2 remain; at 1000
  // the first one is, as the due time itself counts, and 1 remains.
  EXPECT_EQ(2, launchurl_pending_sweep(999, false));
  EXPECT_TRUE(exists(early));
  EXPECT_EQ(1, launchurl_pending_sweep(1000, false));
  EXPECT_FALSE(exists(early_dir));
  EXPECT_TRUE(exists(late));
  // At exit every one goes, due or not.
  EXPECT_EQ(0, launchurl_pending_sweep(0, true));
  EXPECT_FALSE(exists(late_dir));
}

TEST(LaunchUrlActions, OutsideTheTableBuildsNothing) {
  for (int action : {-1, 8, 99}) {
    // The buffer starts with text so that the empty result proves the failing call cleared it.
    char buf[64] = "left over";
    EXPECT_EQ(1, LaunchURLThd::BuildAddress(action, "", buf, sizeof buf)) << action;
    EXPECT_STREQ("", buf) << action;
  }
}

// At start the tray removes the pages a killed run left, once they are older
// than a minute, and nothing else that merely looks like one.
TEST_F(LaunchUrlFiles, StalePagesOfAnEarlierRunGo) {
  // This page is never added to the pending list, so the stale sweep has to find it by looking
  // through the folder.
  std::string dir, file;
  ASSERT_EQ(0, launchurl_write_redirect(base.c_str(), "https://h/#keys", &dir, &file));
  std::string elsewhere = base + "/elsewhere";
  ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
  std::ofstream(elsewhere + "/open.html") << "not ours";
  // Each entry departs from a real page in one way: a linked folder, an extra file, a plain file,
  // a suffix of seven characters instead of six, or a linked page.
  struct {
    const char *name;
    const char *setup;  // shell commands run in base; $E is elsewhere
  } kept[] = {
      {"webpage-link01", "ln -s \"$E\" webpage-link01"},
      {"webpage-more01", "mkdir webpage-more01 && touch webpage-more01/open.html webpage-more01/other"},
      {"webpage-plain1", "touch webpage-plain1"},
      {"webpage-toolong", "mkdir webpage-toolong && touch webpage-toolong/open.html"},
      {"webpage-lnkpg1", "mkdir webpage-lnkpg1 && ln -s \"$E/open.html\" webpage-lnkpg1/open.html"},
  };
  for (const auto &k : kept) {
    std::string cmd = "cd '" + base + "' && E='" + elsewhere + "' && " + k.setup;
    ASSERT_EQ(0, system(cmd.c_str())) << k.name;
  }
  // The tests pass a later time instead of waiting. The call returns the number of pages removed:
  // 0 at 30 seconds, 1 at 120. The look-alikes are just as old by then, so age is not what keeps
  // them.
  time_t now = time(nullptr);
  // Within the minute the page stays.
  EXPECT_EQ(0, launchurl_sweep_stale(base.c_str(), now + 30, LAUNCHURL_STALE_AGE_S));
  EXPECT_TRUE(exists(file));
  EXPECT_EQ(1, launchurl_sweep_stale(base.c_str(), now + 120, LAUNCHURL_STALE_AGE_S));
  EXPECT_FALSE(exists(dir));
  for (const auto &k : kept) EXPECT_TRUE(exists(base + "/" + k.name)) << k.name;
  // The sweep must not reach through either link and delete the target.
  EXPECT_TRUE(exists(elsewhere + "/open.html"));
  EXPECT_TRUE(exists(base + "/webpage-more01/other"));
  // No folder, or none to read: nothing happens.
  EXPECT_EQ(0, launchurl_sweep_stale((base + "/missing").c_str(), now + 120, LAUNCHURL_STALE_AGE_S));
  EXPECT_EQ(0, launchurl_sweep_stale("", now + 120, LAUNCHURL_STALE_AGE_S));
  EXPECT_EQ(0, launchurl_sweep_stale(nullptr, now + 120, LAUNCHURL_STALE_AGE_S));
}
