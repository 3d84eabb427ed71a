// Downloads against the service emulator: restores of blobs the emulator
// made itself (fixture/blob, never the client's own upload), resume and
// packet alignment, damaged blobs, refusals, batches. Contents are checked
// with sha1sum.
#include <apr_strings.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "config/util_cfgdir.h"
#include "config/opt.h"
#include "crypto/encrypt.h"
#include "crypto/keycache.h"
#include "init.h"
#include "net/net_fetch.h"
#include "net/setup.h"
#include "state/state_remote.h"
#include "service_fixture.h"
#include "testutil.h"
#include "transfer/download.h"

namespace {

// Answers -1 when the member is missing or not a number, since cJSON_IsNumber is false for a null
// item. A failed lookup therefore shows up as blob_id or status -1 and not as a plausible 0.
double json_num(const cJSON *o, const char *name) {
  const cJSON *v = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsNumber(v) ? v->valuedouble : -1;
}

// Standard base64 with '=' padding, taking three bytes at a time into a 24-bit value. The five
// bytes of "third" make one full group of four characters, then the two bytes left over make three
// characters and one '=', eight in all. Empty input gives an empty string.
std::string b64(const std::string &data) {
  static const char *t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Declared outside the loop because the tail cases below need to know where the last full group
  // ended.
  size_t i = 0;
  // Written as i + 2 < size and not i < size - 2, because size() is unsigned and the subtraction
  // would wrap round for inputs shorter than two bytes.
  for (; i + 2 < data.size(); i += 3) {
    // The casts to unsigned char keep bytes from 0x80 up from being sign-extended, which would set
    // high bits and index outside the table.
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                 static_cast<unsigned char>(data[i + 2]);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == data.size()) {
    unsigned v = static_cast<unsigned char>(data[i]) << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == data.size()) {
    unsigned v = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8);
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string &p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Hashes with the external tool, so the check does not lean on the client's own digest code. The
// path is put between single quotes for the shell and must not contain one itself.
std::string sha1sum(const std::string &path) {
  std::string out;
  test_run("sha1sum '" + path + "' | cut -c1-40", &out);
  // Drops the newline after the digest. If the command printed nothing the result is empty and
  // will not equal a 40-character digest.
  return out.substr(0, 40);
}

// Names in one folder, not recursive and in no particular order. With the error code overload a
// missing folder gives an empty list and does not throw, so "no such folder" and "empty folder"
// look alike to the callers.
std::vector<std::string> listing(const std::string &dir) {
  std::vector<std::string> v;
  std::error_code ec;
  for (auto &e : std::filesystem::directory_iterator(dir, ec)) v.push_back(e.path().filename().string());
  return v;
}

// A content the emulator encrypted: what fixture/blob answered.
struct Blob {
  // Here size counts plain bytes and blobsize encrypted ones. The tests' numbers show 36 extra
  // bytes for each packet of up to 131,036 plain bytes: 1,000,000 bytes need 8 packets and become
  // 1,000,288.
  int64_t blobid = 0, blobsize = 0, size = 0;
  // The digest is the SHA-1 of the plain content in hex, and it is also the file name under which
  // the cache keeps the restored content.
  std::string cachekey, datakey, digest;
};

// One request of the emulator's log.
struct Req {
  // Kept as the text found in the log, so a number cut short in the URL is seen as it was sent and
  // not after a conversion.
  std::string command, piece, offset, length, body;
  int status = 0;
};

// A CONNECT proxy on loopback for one test: it tunnels to 127.0.0.1 only,
// one connection at a time, and stops with the object.
class LoopbackProxy {
 public:
  // Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
  // getsockname. On failure port_ stays 0 and no thread starts, so a test has to check port()
  // before it uses the proxy.
  LoopbackProxy() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(listen_, 4) != 0 ||
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    // Started last in the constructor, when the socket listens and the members the thread reads
    // have their values.
    thread_ = std::thread([this] { run(); });
  }
  // The flag is noticed within one 100 ms poll while waiting for a connection or inside a tunnel.
  // The join comes before the close so that the thread cannot poll or accept on a descriptor
  // number that has been closed and perhaps reused.
  ~LoopbackProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listen_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_; }

