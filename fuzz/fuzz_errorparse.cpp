// The message the setup wizard makes of an engine's error text, which holds
// the service's reply: any bytes give one message of at most 1,023
// characters, never a crash or a read past the text.
#include <cstdlib>
#include <string>

#include "fuzz.h"
#include "wizard/orvaneapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  wxString message = errorparse(text.c_str());
  if (message.empty()) abort();
  if (message.length() > 1023) abort();
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back("networkfail");
  seeds->push_back(R"([{"error_msg":"Could not authenticate","error_long_msg":"Wrong password.","error_display":1}])");
  seeds->push_back(R"([{"error_display":0,"error_msg":"x"},{"error_msg":"B"},1,"x"])");
  seeds->push_back(R"([{"error_long_msg":")" + std::string(1100, '\xC3') + R"("}])");
  seeds->push_back(R"({"error_msg":"A"})");
  seeds->push_back(R"([{"error_msg":")" + std::string(1100, '\x80') + R"("}])");
}
