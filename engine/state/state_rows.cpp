// Row record helpers, the path-record counts and the history position.
#include <apr_strings.h>
#include <apr_time.h>

#include <cstring>

#include "base/log.h"
#include "state/state.h"

// ---- row record helpers ----

// The texts a copy or a slot owns, in the order they are packed.
struct state_text_field_t {
  const char *name;
  // The position of the field's flag, not a mask: the reader shifts a 64-bit one left by it before
  // testing setflags.
  int bit;
  const char *state_info_t::*member;
};
// Name, flag and member all come from the one token f, so a row of the table cannot pair one
// field's flag with another's pointer.
#define STATE_TEXT(f) {#f, SI_BIT_##f, &state_info_t::f}
static const state_text_field_t STATE_TEXT_FIELDS[] = {STATE_TEXT(label),    STATE_TEXT(digest),
                                                       STATE_TEXT(cachekey), STATE_TEXT(datakey),
                                                       STATE_TEXT(sharekey), STATE_TEXT(fullpath)};
#undef STATE_TEXT

// Copies the whole struct first, so numbers, flags and null texts carry over, then replaces each
// non-null text with a duplicate from mp. The record and its texts come from the same pool and
// live as long as it does; nothing is freed singly.
int state_dup_state_info(state_info_t **dst, const state_info_t *from, apr_pool_t *mp) {
  int rv = 1;
  state_info_t *to = nullptr;
  // *dst is set before the texts are copied, so a non-null *dst does not prove success; only a
  // return of 0 does.
  STATE_CHECK_TEXT(!(to = *dst = static_cast<state_info_t *>(apr_palloc(mp, sizeof(state_info_t)))),
                   "! (*dst = apr_palloc(mp, sizeof(state_info_t)))");
  *to = *from;
  // By pointer, not by flag: a text set without its flag is still the
  // source's memory and must not outlive it in the copy.
#define DUP_TEXT(f) \
  if (from->f) STATE_CHECK_TEXT(!(to->f = apr_pstrdup(mp, from->f)), "!(to->" #f " = apr_pstrdup(mp, from->" #f "))")
  DUP_TEXT(label);
  DUP_TEXT(digest);
  DUP_TEXT(cachekey);
  DUP_TEXT(datakey);
  DUP_TEXT(sharekey);
  DUP_TEXT(fullpath);
#undef DUP_TEXT
  rv = 0;
exit:
  return rv;
}

// Packs the flagged texts one after another into buf, each with its terminator, and points out's
// members at them. A label "a.txt" and a digest "ab" take 6 + 3 = 9 bytes, with the digest at buf
// + 6. The pointers are absolute, so out is good only while buf stays where it is. After a failure
// out is partly rewritten, with some members still pointing at info's texts, and must not be used.
int state_serialize_info(state_info_t *out, const state_info_t *info, char *buf, int buflen) {
  // A negative buflen cast straight to size_t would become a huge size; as 0 it makes the first
  // flagged text fail instead.
  size_t left = buflen > 0 ? static_cast<size_t>(buflen) : 0;
  char *at = buf;
  *out = *info;
  for (const state_text_field_t &f : STATE_TEXT_FIELDS) {
    // A text without its flag is neither packed nor cleared: out keeps info's own pointer there,
    // so readers of out must go by setflags.
    if (!(out->setflags & (UINT64_C(1) << f.bit))) continue;
    const char *text = out->*f.member;
    if (!text) {
      LOG("key %s is NULL", f.name);
      return 1;
    }
    // The terminator is counted, so even an empty text takes one byte and keeps a distinct place
    // in buf.
    size_t n = strlen(text) + 1;
    if (n > left) {
      LOG("not enough space to serialize %s", f.name);
      return 1;
    }
    memcpy(at, text, n);
    out->*f.member = at;
    at += n;
    left -= n;
  }
  return 0;
}

// Reads up to 15 leading hex digits, of either case, as one number. 15 digits are 60 bits, so the
// result fits int64_t and is never negative. Reading stops at the first other character: "1fz"
// gives 1 * 16 + 15 = 31, and an empty digest gives 0. digest must not be null.
int64_t state_digest_prefix_value(const char *digest) {
  int64_t v = 0;
  for (int k = 0; k < 15; k++) {
    char c = digest[k];
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    // The terminator is no hex digit either, so a digest shorter than 15 characters ends the loop
    // here before anything past it is read.
    if (d < 0) break;
    v = v * 16 + d;
  }
  return v;
}

// ---- counts ----

int state_count_local_by_filetype_locked(state_t *s, int32_t *count, int64_t filetype, apr_pool_t *) {
  int rv = 1;
  state_select_localpath_num_by_filetype_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_localpath_num_by_filetype, &r, s, filetype));
  *count = static_cast<int32_t>(r.numfiles);
  rv = 0;
