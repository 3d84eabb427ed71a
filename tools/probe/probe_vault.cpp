// Sub-commands over the copy to vault: vault paths, the folder chain, the
// mirror of a folder with its queue, and the queue itself. Each starts the
// engine as a program does and decrypts the account's keys first; it prints
// name=value fields, the result first.
#include <apr_strings.h>
#include <curl/curl.h>

#include <apr_thread_proc.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/util_file.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "put/vault.h"
#include "transfer/upload.h"

extern char **environ;

static init_t PROBE_VAULT_IV;

// The engine, the account's keys and a vault context whose uploads go to
// the vault's upload command.
static int probe_vault_start(vault_t **v, apr_pool_t *mp) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  apr_pool_t *root = nullptr;
  upload_t *u = nullptr;
  CURL *curl = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &PROBE_VAULT_IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  if (opt_decrypt_global_options(nullptr, nullptr, mp) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  if (!(curl = curl_easy_init()) || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0 ||
      upload_set_tovault(u, 1) != 0)
    return 1;
  return vault_create(v, OPT, STATE, PROBE_VAULT_IV.taskstatus, PROBE_VAULT_IV.put, u, mp);
}

static int probe_vault_path(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("vault-path");
  vault_t *v = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  int excluded = 0;
  const char *vpath = vault_normalize_path(v, argv[0], &excluded, mp);
  if (!vpath) {
    printf("result=1\n");
    return 1;
  }
  printf("result=0 vaultpath=%s excluded=%d\n", vpath, excluded);
  return 0;
}
PROBE_COMMAND("vault-path", "PATH", probe_vault_path);

static int probe_vault_mkdir(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("vault-mkdir");
  vault_t *v = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  int64_t pid = 0;
  int rc = vault_mkdir(v, argv[0], &pid, mp);
  printf("result=%d pid=%lld\n", rc, static_cast<long long>(pid));
  return rc;
}
PROBE_COMMAND("vault-mkdir", "DIR", probe_vault_mkdir);

// Sends batches until no item is queued; 1 when a send fails.
static int probe_vault_drain(vault_t *v, int *queued, apr_pool_t *mp) {
  for (;;) {
    int32_t count = 0;
    if (vault_count_queued(v, "*.put", &count, mp) != 0) return 1;
    if (count == 0) return 0;
    *queued += count;
    int sent = 0;
    if (vault_send_queued_batch(v, &sent, mp) != 0) return 1;
  }
}

// The mirror of a folder as the request thread makes it (with the estimate
// setting the counters), then the queue thread's part until the queue is
// empty.
static int probe_vault_mirror(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("vault-mirror");
  vault_t *v = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  int64_t totb = 0, totf = 0, doneb = 0, donef = 0;
  int queued = 0, rc = vault_estimate_work(v, &totb, &totf, &doneb, &donef, argv[0], mp);
  if (rc == 0) {
    vault_counters_set(v, totf, totb, totf - donef, totb - doneb);
    rc = vault_mirror_dirs(v, argv[0], mp);
  }
  if (rc == 0) {
    vault_set_rate(v, 0.0);
    rc = vault_mirror_files(v, argv[0], mp);
  }
  if (probe_vault_drain(v, &queued, mp) != 0 && rc == 0) rc = 1;
  printf("result=%d queued=%d\n", rc, queued);
  return rc;
}
PROBE_COMMAND("vault-mirror", "DIR", probe_vault_mirror);

static int probe_vault_queue(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("vault-queue");
  const std::string what = argv[0];
  if (what != "send" && what != "purge" && what != "list") return probe_usage("vault-queue");
  vault_t *v = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  if (what == "send") {
    int sent = 0, rc = vault_send_queued_batch(v, &sent, mp);
    printf("result=%d sent=%d\n", rc, sent);
    return rc;
  }
  if (what == "purge") {
    int rc = vault_purge_queued_puts(v, mp);
    printf("result=%d\n", rc);
    return rc;
  }
  const char *dir = nullptr;
  apr_array_header_t *names = nullptr;
  int rc = vault_queue_dir(&dir, v, mp) != 0 || util_glob_dir(&names, nullptr, dir, "*", mp) != 0 ? 1 : 0;
  printf("result=%d\n", rc);
  for (int i = 0; rc == 0 && i < names->nelts; i++) printf("%s\n", APR_ARRAY_IDX(names, i, const char *));
  return rc;
}
PROBE_COMMAND("vault-queue", "send|purge|list", probe_vault_queue);

// The queue thread of the task engine, beside the request in the probe:
// one batch every 100 ms until told to end.
struct probe_vault_queue_thread_t {
  vault_t *v;
  std::atomic<int> end{0};
};

static void *APR_THREAD_FUNC probe_vault_queue_main(apr_thread_t *t, void *data) {
  auto *q = static_cast<probe_vault_queue_thread_t *>(data);
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  while (!q->end.load()) {
    vault_process_queued_puts(q->v, mp);
    apr_pool_clear(mp);
    apr_sleep(100000);
  }
  apr_pool_destroy(mp);
  apr_thread_exit(t, APR_SUCCESS);
  return nullptr;
}

// Serves the request file once, as the request thread would.
static int probe_vault_todo(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("vault-todo");
  vault_t *v = nullptr, *qv = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  // The queue thread has a context of its own, as in the task engine.
  if (vault_create(&qv, OPT, STATE, PROBE_VAULT_IV.taskstatus, PROBE_VAULT_IV.put, nullptr, mp) != 0) return 1;
  const char *todofile = nullptr, *report = "";
  if (vault_todo_file(&todofile, v, mp) != 0) return 1;
  probe_vault_queue_thread_t q;
  q.v = qv;
  apr_thread_t *t = nullptr;
  if (apr_thread_create(&t, nullptr, probe_vault_queue_main, &q, mp) != APR_SUCCESS) return 1;
  int code = vault_process_todo(v, todofile, &report, mp);
  q.end.store(1);
  apr_status_t st;
  apr_thread_join(&st, t);
  const char *answer = vault_todo_answer(code);
  printf("code=%d answer=%s\n", code, answer ? answer : "-");
  if (report && report[0]) printf("report=%s\n", report);
  return code;
}
PROBE_COMMAND("vault-todo", "", probe_vault_todo);

static int probe_vault_report(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("vault-report");
  vault_t *v = nullptr;
  if (probe_vault_start(&v, mp) != 0) return 1;
  int haserr = 0;
  const char *report = nullptr;
  int rc = vault_generate_report(v, argv[0], &haserr, &report, mp);
  printf("result=%d haserr=%d report=%s\n", rc, haserr, rc == 0 && report ? report : "");
  return rc;
}
PROBE_COMMAND("vault-report", "PATH", probe_vault_report);
