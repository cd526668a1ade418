"""Ctrl-C during a call that blocks: wait_revision, the bounded beats of start
and leave, and serve_registry end with the exception Python's handler raises,
as time.sleep does, in real child processes sent real signals. The client is
left consistent (start's loop beats on, leave's runtime is shut down), the
registry's listener, connections and threads are gone, a handler that does not
raise runs during the wait without ending it, and off the main thread
serve_registry serves on."""

import http.client
import json
import os
import signal
import subprocess
import time

import pytest

from murlo_fixtures import (MODULE_DIR, PYTHON, eventually, free_port, members, murlo, read_line,  # noqa: F401
                            serve_in_threads, start_registry)

LEFT = "this client has left its pool. A new Client with a fresh incarnation joins again."

# Far beyond the bound a test allows for the interruption: an uninterrupted
# call would still be blocked when the test gives up.
LONG_MS = 60_000
PROMPT_S = 15

PRELUDE = r"""
import json, os, signal, sys, threading, time
sys.path.insert(0, sys.argv[1])
import _murlo

def say(*parts):
    print(json.dumps(parts), flush=True)

def threads(name=None):
    n = 0
    for t in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/comm" % t) as f:
                n += name is None or f.read().strip() == name
        except OSError:
            pass
    return n

def sockets():
    n = 0
    for fd in os.listdir("/proc/self/fd"):
        try:
            n += os.readlink("/proc/self/fd/" + fd).startswith("socket:")
        except OSError:
            pass
    return n

def eventually(check, limit=20.0):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True
"""

# x86-64 system call numbers a blocked call sits in: futex (a condition
# variable or a future), and the epoll waits of a thread that drives an
# io_context; clock_nanosleep for time.sleep.
FUTEX = {"202"}
EPOLL = {"232", "281", "441"}
SLEEP = {"230"}


