// The global options record alone: global_options_t, generated from
// engine/gen/options.txt, and the process's one record. Lower layers (the
// log, the paths) read options through it without taking in the options
// store.
#pragma once

#include "opt_autogen.h"

// Texts are zero-terminated; lists are entries with their zero byte, back to
// back, closed by an empty entry. All zero until the first fill.
extern global_options_t GLOBAL_OPTIONS;
// The record once a fill has set it; null before.
extern global_options_t *OPT;
