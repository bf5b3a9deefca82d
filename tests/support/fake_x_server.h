// A stand-in for an X server at a free display number, for the tests of the
// wizard's display probe: it listens where a real one would (the abstract
// socket of a local display, or TCP port 6000 + N on 127.0.0.1) and answers
// each connection as the test chose, on a thread of its own. It speaks no X
// beyond the first bytes of a reply.
#pragma once

#include <atomic>
#include <string>
#include <thread>

class FakeXServer {
 public:
  enum Behaviour {
    kAnswers,  // reads the setup request, replies with a refusal and closes
    kCloses,   // closes each connection at once
    kSilent,   // accepts and never replies: a stopped server, a stale forward
    // Holds the address and takes no connection: a display nobody serves
    // (connecting is refused), which no other test can take meanwhile.
    kAbsent,
  };
  enum Transport { kLocal, kTcp };

  FakeXServer(Behaviour behaviour, Transport transport = kLocal);
  ~FakeXServer();
  FakeXServer(const FakeXServer&) = delete;
  FakeXServer& operator=(const FakeXServer&) = delete;

  // ":N" (local) or "127.0.0.1:N" (TCP); empty when no number was free.
  const std::string& display() const { return m_display; }
  // Connections accepted so far.
  int accepted() const { return m_accepted.load(); }

 private:
  void serve();

  Behaviour m_behaviour;
  int m_listener = -1;
  int m_stop[2] = {-1, -1};
  std::string m_display;
  std::atomic<int> m_accepted{0};
  std::thread m_thread;
};
