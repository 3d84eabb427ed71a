// The transfer chains through the pipeline against the same libcrypto
// primitives called back to back without it, on one cached 256 MiB file.
//   upload:   file_read -> sha1 -> gcmenc -> crc32 -> blackhole, through pipeline_conv
//             against: read a packet's worth, SHA-1 update, AES-256-GCM in place
//             (key set once, a random IV per packet), CRC-32 of the packet
//   download: file_read -> gcmdec -> sha1 -> file_write (to a cached file)
//             against: read a packet, AES-256-GCM open in place, SHA-1 update, write
// The pipeline should cost little beyond the cryptography: each chain at
// least 0.85 of its back-to-back form. Also printed: AES-256-GCM alone and
// SHA-1 alone on the same packets, in memory. Rates are plaintext MB/s, the
// best of five alternating rounds (--rounds=N), by the wall clock and by CPU
// time. The chains run with the engine's 32 KiB stage buffers; --bufsize=N
// tries others.
#include <apr_general.h>
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "base/log.h"
#include "base/util.h"
#include "base/util_digest.h"
#include "crypto/encrypt.h"
#include "pipeline/filters.h"
#include "pipeline/pipeline.h"

static const int64_t FILE_SIZE = 256LL << 20;
static const int32_t DATALEN = GCM_PACKET_SIZE_1 - GCM_OVERHEAD;
static std::string PLAIN_FILE, CIPHER_FILE, OUT_FILE;
static std::string KEY;  // base64 of RAWKEY
static int32_t BUFSIZE = PIPELINE_DEFAULT_BUFSIZE;  // stage buffers, as the engine runs them
static unsigned char RAWKEY[32];

// Best rates in MB/s: by the wall clock, and by the CPU time of this process
// (on a shared machine the wall clock also counts the time other processes
// had the core; the ratios are taken from the CPU time).
typedef struct {
  double wall, cpu;
} rate_t;
static rate_t UP_PIPELINE, UP_DIRECT, DOWN_PIPELINE, DOWN_DIRECT, GCM_ALONE, SHA1_ALONE;

static double cpu_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Runs fn once and keeps the best rate in *best; false when it failed.
template <typename F>
static bool timed(rate_t *best, F fn) {
  auto t0 = std::chrono::steady_clock::now();
  double c0 = cpu_seconds();
  if (fn() != 0) return false;
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  double cpu = cpu_seconds() - c0;
  const double mb = static_cast<double>(FILE_SIZE) / 1e6;
  best->wall = std::max(best->wall, mb / wall);
  best->cpu = std::max(best->cpu, mb / cpu);
  return true;
}

static int upload_pipeline(apr_pool_t *mp, const char *outfile) {
  int rv = 1;
  file_read_ctx_t *r = nullptr;
  sha1_ctx_t *s = nullptr;
  gcmenc_ctx_t *e = nullptr;
  crc32_ctx_t *c = nullptr;
  blackhole_ctx_t *b = nullptr;
  file_write_ctx_t *w = nullptr;
  pipeline_t *pl = nullptr;
  char scratch[128];
  int32_t len = sizeof scratch;
  CHECK_RC(file_read_ctx_init(&r, PLAIN_FILE.c_str(), 0, 0, -1, mp));
  CHECK_RC(sha1_ctx_init(&s, nullptr, mp));
  CHECK_RC(gcmenc_ctx_init(&e, 0, 0, KEY.c_str(), mp));
  CHECK_RC(crc32_ctx_init(&c, mp));
  CHECK_RC(blackhole_ctx_init(&b, nullptr, nullptr, mp));
  if (outfile) CHECK_RC(file_write_ctx_init(&w, outfile, 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(pipeline_set_bufsize(pl, BUFSIZE));
  PL_PUSH(pl, file_read, r, 1);
  PL_PUSH(pl, sha1, s, 1);
  PL_PUSH(pl, gcmenc, e, 1);
  PL_PUSH(pl, crc32, c, 1);
  PL_PUSH(pl, blackhole, b, !outfile);
  PL_PUSH(pl, file_write, w, outfile != nullptr);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, scratch, &len));
  rv = 0;
exit:
  return rv;
}

