// Sub-commands over change items and the put round trip. Like every
// service sub-command, each starts the engine as a program does (the
// configuration directory of ZELVO_CONF_DIR, base URLs from the OVERRIDE_
// variables, the CA bundle from ZELVO_CAINFO) and decrypts the account's
// keys first; it prints name=value fields, the result first. Paths are
// remote paths below the sync root ("" is the root itself).
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_name.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_args.h"
#include "put/put.h"
#include "put/put_reply.h"
#include "put/put_round.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "state/state_share.h"
#include "transfer/upload.h"
#include "transfer/upload_record.h"

extern char **environ;

// Kept at file scope because the sub-commands reach the put handle through it once probe_put_start
// has returned 0.
static init_t PROBE_PUT_IV;

static int probe_put_start(apr_pool_t *mp) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  apr_pool_t *root = nullptr;
  // Start-up comes first and the keys are decrypted only if it succeeded. Either failure returns
  // 1, and callers must then stop before they use PROBE_PUT_IV.put, STATE or OPT.
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &PROBE_PUT_IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  if (opt_decrypt_global_options(nullptr, nullptr, mp) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  return 0;
}

static void probe_put_errors(const apr_array_header_t *errors) {
  for (int k = 0; k < errors->nelts; k++) {
    const put_error_t &e = APR_ARRAY_IDX(errors, k, put_error_t);
    // Null strings are printed as empty, so every error line has the same fields.
    printf("error code=%d localid=%lld blobid=%lld digest=%s fullpath=%s\n", e.code, static_cast<long long>(e.localid),
           static_cast<long long>(e.blobid), e.digest ? e.digest : "", e.fullpath ? e.fullpath : "");
  }
}

// One round trip without changes: the remote history into state.db.
static int probe_put_sync(int argc, const char *const *, apr_pool_t *mp) {
  if (argc != 0) return probe_usage("put-sync");
  if (probe_put_start(mp) != 0) return 1;
  int rejected = 0;
  // A null change array asks for a round trip that only fetches.
  int rc = put_process_changes(PROBE_PUT_IV.put, nullptr, &rejected, nullptr, nullptr, nullptr, mp);
  // The page and entry counts are not returned by the call; they are read from the global record
  // of the last round.
  printf("result=%d rejected=%d pages=%d entries=%lld\n", rc, rejected, PUT_LAST_ROUND.pages,
         static_cast<long long>(PUT_LAST_ROUND.entries));
  return rc;
}
PROBE_COMMAND("put-sync", "", probe_put_sync);

// Sends the change array of a file.
static int probe_put_send(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("put-send");
  // The file is read and parsed before the engine starts, so an unusable file returns 2 without
  // any start-up work.
  FILE *f = fopen(argv[0], "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", argv[0]);
    return 2;
  }
  std::string text;
  char chunk[65536];
  // Appends by length until fread returns 0, so the size need not be known beforehand.
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  fclose(f);
  cJSON *arr = cJSON_Parse(text.c_str());
  // cJSON_Parse returns null for malformed text. cJSON_IsArray is false for null and cJSON_Delete
  // ignores it, so this branch covers both bad JSON and JSON of another type.
  if (!cJSON_IsArray(arr)) {
    fprintf(stderr, "%s holds no JSON array\n", argv[0]);
    cJSON_Delete(arr);
    return 2;
  }
  if (probe_put_start(mp) != 0) {
    cJSON_Delete(arr);
    return 1;
  }
  int rejected = 0;
  apr_array_header_t *errors = apr_array_make(mp, 4, sizeof(put_error_t));
  int rc = put_process_changes(PROBE_PUT_IV.put, arr, &rejected, errors, nullptr, nullptr, mp);
  // The array still belongs to this function after the round trip and is released whatever the
  // result was.
  cJSON_Delete(arr);
  printf("result=%d rejected=%d\n", rc, rejected);
  probe_put_errors(errors);
  return rc;
}
PROBE_COMMAND("put-send", "ARRAY.json", probe_put_send);

