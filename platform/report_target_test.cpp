// Tests of where a report goes: each kind of thing that can stand at the
// named path, what it holds afterwards and that nothing beside it changed;
// the process's own descriptors; root's refusal; and a temporary whose name
// is taken over by a link the moment it is made.
#include "platform/report_target.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/error_codes.h"
#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"

namespace {

const char kReport[] = "{\"report\": 1}\n";
const uid_t kOtherUid = 54321;  // needs no entry in the user database

struct stat lstat_of(const std::string& path) {
  struct stat status = {};
  EXPECT_EQ(0, lstat(path.c_str(), &status)) << path;
  return status;
}

// Reads what arrives on `fd` until every writer is gone.
std::string read_all(int fd) {
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return got;
    }
  }
}

// A Unix stream socket listening at `path`; the thread takes one connection
// and keeps what it sends.
struct Listener {
  int m_fd = -1;
  std::string m_got;
  std::thread m_thread;
  explicit Listener(const std::string& path) {
    m_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(0, bind(m_fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address));
    EXPECT_EQ(0, listen(m_fd, 1));
    m_thread = std::thread([this] {
      const int peer = accept(m_fd, nullptr, nullptr);
      if (peer < 0) return;
      m_got = read_all(peer);
      close(peer);
    });
  }
  // What the one connection sent; waits for it to end.
  std::string got() {
    if (m_thread.joinable()) m_thread.join();
    return m_got;
  }
  ~Listener() {
    if (m_thread.joinable()) {
      shutdown(m_fd, SHUT_RDWR);  // nobody came: end the accept
      m_thread.join();
    }
    close(m_fd);
  }
};

