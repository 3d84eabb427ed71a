// The process's options record; the options store (config/) fills it.
#include "base/opt_record.h"

global_options_t GLOBAL_OPTIONS;
global_options_t *OPT = nullptr;
