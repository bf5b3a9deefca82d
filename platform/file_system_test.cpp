// The file system facade: codes, last error, dispositions, times, temporary
// names, the external commands with hostile paths, and the fault seam.
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/descriptors.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

// Takes the tests' byte strings to the facade's wide paths. narrow_lib is the way back, used
// wherever a path the facade returned is compared with bytes.
WideString W(const std::string& text) { return widen_lib(text); }

// The umask is one value for the whole process. The guard puts the old one back when its scope
// ends, also when an ASSERT leaves the test early; a mask left behind would change the modes of
// whatever later tests create.
class ScopedUmask {
 public:
  // umask(2) sets the new mask and returns the previous one, so this one call both applies and
  // saves.
  explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
  ~ScopedUmask() { umask(m_old); }

 private:
  mode_t m_old;
};

// Moves the whole process into a directory for one scope, for tests that need names relative to
// it. As a local of the test body it is destroyed before the fixture's m_dir, so the process has
// left the temporary directory by the time that goes.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buffer[4096];
    // Where getcwd fails, "/" is remembered instead, so the destructor has a directory to return
    // to.
    m_old = getcwd(buffer, sizeof buffer) ? buffer : "/";
    // ADD_FAILURE and not an ASSERT: the fatal macros contain a return with a value expression
    // that a constructor does not allow. The test is marked failed and goes on.
    if (chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() {
    if (chdir(m_old.c_str()) != 0) ADD_FAILURE() << "chdir back";
  }

 private:
  std::string m_old;
};

// A set, so that the order in which the file system lists names does not matter and a test can
// name the exact content of a directory: an entry left over fails the comparison as surely as one
// that is missing.
std::set<std::string> entries(const std::string& dir) {
  const std::vector<std::string> names = list_names(dir);
  return std::set<std::string>(names.begin(), names.end());
}

// Uses stat, which follows links, so a link to a directory counts as one too. Where the difference
// matters the tests ask is_link as well, or look at the link's target.
bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Bytes from a linear congruential generator with the fixed seed 7, so the same size gives the
// same text on each call and a test can build its expected content again instead of keeping it. A
// longer text starts with the shorter one.
std::string noise_text(size_t size) {
  std::string out(size, '\0');
  uint32_t x = 7;
  // The multiplication wraps modulo 2^32, which unsigned arithmetic defines. The top byte is taken
  // because the low bits of such a generator repeat after short periods. From x = 7 the first step
  // gives 3429651764, whose top byte is 204.
  for (char& c : out) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  return out;
}

// lstat looks at the name itself, so a dangling link is found as well; stat would report it as
// missing.
bool is_link(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Gives each test a fresh temporary directory and leaves the fault seam disarmed behind it.
// Fixtures that override TearDown call this one at their end.
class FileSystemTest : public ::testing::Test {
 protected:
  // The seam's counter belongs to the process and not to a test. A fault armed for an operation
  // that the test never reached would otherwise go off in a later test.
  void TearDown() override { FileSystem::InjectFault(0, 0); }

  // Opens a file that the test expects to open. The check is not fatal, since a function that
  // returns a value cannot use ASSERT; after a failure the caller gets kInvalidHandle. The caller
  // closes the handle.
  HANDLE open_handle(const std::string& path, uint32_t access, uint32_t disposition) {
    HANDLE h = kInvalidHandle;
    EXPECT_EQ(0u, FileSystem::CreateFile(W(path), access, 0, disposition, h)) << path;
    return h;
  }

  TempDir m_dir;
};

TEST(FileSystemFree, ErrnoMapping) {
  struct Case {
    int errnoValue;
    uint32_t want;
  };
  // EACCES, EEXIST and the like fall to the default 87 here: an operation that knows more of such
  // a number answers before it asks the mapping. 0 and -1 are no errors of the system and still
  // take the default way, so each input has an answer.
  const Case cases[] = {
      {ENOENT, 2},   {EACCES, 87}, {EPERM, 87}, {ENOSPC, 87}, {EBADF, 87}, {EEXIST, 87},
      {ENOTDIR, 87}, {EISDIR, 87}, {EMFILE, 4}, {ENFILE, 4},  {0, 87},     {-1, 87},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnoValue);
    // 12345 is none of the wanted codes, so the check of GetLastError below can only pass when the
    // call stored its own result.
    FileSystem::SetLastError(12345);
    EXPECT_EQ(c.want, setLastErrorByErrNo(c.errnoValue));
    EXPECT_EQ(c.want, FileSystem::GetLastError());
    // The number itself stays for the message.
    EXPECT_EQ(c.errnoValue, FileSystem::GetLastErrorNumber());
    // Where an operation names its other failures otherwise, only the
    // missing entry and the descriptors used up keep their codes.
    const uint32_t otherwise = c.want == 87 ? kErrorCantWrite : c.want;
    // EACCES, 87 by default, becomes kErrorCantWrite with this second argument, while ENOENT stays
    // 2 and EMFILE stays 4 whatever the caller passes.
    EXPECT_EQ(otherwise, code_for_errno(c.errnoValue, kErrorCantWrite));
  }
}

