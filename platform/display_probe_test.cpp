// The display probe: the forms of DISPLAY it reads, and what it makes of a
// server that answers, closes, never replies or is not there, locally and
// over TCP; a cancel signal ends its wait.
#include "platform/display_probe.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"
#include "tests/support/fake_x_server.h"

namespace {

TEST(ParseXDisplay, Table) {
  struct Case {
    const char* display;
    bool read;
    bool local;
    const char* host;
    int number;
  };
  const Case kCases[] = {
      {":0", true, true, "", 0},
      {":12.1", true, true, "", 12},
      {"unix:3", true, true, "", 3},
      {"unix:3.0", true, true, "", 3},
      {"localhost:10.0", true, false, "localhost", 10},
      {"10.1.2.3:5", true, false, "10.1.2.3", 5},
      {"[::1]:2", true, false, "::1", 2},
      {"host::0", false, false, "", 0},  // DECnet
      {"/tmp/launch/org.x:0", false, false, "", 0},
      {"tcp/host:0", false, false, "", 0},
      {":", false, false, "", 0},
      {":x", false, false, "", 0},
      {":0.x", false, false, "", 0},
      {"", false, false, "", 0},
      {"wayland-0", false, false, "", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.display);
    XDisplayAddress address;
    ASSERT_EQ(c.read, parse_x_display(c.display, &address));
    if (!c.read) continue;
    EXPECT_EQ(c.local, address.local);
    EXPECT_EQ(c.host, address.host);
    EXPECT_EQ(c.number, address.number);
  }
}

// Whatever a server says, or its closing the connection, counts as an
// answer: what it means is the toolkit's to read. A server that accepts and
// never replies is silent once the time is up; a display nobody listens at
// is absent at once.
TEST(ProbeXDisplay, TellsAnAnswerSilenceAndAbsence) {
  struct Case {
    FakeXServer::Behaviour behaviour;
    FakeXServer::Transport transport;
    DisplayAnswer want;
    long timeoutMs;
    const char* note;
  };
  const Case kCases[] = {
      {FakeXServer::kAnswers, FakeXServer::kLocal, DisplayAnswer::kAnswers, 60000, "a reply"},
      {FakeXServer::kCloses, FakeXServer::kLocal, DisplayAnswer::kAnswers, 60000, "closed at once"},
      {FakeXServer::kSilent, FakeXServer::kLocal, DisplayAnswer::kSilent, 200, "never replies"},
      {FakeXServer::kAnswers, FakeXServer::kTcp, DisplayAnswer::kAnswers, 60000, "TCP: a reply"},
      {FakeXServer::kSilent, FakeXServer::kTcp, DisplayAnswer::kSilent, 200, "TCP: no reply"},
      {FakeXServer::kAbsent, FakeXServer::kLocal, DisplayAnswer::kAbsent, 60000, "nobody there"},
      {FakeXServer::kAbsent, FakeXServer::kTcp, DisplayAnswer::kAbsent, 60000, "TCP: refused"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.note);
    FakeXServer server(c.behaviour, c.transport);
    ASSERT_FALSE(server.display().empty()) << "no free display number";
    EXPECT_EQ(c.want, probe_x_display(server.display(), c.timeoutMs));
  }
  EXPECT_EQ(DisplayAnswer::kUnknownForm, probe_x_display("host::0", 60000));
}

// A cancel signal ends the wait for a silent server at once; the process
// then goes on to cancel (here: it reports what the probe said).
TEST(ProbeXDisplay, ACancelSignalEndsTheWait) {
  FakeXServer server(FakeXServer::kSilent);
  ASSERT_FALSE(server.display().empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    install_cancel_signals();
    _exit(static_cast<int>(probe_x_display(server.display(), 600000)));
  }
  const struct timespec pause = {0, 10 * 1000 * 1000};
  while (server.accepted() == 0 && waitpid(child, nullptr, WNOHANG) == 0)
    nanosleep(&pause, nullptr);
  ASSERT_EQ(1, server.accepted()) << "the child ended before it connected";
  ASSERT_EQ(0, kill(child, SIGTERM));
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal itself";
  EXPECT_EQ(static_cast<int>(DisplayAnswer::kCancelled), WEXITSTATUS(status));
}

}  // namespace
