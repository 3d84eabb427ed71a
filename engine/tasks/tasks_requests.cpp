// The request threads of the task engine: work that reaches the sync worker
// from outside the sync loop, and one background chore.
// - The message thread takes the tray program's public-link request once a
//   second, makes the link and answers with its address.
// - The copy-to-vault request thread takes the request file of the
//   Finder-side component once a second, copies the named path into the
//   vault and answers; the copy-to-vault put thread sends the change items
//   that copy queued, every 5 s.
// - The backfill thread, every one to three minutes while nothing syncs,
//   uploads the thumbnails the service lacks and sends their items.
//
// What holds:
// - Request files and their texts come from other processes (one of them not
//   ours): nothing of them reaches the tray program's one-line message
//   unchecked. A link answer is rebuilt from the parsed id and kind; a vault
//   path with a comma, CR or LF, or a relative one, is refused before any
//   copy.
// - A request file that was found is removed exactly once, and a request
//   gets at most one answer.
// - An answer does not replace a message the tray program has not taken yet
//   unless it stayed untaken for TASKS_MSG_WAIT_USEC.
#include <apr_strings.h>
#include <cjson/cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "crypto/encrypt.h"
#include "put/put.h"
#include "put/put_backfill.h"
#include "put/put_publink.h"
#include "put/vault.h"
#include "state/state_remote.h"
#include "tasks/tasks.h"
#include "transfer/upload.h"
#include "transfer/upload_batch.h"
#include "transfer/upload_record.h"

#define TASKS_PUBLINK_TEXT_MAX 128
#define TASKS_VAULT_PATH_MAX 1024
#define TASKS_URL_MAX 1024
// Ids at or above 2^48 are not ids the service hands out.
#define TASKS_SYNCID_LIMIT (int64_t{1} << 48)

int64_t TASKS_BACKFILL_WAIT_MIN = 60;
int64_t TASKS_BACKFILL_WAIT_SPAN = 120;
int64_t TASKS_MSG_WAIT_USEC = apr_time_from_sec(5);

tasks_request_calls_t TASKS_REQUEST_CALLS = {
    state_fetch_remote_info_by_id,
    put_send_publink_full,
    put_publink_url,
    upload_set_tovault,
    vault_process_todo,
    vault_process_queued_puts,
    upload_send_missing_thumbs,
    put_push_file_json,
    put_send_backfill,
    status_activity,
};

// One answer at a time for the whole process, so that two threads waiting
// for the tray program to take a message do not both write into the gap.
static std::mutex TASKS_ANSWER_MTX;

const char *tasks_escape_text(const char *text, size_t len, apr_pool_t *mp) {
  char *out = static_cast<char *>(apr_palloc(mp, len * 4 + 1));
  if (!out) return "";
  size_t o = 0;
  for (size_t i = 0; i < len; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {
      snprintf(out + o, 5, "\\x%02x", c);
      o += 4;
    } else {
      out[o++] = static_cast<char>(c);
    }
  }
  out[o] = '\0';
  return out;
}

int tasks_send_answer(tasks_t *tasks, const char *line, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *logdir = nullptr, *msgfile = nullptr;
  std::lock_guard<std::mutex> hold(TASKS_ANSWER_MTX);
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_RC(util_concat_path(&msgfile, logdir, tasks->defaults->messagefile, mp));
  // The tray program takes the message file once a second; a message it has
  // not taken yet is not replaced unless it stays there too long.
  for (int64_t waited = 0;; waited += TASKS_MSG_POLL_USEC) {
    CHECK_RC(util_path_exists(&exists, msgfile, nullptr, mp));
    if (!exists || waited >= TASKS_MSG_WAIT_USEC || tasks_stopping(tasks)) break;
    apr_sleep(TASKS_MSG_POLL_USEC);
  }
  if (exists)
    LOG("message file `%s` was not taken within %lld ms; overwriting the message it holds", msgfile,
        static_cast<long long>(TASKS_MSG_WAIT_USEC / 1000));
  CHECK_RC(_guiutil_sendmsg_taskbar(tasks->defaults, line, mp));
  rv = 0;
exit:
  return rv;
}

