// A pipeline from one file to another, shared by the sub-commands that run
// filters over files.
#pragma once

#include <apr_pools.h>

#include <functional>

#include "pipeline/pipeline.h"

// file_read(in) -> the filters push adds -> file_write(out).
int probe_file_pipeline(const char *in, const char *out, const std::function<int(pipeline_t *)> &push,
                        apr_pool_t *mp);