// Only running out of descriptors is a reason its code names by itself.
TEST(FileSystemFree, ReasonOfCode) {
  struct Case {
    // `code` is what the facade answered, `seen` the system's number the caller holds, and `want`
    // the number a message may give as the reason, 0 for none.
    uint32_t code;
    int seen;
    int want;
    const char* note;
  };
  const Case cases[] = {
      {kErrorTooManyOpenFiles, EMFILE, EMFILE, "the process's limit"},
      {kErrorTooManyOpenFiles, ENFILE, ENFILE, "the system's limit"},
      {kErrorTooManyOpenFiles, ENOENT, EMFILE, "a later failure's number is not its reason"},
      {kErrorTooManyOpenFiles, 0, EMFILE, "no number seen"},
      {kErrorInvalidParameter, EMFILE, 0, "another code says nothing by itself"},
      {kErrorPathNotFound, ENOTDIR, 0, "the disk shows that one"},
      {kErrorSuccess, 0, 0, "success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The code decides first and the number only refines it: with kErrorTooManyOpenFiles, ENFILE
    // stays ENFILE but ENOENT turns into EMFILE, and with any other code in the table even EMFILE
    // gives 0.
    EXPECT_EQ(c.want, reason_of_code(c.code, c.seen));
  }
}

// Every operation that opens a descriptor says so when none is to be had,
// with the number for the message; the descriptors it had are given back.
TEST_F(FileSystemTest, NoDescriptorLeftIsTooManyOpenFiles) {
  const std::string file = m_dir.sub("f");
  write_file(file, "x");
  const std::string dir = m_dir.sub("d");
  ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
  HANDLE parent = kInvalidHandle;
  // Opened before the limit is set, because the operations relative to a directory need a handle
  // that is already open. What then runs out is the descriptor each of them wants for itself.
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), parent));
  struct Case {
    const char* note;
    // The handle goes in by pointer so that the rows for operations without a handle result can
    // ignore it; for those the check on the handle below holds trivially.
    std::function<uint32_t(HANDLE*)> open;
  };
  // Listing an open directory and flushing a volume hand no handle back, yet both need a
  // descriptor of their own for a while, so they belong in the table and must give the same code.
  const Case cases[] = {
      {"CreateFile",
       [&](HANDLE* h) {
         return FileSystem::CreateFile(W(file), kGenericRead, 0, kOpenExisting, *h);
       }},
      {"OpenRegularFile", [&](HANDLE* h) { return FileSystem::OpenRegularFile(W(file), *h); }},
      {"CreateNewFile",
       [&](HANDLE* h) {
         return FileSystem::CreateNewFile(W(m_dir.sub("new")), kGenericWrite, 0600, *h);
       }},
      {"CreateUnnamedFile",
       [&](HANDLE* h) { return FileSystem::CreateUnnamedFile(W(m_dir.path()), *h); }},
      {"OpenDirectory", [&](HANDLE* h) { return FileSystem::OpenDirectory(W(dir), *h); }},
      {"OpenDirectoryAt",
       [&](HANDLE* h) { return FileSystem::OpenDirectoryAt(parent, u"d", false, *h); }},
      {"CreateNewFileAt",
       [&](HANDLE* h) {
         return FileSystem::CreateNewFileAt(parent, u"new-at", kGenericWrite, 0600, *h);
       }},
      {"ListDirectoryAt",
       [&](HANDLE*) {
         std::vector<FileSystem::DirectoryEntry> entries;
         return FileSystem::ListDirectoryAt(parent, entries);
       }},
      {"FlushVolume", [&](HANDLE*) { return FileSystem::FlushVolume(W(file)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // A fresh invalid handle for each row, to show that a failed open does not store anything in
    // it.
    HANDLE handle = kInvalidHandle;
    // Declared outside the inner scope so that the results outlive the limit. The checks run after
    // it is lifted, when a failure report can open files again.
    uint32_t rc;
    int reason;
    {
      // Every descriptor the limit allows is in use meanwhile.
      OpenFileLimit limit(0);
      rc = c.open(&handle);
      // Read at once after the operation, since a later failing operation of this thread would
      // replace the number.
      reason = FileSystem::GetLastErrorNumber();
    }
    EXPECT_EQ(kErrorTooManyOpenFiles, rc);
    EXPECT_EQ(EMFILE, reason);
    // The out-argument is set only on success; a caller that closes whatever is not kInvalidHandle
    // relies on that.
    EXPECT_EQ(kInvalidHandle, handle);
  }
  FileSystem::CloseHandle(parent);
}

TEST(FileSystemFree, FileTimeConversions) {
  // The ticks are 100 nanoseconds long and count from 1601: 11644473600 seconds lie between that
  // and 1970, times 10000000 ticks a second gives this constant.
  const uint64_t k1970 = 116444736000000000ull;
  struct Case {
    uint64_t ticks;
    int64_t seconds;
    const char* note;
  };
  // The fraction is dropped towards the past and not towards zero. One tick before 1970 is
  // -0.0000001 seconds and must give -1; a plain signed division would give 0 and make the last
  // second before 1970 and the first one after it the same.
  const Case toEpoch[] = {
      {k1970, 0, "1970"},
      {0, -11644473600LL, "zero FILETIME is 1601"},
      {k1970 + 9999999, 0, "fraction drops"},
      {k1970 + 10000000, 1, "one second"},
      {k1970 - 1, -1, "a tick before 1970 is the second before"},
      {k1970 + 17000000000000000ull + 5, 1700000000, "2023"},
  };
  for (const Case& c : toEpoch) {
    SCOPED_TRACE(c.note);
    _FILETIME t;
    // The 64-bit tick count is cut into its two 32-bit halves. The cast keeps the low one, the
    // shift brings down the high one.
    t.dwLowDateTime = static_cast<uint32_t>(c.ticks);
    t.dwHighDateTime = static_cast<uint32_t>(c.ticks >> 32);
    EXPECT_EQ(c.seconds, FileTimeToEpoch(t));
  }
  // The negative value is the year 1601, whose tick count is 0, and 4102444800 does not fit a
  // signed 32-bit integer. Both ends show that the seconds are kept in 64 bits on the way.
  const long epochs[] = {0, 1, 1700000000, -11644473600L, 4102444800L};
  for (long s : epochs) {
    SCOPED_TRACE(s);
    _FILETIME t = EpochToFileTime(s);
    uint64_t ticks = t.dwLowDateTime | (static_cast<uint64_t>(t.dwHighDateTime) << 32);
    // The expected value is worked out in unsigned arithmetic. A negative s wraps on the cast and
    // the addition wraps it back: -11644473600 plus 11644473600 is 0 ticks.
    EXPECT_EQ((static_cast<uint64_t>(s) + 11644473600ull) * 10000000ull, ticks);
    // Going there and back must lose nothing, as the input is in whole seconds.
    EXPECT_EQ(s, FileTimeToEpoch(t));
  }
  _FILETIME zero = EpochToFileTime(0);
  EXPECT_EQ(static_cast<uint32_t>(k1970), zero.dwLowDateTime);
  EXPECT_EQ(static_cast<uint32_t>(k1970 >> 32), zero.dwHighDateTime);
}

// TMPDIR counts only when it names a directory: unset, a missing place and a regular file all lead
// to "/tmp/". The result ends in exactly one "/", so a value that already has one is taken as it
// is.
TEST_F(FileSystemTest, GetTempPathTable) {
  write_file(m_dir.sub("plain"), "x");
  struct Case {
    const char* tmpdir;  // null: unset
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/nonexistent/place", "/tmp/"},
      {nullptr, "/tmp/"},
      {"/var/tmp", "/var/tmp/"},
      {"/var/tmp/", "/var/tmp/"},
      {"/", "/"},
  };
  // The last two rows depend on the test's own directory, so the fixed table is copied to a vector
  // that can grow.
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // Kept in a named string because the row stores only the pointer from c_str(), which must stay
  // valid until the loop below is done. The same holds for `own`.
  const std::string plain = m_dir.sub("plain");
  all.push_back({plain.c_str(), "/tmp/"});
  const std::string own = m_dir.path();
  all.push_back({own.c_str(), own + "/"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.tmpdir ? c.tmpdir : "(unset)");
    ScopedEnv env("TMPDIR", c.tmpdir);
    // 777 is a marker: GetTempPath is one of the operations that leave the last error alone, so it
    // must still be there afterwards. The "old" in the path shows in the same way that the result
    // replaces the string and does not extend it.
    FileSystem::SetLastError(777);
    WideString path(u"old");
    EXPECT_EQ(0u, FileSystem::GetTempPath(path));
    EXPECT_EQ(c.want, narrow_lib(path));
    EXPECT_EQ(777u, FileSystem::GetLastError());
  }
}

// Each row starts from a file that exists or does not, opens it with one disposition, and then
// looks at the code, the last error, the handle and what is on the disk.
TEST_F(FileSystemTest, CreateFileDispositions) {
  struct Case {
    bool exists;
    uint32_t access;
    uint32_t disposition;
    uint32_t want;
    const char* contentAfter;  // null: must not exist afterwards
    const char* note;
  };
  const uint32_t R = kGenericRead, Wr = kGenericWrite;
  // Only kCreateAlways makes a missing file and only kTruncateExisting drops content. That differs
  // from the Win32 meaning of the names: kCreateNew does not create, and kCreateAlways keeps
  // "hello world", so a writer must cut the file itself.
  const Case cases[] = {
      {false, R, kOpenExisting, 2, nullptr, "read missing"},
      {false, Wr, kOpenExisting, 2, nullptr, "write open existing missing"},
      {false, Wr, kCreateNew, 2, nullptr, "create new adds no O_CREAT"},
      {false, Wr, kOpenAlways, 2, nullptr, "open always adds no O_CREAT"},
      {false, Wr, kTruncateExisting, 2, nullptr, "truncate missing"},
      {false, Wr, kCreateAlways, 0, "", "create always creates"},
      {true, Wr, kCreateAlways, 0, "hello world", "create always keeps content"},
      {true, Wr, kTruncateExisting, 0, "", "truncate existing"},
      {true, R, kOpenExisting, 0, "hello world", "read existing"},
      {true, R | Wr, kOpenExisting, 0, "hello world", "read-write existing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string path = m_dir.sub("f");
    // The rows share one name, so whatever the previous row left is removed before this one sets
    // up its own state.
    remove_tree(path);
    if (c.exists) write_file(path, "hello world");
    FileSystem::SetLastError(777);
    // A value that is neither kInvalidHandle nor a descriptor the test has opened, so a failed
    // call that wrote to the handle would show.
    HANDLE h = 12345;
    EXPECT_EQ(c.want, FileSystem::CreateFile(W(path), c.access, 0, c.disposition, h));
    // CreateFile resets the last error on entry. After a success the 777 has therefore become 0,
    // after a failure the code that was returned.
    EXPECT_EQ(c.want, FileSystem::GetLastError());
    if (c.want != 0) {
      EXPECT_EQ(12345, h) << "handle untouched on failure";
    } else {
      ASSERT_GE(h, 0);
      EXPECT_EQ(0u, FileSystem::CloseHandle(h));
    }
    if (c.contentAfter) {
      EXPECT_EQ(c.contentAfter, read_file(path));
    } else {
      EXPECT_FALSE(path_exists(path));
    }
  }
}

// Only a regular file opens, and the open never waits: a FIFO without a
// writer once held the wizard for ever.
TEST_F(FileSystemTest, OpenRegularFileRefusesEverythingElseAtOnce) {
  const std::string d = m_dir.path();
  write_file(d + "/plain", "hello");
  // Opening a FIFO for reading waits for a writer unless the open is told not to. There is none
  // here, so an implementation that waits makes this test hang instead of fail.
  ASSERT_EQ(0, mkfifo((d + "/fifo").c_str(), 0600));
  mkdir((d + "/dir").c_str(), 0755);
  ASSERT_EQ(0, symlink("plain", (d + "/link").c_str()));
  ASSERT_EQ(0, symlink("fifo", (d + "/fifolink").c_str()));
  ASSERT_EQ(0, symlink("gone", (d + "/dangling").c_str()));
  struct Case {
    std::string path;
    uint32_t want;
    const char* note;
  };
  // The refusals fall in three groups: what exists but is no regular file gives 13
  // (kErrorInvalidData), a name whose target is missing gives 2, and any other error gives 87. A
  // path below a regular file is in the last group, since ENOTDIR has no code of its own here.
  const Case cases[] = {
      {d + "/plain", 0, "a regular file"},
      {d + "/link", 0, "a link to one"},
      {d + "/fifo", 13, "a FIFO without a writer"},
      {d + "/fifolink", 13, "a link to a FIFO"},
      {d + "/dir", 13, "a directory"},
      {"/dev/null", 13, "a device"},
      {d + "/missing", 2, "nothing there"},
      {d + "/dangling", 2, "a dangling link"},
      {d + "/plain/below", 87, "below a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FileSystem::SetLastError(777);
    HANDLE h = 12345;
    EXPECT_EQ(c.want, FileSystem::OpenRegularFile(W(c.path), h));
    EXPECT_EQ(c.want, FileSystem::GetLastError());
    if (c.want != 0) {
      EXPECT_EQ(12345, h) << "handle untouched on failure";
      // The refused rows have no handle to read from or to close.
      continue;
    }
    char buffer[8];
    uint32_t got = 0;
    EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
    EXPECT_EQ("hello", std::string(buffer, got));
    // However the open avoided waiting, the flag must be off on the descriptor that is handed out,
    // because code that reads from it expects the ordinary blocking kind.
    EXPECT_EQ(0, fcntl(static_cast<int>(h), F_GETFL) & O_NONBLOCK) << "reads as any other";
    EXPECT_EQ(0u, FileSystem::CloseHandle(h));
  }
}

TEST_F(FileSystemTest, CreateFileAccessModes) {
  const std::string path = m_dir.sub("f");
  write_file(path, "abc");
  char byte;
  uint32_t n = 0;
  HANDLE h = open_handle(path, kGenericRead, kOpenExisting);
  // The write reaches the descriptor and the system refuses it, so the answer is 87 and not the 6
  // that stands for the invalid handle.
  EXPECT_EQ(87u, FileSystem::WriteFile(h, "x", 1, &n, nullptr)) << "read-only";
  EXPECT_EQ(87u, FileSystem::GetLastError());
  FileSystem::CloseHandle(h);
  h = open_handle(path, kGenericWrite, kOpenExisting);
  // kGenericWrite alone opens write-only, so reading through such a handle fails even though the
  // file could be read.
  EXPECT_EQ(87u, FileSystem::ReadFile(h, &byte, 1, &n, nullptr)) << "write-only";
  FileSystem::CloseHandle(h);
  // Bits other than write count as read.
  h = open_handle(path, 0x10000000u, kOpenExisting);
  // Without the write bit the access falls to read-only, whichever other bits are set.
  EXPECT_EQ(0u, FileSystem::ReadFile(h, &byte, 1, &n, nullptr));
  EXPECT_EQ(1u, n);
  FileSystem::CloseHandle(h);
  h = open_handle(path, kGenericRead | kGenericWrite, kOpenExisting);
  // Reading and writing share one position: the "X" goes over the byte at 0 and moves it to 1, so
  // the read that follows gives 'b'. The file ends up as "Xbc".
  EXPECT_EQ(0u, FileSystem::WriteFile(h, "X", 1, &n, nullptr));
  EXPECT_EQ(0u, FileSystem::ReadFile(h, &byte, 1, &n, nullptr));
  EXPECT_EQ('b', byte);
  FileSystem::CloseHandle(h);
  EXPECT_EQ("Xbc", read_file(path));

  // Failures other than a missing path give 87, also for root.
  HANDLE keep = kInvalidHandle;
  EXPECT_EQ(87u, FileSystem::CreateFile(W(m_dir.path()), kGenericWrite, 0, kOpenExisting, keep))
      << "a directory opened for writing";
  // The path runs through a regular file, so kCreateAlways cannot create anything there either.
  // This ENOTDIR is not the "missing path" that gives 2.
  EXPECT_EQ(87u, FileSystem::CreateFile(W(path + "/below"), kGenericWrite, 0, kCreateAlways, keep))
      << "below a regular file";
  EXPECT_EQ(kInvalidHandle, keep);
}

// The tests of what permissions forbid; they run again as an unprivileged
// user where the suite runs as root (vorn_add_tests_as_user).
class FileSystemAsUser : public FileSystemTest {};

// Root passes the permission check whatever the mode says, so with mode 0 the open would succeed
// there. The test therefore runs only as an ordinary user.
TEST_F(FileSystemAsUser, CreateFileWithoutPermissionGives87) {
  SKIP_AS_ROOT();
  const std::string path = m_dir.sub("f");
  write_file(path, "abc");
  // Without any permission bit even the owner cannot open the file. Both ways to open must map the
  // EACCES to 87, and neither may touch the handle.
  chmod(path.c_str(), 0);
  HANDLE keep = kInvalidHandle;
  EXPECT_EQ(87u, FileSystem::CreateFile(W(path), kGenericRead, 0, kOpenExisting, keep));
  EXPECT_EQ(87u, FileSystem::OpenRegularFile(W(path), keep));
  EXPECT_EQ(kInvalidHandle, keep);
  chmod(path.c_str(), 0600);
}

TEST_F(FileSystemTest, NewFilesGet0660LessUmask) {
  struct Case {
    mode_t mask;
    mode_t want;
  };
  // The mode is 0660 with the umask's bits taken out: 0660 & ~022 is 0640, and 027 gives the same
  // because 0660 has no bits for others that could be cleared. 077 leaves 0600.
  const Case cases[] = {{0, 0660}, {022, 0640}, {027, 0640}, {077, 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    ScopedUmask mask(c.mask);
    // A new name in each row, since the umask takes part only when a file is created; an existing
    // one would keep the mode it has.
    const std::string path = m_dir.sub("new" + std::to_string(c.mask));
    HANDLE h = open_handle(path, kGenericWrite, kCreateAlways);
    FileSystem::CloseHandle(h);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(c.want, st.st_mode & 07777);
  }
}

TEST_F(FileSystemTest, CreateAlwaysKeepsTailUntilSetEndOfFile) {
  const std::string path = m_dir.sub("f");
  write_file(path, "hello world");
  HANDLE h = open_handle(path, kGenericWrite, kCreateAlways);
  uint32_t n = 0;
  // Three bytes go over the front of the old eleven and the rest stays, which is why the file
  // reads "HEYlo world" until it is cut.
  EXPECT_EQ(0u, FileSystem::WriteFile(h, "HEY", 3, &n, nullptr));
  EXPECT_EQ(3u, n);
  EXPECT_EQ("HEYlo world", read_file(path));
  // The cut is made at the handle's position, which the write left at 3. Writing first and cutting
  // afterwards is how a caller replaces the content of a longer file.
  EXPECT_EQ(0u, FileSystem::SetEndOfFile(h));
  EXPECT_EQ("HEY", read_file(path));
  // Extending: the position beyond the end makes a longer file.
  EXPECT_EQ(10u, FileSystem::SetFilePointer(h, 10, nullptr, kFileBegin));
  // Moving the position beyond the end does not change the file by itself; this call makes it ten
  // bytes long, and the system fills the gap with zeros.
  EXPECT_EQ(0u, FileSystem::SetEndOfFile(h));
  // The length is given because a string built from the literal alone would stop at the first NUL,
  // after "HEY".
  EXPECT_EQ(std::string("HEY\0\0\0\0\0\0\0", 10), read_file(path));
  EXPECT_EQ(0u, FileSystem::CloseHandle(h));
  EXPECT_EQ(6u, FileSystem::SetEndOfFile(kInvalidHandle));
  EXPECT_EQ(6u, FileSystem::GetLastError());
}

// The cut is skipped only where the file already ends at the position and
// the cut would have succeeded; every other handle gives what ftruncate gives.
TEST_F(FileSystemTest, SetEndOfFileTable) {
  // One row is a kind of handle, the position it is moved to, and the answer and content that must
  // follow for a file of ten bytes.
  struct Case {
    const char* kind;  // "write", "read", "readwrite", "pipe", "directory"
    int64_t position;
    uint32_t want;
    std::string content;  // afterwards, for files
    const char* note;
  };
  const std::string ten = "0123456789";
  // The rows at position 10 hold the shortcut to its limits. With a writable handle nothing needs
  // to be done and the answer is 0, but a read-only handle at the same place must still be refused
  // with 87: that the size happens to fit does not make it open for writing.
  const Case cases[] = {
      {"write", 4, 0, "0123", "a longer file is cut"},
      {"write", 0, 0, "", "cut to nothing"},
      {"write", 12, 0, ten + std::string(2, '\0'), "a shorter file is extended"},
      {"write", 10, 0, ten, "already ends there"},
      {"readwrite", 10, 0, ten, "read-write, already ends there"},
      {"readwrite", 3, 0, "012", "read-write, cut"},
      {"read", 10, 87, ten, "read-only at the end: ftruncate refuses, so does this"},
      {"read", 3, 87, ten, "read-only before the end"},
      {"pipe", 0, 87, "", "a pipe cannot seek"},
      {"directory", 0, 87, "", "a directory cannot be cut"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string path = m_dir.sub("f");
    write_file(path, ten);
    const std::string kind = c.kind;
    HANDLE h = kInvalidHandle;
    int fds[2] = {-1, -1};
    if (kind == "write") h = open_handle(path, kGenericWrite, kOpenExisting);
    if (kind == "readwrite") h = open_handle(path, kGenericRead | kGenericWrite, kOpenExisting);
    if (kind == "read") h = open_handle(path, kGenericRead, kOpenExisting);
    // A directory can be opened read-only like a file, which gives a handle that can be moved to 0
    // but not cut.
    if (kind == "directory") h = open_handle(m_dir.path(), kGenericRead, kOpenExisting);
    if (kind == "pipe") {
      ASSERT_EQ(0, pipe(fds));
      // The write end is used, so the refusal comes from the pipe having no position and no size,
      // and not from a descriptor that cannot be written to.
      h = fds[1];
    }
    ASSERT_NE(kInvalidHandle, h);
    // A pipe has no position to set, so the seek that the other kinds need is left out for it.
    if (kind != "pipe") {
      ASSERT_EQ(static_cast<uint32_t>(c.position),
                FileSystem::SetFilePointer(h, c.position, nullptr, kFileBegin));
    }
    // SetEndOfFile resets and then keeps the last error, so 777 must have gone in the rows that
    // succeed as well.
    FileSystem::SetLastError(777);
    EXPECT_EQ(c.want, FileSystem::SetEndOfFile(h));
    EXPECT_EQ(c.want, FileSystem::GetLastError());
    if (kind == "pipe") {
      close(fds[0]);
      close(fds[1]);
    } else {
      EXPECT_EQ(0u, FileSystem::CloseHandle(h));
    }
    if (kind != "pipe" && kind != "directory") {
      EXPECT_EQ(c.content, read_file(path));
    }
  }
}

TEST_F(FileSystemTest, SetEndOfFileAtTheEndKeepsTheFileAsItIs) {
  const std::string path = m_dir.sub("f");
  write_file(path, "abc");
  // A time far in the past. If the call touched the file, its modification time would jump to the
  // present, and no clock resolution could hide that.
  struct timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(0, utimes(path.c_str(), old));
  HANDLE h = open_handle(path, kGenericWrite, kOpenExisting);
  // Moving by 0 from the end puts the position exactly at the size, 3, which is the case in which
  // the cut has nothing to do.
  EXPECT_EQ(3u, FileSystem::SetFilePointer(h, 0, nullptr, kFileEnd));
  EXPECT_EQ(0u, FileSystem::SetEndOfFile(h));
  FileSystem::CloseHandle(h);
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(3, st.st_size);
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec) << "nothing was cut, nothing was stamped";
}

// A positioned read gives the bytes at its offset and leaves the handle's
// position where it was.
TEST_F(FileSystemTest, ReadFileAtReadsAtItsOffsetOnly) {
  const std::string path = m_dir.sub("f");
  write_file(path, "0123456789");
  HANDLE h = open_handle(path, kGenericRead, kOpenExisting);
  char buffer[32];
  // Starts at 99 so that the rows that read nothing show that the count was stored as 0.
  uint32_t n = 99;
  struct Case {
    uint64_t offset;
    uint32_t count;
    std::string want;
  };
  // Reaching or passing the end is no error: 5 bytes from offset 8 give the last two, "89", and
  // from offset 10 nothing, both with 0. The offset 1u << 31 does not fit a signed 32-bit integer
  // and must still count as far beyond the end and not as a negative one.
  const Case cases[] = {{3, 4, "3456"}, {0, 0, ""}, {8, 5, "89"}, {10, 4, ""}, {1u << 31, 4, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    FileSystem::SetLastError(777);
    EXPECT_EQ(0u, FileSystem::ReadFileAt(h, c.offset, buffer, c.count, &n));
    EXPECT_EQ(0u, FileSystem::GetLastError());
    EXPECT_EQ(c.want, std::string(buffer, n));
    // Moving by 0 from the current position only reports it. It was 0 when the handle was opened
    // and must be 0 after each row.
    EXPECT_EQ(0u, FileSystem::SetFilePointer(h, 0, nullptr, kFileCurrent)) << "position kept";
  }
  EXPECT_EQ(87u, FileSystem::ReadFileAt(h, 0, buffer, 4, nullptr));
  EXPECT_EQ(87u, FileSystem::GetLastError());
  FileSystem::CloseHandle(h);
  // The reads answer 87 for the invalid handle, where WriteFile, SetEndOfFile and SetFilePointer
  // store 6.
  EXPECT_EQ(87u, FileSystem::ReadFileAt(kInvalidHandle, 0, buffer, 4, &n));
}

TEST_F(FileSystemTest, ReadFileArguments) {
  const std::string path = m_dir.sub("f");
  write_file(path, "0123456789");
  HANDLE h = open_handle(path, kGenericRead, kOpenExisting);
  char buffer[32];
  uint32_t n = 99;
  _OVERLAPPED overlapped = {0};

  EXPECT_EQ(87u, FileSystem::ReadFile(h, buffer, 4, nullptr, nullptr));
  EXPECT_EQ(87u, FileSystem::GetLastError());
  // With an overlapped pointer and no count the call reports success without reading. The position
  // asked for below proves it: had four bytes been read, it would be 4 and not 0.
  EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, 4, nullptr, &overlapped));
  EXPECT_EQ(0u, FileSystem::GetLastError());
  EXPECT_EQ(0u, FileSystem::SetFilePointer(h, 0, nullptr, kFileCurrent)) << "nothing was read";

  // Asking for nothing is a success that stores 0, which overwrites the 99.
  EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, 0, &n, nullptr));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, 4, &n, nullptr));
  EXPECT_EQ(4u, n);
  EXPECT_EQ("0123", std::string(buffer, 4));
  // The reads follow each other through the handle's position: 4 of the ten bytes are gone, the
  // buffer has room for 32, and the 6 that remain come back with 0. A caller recognises the end by
  // the short count and not by a code.
  EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(6u, n) << "short count at end of file";
  EXPECT_EQ("456789", std::string(buffer, 6));
  EXPECT_EQ(0u, FileSystem::ReadFile(h, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(0u, n);
  FileSystem::CloseHandle(h);

  // The count is set to 0 although the read fails, so a caller that looks only at the count does
  // not use stale bytes.
  EXPECT_EQ(87u, FileSystem::ReadFile(kInvalidHandle, buffer, 4, &n, nullptr));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(87u, FileSystem::GetLastError());
}

TEST_F(FileSystemTest, WriteFileArguments) {
  const std::string path = m_dir.sub("f");
  HANDLE h = open_handle(path, kGenericWrite, kCreateAlways);
  uint32_t n = 99;
  _OVERLAPPED overlapped = {0};
  struct Case {
    HANDLE handle;
    bool withCount;
    bool withOverlapped;
    uint32_t want;
    const char* note;
  };
  // The rows fix the order of the checks: first the two pointers, then the handle, then the case
  // with only an overlapped pointer. That is why the invalid handle gives 87 without pointers but
  // 6 with either one of them.
  const Case cases[] = {
      {h, false, false, 87, "no pointers"},
      {kInvalidHandle, false, false, 87, "no pointers comes before the handle"},
      {kInvalidHandle, true, false, 6, "invalid handle"},
      {kInvalidHandle, false, true, 6, "invalid handle with overlapped"},
      {h, false, true, 0, "overlapped only: nothing written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, FileSystem::WriteFile(c.handle, "abc", 3, c.withCount ? &n : nullptr,
                                            c.withOverlapped ? &overlapped : nullptr));
    EXPECT_EQ(c.want, FileSystem::GetLastError());
  }
  // The last row answered 0, but neither it nor the refused ones wrote a byte of "abc".
  EXPECT_EQ("", read_file(path));
  EXPECT_EQ(0u, FileSystem::WriteFile(h, "abc", 0, &n, nullptr));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(0u, FileSystem::WriteFile(h, "abc", 3, &n, nullptr));
  EXPECT_EQ(3u, n);
  EXPECT_EQ("abc", read_file(path));
  FileSystem::CloseHandle(h);
  // A closed handle still has its old number, which is not kInvalidHandle, so it passes the check
  // that would give 6. The system then refuses the write and the answer is 87.
  EXPECT_EQ(87u, FileSystem::WriteFile(h, "abc", 3, &n, nullptr)) << "closed descriptor";
  EXPECT_EQ(87u, FileSystem::GetLastError());
}

// The return value holds only the low 32 bits of the position, with 0xFFFFFFFF for failure. The
// rest comes through `high`, so both the small positions and those above 4 GiB are tried here.
TEST_F(FileSystemTest, SetFilePointer) {
  const std::string path = m_dir.sub("f");
  write_file(path, "0123456789");
  HANDLE h = open_handle(path, kGenericRead | kGenericWrite, kOpenExisting);
  EXPECT_EQ(10u, FileSystem::SetFilePointer(h, 0, nullptr, kFileEnd));
  EXPECT_EQ(0u, FileSystem::GetLastError());
  EXPECT_EQ(3u, FileSystem::SetFilePointer(h, 3, nullptr, kFileBegin));
  EXPECT_EQ(5u, FileSystem::SetFilePointer(h, 2, nullptr, kFileCurrent));
  // Distances are signed: 2 before the end of ten bytes is 8.
  EXPECT_EQ(8u, FileSystem::SetFilePointer(h, -2, nullptr, kFileEnd));
  EXPECT_EQ(4u, FileSystem::SetFilePointer(h, 4, nullptr, 77)) << "unknown method: beginning";

  // Cleared first, so the 87 below can only come from the seek that is refused. A caller needs the
  // last error anyway, because 0xFFFFFFFF is also the low half of a possible position.
  FileSystem::SetLastError(0);
  EXPECT_EQ(0xFFFFFFFFu, FileSystem::SetFilePointer(h, -1, nullptr, kFileBegin));
  EXPECT_EQ(87u, FileSystem::GetLastError()) << "seek before the start";

  // 64-bit positions through the high part, on a sparse 5 GiB file.
  const int64_t fiveGiB = 5ll << 30;
  // Makes the file 5 GiB long without writing data, so it takes up hardly any room on a file
  // system that supports sparse files.
  ASSERT_EQ(0, truncate(path.c_str(), fiveGiB));
  int64_t high = 0;
  // 5 GiB is 1 times 2^32 plus 2^30: the return value carries the 2^30 and `high` receives the 1.
  EXPECT_EQ(static_cast<uint32_t>(1u << 30), FileSystem::SetFilePointer(h, 0, &high, kFileEnd));
  EXPECT_EQ(1, high);
  // On the way in, `high` is part of the distance: 1 << 32 plus 7 is 4294967303. The call returns
  // the low part, 7, and stores the high part, 1, again.
  high = 1;
  EXPECT_EQ(7u, FileSystem::SetFilePointer(h, 7, &high, kFileBegin));
  EXPECT_EQ(1, high);
  EXPECT_EQ(7u, FileSystem::SetFilePointer(h, 0, nullptr, kFileCurrent))
      << "low 32 bits of 4 GiB + 7";
  FileSystem::CloseHandle(h);

  EXPECT_EQ(0xFFFFFFFFu, FileSystem::SetFilePointer(kInvalidHandle, 0, nullptr, kFileEnd));
  EXPECT_EQ(6u, FileSystem::GetLastError());
}

TEST_F(FileSystemTest, FileTimesInWholeSeconds) {
  const std::string path = m_dir.sub("f");
  write_file(path, "x");
  HANDLE h = open_handle(path, kGenericWrite, kOpenExisting);
  _FILETIME when = EpochToFileTime(1000000000L);
  uint64_t ticks = when.dwLowDateTime | (static_cast<uint64_t>(when.dwHighDateTime) << 32);
  // The time is given in ticks of 100 nanoseconds, so five million of them are half a second. It
  // is added to show that the fraction does not reach the file.
  ticks += 5000000;  // half a second: dropped
  when.dwLowDateTime = static_cast<uint32_t>(ticks);
  when.dwHighDateTime = static_cast<uint32_t>(ticks >> 32);
  // Only lastWrite counts, so the other two may be null; it is used for the access time too, which
  // the check of st_atim shows.
  EXPECT_EQ(0u, FileSystem::SetFileTime(h, nullptr, nullptr, &when));

  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(1000000000, st.st_mtim.tv_sec);
  EXPECT_EQ(0, st.st_mtim.tv_nsec);
  EXPECT_EQ(1000000000, st.st_atim.tv_sec);

  _FILETIME creation, access, write;
  EXPECT_EQ(0u, FileSystem::GetFileTime(h, &creation, &access, &write));
  EXPECT_EQ(1000000000, FileTimeToEpoch(write));
  EXPECT_EQ(1000000000, FileTimeToEpoch(access));
  // There is no creation time to give, so the status-change time stands for it. SetFileTime moved
  // that to the present, which is why it is compared with the value stat read and not with
  // 1000000000.
  EXPECT_EQ(static_cast<int64_t>(st.st_ctime), FileTimeToEpoch(creation));
  // Each result is optional; a null pointer leaves that one out, and with all three null the call
  // still succeeds.
  EXPECT_EQ(0u, FileSystem::GetFileTime(h, nullptr, nullptr, nullptr));

  // The two times that are given do not help: without lastWrite there is nothing to set.
  EXPECT_EQ(87u, FileSystem::SetFileTime(h, &when, &when, nullptr));
  EXPECT_EQ(87u, FileSystem::GetLastError());
  FileSystem::CloseHandle(h);

  EXPECT_EQ(6u, FileSystem::GetFileTime(kInvalidHandle, nullptr, nullptr, &write));
  EXPECT_EQ(6u, FileSystem::GetLastError());
  // GetFileTime answers 6 whenever it cannot read the status, so here a closed handle and the
  // invalid one give the same code, unlike in WriteFile.
  EXPECT_EQ(6u, FileSystem::GetFileTime(h, nullptr, nullptr, &write)) << "closed: no status";
  EXPECT_EQ(6u, FileSystem::SetFileTime(kInvalidHandle, nullptr, nullptr, &when));
  EXPECT_EQ(6u, FileSystem::GetLastError());
}

// CloseHandle stores a failure but does not clear the last error when it succeeds, so the error of
// an earlier operation can still be read after the clean-up that follows it.
TEST_F(FileSystemTest, CloseHandleKeepsOrSetsLastError) {
  HANDLE h = open_handle(m_dir.sub("f"), kGenericWrite, kCreateAlways);
  FileSystem::SetLastError(777);
  EXPECT_EQ(0u, FileSystem::CloseHandle(h));
  EXPECT_EQ(777u, FileSystem::GetLastError()) << "not reset on entry";
  // The second close of the same number is refused by the system. This holds only as long as
  // nothing has opened a descriptor in between, which would have been given the same number.
  EXPECT_EQ(87u, FileSystem::CloseHandle(h));
  EXPECT_EQ(87u, FileSystem::GetLastError());
  EXPECT_EQ(87u, FileSystem::CloseHandle(kInvalidHandle));
}

TEST_F(FileSystemTest, GetFileSize) {
  write_file(m_dir.sub("five"), "12345");
  ASSERT_EQ(0, symlink(m_dir.sub("five").c_str(), m_dir.sub("link").c_str()));
  ASSERT_EQ(0, symlink(m_dir.sub("gone").c_str(), m_dir.sub("dangling").c_str()));
  write_file(m_dir.sub("big"), "");
  // The size is reported in 32 bits, so 4 GiB plus 3 bytes comes out as 3. A caller that must tell
  // large files apart needs GetFileStatus, whose size has 64 bits.
  ASSERT_EQ(0, truncate(m_dir.sub("big").c_str(), (4ll << 30) + 3));
  struct Case {
    std::string name;
    uint32_t want;
    uint32_t size;
  };
  // Links are followed, so "link" gives the size of its target and a dangling one fails. A failure
  // gives 1 and leaves the 4242 in place.
  const Case cases[] = {
      {"five", 0, 5}, {"link", 0, 5}, {"big", 0, 3}, {"missing", 1, 4242}, {"dangling", 1, 4242},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileSystem::SetLastError(777);
    uint32_t size = 4242;
    EXPECT_EQ(c.want, FileSystem::GetFileSize(W(m_dir.sub(c.name)), &size));
    EXPECT_EQ(c.size, size);
    EXPECT_EQ(777u, FileSystem::GetLastError());
  }
  EXPECT_EQ(1u, FileSystem::GetFileSize(W(m_dir.sub("five")), nullptr));
}

// Works out the expected value apart from the facade. f_bfree counts all free blocks, with those
// kept for root, where f_bavail would leave them out. The cast comes before the multiplication so
// that the product is made in 64 bits, and only then is it limited to 4294967295.
uint64_t saturated_free(const std::string& dir) {
  struct statvfs v;
  if (statvfs(dir.c_str(), &v) != 0) return 0;
  return std::min<uint64_t>(static_cast<uint64_t>(v.f_frsize) * v.f_bfree, 0xFFFFFFFFull);
}

TEST_F(FileSystemTest, GetFreeSpaceTmpDir) {
  FileSystem::SetLastError(777);
  EXPECT_EQ(87u, FileSystem::GetFreeSpaceTmpDir(nullptr));
  EXPECT_EQ(777u, FileSystem::GetLastError());

  // The operation takes no path. It measures the volume of the temporary directory, so TMPDIR has
  // to lead it to the one that is measured here.
  ScopedEnv env("TMPDIR", m_dir.path().c_str());
  uint64_t before = saturated_free(m_dir.path());
  uint32_t got = 1;
  EXPECT_EQ(0u, FileSystem::GetFreeSpaceTmpDir(&got));
  uint64_t after = saturated_free(m_dir.path());
  // The exact value can be asked for only if both readings are at the limit. With one below it,
  // the free space is moving around 4 GiB and the looser check applies.
  if (before == 0xFFFFFFFFull && after == 0xFFFFFFFFull) {
    EXPECT_EQ(0xFFFFFFFFu, got) << "4 GiB or more saturates";
  } else {
    // Other processes write meanwhile; the value must lie near both readings.
    const uint64_t slack = 64ull << 20;
    // The sum is made in 64 bits because slack is a uint64_t, so a value near the 32-bit limit
    // does not wrap. The slack of 64 MiB is added on the other side for the upper bound.
    EXPECT_LE(std::min(before, after), got + slack);
    EXPECT_GE(std::max(before, after) + slack, got);
  }
  EXPECT_EQ(777u, FileSystem::GetLastError());
}

TEST_F(FileSystemTest, CreateDirectoryResults) {
  mkdir(m_dir.sub("old").c_str(), 0755);
  write_file(m_dir.sub("old/keep"), "k");
  write_file(m_dir.sub("file"), "f");
  ASSERT_EQ(0, symlink(m_dir.sub("old").c_str(), m_dir.sub("dirlink").c_str()));
  struct Case {
    std::string path;
    uint32_t want;
    const char* note;
  };
  // 183 tells the caller that it did not make the directory, so it must not remove it later
  // either. A regular file at the path or on the way to it gives 2, since no directory can come to
  // stand there.
  const Case cases[] = {
      {m_dir.sub("old"), 183, "existing directory"},
      {m_dir.sub("old/"), 183, "existing directory with separator"},
      {m_dir.sub("dirlink"), 183, "link to a directory"},
      {m_dir.sub("a/b/c"), 0, "missing parents are made"},
      {m_dir.sub("file/sub"), 2, "below a regular file"},
      {m_dir.sub("file"), 2, "a regular file stands there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FileSystem::SetLastError(777);
    EXPECT_EQ(c.want, FileSystem::CreateDirectory(W(c.path)));
    EXPECT_EQ(777u, FileSystem::GetLastError());
  }
  EXPECT_TRUE(is_dir(m_dir.sub("a/b/c")));
  // A directory that was there keeps its content; the call does not make it anew.
  EXPECT_EQ(std::set<std::string>{"keep"}, entries(m_dir.sub("old")));
  EXPECT_EQ("f", read_file(m_dir.sub("file")));

  // Every answer comes from the system calls: no mkdir on the search path.
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  // Repeated separators and the one at the end make no levels of their own: x, y and z are created
  // and nothing else.
  EXPECT_EQ(0u, FileSystem::CreateDirectory(W(m_dir.sub("x//y///z/"))));
  EXPECT_TRUE(is_dir(m_dir.sub("x/y/z")));
  EXPECT_EQ(183u, FileSystem::CreateDirectory(W(m_dir.sub("x/y/z"))));
  // The ".." is looked up on the disk, through the y that the call before has made. The only level
  // missing here is x/w.
  EXPECT_EQ(0u, FileSystem::CreateDirectory(W(m_dir.sub("x/./y/../w"))));
  EXPECT_TRUE(is_dir(m_dir.sub("x/w")));
  EXPECT_EQ(2u, FileSystem::CreateDirectory(W(""))) << "as mkdir -p refuses it";
  ASSERT_EQ(0, symlink(m_dir.sub("nowhere").c_str(), m_dir.sub("dangling").c_str()));
  // mkdir(2) says that the name exists, but there is no directory behind the link. Answering 183
  // would tell the caller it can use the path, so the answer is 2.
  EXPECT_EQ(2u, FileSystem::CreateDirectory(W(m_dir.sub("dangling"))));
  EXPECT_EQ(2u, FileSystem::CreateDirectory(W(m_dir.sub("dangling/sub"))));
  // Neither call may make the directory that the link points to.
  EXPECT_FALSE(path_exists(m_dir.sub("nowhere")));
}

// Parents made on the way can take the next level whatever the umask says
// (owner write and search added, as mkdir -p does); the last level takes
// the umask's mode alone.
TEST_F(FileSystemTest, CreateDirectoryModesFollowMkdirP) {
  struct Case {
    mode_t mask;
    mode_t parent;
    mode_t last;
  };
  // The row 0277 shows the difference: 0777 less the mask is 0500, which the last level gets. A
  // parent gets the owner's 0300 on top, 0700; without it an ordinary user could not create the
  // next level in it. In the other rows those bits are there already and both modes agree.
  const Case cases[] = {{022, 0755, 0755}, {077, 0700, 0700}, {0277, 0700, 0500}, {0, 0777, 0777}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    const std::string top = m_dir.sub("m" + std::to_string(c.mask));
    {
      // In force only around the call, so that the other files and directories of the test are
      // made with the usual mask.
      ScopedUmask mask(c.mask);
      ASSERT_EQ(0u, FileSystem::CreateDirectory(W(top + "/p/last")));
    }
    struct stat st;
    ASSERT_EQ(0, stat((top + "/p").c_str(), &st));
    EXPECT_EQ(c.parent, st.st_mode & 07777);
    ASSERT_EQ(0, stat((top + "/p/last").c_str(), &st));
    EXPECT_EQ(c.last, st.st_mode & 07777);
    // The top level was missing as well, so it is a parent made on the way and follows the same
    // rule as p.
    EXPECT_EQ(0, stat(top.c_str(), &st));
    EXPECT_EQ(c.parent, st.st_mode & 07777);
  }
}

// A path of PATH_MAX bytes or more cannot be examined: the answer is an
// error, never "created" (a journal would remove a directory that stood
// there) and never a directory made behind the caller's back.
TEST_F(FileSystemTest, CreateDirectoryOfAPathTooLongToExamineFails) {
  const std::string level(200, 'l');
  // The tree is built one level at a time from open descriptors, because a path of this length
  // cannot be given to a system call in one piece.
  int fd = open(m_dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  std::string deep = m_dir.path();
  std::vector<int> fds = {fd};
  // Each round makes one directory of 200 characters inside the last one and adds 201 bytes to the
  // path, until that is longer than PATH_MAX. The descriptors are kept, since they are the only
  // way to reach the lower levels again.
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(0, mkdirat(fds.back(), level.c_str(), 0755));
    int next = openat(fds.back(), level.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(next, 0);
    fds.push_back(next);
    deep += "/" + level;
  }
  EXPECT_EQ(2u, FileSystem::CreateDirectory(W(deep))) << "it stood there, unexaminable";
  EXPECT_EQ(2u, FileSystem::CreateDirectory(W(deep + "/new")));
  // Asked relative to the deepest directory, as the full path could not be looked up. A "new" made
  // there by any way round would be found.
  EXPECT_NE(0, faccessat(fds.back(), "new", F_OK, 0)) << "nothing made";
  // The helpers remove trees by full path, which this one is too long for.
  for (size_t i = fds.size() - 1; i > 0; --i) {
    close(fds[i]);
    // From the bottom up, so that each directory is empty when its parent's descriptor is used to
    // remove it.
    EXPECT_EQ(0, unlinkat(fds[i - 1], level.c_str(), AT_REMOVEDIR));
  }
  // The first descriptor is the fixture's own directory, which is closed here but not removed.
  close(fds[0]);
}

TEST_F(FileSystemTest, MoveFileResults) {
  write_file(m_dir.sub("src"), "new");
  write_file(m_dir.sub("dst"), "old");
  FileSystem::SetLastError(777);
  EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("src")), W(m_dir.sub("dst"))));
  EXPECT_EQ("new", read_file(m_dir.sub("dst"))) << "replaced";
  EXPECT_FALSE(path_exists(m_dir.sub("src")));
  // The file went with the move before, so now there is nothing to move; the target from that move
  // must stay as it is.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("src")), W(m_dir.sub("dst"))));
  EXPECT_EQ("new", read_file(m_dir.sub("dst")));
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("dst/x")), W(m_dir.sub("y"))))
      << "a component is a file";
  // Missing parents of the new path are not made. The move fails and the file keeps its old name.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("dst")), W(m_dir.sub("no/such/dir/f"))));
  EXPECT_EQ("new", read_file(m_dir.sub("dst")));
  EXPECT_EQ(777u, FileSystem::GetLastError());

  // The new path is the name the file gets, never a directory to move into.
  mkdir(m_dir.sub("full").c_str(), 0755);
  write_file(m_dir.sub("full/inside"), "i");
  // A plain mv would put the file into the directory and call that a success. Here it must be an
  // error, with the file and the directory's content unchanged.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("dst")), W(m_dir.sub("full"))));
  EXPECT_EQ("new", read_file(m_dir.sub("dst")));
  EXPECT_EQ(std::set<std::string>{"inside"}, entries(m_dir.sub("full")));

  // Directories move too, and a dangling link is something to move.
  EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("full")), W(m_dir.sub("moved"))));
  EXPECT_EQ("i", read_file(m_dir.sub("moved/inside")));
  ASSERT_EQ(0, symlink("nowhere", m_dir.sub("dangling").c_str()));
  // What is moved is the link itself. Whether its target exists does not matter, so this must not
  // end in the answer for "nothing to move".
  EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("dangling")), W(m_dir.sub("link2"))));
  EXPECT_TRUE(is_link(m_dir.sub("link2")));
}

