// The engine's utility library: small path, file and text helpers.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>
#include <cstdint>

int32_t lesserof(int32_t a, int32_t b);
int64_t lesserof64(int64_t a, int64_t b);

int util_fix_path(const char **path, apr_pool_t *mp);
int util_path_exists(int *exists, const char *path, apr_finfo_t *finfo, apr_pool_t *mp);
int util_stat(apr_finfo_t *finfo, const char *path, apr_int32_t wanted, apr_pool_t *mp);
int util_cmp_valid_stat_info(apr_int32_t wanted, const apr_finfo_t *finfo);
int util_concat_path(const char **newpath, const char *dir, const char *label, apr_pool_t *mp);
int util_normalize_path(const char **newpath, const char *oldpath, apr_pool_t *mp);
const char *util_strnstr(const char *s, const char *find, size_t n);
int util_simple_mkdir(const char *dir, apr_pool_t *mp);
// The same with 0700, for directories the system keeps for itself.
int util_private_mkdir(const char *dir, apr_pool_t *mp);
void util_blur_text(char *text, int len);
void util_blur_path(char *text, int len);

// Directories the system creates for itself are private to the user.
#define UTIL_PRIVATE_DIR_PERMS (APR_FPROT_UREAD | APR_FPROT_UWRITE | APR_FPROT_UEXECUTE)
#define UTIL_PRIVATE_FILE_PERMS (APR_FPROT_UREAD | APR_FPROT_UWRITE)

// The other helpers of base/, for callers that want them all. Nothing above
// base/ comes with them: a module that uses cryptography or the configuration
// directory includes that header by name.
#include "base/util_digest.h"
#include "base/util_format.h"
#include "base/util_name.h"
#include "base/util_file.h"
#include "base/util_proc.h"