 private:
  void run() {
    // Polls with a timeout and does not block in accept, so the stop flag is looked at ten times a
    // second. Serving on this same thread is what limits the proxy to one connection at a time.
    while (!stop_) {
      pollfd p = {listen_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(listen_, nullptr, nullptr);
      if (c >= 0) serve(c);
    }
  }
  // Handles one client from its CONNECT line to the end of the tunnel and owns the descriptor c,
  // which it closes on both ways out.
  void serve(int c) {
    std::string head;
    char buf[16384];
    // A request head can arrive in several reads, so it is collected until the blank line that
    // ends it. The 8192 limit and the two seconds allowed for each read keep a silent or endless
    // client from holding the thread.
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
      pollfd p = {c, POLLIN, 0};
      ssize_t n = poll(&p, 1, 2000) > 0 ? read(c, buf, sizeof buf) : 0;
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    int port = 0, up = -1;
    // The literal address in the format is the whole filter: another host, another method or an
    // incomplete head leaves up at -1 and gets the 403 below. Whatever followed the blank line is
    // not forwarded, so the client has to wait for the 200 before it sends.
    if (sscanf(head.c_str(), "CONNECT 127.0.0.1:%d ", &port) == 1) {
      up = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (connect(up, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(up);
        up = -1;
      }
    }
    if (up < 0) {
      const char *no = "HTTP/1.1 403 Forbidden\r\n\r\n";
      (void)!write(c, no, strlen(no));
      close(c);
      return;
    }
    // Counted before the 200 is written, so once the client's request has gone through, the test
    // already sees the tunnel in tunnels().
    tunnels_++;
    const char *yes = "HTTP/1.1 200 Connection established\r\n\r\n";
    (void)!write(c, yes, strlen(yes));
    // Each round waits up to 100 ms, so the tunnel ends after about ten seconds without traffic in
    // either direction. Any event sets the count back to zero.
    for (int idle = 0; !stop_ && idle < 100;) {
      pollfd p[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
      int r = poll(p, 2, 100);
      if (r <= 0) {
        idle++;
        continue;
      }
      idle = 0;
      bool done = false;
      for (int i = 0; i < 2 && !done; i++) {
        // Hang-up and error count as readable too: the read that follows then returns 0 or fails,
        // which ends the tunnel. Without them a closed peer could leave the loop spinning on an
        // event that nobody handles.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        // The array has two entries, so 1 - i is the opposite side. A write that takes fewer bytes
        // than were read also ends the tunnel, because the rest would be lost from the stream.
        if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
      }
      if (done) break;
    }
    close(up);
    close(c);
  }
  int listen_ = -1, port_ = 0;
  // Atomic because the test's thread writes the flag while the proxy's thread reads it; tunnels_
  // is shared the other way round.
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread thread_;
};

}  // namespace

// Fixture for downloads against the emulator. One account is made for the suite and its sealed
// share key goes into the rows that row() builds. Each test makes a blob on the emulator, builds
// its row, restores it through d_ and then compares the files, the log lines and the requests
// logged since mark(). The keys, the folder and the id counter are static and live across tests;
// the curl handle and the download object are made anew for each.
class DownloadWire : public ServiceEngineTest<> {
 public:
  static inline std::string SYNC, SHAREKEY, EMAIL = "down@example.org";
  static inline std::string METAKEY, DEVICESIG;  // for the password change
  // Static, so an id is not handed out twice in one process. The partial file is named after the
  // id and would otherwise be picked up by a later row for the same blob.
  static inline int64_t NEXT_ID = 5000;
  CURL *curl_ = nullptr;
  download_t *d_ = nullptr;
  int64_t since_ = 0;
  std::string cachedir_;

  DownloadWire() : ServiceEngineTest("zelvo-downloadtest") {}

  static void SetUpTestSuite() {
    // A filled SHAREKEY means the account exists already, so a repeated run of the suite keeps it.
    // If the set-up breaks off before the seal, SHAREKEY stays empty and SetUp fails each test
    // with a clear message.
    if (!SHAREKEY.empty() || !start("zelvo-downloadtest")) return;
    json_ptr acct = service_account(*SVC, EMAIL);
    if (!acct) return;
    // Must come before the seal below, which takes the public key out of OPT.
    service_account_options(acct.get(), ACCOUNT_KEYS | ACCOUNT_IDS, OPT);
    // The row carries the share key as the service hands it out: sealed for
    // the account's key pair.
    const char *sealed = nullptr;
    if (util_encrypt_pk(&sealed, json_str(acct.get(), "share_key").c_str(), OPT->pubkey, ROOT) != 0) return;
    SHAREKEY = sealed;
    METAKEY = json_str(acct.get(), "meta_key");
    DEVICESIG = json_str(acct.get(), "device_sig_b64");
    SYNC = test_tmpdir("download-sync");
    snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", SYNC.c_str());
    OPT->blurlogs = 0;  // the messages are read with their file names
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceEngineTest::SetUp());
    ASSERT_FALSE(SHAREKEY.empty()) << "no fixture account";
    // Puts back the two knobs that tests here change and leave changed. Other knobs and the fault
    // rules are not touched at this point, so a test that sets the transfer cap clears it itself.
    ASSERT_EQ(200, SVC->admin("POST", "/_admin/knobs", R"({"download_piece_max":0,"cachekey_len":64})"));
    DOWNLOAD_SEAM = {nullptr};
    ASSERT_NE(nullptr, curl_ = curl_easy_init());
    ASSERT_EQ(0, download_create(&d_, OPT, STATE, curl_, nullptr, mp));
    // Read from the created object, so the tests look in the folder that the client really uses.
    cachedir_ = d_->cache->cachedir;
    // Each case starts from an empty cache.
    std::filesystem::remove_all(cachedir_ + "/restored");
    std::filesystem::remove_all(cachedir_ + "/blobs");
    std::filesystem::remove_all(cachedir_ + "/trash");
    // Comes last, so requests() counts only what the test body causes.
    mark();
  }

  void TearDown() override {
    // The hook may point at a lambda from the test that just ended, with a free space figure that
    // would make later downloads fail.
    DOWNLOAD_SEAM = {nullptr};
    curl_easy_cleanup(curl_);
    ServiceEngineTest::TearDown();
  }

  static Blob make_blob(const std::string &args) {
    std::string body;
    EXPECT_EQ(200, SVC->admin("POST", "/_admin/fixture/blob", R"({"email":")" + EMAIL + R"(",)" + args + "}", &body))
        << body;
    cJSON *js = cJSON_Parse(body.c_str());
    Blob b;
    b.blobid = static_cast<int64_t>(json_num(js, "blob_id"));
    b.blobsize = static_cast<int64_t>(json_num(js, "blob_size"));
    b.size = static_cast<int64_t>(json_num(js, "size"));
    b.cachekey = json_str(js, "cachekey");
    b.datakey = json_str(js, "enc_data_key");
    b.digest = json_str(js, "digest");
    cJSON_Delete(js);
    return b;
  }
  // The seed is how a test tells its blobs apart. Contents with the same digest share one place in
  // the cache, so the second would be served without a download.
  static Blob blob_of_size(int64_t size, int seed = 1) {
    return make_blob(R"("size":)" + std::to_string(size) + R"(,"seed":)" + std::to_string(seed));
  }
  // The content travels as base64, so any bytes can be put into the JSON text.
  static Blob blob_of(const std::string &content) { return make_blob(R"("content_b64":")" + b64(content) + "\""); }
  // The encrypted bytes as the emulator stores them, blobsize of them. Tests write a part or the
  // whole of them into the partial file to imitate an earlier attempt.
  static std::string raw_blob(const Blob &b) {
    std::string body;
    EXPECT_EQ(200, SVC->admin("GET", "/_admin/blob/" + b.cachekey, "", &body));
    return body;
  }

  // The remote row of a content, as the put round trip stores it.
  state_info_t row(const Blob &b, int64_t id = 0) {
    state_info_t r;
    memset(&r, 0, sizeof r);
    // An id of 0 asks for the next free one. It is set before the label, which is built from it.
    SI_SET(&r, id, id ? id : NEXT_ID++);
    SI_SET(&r, pid, OPT->rootsyncid);
    SI_SET(&r, blobid, b.blobid);
    // The strings are copied into the test's pool, so the row stays valid after the Blob it came
    // from is gone, as in row(blob_of_size(...)).
    SI_SET(&r, digest, apr_pstrdup(mp, b.digest.c_str()));
    SI_SET(&r, label, apr_psprintf(mp, "file-%d.bin", static_cast<int>(r.id)));
    // Microseconds since the epoch. The cast comes before the multiplication because 1700000000
    // times a million does not fit an int. The odd 123456 lets a test see that fractions of a
    // second survive: they must come back as 123,456,000 nanoseconds.
    SI_SET(&r, mtime, static_cast<int64_t>(1700000000) * 1000000 + 123456);
    SI_SET(&r, size, b.size);
    SI_SET(&r, blobsize, b.blobsize);
    SI_SET(&r, cachekey, apr_pstrdup(mp, b.cachekey.c_str()));
    SI_SET(&r, datakey, apr_pstrdup(mp, b.datakey.c_str()));
    SI_SET(&r, sharekey, apr_pstrdup(mp, SHAREKEY.c_str()));
    SI_SET(&r, filetype, 1);
    SI_SET(&r, active, 1);
    return r;
  }
  // Where the client keeps the encrypted bytes while a download is under way. The name holds the
  // row's id and the blob's id, so two rows with the same content still have separate partial
  // files.
  std::string cryptfile(const state_info_t &r) const {
    return cachedir_ + "/blobs/" + std::to_string(r.id) + "." + std::to_string(r.blobid);
  }
  std::string restored(const std::string &digest) const { return cachedir_ + "/restored/" + digest; }

