// Blob records, share keys, share memberships and public links of the state
// store, on a small fixture: one share (7) with two key sequences, a share
// without keys in store (9), a few blobs and a small remote tree.
#include "state/state.h"

#include <apr_strings.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/util_digest.h"
#include "statehandle.h"

namespace {

const char PLAIN[] = "0123456789abcdef0123456789abcdef01234567";
const int64_t PLAIN_SHORT = INT64_C(0x0123456789abcde);  // its first 15 digits

// Stands in for the put protocol's callback: sets the plain digest, or fails
// for the blob ids in fail (for all when digest is null).
struct decrypt_t {
  const char *digest = PLAIN;
  std::set<int64_t> fail;
  std::vector<int64_t> calls;
  std::vector<std::string> cachekeys;  // what each call saw
};

int test_decrypt(void *ctx, state_info_t *b, apr_pool_t *) {
  auto *d = static_cast<decrypt_t *>(ctx);
  d->calls.push_back(b->blobid);
  d->cachekeys.push_back(b->cachekey ? b->cachekey : "");
  if (!d->digest || d->fail.count(b->blobid)) return 1;
  SI_SET(b, digest, d->digest);
  SI_SET(b, shortdigest, util_to_shortdigest(d->digest));
  SI_SET(b, pending, 0);
  return 0;
}

class ShareStoreTest : public StateHandleTest {
 protected:
  ShareStoreTest() : StateHandleTest("zelvo-sharetest", false) {}

  void SetUp() override {
    StateHandleTest::SetUp();
    // Root folder 10 (share 7) with file 11 (blob 501, not yet stored) and
    // file 12 (blob 502 of share 8, whose key is not yet stored).
    sql("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (7, 1, 'SK7-ONE-SECRET'), (7, 2, 'SK7-TWO-SECRET');"
        "INSERT INTO shares (id, shareid, sharetype) VALUES (10, 7, 1);");
    remote(10, 0, 2, "Root", 0);
    remote(11, 10, 1, "a.txt", 501);
    remote(12, 10, 1, "b.txt", 502);
    opts.skiperrors = 1;
    create(60);
  }

  // Runs SQL on a connection of its own; NULL shows as "NULL".
  std::string sql(const std::string &query) { return StateHandleTest::sql(query, "NULL"); }
  void remote(int64_t id, int64_t pid, int filetype, const char *name, int64_t blobid, int64_t active = 1,
              int64_t synctype = 0) {
    std::string labelid = std::to_string(util_to_labelid(name));
    sql("INSERT OR IGNORE INTO labels (labelid, label) VALUES (" + labelid + ", '" + name + "');"
        "INSERT INTO remotepaths (id, pid, filetype, labelid, blobid, active, synctype, pathcrc) VALUES (" +
        std::to_string(id) + "," + std::to_string(pid) + "," + std::to_string(filetype) + "," + labelid + "," +
        std::to_string(blobid) + "," + std::to_string(active) + "," + std::to_string(synctype) + "," +
        std::to_string(id) + ");");
  }
  // A blob record as the put protocol builds it: encrypted digest, pending 1.
  state_info_t *blob(int64_t blobid, int64_t shareid = 7, int64_t shareseq = 2, const char *cachekey = "ck") {
    auto *b = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(b, blobid, blobid);
    SI_SET(b, cachekey, cachekey);
    SI_SET(b, datakey, apr_pstrdup(mp, ("DK-" + std::to_string(blobid) + "-SECRET").c_str()));
    SI_SET(b, digest, apr_pstrdup(mp, ("ENC-DIGEST-" + std::to_string(blobid)).c_str()));
    SI_SET(b, shareid, shareid);
    SI_SET(b, shareseq, shareseq);
    SI_SET(b, shortdigest, 0);
    SI_SET(b, blobsize, 1000 + blobid);
    SI_SET(b, pending, 1);
    return b;
  }
  apr_array_header_t *list(std::initializer_list<state_info_t *> items) {
    apr_array_header_t *a = apr_array_make(mp, 4, sizeof(state_info_t *));
    for (state_info_t *i : items) APR_ARRAY_PUSH(a, state_info_t *) = i;
    return a;
  }
  state_info_t *sharekey(int64_t shareid, int64_t shareseq, const char *text) {
    auto *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, shareid, shareid);
    SI_SET(i, shareseq, shareseq);
    if (text) SI_SET(i, sharekey, text);
    return i;
  }
  state_info_t *share(int64_t id, int64_t shareid, int64_t sharetype) {
    auto *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, id, id);
    SI_SET(i, shareid, shareid);
    SI_SET(i, sharetype, sharetype);
    return i;
  }
  state_info_t *link(int64_t id, const char *cachekey, const char *password, int64_t features) {
    auto *i = static_cast<state_info_t *>(apr_pcalloc(mp, sizeof(state_info_t)));
    SI_SET(i, id, id);
    if (cachekey) SI_SET(i, cachekey, cachekey);
    if (password) SI_SET(i, password, password);
    SI_SET(i, linkfeatures, features);
    return i;
  }
  std::string blobrow(int64_t blobid) {
    return sql("SELECT quote(blobid), quote(cachekey), quote(datakey), quote(digest), quote(shortdigest),"
               " quote(shareid), quote(shareseq), quote(pending), quote(blobsize) FROM blobs WHERE blobid = " +
               std::to_string(blobid));
  }
  // Visibility as the remote lookups see it: 0 visible, 1 not.
  int visible(int64_t id) {
    state_info_t info = {};
    return state_fetch_remote_info_by_id(s, id, &info, mp);
  }
  int64_t changes(const char *name) {
    const state_usage_t *u = usage(name);
    return u ? u->changes : -1;
  }
};