// A second file system for the moves between two: the shared memory one,
// where it is another than the test directory's.
class CrossFileSystemTest : public FileSystemTest {
 protected:
  void SetUp() override {
    // Two paths lie on different file systems when their device numbers differ. Where they are
    // equal, rename(2) would do the move and the copying that these tests are about would never
    // run.
    struct stat here, there;
    if (stat(m_dir.path().c_str(), &here) != 0 || stat("/dev/shm", &there) != 0 ||
        here.st_dev == there.st_dev || access("/dev/shm", W_OK) != 0) {
      GTEST_SKIP() << "no second file system at /dev/shm";
    }
    char name[] = "/dev/shm/vorntest.XXXXXX";
    // mkdtemp replaces the X's in the buffer it is given, which is why the name is a local array
    // and not a string literal.
    ASSERT_NE(nullptr, mkdtemp(name));
    m_other = name;
  }
  // This also runs when SetUp has skipped the test, and then m_other is still empty and there is
  // nothing to remove. The directory lies outside m_dir, so the fixture's own clean-up does not
  // reach it.
  void TearDown() override {
    if (!m_other.empty()) remove_tree(m_other);
    FileSystemTest::TearDown();
  }
  std::string other(const std::string& name) const { return m_other + "/" + name; }

  std::string m_other;
};

