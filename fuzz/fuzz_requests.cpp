// The request files of the tray program and the file manager as the request
// threads take them: whatever bytes a request holds, the request file is
// gone afterwards, and an answer is one line of exactly the fields it names.
// The link, its address and the vault copy are stand-ins that always work.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/path.h"
#include "base/util_file.h"
#include "fuzz.h"
#include "put/vault.h"
#include "tasks/tasks.h"

// Puts the same input on disk twice, first as a public-link request and then as a vault-copy
// request, runs the matching tasks_process function on it, and traps if the request file survives
// or an answer is malformed. The first functions below replace outside calls through
// TASKS_REQUEST_CALLS, which is filled on the first input and kept for the process. Both rounds
// share one message file, so it is removed before each; otherwise an old answer could pass for a
// new one.
static int fuzz_fetch(state_t *, int64_t id, state_info_t *info, apr_pool_t *) {
  *info = state_info_t{};
  // The id asked for is echoed back and the other fields keep their initial values.
  SI_SET(info, id, id);
  return 0;
}
static int fuzz_link(put_t *, const state_info_t *, int, net_progress_fn_t, void *, apr_pool_t *) { return 0; }
// The address holds no comma or line end, since either would upset the count and the one-line rule
// in fuzz_check_line.
static int fuzz_url(const char *, char *buf, int len) {
  snprintf(buf, len, "https://web.example/dl/0123abcd#aaaaaaaa-bbbbbbbb-cccccccc-dddddddd");
  return 0;
}
static int fuzz_copy(vault_t *, const char *todofile, const char **, apr_pool_t *) {
  unlink(todofile);
  return VAULT_TODO_OK;
}

// The exists flag tells an empty file from a missing one, as both give an empty string.
static std::string fuzz_read(const std::string &path, bool *exists) {
  std::string out;
  FILE *f = fopen(path.c_str(), "rb");
  *exists = f != nullptr;
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

// The commas argument is one less than the number of fields, so 4 stands for a five-field answer.
// A trailing newline traps as well.
static void fuzz_check_line(const std::string &msg, const char *prefix, int commas) {
  if (msg.compare(0, strlen(prefix), prefix) != 0) __builtin_trap();
  if (msg.find_first_of("\r\n") != std::string::npos) __builtin_trap();
  int n = 0;
  for (char c : msg) n += c == ',';
  if (n != commas) __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static global_options_t opts;
  static tasks_t *t = nullptr;
  if (!t) {
    t = static_cast<tasks_t *>(calloc(1, sizeof(tasks_t)));
    if (!t) return 0;
    snprintf(opts.publinktodofile, sizeof opts.publinktodofile, "publinktodo.txt");
    snprintf(opts.messagefile, sizeof opts.messagefile, "message.txt");
    snprintf(opts.copytovaultdir, sizeof opts.copytovaultdir, "copytovault");
    t->defaults = &opts;
    TASKS_REQUEST_CALLS.fetch_remote = fuzz_fetch;
    TASKS_REQUEST_CALLS.put_send_publink_full = fuzz_link;
    TASKS_REQUEST_CALLS.publink_url = fuzz_url;
    TASKS_REQUEST_CALLS.vault_process_todo = fuzz_copy;
    TASKS_MSG_WAIT_USEC = 0;
  }
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  const char *logdir = nullptr;
  if (path_logdir(&logdir, mp) == 0) {
    // These paths must match the names stored in opts above.
    std::string message = std::string(logdir) + "/message.txt";
    std::string link = std::string(logdir) + "/publinktodo.txt";
    std::string dir = std::string(logdir) + "/copytovault";
    std::string todo = dir + "/todo";
    mkdir(dir.c_str(), 0700);
    bool exists = false;

    unlink(message.c_str());
    if (util_write_file(link.c_str(), data, static_cast<apr_ssize_t>(size), mp) == 0) {
      tasks_process_publink_request(t, mp);
      fuzz_read(link, &exists);
      if (exists) __builtin_trap();
      std::string msg = fuzz_read(message, &exists);
      // Action, status, id, kind and address.
      if (exists) fuzz_check_line(msg, "showpublinkstatus,", 4);
    }

    unlink(message.c_str());
    if (util_write_file(todo.c_str(), data, static_cast<apr_ssize_t>(size), mp) == 0) {
      tasks_process_copytovault_request(t, nullptr, mp);
      fuzz_read(todo, &exists);
      if (exists) __builtin_trap();
      std::string msg = fuzz_read(message, &exists);
      if (exists) {
        fuzz_check_line(msg, "copytovaultsuccess,", 1);
        std::string path = msg.substr(strlen("copytovaultsuccess,"));
        // The path must be absolute and equal to the start of the input: "/home/me/Pictures" plus
        // a newline may be answered with /home/me/Pictures, but an altered or longer path traps.
        if (path.empty() || path[0] != '/' || std::string(reinterpret_cast<const char *>(data), size).compare(0, path.size(), path) != 0)
          __builtin_trap();
      }
    }
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  // Each seed goes through both rounds, so "12,Compat" also serves as a vault request without an
  // absolute path, and the paths as link requests without an id.
  for (const char *s : {"12,Compat", "12,Secure\r\n", "0,Secure", "281474976710656,Secure", "5,Compat\nstopworker",
                        "/home/me/Pictures", "/home/me/a,b", "relative/path", ""})
    seeds->push_back(s);
}
