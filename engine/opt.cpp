// Options store and the global options record.
#include "opt.h"

global_options_t *OPT = nullptr;
