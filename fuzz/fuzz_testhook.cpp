// The GUI test hook's reading of a client's bytes: any local process can
// connect, so every input is taken as a stream of messages, before and after
// the connect, and each message read must lie inside the input; the item's
// tokens and id are then taken apart as a request would be.
#include <cstdlib>
#include <string>

#include "common/testhook_proto.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int connected = 0; connected < 2; connected++) {
    size_t pos = 0;
    int conn = connected;
    while (pos < size) {
      testhook_msg_t msg;
      size_t used = 0;
      if (testhook_frame_parse(data + pos, size - pos, conn, &msg, &used)) break;
      if (!msg.code) break;
      if (used == 0 || used > size - pos) abort();
      pos += used;
      if (msg.code == TESTHOOK_IPC_CONNECT) conn = 1;
      std::string tok[TESTHOOK_TOKENS];
      testhook_tokens(msg.text, tok);
      int id = 0;
      testhook_parse_id(tok[1], &id);
      std::string clean = testhook_clean(tok[2]);
      if (clean.size() != tok[2].size()) abort();
      // The same bytes as a directory chooser's answer: a path only when
      // absolute and free of control characters.
      std::string path;
      if (testhook_dirdialog_answer(msg.text, &path) == 5100) {
        if (path.empty() || path[0] != '/') abort();
        for (char c : path) {
          if (static_cast<unsigned char>(c) < 0x20) abort();
        }
      }
      // As a message box's answer with a check box ending: the word is the
      // answer without its ending, never longer.
      std::string word;
      int checked = testhook_answer_checkbox(msg.text, &word);
      if (checked < -1 || checked > 1 || word.size() > msg.text.size()) abort();
      if (checked >= 0 && (word.empty() || word.size() >= msg.text.size())) abort();
      testhook_answer_id(word);
    }
  }
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back(testhook_frame_connect(TESTHOOK_TOPIC) + testhook_frame_request("dump", 1));
  seeds->push_back(testhook_frame_connect(TESTHOOK_TOPIC) + testhook_frame_request("wxTextCtrl.overwrite\n12\nx", 1) +
                   testhook_frame_code(TESTHOOK_IPC_DISCONNECT));
  seeds->push_back(testhook_frame_request("wxCheckBox.toggle\n-7", 0));
  seeds->push_back(testhook_frame_connect(TESTHOOK_TOPIC) + testhook_frame_request("ok:/home/u/Zelvo", 1));
  seeds->push_back(testhook_frame_connect(TESTHOOK_TOPIC) + testhook_frame_request("no,checked", 1));
}
