// The global options record: its fields, the built-in option defaults, the
// fill from the options store and the one-time decryption of the key material.
#include <apr_strings.h>

#include <cstddef>
#include <cstring>

#include "deploy.h"
#include "base/log.h"
#include "config/opt.h"

global_options_t GLOBAL_OPTIONS;
global_options_t *OPT = nullptr;
int SAVED_ARGC = 0;
const char *const *SAVED_ARGV = nullptr;
const char *const *SAVED_ENV = nullptr;

// name, default, preserved, editable. Options the service must never change
// through its refresh (TLS checks, local paths, commands, keys, ids, log
// upload, local listener addresses) are not editable.
const opt_default_t OPT_DEFAULTS[] = {
    {"verbose", "2", 1, 0},
    {"isready", "0", 0, 0},
    {"updatetime", "0", 1, 0},
    {"version", "0.0.0", 0, 0},
    {"showpath", "0", 0, 1},
    {"conflictext", "CONFLICT", 0, 0},
    {"caseconflictext", "CASE-CONFLICT", 0, 0},
    {"shareconflictext", "SHARE-CONFLICT", 0, 0},
    {"encodingconflictext", "ENCODING-CONFLICT", 0, 0},
    {"readonlyconflictext", "READONLY-CONFLICT", 0, 0},
    {"devicetypeid", "2", 1, 0},
    {"uploadlimitmb", "0", 1, 1},
    {"downloadlimitmb", "0", 1, 1},
    {"cachelife", "30", 1, 1},
    {"uploadspeedkbps", "0", 1, 1},
    {"downloadspeedkbps", "0", 1, 1},
    {"mobileautoupload", "0", 1, 1},
    {"delayupgradeseconds", "172800", 1, 0},
    {"refreshmaxsleep", "250", 1, 0},
    {"refreshminsleep", "120", 1, 0},
    {"favname", "Zelvo", 1, 0},
    {"defaultfoldername", "Zelvo", 1, 0},
    {"webfoldername", "Vault", 1, 0},
    {"defaultfolderaltname", "Files", 1, 0},
    {"sampleurl", "http://" DEPLOY_DOWNLOAD_HOST "/download/sample/en.pack", 1, 0},
    {"supporturl", "https://" DEPLOY_HELP_HOST "/", 1, 0},
    {"uploadbaseurl", DEPLOY_UPLOAD_BASE, 1, 0},
    {"vaultuploadbaseurl", DEPLOY_UPLOAD_BASE, 1, 0},
    {"autouploadbaseurl", DEPLOY_UPLOAD_BASE, 1, 0},
    {"taskbaseurl", DEPLOY_TASK_BASE, 1, 0},
    {"downloadbaseurl", DEPLOY_DOWNLOAD_BASE, 1, 0},
    {"proxytype", "auto", 0, 0},
    {"proxyhost", "", 0, 0},
    {"proxyport", "", 0, 0},
    {"proxyuser", "", 0, 0},
    {"proxypass", "", 0, 0},
    {"websiteurl", DEPLOY_WEBPANEL "/", 1, 0},
    {"autologinurl", DEPLOY_WEBPANEL "/sso", 0, 0},
    {"manualloginurl", DEPLOY_WEBPANEL "/login", 0, 0},
    {"managesharequerystr", "return_to=shares", 1, 0},
    {"managepublinkquerystr", "return_to=links", 1, 0},
    {"gotofolderquerystr", "return_to=%2Ffiles%3Fsync_id%3D", 1, 0},
    {"morespacequerystr", "return_to=%2Faccount%2Fgetspace", 1, 0},
    {"devicelistquerystr", "return_to=%2Faccount%3Ft%3Ddevices", 1, 0},
    {"autologinfailurl", DEPLOY_WEBPANEL "/main/login?autologin=0", 1, 0},
    {"publinkurl", DEPLOY_WEBPANEL "/dl", 1, 0},
    {"pkgfetchurl", "https://" DEPLOY_MAIN_HOST "//download/zelvo-packages/" DEPLOY_PKG_PLATFORM "/%s/cur/latest.tar.gz", 1, 0},
    {"pubkey", "", 0, 0},
    {"intkeyname", "", 0, 0},
    {"chdircmd", "orvane-chdir.exe", 0, 0},
    {"workercmd", "zelvo-worker.exe", 0, 0},
    {"thumbnailmakercmd", "zelvo-thumbnailmaker.exe", 0, 0},
    {"finalizecmd", "Zelvo Setup", 0, 0},
    {"messagefile", "message.txt", 0, 0},
    {"copytovaultdir", "copytovault", 0, 0},
    {"delayupgradefile", "delayupgrade.txt", 1, 0},
    {"publinktodofile", "publinktodo.txt", 0, 0},
    {"excludeditemsfile", "excludeditems.txt", 0, 0},
    {"workerlockfile", "worker.lock", 0, 0},
    {"taskbarlockfile", "taskbar.lock", 0, 0},
    {"refreshlockfile", "refresh.lock", 0, 0},
    {"zelvoinfofilename", ".zelvoinfo", 0, 0},
    {"sharedfolder", "~/Zelvo", 0, 0},
    {"deltaminfilesizekb", "512", 1, 0},
    {"skipsymlinks", "0", 1, 0},
    {"skipdedup", "0", 1, 0},
    {"skipbackfillthumbs", "0", 1, 1},
    {"skipfileinuse", "0", 1, 1},
    {"skiperrors", "1", 1, 1},
    {"delayzerobyteup", "2000", 1, 1},
    {"conntimeout", "15", 1, 0},
    {"datatimeout", "20", 1, 0},
    {"pidcachetimeout", "3600", 1, 0},
    {"shownotifications", "1", 1, 1},
    {"showiconoverlay", "1", 1, 1},
    {"bwmenuicon", "0", 1, 1},
    {"numsmallthreads", "5", 1, 0},
    {"nummediumthreads", "2", 1, 0},
    {"numlargethreads", "2", 1, 0},
    {"numsmalluploadthreads", "2", 1, 0},
    {"numlargeuploadthreads", "2", 1, 0},
    {"largeuploadfilesize", "5000000", 1, 0},
    {"numsmalldownloadthreads", "2", 1, 0},
    {"numlargedownloadthreads", "2", 1, 0},
    {"largedownloadfilesize", "5000000", 1, 0},
    {"nicelevel", "10", 1, 0},
    {"taskpollbaseurl", DEPLOY_TASK_BASE, 0, 0},
    {"reinstallcmd", "reinstall_apple.sh", 0, 0},
    {"restartexplorercmd", "none", 0, 0},
    {"reinstallhelpercmds", "reinstall_apple.sh", 0, 0},
    {"uninstallcmd", "uninstall_apple.sh", 0, 0},
    {"uninstallhelpercmds", "", 0, 0},
    {"refreshcmd", "zelvo-refresh.exe", 0, 0},
    {"installdllcmd", "zelvo-initdll.exe", 0, 0},
    {"helpercmd", "zelvo-worker.exe", 0, 0},
    {"devicename", "-", 1, 1},
    {"username", "user@domain", 1, 1},
    {"firstname", "Firstname", 1, 1},
    {"lastname", "Lastname", 1, 1},
    {"displayname", "Displayname", 1, 1},
    {"accounttype", "account-type", 1, 1},
    {"verified", "0", 1, 1},
    {"disklimit", "1073741824", 1, 0},
    {"diskusage", "0", 1, 0},
    {"latestversion", "", 1, 0},
    {"logtoserver", "0", 0, 0},
    {"startlinkname", "Zelvo", 1, 0},
    {"taskbarcmd", "zelvo-taskbar.exe", 0, 0},
    {"lsofcmd", "lsof", 0, 0},
    {"cameradir", "Camera Upload", 1, 0},
    {"lsofinterval", "15", 0, 0},
    {"verifyinterval", "3600", 1, 0},
    {"bgscaninterval", "1200", 1, 0},
    {"stableinterval", "120", 1, 0},
    {"suspension", "0", 1, 1},
    {"rootsyncid", "0", 1, 0},
    {"websyncid", "0", 1, 0},
    {"deviceid", "0", 1, 0},
    {"userid", "0", 1, 0},
    {"thumb1size", "200", 1, 0},
    {"thumb2size", "1024", 1, 0},
    {"thumb1quality", "90", 1, 0},
    {"thumb2quality", "90", 1, 0},
    {"thumbcutoff", "0", 1, 0},
    {"thumbexts", "jpg,jpeg,png,gif,tiff,pdf", 1, 0},
    {"planid", "1", 1, 1},
    {"referralcode", "", 1, 1},
    {"putfetchlimit", "10000", 1, 0},
    {"putsendlimit", "500", 1, 0},
    {"chunkunitnorm", "80", 1, 0},
    {"chunkunithigh", "100", 1, 0},
    {"autouploadmaxmb", "200", 1, 0},
    {"exitonsync", "0", 1, 0},
    {"blurlogs", "1", 0, 0},
    {"privkey", "", 0, 0},
    {"metakey", "", 0, 0},
    {"devicesig", "", 0, 0},
    {"pincode", "", 0, 0},
    {"pinmode", "0", 0, 1},
    {"disablechpass", "0", 1, 1},
    {"copytovaultenabled", "1", 1, 1},
    {"copytovaultmaxmb", "1000000", 1, 1},
    {"numnewevents", "0", 1, 1},
    {"autoupgrade", "1", 1, 1},
    {"ignoresslcheck", "0", 0, 0},
    {"maxfilesindir", "100000", 1, 1},
    {"disablesymlinkcheck", "0", 1, 0},
    {"watchflushcount", "50", 1, 0},
    {"watchPruneTimeoutSec", "259200", 1, 0},
    {"watchflushtimeoutsec", "3", 1, 0},
    {"showtaskbaricon", "1", 1, 0},
    {"changesbaseurl", DEPLOY_TASK_BASE, 1, 0},
    {"localwebsrvports", "127.0.0.1:8089p,127.0.0.1:4439s", 1, 0},
    {"statslockfile", "stats.lock", 0, 0},
    {"restorelogfile", "restore.history", 0, 0},
    {"restartworkercounter", "0", 1, 0},
    {"watchctlcmd", "Zelvo File Watcher", 0, 0},
    {nullptr, nullptr, 0, 0},
};

