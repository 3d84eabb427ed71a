// Small file formats and SQLite database checks.
#include "base/util_format.h"

#include <apr_file_io.h>
#include <apr_strings.h>
#include <cJSON.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "base/log.h"
#include "base/util.h"

// Ends in one of three ways, each returning 0: a missing, unopenable or unparseable file gives
// *shareid 0, parsed JSON without a usable number under "shareid" gives -1, and anything else
// gives the number itself.
int util_parse_infofile(const char *dir, const char *name, int64_t *shareid, apr_pool_t *mp) {
  char path[4096], buf[4096];
  int exists = 0;
  apr_file_t *f = nullptr;
  cJSON *json = nullptr, *item = nullptr;

  *shareid = 0;
  apr_snprintf(path, sizeof path, "%s/%s", dir, name);
  apr_cpystrn(buf, "{ \"shareid\" : 0 }", sizeof buf);
  if (util_path_exists(&exists, path, nullptr, mp) == 0 && exists == 1 &&
      apr_file_open(&f, path, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, mp) == APR_SUCCESS) {
    // One byte is held back, so at most 4095 bytes are read and the zeroed buffer stays a
    // terminated string for cJSON_Parse.
    apr_size_t n = sizeof buf - 1;
    memset(buf, 0, sizeof buf);
    apr_file_read_full(f, buf, n, &n);
    apr_file_close(f);
  }
  if (!(json = cJSON_Parse(buf))) return 0;
  item = cJSON_IsObject(json) ? cJSON_GetObjectItemCaseSensitive(json, "shareid") : nullptr;
  // The bound lies below 2^63 (about 9.22e18), beyond which the cast to int64_t would be
  // undefined; NaN and infinities are refused for the same reason.
  if (item && cJSON_IsNumber(item) && std::isfinite(item->valuedouble) && std::fabs(item->valuedouble) < 9.2e18)
    *shareid = static_cast<int64_t>(item->valuedouble);
  else
    *shareid = -1;
  cJSON_Delete(json);
  return 0;
}

int util_update_infofile(const char *dir, const char *name, int64_t shareid, apr_pool_t *mp) {
  int rv = 1;
  char filename[4096], out[256], old[256];
  apr_size_t len, n = sizeof old;
  apr_off_t zero = 0;
  apr_file_t *f = nullptr;
  apr_status_t st;

  apr_snprintf(filename, sizeof filename, "%s/%s", dir, name);
  apr_snprintf(out, sizeof out, "{\"shareid\":%" APR_INT64_T_FMT "}", static_cast<apr_int64_t>(shareid));
  len = strlen(out);
  CHECK_APR(apr_file_open(&f, filename, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_BINARY,
                          APR_FPROT_OS_DEFAULT, mp));
  // End of file is the normal outcome here, since the expected text is far shorter than old. A
  // newly created file gives n = 0 and so counts as different.
  st = apr_file_read_full(f, old, sizeof old, &n);
  if ((st == APR_SUCCESS || APR_STATUS_IS_EOF(st)) && n == len && memcmp(old, out, len) == 0) {
    st = apr_file_close(f);
    f = nullptr;
    CHECK_APR(st);
    return 0;
  }
  // The read above moved the file position, so the write must first go back to the start.
  CHECK_APR(apr_file_seek(f, APR_SET, &zero));
  CHECK_APR(apr_file_write_full(f, out, len, nullptr));
  // Cuts off what a longer old text leaves behind: replacing {"shareid":100} (15 bytes) by
  // {"shareid":7} (13 bytes) would otherwise keep a trailing "0}".
  CHECK_APR(apr_file_trunc(f, static_cast<apr_off_t>(len)));
  CHECK_APR(apr_file_flush(f));
  st = apr_file_close(f);
  f = nullptr;
  CHECK_APR(st);
  rv = 0;
exit:
  if (f) apr_file_close(f);
  return rv;
}

