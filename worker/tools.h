// What the worker program's maintenance and diagnostic tools share: the
// start of the engine with its failure line (every program of the worker
// starts through it), the ready check, positional arguments, the round
// trips' progress lines, the line loop of the name tools and the upload of
// one file. Each tool's entry lives in a source of its own (buildlocal.cpp,
// encfname.cpp, ...).
#pragma once

#include <apr_pools.h>

#include <cstdint>

#include "init.h"

// init for a tool, with the engine's failure line for text (the call as the
// tool names it), once tool_require_config found a configuration. On failure
// the log lines of the start are on standard error once each (the log file
// itself may be what failed), followed by init's plain sentence when the
// configuration is the cause. 0 or 1.
int tool_init(int argc, char **argv, char **env, const char *text, init_t *iv, apr_pool_t **mp);

// tool_init without the configuration check, for the programs that make a
// fresh configuration on their first run (the sync worker and its helpers).
int tool_start(int argc, char **argv, char **env, const char *text, init_t *iv, apr_pool_t **mp);

// A tool works on an existing client's configuration and never makes one
// (init would, and would leave an empty account behind): 0 when cfg.db is
// where the engine would open it; else one sentence on standard error
// naming the program (argv0), the file looked for and the variable that
// chose its folder, and 1. Runs before init: nothing is created, not even
// a log file. account 1: the sentence tells how to set up an account (the
// tray program's wizard) instead, for the sync worker.
int tool_require_config(const char *argv0, int account);

// The check of the tools that talk to the service: the configuration is
// marked ready, then the stored keys are decrypted. 0 or 1, logged.
int tool_ready_and_decrypt(init_t *initvals, apr_pool_t *mp);

// The first positional argument (options "--NAME VALUE" and "--NAME=VALUE"
// are skipped; "--" ends them), or null.
const char *tool_first_arg(int argc, char *const *argv);

// The progress of the history round trips: logs "%d/%d" (count done, total)
// whenever the count done differs from the last one logged. The record
// lives across rounds, so a count repeated by the next round is not logged
// again.
struct tool_progress_t {
  int last;
};
int tool_progress(void *data, double total, double done, double, double);

// encfname (decrypt 0) and decfname (decrypt 1): see encfname.cpp.
int tool_names_main(int argc, char **argv, char **env, int decrypt);

// testupload (rounds 0: one round trip with the change) and uploadfile
// (rounds 1: none, the change, none): see testupload.cpp.
int tool_upload_main(int argc, char **argv, char **env, int threerounds);

// Binary search of a sorted array of ids; logs "found: %lld" or
// "not found: %lld" and returns 1 when found. Kept with buildlocal for
// debugging sessions; no tool calls it.
int buildlocal_lookup_id(const int64_t *ids, int count, int64_t id);