#define OPT_F(name, kind) \
  { #name, kind, offsetof(global_options_t, name), static_cast<int32_t>(sizeof(global_options_t::name)) }

// Fill order: the declared order, with the alternative folder name and the
// more-space query moved up, and the key material last.
const opt_field_t OPT_FIELDS[] = {
    OPT_F(verbose, OPT_FIELD_I32),
    OPT_F(isready, OPT_FIELD_I32),
    OPT_F(updatetime, OPT_FIELD_I32),
    OPT_F(version, OPT_FIELD_STR),
    OPT_F(showpath, OPT_FIELD_I32),
    OPT_F(conflictext, OPT_FIELD_STR),
    OPT_F(caseconflictext, OPT_FIELD_STR),
    OPT_F(shareconflictext, OPT_FIELD_STR),
    OPT_F(encodingconflictext, OPT_FIELD_STR),
    OPT_F(readonlyconflictext, OPT_FIELD_STR),
    OPT_F(devicetypeid, OPT_FIELD_I32),
    OPT_F(uploadlimitmb, OPT_FIELD_I32),
    OPT_F(downloadlimitmb, OPT_FIELD_I32),
    OPT_F(cachelife, OPT_FIELD_I32),
    OPT_F(uploadspeedkbps, OPT_FIELD_I32),
    OPT_F(downloadspeedkbps, OPT_FIELD_I32),
    OPT_F(mobileautoupload, OPT_FIELD_I32),
    OPT_F(delayupgradeseconds, OPT_FIELD_I32),
    OPT_F(refreshmaxsleep, OPT_FIELD_I32),
    OPT_F(refreshminsleep, OPT_FIELD_I32),
    OPT_F(favname, OPT_FIELD_STR),
    OPT_F(defaultfoldername, OPT_FIELD_STR),
    OPT_F(defaultfolderaltname, OPT_FIELD_STR),
    OPT_F(webfoldername, OPT_FIELD_STR),
    OPT_F(sampleurl, OPT_FIELD_STR),
    OPT_F(supporturl, OPT_FIELD_STR),
    OPT_F(uploadbaseurl, OPT_FIELD_STR),
    OPT_F(vaultuploadbaseurl, OPT_FIELD_STR),
    OPT_F(autouploadbaseurl, OPT_FIELD_STR),
    OPT_F(taskbaseurl, OPT_FIELD_STR),
    OPT_F(downloadbaseurl, OPT_FIELD_STR),
    OPT_F(proxytype, OPT_FIELD_STR),
    OPT_F(proxyhost, OPT_FIELD_STR),
    OPT_F(proxyport, OPT_FIELD_STR),
    OPT_F(proxyuser, OPT_FIELD_STR),
    OPT_F(proxypass, OPT_FIELD_STR),
    OPT_F(websiteurl, OPT_FIELD_STR),
    OPT_F(autologinurl, OPT_FIELD_STR),
    OPT_F(manualloginurl, OPT_FIELD_STR),
    OPT_F(managesharequerystr, OPT_FIELD_STR),
    OPT_F(morespacequerystr, OPT_FIELD_STR),
    OPT_F(managepublinkquerystr, OPT_FIELD_STR),
    OPT_F(gotofolderquerystr, OPT_FIELD_STR),
    OPT_F(devicelistquerystr, OPT_FIELD_STR),
    OPT_F(autologinfailurl, OPT_FIELD_STR),
    OPT_F(publinkurl, OPT_FIELD_STR),
    OPT_F(pkgfetchurl, OPT_FIELD_STR),
    OPT_F(pubkey, OPT_FIELD_STR),
    OPT_F(intkeyname, OPT_FIELD_STR),
    OPT_F(chdircmd, OPT_FIELD_STR),
    OPT_F(workercmd, OPT_FIELD_STR),
    OPT_F(finalizecmd, OPT_FIELD_STR),
    OPT_F(messagefile, OPT_FIELD_STR),
    OPT_F(copytovaultdir, OPT_FIELD_STR),
    OPT_F(delayupgradefile, OPT_FIELD_STR),
    OPT_F(publinktodofile, OPT_FIELD_STR),
    OPT_F(excludeditemsfile, OPT_FIELD_STR),
    OPT_F(workerlockfile, OPT_FIELD_STR),
    OPT_F(taskbarlockfile, OPT_FIELD_STR),
    OPT_F(refreshlockfile, OPT_FIELD_STR),
    OPT_F(zelvoinfofilename, OPT_FIELD_STR),
    OPT_F(sharedfolder, OPT_FIELD_STR),
    OPT_F(selsyncincpaths, OPT_FIELD_ARR),
    OPT_F(selsyncexcpaths, OPT_FIELD_ARR),
    OPT_F(includepatterns, OPT_FIELD_ARR),
    OPT_F(excludepatterns, OPT_FIELD_ARR),
    OPT_F(ignorepatterns, OPT_FIELD_ARR),
    OPT_F(excludepatterns_shared, OPT_FIELD_ARR),
    OPT_F(deltaexcludepatterns, OPT_FIELD_ARR),
    OPT_F(deltaminfilesizekb, OPT_FIELD_I32),
    OPT_F(skipsymlinks, OPT_FIELD_I32),
    OPT_F(skipdedup, OPT_FIELD_I32),
    OPT_F(skipbackfillthumbs, OPT_FIELD_I32),
    OPT_F(skipfileinuse, OPT_FIELD_I32),
    OPT_F(skiperrors, OPT_FIELD_I32),
    OPT_F(delayzerobyteup, OPT_FIELD_I32),
    OPT_F(conntimeout, OPT_FIELD_I32),
    OPT_F(datatimeout, OPT_FIELD_I32),
    OPT_F(pidcachetimeout, OPT_FIELD_I32),
    OPT_F(shownotifications, OPT_FIELD_I32),
    OPT_F(showiconoverlay, OPT_FIELD_I32),
    OPT_F(bwmenuicon, OPT_FIELD_I32),
    OPT_F(numsmallthreads, OPT_FIELD_I32),
    OPT_F(nummediumthreads, OPT_FIELD_I32),
    OPT_F(numlargethreads, OPT_FIELD_I32),
    OPT_F(numsmalluploadthreads, OPT_FIELD_I32),
    OPT_F(numlargeuploadthreads, OPT_FIELD_I32),
    OPT_F(largeuploadfilesize, OPT_FIELD_I32),
    OPT_F(numsmalldownloadthreads, OPT_FIELD_I32),
    OPT_F(numlargedownloadthreads, OPT_FIELD_I32),
    OPT_F(largedownloadfilesize, OPT_FIELD_I32),
    OPT_F(nicelevel, OPT_FIELD_I32),
    OPT_F(taskpollbaseurl, OPT_FIELD_STR),
    OPT_F(reinstallcmd, OPT_FIELD_STR),
    OPT_F(restartexplorercmd, OPT_FIELD_STR),
    OPT_F(reinstallhelpercmds, OPT_FIELD_STR),
    OPT_F(uninstallcmd, OPT_FIELD_STR),
    OPT_F(uninstallhelpercmds, OPT_FIELD_STR),
    OPT_F(refreshcmd, OPT_FIELD_STR),
    OPT_F(installdllcmd, OPT_FIELD_STR),
    OPT_F(helpercmd, OPT_FIELD_STR),
    OPT_F(devicename, OPT_FIELD_STR),
    OPT_F(username, OPT_FIELD_STR),
    OPT_F(firstname, OPT_FIELD_STR),
    OPT_F(lastname, OPT_FIELD_STR),
    OPT_F(displayname, OPT_FIELD_STR),
    OPT_F(accounttype, OPT_FIELD_STR),
    OPT_F(verified, OPT_FIELD_I32),
    OPT_F(disklimit, OPT_FIELD_I64),
    OPT_F(diskusage, OPT_FIELD_I64),
    OPT_F(latestversion, OPT_FIELD_STR),
    OPT_F(logtoserver, OPT_FIELD_I32),
    OPT_F(startlinkname, OPT_FIELD_STR),
    OPT_F(taskbarcmd, OPT_FIELD_STR),
    OPT_F(lsofcmd, OPT_FIELD_STR),
    OPT_F(cameradir, OPT_FIELD_STR),
    OPT_F(lsofinterval, OPT_FIELD_I32),
    OPT_F(verifyinterval, OPT_FIELD_I32),
    OPT_F(bgscaninterval, OPT_FIELD_I32),
    OPT_F(stableinterval, OPT_FIELD_I32),
    OPT_F(suspension, OPT_FIELD_I32),
    OPT_F(rootsyncid, OPT_FIELD_I64),
    OPT_F(websyncid, OPT_FIELD_I64),
    OPT_F(deviceid, OPT_FIELD_I64),
    OPT_F(userid, OPT_FIELD_I64),
    OPT_F(thumb1size, OPT_FIELD_I32),
    OPT_F(thumb2size, OPT_FIELD_I32),
    OPT_F(thumb1quality, OPT_FIELD_I32),
    OPT_F(thumb2quality, OPT_FIELD_I32),
    OPT_F(thumbcutoff, OPT_FIELD_I32),
    OPT_F(thumbexts, OPT_FIELD_STR),
    OPT_F(planid, OPT_FIELD_I32),
    OPT_F(referralcode, OPT_FIELD_STR),
    OPT_F(putfetchlimit, OPT_FIELD_I32),
    OPT_F(putsendlimit, OPT_FIELD_I32),
    OPT_F(chunkunitnorm, OPT_FIELD_I32),
    OPT_F(chunkunithigh, OPT_FIELD_I32),
    OPT_F(autouploadmaxmb, OPT_FIELD_I32),
    OPT_F(exitonsync, OPT_FIELD_I32),
    OPT_F(blurlogs, OPT_FIELD_I32),
    OPT_F(pincode, OPT_FIELD_STR),
    OPT_F(pinmode, OPT_FIELD_I32),
    OPT_F(disablechpass, OPT_FIELD_I32),
    OPT_F(copytovaultenabled, OPT_FIELD_I32),
    OPT_F(copytovaultmaxmb, OPT_FIELD_I32),
    OPT_F(numnewevents, OPT_FIELD_I32),
    OPT_F(autoupgrade, OPT_FIELD_I32),
    OPT_F(ignoresslcheck, OPT_FIELD_I32),
    OPT_F(maxfilesindir, OPT_FIELD_I32),
    OPT_F(disablesymlinkcheck, OPT_FIELD_I32),
    OPT_F(thumbnailmakercmd, OPT_FIELD_STR),
    OPT_F(privkey, OPT_FIELD_STR),
    OPT_F(metakey, OPT_FIELD_STR),
    OPT_F(devicesig, OPT_FIELD_STR),
    {nullptr, OPT_FIELD_I32, 0, 0},
};

int opt_global_init(int argc, const char *const *argv, const char *const *env, apr_pool_t *) {
  memset(&GLOBAL_OPTIONS, 0, sizeof GLOBAL_OPTIONS);
  if (argv) SAVED_ARGV = argv;
  if (env) SAVED_ENV = env;
  if (argc) SAVED_ARGC = argc;
  OPT = nullptr;
  return 0;
}

int copy_str_item(opt_t *handle, char *field, int width, const char *name, int isoptional, apr_pool_t *mp) {
  const char *v = nullptr;
  if (get_str(&v, name, handle, isoptional, mp) != 0) return 1;
  if (!v) {
    field[0] = '\0';
    return 0;
  }
  size_t len = strlen(v);
  if (len > static_cast<size_t>(width - 1)) {
    LOG("buffer for item %s too small, want %d got %d", name, static_cast<int>(len + 1), width);
    return 1;
  }
  memcpy(field, v, len + 1);
  return 0;
}

// On overflow the field keeps its previous list: the entries are assembled
// aside and copied only when all of them fit.
int copy_arr_item(opt_t *handle, char *field, int width, const char *name, int isoptional,
                  const apr_array_header_t *extra, apr_pool_t *mp) {
  apr_array_header_t *list = nullptr;
  char *buf = nullptr;
  size_t room = static_cast<size_t>(width - 1), used = 0;
  if (str_array_get(&list, name, handle, isoptional, mp) != 0 || !list) return 1;
  if (extra) apr_array_cat(list, extra);
  buf = static_cast<char *>(apr_palloc(mp, static_cast<apr_size_t>(width)));
  if (!buf) return 1;
  for (int i = 0; i < list->nelts; i++) {
    const char *e = APR_ARRAY_IDX(list, i, const char *);
    size_t len = strlen(e);
    if (len + 1 > room) {
      LOG("buffer for array item %s too small", name);
      return 1;
    }
    if (len == 0) continue;
    memcpy(buf + used, e, len + 1);
    used += len + 1;
    room -= len + 1;
  }
  buf[used++] = '\0';
  memcpy(field, buf, used);
  return 0;
}

static int opt_fill_field(opt_t *h, const opt_field_t *f, global_options_t *g, apr_pool_t *mp) {
  char *base = reinterpret_cast<char *>(g) + f->offset;
  switch (f->kind) {
    case OPT_FIELD_I32:
      return get_int(reinterpret_cast<int32_t *>(base), f->name, h, 0, mp);
    case OPT_FIELD_I64:
      return get_int64(reinterpret_cast<int64_t *>(base), f->name, h, 0, mp);
    case OPT_FIELD_STR:
      return copy_str_item(h, base, f->width, f->name, 0, mp);
    case OPT_FIELD_ARR:
      return copy_arr_item(h, base, f->width, f->name, 0, nullptr, mp);
  }
  return 1;
}

static int opt_is_key_material(const char *name) {
  return strcmp(name, "privkey") == 0 || strcmp(name, "metakey") == 0 || strcmp(name, "devicesig") == 0;
}

int update_global_options(opt_t *handle, apr_pool_t *mp) {
  OPT = &GLOBAL_OPTIONS;
  for (const opt_field_t *f = OPT_FIELDS; f->name; f++) {
    char *base = reinterpret_cast<char *>(OPT) + f->offset;
    // Key material, once held (encrypted or already plain), stays for the
    // life of the process.
    if (opt_is_key_material(f->name) && base[0] != '\0') continue;
    if (opt_fill_field(handle, f, OPT, mp) != 0) {
      LOG("%s failed (0x%x)", apr_psprintf(mp, "fill of %s", f->name), 1);
      return 1;
    }
    if (f->offset == offsetof(global_options_t, verbose)) VERBOSE = OPT->verbose;
  }
  return 0;
}

int opt_update_global_options(opt_t *handle, apr_pool_t *mp) {
  return opt_store_call(handle, [&](opt_t *h) { return update_global_options(h, mp); });
}

