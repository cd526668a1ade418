"""A fleet rejoining a restarted registry: MEMBERS Clients in PROCESSES worker
processes (every other one watching a small pool, the rest watching
nothing) join a registry run by serve_registry; the registry is killed
(SIGKILL) and a new one started on the same port. Measured: the time from the
new registry's announced line (it listens) until its listing shows every
member again, and the connection attempts the kernel dropped meanwhile
(TcpExt ListenDrops of this network namespace, which counts every listener
here: run it on a machine that is otherwise quiet on loopback).

    MURLO_BUILD=build-release /usr/bin/python3 bench/bench_fleet_restart.py [--json]
Env: MEMBERS (2000), PROCESSES (20), TRIALS (3), DOWN_S (0: the new registry
is started as soon as the old one is gone), TRACE (1: the count as it grows).
"""

import http.client
import json
import os
import resource
import statistics
import subprocess
import sys
import time

from processes import read_line, reap

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("MURLO_BUILD", os.path.join(ROOT, "build"))
MODULE_DIR = os.path.join(BUILD, "client")

MEMBERS = int(os.environ.get("MEMBERS", "2000"))
PROCESSES = int(os.environ.get("PROCESSES", "20"))
TRIALS = int(os.environ.get("TRIALS", "3"))
DOWN_S = float(os.environ.get("DOWN_S", "0"))
TTL_MS = 10_000
POOL = "fleet"
# What every other member watches: a pool of its own, so that the measure is
# the rejoin and not the fan-out of the fleet's roster to a thousand watchers.
WATCHED = "jobs"

SERVE = ("import sys; sys.path.insert(0, sys.argv[1]); import _murlo; "
         "_murlo.serve_registry(sys.argv[2], %d)" % TTL_MS)

# A worker: starts its Clients, says "ready", then waits for "quit" on stdin.
WORKER = r"""
import os, resource, sys
sys.path.insert(0, sys.argv[1])
import _murlo
url, lo, hi = sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
clients = []
for i in range(lo, hi):
    c = _murlo.Client(url, "%s", i, 1, "rr")
    if i %% 2:
        c.watch(["%s"])
    if not c.start(10000) or not c.accepted:
        print("failed %%d %%s" %% (i, c.last_error()), flush=True)
        sys.exit(1)
    clients.append(c)
print("ready", flush=True)
sys.stdin.readline()
os._exit(0)  # no orderly shutdown of hundreds of runtimes
""" % (POOL, WATCHED)


def listen_drops():
    """TcpExt ListenDrops of this network namespace."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            return int(dict(zip(names.split()[1:], values.split()[1:]))["ListenDrops"])
    return 0


class Listing:
    """GET /v1/pools on one kept-alive connection, so that polling adds no
    connection attempts of its own to the burst it measures."""

    def __init__(self, address):
        host, port = address.rsplit(":", 1)
        self.conn = http.client.HTTPConnection(host, int(port), timeout=5)

    def members(self):
        try:
            self.conn.request("GET", "/v1/pools")
            return json.loads(self.conn.getresponse().read()).get(POOL, {}).get("members", 0)
        except (OSError, http.client.HTTPException):
            self.conn.close()
            return 0


def start_registry(listen):
    proc = subprocess.Popen([sys.executable, "-c", SERVE, MODULE_DIR, listen], stdout=subprocess.PIPE)
    address = read_line(proc, 20)
    return proc, address, time.monotonic()


def wait_listed(listing, since, limit_s=60):
    trace = os.environ.get("TRACE")
    while True:
        n = listing.members()
        if trace:
            print("    %.3f s: %d listed" % (time.monotonic() - since, n), file=sys.stderr)
        if n == MEMBERS:
            return time.monotonic() - since
        if time.monotonic() - since > limit_s:
            raise RuntimeError("not every member came back within %d s" % limit_s)
        time.sleep(0.005)


def main():
    as_json = "--json" in sys.argv[1:]
    out = sys.stderr if as_json else sys.stdout
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    registry, address, _ = start_registry("127.0.0.1:0")
    url = "http://" + address
    workers = []
    try:
        step = -(-MEMBERS // PROCESSES)
        for lo in range(1, MEMBERS + 1, step):
            hi = min(lo + step, MEMBERS + 1)
            workers.append(subprocess.Popen([sys.executable, "-c", WORKER, MODULE_DIR, url, str(lo), str(hi)],
                                            stdin=subprocess.PIPE, stdout=subprocess.PIPE))
        for w in workers:
            line = read_line(w, 300)
            if line != "ready":
                raise RuntimeError("a worker failed: %s" % line)
        wait_listed(Listing(address), time.monotonic())
        back, dropped = [], []
        for trial in range(TRIALS):
            # Every closure brings a member back, however soon after the last
            # one: the next restart follows at once.
            drops = listen_drops()
            killed = time.monotonic()
            registry.kill()
            registry.wait()
            time.sleep(DOWN_S)
            registry, _, listening = start_registry(address)
            if os.environ.get("TRACE"):
                print("    down for %.3f s" % (listening - killed), file=sys.stderr)
            back.append(wait_listed(Listing(address), listening))
            dropped.append(listen_drops() - drops)
            print("  trial %d: all %d members listed %.3f s after the new registry listened; %d connection "
                  "attempts dropped" % (trial + 1, MEMBERS, back[-1], dropped[-1]), file=out)
        print("fleet restart (medians of %d): %d members in %d processes back in %.3f s, %d attempts dropped" % (
            TRIALS, MEMBERS, len(workers), statistics.median(back), statistics.median(dropped)), file=out)
        if as_json:
            print(json.dumps({"members": MEMBERS, "processes": len(workers), "back_s": back, "dropped": dropped}))
    finally:
        for w in workers:
            try:
                w.stdin.write(b"quit\n")
                w.stdin.flush()
            except OSError:
                pass
        reap(workers, registry, 20)


if __name__ == "__main__":
    main()