// What mv gives a file moved to another file system, without mv: the bytes,
// the permission bits, the times to the nanosecond; the old name gone, an
// existing file at the new path replaced; the same codes where it fails.
TEST_F(CrossFileSystemTest, MoveFileCopiesInTheProcessWithMvsResults) {
  TempDir empty;
  // Held by a pointer so that it can be lifted in the middle of the test: the copies must work
  // with no mv to be found, and the failures after them need it.
  std::unique_ptr<ScopedEnv> path(new ScopedEnv("PATH", empty.path().c_str()));  // no mv
  const std::string big = noise_text(3 << 20);
  struct Case {
    std::string content;
    mode_t mode;
    bool targetExists;
    const char* note;
  };
  const Case cases[] = {
      {"", 0600, false, "empty"},
      {"small", 0640, false, "small, group read"},
      {big, 0755, true, "larger than any one copy call, onto an existing file"},
  };
  // Numbers the names, so that each row has its own source and target and the listing after the
  // loop can name all three.
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string from = m_dir.sub("src" + std::to_string(i));
    const std::string to = other("dst" + std::to_string(i++));
    write_file(from, c.content);
    ASSERT_EQ(0, chmod(from.c_str(), c.mode));
    // Access time first, modification time second, as utimensat takes them. The fractions are
    // unusual on purpose, since a copy that carried only seconds would leave zeros.
    const struct timespec times[2] = {{978307200, 123456789}, {1262304000, 987654321}};
    ASSERT_EQ(0, utimensat(AT_FDCWD, from.c_str(), times, 0));
    if (c.targetExists) write_file(to, "old content, longer than nothing");
    EXPECT_EQ(0u, FileSystem::MoveFile(W(from), W(to)));
    EXPECT_FALSE(path_exists(from));
    struct stat st;
    ASSERT_EQ(0, stat(to.c_str(), &st));  // before a read sets the access time
    EXPECT_EQ(c.mode, st.st_mode & 07777);
    EXPECT_EQ(1262304000, st.st_mtim.tv_sec);
    EXPECT_EQ(987654321, st.st_mtim.tv_nsec);
    EXPECT_EQ(978307200, st.st_atim.tv_sec);
    // Compared inside EXPECT_TRUE so that a mismatch does not print three megabytes of noise.
    EXPECT_TRUE(read_file(to) == c.content);
  }
  EXPECT_EQ((std::set<std::string>{"dst0", "dst1", "dst2"}), entries(m_other)) << "no temporary";

  // Failures, with mv where rename(2) gives no EXDEV: nothing to move, no
  // directory to go into, a directory in the way.
  path.reset();
  write_file(m_dir.sub("keep"), "k");
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("missing")), W(other("x"))));
  // The directory on the other file system is missing, so the move fails wherever it gets to, and
  // it must not leave a part of the copy behind.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("keep")), W(other("no/such/dir"))));
  ASSERT_EQ(0, mkdir(other("dir").c_str(), 0755));
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("keep")), W(other("dir"))));
  EXPECT_EQ("k", read_file(m_dir.sub("keep")));
  // After all the failures only the three copies and the directory made here are there.
  EXPECT_EQ((std::set<std::string>{"dst0", "dst1", "dst2", "dir"}), entries(m_other));
}

// What the observer was told, each as "operation path": the path it was
// given, or the one its descriptor stands at.
std::vector<std::string> g_told;
// The observer type is a plain function pointer and cannot carry a context, so the records go to a
// global. Given no path, the function asks the kernel where the descriptor stands, which works
// because the descriptor is still open while the observer runs.
void tell(const char* operation, const WideString* path, const WideString*, HANDLE handle) {
  std::string where;
  if (path != nullptr) {
    where = narrow_lib(*path);
  } else if (handle != kInvalidHandle) {
    char target[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(handle);
    // readlink does not end its result with a NUL, so exactly the n bytes it reports are taken
    // over.
    const ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n > 0) where.assign(target, static_cast<size_t>(n));
  }
  g_told.push_back(std::string(operation) + " " + where);
}
// Runs a piece of code with the observer in place and returns what was told during it. The list is
// cleared first and the observer removed afterwards, so neither earlier operations nor later ones
// get into the result.
std::vector<std::string> told_while(const std::function<void()>& run) {
  g_told.clear();
  FileSystem::SetOperationObserver(tell);
  run();
  FileSystem::SetOperationObserver(nullptr);
  return g_told;
}

// Every sync reaches the observer, each in its place: the public ones with
// their handle or path, and those a move or copy across file systems makes
// of its own: the copy's data before it takes its name, the directory's
// entries after. Skipped syncs are told as well.
TEST_F(CrossFileSystemTest, EverySyncOfACopyIsToldInItsPlace) {
  HANDLE from = kInvalidHandle, to = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), from));
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_other), to));
  // The same lists are expected in both rounds: skipping leaves out only the wait for the disk and
  // not the report, so a test can check the order of the syncs without paying for them.
  for (bool skip : {false, true}) {
    SCOPED_TRACE(skip ? "syncs skipped" : "syncs made");
    FileSystem::SkipSyncs(skip);
    // Part of each file name, because the first round's files still stand in the other directory
    // when the second one moves its own there.
    const std::string n = skip ? "1" : "0";
    write_file(m_dir.sub("a" + n), "a");
    write_file(m_dir.sub("b" + n), "b");
    write_file(m_dir.sub("c" + n), "c");
    std::vector<std::string> told = told_while(
        [&] { EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("a" + n)), W(other("a" + n)))); });
    // Fatal, because the lines below read three elements by index.
    ASSERT_EQ(3u, told.size()) << ::testing::PrintToString(told);
    EXPECT_EQ("MoveFile " + m_dir.sub("a" + n), told[0]);
    // rfind with position 0 finds the text only at the very start, so this is a test for a prefix.
    // The rest of the temporary name differs from run to run.
    EXPECT_EQ(0u, told[1].rfind("SyncCopy " + other(".vornmv-"), 0)) << told[1];
    EXPECT_EQ("SyncDirectory " + m_other, told[2]);

    told = told_while([&] {
      EXPECT_EQ(0u, FileSystem::MoveFileAt(from, W("b" + n), to, W("b" + n), W("b.tmp"), true));
    });
    // The move is told twice, once with the name it takes away and once with the name it writes.
    // The copy's data is synced under the temporary name, before the rename; the directory follows
    // once the final name is in it. A crash in between thus finds either no final name or a
    // complete file.
    EXPECT_EQ((std::vector<std::string>{"MoveFileAt " + m_dir.sub("b" + n),
                                        "MoveFileAt " + other("b.tmp"),
                                        "SyncCopy " + other("b.tmp"), "SyncDirectory " + m_other}),
              told);

    told = told_while(
        [&] { EXPECT_EQ(0u, FileSystem::CopyFileAt(from, W("c" + n), to, W("c" + n))); });
    // The copy alone ends with its data on the disk. It makes no directory sync of its own, so a
    // caller that needs the new name to last has to flush the directory itself.
    EXPECT_EQ(
        (std::vector<std::string>{"CopyFileAt " + other("c" + n), "SyncCopy " + other("c" + n)}),
        told);
  }
  // The switch is global and would otherwise stay on for the tests that follow.
  FileSystem::SkipSyncs(false);
  FileSystem::CloseHandle(from);
  FileSystem::CloseHandle(to);
}

