// The per-run log: its lines, and the pruning to the last few runs.
#include "engine/run_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/dir_tree.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_env.h"

namespace {

const bool g_utf8 = use_utf8_locale();

TEST(RunLog, RecordsTheRunAndWhatWasUndone) {
  TempDir dir;
  RunLog log;
  // Neither "state" nor "logs" exists yet, so open() has to make both levels itself.
  ASSERT_TRUE(log.open(widen_lib(dir.sub("state/logs")), 5));
  struct stat st;
  ASSERT_EQ(stat(dir.sub("state/logs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  log.note("template directory", u"/home/u/шаблоны");
  log.fileDone(FileOutcome::kInstalled, u"/home/u/шаблоны/a");
  log.fileDone(FileOutcome::kReplaced, u"/home/u/шаблоны/b");
  log.fileDone(FileOutcome::kKept, u"/home/u/шаблоны/c");
  // undone() walks the installed and replaced paths backwards, so b comes before a; c was kept,
  // never entered that list and gets no line.
  log.undone();
  log.finish("cancelled");
  // Read only after finish(), which writes out the buffered lines; path() still names the file
  // once it is closed.
  const std::string text = read_file(narrow_lib(log.path()));
  // The first line holds the time of the run, so it is cut off before the exact comparison.
  const std::string body = text.substr(text.find('\n') + 1);
  EXPECT_EQ(text.compare(0, 15, "vornsetup run, "), 0) << text;
  EXPECT_EQ(body,
            "template directory: /home/u/шаблоны\n"
            "installed: /home/u/шаблоны/a\n"
            "replaced: /home/u/шаблоны/b\n"
            "kept, the installed one is as new or newer: /home/u/шаблоны/c\n"
            "undone: /home/u/шаблоны/b\n"
            "undone: /home/u/шаблоны/a\n"
            "outcome: cancelled\n");
}

TEST(RunLog, KeepsTheLastFewRuns) {
  TempDir dir;
  const std::string logs = dir.sub("logs");
  ASSERT_EQ(mkdir(logs.c_str(), 0700), 0);
  for (const char* old : {"run-20200101-000000-1.log", "run-20210101-000000-1.log",
                          "run-20220101-000000-1.log", "notes.txt"}) {
    write_file(logs + "/" + old, "old");
  }
  RunLog log;
  // With the new log four names match "run-*.log"; keeping 3 deletes only index 0, the 2020 one.
  // notes.txt does not match and is not counted.
  ASSERT_TRUE(log.open(widen_lib(logs), 3));
  log.finish("installed");
  const std::string mine = narrow_lib(log.path()).substr(logs.size() + 1);
  EXPECT_EQ(list_names(logs, ""),
            (std::vector<std::string>{"notes.txt", "run-20210101-000000-1.log",
                                      "run-20220101-000000-1.log", mine}))
      << "the oldest run went, this one and other files stay";
}

TEST(RunLog, WithoutAWritableDirectoryThereIsNoLog) {
  TempDir dir;
  // A plain file in the place of a parent directory makes open() fail even for root, whom
  // permission bits would not stop.
  write_file(dir.sub("file"), "x");
  RunLog log;
  EXPECT_FALSE(log.open(widen_lib(dir.sub("file/logs")), 5));
  EXPECT_TRUE(log.path().empty());
  log.fileDone(FileOutcome::kInstalled, u"/t/a");  // harmless without a file
  // Without a handle finish() drops its line and skips the sync and the close.
  log.finish("installed");
}

}  // namespace