// The remote row of a path below the sync root.
static int probe_put_remote(state_info_t *info, const char *path, apr_pool_t *mp) {
  memset(info, 0, sizeof *info);
  // The root has no path to search by, so it is looked up by its id from the options.
  if (!*path) return state_fetch_remote_info_by_id(STATE, OPT->rootsyncid, info, mp);
  if (state_fetch_remote_info(STATE, path, info, mp) != 0) {
    fprintf(stderr, "no remote row for `%s`\n", path);
    return 1;
  }
  return 0;
}

// An upload record file: exactly its 2,052 bytes, read field by field.
static int probe_put_record(put_file_t *rec, const char *file) {
  FILE *f = fopen(file, "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", file);
    return 1;
  }
  // The extra byte exposes files that are too long: a record of 2,052 bytes gives n = 2052 and
  // passes, while anything longer fills the buffer with 2053 bytes and is refused, as a short file
  // is.
  unsigned char bytes[PUT_FILE_SIZE + 1];
  size_t n = fread(bytes, 1, sizeof bytes, f);
  fclose(f);
  if (n != PUT_FILE_SIZE) {
    fprintf(stderr, "%s is not a %d-byte upload record\n", file, PUT_FILE_SIZE);
    return 1;
  }
  upload_record_decode(rec, bytes);
  return 0;
}

// Prints one change item as compact JSON.
static int probe_put_item(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc < 2) return probe_usage("put-item");
  const std::string kind = argv[0];
  const bool named = kind == "mkdir" || kind == "file" || kind == "dupe";
  // The wanted count includes the kind itself: `mkdir PARENT NAME` is 3, file and dupe add a
  // record for 4, and `delete PATH` is 2. An unknown word also gets 2 here and is turned away by
  // the second half of the next test.
  const int want = kind == "mkdir" ? 3 : kind == "file" || kind == "dupe" ? 4 : 2;
  if (argc != want || (!named && kind != "delete" && kind != "leaveshare")) return probe_usage("put-item");
  if (probe_put_start(mp) != 0) return 1;
  put_t *put = PROBE_PUT_IV.put;
  state_info_t row, li;
  put_file_t rec;
  cJSON *item = nullptr;
  int rc = 1;
  // The branches below set just some of the fields, so the rest must start as zero.
  memset(&li, 0, sizeof li);
  // For mkdir, file and dupe this row is the parent folder; for delete and leaveshare it is the
  // entry itself.
  if (probe_put_remote(&row, argv[1], mp) != 0) return 1;
  if (named) {
    SI_SET(&li, id, 0);
    SI_SET(&li, label, argv[2]);
    SI_SET(&li, size, 0);
  }
  if (kind == "mkdir") {
    int64_t rootshare = 0;
    state_fetch_rootshareid(STATE, OPT->rootsyncid, &rootshare, mp);
    rc = put_make_mkdir_json(put, &item, &row, &li, rootshare, mp);
  } else if (kind == "file" || kind == "dupe") {
    if (probe_put_record(&rec, argv[3]) != 0) return 1;
    // The record's own type must agree with the requested kind before data.whole or data.dedup is
    // read. A mismatch prints the type and returns 1 while item is still null, so nothing is left
    // to free.
    if (kind == "file" && rec.type == PUT_FILE_TYPE_WHOLE) {
      SI_SET(&li, id, rec.data.whole.id);
      rc = put_make_whole_file_json(put, &item, &rec.data.whole, &row, &li, mp);
    } else if (kind == "dupe" && rec.type == PUT_FILE_TYPE_DEDUP) {
      SI_SET(&li, id, rec.data.dedup.id);
      // Replaces the 0 set above, as a dedup record carries the size; the whole-file branch leaves
      // the size at 0.
      SI_SET(&li, size, rec.data.dedup.size);
      rc = put_make_dedup_file_json(put, &item, &rec.data.dedup, &row, &li, mp);
    } else {
      fprintf(stderr, "record of type %d\n", rec.type);
      return 1;
    }
  } else if (kind == "delete") {
    rc = put_make_delete_json(put, &item, &row, nullptr, mp);
  } else {
    rc = put_make_leaveshare_json(put, &item, &row, mp);
  }
  if (rc == 0) {
    // The text is a separate allocation made by cJSON and needs cJSON_free; the item is deleted on
    // its own, also after a failure.
    char *text = cJSON_PrintUnformatted(item);
    printf("%s\n", text ? text : "");
    cJSON_free(text);
  }
  cJSON_Delete(item);
  return rc;
}
PROBE_COMMAND("put-item",
              "mkdir PARENTPATH NAME | file PARENTPATH NAME RECORD | dupe PARENTPATH NAME RECORD | delete PATH | "
              "leaveshare PATH",
              probe_put_item);