// The copy the backup makes across file systems: the bytes, the mode and the
// times at the new name, synced; the source as it was; a link as a link; a
// name that stands refused with nothing changed; a directory not copied.
TEST_F(CrossFileSystemTest, CopyFileAtLeavesItsSourceAsItWas) {
  const std::string big = noise_text(3 << 20);
  write_file(m_dir.sub("src"), big);
  ASSERT_EQ(0, chmod(m_dir.sub("src").c_str(), 0640));
  const struct timespec times[2] = {{978307200, 123456789}, {1262304000, 987654321}};
  ASSERT_EQ(0, utimensat(AT_FDCWD, m_dir.sub("src").c_str(), times, 0));
  // The target does not exist, so the link can only be copied as a link; following it would find
  // nothing.
  ASSERT_EQ(0, symlink("somewhere", m_dir.sub("link").c_str()));
  ASSERT_EQ(0, mkdir(m_dir.sub("dir").c_str(), 0755));
  HANDLE from = kInvalidHandle, to = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), from));
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_other), to));
  EXPECT_EQ(0u, FileSystem::CopyFileAt(from, W("src"), to, W("copy")));
  struct stat st;
  // Mode and times are read from the copy while its content is still untouched by the test, as
  // they must come from the copying itself.
  ASSERT_EQ(0, stat(other("copy").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ(1262304000, st.st_mtim.tv_sec);
  EXPECT_EQ(987654321, st.st_mtim.tv_nsec);
  EXPECT_TRUE(read_file(other("copy")) == big);
  EXPECT_TRUE(read_file(m_dir.sub("src")) == big) << "the source stays";
  EXPECT_EQ(0u, FileSystem::CopyFileAt(from, W("link"), to, W("link-copy")));
  char target[64];
  const ssize_t n = readlink(other("link-copy").c_str(), target, sizeof target);
  // The text of the link is carried over as it was stored and not made into another path for the
  // new directory.
  EXPECT_EQ("somewhere", std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
  // The name at the target must be free. One that is taken counts as a copy that failed and gives
  // kErrorFileNotFound, not kErrorAlreadyExists, so the code alone does not tell it from a missing
  // source.
  EXPECT_EQ(kErrorFileNotFound, FileSystem::CopyFileAt(from, W("src"), to, W("copy")))
      << "never over a name that stands";
  EXPECT_TRUE(read_file(other("copy")) == big);
  EXPECT_EQ(kErrorInvalidParameter, FileSystem::CopyFileAt(from, W("dir"), to, W("dir-copy")));
  EXPECT_EQ(kErrorFileNotFound, FileSystem::CopyFileAt(from, W("missing"), to, W("m")));
  // None of the three refused copies left anything under the name it was given.
  EXPECT_EQ((std::set<std::string>{"copy", "link-copy"}), entries(m_other));
  FileSystem::CloseHandle(from);
  FileSystem::CloseHandle(to);
}

// The copy across file systems carries the extended attributes (an undo that
// puts a kept version back from another file system brings its ACL, its
// security label and its user attributes back with it); one the new file
// system refuses is named by TakeLostAttributes, and the move goes on.
TEST_F(CrossFileSystemTest, MoveFileCarriesExtendedAttributes) {
  const std::string from = m_dir.sub("labelled");
  write_file(from, "content");
  // Not each file system accepts attributes in the user namespace. Without them on the source
  // there would be nothing to carry, so the test is skipped.
  if (setxattr(from.c_str(), "user.vorn.kept", "yes", 3, 0) != 0) {
    GTEST_SKIP() << "no user extended attributes in the test directory";
  }
  // Called for its side effect: it empties the list, so that losses from earlier moves do not
  // appear in the checks below.
  FileSystem::TakeLostAttributes();
  ASSERT_EQ(0u, FileSystem::MoveFile(W(from), W(other("labelled"))));
  char value[8] = {0};
  // The call returns the length of the value, 3, and adds no NUL, which is why the string below is
  // built with its length.
  EXPECT_EQ(3, getxattr(other("labelled").c_str(), "user.vorn.kept", value, sizeof value));
  EXPECT_EQ(std::string("yes"), std::string(value, 3));
  EXPECT_EQ("content", read_file(other("labelled")));
  EXPECT_TRUE(FileSystem::TakeLostAttributes().empty());

  // A file system without extended attributes (ramfs): the move goes on
  // and the attribute it could not carry is named.
  if (geteuid() != 0) return;
  const std::string bare = other("bare");
  ASSERT_EQ(0, mkdir(bare.c_str(), 0755));
  if (mount("ramfs", bare.c_str(), "ramfs", 0, nullptr) != 0) GTEST_SKIP() << "no ramfs here";
  write_file(from, "again");
  ASSERT_EQ(0, setxattr(from.c_str(), "user.vorn.kept", "yes", 3, 0));
  EXPECT_EQ(0u, FileSystem::MoveFile(W(from), W(bare + "/again")));
  EXPECT_EQ("again", read_file(bare + "/again"));
  EXPECT_FALSE(path_exists(from));
  // The path in the entry is the new one, since that is the file that now lacks the attribute. The
  // losses are not errors: the move above answered 0.
  EXPECT_EQ(std::vector<std::string>{bare + "/again: user.vorn.kept"},
            FileSystem::TakeLostAttributes());
  // Detached lazily, so the mount leaves the tree even if something still uses it, and the
  // clean-up finds an ordinary empty directory.
  umount2(bare.c_str(), MNT_DETACH);
}

// On a volume with room for one copy only, the file at the new path makes
// room, as for mv; with no room at all the old file stays where it was.
TEST_F(CrossFileSystemTest, MoveFileOntoAFullVolume) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
  const std::string small = other("small");
  ASSERT_EQ(0, mkdir(small.c_str(), 0755));
  // The volume holds 64 KiB. The old file and the new one take 40 KiB or more each and do not fit
  // together, but either one fits alone, so the move can succeed only if the old file goes before
  // the copy is written.
  if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "no tmpfs";
  const std::string fits = noise_text(40 << 10);
  write_file(m_dir.sub("fits"), fits);
  write_file(small + "/dst", noise_text(40 << 10) + "old");
  EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("fits")), W(small + "/dst")));
  EXPECT_TRUE(read_file(small + "/dst") == fits);
  EXPECT_FALSE(path_exists(m_dir.sub("fits")));

  write_file(m_dir.sub("big"), noise_text(1 << 20));
  // One megabyte does not fit even into the empty volume. The file to be moved must still be whole
  // at its old place, because it is given up only once the copy is complete.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("big")), W(small + "/dst")));
  EXPECT_TRUE(read_file(m_dir.sub("big")) == noise_text(1 << 20));
  // The old dst is gone as well: it had made room for a copy that then did not fit. What survives
  // such a failure is the source.
  EXPECT_EQ(std::set<std::string>(), entries(small)) << "no temporary, no part";
  umount2(small.c_str(), MNT_DETACH);
}

TEST_F(FileSystemTest, MoveFileOfMissingPathStartsNoProcess) {
  write_file(m_dir.sub("here"), "h");
  mkdir(m_dir.sub("full").c_str(), 0755);
  write_file(m_dir.sub("full/inside"), "i");
  TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  // With no mv to be found, a started process would give 87.
  EXPECT_EQ(2u, FileSystem::MoveFile(W(m_dir.sub("missing")), W(m_dir.sub("dst"))));
  // A move that rename(2) refuses needs mv, and mv cannot be started.
  EXPECT_EQ(87u, FileSystem::MoveFile(W(m_dir.sub("here")), W(m_dir.sub("full"))));
  EXPECT_EQ("h", read_file(m_dir.sub("here")));
  EXPECT_EQ(std::set<std::string>{"inside"}, entries(m_dir.sub("full")));
  // Within one file system the move itself needs no process.
  EXPECT_EQ(0u, FileSystem::MoveFile(W(m_dir.sub("here")), W(m_dir.sub("dst"))));
  EXPECT_EQ("h", read_file(m_dir.sub("dst")));
  EXPECT_FALSE(path_exists(m_dir.sub("here")));
}

std::string find_on_path(const std::string& tool) {
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t colon = dirs.find(':', from);
    // The last entry has no colon after it, so the end of the string closes it. `from` then
    // becomes size + 1 and the loop ends.
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(from, colon - from) + "/" + tool;
    // An empty entry is passed over: in "/a::/b" the second round has from and colon both at 3 and
    // is skipped, and the third looks in /b.
    if (colon > from && access(candidate.c_str(), X_OK) == 0) return candidate;
    from = colon + 1;
  }
  return "/usr/bin/" + tool;
}

// Stand-ins for rm and mv first on PATH: each logs its arguments and runs
// the real command, so a test sees which operations started a process.
class LoggedCommands {
 public:
  LoggedCommands() {
    for (const char* tool : {"rm", "mv"}) {
      const std::string standIn = m_bin.sub(tool);
      // The arguments are joined by blanks for the log only; the real command gets "$@", which
      // keeps each of them whole, blanks and newlines included. exec puts the command in the
      // script's place, so its exit status is the one the facade sees.
      write_file(standIn, "#!/bin/sh\nprintf '%s\\n' \"" + std::string(tool) + " $*\" >> '" +
                              m_bin.sub("log") + "'\nexec '" + find_on_path(tool) + "' \"$@\"\n");
      chmod(standIn.c_str(), 0755);
    }
    const char* old = getenv("PATH");
    // The directory goes in front of the old PATH, so only rm and mv are replaced and the shell
    // finds everything else as before.
    m_path.reset(new ScopedEnv("PATH", (m_bin.path() + ":" + (old ? old : "")).c_str()));
  }
  // The commands started since the last call, "tool arguments" each.
  std::vector<std::string> take() {
    std::vector<std::string> lines;
    // No log means that no command has run since the last call.
    if (!path_exists(m_bin.sub("log"))) return lines;
    std::string text = read_file(m_bin.sub("log"));
    // Removed after reading, so the next call reports only what was started after this one.
    remove_tree(m_bin.sub("log"));
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      lines.push_back(text.substr(from, nl - from));
      from = nl + 1;
    }
    return lines;
  }

 private:
  TempDir m_bin;
  std::unique_ptr<ScopedEnv> m_path;
};

typedef std::vector<std::string> Lines;

// Runs `call` with the error output going to a file; returns what it wrote.
std::string error_output_of(const std::function<void()>& call) {
  TempDir dir;
  const std::string file = dir.sub("err");
  // Whatever is still buffered belongs to the real error output and has to be written before
  // descriptor 2 points elsewhere.
  fflush(stderr);
  // The messages come from commands in other processes, which inherit the descriptor and know
  // nothing of this process's streams. So the redirection is made on descriptor 2, with a
  // duplicate kept for the way back.
  int saved = dup(2);
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || fd < 0) {
    ADD_FAILURE() << "cannot redirect the error output";
    // The call still runs without the redirection, because the caller's own checks depend on what
    // it does.
    call();
    return std::string();
  }
  dup2(fd, 2);
  close(fd);
  call();
  // Flushed again before the old descriptor returns, so that this process's own messages from the
  // call land in the file too.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  return read_file(file);
}

// Moves that rename(2) refuses go to mv, whose answer stands: the codes and
// the trees are those mv alone gives.
TEST_F(FileSystemTest, MoveFileFallsBackToMvWhereRenameRefuses) {
  LoggedCommands commands;
  const std::string d = m_dir.path();
  write_file(d + "/file", "f");
  write_file(d + "/other", "o");
  mkdir((d + "/empty").c_str(), 0755);
  mkdir((d + "/full").c_str(), 0755);
  write_file(d + "/full/inside", "i");
  ASSERT_EQ(0, link((d + "/file").c_str(), (d + "/hard").c_str()));
  struct Case {
    std::string from;
    std::string to;
    uint32_t want;
    bool startsMv;
    const char* note;
  };
  // For the same file by two names rename(2) reports success and does nothing, so trusting its
  // answer would claim a move after which the old name still stands. These rows want the facade to
  // notice that and leave the refusal to mv. Only the missing source is settled without a process.
  const Case cases[] = {
      {d + "/file", d + "/empty", 2, true, "a file onto a directory: never into it"},
      {d + "/file", d + "/full", 2, true, "a file onto a full directory"},
      {d + "/full", d + "/other", 2, true, "a directory onto a file"},
      {d + "/empty", d + "/full", 2, true, "a directory onto a full directory"},
      {d + "/full", d + "/full/sub", 2, true, "a directory into itself"},
      {d + "/file", d + "/file", 2, true, "a file onto itself: mv calls it the same file"},
      {d + "/file", d + "/./file", 2, true, "the same file by another name"},
      {d + "/file", d + "/hard", 2, true, "two links of one file"},
      {d + "/file", d + "/other/x", 2, true, "a component is a file"},
      {d + "/missing", d + "/x", 2, false, "nothing to move"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.want, FileSystem::MoveFile(W(c.from), W(c.to)));
    Lines started = commands.take();
    if (c.startsMv) {
      // The paths come after "--", so mv cannot take one for an option, and -T keeps it from
      // moving into a directory.
      EXPECT_EQ(Lines{"mv -T -- " + c.from + " " + c.to}, started);
    } else {
      EXPECT_EQ(Lines(), started);
    }
    // Each refusal must leave all the entries as they were. That is also what lets the rows share
    // one tree, in any order.
    EXPECT_EQ((std::set<std::string>{"empty", "file", "full", "hard", "other"}), entries(d));
    EXPECT_EQ("f", read_file(d + "/file"));
    EXPECT_EQ("f", read_file(d + "/hard"));
    EXPECT_EQ("o", read_file(d + "/other"));
    EXPECT_EQ(std::set<std::string>(), entries(d + "/empty"));
    EXPECT_EQ(std::set<std::string>{"inside"}, entries(d + "/full"));
  }

  // What rename(2) does is all mv would do: no process.
  EXPECT_EQ(0u, FileSystem::MoveFile(W(d + "/file"), W(d + "/other")));
  EXPECT_EQ("f", read_file(d + "/other")) << "replaced";
  // rename(2) may put a directory in the place of an empty one, so this needs no process, unlike
  // the row with the full directory above.
  EXPECT_EQ(0u, FileSystem::MoveFile(W(d + "/full"), W(d + "/empty"))) << "onto an empty directory";
  EXPECT_EQ("i", read_file(d + "/empty/inside"));
  EXPECT_EQ(Lines(), commands.take());
}

