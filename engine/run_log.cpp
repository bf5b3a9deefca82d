// The per-run log. The worker adds a line per file while the run goes on;
// lines are buffered (a flush per file would cost a system call each) and
// flushed when the outcome is written.
#include "engine/run_log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/utf8_text.h"

namespace {

const char kPrefix[] = "run-";
const char kSuffix[] = ".log";

std::string utc_now(const char* format) {
  const time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[64];
  strftime(text, sizeof text, format, &parts);
  return text;
}

// Names of the logs in dir, oldest first (the names begin with the time).
std::vector<WideString> log_names(const WideString& dir) {
  std::vector<WideString> names;
  FileFinder finder;
  for (bool found = finder.reset(dir + widen_lib(std::string(kPrefix) + "*" + kSuffix)); found;
       found = finder.next()) {
    if (finder.attributes() != FileFinder::kDirectoryAttribute) names.push_back(finder.name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// mkdir of every missing level, each 0700 (what was installed where is the
// user's business); the facade's directory command would show in the
// system's process list for a directory of the wizard's own.
void make_private_dirs(const std::string& dir) {
  for (size_t slash = dir.find('/', 1); slash != std::string::npos;
       slash = dir.find('/', slash + 1)) {
    mkdir(dir.substr(0, slash).c_str(), 0700);
  }
  mkdir(dir.c_str(), 0700);
}

}  // namespace

RunLog::~RunLog() {
  if (m_file != nullptr) fclose(m_file);
}

bool RunLog::open(const WideString& dirGiven, size_t keep) {
  if (dirGiven.empty()) return false;
  WideString dir = dirGiven;
  if (dir.back() != u'/') dir += u"/";
  const std::string narrowDir = narrow_lib(dir);
  if (narrowDir.empty()) return false;
  make_private_dirs(narrowDir);

  const std::string name = std::string(kPrefix) + utc_now("%Y%m%d-%H%M%S") + "-" +
                           std::to_string(static_cast<long>(getpid())) + kSuffix;
  m_path = dir + widen_lib(name);
  m_file = fopen(narrow_lib(m_path).c_str(), "wx");
  if (m_file == nullptr) {
    m_path.clear();
    return false;
  }
  write("vornsetup run, " + utc_now("%Y-%m-%d %H:%M:%S UTC"));

  const std::vector<WideString> names = log_names(dir);
  for (size_t i = 0; i + std::max<size_t>(keep, 1) < names.size(); ++i) {
    if (dir + names[i] != m_path) FileSystem::DeleteFile(dir + names[i]);
  }
  return true;
}

void RunLog::write(const std::string& line) {
  if (m_file == nullptr) return;
  fwrite(line.data(), 1, line.size(), m_file);
  fputc('\n', m_file);
}

void RunLog::note(const std::string& key, const WideString& value) {
  std::lock_guard<std::mutex> lock(m_mutex);
  write(key + ": " + wide_to_utf8(value));
}

void RunLog::fileDone(FileOutcome outcome, const WideString& path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  const char* what = "kept, the installed one is as new or newer";
  if (outcome == FileOutcome::kInstalled) what = "installed";
  if (outcome == FileOutcome::kReplaced) what = "replaced";
  if (outcome != FileOutcome::kKept) m_changed.push_back(path);
  write(std::string(what) + ": " + wide_to_utf8(path));
}

void RunLog::undone() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto it = m_changed.rbegin(); it != m_changed.rend(); ++it) {
    write("undone: " + wide_to_utf8(*it));
  }
  m_changed.clear();
}

void RunLog::finish(const std::string& outcome) {
  std::lock_guard<std::mutex> lock(m_mutex);
  write("outcome: " + outcome);
  if (m_file != nullptr) {
    fclose(m_file);
    m_file = nullptr;
  }
}
