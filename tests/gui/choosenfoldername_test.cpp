// How a folder chosen while repairing the sync folder is classified, over
// folders made here.
#include "tray/choosenfoldername.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

// Makes a single level, so parents have to be made first. A failed assertion leaves only this
// helper, and the test goes on with the failure recorded.
static void make_dir(const std::string &p) { ASSERT_EQ(0, mkdir(p.c_str(), 0700)) << p; }

// Checks each chosen path against three separate questions: whether it is a sync folder itself,
// whether it holds one, and whether it holds anything at all named "Zelvo". A sync folder inside
// counts for the last two.
TEST(ChoosenFolderName, OneTable) {
  std::string base = test_tmpdir("choosenfolder");
  struct row {
    const char *what;
    const char *chosen;  // under base; "/" for the root itself
    bool valid, contains, item;
  } rows[] = {
      {"Zelvo with Zelvo.Cache is a sync folder", "a/Zelvo", true, false, false},
      {"Zelvo with .Zelvo.Cache is a sync folder", "b/Zelvo", true, false, false},
      {"the same with a trailing separator", "b/Zelvo/", true, false, false},
      {"zelvo (case) is none", "c/zelvo", false, false, false},
      {"Zelvo with a file named Zelvo.Cache is none", "d/Zelvo", false, false, false},
      {"the parent of a sync folder contains one", "a", false, true, true},
      {"the parent of a hidden-cache sync folder contains one", "b", false, true, true},
      {"a plain file named Zelvo is an item", "e", false, false, true},
      {"an empty folder named Zelvo is an item", "f", false, false, true},
      {"a dangling link named Zelvo is an item", "g", false, false, true},
      {"a parent of a file Zelvo.Cache inside Zelvo: an item only", "d", false, false, true},
      {"a folder holding zelvo holds nothing named Zelvo", "c", false, false, false},
      {"the root has no sync-folder name", "/", false, false, false},
  };
  // The tree is made after the table, which holds only names, and before the loop that looks at
  // the disk.
  make_dir(base + "/a");
  make_dir(base + "/a/Zelvo");
  make_dir(base + "/a/Zelvo/Zelvo.Cache");
  make_dir(base + "/b");
  make_dir(base + "/b/Zelvo");
  make_dir(base + "/b/Zelvo/.Zelvo.Cache");
  make_dir(base + "/c");
  make_dir(base + "/c/zelvo");
  make_dir(base + "/c/zelvo/Zelvo.Cache");
  make_dir(base + "/d");
  make_dir(base + "/d/Zelvo");
  // A plain file in place of the cache folder: "d/Zelvo" is then no sync folder, yet "d" still
  // holds an item of that name.
  test_write_file(base + "/d/Zelvo/Zelvo.Cache", "not a folder");
  make_dir(base + "/e");
  test_write_file(base + "/e/Zelvo", "plain");
  make_dir(base + "/f");
  make_dir(base + "/f/Zelvo");
  make_dir(base + "/g");
  // The target is never made, so following the link would report nothing there. The item test has
  // to see the link itself.
  ASSERT_EQ(0, symlink((base + "/nowhere").c_str(), (base + "/g/Zelvo").c_str()));
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    std::string path = std::string(r.chosen) == "/" ? "/" : base + "/" + r.chosen;
    ChoosenFolderName f(wxString::FromUTF8(path));
    EXPECT_EQ(r.valid, f.IsValidSyncFolder());
    EXPECT_EQ(r.contains, f.ContainsValidSyncFolder());
    // The real root is not under the test's control and might hold such an item, so this answer is
    // left unchecked there.
    if (std::string(r.chosen) != "/") {
      EXPECT_EQ(r.item, f.ContainsItemNamedZelvo());
    }
    EXPECT_TRUE(f.Exists());
  }
  EXPECT_FALSE(ChoosenFolderName(wxString::FromUTF8(base + "/missing")).Exists());
}

TEST(ChoosenFolderName, PathsForPromptsAndEngine) {
  // Nothing is made at this path, as these helpers work on the text alone. The trailing separator
  // makes "Zelvo" part of the folder path.
  ChoosenFolderName f(wxString::FromUTF8("/srv/data/Zelvo/"));
  EXPECT_EQ("/srv/data/Zelvo", choosenfolder_path(f.m_path));
  // Goes up to the parent, from which the child path must lead back to the folder chosen at first.
  f.m_path.RemoveLastDir();
  EXPECT_EQ("/srv/data", choosenfolder_path(f.m_path));
  EXPECT_EQ("/srv/data/Zelvo", choosenfolder_child_path(f.m_path));
  ChoosenFolderName root(wxString::FromUTF8("/"));
  // The root keeps its separator, which elsewhere is cut off, and its child path must not start
  // with two.
  EXPECT_EQ("/", choosenfolder_path(root.m_path));
  EXPECT_EQ("/Zelvo", choosenfolder_child_path(root.m_path));
  // The names are fixed, whatever the engine's default folder name.
  EXPECT_EQ("Zelvo", root.m_folderName);
  EXPECT_EQ("Zelvo.Cache", root.m_cacheName);
  EXPECT_EQ(".Zelvo.Cache", root.m_hiddenCacheName);
}
