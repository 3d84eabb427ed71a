// Saved upload records read back from the cache folder: any 2,052 bytes
// decode to a record whose texts are terminated, and encoding it again and
// decoding gives the same record.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "transfer/upload_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  unsigned char raw[PUT_FILE_SIZE] = {};
  memcpy(raw, data, size < sizeof raw ? size : sizeof raw);
  put_file_t a, b;
  upload_record_decode(&a, raw);
  if (a.type == PUT_FILE_TYPE_DEDUP) {
    if (strlen(a.data.dedup.cachekey) > PUT_CACHEKEY_MAX || strlen(a.data.dedup.datakey) > PUT_DATAKEY_MAX)
      __builtin_trap();
  } else if (strlen(a.data.whole.file.cachekey) > PUT_CACHEKEY_MAX || strlen(a.data.whole.datakey) > PUT_DATAKEY_MAX) {
    __builtin_trap();
  }
  unsigned char again[PUT_FILE_SIZE];
  upload_record_encode(again, &a);
  upload_record_decode(&b, again);
  if (memcmp(&a, &b, sizeof a) != 0) __builtin_trap();
  return 0;
}
