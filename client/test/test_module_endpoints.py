"""The endpoint a client is built with: one that no beat could ever bring to
a registry's beat route is refused by the constructor with ValueError saying
what form is expected; every form that reaches a registry today still starts
against a real one."""

import itertools
import json

import pytest

from murlo_fixtures import Registry, members, murlo, registry  # noqa: F401  (fixtures)

_ids = itertools.count(1)
EXPECTED = "endpoint must be http://host:port with a port from 1 to 65535 and nothing after it, got "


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
    "http://127.0.0.1:8080/",  # text after the port that moves the beat off its route
    "http://127.0.0.1:8080//",
    "http://127.0.0.1:8080/murlo",
    "http://127.0.0.1:8080/v1/beat",
    "http://127.0.0.1:8080?x",
    "http://127.0.0.1:8080#x",
    "http://exa mple:8080",  # not a URI at all
    "http://127.0.0.1:8080/v1/beat?a b",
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
    "http://127.0.0.1:{port}/v1/beat?x",  # the registry ignores the query
    "http://127.0.0.1:{port}/v1/beat#x",  # the fragment is never sent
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
