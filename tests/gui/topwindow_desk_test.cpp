// The hidden top window and the edit menu bar's Paste, on a display (run
// under with-desk): the clipboard is owned by another X client (xclip), as
// when the user copied in another program.
#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/panel.h>
#include <wx/textctrl.h>

#include <string>
#include <vector>

#include "common/zelvopasswd.h"
#include "deskapp.h"
#include "testutil.h"
#include "tray/topwindow.h"
#include "tray/trayimages.h"

// ---- the edit menu bar ----

TEST_F(DisplayTest, MenuBarHasOneMenuWithPaste) {
  // The bar is not attached to any frame here, so the test owns it. The delete at the end takes
  // the menu and its item along.
  wxMenuBar *bar = ZelvoPasswdCreateZelvoMenuBar();
  ASSERT_EQ(1u, bar->GetMenuCount());
  EXPECT_EQ("Zelvo Edit", bar->GetMenuLabel(0));
  wxMenu *menu = bar->GetMenu(0);
  ASSERT_EQ(1u, menu->GetMenuItemCount());
  wxMenuItem *item = menu->FindItemByPosition(0);
  EXPECT_EQ(7000, item->GetId());
  EXPECT_EQ("&Paste\tCTRL-V", item->GetItemLabel());
  EXPECT_EQ(wxITEM_NORMAL, item->GetKind());
  EXPECT_EQ("", item->GetHelp());
  // GetAccel builds a new entry from the part of the label after the tab, and the caller owns it,
  // hence the delete below.
  wxAcceleratorEntry *accel = item->GetAccel();
  ASSERT_NE(nullptr, accel);
  EXPECT_EQ(wxACCEL_CTRL, accel->GetFlags());
  EXPECT_EQ('V', accel->GetKeyCode());
  delete accel;
  delete bar;
}

// The clipboard as another program leaves it: text, or only an image. xclip
// stays in the background as the owner (its output closed, so that nobody
// waits for it) until another client takes the clipboard or the X server
// ends.
static void own_clipboard(const char *text) {
  // The ASSERT macros return from the function they stand in, so this one has to be void, and a
  // failure ends only this helper.
  std::string out;
  if (text) {
    // The text is put into a single-quoted printf format, so it must hold no quote, percent sign
    // or backslash.
    ASSERT_EQ(0, test_run(std::string("printf %s '") + text + "' | xclip -selection clipboard -i >/dev/null 2>&1"));
    // xclip goes on in the background, so its exit status alone does not show that the clipboard
    // has changed. Reading the text back does.
    ASSERT_TRUE(test_wait_for(
        [&] { return test_run("xclip -selection clipboard -o", &out) == 0 && out == text; }, 60))
        << "the clipboard holds " << out;
  } else {
    // The bytes need not be a real PNG: only the type that is offered counts.
    ASSERT_EQ(0, test_run("printf 'not text' | xclip -selection clipboard -t image/png -i >/dev/null 2>&1"));
    ASSERT_TRUE(test_wait_for(
        [&] {
          // TARGETS lists the types the owner offers. The image type must be there and the text
          // type gone, or an earlier text owner could still be answering.
          return test_run("xclip -selection clipboard -o -t TARGETS", &out) == 0 &&
                 out.find("image/png") != std::string::npos && out.find("UTF8_STRING") == std::string::npos;
        },
        60))
        << "the clipboard's targets: " << out;
  }
}

// A real frame with the edit menu bar and two controls, so that a test can put the focus on a text
// field or on something that takes no text.
class PasteTest : public DisplayTest {
 protected:
  wxFrame *frame = nullptr;
  wxTextCtrl *text = nullptr;
  wxButton *button = nullptr;

  void SetUp() override {
    frame = new wxFrame(nullptr, wxID_ANY, "Paste test", wxPoint(50, 50), wxSize(400, 200));
    // The frame owns the bar from here on and deletes it with itself.
    frame->SetMenuBar(ZelvoPasswdCreateZelvoMenuBar());
    wxPanel *panel = new wxPanel(frame);
    text = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(10, 10), wxSize(300, -1));
    button = new wxButton(panel, wxID_ANY, "Button", wxPoint(10, 60));
    frame->Show();
    ASSERT_TRUE(desk_pump_until([&] { return frame->IsShownOnScreen(); }));
    // FindFocus reports a control only when the X server has given the focus to its window, so the
    // frame gets it first. The pattern must match the title given above.
    ASSERT_EQ(0, test_run("xdotool search --sync --name '^Paste test$' windowfocus --sync"));
  }
  void TearDown() override {
    // Destroy only marks a top-level window for deletion and the event loop deletes it later.
    // Pumping until the list is empty keeps this frame out of the next test.
    frame->Destroy();
    desk_pump_until([] { return wxTopLevelWindows.empty(); });
  }

  void focus(wxWindow *w) {
    // The focus change arrives as an event, so it holds only after pumping. Callers can rely on
    // FindFocus once this returns without a failure.
    w->SetFocus();
    ASSERT_TRUE(desk_pump_until([&] { return wxWindow::FindFocus() == w; }))
        << "the focus is on " << wxWindow::FindFocus();
  }
};

TEST_F(PasteTest, MenuBarIsTheFramesBar) {
  ASSERT_NE(nullptr, frame->GetMenuBar());
  EXPECT_EQ("Zelvo Edit", frame->GetMenuBar()->GetMenuLabel(0));
}

