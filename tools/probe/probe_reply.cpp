// Sub-commands over the readers of the service's replies. They start no engine.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backfill_resp.h"
#include "base/log.h"
#include "emailexists_resp.h"
#include "getuserkeys_resp.h"
#include "keysneedencbyshare_resp.h"
#include "linknew_resp.h"
#include "probe.h"
#include "provision_resp.h"
#include "put_resp.h"
#include "uploadmultichunk_resp.h"

namespace {

// The counts line of each reply: its arrays, outermost first.
std::string reply_counts(const char *kind, const void *rec) {
  char buf[256] = "";
  // These kinds have no counts to show, so parse-reply prints an empty line after "ok".
  if (!strcmp(kind, "getuserkeys") || !strcmp(kind, "provision") || !strcmp(kind, "linknew") ||
      !strcmp(kind, "emailexists")) {
    return "";
  } else if (!strcmp(kind, "uploadmultichunk")) {
    // rec carries no type, so each cast relies on kind being the same word that reply_create was
    // given.
    auto r = static_cast<const uploadmultichunk_resp_t *>(rec);
    snprintf(buf, sizeof buf, "chunks=%d", r->_num_chunks);
  } else if (!strcmp(kind, "put")) {
    auto r = static_cast<const put_resp_t *>(rec);
    snprintf(buf, sizeof buf, "entries=%d blobs=%d errors=%d share_keys=%d dirtyin_items=%d dirtyout=%d",
             r->_num_entries, r->_num_blobs, r->_num_errors, r->_num_share_keys, r->dirtyin._num_items,
             r->_num_dirtyout);
  } else if (!strcmp(kind, "keysneedencbyshare")) {
    auto r = static_cast<const keysneedencbyshare_resp_t *>(rec);
    int keys = 0;
    // Keys are summed over all items: two items with 3 and 1 keys print items=2 data_keys=4.
    for (int i = 0; i < r->_num_items; i++) keys += r->items[i]._num_data_keys;
    snprintf(buf, sizeof buf, "items=%d data_keys=%d", r->_num_items, keys);
  } else if (!strcmp(kind, "backfill")) {
    auto r = static_cast<const backfill_resp_t *>(rec);
    snprintf(buf, sizeof buf, "entries=%d", r->_num_entries);
  }
  return buf;
}

// Returns the reader's own result, or -1 for an unknown kind. *rec is set even when the reader
// fails, so callers must check the result before using it.
int reply_create(const char *kind, const void **rec, const cJSON *root, apr_pool_t *mp) {
// The one word is both the string compared and part of the type and function names, so a kind must
// be spelled as its reader is. A new kind also needs an entry in the kinds list of
// probe_parse_reply.
#define REPLY_KIND(name)                                                         \
  if (!strcmp(kind, #name)) {                                                    \
    name##_resp_t *r = nullptr;                                                  \
    int rc = create_##name##_resp(&r, root, mp);                                 \
    *rec = r;                                                                    \
    return rc;                                                                   \
  }
  REPLY_KIND(getuserkeys)
  REPLY_KIND(uploadmultichunk)
  REPLY_KIND(provision)
  REPLY_KIND(put)
  REPLY_KIND(linknew)
  REPLY_KIND(keysneedencbyshare)
  REPLY_KIND(emailexists)
  REPLY_KIND(backfill)
#undef REPLY_KIND
  return -1;
}

// The first line logged since the ring stood at mark, without its source
// prefix ("file(line): ").
std::string first_logged_since(int mark) {
  // The index is treated as a running count: a mark of 10 and an index of 12 mean two new
  // messages.
  int n = RECENT_MSGS_IDX - mark;
  if (n <= 0) return "";
  // Static because room for every slot at full length is a lot for the stack; each call overwrites
  // it.
  static char recent[LOG_RECENT_SLOTS * LOG_MSG_MAX];
  log_fetch_recent(recent, sizeof recent);
  std::vector<std::string> lines;
  for (const char *p = recent; *p;) {
    const char *nl = strchr(p, '\n');
    size_t len = nl ? static_cast<size_t>(nl - p) : strlen(p);
    lines.emplace_back(p, len);
    // The newline is skipped only if there was one, so an unterminated last line stops at the
    // terminating zero.
    p += len + (nl ? 1 : 0);
  }
  if (lines.empty()) return "";
  // The newest n lines are the new ones: with 5 lines and n = 2, the first is at index 3. If n
  // covers the whole ring, the oldest line still held is used.
  size_t first = static_cast<size_t>(n) >= lines.size() ? 0 : lines.size() - static_cast<size_t>(n);
  std::string line = lines[first];
  // "a.cpp(12): bad value" becomes "bad value"; a line without the separator is returned whole.
  size_t cut = line.find("): ");
  return cut == std::string::npos ? line : line.substr(cut + 3);
}

}  // namespace

// Prints "ok" and the counts of the reply's arrays, or "failed: TEXT" with the
// reader's first message and exit status 1.
static int probe_parse_reply(int argc, const char *const *argv, apr_pool_t *mp) {
  if (argc != 2) return probe_usage("parse-reply");
  const void *rec = nullptr;
  static const char *const kinds[] = {"getuserkeys", "uploadmultichunk", "provision", "put", "linknew",
                                      "keysneedencbyshare", "emailexists", "backfill"};
  bool known = false;
  // Checked before the file is opened, so a wrong kind gives the usage text and not a "failed:"
  // line.
  for (const char *k : kinds) known = known || !strcmp(k, argv[0]);
  if (!known) return probe_usage("parse-reply");
  apr_file_t *f = nullptr;
  apr_finfo_t fi;
  char *text = nullptr;
  apr_size_t got = 0;
  if (apr_file_open(&f, argv[1], APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, mp) != APR_SUCCESS ||
      apr_file_info_get(&fi, APR_FINFO_SIZE, f) != APR_SUCCESS) {
    printf("failed: cannot read %s\n", argv[1]);
    return 1;
  }
  // The extra zeroed byte terminates the text for cJSON_Parse. An empty file skips the read below
  // and ends as "not JSON".
  text = static_cast<char *>(apr_pcalloc(mp, static_cast<apr_size_t>(fi.size) + 1));
  if (fi.size > 0 && apr_file_read_full(f, text, static_cast<apr_size_t>(fi.size), &got) != APR_SUCCESS) {
    printf("failed: cannot read %s\n", argv[1]);
    return 1;
  }
  apr_file_close(f);
  cJSON *root = cJSON_Parse(text);
  if (!root) {
    printf("failed: not JSON\n");
    return 1;
  }
  // Taken right before the reader runs, so that earlier messages are not reported as its failure.
  int mark = RECENT_MSGS_IDX;
  int rc = reply_create(argv[0], &rec, root, mp);
  if (rc != 0) {
    printf("failed: %s\n", first_logged_since(mark).c_str());
  } else {
    printf("ok\n%s\n", reply_counts(argv[0], rec).c_str());
  }
  // The parsed tree is not pool memory, so it is freed here on success and failure alike, after
  // the counts are printed.
  cJSON_Delete(root);
  return rc == 0 ? 0 : 1;
}
PROBE_COMMAND("parse-reply", "KIND FILE", probe_parse_reply);