// ---- public links ----

int tasks_publink_text_ok(const char *text, size_t len) {
  // A trailing line end (LF or CRLF) is tolerated.
  if (len > 0 && text[len - 1] == '\n') len--;
  if (len > 0 && text[len - 1] == '\r') len--;
  size_t digits = 0;
  while (digits < len && text[digits] >= '0' && text[digits] <= '9') digits++;
  if (digits == 0) return 0;
  const char *rest = text + digits;
  size_t restlen = len - digits;
  return (restlen == 7 && memcmp(rest, ",Compat", 7) == 0) || (restlen == 7 && memcmp(rest, ",Secure", 7) == 0);
}

// "showpublinkstatus,<status>,<id>,<Compat|Secure>,<url>".
static int tasks_publink_answer(tasks_t *tasks, const char *status, const char *request, const char *url,
                                apr_pool_t *mp) {
  const char *line = apr_pstrcat(mp, "showpublinkstatus,", status, ",", request, ",", url, nullptr);
  if (!line) return 1;
  return tasks_send_answer(tasks, line, mp);
}

// An address goes into a comma-separated line: it must be one field.
static int tasks_url_is_one_field(const char *url) {
  if (!url[0]) return 0;
  for (const char *p = url; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == ',' || c < 0x20 || c == 0x7f) return 0;
  }
  return 1;
}

int tasks_process_publink_request(tasks_t *tasks, apr_pool_t *mp) {
  const tasks_request_calls_t &calls = TASKS_REQUEST_CALLS;
  int exists = 0, compat = 0, answered = 0;
  const char *logdir = nullptr, *path = nullptr, *request = nullptr, *shown = nullptr;
  char text[TASKS_PUBLINK_TEXT_MAX] = {0};
  char url[TASKS_URL_MAX] = {0};
  apr_size_t len = 0;
  int64_t syncid = 0;
  apr_finfo_t finfo;
  state_info_t row;

  // Without a name there is no request file to look for.
  if (!tasks->defaults->publinktodofile[0]) return 0;
  if (path_logdir(&logdir, mp) != 0 || util_concat_path(&path, logdir, tasks->defaults->publinktodofile, mp) != 0) {
    LOG("%s failed", "util_concat_path(&path, logdir, publinktodofile, mp)");
    path = nullptr;
    goto failed;
  }
  if (util_path_exists(&exists, path, &finfo, mp) != 0) goto failed;
  if (!exists) return 0;
  if (finfo.filetype != APR_REG) {
    LOG_IF(VERBOSE_STATE, "public link request `%s` is not a file", path);
    return 1;
  }
  if (util_read_file(path, text, sizeof text, &len, 1, mp) != 0) {
    LOG("%s failed", "util_read_file(path, text, sizeof text, &len, 1, mp)");
    goto failed;
  }
  // The id as the request reads, and the kind; the answer is rebuilt from
  // these two, never copied from the file.
  syncid = strtoll(text, nullptr, 10);
  compat = strstr(text, ",Compat") != nullptr;
  CHECK_PTR(request = apr_psprintf(mp, "%" APR_INT64_T_FMT ",%s", syncid, compat ? "Compat" : "Secure"));
  shown = tasks_escape_text(text, len, mp);
  LOG("\n\n creating publink for %s compat = %d", shown, compat);
  if (!tasks_publink_text_ok(text, len) || syncid <= 0 || syncid >= TASKS_SYNCID_LIMIT) {
    LOG("absurd syncid '%s' in file '%s'", shown, path);
    goto failed;
  }
  if (calls.fetch_remote(tasks->state, syncid, &row, mp) != 0) {
    LOG("%s failed", "state_fetch_remote_info_by_id(tasks->state, syncid, &row, mp)");
    goto failed;
  }
  if (calls.put_send_publink_full(tasks->put, &row, compat, nullptr, nullptr, mp) != 0) {
    // The service's refusal with status 403 has an answer of its own.
    uint32_t word = log_get_errcode();
    int refused = word == log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_HTTP, 403) ||
                  word == log_errword(LOG_ERRCLASS_NET, LOG_ERRSUB_API, 403);
    LOG("put_send_publink_full failed (0x%x)", word);
    util_file_remove(path, mp);
    path = nullptr;
    answered = 1;
    tasks_publink_answer(tasks, refused ? "403" : "publinkerror", request, "", mp);
    goto failed;
  }
  if (calls.publink_url(request, url, sizeof url) != 0 || !tasks_url_is_one_field(url)) {
    LOG("no usable address for the public link of %s", request);
    goto failed;
  }
  // The request goes before the answer: a new request that the tray program
  // writes while the answer waits for its turn is kept.
  if (util_file_remove(path, mp) != 0) LOG("public link request `%s` could not be removed", path);
  path = nullptr;
  answered = 1;
  if (tasks_publink_answer(tasks, "publinksuccess", request, url, mp) != 0) {
    LOG("answer for the public link of %s not sent", request);
    return 1;
  }
  return 0;
