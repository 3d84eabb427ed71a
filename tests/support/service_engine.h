// An engine started in this process against the service emulator, with a
// fixture account: the set-up the wire tests (service_fixture.h) and the
// benchmarks share.
#pragma once

#include <apr_pools.h>
#include <cjson/cJSON.h>

#include <cstdint>
#include <memory>
#include <string>

#include "init.h"
#include "test_service.h"

// The emulator's JSON replies.
using json_ptr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;
json_ptr json_parse(const std::string &text);
// A member's text ("" when it is no text) and number (missing when it is no
// number).
std::string json_str(const cJSON *o, const char *name);
int64_t json_int(const cJSON *o, const char *name, int64_t missing = -999);

// Starts the engine as the program argv0, as a program starts it, on the
// emulator: the emulator's client settings exported first, its CA trusted
// after. The record and root pool must outlive the process's use of the
// engine. 0, or 1.
int service_engine_init(const TestService &svc, const char *argv0, init_t *iv, apr_pool_t **root);

// What of a fixture account goes into an options record: its keys as
// start-up leaves them once decrypted (private, meta and public key, the
// device signature), its user and device ids, its root and web folder ids.
enum { ACCOUNT_KEYS = 1, ACCOUNT_IDS = 2, ACCOUNT_ROOTS = 4 };

// A fresh fixture account at the emulator: the reply (ids, keys, share key),
// or null when the emulator refused.
json_ptr service_account(const TestService &svc, const std::string &email);
// The parts `what` (ACCOUNT_...) of the account acct into opts.
void service_account_options(const cJSON *acct, int what, global_options_t *opts);
