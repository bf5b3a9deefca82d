// The copy of one batch: each new version written at its temporary name, then
// each put into place. Small files are made on a few threads, one directory
// per thread: the kernel makes and renames entries of different directories
// side by side, while one thread pays for each inode and entry in turn.
//
// What stays on the installer's thread, in the kit's order: the journal (the
// records, the directories made, the identities noted), the inflate, the
// progress, the pause and the cancel. A worker only creates the temporary
// name the journal planned, writes the bytes, gives the time and the mode,
// reads the identity and closes, or later renames that name to its path
// refusing to replace; all of it relative to a descriptor of its directory
// opened through the journal's walk. While the workers write, the installer's
// thread inflates the files after theirs; every worker of a step has ended
// before that thread notes an identity, renames, stops on a failure or
// undoes a cancel, so every invariant of the run (records and identities on
// disk before the renames, an undo only once nothing else is writing) holds
// as with one thread.
//
// Descriptors: a directory's descriptor for the workers is opened when its
// work in the step begins and closed by the worker once that work is done,
// and only a few directories are handed over at a time (kUnitsPending): a
// batch touching any number of directories holds the same few descriptors,
// under a desktop's limit of 1 024 as under ours.
#include <cassert>
#include <deque>
#include <map>

#include "engine/installer.h"
#include "platform/paths.h"
#include "platform/work_groups.h"

namespace {

// Files up to this size are made by the workers, their bytes inflated into
// memory first; larger ones are written straight from the inflate, here.
const uint32_t kParallelFileMax = 64 * 1024;
// At most this much of a batch waits in memory for the workers.
const uint64_t kParallelBytesMax = 16 * 1024 * 1024;
const unsigned kWorkers = 4;
// A worker takes up to this many files of one directory at a time, so that
// the first can be written while the installer's thread inflates the rest.
const size_t kUnitJobsMax = 64;
// At most this many directories' runs are handed to the workers and not yet
// made, each with a descriptor of its directory: with the run being
// gathered and the files the workers are writing, the writing holds at most
// kUnitsPending + 1 + kWorkers descriptors, the placing (a directory and its
// place in the backup) 2 * kUnitsPending, whatever the kit's shape.
const size_t kUnitsPending = 2 * kWorkers;

// The parent directory part of path (up to its last separator).
WideString parent_part(const WideString& path) {
  const size_t slash = path.rfind(kPathSeparator[0]);
  return slash == WideString::npos ? WideString() : path.substr(0, slash);
}

void close_if_open(HANDLE& handle) {
  if (handle != kInvalidHandle) FileSystem::CloseHandle(handle);
  handle = kInvalidHandle;
}

}  // namespace

// A new version a worker makes.
struct Installer::NewVersionJob {
  uint64_t index = 0;
  WideString temp;  // its name in its directory
  uint32_t mode = kModeOfNewFile;
  _FILETIME time{};
  std::vector<uint8_t> bytes;
  uint32_t rc = 0;
  int errnum = 0;  // the system's reason of a failure, when it has one
  FileStatus made{};
};

// Makes the new versions the installer's thread gathers: on up to kWorkers
// threads while that thread inflates the files after them, a directory's run
// of files at a time; under a seam (no threads), here, in order, as each run
// is complete. Each run holds a descriptor of its directory from its first
// file until the run is made.
class Installer::NewVersionMaker {
 public:
  NewVersionMaker() : m_workers(kWorkers, kUnitsPending) {}
  ~NewVersionMaker() { finish(); }
  NewVersionMaker(const NewVersionMaker&) = delete;
  NewVersionMaker& operator=(const NewVersionMaker&) = delete;

  // The next job goes into `parent`, which the walk has open as `dir`
  // (valid until the journal's next step): a run of files of another
  // directory, or a full one, is handed over first, and a run that begins
  // takes a descriptor of its own. 0, or the open's code.
  uint32_t enter(const WideString& parent, HANDLE dir) {
    if (m_open.dir != kInvalidHandle &&
        (m_open.parent != parent || m_open.jobs.size() >= kUnitJobsMax)) {
      seal();
    }
    if (m_open.dir != kInvalidHandle) return 0;
    m_open.parent = parent;
    return FileSystem::OpenDirectoryAt(dir, u".", false, m_open.dir);
  }
  // `job` (which stays where it is until finish() returns) is to be made in
  // the directory entered last, after the jobs added before it.
  void add(NewVersionJob* job) {
    assert(m_open.dir != kInvalidHandle);
    m_open.jobs.push_back(job);
  }