exit:
  return rv;
}

// For callers that do not hold the state's lock yet; the _locked form asserts that it is held. The
// other pairs below are split the same way.
int state_count_local_by_filetype(state_t *s, int32_t *count, int64_t filetype, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_count_local_by_filetype_locked(s, count, filetype, mp));
}

int state_count_remote_by_filetype_locked(state_t *s, int64_t *count, int64_t filetype, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_num_by_filetype_resp_t r;
  STATE_ASSERT_LOCKED(s);
  // The remote counts by filetype and in total are handed out as int64_t, while the counts by
  // digest and the local ones are narrowed to int32_t.
  CHECK_RC(QGET_VA(select_remotepath_num_by_filetype, &r, s, filetype));
  *count = r.numfiles;
  rv = 0;
exit:
  return rv;
}

int state_count_remote_by_filetype(state_t *s, int64_t *count, int64_t filetype, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_count_remote_by_filetype_locked(s, count, filetype, mp));
}

int state_count_remote_total_locked(state_t *s, int64_t *count, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_total_num_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_NA(select_remotepath_total_num, &r, s));
  *count = r.numfiles;
  rv = 0;
exit:
  return rv;
}

int state_count_remote_total(state_t *s, int64_t *count, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_count_remote_total_locked(s, count, mp));
}

int state_count_remote_by_shortdigest_locked(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *) {
  int rv = 1;
  state_select_remotepath_num_by_shortdigest_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_remotepath_num_by_shortdigest, &r, s, shortdigest));
  *count = static_cast<int32_t>(r.numfiles);
  rv = 0;
exit:
  return rv;
}

int state_count_remote_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_count_remote_by_shortdigest_locked(s, count, shortdigest, mp));
}

// Appends to hidden, in the order of ids, each id whose count is 0. hidden must be an array of
// int64_t; it is not emptied first, and a repeated id is tested and appended again. With ids 7, 8,
// 7 and only 8 counted, it gains 7, 7. A query that fails midway leaves the ids found so far in
// it.
int state_remote_ids_hidden_locked(state_t *s, const apr_array_header_t *ids, apr_array_header_t *hidden,
                                   apr_pool_t *) {
  int rv = 1;
  STATE_ASSERT_LOCKED(s);
  for (int k = 0; k < ids->nelts; k++) {
    state_select_remotepath_num_shown_by_id_resp_t r;
    const int64_t id = APR_ARRAY_IDX(ids, k, int64_t);
    CHECK_RC(QGET_VA(select_remotepath_num_shown_by_id, &r, s, id));
    if (r.numfiles == 0) APR_ARRAY_PUSH(hidden, int64_t) = id;
  }
  rv = 0;
exit:
  return rv;
}

// The whole list is worked through in one locked call, not one lock per id.
int state_remote_ids_hidden(state_t *s, const apr_array_header_t *ids, apr_array_header_t *hidden, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_remote_ids_hidden_locked(s, ids, hidden, mp));
}

int state_count_local_by_shortdigest_locked(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *) {
  int rv = 1;
  state_select_localpath_num_by_shortdigest_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_localpath_num_by_shortdigest, &r, s, shortdigest));
  *count = static_cast<int32_t>(r.numfiles);
  rv = 0;
exit:
  return rv;
}

int state_count_local_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_count_local_by_shortdigest_locked(s, count, shortdigest, mp));
}

