// Stand-in for the facade's public-link address until the facade builds it:
// the address as the link's row in state.db gives it.
#include <apr_fnmatch.h>
#include <apr_strings.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/util_digest.h"
#include "config/opt.h"
#include "crypto/encrypt.h"
#include "facade/guiutil.h"
#include "state/state_share.h"

// Returns 0 with the address in buf, or 1 with buf emptied; a len below 1 leaves buf untouched.
int guiutil_publink_url(const char *syncid, char *buf, int len) {
  int rv = 1;
  apr_pool_t *mp = nullptr;
  char *end = nullptr;
  const char *password = "", *b64 = nullptr;
  char *plain = nullptr;
  state_info_t pli;
  long long id = 0;
  if (len < 1) return 1;
  buf[0] = '\0';
  errno = 0;
  // Only the leading number counts: "123,Compat" gives 123, while text without digits leaves end
  // at syncid and is refused.
  id = strtoll(syncid, &end, 10);
  if (errno != 0 || end == syncid) {
    LOG("could not convert syncid '%s' to int", syncid);
    return 1;
  }
  if (id < 1) {
    LOG("unexpected value of syncid '%s'", syncid);
    return 1;
  }
  CHECK_APR(apr_pool_create(&mp, nullptr));
  CHECK_PTR(G);
  CHECK_RC(state_fetch_publink_by_id_no_proclock(G->state, &pli, id, mp));
  if (SI_VALID(&pli, password) && pli.password && pli.password[0]) {
    CHECK_RC(util_decrypt_pk(&b64, pli.password, OPT->privkey, mp));
    CHECK_RC(util_fromb64(&plain, b64, 0, 200, nullptr, mp));
    password = plain;
  }
  {
    const char *key = SI_VALID(&pli, cachekey) && pli.cachekey ? pli.cachekey : "";
    int64_t features = SI_VALID(&pli, linkfeatures) ? pli.linkfeatures : 0;
    // rv is still 1 here, so a row without a key counts as a failure.
    if (!key[0]) goto exit;
    if (apr_fnmatch("????????" "-????????" "-????????" "-????????", password, 0) == APR_SUCCESS)
      snprintf(buf, len, (features & 1) ? "%s/%s/%s" : "%s/%s#%s", OPT->publinkurl, key, password);
    else
      snprintf(buf, len, "%s/%s", OPT->publinkurl, key);
  }
  rv = 0;
exit:
  if (rv != 0) buf[0] = '\0';
  // Destroyed last, since key and password may point into this pool.
  if (mp) apr_pool_destroy(mp);
  return rv;
}
