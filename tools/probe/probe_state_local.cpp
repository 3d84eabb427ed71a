// Sub-commands over the local records: digest cache, the local writer, the
// local queries and the upload-resume records.
#include <apr_file_info.h>
#include <apr_strings.h>
#include <apr_time.h>

#include <cstdio>
#include <cstring>

#include "base/crc64.h"
#include "base/util_digest.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_recon.h"
#include "probe_state.h"

static int probe_local_stat(apr_finfo_t *finfo, const char *path, apr_pool_t *mp) {
  // APR_INCOMPLETE means that some of the requested fields could not be supplied on this platform
  // or file system; the others are filled in, so it passes as success.
  apr_status_t st = apr_stat(finfo, path, APR_FINFO_MIN | APR_FINFO_IDENT, mp);
  if (st != APR_SUCCESS && st != APR_INCOMPLETE) {
    fprintf(stderr, "cannot stat %s\n", path);
    return 1;
  }
  return 0;
}

// ---- state-digest ----

static int probe_state_digest(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  apr_finfo_t finfo;
  const char *digest = nullptr;
  int64_t oldid = 0, newid = 0;
  int n = 0, r = 0;
  // Must run before any argument is counted: it takes "--linger=..." out of argc and argv, so the
  // counts below cover positional arguments only.
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 1) return probe_usage("state-digest");
  const char *op = argv[0];
  if (strcmp(op, "put") == 0 && argc == 3) {
    // The cache entry is tied to the file's stat data, so FILE must exist; the digest itself is
    // stored as typed and is not computed from the contents.
    if (probe_local_stat(&finfo, argv[1], mp)) return 1;
    return state_replace_digestcache(s, &finfo, argv[2], mp);
  }
  if (strcmp(op, "get") == 0 && argc == 2) {
    if (probe_local_stat(&finfo, argv[1], mp)) return 1;
    r = state_fetch_digest_by_finfo(s, &digest, &finfo, mp);
    if (r == 0) printf("digest=%s\n", digest);
    return r;
  }
  if (strcmp(op, "trim") == 0 && argc == 1) {
    r = state_trim_digestcache(s, &n, nullptr, nullptr, mp);
    if (r == 0) printf("removed=%d\n", n);
    return r;
  }
  if (strcmp(op, "devchange") == 0 && argc == 3) {
    // A bad number exits with 2 and prints no usage text, whereas a wrong count of arguments falls
    // through to the usage at the end.
    if (probe_arg_int64(argv[1], &oldid) != 0 || probe_arg_int64(argv[2], &newid) != 0) return 2;
    return state_change_disk_deviceid(s, oldid, newid, mp);
  }
  return probe_usage("state-digest");
}
PROBE_COMMAND("state-digest", "put FILE DIGEST | get FILE | trim | devchange OLD NEW [--linger=SECONDS]",
              probe_state_digest);

// ---- state-put-local ----

// Builds the record as the local scan does and stores it through the writer.
static int probe_state_put_local(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t parent, *i = nullptr;
  apr_finfo_t finfo;
  apr_array_header_t *l = nullptr;
  int64_t pid = 0;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc != 3 || probe_arg_int64(argv[0], &pid) != 0) return probe_usage("state-put-local");
  const char *name = argv[1], *what = argv[2];
  // The parent is needed for its pathcrc further down, so a PARENTID without a local record ends
  // the command before anything is written.
  if ((r = state_fetch_local_info_by_id(s, pid, &parent, mp))) {
    fprintf(stderr, "no local record %s\n", argv[0]);
    return r;
  }
  i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof *i));
  // The type starts as a directory, which is what "--dir" keeps. "--gone" replaces it, and so does
  // the type found by stat when a path is given.
  SI_SET(i, filetype, SI_FILETYPE_DIR);
  if (strcmp(what, "--gone") == 0) {
    SI_SET(i, filetype, SI_FILETYPE_NOTPRESENT);
  } else if (strcmp(what, "--dir") != 0) {
    if (probe_local_stat(&finfo, what, mp)) return 1;
    // The APR type number is stored unchanged, so the SI_FILETYPE constants compared below have to
    // agree with APR's numbering.
    SI_SET(i, filetype, static_cast<int32_t>(finfo.filetype));
  }
  // These zeros are what a directory or a "--gone" record is stored with. They have to come before
  // state_info_set_identity, which would otherwise have its values overwritten for a regular file.
  SI_SET(i, device, 0);
  SI_SET(i, inode, 0);
  SI_SET(i, mtime, 0);
  SI_SET(i, size, 0);
  // finfo is filled only on the path that ran stat. The test holds only there, because the other
  // two branches set a different type, so finfo is not read uninitialised.
  if (i->filetype == SI_FILETYPE_FILE) state_info_set_identity(i, &finfo);
  SI_SET(i, pid, pid);
  SI_SET(i, label, name);
  SI_SET(i, labelid, util_to_labelid(name));
  SI_SET(i, perms, 0);
  // The checksum continues from the parent's value over the new name, so the parent's path text
  // need not be fetched. A record with the wrong parent would get the wrong pathcrc.
  SI_SET(i, pathcrc, static_cast<int64_t>(crc64_path(static_cast<uint64_t>(parent.pathcrc), name)));
  SI_SET(i, timestamp, apr_time_now());
  l = apr_array_make(mp, 1, sizeof(state_info_t *));
  APR_ARRAY_PUSH(l, state_info_t *) = i;
  r = state_replace_local(s, l, mp);
  // The id is read from the record that was passed in, after the writer has run, as the command
  // itself does not set one.
  if (r == 0) printf("id=%lld\n", static_cast<long long>(i->id));
  return r;
}
PROBE_COMMAND("state-put-local", "PARENTID NAME (FILE | --dir | --gone) [--linger=SECONDS]", probe_state_put_local);