// ---- blobs ----

TEST_F(ShareStoreTest, NewBlobIsDecryptedOnceAndAStoredOneNeverRewritten) {
  decrypt_t d;
  // The same blob twice in one list: the first record wins, decrypted once.
  ASSERT_EQ(0, state_replace_blob(s, list({blob(501), blob(501, 7, 1, "other")}), test_decrypt, &d, mp));
  EXPECT_EQ(std::vector<int64_t>{501}, d.calls);
  EXPECT_EQ("501|'ck'|'DK-501-SECRET'|'" + std::string(PLAIN) + "'|" + std::to_string(PLAIN_SHORT) + "|7|2|0|1501\n",
            blobrow(501));
  EXPECT_EQ(0, visible(11));

  // Again with other values: neither decrypted nor changed.
  std::string before = blobrow(501);
  state_info_t *again = blob(501, 9, 5, "changed");
  SI_SET(again, blobsize, 1);
  ASSERT_EQ(0, state_replace_blob(s, list({again}), test_decrypt, &d, mp));
  EXPECT_EQ(1u, d.calls.size());
  EXPECT_EQ(before, blobrow(501));

  // Without a callback: stored exactly as built.
  ASSERT_EQ(0, state_replace_blob(s, list({blob(503, 7, 1)}), nullptr, nullptr, mp));
  EXPECT_EQ("503|'ck'|'DK-503-SECRET'|'ENC-DIGEST-503'|0|7|1|1|1503\n", blobrow(503));
  // An empty list stores nothing.
  EXPECT_EQ(0, state_replace_blob(s, list({}), test_decrypt, &d, mp));
}