  void mark() { since_ = last_seq(); }
  // The download requests since mark().
  std::vector<Req> requests() const {
    std::string body;
    SVC->admin("GET", "/_admin/log?since=" + std::to_string(since_), "", &body);
    cJSON *js = cJSON_Parse(body.c_str());
    std::vector<Req> out;
    const cJSON *line = nullptr;
    cJSON_ArrayForEach(line, cJSON_GetObjectItemCaseSensitive(js, "lines")) {
      Req r;
      r.command = json_str(line, "command");
      // The prefix match takes in both "download" and "downloadmulti" and leaves out other
      // commands logged in the meantime.
      if (r.command.rfind("download", 0) != 0) continue;
      const cJSON *q = cJSON_GetObjectItemCaseSensitive(line, "query");
      r.piece = json_str(q, "piece_id");
      r.offset = json_str(q, "offset");
      r.length = json_str(q, "length");
      r.status = static_cast<int>(json_num(line, "status"));
      const cJSON *b = cJSON_GetObjectItemCaseSensitive(line, "body");
      if (b) {
        // Printed without blanks, so a comparison depends on members and their order and not on
        // the spacing the client used. The text belongs to the caller and is released with free,
        // which matches cJSON's default allocator.
        char *t = cJSON_PrintUnformatted(b);
        r.body = t;
        free(t);
      }
      out.push_back(r);
    }
    cJSON_Delete(js);
    return out;
  }

  // The path is handed over whatever the result, and starts as null, so a caller should look at
  // the return value first. 0 is success.
  int restore(const state_info_t &r, const char **path = nullptr) {
    const char *p = nullptr;
    int rv = download_restore_to_cache(d_, &p, &r, nullptr, nullptr, mp);
    if (path) *path = p;
    return rv;
  }
  // Nothing of a download left in the cache's folders.
  void expect_nothing_left() {
    EXPECT_EQ(0u, listing(cachedir_ + "/blobs").size());
    EXPECT_EQ(0u, listing(cachedir_ + "/restored").size());
  }
};

TEST_F(DownloadWire, RestoresAFixtureContent) {
  Blob b = blob_of_size(1000000, 7);
  state_info_t r = row(b);
  const char *path = nullptr;
  ASSERT_EQ(0, restore(r, &path));
  EXPECT_EQ(restored(b.digest), path);
  EXPECT_EQ(b.digest, sha1sum(path));
  struct stat st;
  ASSERT_EQ(0, stat(path, &st));
  // The restored file carries the time of the row, not the time of the download, down to the
  // microsecond.
  EXPECT_EQ(1700000000, st.st_mtim.tv_sec);
  EXPECT_EQ(123456000, st.st_mtim.tv_nsec);
  // The encrypted bytes are removed once the plain file is in place.
  EXPECT_FALSE(exists(cryptfile(r)));
  auto reqs = requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("0", reqs[0].offset);
  // One request for the whole blob: offset 0 and, for this size, a length of 1,000,288.
  EXPECT_EQ(std::to_string(b.blobsize), reqs[0].length);

  // Once the finished downloads went to the trash store, the content is
  // served from there without a request.
  apr_array_header_t *moved = nullptr;
  ASSERT_EQ(0, cache_move_restored_files(d_->cache, &moved, mp));
  ASSERT_EQ(1, moved->nelts);
  mark();
  ASSERT_EQ(0, restore(r, &path));
  // The trash store spreads its files over folders named after the first character of the digest.
  EXPECT_EQ(cachedir_ + "/trash/" + b.digest.substr(0, 1) + "/" + b.digest, path);
  EXPECT_EQ(0u, requests().size());
}

// The parsed private key and the share keys it unwrapped stay in memory
// between downloads and leave it when the account's keys change; downloads
// decrypt again afterwards.
TEST_F(DownloadWire, TheKeyCacheIsWipedWhenTheKeysChange) {
  struct Change {
    const char *what;
    std::function<void()> act;
  };
  std::vector<Change> changes = {
      {"password change",
       [&] {
         // The password change works on a copy of the options with the account's meta key and
         // device signature filled in. OPT keeps its key pair, which the download after the change
         // still needs to open the share key.
         std::unique_ptr<global_options_t> g(new global_options_t(*OPT));
         snprintf(g->metakey, sizeof g->metakey, "%s", METAKEY.c_str());
         snprintf(g->devicesig, sizeof g->devicesig, "%s", DEVICESIG.c_str());
         char err[256];
         EXPECT_EQ(0, setup_chpass("a new password 42", g.get(), err, sizeof err, nullptr, nullptr, mp)) << err;
         // The copy holds key material, and explicit_bzero is a wipe that the compiler may not
         // leave out as a dead store.
         explicit_bzero(g.get(), sizeof *g);
       }},
      {"keys forgotten (detach, restore, new attachment)",
       [&] {
         // Saved before the keys are forgotten and put back afterwards, since the download that
         // follows has to unwrap the share key again.
         std::string priv = OPT->privkey;
         opt_forget_keys();
         snprintf(OPT->privkey, sizeof OPT->privkey, "%s", priv.c_str());
       }},
  };
  auto usage = [] {
    int held = -1, haskey = -1;
    keycache_usage(&held, &haskey);
    return std::to_string(held) + "/" + std::to_string(haskey);
  };
  // A new seed for each download. A content that is already in the cache would be served from
  // there and would not touch the keys at all.
  int seed = 30;
  auto download_one = [&](const char *when) {
    Blob b = blob_of_size(5000, seed++);
    const char *path = nullptr;
    // An ASSERT inside a lambda leaves only the lambda; the loop over the changes goes on with the
    // next check.
    ASSERT_EQ(0, restore(row(b), &path)) << when;
    EXPECT_EQ(b.digest, sha1sum(path)) << when;
  };
  // Earlier tests in the same process may have left keys in memory, so the counts start from
  // nothing.
  keycache_wipe();
  download_one("first");
  download_one("second");
  // Two downloads and still one entry, because both rows carry the same sealed share key.
  EXPECT_EQ("1/1", usage());
  for (const Change &c : changes) {
    c.act();
    // Has to be read before the next download, which fills the cache again.
    EXPECT_EQ("0/0", usage()) << c.what;
    download_one(c.what);
    EXPECT_EQ("1/1", usage()) << c.what;
  }
}

