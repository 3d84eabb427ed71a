// Reading a full page of the put reply: cJSON_Parse alone against
// cJSON_Parse followed by create_put_resp, on one reply of 10,000 entries with
// their blobs and share keys (about 20 MiB). Prints the best of five runs of
// each and their ratio (the readers should add at most 30% to the parse).
#include <apr_general.h>
#include <apr_pools.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "put_resp.h"

// Builds one JSON text in memory and times two ways of reading it in turn, on the same bytes.
// build_reply gives entry i and blob i the same blob_id and cachekey, with all the blobs placed
// after all the entries. The long strings alone come to 1400 + 280 + 40 = 1,720 characters per
// entry, or 17.2 million for 10,000. main keeps the lowest time of each way, so a disturbed run
// does not spoil the result.
static std::string build_reply(int n) {
  std::string meta(1400, 'M'), key(280, 'K'), digest(40, 'd');
  std::string s = "{\"mode\":\"dump\",\"last_hist_id\":123456789,\"entries\":[";
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(1000000 + i);
    if (i) s += ',';
    s += "{\"sync_id\":" + id + ",\"sync_pid\":17,\"synctype\":1,\"blobtype\":3,\"active\":1,\"mtime\":1765670400,"
         "\"blob_id\":" + id + ",\"event_device_id\":42,\"hist_id\":" + id + ",\"size_bytes\":123456,"
         "\"metaname\":\"" + meta + "\",\"servtime\":1765670401,\"link_cachekey\":\"ck" + id + "\",\"from_put\":0,"
         "\"shares\":[{\"sharetype\":1,\"share_id\":7}],\"link_features\":0}";
  }
  s += "],\"blobs\":[";
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(1000000 + i);
    if (i) s += ',';
    s += "{\"file_digest\":\"" + digest + "\",\"enc_data_key\":\"" + key + "\",\"cachekey\":\"ck" + id +
         "\",\"share_id\":7,\"share_sequence\":3,\"blob_id\":" + id + ",\"blob_size\":123456}";
  }
  s += "],\"errors\":[],\"share_keys\":[";
  for (int i = 0; i < 64; i++) {
    if (i) s += ',';
    s += "{\"enc_share_key\":\"" + key + "\",\"share_id\":" + std::to_string(i) + ",\"share_sequence\":1}";
  }
  s += "],\"dirtyin\":{\"share_id\":7,\"batch_hist_id\":1,\"items\":[]},\"dirtyout\":[],\"more\":1}";
  return s;
}

int main() {
  apr_initialize();
  apr_pool_t *mp = nullptr;
  apr_pool_create(&mp, nullptr);
  std::string reply = build_reply(10000);
  // Start values in milliseconds, far above a real run, so the first run replaces them.
  double best_parse = 1e9, best_read = 1e9;
  for (int run = 0; run < 5; run++) {
    auto t0 = std::chrono::steady_clock::now();
    cJSON *js = cJSON_Parse(reply.c_str());
    auto t1 = std::chrono::steady_clock::now();
    // Freed between t1 and t2, so the cost of the delete falls in neither measured span.
    cJSON_Delete(js);
    auto t2 = std::chrono::steady_clock::now();
    js = cJSON_Parse(reply.c_str());
    put_resp_t *put = nullptr;
    // put is read only after create_put_resp has returned 0. The count must equal the argument
    // given to build_reply above.
    if (!js || create_put_resp(&put, js, mp) != 0 || put->_num_entries != 10000) {
      fprintf(stderr, "the reply was not read\n");
      return 1;
    }
    auto t3 = std::chrono::steady_clock::now();
    cJSON_Delete(js);
    // Gives back what the run took from the pool, so memory does not pile up over the runs. put
    // must not be used after this.
    apr_pool_clear(mp);
    best_parse = std::min(best_parse, std::chrono::duration<double, std::milli>(t1 - t0).count());
    best_read = std::min(best_read, std::chrono::duration<double, std::milli>(t3 - t2).count());
  }
  printf("%-44s %10.1f MiB\n", "reply size", reply.size() / 1048576.0);
  printf("%-44s %10.1f ms\n", "cJSON_Parse", best_parse);
  printf("%-44s %10.1f ms\n", "cJSON_Parse + create_put_resp", best_read);
  printf("%-44s %10.2fx\n", "ratio (target at most 1.30)", best_read / best_parse);
  apr_pool_destroy(mp);
  apr_terminate();
  return 0;
}