TEST_F(ShareStoreTest, FailedDecryptionHidesTheFileOnlyUntilALaterStoreSucceeds) {
  decrypt_t failing;
  failing.digest = nullptr;
  ASSERT_EQ(0, state_replace_blob(s, list({blob(501)}), test_decrypt, &failing, mp));
  EXPECT_EQ("501|'ck'|'DK-501-SECRET'|'ENC-DIGEST-501'|0|7|2|1|1501\n", blobrow(501));
  EXPECT_EQ(1, visible(11));
  std::string l = log();
  EXPECT_EQ(1u, count(l, "decrypting the digest of blob 501 failed"));
  EXPECT_EQ(std::string::npos, l.find("DK-501-SECRET"));

  // Failing again leaves the row as it was.
  std::string before = blobrow(501);
  ASSERT_EQ(0, state_replace_blob(s, list({blob(501)}), test_decrypt, &failing, mp));
  EXPECT_EQ(before, blobrow(501));
  EXPECT_EQ(2u, count(log(), "decrypting the digest of blob 501 failed"));

  // A later store with a working callback decrypts the stored row.
  decrypt_t working;
  ASSERT_EQ(0, state_replace_blob(s, list({blob(501, 7, 2, "newer")}), test_decrypt, &working, mp));
  EXPECT_EQ(std::vector<std::string>{"ck"}, working.cachekeys);
  EXPECT_EQ("501|'ck'|'DK-501-SECRET'|'" + std::string(PLAIN) + "'|" + std::to_string(PLAIN_SHORT) + "|7|2|0|1501\n",
            blobrow(501));
  EXPECT_EQ(0, visible(11));
}

TEST_F(ShareStoreTest, RemoteRowNeedsBothItsBlobAndTheShareKey) {
  decrypt_t d;
  EXPECT_EQ(1, visible(12));
  ASSERT_EQ(0, state_replace_blob(s, list({blob(502, 8, 1)}), test_decrypt, &d, mp));
  EXPECT_EQ(1, visible(12));  // share key (8, 1) not stored
  ASSERT_EQ(0, state_replace_sharekey(s, list({sharekey(8, 2, "SK8-TWO")}), mp));
  EXPECT_EQ(1, visible(12));  // another sequence of that share does not do
  ASSERT_EQ(0, state_replace_sharekey(s, list({sharekey(8, 1, "SK8-ONE")}), mp));
  EXPECT_EQ(0, visible(12));
}

TEST_F(ShareStoreTest, ByDigestGivesAtMostTenBlobsWithTheirShareKey) {
  decrypt_t d;
  apr_array_header_t *l = list({});
  for (int64_t k = 0; k < 12; k++) APR_ARRAY_PUSH(l, state_info_t *) = blob(600 + k, 7, 1);
  APR_ARRAY_PUSH(l, state_info_t *) = blob(700, 9, 1);  // share 9 has no key stored
  ASSERT_EQ(0, state_replace_blob(s, l, test_decrypt, &d, mp));

  apr_array_header_t *arr = list({blob(1)});  // records are appended
  ASSERT_EQ(0, state_fetch_blobs_by_digest(s, arr, PLAIN, mp));
  ASSERT_EQ(11, arr->nelts);
  for (int k = 1; k < arr->nelts; k++) {
    const state_info_t *i = APR_ARRAY_IDX(arr, k, const state_info_t *);
    EXPECT_TRUE(i->blobid >= 600 && i->blobid < 612) << i->blobid;
    EXPECT_STREQ("SK7-ONE-SECRET", i->sharekey);
    EXPECT_TRUE(SI_VALID(i, sharekey) && SI_VALID(i, datakey) && SI_VALID(i, cachekey));
  }

  sql("DELETE FROM blobs WHERE blobid BETWEEN 600 AND 611");
  arr = list({});
  ASSERT_EQ(0, state_fetch_blobs_by_digest(s, arr, PLAIN, mp));
  EXPECT_EQ(0, arr->nelts);  // 700 matches but its share key is missing
  ASSERT_EQ(0, state_fetch_blobs_by_digest(s, arr, "ffff", mp));
  EXPECT_EQ(0, arr->nelts);
}

TEST_F(ShareStoreTest, PurgeDeletesByIdAndAcceptsUnknownIds) {
  ASSERT_EQ(0, state_replace_blob(s, list({blob(501), blob(503)}), nullptr, nullptr, mp));
  EXPECT_EQ(0, state_purge_blob(s, list({blob(501), blob(999)}), mp));
  EXPECT_EQ("503\n", sql("SELECT blobid FROM blobs WHERE blobid > 0"));
  EXPECT_EQ(0, state_purge_blob(s, list({}), mp));
}

// ---- pending pass ----