TEST_F(DownloadWire, ResumesOnPacketsAndAsksFromWhatArrived) {
  Blob b = blob_of_size(1000000, 11);  // 1,000,288 encrypted bytes
  const std::string raw = raw_blob(b);
  ASSERT_EQ(static_cast<size_t>(b.blobsize), raw.size());
  struct {
    const char *what;
    int64_t piecemax;
    // In the first case 300,000 bytes hold two whole packets of 131,072. The file is cut to
    // 262,144, which removes 37,856 bytes, and the download goes on from there.
    int64_t prefill;  // bytes of the blob already in the cryptfile
    // The offsets expected, one for each request. With replies of 100,000 bytes the tenth ends at
    // 1,000,000 and an eleventh fetches the last 288. Within one run the next request starts
    // exactly where the last reply ended, inside a packet or not; only a file found on disk is cut
    // to whole packets.
    std::vector<int64_t> offsets;
    const char *logline;
  } cases[] = {
      {"a partial file is cut to whole packets first", 0, 300000, {262144}, "cache file with invalid size, remove 37856 bytes"},
      {"short replies of 100,000", 100000, 0, {0, 100000, 200000, 300000, 400000, 500000, 600000, 700000, 800000, 900000, 1000000}, nullptr},
      {"short replies of 200,000 (inside a packet)", 200000, 0, {0, 200000, 400000, 600000, 800000, 1000000}, nullptr},
      {"short replies of two packets", 262144, 0, {0, 262144, 524288, 786432}, nullptr},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    state_info_t r = row(b);
    // All cases use the same content, so the result of the one before would be found in the cache
    // and nothing would be asked.
    std::filesystem::remove_all(cachedir_ + "/restored");
    knobs(R"({"download_piece_max":)" + std::to_string(k.piecemax) + "}");
    if (k.prefill) {
      std::filesystem::create_directories(cachedir_ + "/blobs");
      test_write_file(cryptfile(r), raw.substr(0, static_cast<size_t>(k.prefill)));
    }
    mark();
    ASSERT_EQ(0, restore(r));
    EXPECT_EQ(b.digest, sha1sum(restored(b.digest)));
    auto reqs = requests();
    ASSERT_EQ(k.offsets.size(), reqs.size());
    for (size_t i = 0; i < reqs.size(); i++) {
      EXPECT_EQ(std::to_string(k.offsets[i]), reqs[i].offset) << i;
      // The client asks for everything still missing, not for a piece of the limit's size. After
      // the cut to 262,144 that is 738,144 bytes; the emulator is the one that shortens the reply.
      EXPECT_EQ(std::to_string(b.blobsize - k.offsets[i]), reqs[i].length) << i;
      EXPECT_EQ(b.cachekey, reqs[i].piece);
    }
    if (k.logline) {
      EXPECT_TRUE(logged(k.logline));
    }
  }
}

TEST_F(DownloadWire, AFailedFetchKeepsWhatArrivedAndTheNextAsksForTheRest) {
  Blob b = blob_of_size(1000000, 12);
  state_info_t r = row(b);
  knobs(R"({"download_piece_max":262144})");
  // The first reply arrives whole; every later one breaks on every host.
  fault(R"({"host":"*","command":"download","skip":1,"count":-1,"action":"cut","bytes":1000})");
  EXPECT_EQ(1, restore(r));
  ASSERT_TRUE(exists(cryptfile(r)));
  // Exactly the first reply: nothing from the broken ones was added, so the file still ends on a
  // packet boundary.
  EXPECT_EQ(262144, std::filesystem::file_size(cryptfile(r)));
  EXPECT_FALSE(exists(restored(b.digest)));
  EXPECT_EQ(5u, requests().size());  // one good, then the four hosts

  // Clears the rule before the second attempt, and mark() then hides the failed requests from the
  // next check.
  ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
  mark();
  ASSERT_EQ(0, restore(r));
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  // The second attempt starts behind the bytes that were kept and does not fetch them again.
  EXPECT_EQ("262144", reqs[0].offset);
  EXPECT_EQ(b.digest, sha1sum(restored(b.digest)));
}

TEST_F(DownloadWire, CompleteAndEmptyBlobsNeedNoRequest) {
  // 262,072 plain bytes make exactly two full packets.
  Blob full = blob_of_size(2 * 131036, 13);
  ASSERT_EQ(262144, full.blobsize);
  state_info_t r = row(full);
  std::filesystem::create_directories(cachedir_ + "/blobs");
  // The whole blob is on disk already, and the restore only has to decrypt it.
  test_write_file(cryptfile(r), raw_blob(full));
  ASSERT_EQ(0, restore(r));
  EXPECT_EQ(full.digest, sha1sum(restored(full.digest)));

  Blob empty = blob_of("");
  ASSERT_EQ(0, empty.blobsize);
  state_info_t e = row(empty);
  ASSERT_EQ(0, restore(e));
  // An empty content still ends as a file of its own, with no bytes in it.
  EXPECT_EQ("", test_read_file(restored(empty.digest)));
  // Covers both restores above, because mark() was last called in SetUp. The emulator calls that
  // made and read the blobs are not download commands.
  EXPECT_EQ(0u, requests().size());

  // An empty blob is not the content of a non-empty digest.
  state_info_t wrong = row(empty);
  SI_SET(&wrong, digest, apr_pstrdup(mp, std::string(40, '5').c_str()));
  EXPECT_EQ(DOWNLOAD_DIGEST_MISMATCH, restore(wrong));
  EXPECT_TRUE(logged("does not match its digest (want 5555"));
}

TEST_F(DownloadWire, ADamagedBlobFailsAloneAndTheRowStays) {
  struct {
    const char *what;
    // Each case sets one of these. The first two break the encrypted bytes; the third leaves the
    // blob intact and changes what the row expects.
    bool flip, corrupt, wrongdigest;
    int rv;
    const char *logline;
  } cases[] = {
      {"a byte flipped on the wire", true, false, false, DOWNLOAD_AUTH_FAILED, "authentication failed for blob of id"},
      {"a byte damaged in the stored blob", false, true, false, DOWNLOAD_AUTH_FAILED,
       "authentication failed for blob of id"},
      {"a wrong digest in the row", false, false, true, DOWNLOAD_DIGEST_MISMATCH,
       "does not match its digest (want eeee"},
  };
  int seed = 20;
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    log_rotate();
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    Blob b = blob_of_size(300000, seed++);
    // 300,000 bytes make three packets. The flip at 200,000 hits the second one, after the first
    // has already decrypted well, while the damage at 5,000 hits the first.
    state_info_t r = row(b);
    if (k.wrongdigest) SI_SET(&r, digest, apr_pstrdup(mp, std::string(40, 'e').c_str()));
    apr_array_header_t *rows = apr_array_make(mp, 1, sizeof(state_info_t *));
    APR_ARRAY_PUSH(rows, state_info_t *) = &r;
    // Stores the row in the state database, so that the query at the end can show the failure did
    // not remove it.
    ASSERT_EQ(0, state_replace_remote(STATE, rows, mp));
    if (k.flip) fault(R"({"host":"*","command":"download","action":"flip","offset":200000})");
    if (k.corrupt) {
      ASSERT_EQ(200, SVC->admin("POST", "/_admin/blob/" + b.cachekey, R"({"corrupt_offset":5000})"));
    }
    // Rotated a second time, after the set-up, so the log holds only what the restore itself
    // wrote. The line count below depends on it.
    log_rotate();
    EXPECT_EQ(k.rv, restore(r));
    EXPECT_TRUE(logged(k.logline));
    if (k.wrongdigest) {
      // A content that is not the row's: one line for the attempt, and the
      // next one fetches from the first byte.
      std::string text = log();
      EXPECT_EQ(1, std::count(text.begin(), text.end(), '\n')) << text;
    }
    // The encrypted file goes as well, unlike after a broken transfer: its bytes are complete but
    // wrong, and resuming from them would fail each time.
    expect_nothing_left();
    std::string count;
    // Read with the sqlite3 tool from outside the client, so the check sees what is in the
    // database file. The tool ends its answer with a newline.
    test_run("sqlite3 '" + std::string(STATE->dbfile) + "' 'SELECT count(*) FROM remotepaths WHERE id = " +
                 std::to_string(r.id) + "'",
             &count);
    EXPECT_EQ("1\n", count) << "the remote row is kept";
  }
}