exit:
failed:
  if (path) util_file_remove(path, mp);
  if (!answered && text[0] && request) tasks_publink_answer(tasks, "publinkerror", request, "", mp);
  return 1;
}

void *APR_THREAD_FUNC tasks_message_loop(apr_thread_t *thread, void *arg) {
  tasks_t *t = static_cast<tasks_t *>(arg);
  apr_pool_t *mp = nullptr, *sub = nullptr;
  apr_status_t s = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (s == APR_SUCCESS) s = apr_pool_create(&sub, mp);
  if (s != APR_SUCCESS) {
    LOG_APR(s, "(%s) failed", "apr_pool_create");
  } else {
    while (!tasks_stopping(t)) {
      tasks_nap(t, apr_time_from_sec(1));
      if (tasks_stopping(t)) break;
      tasks_process_publink_request(t, sub);
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}

int tasks_spawn_message_thread(tasks_t *tasks, apr_pool_t *mp) {
  return tasks_start_thread(tasks, tasks_message_loop, tasks, mp);
}

// ---- copy to vault ----

// An absolute path without a comma, CR or LF: one field of the answer line.
static int tasks_vault_path_ok(const char *path, size_t len) {
  if (len == 0 || path[0] != '/' || strlen(path) != len) return 0;
  return strpbrk(path, ",\r\n") == nullptr;
}

int tasks_process_copytovault_request(tasks_t *tasks, vault_t *vault, apr_pool_t *mp) {
  int rv = 1, exists = 0, code = 0;
  const char *logdir = nullptr, *todofile = nullptr, *report = "", *answer = nullptr, *line = nullptr;
  char path[TASKS_VAULT_PATH_MAX] = {0};
  apr_size_t len = 0;
  CHECK_RC(path_logdir(&logdir, mp));
  CHECK_PTR(todofile = apr_psprintf(mp, "%s/%s/%s", logdir, tasks->defaults->copytovaultdir, RCLICK_STATUS_FILENAME));
  if (strlen(todofile) >= TASKS_VAULT_PATH_MAX) {
    LOG("copy-to-vault request path `%s` is too long", todofile);
    goto exit;
  }
  CHECK_RC(util_path_exists(&exists, todofile, nullptr, mp));
  if (!exists) return 0;
  CHECK_RC(util_read_file(todofile, path, sizeof path, &len, 1, mp));
  if (!tasks_vault_path_ok(path, len)) {
    // None of the answers means "refused", and such a path cannot be one
    // field of the answer line: the request ends here, unanswered.
    LOG("refusing copy-to-vault request `%s`", tasks_escape_text(path, len, mp));
    if (util_file_remove(todofile, mp) != 0) goto exit;
    return 0;
  }
  code = TASKS_REQUEST_CALLS.vault_process_todo(vault, todofile, &report, mp);
  if (code == VAULT_TODO_GONE) {
    // Never serviceable (the path is gone or too long); the copy removed the
    // request and there is nothing to tell.
    LOG_IF(VERBOSE_THUMB, "copy-to-vault request `%s` dropped", path);
    return 0;
  }
  answer = vault_todo_answer(code);
  if (!answer) {
    LOG("vault_process_todo failed");
    goto exit;
  }
  CHECK_PTR(line = apr_pstrcat(mp, answer, ",", path, nullptr));
  if (tasks_send_answer(tasks, line, mp) != 0) {
    LOG("answer `%s` not sent", line);
    goto exit;
  }
  rv = 0;
exit:
  return rv;
}

// The pools of a request thread's rounds; null when they cannot be made
// (logged): the thread then ends.
static apr_pool_t *tasks_round_pool(apr_thread_t *thread) {
  apr_pool_t *mp = nullptr, *sub = nullptr;
  apr_status_t s = apr_pool_create(&mp, apr_thread_pool_get(thread));
  if (s == APR_SUCCESS) s = apr_pool_create(&sub, mp);
  if (s != APR_SUCCESS) {
    LOG_APR(s, "(%s) failed", "apr_pool_create");
    return nullptr;
  }
  return sub;
}

void *APR_THREAD_FUNC tasks_copytovault_upload_loop(apr_thread_t *thread, void *arg) {
  auto *p = static_cast<tasks_copytovault_param_t *>(arg);
  tasks_t *t = p->tasks;
  if (apr_pool_t *sub = tasks_round_pool(thread)) {
    while (!tasks_stopping(t)) {
      tasks_nap(t, apr_time_from_sec(1));
      if (tasks_stopping(t)) break;
      // (An engine over test doubles has no upload context to copy with.)
      if (p->vault->upload) tasks_process_copytovault_request(t, p->vault, sub);
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}

void *APR_THREAD_FUNC tasks_copytovault_put_loop(apr_thread_t *thread, void *arg) {
  auto *p = static_cast<tasks_copytovault_param_t *>(arg);
  tasks_t *t = p->tasks;
  if (apr_pool_t *sub = tasks_round_pool(thread)) {
    while (!tasks_stopping(t)) {
      tasks_nap(t, apr_time_from_sec(5));
      if (tasks_stopping(t)) break;
      if (p->vault->put) TASKS_REQUEST_CALLS.vault_process_queued_puts(p->vault, sub);
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}

// A new HTTP handle, closed with the pool, and a mutex for it.
static int tasks_make_handle(CURL **curl, apr_thread_mutex_t **mtx, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*curl = curl_easy_init());
  apr_pool_cleanup_register(
      mp, *curl,
      [](void *c) -> apr_status_t {
        curl_easy_cleanup(static_cast<CURL *>(c));
        return APR_SUCCESS;
      },
      apr_pool_cleanup_null);
  CHECK_APR(apr_thread_mutex_create(mtx, APR_THREAD_MUTEX_DEFAULT, mp));
  rv = 0;
exit:
  return rv;
}

int tasks_spawn_copytovault_thread(tasks_t *tasks, apr_thread_start_t loopfunc, apr_pool_t *mp) {
  int rv = 1;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  upload_t *upload = nullptr;
  vault_t *vault = nullptr;
  tasks_copytovault_param_t *p = nullptr;
  CHECK_RC(tasks_make_handle(&curl, &mtx, mp));
  CHECK_RC(tasks->calls.upload_create(&upload, tasks->defaults, tasks->state, curl, mtx, mp));
  // (An engine over test doubles has no upload context to mark.)
  if (upload) CHECK_RC(TASKS_REQUEST_CALLS.upload_set_tovault(upload, 1));
  CHECK_RC(vault_create(&vault, tasks->defaults, tasks->state, tasks->status, tasks->put, upload, mp));
  CHECK_PTR(p = static_cast<tasks_copytovault_param_t *>(apr_pcalloc(mp, sizeof *p)));
  p->tasks = tasks;
  p->vault = vault;
  CHECK_RC(tasks_start_thread(tasks, loopfunc, p, mp));
  rv = 0;
exit:
  return rv;
}

// ---- thumbnail backfill ----

int tasks_backfill_thumbs(tasks_t *tasks, upload_t *upload, apr_pool_t *mp) {
  const tasks_request_calls_t &calls = TASKS_REQUEST_CALLS;
  int rv = 1, num = 0, sent = 0;
  put_file_t *putctx = nullptr;
  state_info_t *linfos = nullptr, *rpinfos = nullptr;
  cJSON *js = nullptr;
  apr_pool_t *sub = nullptr;
  CHECK_RC(calls.upload_send_missing_thumbs(upload, &putctx, &linfos, &rpinfos, &num, nullptr, nullptr, mp));
  CHECK_PTR(js = cJSON_CreateArray());
  for (int i = 0; i < num; i++) CHECK_RC(calls.push_backfill_item(tasks->put, js, putctx + i, rpinfos + i, linfos + i, mp));
  if (cJSON_GetArraySize(js) > 0) {
    CHECK_APR(apr_pool_create(&sub, mp));
    // A bounded number of tries: a service that keeps refusing does not hold
    // the thread; the next pass makes the items again.
    for (int tries = 1; !sent && !tasks_stopping(tasks); tries++) {
      if (calls.put_send_backfill(tasks->put, js, sub) == 0) {
        sent = 1;
        break;
      }
      apr_pool_clear(sub);
      if (tries >= TASKS_BACKFILL_TRIES) {
        LOG("backfill of %d items not accepted after %d tries", cJSON_GetArraySize(js), tries);
        break;
      }
      LOG("put_send_backfill failed (try %d of %d)", tries, TASKS_BACKFILL_TRIES);
      tasks_nap(tasks, TASKS_BACKFILL_RETRY_USEC);
    }
    if (!sent) goto exit;
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  if (js) cJSON_Delete(js);
  return rv;
}

void *APR_THREAD_FUNC tasks_backfill_thumbs_loop(apr_thread_t *thread, void *arg) {
  auto *p = static_cast<tasks_backfill_thumbs_param_t *>(arg);
  tasks_t *t = p->tasks;
  if (apr_pool_t *sub = tasks_round_pool(thread)) {
    while (!tasks_stopping(t)) {
      uint32_t r = 0;
      util_rand_bytes(reinterpret_cast<unsigned char *>(&r), sizeof r);
      int64_t span = TASKS_BACKFILL_WAIT_SPAN > 0 ? TASKS_BACKFILL_WAIT_SPAN : 1;
      tasks_nap(t, apr_time_from_sec(TASKS_BACKFILL_WAIT_MIN + static_cast<int64_t>(r % span)));
      if (tasks_stopping(t)) break;
      // Only on an idle client: the pass competes with nothing the user waits for.
      if (p->upload && t->defaults->skipbackfillthumbs == 0 && TASKS_REQUEST_CALLS.is_syncing() == 0)
        tasks_backfill_thumbs(t, p->upload, sub);
      apr_pool_clear(sub);
    }
  }
  tasks_thread_started(t, -1);
  return nullptr;
}

int tasks_spawn_backfill_thumbs_thread(tasks_t *tasks, apr_thread_start_t loopfunc, apr_pool_t *mp) {
  int rv = 1;
  CURL *curl = nullptr;
  apr_thread_mutex_t *mtx = nullptr;
  upload_t *upload = nullptr;
  tasks_backfill_thumbs_param_t *p = nullptr;
  CHECK_RC(tasks_make_handle(&curl, &mtx, mp));
  CHECK_RC(tasks->calls.upload_create(&upload, tasks->defaults, tasks->state, curl, mtx, mp));
  CHECK_PTR(p = static_cast<tasks_backfill_thumbs_param_t *>(apr_pcalloc(mp, sizeof *p)));
  p->tasks = tasks;
  p->upload = upload;
  CHECK_RC(tasks_start_thread(tasks, loopfunc, p, mp));
  rv = 0;
exit:
  return rv;
}