TEST_F(ShareStoreTest, PendingPassDecryptsSkipsOrAborts) {
  // 511 sorts before 512 (its key text sorts first); 513's key is not stored.
  ASSERT_EQ(0, state_replace_blob(s, list({blob(511, 7, 1), blob(512, 7, 2), blob(513, 9, 1)}), nullptr, nullptr, mp));
  struct {
    int skiperrors;
    std::set<int64_t> fail;
    int result;
    const char *line;
    std::string pending;  // blob ids still pending afterwards
    std::string stored;   // all stored blob ids of the three
  } cases[] = {
      {1, {}, 0, nullptr, "513\n", "511\n512\n513\n"},
      {1, {511}, 0, "skipping process_pending_blobs error (skiperror=1)", "513\n", "512\n513\n"},
      {0, {512}, 1, "abort process_pending_blobs error (skiperror=0)", "512\n513\n", "511\n512\n513\n"},
      {0, {511}, 1, "abort process_pending_blobs error (skiperror=0)", "511\n512\n513\n", "511\n512\n513\n"},
  };
  std::string saved = sql("SELECT COUNT(*) FROM blobs");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line ? c.line : "all succeed");
    sql("UPDATE blobs SET pending = 1, digest = 'ENC', shortdigest = 0 WHERE blobid IN (511, 512, 513)");
    ASSERT_EQ(0, state_replace_blob(s, list({blob(511, 7, 1), blob(512, 7, 2)}), nullptr, nullptr, mp));
    opts.skiperrors = c.skiperrors;
    decrypt_t d;
    d.fail = c.fail;
    log_rotate();
    EXPECT_EQ(c.result, state_process_pending_blobs(s, &d, test_decrypt, mp));
    EXPECT_EQ(0u, std::count(d.calls.begin(), d.calls.end(), 513));
    EXPECT_EQ(c.pending, sql("SELECT blobid FROM blobs WHERE pending = 1 AND blobid > 500 ORDER BY blobid"));
    EXPECT_EQ(c.stored, sql("SELECT blobid FROM blobs WHERE blobid > 500 ORDER BY blobid"));
    std::string l = log();
    if (c.line) {
      EXPECT_EQ(1u, count(l, c.line));
    }
    for (int64_t f : c.fail)
      EXPECT_NE(std::string::npos, l.find("process_pending_blobs callback failed for blobid " + std::to_string(f)));
  }
  // A completed row carries the plain digest.
  decrypt_t all;
  EXPECT_EQ(0, state_process_pending_blobs(s, &all, test_decrypt, mp));
  EXPECT_EQ(std::string(PLAIN) + "|" + std::to_string(PLAIN_SHORT) + "\n",
            sql("SELECT digest, shortdigest FROM blobs WHERE blobid = 511"));
  // No pending rows, and a missing callback.
  sql("DELETE FROM blobs WHERE pending = 1");
  decrypt_t d;
  EXPECT_EQ(0, state_process_pending_blobs(s, &d, test_decrypt, mp));
  EXPECT_TRUE(d.calls.empty());
  EXPECT_EQ(1, state_process_pending_blobs(s, nullptr, nullptr, mp));
}

