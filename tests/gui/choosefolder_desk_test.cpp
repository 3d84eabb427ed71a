// The sync folder decision table on a display (run under with-desk): each
// route on folders made in the test's own temporary folder, the questions
// answered by the scripted modal hook; the runner's own checks and its
// drawing; the directory chooser through the hook.
//
// Tests run as root in CI: failures are provoked by the kind of path (a file
// where a folder is expected), never by permissions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/app.h>
#include <wx/evtloop.h>
#include <wx/frame.h>
#include <wx/init.h>
#include <wx/msgdlg.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "modal_script.h"
#include "testutil.h"
#include "wizard/choosefolder.h"

// Uses lstat, so a symbolic link to a folder does not count as one. A missing path gives false
// too, so a false result does not prove that something else is there.
static bool is_dir(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files only, again judged by lstat: a link to a file gives false.
static bool is_file(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Follows links, unlike the two helpers above. The mask 07777 drops the file type bits and keeps
// the permissions with the setuid, setgid and sticky bits. A path that cannot be read gives 0,
// which no expected mode here equals, so the comparison fails instead of passing by chance.
static unsigned mode_of(const std::string &p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Makes missing parents too and accepts folders that exist. The path stands in single quotes for
// the shell, so it may hold spaces but no single quote. ASSERT_EQ leaves just this helper: the
// test is marked failed, yet the caller carries on.
static void make_dirs(const std::string &p) { ASSERT_EQ(0, test_run("mkdir -p '" + p + "'")); }

// The names in dir (not "." or ".."), sorted.
static std::vector<std::string> names_in(const std::string &dir) {
  // The -A option lists hidden names as well, so a folder holding only ".hidden" does not look
  // empty to the checks that use this. The output is split at newlines, so a name must not contain
  // one.
  std::string out;
  test_run("ls -A1 '" + dir + "'", &out);
  std::vector<std::string> names;
  size_t start = 0;
  while (start < out.size()) {
    size_t end = out.find('\n', start);
    // A last line without a newline runs to the end of the text. The start then moves past the end
    // and the loop stops.
    if (end == std::string::npos) end = out.size();
    if (end > start) names.push_back(out.substr(start, end - start));
    start = end + 1;
  }
  return names;
}

// The names in dir that a move aside gave: "<name>.<seconds>" or
// "<name>.<seconds>-<n>".
static std::vector<std::string> moved_names(const std::string &dir, const std::string &name) {
  // The name goes into the pattern unescaped, so it must hold no regex characters. regex_match
  // needs the whole name to fit: for "Zelvo", "Zelvo.1700000000" and "Zelvo.1700000000-1" are
  // taken, while "Zelvo" and "Zelvo.Cache" are not.
  std::vector<std::string> out;
  std::regex re(name + "\\.[0-9]+(-[0-9]+)?");
  for (const std::string &n : names_in(dir)) {
    if (std::regex_match(n, re)) out.push_back(n);
  }
  return out;
}

// The style expected on a two-button question. Its decimal value is part of the question text that
// is compared in full below.
static const int BOX_2 = wxYES_NO | wxICON_EXCLAMATION | wxCENTRE;

class ChooseFolderTest : public ::testing::Test {
 protected:
  // True once wxEntryStart has succeeded. SetUp refuses to run a test without it, and the suite's
  // teardown uses it to leave alone a toolkit that did not start.
  static bool started;
  static void SetUpTestSuite() {
    // wxEntryStart takes argc by reference and argv as writable strings. Being static, they
    // outlive this function and stay valid while the toolkit runs.
    static int argc = 1;
    static char name[] = "choosefolder_desk_test";
    static char *argv[] = {name, nullptr};
    // The application object must be set before wxEntryStart, which otherwise looks for one
    // elsewhere. It is not deleted here, as wxEntryCleanup does that.
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: run under tests/gui/with-desk";
    // Set before CallOnInit: from here on wxEntryCleanup is due, even if the next assertion fails.
    started = true;
    ASSERT_TRUE(wxTheApp->CallOnInit());
  }
  static void TearDownTestSuite() {
    if (!started) return;
    wxTheApp->OnExit();
    wxEntryCleanup();
  }

  void SetUp() override {
    // If this fails, the test body is skipped but TearDown still runs, so TearDown has to cope
    // with members that were not set up.
    ASSERT_TRUE(started);
    T = test_tmpdir("choosefolder");
    W = T + "/w";
    home = T + "/home";
    make_dirs(W);
    make_dirs(home + "/.config");
    make_dirs(T + "/tmp");
    // The old values are recorded before the setenv calls below overwrite them. The flag keeps a
    // variable that was unset apart from one that was set to an empty string.
    for (const char *v : {"HOME", "XDG_CONFIG_HOME", "TMPDIR"}) {
      const char *old = getenv(v);
      saved.push_back({v, old ? old : "", old != nullptr});
    }
    // From here on the home folder, the user-dirs.dirs file and the drawing all resolve inside the
    // test's temporary folder, so the result does not depend on the account that runs the test.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    setenv("TMPDIR", (T + "/tmp").c_str(), 1);
    // Fixes the mask so that the modes checked by the route test do not depend on the caller: 0750
    // under 022 stays 0750, while a mask of 077 would turn it into 0700.
    old_mask = umask(022);
    opts.reset(new global_options_t);
    // Starts the options from zero so that the folder name set next is the one setting that
    // differs. The prompts take their name from it.
    memset(opts.get(), 0, sizeof *opts);
    strcpy(opts->defaultfoldername, "Zelvo");
    frame = new wxFrame(nullptr, wxID_ANY, "choosefolder");
    // The field is a child of the frame and is destroyed with it, so TearDown does not delete it.
    field = new wxTextCtrl(frame, wxID_ANY);
    // The watcher wants an active event loop, as in the running program.
    loop.reset(new wxEventLoop);
    // Makes the loop the active one for as long as the activator lives, so the activator has to go
    // before the loop does.
    activate.reset(new wxEventLoopActivator(loop.get()));
    ChoosenFolder::DEBUG = 0;
  }

  void TearDown() override {
    ChoosenFolder::DEBUG = 0;
    // The route test swaps both function pointers and does not restore them itself; its last row
    // leaves no_filemon in place.
    ChoosenFolder::INODE_DEVID_TEST = guiutil_file_supports_inode_device_id;
    ChoosenFolder::FILEMON_TEST = real_filemon;
    // The activator goes first because it refers to the loop and restores the previously active
    // one when destroyed.
    activate.reset();
    loop.reset();
    // Null when SetUp stopped at its first assertion.
    if (frame) frame->Destroy();
    umask(old_mask);
    for (const auto &s : saved) {
      // A variable that did not exist before is removed and not set to an empty string, since
      // programs may treat the two differently.
      if (s.set) {
        setenv(s.name, s.value.c_str(), 1);
      } else {
        unsetenv(s.name);
      }
    }
  }

  // Validates path (shown in the field first) with the script in place.
  bool Validate(const std::string &path, ModalScript *script, std::string *shown = nullptr) {
    // ChangeValue sends no text event, unlike SetValue, so filling the field sets off no handler.
    field->ChangeValue(wxString::FromUTF8(path));
    // DirName treats the whole path as a folder. With the plain constructor the last part, such as
    // "Zelvo", would be read as a file name.
    ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(path)), opts.get(), field);
    bool ok = cf.ValidateAndFixup();
    // Read after the validation, so it holds the corrected path: "proj" in the work folder is
    // shown as "proj/Zelvo" afterwards.
    if (shown) *shown = std::string(field->GetValue().utf8_str());
    (void)script;
    return ok;
  }

  // A path of the test: "~" at the start is the test's home folder, else
  // relative to the test's work folder.
  std::string P(const std::string &rel) const {
    // Only the "~" itself is replaced: "~/Desktop/Zelvo" becomes home + "/Desktop/Zelvo". The work
    // folder lies beside the home folder and not in it, so routes that use it do not touch the
    // unsafe locations.
    if (rel.compare(0, 1, "~") == 0) return home + rel.substr(1);
    return W + "/" + rel;
  }
  // A path in the temporary folder (TMPDIR).
  std::string Tmp(const std::string &name) const { return T + "/tmp/" + name; }

  std::string T, W, home;
  struct saved_env_t {
    // Points to the string literal in SetUp, so it needs no copy.
    const char *name;
    std::string value;
    bool set;
  };
  std::vector<saved_env_t> saved;
  // The default matters when SetUp ends early, as TearDown passes this value to umask in any case.
  mode_t old_mask = 022;
  std::unique_ptr<global_options_t> opts;
  wxFrame *frame = nullptr;
  wxTextCtrl *field = nullptr;
  // Declared before the activator: members are destroyed in reverse order, so the activator would
  // go first even without the resets in TearDown.
  std::unique_ptr<wxEventLoop> loop;
  std::unique_ptr<wxEventLoopActivator> activate;
  // The file monitoring check as it stood before the tests ran, kept so that it can be put back
  // after no_filemon.
  static bool (*real_filemon)(const wxString &);
};
bool ChooseFolderTest::started = false;
bool (*ChooseFolderTest::real_filemon)(const wxString &) = ChoosenFolder::FILEMON_TEST;

// Zero stands for a path without inode and device numbers, which leads the walk to the question
// "Inode or Device Id Not Available".
static int no_inode(const char *) { return 0; }
// Makes every path look unmonitored, which brings up the file monitoring questions on any file
// system.
static bool no_filemon(const wxString &) { return false; }

TEST_F(ChooseFolderTest, GoodFolderTracesEveryStepAndAsksNothing) {
  // An empty folder with the right name, outside the unsafe locations, passes each check at once,
  // so the walk takes the longest route without a question.
  make_dirs(P("Zelvo"));
  ModalScript script;
  ChoosenFolder::DEBUG = 1;
  testing::internal::CaptureStderr();
  std::string shown;
  bool ok = Validate(P("Zelvo"), &script, &shown);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(ok);
  std::string want;
  // The full order of steps on the good route. The comparison is exact, so an added, dropped or
  // reordered step, or any other output on stderr, fails the test. 5103 is wxID_YES.
  for (const char *step : {"Begin", "DelTrailingDup", "PathEndsInZelvo", "IsSafeLocation", "DoesPathExist",
                           "IsPathAFolder", "IsAccessibleFolder", "IsEmptyFolder", "IsInodeDevIdAvail",
                           "IsFileMonAvail", "Done"}) {
    want += std::string("executing test ") + step + " ret YES (5103)\n";
  }
  EXPECT_EQ(want, err);
  EXPECT_TRUE(script.Questions().empty());
  EXPECT_EQ(P("Zelvo"), shown);
}

// One route: what the test folder holds, the path validated, the questions
// and answers, the verdict, the path the field shows afterwards and what
// must hold on disk.
struct RouteCase {
  const char *what;
  // Runs after the work folder has been emptied, so a row creates everything it needs itself.
  std::function<void()> setup;
  std::string path;
  // The expected questions in order, each with its title and the answer to give. The directory
  // chooser is marked "dirdialog", and "ok:" is followed by the folder picked.
  std::vector<modal_expect_t> script;
  bool result;
  std::string shown;
  std::function<void(const ModalScript &)> check;
  // False swaps the real check for no_inode, and the next flag does the same with no_filemon. Both
  // come last with defaults, so a row that needs neither leaves them off.
  bool inode = true;
  bool filemon = true;
};

// Walks the whole decision table once per row over real folders. A row passes when the verdict,
// the path in the field, the questions asked and the state on disk all match.
TEST_F(ChooseFolderTest, Routes) {
  // The start of the extended text of the reuse question. It is compared as a prefix, so the text
  // after it is free to change.
  const std::string warning = "WARNING: Proceed only if this is an up-to-date Zelvo folder.";
  const std::string prompt = "Choose a location for your Zelvo folder";
  auto nothing = [] {};
  auto none = [](const ModalScript &) {};
  // Builds the check for rows that move a folder away: a new, empty "Zelvo" must stand at the old
  // place, and the one moved name must hold the old file. The name is captured by value because
  // the check runs long after this call has returned.
  auto moved_aside = [this](const std::string &holds) {
    return [this, holds](const ModalScript &) {
      EXPECT_TRUE(is_dir(P("Zelvo")));
      EXPECT_TRUE(names_in(P("Zelvo")).empty());
      std::vector<std::string> moved = moved_names(W, "Zelvo");
      // Stops the check here unless there is exactly one moved name, as the next line reads the
      // first entry.
      ASSERT_EQ(1u, moved.size());
      EXPECT_TRUE(is_file(P(moved[0] + "/" + holds))) << moved[0];
    };
  };
  // Taken before any row runs, so it is a lower bound for the seconds in a moved name.
  const long before = static_cast<long>(time(nullptr));
  // Building the table only stores the functions. No folder is made until the loop calls a row's
  // setup.
  const RouteCase cases[] = {
      {"a missing folder gets the name and is made 0750", nothing, P("proj"), {}, true, P("proj/Zelvo"),
       [this](const ModalScript &) {
         // Both levels are new here, so the mode must hold for the parent made on the way as well
         // as for the sync folder.
         EXPECT_EQ(0750u, mode_of(P("proj/Zelvo")));
         EXPECT_EQ(0750u, mode_of(P("proj")));
       }},
      {"a duplicated last name is removed", nothing, P("Zelvo/Zelvo"), {}, true, P("Zelvo"),
       [this](const ModalScript &) {
         EXPECT_TRUE(is_dir(P("Zelvo")));
         // Neither level existed, so the repeated name was dropped before creation and must not
         // turn up inside the folder.
         EXPECT_FALSE(is_dir(P("Zelvo/Zelvo")));
       }},
      {"a duplicated last name is removed once", nothing, P("Zelvo/Zelvo/Zelvo"), {}, true, P("Zelvo/Zelvo"),
       [this](const ModalScript &) { EXPECT_TRUE(is_dir(P("Zelvo/Zelvo"))); }},
      {"a duplicated last name that exists stays", [this] { make_dirs(P("Zelvo/Zelvo")); }, P("Zelvo/Zelvo"), {},
       true, P("Zelvo/Zelvo"), none},
      {"names that differ in case are no duplicate", nothing, P("Zelvo/zelvo"), {}, true, P("Zelvo/zelvo/Zelvo"),
       none},
      {"a name in another case gets the name", nothing, P("zelvo"), {}, true, P("zelvo/Zelvo"), none},
      {"a plain file is moved aside", [this] { test_write_file(P("Zelvo"), "stray"); }, P("Zelvo"),
       {{"Move Stray Item", "yes"}}, true, P("Zelvo"),
       [this, before](const ModalScript &) {
         EXPECT_TRUE(is_dir(P("Zelvo")));
         std::vector<std::string> moved = moved_names(W, "Zelvo");
         ASSERT_EQ(1u, moved.size());
         EXPECT_EQ("stray", test_read_file(P(moved[0])));
         // "<path>.<seconds>", the seconds of the move.
         long secs = std::stol(moved[0].substr(6));
         // "Zelvo." is six characters, so the rest should be the seconds alone. stol stops at the
         // first non-digit: "1700000000-1" would give 1700000000, whose text differs from the
         // original, and so a suffix is caught here.
         EXPECT_EQ(std::to_string(secs), moved[0].substr(6));
         EXPECT_LE(before, secs);
         EXPECT_GE(static_cast<long>(time(nullptr)), secs);
       }},
      {"a plain file stays on Cancel", [this] { test_write_file(P("Zelvo"), "stray"); }, P("Zelvo"),
       {{"Move Stray Item", "no"}}, false, P("Zelvo"),
       [this](const ModalScript &) { EXPECT_EQ("stray", test_read_file(P("Zelvo"))); }},
      {"a foreign folder is moved aside",
       [this] {
         make_dirs(P("Zelvo"));
         test_write_file(P("Zelvo/a.txt"), "a");
       },
       P("Zelvo"), {{"Move Stray Folder", "yes"}}, true, P("Zelvo"), moved_aside("a.txt")},
      {"a folder holding only a hidden file is not empty",
       [this] {
         make_dirs(P("Zelvo"));
         test_write_file(P("Zelvo/.hidden"), "h");
       },
       P("Zelvo"), {{"Move Stray Folder", "yes"}}, true, P("Zelvo"), moved_aside(".hidden")},
      {"a foreign folder stays on Cancel",
       [this] {
         make_dirs(P("Zelvo"));
         test_write_file(P("Zelvo/a.txt"), "a");
       },
       P("Zelvo"), {{"Move Stray Folder", "no"}}, false, P("Zelvo"),
       [this](const ModalScript &) {
         EXPECT_EQ("a", test_read_file(P("Zelvo/a.txt")));
         // Refusing must leave the folder where it was, with no renamed copy beside it.
         EXPECT_TRUE(moved_names(W, "Zelvo").empty());
       }},
      {"a hidden cache folder marks an earlier sync folder", [this] { make_dirs(P("Zelvo/.Zelvo.Cache")); },
       P("Zelvo"), {{"Reuse Zelvo Folder", "yes"}}, true, P("Zelvo"),
       [&](const ModalScript &s) {
         // Position 0 means that the text starts with the warning. A missing text would give npos
         // and fail as well.
         EXPECT_EQ(0u, s.Field(0, "extmsg").find(warning)) << s.Field(0, "extmsg");
         EXPECT_EQ("Reuse the Zelvo folder at:__  " + P("Zelvo"), s.Field(0, "msg"));
         EXPECT_TRUE(is_dir(P("Zelvo/.Zelvo.Cache")));
       }},
      {"a cache folder marks an earlier sync folder", [this] { make_dirs(P("Zelvo/Zelvo.Cache")); }, P("Zelvo"),
       {{"Reuse Zelvo Folder", "yes"}}, true, P("Zelvo"),
       [&](const ModalScript &s) { EXPECT_EQ(0u, s.Field(0, "extmsg").find(warning)); }},
      {"an earlier sync folder refused",
       [this] { make_dirs(P("Zelvo/Zelvo.Cache")); }, P("Zelvo"), {{"Reuse Zelvo Folder", "no"}}, false,
       P("Zelvo"), [this](const ModalScript &) { EXPECT_TRUE(is_dir(P("Zelvo/Zelvo.Cache"))); }},
      {"a file named like the cache is no cache",
       [this] {
         make_dirs(P("Zelvo"));
         // The right name on a plain file must not count as a cache, so the walk asks to move the
         // folder and does not offer to reuse it.
         test_write_file(P("Zelvo/.Zelvo.Cache"), "c");
       },
       P("Zelvo"), {{"Move Stray Folder", "no"}}, false, P("Zelvo"), none},
      {"creation below a file: try again, then choose another", [this] { test_write_file(P("file"), "f"); },
       P("file/Zelvo"),
       {{"Cannot Create Zelvo Folder", "yes"},
        {"Cannot Create Zelvo Folder", "no"},
        {prompt, "ok:" + P("good"), "dirdialog"}},
       true, P("good/Zelvo"),
       [this, prompt](const ModalScript &s) {
         // A folder cannot be made below a plain file, whoever runs the test, so the error is "Not
         // a directory" even for root. Answering "yes" tries again and brings the same message,
         // "no" opens the chooser, and the folder picked there gets the name added: "good" ends as
         // "good/Zelvo".
         std::string msg = "Could not create a Zelvo folder at__" + P("file/Zelvo") + "__Not a directory";
         EXPECT_EQ(msg, s.Field(0, "msg"));
         EXPECT_EQ(msg, s.Field(1, "msg"));
         EXPECT_EQ(prompt, s.Field(2, "msg"));
         EXPECT_TRUE(is_dir(P("good/Zelvo")));
         // The file that stood in the way must survive both attempts.
         EXPECT_EQ("f", test_read_file(P("file")));
       }},
      {"creation below a file: the chooser cancelled", [this] { test_write_file(P("file"), "f"); },
       P("file/Zelvo"), {{"Cannot Create Zelvo Folder", "no"}, {prompt, "cancel", "dirdialog"}}, false,
       P("file/Zelvo"), none},
      {"creation below a file: Cancel", [this] { test_write_file(P("file"), "f"); }, P("file/Zelvo"),
       {{"Cannot Create Zelvo Folder", "cancel"}}, false, P("file/Zelvo"), none},
      {"no inode numbers", [this] { make_dirs(P("Zelvo")); }, P("Zelvo"),
       {{"Inode or Device Id Not Available", "no"}}, false, P("Zelvo"),
       [](const ModalScript &s) {
         EXPECT_EQ(0u, s.Field(0, "extmsg").find("Zelvo requires the Inode and Device Id of the Zelvo folder"));
       },
       false, true},
      {"no inode numbers: choose different folder, cancelled", [this] { make_dirs(P("Zelvo")); }, P("Zelvo"),
       {{"Inode or Device Id Not Available", "yes"}, {prompt, "cancel", "dirdialog"}}, false, P("Zelvo"), none,
       false, true},
      {"no file monitoring: continue without", [this] { make_dirs(P("Zelvo")); }, P("Zelvo"),
       {{"File Monitoring Not Available", "yes"}, {"Continue Without File Monitoring", "yes"}}, true, P("Zelvo"),
       none, true, false},
      {"no file monitoring: Cancel", [this] { make_dirs(P("Zelvo")); }, P("Zelvo"),
       {{"File Monitoring Not Available", "no"}}, false, P("Zelvo"), none, true, false},
      {"no file monitoring: Cancel the second question", [this] { make_dirs(P("Zelvo")); }, P("Zelvo"),
       {{"File Monitoring Not Available", "yes"}, {"Continue Without File Monitoring", "no"}}, false, P("Zelvo"),
       none, true, false},
  };
  for (const RouteCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Empties the work folder so that a row does not see what the one before it left, such as
    // moved names that would spoil the count.
    test_run("rm -rf '" + W + "' && mkdir '" + W + "'");
    c.setup();
    ChoosenFolder::INODE_DEVID_TEST = c.inode ? guiutil_file_supports_inode_device_id : no_inode;
    ChoosenFolder::FILEMON_TEST = c.filemon ? real_filemon : no_filemon;
    // Has to exist before the validation starts, because the questions are asked and answered
    // inside that call. It ends with the round, so answers do not carry over.
    ModalScript script(c.script);
    std::string shown;
    EXPECT_EQ(c.result, Validate(c.path, &script, &shown));
    EXPECT_EQ(c.shown, shown);
    // Catches a route that ended early and left scripted questions unasked, which the verdict
    // alone would not show.
    script.ExpectAllAsked();
    c.check(script);
  }
}

// The exact question, as the file hook would write it.
TEST_F(ChooseFolderTest, QuestionIsWrittenAsTheFileHookWritesIt) {
  test_write_file(P("Zelvo"), "stray");
  ModalScript script({{"Move Stray Item", "no"}});
  EXPECT_FALSE(Validate(P("Zelvo"), &script));
  ASSERT_EQ(1u, script.Questions().size());
  // Compared character by character, including the uneven spacing after "title" and "styledesc".
  // The style and the process id are worked out at run time, as they depend on the toolkit and on
  // this process.
  std::string want = "{\"modal\":{\"title\" :\"Move Stray Item\",\"msg\":\"A non-folder named __ " + P("Zelvo") +
                     " __already exists. Would you like to move it out of the way?\",\"name\":\"ID_MODAL\","
                     "\"id\":-1,\"class\":\"modal\",\"extmsg\":\"\",\"style\":" +
                     std::to_string(BOX_2) + ",\"styledesc\":[ \"yes_no\"],\"procid\":" + std::to_string(getpid()) +
                     "}}";
  EXPECT_EQ(want, script.Questions()[0]);
}

// "cancel" is no valid answer to a yes/no question. The step's validator reports it once, the walk
// ends with a refusal, and the folder stays as it was.
TEST_F(ChooseFolderTest, CancelWordOnATwoButtonQuestionIsRefusedAndEndsTheWalk) {
  make_dirs(P("Zelvo"));
  test_write_file(P("Zelvo/a.txt"), "a");
  ModalScript script({{"Move Stray Folder", "cancel"}});
  testing::internal::CaptureStderr();
  bool ok = Validate(P("Zelvo"), &script);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ("validator for test AskMoveStrayFolder failed, got CANCEL (5101)\n", err);
  EXPECT_EQ("a", test_read_file(P("Zelvo/a.txt")));
}

// "ok" gives 5100, which is neither yes, no nor cancel. So two lines are written: the validator's
// refusal and then the abort, because no successor fits such a result. The second line ends
// without a newline.
TEST_F(ChooseFolderTest, AnswerOutsideTheThreeEndsTheWalk) {
  test_write_file(P("Zelvo"), "stray");
  ModalScript script({{"Move Stray Item", "ok"}});
  testing::internal::CaptureStderr();
  bool ok = Validate(P("Zelvo"), &script);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(
      "validator for test AskMoveStrayItem failed, got UNKNOWN (5100)\n"
      "test AskMoveStrayItem did not return an expected value UNKNOWN (5100), aborting",
      err);
}

// Moves aside never replace: with "<path>.<seconds>" taken for every second
// the move may see, it takes "-1" and every item stays.
TEST_F(ChooseFolderTest, MovesWithinOneSecondKeepBothItems) {
  long now = static_cast<long>(time(nullptr));
  // Takes the plain name for each of the next 60 seconds, so the move finds its name in use
  // whichever second it falls in. Each file holds its own number, which shows later whether it was
  // replaced.
  for (long t = now; t < now + 60; t++) test_write_file(P("Zelvo." + std::to_string(t)), std::to_string(t));
  make_dirs(P("Zelvo"));
  test_write_file(P("Zelvo/a.txt"), "a");
  ModalScript script({{"Move Stray Folder", "yes"}});
  EXPECT_TRUE(Validate(P("Zelvo"), &script));
  script.ExpectAllAsked();
  for (long t = now; t < now + 60; t++) EXPECT_EQ(std::to_string(t), test_read_file(P("Zelvo." + std::to_string(t))));
  std::vector<std::string> moved;
  for (const std::string &n : moved_names(W, "Zelvo")) {
    // moved_names also returns the 60 files made above. The dash singles out the name that the
    // move had to extend.
    if (n.find('-') != std::string::npos) moved.push_back(n);
  }
  ASSERT_EQ(1u, moved.size());
  EXPECT_EQ("-1", moved[0].substr(moved[0].size() - 2));
  EXPECT_EQ("a", test_read_file(P(moved[0] + "/a.txt")));
  EXPECT_TRUE(names_in(P("Zelvo")).empty());

  // And the next one, within the same second or not, keeps both too.
  test_write_file(P("Zelvo/b.txt"), "b");
  ModalScript again({{"Move Stray Folder", "yes"}});
  EXPECT_TRUE(Validate(P("Zelvo"), &again));
  // The second move gets another number or another second, depending on the clock. The folders are
  // therefore told apart by the file inside and not by name; exactly one of each shows that
  // neither move overwrote the other.
  int found_a = 0, found_b = 0;
  for (const std::string &n : moved_names(W, "Zelvo")) {
    if (is_file(P(n + "/a.txt"))) found_a++;
    if (is_file(P(n + "/b.txt"))) found_b++;
  }
  EXPECT_EQ(1, found_a);
  EXPECT_EQ(1, found_b);
}

// One path under the home folder with the user-dirs.dirs content in force. On the unsafe question
// "no" keeps the path, "yes" opens the chooser and "cancel" gives up, which is why rows answered
// "no" expect success.
struct SafeCase {
  const char *what;
  const char *user_dirs;  // the user-dirs.dirs file; null: none
  const char *path;       // "~" the home folder
  std::vector<modal_expect_t> script;
  bool result;
};

TEST_F(ChooseFolderTest, SafeLocations) {
  const char *docs = "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  // Gives the desktop another name. Both this folder and the plain "Desktop" must count as unsafe.
  const char *bureau = "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n";
  const std::string prompt = "Choose a location for your Zelvo folder";
  // "Documents Archive" shares its first letters with the documents folder and must pass, so whole
  // folder names have to be compared. An XDG folder set to the home folder itself must not make
  // everything in the home folder unsafe.
  const SafeCase cases[] = {
      {"in the documents folder: used anyway", docs, "~/Documents/Zelvo", {{"Unsafe Location", "no"}}, true},
      {"the documents folder itself", docs, "~/Documents", {{"Unsafe Location", "no"}}, true},
      {"beside the documents folder", docs, "~/Documents Archive/Zelvo", {}, true},
      {"in the documents folder: Cancel", docs, "~/Documents/Zelvo", {{"Unsafe Location", "cancel"}}, false},
      {"in the documents folder: choose another, cancelled", docs, "~/Documents/Zelvo",
       {{"Unsafe Location", "yes"}, {prompt, "cancel", "dirdialog"}}, false},
      {"home without XDG folders", nullptr, "~/Zelvo", {}, true},
      {"home's Desktop without XDG folders", nullptr, "~/Desktop/Zelvo", {{"Unsafe Location", "no"}}, true},
      {"home's Desktop with XDG folders", docs, "~/Desktop/Zelvo", {{"Unsafe Location", "no"}}, true},
      {"a desktop the XDG folders name", bureau, "~/Bureau/Zelvo", {{"Unsafe Location", "no"}}, true},
      {"home's Desktop with another XDG desktop", bureau, "~/Desktop/Zelvo", {{"Unsafe Location", "no"}}, true},
      {"home with another XDG desktop", bureau, "~/Zelvo", {}, true},
      {"an XDG desktop that is home itself", "XDG_DESKTOP_DIR=\"$HOME/\"\n", "~/Zelvo", {}, true},
      {"XDG documents that are home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", "~/Zelvo", {}, true},
  };
  for (const SafeCase &c : cases) {
    SCOPED_TRACE(c.what);
    // Accepted rows create folders in the home folder, so it is rebuilt for each row, along with
    // the .config folder that takes user-dirs.dirs.
    test_run("rm -rf '" + home + "' && mkdir -p '" + home + "/.config'");
    // The toolkit takes the documents folder only once it exists.
    make_dirs(home + "/Documents");
    // Null leaves the file out altogether, which is a different case from an empty one.
    if (c.user_dirs) test_write_file(home + "/.config/user-dirs.dirs", c.user_dirs);
    ModalScript script(c.script);
    std::string shown;
    EXPECT_EQ(c.result, Validate(P(c.path), &script, &shown));
    script.ExpectAllAsked();
    // Rows without a script ask nothing, so there is no question to read.
    if (!c.script.empty()) {
      std::string want = P(c.path);
      // The name is added before the location is tested, so the question shows the completed path:
      // "~/Documents" is reported as "Documents/Zelvo" in the home folder. "/Zelvo" is six
      // characters, and the paths here are longer than that.
      if (want.substr(want.size() - 6) != "/Zelvo") want += "/Zelvo";
      EXPECT_EQ("A Zelvo folder at __" + want +
                    "__may conflict with other software on your computer. It is recommended that you choose a "
                    "different location.",
                script.Field(0, "msg"));
    }
  }
}

// The chooser keeps returning the folder that was just refused, a loop that only the step limit
// can end.
TEST_F(ChooseFolderTest, ChoosingTheSameUnsafeFolderForeverStopsAfter100Steps) {
  test_write_file(home + "/.config/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n");
  make_dirs(home + "/Documents");
  const std::string unsafe = P("~/Documents/Zelvo");
  // Begin, DelTrailingDup, PathEndsInZelvo, IsSafeLocation,
  // AskUseUnsafeLocation, ChooseAgain: six steps a round, so the 100th step
  // is the 17th round's location test, after 16 rounds of two questions.
  std::vector<modal_expect_t> rounds;
  // 16 rounds of six steps make 96. Steps 97 to 99 are Begin, DelTrailingDup and PathEndsInZelvo,
  // and step 100 is IsSafeLocation, so the limit strikes before a 33rd question. Changing the
  // number of steps in a round changes this count.
  for (int i = 0; i < 16; i++) {
    rounds.push_back({"Unsafe Location", "yes"});
    rounds.push_back({"Choose a location for your Zelvo folder", "ok:" + unsafe, "dirdialog"});
  }
  ModalScript script(rounds);
  testing::internal::CaptureStderr();
  bool ok = Validate(unsafe, &script);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ("flowchart is over 100 level deep\n", err);
  script.ExpectAllAsked();
  // The walk ended before any step that creates the folder.
  EXPECT_FALSE(is_dir(unsafe));
}

// The numbers are the toolkit's ids for its standard buttons. 5100 (OK) and 5102 (Apply) are real
// ids but no answer of the decision table, so they are named UNKNOWN just like -1.
TEST_F(ChooseFolderTest, RetToStr) {
  const struct {
    int result;
    const char *text;
  } cases[] = {{5103, "YES (5103)"}, {5104, "NO (5104)"}, {5101, "CANCEL (5101)"}, {5102, "UNKNOWN (5102)"},
               {5100, "UNKNOWN (5100)"}, {-1, "UNKNOWN (-1)"}};
  for (const auto &c : cases) EXPECT_EQ(c.text, ChoosenFolder::RetToStr(c.result));
}

// A table copy whose step has a stricter validator: the refusal is written
// and the walk goes on by the answer.
TEST_F(ChooseFolderTest, RefusedResultIsWrittenAndTheWalkGoesOn) {
  // A copy, so that the change of validator does not reach the static table that the other tests
  // walk.
  std::vector<ChoosenFolder::flowchart_decision_t> table(ChoosenFolder::FLOWCHART,
                                                         ChoosenFolder::FLOWCHART + ChoosenFolder::FLOWCHART_SIZE);
  for (auto &e : table) {
    // "proj" does not end in the name, so this step returns NO, which the validator put in here
    // refuses.
    if (e.test == &ChoosenFolder::PathEndsInZelvo) e.validator = &ChoosenFolder::Expect1;
  }
  ModalScript script;
  ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(P("proj"))), opts.get(), field);
  testing::internal::CaptureStderr();
  // Runs the changed table directly, since ValidateAndFixup takes no table.
  int rc = cf.RunThroughFlowchart(table.data(), static_cast<int>(table.size()));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(wxID_YES, rc);
  EXPECT_EQ("validator for test PathEndsInZelvo failed, got NO (5104)\n", err);
  // Shows that the walk followed the NO route to the end: the name was added and the folder made
  // despite the refusal.
  EXPECT_TRUE(is_dir(P("proj/Zelvo")));
}