// The handler is called directly with a made-up menu event, so a row depends only on the id, the
// focus and the clipboard.
TEST_F(PasteTest, PastesIntoTheFocusedTextField) {
  struct row {
    const char *what;
    const char *clipboard;  // NULL: only an image
    const char *before;
    // The end is exclusive: in "hello world" 6 to 11 selects "world", and 2 to 2 in "abcd" is the
    // caret between b and c.
    long from, to;  // the selection; from == to: the caret
    bool on_button;
    int id;
    const char *after;
  } rows[] = {
      {"a selection is replaced", "pasted", "hello world", 6, 11, false, 7000, "hello pasted"},
      {"without one it goes in at the caret", "XY", "abcd", 2, 2, false, 7000, "abXYcd"},
      {"a clipboard without text replaces the selection by nothing", nullptr, "hello world", 0, 6, false, 7000,
       "world"},
      {"a focused button gets nothing and the field keeps its text", "pasted", "abc", 0, 3, true, 7000, "abc"},
      {"the id below Paste does nothing", "pasted", "abc", 0, 3, false, 6999, "abc"},
      {"the id above Paste does nothing", "pasted", "abc", 0, 3, false, 7001, "abc"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    // The clipboard is taken anew for each row, so no row depends on what the one before it left
    // there.
    own_clipboard(r.clipboard);
    focus(text);
    text->ChangeValue(r.before);
    text->SetSelection(r.from, r.to);
    // The focus moves last, when the field already has text and a selection. A paste that went to
    // the field regardless of focus would then show up as changed text.
    if (r.on_button) focus(button);
    wxCommandEvent event(wxEVT_MENU, r.id);
    // The event starts out as skipped, so finding it not skipped afterwards proves that the
    // handler claimed it.
    event.Skip(true);
    ZelvoPasswdMenuSelected(event, frame);
    EXPECT_EQ(r.after, text->GetValue());
    if (r.id == 7000) {
      EXPECT_FALSE(event.GetSkipped()) << "the event is handled";
    }
  }
}

// ---- the hidden top window ----

TEST_F(DisplayTest, TopWindowWithoutIconIsNotOk) {
  // Both ways of building the window are covered: the full constructor, and the default one
  // followed by Create.
  TopWindow *made = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1),
                                  TOPWINDOW_STYLE);
  TopWindow *later = new TopWindow;
  EXPECT_TRUE(later->Create(nullptr, wxID_ANY, "later", wxDefaultPosition, wxSize(1, 1), TOPWINDOW_STYLE));
  for (TopWindow *w : {made, later}) {
    EXPECT_FALSE(w->IsOK());
    EXPECT_EQ("frame", w->GetName());
    EXPECT_FALSE(w->IsShown());
    EXPECT_STREQ(L"TopWindow", w->GetClassInfo()->GetClassName());
    // Without an icon there is nothing to show: no window, no failure.
    size_t windows = wxTopLevelWindows.size();
    w->ShowNotification(OrvaneTaskBarIcon::NOTIF_INSTALLED);
    EXPECT_EQ(windows, wxTopLevelWindows.size());
  }
  EXPECT_EQ(TOPWINDOW_ID, made->GetId());
  EXPECT_EQ("Zelvo", made->GetTitle());
  made->Destroy();
  later->Destroy();
  EXPECT_TRUE(desk_pump_until([] { return wxTopLevelWindows.empty(); }));
}

TEST_F(DisplayTest, ClosingTopWindowDestroysChildrenThenItself) {
  TopWindow *w = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1),
                               TOPWINDOW_STYLE);
  std::vector<std::string> gone;
  wxPanel *panel = new wxPanel(w, wxID_ANY);
  wxButton *button = new wxButton(panel, wxID_ANY, "b");
  // Structured bindings cannot be captured by name in C++17, so the lambda below copies them
  // through its own captures.
  for (auto [win, name] : {std::pair<wxWindow *, const char *>{w, "top"}, {panel, "panel"}, {button, "button"}}) {
    win->Bind(wxEVT_DESTROY, [&gone, win = win, name = name](wxWindowDestroyEvent &e) {
      // A destroy event is a command event and travels up to the parents. Without this test the
      // panel and the top window would also record the button's end.
      if (e.GetEventObject() == win) gone.push_back(name);
      e.Skip();
    });
  }
  // Not vetoed, even when the close could be.
  EXPECT_TRUE(w->Close(false));
  // The handlers hold a reference to the local vector, so the windows have to be gone before the
  // test returns.
  ASSERT_TRUE(desk_pump_until([&] { return wxTopLevelWindows.empty(); }));
  ASSERT_EQ(3u, gone.size());
  EXPECT_EQ("top", gone.back()) << "the children go first";
}

TEST_F(DisplayTest, ColourChangeAsksForTheAppearanceAgain) {
  TopWindow *w = new TopWindow(nullptr, TOPWINDOW_ID, TOPWINDOW_TITLE, wxDefaultPosition, wxSize(1, 1),
                               TOPWINDOW_STYLE);
  // A value other than 0 makes the reset visible. ProcessEvent runs the handler before it returns,
  // so no pumping is needed before the check.
  DARK_MODE_LAST_CHECK = 12345;
  wxSysColourChangedEvent event;
  event.SetEventObject(w);
  w->GetEventHandler()->ProcessEvent(event);
  EXPECT_EQ(0, DARK_MODE_LAST_CHECK);
  w->Destroy();
  EXPECT_TRUE(desk_pump_until([] { return wxTopLevelWindows.empty(); }));
}
