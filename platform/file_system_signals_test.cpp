// The file commands the facade starts must survive the terminating signals
// that reach the installer's whole process group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

// A stand-in mkdir that signals itself first, as a Ctrl-C to the process
// group would, and then does the real work.
TEST(FileSystemSignals, CommandsSurviveSignalsSentToTheProcessGroup) {
  TempDir dir;
  std::string bin = dir.sub("bin");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  for (const char* sig : {"INT", "TERM", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    std::string script = bin + "/mkdir";
    write_file(script, std::string("#!/bin/sh\nkill -") + sig + " $$\nexec /bin/mkdir \"$@\"\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    std::string target = dir.sub(std::string("made-") + sig + "/deep");
    uint32_t rc = FileSystem::CreateDirectory(widen_lib(target));
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(0u, rc);
    struct stat st;
    EXPECT_EQ(0, stat(target.c_str(), &st));
  }
}

}  // namespace