TEST_F(ChooseFolderTest, MissingSuccessorIsReportedAndEndsTheWalk) {
  std::vector<ChoosenFolder::flowchart_decision_t> table;
  for (const auto &e : ChoosenFolder::FLOWCHART) {
    // Leaves out the last step, so every entry that leads to it now points to a step the table
    // does not hold.
    if (e.test != &ChoosenFolder::Done) table.push_back(e);
  }
  // The check reads only the table, so the path need not exist and no text field is given.
  ChoosenFolder check(wxFileName::DirName(wxString::FromUTF8(P("x"))), opts.get(), nullptr);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(check.CheckFlowchart(ChoosenFolder::FLOWCHART, ChoosenFolder::FLOWCHART_SIZE));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());

  testing::internal::CaptureStderr();
  // Both entries that lead to Done are reported, so the check does not stop at the first one it
  // finds.
  EXPECT_FALSE(check.CheckFlowchart(table.data(), static_cast<int>(table.size())));
  EXPECT_EQ(
      "WARN - node 'IsFileMonAvail': yes_test 'Done' is not found in flowchart\n"
      "WARN - node 'AskSkipFileMon': yes_test 'Done' is not found in flowchart\n",
      testing::internal::GetCapturedStderr());

  make_dirs(P("Zelvo"));
  ModalScript script;
  ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(P("Zelvo"))), opts.get(), field);
  testing::internal::CaptureStderr();
  int rc = cf.RunThroughFlowchart(table.data(), static_cast<int>(table.size()));
  EXPECT_EQ(
      "aborting: test IsFileMonAvail returned YES (5103) but next test Done not found in flowchart\n",
      testing::internal::GetCapturedStderr());
  // The walk returns the result of the last step it ran, here the YES of IsFileMonAvail. The line
  // on stderr is what tells this end from a regular one.
  EXPECT_EQ(wxID_YES, rc);
}