class Child:
    """A Python process running PRELUDE + `code` with the module's folder and
    `args` as its arguments; its lines are JSON, or an announced address."""

    def __init__(self, code, *args):
        self.proc = subprocess.Popen([PYTHON, "-c", PRELUDE + code, MODULE_DIR, *map(str, args)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def line(self, timeout=30):
        line = read_line(self.proc.stdout.fileno(), time.monotonic() + timeout)
        if not line:
            self.proc.kill()
            raise AssertionError("the child said nothing: " + self.proc.stderr.read().decode())
        return line.decode().rstrip("\n")

    def said(self, timeout=30):
        return json.loads(self.line(timeout))

    def blocked_in(self, calls):
        """Waits until the child's main thread sits in one of `calls`."""
        def syscall():
            with open("/proc/%d/syscall" % self.proc.pid) as f:
                return f.read().split()[0]
        eventually(lambda: syscall() in calls, timeout=30)

    def signal(self, sig=signal.SIGINT):
        os.kill(self.proc.pid, sig)
        return time.monotonic()

    def tell(self, text):
        self.proc.stdin.write(text.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self):
        """The child's exit code once it has ended by itself."""
        return self.proc.wait(timeout=30)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for pipe in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            pipe.close()


@pytest.fixture
def silent_peer():
    """A listener that accepts connections and never answers a byte."""
    held = []
    listener, url = serve_in_threads(held.append)
    yield url
    listener.close()
    for conn in held:
        conn.close()


INTERRUPTED_CALL = r"""
c = _murlo.Client(sys.argv[2], "sig", 1, 1, "rr")
say("calling")
t0 = time.monotonic()
try:
    {call}
    say("returned", time.monotonic() - t0)
    sys.exit(0)
except KeyboardInterrupt:
    say("KeyboardInterrupt")
{after}
"""

# What each interrupted call leaves: the client goes on working.
AFTER_WAIT = r"""
rev = c.cache_revision()
c.wake()
say(c.wait_revision(rev, 10000) - rev)
"""

# The runtime is stored and its loop beats on against the silent peer (its own
# deadline is 750 ms); leave then sends nothing (nothing was ever answered)
# and the runtime's threads end.
AFTER_START = r"""
failed = c.stats()["beats_failed"]
loop_beats = eventually(lambda: c.stats()["beats_failed"] > failed)
running = threads("murlo")
c.leave()
say(loop_beats, running, c.stats()["beats_ok"], eventually(lambda: threads("murlo") == 0))
"""


@pytest.mark.parametrize("call,after,expected", [
    ("c.wait_revision(c.cache_revision(), %d)" % LONG_MS, AFTER_WAIT, [1]),
    ("c.start(%d)" % LONG_MS, AFTER_START, [True, 2, 0, True]),
], ids=["wait_revision", "start"])
def test_sigint_interrupts_a_blocking_call(murlo, silent_peer, call, after, expected):
    child = Child(INTERRUPTED_CALL.format(call=call, after=after), silent_peer)
    try:
        assert child.said() == ["calling"]
        child.blocked_in(FUTEX)
        sent = child.signal()
        assert child.said(timeout=PROMPT_S) == ["KeyboardInterrupt"]
        assert time.monotonic() - sent < PROMPT_S
        assert child.said() == expected
        assert child.finish() == 0
    finally:
        child.close()


INTERRUPTED_LEAVE = r"""
c = _murlo.Client(sys.argv[2], "sig-leave", 1, 1, "rr")
say(c.start())
sys.stdin.readline()
try:
    c.leave()
    say("returned")
except KeyboardInterrupt:
    say("KeyboardInterrupt")
# Left for good all the same, and the runtime is shut down.
try:
    c.start()
    refused = None
except RuntimeError as e:
    refused = str(e)
say(refused, c.leave(), eventually(lambda: threads("murlo") == 0))
"""


def test_sigint_interrupts_the_final_beat_of_leave(start_registry):
    r = start_registry()
    child = Child(INTERRUPTED_LEAVE, r.url)
    try:
        assert child.said() == [True]
        # Stopped, the registry's kernel still takes the final beat's
        # connection and request, but nothing answers them.
        os.kill(r.proc.pid, signal.SIGSTOP)
        try:
            child.tell("leave")
            child.blocked_in(FUTEX)
            sent = child.signal()
            assert child.said(timeout=PROMPT_S) == ["KeyboardInterrupt"]
            # Well within leave's own bound of 5 s.
            assert time.monotonic() - sent < 4
        finally:
            os.kill(r.proc.pid, signal.SIGCONT)
        assert child.said() == [LEFT, None, True]
        assert child.finish() == 0
    finally:
        child.close()


HANDLED_WAIT = r"""
handled = []
signal.signal(signal.SIGINT, lambda *_: handled.append(time.monotonic()))
c = _murlo.Client("http://127.0.0.1:1", "sig", 1, 1, "rr")
rev = c.cache_revision()
say("calling")
t0 = time.monotonic()
got = c.wait_revision(rev, 5000)
t1 = time.monotonic()
say(got == rev, t1 - t0, len(handled), handled[0] - t0 if handled else None)
"""


def test_a_handler_that_does_not_raise_runs_during_the_wait_without_ending_it(murlo):
    child = Child(HANDLED_WAIT)
    try:
        assert child.said() == ["calling"]
        child.blocked_in(FUTEX)
        child.signal()
        unchanged, waited, handled, ran_at = child.said()
        # The whole timeout waited out, and the handler run once, during the
        # wait (sent as soon as the call blocked), not once the call returned.
        assert unchanged and waited >= 4.99 and handled == 1
        assert ran_at < waited - 2
        assert child.finish() == 0
    finally:
        child.close()


SERVE = r"""
signal.signal(signal.SIGUSR1, lambda *_: say("handled"))
port = int(sys.argv[2])
for round in (1, 2):
    try:
        _murlo.serve_registry("127.0.0.1:%d" % port, 1000)
        say("returned")
    except KeyboardInterrupt:
        # The runtime's threads are joined and every socket is closed.
        say("KeyboardInterrupt", round, threads(), sockets())
"""


def health(port):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    conn.request("GET", "/health")
    assert conn.getresponse().read() == b'{"status":"ok","version":"0.17.0","protocol":2}'
    return conn


def test_sigint_stops_serve_registry_and_frees_its_port(members):
    port = free_port()
    child = Child(SERVE, port)
    try:
        assert child.line() == "127.0.0.1:%d" % port
        # Connections of both kinds, open on the workers: an HTTP/1.1 one kept
        # alive and a member's HTTP/2 one, its beats held.
        kept = health(port)
        c = members("http://127.0.0.1:%d" % port, "sig-serve", 1)
        c.watch(["sig-serve"])
        assert c.start() is True
        # A handler that does not raise runs while it serves, and it serves on.
        child.blocked_in(EPOLL)
        child.signal(signal.SIGUSR1)
        assert child.said() == ["handled"]
        health(port).close()

        child.blocked_in(EPOLL)
        child.signal()
        assert child.said(timeout=PROMPT_S) == ["KeyboardInterrupt", 1, 1, 0]
        # The registry closed the kept connection.
        kept.sock.settimeout(20)
        assert kept.sock.recv(1) == b""
        kept.close()

        # The same process serves the same port again, and stops again.
        assert child.line() == "127.0.0.1:%d" % port
        health(port).close()
        child.blocked_in(EPOLL)
        child.signal()
        assert child.said(timeout=PROMPT_S) == ["KeyboardInterrupt", 2, 1, 0]
        assert child.finish() == 0
    finally:
        child.close()


SERVE_IN_A_THREAD = r"""
threading.Thread(target=_murlo.serve_registry, args=("127.0.0.1:0", 1000), daemon=True).start()

def interrupt_the_main_thread():
    # SIGINT aimed at the main thread: a signal sent to the process may be
    # delivered to any thread that does not block it, and only the main
    # thread's sleep would end for it.
    sys.stdin.readline()
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

threading.Thread(target=interrupt_the_main_thread, daemon=True).start()
try:
    time.sleep(%d)
except KeyboardInterrupt:
    say("KeyboardInterrupt")
sys.stdin.readline()
os._exit(0)
""" % (LONG_MS // 1000)


def test_serve_registry_off_the_main_thread_serves_on_after_sigint(murlo):
    child = Child(SERVE_IN_A_THREAD)
    try:
        port = int(child.line().rsplit(":", 1)[1])
        child.blocked_in(SLEEP)
        child.tell("interrupt")
        # The main thread's sleep takes the interrupt; the registry does not.
        assert child.said(timeout=PROMPT_S) == ["KeyboardInterrupt"]
        health(port).close()
        child.tell("exit")
        assert child.finish() == 0
    finally:
        child.close()
