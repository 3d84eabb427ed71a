// Records of the vault report's temporary file read back: any bytes read as
// records until the first damaged one, each record's texts inside what was
// read, and nothing read past the file.
#include <apr_file_io.h>
#include <apr_strings.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz.h"
#include "put/vault.h"

// Keeps its own count of the bytes used, taken from the length prefixes in the input, and checks
// each record the reader accepts against that count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, FUZZ_POOL);
  std::string file = FUZZ_DIR + "/vault-records";
  apr_file_t *f = nullptr;
  if (apr_file_open(&f, file.c_str(),
                    APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                    APR_FPROT_UREAD | APR_FPROT_UWRITE, mp) == APR_SUCCESS) {
    apr_size_t n = size;
    apr_file_write_full(f, data, n, nullptr);
    // Writing left the file position at the end; without this rewind the first read would find no
    // record.
    apr_off_t at = 0;
    apr_file_seek(f, APR_SET, &at);
    // The same buffer goes into every read and the record's texts point into it, so each record is
    // checked before the next read.
    char *buf = nullptr;
    apr_size_t buflen = 0;
    size_t consumed = 0;
    for (;;) {
      vault_report_record_t rec;
      if (vault_read_report_record(f, &rec, &buf, &buflen, mp) != 0) break;
      // The prefix, in the machine's byte order, does not count its own four bytes: a prefix of 20
      // moves consumed on by 24.
      uint32_t reclen = 0;
      memcpy(&reclen, data + consumed, 4);
      consumed += 4 + reclen;
      if (consumed > size) __builtin_trap();
      if (rec.desc < buf || rec.path < rec.desc || rec.path > buf + reclen + 1) __builtin_trap();
      if (strlen(rec.path) > reclen) __builtin_trap();
      if (rec.status == VAULT_REC_END) break;
    }
    apr_file_close(f);
  }
  apr_pool_destroy(mp);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *mp) {
  std::string file = FUZZ_DIR + "/vault-seed";
  apr_file_t *f = nullptr;
  if (apr_file_open(&f, file.c_str(),
                    APR_FOPEN_READ | APR_FOPEN_WRITE | APR_FOPEN_CREATE | APR_FOPEN_TRUNCATE | APR_FOPEN_BINARY,
                    APR_FPROT_UREAD | APR_FPROT_UWRITE, mp) != APR_SUCCESS)
    return;
  const vault_report_record_t recs[] = {{1, "", "/a/b.txt"}, {4, "Permission denied", "/a/c"}, {9, "", "/a"},
                                        {0, "", ""}};
  // The program's own writer makes the seed, so the seed follows the format whenever that changes.
  for (const auto &r : recs) vault_write_report_record(f, &r, mp);
  apr_file_close(f);
  std::string bytes;
  FILE *in = fopen(file.c_str(), "rb");
  if (!in) return;
  char chunk[4096];
  for (size_t n; (n = fread(chunk, 1, sizeof chunk, in)) > 0;) bytes.append(chunk, n);
  fclose(in);
  seeds->push_back(bytes);
  // The same file cut to 12 bytes, for an input that ends early.
  seeds->push_back(bytes.substr(0, 12));
}