  // Returns once every job added so far is made.
  void finish() {
    seal();
    m_workers.finish();
  }

 private:
  struct Unit {
    WideString parent;
    HANDLE dir = kInvalidHandle;
    std::vector<NewVersionJob*> jobs;
  };

  void seal() {
    if (m_open.dir == kInvalidHandle) return;
    Unit unit = std::move(m_open);
    m_open = Unit();
    m_workers.add([unit]() mutable {
      make(unit);
      close_if_open(unit.dir);
    });
  }

  // Creates, writes, times, gives the mode, identifies and closes each new
  // version of the unit at its temporary name.
  static void make(const Unit& unit) {
    for (NewVersionJob* job : unit.jobs) {
      HANDLE out = kInvalidHandle;
      job->rc = FileSystem::CreateNewFileAt(unit.dir, job->temp, kGenericWrite, 0660, out);
      if (job->rc == kErrorFileNotFound) job->rc = kErrorPathNotFound;
      if (job->rc != 0) {
        job->errnum = FileSystem::GetLastErrorNumber();
        continue;
      }
      uint32_t done = 0;
      if (!job->bytes.empty()) {
        job->rc = FileSystem::WriteFile(out, job->bytes.data(),
                                        static_cast<uint32_t>(job->bytes.size()), &done, nullptr);
      }
      // The times go to whole seconds.
      if (job->rc == 0) FileSystem::SetFileTime(out, nullptr, nullptr, &job->time);
      if (job->rc == 0 && job->mode != kModeOfNewFile)
        job->rc = FileSystem::SetFileMode(out, job->mode);
      if (job->rc == 0) job->rc = FileSystem::GetHandleStatus(out, job->made);
      if (job->rc != 0) job->errnum = FileSystem::GetLastErrorNumber();
      // A close that fails may have lost written data: that file must not
      // replace anything.
      const uint32_t closed = FileSystem::CloseHandle(out);
      if (job->rc == 0 && closed != 0) {
        job->rc = closed;
        job->errnum = FileSystem::GetLastErrorNumber();
      }
      std::vector<uint8_t>().swap(job->bytes);
    }
  }

  Unit m_open;  // the run being gathered
  WorkGroups m_workers;
};

