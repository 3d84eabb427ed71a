// Sub-commands over the blob, share-key, share and public-link operations of
// the state store. Key texts and passwords print only as set or empty.
#include <apr_strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/util_digest.h"
#include "probe.h"
#include "probe_args.h"
#include "probe_state.h"

namespace {

// The test stand-in for the put protocol's callback: --decrypt=fail fails
// every record, --decrypt=DIGEST sets that plain digest.
struct probe_decrypt_t {
  const char *digest;  // null: fail
  // Counts callback runs, failing ones included; probe_state_blob prints it as calls=N.
  int calls;
};

int probe_decrypt_cb(void *ctx, state_info_t *b, apr_pool_t *) {
  auto *d = static_cast<probe_decrypt_t *>(ctx);
  // Counted before the failure test, so --decrypt=fail still shows how many records were offered.
  d->calls++;
  if (!d->digest) return 1;
  SI_SET(b, digest, d->digest);
  // Derived from the digest just set, so that the two fields of the record agree.
  SI_SET(b, shortdigest, util_to_shortdigest(d->digest));
  // Clears the pending mark together with setting the digest; the failing path above leaves the
  // record as it was.
  SI_SET(b, pending, 0);
  return 0;
}

// Takes "--decrypt=..." out of the arguments; 1 when it was given.
int probe_take_decrypt(probe_decrypt_t *d, int *argc, const char *const **argv, apr_pool_t *mp) {
  // One slot more than argc, zeroed, so the shortened list still ends in a null pointer. With four
  // arguments, one of them --decrypt, three are copied and slots 3 and 4 stay null.
  const char **rest = static_cast<const char **>(apr_pcalloc(mp, sizeof(char *) * static_cast<size_t>(*argc + 1)));
  int n = 0, given = 0;
  for (int k = 0; k < *argc; k++) {
    const char *a = (*argv)[k];
    if (strncmp(a, "--decrypt=", 10) == 0) {
      given = 1;
      // The digest points into the argument text just past the ten characters of "--decrypt=".
      // When the option is repeated, the last one wins.
      d->digest = strcmp(a + 10, "fail") == 0 ? nullptr : a + 10;
    } else {
      // Other arguments keep their order, so the positional checks of the caller still work.
      rest[n++] = a;
    }
  }
  *argc = n;
  *argv = rest;
  // The return value is needed because a null digest alone cannot tell "fail" from an option that
  // was not given.
  return given;
}

// Zeroed memory means that no field counts as set until SI_SET marks it. The record lives as long
// as the pool.
state_info_t *probe_new_info(apr_pool_t *mp) {
  return static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
}

// Holds pointers to records, not the records themselves; 8 is just the starting capacity, as APR
// arrays grow on push.
apr_array_header_t *probe_new_list(apr_pool_t *mp) { return apr_array_make(mp, 8, sizeof(state_info_t *)); }

// The members a blob record of a JSON file may have.
const char *const PROBE_BLOB_FIELDS[] = {"blobid",  "cachekey",    "datakey",  "digest", "shareid",
                                         "shareseq", "shortdigest", "blobsize", "pending", nullptr};

// ---- state-blob ----

int probe_state_blob(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  probe_decrypt_t d = {nullptr, 0};
  // Taken out first, so that the argument counts tested for each verb do not include the option.
  int withcb = probe_take_decrypt(&d, &argc, &argv, mp);
  apr_array_header_t *l = probe_new_list(mp);
  int r = 1;
  if (int h = probe_state_handle(&s, &argc, &argv, mp)) return h;
  if (argc < 1) return probe_usage("state-blob");
  std::string verb = argv[0];
  if (verb == "put" && argc == 2) {
    if (probe_read_infos(l, argv[1], nullptr, PROBE_BLOB_FIELDS, mp) != 0) return 2;
    // Without --decrypt the callback is null. With it, d carries the wanted outcome in and the
    // call count out.
    r = state_replace_blob(s, l, withcb ? probe_decrypt_cb : nullptr, &d, mp);
  } else if (verb == "pending" && argc == 1) {
    // This call takes the context before the callback, the reverse of state_replace_blob.
    r = state_process_pending_blobs(s, &d, withcb ? probe_decrypt_cb : nullptr, mp);
  } else if (verb == "by-digest" && argc == 2 && !withcb) {
    // The verbs that have no use for a callback test !withcb, so giving them --decrypt ends in the
    // usage message rather than being ignored.
    r = state_fetch_blobs_by_digest(s, l, argv[1], mp);
    probe_print_infos(l);
    return r;
  } else if (verb == "purge" && argc >= 2 && !withcb) {
    for (int k = 1; k < argc; k++) {
      state_info_t *b = probe_new_info(mp);
      int64_t id = 0;
      // The IDs are parsed into the list before the purge call, so one malformed ID means that
      // nothing is purged.
      if (probe_arg_int64(argv[k], &id) != 0) return 2;
      SI_SET(b, blobid, id);
      APR_ARRAY_PUSH(l, state_info_t *) = b;
    }
    return state_purge_blob(s, l, mp);
  } else {
    return probe_usage("state-blob");
  }
  // Reached by put and pending alone, and printed whatever r is, so a failed run still shows its
  // call count.
  if (withcb) printf("calls=%d\n", d.calls);
  return r;
}
PROBE_COMMAND("state-blob",
              "put FILE [--decrypt=fail|DIGEST] | pending [--decrypt=fail|DIGEST] | by-digest DIGEST | "
              "purge BLOBID... [--linger=SECONDS]",
              probe_state_blob);

// ---- state-sharekey ----

int probe_state_sharekey(int argc, const char *const *argv, apr_pool_t *mp) {
  // The single record i serves three roles below: the row to store for put, the printed result for
  // get, and the parent reference for for-item.
  state_t *s = nullptr;
  apr_array_header_t *l = probe_new_list(mp);
  state_info_t *i = probe_new_info(mp);
  int64_t a = 0, b = 0;
  int r = 1;
  if (int h = probe_state_handle(&s, &argc, &argv, mp)) return h;
  if (argc < 1) return probe_usage("state-sharekey");
  std::string verb = argv[0];
  if (verb == "put" && argc == 4) {
    if (probe_arg_int64(argv[1], &a) != 0 || probe_arg_int64(argv[2], &b) != 0) return 2;
    SI_SET(i, shareid, a);
    SI_SET(i, shareseq, b);
    SI_SET(i, sharekey, argv[3]);
    APR_ARRAY_PUSH(l, state_info_t *) = i;
    return state_replace_sharekey(s, l, mp);
  }
  if (verb == "get" && argc == 3) {
    const char *key = nullptr;
    if (probe_arg_int64(argv[1], &a) != 0 || probe_arg_int64(argv[2], &b) != 0) return 2;
    r = state_fetch_sharekey_by_id_and_seq(s, &key, a, b, mp);
    if (r == 0) {
      // The key is wrapped in a record and shown by probe_print_info instead of a direct printf,
      // so the record printer decides how a key appears.
      SI_SET(i, shareid, a);
      SI_SET(i, shareseq, b);
      SI_SET(i, sharekey, key);
      probe_print_info(i);
    }
    return r;
  }
  if (verb == "for-item" && argc == 3) {
    if (probe_arg_int64(argv[1], &a) != 0) return 2;
    // The record carries the parent's ID, while the label of the item goes in as a separate
    // argument.
    SI_SET(i, id, a);
    r = state_fetch_sharekeys(s, l, i, argv[2], mp);
    probe_print_infos(l);
    return r;
  }
  return probe_usage("state-sharekey");
}
PROBE_COMMAND("state-sharekey", "put SHAREID SEQ TEXT | get SHAREID SEQ | for-item PARENTID LABEL [--linger=SECONDS]",
              probe_state_sharekey);

// ---- state-share, state-rootshare ----

int probe_state_share(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  apr_array_header_t *l = probe_new_list(mp);
  if (int h = probe_state_handle(&s, &argc, &argv, mp)) return h;
  // After the verb the arguments must form whole triples, at least one. "put 1 2 3 4 5 6" has argc
  // 7, and (7 - 1) % 3 is 0, so it passes as two; one more argument leaves a remainder of 1 and is
  // refused.
  if (argc < 4 || std::string(argv[0]) != "put" || (argc - 1) % 3 != 0) return probe_usage("state-share");
  for (int k = 1; k < argc; k += 3) {
    state_info_t *i = probe_new_info(mp);
    int64_t id = 0, shareid = 0, sharetype = 0;
    // A bad number in a later triple returns before the store call, so the earlier triples are not
    // stored either.
    if (probe_arg_int64(argv[k], &id) != 0 || probe_arg_int64(argv[k + 1], &shareid) != 0 ||
        probe_arg_int64(argv[k + 2], &sharetype) != 0)
      return 2;
    SI_SET(i, id, id);
    SI_SET(i, shareid, shareid);
    SI_SET(i, sharetype, sharetype);
    APR_ARRAY_PUSH(l, state_info_t *) = i;
  }
  // The triples go to the store as one list in one call, not one call per share.
  return state_replace_share(s, l, mp);
}
PROBE_COMMAND("state-share", "put ID SHAREID SHARETYPE [ID SHAREID SHARETYPE ...] [--linger=SECONDS]",
              probe_state_share);

int probe_state_rootshare(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  int64_t id = 0, shareid = 0;
  if (int h = probe_state_handle(&s, &argc, &argv, mp)) return h;
  if (argc != 1) return probe_usage("state-rootshare");
  if (probe_arg_int64(argv[0], &id) != 0) return 2;
  int r = state_fetch_rootshareid(s, id, &shareid, mp);
  // The cast makes the argument match %lld on platforms where int64_t is long.
  if (r == 0) printf("shareid=%lld\n", static_cast<long long>(shareid));
  return r;
}
PROBE_COMMAND("state-rootshare", "ID [--linger=SECONDS]", probe_state_rootshare);

// ---- state-publink ----

int probe_state_publink(int argc, const char *const *argv, apr_pool_t *mp) {
  state_t *s = nullptr;
  state_info_t *i = probe_new_info(mp);
  int64_t id = 0, features = 0;
  if (int h = probe_state_handle(&s, &argc, &argv, mp)) return h;
  if (argc < 1) return probe_usage("state-publink");
  std::string verb = argv[0];
  if (verb == "mark" && argc == 5) {
    // ID and FEATURES are both parsed before the record is filled, so a malformed number marks
    // nothing.
    if (probe_arg_int64(argv[1], &id) != 0 || probe_arg_int64(argv[4], &features) != 0) return 2;
    SI_SET(i, id, id);
    SI_SET(i, cachekey, argv[2]);
    SI_SET(i, password, argv[3]);
    SI_SET(i, linkfeatures, features);
    return state_mark_publink(s, i, mp);
  }
  if (verb == "get" && argc == 2) {
    if (probe_arg_int64(argv[1], &id) != 0) return 2;
    int r = state_fetch_publink_by_id_no_proclock(s, i, id, mp);
    // The record is printed only on success; its password field goes through probe_print_info like
    // the rest.
    if (r == 0) probe_print_info(i);
    return r;
  }
  return probe_usage("state-publink");
}
PROBE_COMMAND("state-publink", "mark ID CACHEKEY PASSWORD FEATURES | get ID [--linger=SECONDS]", probe_state_publink);

}  // namespace
