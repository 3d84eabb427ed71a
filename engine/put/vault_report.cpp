// The report of a copy to vault: the copied path walked once more and each
// entry compared with the vault, one record per entry in a private
// temporary file, then the report's sections written from those records,
// and the report uploaded next to the device folders.
#include <apr_portable.h>
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "base/ftw_walk.h"
#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "put/put.h"
#include "put/put_round.h"
#include "put/vault.h"
#include "state/state_remote.h"
#include "state/state_rows.h"
#include "transfer/upload.h"

// Walks a copied path, compares each entry with the state database's record of the remote side,
// and turns the outcome into a text report that is then uploaded. The walk callback tallies counts
// in a shared context and appends one binary record per entry to a temporary file, which a closing
// end record terminates. The summary comes from the counts alone, while each list section rereads
// the records from the start and keeps the statuses in its mask. So the walk and the end record
// must be complete before any section is written. Uploading is a separate call that takes the path
// of the finished report.
#define PLURAL_FILES(n) ((n) > 1 ? "files" : "file")
#define PLURAL_ITEMS(n) ((n) > 1 ? "items" : "item")

// ---- records ----

static void vault_put_le32(unsigned char *p, uint32_t v) {
  // Least significant byte first whatever the host order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; i++) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

static uint32_t vault_get_le32(const unsigned char *p) {
  uint32_t v = 0;
  // The cast comes before the shift: a plain byte would promote to signed int, and a high byte of
  // 0x80 or more shifted by 24 would reach its sign bit.
  for (int i = 0; i < 4; i++) v |= static_cast<uint32_t>(p[i]) << (8 * i);
  return v;
}

// Layout: a 4-byte length, a 4-byte status, then desc and path, each with its NUL, then zero
// padding. The length counts everything after itself, the status included. Null strings are stored
// as empty ones.
int vault_write_report_record(apr_file_t *f, const vault_report_record_t *rec, apr_pool_t *) {
  int rv = 1;
  const char *desc = rec->desc ? rec->desc : "", *path = rec->path ? rec->path : "";
  size_t desclen = strlen(desc), pathlen = strlen(path);
  // The body is padded to a multiple of 8. With an empty desc and the path "/a/b" it is 4 + 1 + 5
  // = 10, so padlen is 6, the stored length 16 and the whole record 20 bytes.
  size_t body = 4 + desclen + 1 + pathlen + 1, padlen = (8 - body % 8) % 8;
  unsigned char head[8], pad[8] = {0};
  if (body + padlen > UINT32_MAX) {
    LOG("report record of `%s` too long", path);
    goto exit;
  }
  vault_put_le32(head, static_cast<uint32_t>(body + padlen));
  vault_put_le32(head + 4, static_cast<uint32_t>(rec->status));
  CHECK_APR(apr_file_write_full(f, head, 8, nullptr));
  CHECK_APR(apr_file_write_full(f, desc, desclen + 1, nullptr));
  CHECK_APR(apr_file_write_full(f, path, pathlen + 1, nullptr));
  if (padlen) CHECK_APR(apr_file_write_full(f, pad, padlen, nullptr));
  rv = 0;
exit:
  return rv;
}

// Reads the record at the current file position. The desc and path in rec point into *buf, so they
// hold only until the next call with the same buffer. The caller starts with a null buffer and
// length 0, and the buffer is replaced by a larger one only when a record does not fit.
int vault_read_report_record(apr_file_t *f, vault_report_record_t *rec, char **buf, apr_size_t *buflen,
                             apr_pool_t *mp) {
  int rv = 1;
  unsigned char head[4];
  uint32_t reclen = 0;
  // Declared before the first check because the checks jump to exit, and C++ does not allow a jump
  // past an initialisation.
  size_t desclen = 0;
  CHECK_APR(apr_file_read_full(f, head, 4, nullptr));
  reclen = vault_get_le32(head);
  // Six is the smallest body: the 4-byte status and the NULs of two empty strings. The check also
  // keeps reclen - 4 below from wrapping around.
  if (reclen < 6 || reclen > VAULT_REC_MAX) {
    LOG("bad reclen %u", reclen);
    goto exit;
  }
  // Sized from the record itself: a long path or error text reads whole.
  if (*buflen < static_cast<apr_size_t>(reclen) + 2) {
    *buflen = static_cast<apr_size_t>(reclen) + 2;
    CHECK_PTR(*buf = static_cast<char *>(apr_palloc(mp, *buflen)));
  }
  CHECK_APR(apr_file_read_full(f, *buf, reclen, nullptr));
  (*buf)[reclen] = '\0';
  (*buf)[reclen + 1] = '\0';
  rec->status = static_cast<int32_t>(vault_get_le32(reinterpret_cast<unsigned char *>(*buf)));
  rec->desc = *buf + 4;
  // The search stays inside the record. If no NUL is found, desclen is reclen - 4 and path lands
  // at offset reclen + 1, on the second terminator added above, so it reads as an empty string.
  // That is why the buffer has two spare bytes.
  desclen = strnlen(rec->desc, reclen - 4);
  rec->path = rec->desc + desclen + 1;
  rv = 0;
exit:
  return rv;
}

// ---- the walk ----

int32_t vault_build_report_files_cb(void *ctxp, int32_t type, const char *path, apr_pool_t *mp) {
  // Records one entry and updates the tallies. A mismatch or a failed lookup is a result to
  // report, so the walk goes on; only an unmappable path or a failed record write stops it.
  auto *ctx = static_cast<vault_report_ctx_t *>(ctxp);
  vault_t *v = ctx->vault;
  vault_report_record_t rec = {VAULT_REC_DIR, "", path};
  int excluded = 0;
  const char *vpath = vault_normalize_path(v, path, &excluded, mp);
  if (!vpath) {
    LOG("cannot map `%s` to the vault", path);
    // The flag is set as well as stopping the walk, since vault_generate_report tests it before it
    // writes any report.
    ctx->error = 1;
    return FTW_WALK_STOP;
  }
  // Tested before the type, so an excluded file or folder counts as an excluded item only and does
  // not enter numfiles, from which the failures are worked out.
  if (excluded) {
    ctx->numexcluded += 1;
    rec.status = VAULT_REC_EXCLUDED;
  } else if (type == APR_REG) {
    apr_finfo_t finfo;
    state_info_t ri;
    ctx->numfiles += 1;
    apr_status_t st = apr_stat(&finfo, path, APR_FINFO_NORM, mp);
    // APR_INCOMPLETE means that some requested fields could not be filled in, and is not treated
    // as a failed stat here.
    if (st != APR_SUCCESS && st != APR_INCOMPLETE) {
      char err[256];
      rec.status = VAULT_REC_STATFAIL;
      // Copied to the pool because err ends with this block, while rec.desc is still read when the
      // record is written below.
      rec.desc = apr_pstrdup(mp, apr_strerror(st, err, sizeof err));
    } else {
      memset(&ri, 0, sizeof ri);
      // A return of 1 is taken as no such row, any other non-zero value as a database failure. The
      // first difference decides the status: a file that differs in both size and time is reported
      // as a size mismatch only.
      int rc = state_fetch_remote_info_relative(v->state, v->defaults->websyncid, vpath, &ri, mp);
      if (rc == 1)
        rec.status = VAULT_REC_ABSENT;
      else if (rc != 0)
        rec.status = VAULT_REC_DBFAIL;
      else if (ri.size != finfo.size)
        rec.status = VAULT_REC_SIZE;
      else if (ri.mtime != finfo.mtime)
        rec.status = VAULT_REC_TIME;
      else {
        ctx->numfilesok += 1;
        rec.status = VAULT_REC_OK;
      }
    }
  } else if (type == APR_DIR) {
    // The status stays VAULT_REC_DIR, which no section's mask selects, so folders are recorded and
    // counted but not listed.
    ctx->numdirs += 1;
  } else {
    ctx->numunknown += 1;
    rec.status = VAULT_REC_UNKNOWN;
  }
  if (vault_write_report_record(ctx->tmpfd, &rec, mp) != 0) {
    LOG("cannot write the report record of `%s`", path);
    ctx->error = 1;
    return FTW_WALK_STOP;
  }
  return FTW_WALK_GO;
}

// ---- the report file ----

static int vault_write_text(apr_file_t *f, const char *text) {
  int rv = 1;
  CHECK_APR(apr_file_write_full(f, text, strlen(text), nullptr));
  rv = 0;
exit:
  return rv;
}

int vault_write_report_item(apr_file_t *outfd, const char *path, const char *desc, const char *header,
                            int64_t *counter, apr_pool_t *) {
  int rv = 1;
  // The heading is written with the first item, so a section without items leaves nothing in the
  // report, not even its title. The caller starts each section with a counter of 0.
  if (*counter == 0) {
    CHECK_RC(vault_write_text(outfd, "\r\n== "));
    CHECK_RC(vault_write_text(outfd, header));
    CHECK_RC(vault_write_text(outfd, " ==\r\n\r\n"));
  }
  *counter += 1;
  CHECK_RC(vault_write_text(outfd, path));
  if (desc && desc[0]) {
    CHECK_RC(vault_write_text(outfd, "\t("));
    CHECK_RC(vault_write_text(outfd, desc));
    CHECK_RC(vault_write_text(outfd, ")"));
  }
  CHECK_RC(vault_write_text(outfd, "\r\n"));
  rv = 0;
exit:
  return rv;
}

// Writes the totals and sets *haserr when anything failed, was excluded or was skipped. With 10
// files of which 8 match, and 1 excluded item, it reports 8 uploaded, 2 failed and 1 excluded.
int vault_write_report_summary(apr_file_t *outfd, const vault_report_ctx_t *s, int *haserr, apr_pool_t *mp) {
  int rv = 1;
  // Covers each regular file without an OK record: failed stat, failed lookup, absent, or
  // differing in size or time. Entries of unknown type are not in numfiles and get their own line
  // below.
  int64_t notok = s->numfiles - s->numfilesok;
  *haserr = 0;
  CHECK_RC(vault_write_text(outfd, "== Summary ==\r\n\r\n"));
  if (notok == 0 && s->numexcluded == 0 && s->numunknown == 0)
    CHECK_RC(vault_write_text(outfd, vault_psprintf(mp, "Successfully uploaded %lld / %lld %s\r\n",
                                                  static_cast<long long>(s->numfilesok),
                                                  static_cast<long long>(s->numfilesok), PLURAL_FILES(s->numfilesok))));
  else
    CHECK_RC(vault_write_text(outfd, vault_psprintf(mp, "Successfully uploaded %lld %s\r\n",
                                                  static_cast<long long>(s->numfilesok), PLURAL_FILES(s->numfilesok))));
  if (notok != 0) {
    CHECK_RC(vault_write_text(outfd, vault_psprintf(mp, "Failed to upload (or verify) %lld %s\r\n",
                                                  static_cast<long long>(notok), PLURAL_FILES(notok))));
    *haserr = 1;
  }
  if (s->numexcluded != 0) {
    CHECK_RC(vault_write_text(outfd, vault_psprintf(mp, "Excluded %lld %s due to incompatible names\r\n",
                                                  static_cast<long long>(s->numexcluded),
                                                  PLURAL_ITEMS(s->numexcluded))));
    *haserr = 1;
  }
  if (s->numunknown != 0) {
    CHECK_RC(vault_write_text(outfd, vault_psprintf(mp, "Skipped %lld %s due to unexpected file type\r\n",
                                                  static_cast<long long>(s->numunknown),
                                                  PLURAL_ITEMS(s->numunknown))));
    *haserr = 1;
  }
  rv = 0;
exit:
  return rv;
}

// The reason a failed record shows.
static const char *vault_record_reason(const vault_report_record_t *rec) {
  switch (rec->status) {
    case VAULT_REC_UNKNOWN:
      return "unsupported file type";
    case VAULT_REC_STATFAIL:
      return rec->desc;
    case VAULT_REC_DBFAIL:
      return "cannot verify due to local database error";
    case VAULT_REC_ABSENT:
      return "absent in cloud";
    case VAULT_REC_SIZE:
      return "size mismatch";
    case VAULT_REC_TIME:
      return "time mismatch";
    // Excluded and successful records have no reason; the null makes vault_write_report_item leave
    // out the parentheses.
    default:
      return nullptr;
  }
}

// One section: the records of the statuses in mask, from the start of the
// temporary file to its end record.
static int vault_write_report_section(apr_file_t *outfd, apr_file_t *tmpfd, uint32_t mask, const char *header,
                                      apr_pool_t *mp) {
  int rv = 1;
  apr_off_t at = 0;
  int64_t counter = 0;
  char *buf = nullptr;
  apr_size_t buflen = 0;
  apr_pool_t *sub = nullptr;
  CHECK_APR(apr_pool_create(&sub, mp));
  // Every section starts over from the first record, as the walk or the previous section left the
  // position at the end.
  CHECK_APR(apr_file_seek(tmpfd, APR_SET, &at));
  for (;;) {
    vault_report_record_t rec;
    // The buffer comes from sub, so it and any smaller ones it replaced are released together when
    // the section ends.
    CHECK_RC(vault_read_report_record(tmpfd, &rec, &buf, &buflen, sub));
    // The end record is the only normal way out: running into the end of the file instead fails
    // the read, and with it the section.
    if (rec.status == VAULT_REC_END) break;
    // The range test must come before the shift, which is undefined for a negative count or one
    // above 31.
    if (rec.status < 0 || rec.status > 31 || !(mask & (1u << rec.status))) continue;
    CHECK_RC(vault_write_report_item(outfd, rec.path, vault_record_reason(&rec), header, &counter, mp));
  }
  rv = 0;
exit:
  if (sub) apr_pool_destroy(sub);
  return rv;
}

int vault_write_report_exclusions(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp) {
  return vault_write_report_section(outfd, tmpfd, 1u << VAULT_REC_EXCLUDED, "Excluded Items", mp);
}

// Takes in entries of unknown type too, although the summary counts those as skipped and not as
// failed.
int vault_write_report_failures(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp) {
  uint32_t mask = (1u << VAULT_REC_UNKNOWN) | (1u << VAULT_REC_STATFAIL) | (1u << VAULT_REC_DBFAIL) |
                  (1u << VAULT_REC_ABSENT) | (1u << VAULT_REC_SIZE) | (1u << VAULT_REC_TIME);
  return vault_write_report_section(outfd, tmpfd, mask, "Failed Items", mp);
}

int vault_write_report_success(apr_file_t *outfd, apr_file_t *tmpfd, apr_pool_t *mp) {
  return vault_write_report_section(outfd, tmpfd, 1u << VAULT_REC_OK, "Successful Uploads", mp);
}

// The temporary record file: an unnamed file in a private directory of our
// own, so no other user sees the local paths it holds and nothing is left
// behind whatever happens.
static int vault_open_tmpfile(apr_file_t **f, apr_pool_t *mp) {
  int rv = 1, fd = -1;
  const char *tmp = nullptr;
  char *dir = nullptr;
  CHECK_RC(path_tmpdir(&tmp, mp));
  CHECK_PTR(dir = apr_pstrcat(mp, tmp, "/reportXXXXXX", nullptr));
  // Replaces the X's in dir itself with a unique suffix and creates the directory for the owner
  // alone.
  CHECK_PTR(mkdtemp(dir));
  fd = open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Without unnamed files: a named one in the private directory, unlinked
    // at once.
    const char *name = apr_pstrcat(mp, dir, "/records", nullptr);
    fd = name ? open(name, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600) : -1;
    if (name) unlink(name);
  }
  // Possible already because the directory is empty by now: the file has no name or has lost it,
  // and lives on through its descriptor.
  rmdir(dir);
  if (fd < 0) {
    LOG_ERRSTR("cannot make the report's temporary file in `%s`", tmp);
    goto exit;
  }
  CHECK_APR(apr_os_file_put(f, &fd, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_BINARY, mp));
  // The APR file owns the descriptor from here; clearing fd keeps the exit path from closing it
  // under that file.
  fd = -1;
  rv = 0;
exit:
  if (fd >= 0) close(fd);
  return rv;
}

