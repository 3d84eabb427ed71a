// Table-driven CRC-64; the table is computed at compile time from the
// reflected polynomial.
#include "base/crc64.h"

#include <utf8proc.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t CRC64_POLY_REFLECTED = UINT64_C(0x95AC9329AC4BC9B5);

constexpr std::array<uint64_t, 256> crc64_make_table() {
  std::array<uint64_t, 256> t{};
  for (uint64_t i = 0; i < 256; i++) {
    uint64_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ CRC64_POLY_REFLECTED : c >> 1;
    t[i] = c;
  }
  return t;
}

constexpr std::array<uint64_t, 256> CRC64_TABLE = crc64_make_table();

}  // namespace

uint64_t crc64_orig(uint64_t crc, const unsigned char *bytes, uint64_t len) {
  for (uint64_t i = 0; i < len; i++) crc = CRC64_TABLE[(crc ^ bytes[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint64_t crc64_calc(uint64_t crc, const char *text) {
  return crc64_orig(crc, reinterpret_cast<const unsigned char *>(text), strlen(text));
}

uint64_t crc64_path(uint64_t parentcrc, const char *name) {
  utf8proc_uint8_t *folded = nullptr;
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t *>(name), 0, &folded,
                                    static_cast<utf8proc_option_t>(UTF8PROC_NULLTERM | UTF8PROC_CASEFOLD));
  uint64_t crc = crc64_calc(parentcrc, "/");
  // Names that are not valid UTF-8 cannot be folded: their raw bytes count.
  crc = crc64_calc(crc, n >= 0 && folded ? reinterpret_cast<const char *>(folded) : name);
  free(folded);
  return crc;
}
