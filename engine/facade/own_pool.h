// A pool without parent for one facade operation, destroyed with the object
// (mp stays NULL when it cannot be made).
#pragma once

#include <apr_pools.h>

struct own_pool {
  apr_pool_t *mp = nullptr;
  own_pool() {
    if (apr_pool_create_ex(&mp, nullptr, nullptr, nullptr) != APR_SUCCESS) mp = nullptr;
  }
  ~own_pool() {
    if (mp) apr_pool_destroy(mp);
  }
  own_pool(const own_pool &) = delete;
  own_pool &operator=(const own_pool &) = delete;
};