// Compresses src into a single gzip stream at dst. Returns 0 when done, 1 on failure and 2 when
// progress asks to stop; dst is removed on each nonzero result.
int util_zip_file(const char *src, const char *dst, curl_progress_callback progress, void *arg, apr_pool_t *mp) {
  static const apr_size_t UTIL_ZIP_BLOCK = 65536;
  int rv = 1;
  gzFile z = nullptr;
  apr_file_t *f = nullptr;
  apr_finfo_t finfo;
  apr_status_t st;
  apr_size_t n;
  double total = 0;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[UTIL_ZIP_BLOCK]);

  CHECK_PTR(buf.get());
  CHECK_PTR(z = gzopen(dst, "wb"));
  CHECK_APR(apr_file_open(&f, src, APR_FOPEN_READ | APR_FOPEN_BINARY, APR_FPROT_OS_DEFAULT, mp));
  CHECK_APR(apr_file_info_get(&finfo, APR_FINFO_SIZE, f));
  for (;;) {
    // n carries the capacity in and the byte count out, so it must be reset before each read.
    n = UTIL_ZIP_BLOCK;
    st = apr_file_read(f, buf.get(), &n);
    if (APR_STATUS_IS_EOF(st)) break;
    // A read error would leave a truncated archive that looks complete.
    CHECK_APR(st);
    total += static_cast<double>(n);
    if (gzwrite(z, buf.get(), static_cast<unsigned>(n)) < static_cast<int>(n)) {
      LOG("gzwrite failed");
      goto exit;
    }
    // The amounts go into the upload pair of curl's callback (total, then done so far), counted in
    // uncompressed source bytes.
    if (progress && progress(arg, 0, 0, static_cast<double>(finfo.size), total) != 0) {
      LOG("zip %s aborted", src);
      rv = 2;
      goto exit;
    }
  }
  apr_file_close(f);
  f = nullptr;
  {
    // The last compressed bytes are written here: a full disk shows up now.
    int zrc = gzclose(z);
    // gzclose frees the stream even when it reports an error, so z is cleared before the check to
    // keep the exit path from closing it twice.
    z = nullptr;
    if (zrc != Z_OK) {
      LOG("gzclose `%s` failed (%d)", dst, zrc);
      goto exit;
    }
  }
  rv = 0;
exit:
  if (z) gzclose(z);
  if (f) apr_file_close(f);
  if (rv != 0) apr_file_remove(dst, mp);
  return rv;
}

// Sets *siglen to the length of the first matching signature, or 0 when none matches. A len of 0
// means text is zero-terminated and gets measured.
int util_detect_unicode_sig(const char *text, size_t len, int *siglen) {
  struct sig_t {
    unsigned char bytes[5];
    int n;       // bytes to match
    int result;  // signature length
  };
  // In this order: FF FE 00 00 must not be taken for UTF-16 LE, and the
  // UTF-7 form with its hyphen before the short forms.
  static const sig_t SIGS[] = {
      {{0xFE, 0xFF}, 2, 2},
      {{0xFF, 0xFE, 0x00, 0x00}, 4, 4},
      {{0xFF, 0xFE}, 2, 2},
      {{0xEF, 0xBB, 0xBF}, 3, 3},
      {{0x00, 0x00, 0xFE, 0xFF}, 4, 4},
      {{0x0E, 0xFE, 0xFF}, 3, 3},
      {{0xFB, 0xEE, 0x28}, 3, 3},
      {{0x2B, 0x2F, 0x76, 0x38, 0x2D}, 5, 5},
      {{0x2B, 0x2F, 0x76, 0x38}, 4, 4},
      {{0x2B, 0x2F, 0x76, 0x39}, 4, 4},
      {{0x2B, 0x2F, 0x76, 0x2B}, 4, 4},
      {{0x2B, 0x2F, 0x76, 0x2F}, 4, 4},
      {{0xDD, 0x73, 0x66, 0x73}, 4, 4},
  };
  unsigned char head[5];
  if (!siglen) {
    LOG("%s returned NULL", "siglen");
    return 1;
  }
  if (len == 0) len = strlen(text);
  // The filler lets short texts be compared at full width without a false match: the two bytes FF
  // FE become FF FE A5 A5 A5, which miss the four-byte entry and match the two-byte one.
  memset(head, 0xA5, sizeof head);  // 0xA5 occurs in no signature
  memcpy(head, text, len < sizeof head ? len : sizeof head);
  *siglen = 0;
  for (const sig_t &s : SIGS) {
    if (memcmp(head, s.bytes, static_cast<size_t>(s.n)) == 0) {
      *siglen = s.result;
      break;
    }
  }
  return 0;
}

