// The worker's body. The shared state carries what the window polls
// (progress, the outcome's triple, the tally); everything else the run tells
// goes to its events and its log, so the window thread never calls into the
// run and the run never into the wizard.
#include "engine/run_installation.h"

#include <errno.h>

#include <cstring>
#include <string>

#include "platform/file_system.h"
#include "platform/utf8_text.h"
#include "resources/resources.h"
#include "resources/system_reasons.h"

namespace {

// Each file to the log and to the starter; the triples to the starter only.
class BothEvents : public InstallEvents {
 public:
  BothEvents(RunLog& log, RunEvents& events) : m_log(log), m_events(events) {}
  void fileDone(FileOutcome outcome, const WideString& path) override {
    if (m_log.isOpen()) m_log.fileDone(outcome, path);
    m_events.fileDone(outcome, path);
  }
  void stateChanged(uint32_t state, const WideString& message, int32_t progress) override {
    m_events.stateChanged(state, message, progress);
  }
  void syncPoint() override {
    if (m_log.isOpen()) m_log.sync();
    m_events.syncPoint();
  }

 private:
  RunLog& m_log;
  RunEvents& m_events;
};

// The log's last lines for a run that ended with rc and tally.
void finish_log(RunLog& log, uint32_t rc, const Failure& failure, const InstallTally& tally) {
  for (const WideString& file : tally.m_changedDuringRun) {
    log.note("left as it was, saved anew during the run", file);
  }
  std::vector<std::string> lost = tally.m_lostAttributes;
  for (const std::string& name : FileSystem::TakeLostAttributes()) lost.push_back(name);
  for (const std::string& name : lost) log.note("extended attribute lost", widen_lib(name));
  if (rc == 0 && !tally.m_notRecordedIn.empty()) {
    const int errnum = tally.m_notRecordedErrno != 0 ? tally.m_notRecordedErrno : EIO;
    log.note("launcher file not written",
             tally.m_notRecordedIn + u": " + widen_lib(strerror(errnum)));
    log.finish("installed, but the launcher file does not record the directory");
  } else if (rc == 0) {
    log.finish("installed");
  } else if (rc == kErrorCancelled) {
    log.finish("cancelled, undone");
  } else {
    log.finish("failed with " + failure_log_text(failure) + ", undone");
  }
}

}  // namespace

uint32_t run_installation(const InstallJob& job, InstallProcessData& shared, RunEvents& events,
                          RunLog& log) {
  InstallEnd end;
  if (shared.isCancelled()) {
    // The thread's own stop is never used for this: a run that does not
    // start would publish nothing, and the window would poll for ever.
    uint32_t error = 0;
    WideString message;
    int32_t progress = 0;
    shared.getInstallState(error, message, progress);
    const WideString cancelled = LoadResString("IDS_CANCEL_FINISH");
    shared.setInstallState(kErrorCancelled, cancelled, progress);
    events.stateChanged(kErrorCancelled, cancelled, progress);
    end.m_code = kErrorCancelled;
    events.runEnded(end);
    return end.m_code;
  }
  BothEvents both(log, events);
  Installer installer;
  end.m_code = installer.run(job, shared, &both);
  // The log is complete only once the undo is over, which the window does
  // not wait for: the worker writes its end.
  if (end.m_code != 0) {
    end.m_failure = installer.failure();
    end.m_left = installer.journal().undoReport().m_left;
    for (const WideString& left : end.m_left) log.note("left as it was", left);
    log.undone();
  }
  end.m_blockedBy = installer.journal().blockedBy();
  end.m_blockedByRefused = installer.journal().blockedByRefused();
  if (!end.m_blockedBy.empty()) log.note("refused for the journal that stands in", end.m_blockedBy);
  finish_log(log, end.m_code, end.m_failure, shared.tally());
  if (installer.journal().backupKept()) end.m_keptBackup = installer.journal().backupDir();
  events.runEnded(end);
  return end.m_code;
}
