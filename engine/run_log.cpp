// The per-run log. The worker adds a line per file while the run goes on;
// lines are buffered (a write per file would cost a system call each) and
// written in blocks, the rest when the outcome is written. The log is synced
// where the run's journal is (each batch placed, the commit) and at its end,
// so a power cut leaves what it said up to the run's last sync point. Every system call
// goes through the file system facade, so its fault and crash seams reach
// the log too.
#include "engine/run_log.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "platform/display_name.h"
#include "platform/file_finder.h"
#include "platform/file_system.h"
#include "platform/paths.h"
#include "platform/utf8_text.h"

namespace {

const char kSuffix[] = ".log";

std::string utc_now(const char* format) {
  const time_t now = time(nullptr);
  struct tm parts;
  gmtime_r(&now, &parts);
  char text[64];
  strftime(text, sizeof text, format, &parts);
  return text;
}

// Names of the logs of a kind ("run-") in dir, oldest first (after the kind
// the names begin with the time).
std::vector<WideString> log_names(const WideString& dir, const std::string& prefix) {
  std::vector<WideString> names;
  FileFinder finder;
  for (bool found = finder.reset(dir + widen_lib(prefix + "*" + kSuffix)); found;
       found = finder.next()) {
    if (finder.attributes() != FileFinder::kDirectoryAttribute) names.push_back(finder.name());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Every missing level made 0700 (what was installed where is the user's
// business); the facade's directory command would show in the system's
// process list for a directory of the wizard's own.
void make_private_dirs(const WideString& dir) {
  for (size_t slash = dir.find(u'/', 1); slash != WideString::npos;
       slash = dir.find(u'/', slash + 1)) {
    FileSystem::CreatePrivateDirectory(dir.substr(0, slash));
  }
  FileSystem::CreatePrivateDirectory(dir);
}

const size_t kLogBuffer = 65536;

}  // namespace

RunLog::~RunLog() {
  if (m_handle != kInvalidHandle) {
    flush();
    FileSystem::CloseHandle(m_handle);
  }
}

bool RunLog::open(const WideString& dirGiven, size_t keep, const std::string& kind) {
  if (dirGiven.empty()) return false;
  WideString dir = with_trailing_slash(dirGiven);
  if (narrow_lib(dir).empty()) return false;
  WideString made = dir;
  made.pop_back();
  make_private_dirs(made);

  const std::string prefix = kind + "-";
  const std::string stem =
      prefix + utc_now("%Y%m%d-%H%M%S") + "-" + std::to_string(static_cast<long>(getpid()));
  // A second run of the same process within the same second gets a name of
  // its own (a number after the process id), still in time order.
  uint32_t rc = kErrorAlreadyExists;
  for (int n = 0; n < 100 && rc == kErrorAlreadyExists; ++n) {
    m_path = dir + widen_lib(stem + (n == 0 ? std::string() : "." + std::to_string(n)) + kSuffix);
    rc = FileSystem::CreateNewFile(m_path, kGenericWrite, 0600, m_handle);
  }
  if (rc != 0) {
    m_handle = kInvalidHandle;
    m_path.clear();
    return false;
  }
  write("vornsetup " + kind + ", " + utc_now("%Y-%m-%d %H:%M:%S UTC"));

  const std::vector<WideString> names = log_names(dir, prefix);
  for (size_t i = 0; i + std::max<size_t>(keep, 1) < names.size(); ++i) {
    if (dir + names[i] != m_path) FileSystem::DeleteFile(dir + names[i]);
  }
  return true;
}

void RunLog::write(const std::string& line) {
  if (m_handle == kInvalidHandle) return;
  m_buffer += line;
  m_buffer += '\n';
  if (m_buffer.size() >= kLogBuffer) flush();
}

bool RunLog::flush() {
  if (m_handle == kInvalidHandle || m_buffer.empty()) return true;
  uint32_t written = 0;
  const uint32_t rc = FileSystem::WriteFile(
      m_handle, m_buffer.data(), static_cast<uint32_t>(m_buffer.size()), &written, nullptr);
  // A log that cannot be written costs the run nothing; what it could not
  // take is dropped rather than kept growing.
  m_buffer.clear();
  return rc == 0;
}

WideString signature_log_value(const KitSignature& signature) {
  if (signature.m_state != kSignatureGood) return u"none";
  WideString value = u"good " + signature.m_path + u", key " + widen_lib(signature.m_fingerprint);
  // The key's words, escaped: none of them may make a line of the log.
  if (!signature.m_userId.empty()) {
    value += u" (" + display_name(utf8_to_wide(signature.m_userId)) + u")";
  }
  return value;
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

void RunLog::flushAndSync() {
  if (m_handle == kInvalidHandle) return;
  if (flush()) FileSystem::FlushFileBuffers(m_handle);
}

void RunLog::sync() {
  std::lock_guard<std::mutex> lock(m_mutex);
  flushAndSync();
}

void RunLog::finish(const std::string& outcome) {
  std::lock_guard<std::mutex> lock(m_mutex);
  write("outcome: " + outcome);
  if (m_handle != kInvalidHandle) {
    flushAndSync();
    FileSystem::CloseHandle(m_handle);
    m_handle = kInvalidHandle;
  }
}
