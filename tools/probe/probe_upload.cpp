// Sub-commands over uploads: the upload of one file and the upload record.
// "upload" starts the engine as a program does (the configuration directory
// of ZELVO_CONF_DIR, OVERRIDE_ variables, ZELVO_CAINFO) and decrypts the
// account's keys first; it never prints the data key.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/log.h"
#include "base/util_file.h"
#include "config/opt.h"
#include "init.h"
#include "net/opt_decrypt.h"
#include "probe.h"
#include "probe_args.h"
#include "state/state.h"
#include "probe_upload.h"
#include "thumbnail_helper.h"
#include "transfer/upload.h"

// Runs one upload from the command line, shows the resulting record, and can read a saved record
// back. Options are parsed first, because --thumbs and --helper only set globals that matter once
// the engine and the upload run. probe_upload_start must then succeed before OPT and STATE are
// used. The upload fills one put_file_t, which is printed, then optionally encoded to a file and
// optionally saved to the local state. Reading a record back starts no engine and only needs the
// encoded bytes.
extern char **environ;

// Small picture first, large second. The pointers lead into the pool copy made by
// probe_thumbs_arg, so that pool must live until the upload is over.
const char *PROBE_THUMB_FILES[2] = {nullptr, nullptr};
int PROBE_UPLOAD_HELPER = 0;

// The two pictures from the files of --thumbs; a file that cannot be read
// is a picture the helper could not make.
int probe_thumb_source(thumbnail_source_t *src, const char *, apr_pool_t *mp) {
  // Same order as PROBE_THUMB_FILES, so one index serves both the file name and its view.
  thumbnail_view_t *views[2] = {&src->small, &src->large};
  for (int i = 0; i < 2; i++) {
    char *buf = nullptr;
    apr_size_t n = 0;
    // Emptied before anything can fail, so a skipped or unreadable file leaves a null view of
    // length 0.
    thumbnail_s_to_p_set_view(views[i], nullptr, 0);
    // "--thumbs=a.jpg," stores an empty second name, which gives a small picture and no large one.
    if (!PROBE_THUMB_FILES[i] || !*PROBE_THUMB_FILES[i]) continue;
    // The limit is 16777216 bytes per picture, so the length fits the int32_t below. The buffer
    // belongs to mp because the view keeps pointing into it.
    buf = static_cast<char *>(apr_palloc(mp, 16 << 20));
    if (buf && util_read_file(PROBE_THUMB_FILES[i], buf, 16 << 20, &n, 0, mp) == 0)
      thumbnail_s_to_p_set_view(views[i], buf, static_cast<int32_t>(n));
  }
  return 0;
}

int probe_thumbs_arg(const char *arg, apr_pool_t *mp) {
  // Works on a copy because the comma is overwritten. Only the first comma splits: "a,b,c" gives
  // "a" and "b,c".
  char *list = apr_pstrdup(mp, arg), *comma = strchr(list, ',');
  if (!comma) return 1;
  *comma = '\0';
  PROBE_THUMB_FILES[0] = list;
  PROBE_THUMB_FILES[1] = comma + 1;
  THUMBNAIL_TEST_SOURCE = probe_thumb_source;
  return 0;
}

