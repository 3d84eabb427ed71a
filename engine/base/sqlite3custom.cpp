// SQL functions on engine connections, so migration SQL can compute keys.
#include "base/sqlite3custom.h"

#include "base/crc64.h"

// Gives a connection a CRC64 SQL function, whose callback passes its argument's UTF-8 text to
// crc64_calc.
static void sqlite3custom_crc64(sqlite3_context *ctx, int argc, sqlite3_value **argv) {
  const unsigned char *text = argc == 1 ? sqlite3_value_text(argv[0]) : nullptr;
  if (!text) {
    sqlite3_result_null(ctx);
    return;
  }
  // SQLite integers are signed, so a value with the top bit set reads as negative in SQL.
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(crc64_calc(0, reinterpret_cast<const char *>(text))));
}

int sqlite3custom_add_crc64_func(sqlite3 *db) {
  return sqlite3_create_function_v2(db, "CRC64", 1, SQLITE_UTF8, nullptr, sqlite3custom_crc64, nullptr, nullptr,
                                    nullptr);
}
