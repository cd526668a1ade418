"""The endpoint a client is built with: the registry's base URL, to which every
beat appends "/v1/beat" unchanged. One that no beat could ever bring to a
registry is refused by the constructor with ValueError saying what form is
expected; every form that reaches a registry starts against a real one, a
path prefix through a real HTTP/2 front that routes on it."""

import http.client
import itertools
import json
import threading
import time

import h2.config
import h2.connection
import h2.events
import pytest

from murlo_fixtures import Registry, eventually, members, murlo, registry, serve_in_threads  # noqa: F401  (fixtures)

_ids = itertools.count(1)
EXPECTED = ('endpoint must be http://host[:port][/path] with a port from 1 to 65535, a path that does not end in "/", '
            'and no query or fragment, got ')


@pytest.mark.parametrize("endpoint", [
    "",  # no scheme and no host
    "registry",
    "localhost:8080",
    "127.0.0.1:8080",
    "https://127.0.0.1:8080",  # another scheme
    "HTTP://127.0.0.1:8080",  # the transport takes the scheme as written
    "http:/127.0.0.1:8080",  # no authority
    "http://",  # no host
    "http://:8080",
    "http://user@:8080",
    "http://[v1.x]:8080",  # an address of no known kind
    "http://127.0.0.1:0",  # ports outside 1-65535, which 16 bits would wrap onto others
    "http://127.0.0.1:65536",
    "http://127.0.0.1:73616",
    "http://127.0.0.1:99999999999999999999999",
    "http://127.0.0.1:8a",
    "http://127.0.0.1:8080/",  # a trailing slash doubles the route's
    "http://127.0.0.1:8080//",
    "http://127.0.0.1:8080/murlo/",
    "http://127.0.0.1:8080?x",  # a query or a fragment would swallow the route
    "http://127.0.0.1:8080/v1/beat?x",
    "http://127.0.0.1:8080/murlo?",
    "http://127.0.0.1:8080#x",
    "http://127.0.0.1:8080/murlo#x",
    "http://exa mple:8080",  # not a URI at all
    "http://127.0.0.1:8080/a b",
    "http://127.0.0.1:8080/%zz",
    "http://127.0.0.1:8080/[x]",
    "http://127.0.0.1:8080/murlo\n",
    "http://127.0.0.1:8080\n",
])
def test_an_endpoint_no_beat_can_reach_is_refused(murlo, endpoint):
    with pytest.raises(ValueError) as e:
        murlo.Client(endpoint, "p", 1, 1, "rr")
    assert type(e.value) is ValueError
    assert str(e.value) == EXPECTED + json.dumps(endpoint)


def test_the_endpoint_is_checked_after_the_conversions(murlo):
    with pytest.raises(TypeError, match="argument 'policy'"):
        murlo.Client("", "p", 1, 1, None)


@pytest.mark.parametrize("endpoint", [
    "http://127.0.0.1:{port}",
    "http://localhost:{port}",
    "http://LocalHost:{port}",  # host names are not case-sensitive
    "http://[::ffff:127.0.0.1]:{port}",
    "http://127.0.0.%31:{port}",  # percent-encoded host
    "http://127.0.0.1:000{port}",  # leading zeros
    "http://user:secret@127.0.0.1:{port}",  # user information, never sent
])
def test_every_endpoint_that_reaches_a_registry_is_taken(registry, members, endpoint):
    port = registry.address.rsplit(":", 1)[1]
    c = members(endpoint.format(port=port), "endpoints", next(_ids))
    assert c.start() is True
    assert (c.accepted, c.last_error()) == (True, "")


def test_an_endpoint_without_a_port_reaches_port_80(members):
    try:
        r = Registry(listen="127.0.0.1:80")
    except RuntimeError:
        pytest.skip("cannot listen on 127.0.0.1:80 here")
    try:
        for endpoint in ("http://127.0.0.1", "http://127.0.0.1:"):
            c = members(endpoint, "endpoints", next(_ids))
            assert c.start() is True, endpoint
            assert (c.accepted, c.last_error()) == (True, ""), endpoint
            c.leave()
    finally:
        r.stop()


