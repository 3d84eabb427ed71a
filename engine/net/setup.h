// Account operations of the service client: the address check and salt, the
// login test and password change, the provisioning of this computer, the
// periodic refresh, the internal key, the web login deposit, the user-name
// query and the update package's path.
//
// What holds:
// - The password leaves the computer only as its login hash and under the
//   account's public key; keys leave it only in "30:" envelopes.
// - Secrets (password, keys, internal key, device signature) never reach the
//   log: request bodies and replies are logged only through the transport's
//   redaction, and nothing here prints them.
// - An error buffer handed back holds the service's "errors" member, or a
//   local refusal in the same form ([{"error_msg":...}]).
// - The service changes only options marked editable, each value validated
//   before it is written; a refused value is never cut to fit.
#pragma once

#include <apr_pools.h>
#include <curl/curl.h>

#include <cstdint>

#include "config/opt.h"
#include "net/net.h"

struct state_t;

// The caller's description of the user and this computer (texts it owns).
struct setup_userinfo_t {
  const char *username;   // the account's e-mail address
  const char *firstname;  // new user only
  const char *lastname;   // new user only
  const char *password;   // plain; must not be empty for a new account
  const char *syncdir;    // absolute path of the sync folder
  const char *devicename;
};

// The working record of one provisioning (texts from the pool).
struct setup_provinfo_t {
  setup_userinfo_t userinfo;
  const char *usernameb64;
  const char *firstnameb64;
  const char *lastnameb64;
  const char *passwordhash;
  const char *devicenameb64;
  const char *metakey;
  const char *encmetakey;
  const char *encpassword;
  const char *encrootname;
  const char *encsharekey;
  const char *privkey;
  const char *encprivkey;
  const char *pubkey;
};

// Base64 of text (up to its NUL); an empty text when it cannot be made.
const char *tob64(const char *text, apr_pool_t *mp);

// The bcrypt salt of an existing account; 1 for an address without one.
int setup_fetch_salt(const char **salt, const char *username, const global_options_t *defaults, char *errbuf,
                     int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// 0 when username and password log in.
int setup_testlogin(const char *username, const char *password, const global_options_t *defaults, char *errbuf,
                    int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// *exists: the service's "exists" (-2 when it is not a number). baseurl is
// not consulted: the URL comes from the options.
int setup_emailexists(const char *baseurl, const char *email, int *exists, const global_options_t *defaults,
                      char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
// Re-encrypts the account's keys under newpass at the service; nothing local
// changes but the key cache (crypto/keycache.h), wiped. errbuf must be given.
int setup_chpass(const char *newpass, const global_options_t *defaults, char *errbuf, int32_t errbuflen,
                 net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);

// Provisioning: attaches this computer to a new (newuser 1) or an existing
// account; writes the account's options through h and the two root folders
// into STATE. pwstyle is accepted and not consulted.
int setup_provision(const setup_userinfo_t *user, int newuser, int pwstyle, const global_options_t *defaults,
                    opt_t *h, const char *overrideversion, char *errbuf, int32_t errbuflen,
                    net_progress_fn_t progfunc, void *progdata, apr_pool_t *mp);
int setup_init_newuser(setup_provinfo_t **out, const setup_userinfo_t *user, int pwstyle,
                       const global_options_t *defaults, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc,
                       void *progdata, apr_pool_t *mp);
int setup_init_olduser(setup_provinfo_t **out, const setup_userinfo_t *user, int pwstyle,
                       const global_options_t *defaults, char *errbuf, int32_t errbuflen, net_progress_fn_t progfunc,
                       void *progdata, apr_pool_t *mp);
int setup_check_userinfo(const setup_userinfo_t *user, int newuser);
int setup_check_provinfo(const setup_provinfo_t *p, int newuser);
// One root folder with its share and share key.
int setup_init_state(state_t *s, const char *encsharekey, int64_t shareid, int64_t shareseq, int64_t syncid,
                     int64_t synctype, const char *label, apr_pool_t *mp);

// The periodic refresh: reports this device and applies the service's
// updates. debugdump and lasthistid are handed back only when given (a
// lasthistid of -1: none came). extra: members starting with a comma, or null.
int setup_refresh(opt_t *h, const char *overrideversion, const char *extra, const global_options_t *defaults,
                  int *debugdump, int64_t *lasthistid, net_progress_fn_t progfunc, void *progdata, CURL *curl,
                  apr_pool_t *mp);
// Fetches the value of the internal key named name: "getintkey", and once
// more at the emergency endpoint when that fails.
int setup_getintkey(const char **key, const char *name, const global_options_t *defaults, apr_pool_t *mp);
// Deposits the meta and private keys for a one-time web login; the two keys
// go into the web panel's address and the encryption key to nobody else.
int setup_autologin(const char **lookupkey, const char **enckey, const global_options_t *defaults, apr_pool_t *mp);
// The account the device signature belongs to (*username null when the
// service named none). With intkeyname, devicesig is a "30:" envelope opened
// with that internal key first.
int setup_fetch_username(const char **username, const global_options_t *defaults, const char *devicesig,
                         const char *intkeyname, apr_pool_t *mp);
// "<log dir>/<latestversion>-<last part of pkgfetchurl>" and whether it exists.
int setup_locate_latest_pkgfile(const char **path, int *exists, const global_options_t *defaults, apr_pool_t *mp);

// 1 when text is a version name the package paths may hold: [0-9A-Za-z._-]
// only, 1 to 63 characters, no "..".
int setup_is_version_name(const char *text);
