// The fake X server: a listener at the first free display number from 7000
// on, and a thread that answers its connections until the server goes.
#include "tests/support/fake_x_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

namespace {

const int kFirstNumber = 7000;
const int kNumbers = 500;

// Binds a listener for display `number` (listening unless `listens` is
// false); -1 when that one is taken.
int listen_at(FakeXServer::Transport transport, int number, bool listens) {
  const int fd = socket(transport == FakeXServer::kLocal ? AF_UNIX : AF_INET,
                        SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int bound = -1;
  if (transport == FakeXServer::kLocal) {
    const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path + 1, name.data(), name.size());  // abstract: a leading NUL
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 + name.size()));
  } else {
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  if (bound != 0 || (listens && listen(fd, 16) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

FakeXServer::FakeXServer(Behaviour behaviour, Transport transport) : m_behaviour(behaviour) {
  for (int n = kFirstNumber; n < kFirstNumber + kNumbers && m_listener < 0; ++n) {
    m_listener = listen_at(transport, n, behaviour != kAbsent);
    if (m_listener >= 0) m_display = (transport == kLocal ? ":" : "127.0.0.1:") + std::to_string(n);
  }
  if (m_listener < 0 || behaviour == kAbsent || pipe2(m_stop, O_CLOEXEC) != 0) return;
  m_thread = std::thread([this] { serve(); });
}

FakeXServer::~FakeXServer() {
  if (m_thread.joinable()) {
    const char byte = 1;
    const ssize_t ignored = write(m_stop[1], &byte, 1);  // a full pipe wakes it as well
    (void)ignored;
    m_thread.join();
  }
  for (int fd : {m_listener, m_stop[0], m_stop[1]}) {
    if (fd >= 0) close(fd);
  }
}

void FakeXServer::serve() {
  std::vector<int> held;  // the silent server's connections, open to the end
  for (;;) {
    struct pollfd wait[2] = {{m_listener, POLLIN, 0}, {m_stop[0], POLLIN, 0}};
    if (poll(wait, 2, -1) < 0) continue;
    if (wait[1].revents != 0) break;
    const int client = accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    ++m_accepted;
    if (m_behaviour == kSilent) {
      held.push_back(client);
      continue;
    }
    if (m_behaviour == kAnswers) {
      char request[12];
      if (read(client, request, sizeof request) > 0) {
        // "Failed", no reason, protocol 11.0, no additional data.
        const unsigned char reply[8] = {0, 0, 11, 0, 0, 0, 0, 0};
        const ssize_t ignored = write(client, reply, sizeof reply);  // the client may be gone
        (void)ignored;
      }
    }
    close(client);
  }
  for (int fd : held) close(fd);
}
