# Stand-ins for an X server, for the tests of the installer's look at its display before a
# window is tried: a listener at a free display number, where a local server's abstract socket
# would be, that answers each connection setup as a server refusing the client would, or
# accepts and never replies (a stopped server, a stale "ssh -X" forward), on a thread of its
# own; and a real Xvfb at a number of its own that a test can stop.
import os
import select
import signal
import socket
import subprocess
import threading

from harness import WAIT, Timeout, kill_group

# The numbers the tests take; Xvfb -displayfd (the harness's X servers) starts from 0.
FIRST_NUMBER, LAST_NUMBER = 7500, 7999
# An X server's refusal: "Failed", no reason, protocol 11.0, no more data.
REFUSAL = bytes([0, 0, 11, 0, 0, 0, 0, 0])


class FakeDisplay:
    """A display whose server answers the first `answered` connections (all of them by
    default) and holds every later one open without a word."""

    def __init__(self, answered=None):
        self.answered = answered
        self.accepted = 0
        self.lock = threading.Condition()
        self.sock = None
        for n in range(FIRST_NUMBER, LAST_NUMBER):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.bind("\0/tmp/.X11-unix/X%d" % n)
            except OSError:
                s.close()
                continue
            self.sock, self.display = s, ":%d" % n
            break
        if self.sock is None:
            raise AssertionError("no free display number")
        self.sock.listen(16)
        self.held = []
        self.stop_r, self.stop_w = os.pipe()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            ready, _, _ = select.select([self.sock, self.stop_r], [], [])
            if self.stop_r in ready:
                return
            client, _ = self.sock.accept()
            with self.lock:
                self.accepted += 1
                answer = self.answered is None or self.accepted <= self.answered
                self.lock.notify_all()
            if not answer:
                self.held.append(client)
                continue
            try:
                client.recv(12)
                client.sendall(REFUSAL)
            except OSError:
                pass
            client.close()

    def wait_accepted(self, count, timeout=None):
        """Waits until the listener has accepted `count` connections in all."""
        with self.lock:
            if not self.lock.wait_for(lambda: self.accepted >= count, timeout or WAIT):
                raise Timeout("the display's listener accepted %d connections of %d"
                              % (self.accepted, count))

    def close(self):
        os.write(self.stop_w, b"x")
        self.thread.join(timeout=10)
        for s in self.held + [self.sock]:
            s.close()
        os.close(self.stop_r)
        os.close(self.stop_w)


class StoppedXvfb:
    """A real Xvfb at a free number of this range, stopped (SIGSTOP) once it is ready: its
    sockets still take connections, and it answers none."""

    def __init__(self, workdir):
        self.proc = None
        for n in range(LAST_NUMBER, FIRST_NUMBER, -1):
            if os.path.exists("/tmp/.X%d-lock" % n) or os.path.exists("/tmp/.X11-unix/X%d" % n):
                continue
            rfd, wfd = os.pipe()
            with open(os.path.join(workdir, "stopped-xvfb.log"), "ab") as log:
                proc = subprocess.Popen(["Xvfb", ":%d" % n, "-displayfd", str(wfd), "-nolisten",
                                         "tcp", "-screen", "0", "640x480x24"],
                                        pass_fds=(wfd,), stdout=log, stderr=log,
                                        start_new_session=True)
            os.close(wfd)
            ready, _, _ = select.select([rfd], [], [], WAIT)
            said = os.read(rfd, 16) if ready else b""
            os.close(rfd)
            if said.strip() == str(n).encode():
                self.proc, self.display = proc, ":%d" % n
                break
            kill_group(proc)  # another server took the number meanwhile
        if self.proc is None:
            raise AssertionError("no Xvfb could start")
        os.kill(self.proc.pid, signal.SIGSTOP)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
        kill_group(self.proc, signal.SIGTERM)
        kill_group(self.proc)
