// Options store and the global options record.
#pragma once

#include <cstdint>

// The process-wide options record. Only the fields the foundation reads are
// here so far; the options store fills the record from cfg.db.
struct global_options_t {
  int32_t verbose;        // the "verbose" option, copied into VERBOSE
  int32_t blurlogs;       // blur back-quoted names in log lines
  int32_t isready;        // the configuration is complete
  const char *sharedfolder;  // the sync folder
};

extern global_options_t *OPT;