class PathFront:
    """A reverse proxy in front of a registry that routes on a path prefix, as a
    gateway would: it takes HTTP/2 (python3-h2) on loopback, passes a request
    whose path starts with `prefix` on to the registry over HTTP/1.1 with the
    prefix cut off, and answers 404 to any other. `paths` lists every path it
    was asked for, as received."""

    def __init__(self, registry_address, prefix):
        self.host, self.port = registry_address.rsplit(":", 1)
        self.prefix = prefix
        self.paths = []
        self.listener, self.url = serve_in_threads(self._serve)

    def close(self):
        self.listener.close()

    def _serve(self, sock):
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
        lock = threading.Lock()  # the connection is shared with the threads forwarding its requests
        requests = {}

        def answer(stream_id, status, body):
            with lock:
                try:
                    conn.send_headers(stream_id, [(":status", str(status)), ("content-length", str(len(body)))],
                                      end_stream=not body)
                    if body:  # small answers: within the client's window
                        conn.send_data(stream_id, body, end_stream=True)
                    sock.sendall(conn.data_to_send())
                except Exception:
                    pass  # the client reset the stream (a held beat cut short) or went away

        def forward(stream_id, headers, body):
            path = headers[":path"]
            if not path.startswith(self.prefix):
                return answer(stream_id, 404, b"")
            upstream = http.client.HTTPConnection(self.host, int(self.port))
            try:
                upstream.request(headers[":method"], path[len(self.prefix):], body,
                                 {"content-type": headers.get("content-type", "")})
                reply = upstream.getresponse()
                answer(stream_id, reply.status, reply.read())
            finally:
                upstream.close()

        try:
            with lock:
                conn.initiate_connection()
                sock.sendall(conn.data_to_send())
            while True:
                data = sock.recv(65536)
                if not data:
                    return
                with lock:
                    for event in conn.receive_data(data):
                        if isinstance(event, h2.events.RequestReceived):
                            headers = {k.decode(): v.decode() for k, v in event.headers}
                            self.paths.append(headers[":path"])
                            requests[event.stream_id] = (headers, bytearray())
                        elif isinstance(event, h2.events.DataReceived):
                            requests[event.stream_id][1].extend(event.data)
                            conn.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
                        elif isinstance(event, h2.events.StreamEnded):
                            headers, body = requests.pop(event.stream_id)
                            threading.Thread(target=forward, args=(event.stream_id, headers, bytes(body)),
                                             daemon=True).start()
                    sock.sendall(conn.data_to_send())
        except Exception:
            pass
        finally:
            sock.close()


@pytest.mark.parametrize("prefix", [
    "/murlo",
    "/team/registry",
    "/a%2Fb",  # sent as written, not decoded
    "/x/../murlo",  # nor normalised
])
def test_a_registry_behind_a_path_prefix_is_joined_and_left(registry, members, prefix):
    front = PathFront(registry.address, prefix)
    try:
        watcher = members(registry.url, "behind", next(_ids))
        watcher.watch(["behind"])
        assert watcher.start() is True
        me = next(_ids)
        member = members(front.url + prefix, "behind", me)
        assert member.start() is True
        assert (member.accepted, member.last_error()) == (True, "")
        listed = lambda: {m["id"] for m in json.loads(watcher.lookup("behind"))}
        eventually(lambda: me in listed())
        left = time.monotonic()
        member.leave()
        # The final beat went through the front too: gone well before the lease.
        eventually(lambda: me not in listed())
        assert time.monotonic() - left < registry.ttl_ms / 1000 / 2
        assert front.paths and set(front.paths) == {prefix + "/v1/beat"}
    finally:
        front.close()
