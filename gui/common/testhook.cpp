#include "common/testhook.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wx/checkbox.h>
#include <wx/richmsgdlg.h>
#include <wx/choice.h>
#include <wx/combobox.h>
#include <wx/gauge.h>
#include <wx/hyperlink.h>
#include <wx/listctrl.h>
#include <wx/log.h>
#include <wx/modalhook.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/socket.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/toplevel.h>
#include <wx/treelist.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/log.h"
#include "common/testhook_proto.h"
#include "gui/mactaskbar.h"

// Room reserved for a dump up front; a bigger one grows.
#define TESTHOOK_DUMP_RESERVE 10000
// At most this many list entries in a record.
#define TESTHOOK_LIST_MAX 200
// An answer longer than this is no answer word.
#define TESTHOOK_ANSWER_MAX 4096
// Bytes read from a client at once.
#define TESTHOOK_READ_CHUNK 4096
// Reply bytes kept for a client that does not read them.
#define TESTHOOK_OUT_MAX (16 * 1024 * 1024)

static std::map<std::string, const id_name_pair *> TESTHOOK_TABLES;
static wxWindow **TESTHOOK_ROOT = nullptr;
static std::string TESTHOOK_QUESTION;
static std::string TESTHOOK_ANSWER;
// What a client must send to connect (see testhook_topic).
static std::string TESTHOOK_TOKEN;

void testhook_register_table(const char *classname, const id_name_pair *table) {
  if (classname) TESTHOOK_TABLES[classname] = table;
}

static std::string testhook_utf8(const wxString &s) { return std::string(s.utf8_str()); }

static std::string testhook_quoted(const wxString &s) { return "\"" + testhook_clean(testhook_utf8(s)) + "\""; }

static const char *testhook_id_name(const id_name_pair *names, int id) {
  if (!names) return "";
  for (const id_name_pair *p = names; p->name; p++) {
    if (p->id == id) return p->name;
  }
  return "";
}

static std::string testhook_colour(const wxColour &c) {
  char buf[8];
  snprintf(buf, sizeof buf, "#%02x%02x%02x", c.Red(), c.Green(), c.Blue());
  return buf;
}

static std::string testhook_text_value(wxTextCtrl *t) {
  if (t->HasFlag(wxTE_PASSWORD)) return "\"" + std::string(t->GetValue().length(), '*') + "\"";
  return testhook_quoted(t->GetValue());
}

static std::string testhook_strings(const wxArrayString &items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size() && i < TESTHOOK_LIST_MAX; i++) {
    if (i) out += ",";
    out += testhook_quoted(items[i]);
  }
  return out + "]";
}

// item and the items below it, in tree order: [depth, label, state].
static void testhook_tree_items(wxTreeListCtrl *tl, wxTreeListItem item, int depth, std::string *out) {
  if (out->size() > 1) *out += ",";
  *out += "[" + std::to_string(depth) + "," + testhook_quoted(tl->GetItemText(item)) + "," +
          std::to_string(static_cast<int>(tl->GetCheckedState(item))) + "]";
  for (wxTreeListItem c = tl->GetFirstChild(item); c.IsOk(); c = tl->GetNextSibling(c)) {
    testhook_tree_items(tl, c, depth + 1, out);
  }
}

