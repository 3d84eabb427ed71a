// Report files of the facade: the CSV export of the remote trees into the
// sync folder, the install log in the home folder, the newest copy-to-vault
// report, and the debug report on the user's request. Each operation makes
// its own pool; none opens a calling frame.
#include <apr_file_io.h>
#include <apr_strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "base/util.h"
#include "base/util_file.h"
#include "base/opt_record.h"
#include "facade/debug.h"
#include "facade/guiutil.h"
#include "facade/own_pool.h"
#include "state/state.h"
#include "state/state_rows.h"
#include "state/state_views.h"

// ---- CSV export ----

#define GUIUTIL_CSV_HEADER "PATH,ID,SIZE,BASE\r\n"
// Path bytes stop once the line holds more than this many bytes.
#define GUIUTIL_CSV_PATH_CUT 4046
// The line's room: the cut path (at most 4046 + 2 bytes, then "...."), two
// quotes, three commas, two signed 64-bit numbers, the label and CR LF. The
// 4096 bytes the line was once given overflow with extreme ids and sizes.
#define GUIUTIL_CSV_LINE_MAX (4096 + 128)

int guiutil_generate_csv_output_filter(void *vctx, state_info_t *info, int, apr_pool_t *) {
  auto *ctx = static_cast<guiutil_csv_ctx_t *>(vctx);
  int rv = 1;
  char line[GUIUTIL_CSV_LINE_MAX];
  size_t len = 0;
  const char *path = nullptr;
  int64_t filetype, id, size;
  if (ctx->counter++ == 0) CHECK_APR(apr_file_write_full(ctx->f, GUIUTIL_CSV_HEADER, strlen(GUIUTIL_CSV_HEADER), nullptr));
  filetype = SI_GET(info, filetype);
  if (filetype != SI_FILETYPE_FILE) return 0;
  path = SI_GET(info, fullpath);
  if (!path) {
    LOG("fullpath field is NULL");
    goto exit;
  }
  id = SI_GET(info, id);
  size = SI_GET(info, size);
  line[len++] = '"';
  for (const char *p = path; *p; p++) {
    if (len > GUIUTIL_CSV_PATH_CUT) {
      memcpy(line + len, "....", 4);
      len += 4;
      break;
    }
    switch (*p) {
      case '"': line[len++] = '\\'; line[len++] = '"'; break;
      case '\\': line[len++] = '\\'; line[len++] = '\\'; break;
      case '\n': line[len++] = '\\'; line[len++] = 'n'; break;
      case '\r': line[len++] = '\\'; line[len++] = 'r'; break;
      default: line[len++] = *p;
    }
  }
  {
    int n = snprintf(line + len, sizeof line - len, "\",%" PRId64 ",%" PRId64 ",\"%s\"\r\n", id, size,
                     ctx->base ? ctx->base : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof line - len) {
      LOG("csv line too long");
      goto exit;
    }
    len += static_cast<size_t>(n);
  }
  CHECK_APR(apr_file_write_full(ctx->f, line, len, nullptr));
  if (ctx->progfunc && ctx->counter % 100 == 0)
    return ctx->progfunc(ctx->progdata, static_cast<double>(ctx->counter), static_cast<double>(ctx->total), 0, 0);
  return 0;
exit:
  return rv;
}

int guiutil_generate_csv(char *path, int pathlen, guiutil_xfer_progress_fn progfunc, void *progdata) {
  int rv = 1;
  guiutil_csv_ctx_t ctx;
  const char *csv = nullptr;
  own_pool p;
  memset(&ctx, 0, sizeof ctx);
  ctx.progfunc = progfunc;
  ctx.progdata = progdata;
  if (path && pathlen > 0) path[0] = '\0';
  CHECK_PTR(p.mp);
  CHECK_RC(path_new_file_in_syncdir(&csv, "zelvo-report-%s.csv", p.mp));
  if (path && pathlen > 0) apr_cpystrn(path, csv, static_cast<apr_size_t>(pathlen));
  // Created anew: a second export within the same second must not keep the
  // tail of the first.
  CHECK_APR(apr_file_open(&ctx.f, csv,
                          APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BUFFERED,
                          APR_FPROT_OS_DEFAULT, p.mp));
  CHECK_RC(state_count_remote_total(G->state, &ctx.total, p.mp));
  ctx.base = "Zelvo";
  CHECK_RC(state_dump_remote(G->state, "", G->defaults->rootsyncid, guiutil_generate_csv_output_filter, &ctx, p.mp));
  ctx.base = "Vault";
  CHECK_RC(state_dump_remote(G->state, "", G->defaults->websyncid, guiutil_generate_csv_output_filter, &ctx, p.mp));
  {
    apr_file_t *f = ctx.f;
    ctx.f = nullptr;
    CHECK_APR(apr_file_close(f));
  }
  rv = 0;
exit:
  if (rv != 0) {
    if (ctx.f) apr_file_close(ctx.f);
    if (csv && p.mp) util_file_remove(csv, p.mp);
  }
  return rv;
}

