// A scripted modal hook for GoogleTest programs on the test desktop: the
// test hook's message-box hook stays in place (so every question is built
// exactly as the file hook writes it), but the answers come from a table of
// expected questions, in order, instead of from files. Each question's JSON
// is kept. A question the table does not expect fails the test and is
// answered "cancel", so the code under test ends instead of waiting.
//
// A directory chooser asks through the same hook (class "dirdialog", its
// prompt as title); answer it with "cancel" or "ok:" and an absolute path.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/testhook.h"

// One expected question: its title and the answer word; cls the question's
// class ("modal" for a message box, "dirdialog" for the chooser).
struct modal_expect_t {
  std::string title;
  std::string answer;
  std::string cls = "modal";
};

class ModalScript {
 public:
  ModalScript() : ModalScript(std::vector<modal_expect_t>()) {}
  ModalScript(std::initializer_list<modal_expect_t> expected)
      : ModalScript(std::vector<modal_expect_t>(expected)) {}
  explicit ModalScript(const std::vector<modal_expect_t> &expected) : expected_(expected) {
    testhook_modal_script(&ModalScript::Answer, this);
  }
  ~ModalScript() { testhook_modal_script(nullptr, nullptr); }
  ModalScript(const ModalScript &) = delete;
  ModalScript &operator=(const ModalScript &) = delete;

  // The questions asked so far, as the hook wrote them.
  const std::vector<std::string> &Questions() const { return asked_; }

  // A text member of the i-th question ("title", "msg", "extmsg", "class",
  // "styledesc" as its JSON text); empty when missing.
  std::string Field(size_t i, const char *key) const {
    std::string out;
    if (i >= asked_.size()) return out;
    cJSON *root = cJSON_Parse(asked_[i].c_str());
    cJSON *modal = cJSON_GetObjectItemCaseSensitive(root, "modal");
    cJSON *v = cJSON_GetObjectItemCaseSensitive(modal, key);
    if (cJSON_IsString(v)) {
      out = v->valuestring;
    } else if (v) {
      char *text = cJSON_PrintUnformatted(v);
      out = text;
      cJSON_free(text);
    }
    cJSON_Delete(root);
    return out;
  }

  // Fails the test for every expected question that was not asked.
  void ExpectAllAsked() const {
    for (size_t i = asked_.size(); i < expected_.size(); i++) {
      ADD_FAILURE() << "question " << i << " \"" << expected_[i].title << "\" was never asked";
    }
  }

 private:
  static std::string Answer(const std::string &question, void *data) {
    ModalScript *s = static_cast<ModalScript *>(data);
    size_t i = s->asked_.size();
    s->asked_.push_back(question);
    cJSON *root = cJSON_Parse(question.c_str());
    if (!root) {
      ADD_FAILURE() << "question " << i << " is no JSON: " << question;
      return "cancel";
    }
    cJSON_Delete(root);
    if (i >= s->expected_.size()) {
      ADD_FAILURE() << "unexpected question " << i << ": " << question;
      return "cancel";
    }
    const modal_expect_t &e = s->expected_[i];
    if (s->Field(i, "title") != e.title || s->Field(i, "class") != e.cls) {
      ADD_FAILURE() << "question " << i << ": expected \"" << e.title << "\" (" << e.cls << "), got " << question;
      return "cancel";
    }
    return e.answer;
  }

  std::vector<modal_expect_t> expected_;
  std::vector<std::string> asked_;
};
