// CRC-64 of labels and paths: the keys of the state database's rows.
#pragma once

#include <cstdint>

// Continues crc over len bytes: reflected, table-driven, polynomial
// 0xAD93D23594C935A9, no inversion before or after (0 starts a fresh CRC).
uint64_t crc64_orig(uint64_t crc, const unsigned char *bytes, uint64_t len);

// The same over a NUL-terminated text.
uint64_t crc64_calc(uint64_t crc, const char *text);

// The path CRC of name under a parent whose path CRC is parentcrc: the parent
// continued over "/" and the case-folded name (the raw bytes when the name is
// not valid UTF-8).
uint64_t crc64_path(uint64_t parentcrc, const char *name);
