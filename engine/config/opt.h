// Options store (cfg.db) and the global options record.
#pragma once

#include <apr_file_io.h>
#include <apr_pools.h>
#include <apr_tables.h>
#include <apr_thread_mutex.h>
#include <sqlite3.h>

#include <cstdint>
#include <functional>

#include "base/dblock.h"

// The process-wide options record: one field per option, named as the option.
// Texts are zero-terminated; lists are entries with their zero byte, back to
// back, closed by an empty entry.
struct global_options_t {
  int32_t verbose;
  int32_t isready;
  int32_t updatetime;
  char version[64];
  int32_t showpath;
  char conflictext[32];
  char caseconflictext[32];
  char shareconflictext[32];
  char encodingconflictext[32];
  char readonlyconflictext[32];
  int32_t devicetypeid;
  int32_t uploadlimitmb;
  int32_t downloadlimitmb;
  int32_t cachelife;
  int32_t uploadspeedkbps;
  int32_t downloadspeedkbps;
  int32_t mobileautoupload;
  int32_t delayupgradeseconds;
  int32_t refreshmaxsleep;
  int32_t refreshminsleep;
  char favname[128];
  char defaultfoldername[128];
  char webfoldername[128];
  char defaultfolderaltname[128];
  char sampleurl[256];
  char supporturl[256];
  char uploadbaseurl[256];
  char vaultuploadbaseurl[256];
  char autouploadbaseurl[256];
  char taskbaseurl[256];
  char downloadbaseurl[256];
  char proxytype[32];
  char proxyhost[128];
  char proxyport[32];
  char proxyuser[32];
  char proxypass[32];
  char websiteurl[256];
  char autologinurl[512];
  char manualloginurl[512];
  char managesharequerystr[128];
  char managepublinkquerystr[128];
  char gotofolderquerystr[128];
  char morespacequerystr[128];
  char devicelistquerystr[128];
  char autologinfailurl[256];
  char publinkurl[256];
  char pkgfetchurl[512];
  char pubkey[1024];
  char intkeyname[128];
  char chdircmd[256];
  char workercmd[128];
  char thumbnailmakercmd[128];
  char finalizecmd[128];
  char messagefile[256];
  char copytovaultdir[256];
  char delayupgradefile[128];
  char publinktodofile[128];
  char excludeditemsfile[64];
  char workerlockfile[256];
  char taskbarlockfile[256];
  char refreshlockfile[256];
  char zelvoinfofilename[64];
  char sharedfolder[512];
  char selsyncincpaths[1024];
  char selsyncexcpaths[64512];
  char includepatterns[4096];
  char excludepatterns[4096];
  char ignorepatterns[2048];
  char excludepatterns_shared[500];
  char deltaexcludepatterns[500];
  int32_t deltaminfilesizekb;
  int32_t skipsymlinks;
  int32_t skipdedup;
  int32_t skipbackfillthumbs;
  int32_t skipfileinuse;
  int32_t skiperrors;
  int32_t delayzerobyteup;
  int32_t conntimeout;
  int32_t datatimeout;
  int32_t pidcachetimeout;
  int32_t shownotifications;
  int32_t showiconoverlay;
  int32_t bwmenuicon;
  int32_t numsmallthreads;
  int32_t nummediumthreads;
  int32_t numlargethreads;
  int32_t numsmalluploadthreads;
  int32_t numlargeuploadthreads;
  int32_t largeuploadfilesize;
  int32_t numsmalldownloadthreads;
  int32_t numlargedownloadthreads;
  int32_t largedownloadfilesize;
  int32_t nicelevel;
  char taskpollbaseurl[256];
  char reinstallcmd[64];
  char restartexplorercmd[64];
  char reinstallhelpercmds[256];
  char uninstallcmd[64];
  char uninstallhelpercmds[256];
  char refreshcmd[64];
  char installdllcmd[64];
  char helpercmd[64];
  char devicename[128];
  char username[256];
  char firstname[256];
  char lastname[256];
  char displayname[256];
  char accounttype[256];
  int32_t verified;
  int64_t disklimit;
  int64_t diskusage;
  char latestversion[64];
  int32_t logtoserver;
  char startlinkname[64];
  char taskbarcmd[64];
  char lsofcmd[64];
  char cameradir[256];
  int32_t lsofinterval;
  int32_t verifyinterval;
  int32_t bgscaninterval;
  int32_t stableinterval;
  int32_t suspension;
  int64_t rootsyncid;
  int64_t websyncid;
  int64_t deviceid;
  int64_t userid;
  int32_t thumb1size;
  int32_t thumb2size;
  int32_t thumb1quality;
  int32_t thumb2quality;
  int32_t thumbcutoff;
  char thumbexts[128];
  int32_t planid;
  char referralcode[64];
  int32_t putfetchlimit;
  int32_t putsendlimit;
  int32_t chunkunitnorm;
  int32_t chunkunithigh;
  int32_t autouploadmaxmb;
  int32_t exitonsync;
  int32_t blurlogs;
  char privkey[4096];
  char metakey[512];
  char devicesig[512];
  char pincode[512];
  int32_t pinmode;
  int32_t disablechpass;
  int32_t copytovaultenabled;
  int32_t copytovaultmaxmb;
  int32_t numnewevents;
  int32_t autoupgrade;
  int32_t ignoresslcheck;
  int32_t maxfilesindir;
  int32_t disablesymlinkcheck;
};