// ---- install log ----

#define GUIUTIL_INSTALL_LOG_NAME "zelvo-install-log.txt"

int guiutil_enable_homedir_log(int mode) {
  int rv = 1;
  const char *home = nullptr, *path = nullptr;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_RC(path_homedir(&home, p.mp));
  CHECK_RC(util_concat_path(&path, home, GUIUTIL_INSTALL_LOG_NAME, p.mp));
  if (mode == 1) {
    log_tee(path);
    // A log: only its user reads it, also when the file was there before.
    if (log_tee_filename() && chmod(path, 0600) != 0) LOG_ERRSTR("chmod `%s` failed", path);
    // Said once the file is open (or could not be): the line is its first.
    if (log_tee_filename())
      LOG("writing the install log to '%s'", path);
    else
      LOG("cannot write the install log '%s'", path);
  } else if (mode == 0) {
    log_tee(nullptr);
  } else if (mode == -1) {
    log_tee(nullptr);
    util_file_remove(path, p.mp);
  }
  rv = 0;
exit:
  return rv;
}

// ---- the newest vault report ----

int guiutil_locate_latest_vault_report(char *buf, int buflen) {
  int rv = 1;
  const char *dir = nullptr, *best = nullptr;
  apr_array_header_t *names = nullptr, *paths = nullptr;
  apr_time_t bestmtime = 0;
  const char *bestname = nullptr;
  own_pool p;
  if (buf && buflen > 0) buf[0] = '\0';
  CHECK_PTR(p.mp);
  CHECK_RC(path_vault_reportdir(&dir, G->defaults, p.mp));
  CHECK_RC(util_glob_dir(&names, &paths, dir, "zelvo-vault-*.txt", p.mp));
  // The newest by modification time: the names' stamps carry no year, so a
  // December report would outrank one of the January after it.
  for (int i = 0; i < paths->nelts; i++) {
    const char *path = APR_ARRAY_IDX(paths, i, const char *), *name = APR_ARRAY_IDX(names, i, const char *);
    apr_finfo_t finfo;
    if (apr_stat(&finfo, path, APR_FINFO_MTIME | APR_FINFO_TYPE, p.mp) != APR_SUCCESS || finfo.filetype != APR_REG)
      continue;
    if (!best || finfo.mtime > bestmtime || (finfo.mtime == bestmtime && strcmp(name, bestname) > 0)) {
      best = path;
      bestname = name;
      bestmtime = finfo.mtime;
    }
  }
  if (!best) {
    LOG("no zelvo-vault-report-*.txt files found on desktop");
    goto exit;
  }
  if (!buf || buflen < 1 || strlen(best) > static_cast<size_t>(buflen) - 1) {
    LOG("buflen %d too small", buflen);
    goto exit;
  }
  memcpy(buf, best, strlen(best) + 1);
  rv = 0;
exit:
  return rv;
}

// ---- the debug report ----

int guiutil_send_debug_info(guiutil_xfer_progress_fn progfunc, void *progdata, const char *, int level) {
  int rv = 1, r;
  apr_array_header_t *sendlist = nullptr;
  own_pool p;
  CHECK_PTR(p.mp);
  CHECK_PTR(sendlist = apr_array_make(p.mp, 100, sizeof(const char *)));
  if (level > 0) debug_capture_procinfo(p.mp);
  if (debug_dump_selsync_data(G->defaults, p.mp) != 0) {
    LOG("abort");
    goto exit;
  }
  if ((r = debug_zip_logs(sendlist, progfunc, progdata, p.mp)) == 2) {
    LOG("abort");
    goto exit;
  }
  if ((r = debug_zip_crashes(sendlist, progfunc, progdata, p.mp)) == 2) {
    LOG("abort");
    goto exit;
  }
  if (level == 2 && (r = debug_zip_database(sendlist, G->state, progfunc, progdata, p.mp)) == 2) {
    LOG("abort");
    goto exit;
  }
  if (debug_send_files(G->defaults, sendlist, progfunc, progdata, p.mp) != 0) goto exit;
  rv = 0;
exit:
  if (sendlist) debug_cleanup(sendlist, nullptr, nullptr, p.mp);
  return rv;
}
