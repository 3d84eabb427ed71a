// The tray program's start: the engine start-up, the state database's
// closing rule and the single-instance lock, so that the tray program reaches
// them through the facade.
#pragma once

#include <apr_pools.h>

#include "config/opt.h"
#include "init.h"

// The tray program's command line, checked before the toolkit opens the
// display: "--help" (or "-h") prints the usage and "--version" the version
// on standard output, 0; an unknown option or an argument prints one line
// saying so on standard error, 2; -1 when the program goes on. Known are
// "--debug=V", "--forcefreshconfig=V" and the configuration options
// ("--NAME VALUE" or "--NAME=VALUE").
int guiutil_taskbar_cli(int argc, const char *const *argv);

// Engine start-up for the tray program (no Desktop log copy); the record and
// the root pool live for the whole run. On failure 1, and the recent log
// lines tell why.
int guiutil_taskbar_start(int argc, const char *const *argv, const char *const *env, int makefreshcfg, init_t *iv,
                          apr_pool_t **pool);
// The tray runs for days beside the worker: its state connection closes
// after every operation instead of lingering.
int guiutil_taskbar_close_state_after_use(const init_t *iv);
// Takes the tray's lock (option "taskbarlockfile") for as long as mp lives.
// 1 when it cannot: *busy = 1 when another process holds it, 0 for any other
// cause (logged).
int guiutil_taskbar_lock(int *busy, apr_pool_t *mp);
// The log folder (created private when missing), for files the tray program
// keeps beside its log.
int guiutil_taskbar_logdir(const char **dir, apr_pool_t *mp);
