// The Progress page's texts without a display: the explanation of each
// delayed-entry code, the over-full folder's text and the Network page's
// monthly usage labels.
#include <gtest/gtest.h>

#include <string>

#include "panel/progresspage.h"

// Checks the functions that produce the page's texts by calling them directly with plain values,
// so neither a panel nor an engine is set up. Tables of inputs cover the explanation of delayed
// codes, the over-full folder's sentence and the usage label, and the loops compare the returned
// fields one by one. Texts are compared exactly, trailing blanks included, and wxString results
// are first converted to UTF-8 so that they can be compared with narrow literals.
static std::string utf8(const wxString &s) { return std::string(s.utf8_str().data()); }

TEST(ProgressPageTexts, DelayedCodesExplainedWithTheirTrailingBlanks) {
  const char *LOCKED =
      "This file might currently be locked. If this problem persists, you may need to temporarily close the file. "
      "Do you want to locate this file in your Zelvo folder?";
  // Codes 33 and 34 share this beginning and differ in the ending: "folder in" for an opened file,
  // "file in" for a locked one.
  const std::string FOLDER_LOCKED =
      "This folder might currently be locked. If this problem persists, you may need to temporarily close the "
      "opened file. Do you want to locate this ";
  // Existence changes the outcome for codes 10 and 20 only, so these two appear both ways. For
  // code 20 a missing item also loses the offer to reveal it.
  struct {
    int code;
    bool exists;
    const char *title, *message;
    std::string extmsg;
    bool reveal;
  } cases[] = {
      {10, true, "Cannot Sync to Computer", "The item at this location is inaccessible.",
       "Another program might have locked this item. Moving this item out of your Zelvo folder may resolve this "
       "problem. Do you want to view to this item?",
       true},
      {10, false, "Cannot Sync to Computer", "This location is inaccessible.",
       "Another program might have locked this location. One possibility is to temporarily delete this item from "
       "your Zelvo Web Panel.",
       false},
      {20, true, "Cannot Sync to Web", "This item is not Syncing to the web.",
       "If the problem continues to persists then temporarily move this item out of your Zelvo folder. Do you "
       "want to locate this item in your Zelvo folder?",
       true},
      {20, false, "Cannot Sync to Web", "This item is not Syncing to the web.",
       "Check you Zelvo folder to see if there is something problematic about this item", false},
      // From 30 on the reveal is offered whether the item exists or not.
      {30, false, "Cannot Upload File", "This item is not Syncing to the web.",
       "This item is not uploading to the server. ", true},
      {31, false, "Cannot Update File", "Fail to update the file. This file is in use. ", LOCKED, true},
      {32, true, "Cannot Upload File", "Fail to upload the file. This file is in use. ", std::string(LOCKED) + " ",
       true},
      {33, false, "Cannot Delete Folder", "Fail to delete the folder. It contains opened file. ",
       FOLDER_LOCKED + "folder in your Zelvo folder? ", true},
      {34, false, "Cannot Delete Folder", "Fail to delete the folder. It contains locked file. ",
       FOLDER_LOCKED + "file in your Zelvo folder? ", true},
      {40, false, "Cannot Download File", "This item is not Syncing to the web.",
       "This item is not downloading from the server. ", true},
      {41, true, "Cannot Delete File", "Fail to delete the File. It may be excluded or not safe to delete. ",
       "This file has been deleted remotely, but you made a change to this file after it is deleted. If this "
       "problem persists, you may need to backup and delete this file manually. Do you want to locate this file "
       "in your Zelvo folder? ",
       true},
  };
  for (auto &c : cases) {
    // Names the code and the existence flag in a failure message, since a code can occur twice in
    // the table.
    SCOPED_TRACE(std::to_string(c.code) + (c.exists ? " exists" : " missing"));
    delayed_explanation_t x = {};
    ASSERT_EQ(0, progresspage_delayed_explanation(c.code, c.exists, &x));
    EXPECT_STREQ(c.title, x.title);
    EXPECT_STREQ(c.message, x.message);
    EXPECT_EQ(c.extmsg, x.extmsg);
    EXPECT_EQ(c.reveal, x.reveal);
    // The caller has to look for the item on disk only for 10 and 20; this ties that answer to the
    // same table.
    EXPECT_EQ(c.code == 10 || c.code == 20, progresspage_delayed_needs_exists(c.code));
  }
  // Codes outside the table, the over-full folder's among them.
  for (int code : {0, 11, 35, 42, 50, -1}) {
    // The struct is filled beforehand to show that an unknown code returns 1 and leaves the title
    // as it was, so a caller must check the result before using the texts.
    delayed_explanation_t x = {"kept", "kept", "kept", true};
    EXPECT_EQ(1, progresspage_delayed_explanation(code, true, &x)) << code;
    EXPECT_STREQ("kept", x.title) << code;
  }
}

TEST(ProgressPageTexts, OverfullFolderNamesTheSyncFolderInWords) {
  // The bracketed row text "<Zelvo Folder>" turns into "the Zelvo Folder" within the sentence,
  // while other names are put in unchanged.
  EXPECT_EQ("Cannot Sync the contents of the Zelvo Folder, since it contains over 300000 files.",
            utf8(progresspage_overfull_text("<Zelvo Folder>", 300000)));
  EXPECT_EQ("Cannot Sync the contents of big/dir, since it contains over 5 files.",
            utf8(progresspage_overfull_text("big/dir", 5)));
}

TEST(ProgressPageTexts, MonthlyUsageLabel) {
  const double MB = 1048576;
  // With a limit the text is used / limit: 950 of 1000 gives 95.0% and is not red, 980 gives 98.0%
  // and is, and 2000 gives 200.0%, so the figure is not capped. A limit of zero or below means
  // none: the amount itself is shown, 1536 / 1024 = 1.5 KB, or "-" when the usage is zero or
  // negative, and no help is set.
  struct {
    double used, limit;
    const char *text;
    bool red, setHelp;
    const char *help;
  } cases[] = {
      {980 * MB, 1000 * MB, "98.0%", true, true, "980MB uploaded"},
      {950 * MB, 1000 * MB, "95.0%", false, true, "950MB uploaded"},
      {0, 1000 * MB, "0.0%", false, true, "0MB uploaded"},
      {2000 * MB, 1000 * MB, "200.0%", true, true, "2000MB uploaded"},
      {0, 0, "-", false, false, ""},
      {1536, 0, "1.5 KB", false, false, ""},
      {1536, -5, "1.5 KB", false, false, ""},
      {-1, 0, "-", false, false, ""},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.used) + " of " + std::to_string(c.limit));
    // The help format receives the usage in units of 1048576 bytes as a floating-point value,
    // which "%.0f" prints without decimals: 980 * MB becomes "980MB uploaded".
    usage_label_t u = progresspage_usage_label(c.used, c.limit, "%.0fMB uploaded");
    EXPECT_EQ(c.text, utf8(u.text));
    EXPECT_EQ(c.red, u.red);
    EXPECT_EQ(c.setHelp, u.setHelp);
    EXPECT_EQ(c.help, utf8(u.help));
  }
}