int probe_upload_start(void) {
  static const char *const ARGV[] = {"zelvo-probe", nullptr};
  // Static, so it starts zeroed and outlives this call while the engine goes on running.
  static init_t IV;
  apr_pool_t *root = nullptr;
  if (init(1, ARGV, const_cast<const char *const *>(environ), 0, nullptr, &IV, &root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  // Uses the root pool that init handed out, so it can only come after a successful init.
  if (opt_decrypt_global_options(nullptr, nullptr, root) != 0) {
    fprintf(stderr, "the account's keys cannot be decrypted\n");
    return 1;
  }
  // As the sync worker does: a helper that does not start means no thumbnails.
  if (PROBE_UPLOAD_HELPER && thumbnail_helper_start(&IV, const_cast<const char *const *>(environ), root) != 0)
    fprintf(stderr, "the thumbnail helper did not start\n");
  return 0;
}

namespace {

void print_blob(const char *name, const put_blob_t &b) {
  printf("%s.cachekey=%s\n%s.digest=%s\n%s.size=%lld\n%s.encsize=%lld\n", name, b.cachekey, name, b.digest, name,
         static_cast<long long>(b.size), name, static_cast<long long>(b.encsize));
}

void print_finfo(const char *name, const put_finfo_t &f) {
  printf("%s.size=%lld\n%s.mtime=%lld\n%s.inode=%u\n%s.device=%d\n", name, static_cast<long long>(f.size), name,
         static_cast<long long>(f.mtime), name, f.inode, name, f.device);
}

}  // namespace

// Uploads FILE through upload_path and prints the result line.
static int probe_upload(int argc, const char *const *argv, apr_pool_t *mp) {
  // The exit status is 2 for a bad --id, 1 when start-up or set-up fails, and otherwise the result
  // of the last step that ran.
  const char *file = nullptr, *record = nullptr;
  int64_t id = 0;
  int vault = 0, save = 0;
  for (int i = 0; i < argc; i++) {
    const char *a = argv[i];
    if (!strncmp(a, "--id=", 5)) {
      if (probe_arg_int64(a + 5, &id) != 0) return 2;
    } else if (!strcmp(a, "--vault")) {
      vault = 1;
    } else if (!strcmp(a, "--save")) {
      save = 1;
    } else if (!strncmp(a, "--record=", 9)) {
      record = a + 9;
    } else if (!strncmp(a, "--thumbs=", 9)) {
      if (probe_thumbs_arg(a + 9, mp) != 0) return probe_usage("upload");
    } else if (!strcmp(a, "--helper")) {
      PROBE_UPLOAD_HELPER = 1;
    } else if (a[0] == '-' || file) {
      // Also catches a second file name. A file whose name begins with '-' has to be given as
      // "./-name".
      return probe_usage("upload");
    } else {
      file = a;
    }
  }
  if (!file) return probe_usage("upload");
  if (probe_upload_start() != 0) return 1;
  upload_t *u = nullptr;
  CURL *curl = curl_easy_init();
  if (!curl || upload_create(&u, OPT, STATE, curl, nullptr, mp) != 0) return 1;
  upload_set_tovault(u, vault);
  // Zeroed, so whatever the upload leaves unset is printed and encoded as zero bytes instead of
  // stray memory.
  put_file_t *p = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t)));
  int rc = upload_path(u, file, id, p, nullptr, nullptr, nullptr, mp);
  if (rc != 0) {
    printf("result=%d\n", rc);
  } else if (p->type == PUT_FILE_TYPE_DEDUP) {
    // The type decides which member of data is valid. The empty sig and thumb fields keep the line
    // in the same shape as for a whole upload.
    printf("result=0 type=2 cachekey=%s encsize=%lld sig= thumb1= thumb2=\n", p->data.dedup.cachekey,
           static_cast<long long>(p->data.dedup.blobsize));
  } else {
    const put_whole_t &w = p->data.whole;
    printf("result=0 type=%d cachekey=%s encsize=%lld sig=%s thumb1=%s thumb2=%s\n", p->type, w.file.cachekey,
           static_cast<long long>(w.file.encsize), w.sig.cachekey, w.thumb1.cachekey, w.thumb2.cachekey);
  }
  if (rc == 0 && record) {
    unsigned char bytes[PUT_FILE_SIZE];
    upload_record_encode(bytes, p);
    FILE *f = fopen(record, "wb");
    if (!f || fwrite(bytes, 1, sizeof bytes, f) != sizeof bytes || fclose(f) != 0) {
      fprintf(stderr, "cannot write %s\n", record);
      rc = 1;
    }
  }
  // A record that could not be written has set rc to 1, so nothing is saved to the state in that
  // case.
  if (rc == 0 && save) {
    // The local row of the file: its path inside the sync folder.
    const char *rel = file;
    size_t n = strlen(OPT->sharedfolder);
    // The slash test keeps a sibling folder out. With the shared folder "/h/Z", "/h/Z/d/x" becomes
    // "d/x", while "/h/Zold/x" stays as it is because the character after the prefix is 'o'.
    if (!strncmp(file, OPT->sharedfolder, n) && file[n] == '/') rel = file + n + 1;
    state_info_t info;
    memset(&info, 0, sizeof info);
    if (state_fetch_local_info(STATE, rel, &info, mp) != 0) {
      fprintf(stderr, "no local record for %s\n", rel);
      rc = 1;
    } else {
      rc = upload_save_putctx(u, p, &info, 1, mp);
      printf("saved=%d\n", rc);
    }
  }
  curl_easy_cleanup(curl);
  return rc;
}
PROBE_COMMAND("upload", "FILE [--id=N] [--vault] [--save] [--record=OUT] [--thumbs=SMALL,LARGE] [--helper]",
              probe_upload);

// Decodes a saved upload record and prints its fields; the data key only as
// "(set)" or "(empty)".
static int probe_upload_record(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 1) return probe_usage("upload-record");
  unsigned char bytes[PUT_FILE_SIZE + 1];
  apr_size_t n = 0;
  if (util_read_file(argv[0], bytes, sizeof bytes, &n, 0, mp) != 0) return 1;
  // The decoder is given no length, so only a buffer holding exactly one full record may reach it.
  if (n != PUT_FILE_SIZE) {
    fprintf(stderr, "%s has %d bytes, not %d\n", argv[0], static_cast<int>(n), PUT_FILE_SIZE);
    return 1;
  }
  put_file_t p;
  upload_record_decode(&p, bytes);
  printf("type=%d\n", p.type);
  if (p.type == PUT_FILE_TYPE_DEDUP) {
    const put_dedup_t &d = p.data.dedup;
    printf("id=%lld\ndatakey=%s\ncachekey=%s\ndigest=%s\n", static_cast<long long>(d.id),
           d.datakey[0] ? "(set)" : "(empty)", d.cachekey, d.digest);
    print_finfo("finfo", d.finfo);
    printf("size=%lld\nblobsize=%lld\nblobid=%lld\n", static_cast<long long>(d.size),
           static_cast<long long>(d.blobsize), static_cast<long long>(d.blobid));
  } else {
    const put_whole_t &w = p.data.whole;
    printf("id=%lld\ndatakey=%s\n", static_cast<long long>(w.id), w.datakey[0] ? "(set)" : "(empty)");
    print_finfo("finfo", w.finfo);
    print_blob("file", w.file);
    print_blob("sig", w.sig);
    print_blob("thumb1", w.thumb1);
    print_blob("thumb2", w.thumb2);
  }
  return 0;
}
PROBE_COMMAND("upload-record", "FILE", probe_upload_record);