uint32_t Installer::writeBatch(KitReader& reader, const WideString& templateDir, uint64_t first,
                               uint64_t end, uint64_t& progress, std::vector<uint64_t>& written,
                               bool& cancel) {
  const uint64_t count = reader.m_files.size();
  // What each file of the batch came to, in the kit's order: kKept, kInline
  // (written here), or the number of its job.
  const size_t kKeptFile = static_cast<size_t>(-1), kInline = static_cast<size_t>(-2);
  std::vector<std::pair<uint64_t, size_t> > outcomes;
  // A deque: a worker's job stays where it is while later ones are added.
  std::deque<NewVersionJob> jobs;
  NewVersionMaker maker;
  uint64_t buffered = 0;
  bool directoriesMade = false;
  uint32_t stop = 0;
  uint64_t stopProgress = progress;
  WideString stopFile;

  for (uint64_t i = first; i < end; ++i) {
    WideString name = reader.m_files[i].m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    const WideString path = templateDir + name;

    // While the cancel question is open nothing more is installed; a Yes
    // given meanwhile is taken before the next file.
    if (m_processData->waitWhilePaused()) {
      cancel = true;
      break;
    }

    progress = 100 * i / count;
    assert(progress < 100);
    publish(0, path, progress, i + 1);
    m_tally.m_file = path;
    freshStep();
    if (s_beforeFile != nullptr) {
      // Whoever holds the run here finds the files before this one written.
      maker.finish();
      s_beforeFile(path);
    }

    stopProgress = progress;
    stopFile = path;
    if (has_parent_component(name)) {
      stop = kErrorInvalidName;
      break;
    }
    if (!m_needed[i - m_batchFirst]) {
      outcomes.push_back(std::make_pair(i, kKeptFile));
      continue;
    }

    // The batch's new directories at once, with a sync per level of them
    // instead of one per directory.
    if (!directoriesMade) {
      directoriesMade = true;
      std::vector<WideString> needed;
      for (uint64_t k = i; k < end; ++k) {
        if (!m_needed[k - m_batchFirst]) continue;
        WideString other = reader.m_files[k].m_name;
        replace_all(other, kBadPathSeparator, kPathSeparator);
        if (!has_parent_component(other)) needed.push_back(templateDir + other);
      }
      stop = m_rollback.makePlannedDirectories(needed);
      if (stop != 0) break;
    }
    const KitFileRecord& file = reader.m_files[i];
    if (file.m_size <= kParallelFileMax && buffered + file.m_size <= kParallelBytesMax) {
      NewVersionJob job;
      job.index = i;
      job.time = file.m_lastWriteTime;
      HANDLE dir = kInvalidHandle;
      stop = m_rollback.prepareNewVersion(i, path, &dir, &job.temp, &job.mode);
      if (stop != 0) break;
      // A descriptor of its own for the workers: the walk's moves on with
      // the next file.
      stop = maker.enter(parent_part(path), dir);
      if (stop != 0) break;
      job.bytes.resize(file.m_size);
      stop = reader.read(i, job.bytes.data());
      if (stop != 0) break;
      buffered += file.m_size;
      outcomes.push_back(std::make_pair(i, jobs.size()));
      jobs.push_back(std::move(job));
      maker.add(&jobs.back());
    } else {
      // In the kit's order: what was gathered before it is made first.
      maker.finish();
      HANDLE out = kInvalidHandle;
      stop = m_rollback.createNewVersion(i, path, &out);
      if (stop != 0) break;
      stop = reader.extract(i, out);
      const uint32_t finished = m_rollback.finishNewVersion(i, path, out);
      if (stop == 0) stop = finished;
      if (stop != 0) break;
      outcomes.push_back(std::make_pair(i, kInline));
    }
    if (m_processData->isCancelled()) {
      cancel = true;
      break;
    }
  }

  // The workers make what was gathered, also when the batch stops here: the
  // files before the stop count as written, as they would one by one.
  maker.finish();

  for (const auto& outcome : outcomes) {
    const uint64_t i = outcome.first;
    WideString name = reader.m_files[i].m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    const WideString path = templateDir + name;
    if (outcome.second == kKeptFile) {
      ++m_tally.m_kept;
      noteFile(FileOutcome::kKept, path);
      continue;
    }
    if (outcome.second != kInline) {
      const NewVersionJob& job = jobs[outcome.second];
      if (job.rc != 0) {
        // The first file that failed stops the run, as it would have alone.
        progress = 100 * i / count;
        m_tally.m_file = path;
        m_workerFailure = failure_with(job.rc, job.errnum, path);
        cancel = false;
        return job.rc;
      }
      m_rollback.noteNewVersion(i, path, job.made);
    }
    written.push_back(i);
    // Counted as planned; placing corrects the rare file that appeared
    // meanwhile.
    const bool isNew = !m_rollback.replaces(i);
    ++(isNew ? m_tally.m_installed : m_tally.m_replaced);
    noteFile(isNew ? FileOutcome::kInstalled : FileOutcome::kReplaced, path);
  }
  if (stop != 0) {
    progress = stopProgress;
    m_tally.m_file = stopFile;
  }
  return stop;
}