// Returns 0 once the report is written, even if it lists failures; *haserr tells those apart.
// *reportfile is set before the file is opened, so it can name a report that a later error left
// partial.
int vault_generate_report(vault_t *v, const char *path, int *haserr, const char **reportfile, apr_pool_t *mp) {
  int rv = 1;
  vault_report_ctx_t ctx;
  vault_report_record_t end = {VAULT_REC_END, "", ""};
  apr_file_t *outfd = nullptr;
  const char *dir = nullptr, *file = nullptr;
  memset(&ctx, 0, sizeof ctx);
  ctx.path = path;
  ctx.vault = v;
  *haserr = 0;
  CHECK_RC(vault_open_tmpfile(&ctx.tmpfd, mp));
  CHECK_RC(ftw_traverse(path, vault_build_report_files_cb, &ctx, mp));
  // Without this record the section readers would not find their stopping point.
  CHECK_RC(vault_write_report_record(ctx.tmpfd, &end, mp));
  if (ctx.error) {
    LOG("error generating report");
    goto exit;
  }
  // Reached only after a complete walk, so a failed one creates no report file.
  CHECK_RC(path_vault_reportdir(&dir, v->defaults, mp));
  CHECK_RC(util_private_mkdir(dir, mp));
  CHECK_RC(path_new_file_in_vault_reportdir(&file, "zelvo-vault-report-%s.txt", v->defaults, mp));
  *reportfile = file;
  CHECK_APR(apr_file_open(&outfd, file, APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE |
                                           APR_FOPEN_BINARY,
                          UTIL_PRIVATE_FILE_PERMS, mp));
  CHECK_RC(vault_write_report_summary(outfd, &ctx, haserr, mp));
  CHECK_RC(vault_write_report_exclusions(outfd, ctx.tmpfd, mp));
  CHECK_RC(vault_write_report_failures(outfd, ctx.tmpfd, mp));
  CHECK_RC(vault_write_report_success(outfd, ctx.tmpfd, mp));
  LOG("wrote vault report to %s", file);
  rv = 0;
exit:
  if (outfd) apr_file_close(outfd);
  if (ctx.tmpfd) apr_file_close(ctx.tmpfd);
  return rv;
}

