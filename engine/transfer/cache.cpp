// The cache folder: lookups, the trash store, purge and trim.
#include "transfer/cache.h"

#include <apr_file_info.h>
#include <apr_fnmatch.h>
#include <apr_strings.h>

#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "state/state.h"
#include "state/state_local.h"
#include "state/state_rows.h"
#include "transfer/upload_record.h"

// cache_locate_upload allocates and reads CACHE_PUT_FILE_SIZE bytes and hands them to
// upload_record_decode, so the two constants must not drift apart. A mismatch stops the build here
// instead of misreading saved records.
static_assert(CACHE_PUT_FILE_SIZE == PUT_FILE_SIZE, "an upload record on disk");

cache_seam_t CACHE_SEAM = {nullptr};

// The age checks go through this clock. The temporary names in cache_move_into_digest take
// apr_time_now directly, so a clock set in CACHE_SEAM does not change them.
static apr_time_t cache_now(void) { return CACHE_SEAM.now ? CACHE_SEAM.now() : apr_time_now(); }

// strspn measures the leading run of characters from set, which equals the whole length only when
// no other character occurs. The s[0] test rejects the empty string, where both lengths would be
// 0. s must not be null.
static bool cache_all_of(const char *s, const char *set) { return s[0] && strspn(s, set) == strlen(s); }

// Every name the cache makes from a digest: 40 lower-case hex characters, so
// that nothing from outside walks out of the folder.
static bool cache_digest_ok(const char *digest) {
  // The null test has to come first because strlen reads the string. A digest with upper-case
  // letters or with 39 characters is refused.
  return digest && strlen(digest) == 40 && cache_all_of(digest, "0123456789abcdef");
}

// The cache lives in mp and keeps the defaults pointer itself, so both must outlast it. *cache is
// set only once the cache folder's path is known; after a failure it is left as it was.
int cache_create(cache_t **cache, global_options_t *defaults, apr_pool_t *mp) {
  int rv = 1;
  cache_t *c = nullptr;
  CHECK_PTR(c = static_cast<cache_t *>(apr_pcalloc(mp, sizeof(cache_t))));
  c->defaults = defaults;
  CHECK_RC(path_cachedir(&c->cachedir, defaults, mp));
  *cache = c;
  rv = 0;
exit:
  return rv;
}

// *trashdir is assigned before the folder is known to exist, so the caller may use it only after a
// return of 0. The path comes from the options and not from cache->cachedir, which keeps the value
// it got in cache_create.
int cache_current_trashdir(cache_t *cache, const char **trashdir, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *dir = nullptr;
  CHECK_RC(path_cachedir_name(&dir, cache->defaults, mp));
  CHECK_PTR(*trashdir = apr_pstrcat(mp, dir, "/trash", nullptr));
  // Asked for every lookup and every move: one look when the folder is
  // there (so is the cache folder then), the cache folder and the making
  // only when it is not.
  if (util_path_exists(&exists, *trashdir, nullptr, mp) == 0 && exists) return 0;
  CHECK_RC(path_cachedir(&dir, cache->defaults, mp));
  CHECK_RC(util_private_mkdir(*trashdir, mp));
  rv = 0;
exit:
  return rv;
}

int cache_locate_upload(cache_t *cache, put_file_t **putfilectx, int64_t shortdigest, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *path = nullptr;
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  apr_size_t got = 0;
  void *buf = nullptr;
  put_file_t *rec = nullptr;
  *putfilectx = nullptr;
  CHECK_PTR(path = apr_psprintf(mp, "%s/upload/%" APR_INT64_T_FMT, cache->cachedir, shortdigest));
  // A failing look counts as "no record" and returns 0 with *putfilectx null. Failures from the
  // open onwards return 1, so a caller can tell an absent record from an unreadable one.
  if (util_path_exists(&exists, path, &fi, mp) != 0 || !exists) {
    rv = 0;
    goto exit;
  }
  // The test is for equality because the read below takes exactly 2,052 bytes: a longer file would
  // otherwise pass with its tail ignored. A record of 2,051 or 2,053 bytes is removed.
  if (fi.size != CACHE_PUT_FILE_SIZE) {
    LOG("file `%s` is corrupt, removing it", path);
    util_file_remove(path, mp);
    rv = 0;
    goto exit;
  }
  CHECK_RC(util_file_open(&f, path, APR_FOPEN_READ | APR_FOPEN_BINARY, 0, mp));
  CHECK_PTR(buf = apr_pcalloc(mp, CACHE_PUT_FILE_SIZE));
  CHECK_PTR(rec = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t))));
  CHECK_APR(apr_file_read_full(f, buf, CACHE_PUT_FILE_SIZE, &got));
  CHECK_APR(apr_file_close(f));
  // The exit path closes a handle that is still set, so it is cleared here to avoid a second
  // close.
  f = nullptr;
  // Field by field, as it was written: the file is a format, not an image.
  upload_record_decode(rec, static_cast<const unsigned char *>(buf));
  *putfilectx = rec;
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