// The keys that only dumpall writes.
static void testhook_extra(wxWindow *w, std::string *buf) {
  *buf += ",\"enabled\":" + std::to_string(w->IsEnabled() ? 1 : 0);
  if (!w->GetHelpText().empty()) *buf += ",\"help\":" + testhook_quoted(w->GetHelpText());
  if (wxNotebook *nb = dynamic_cast<wxNotebook *>(w)) *buf += ",\"selection\":" + std::to_string(nb->GetSelection());
  if (wxComboBox *cb = dynamic_cast<wxComboBox *>(w)) {
    *buf += ",\"value\":" + testhook_quoted(cb->GetValue()) + ",\"selection\":" +
            std::to_string(cb->GetSelection()) + ",\"items\":" + testhook_strings(cb->GetStrings());
  } else if (wxChoice *ch = dynamic_cast<wxChoice *>(w)) {
    *buf += ",\"value\":" + testhook_quoted(ch->GetStringSelection()) + ",\"selection\":" +
            std::to_string(ch->GetSelection()) + ",\"items\":" + testhook_strings(ch->GetStrings());
  }
  if (wxGauge *g = dynamic_cast<wxGauge *>(w)) *buf += ",\"value\":" + std::to_string(g->GetValue());
  if (wxListCtrl *lc = dynamic_cast<wxListCtrl *>(w)) {
    wxArrayString items;
    for (long i = 0; i < lc->GetItemCount() && i < TESTHOOK_LIST_MAX; i++) items.push_back(lc->GetItemText(i));
    *buf += ",\"items\":" + testhook_strings(items);
    // The selected rows' indices.
    std::string selected = "[";
    for (long i = lc->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED); i != -1;
         i = lc->GetNextItem(i, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED)) {
      if (selected.size() > 1) selected += ",";
      selected += std::to_string(i);
    }
    *buf += ",\"selected\":" + selected + "]";
  }
  if (dynamic_cast<wxStaticText *>(w)) *buf += ",\"fg\":\"" + testhook_colour(w->GetForegroundColour()) + "\"";
  if (wxHyperlinkCtrl *hl = dynamic_cast<wxHyperlinkCtrl *>(w)) {
    *buf += ",\"fg\":\"" + testhook_colour(hl->GetNormalColour()) + "\",\"url\":" + testhook_quoted(hl->GetURL());
  }
  if (wxTreeListCtrl *tl = dynamic_cast<wxTreeListCtrl *>(w)) {
    std::string items = "[";
    for (wxTreeListItem c = tl->GetFirstChild(tl->GetRootItem()); c.IsOk(); c = tl->GetNextSibling(c)) {
      testhook_tree_items(tl, c, 0, &items);
    }
    *buf += ",\"items\":" + items + "]";
  }
}

static void testhook_hier(wxWindow *w, int depth, const id_name_pair *names, int all, std::string *buf) {
  std::string cls = testhook_utf8(w->GetClassInfo()->GetClassName());
  auto t = TESTHOOK_TABLES.find(cls);
  if (t != TESTHOOK_TABLES.end()) names = t->second;
  wxRect r = w->GetScreenRect();
  *buf += "{\"id\":" + std::to_string(w->GetId()) + ",\"depth\":" + std::to_string(depth) + ",\"pos\":[" +
          std::to_string(r.x) + "," + std::to_string(r.y) + "," + std::to_string(r.height) + "," +
          std::to_string(r.width) + "],\"class\":\"" + cls + "\",\"label\":" + testhook_quoted(w->GetLabel()) +
          ",\"name\":\"" + testhook_id_name(names, w->GetId()) + "\",\"visible\":" +
          std::to_string(w->IsShownOnScreen() ? 1 : 0) + ",\"kids\":[\n";
  int first = 1;
  for (wxWindow *c : w->GetChildren()) {
    if (!first) *buf += ",";
    first = 0;
    testhook_hier(c, depth + 1, names, all, buf);
  }
  *buf += "]";
  if (wxCheckBox *cb = dynamic_cast<wxCheckBox *>(w)) {
    *buf += ",\"checked\":" + std::to_string(cb->GetValue() ? 1 : 0);
  } else if (wxRadioButton *rb = dynamic_cast<wxRadioButton *>(w)) {
    *buf += ",\"checked\":" + std::to_string(rb->GetValue() ? 1 : 0);
  } else if (wxTextCtrl *tc = dynamic_cast<wxTextCtrl *>(w)) {
    *buf += ",\"value\":" + testhook_text_value(tc);
  }
  if (all) testhook_extra(w, buf);
  *buf += "}";
}

static std::string testhook_dump(int all) {
  std::string buf;
  buf.reserve(TESTHOOK_DUMP_RESERVE);
  buf += "{  \"windows\": [";
  if (all) {
    int first = 1;
    for (wxWindow *w : wxTopLevelWindows) {
      if (!first) buf += ",";
      first = 0;
      testhook_hier(w, 0, nullptr, 1, &buf);
    }
  } else if (TESTHOOK_ROOT && *TESTHOOK_ROOT) {
    testhook_hier(*TESTHOOK_ROOT, 0, nullptr, 0, &buf);
  }
  return buf + "]}";
}

