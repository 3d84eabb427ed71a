/*
 * Tests a folder the user picked against the fixed names of a sync folder and its cache. The
 * constructor splits the path and sets the names; the tests then ask the file system anew at each
 * call, so an answer holds only as long as the disk stays the same. The two free functions turn a
 * folder back into a path.
 */
#include "tray/choosenfoldername.h"

ChoosenFolderName::ChoosenFolderName(const wxString &path)
    : m_path(wxFileName::DirName(path, wxPATH_NATIVE)),
      m_folderName(wxString::FromUTF8("Zelvo")),
      m_cacheName(wxString::FromUTF8("Zelvo.Cache")),
      m_hiddenCacheName(wxString::FromUTF8(".Zelvo.Cache")) {}

bool ChoosenFolderName::HoldsCache(const wxFileName &dir) const {
  for (const wxString &name : {m_cacheName, m_hiddenCacheName}) {
    wxFileName cache(dir);
    cache.AppendDir(name);
    if (cache.DirExists()) return true;
  }
  return false;
}

bool ChoosenFolderName::IsValidSyncFolder() const {
  // The root has no components, and Last() must not be called on an empty array, so the count is
  // tested first.
  if (!m_path.DirExists() || m_path.GetDirCount() < 1) return false;
  if (m_path.GetDirs().Last() != m_folderName) return false;
  return HoldsCache(m_path);
}

bool ChoosenFolderName::ContainsValidSyncFolder() const {
  wxFileName sync(m_path);
  sync.AppendDir(m_folderName);
  return sync.DirExists() && HoldsCache(sync);
}

bool ChoosenFolderName::ContainsItemNamedZelvo() const {
  // As a file path first, then as a directory path; neither follows a link.
  wxFileName asfile(m_path.GetPath(wxPATH_GET_VOLUME | wxPATH_GET_SEPARATOR), m_folderName);
  if (asfile.Exists(wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW)) return true;
  wxFileName asdir(m_path);
  asdir.AppendDir(m_folderName);
  // With a trailing separator the system would follow a link, so the path is taken without one.
  return wxFileName::Exists(choosenfolder_path(asdir), wxFILE_EXISTS_ANY | wxFILE_EXISTS_NO_FOLLOW);
}

bool ChoosenFolderName::Exists() const { return wxFileName::Exists(choosenfolder_path(m_path), wxFILE_EXISTS_ANY); }

wxString choosenfolder_path(const wxFileName &dir) {
  wxString p = dir.GetPath(wxPATH_GET_VOLUME, wxPATH_NATIVE);
  // "/" has no components, so GetPath gives an empty string that would otherwise read as no path.
  return p.empty() && dir.IsAbsolute() ? wxString(wxFILE_SEP_PATH) : p;
}

wxString choosenfolder_child_path(const wxFileName &dir) {
  wxFileName child(dir);
  child.AppendDir(wxString::FromUTF8("Zelvo"));
  return choosenfolder_path(child);
}