// An empty directory goes by rmdir(2); whatever that refuses goes to rm.
TEST_F(FileSystemTest, RemoveDirectoryFallsBackToRm) {
  LoggedCommands commands;
  TempDir outside;
  mkdir(outside.sub("empty").c_str(), 0755);
  mkdir(outside.sub("full").c_str(), 0755);
  write_file(outside.sub("full/precious"), "p");
  const std::string d = m_dir.path();
  struct Case {
    // Also chooses what the loop builds; "missing" matches none of the branches and leaves the
    // name free.
    std::string setup;  // what stands at d/x
    bool startsRm;
    const char* note;
  };
  // Only rmdir(2) succeeding avoids the process. It refuses a link even if an empty directory lies
  // behind it, and for a missing name the facade still asks rm, which is silent about it because
  // of -f.
  const Case cases[] = {
      {"empty", false, "an empty directory"},
      {"tree", true, "a directory with content"},
      {"file", true, "a regular file"},
      {"link-to-empty", true, "a link to an empty directory: the link goes, never its target"},
      {"link-to-full", true, "a link to a full directory"},
      {"missing", true, "nothing there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string x = d + "/x";
    if (c.setup == "empty") mkdir(x.c_str(), 0755);
    if (c.setup == "tree") {
      mkdir(x.c_str(), 0755);
      mkdir((x + "/sub").c_str(), 0755);
      write_file(x + "/sub/f", "f");
    }
    if (c.setup == "file") write_file(x, "f");
    if (c.setup == "link-to-empty") {
      ASSERT_EQ(0, symlink(outside.sub("empty").c_str(), x.c_str()));
    }
    if (c.setup == "link-to-full") {
      ASSERT_EQ(0, symlink(outside.sub("full").c_str(), x.c_str()));
    }
    FileSystem::SetLastError(777);
    EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(x)));
    EXPECT_EQ(777u, FileSystem::GetLastError());
    EXPECT_FALSE(path_exists(x));
    // The whole command line is compared, so the options, the "--" and the unchanged path are all
    // fixed here.
    EXPECT_EQ(c.startsRm ? Lines{"rm -r -f -- " + x} : Lines(), commands.take());
    // Whatever the row was, the directories that the links point to and the file in one of them
    // are still there.
    EXPECT_TRUE(is_dir(outside.sub("empty")));
    EXPECT_EQ("p", read_file(outside.sub("full/precious")));
  }
  // "." is refused by both.
  mkdir(m_dir.sub("kept").c_str(), 0755);
  // The answer is 0 although nothing was removed. A caller that needs the directory gone has to
  // look for itself.
  EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("kept/."))));
  EXPECT_TRUE(is_dir(m_dir.sub("kept")));
}

// A file goes by unlink(2), a missing path is silent; whatever unlink
// refuses goes to rm -f, whose message reaches the error output.
TEST_F(FileSystemTest, DeleteFileFallsBackToRm) {
  LoggedCommands commands;
  TempDir outside;
  write_file(outside.sub("target"), "t");
  const std::string d = m_dir.path();
  write_file(d + "/file", "f");
  write_file(d + "/plain", "p");
  mkdir((d + "/dir").c_str(), 0755);
  ASSERT_EQ(0, symlink(outside.sub("target").c_str(), (d + "/link").c_str()));
  struct Case {
    std::string path;
    // `gone` is whether the row removes something; the rows without it had nothing there or keep
    // what they name, and the checks after the loop cover those.
    bool gone;
    bool startsRm;
    bool reports;  // rm's message on the error output
    const char* note;
  };
  // A missing file and a missing directory on the way end at once, but a component that is a file
  // is another error and goes to rm, even though rm then has nothing to say. For a directory the
  // refusal and the message are rm's.
  const Case cases[] = {
      {d + "/file", true, false, false, "a file"},
      {d + "/link", true, false, false, "a link goes, never its target"},
      {d + "/missing", false, false, false, "nothing there: no message"},
      {d + "/nodir/f", false, false, false, "a missing directory on the way: no message"},
      {"", false, false, false, "an empty path"},
      {d + "/dir", false, true, true, "a directory stays"},
      {d + "/plain/f", false, true, false, "a component is a file: rm -f is silent on it too"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FileSystem::SetLastError(777);
    // Set to 99 so that the check for 0 proves the call inside the lambda was made.
    uint32_t rc = 99;
    std::string errors = error_output_of([&] { rc = FileSystem::DeleteFile(W(c.path)); });
    EXPECT_EQ(0u, rc);
    EXPECT_EQ(777u, FileSystem::GetLastError());
    EXPECT_EQ(c.startsRm ? Lines{"rm -f -- " + c.path} : Lines(), commands.take());
    if (c.reports) {
      // Only the path is looked for, since the wording of rm's message differs between systems and
      // languages.
      EXPECT_NE(std::string::npos, errors.find(c.path)) << errors;
    } else {
      EXPECT_EQ("", errors);
    }
    if (c.gone) {
      EXPECT_FALSE(path_exists(c.path));
    }
  }
  EXPECT_TRUE(is_dir(d + "/dir"));
  EXPECT_EQ("p", read_file(d + "/plain"));
  EXPECT_EQ("t", read_file(outside.sub("target")));
}

// Both ways: as root in the ordinary run, as the test user in the second.
TEST_F(FileSystemAsUser, DeleteFileInAReadOnlyDirectory) {
  mkdir(m_dir.sub("ro").c_str(), 0755);
  write_file(m_dir.sub("ro/f"), "f");
  // Removing a name needs write permission on the directory that holds it; the file's own mode
  // plays no part.
  chmod(m_dir.sub("ro").c_str(), 0555);
  std::string errors =
      error_output_of([&] { EXPECT_EQ(0u, FileSystem::DeleteFile(W(m_dir.sub("ro/f")))); });
  if (geteuid() == 0) {
    // Root may write any directory: unlink(2) succeeds as rm -f would.
    EXPECT_FALSE(path_exists(m_dir.sub("ro/f")));
    EXPECT_EQ("", errors);
  } else {
    // unlink(2) is refused (EACCES); rm -f is refused too and says so.
    EXPECT_EQ("f", read_file(m_dir.sub("ro/f")));
    EXPECT_NE(std::string::npos, errors.find(m_dir.sub("ro/f"))) << errors;
  }
  // Made writable again, or the fixture could not remove the file that the ordinary user's run
  // left in it.
  chmod(m_dir.sub("ro").c_str(), 0755);
}

// Every operation counts once, whichever way it takes: the fault seam's
// numbering must not depend on whether a command was needed.
TEST_F(FileSystemTest, EachWayCountsOnce) {
  const std::string d = m_dir.path();
  mkdir((d + "/empty").c_str(), 0755);
  mkdir((d + "/full").c_str(), 0755);
  write_file(d + "/full/f", "f");
  write_file(d + "/a", "a");
  write_file(d + "/b", "b");
  // The handle belongs to the open file and not to its name, so the calls on it at the end of the
  // list still work after the file has been renamed to c and deleted.
  HANDLE h = open_handle(d + "/a", kGenericWrite, kOpenExisting);
  // The order matters: the first call makes the c that the delete removes, and the second delete
  // finds it missing. Together the calls take each way an operation can go, with and without a
  // command.
  const std::vector<std::function<void()>> calls = {
      [&] { FileSystem::MoveFile(W(d + "/a"), W(d + "/c")); },     // rename
      [&] { FileSystem::MoveFile(W(d + "/b"), W(d + "/full")); },  // mv refuses
      [&] { FileSystem::MoveFile(W(d + "/gone"), W(d + "/x")); },  // nothing to move
      [&] { FileSystem::RemoveDirectory(W(d + "/empty")); },       // rmdir
      [&] { FileSystem::RemoveDirectory(W(d + "/full")); },        // rm
      [&] { FileSystem::DeleteFile(W(d + "/c")); },                // unlink
      [&] { FileSystem::DeleteFile(W(d + "/c")); },                // missing
      [&] { FileSystem::SetFilePointer(h, 1, nullptr, kFileBegin); },
      [&] { FileSystem::SetEndOfFile(h); },  // cut
      [&] { FileSystem::SetEndOfFile(h); },  // already ends there
  };
  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    FileSystem::ResetOperationCount();
    calls[i]();
    EXPECT_EQ(1u, FileSystem::OperationCount());
  }
  FileSystem::CloseHandle(h);
  EXPECT_FALSE(path_exists(d + "/empty"));
  EXPECT_FALSE(path_exists(d + "/full"));
  EXPECT_FALSE(path_exists(d + "/c"));
  // The move of b onto the full directory was refused, so it is still there even though that
  // directory was removed later.
  EXPECT_EQ("b", read_file(d + "/b"));

  // The armed fault stops each way before it does anything.
  write_file(d + "/a", "a");
  mkdir((d + "/empty").c_str(), 0755);
  // RemoveDirectory and DeleteFile answer 0 in ordinary use, and only an injected code comes back
  // from them. The checks after the three calls show that neither a system call nor a command had
  // run.
  FileSystem::InjectFault(1, 4242);
  EXPECT_EQ(4242u, FileSystem::MoveFile(W(d + "/a"), W(d + "/c")));
  FileSystem::InjectFault(1, 4242);
  EXPECT_EQ(4242u, FileSystem::RemoveDirectory(W(d + "/empty")));
  FileSystem::InjectFault(1, 4242);
  EXPECT_EQ(4242u, FileSystem::DeleteFile(W(d + "/a")));
  EXPECT_EQ("a", read_file(d + "/a"));
  EXPECT_TRUE(is_dir(d + "/empty"));
  EXPECT_FALSE(path_exists(d + "/c"));
}

// The 0 from these two says nothing about what happened, so the test looks at the disk after each
// call to see what went and what stayed.
TEST_F(FileSystemTest, RemovalsAlwaysSucceed) {
  FileSystem::SetLastError(777);
  EXPECT_EQ(0u, FileSystem::DeleteFile(W(m_dir.sub("missing"))));
  EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("missing"))));
  mkdir(m_dir.sub("tree").c_str(), 0755);
  mkdir(m_dir.sub("tree/sub").c_str(), 0755);
  write_file(m_dir.sub("tree/sub/f"), "f");
  write_file(m_dir.sub("file"), "f");
  EXPECT_EQ(0u, FileSystem::DeleteFile(W(m_dir.sub("tree")))) << "rm -f leaves a directory";
  EXPECT_TRUE(is_dir(m_dir.sub("tree")));
  EXPECT_EQ(0u, FileSystem::DeleteFile(W(m_dir.sub("file"))));
  EXPECT_FALSE(path_exists(m_dir.sub("file")));
  EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("tree"))));
  EXPECT_FALSE(path_exists(m_dir.sub("tree")));
  EXPECT_EQ(777u, FileSystem::GetLastError());
}

// Neither a link inside the tree nor one at the path itself is followed,
// with a trailing "/" or not: "d/link/" once emptied the link's target.
TEST_F(FileSystemTest, RemoveDirectoryDoesNotFollowLinks) {
  TempDir outside;
  write_file(outside.sub("precious"), "p");
  mkdir(m_dir.sub("tree").c_str(), 0755);
  ASSERT_EQ(0, symlink(outside.path().c_str(), m_dir.sub("tree/link").c_str()));
  EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("tree"))));
  EXPECT_FALSE(path_exists(m_dir.sub("tree")));
  EXPECT_EQ("p", read_file(outside.sub("precious")));

  mkdir(m_dir.sub("d").c_str(), 0755);
  // A "/" after a link makes the system look up the directory behind it. The path must therefore
  // lose its trailing separators before it is used, or the removal would work on the target.
  for (const char* suffix : {"", "/", "//"}) {
    SCOPED_TRACE(std::string("d/link") + suffix);
    // Made anew in each round, as the round before has removed it.
    ASSERT_EQ(0, symlink(outside.path().c_str(), m_dir.sub("d/link").c_str()));
    EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("d/link") + suffix)));
    EXPECT_FALSE(path_exists(m_dir.sub("d/link"))) << "the link itself goes";
    EXPECT_EQ("p", read_file(outside.sub("precious")));
  }
  EXPECT_TRUE(is_dir(m_dir.sub("d")));
  // A real directory named with a trailing "/" still goes whole.
  mkdir(m_dir.sub("d/sub").c_str(), 0755);
  write_file(m_dir.sub("d/sub/f"), "f");
  EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(m_dir.sub("d/sub/"))));
  EXPECT_FALSE(path_exists(m_dir.sub("d/sub")));
}

// The entries of an open directory as they stand, without following links:
// a link to a directory is no directory, and nothing below it is read.
TEST_F(FileSystemTest, ListDirectoryAtNamesEntriesWithoutFollowingLinks) {
  TempDir outside;
  mkdir(outside.sub("inner").c_str(), 0755);
  mkdir(m_dir.sub("d").c_str(), 0755);
  mkdir(m_dir.sub("d/sub").c_str(), 0755);
  write_file(m_dir.sub("d/file"), "f");
  write_file(m_dir.sub("d/.hidden"), "h");
  // Points to a directory that has a child, so a listing that followed it would show a true flag
  // here or the name "inner".
  ASSERT_EQ(0, symlink(outside.path().c_str(), m_dir.sub("d/dir-link").c_str()));
  ASSERT_EQ(0, symlink("missing", m_dir.sub("d/dangling").c_str()));
  write_file(m_dir.sub("d/bad\xff"), "a name no wide string holds");
  HANDLE dir = kInvalidHandle;
  // With kInvalidHandle in place of a directory the name is taken as a path, which is how a walk
  // gets its first handle.
  ASSERT_EQ(0u, FileSystem::OpenDirectoryAt(kInvalidHandle, W(m_dir.sub("d")), false, dir));
  std::vector<FileSystem::DirectoryEntry> entries;
  // Twice: a second listing of the same handle starts at the first entry.
  for (int pass = 0; pass < 2; ++pass) {
    ASSERT_EQ(0u, FileSystem::ListDirectoryAt(dir, entries));
    // A map, because the order of the entries is the file system's. The name with the byte 0xff is
    // missing from the expected content: it does not survive the way to a wide string and back, so
    // it is left out.
    std::map<std::string, bool> got;
    for (const FileSystem::DirectoryEntry& entry : entries)
      got[narrow_lib(entry.name)] = entry.directory;
    EXPECT_EQ((std::map<std::string, bool>{{".hidden", false},
                                           {"dangling", false},
                                           {"dir-link", false},
                                           {"file", false},
                                           {"sub", true}}),
              got);
  }
  FileSystem::CloseHandle(dir);
  // Here kInvalidHandle does not stand for the working directory, since there is no name to go
  // with it.
  EXPECT_EQ(kErrorInvalidHandle, FileSystem::ListDirectoryAt(kInvalidHandle, entries));
}