// The result is a copy in mp even when no signature was found, so it does not depend on src
// staying alive.
int util_strip_bom(const char **bomfreestr, const char *src, size_t srclen, apr_pool_t *mp) {
  int rv = 1, siglen = 0;
  if (srclen == 0) srclen = strlen(src);
  CHECK_RC(util_detect_unicode_sig(src, srclen, &siglen));
  // Guards the unsigned subtraction below, which would wrap to a huge length.
  if (static_cast<size_t>(siglen) > srclen) {
    *bomfreestr = nullptr;
    LOG("siglen (%lu) > srclen(%ld)", static_cast<unsigned long>(siglen), static_cast<long>(srclen));
    goto exit;
  }
  CHECK_PTR(*bomfreestr = apr_pstrndup(mp, src + siglen, srclen - static_cast<size_t>(siglen)));
  rv = 0;
exit:
  return rv;
}

// Opens an existing database read-write without creating it.
static sqlite3 *util_db_open_existing(const char *dbname) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(dbname, &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    LOG_SQL(db, "open db %s failed", dbname);
    // SQLite usually hands back a handle even when opening fails; it supplies the error message
    // and still has to be closed.
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

// Each row first sets the flag again, so the last row decides. A sound database yields the single
// row "ok".
int util_db_corrupt_callback(void *corrupt, int count, char **values, char **names) {
  int *c = static_cast<int *>(corrupt);
  *c = 1;
  for (int i = 0; i < count; i++)
    if (names[i] && values[i] && strcmp(names[i], "integrity_check") == 0 && strcmp(values[i], "ok") == 0) *c = 0;
  return 0;
}

static bool util_db_rc_is_busy(int rc) {
  // Extended codes keep the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY.
  rc &= 0xff;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// *corrupt means something only when 0 is returned. A missing database counts as sound, one that
// cannot be opened as corrupt.
int util_db_is_corrupt(const char *dbname, int *corrupt, apr_pool_t *mp) {
  int rv = 1, exists = 0, rc;
  sqlite3 *db = nullptr;
  *corrupt = 1;
  CHECK_RC(util_path_exists(&exists, dbname, nullptr, mp));
  if (!exists) {
    *corrupt = 0;
    return 0;
  }
  if (!(db = util_db_open_existing(dbname))) return 0;
  rc = sqlite3_exec(db, "PRAGMA integrity_check", util_db_corrupt_callback, corrupt, nullptr);
  if (util_db_rc_is_busy(rc)) {
    // Another holder is no sign of damage: the answer is unknown.
    LOG_SQL(db, "cannot check %s while it is busy", dbname);
    *corrupt = 0;
    sqlite3_close(db);
    return 1;
  }
  if (rc != SQLITE_OK) {
    LOG_SQL(db, "integrity check of %s failed", dbname);
    *corrupt = 1;
  }
  sqlite3_close(db);
  rv = 0;
exit:
  return rv;
}

// *ok = 1 when sql compiles on the existing database dbname; 1 when the
// database is busy and so no answer can be given.
static int util_db_compiles(const char *dbname, const char *sql, int *ok) {
  sqlite3 *db = util_db_open_existing(dbname);
  sqlite3_stmt *stmt = nullptr;
  int rc, busy;
  *ok = 0;
  if (!db) return 0;
  // Compiling makes SQLite read the schema, so an unreadable database or a missing table fails
  // here without the statement ever being run.
  rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
  if (rc == SQLITE_OK) *ok = 1;
  busy = util_db_rc_is_busy(rc);
  if (busy) LOG_SQL(db, "cannot check %s while it is busy", dbname);
  // The statement must go before the close, which would otherwise refuse with SQLITE_BUSY;
  // finalizing null does nothing.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return busy;
}

// Reads only as far as compiling needs, so damage inside table contents goes unnoticed;
// util_db_is_corrupt walks the whole database instead.
int util_db_quick_corrupt_check(const char *dbname, int *corrupt, apr_pool_t *mp) {
  int rv = 1, exists = 0, ok = 0;
  *corrupt = 1;
  CHECK_RC(util_path_exists(&exists, dbname, nullptr, mp));
  if (!exists) {
    *corrupt = 0;
    return 0;
  }
  if (util_db_compiles(dbname, "SELECT * FROM sqlite_master limit 0", &ok)) {
    *corrupt = 0;
    goto exit;
  }
  if (ok) *corrupt = 0;
  rv = 0;
exit:
  return rv;
}

// A missing or unopenable database returns 0 with *has 0; only a failed path check or a busy
// database returns 1.
int util_db_has_dbversion(const char *dbname, int *has, apr_pool_t *mp) {
  int rv = 1, exists = 0;
  *has = 0;
  CHECK_RC(util_path_exists(&exists, dbname, nullptr, mp));
  if (exists && util_db_compiles(dbname, "SELECT * FROM dbversion limit 0", has)) goto exit;
  rv = 0;
exit:
  return rv;
}

// Copies page by page through SQLite's backup interface. Returns 1 on any failure, and also when
// progress asks to stop.
int util_db_copy(const char *srcpath, const char *dstpath, curl_progress_callback progress, void *arg,
                 apr_pool_t *) {
  int rv = 1, rc, fd;
  sqlite3 *src = nullptr, *dst = nullptr;
  sqlite3_backup *backup = nullptr;

  // The source must exist: opening it with create would copy an empty
  // database over the destination.
  if (!(src = util_db_open_existing(srcpath))) goto exit;
  // A new destination is one of our databases: private to the user.
  if ((fd = open(dstpath, O_WRONLY | O_CREAT | O_CLOEXEC, 0600)) >= 0) close(fd);
  // A failure of the open above is left for this call to report. An existing destination keeps its
  // mode, as the 0600 applies only on creation.
  if (sqlite3_open(dstpath, &dst) != SQLITE_OK) {
    LOG_SQL(dst, "open db %s failed", dstpath);
    goto exit;
  }
  if (!(backup = sqlite3_backup_init(dst, "main", src, "main"))) {
    LOG("sqlite3_backup_init failed %s", sqlite3_errmsg(dst));
    goto exit;
  }
  for (;;) {
    // Copies up to 1000 pages per round. A busy or locked result ends the copy like any other
    // error.
    rc = sqlite3_backup_step(backup, 1000);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_OK) {
      LOG("backup_step failed %s", sqlite3_errstr(rc));
      goto exit;
    }
    int total = sqlite3_backup_pagecount(backup);
    // With 2500 pages the callback sees 1000 and then 2000; the round that finishes returns
    // SQLITE_DONE and leaves the loop without a call.
    if (progress && progress(arg, 0, 0, total, total - sqlite3_backup_remaining(backup)) != 0) {
      LOG("callback aborted");
      goto exit;
    }
  }
  rc = sqlite3_backup_finish(backup);
  backup = nullptr;
  if (rc != SQLITE_OK) {
    LOG("backup_finish failed %s", sqlite3_errstr(rc));
    goto exit;
  }
  rc = sqlite3_close(dst);
  if (rc != SQLITE_OK) {
    LOG("close db %s failed: %s", dstpath, sqlite3_errstr(rc));
    goto exit;
  }
  // Cleared only after a successful close, because a refused sqlite3_close leaves the handle open
  // for the exit path.
  dst = nullptr;
  rc = sqlite3_close(src);
  if (rc != SQLITE_OK) {
    LOG("close db %s failed: %s", srcpath, sqlite3_errstr(rc));
    goto exit;
  }
  src = nullptr;
  rv = 0;
exit:
  // The backup has to finish before its two connections close; finishing it early rolls back what
  // was written to the destination.
  if (backup) sqlite3_backup_finish(backup);
  if (dst) sqlite3_close(dst);
  if (src) sqlite3_close(src);
  return rv;
}