TEST(ReportTargetTest, EachKindOfTargetGetsTheReportAndNothingElseChanges) {
  const bool root = geteuid() == 0;
  struct Case {
    const char* note;
    bool needsRoot;
    // Makes what stands at the target below `dir`; returns the target.
    std::function<std::string(const std::string& dir)> make;
    uint32_t code;
    // Checks the target afterwards; `fifo` is the read end of a FIFO the
    // case made, `listener` the socket's.
    std::function<void(const std::string& target)> check;
  };
  int fifoRead = -1;
  std::unique_ptr<Listener> listener;
  auto regular_report = [](const std::string& target) {
    const struct stat status = lstat_of(target);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(0600u, status.st_mode & 07777);
    EXPECT_EQ(kReport, read_file(target));
  };
  auto make_fifo = [&](const std::string& path) {
    EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
    // A reader that is there before the writer, so that the writer's open
    // does not wait; what was written stays in the pipe until read.
    fifoRead = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_LE(0, fifoRead);
  };
  auto fifo_got_report = [&](const std::string& path) {
    struct stat status;
    ASSERT_EQ(0, stat(path.c_str(), &status));
    EXPECT_TRUE(S_ISFIFO(status.st_mode)) << "still a FIFO";
    EXPECT_EQ(kReport, read_all(fifoRead));
  };
  const Case cases[] = {
      {"nothing there: a new file", false, [](const std::string& d) { return d + "/r.json"; }, 0,
       regular_report},
      {"an earlier report: replaced by a new file, not rewritten", false,
       [](const std::string& d) {
         write_file(d + "/r.json", "an earlier, longer report ..........................");
         chmod((d + "/r.json").c_str(), 0644);
         EXPECT_EQ(0, link((d + "/r.json").c_str(), (d + "/old-name").c_str()));
         return d + "/r.json";
       },
       0,
       [&](const std::string& target) {
         regular_report(target);
         EXPECT_EQ("an earlier, longer report ..........................",
                   read_file(target.substr(0, target.rfind('/')) + "/old-name"));
       }},
      {"a link to a regular file: the link is replaced, the file stays", false,
       [](const std::string& d) {
         write_file(d + "/victim", "someone's file");
         EXPECT_EQ(0, symlink((d + "/victim").c_str(), (d + "/r.json").c_str()));
         return d + "/r.json";
       },
       0, regular_report},
      {"a dangling link: replaced, nothing made where it pointed", false,
       [](const std::string& d) {
         EXPECT_EQ(0, symlink((d + "/nowhere").c_str(), (d + "/r.json").c_str()));
         return d + "/r.json";
       },
       0, regular_report},
      {"a FIFO: written into", false,
       [&](const std::string& d) {
         make_fifo(d + "/fifo");
         return d + "/fifo";
       },
       0, fifo_got_report},
      {"a link to a FIFO: followed, the link stays", false,
       [&](const std::string& d) {
         make_fifo(d + "/fifo");
         EXPECT_EQ(0, symlink("fifo", (d + "/r.json").c_str()));
         return d + "/r.json";
       },
       0,
       [&](const std::string& target) {
         EXPECT_TRUE(S_ISLNK(lstat_of(target).st_mode));
         fifo_got_report(target);
       }},
      {"a socket: connected to and sent to", false,
       [&](const std::string& d) {
         listener.reset(new Listener(d + "/sock"));
         return d + "/sock";
       },
       0,
       [&](const std::string& target) {
         EXPECT_TRUE(S_ISSOCK(lstat_of(target).st_mode));
         EXPECT_EQ(kReport, listener->got());
       }},
      {"a link to the null device: written into, the link stays", false,
       [](const std::string& d) {
         EXPECT_EQ(0, symlink("/dev/null", (d + "/r.json").c_str()));
         return d + "/r.json";
       },
       0,
       [](const std::string& target) {
         EXPECT_TRUE(S_ISLNK(lstat_of(target).st_mode));
         struct stat null;
         ASSERT_EQ(0, stat("/dev/null", &null));
         EXPECT_TRUE(S_ISCHR(null.st_mode)) << "the device stays a device";
       }},
      {"a null device of the test's own: written into, still that device", true,
       [](const std::string& d) {
         EXPECT_EQ(0, mknod((d + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)));
         EXPECT_EQ(0, chmod((d + "/null").c_str(), 0666));  // whatever the umask
         return d + "/null";
       },
       0,
       [](const std::string& target) {
         const struct stat status = lstat_of(target);
         EXPECT_TRUE(S_ISCHR(status.st_mode));
         EXPECT_EQ(makedev(1, 3), status.st_rdev);
         EXPECT_EQ(0666u, status.st_mode & 07777);
       }},
      {"a block device: refused, never opened", true,
       [](const std::string& d) {
         EXPECT_EQ(0, mknod((d + "/disk").c_str(), S_IFBLK | 0600, makedev(7, 200)));
         return d + "/disk";
       },
       kErrorInvalidData,
       [](const std::string& target) { EXPECT_TRUE(S_ISBLK(lstat_of(target).st_mode)); }},
      {"a directory: refused", false,
       [](const std::string& d) {
         EXPECT_EQ(0, mkdir((d + "/r.json").c_str(), 0755));
         write_file(d + "/r.json/inside", "kept");
         return d + "/r.json";
       },
       kErrorInvalidData,
       [](const std::string& target) { EXPECT_EQ("kept", read_file(target + "/inside")); }},
      {"a link to a directory: refused, the link stays", false,
       [](const std::string& d) {
         EXPECT_EQ(0, mkdir((d + "/sub").c_str(), 0755));
         EXPECT_EQ(0, symlink("sub", (d + "/r.json").c_str()));
         return d + "/r.json";
       },
       kErrorInvalidData,
       [](const std::string& target) { EXPECT_TRUE(S_ISLNK(lstat_of(target).st_mode)); }},
      {"a directory that is not there: nothing made", false,
       [](const std::string& d) { return d + "/missing/r.json"; }, kErrorPathNotFound,
       [](const std::string& target) { EXPECT_FALSE(path_exists(target)); }},
      {"a name that ends in /: the directory itself", false,
       [](const std::string& d) { return d + "/"; }, kErrorInvalidData, [](const std::string&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    if (c.needsRoot && !root) continue;  // only root makes device nodes
    TempDir dir;
    fifoRead = -1;
    const std::string target = c.make(dir.path());
    Tree before = snapshot(dir.path());
    const ReportTargetResult got = write_report_target(widen_lib(target), kReport, geteuid());
    EXPECT_EQ(c.code, got.m_code) << "errno " << got.m_errno;
    EXPECT_FALSE(got.m_refused);
    c.check(target);
    Tree after = snapshot(dir.path());
    const std::string name = target.substr(dir.path().size() + 1);
    if (c.code == 0) {
      before.erase(name);
      after.erase(name);
    }
    EXPECT_EQ("", tree_diff(before, after)) << "nothing beside the target changes";
    if (fifoRead >= 0) close(fifoRead);
    listener.reset();
  }
}

TEST(ReportTargetTest, TheProcesssOwnDescriptorsAreWrittenAtTheirPosition) {
  TempDir dir;
  // A file opened for appending keeps what it holds: the report follows it.
  const int log = open(dir.sub("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_LE(0, log);
  ASSERT_EQ(6, write(log, "first\n", 6));
  int pipeFds[2];
  ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
  struct Case {
    std::string target;
    uint32_t code;
    const char* note;
  };
  const Case cases[] = {
      {"/proc/self/fd/" + std::to_string(log), 0, "a file the caller opened"},
      {"/dev/fd/" + std::to_string(pipeFds[1]), 0, "a pipe"},
      {"/dev/fd/" + std::to_string(pipeFds[0]), kErrorInvalidHandle, "open for reading only"},
      {"/proc/self/fd/999999", kErrorInvalidHandle, "not open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(c.code, write_report_target(widen_lib(c.target), kReport, geteuid()).m_code);
  }
  close(log);
  close(pipeFds[1]);
  EXPECT_EQ(std::string("first\n") + kReport, read_file(dir.sub("log")));
  EXPECT_EQ(kReport, read_all(pipeFds[0]));
  close(pipeFds[0]);
  EXPECT_EQ(std::vector<std::string>{"log"}, list_names(dir.path()));

  testing::internal::CaptureStdout();
  EXPECT_EQ(0u, write_report_target(u"-", kReport, geteuid()).m_code);
  EXPECT_EQ(kReport, testing::internal::GetCapturedStdout());
  // The machine's own /dev/stdout and /dev/stderr only where a fault could
  // not replace them; root's runs name them in a /dev of their own
  // (tests/e2e/test_report_target.py).
  if (geteuid() == 0) return;
  testing::internal::CaptureStdout();
  EXPECT_EQ(0u, write_report_target(u"/dev/stdout", kReport, geteuid()).m_code);
  EXPECT_EQ(kReport, testing::internal::GetCapturedStdout());
  testing::internal::CaptureStderr();
  EXPECT_EQ(0u, write_report_target(u"/dev/stderr", kReport, geteuid()).m_code);
  EXPECT_EQ(kReport, testing::internal::GetCapturedStderr());
}

TEST(ReportTargetTest, RootWritesNothingIntoAnotherUsersFolderNorThroughTheirLink) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give entries to another user";
  TempDir dir;
  const std::string theirs = dir.sub("theirs");
  ASSERT_EQ(0, mkdir(theirs.c_str(), 0777));
  ASSERT_EQ(0, chown(theirs.c_str(), kOtherUid, kOtherUid));
  write_file(dir.sub("victim"), "root's file");
  // Their folder, and a folder of root's inside it (they can rename it).
  ASSERT_EQ(0, mkdir((theirs + "/roots").c_str(), 0755));
  // Their link in root's folder to a device, and root's link to a device
  // in their folder.
  ASSERT_EQ(0, symlink("/dev/null", dir.sub("their-link").c_str()));
  ASSERT_EQ(0, lchown(dir.sub("their-link").c_str(), kOtherUid, kOtherUid));
  ASSERT_EQ(0, mkfifo((theirs + "/fifo").c_str(), 0666));
  ASSERT_EQ(0, symlink((theirs + "/fifo").c_str(), dir.sub("into-theirs").c_str()));
  struct Case {
    std::string target;
    std::string foreign;  // the entry the refusal names
  };
  const Case cases[] = {
      {theirs + "/r.json", theirs},
      {theirs + "/roots/r.json", theirs},
      {dir.sub("their-link"), dir.sub("their-link")},
      {dir.sub("into-theirs"), theirs},
  };
  const Tree before = snapshot(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    const ReportTargetResult got = write_report_target(widen_lib(c.target), kReport, 0);
    EXPECT_EQ(static_cast<uint32_t>(kErrorAccessDenied), got.m_code);
    EXPECT_TRUE(got.m_refused);
    EXPECT_EQ(c.foreign, narrow_lib(got.m_foreign.m_path));
    EXPECT_EQ(kOtherUid, got.m_foreign.m_uid);
  }
  EXPECT_EQ("", tree_diff(before, snapshot(dir.path())));

  // A user other than root is not refused: the system's permissions decide.
  // A link is still followed only when it is that user's or its folder
  // owner's (here neither: root's folder, the other user's link).
  EXPECT_EQ(0u, write_report_target(widen_lib(theirs + "/r.json"), kReport, 1000).m_code);
  EXPECT_EQ(static_cast<uint32_t>(kErrorCantResolveFilename),
            write_report_target(widen_lib(dir.sub("their-link")), kReport, 1000).m_code);
}

// The link that takes the temporary's name over, and what it points to.
std::string g_victim;

void swap_in_a_link(int dirFd, const char* tempName) {
  ASSERT_EQ(0, symlinkat(g_victim.c_str(), dirFd, "swap"));
  ASSERT_EQ(0, renameat(dirFd, "swap", dirFd, tempName));
}

TEST(ReportTargetTest, ALinkSwappedOverTheTemporaryRedirectsNothing) {
  TempDir dir;
  g_victim = dir.sub("victim");
  write_file(g_victim, "someone else's file");
  write_file(dir.sub("r.json"), "the earlier report");
  set_report_temp_observer(swap_in_a_link);
  const ReportTargetResult got =
      write_report_target(widen_lib(dir.sub("r.json")), kReport, geteuid());
  set_report_temp_observer(nullptr);
  EXPECT_EQ(static_cast<uint32_t>(kErrorCantWrite), got.m_code);
  EXPECT_EQ("someone else's file", read_file(g_victim));
  // The earlier report is not replaced by the link; the link stays where it
  // was put (it is not the writer's to remove).
  EXPECT_EQ("the earlier report", read_file(dir.sub("r.json")));
  EXPECT_TRUE(S_ISREG(lstat_of(dir.sub("r.json")).st_mode));
  const std::vector<std::string> names = list_names(dir.path());
  ASSERT_EQ(3u, names.size());
  EXPECT_EQ("r.json", names[0]);
  EXPECT_EQ("victim", names[1]);
  EXPECT_EQ(0u, names[2].rfind("vrep", 0)) << names[2];
  EXPECT_TRUE(S_ISLNK(lstat_of(dir.sub(names[2])).st_mode));
}

}  // namespace