// The window a control command drives: the newest top-level window holding
// the id wins (a dialog's ids may repeat those of the window below it).
static int testhook_find(const std::string &arg, wxWindow **w, std::string *reply) {
  int id = 0;
  *w = nullptr;
  if (testhook_parse_id(arg, &id)) {
    *reply = "ERROR - could not convert '" + arg + "' to num";
    return 1;
  }
  for (auto it = wxTopLevelWindows.rbegin(); it != wxTopLevelWindows.rend() && !*w; ++it) {
    *w = (*it)->FindWindow(id);
  }
  if (!*w) {
    *reply = "ERROR - could not find window id " + arg;
    return 1;
  }
  return 0;
}

static std::string testhook_text(const std::string &id, const std::string &text, int typed) {
  wxWindow *w = nullptr;
  std::string reply;
  if (testhook_find(id, &w, &reply)) return reply;
  wxTextCtrl *t = dynamic_cast<wxTextCtrl *>(w);
  if (!t) return "ERROR - could not cast window " + id + " to textctrl";
  // Typing sends the one text event a user's edit would; overwrite none.
  if (typed) {
    t->SetValue(wxString::FromUTF8(text.data(), text.size()));
  } else {
    t->ChangeValue(wxString::FromUTF8(text.data(), text.size()));
  }
  return "OK";
}

static std::string testhook_radio(const std::string &id) {
  wxWindow *w = nullptr;
  std::string reply;
  if (testhook_find(id, &w, &reply)) return reply;
  wxRadioButton *r = dynamic_cast<wxRadioButton *>(w);
  if (!r) return "ERROR - could not cast window " + id + " to radiobutton";
  r->SetValue(true);
  return "OK";
}

// "wxChoice.select ID N": entry N chosen as a user chooses it, with the
// selection event a user's choice sends (a combo box's list is a choice
// too, and sends its own event).
static std::string testhook_choice(const std::string &id, const std::string &entry) {
  wxWindow *w = nullptr;
  std::string reply;
  if (testhook_find(id, &w, &reply)) return reply;
  wxComboBox *combo = dynamic_cast<wxComboBox *>(w);
  wxItemContainer *items = combo ? static_cast<wxItemContainer *>(combo) : dynamic_cast<wxChoice *>(w);
  if (!items) return "ERROR - could not cast window " + id + " to choice";
  unsigned long n = 0;
  char *end = nullptr;
  if (entry.empty() || entry.find_first_not_of("0123456789") != std::string::npos ||
      (n = strtoul(entry.c_str(), &end, 10), *end) || n >= items->GetCount()) {
    return "ERROR - no entry " + entry;
  }
  int index = static_cast<int>(n);
  // A combo box's text becomes the entry, as when the user picks it.
  items->SetSelection(index);
  wxCommandEvent event(combo ? wxEVT_COMBOBOX : wxEVT_CHOICE, w->GetId());
  event.SetEventObject(w);
  event.SetInt(index);
  event.SetString(items->GetString(index));
  w->GetEventHandler()->ProcessEvent(event);
  return "OK";
}

static std::string testhook_check(const std::string &id) {
  wxWindow *w = nullptr;
  std::string reply;
  if (testhook_find(id, &w, &reply)) return reply;
  wxCheckBox *c = dynamic_cast<wxCheckBox *>(w);
  if (!c) return "ERROR - could not cast window " + id + " to checkbox";
  c->SetValue(!c->GetValue());
  return "OK";
}

// The commands registered by window families.
static std::map<std::string, testhook_command_fn> &testhook_commands() {
  static std::map<std::string, testhook_command_fn> commands;
  return commands;
}

void testhook_register_command(const char *name, testhook_command_fn fn) { testhook_commands()[name] = fn; }

// "treelist.expand ID [PATH]", "treelist.check ID [PATH] 0|1": empty
// tokens are dropped, so the top item's empty path is the absent one.
static std::string testhook_treelist(const std::string tok[TESTHOOK_TOKENS], int check) {
  wxWindow *w = nullptr;
  std::string reply;
  if (testhook_find(tok[1], &w, &reply)) return reply;
  TestHookItemDriver *d = dynamic_cast<TestHookItemDriver *>(w);
  if (!d) return "ERROR - window " + tok[1] + " has no items to drive";
  if (!check) return d->HookExpand(tok[2]);
  const std::string &path = tok[3].empty() ? std::string() : tok[2];
  const std::string &on = tok[3].empty() ? tok[2] : tok[3];
  if (on != "0" && on != "1") return "ERROR - the state is 0 or 1, not '" + on + "'";
  return d->HookCheck(path, on == "1");
}

