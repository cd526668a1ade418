"""Stream resets on one HTTP/2 connection: a member that cuts its held beats
(and beats again) keeps its connection however often it cuts, while a client
that only opens streams and resets them, whatever the streams were doing, is
sent away after about a thousand; so is one that makes the registry reset them
by errors of its own (a stream window overflowed, a body shorter than its
content-length, a malformed request). Spoken in raw frames, so the resets and
the errors go out exactly where the test puts them."""

import socket

import h2.errors
import pytest

from conftest import HEALTH, beat
from raw_h2 import (DATA, END_HEADERS, END_STREAM, HEADERS, PING, PREFACE, RST_STREAM, SETTINGS, RawConnection, frame,
                    hpack_string, request_block)

WINDOW_UPDATE = 8
CANCEL = (8).to_bytes(4, "big")
# A stream window update past 2**31 - 1: a stream error (FLOW_CONTROL_ERROR), the stream reset by the registry.
OVERFLOW = (2**31 - 1).to_bytes(4, "big")
# :method POST, :scheme http (static table), :path and :authority as literals not indexed.
POST_BEAT = b"\x83\x86" + b"\x04" + hpack_string(b"/v1/beat") + b"\x01" + hpack_string(b"x")
# content-length (static table entry 28) 100, a literal not indexed.
LENGTH_100 = b"\x0f\x0d" + hpack_string(b"100")
# A connection-specific field, which HTTP/2 forbids: the request is malformed.
CONNECTION_CLOSE = b"\x00" + hpack_string(b"connection") + hpack_string(b"close")
# Parked: the watched pool stays at version 0, which the beat has seen.
HELD = beat(pool="p", id=7, watch=["quiet"], seen={"quiet": 0}, hold_ms=5_000)
UNHELD = beat(pool="p", id=7, watch=["quiet"], seen={"quiet": 0}, hold_ms=0)
# Past nghttp2's own guard (1,000 resets, then 33 a second) within any time a run takes here.
CUTS = 5_000


class Peer(RawConnection):
    """One HTTP/2 connection; the server's frames are read as they come."""

    def __init__(self, registry):
        super().__init__(socket.create_connection((registry.host, registry.port), timeout=10))
        # Small writes back to back go out at once, not after a delayed acknowledgement.
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The whole connection window at once, for the answers of thousands of streams.
        grow = (2**31 - 1 - 65_535).to_bytes(4, "big")
        self.send(PREFACE + frame(SETTINGS, 0, 0) + frame(WINDOW_UPDATE, 0, 0, grow))
        self.next_id = 1

    def stream(self):
        sid, self.next_id = self.next_id, self.next_id + 2
        return sid

    @staticmethod
    def get(sid, path):
        return frame(HEADERS, END_HEADERS | END_STREAM, sid, request_block(path))

    @staticmethod
    def post(sid, body):
        return frame(HEADERS, END_HEADERS, sid, POST_BEAT) + frame(DATA, END_STREAM, sid, body)

    @staticmethod
    def cut(sid):
        return frame(RST_STREAM, 0, sid, CANCEL)

    def answered(self, sid):
        return self.read_until(lambda: sid in self.ended or self.goaway is not None) and sid in self.ended

    def expect_answer(self, sid):
        assert self.answered(sid), "the connection ended at stream %d: GOAWAY %r" % (sid, self.goaway)
        assert self.status[sid] == "200"

    def round_trip(self):
        """Returns once the registry has taken in everything sent so far (a PING comes back)."""
        acks = self.ping_acks
        self.sock.sendall(frame(PING, 0, 0, b"in-order"))
        assert self.read_until(lambda: self.ping_acks > acks or self.goaway is not None), "the connection closed"
        assert self.goaway is None, "the connection ended: GOAWAY %r" % (self.goaway,)



def _overflow(sid):
    return frame(WINDOW_UPDATE, 0, sid, OVERFLOW)


def _held_beat_parked_then_cut(p):
    # As a member beats: the held beat, then on a change the unheld one, and
    # the held beat before it cut (parked by now: the beat after it was answered).
    last = None
    for _ in range(CUTS):
        held, unheld = p.stream(), p.stream()
        p.sock.sendall((p.cut(last) if last else b"") + p.post(held, HELD) + p.post(unheld, UNHELD))
        p.expect_answer(unheld)
        last = held


def _held_beat_cut_before_it_starts(p):
    for _ in range(CUTS):
        held, unheld = p.stream(), p.stream()
        p.sock.sendall(p.post(held, HELD) + p.cut(held) + p.post(unheld, UNHELD))
        p.expect_answer(unheld)


