"""The child processes of the module benchmarks: a line read from one with a
time limit, and workers and a registry ended however the run ended."""

import select
import subprocess


def read_line(proc, timeout):
    """One line of a child's standard output, or RuntimeError after `timeout` seconds."""
    fd = proc.stdout.fileno()
    if not select.select([fd], [], [], timeout)[0]:
        raise RuntimeError("no answer from pid %d within %.0f s" % (proc.pid, timeout))
    line = proc.stdout.readline().decode().strip()
    if not line:
        raise RuntimeError("pid %d ended (exit %s)" % (proc.pid, proc.poll()))
    return line


def reap(workers, registry, timeout):
    """Waits up to `timeout` seconds for each worker (killing the ones still
    there), then kills the registry."""
    for w in workers:
        try:
            w.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            w.kill()
            w.wait()
    registry.kill()
    registry.wait()
