// The log of one run of the wizard: what was installed, replaced, kept
// because the installed file was as new or newer, undone, and the outcome.
// One file per run in a directory that keeps the last few runs; UTF-8 text,
// one event per line, English keywords so that scripts can read it. A start
// that recovers interrupted installations writes its own log the same way,
// under a name of its own kind ("recovery-...").
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/install_process_data.h"
#include "kit/kit_signature.h"
#include "platform/file_system.h"

// The value of the log's "kit signature" line: "good PATH, key FPR (USER
// ID)" for the good signature an installation went ahead with, "none"
// without one (the installation never starts with any other).
WideString signature_log_value(const KitSignature& signature);

class RunLog : public InstallEvents {
 public:
  RunLog() = default;
  ~RunLog() override;
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Starts a new log "<kind>-<UTC time>-<pid>.log" in `dir` (made if
  // missing, mode 0700), then removes the oldest logs of that kind there
  // until `keep` remain (this one among them). False when it cannot be
  // written: the run goes on without a log.
  bool open(const WideString& dir, size_t keep, const std::string& kind = "run");
  bool isOpen() const { return m_handle != kInvalidHandle; }
  // The log's path; empty when none is open.
  const WideString& path() const { return m_path; }

  // A line "<key>: <value>" (the kit, the template directory, ...).
  void note(const std::string& key, const WideString& value);
  void fileDone(FileOutcome outcome, const WideString& path) override;
  // The run was undone: each file it installed or replaced is listed as
  // undone, most recent first (the order of the undo).
  void undone();
  // The last line, "outcome: <text>"; the log is complete, on disk, and
  // closed.
  void finish(const std::string& outcome);
  // Writes the lines so far and puts them on disk (fdatasync): a power cut
  // after it leaves at least them. Only at the run's sync points, never per
  // line.
  void sync();

 private:
  void write(const std::string& line);
  // Writes the buffered lines; false when the file refused them.
  bool flush();
  // flush(), then the file's data synced.
  void flushAndSync();

  std::mutex m_mutex;  // the worker writes file lines, the window the rest
  HANDLE m_handle = kInvalidHandle;
  std::string m_buffer;  // lines not yet written
  WideString m_path;
  std::vector<WideString> m_changed;  // installed or replaced, in order
};