TEST_F(ShareStoreTest, NoKeyTextReachesTheLogAtAnyVerbosity) {
  VERBOSE = 0xffff;
  decrypt_t failing, working;
  failing.digest = nullptr;
  const char *cstr = nullptr;
  int64_t shareid = 0;
  state_info_t pli = {};
  state_info_t *parent = share(10, 0, 0);
  EXPECT_EQ(0, state_replace_sharekey(s, list({sharekey(9, 1, "SK9-SECRET")}), mp));
  EXPECT_EQ(0, state_replace_blob(s, list({blob(501), blob(502, 9, 1)}), test_decrypt, &failing, mp));
  opts.skiperrors = 1;
  EXPECT_EQ(0, state_process_pending_blobs(s, &failing, test_decrypt, mp));  // deletes both
  EXPECT_EQ(0, state_replace_blob(s, list({blob(501)}), test_decrypt, &working, mp));
  EXPECT_EQ(0, state_fetch_blobs_by_digest(s, list({}), PLAIN, mp));
  EXPECT_EQ(0, state_fetch_sharekey_by_id_and_seq(s, &cstr, 9, 1, mp));
  EXPECT_EQ(0, state_fetch_sharekeys(s, list({}), parent, "a.txt", mp));
  EXPECT_EQ(0, state_mark_publink(s, link(11, "LINKCK", "PW-SECRET", 1), mp));
  EXPECT_EQ(0, state_fetch_publink_by_id_no_proclock(s, &pli, 11, mp));
  EXPECT_EQ(0, state_replace_share(s, list({share(10, 7, 32)}), mp));
  EXPECT_EQ(0, state_fetch_rootshareid(s, 10, &shareid, mp));
  VERBOSE = 0;
  std::string l = log();
  EXPECT_NE(std::string::npos, l.find("process_pending_blobs callback failed for blobid 502"));  // it did log
  for (const char *secret : {"DK-501-SECRET", "DK-502-SECRET", "SK7-ONE-SECRET", "SK7-TWO-SECRET", "SK9-SECRET",
                             "PW-SECRET", "LINKCK"})
    EXPECT_EQ(std::string::npos, l.find(secret)) << secret;
}

// ---- share keys ----

TEST_F(ShareStoreTest, ShareKeyIsWrittenOnlyWhenNewOrChanged) {
  ASSERT_EQ(0, state_replace_sharekey(s, list({sharekey(7, 2, "SK7-TWO-SECRET")}), mp));
  EXPECT_EQ(0, changes("state_replace_sharekey"));
  ASSERT_EQ(0, state_replace_sharekey(s, list({sharekey(7, 2, "SK7-TWO-NEW")}), mp));
  EXPECT_GT(changes("state_replace_sharekey"), 0);
  // Twice in one list: the later text is stored.
  ASSERT_EQ(0, state_replace_sharekey(s, list({sharekey(8, 1, "A"), sharekey(8, 1, "B")}), mp));
  EXPECT_EQ("7|2|SK7-TWO-NEW\n8|1|B\n", sql("SELECT shareid, shareseq, sharekey FROM sharekeys WHERE shareseq = 2 "
                                             "AND shareid = 7 OR shareid = 8 ORDER BY shareid"));

  const char *key = nullptr;
  ASSERT_EQ(0, state_fetch_sharekey_by_id_and_seq(s, &key, 8, 1, mp));
  EXPECT_STREQ("B", key);
  const char *untouched = "before";
  EXPECT_EQ(1, state_fetch_sharekey_by_id_and_seq(s, &untouched, 8, 3, mp));
  EXPECT_STREQ("before", untouched);
  EXPECT_NE(std::string::npos,
            log().find("QGET_VA(select_sharekey_by_id_and_seq, &r, s, shareid, shareseq) failed (0x1)"));

  // A record without key text: refused, nothing written for it.
  std::string before = sql("SELECT * FROM sharekeys ORDER BY shareid, shareseq");
  EXPECT_EQ(1, state_replace_sharekey(s, list({sharekey(8, 4, nullptr)}), mp));
  EXPECT_EQ(before, sql("SELECT * FROM sharekeys ORDER BY shareid, shareseq"));
  EXPECT_NE(std::string::npos, log().find("share key record (8, 4) has no key text: not stored"));
}