static int probe_conflict_name(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 3) return probe_usage("conflict-name");
  const char *out = nullptr;
  // Runs without starting the engine, so there is no put handle and null is passed in its place.
  int rc = put_append_conflict_suffix(nullptr, &out, argv[0], static_cast<int32_t>(atoi(argv[1])), argv[2], mp);
  printf("result=%d name=%s\n", rc, rc == 0 ? out : "");
  return rc;
}
PROBE_COMMAND("conflict-name", "NAME NUM CONFLICTNAME", probe_conflict_name);

// ---- put-tree ----

struct probe_tree_entry_t {
  std::string rel;  // relative path below DIR
  // Zero for entries directly below DIR, so `a/b` has depth 1. Folders are created in order of
  // this value.
  int depth;
  bool dir;
};

// Whether a local name may be copied: valid UTF-8 in NFC, unlike every
// sibling taken before it once case is folded. Others are left out and logged.
static bool probe_tree_name_ok(const std::string &dir, const char *name, std::vector<std::string> *taken,
                               apr_pool_t *mp) {
  const char *norm = nullptr;
  if (util_utf8_normalize(&norm, name, mp) != 0) {
    LOG("leaving out `%s/%s` (not UTF-8)", dir.c_str(), name);
    return false;
  }
  // Normalising must change nothing: a name in another form is left out rather than renamed.
  if (strcmp(norm, name) != 0) {
    LOG("leaving out `%s/%s` (not in NFC)", dir.c_str(), name);
    return false;
  }
  // Compares with accepted siblings only, so the first of a clashing group wins. Names arrive in
  // byte order, so of `A` and `a` the upper-case one is kept.
  for (const std::string &t : *taken) {
    if (util_utf8_strcasecmp(t.c_str(), name) == 0) {
      LOG("leaving out `%s/%s` (case clash)", dir.c_str(), name);
      return false;
    }
  }
  taken->push_back(name);
  return true;
}

