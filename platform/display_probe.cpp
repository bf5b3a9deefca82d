// The X display probe: the name's address, a connection that never blocks,
// the setup request, and a wait for any answer that the cancel signals may
// end.
#include "platform/display_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace {

// A backlog that is full takes no connection; it is tried again this often.
const long long kRetryNs = 20LL * 1000 * 1000;

long long now_ns() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// Closes the descriptor when it goes out of scope.
struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) close(fd);
  }
};

enum Connect { kConnected, kRefused, kTimedOut, kSignal };

Connect result_of_wait(int waited) { return waited < 0 ? kSignal : kTimedOut; }

// Connects `sock` to `address` by `deadline` (CLOCK_MONOTONIC, ns).
Connect connect_by(Socket& sock, int family, const sockaddr* address, socklen_t length,
                   long long deadline) {
  sock.fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) return kRefused;
  for (;;) {
    if (connect(sock.fd, address, length) == 0) return kConnected;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      // A local listener whose backlog is full: nobody takes connections.
      const long long left = deadline - now_ns();
      if (left <= 0) return kTimedOut;
      const int waited = wait_for_descriptor(-1, 0, left < kRetryNs ? left : kRetryNs, nullptr);
      if (waited < 0) return kSignal;
      continue;
    }
    if (errno != EINPROGRESS) return kRefused;
    short revents = 0;
    const int waited = wait_for_descriptor(sock.fd, POLLOUT, deadline - now_ns(), &revents);
    if (waited <= 0) return result_of_wait(waited);
    int error = 0;
    socklen_t size = sizeof error;
    if (getsockopt(sock.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
      return kRefused;
    }
    return kConnected;
  }
}

Connect connect_local(Socket& sock, int number, long long deadline) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  // The abstract name first (a leading NUL, no file), as the X libraries
  // try it: a server in another mount namespace is still found.
  for (bool abstract : {true, false}) {
    struct sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return kRefused;
    memcpy(address.sun_path + offset, path.data(), path.size());
    const socklen_t length = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) +
                                                    offset + path.size() + (abstract ? 0 : 1));
    Socket attempt;
    const Connect got =
        connect_by(attempt, AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, deadline);
    if (got == kRefused) continue;
    sock.fd = attempt.fd;
    attempt.fd = -1;
    return got;
  }
  return kRefused;
}

Connect connect_tcp(Socket& sock, const std::string& host, int number, long long deadline) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(6000 + number).c_str(), &hints, &found) != 0) {
    return kRefused;
  }
  Connect result = kRefused;
  for (struct addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Socket attempt;
    result = connect_by(attempt, a->ai_family, a->ai_addr, a->ai_addrlen, deadline);
    if (result == kRefused) continue;
    sock.fd = attempt.fd;
    attempt.fd = -1;
    break;
  }
  freeaddrinfo(found);
  return result;
}

bool all_digits(const std::string& text) {
  if (text.empty() || text.size() > 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool parse_x_display(const std::string& display, XDisplayAddress* address) {
  const size_t colon = display.rfind(':');
  if (colon == std::string::npos || display.find('/') != std::string::npos) return false;
  std::string host = display.substr(0, colon);
  std::string number = display.substr(colon + 1);
  const size_t dot = number.find('.');
  if (dot != std::string::npos) {
    if (!all_digits(number.substr(dot + 1))) return false;
    number.resize(dot);
  }
  if (!all_digits(number)) return false;
  // "host::N" is DECnet's.
  if (!host.empty() && host.back() == ':' && host.front() != '[') return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  address->local = host.empty() || host == "unix";
  address->host = address->local ? std::string() : host;
  address->number = atoi(number.c_str());
  return true;
}

DisplayAnswer probe_x_display(const std::string& display, long timeoutMs) {
  XDisplayAddress address;
  if (!parse_x_display(display, &address)) return DisplayAnswer::kUnknownForm;
  const long long deadline = now_ns() + static_cast<long long>(timeoutMs) * 1000000LL;
  Socket sock;
  const Connect connected = address.local
                                ? connect_local(sock, address.number, deadline)
                                : connect_tcp(sock, address.host, address.number, deadline);
  if (connected == kRefused) return DisplayAnswer::kAbsent;
  if (connected == kSignal) return DisplayAnswer::kCancelled;
  if (connected == kTimedOut) return DisplayAnswer::kSilent;
  // The connection setup: byte order "l" (least significant byte first),
  // protocol 11.0, no authorization; twelve bytes a new socket always takes.
  const unsigned char setup[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  if (send(sock.fd, setup, sizeof setup, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof setup)) {
    // Gone already: something was there and has closed the connection.
    return DisplayAnswer::kAnswers;
  }
  short revents = 0;
  const int waited = wait_for_descriptor(sock.fd, POLLIN, deadline - now_ns(), &revents);
  if (waited < 0) return DisplayAnswer::kCancelled;
  if (waited == 0) return DisplayAnswer::kSilent;
  return DisplayAnswer::kAnswers;  // a reply, or the end of the connection
}
