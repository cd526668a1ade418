"""serve_registry: the lease floor, start-up failures as RuntimeError, the
announced line on the process's own standard output, serving while the rest of
the process goes on, and more members than a common descriptor limit."""

import http.client
import json
import os
import resource
import socket
import subprocess
import time
import urllib.request

import pytest

from murlo_fixtures import MODULE_DIR, PYTHON, Registry, free_port, murlo, read_line  # noqa: F401  (fixture)

FLOOR = ("--ttl-ms {} is below the 200ms floor: clients beat at ttl/4 and no faster than every 50ms, "
         "so members would expire between heartbeats and the roster would flap")


def serve_in_child(code, timeout=20):
    """Starts `code` (which serves) in a child; returns it and the first line of its standard output."""
    proc = subprocess.Popen([PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n" % MODULE_DIR + code],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = read_line(proc.stdout.fileno(), time.monotonic() + timeout)
    return proc, line


def stop(proc):
    proc.kill()
    proc.wait(timeout=20)
    proc.stdout.close()
    proc.stderr.close()


@pytest.mark.parametrize("ttl_ms", [199, 0, 1])
def test_a_lease_below_the_floor_is_refused(murlo, ttl_ms, capfd):
    with pytest.raises(RuntimeError) as e:
        murlo.serve_registry("127.0.0.1:0", ttl_ms)
    assert str(e.value) == FLOOR.format(ttl_ms)
    assert capfd.readouterr().out == ""


def test_a_lease_of_200_serves():
    r = Registry(ttl_ms=200)
    try:
        assert r.proc.poll() is None
        host, port = r.address.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        socket.create_connection((host, int(port)), timeout=10).close()
    finally:
        r.stop()


@pytest.mark.parametrize("args,error,text", [
    (("127.0.0.1:0", -1), OverflowError, None),
    (("127.0.0.1:0", 2**64), OverflowError, None),
    (("127.0.0.1:0", 1000.0), TypeError, "argument 'ttl_ms': "),
    ((b"127.0.0.1:0", 1000), TypeError, "argument 'listen': "),
    (("127.0.0.1:0",), TypeError, "missing required argument 'ttl_ms' (pos 2)"),
    (("127.0.0.1:0", 1000, 1), TypeError, "takes at most 2 arguments (3 given)"),
])
def test_conversion_errors_come_before_anything_starts(murlo, args, error, text, capfd):
    with pytest.raises(error) as e:
        murlo.serve_registry(*args)
    assert type(e.value) is error
    if text is not None:
        assert text in str(e.value)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("listen,text", [
    ("no-colon", "invalid socket address"),
    ("127.0.0.1:99999", "invalid port value"),
])
def test_an_address_that_cannot_be_read(murlo, listen, text, capfd):
    with pytest.raises(RuntimeError) as e:
        murlo.serve_registry(listen, 1000)
    assert str(e.value) == text
    assert capfd.readouterr().out == ""


def test_an_address_in_use(murlo, capfd):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    try:
        with pytest.raises(RuntimeError) as e:
            murlo.serve_registry("127.0.0.1:%d" % taken.getsockname()[1], 1000)
        assert str(e.value) == "Address already in use (os error 98)"
        assert capfd.readouterr().out == ""
    finally:
        taken.close()
    # Nothing of the failed call lives on: the same thread can try again.
    with pytest.raises(RuntimeError, match="below the 200ms floor"):
        murlo.serve_registry("127.0.0.1:0", 100)


def test_the_line_goes_to_descriptor_1_whatever_sys_stdout_is():
    proc, line = serve_in_child(
        "import io, _murlo\n"
        "sys.stdout = io.StringIO()\n"
        "print('not this')\n"
        "_murlo.serve_registry('127.0.0.1:0', 1000)\n")
    try:
        assert line.startswith(b"127.0.0.1:") and line.endswith(b"\n")
        assert int(line[len("127.0.0.1:"):]) > 0
        time.sleep(0.2)
        assert proc.poll() is None  # still serving
    finally:
        stop(proc)


def test_sigpipe_at_its_default_and_nobody_reading_the_line_still_serves():
    # Many command-line tools restore SIGPIPE's default action; the announced
    # line then goes into a pipe whose reader has gone.
    port = free_port()
    r, w = os.pipe()
    os.close(r)
    proc = subprocess.Popen([PYTHON, "-c", "import signal, sys; sys.path.insert(0, %r)\n" % MODULE_DIR +
                             "signal.signal(signal.SIGPIPE, signal.SIG_DFL)\n"
                             "import _murlo\n"
                             "_murlo.serve_registry('127.0.0.1:%d', 1000)\n" % port],
                            stdout=w, stderr=subprocess.PIPE)
    os.close(w)
    try:
        deadline = time.monotonic() + 20
        while True:
            assert proc.poll() is None, "the host ended with %d" % proc.returncode
            try:
                with urllib.request.urlopen("http://127.0.0.1:%d/health" % port, timeout=10) as health:
                    assert json.loads(health.read())["status"] == "ok"
                break
            except OSError:
                assert time.monotonic() < deadline, "nothing served on port %d" % port
                time.sleep(0.05)
        assert proc.poll() is None
    finally:
        proc.kill()
        proc.wait(timeout=20)
        proc.stderr.close()


def test_a_failed_start_leaves_the_open_files_limit_as_it_was():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard <= 256:
        pytest.skip("the hard limit on open files is %d here" % hard)
    # Children started after the failed call inherit whatever it left.
    out = subprocess.run([PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n" % MODULE_DIR + """
import resource, socket, _murlo
resource.setrlimit(resource.RLIMIT_NOFILE, (256, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
taken = socket.socket()
taken.bind(("127.0.0.1", 0))
taken.listen(1)
try:
    _murlo.serve_registry("127.0.0.1:%d" % taken.getsockname()[1], 1000)
except RuntimeError as e:
    print(e)
print(resource.getrlimit(resource.RLIMIT_NOFILE)[0])
"""], capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    assert out.stdout.decode().splitlines() == ["Address already in use (os error 98)", "256"]


SERVE_AND_JOIN = r"""
import os, threading, time, _murlo
r, w = os.pipe()
saved = os.dup(1)
os.dup2(w, 1)  # catch the announced line in this process
t = threading.Thread(target=_murlo.serve_registry, args=("127.0.0.1:0", 2000), daemon=True)
t.start()
line = b""
while not line.endswith(b"\n"):
    line += os.read(r, 1)
os.dup2(saved, 1)
names = set()
for tid in os.listdir("/proc/self/task"):
    with open("/proc/self/task/%s/comm" % tid) as f:
        names.add(f.read().strip())
c = _murlo.Client("http://" + line.decode().strip(), "p", 1, 1, "rr")
c.watch(["p"])
print(c.start(), "murlo" in names, flush=True)
deadline = time.monotonic() + 20
while c.lookup("p") == "[]" and time.monotonic() < deadline:
    c.wait_revision(c.cache_revision(), 100)
print(c.lookup("p"), flush=True)
c.leave()
os._exit(0)  # the serving thread never returns
"""


def test_other_threads_run_and_join_while_one_serves():
    out = subprocess.run([PYTHON, "-c", "import sys; sys.path.insert(0, %r)\n" % MODULE_DIR + SERVE_AND_JOIN],
                         capture_output=True, timeout=60)
    assert out.returncode == 0, out.stderr.decode()
    # The registry's own threads are not the client's "murlo" workers.
    assert out.stdout.decode().splitlines() == [
        "True False",
        '[{"id":1,"incarnation":1,"state":{},"ready":false}]',
    ]


def open_files_limits(pid):
    """The (soft, hard) limit on open files of process `pid`, as the kernel reports it."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return int(soft), int(hard)
    raise AssertionError("no open files line")


def test_a_soft_limit_of_1024_open_files_admits_1500_members(murlo):
    # A login shell's or a service manager's soft default, under a hard limit
    # far above it: the registry raises the soft one once it is bound, so
    # every member's connection is accepted and answered.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 8192:
        pytest.skip("the hard limit on open files is %d here" % hard)
    child_hard = 8192 if hard == resource.RLIM_INFINITY else hard
    members = 1500
    r = Registry(ttl_ms=60_000, preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, child_hard)))
    # This process holds a connection per member too.
    resource.setrlimit(resource.RLIMIT_NOFILE, (child_hard, hard))
    conns = []
    try:
        assert open_files_limits(r.proc.pid) == (child_hard, child_hard)
        host, port = r.address.rsplit(":", 1)
        for i in range(1, members + 1):
            c = http.client.HTTPConnection(host, int(port), timeout=10)
            c.connect()
            conns.append(c)
        for i, c in enumerate(conns, 1):
            body = {"pool": "crowd", "slot": None, "id": i, "incarnation": 1, "policy": "rr", "size": None,
                    "url": None, "state": {}, "ready": True, "leaving": False, "exclusive": False, "methods": [],
                    "watch": [], "seen": {}, "hold_ms": 0}
            c.request("POST", "/v1/beat", json.dumps(body))
            answer = c.getresponse()
            assert answer.status == 200, i
            assert json.loads(answer.read())["accepted"] is True, i
        with urllib.request.urlopen(r.url + "/v1/pools", timeout=10) as listing:
            assert json.loads(listing.read())["crowd"]["members"] == members
        # With every member's connection still open, a new Client joins.
        late = murlo.Client(r.url, "crowd", members + 1, 1, "rr")
        assert late.start(5000) is True, late.last_error()
        assert late.accepted
        late.leave()
    finally:
        for c in conns:
            c.close()
        r.stop()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
