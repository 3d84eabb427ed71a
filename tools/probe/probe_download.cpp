// Sub-commands over downloads and the cache folder. Each starts the engine as
// a program does (the configuration directory of ZELVO_CONF_DIR, OVERRIDE_
// variables, ZELVO_CAINFO); "download" and "download-batch" decrypt the
// account's keys first. Rows are JSON objects whose members are state_info_t
// field names, numbers as JSON numbers or decimal strings.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"
#include "transfer/cache.h"
#include "transfer/download.h"

extern char **environ;

namespace {

// Field names handed to probe_read_infos with each file of rows. The null ends the list, so a new
// name has to go before it.
const char *const PROBE_ROW_FIELDS[] = {"id",   "blobid",  "digest",  "label",    "mtime",    "size", "blobsize",
                                        "cachekey", "datakey", "sharekey", "filetype", "pid",  nullptr};

// Has to succeed before OPT or STATE is used. init sees a vector with just the program name, so
// the sub-command's own arguments do not reach it. The cache and offline commands pass false for
// keys and do without the account's decrypted keys.
int probe_download_start(bool keys) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  // Static like ARGV, so both stay valid after this function has returned.
  static init_t IV;
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  if (keys && opt_decrypt_global_options(nullptr, nullptr, root) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  return 0;
}

// The rows of a JSON file: an array of objects, or one object.
int probe_read_rows(apr_array_header_t *rows, const char *path, apr_pool_t *mp) {
  char *text = nullptr;
  apr_size_t n = 0;
  // An array and not a pointer to a literal, because mkdtemp overwrites the X characters in place.
  char dir[] = "/tmp/zelvo-probe-XXXXXX";
  std::string wrapped;
  int rv = 1;
  // 1 << 22 bytes are 4 MiB; the same figure is passed to util_read_file as the limit.
  text = static_cast<char *>(apr_palloc(mp, 1 << 22));
  if (!text || util_read_file(path, text, 1 << 22, &n, 1, mp) != 0) {
    fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  // The first character that is not white space decides between the two forms.
  const char *p = text;
  while (*p == ' ' || *p == '\n' || *p == '\t' || *p == '\r') p++;
  // Whatever does not start with a brace is left to probe_read_infos, which reads the file again
  // from its own path. Its result is reduced to 0 or 1.
  if (*p != '{') return probe_read_infos(rows, path, nullptr, PROBE_ROW_FIELDS, mp) == 0 ? 0 : 1;
  // One object: read as the array of that one row, from a private copy.
  if (!mkdtemp(dir)) return 1;
  // mkdtemp has made a new directory under a unique name, so probes running side by side do not
  // share a row.json.
  wrapped = std::string(dir) + "/row.json";
  FILE *f = fopen(wrapped.c_str(), "w");
  if (f) {
    // The brackets turn {"id":"5"} into [{"id":"5"}], an array of one row.
    fprintf(f, "[%s]", text);
    fclose(f);
    rv = probe_read_infos(rows, wrapped.c_str(), nullptr, PROBE_ROW_FIELDS, mp) == 0 ? 0 : 1;
  }
  // Reached whether or not the row could be read; rv is still 1 if the file could not be opened.
  // The file goes first because rmdir refuses a directory that is not empty.
  unlink(wrapped.c_str());
  rmdir(dir);
  return rv;
}

// Gives curl_easy_cleanup the signature that APR expects of a pool cleanup.
apr_status_t probe_curl_cleanup(void *curl) {
  curl_easy_cleanup(static_cast<CURL *>(curl));
  return APR_SUCCESS;
}

// The context's handle goes with mp, after the context.
int probe_download_context(download_t **d, apr_pool_t *mp) {
  CURL *curl = curl_easy_init();
  // Registered before download_create runs: APR calls cleanups in reverse order of registration,
  // so one that the context adds to mp later still finds a valid handle. The second callback,
  // meant for child processes, does nothing.
  if (curl) apr_pool_cleanup_register(mp, curl, probe_curl_cleanup, apr_pool_cleanup_null);
  if (!curl || download_create(d, OPT, STATE, curl, nullptr, mp) != 0) {
    fprintf(stderr, "no download context\n");
    return 1;
  }
  return 0;
}

int probe_cache(cache_t **c, apr_pool_t *mp) {
  if (probe_download_start(false) != 0) return 1;
  if (cache_create(c, OPT, mp) != 0) {
    fprintf(stderr, "no cache folder\n");
    return 1;
  }
  return 0;
}

}  // namespace

static int probe_download(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  download_t *d = nullptr;
  const char *path = nullptr;
  if (argc != 1) return probe_usage("download");
  // The file is read before the engine starts, so bad input ends with 2 and costs no start-up.
  // Exactly one row is accepted: an empty array or one with two rows is refused.
  if (probe_read_rows(rows, argv[0], mp) != 0 || rows->nelts != 1) return 2;
  if (probe_download_start(true) != 0 || probe_download_context(&d, mp) != 0) return 1;
  int r = download_restore_to_cache(d, &path, APR_ARRAY_IDX(rows, 0, state_info_t *), nullptr, nullptr, mp);
  // path is null if the call set none, and null must not be given to %s, so nothing is printed
  // after "path=" in that case.
  printf("result=%d path=%s\n", r, path ? path : "");
  return r;
}
PROBE_COMMAND("download", "ROW.json", probe_download);

static int probe_download_batch(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 16, sizeof(state_info_t *));
  download_t *d = nullptr;
  if (argc != 1) return probe_usage("download-batch");
  if (probe_read_rows(rows, argv[0], mp) != 0) return 2;
  if (probe_download_start(true) != 0 || probe_download_context(&d, mp) != 0) return 1;
  // One zeroed slot for each row, and one more so that the size is not zero when the file has no
  // rows.
  const char **paths = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * (rows->nelts + 1)));
  // elts is the array's own storage of row pointers, so the cast passes the rows on without
  // copying them.
  int r = download_restore_batch_to_cache(d, paths, reinterpret_cast<const state_info_t *const *>(rows->elts),
                                          rows->nelts, nullptr, nullptr, mp);
  // r speaks for the batch as a whole, a null slot for a single row: of two rows, the second may
  // print "i=1 failed" while the last line is result=0. If r is not 0, only that last line
  // appears.
  for (int i = 0; r == 0 && i < rows->nelts; i++) {
    if (paths[i])
      printf("i=%d path=%s\n", i, paths[i]);
    else
      printf("i=%d failed\n", i);
  }
  printf("result=%d\n", r);
  return r;
}
PROBE_COMMAND("download-batch", "ROWS.json", probe_download_batch);

