// Shared set-up of the benchmarks that run against the service emulator
// (tests/support/service_engine.h).
#pragma once

#include <cstdio>
#include <string>

#include "base/log.h"
#include "service_engine.h"

// The emulator of a benchmark: an hour's lifetime, a long run's worth.
inline TestServiceOptions bench_service_options() {
  TestServiceOptions so;
  so.lifetime_s = 3600;
  return so;
}

// The engine started as program against svc; on failure the reason on
// standard error. 0, or 1.
inline int bench_service_engine(const TestService &svc, const char *program, init_t *iv, apr_pool_t **root) {
  if (!svc.ok()) {
    fprintf(stderr, "emulator: %s\n", svc.error().c_str());
    return 1;
  }
  if (service_engine_init(svc, program, iv, root) != 0) {
    fprintf(stderr, "engine start-up failed\n");
    return 1;
  }
  return 0;
}

// A fixture account at the emulator: the parts `what` (ACCOUNT_...) into
// the engine's options, sync the sync folder, logging quiet. The engine
// must have been started. The account, or null (said on standard error).
inline json_ptr bench_service_account(const TestService &svc, int what, const std::string &sync) {
  json_ptr acct = service_account(svc, "bench@example.org");
  if (!acct) {
    fprintf(stderr, "emulator: no fixture account\n");
    return acct;
  }
  service_account_options(acct.get(), what, OPT);
  snprintf(OPT->sharedfolder, sizeof OPT->sharedfolder, "%s", sync.c_str());
  OPT->verbose = 0;
  VERBOSE = 0;
  return acct;
}