uint32_t Installer::placeBatch(KitReader& reader, const WideString& templateDir,
                               const std::vector<uint64_t>& written) {
  std::vector<WideString> paths;
  paths.reserve(written.size());
  for (uint64_t i : written) {
    WideString name = reader.m_files[i].m_name;
    replace_all(name, kBadPathSeparator, kPathSeparator);
    paths.push_back(templateDir + name);
  }

  // The renames, by directory on the workers: a new file's refuses to
  // replace; a replaced file's old version goes to its place in the backup
  // tree by one rename (never over a version kept there already), then the
  // new one to its path the same way. Whatever a worker cannot do (an entry
  // that appeared or went, a directory standing there, a backup on another
  // file system, a directory that is not the one the walk reaches now) is
  // left to the placing below, which decides it as for a single file.
  enum { kNotPlaced, kPlaced, kBackedUp };
  std::vector<char> placed(written.size(), kNotPlaced);
  std::vector<WideString> temps(written.size());
  // The status of each old version just after a worker moved it into the
  // backup (kind 0: not read).
  std::vector<FileStatus> moved(written.size(), FileStatus{});
  // The files of each directory, in the kit's order.
  std::vector<std::vector<size_t> > groups;
  std::map<WideString, size_t> groupOf;
  for (size_t k = 0; k < written.size(); ++k) {
    const auto found =
        groupOf.insert(std::make_pair(parent_part(paths[k]), groups.size())).first->second;
    if (found == groups.size()) groups.emplace_back();
    groups[found].push_back(k);
  }
  // What a worker is handed for one directory: descriptors of its own of the
  // directory and of its place in the backup tree (the walk's moves on with
  // the next directory), taken here and closed there once its files are
  // placed, and the files (with whether each replaces a kept version).
  struct Placing {
    HANDLE dir = kInvalidHandle;
    HANDLE backup = kInvalidHandle;
    std::vector<std::pair<size_t, bool> > files;
  };
  WorkGroups workers(kWorkers, kUnitsPending);
  for (const std::vector<size_t>& group : groups) {
    Placing placing;
    HANDLE dir = kInvalidHandle;
    if (m_rollback.openDirectoryOf(paths[group[0]], &dir) != 0 ||
        FileSystem::OpenDirectoryAt(dir, u".", false, placing.dir) != 0) {
      continue;
    }
    bool noBackup = false;
    for (size_t k : group) {
      const bool replaces = m_rollback.replaces(written[k]);
      if (replaces && placing.backup == kInvalidHandle && !noBackup) {
        noBackup = m_rollback.openBackupDirectoryOf(paths[k], &placing.backup) != 0;
      }
      if (replaces && noBackup) continue;
      const WideString& path = paths[k];
      temps[k] = m_rollback.tempPathFor(written[k], path).substr(parent_part(path).size() + 1);
      placing.files.push_back(std::make_pair(k, replaces));
    }
    if (placing.files.empty()) {
      close_if_open(placing.dir);
      close_if_open(placing.backup);
      continue;
    }
    workers.add([this, placing, &written, &paths, &temps, &placed, &moved]() mutable {
      for (const auto& file : placing.files) {
        const size_t k = file.first;
        const WideString& path = paths[k];
        const WideString name = path.substr(parent_part(path).size() + 1);
        if (file.second) {
          FileStatus standing;
          const WideString kept = m_rollback.keptNameOf(written[k]);
          if (FileSystem::GetFileStatusAt(placing.dir, name, false, standing) != 0 ||
              standing.kind == kFileKindDirectory ||
              m_rollback.changedSincePlan(written[k], path, standing) ||
              FileSystem::RenameFileAt(placing.dir, name, placing.backup, kept, true) != 0) {
            continue;
          }
          FileSystem::GetFileStatusAt(placing.backup, kept, false, moved[k]);
          placed[k] = kBackedUp;
        }
        if (FileSystem::RenameFileAt(placing.dir, temps[k], placing.dir, name, true) == 0) {
          placed[k] = kPlaced;
        }
      }
      close_if_open(placing.dir);
      close_if_open(placing.backup);
    });
  }
  workers.finish();

  for (size_t k = 0; k < written.size(); ++k) {
    const uint64_t i = written[k];
    m_tally.m_file = paths[k];
    freshStep();
    if (moved[k].kind != 0) m_rollback.noteKept(i, paths[k], moved[k]);
    if (placed[k] == kPlaced) continue;
    const bool plannedNew = !m_rollback.replaces(i);
    Rollback::Placed where = Rollback::kPlacedNew;
    const uint32_t rc = m_rollback.placeNewVersion(i, paths[k], reader.m_files[i].m_lastWriteTime,
                                                   &where, placed[k] == kBackedUp);
    if (rc != 0) return rc;
    const Rollback::Placed planned = plannedNew ? Rollback::kPlacedNew : Rollback::kPlacedReplacing;
    if (where != planned) {
      --(plannedNew ? m_tally.m_installed : m_tally.m_replaced);
      ++(where == Rollback::kLeftAsItWas ? m_tally.m_kept
         : where == Rollback::kPlacedNew ? m_tally.m_installed
                                         : m_tally.m_replaced);
    }
  }
  return 0;
}