// ---- state-local ----

static int probe_state_local(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t info;
  apr_array_header_t *arr = apr_array_make(mp, 16, sizeof(state_info_t *));
  int64_t v = 0;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  // Asked before the count check below, because forms such as "label ID NEWLABEL" have three
  // arguments and would be refused there.
  if (argc >= 1 && probe_recon_local_handles(argv[0])) return probe_recon_local(s, argc, argv, mp);
  if (argc != 2) return probe_usage("state-local");
  const char *op = argv[0];
  // Handled before the number is parsed, since a digest is text; the operations after it all take
  // a number.
  if (strcmp(op, "by-digest") == 0) {
    r = state_fetch_local_by_digest(s, argv[1], arr, mp);
    probe_print_infos(arr);
    return r;
  }
  if (probe_arg_int64(argv[1], &v) != 0) return 2;
  if (strcmp(op, "kids") == 0) {
    r = state_fetch_local_kids(s, v, arr, mp);
  } else if (strcmp(op, "no-thumb") == 0) {
    // Takes the address of arr, unlike the kids query, so the call can put another array in its
    // place. That is why arr is tested for null before printing.
    r = state_fetch_no_thumbnail(s, &arr, v, mp);
  } else {
    if (strcmp(op, "by-id") == 0)
      r = state_fetch_local_info_by_id(s, v, &info, mp);
    else if (strcmp(op, "by-pathcrc") == 0)
      r = state_fetch_local_info_by_pathcrc(s, v, &info, mp);
    else if (strcmp(op, "by-queueid") == 0)
      r = state_fetch_local_info_by_queueid(s, v, &info, mp);
    else
      return probe_usage("state-local");
    // The single-record queries print from info on success only, as info is not initialised before
    // the call.
    if (r == 0) probe_print_info(&info);
    return r;
  }
  if (arr) probe_print_infos(arr);
  return r;
}
PROBE_COMMAND("state-local",
              "kids ID | by-id ID | by-pathcrc CRC | by-queueid QID | by-digest DIGEST | no-thumb MINID "
              "| kids-by-path PATH | label ID NEWLABEL | mkdir PATH [--linger=SECONDS]",
              probe_state_local);

// ---- state-resume ----

static int probe_state_resume(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t attr, *found = nullptr;
  apr_finfo_t finfo;
  int r = 0;
  if ((r = probe_state_handle(&s, &argc, &argv, mp))) return r;
  if (argc < 3) return probe_usage("state-resume");
  const char *op = argv[0];
  bool save = strcmp(op, "save") == 0 && argc == 5;
  // Only "save" has its count tested with its name. A "save" with three or four arguments
  // therefore ends here, while "get" and "remove" have their count checked next.
  if (!save && !(strcmp(op, "get") == 0 || strcmp(op, "remove") == 0)) return probe_usage("state-resume");
  if (!save && argc != 3) return probe_usage("state-resume");
  if (probe_local_stat(&finfo, argv[1], mp)) return 1;
  // The record lives on the stack, so its flags and fields must be cleared before any are set.
  memset(&attr, 0, sizeof attr);
  // File identity and digest together form the key for all three operations, so "get" and "remove"
  // need the file to exist still, with the same identity as at "save".
  state_info_set_identity(&attr, &finfo);
  SI_SET(&attr, digest, argv[2]);
  if (save) {
    SI_SET(&attr, cachekey, argv[3]);
    SI_SET(&attr, datakey, argv[4]);
    return state_save_uploadresume(s, &attr, mp);
  }
  if (strcmp(op, "remove") == 0) return state_remove_uploadresume(s, &attr, mp);
  r = state_fetch_uploadresume_by_attrib(s, &found, &attr, mp);
  // A result of 0 with no record is possible here: nothing is printed and the status is still 0.
  if (r == 0 && found) probe_print_info(found);
  return r;
}
PROBE_COMMAND("state-resume",
              "save FILE DIGEST CACHEKEY DATAKEY | get FILE DIGEST | remove FILE DIGEST [--linger=SECONDS]",
              probe_state_resume);