// Names a shell or an option parser would read as something else. They are
// used relative to the working directory so that a leading "-" stays first.
TEST_F(FileSystemTest, HostilePathsAreTakenLiterally) {
  // Each name would do something visible if it were read as more than a name: make a file "x",
  // expand to other names, or be taken for an option. The listing at the end of each round would
  // show it.
  const std::vector<std::string> names = {
      "with space",   "single'quote", "double\"quote", "dollar$HOME",  "$(touch x)",
      "`touch x`",    "back\\slash",  "-rf",           "--help",       "-",
      "semi;touch x", "star*",        "new\nline",     "amp&touch x&", "pipe|touch x",
  };
  ScopedCwd cwd(m_dir.path());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // One call makes two levels, the hostile name itself being the parent that is made on the way.
    EXPECT_EQ(0u, FileSystem::CreateDirectory(W(name + "/sub")));
    EXPECT_TRUE(is_dir(m_dir.sub(name + "/sub")));
    EXPECT_EQ(183u, FileSystem::CreateDirectory(W(name)));

    HANDLE h = kInvalidHandle;
    ASSERT_EQ(0u, FileSystem::CreateFile(W(name + "/file"), kGenericWrite, 0, kCreateAlways, h));
    FileSystem::CloseHandle(h);
    // Inside its directory the file gets the same hostile name, so the name is tried as the last
    // part of a path as well as the first.
    EXPECT_EQ(0u, FileSystem::MoveFile(W(name + "/file"), W(name + "/" + name)));
    EXPECT_TRUE(path_exists(m_dir.sub(name + "/" + name)));
    EXPECT_FALSE(path_exists(m_dir.sub(name + "/file")));
    EXPECT_EQ(std::set<std::string>({"sub", name}), entries(m_dir.sub(name)));

    // Through the commands: a file onto a directory (mv refuses) and a
    // directory to delete (rm -f refuses).
    EXPECT_EQ(2u, FileSystem::MoveFile(W(name + "/" + name), W(name + "/sub")));
    FileSystem::DeleteFile(W(name + "/sub"));
    EXPECT_EQ(std::set<std::string>({"sub", name}), entries(m_dir.sub(name)));
    EXPECT_EQ(std::set<std::string>(), entries(m_dir.sub(name + "/sub")));

    EXPECT_EQ(0u, FileSystem::DeleteFile(W(name + "/" + name)));
    EXPECT_EQ(std::set<std::string>{"sub"}, entries(m_dir.sub(name)));
    // A move within one directory, in which both arguments start with the hostile text; "-rf" as
    // the first argument is the case that a missing "--" would turn into options.
    EXPECT_EQ(0u, FileSystem::MoveFile(W(name), W(name + ".moved")));
    EXPECT_TRUE(is_dir(m_dir.sub(name + ".moved/sub")));
    EXPECT_EQ(0u, FileSystem::RemoveDirectory(W(name + ".moved")));
    // Nothing else appeared or vanished: no "x", no other entry.
    EXPECT_EQ(std::set<std::string>(), entries(m_dir.path()));
  }
}

// Suffix sources for the temporary-name seam.
std::atomic<int> g_suffixCalls(0);
// fetch_add returns the value before the addition, so the first call after the counter was set to
// 0 gives "AAAAAA" and later ones "BBBBBB". That makes the first name collide with a planted one
// and the second one free. No NUL is written, as the seam asks.
void suffix_a_then_b(char* suffix, size_t length) {
  memset(suffix, g_suffixCalls.fetch_add(1) == 0 ? 'A' : 'B', length);
}
// Offers the same suffix for ever, and counts, so a test can see how often the search tried before
// it gave up.
void suffix_always_a(char* suffix, size_t length) {
  g_suffixCalls.fetch_add(1);
  memset(suffix, 'A', length);
}

class TempNameTest : public FileSystemTest {
 protected:
  // The source is a global hook. Left in place, it would give fixed names to the later tests that
  // make temporary files.
  void TearDown() override {
    FileSystem::SetTempSuffixSource(nullptr);
    FileSystemTest::TearDown();
  }
};

TEST_F(TempNameTest, FormAndCreation) {
  struct Case {
    std::string dir;
    WideString prefix;
    std::string wantStart;
    const char* note;
  };
  // The limit of five is in bytes of the converted name but cuts only between characters: "ab" and
  // the first u-umlaut take 2 + 2 = 4 bytes, the second would make 6, so it is dropped whole and
  // four bytes remain.
  const Case cases[] = {
      {m_dir.path(), u"edf", m_dir.path() + "/edf", "one separator added"},
      {m_dir.path() + "/", u"edf", m_dir.path() + "/edf", "separator not doubled"},
      {m_dir.path(), u"Vornabcdef", m_dir.path() + "/Vorna", "five bytes of prefix"},
      {m_dir.path(), u"ab\x00FC\x00FC", m_dir.path() + "/ab\xC3\xBC", "whole characters only"},
      {m_dir.path(), u"", m_dir.path() + "/", "empty prefix"},
  };
  ScopedEnv env("TMPDIR", "/var/tmp");  // the given directory wins
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    FileSystem::SetLastError(777);
    WideString name;
    EXPECT_EQ(0u, FileSystem::GetTempFileName(W(c.dir), c.prefix, name));
    EXPECT_EQ(777u, FileSystem::GetLastError());
    std::string n = narrow_lib(name);
    // Six characters follow the start. Fatal, because the substrings below rely on this length.
    ASSERT_EQ(c.wantStart.size() + 6, n.size()) << n;
    EXPECT_EQ(c.wantStart, n.substr(0, c.wantStart.size()));
    for (char ch : n.substr(c.wantStart.size())) EXPECT_TRUE(isalnum(ch)) << n;
    struct stat st;
    ASSERT_EQ(0, lstat(n.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0, st.st_size);
    // Only the owner may read and write the file, in contrast to the 0660 that CreateFile asks
    // for.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(seen.insert(n).second) << "names are unique";
  }
  // As many entries as names: no attempt left a second file behind.
  EXPECT_EQ(seen.size(), entries(m_dir.path()).size());
}

TEST_F(TempNameTest, MissingOrEmptyDirectory) {
  WideString name;
  EXPECT_EQ(1013u, FileSystem::GetTempFileName(W(m_dir.sub("missing")), u"edf", name));
  // Only the start can be compared, as the last six characters are random.
  EXPECT_EQ(m_dir.sub("missing/edf"), narrow_lib(name).substr(0, m_dir.sub("missing/edf").size()))
      << "the name is stored all the same";
  EXPECT_FALSE(path_exists(m_dir.sub("missing")));
  name = u"old";
  EXPECT_EQ(1013u, FileSystem::GetTempFileName(u"", u"edf", name));
  // Without a directory there is no name to try, so the old content is replaced by an empty string
  // and not left standing.
  EXPECT_TRUE(name.empty());
  write_file(m_dir.sub("file"), "");
  // A regular file cannot hold entries. The failure has the same code as a missing directory and
  // must end and not go on trying suffixes for ever.
  EXPECT_EQ(1013u, FileSystem::GetTempFileName(W(m_dir.sub("file")), u"edf", name));
}