static int probe_cache_locate(int argc, const char *const *argv, apr_pool_t *mp) {
  cache_t *c = nullptr;
  const char *path = nullptr;
  int32_t candel = 0;
  if (argc != 1) return probe_usage("cache-locate");
  if (probe_cache(&c, mp) != 0) return 1;
  int r = cache_locate(c, &path, &candel, argv[0], mp);
  printf("result=%d path=%s candel=%d\n", r, path ? path : "", candel);
  return r;
}
PROBE_COMMAND("cache-locate", "DIGEST", probe_cache_locate);

static int probe_cache_move(int argc, const char *const *argv, apr_pool_t *mp) {
  cache_t *c = nullptr;
  if (argc != 2) return probe_usage("cache-move");
  if (probe_cache(&c, mp) != 0) return 1;
  int r = cache_move_into(c, argv[0], argv[1], mp);
  printf("result=%d\n", r);
  return r;
}
PROBE_COMMAND("cache-move", "FILE DIGEST", probe_cache_move);

static int probe_cache_restored(int argc, const char *const *, apr_pool_t *mp) {
  cache_t *c = nullptr;
  apr_array_header_t *infos = nullptr;
  if (argc != 0) return probe_usage("cache-restored");
  if (probe_cache(&c, mp) != 0) return 1;
  int r = cache_move_restored_files(c, &infos, mp);
  printf("result=%d\n", r);
  // r is tested first, so infos is not looked at after a failure, when it may still be null.
  for (int i = 0; r == 0 && i < infos->nelts; i++) {
    const state_info_t *si = APR_ARRAY_IDX(infos, i, state_info_t *);
    printf("digest=%s size=%lld mtime=%lld inode=%lld device=%lld\n", si->digest, static_cast<long long>(si->size),
           static_cast<long long>(si->mtime), static_cast<long long>(si->inode), static_cast<long long>(si->device));
  }
  return r;
}
PROBE_COMMAND("cache-restored", "", probe_cache_restored);

