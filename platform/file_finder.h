// The one way to look into directories: iterates the entries of a directory
// that match the wildcard pattern in a path's last component (fnmatch,
// FNM_PATHNAME), reading each match's status with links followed (a link
// whose target is missing is listed as no directory). Entries come in
// directory order, "." and ".." included (callers skip them); a name that
// does not convert to a wide string and back to the same bytes is not listed. An existence test
// reads the directory entry by entry and asks for the status of the match only.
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

  // Closes an earlier search, then looks in the part of the path before its
  // last "/" for entries matching the part after it ("/name" looks in "/").
  // True when a first matching entry was found and its status read. A path
  // without "/" or with nothing after the last "/" finds nothing.
  bool reset(const WideString& path);
  // True when a further matching entry was found and its status read. At the
  // end the stream is closed (idle). A matching error gives false but stays
  // on that entry; an entry removed meanwhile is passed over.
  bool next();
  // The system's error number of the last reset's look into the directory
  // when it could not be opened (0 when it was, or was not looked into).
  int openError() const { return m_openError; }
  // The current entry's name without directory; empty when idle.
  WideString name() const;
  // 16 for a directory (a link to one counts), else 0; 0 when idle.
  unsigned attributes() const;
  void close();

  static const unsigned kDirectoryAttribute = 16;

 private:
  DIR* m_dir;
  int m_openError = 0;
  std::string m_pattern;
  std::string m_dirPart;
  std::string m_name;
  struct stat m_status;
};
