// The tray's reading of the message file, which any process of the user can
// write: any bytes give at most ten non-empty words without a comma, taken
// in order from the text, never a crash or a read past the message.
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz.h"
#include "tray/orvanetaskbar.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The tray reads at most 1023 bytes and ends them with a NUL.
  std::string msg(reinterpret_cast<const char *>(data), size > 1023 ? 1023 : size);
  msg = msg.c_str();
  std::string words[TRAYICON_MSG_WORDS];
  int n = trayicon_split_msg(msg.c_str(), words);
  if (n < 0 || n > TRAYICON_MSG_WORDS) abort();
  size_t at = 0;
  for (int i = 0; i < TRAYICON_MSG_WORDS; i++) {
    if (i >= n) {
      if (!words[i].empty()) abort();
      continue;
    }
    if (words[i].empty() || words[i].find(',') != std::string::npos) abort();
    at = msg.find(words[i], at);
    if (at == std::string::npos) abort();
    at += words[i].size();
  }
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back("makepublink,5");
  seeds->push_back("copytovaultsuccess,,/x/y");
  seeds->push_back("showpublinkstatus,publinksuccess,12,Compat,https://h/dl/k#p");
  seeds->push_back(",,,");
  seeds->push_back("a,b,c,d,e,f,g,h,i,j,k,l,m");
  seeds->push_back(std::string(2000, ','));
  seeds->push_back("Q");
}