TEST_F(DownloadWire, TwoThreadsDecryptingAtOnceFailOnlyTheDamagedBlob) {
  Blob good = blob_of_size(3000000, 31), bad = blob_of_size(3000000, 32);
  // A blob of this size has 23 packets, and offset 2,900,000 lies in the last, which begins at
  // 2,883,584. The failure comes only after 22 good packets, which gives the two threads time to
  // overlap.
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/blob/" + bad.cachekey, R"({"corrupt_offset":2900000})"));
  state_info_t rg = row(good), rb = row(bad);
  // -1 stays if a thread cannot create its download object, so that is not mistaken for a result
  // of the restore.
  int results[2] = {-1, -1};
  auto run = [&](int i, const state_info_t *r) {
    // Each thread has its own pool, curl handle and download object, because neither APR pools nor
    // curl easy handles may be used by two threads at once. OPT, STATE and the cache folder are
    // what the two share.
    apr_pool_t *own = nullptr;
    apr_pool_create(&own, nullptr);
    CURL *c = curl_easy_init();
    download_t *d = nullptr;
    const char *path = nullptr;
    if (download_create(&d, OPT, STATE, c, nullptr, own) == 0)
      results[i] = download_restore_to_cache(d, &path, r, nullptr, nullptr, own);
    // The download object lives in the pool and was given this handle, so both are released only
    // after the restore has returned.
    curl_easy_cleanup(c);
    apr_pool_destroy(own);
  };
  std::thread a(run, 0, &rg), bthread(run, 1, &rb);
  a.join();
  bthread.join();
  EXPECT_EQ(0, results[0]);
  EXPECT_EQ(DOWNLOAD_AUTH_FAILED, results[1]);
  EXPECT_EQ(good.digest, sha1sum(restored(good.digest)));
  EXPECT_FALSE(exists(restored(bad.digest)));
}

TEST_F(DownloadWire, RefusalsAskNothing) {
  Blob b = blob_of_size(200000, 40);
  // Static because the hook is a plain function pointer: a lambda that captures cannot become one,
  // but a static can be used without a capture.
  static int64_t avail = 0;
  DOWNLOAD_SEAM.disk_space = [](const char *, int64_t *a) {
    *a = avail;
    return 0;
  };
  struct {
    const char *what;
    std::string key;
    // The key cases report 1 TiB free, so space cannot be the reason for the refusal. The last
    // case has a good key and needs 2 * 200,000 + 100,000,000 = 100,400,000 bytes, of which one is
    // missing.
    int64_t avail;
    int rv;
    const char *logline;
  } cases[] = {
      {"a key with an ampersand", std::string(63, 'a') + "&", 1LL << 40, 1, "is not a cache key"},
      {"a key of 63 characters", std::string(63, 'a'), 1LL << 40, 1, "is not a cache key"},
      {"one byte less than twice the size and the margin", b.cachekey, 2 * 200000 + 100000000 - 1, 1,
       "low diskspace, want 100400000 avail 100399999"},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    state_info_t r = row(b);
    SI_SET(&r, cachekey, apr_pstrdup(mp, k.key.c_str()));
    avail = k.avail;
    mark();
    EXPECT_EQ(k.rv, restore(r));
    EXPECT_TRUE(logged(k.logline));
    EXPECT_EQ(0u, requests().size());
    // A refusal comes before the partial file is made, so there is nothing to tidy up.
    EXPECT_FALSE(exists(cryptfile(r)));
  }
  // The limit itself is enough; only less than that is refused.
  avail = 2 * 200000 + 100000000;  // exactly enough
  EXPECT_EQ(0, restore(row(b)));
}

// A partial blob from an earlier attempt already holds its bytes: the space
// check asks only for the ones still to come, so a retry after space was
// freed goes on instead of being refused for ever.
TEST_F(DownloadWire, ThePartialBlobOnDiskIsNotAskedForAgain) {
  Blob b = blob_of_size(1000000, 42);
  state_info_t r = row(b);
  static int64_t avail = 0;
  DOWNLOAD_SEAM.disk_space = [](const char *, int64_t *a) {
    *a = avail;
    return 0;
  };
  std::filesystem::create_directories(cachedir_ + "/blobs");
  test_write_file(cryptfile(r), raw_blob(b).substr(0, 262144));
  // 2,000,000 - 262,144 + 100,000,000 = 101,737,856. The doubled figure is the plain size, not the
  // 1,000,288 encrypted bytes.
  const int64_t enough = 2 * 1000000 - 262144 + 100000000;
  avail = enough - 1;
  mark();
  EXPECT_EQ(1, restore(r));
  EXPECT_TRUE(logged("low diskspace, want " + std::to_string(enough) + " avail " + std::to_string(enough - 1)));
  EXPECT_EQ(0u, requests().size());
  // The refusal leaves the partial file as it was, so the second attempt can build on it.
  EXPECT_EQ(262144, std::filesystem::file_size(cryptfile(r)));
  avail = enough;
  EXPECT_EQ(0, restore(r));
  EXPECT_EQ(b.digest, sha1sum(restored(b.digest)));
}

TEST_F(DownloadWire, TheTransferCapStopsADownloadAndKeepsThePartialBlob) {
  Blob b = blob_of_size(1000000, 41);
  state_info_t r = row(b);
  std::filesystem::create_directories(cachedir_ + "/blobs");
  test_write_file(cryptfile(r), raw_blob(b).substr(0, 262144));
  knobs(R"({"transfer_cap":{"down_bytes":1}})");
  EXPECT_EQ(1, restore(r));
  // Lifted before the checks, because SetUp does not reset this knob and the next tests would run
  // into the cap.
  knobs(R"({"transfer_cap":null})");
  EXPECT_TRUE(logged("monthly transfer cap is reached (509)"));
  // The body of a refusal must not end up behind the bytes that were already there.
  EXPECT_EQ(262144, std::filesystem::file_size(cryptfile(r)));
  for (const Req &q : requests()) EXPECT_EQ(509, q.status);
}

