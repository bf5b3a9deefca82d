// The rollback journal on disk: where journals live (the user's state
// directory), the bytes of one journal file (a header, then one record per
// change, each with its own checksum), and reading a journal back. Writing
// and undoing are Rollback's (rollback.h); finding abandoned journals is the
// recovery's (recovery.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text_utils.h"

// One change the installation is about to make. Paths are absolute and kept
// as the bytes the operating system was given (the locale's multibyte form),
// so that a later start names the same files whatever its own locale does.
struct JournalRecord {
  enum Kind : char {
    kDirectory = 'D',  // directory number `index` of the run is about to be created at path
    kNotOurs = 'X',    // the directory at path was made by someone else: not ours to remove
    kNewFile = 'N',    // file `index` of the kit goes to path, where nothing stands
    kReplaced = 'R',   // file `index` replaces what stands at path, kept in the backup first
    kCommitted = 'C',  // the installation is complete: nothing is to be undone (path is the root)
    kMade = 'I',       // the run made the entry for path (a directory, index 0, or file
                       // `index`'s new version, still at its temporary name): its identity
    // Written with the commit, before it: the launcher file at path is to
    // record the template directory (the root without its final "/"). A
    // committed journal that still exists has not done so for certain; the
    // recovery does it (rolls forward) before the journal goes.
    kLauncher = 'L',
    // The copy of the version that stood at path (file `index`), made across
    // file systems under the backup's "partial-<index>", is complete and on
    // disk; the identity is that of the original it was copied from. Until
    // this record is on disk the copy is no backup, and the original stays.
    kCopied = 'K',
  };
  Kind kind;
  uint32_t index;
  std::string path;
  // kMade and kCopied only (0 in other records): the identity of what the
  // run made or copied: device and inode as the run saw them, and the
  // inode's birth time where the file system keeps one (see the identity
  // rule in rollback.cpp for why the device alone is not enough).
  uint64_t device = 0;
  uint64_t inode = 0;
  bool hasBirth = false;
  int64_t birthSec = 0;
  uint32_t birthNsec = 0;
  bool operator==(const JournalRecord& o) const {
    return kind == o.kind && index == o.index && path == o.path && device == o.device &&
           inode == o.inode && hasBirth == o.hasBirth && birthSec == o.birthSec &&
           birthNsec == o.birthNsec;
  }
};

// What a journal says about its installation.
struct JournalHeader {
  std::string root;   // the template directory, ending in "/"
  std::string token;  // random letters: the installation's temporary names carry them
  // The format it was read in: 2 is written; 1, that of earlier versions,
  // is still read (identities without a birth time, no root device, kept
  // versions in the backup under their paths).
  uint32_t version = 2;
  // The device number of the template directory's file system (of its
  // nearest level that existed) when the journal was made; hasRootDevice
  // false for a version 1 journal.
  bool hasRootDevice = false;
  uint64_t rootDevice = 0;
};

// What reading a journal's bytes came to.
enum JournalRead {
  kJournalRead = 0,  // the header and the records up to the first cut or damaged one
  kJournalUnbegun,   // empty, all zeros, or a header cut short: made, never synced, so
                     // nothing was changed (a process or the power died while it was made)
  kJournalDamaged,   // no header that can be read: a wrong magic, a checksum that fails,
                     // a format this version does not know
  kJournalRefused,   // sealed, but naming a root or a path the undo must not act on (an
                     // empty or ".." component, a relative path): it was not written by an
                     // installation of this user, or by one that did not resolve its directory
};

// The encoded forms. A journal file is encode_header followed by the
// records' encode_record, appended in the order of the changes.
std::string encode_header(const JournalHeader& header);
std::string encode_record(const JournalRecord& record);

// Reads a journal's bytes. False when the header is missing or damaged (then
// nothing can be undone from it). The records are those up to the first one
// that is cut short or damaged: that one, and all after it, were still being
// written when the process died, and no change they describe was begun.
// A sealed record whose path the undo refuses also ends them; `read`, when
// given, tells that case (kJournalRefused, header filled) from the others.
bool decode_journal(const std::string& bytes, JournalHeader& header,
                    std::vector<JournalRecord>& records, JournalRead* read = nullptr);

// Reads the whole file through the facade. 0, or the facade's code.
uint32_t read_journal_file(const WideString& path, std::string& bytes);

// What stands in the way of using `folder` as the journal folder, as it is
// now; `mode` gets its permission bits when it is open to others.
enum JournalFolderProblem {
  kJournalFolderUsable = 0,  // a real directory of this user, closed to others (or missing)
  kJournalFolderLink,        // a symbolic link stands there
  kJournalFolderNotDirectory,
  kJournalFolderForeignOwner,  // another user's
  kJournalFolderOpenToOthers,  // group or others may write into it
};
JournalFolderProblem journal_folder_problem(const WideString& folder, uint32_t* mode);

// Creates the journal folder and its missing parents. The folder itself is
// made private (0700); an existing one is used only when it is a real
// directory of this user that nobody else can write to. 0, or kErrorPathNotFound.
uint32_t make_journal_folder(const WideString& folder);

// The journal file inside a backup directory, and the tree of kept versions.
const char16_t kJournalName[] = u"journal";
const char16_t kBackupTreeName[] = u"files/";
const char16_t kBackupTreeDir[] = u"files";
// A backup directory is "qxstp" and a number.
const char16_t kBackupPrefix[] = u"qxstp";