static int download_pipeline(apr_pool_t *mp) {
  int rv = 1;
  file_read_ctx_t *r = nullptr;
  gcmdec_ctx_t *d = nullptr;
  sha1_ctx_t *s = nullptr;
  file_write_ctx_t *w = nullptr;
  pipeline_t *pl = nullptr;
  char scratch[128];
  int32_t len = sizeof scratch;
  CHECK_RC(file_read_ctx_init(&r, CIPHER_FILE.c_str(), 0, 0, -1, mp));
  CHECK_RC(gcmdec_ctx_init(&d, 0, 0, KEY.c_str(), mp));
  CHECK_RC(sha1_ctx_init(&s, nullptr, mp));
  CHECK_RC(file_write_ctx_init(&w, OUT_FILE.c_str(), 0, mp));
  CHECK_RC(pipeline_create(&pl, mp));
  CHECK_RC(pipeline_set_bufsize(pl, BUFSIZE));
  PL_PUSH(pl, file_read, r, 1);
  PL_PUSH(pl, gcmdec, d, 1);
  PL_PUSH(pl, sha1, s, 1);
  PL_PUSH(pl, file_write, w, 1);
  CHECK_RC(pipeline_conv(pl, "dummy", 5, scratch, &len));
  rv = 0;
exit:
  return rv;
}

static void pack_offset(unsigned char *head, uint64_t offset) {
  memset(head, 0, GCM_HEAD_LEN);
  for (int i = 7; i >= 0; i--, offset >>= 8) head[i] = static_cast<unsigned char>(offset & 0xff);
}

// One packet sealed in place: head and data given, IV and tag written.
static bool seal(EVP_CIPHER_CTX *c, unsigned char *packet, int32_t n) {
  unsigned char *head = packet, *iv = head + GCM_HEAD_LEN, *data = iv + GCM_IV_LEN;
  int len = 0;
  return RAND_bytes(iv, GCM_IV_LEN) == 1 && EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(c, nullptr, &len, head, GCM_HEAD_LEN) == 1 && EVP_EncryptUpdate(c, data, &len, data, n) == 1 &&
         EVP_EncryptFinal_ex(c, data + n, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, GCM_TAG_LEN, data + n) == 1;
}

static bool open_packet(EVP_CIPHER_CTX *c, unsigned char *packet, int32_t n) {
  unsigned char *head = packet, *iv = head + GCM_HEAD_LEN, *data = iv + GCM_IV_LEN;
  int len = 0;
  return EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_DecryptUpdate(c, nullptr, &len, head, GCM_HEAD_LEN) == 1 && EVP_DecryptUpdate(c, data, &len, data, n) == 1 &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, GCM_TAG_LEN, data + n) == 1 &&
         EVP_DecryptFinal_ex(c, data + n, &len) == 1;
}

static int upload_direct() {
  std::vector<unsigned char> packet(GCM_PACKET_SIZE_1);
  unsigned char digest[20], *data = packet.data() + GCM_HEAD_LEN + GCM_IV_LEN;
  EVP_MD_CTX *sha = EVP_MD_CTX_new();
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  FILE *f = fopen(PLAIN_FILE.c_str(), "rb");
  bool ok = f && sha && c && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1 &&
            EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, RAWKEY, nullptr) == 1;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t offset = 0;
  size_t n;
  while (ok && (n = fread(data, 1, DATALEN, f)) > 0) {
    pack_offset(packet.data(), offset);
    ok = EVP_DigestUpdate(sha, data, n) == 1 && seal(c, packet.data(), static_cast<int32_t>(n));
    crc = crc32(crc, packet.data(), static_cast<uInt>(n + GCM_OVERHEAD));
    offset += n;
  }
  ok = ok && EVP_DigestFinal_ex(sha, digest, nullptr) == 1;
  benchmark::DoNotOptimize(crc);
  if (f) fclose(f);
  EVP_CIPHER_CTX_free(c);
  EVP_MD_CTX_free(sha);
  return ok ? 0 : 1;
}