TEST_F(DownloadWire, ALongURLKeepsItsWholeRange) {
  // Set before the blob is made, since that is when its key is chosen. SetUp puts the length back
  // to 64.
  knobs(R"({"cachekey_len":128})");
  Blob b = blob_of_size(150000, 42);
  ASSERT_EQ(128u, b.cachekey.size());
  // A full copy, because the base URL and three proxy fields are overwritten below while OPT is
  // shared by the whole suite.
  global_options_t saved = *OPT;
  // A base of 200 characters and a proxy: the URL passes 300 characters
  // before the range is added.
  std::string base = OPT->downloadbaseurl;
  // Cuts "command=" off the end of the base and puts padding in front of it, so the command still
  // completes the last parameter. The number of 'p' is 200 less the head, the four characters of
  // "pad=" and the nine of "&command=".
  std::string head = base.substr(0, base.size() - strlen("command=")), tail = "&command=";
  ASSERT_EQ('?', head.back());
  std::string longbase = head + "pad=" + std::string(200 - head.size() - 4 - tail.size(), 'p') + tail;
  ASSERT_EQ(200u, longbase.size());
  snprintf(OPT->downloadbaseurl, sizeof OPT->downloadbaseurl, "%s", longbase.c_str());
  snprintf(OPT->proxytype, sizeof OPT->proxytype, "http");
  snprintf(OPT->proxyhost, sizeof OPT->proxyhost, "127.0.0.1");
  LoopbackProxy proxy;
  ASSERT_NE(0, proxy.port());
  snprintf(OPT->proxyport, sizeof OPT->proxyport, "%d", proxy.port());
  state_info_t r = row(b);
  // The result is kept and judged only after the options are back, so a failing check below cannot
  // leave the proxy set for other tests.
  int rv = restore(r);
  *OPT = saved;
  EXPECT_EQ(0, rv);
  auto reqs = requests();
  ASSERT_EQ(1u, reqs.size());
  // The emulator's log shows the range as it arrived. An address cut off at the end would lose
  // digits of the offset or the length, or miss them altogether.
  EXPECT_EQ("0", reqs[0].offset);
  EXPECT_EQ(std::to_string(b.blobsize), reqs[0].length);
  EXPECT_EQ(b.cachekey, reqs[0].piece);
  // Shows that the request really went through the proxy and did not reach the emulator directly.
  EXPECT_EQ(1, proxy.tunnels());
}

TEST_F(DownloadWire, AnOfflineCopyWinsWithinASecondOfTheRemoteTime) {
  Blob b = blob_of("offline content");
  // The trash store is addressed by digest, the offline folder by the row's id; the file name
  // inside the latter need not be the row's label.
  state_info_t r = row(b);
  // The content in the trash store, and an offline copy of the row.
  std::string entry = cachedir_ + "/trash/" + b.digest.substr(0, 1) + "/" + b.digest;
  std::filesystem::create_directories(cachedir_ + "/trash/" + b.digest.substr(0, 1));
  test_write_file(entry, "offline content");
  std::string dir = cachedir_ + "/offline/" + std::to_string(r.id), copy = dir + "/copy.txt";
  std::filesystem::create_directories(dir);
  test_write_file(copy, "offline content");
  struct {
    int64_t diff;
    bool offline;
  } cases[] = {{999999, true}, {-999999, true}, {1000000, false}, {-1000000, false}};
  // Both files hold the same text, so only the returned path tells which one was chosen. A
  // difference of 999,999 microseconds either way still counts as the same time, a full second
  // does not.
  for (auto &k : cases) {
    SCOPED_TRACE(k.diff);
    ASSERT_EQ(0, apr_file_mtime_set(copy.c_str(), r.mtime + k.diff, mp));
    const char *path = nullptr;
    ASSERT_EQ(0, restore(r, &path));
    EXPECT_EQ(k.offline ? copy : entry, path);
  }
  // Without the content in the cache the offline copy serves, whatever its time.
  std::filesystem::remove(entry);
  const char *path = nullptr;
  ASSERT_EQ(0, restore(r, &path));
  EXPECT_EQ(copy, path);
  EXPECT_EQ(0u, requests().size());
  // SetUp does not clear this folder.
  std::filesystem::remove_all(cachedir_ + "/offline");
}

// ---------------------------------------------------------------------------
// Batches

TEST_F(DownloadWire, ABatchFetchesEveryContentInOneRequest) {
  std::vector<Blob> blobs = {blob_of_size(10000, 50), blob_of_size(20000, 51), blob_of("third")};
  std::vector<state_info_t> rows;
  for (auto &b : blobs) rows.push_back(row(b));
  // The addresses are taken only after the last push_back, since a growing vector moves its
  // elements.
  const state_info_t *infos[3] = {&rows[0], &rows[1], &rows[2]};
  // Filled by the call, one path for each row in the same order. A null entry stands for an item
  // that was not restored.
  const char *paths[3] = {};
  ASSERT_EQ(0, download_restore_batch_to_cache(d_, paths, infos, 3, nullptr, nullptr, mp));
  for (int i = 0; i < 3; i++) {
    ASSERT_NE(nullptr, paths[i]) << i;
    EXPECT_EQ(blobs[i].digest, sha1sum(paths[i])) << i;
  }
  auto reqs = requests();
  ASSERT_EQ(1u, reqs.size());
  EXPECT_EQ("downloadmulti", reqs[0].command);
  std::string want = "{ \"items\" : [  ";
  for (int i = 0; i < 3; i++)
    want += std::string(i ? ",\n" : "") + "{ \"cachekey\":\"" + blobs[i].cachekey + "\", \"blobtype\":\"btFILE\" }";
  want += "  ] }";
  // Parsed and printed again, so both sides are in cJSON's compact form and only the members,
  // their order and the order of the items are compared.
  cJSON *parsed = cJSON_Parse(want.c_str());
  ASSERT_NE(nullptr, parsed);
  char *compact = cJSON_PrintUnformatted(parsed);
  EXPECT_EQ(compact, reqs[0].body);
  free(compact);
  cJSON_Delete(parsed);
}