static int probe_cache_trim(int argc, const char *const *argv, apr_pool_t *mp) {
  cache_t *c = nullptr;
  // -1 means that the option was not given. The parser below accepts 0 and above, so no value from
  // the command line can be mistaken for it.
  int64_t days = -1;
  for (int i = 0; i < argc; i++) {
    // 12 is the length of "--cachelife=", so "--cachelife=7" leaves "7" to be parsed. If the
    // option is repeated, the last one counts.
    if (!strncmp(argv[i], "--cachelife=", 12) && probe_arg_int64(argv[i] + 12, &days) == 0 && days >= 0) continue;
    return probe_usage("cache-trim");
  }
  if (probe_cache(&c, mp) != 0) return 1;
  // The configured value can be read only here, after probe_cache has started the engine.
  if (days < 0) days = OPT->cachelife;
  // The age is passed in microseconds: 7 days are 7 * 86400 * 1000000 = 604800000000.
  int r = cache_trim(c, days * 86400 * 1000000LL, STATE, mp);
  printf("result=%d\n", r);
  return r;
}
PROBE_COMMAND("cache-trim", "[--cachelife=DAYS]", probe_cache_trim);

static int probe_cache_purge(int argc, const char *const *, apr_pool_t *mp) {
  cache_t *c = nullptr;
  if (argc != 0) return probe_usage("cache-purge");
  if (probe_cache(&c, mp) != 0) return 1;
  std::string counts;
  // The lambda captures nothing, so it converts to a plain function pointer, and counts reaches it
  // through the data argument. Lines are collected and not printed at once, so that result= comes
  // out ahead of them.
  int r = cache_purge(
      c,
      [](void *data, double, double n, double, double) -> int {
        *static_cast<std::string *>(data) += "count=" + std::to_string(static_cast<long long>(n)) + "\n";
        return 0;
      },
      &counts, mp);
  printf("result=%d\n%s", r, counts.c_str());
  return r;
}
PROBE_COMMAND("cache-purge", "", probe_cache_purge);

static int probe_cache_tmpfile(int argc, const char *const *, apr_pool_t *mp) {
  cache_t *c = nullptr;
  const char *path = nullptr;
  if (argc != 0) return probe_usage("cache-tmpfile");
  if (probe_cache(&c, mp) != 0) return 1;
  int r = cache_tmpfile(c, &path, mp);
  printf("result=%d path=%s\n", r, path ? path : "");
  return r;
}
PROBE_COMMAND("cache-tmpfile", "", probe_cache_tmpfile);

// ---- offline copies, streamed downloads, single thumbnails

