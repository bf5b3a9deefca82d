// The close request in the trace of both test windows: "close-request" as
// the window manager's close arrives, "close-request-done" once the wizard
// has dealt with it. Header-only: each window's program has its own toolkit.
#pragma once

#include <glib-object.h>

#include "tests/support/seams/seams_trace.h"

// An emission hook of the toolkit's close signal: it runs before the
// signal's handlers, and the idle it adds once their emission is over.
inline gboolean trace_close_request(GSignalInvocationHint*, guint, const GValue*, gpointer) {
  trace_line("close-request");
  g_idle_add(
      [](gpointer) -> gboolean {
        trace_line("close-request-done");
        return FALSE;
      },
      nullptr);
  return TRUE;
}
