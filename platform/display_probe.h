// Whether the X server a DISPLAY names answers, found out without Xlib and
// within a time: its socket is connected and the X connection setup sent,
// and any answer counts. A toolkit's own connection waits for the answer
// without a limit and with every signal held, so a stopped server (or a
// stale "ssh -X" forward, which accepts and never replies) would hold the
// process for ever. What the server says (even "no" to a missing
// authorization) is the toolkit's to read.
#pragma once

#include <string>

struct XDisplayAddress {
  // The local server's sockets (":N", "unix:N"): the abstract one Linux X
  // servers listen on, then the one in /tmp/.X11-unix; else TCP to `host`
  // at port 6000 + N.
  bool local = true;
  std::string host;
  int number = 0;
};

// Reads ":N", ":N.S", "unix:N[.S]", "host:N[.S]" and "[v6-address]:N[.S]";
// false for any other form (DECnet's "host::N", a path, an empty name).
bool parse_x_display(const std::string& display, XDisplayAddress* address);

enum class DisplayAnswer {
  kAnswers,  // the server answered, or closed the connection: it is there
  kAbsent,   // nothing listens at the display's address (or it has no address)
  kSilent,   // connected (or connecting), and no answer within the time
  // A cancel signal ended the wait (platform/console.h: the signals are let
  // through while it waits).
  kCancelled,
  kUnknownForm,  // a name parse_x_display does not read: the toolkit decides
};

// Connects to the display and sends the X connection setup request; waits
// up to `timeoutMs` in all, host name lookup aside (a name that needs one
// resolves as the system resolves it).
DisplayAnswer probe_x_display(const std::string& display, long timeoutMs);
