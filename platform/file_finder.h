// The one way to look into directories: iterates the entries of a directory
// that match the wildcard pattern in a path's last component (fnmatch,
// FNM_PATHNAME), reading each match's status with links followed.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <string>

#include "platform/text_utils.h"

class FileFinder {
 public:
  FileFinder();
  ~FileFinder();
  FileFinder(const FileFinder&) = delete;
  FileFinder& operator=(const FileFinder&) = delete;

  // True when a first matching entry was found and its status read.
  bool reset(const WideString& path);
  bool next();
  WideString name() const;
  // 16 for a directory (a link to one counts), else 0.
  unsigned attributes() const;
  void close();

  static const unsigned kDirectoryAttribute = 16;

 private:
  DIR* m_dir;
  std::string m_pattern;
  std::string m_dirPart;
  std::string m_name;
  struct stat m_status;
};