TEST_F(ChooseFolderTest, NoTraceOrDrawingWithoutDebug) {
  make_dirs(P("Zelvo"));
  ModalScript script;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Validate(P("Zelvo"), &script));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  EXPECT_FALSE(is_file(Tmp("x.dot")));
  // Asked directly, the drawing also stays off.
  ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(P("Zelvo"))), opts.get(), nullptr);
  // Goes past the validation to show that DrawFlowchart looks at the debug switch itself.
  cf.DrawFlowchart(ChoosenFolder::FLOWCHART, ChoosenFolder::FLOWCHART_SIZE);
  EXPECT_FALSE(is_file(Tmp("x.dot")));
}

TEST_F(ChooseFolderTest, DrawingIsAGraphOfEverySuccessor) {
  make_dirs(P("Zelvo"));
  ModalScript script;
  // The drawing is made as part of a validation with debugging on, and it lands in TMPDIR as
  // x.dot.
  ChoosenFolder::DEBUG = 1;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(Validate(P("Zelvo"), &script));
  // Ends the capture and drops the trace, which another test checks.
  testing::internal::GetCapturedStderr();
  std::string dot = Tmp("x.dot");
  ASSERT_TRUE(is_file(dot));
  // Lets Graphviz parse the file, so a syntax error shows as a nonzero exit status. The dot
  // program must be installed for this test.
  EXPECT_EQ(0, test_run("dot -Tsvg '" + dot + "' -o '" + Tmp("x.svg") + "' 2>&1"));
  EXPECT_TRUE(is_file(Tmp("x.svg")));

  int successors = 0, aborts = 0;
  for (const auto &e : ChoosenFolder::FLOWCHART) {
    for (auto next : {std::make_pair(e.yes_test, e.yes_name), std::make_pair(e.no_test, e.no_name),
                      std::make_pair(e.cancel_test, e.cancel_name)}) {
      // A null successor means that the step has no route for that answer, so no edge is expected
      // for it.
      if (!next.first) continue;
      successors++;
      // Each route to Abort is drawn with a node of its own, named X and a number, so these are
      // counted apart to be compared with the X nodes in the file.
      if (std::string(next.second) == "Abort") aborts++;
    }
  }
  std::string text = test_read_file(dot);
  int edges = 0, xnodes = 0;
  std::regex xnode("X[0-9]+ \\[.*");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // Counts lines and not arrows, which relies on the drawing putting one edge on each line.
    if (line.find(" -> ") != std::string::npos) edges++;
    if (std::regex_match(line, xnode)) xnodes++;
    start = end + 1;
  }
  EXPECT_EQ(successors, edges);
  EXPECT_EQ(aborts, xnodes);
  EXPECT_NE(std::string::npos, text.find("digraph graphname {\n"));
  EXPECT_NE(std::string::npos, text.find("IsFileMonAvail -> Done [label=\"y\", color=green];\n"));
}