static int download_direct() {
  std::vector<unsigned char> packet(GCM_PACKET_SIZE_1);
  unsigned char digest[20], *data = packet.data() + GCM_HEAD_LEN + GCM_IV_LEN;
  EVP_MD_CTX *sha = EVP_MD_CTX_new();
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  FILE *in = fopen(CIPHER_FILE.c_str(), "rb"), *out = fopen(OUT_FILE.c_str(), "wb");
  bool ok = in && out && sha && c && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1 &&
            EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, RAWKEY, nullptr) == 1;
  size_t n;
  while (ok && (n = fread(packet.data(), 1, GCM_PACKET_SIZE_1, in)) > 0) {
    int32_t datalen = static_cast<int32_t>(n) - GCM_OVERHEAD;
    ok = datalen >= 0 && open_packet(c, packet.data(), datalen) && EVP_DigestUpdate(sha, data, datalen) == 1 &&
         fwrite(data, 1, datalen, out) == static_cast<size_t>(datalen);
  }
  ok = ok && EVP_DigestFinal_ex(sha, digest, nullptr) == 1;
  if (in) fclose(in);
  if (out) ok = fclose(out) == 0 && ok;
  EVP_CIPHER_CTX_free(c);
  EVP_MD_CTX_free(sha);
  return ok ? 0 : 1;
}

// The primitives alone over FILE_SIZE bytes of packets held in memory
// (64 packets, cycled).
static std::vector<unsigned char> PACKETS;

static int gcm_alone() {
  EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
  bool ok = c && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, RAWKEY, nullptr) == 1;
  size_t count = PACKETS.size() / GCM_PACKET_SIZE_1;
  for (int64_t done = 0, i = 0; ok && done < FILE_SIZE; done += DATALEN, i++)
    ok = seal(c, PACKETS.data() + (i % count) * GCM_PACKET_SIZE_1, DATALEN);
  EVP_CIPHER_CTX_free(c);
  return ok ? 0 : 1;
}

static int sha1_alone() {
  unsigned char digest[20];
  EVP_MD_CTX *sha = EVP_MD_CTX_new();
  bool ok = sha && EVP_DigestInit_ex(sha, EVP_sha1(), nullptr) == 1;
  size_t count = PACKETS.size() / GCM_PACKET_SIZE_1;
  for (int64_t done = 0, i = 0; ok && done < FILE_SIZE; done += DATALEN, i++)
    ok = EVP_DigestUpdate(sha, PACKETS.data() + (i % count) * GCM_PACKET_SIZE_1 + 24, DATALEN) == 1;
  ok = ok && EVP_DigestFinal_ex(sha, digest, nullptr) == 1;
  EVP_MD_CTX_free(sha);
  return ok ? 0 : 1;
}

static void remove_files() {
  for (const std::string &name : {PLAIN_FILE, CIPHER_FILE, OUT_FILE}) unlink(name.c_str());
}

