// The status monitor over a progress block of any content: the block is a
// file every process of the user can write. The screen, the JSON object and
// the title line must stay inside every field, and no byte of the screen or
// of the title's user name may steer a terminal.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz.h"
#include "readshm.h"

namespace {

// Bytes below 0x20 or 0x7f other than the line ends, or a C1 control.
bool fuzz_steers(const std::string &text, size_t from, size_t to) {
  for (size_t i = from; i < to && i < text.size(); i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < to && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

}  // namespace

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  std::unique_ptr<tasks_status_t> st(new tasks_status_t());
  const int64_t now = 1765700000000000LL;
  strcpy(st->uploads[2].name, "d/big.bin");
  st->uploads[2].stamp = now;
  st->uploads[2].rate = 2000;
  st->uploads[2].fraction = 0.5;
  strcpy(st->downloads[0].name, "evil\x1b]2;pwned\x07.txt");
  st->downloads[0].stamp = now;
  st->indexlocal.stamp = -now;
  strcpy(st->indexlocal.msg1, "scan");
  st->indexdirty.stamp = now;
  strcpy(st->autoproxyurl, "http://proxy:1/");
  seeds->push_back(std::string(reinterpret_cast<const char *>(st.get()), sizeof *st));
  memset(st.get(), 0xff, sizeof *st);
  seeds->push_back(std::string(reinterpret_cast<const char *>(st.get()), sizeof *st));
  seeds->push_back("");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  // The heap block is exactly the record: reading past a field's end is
  // caught by the sanitizers at the record's end at least.
  std::unique_ptr<tasks_status_t> st(new tasks_status_t());
  memcpy(st.get(), data, size < sizeof *st ? size : sizeof *st);
  readshm_round_t r;
  memset(&r, 0, sizeof r);
  r.now = 1765700000000000LL;
  r.username = "ada@example.test";
  r.syncfolder = "/home/ada/Zelvo";
  r.status = st.get();
  r.est.localdirty = st->localdirty;
  r.activity = static_cast<int>(st->quotaflags);
  std::string lists(st->delayed, sizeof st->delayed);
  r.stalled = lists.data();
  r.stalledlen = lists.size();
  std::string screen = readshm_console_text(&r, mp);
  if (fuzz_steers(screen, 0, screen.size())) abort();

  cJSON *o = readshm_json(&r);
  if (!o) abort();
  char *text = cJSON_PrintUnformatted(o);
  if (!text) abort();
  cJSON_free(text);
  cJSON_Delete(o);

  char title[256];
  std::string user(st->lastnotified, strnlen(st->lastnotified, 200));
  readshm_titlebar_text(static_cast<int>(st->recentnext), r.activity, st.get(), user.c_str(), title, sizeof title);
  const std::string line(title);
  // Only the opening ESC and the closing BEL are control bytes.
  if (line.size() < 2 || line[0] != '\x1b' || line.back() != '\x07' || fuzz_steers(line, 1, line.size() - 1))
    abort();
  apr_pool_destroy(mp);
  return 0;
}
