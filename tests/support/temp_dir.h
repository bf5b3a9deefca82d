// A scoped temporary directory for tests: made under $TMPDIR (or /tmp) on
// construction, removed with everything below it on destruction, also when an
// assertion failed. Removal never follows symbolic links.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Absolute path without a trailing "/".
  const std::string& path() const { return m_path; }
  // path() + "/" + relative
  std::string sub(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

// Small file helpers for fixtures; they abort the test process on I/O errors.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);  // lstat
void remove_tree(const std::string& path);   // never follows links