// The drawing never writes through a link left under its name.
TEST_F(ChooseFolderTest, DrawingDoesNotFollowALink) {
  test_write_file(P("target"), "keep");
  // The link sits exactly where the drawing would be written, so opening it in the usual way would
  // overwrite the target.
  ASSERT_EQ(0, symlink(P("target").c_str(), Tmp("x.dot").c_str()));
  ChoosenFolder::DEBUG = 1;
  ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(P("Zelvo"))), opts.get(), nullptr);
  {
    // Silences the toolkit's log messages until the end of this block, as the drawing is expected
    // to fail here.
    wxLogNull quiet;
    cf.DrawFlowchart(ChoosenFolder::FLOWCHART, ChoosenFolder::FLOWCHART_SIZE);
  }
  EXPECT_EQ("keep", test_read_file(P("target")));
}

TEST_F(ChooseFolderTest, DirChooserAsksThroughTheHook) {
  ChoosenFolder cf(wxFileName::DirName(wxString::FromUTF8(P("start"))), opts.get(), field);
  field->ChangeValue(wxString::FromUTF8(P("start")));
  {
    // Each script lives in a block of its own and is gone before the next one is made.
    ModalScript script({{"Choose a location for your Zelvo folder", "cancel", "dirdialog"}});
    EXPECT_FALSE(cf.ShowDirChooser("", nullptr));
    script.ExpectAllAsked();
    // Cancelling must leave both the field and the stored path as they were.
    EXPECT_EQ(P("start"), std::string(field->GetValue().utf8_str()));
    EXPECT_EQ(P("start"), std::string(cf.FolderPath().utf8_str()));
    ASSERT_EQ(1u, script.Questions().size());
    EXPECT_EQ("Choose a location for your Zelvo folder", script.Field(0, "msg"));
    EXPECT_EQ("", script.Field(0, "extmsg"));
    EXPECT_EQ("[]", script.Field(0, "styledesc"));
  }
  {
    ModalScript script({{"Choose a location for your Zelvo folder", "ok:" + P("picked"), "dirdialog"}});
    EXPECT_TRUE(cf.ShowDirChooser("", nullptr));
    EXPECT_EQ(P("picked"), std::string(field->GetValue().utf8_str()));
    EXPECT_EQ(P("picked"), std::string(cf.FolderPath().utf8_str()));
    // FullPath keeps the trailing separator and FolderPath does not, so the two cannot be swapped
    // in comparisons or when joining names.
    EXPECT_EQ(P("picked/"), std::string(cf.FullPath().utf8_str()));
  }
  {
    // Another name in the options, another prompt; a message of the
    // caller's own is used as it is.
    strcpy(opts->defaultfoldername, "Box");
    ModalScript script({{"Choose a location for your Box folder", "cancel", "dirdialog"},
                        {"Where?", "cancel", "dirdialog"}});
    EXPECT_FALSE(cf.ShowDirChooser("", nullptr));
    EXPECT_FALSE(cf.ShowDirChooser("Where?", nullptr));
    script.ExpectAllAsked();
  }
  {
    ModalScript script({{"Choose a location for your Box folder", "ok:" + P("other"), "dirdialog"}});
    // This chooser has no text field to update, so the choice is read back through GetPath.
    SyncFolderChooser sfc(nullptr, opts.get());
    EXPECT_TRUE(sfc.ShowDialog(""));
    EXPECT_EQ(P("other"), std::string(sfc.GetPath().utf8_str()));
  }
}