def _cut_after_its_answer(p):
    # The cut crossed the answer on the wire: it reaches a stream already closed.
    last = None
    for _ in range(CUTS):
        unheld = p.stream()
        p.sock.sendall((p.cut(last) if last else b"") + p.post(unheld, UNHELD))
        p.expect_answer(unheld)
        last = unheld


def _held_beat_reset_by_both(p):
    # The parked held beat reset by the registry too (its window overflowed),
    # the client's cut reaching it before that reset went out, then after:
    # one stream that ended unanswered, charged once either way.
    for i in range(CUTS):
        held, unheld = p.stream(), p.stream()
        p.sock.sendall(p.post(held, HELD) + p.post(unheld, UNHELD))
        p.expect_answer(unheld)
        if i % 2:
            p.sock.sendall(_overflow(held) + p.cut(held))
        else:
            p.sock.sendall(_overflow(held))
            assert p.read_until(lambda: held in p.resets or p.goaway is not None) and p.goaway is None
            p.sock.sendall(p.cut(held))


@pytest.mark.parametrize("member", [_held_beat_parked_then_cut, _held_beat_cut_before_it_starts, _cut_after_its_answer,
                                    _held_beat_reset_by_both],
                         ids=["parked", "before it starts", "after its answer", "reset by both sides"])
def test_a_member_cutting_its_beats_keeps_its_connection(registry, member):
    p = Peer(registry)
    try:
        member(p)
        sid = p.stream()
        p.sock.sendall(p.get(sid, b"/health"))
        p.expect_answer(sid)
        assert p.body[sid] == HEALTH
        assert p.goaway is None
    finally:
        p.close()


def _sent_away(p, ids):
    """The connection ended with ENHANCE_YOUR_CALM once the first thousand
    resets were spent, well before the last of `ids`; a new one is served."""
    try:
        p.read_until(lambda: p.closed)
    except AssertionError:
        pass  # still open: told below
    assert p.goaway is not None, "the flood was let through (%d streams reset by the registry)" % len(p.resets)
    last, code = p.goaway_last, p.goaway
    assert code == h2.errors.ErrorCodes.ENHANCE_YOUR_CALM
    assert ids[1_000] <= last < ids[-1]


def _same_read(p, ids):
    # Each stream opened and reset back to back, in one write.
    p.sock.sendall(b"".join(p.get(sid, b"/v1/pools") + p.cut(sid) for sid in ids))


def _in_batches(opened, ended=Peer.cut):
    # A batch of streams opened, a PING round trip so that the registry has
    # taken them in (and started what it starts), then the batch ended by
    # `ended` (a reset, or an error the registry resets the stream for): each
    # in a read of its own after its stream's HEADERS.
    def flood(p, ids):
        batch = 100
        for i in range(0, len(ids), batch):
            chunk = ids[i:i + batch]
            p.sock.sendall(b"".join(opened(sid) for sid in chunk))
            p.round_trip()
            p.sock.sendall(b"".join(ended(sid) for sid in chunk))
    return flood


def _body_announced(sid):
    # A beat whose HEADERS announce a body that never comes: its task waits for the body.
    return frame(HEADERS, END_HEADERS, sid, POST_BEAT)


def _held_beat(sid):
    # A held beat, applied and parked: the costliest request to cut.
    return Peer.post(sid, HELD)


@pytest.mark.parametrize("flood", [
    _same_read,
    _in_batches(_body_announced),
    _in_batches(_held_beat),
    # Never reset by the client: the registry resets each stream for the client's error.
    _in_batches(_body_announced, _overflow),
    _in_batches(_held_beat, _overflow),
    _in_batches(lambda sid: frame(HEADERS, END_HEADERS, sid, POST_BEAT + LENGTH_100),
                lambda sid: frame(DATA, END_STREAM, sid, b"x")),
    _in_batches(lambda sid: frame(HEADERS, END_HEADERS | END_STREAM, sid, POST_BEAT + CONNECTION_CLOSE),
                lambda sid: b""),
], ids=["opened and reset in one read", "waiting for its body", "parked held beats",
        "window overflowed while waiting for its body", "window overflowed while parked",
        "body shorter than its content-length", "malformed request"])
def test_a_flood_of_streams_opened_and_reset_is_sent_away(registry, flood):
    p = Peer(registry)
    try:
        ids = [p.stream() for _ in range(3_000)]
        try:
            flood(p, ids)
        except (BrokenPipeError, ConnectionResetError, AssertionError):
            pass  # the connection ended mid-flood
        _sent_away(p, ids)
    finally:
        p.close()
    again = Peer(registry)
    try:
        sid = again.stream()
        again.sock.sendall(again.get(sid, b"/health"))
        again.expect_answer(sid)
        assert again.body[sid] == HEALTH
    finally:
        again.close()