int cache_delete_upload_if_exists(cache_t *cache, int64_t shortdigest, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *path = nullptr;
  CHECK_PTR(path = apr_psprintf(mp, "%s/upload/%" APR_INT64_T_FMT, cache->cachedir, shortdigest));
  CHECK_RC(util_path_exists(&exists, path, nullptr, mp));
  CHECK_RC(util_file_remove(path, mp));
  rv = 0;
exit:
  return rv;
}

int cache_offline_locate(cache_t *cache, const char **path, int64_t *mtime, int64_t remoteid, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *dir = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t fi;
  apr_status_t st;
  CHECK_PTR(dir = apr_psprintf(mp, "%s/offline/%" APR_INT64_T_FMT, cache->cachedir, remoteid));
  CHECK_RC(util_path_exists(&exists, dir, nullptr, mp));
  // No folder, or one that cannot be opened, means no offline copy and returns 0. The caller
  // recognises this by *path being unchanged, so it should set *path beforehand.
  if (!exists || apr_dir_open(&d, dir, mp) != APR_SUCCESS) {
    d = nullptr;
    rv = 0;
    goto exit;
  }
  // APR_INCOMPLETE means that some requested field could not be filled in, not that the listing
  // has ended, so the loop goes on with that entry.
  while ((st = apr_dir_read(&fi, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *p = nullptr;
    apr_finfo_t pfi;
    if (strcmp(fi.name, ".") == 0 || strcmp(fi.name, "..") == 0) continue;
    CHECK_PTR(p = apr_pstrcat(mp, dir, "/", fi.name, nullptr));
    // Each entry found replaces the one before it, which is why the last one listed is returned. A
    // failing look ends the search with 1, even though *path may already hold an earlier entry.
    CHECK_RC(util_path_exists(&exists, p, &pfi, mp));
    if (exists) {
      *path = p;
      *mtime = pfi.mtime;
    }
  }
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

// The restored folder is looked at first and the trash store second, and a hit in the store
// overwrites both results. Because a later step can fail after the first hit, *path and *candel
// count only when the return is 0.
int cache_locate(cache_t *cache, const char **path, int32_t *candel, const char *digest, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  const char *p = nullptr, *trashdir = nullptr;
  apr_finfo_t fi;
  *path = nullptr;
  *candel = 0;
  if (!digest || !digest[0]) {
    LOG("digest is empty or null");
    goto exit;
  }
  // The digest becomes a file name and its first character a folder name, so it must pass this
  // check before any path is built from it.
  if (!cache_digest_ok(digest)) {
    LOG("digest '%s' is not a sha1 digest", digest);
    goto exit;
  }
  CHECK_PTR(p = apr_pstrcat(mp, cache->cachedir, "/restored/", digest, nullptr));
  // fi.mtime feeds the age test below, which divides down to whole seconds: a restore 59.9 s old
  // gives 59 and is used, one 60 s old gives 60 and is passed over. A modification time in the
  // future gives a negative age and counts as fresh.
  CHECK_RC(util_path_exists(&exists, p, &fi, mp));
  LOG_IF(VERBOSE_STATE, "checking for cached file in `%s`, exists %s", p, exists ? "y" : "n");
  // Only a fresh restore: an older one is the task engine's to clear.
  if (exists && (cache_now() - fi.mtime) / APR_USEC_PER_SEC <= CACHE_RESTORED_FRESH_S) {
    *path = p;
    *candel = -1;
  }
  CHECK_RC(cache_current_trashdir(cache, &trashdir, mp));
  // The store is split by first character: a digest starting with "a3" is looked up as trash/a/a3
  // and so on, the same path that cache_move_into_digest builds.
  CHECK_PTR(p = apr_psprintf(mp, "%s/%c/%s", trashdir, digest[0], digest));
  CHECK_RC(util_path_exists(&exists, p, nullptr, mp));
  if (exists) {
    *path = p;
    *candel = 1;
  }
  rv = 0;
exit:
  return rv;
}

int cache_restoredfile(cache_t *cache, const char **path, const char *name, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*path = apr_pstrcat(mp, cache->cachedir, "/restored/", name, nullptr));
  rv = 0;
exit:
  return rv;
}

int cache_tmpfile(cache_t *cache, const char **path, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  char *templ = nullptr;
  apr_file_t *f = nullptr;
  CHECK_PTR(dir = apr_pstrcat(mp, cache->cachedir, "/tmp", nullptr));
  CHECK_RC(util_private_mkdir(dir, mp));
  // apr_file_mktemp replaces the X characters in place, so the template must be writable memory.
  // Afterwards the same buffer holds the real name, which is what the caller gets.
  CHECK_PTR(templ = apr_pstrcat(mp, dir, "/tmpXXXXXX", nullptr));
  // The flags are spelled out without APR_FOPEN_DELONCLOSE, which APR's default for flags of 0
  // includes. With it the file would vanish at the close below.
  CHECK_APR(apr_file_mktemp(&f, templ, APR_FOPEN_CREATE | APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_EXCL, mp));
  CHECK_APR(apr_file_close(f));
  *path = templ;
  rv = 0;
exit:
  return rv;
}

// ---------------------------------------------------------------------------
// The trash store

int cache_touch_auxfile(cache_t *, const char *digfile, const char *comment, apr_pool_t *mp) {
  int rv = 1;
  const char *info = nullptr;
  apr_file_t *f = nullptr;
  apr_size_t n = 0;
  // The modification time of this file, not that of the content, is the entry's age for
  // cache_trim_trash_subdir.
  CHECK_PTR(info = apr_pstrcat(mp, digfile, ".info", nullptr));
  CHECK_RC(util_file_open(&f, info, UTIL_FILE_OPEN_DEFAULT, UTIL_PRIVATE_FILE_PERMS, mp));
  if (comment) CHECK_APR(apr_file_write_full(f, comment, strlen(comment), &n));
  CHECK_APR(apr_file_close(f));
  f = nullptr;
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

// Whether file still is the content digest names, which the stored entry of
// size entrysize holds: the sizes first, then the digest cache for the file's
// identity, else a fresh hash (*real gets it, for the caller to reuse).
static int cache_still_is(int *same, const char **real, const char *file, apr_off_t entrysize, const char *digest,
                          apr_pool_t *mp) {
  int rv = 1;
  apr_finfo_t fi;
  const char *cached = nullptr;
  *same = 0;
  *real = nullptr;
  CHECK_RC(util_stat(&fi, file, APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_IDENT, mp));
  // The cached digest is asked for only when the sizes agree. Without STATE, or when the lookup
  // fails or gives another digest, the file is hashed. On this quick path *real stays null.
  if (fi.size == entrysize && STATE && state_fetch_digest_by_finfo(STATE, &cached, &fi, mp) == 0 &&
      strcmp(cached, digest) == 0) {
    *same = 1;
    rv = 0;
    goto exit;
  }
  // The file is hashed even when the sizes already differ, because the caller then needs the real
  // digest to store the content under.
  CHECK_RC(util_file_digest(real, file, mp));
  *same = fi.size == entrysize && strcmp(*real, digest) == 0;
  rv = 0;
exit:
  return rv;
}

// The move of cache_move_into; verified says that digest was just computed
// from the file itself.
static int cache_move_into_digest(cache_t *cache, const char *file, const char *digest, bool verified,
                                  apr_pool_t *mp) {
  int rv = 1, exists = 0, renamed = 0, same = 0;
  const char *trashdir = nullptr, *digdir = nullptr, *digfile = nullptr, *tmpfile = nullptr, *real = nullptr;
  apr_finfo_t efi;
  if (!cache_digest_ok(digest)) {
    LOG("digest '%s' is not a sha1 digest", digest ? digest : "(null)");
    goto exit;
  }
  CHECK_RC(cache_current_trashdir(cache, &trashdir, mp));
  CHECK_PTR(digdir = apr_psprintf(mp, "%s/%c", trashdir, digest[0]));
  CHECK_PTR(digfile = apr_pstrcat(mp, digdir, "/", digest, nullptr));
  CHECK_RC(util_path_exists(&exists, digfile, &efi, mp));
  if (exists) {
    // A digest just computed from the file needs no second check, so an existing entry is the same
    // content at once.
    if (verified) {
      same = 1;
    } else {
      CHECK_RC(cache_still_is(&same, &real, file, efi.size, digest, mp));
    }
    if (same) {
      LOG_IF(VERBOSE_STATE, "trash entry for `%s` (%s) alreay exists", file, digest);
      util_file_remove(file, mp);
      rv = 0;
      goto exit;
    }
    // The caller's digest is stale (the file changed after it was hashed):
    // deleting it would lose the new content.
    LOG("`%s` is no longer %s but %s: stored under its own digest", file, digest, real);
    // This goes at most one level deep: with verified true, an existing entry for real ends in the
    // branch above, and a missing one leads to the move below.
    rv = cache_move_into_digest(cache, file, real, true, mp);
    goto exit;
  }
  // A name no other mover can hold at the same time: the time, moved on by a
  // microsecond while the name is taken.
  for (apr_time_t t = apr_time_now(); !renamed; t++) {
    int r = 0;
    // The time is about 1.7e15 microseconds, below 2^53 (about 9.0e15), so a double holds it
    // exactly and each step of t gives a different name.
    CHECK_PTR(tmpfile = apr_psprintf(mp, "%s/%f.tmp", trashdir, static_cast<double>(t)));
    r = util_rename_noreplace(file, tmpfile, mp);
    if (r == 1) CHECK_RC(util_rename(file, tmpfile, mp));  // another volume: copied
    renamed = r != 2;
  }
  // On failure the file is moved back to its old path if possible. Both outcomes return 1, so
  // after a failure the caller cannot assume that the file is still where it was; the log tells
  // which case it is.
  if (util_private_mkdir(digdir, mp) != 0 || util_rename(tmpfile, digfile, mp) != 0) {
    if (util_rename(tmpfile, file, mp) == 0)
      LOG("`%s` is back in its place after a failed move into the trash store", file);
    else
      LOG("`%s` could not go back: kept in the trash folder as `%s`", file, tmpfile);
    goto exit;
  }
  // The result is not checked because the content is already in place and the move has succeeded.
  // If the ".info" file is missing later, cache_trim_trash_subdir creates one.
  cache_touch_auxfile(cache, digfile, file, mp);
  rv = 0;
exit:
  return rv;
}

// The digest is the caller's word and may be out of date, hence false: an existing entry makes the
// file be checked before it is deleted.
int cache_move_into(cache_t *cache, const char *file, const char *digest, apr_pool_t *mp) {
  return cache_move_into_digest(cache, file, digest, false, mp);
}

int cache_move_restored_files(cache_t *cache, apr_array_header_t **sinfos, apr_pool_t *mp) {
  int rv = 1;
  const char *dirname = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t fi;
  apr_status_t st;
  // 1000 is only the starting capacity; APR arrays grow when pushed to. A missing restored folder
  // leaves the array empty and returns 0.
  CHECK_PTR(*sinfos = apr_array_make(mp, 1000, sizeof(state_info_t *)));
  CHECK_PTR(dirname = apr_pstrcat(mp, cache->cachedir, "/restored", nullptr));
  if (apr_dir_open(&d, dirname, mp) != APR_SUCCESS) {
    d = nullptr;
    rv = 0;
    goto exit;
  }
  while ((st = apr_dir_read(&fi, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *path = nullptr, *name = nullptr;
    apr_finfo_t pfi;
    state_info_t *si = nullptr;
    // Hex names only: temporary names of decryptions in progress stay.
    if (!cache_all_of(fi.name, "0123456789abcdef")) continue;
    // The copy lives in mp beside the array, independent of the directory listing that supplied
    // fi.name.
    CHECK_PTR(name = apr_pstrdup(mp, fi.name));
    CHECK_PTR(path = apr_pstrcat(mp, dirname, "/", name, nullptr));
    // This has to precede the move, since afterwards nothing is left at path to examine.
    if (apr_stat(&pfi, path, APR_FINFO_SIZE | APR_FINFO_MTIME | APR_FINFO_IDENT, mp) != APR_SUCCESS) continue;
    // A file that cannot be moved is skipped and gets no element in *sinfos; the others still go
    // ahead. Hex names of another length than 40 pass the filter above but are refused here.
    if (cache_move_into(cache, path, name, mp) != 0) continue;
    CHECK_PTR(si = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t))));
    SI_SET(si, digest, name);
    // The digest cache's key, at full width like every other writer's.
    state_info_set_identity(si, &pfi);
    APR_ARRAY_PUSH(*sinfos, state_info_t *) = si;
  }
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

int cache_delete_files_in_subdir(cache_t *cache, const char *subdir, int64_t olderthan, cache_progress_fn_t progfunc,
                                 void *progdata, apr_pool_t *mp) {
  int rv = 1;
  const char *dir = nullptr;
  apr_array_header_t *paths = nullptr;
  CHECK_PTR(dir = apr_pstrcat(mp, cache->cachedir, "/", subdir, nullptr));
  // A folder that cannot be listed counts as empty and returns 0, and in that case progfunc is not
  // called.
  if (util_glob_dir(nullptr, &paths, dir, "*", mp) != 0) {
    rv = 0;
    goto exit;
  }
  for (int i = 0; i < paths->nelts; i++) {
    const char *p = APR_ARRAY_IDX(paths, i, const char *);
    apr_finfo_t fi;
    if (olderthan == 0)
      util_file_remove(p, mp);
    else if (apr_stat(&fi, p, APR_FINFO_MTIME, mp) == APR_SUCCESS && fi.mtime < olderthan)
      util_file_remove(p, mp);
  }
  // The count is of entries listed, not removed: with 5 files of which 2 are old enough, progfunc
  // gets 5. A non-zero answer makes this function fail, which is how cache_purge is stopped.
  if (progfunc) CHECK_RC(progfunc(progdata, 0, paths->nelts, 0, 0));
  rv = 0;
exit:
  return rv;
}

int cache_purge(cache_t *cache, cache_progress_fn_t progfunc, void *progdata, apr_pool_t *mp) {
  static const char *const others[] = {"blobs", "tmp", "upload", "backfill", "restored", "vault", "report"};
  int rv = 1;
  apr_pool_t *sub = nullptr;
  // The path lists go into a pool of their own, cleared after each folder, so a large cache does
  // not pile up memory in mp.
  CHECK_APR(apr_pool_create(&sub, mp));
  // Only the sixteen sub-folders are emptied. A file kept directly under trash/ with a ".tmp" name
  // is not touched by the purge.
  for (int i = 0; i < 16; i++) {
    CHECK_RC(cache_delete_files_in_subdir(cache, apr_psprintf(sub, "trash/%x", i), 0, progfunc, progdata, sub));
    apr_pool_clear(sub);
  }
  for (const char *name : others) {
    CHECK_RC(cache_delete_files_in_subdir(cache, name, 0, progfunc, progdata, sub));
    apr_pool_clear(sub);
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int cache_trim(cache_t *cache, int64_t maxage, state_t *state, apr_pool_t *mp) {
  // One reading of the clock serves the trash and blob limits. With maxage 0 the trash limit is
  // now, so every entry past the 10 s grace is old enough to go. The results of the steps are
  // ignored, so a failure in one folder does not keep the next from being trimmed.
  apr_time_t now = cache_now();
  for (int i = 0; i < 16; i++) {
    char name[4];
    snprintf(name, sizeof name, "%x", i);
    cache_trim_trash_subdir(cache, now - maxage, name, state, mp);
  }
  cache_trim_upload(cache, state, mp);
  cache_trim_backfill(cache, mp);
  cache_delete_files_in_subdir(cache, "blobs", now - CACHE_BLOB_AGE, nullptr, nullptr, mp);
  return 0;
}

// The ".info" files drive the trim: their age decides, and the content goes together with them. A
// content file met on its own is only given a missing ".info".
int cache_trim_trash_subdir(cache_t *cache, int64_t olderthan, const char *subdir, state_t *state, apr_pool_t *mp) {
  int rv = 1;
  apr_time_t recent = cache_now() - CACHE_TRASH_GRACE;
  const char *dir = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t fi;
  apr_status_t st;
  CHECK_PTR(dir = apr_pstrcat(mp, cache->cachedir, "/trash/", subdir, nullptr));
  if (apr_stat(&fi, dir, APR_FINFO_TYPE, mp) != APR_SUCCESS) {
    rv = 0;
    goto exit;
  }
  if (strlen(dir) > 1000) {
    LOG("trashsubdir `%s` too long", dir);
    goto exit;
  }
  CHECK_APR(apr_dir_open(&d, dir, mp));
  while ((st = apr_dir_read(&fi, APR_FINFO_NAME | APR_FINFO_MTIME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *path = nullptr, *content = nullptr;
    size_t len = strlen(fi.name);
    int exists = 0;
    if (strcmp(fi.name, ".") == 0 || strcmp(fi.name, "..") == 0) continue;
    // An overlong name ends the scan of this folder with 1; entries already handled stay handled,
    // later ones wait.
    if (len > 100) {
      LOG("unexpectedly long name `%s`", fi.name);
      goto exit;
    }
    CHECK_PTR(path = apr_pstrcat(mp, dir, "/", fi.name, nullptr));
    if (len == 40 && cache_all_of(fi.name, "0123456789abcdef")) {
      const char *info = apr_pstrcat(mp, path, ".info", nullptr);
      if (info && util_path_exists(&exists, info, nullptr, mp) == 0 && !exists) {
        // A content without its age: it starts one now.
        LOG("creating missing auxfile for `%s`", path);
        cache_touch_auxfile(cache, path, "unknown", mp);
      }
      continue;
    }
    // The pattern is looser than the digest check: it tests only the first character and the one
    // before ".info", and so needs at least two characters there.
    if (apr_fnmatch("[0-9a-f]*[0-9a-f].info", fi.name, 0) != APR_SUCCESS) continue;
    // The time may be absent when the read was incomplete, so its valid flag is tested before
    // fi.mtime is used.
    if (!(fi.valid & APR_FINFO_MTIME) || fi.mtime > recent) continue;
    // 5 is the length of ".info": a 45-character name gives back its 40-character digest.
    CHECK_PTR(content = apr_pstrndup(mp, path, strlen(path) - 5));
    if (fi.mtime < olderthan) {
      // Should the content outlive its ".info", the next trim finds it without one and starts its
      // age anew, so it is not left behind for good.
      util_file_remove(path, mp);
      util_file_remove(content, mp);
    } else if (util_path_exists(&exists, content, nullptr, mp) == 0 && !exists) {
      util_file_remove(path, mp);
    } else {
      // Back in the sync folder: the store's copy is not needed.
      int32_t count = 0;
      int64_t sd = util_to_shortdigest(apr_pstrndup(mp, fi.name, len - 5));
      // Without a state, or when the query fails, the entry stays until its age removes it. Only a
      // successful count above 0 shows that the content is back.
      if (state && state_count_local_by_shortdigest(state, &count, sd, mp) == 0 && count > 0) {
        util_file_remove(path, mp);
        util_file_remove(content, mp);
      }
    }
  }
  rv = 0;
exit:
  if (d) {
    // A failed close turns an otherwise successful trim into 1.
    apr_status_t cst = apr_dir_close(d);
    if (cst != APR_SUCCESS) {
      LOG_APR(cst, "(%s) failed", "apr_dir_close(d)");
      rv = 1;
    }
  }
  return rv;
}

// The entries of a records folder whose names are decimal numbers, with
// their modification times, for the two record trims.
template <class F>
static int cache_each_record(cache_t *cache, const char *subdir, apr_pool_t *mp, F &&f) {
  int rv = 1;
  const char *dir = nullptr;
  apr_dir_t *d = nullptr;
  apr_finfo_t fi;
  apr_status_t st;
  CHECK_PTR(dir = apr_pstrcat(mp, cache->cachedir, "/", subdir, nullptr));
  if (apr_stat(&fi, dir, APR_FINFO_TYPE, mp) != APR_SUCCESS) {
    rv = 0;
    goto exit;
  }
  CHECK_APR(apr_dir_open(&d, dir, mp));
  while ((st = apr_dir_read(&fi, APR_FINFO_NAME | APR_FINFO_MTIME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
    const char *path = nullptr;
    // Digits only also leaves out "." and "..". Entries without a modification time are skipped
    // because the callers decide by age.
    if (!cache_all_of(fi.name, "0123456789") || !(fi.valid & APR_FINFO_MTIME)) continue;
    CHECK_PTR(path = apr_pstrcat(mp, dir, "/", fi.name, nullptr));
    // The callback gets the number parsed from the name, so upload/1234 arrives as 1234. It may
    // delete the file at path, as both trims do.
    f(path, static_cast<int64_t>(apr_atoi64(fi.name)), static_cast<int64_t>(fi.mtime));
  }
  rv = 0;
exit:
  if (d) apr_dir_close(d);
  return rv;
}

int cache_trim_upload(cache_t *cache, state_t *state, apr_pool_t *mp) {
  // The limits are 60 s and 6,000 s (100 minutes) back from the same moment.
  apr_time_t now = cache_now(), recent = now - CACHE_UPLOAD_GRACE, old = now - CACHE_UPLOAD_AGE;
  return cache_each_record(cache, "upload", mp, [&](const char *path, int64_t shortdigest, int64_t mtime) {
    int32_t remote = 0, local = 0;
    // The grace comes before the other tests: a record 30 s old stays even if the content is
    // already known remotely. Past 100 minutes it goes without asking the state; in between, a
    // missing state or failed query keeps it.
    if (mtime > recent) return;
    if (mtime < old)
      util_file_remove(path, mp);
    else if (state && state_count_remote_by_shortdigest(state, &remote, shortdigest, mp) == 0 && remote > 0)
      util_file_remove(path, mp);  // the service knows the content
    else if (state && state_count_local_by_shortdigest(state, &local, shortdigest, mp) == 0 && local == 0)
      util_file_remove(path, mp);  // no local file needs it any more
  });
}

int cache_trim_backfill(cache_t *cache, apr_pool_t *mp) {
  apr_time_t old = cache_now() - CACHE_UPLOAD_AGE;
  return cache_each_record(cache, "backfill", mp, [&](const char *path, int64_t, int64_t mtime) {
    // No separate grace is needed here, as the 100-minute limit already spares recent records.
    if (mtime < old) util_file_remove(path, mp);
  });
}

int cache_int64_cmp(const void *a, const void *b) {
  int64_t x = *static_cast<const int64_t *>(a), y = *static_cast<const int64_t *>(b);
  // Comparing avoids narrowing a difference to int: 4294967296 minus 0 would become 0 there and
  // make two different values look equal.
  return x < y ? -1 : x > y ? 1 : 0;
}

int cache_fetch_all_trash(cache_t *cache, apr_array_header_t **list, apr_pool_t *mp) {
  int rv = 1;
  const char *trashdir = nullptr;
  CHECK_PTR(*list = apr_array_make(mp, 10000, sizeof(int64_t)));
  CHECK_RC(cache_current_trashdir(cache, &trashdir, mp));
  for (const char *c = "0123456789abcdef"; *c; c++) {
    apr_dir_t *d = nullptr;
    apr_finfo_t fi;
    apr_status_t st;
    // This marks where the folder's elements begin. With first 3 and 5 elements after the listing,
    // the sort below covers 2 elements from byte 24.
    int first = (*list)->nelts;
    // A sub-folder exists only after something was moved into it, so one that cannot be opened is
    // passed over.
    if (apr_dir_open(&d, apr_psprintf(mp, "%s/%c", trashdir, *c), mp) != APR_SUCCESS) continue;
    while ((st = apr_dir_read(&fi, APR_FINFO_NAME, d)) == APR_SUCCESS || st == APR_INCOMPLETE) {
      // The length test leaves out the ".info" files, so each content is counted once.
      if (strlen(fi.name) != 40 || !cache_all_of(fi.name, "0123456789abcdef")) continue;
      APR_ARRAY_PUSH(*list, int64_t) = util_to_shortdigest(fi.name);
    }
    apr_dir_close(d);
    // Only this folder's part is sorted, and the parts follow each other by first character. The
    // whole list is therefore ascending only as long as short digests rise with the digest's first
    // character.
    qsort((*list)->elts + first * sizeof(int64_t), static_cast<size_t>((*list)->nelts - first), sizeof(int64_t),
          cache_int64_cmp);
  }
  rv = 0;
exit:
  return rv;
}

int cache_fetch_all_upload(cache_t *cache, apr_array_header_t **list, apr_pool_t *mp) {
  int rv = 1;
  CHECK_PTR(*list = apr_array_make(mp, 1000, sizeof(int64_t)));
  CHECK_RC(cache_each_record(cache, "upload", mp, [&](const char *, int64_t shortdigest, int64_t) {
    APR_ARRAY_PUSH(*list, int64_t) = shortdigest;
  }));
  // Directory order is arbitrary, so the whole list is sorted once. A missing upload folder gives
  // an empty list and 0.
  qsort((*list)->elts, static_cast<size_t>((*list)->nelts), sizeof(int64_t), cache_int64_cmp);
  rv = 0;
exit:
  return rv;
}
