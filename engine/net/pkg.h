// Whole-file downloads: the update package with its published SHA-1 digest,
// and the pack file, a simple archive of named files.
//
// A package is code the client will run, so:
// - only HTTPS with the peer and host name verified; a URL of any other
//   scheme is refused before a byte moves, and redirects are not followed;
// - the "&proxy=" parameter of a URL pattern selects the proxy but is never
//   sent: it carries the proxy's credentials;
// - a download goes to "<target>.tmp-<microseconds>" beside the target,
//   created exclusively with mode 0600, and replaces the target only when
//   complete;
// - the published digest is read into memory (never a file under a fixed
//   name) and must begin with 40 hexadecimal digits.
//
// Pack file: entries, each a header line "[" path "," size "]" LF (at most
// 1,022 bytes with the LF, no ".." anywhere, 1 to 8 decimal digits after the
// first ",") followed by exactly size bytes. Leading "[", "/" and "\" of the
// path are dropped, so every entry lands below the destination.
#pragma once

#include <apr_pools.h>

#include "config/opt.h"
#include "net/net.h"

// Most bytes of a published digest text that are read.
#define PKG_DIGEST_MAX 200
// Longest pack header line, its LF included.
#define PKG_HEADER_MAX 1022

// One verified HTTPS GET of url into memory: at most cap bytes, NUL
// terminated, in *out from the pool, the length in *len. A longer reply
// fails. 0 or 1.
int pkg_fetch_mem(const char *url, int32_t cap, char **out, size_t *len, apr_pool_t *mp);
// Downloads url into filename; progfunc/progdata are optional. 0, or 1
// after a logged failure (filename then left as it was, no temporary file
// left behind).
int util_save_url(const char *url, const char *filename, void *progdata, net_progress_fn_t progfunc,
                  apr_pool_t *mp);
// The first bytes (at most PKG_DIGEST_MAX) of the text at shaurl, NUL
// terminated, in *digest from the pool. A longer text fails. defaults is not
// needed. 0 or 1.
int util_get_SHAchecksum(const char *shaurl, char **digest, apr_pool_t *mp, const global_options_t *defaults);
// 0 when the SHA-1 of filename equals the digest published at shaurl. 1
// otherwise: a digest that cannot be fetched, is not 40 hexadecimal digits
// (followed by the end, a blank, CR or LF) or a file that cannot be read
// deletes filename; a mismatch leaves its deletion to the caller.
int util_check_digest(const char *filename, const char *shaurl, apr_pool_t *mp, const global_options_t *defaults);
// Writes every entry of the pack file src below dstdir, a directory of the
// calling user. Files are created exclusively with mode 0600; an entry whose
// path passes through a symbolic link is refused. 0, or 1 leaving what was
// written.
int util_unpack_file(const char *dstdir, const char *src, apr_pool_t *mp);
// Downloads the pack at pkgurl into a private temporary directory, unpacks
// it below dstdir and removes the download. 0 or 1.
int util_unpack_url(const char *dstdir, const char *pkgurl, apr_pool_t *mp);