static void probe_tree_walk(const std::string &base, const std::string &rel, int depth,
                            std::vector<probe_tree_entry_t> *out, apr_pool_t *mp) {
  std::string path = rel.empty() ? base : base + "/" + rel;
  DIR *d = opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  for (struct dirent *e; (e = readdir(d));)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.push_back(e->d_name);
  // Closed before the recursion below, so a deep tree does not hold one open handle per level.
  closedir(d);
  // readdir promises no order. Sorting makes the entries, and the winner of a case clash, the same
  // on each run.
  std::sort(names.begin(), names.end());
  std::vector<std::string> taken;
  for (const std::string &n : names) {
    struct stat st;
    std::string child = rel.empty() ? n : rel + "/" + n;
    // lstat does not follow symbolic links, so links are skipped along with sockets and other
    // special files. This comes before the name check, so a skipped entry cannot claim a name from
    // a regular one.
    if (lstat((base + "/" + child).c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    if (!probe_tree_name_ok(path, n.c_str(), &taken, mp)) continue;
    // A folder is pushed before its contents. One whose name was refused never gets here, so
    // nothing below it is visited either.
    out->push_back({child, depth, S_ISDIR(st.st_mode)});
    if (S_ISDIR(st.st_mode)) probe_tree_walk(base, child, depth + 1, out, mp);
  }
}

// One round trip for the items of arr; per-item errors counted.
static int probe_tree_send(cJSON *arr, int *errors, apr_pool_t *mp) {
  apr_array_header_t *errs = apr_array_make(mp, 4, sizeof(put_error_t));
  int rejected = 0;
  // The caller's counter grows by the number of item errors, plus one when the call failed or
  // anything was rejected: two item errors with a rejection add 3. A rejection alone leaves the
  // return value at 0, so callers that care must watch the counter.
  int rc = put_process_changes(PROBE_PUT_IV.put, arr, &rejected, errs, nullptr, nullptr, mp);
  *errors += errs->nelts + (rc != 0 || rejected);
  return rc;
}

// The remote row of a path below the sync root ("" the root).
static int probe_tree_row(state_info_t *row, const std::string &path, apr_pool_t *mp) {
  memset(row, 0, sizeof *row);
  // Unlike probe_put_remote this prints nothing, because the tree copy uses a failed lookup as its
  // sign that a folder has yet to be created.
  if (path.empty()) return state_fetch_remote_info_by_id(STATE, OPT->rootsyncid, row, mp);
  return state_fetch_remote_info(STATE, path.c_str(), row, mp);
}

static int probe_put_tree(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("put-tree");
  if (probe_put_start(mp) != 0) return 1;
  const std::string base = argv[0];
  // The two loops after this strip slashes at both ends: `/a/b/` becomes `a/b`, and `/` becomes
  // empty, which stands for the sync root.
  std::string target = argv[1];
  while (!target.empty() && target.back() == '/') target.pop_back();
  while (!target.empty() && target.front() == '/') target.erase(0, 1);
  int folders = 0, uploaded = 0, dedup = 0, errors = 0, rc = 0;
  int64_t rootshare = 0;
  state_fetch_rootshareid(STATE, OPT->rootsyncid, &rootshare, mp);
  // Brings the local copy of the remote rows up to date first, since the lookups below decide from
  // it what already exists.
  if (put_process_changes(PROBE_PUT_IV.put, nullptr, nullptr, nullptr, nullptr, nullptr, mp) != 0) rc = 1;

  // REMOTEPATH itself, one level at a time
  std::vector<std::string> levels;
  // Visits each prefix of the target. For `a/b` the first slash is at 1, giving `a`, and the
  // search resumes at 2; no further slash is found, so the prefix is the whole `a/b` and the loop
  // ends. An empty target skips the loop.
  for (size_t at = 0; rc == 0 && !target.empty();) {
    size_t slash = target.find('/', at);
    std::string prefix = target.substr(0, slash);
    state_info_t row, parent, li;
    if (probe_tree_row(&row, prefix, mp) != 0) {
      // Splits the prefix at its last slash: `a/b` gives parent `a` and name `b`, while `a` gives
      // an empty parent, meaning the root, and the name `a`.
      std::string up = prefix.rfind('/') == std::string::npos ? "" : prefix.substr(0, prefix.rfind('/'));
      std::string name = prefix.substr(up.empty() ? 0 : up.size() + 1);
      cJSON *arr = cJSON_CreateArray();
      memset(&li, 0, sizeof li);
      SI_SET(&li, id, 0);
      SI_SET(&li, label, apr_pstrdup(mp, name.c_str()));
      // Each level has its own round trip, because the next level looks up this one as its parent
      // row.
      if (probe_tree_row(&parent, up, mp) != 0 ||
          put_push_mkdir_json(PROBE_PUT_IV.put, arr, &parent, &li, rootshare, mp) != 0 ||
          probe_tree_send(arr, &errors, mp) != 0)
        rc = 1;
      cJSON_Delete(arr);
      folders += rc == 0;
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }

  std::vector<probe_tree_entry_t> entries;
  probe_tree_walk(base, "", 0, &entries, mp);
  // Maps a path below DIR to its remote path: with target `r`, `a/b` becomes `r/a/b`.
  auto remote_of = [&](const std::string &rel) { return target.empty() ? rel : target + "/" + rel; };
  // folders level by level
  int maxdepth = -1;
  // Stays at -1 when the tree has no folders, and then the loop below does not run.
  for (auto &e : entries) maxdepth = e.dir && e.depth > maxdepth ? e.depth : maxdepth;
  // Folders of equal depth share one round trip. Deeper ones must wait, because their parents need
  // a remote row before an item can be made for them.
  for (int depth = 0; rc == 0 && depth <= maxdepth; depth++) {
    cJSON *arr = cJSON_CreateArray();
    int n = 0;
    for (auto &e : entries) {
      if (!e.dir || e.depth != depth) continue;
      state_info_t parent, li, existing;
      std::string rp = remote_of(e.rel);
      // A path that already has a remote row is neither sent nor counted, so a repeated run does
      // not create its folders again.
      if (probe_tree_row(&existing, rp, mp) == 0) continue;
      std::string up = rp.rfind('/') == std::string::npos ? "" : rp.substr(0, rp.rfind('/'));
      std::string name = rp.substr(up.empty() ? 0 : up.size() + 1);
      memset(&li, 0, sizeof li);
      SI_SET(&li, id, 0);
      SI_SET(&li, label, apr_pstrdup(mp, name.c_str()));
      if (probe_tree_row(&parent, up, mp) != 0 ||
          put_push_mkdir_json(PROBE_PUT_IV.put, arr, &parent, &li, rootshare, mp) != 0) {
        // A folder without a usable parent row or item costs one error, and its siblings still go
        // ahead.
        errors++;
        continue;
      }
      n++;
    }
    if (n && probe_tree_send(arr, &errors, mp) != 0) rc = 1;
    folders += n;
    cJSON_Delete(arr);
  }

  // files in byte order of their relative paths, one round trip each
  std::vector<std::string> files;
  for (auto &e : entries)
    if (!e.dir) files.push_back(e.rel);
  // The walk's order differs from byte order over whole paths: it yields `a/x` before `a.txt`, as
  // `a` sorts before `a.txt`, but `.` (0x2e) is below `/` (0x2f), so here `a.txt` comes first.
  std::sort(files.begin(), files.end());
  upload_t *u = nullptr;
  CURL *curl = curl_easy_init();
  // The short circuit keeps upload_create from running without a curl handle. One upload object
  // and one curl handle then serve all files.
  if (rc == 0 && (!curl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0)) rc = 1;
  for (size_t k = 0; rc == 0 && k < files.size(); k++) {
    // Each file has its own pool, destroyed at the end of the pass, so memory does not pile up
    // over a large tree. Nothing allocated from it may be kept beyond that.
    apr_pool_t *sub = nullptr;
    apr_pool_create(&sub, mp);
    put_file_t *rec = static_cast<put_file_t *>(apr_pcalloc(sub, sizeof(put_file_t)));
    std::string rp = remote_of(files[k]);
    std::string up = rp.rfind('/') == std::string::npos ? "" : rp.substr(0, rp.rfind('/'));
    std::string name = rp.substr(up.empty() ? 0 : up.size() + 1);
    state_info_t parent, li;
    memset(&li, 0, sizeof li);
    SI_SET(&li, label, apr_pstrdup(sub, name.c_str()));
    SI_SET(&li, size, 0);
    cJSON *arr = cJSON_CreateArray();
    // A file that cannot be uploaded, or whose parent has no remote row, counts as an error and
    // the loop moves on without a round trip.
    if (upload_path(u, (base + "/" + files[k]).c_str(), 0, rec, nullptr, nullptr, nullptr, sub) != 0 ||
        probe_tree_row(&parent, up, sub) != 0) {
      errors++;
    } else {
      // The type decides which part of the record holds the id.
      SI_SET(&li, id, rec->type == PUT_FILE_TYPE_DEDUP ? rec->data.dedup.id : rec->data.whole.id);
      if (put_push_file_json(PROBE_PUT_IV.put, arr, rec, &parent, &li, sub) != 0) {
        errors++;
      } else {
        // Remembered because a rejected item raises the counter while the return value stays 0;
        // the file counts as uploaded or dedup only if the counter did not move.
        int before = errors;
        // A failed round trip ends the loop through its condition rather than a break, so the
        // array and the pool are still released.
        if (probe_tree_send(arr, &errors, sub) != 0) rc = 1;
        if (errors == before) (rec->type == PUT_FILE_TYPE_DEDUP ? dedup : uploaded)++;
      }
    }
    cJSON_Delete(arr);
    apr_pool_destroy(sub);
  }
  if (curl) curl_easy_cleanup(curl);
  // The exit status follows rc alone. Files that failed one by one show up just in the errors
  // field, so a caller has to check that too.
  printf("result=%d folders=%d uploaded=%d dedup=%d errors=%d\n", rc, folders, uploaded, dedup, errors);
  return rc;
}
PROBE_COMMAND("put-tree", "DIR REMOTEPATH", probe_put_tree);

// ---- bounded paging and the saved put part

static int probe_put_bounded_args(int argc, const char *const *argv, int64_t *pid, int *maxpages) {
  int64_t n = 0;
  // The page count is parsed as 64 bits and checked before it is narrowed, so 2147483648 is
  // refused instead of wrapping. The argument count is tested first, so argv is not read past its
  // end.
  if (argc != 2 || probe_arg_int64(argv[0], pid) != 0 || probe_arg_int64(argv[1], &n) != 0 || n < INT32_MIN ||
      n > INT32_MAX)
    return 1;
  *maxpages = static_cast<int>(n);
  return 0;
}

static int probe_put_dumpdir(int argc, const char *const *argv, apr_pool_t *mp) {
  int64_t pid = 0;
  // remaining is printed even after a failure; -1 then shows that no count was stored.
  int maxpages = 0, remaining = -1;
  // Arguments are checked before start-up, so a usage error does not start the engine.
  if (probe_put_bounded_args(argc, argv, &pid, &maxpages) != 0) return probe_usage("put-dumpdir");
  if (probe_put_start(mp) != 0) return 1;
  int rc = put_dumponly_dir(PROBE_PUT_IV.put, pid, maxpages, &remaining, nullptr, nullptr, mp);
  printf("result=%d remaining=%d\n", rc, remaining);
  return rc;
}
PROBE_COMMAND("put-dumpdir", "PID MAXPAGES", probe_put_dumpdir);

static int probe_put_dirtyonly(int argc, const char *const *argv, apr_pool_t *mp) {
  int64_t pid = 0;
  int maxpages = 0;
  if (probe_put_bounded_args(argc, argv, &pid, &maxpages) != 0) return probe_usage("put-dirtyonly");
  if (probe_put_start(mp) != 0) return 1;
  int rc = put_dirtyonly_dir(PROBE_PUT_IV.put, pid, maxpages, 0, nullptr, nullptr, mp);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("put-dirtyonly", "PID MAXPAGES", probe_put_dirtyonly);

static int probe_mime_add_changes(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("mime-add-changes");
  // The second argument is the JSON array, read here; the first, the file to add to, is only
  // passed on by name.
  FILE *f = fopen(argv[1], "rb");
  if (!f) {
    fprintf(stderr, "cannot read %s\n", argv[1]);
    return 2;
  }
  std::string text;
  char chunk[65536];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, f)) > 0;) text.append(chunk, n);
  fclose(f);
  cJSON *arr = cJSON_Parse(text.c_str());
  if (!cJSON_IsArray(arr)) {
    fprintf(stderr, "%s holds no JSON array\n", argv[1]);
    cJSON_Delete(arr);
    return 2;
  }
  // Starting at 1 lets a failed start-up take the common way out: the array is released and a
  // result line is printed, whereas put-send returns without one.
  int rc = 1;
  if (probe_put_start(mp) == 0) rc = put_insert_changes_into_mime_file(PROBE_PUT_IV.put, arr, argv[0], mp);
  cJSON_Delete(arr);
  printf("result=%d\n", rc);
  return rc;
}
PROBE_COMMAND("mime-add-changes", "FILE ARRAY.json", probe_mime_add_changes);