// Uploads the content first, which fills putctx, then sends a change that gives it a name, and
// returns once that change is accepted or an error ends the attempt.
int vault_upload_report(vault_t *v, const char *reportfile, apr_pool_t *mp) {
  int rv = 1;
  put_file_t *putctx = nullptr;
  const char *label = strrchr(reportfile, '/');
  state_info_t rpi, li;
  cJSON *arr = nullptr;
  // The label is what follows the last slash, "r.txt" for "/tmp/r.txt"; a path without a slash or
  // ending in one is refused.
  if (!label || !label[1]) {
    LOG("report `%s` has no file name", reportfile);
    goto exit;
  }
  label++;
  CHECK_PTR(putctx = static_cast<put_file_t *>(apr_pcalloc(mp, sizeof(put_file_t))));
  CHECK_RC(upload_path(v->upload, reportfile, 0, putctx, nullptr, nullptr, nullptr, mp));
  memset(&rpi, 0, sizeof rpi);
  CHECK_RC(state_fetch_remote_info_by_id(v->state, v->defaults->websyncid, &rpi, mp));
  // Zeroed first so that id and label are the only fields set for the new item.
  memset(&li, 0, sizeof li);
  SI_SET(&li, id, 0);
  SI_SET(&li, label, label);
  CHECK_PTR(arr = cJSON_CreateArray());
  CHECK_RC(put_push_file_json(v->put, arr, putctx, &rpi, &li, mp));
  CHECK_RC(put_send_changes_until_accepted(v->put, arr, nullptr, &v->stop, mp));
  rv = 0;
exit:
  // Early exits arrive here with arr still null, which cJSON_Delete accepts.
  cJSON_Delete(arr);
  return rv;
}
