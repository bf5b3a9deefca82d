// The file commands the facade starts must survive the terminating signals
// that reach the installer's whole process group.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/file_system.h"
#include "tests/support/temp_dir.h"

namespace {

// A stand-in rm that signals itself first, as a Ctrl-C to the process
// group would, and then does the real work (a tree with content is rm's).
TEST(FileSystemSignals, CommandsSurviveSignalsSentToTheProcessGroup) {
  TempDir dir;
  std::string bin = dir.sub("bin");
  ASSERT_EQ(0, mkdir(bin.c_str(), 0755));
  for (const char* sig : {"INT", "TERM", "HUP", "QUIT"}) {
    SCOPED_TRACE(sig);
    std::string script = bin + "/rm";
    write_file(script, std::string("#!/bin/sh\nkill -") + sig + " $$\nexec /bin/rm \"$@\"\n");
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    std::string target = dir.sub(std::string("tree-") + sig);
    ASSERT_EQ(0, mkdir(target.c_str(), 0755));
    write_file(target + "/content", "c");
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    uint32_t rc = FileSystem::RemoveDirectory(widen_lib(target));
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_EQ(0u, rc);
    struct stat st;
    EXPECT_NE(0, lstat(target.c_str(), &st)) << "rm ran to its end";
  }
}

}  // namespace
