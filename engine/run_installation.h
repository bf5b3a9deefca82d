// The one way into the engine: a whole installation run on the worker, from
// an early cancel to the log's last line, told to its starter through events.
// It shows nothing and asks nothing; the wizard decides what the end means.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/install_process_data.h"
#include "engine/installer.h"
#include "engine/run_log.h"

// How a run ended, once its undo (if any) is over.
struct InstallEnd {
  uint32_t m_code = 0;  // 0, the failure's code, or kErrorCancelled
  // What stopped a failed run, as the failing call met it
  // (Installer::failure); none after a success or a cancel.
  Failure m_failure;
  // What the undo left as it was (someone else's entries).
  std::vector<WideString> m_left;
  // The backup an undo left behind with old versions it could not put back;
  // empty when there is none.
  WideString m_keptBackup;
  // The backup directory of an earlier installation's journal that stands
  // and kept the run from starting (kErrorSharingViolation), and whether it
  // stands because it cannot be acted on; empty when none did.
  WideString m_blockedBy;
  bool m_blockedByRefused = false;
};

// What the starter of a run hears, on the worker thread, outside every lock:
// each file and each published triple (InstallEvents), and the end.
class RunEvents : public InstallEvents {
 public:
  void fileDone(FileOutcome outcome, const WideString& path) override {
    (void)outcome;
    (void)path;
  }
  // Last, once the log is complete: nothing of the run touches the disk
  // after it. The worker ends when it returns, so a listener that wants
  // a finished run to stay a moment (a window showing its full bar) waits
  // here.
  virtual void runEnded(const InstallEnd& end) = 0;
};

// Runs job on the calling thread (the worker): a cancel requested before it
// began is published at once and nothing is touched; else the installer runs
// and `log` (may be closed) gets each file, what an undo left and the
// outcome line. Returns the run's code, as InstallEnd::m_code.
uint32_t run_installation(const InstallJob& job, InstallProcessData& shared, RunEvents& events,
                          RunLog& log);