extern global_options_t GLOBAL_OPTIONS;
extern global_options_t *OPT;
extern int SAVED_ARGC;
extern const char *const *SAVED_ARGV;
extern const char *const *SAVED_ENV;

// The handle on cfg.db, one per process (a second one for a legacy
// configuration). No connection outlives one store call.
struct opt_t {
  const char *const *argv;
  int32_t argc;
  const char *dbpath;
  sqlite3 *db;
  dblock_t lock;  // the thread mutex and "<cfg.db>.lock"
};

// One row of prefs as opt_fetch_all returns it.
struct opt_pref_t {
  const char *name;
  const char *val;
  int32_t preserved;
};

// One row of the built-in option defaults.
struct opt_default_t {
  const char *name;
  const char *val;
  int32_t preserved;
  int32_t editable;
};

// The defaults table, closed by a row whose name is null.
extern const opt_default_t OPT_DEFAULTS[];

// Kinds of the record's fields, for walking the record by name.
enum opt_field_kind_t { OPT_FIELD_I32, OPT_FIELD_I64, OPT_FIELD_STR, OPT_FIELD_ARR };
struct opt_field_t {
  const char *name;
  opt_field_kind_t kind;
  size_t offset;
  int32_t width;  // bytes of a text or list field
};
// The record's fields in fill order, closed by a row whose name is null.
extern const opt_field_t OPT_FIELDS[];

// Options whose values are secrets: never logged or shown.
int opt_is_secret(const char *name);

// Handle operations.
int opt_create(opt_t **handle, const char *const **rest, const char *const *argv, int argc, apr_pool_t *mp);
int opt_create_legacy_v8(opt_t **handle, apr_pool_t *mp);
int opt_close(opt_t *handle);
const char *opt_dbpath(opt_t *handle);
int opt_wait_until_ready(opt_t *handle, apr_pool_t *mp);

// Public operations: each one store call.
int opt_str(const char **out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_int(int32_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_str_array(apr_array_header_t **out, const char *table, opt_t *handle, int nullok, apr_pool_t *mp);
int opt_str_array_add(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp);
int opt_str_array_del(const char *value, const char *column, const char *table, opt_t *handle, apr_pool_t *mp);
int opt_table_reset(const char *table, const char *deftable, opt_t *handle, apr_pool_t *mp);
int opt_set(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int opt_set_int(opt_t *handle, const char *name, int32_t value, apr_pool_t *mp);
int opt_update_if_editable(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int opt_set_exclude_patterns(opt_t *handle, const apr_array_header_t *patterns, apr_pool_t *mp);
int opt_fetch_all(opt_t *handle, apr_array_header_t *prefs, apr_pool_t *mp);
int opt_find_and_replace(opt_t *handle, const char *find, const char *replace, apr_pool_t *mp);

// The store bracket: thread mutex, then the lock file, then cfg.db opened in
// one transaction; work runs inside it and its result is the call's result.
int opt_store_call(opt_t *handle, const std::function<int(opt_t *)> &work);

// Inside a store call only (the record fillers use them).
int get_str(const char **out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int get_int64(int64_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int get_int(int32_t *out, const char *name, opt_t *handle, int nullok, apr_pool_t *mp);
int set_str(opt_t *handle, const char *name, const char *value, apr_pool_t *mp);
int set_int(opt_t *handle, const char *name, int32_t value, apr_pool_t *mp);
int str_array_get(apr_array_header_t **out, const char *table, opt_t *handle, int nullok, apr_pool_t *mp);

// The command-line lookup of one option over an argument vector.
int lookup_cmdline(const char **out, const char *const *argv, int argc, const char *name, apr_pool_t *mp);

// The global options record.
int opt_global_init(int argc, const char *const *argv, const char *const *env, apr_pool_t *mp);
int opt_update_global_options(opt_t *handle, apr_pool_t *mp);
int update_global_options(opt_t *handle, apr_pool_t *mp);
int copy_str_item(opt_t *handle, char *field, int width, const char *name, int isoptional, apr_pool_t *mp);
int copy_arr_item(opt_t *handle, char *field, int width, const char *name, int isoptional,
                  const apr_array_header_t *extra, apr_pool_t *mp);
typedef int (*opt_progress_fn_t)(void *data, int64_t done, int64_t total);
int opt_decrypt_global_options(opt_progress_fn_t progress, void *progdata, apr_pool_t *mp);