static std::map<std::string, testhook_args_command_fn> &testhook_args_commands() {
  static std::map<std::string, testhook_args_command_fn> commands;
  return commands;
}

void testhook_register_args_command(const char *name, testhook_args_command_fn fn) {
  testhook_args_commands()[name] = fn;
}

std::string testhook_run(const std::string &item) {
  std::string tok[TESTHOOK_TOKENS];
  testhook_tokens(item, tok);
  if (tok[0] == "dump") return testhook_dump(0);
  if (tok[0] == "dumpall") return testhook_dump(1);
  // The status item's backend: "xembed" or "none".
  if (tok[0] == "statusitem") return mactaskbar_backend();
  if (tok[0] == "wxTextCtrl.overwrite") return testhook_text(tok[1], tok[2], 0);
  if (tok[0] == "wxTextCtrl.type") return testhook_text(tok[1], tok[2], 1);
  if (tok[0] == "wxRadioButton.select") return testhook_radio(tok[1]);
  if (tok[0] == "wxCheckBox.toggle") return testhook_check(tok[1]);
  if (tok[0] == "wxChoice.select") return testhook_choice(tok[1], tok[2]);
  auto cmd = testhook_commands().find(tok[0]);
  if (cmd != testhook_commands().end() && cmd->second) return cmd->second();
  if (tok[0] == "treelist.expand") return testhook_treelist(tok, 0);
  if (tok[0] == "treelist.check") return testhook_treelist(tok, 1);
  auto acmd = testhook_args_commands().find(tok[0]);
  if (acmd != testhook_args_commands().end() && acmd->second) return acmd->second(tok + 1, TESTHOOK_TOKENS - 1);
  return TESTHOOK_UNKNOWN_COMMAND + tok[0] + "'";
}

// One client: its unread bytes and whether it has connected to the topic.
class TestingConnection : public wxEvtHandler {
 public:
  explicit TestingConnection(wxSocketBase *sock) : sock_(sock) {
    sock_->SetFlags(wxSOCKET_NOWAIT);
    sock_->SetEventHandler(*this);
    sock_->SetNotify(wxSOCKET_INPUT_FLAG | wxSOCKET_OUTPUT_FLAG | wxSOCKET_LOST_FLAG);
    sock_->Notify(true);
    Bind(wxEVT_SOCKET, &TestingConnection::OnSocket, this);
  }
  ~TestingConnection() override {
    if (sock_) sock_->Destroy();
  }

 private:
  void Close() {
    sock_->Notify(false);
    sock_->Destroy();
    sock_ = nullptr;
    // After the event that brought us here has been handled.
    CallAfter([this] { delete this; });
  }

  // Replies queue up and go out as the socket takes them: the GUI thread
  // never blocks on a client that does not read.
  void Send(const std::string &bytes) {
    if (out_.size() + bytes.size() > TESTHOOK_OUT_MAX) {
      LOG("test hook: a client does not read its replies; its connection ends");
      closing_ = 1;
      return;
    }
    out_ += bytes;
    Flush();
  }

  void Flush() {
    while (!out_.empty()) {
      sock_->Write(out_.data(), out_.size());
      size_t n = sock_->LastWriteCount();
      if (n == 0) break;
      out_.erase(0, n);
    }
  }

