// Sub-commands over checksums, digests and encodings.
#include <apr_strings.h>

#include <cinttypes>
#include <cstdio>

#include "base/crc64.h"
#include "probe.h"
#include "probe_args.h"
#include "tasks/tasks.h"
#include "base/util.h"

static int probe_crc64(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("crc64");
  // Padded with zeros to 16 digits, so a CRC of 0x1f prints as 000000000000001f.
  printf("%016" PRIx64 "\n", crc64_calc(0, argv[0]));
  return 0;
}
PROBE_COMMAND("crc64", "TEXT", probe_crc64);

// PARENT is the parent's path CRC, signed or unsigned.
static int probe_pathcrc(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 2) return probe_usage("pathcrc");
  int64_t parent = 0;
  if (probe_arg_int64(argv[0], &parent) != 0) return 2;
  // The CRC is unsigned in the calculation but printed signed: 0xffffffffffffffff shows as -1. The
  // cast of parent keeps its bits, so a negative result can be given as PARENT of the next call to
  // walk down a path name by name.
  printf("%" PRId64 "\n", static_cast<int64_t>(crc64_path(static_cast<uint64_t>(parent), argv[1])));
  return 0;
}
PROBE_COMMAND("pathcrc", "PARENT NAME", probe_pathcrc);

// Publishes its progress in the shared status block, like every digest.
static int probe_digest(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *hex = nullptr;
  if (argc != 1) return probe_usage("digest");
  // Attached before the callback is set and the digest runs, because the callback publishes into
  // this block. Without the block the command ends with 1 and reads no file.
  if (tasks_attach_shm(&SHM_STATUS, nullptr, mp) != 0) return 1;
  util_set_digest_progress(tasks_publish_digest_progress);
  if (util_file_digest(&hex, argv[0], mp) != 0) return 1;
  printf("%s\n", hex);
  return 0;
}
PROBE_COMMAND("digest", "FILE", probe_digest);

static int probe_shortdigest(int argc, const char *const *argv, apr_pool_t *) {
  if (argc != 1) return probe_usage("shortdigest");
  printf("%" PRId64 "\n", util_to_shortdigest(argv[0]));
  return 0;
}
PROBE_COMMAND("shortdigest", "SHA1HEX", probe_shortdigest);

static int probe_b64(int argc, const char *const *argv, apr_pool_t *mp) {
  const char *out = nullptr;
  if (argc != 1) return probe_usage("b64");
  if (util_to_b64(&out, argv[0], -1, mp) != 0) return 1;
  printf("%s\n", out);
  return 0;
}
PROBE_COMMAND("b64", "TEXT", probe_b64);
