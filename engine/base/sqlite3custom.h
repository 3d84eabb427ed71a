// SQL functions the engine adds to its SQLite connections.
#pragma once

#include <sqlite3.h>

// Registers CRC64(text): the label identifier of text as a 64-bit integer,
// NULL for anything but one non-NULL argument. Returns SQLite's result code.
int sqlite3custom_add_crc64_func(sqlite3 *db);