  // 1 when the connection is to end.
  int Handle(const testhook_msg_t &msg) {
    switch (msg.code) {
      case TESTHOOK_IPC_CONNECT:
        fprintf(stderr, "HELLO in OnAcceptConnection\n");
        if (!testhook_topic_ok(msg.text, TESTHOOK_TOKEN)) {
          LOG("test hook: a client without the hook's token was refused");
          Send(testhook_frame_code(TESTHOOK_IPC_FAIL));
          return 1;
        }
        connected_ = 1;
        Send(testhook_frame_code(TESTHOOK_IPC_CONNECT));
        return 0;
      case TESTHOOK_IPC_REQUEST:
        Send(testhook_frame_reply(testhook_run(msg.text)));
        return 0;
      case TESTHOOK_IPC_ADVISE_START:
      case TESTHOOK_IPC_ADVISE_STOP:
        Send(testhook_frame_code(TESTHOOK_IPC_FAIL));
        return 0;
      case TESTHOOK_IPC_DISCONNECT:
        return 1;
      default:  // execute and poke are not served and get no reply
        return 0;
    }
  }

  void OnSocket(wxSocketEvent &event) {
    if (!sock_) return;
    if (event.GetSocketEvent() == wxSOCKET_LOST) {
      Close();
      return;
    }
    if (event.GetSocketEvent() == wxSOCKET_OUTPUT) {
      Flush();
      if (closing_ && out_.empty()) Close();
      return;
    }
    // Each chunk is taken apart before the next is read, so what is kept
    // stays within one message's limit and a chunk.
    char chunk[TESTHOOK_READ_CHUNK];
    while (!closing_) {
      sock_->Read(chunk, sizeof chunk);
      size_t n = sock_->LastReadCount();
      if (n == 0) break;
      buf_.append(chunk, n);
      for (;;) {
        testhook_msg_t msg;
        size_t used = 0;
        if (testhook_frame_parse(reinterpret_cast<const unsigned char *>(buf_.data()), buf_.size(), connected_,
                                 &msg, &used)) {
          LOG("test hook: a client sent bytes that are no request; its connection ends");
          Close();
          return;
        }
        if (!msg.code) break;
        buf_.erase(0, used);
        if (Handle(msg)) closing_ = 1;
        if (closing_) break;
      }
    }
    // A refusal goes out before the connection ends.
    if (closing_ && out_.empty()) Close();
  }

  wxSocketBase *sock_;
  std::string buf_;  // bytes received, not yet a whole message
  std::string out_;  // reply bytes the socket has not taken yet
  int connected_ = 0;
  int closing_ = 0;  // ends once out_ has gone
};

// The listening socket, on 127.0.0.1 only.
class TestingServer : public wxEvtHandler {
 public:
  // 1 when it cannot listen (logged).
  int Start(int port) {
    wxIPV4address addr;
    addr.Hostname("127.0.0.1");
    addr.Service(static_cast<unsigned short>(port));
    server_ = new wxSocketServer(addr, wxSOCKET_REUSEADDR);
    if (!server_->IsOk()) {
      LOG("test hook: cannot listen on 127.0.0.1 port %d", port);
      server_->Destroy();
      server_ = nullptr;
      return 1;
    }
    server_->SetEventHandler(*this);
    server_->SetNotify(wxSOCKET_CONNECTION_FLAG);
    server_->Notify(true);
    Bind(wxEVT_SOCKET, &TestingServer::OnConnection, this);
    return 0;
  }

 private:
  void OnConnection(wxSocketEvent &) {
    wxSocketBase *sock = server_->Accept(false);
    if (sock) new TestingConnection(sock);
  }

  wxSocketServer *server_ = nullptr;
};

// The driver's answer through the files: the question is written whole
// under another name, so a driver never reads half of it, and the program
// stands still until the answer file appears.
static std::string testhook_file_answer(const std::string &q, void *) {
  std::string tmp = TESTHOOK_QUESTION + ".part";
  FILE *f = fopen(tmp.c_str(), "wb");
  if (f) {
    int ok = fwrite(q.data(), 1, q.size(), f) == q.size();
    ok = fclose(f) == 0 && ok;
    if (ok && rename(tmp.c_str(), TESTHOOK_QUESTION.c_str()) == 0) {
      fprintf(stderr, "wrote question to %s\n", TESTHOOK_QUESTION.c_str());
    } else {
      LOG("test hook: cannot write the question `%s`", TESTHOOK_QUESTION.c_str());
      unlink(tmp.c_str());
    }
  } else {
    LOG("test hook: cannot write the question `%s`", tmp.c_str());
  }
  FILE *a = nullptr;
  while (!a) {
    sleep(1);
    fprintf(stderr, "checking %s\n", TESTHOOK_ANSWER.c_str());
    a = fopen(TESTHOOK_ANSWER.c_str(), "rb");
  }
  char buf[TESTHOOK_ANSWER_MAX + 1];
  size_t n = fread(buf, 1, sizeof buf, a);
  fclose(a);
  std::string answer(buf, n > TESTHOOK_ANSWER_MAX ? TESTHOOK_ANSWER_MAX : n);
  if (answer.compare(0, 3, "\xef\xbb\xbf") == 0) answer.erase(0, 3);
  if (n > TESTHOOK_ANSWER_MAX) answer.clear();
  fprintf(stderr, "got resp: %s\n", answer.c_str());
  unlink(TESTHOOK_QUESTION.c_str());
  unlink(TESTHOOK_ANSWER.c_str());
  return answer;
}