TEST_F(DownloadWire, BadFootersFailTheBatchOrTheirItem) {
  std::vector<Blob> blobs = {blob_of_size(10000, 60), blob_of_size(10000, 61), blob_of_size(10000, 62),
                             blob_of_size(10000, 63)};
  std::vector<state_info_t> rows;
  for (auto &b : blobs) rows.push_back(row(b));
  const state_info_t *infos[4] = {&rows[0], &rows[1], &rows[2], &rows[3]};
  // The blobs are 10,036 bytes each, so the reply has 4 * 10,036 + 4,096 = 44,240 bytes. The last
  // pair of the second case starts at 34,205 and would end at 44,241, one byte too far.
  const int64_t s = blobs[0].blobsize, total = 4 * s + DOWNLOAD_FOOTER_LEN;
  auto pair = [](int64_t o, int64_t l) { return "[" + std::to_string(o) + "," + std::to_string(l) + "]"; };
  struct {
    const char *what;
    std::string rule;
    int rv;
    // Which items must have a path. Looked at only when the batch as a whole succeeds, since a
    // footer with the wrong number of pairs or a reply that is too short fails all of them.
    std::vector<bool> ok;
    std::vector<std::string> loglines;
  } cases[] = {
      {"three pairs for four items", R"({"command":"downloadmulti","action":"footer","text":"[[0,1],[1,1],[2,1]]"})", 1,
       {false, false, false, false},
       {"bad footer '[[0,1],[1,1],[2,1]]' (expected 4 pairs) (input { \"items\" : [  { \"cachekey\":\""}},
      {"a negative offset, a missing length, a pair one byte past the reply",
       R"({"command":"downloadmulti","action":"footer","text":")" + std::string("[") + pair(0, s) + ",[-1,10],[" +
           std::to_string(2 * s) + "]," + pair(total - s + 1, s) + R"(]"})",
       0,
       {true, false, false, false},
       {"bad offset/length -1/10 for item #1", "bad offset/length " + std::to_string(2 * s) + "/-2 for item #2",
        "bad offset/length " + std::to_string(total - s + 1) + "/" + std::to_string(s) + " for item #3",
        "unexpected negative iov_base for slot 1", "unexpected negative iov_base for slot 3"}},
      {"a reply of 4,095 bytes",
       R"({"command":"downloadmulti","action":"body","b64":")" + b64(std::string(4095, ' ')) + R"("})", 1,
       {false, false, false, false},
       {"expected at least a 4K footer"}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    log_rotate();
    // The second case restores its first item. Left in the cache it would need no download, and
    // the next case would start from a different batch.
    std::filesystem::remove_all(cachedir_ + "/restored");
    ASSERT_EQ(200, SVC->admin("DELETE", "/_admin/faults"));
    fault(k.rule);
    const char *paths[4] = {};
    EXPECT_EQ(k.rv, download_restore_batch_to_cache(d_, paths, infos, 4, nullptr, nullptr, mp));
    for (int i = 0; k.rv == 0 && i < 4; i++) EXPECT_EQ(k.ok[i], paths[i] != nullptr) << i;
    for (const std::string &line : k.loglines) EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(DownloadWire, ThumbnailsOfABatchGoToTheirPaths) {
  std::string body;
  ASSERT_EQ(200, SVC->admin("POST", "/_admin/fixture/blob",
                            R"({"email":")" + EMAIL + R"(","size":4000,"seed":90,"thumbs":true})", &body));
  cJSON *js = cJSON_Parse(body.c_str());
  // The blobsize is left at 0 here: the batch takes the place of each item from the reply's
  // footer.
  Blob b;
  b.blobid = static_cast<int64_t>(json_num(js, "blob_id"));
  b.size = static_cast<int64_t>(json_num(js, "size"));
  b.cachekey = json_str(js, "cachekey");
  b.datakey = json_str(js, "enc_data_key");
  b.digest = json_str(js, "digest");
  std::string t1 = json_str(js, "thumb1_b64"), t2 = json_str(js, "thumb2_b64");
  cJSON_Delete(js);
  std::string dir = test_tmpdir("thumbs");
  for (int64_t kind : {int64_t(SI_BTYPE_THUMB1), int64_t(SI_BTYPE_THUMB2)}) {
    SCOPED_TRACE(kind);
    state_info_t r = row(b);
    const state_info_t *rows[1] = {&r};
    std::string out = dir + "/thumb" + std::to_string(kind) + ".jpg";
    // In contrast to the batch above, the paths are input here: the caller says where each
    // thumbnail goes.
    const char *paths[1] = {out.c_str()};
    mark();
    ASSERT_EQ(0, download_restore_thumbs_to_paths(d_, kind, paths, rows, 1, nullptr, nullptr, mp));
    std::string got;
    // -w0 turns off line wrapping, so the output can be compared directly with the text from the
    // emulator.
    test_run("base64 -w0 '" + out + "'", &got);
    EXPECT_EQ(kind == SI_BTYPE_THUMB1 ? t1 : t2, got);
    auto reqs = requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_NE(std::string::npos, reqs[0].body.find(kind == SI_BTYPE_THUMB1 ? "btTHUMB1" : "btTHUMB2"));
  }
  state_info_t r = row(b);
  const state_info_t *rows[1] = {&r};
  const char *paths[1] = {"unused"};
  // A kind without a name for the request is refused as a whole, with 1 and a log line.
  EXPECT_EQ(1, download_restore_thumbs_to_paths(d_, 16, paths, rows, 1, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("unknown blobtype 16"));
}

TEST_F(DownloadWire, AnUnknownKeyFailsOnlyItsItem) {
  Blob a = blob_of_size(5000, 70), c = blob_of_size(6000, 71);
  Blob unknown = a;
  // The key has a valid form, so the client sends it and it is the emulator that does not find it.
  // The digest is changed too, as the item would otherwise share the content of the first one.
  unknown.cachekey = std::string(64, 'f');
  unknown.digest = std::string(40, '6');
  state_info_t ra = row(a), ru = row(unknown), rc = row(c);
  const state_info_t *infos[3] = {&ra, &ru, &rc};
  const char *paths[3] = {};
  // The batch still counts as a success. Callers have to look at the single paths to learn which
  // items are missing.
  ASSERT_EQ(0, download_restore_batch_to_cache(d_, paths, infos, 3, nullptr, nullptr, mp));
  EXPECT_NE(nullptr, paths[0]);
  EXPECT_EQ(nullptr, paths[1]);
  EXPECT_NE(nullptr, paths[2]);
  EXPECT_TRUE(logged("bad offset/length -1/0 for item #1"));
  EXPECT_EQ(c.digest, sha1sum(paths[2]));
}

TEST_F(DownloadWire, ABatchOfCachedOrRepeatedContents) {
  Blob a = blob_of_size(7000, 80);
  // Two rows with different ids and one content, as with two copies of a file.
  state_info_t r1 = row(a), r2 = row(a);
  const state_info_t *twice[2] = {&r1, &r2};
  const char *paths[2] = {};
  ASSERT_EQ(0, download_restore_batch_to_cache(d_, paths, twice, 2, nullptr, nullptr, mp));
  ASSERT_NE(nullptr, paths[0]);
  ASSERT_NE(nullptr, paths[1]);
  // Both entries name the same file, which is compared as text because the pointers may differ.
  EXPECT_STREQ(paths[0], paths[1]);
  EXPECT_EQ(a.digest, sha1sum(paths[0]));
  EXPECT_EQ(1u, listing(cachedir_ + "/restored").size());  // no temporary name left

  // Now everything is in the cache's trash store.
  apr_array_header_t *moved = nullptr;
  ASSERT_EQ(0, cache_move_restored_files(d_->cache, &moved, mp));
  mark();
  // Makes sure the message looked for below comes from the second batch and not from the first.
  log_rotate();
  const char *again[2] = {};
  ASSERT_EQ(0, download_restore_batch_to_cache(d_, again, twice, 2, nullptr, nullptr, mp));
  EXPECT_TRUE(logged("nothing to download"));
  EXPECT_EQ(0u, requests().size());
  ASSERT_NE(nullptr, again[0]);
  EXPECT_EQ(cachedir_ + "/trash/" + a.digest.substr(0, 1) + "/" + a.digest, again[0]);
}

// ---------------------------------------------------------------------------
// The footer of a batched reply, in-process

TEST(DownloadFooter, PairsLocateTheirItemsAndABadPairFailsOnlyItsOwn) {
  state_info_t a{}, b{}, c{};
  // The null row stands for an item that was not requested. It takes no pair, so the footers hold
  // three pairs for four rows and the second pair belongs to &b.
  const state_info_t *rows[4] = {&a, nullptr, &b, &c};
  auto reply = [](const std::string &blobs, const std::string &footer, char filler = ' ') {
    std::string f = footer;
    // Brings the footer to its fixed length, with filler behind the text. The offsets in the pairs
    // count from the start of the reply, where the blobs are.
    f.resize(DOWNLOAD_FOOTER_LEN, filler);
    return blobs + f;
  };
  struct {
    const char *what;
    std::string reply;
    int rv;
    std::vector<std::string> items;  // per row; "-" for the empty entry
  } cases[] = {
      {"three pairs", reply("aaabbbbcc", "[[0,3],[3,4],[7,2]]"), 0, {"aaa", "-", "bbbb", "cc"}},
      {"blanks before, filler after", reply("aaabbbbcc", "   \n[[0,3],[3,4],[7,2]] trailing words"), 0,
       {"aaa", "-", "bbbb", "cc"}},
      {"an empty blob", reply("aaa", "[[0,3],[3,0],[3,0]]"), 0, {"aaa", "-", "", ""}},
      {"a negative offset", reply("aaa", "[[-1,10],[0,3],[0,1]]"), 0, {"-", "-", "aaa", "a"}},
      {"a pair without its length", reply("aaa", "[[0],[0,3],[0,1]]"), 0, {"-", "-", "aaa", "a"}},
      {"a pair one byte past the reply", reply("aaa", "[[0,3],[1,4099],[2,1]]"), 0, {"aaa", "-", "-", "a"}},
      {"strings are not numbers", reply("aaa", R"([["0",3],[0,3],[0,3]])"), 0, {"-", "-", "aaa", "aaa"}},
      {"huge numbers", reply("aaa", "[[1e300,3],[0,-1e300],[0,3]]"), 0, {"-", "-", "-", "aaa"}},
      {"a pair too few", reply("aaa", "[[0,3],[0,3]]"), 1, {}},
      {"not an array", reply("aaa", R"({"items":3})"), 1, {}},
      {"not JSON", reply("aaa", "\x01\x02garbage"), 1, {}},
      {"shorter than a footer", std::string(4095, ' '), 1, {}},
  };
  for (auto &k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<char> buf(k.reply.begin(), k.reply.end());
    // The closing zero is in the buffer but not in the length passed on, which stays the length of
    // the reply.
    buf.push_back('\0');
    struct iovec vec[5] = {};
    ASSERT_EQ(k.rv, download_read_footer(vec, rows, 4, buf.data(), static_cast<int64_t>(k.reply.size()), "{}"));
    // The cases that return 1 list no items, so nothing is checked for them here.
    for (size_t i = 0; i < k.items.size(); i++) {
      if (k.items[i] == "-") {
        // A failed or skipped row is marked with an address of -1 and not with null or a length of
        // 0, because an empty blob is a valid result: [3,0] after three bytes gives an item with
        // length 0.
        EXPECT_EQ(reinterpret_cast<void *>(-1), vec[i].iov_base) << i;
      } else {
        ASSERT_NE(reinterpret_cast<void *>(-1), vec[i].iov_base) << i;
        EXPECT_EQ(k.items[i], std::string(static_cast<char *>(vec[i].iov_base), vec[i].iov_len)) << i;
      }
    }
  }
}

TEST(DownloadKeys, OnlyKeysThatCannotChangeAURL) {
  struct {
    // Lengths of 64 and 128 pass while 63 and 129 do not. The keys with a special character are 64
    // long, so it is the character that gets them refused.
    std::string key;
    int ok;
  } cases[] = {
      {std::string(64, 'a'), 1},
      {std::string(128, 'Z'), 1},
      {std::string(60, '0') + "_-aZ", 1},
      {std::string(63, 'a'), 0},
      {std::string(129, 'a'), 0},
      {std::string(63, 'a') + "&", 0},
      {std::string(63, 'a') + "=", 0},
      {std::string(63, 'a') + "%", 0},
      {std::string(63, 'a') + "\"", 0},
      {"", 0},
  };
  for (auto &k : cases) EXPECT_EQ(k.ok, download_cachekey_ok(k.key.c_str())) << k.key;
  // A row without a key arrives as a null pointer and gets the same answer as a bad key.
  EXPECT_EQ(0, download_cachekey_ok(nullptr));
}

TEST(DownloadProgress, TheWrapperReportsShareRateAndNeverAFullShareWhileBytesFlow) {
  struct Seen {
    // Starts at -1, so a value that the callback never received stands out.
    double total = -1, done = -1, speed = -1, eta = -1;
    int answer = 0;
  } seen;
  auto cb = [](void *data, double total, double done, double speed, double eta) {
    // The lambda has no capture because progfunc is a plain function pointer; its state comes in
    // through progdata. The assignment replaces the whole struct, so it hands the old answer back
    // in to keep it.
    auto *s = static_cast<Seen *>(data);
    *s = {total, done, speed, eta, s->answer};
    return s->answer;
  };
  download_progctx_t c{};
  c.progfunc = cb;
  c.progdata = &seen;
  c.total = c.divisor = 1000000;
  // Half of the bytes were there before this transfer. They count towards the share done but not
  // towards the rate.
  c.base = 500000;
  c.start = apr_time_now() - 1000000;  // a second ago
  EXPECT_EQ(0, download_progfunc_wrap(&c, 0, 100000, 0, 0));
  // 500,000 from before plus 100,000 received now.
  EXPECT_DOUBLE_EQ(600000, seen.done);
  // 100,000 bytes in the second since the start. The tolerance allows for the time that passes
  // between setting the start and the call.
  EXPECT_NEAR(100000, seen.speed, 5000);  // bytes per second
  EXPECT_NEAR(4, seen.eta, 0.3);          // 400,000 bytes left at that rate

  EXPECT_EQ(0, download_progfunc_wrap(&c, 0, 500000, 0, 0));
  // 500,000 + 500,000 would be the full million, but the report stops at 99 percent while the
  // transfer runs.
  EXPECT_DOUBLE_EQ(990000, seen.done);  // 100% only once the transfer ended

  // Too early and too few bytes to measure: the last rate stays.
  double speed = seen.speed;
  // With the start moved to now, ten bytes over almost no time would give a meaningless rate.
  c.start = apr_time_now();
  EXPECT_EQ(0, download_progfunc_wrap(&c, 0, 10, 0, 0));
  EXPECT_DOUBLE_EQ(speed, seen.speed);

  // The -1 in the fourth argument marks the end of the transfer: the full total is reported and no
  // time is left.
  EXPECT_EQ(0, download_progfunc_wrap(&c, 0, 0, -1, 0));
  EXPECT_DOUBLE_EQ(1000000, seen.done);
  EXPECT_DOUBLE_EQ(0, seen.eta);

  seen.answer = 1;  // the task engine's abort
  // The callback's answer is passed on unchanged. curl stops a transfer when its progress function
  // returns something other than 0, so this is how a task is cancelled.
  EXPECT_EQ(1, download_progfunc_wrap(&c, 0, 10, 0, 0));
  // Without a callback the wrapper answers 0 and the transfer goes on.
  c.progfunc = nullptr;
  EXPECT_EQ(0, download_progfunc_wrap(&c, 0, 10, 0, 0));
}