int main(int argc, char **argv) {
  apr_initialize();
  std::string tag = std::to_string(getpid());
  std::string logdir = "./bench-logs-" + tag;
  setenv("ZELVO_LOG_DIR", logdir.c_str(), 1);
  LOG_TO_STDERR = 0;
  log_init("bench-pipeline");
  PLAIN_FILE = "./bench-pipeline-" + tag + ".bin";
  CIPHER_FILE = PLAIN_FILE + ".enc";
  OUT_FILE = PLAIN_FILE + ".out";
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  const char *key = nullptr;
  util_rand_bytes(RAWKEY, 32);
  util_tob64(&key, RAWKEY, 32, 0, mp);
  KEY = key;

  // One file and its encrypted form, written once and read once more so that
  // every run finds them cached.
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
  FILE *f = fopen(PLAIN_FILE.c_str(), "wb");
  for (int64_t done = 0; done < FILE_SIZE; done += static_cast<int64_t>(block.size()))
    fwrite(block.data(), 1, block.size(), f);
  fclose(f);
  if (upload_pipeline(mp, CIPHER_FILE.c_str()) != 0) {
    fprintf(stderr, "could not write %s\n", CIPHER_FILE.c_str());
    remove_files();
    return 1;
  }
  for (const std::string &name : {PLAIN_FILE, CIPHER_FILE}) {
    f = fopen(name.c_str(), "rb");
    while (fread(block.data(), 1, block.size(), f) > 0) {
    }
    fclose(f);
  }
  PACKETS.resize(64 * static_cast<size_t>(GCM_PACKET_SIZE_1));
  f = fopen(PLAIN_FILE.c_str(), "rb");
  for (size_t i = 0; i < 64; i++)
    if (fread(PACKETS.data() + i * GCM_PACKET_SIZE_1 + 24, 1, DATALEN, f) != static_cast<size_t>(DATALEN)) {
      remove_files();
      return 1;
    }
  fclose(f);

  // Rounds of every form in turn, so that each pair sees the same machine.
  int rounds = 5;
  for (int i = 1; i < argc; i++) {
    if (strncmp(argv[i], "--rounds=", 9) == 0) rounds = std::max(1, atoi(argv[i] + 9));
    if (strncmp(argv[i], "--bufsize=", 10) == 0) BUFSIZE = atoi(argv[i] + 10);
  }
  for (int round = 0; round < rounds; round++) {
    bool ok = timed(&UP_PIPELINE, [&] {
      int rc = upload_pipeline(mp, nullptr);
      apr_pool_clear(mp);
      return rc;
    });
    ok = ok && timed(&UP_DIRECT, upload_direct);
    ok = ok && timed(&DOWN_PIPELINE, [&] {
      int rc = download_pipeline(mp);
      apr_pool_clear(mp);
      return rc;
    });
    ok = ok && timed(&DOWN_DIRECT, download_direct) && timed(&GCM_ALONE, gcm_alone) && timed(&SHA1_ALONE, sha1_alone);
    if (!ok) {
      fprintf(stderr, "a run failed (see %s)\n", logdir.c_str());
      remove_files();
      return 1;
    }
    fprintf(stderr, "round %d of %d done\n", round + 1, rounds);
  }
  printf("\nplaintext MB/s, best of %d, stage buffers of %d bytes", rounds, BUFSIZE);
  printf(" (targets: each chain >= 0.85 of its back-to-back form)\n");
  printf("                 chain (wall / cpu)    back to back (wall / cpu)   ratio (cpu)\n");
  printf("upload    %7.1f / %7.1f        %7.1f / %7.1f          %.3f\n", UP_PIPELINE.wall, UP_PIPELINE.cpu,
         UP_DIRECT.wall, UP_DIRECT.cpu, UP_PIPELINE.cpu / UP_DIRECT.cpu);
  printf("download  %7.1f / %7.1f        %7.1f / %7.1f          %.3f\n", DOWN_PIPELINE.wall, DOWN_PIPELINE.cpu,
         DOWN_DIRECT.wall, DOWN_DIRECT.cpu, DOWN_PIPELINE.cpu / DOWN_DIRECT.cpu);
  printf("in memory, same packets: AES-256-GCM alone %.1f / %.1f, SHA-1 alone %.1f / %.1f\n", GCM_ALONE.wall,
         GCM_ALONE.cpu, SHA1_ALONE.wall, SHA1_ALONE.cpu);
  remove_files();
  apr_pool_destroy(mp);
  apr_terminate();
  return 0;
}