// Who answers the questions: the files, or a test's script.
static testhook_answer_fn TESTHOOK_ANSWERER = nullptr;
static void *TESTHOOK_ANSWERER_DATA = nullptr;
static int TESTHOOK_FILES_ON = 0;

// Answers message boxes through the answerer; every other dialog shows.
class TestingModalDialogHook : public wxModalDialogHook {
 protected:
  int Enter(wxDialog *dialog) override {
    // Every message box, the rich one (which has no class information of
    // its own) included.
    wxMessageDialogBase *box = dynamic_cast<wxMessageDialogBase *>(dialog);
    if (!box) return wxID_NONE;
    std::string q = testhook_question(testhook_utf8(box->GetCaption()), testhook_utf8(box->GetMessage()),
                                      testhook_utf8(box->GetExtendedMessage()), box->GetMessageDialogStyle(),
                                      static_cast<unsigned long>(getpid()));
    // A rich message box asks with its check box, and the answer may set it.
    wxRichMessageDialogBase *rich = dynamic_cast<wxRichMessageDialogBase *>(dialog);
    if (rich && !rich->GetCheckBoxText().empty()) {
      q = testhook_checkbox_question(q, testhook_utf8(rich->GetCheckBoxText()), rich->IsCheckBoxChecked());
    }
    std::string answer, word;
    if (testhook_modal_ask(q, &answer)) return wxID_NONE;
    int checked = rich ? testhook_answer_checkbox(answer, &word) : -1;
    if (checked < 0) return testhook_answer_id(answer);
    int id = testhook_answer_id(word);
    if (id != wxID_NONE) rich->ShowCheckBox(rich->GetCheckBoxText(), checked == 1);
    return id;
  }

  void Exit(wxDialog *) override { fprintf(stderr, "intercepted call to modal Exit\n"); }
};

// Lives as long as the program once made.
static TestingModalDialogHook *TESTHOOK_MODAL_HOOK = nullptr;
static int TESTHOOK_MODAL_REGISTERED = 0;

static void testhook_modal_register(void) {
  if (!TESTHOOK_MODAL_HOOK) TESTHOOK_MODAL_HOOK = new TestingModalDialogHook;
  if (!TESTHOOK_MODAL_REGISTERED) TESTHOOK_MODAL_HOOK->Register();
  TESTHOOK_MODAL_REGISTERED = 1;
}

int testhook_modal_on(void) { return TESTHOOK_ANSWERER != nullptr; }

int testhook_modal_ask(const std::string &question, std::string *answer) {
  answer->clear();
  if (!TESTHOOK_ANSWERER) return 1;
  *answer = TESTHOOK_ANSWERER(question, TESTHOOK_ANSWERER_DATA);
  return 0;
}

void testhook_modal_script(testhook_answer_fn fn, void *data) {
  if (fn) {
    TESTHOOK_ANSWERER = fn;
    TESTHOOK_ANSWERER_DATA = data;
    testhook_modal_register();
    return;
  }
  if (TESTHOOK_FILES_ON) {
    TESTHOOK_ANSWERER = testhook_file_answer;
    TESTHOOK_ANSWERER_DATA = nullptr;
    return;
  }
  TESTHOOK_ANSWERER = nullptr;
  TESTHOOK_ANSWERER_DATA = nullptr;
  if (TESTHOOK_MODAL_REGISTERED) TESTHOOK_MODAL_HOOK->Unregister();
  TESTHOOK_MODAL_REGISTERED = 0;
}

