// A folder the user chose while locating a missing or empty sync folder,
// and the names it is tested against. The names are the program's fixed
// ones ("Zelvo", "Zelvo.Cache", ".Zelvo.Cache"): they do not follow the
// option defaultfoldername, which only names the folder the engine creates.
#pragma once

#include <wx/filename.h>
#include <wx/string.h>

class ChoosenFolderName {
 public:
  // path: the chosen folder (a trailing separator or none).
  explicit ChoosenFolderName(const wxString &path);

  // The chosen folder is itself a sync folder: it exists, its last
  // component is exactly "Zelvo" (case counts) and it holds a directory
  // "Zelvo.Cache" or ".Zelvo.Cache".
  bool IsValidSyncFolder() const;
  // The chosen folder holds a sync folder: a directory "Zelvo" with the
  // cache directory in it.
  bool ContainsValidSyncFolder() const;
  // Something named "Zelvo" is in the chosen folder: file, directory,
  // device or link, a dangling link included (links are not followed).
  bool ContainsItemNamedZelvo() const;
  // The chosen folder exists as an item of any kind.
  bool Exists() const;

  wxFileName m_path;
  wxString m_folderName;
  wxString m_cacheName;
  wxString m_hiddenCacheName;

 private:
  // dir holds a directory named m_cacheName or m_hiddenCacheName.
  bool HoldsCache(const wxFileName &dir) const;
};

// The path of a folder as the prompts and the engine take it: with volume,
// native format, without trailing separator (the root stays "/").
wxString choosenfolder_path(const wxFileName &dir);
// dir extended by the component "Zelvo", as a path.
wxString choosenfolder_child_path(const wxFileName &dir);
