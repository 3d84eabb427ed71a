// The selective-sync tree's reading of the facade's folder listing (whose
// labels are remote folder names and names found on disk): any bytes give
// either "no subfolders" or kids and grandkids in case-blind order, never a
// crash or a read past the text.
#include <cstdlib>
#include <string>
#include <vector>

#include "common/zelvojson.h"
#include "fuzz.h"

static void fuzz_zelvojson_sorted(const std::vector<std::string> &labels) {
  for (size_t i = 1; i < labels.size(); i++)
    if (zelvojson_fold(labels[i - 1]) > zelvojson_fold(labels[i])) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // A copy of exactly size bytes: no NUL after it to lean on.
  std::vector<char> text(reinterpret_cast<const char *>(data), reinterpret_cast<const char *>(data) + size);
  std::vector<zelvojson_kid_t> kids;
  int rc = zelvojson_parse_kids(text.data(), text.size(), &kids);
  if (rc != 0 && !kids.empty()) abort();
  std::vector<std::string> labels;
  for (const zelvojson_kid_t &k : kids) {
    labels.push_back(k.label);
    fuzz_zelvojson_sorted(k.grandkids);
  }
  fuzz_zelvojson_sorted(labels);
  return 0;
}

void fuzz_seeds(fuzz_seeds_t *seeds, apr_pool_t *) {
  seeds->push_back(R"({"42":{"grandkids":[{"label":"A","id":43},{"label":"A","id":0},{"label":"b","id":0}],)"
                   R"("label":"Docs","id":42},"0":{"grandkids":[],"label":"docs","id":0}})");
  seeds->push_back(R"({"0":{"label":"Ünïcødé","id":0,"grandkids":[{"label":"ÄBC","id":0},{"label":"äbc","id":0}]}})");
  seeds->push_back(R"({"-1":{"label":"a\nb","id":0,"grandkids":[{"id":1},{"label":5},null]},"x":7})");
  seeds->push_back(R"({"1":{"label":"\u00c0","grandkids":{"label":"x"}}})");
  seeds->push_back("{}");
  seeds->push_back("[1,2]");
  seeds->push_back(R"({"1":{"label":")" + std::string(64, '\xC3') + R"("}})");
  seeds->push_back(R"({"1":{"label":"x","grandkids":[{"label":"y"},)");
}