// The token file this program wrote, held open and locked for as long as
// the program runs: the lock, which goes with the process however it ends,
// tells a hook started later that the file's writer still runs.
static std::string TESTHOOK_TOKEN_FILE;
static int TESTHOOK_TOKEN_FD = -1;
static pid_t TESTHOOK_TOKEN_OWNER = 0;

// Whether fd is the file that path names now.
static bool testhook_same_file(int fd, const std::string &path) {
  struct stat held, named;
  return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// At exit: the token goes with the hook. Only by the process that wrote it
// (a forked child ending does not count), and only while the name is still
// its file.
static void testhook_remove_token(void) {
  if (TESTHOOK_TOKEN_FD < 0 || getpid() != TESTHOOK_TOKEN_OWNER) return;
  if (testhook_same_file(TESTHOOK_TOKEN_FD, TESTHOOK_TOKEN_FILE)) unlink(TESTHOOK_TOKEN_FILE.c_str());
  close(TESTHOOK_TOKEN_FD);
  TESTHOOK_TOKEN_FD = -1;
}

// Removes the token files in logdir whose hooks no longer run: nobody holds
// their lock. A killed hook leaves its file behind; a running one's stays.
static void testhook_sweep_tokens(const std::string &logdir) {
  DIR *d = opendir(logdir.c_str());
  if (!d) return;
  while (struct dirent *e = readdir(d)) {
    if (!testhook_token_name(e->d_name)) continue;
    std::string path = logdir + "/" + e->d_name;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (flock(fd, LOCK_EX | LOCK_NB) == 0 && testhook_same_file(fd, path) && unlink(path.c_str()) == 0) {
      LOG("test hook: removed the token file `%s` of a hook no longer running", path.c_str());
    }
    close(fd);
  }
  closedir(d);
}

// A new token, written whole (under another name first) into a file only
// this user can read, locked before it gets its name; 1 when it could not
// be (logged): no client gets in.
static int testhook_write_token(const std::string &path) {
  unsigned char raw[TESTHOOK_TOKEN_HEX / 2];
  if (getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    LOG("test hook: no random bytes for the token; no client gets in");
    return 1;
  }
  static const char hex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : raw) {
    token += hex[b >> 4];
    token += hex[b & 15];
  }
  std::string tmp = path + ".part", text = token + "\n";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    LOG("test hook: cannot write the token file `%s`; no client gets in", path.c_str());
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return 1;
  }
  TESTHOOK_TOKEN = token;
  if (TESTHOOK_TOKEN_FD >= 0) close(TESTHOOK_TOKEN_FD);
  TESTHOOK_TOKEN_FILE = path;
  TESTHOOK_TOKEN_FD = fd;
  TESTHOOK_TOKEN_OWNER = getpid();
  static int registered = 0;
  if (!registered++) atexit(testhook_remove_token);
  return 0;
}

int testhook_start(const char *logdir, wxWindow **root) {
  int port = 0;
  const char *env = getenv(TESTHOOK_PORT_ENV);
  if (testhook_port(env, &port)) {
    LOG("test hook: %s is no port number; the hook stays off", TESTHOOK_PORT_ENV);
    return 1;
  }
  TESTHOOK_ROOT = root;
  TESTHOOK_QUESTION = std::string(logdir ? logdir : ".") + "/" TESTHOOK_QUESTION_NAME;
  TESTHOOK_ANSWER = std::string(logdir ? logdir : ".") + "/" TESTHOOK_ANSWER_NAME;
  // Both live as long as the program. The token is written only once the
  // port is ours: it would replace the token of the program that has it.
  testhook_sweep_tokens(logdir ? logdir : ".");
  if ((new TestingServer)->Start(port) == 0) {
    testhook_write_token(testhook_token_path(logdir ? logdir : ".", port));
  }
  TESTHOOK_FILES_ON = 1;
  TESTHOOK_ANSWERER = testhook_file_answer;
  TESTHOOK_ANSWERER_DATA = nullptr;
  testhook_modal_register();
  unlink(TESTHOOK_QUESTION.c_str());
  unlink(TESTHOOK_ANSWER.c_str());
  return 0;
}