static int probe_download_stream(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  download_t *d = nullptr;
  if (argc != 2) return probe_usage("download-stream");
  if (probe_read_rows(rows, argv[0], mp) != 0 || rows->nelts != 1) return 2;
  // Opened before the engine starts, so an OUT that cannot be written ends with 2 before any
  // download. An existing file is emptied at this point, even if the download fails later.
  FILE *out = fopen(argv[1], "wb");
  if (!out) {
    fprintf(stderr, "cannot write %s\n", argv[1]);
    return 2;
  }
  // Stands for failure until the download replaces it. If the start-up or the context fails,
  // control still reaches the fclose and the result line below.
  int r = 1;
  if (probe_download_start(true) == 0 && probe_download_context(&d, mp) == 0)
    r = download_zipstream_single_to_stdout(
        d, APR_ARRAY_IDX(rows, 0, state_info_t *), nullptr, nullptr,
        [](void *f, const char *bytes, int32_t len) -> int32_t {
          // Tells the caller how many bytes were taken: len if all were written, -1 after a short
          // write.
          return fwrite(bytes, 1, static_cast<size_t>(len), static_cast<FILE *>(f)) == static_cast<size_t>(len) ? len
                                                                                                                 : -1;
        },
        out, mp);
  // fclose writes out what is still buffered, so a full disk may show up only here. It sets the
  // result to 1 even after a download that returned 0.
  if (fclose(out) != 0) r = 1;
  printf("result=%d\n", r);
  return r;
}
PROBE_COMMAND("download-stream", "ROW.json OUT", probe_download_stream);

static int probe_download_server(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  download_t *d = nullptr;
  const char *path = nullptr;
  if (argc != 1) return probe_usage("download-server");
  if (probe_read_rows(rows, argv[0], mp) != 0 || rows->nelts != 1) return 2;
  if (probe_download_start(true) != 0 || probe_download_context(&d, mp) != 0) return 1;
  int r = download_restore_to_cache_server(d, &path, APR_ARRAY_IDX(rows, 0, state_info_t *), nullptr, nullptr, mp);
  printf("result=%d path=%s\n", r, path ? path : "");
  return r;
}
PROBE_COMMAND("download-server", "ROW.json", probe_download_server);

static int probe_download_thumb(int argc, const char *const *argv, apr_pool_t *mp) {
  apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
  download_t *d = nullptr;
  const char *path = nullptr;
  int64_t kind = 0;
  // Parsed with 64 bits and checked against the 32-bit range, so the cast to int below loses
  // nothing: 4294967297 is refused and does not turn into 1.
  if (argc != 2 || probe_arg_int64(argv[1], &kind) != 0 || kind < INT32_MIN || kind > INT32_MAX)
    return probe_usage("download-thumb");
  if (probe_read_rows(rows, argv[0], mp) != 0 || rows->nelts != 1) return 2;
  if (probe_download_start(true) != 0 || probe_download_context(&d, mp) != 0) return 1;
  int r = download_fetch_thumb(d, &path, static_cast<int>(kind), APR_ARRAY_IDX(rows, 0, state_info_t *), nullptr,
                               nullptr, mp);
  printf("result=%d path=%s\n", r, path ? path : "");
  return r;
}
PROBE_COMMAND("download-thumb", "ROW.json 1|2", probe_download_thumb);

static int probe_offline(int argc, const char *const *argv, apr_pool_t *mp) {
  download_t *d = nullptr;
  int64_t id = 0;
  if (argc != 2 || probe_arg_int64(argv[1], &id) != 0) return probe_usage("offline");
  const std::string op = argv[0];
  // The word is checked before the engine starts, which also leaves "remove" as the only case for
  // the last branch below.
  if (op != "get" && op != "check" && op != "remove") return probe_usage("offline");
  if (probe_download_start(false) != 0 || probe_download_context(&d, mp) != 0) return 1;
  const char *path = nullptr;
  int64_t mtime = 0;
  int r = 1;
  if (op == "get") {
    state_info_t row;
    // The call takes a whole row, but only the id is known here; every other field is cleared to
    // zero first.
    memset(&row, 0, sizeof row);
    SI_SET(&row, id, id);
    r = download_get_offline(d, &path, &row, mp);
    printf("result=%d path=%s\n", r, path ? path : "");
  } else if (op == "check") {
    r = download_check_offline(d, &path, &mtime, id, mp);
    printf("result=%d path=%s mtime=%lld\n", r, path ? path : "", static_cast<long long>(mtime));
  } else {
    r = download_removeoffline(d, id, mp);
    printf("result=%d\n", r);
  }
  return r;
}
PROBE_COMMAND("offline", "get|check|remove ID", probe_offline);