TEST_F(ShareStoreTest, KeysForANewItemComeFromTheExistingChildOrElseTheParent) {
  // Share 8 with its key; children of 10 in it, and one without shares.
  sql("INSERT INTO sharekeys (shareid, shareseq, sharekey) VALUES (8, 1, 'SK8');"
      "INSERT INTO blobs (blobid, cachekey, datakey, digest, shortdigest, shareid, shareseq, pending, blobsize)"
      " VALUES (520, '', '', 'x', 0, 7, 1, 1, 0);"
      "INSERT INTO shares (id, shareid, sharetype) VALUES (20, 8, 0), (21, 8, 0), (22, 8, 0);");
  remote(20, 10, 2, "sub", 0);
  remote(21, 10, 2, "gone", 0, -1);
  remote(22, 10, 1, "pend", 520);
  remote(23, 10, 2, "bare", 0);
  remote(30, 0, 2, "Keyless", 0);
  struct {
    int64_t parent;
    const char *label;
    std::string keys;  // shareid:shareseq:sharekey of each record
  } cases[] = {
      {10, "sub", "8:1:SK8 "},               // the existing child's
      {10, "gone", "8:1:SK8 "},              // also when it is deleted
      {10, "pend", "7:2:SK7-TWO-SECRET "},   // a pending child does not count
      {10, "new", "7:2:SK7-TWO-SECRET "},    // no child: the parent's current key
      {10, "bare", ""},                      // a child without keys: the parent is not asked
      {30, "new", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    log_rotate();
    apr_array_header_t *arr = list({});
    ASSERT_EQ(0, state_fetch_sharekeys(s, arr, share(c.parent, 0, 0), c.label, mp));
    std::string keys;
    for (int k = 0; k < arr->nelts; k++) {
      const state_info_t *i = APR_ARRAY_IDX(arr, k, const state_info_t *);
      keys += std::to_string(i->shareid) + ":" + std::to_string(i->shareseq) + ":" + i->sharekey + " ";
    }
    EXPECT_EQ(c.keys, keys);
    std::string nothing = "select_sharekey_by_pathid found nothing for (" + std::to_string(c.parent) + ", `" +
                          c.label + "`)";
    EXPECT_EQ(c.keys.empty() ? 1u : 0u, count(log(), nothing));
  }

  // The current key follows the highest stored sequence.
  sql("DELETE FROM sharekeys WHERE shareid = 7 AND shareseq = 2");
  apr_array_header_t *arr = list({});
  ASSERT_EQ(0, state_fetch_sharekeys(s, arr, share(10, 0, 0), "new", mp));
  ASSERT_EQ(1, arr->nelts);
  EXPECT_STREQ("SK7-ONE-SECRET", APR_ARRAY_IDX(arr, 0, const state_info_t *)->sharekey);
}

// ---- shares ----

TEST_F(ShareStoreTest, MembershipsOfAnIdAreReplacedAsAWhole) {
  ASSERT_EQ(0, state_replace_share(s, list({share(42, 7, 32), share(42, 9, 32), share(43, 7, 0)}), mp));
  EXPECT_EQ("42|7|32\n42|9|32\n43|7|0\n", sql("SELECT * FROM shares WHERE id > 40 ORDER BY id, shareid"));

  int64_t shareid = -1;
  log_rotate();
  EXPECT_EQ(0, state_fetch_rootshareid(s, 42, &shareid, mp));
  EXPECT_TRUE(shareid == 7 || shareid == 9) << shareid;
  EXPECT_EQ(1u, count(log(), "multiple root sharetype for 42!"));

  ASSERT_EQ(0, state_replace_share(s, list({share(42, 9, 1)}), mp));
  EXPECT_EQ("42|9|1\n43|7|0\n", sql("SELECT * FROM shares WHERE id > 40 ORDER BY id, shareid"));
  shareid = -1;
  EXPECT_EQ(1, state_fetch_rootshareid(s, 42, &shareid, mp));
  EXPECT_EQ(-1, shareid);
  EXPECT_EQ(1u, count(log(), "no root sharetype found for 42"));
  EXPECT_EQ(1, state_fetch_rootshareid(s, 44, &shareid, mp));  // no memberships at all

  ASSERT_EQ(0, state_replace_share(s, list({share(43, 8, 32)}), mp));
  EXPECT_EQ(0, state_fetch_rootshareid(s, 43, &shareid, mp));
  EXPECT_EQ(8, shareid);
  EXPECT_EQ(0, state_replace_share(s, list({}), mp));
  EXPECT_EQ("42|9|1\n43|8|32\n", sql("SELECT * FROM shares WHERE id > 40 ORDER BY id, shareid"));
}

// ---- public links ----

TEST_F(ShareStoreTest, MarkedLinkIsReadBackWhileTheBitIsSet) {
  ASSERT_EQ(0, state_mark_publink(s, link(10, "CK10", "PW10", 1), mp));
  EXPECT_EQ("32\n", sql("SELECT synctype & 32 FROM remotepaths WHERE id = 10"));
  state_info_t pli = {};
  ASSERT_EQ(0, state_fetch_publink_by_id_no_proclock(s, &pli, 10, mp));
  EXPECT_EQ(10, pli.id);
  EXPECT_STREQ("CK10", pli.cachekey);
  EXPECT_STREQ("PW10", pli.password);
  EXPECT_EQ(1, pli.linkfeatures);
  EXPECT_TRUE(SI_VALID(&pli, password) && SI_VALID(&pli, linkfeatures));

  // No remote row: the link row is stored all the same.
  EXPECT_EQ(0, state_mark_publink(s, link(99, "CK99", "PW99", 0), mp));
  EXPECT_EQ("99|PW99|CK99|0\n", sql("SELECT * FROM publinks WHERE id = 99"));

  // Stored from a reply: a visible row without the bit (13), and items
  // missing from the view (11: blob not stored; 99) give no link, and pli
  // stays as it was.
  remote(13, 10, 2, "dir", 0);
  ASSERT_EQ(0, state_replace_publink(s, list({link(13, "CK13", "PW13", 0), link(11, "CK11", "PW11", 0)}), mp));
  EXPECT_EQ("11\n13\n99\n", sql("SELECT id FROM publinks WHERE id > 10 ORDER BY id"));
  for (int64_t id : {13, 11, 99}) {
    state_info_t keep = {};
    SI_SET(&keep, id, 5);
    EXPECT_EQ(1, state_fetch_publink_by_id_no_proclock(s, &keep, id, mp)) << id;
    EXPECT_EQ(5, keep.id);
  }
}

TEST_F(ShareStoreTest, LinkWithoutCacheKeyOrPasswordIsRefused) {
  EXPECT_EQ(1, state_mark_publink(s, link(10, "CK10", nullptr, 1), mp));
  EXPECT_EQ("", sql("SELECT * FROM publinks"));
  EXPECT_EQ("0\n", sql("SELECT synctype & 32 FROM remotepaths WHERE id = 10"));
  EXPECT_EQ(1, state_replace_publink(s, list({link(10, nullptr, "PW", 0), link(11, "CK11", "PW11", 0)}), mp));
  EXPECT_EQ("11|PW11|CK11|0\n", sql("SELECT * FROM publinks"));
  EXPECT_EQ(2u, count(log(), "has no cache key or password: not stored"));
}

TEST_F(ShareStoreTest, LinkLookupDoesNotWaitForTheStateLockFile) {
  ASSERT_EQ(0, state_mark_publink(s, link(10, "CK10", "PW10", 0), mp));
  int held[2], release[2];
  ASSERT_EQ(0, pipe(held));
  ASSERT_EQ(0, pipe(release));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(release[1]);
    int fd = open((dbfile + ".lock").c_str(), O_RDWR);
    char c = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(held[1], &c, 1) != 1) _exit(1);
    if (read(release[0], &c, 1) < 0) _exit(1);  // until the parent closes its end
    _exit(0);
  }
  close(held[1]);
  close(release[0]);
  char c = 0;
  ASSERT_EQ(1, read(held[0], &c, 1));
  ASSERT_EQ('y', c);
  state_info_t pli = {};
  EXPECT_EQ(0, state_fetch_publink_by_id_no_proclock(s, &pli, 10, mp));
  EXPECT_STREQ("CK10", pli.cachekey);
  // It answered while the other process still held the lock.
  int probe = open((dbfile + ".lock").c_str(), O_RDWR);
  EXPECT_NE(0, flock(probe, LOCK_EX | LOCK_NB));
  close(probe);
  close(release[1]);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(0, status);
  close(held[0]);
}

}  // namespace