static int state_count_other_local_files_by_shortdigest_locked(state_t *s, int32_t *count, int64_t shortdigest,
                                                               int64_t id) {
  int rv = 1;
  state_select_localpath_num_other_files_by_shortdigest_resp_t r;
  STATE_ASSERT_LOCKED(s);
  CHECK_RC(QGET_VA(select_localpath_num_other_files_by_shortdigest, &r, s, shortdigest, id));
  *count = static_cast<int32_t>(r.numfiles);
  rv = 0;
exit:
  return rv;
}

int state_count_other_local_files_by_shortdigest(state_t *s, int32_t *count, int64_t shortdigest, int64_t id,
                                                 apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp,
                      state_count_other_local_files_by_shortdigest_locked(s, count, shortdigest, id));
}

int state_count_local_by_identity_locked(state_t *s, int32_t *count, const state_file_identity_t *id, apr_pool_t *) {
  int rv = 1;
  state_select_localpath_num_by_identity_resp_t r;
  STATE_ASSERT_LOCKED(s);
  // All four values go into the lookup: a file system can give a deleted file's inode number to a
  // new file, so device and inode alone could match a different file.
  CHECK_RC(QGET_VA(select_localpath_num_by_identity, &r, s, id->device, id->inode, id->mtime, id->size));
  *count = static_cast<int32_t>(r.numfiles);
  rv = 0;
exit:
  return rv;
}

int state_count_local_by_identity(state_t *s, int32_t *count, const state_file_identity_t *id, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_count_local_by_identity_locked(s, count, id, mp));
}

// ---- history position ----

int state_fetch_lasthistid_locked(state_t *s, int64_t *histid, int64_t *lastupdated, int64_t pid, apr_pool_t *) {
  state_select_lasthistid_by_pid_resp_t r;
  int64_t unused1 = 0, unused2 = 0;
  int ret = 0;
  STATE_ASSERT_LOCKED(s);
  // Either result may be unwanted: a null pointer is turned to a local, so the branches below can
  // store both without testing.
  if (!histid) histid = &unused1;
  if (!lastupdated) lastupdated = &unused2;
  // Three outcomes are told apart here, which is why the code is kept instead of going through
  // CHECK_RC: 0 is a row, 1 is no row, anything else a failed read.
  ret = QGET_VA(select_lasthistid_by_pid, &r, s, pid);
  if (ret == 0) {
    *histid = r.histid;
    *lastupdated = r.timestamp;
    return 0;
  }
  // No position stored for pid yet is success with both values 0, so the caller cannot tell it
  // from a stored 0.
  if (ret == 1) {
    *histid = 0;
    *lastupdated = 0;
    return 0;
  }
  // The caller's values stay: one of them may live in shared memory.
  LOG("select_lasthistid failed for %lld", static_cast<long long>(pid));
  return 1;
}

int state_fetch_lasthistid(state_t *s, int64_t *histid, int64_t *lastupdated, int64_t pid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_fetch_lasthistid_locked(s, histid, lastupdated, pid, mp));
}

// Stores histid as given: nothing here compares it with the position already stored, so keeping it
// from going backwards is up to the caller.
int state_replace_lasthistid_locked(state_t *s, int64_t histid, int64_t pid, apr_pool_t *) {
  int rv = 1;
  state_info_t info = {};
  STATE_ASSERT_LOCKED(s);
  SI_SET(&info, pid, pid);
  SI_SET(&info, histid, histid);
  // apr_time_now counts microseconds since 1970, so the timestamp must be divided by 1000000 to
  // get seconds.
  SI_SET(&info, timestamp, static_cast<int64_t>(apr_time_now()));
  // The statement takes pid before histid, the reverse of this function's parameters. Both are
  // int64_t, so a swap would compile without complaint.
  STATE_CHECK_TEXT(QPUT_VA(update_lasthistid_by_pid, s, info.pid, info.histid, info.timestamp) != 0,
                   "QPUT_EX(update_lasthistid_by_pid, s, &info)");
  rv = 0;
exit:
  return rv;
}

int state_replace_lasthistid(state_t *s, int64_t histid, int64_t pid, apr_pool_t *mp) {
  return STATE_LOCKED(s, STATE_WRAP_STANDARD, mp, state_replace_lasthistid_locked(s, histid, pid, mp));
}