// The suffix source makes the first name tried the one that is already taken. The file must then
// be made under the next name, with whatever stands at the first one neither opened nor changed.
TEST_F(TempNameTest, PlantedNamesAreNeverOpened) {
  TempDir outside;
  write_file(outside.sub("victim"), "secret");
  struct Case {
    const char* plant;  // what stands at dir/edfAAAAAA
    const char* note;
  };
  const Case cases[] = {
      {"link", "link to another file"},
      {"dangling", "link to a missing file"},
      {"file", "an existing file"},
      {"dir", "a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    TempDir dir;
    const std::string planted = dir.sub("edfAAAAAA");
    const std::string plant = c.plant;
    if (plant == "link") symlink(outside.sub("victim").c_str(), planted.c_str());
    // An open that creates but is not exclusive would follow this link and make "made" in the
    // other directory; the check below looks for exactly that.
    if (plant == "dangling") symlink(outside.sub("made").c_str(), planted.c_str());
    if (plant == "file") write_file(planted, "theirs");
    if (plant == "dir") mkdir(planted.c_str(), 0700);
    // Back to 0 in each row, or only the first row would get the suffix that collides.
    g_suffixCalls = 0;
    FileSystem::SetTempSuffixSource(suffix_a_then_b);
    WideString name;
    EXPECT_EQ(0u, FileSystem::GetTempFileName(W(dir.path()), u"edf", name));
    EXPECT_EQ(dir.sub("edfBBBBBB"), narrow_lib(name));
    // One collision and one success: the search goes on after a name that is taken and stops at
    // the first free one.
    EXPECT_EQ(2, g_suffixCalls.load());
    EXPECT_EQ("secret", read_file(outside.sub("victim")));
    EXPECT_FALSE(path_exists(outside.sub("made")));
    if (plant == "link" || plant == "dangling") {
      EXPECT_TRUE(is_link(planted));
    }
    if (plant == "file") {
      EXPECT_EQ("theirs", read_file(planted));
    }
  }
}

TEST_F(TempNameTest, GivesUpWhenNoNameIsFree) {
  write_file(m_dir.sub("edfAAAAAA"), "taken");
  g_suffixCalls = 0;
  FileSystem::SetTempSuffixSource(suffix_always_a);
  WideString name;
  // With the one suffix offered already taken, the search has to end by itself. The name it gives
  // back is the last one it tried, although the file there is not the caller's.
  EXPECT_EQ(1013u, FileSystem::GetTempFileName(W(m_dir.path()), u"edf", name));
  EXPECT_EQ(m_dir.sub("edfAAAAAA"), narrow_lib(name));
  // More than one try shows that a taken name does not end the search at once, and the upper bound
  // that the number of tries is limited. The exact number is left open.
  EXPECT_GT(g_suffixCalls.load(), 1);
  EXPECT_LE(g_suffixCalls.load(), 1000);
  EXPECT_EQ("taken", read_file(m_dir.sub("edfAAAAAA")));
}

// Fault injection: the armed operation fails with the code and does nothing.
TEST_F(FileSystemTest, FaultFiresOnceAtTheNthOperation) {
  write_file(m_dir.sub("f"), "12345");
  const WideString path = W(m_dir.sub("f"));
  uint32_t size = 0;
  // Arming also sets the count back to 0, so "the third" is counted from here and not from the
  // start of the process.
  FileSystem::InjectFault(3, 1013);
  EXPECT_EQ(0u, FileSystem::OperationCount());
  EXPECT_EQ(0u, FileSystem::GetFileSize(path, &size));
  FileSystem::GetLastError();  // not an operation
  EXPECT_EQ(0u, FileSystem::GetFileSize(path, &size));
  EXPECT_EQ(2u, FileSystem::OperationCount());
  size = 9;
  // The third operation fails as injected but answers 1, because GetFileSize has only that one
  // code for failure; the 1013 does not come through. The size stays 9.
  EXPECT_EQ(1u, FileSystem::GetFileSize(path, &size));
  EXPECT_EQ(9u, size);
  EXPECT_EQ(0u, FileSystem::GetFileSize(path, &size)) << "fires once";
  // The failed operation counts like the others, so the numbers of those after it do not shift.
  EXPECT_EQ(4u, FileSystem::OperationCount());
  FileSystem::ResetOperationCount();
  EXPECT_EQ(0u, FileSystem::OperationCount());

  FileSystem::InjectFault(1, 55);
  // Arming with 0 takes the place of the fault before it, which would have hit the next operation.
  FileSystem::InjectFault(0, 55);
  EXPECT_EQ(183u, FileSystem::CreateDirectory(W(m_dir.path()))) << "0 disarms";
}

// Calls one operation after another with the fault set to the next one, and afterwards compares
// everything it could have changed: the file and its times, the directory, the handle's position
// and the out-arguments.
TEST_F(FileSystemTest, FaultTouchesNothing) {
  const std::string file = m_dir.sub("f");
  write_file(file, "0123456789");
  mkdir(m_dir.sub("d").c_str(), 0755);
  const uint32_t kCode = 4242;
  const uint32_t kUntouched = 777;
  HANDLE h = open_handle(file, kGenericRead | kGenericWrite, kOpenExisting);
  // A position other than 0, so that both a read and a seek that took place would be noticed.
  ASSERT_EQ(4u, FileSystem::SetFilePointer(h, 4, nullptr, kFileBegin));
  char buffer[8];
  uint32_t count = 99;
  _FILETIME ft = EpochToFileTime(1000);
  struct stat before;
  ASSERT_EQ(0, stat(file.c_str(), &before));

  struct Case {
    const char* name;
    // Decides which value the last error must have afterwards: the injected code where the
    // operation keeps one, the marker where it does not.
    bool keepsLastError;
    uint32_t want;
    std::function<uint32_t()> call;
  };
  // Each kind of out-argument gets a marker value here that no operation would produce, and these
  // are checked again after each row.
  WideString out(u"unchanged");
  uint32_t value = 31;
  HANDLE created = 55;
  FileStatus status;
  // Two rows want something other than the injected code: SetFilePointer reports failure as
  // 0xFFFFFFFF and GetFileSize as 1. CloseHandle can stand in the middle, because the rows after
  // it use the same handle, which must still be open.
  const std::vector<Case> cases = {
      {"CreateFile", true, kCode,
       [&] {
         return FileSystem::CreateFile(W(m_dir.sub("new")), kGenericWrite, 0, kCreateAlways,
                                       created);
       }},
      {"ReadFile", true, kCode,
       [&] { return FileSystem::ReadFile(h, buffer, 4, &count, nullptr); }},
      {"ReadFileAt", true, kCode, [&] { return FileSystem::ReadFileAt(h, 2, buffer, 4, &count); }},
      {"WriteFile", true, kCode,
       [&] { return FileSystem::WriteFile(h, "xx", 2, &count, nullptr); }},
      {"SetFilePointer", true, 0xFFFFFFFFu,
       [&] { return FileSystem::SetFilePointer(h, 0, nullptr, kFileEnd); }},
      {"SetEndOfFile", true, kCode, [&] { return FileSystem::SetEndOfFile(h); }},
      {"GetFileTime", true, kCode, [&] { return FileSystem::GetFileTime(h, &ft, &ft, &ft); }},
      {"SetFileTime", true, kCode,
       [&] { return FileSystem::SetFileTime(h, nullptr, nullptr, &ft); }},
      {"CloseHandle", true, kCode, [&] { return FileSystem::CloseHandle(h); }},
      {"GetFileSize", false, 1, [&] { return FileSystem::GetFileSize(W(file), &value); }},
      {"GetTempPath", false, kCode, [&] { return FileSystem::GetTempPath(out); }},
      {"GetTempFileName", false, kCode,
       [&] { return FileSystem::GetTempFileName(W(m_dir.path()), u"edf", out); }},
      {"GetFreeSpaceTmpDir", false, kCode, [&] { return FileSystem::GetFreeSpaceTmpDir(&value); }},
      {"CreateDirectory", false, kCode,
       [&] { return FileSystem::CreateDirectory(W(m_dir.sub("nd"))); }},
      {"RemoveDirectory", false, kCode,
       [&] { return FileSystem::RemoveDirectory(W(m_dir.sub("d"))); }},
      {"MoveFile", false, kCode, [&] { return FileSystem::MoveFile(W(file), W(m_dir.sub("m"))); }},
      {"DeleteFile", false, kCode, [&] { return FileSystem::DeleteFile(W(file)); }},
      {"CreateNewFile", false, kCode,
       [&] { return FileSystem::CreateNewFile(W(m_dir.sub("n")), kGenericWrite, 0600, created); }},
      {"CreateUnnamedFile", false, kCode,
       [&] { return FileSystem::CreateUnnamedFile(W(m_dir.path()), created); }},
      {"CreatePrivateDirectory", false, kCode,
       [&] { return FileSystem::CreatePrivateDirectory(W(m_dir.sub("p"))); }},
      {"RenameFile", false, kCode,
       [&] { return FileSystem::RenameFile(W(file), W(m_dir.sub("r"))); }},
      {"GetFileStatus", false, kCode,
       [&] { return FileSystem::GetFileStatus(W(file), true, status); }},
      {"GetHandleStatus", false, kCode, [&] { return FileSystem::GetHandleStatus(h, status); }},
      {"SetFileMode", false, kCode, [&] { return FileSystem::SetFileMode(h, 0); }},
      {"FlushFileBuffers", false, kCode, [&] { return FileSystem::FlushFileBuffers(h); }},
      {"OpenDirectory", false, kCode,
       [&] { return FileSystem::OpenDirectory(W(m_dir.sub("d")), created); }},
      {"FlushVolume", false, kCode, [&] { return FileSystem::FlushVolume(W(m_dir.path())); }},
      {"LockFile", false, kCode, [&] { return FileSystem::LockFile(h); }},
      {"LockFileShared", false, kCode, [&] { return FileSystem::LockFileShared(h); }},
      {"UnlockFile", false, kCode, [&] { return FileSystem::UnlockFile(h); }},
      {"GetCanonicalPath", false, kCode,
       [&] { return FileSystem::GetCanonicalPath(W(m_dir.path()), out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status.mode = 4321;
    FileSystem::SetLastError(kUntouched);
    FileSystem::InjectFault(1, kCode);
    EXPECT_EQ(c.want, c.call());
    EXPECT_EQ(c.keepsLastError ? kCode : kUntouched, FileSystem::GetLastError());
    // InjectFault has set the count to 0, so 1 means that the operation counted itself once
    // although it did nothing.
    EXPECT_EQ(1u, FileSystem::OperationCount());

    // Nothing changed anywhere.
    EXPECT_EQ("0123456789", read_file(file));
    EXPECT_EQ((std::set<std::string>{"d", "f"}), entries(m_dir.path()));
    struct stat now;
    ASSERT_EQ(0, stat(file.c_str(), &now));
    EXPECT_EQ(before.st_mtim.tv_sec, now.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, now.st_mtim.tv_nsec);
    // The fault has been used up by the row's own call, so this one is an ordinary operation and
    // reports the true position.
    EXPECT_EQ(4u, FileSystem::SetFilePointer(h, 0, nullptr, kFileCurrent)) << "position kept";
    EXPECT_EQ(u"unchanged", out);
    EXPECT_EQ(31u, value);
    EXPECT_EQ(55, created);
    EXPECT_EQ(4321u, status.mode);
    EXPECT_EQ(1000, FileTimeToEpoch(ft));
  }
  // The descriptor is unlocked and keeps its mode: the lock and the mode were
  // never touched.
  struct stat after;
  ASSERT_EQ(0, fstat(static_cast<int>(h), &after));
  EXPECT_EQ(before.st_mode, after.st_mode);
  int other = open(file.c_str(), O_RDONLY);
  ASSERT_GE(other, 0);
  // A lock taken through h would belong to another open file than this one and refuse it. Getting
  // the exclusive lock without waiting therefore shows that neither LockFile nor LockFileShared
  // had done anything.
  EXPECT_EQ(0, flock(other, LOCK_EX | LOCK_NB));
  close(other);
  // The count is the one out-argument that a fault does set; it no longer has the 99 it began
  // with.
  EXPECT_EQ(0u, count) << "byte counts read as 0";
  EXPECT_EQ(0u, FileSystem::CloseHandle(h)) << "the descriptor stayed open";
}

TEST_F(FileSystemTest, FaultFiresOnceAcrossThreads) {
  write_file(m_dir.sub("f"), "x");
  const WideString path = W(m_dir.sub("f"));
  // Four threads make 100 calls each, 400 in all, so the 150th falls among them whichever thread
  // gets it. Exactly one may fail: a count that was not atomic could miss the number or hit it
  // twice.
  FileSystem::InjectFault(150, 1);
  std::atomic<int> failures(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        uint32_t size;
        if (FileSystem::GetFileSize(path, &size) != 0) failures.fetch_add(1);
      }
    });
  }
  // Joined before the results are read, so all 400 calls are over by then.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, failures.load());
  EXPECT_EQ(400u, FileSystem::OperationCount());
}

// The operations of crash safety, each with what it answers.
TEST_F(FileSystemTest, CrashSafetyOperations) {
  const std::string file = m_dir.sub("f");
  write_file(file, "abc");
  ASSERT_EQ(0, chmod(file.c_str(), 0640));
  ASSERT_EQ(0, symlink(file.c_str(), m_dir.sub("link").c_str()));
  ASSERT_EQ(0, symlink(m_dir.sub("nowhere").c_str(), m_dir.sub("dangling").c_str()));
  ASSERT_EQ(0, mkdir(m_dir.sub("d").c_str(), 0755));

  FileStatus st;
  // One link asked about twice: not followed it is a link, followed it is the file behind it, with
  // that file's mode and size.
  EXPECT_EQ(0u, FileSystem::GetFileStatus(W(m_dir.sub("link")), false, st));
  EXPECT_EQ(kFileKindLink, st.kind);
  EXPECT_EQ(0u, FileSystem::GetFileStatus(W(m_dir.sub("link")), true, st));
  EXPECT_EQ(kFileKindRegular, st.kind);
  EXPECT_EQ(0640u, st.mode);
  EXPECT_EQ(3u, st.size);
  EXPECT_EQ(2u, FileSystem::GetFileStatus(W(m_dir.sub("dangling")), true, st));
  // GetFileStatus counts a file in the middle of a path as "nothing there" and gives 2, where
  // CreateFile gives 87 for the same path.
  EXPECT_EQ(2u, FileSystem::GetFileStatus(W(file + "/below"), false, st)) << "a file on the way";
  EXPECT_EQ(0u, FileSystem::GetFileStatus(W(m_dir.sub("d")), false, st));
  EXPECT_EQ(kFileKindDirectory, st.kind);

  // Exclusive creation: every name that stands is refused, a link too.
  HANDLE h = kInvalidHandle;
  for (const char* taken : {"f", "link", "dangling", "d"}) {
    SCOPED_TRACE(taken);
    // Here the caller learns that the name is taken, 183, whatever stands there. A dangling link
    // counts as taken too, and its target is not made.
    EXPECT_EQ(183u, FileSystem::CreateNewFile(W(m_dir.sub(taken)), kGenericWrite, 0600, h));
    EXPECT_EQ(kInvalidHandle, h);
  }
  EXPECT_FALSE(path_exists(m_dir.sub("nowhere")));
  EXPECT_EQ(2u, FileSystem::CreateNewFile(W(m_dir.sub("missing/x")), kGenericWrite, 0600, h));
  ASSERT_EQ(0u, FileSystem::CreateNewFile(W(m_dir.sub("new")), kGenericWrite, 0600, h));
  // The set-user-id bit is included and the mode is set on the open file, so the umask does not
  // reduce it. 04755 must come back in full below.
  EXPECT_EQ(0u, FileSystem::SetFileMode(h, 04755));
  EXPECT_EQ(0u, FileSystem::FlushFileBuffers(h));
  EXPECT_EQ(0u, FileSystem::GetHandleStatus(h, st));
  EXPECT_EQ(04755u, st.mode);
  EXPECT_EQ(0u, FileSystem::CloseHandle(h));

  EXPECT_EQ(0u, FileSystem::CreatePrivateDirectory(W(m_dir.sub("p"))));
  struct stat raw;
  ASSERT_EQ(0, lstat(m_dir.sub("p").c_str(), &raw));
  // The directory is private from the moment it is made. The mode is part of the creation and not
  // set afterwards.
  EXPECT_EQ(0700u, raw.st_mode & 07777);
  EXPECT_EQ(183u, FileSystem::CreatePrivateDirectory(W(m_dir.sub("p"))));
  // A name that only dangles is taken as well, in contrast to CreateDirectory, which answers 2 for
  // such a link.
  EXPECT_EQ(183u, FileSystem::CreatePrivateDirectory(W(m_dir.sub("dangling"))));
  EXPECT_EQ(2u, FileSystem::CreatePrivateDirectory(W(m_dir.sub("missing/p"))));

  // "new" was never written to, so the empty content shows that the file with "abc" was replaced
  // and not merely kept.
  EXPECT_EQ(0u, FileSystem::RenameFile(W(m_dir.sub("new")), W(file)));
  EXPECT_EQ("", read_file(file));
  EXPECT_EQ(2u, FileSystem::RenameFile(W(m_dir.sub("new")), W(file)));
  EXPECT_EQ(87u, FileSystem::RenameFile(W(file), W(m_dir.sub("d")))) << "a file onto a directory";
  if (access("/dev/shm", W_OK) == 0 && geteuid() == 0) {
    struct stat shm, here;
    // Only with two different devices does the rename have to be refused, so the check is left out
    // where /dev/shm is on the same one.
    if (stat("/dev/shm", &shm) == 0 && stat(m_dir.path().c_str(), &here) == 0 &&
        shm.st_dev != here.st_dev) {
      // 17 is kErrorNotSameDevice: RenameFile does not copy and leaves that decision to its
      // caller, unlike MoveFile.
      EXPECT_EQ(17u, FileSystem::RenameFile(W(file), u"/dev/shm/vorn-rename-test"));
      EXPECT_TRUE(path_exists(file)) << "nothing done across file systems";
    }
  }

  WideString canonical;
  // The ".." is resolved and the link followed, so the result is the path of the file itself.
  EXPECT_EQ(0u, FileSystem::GetCanonicalPath(W(m_dir.sub("d/../link")), canonical));
  EXPECT_EQ(file, narrow_lib(canonical));
  EXPECT_EQ(2u, FileSystem::GetCanonicalPath(W(m_dir.sub("missing/x")), canonical));

  HANDLE dir = kInvalidHandle;
  // A file at the path is "no directory there" and gives 2, just as a missing name would.
  EXPECT_EQ(2u, FileSystem::OpenDirectory(W(file), dir)) << "no directory there";
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.sub("d")), dir));
  EXPECT_EQ(0u, FileSystem::FlushFileBuffers(dir));
  EXPECT_EQ(0u, FileSystem::CloseHandle(dir));
  EXPECT_EQ(0u, FileSystem::FlushVolume(W(m_dir.path())));
  EXPECT_EQ(2u, FileSystem::FlushVolume(W(m_dir.sub("missing"))));
}

TEST_F(FileSystemTest, TheSyncsAreToldToTheObserver) {
  const std::string file = m_dir.sub("f");
  write_file(file, "f");
  HANDLE h = kInvalidHandle, dir = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::CreateFile(W(file), kGenericWrite, 0, kOpenExisting, h));
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), dir));
  // The first two operations are told with a handle only, so tell() finds their paths through
  // /proc. FlushVolume gets a path and is recorded with exactly that.
  const std::vector<std::string> told = told_while([&] {
    EXPECT_EQ(0u, FileSystem::FlushFileBuffers(h));
    EXPECT_EQ(0u, FileSystem::FlushFileBuffers(dir));
    EXPECT_EQ(0u, FileSystem::FlushVolume(W(file)));
  });
  EXPECT_EQ((std::vector<std::string>{"FlushFileBuffers " + file,
                                      "FlushFileBuffers " + m_dir.path(), "FlushVolume " + file}),
            told);
  FileSystem::CloseHandle(h);
  FileSystem::CloseHandle(dir);
}

// The lock is per open file: a second open, in this process or another, is
// refused until the first handle is closed.
TEST_F(FileSystemTest, LockFileNeverWaits) {
  const std::string file = m_dir.sub("lock");
  write_file(file, "");
  // Two separate opens of one file. A flock lock belongs to the open file, so these two handles
  // compete even within one process; a duplicated descriptor would share the lock.
  HANDLE first = open_handle(file, kGenericRead, kOpenExisting);
  HANDLE second = open_handle(file, kGenericRead, kOpenExisting);
  EXPECT_EQ(0u, FileSystem::LockFile(first));
  // 32 is kErrorSharingViolation, and it comes at once. A lock that waited would hang here, as the
  // same thread holds the other one.
  EXPECT_EQ(32u, FileSystem::LockFile(second));
  EXPECT_EQ(6u, FileSystem::LockFile(kInvalidHandle));
  EXPECT_EQ(0u, FileSystem::CloseHandle(first));
  // Closing the first handle is enough to release its lock; no UnlockFile was called.
  EXPECT_EQ(0u, FileSystem::LockFile(second));
  EXPECT_EQ(0u, FileSystem::CloseHandle(second));
}

// Shared locks stand beside each other and keep the exclusive one out until
// each is closed or let go; a directory takes them as a file does.
TEST_F(FileSystemTest, SharedLocksKeepTheExclusiveOneOut) {
  HANDLE first = kInvalidHandle, second = kInvalidHandle, third = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), first));
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), second));
  ASSERT_EQ(0u, FileSystem::OpenDirectory(W(m_dir.path()), third));
  // The shared locks are taken while nobody holds the exclusive one. LockFileShared waits for that
  // one to go, and in a single thread it would wait for ever.
  EXPECT_EQ(0u, FileSystem::LockFileShared(first));
  EXPECT_EQ(0u, FileSystem::LockFileShared(second));
  EXPECT_EQ(32u, FileSystem::LockFile(third));
  EXPECT_EQ(6u, FileSystem::LockFileShared(kInvalidHandle));
  EXPECT_EQ(0u, FileSystem::CloseHandle(first));
  // One shared lock is still held through `second`, and a single one is enough to keep the
  // exclusive lock away.
  EXPECT_EQ(32u, FileSystem::LockFile(third));
  // Lets the lock go while the handle stays open, the other way besides closing it.
  EXPECT_EQ(0u, FileSystem::UnlockFile(second));
  EXPECT_EQ(0u, FileSystem::LockFile(third));
  EXPECT_EQ(0u, FileSystem::CloseHandle(second));
  EXPECT_EQ(0u, FileSystem::CloseHandle(third));
}

// The unnamed file is in the directory asked for, readable and writable
// through its handle and through the name GetHandlePath gives, and leaves no
// name behind at any moment.
TEST_F(FileSystemTest, UnnamedFileLeavesNoName) {
  HANDLE h = kInvalidHandle;
  ASSERT_EQ(0u, FileSystem::CreateUnnamedFile(W(m_dir.path()), h));
  // Checked while the handle is still open: the file has no name from the start and not only after
  // it is closed.
  EXPECT_TRUE(entries(m_dir.path()).empty());
  // The name under /proc opens the same file once more, with a position of its own. The first
  // handle's position therefore stays at 0, and the read below gets the whole text without a seek.
  write_file(narrow_lib(FileSystem::GetHandlePath(h)), "through the other name");
  char buffer[64];
  uint32_t got = 0;
  ASSERT_EQ(0u, FileSystem::ReadFile(h, buffer, sizeof buffer, &got, nullptr));
  EXPECT_EQ("through the other name", std::string(buffer, got));
  struct stat st;
  ASSERT_EQ(0, fstat(static_cast<int>(h), &st));
  // No directory entry refers to the file. Only the open handle keeps it, and its data is released
  // with the last one.
  EXPECT_EQ(0u, st.st_nlink);
  EXPECT_EQ(0u, FileSystem::CloseHandle(h));
  EXPECT_TRUE(entries(m_dir.path()).empty());
  EXPECT_EQ(1013u, FileSystem::CreateUnnamedFile(W(m_dir.sub("missing")), h));
}

}  // namespace
