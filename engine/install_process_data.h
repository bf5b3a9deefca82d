// The state the window thread and the install worker share: a cancel request,
// the pause of the cancel question, the (error, message, progress) triple and
// the tally. What a run installs, and where, goes to the run as arguments
// (engine/run_installation.h), not through here. Every operation holds the
// binary semaphore and releases it on every exit.
#pragma once

#include <semaphore.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "kit/install_data.h"
#include "launcher_config/config_file.h"
#include "platform/text_utils.h"

// What one installation run did with the kit's files. Filled by the installer
// and handed over once, when the run has ended (undo included), so a reader
// that waited for the worker sees the final figures.
struct InstallTally {
  uint64_t m_installed = 0;  // new files, where nothing stood before
  uint64_t m_replaced = 0;   // files put over an older installed version
  uint64_t m_kept = 0;       // installed versions as new as the kit's or newer
  uint64_t m_undone = 0;     // installed + replaced that the undo reversed
  // The file being installed when the run stopped; empty after a success.
  WideString m_file;
  // Where in the state directory a failure of the journal's own stopped the
  // run (empty when none did), and the system's reason (0 when unknown).
  WideString m_stateFailure;
  int m_stateErrno = 0;
  // The recording of the directory in the launcher's files after a success:
  // the first file that could not be written (empty: every one records it,
  // or none was to), where it failed and the system's reason; and the
  // extended attributes the launcher files lost on their way.
  WideString m_notRecordedIn;
  int m_notRecordedErrno = 0;
  std::vector<std::string> m_lostAttributes;
  // Files planned for replacement that the user saved anew during the run
  // (in place, or by a rename over them): left as the user saved them, and
  // counted as left as they were.
  std::vector<WideString> m_changedDuringRun;
};

// What a successful run records in the launcher's files, after its commit
// and before its journal goes: each of `files` gets the installed directory
// in front of `list` as its template directories.
struct LauncherUpdate {
  std::vector<WideString> files;
  WideStringList list;
};

// What the run did with one file of the kit.
enum class FileOutcome {
  kInstalled,  // there was none: the kit's file is new there
  kReplaced,   // an older one stood there and was replaced
  kKept,       // the one there is as new as the kit's or newer: left as it was
};

// Told what the run does, file by file, on the worker thread and outside the
// shared state's lock (a per-run log writes it down).
class InstallEvents {
 public:
  virtual ~InstallEvents() {}
  virtual void fileDone(FileOutcome outcome, const WideString& path) = 0;
  // Each triple the run publishes, once the shared state holds it, on the
  // worker and outside the lock. Nothing to do by default.
  virtual void stateChanged(uint32_t state, const WideString& message, int32_t progress) {
    (void)state;
    (void)message;
    (void)progress;
  }
  // At each of the run's own sync points (a batch's files placed, which the
  // last time is just before the commit record; the run committed and its
  // launcher files written): what was told so far is to be on disk now, as
  // the journal is. Nothing to do by default.
  virtual void syncPoint() {}
};

class InstallProcessData {
 public:
  InstallProcessData();
  ~InstallProcessData();
  InstallProcessData(const InstallProcessData&) = delete;
  InstallProcessData& operator=(const InstallProcessData&) = delete;

  // Before a run: clears the cancel request, the pause, the error, the
  // progress, the tally and the count of files. The message stays as it was.
  void reset();
  // The triple is written and read as one unit, with the number (from 1)
  // of the file the message names while a file is being installed, 0 when
  // the message names none: the count, the name and the bar a reader shows
  // come from the same moment.
  void setInstallState(uint32_t state, const WideString& message, int32_t progress,
                       uint64_t fileNumber = 0);
  void getInstallState(uint32_t& state, WideString& message, int32_t& progress) const;
  void getInstallState(uint32_t& state, WideString& message, int32_t& progress,
                       uint64_t& fileNumber) const;
  void setCancel(bool cancel);
  bool isCancelled() const;
  void setTally(const InstallTally& tally);
  InstallTally tally() const;

  // The pause of the cancel question: while it is set, the worker waits
  // before its next file and before it makes a finished run final, so the
  // question is answered before anything more happens. Window thread.
  // False, and no pause, once the run has been made final: the question
  // then comes too late to undo anything.
  bool pause();
  void endPause();
  // Worker thread: returns at once when no pause is set, else when it is
  // lifted; then whether a cancel has been requested.
  bool waitWhilePaused();
  // Worker thread, once every file is in place: waits out a pause, then
  // either finds a cancel (false) or marks the run final (true), as one step
  // with respect to pause(): a question asked before it is answered first.
  bool makeFinal();
  // Files the run has dealt with since reset (installed, replaced or kept):
  // while file i is published, i. Any thread.
  uint64_t filesDone() const { return m_filesDone.load(std::memory_order_relaxed); }
  // Counts one more file as done. Worker thread.
  void noteFile();

  // A test's observer of the pause: called on the worker each time it
  // begins to wait on a pause that is set (in waitWhilePaused and in
  // makeFinal), with the pause's lock held, so the pause cannot be lifted
  // before the wait has begun. It must not call back into this object.
  // Null in the product; set before any run starts.
  using PauseObserver = void (*)();
  static PauseObserver s_onPauseWait;

 private:
  mutable sem_t m_semaphore;  // taken by the readers too
  bool m_cancel;
  uint32_t m_state;
  WideString m_message;
  int32_t m_progress;
  uint64_t m_fileNumber = 0;
  InstallTally m_tally;

  // The pause has a lock of its own, never held together with the semaphore.
  std::mutex m_pauseMutex;
  std::condition_variable m_pauseLifted;
  // Waits on m_pauseLifted, `lock` holding m_pauseMutex, until no pause is
  // set.
  void waitOutPause(std::unique_lock<std::mutex>& lock);

  bool m_paused = false;
  bool m_final = false;
  std::atomic<uint64_t> m_filesDone{0};
};
