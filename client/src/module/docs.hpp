/*
 * Holds the docstrings of the Python Client type as compile-time char arrays. client_type.cpp uses
 * them in its PyMethodDef table, in its getset table for the two properties, and in the Py_tp_doc
 * slot for the type itself. The signature line in each method text has to agree with the Signature
 * that the matching binding parses: the names, their order, and which arguments have defaults.
 * "$self" marks the bound receiver, so the reported signature leaves it out. Nothing here is
 * checked against the code, so a changed default or argument has to be edited in both places.
 */
#pragma once
// The documentation of the Client methods and of serve_registry. Each method's
// text opens with its text signature and "--" so that the interpreter reports
// the signature (inspect.signature) and the text after it as the docstring.

namespace murlo::client::module::docs {

// The defaults must match client_new: its Signature requires the first five names (endpoint
// through policy), defaults coalesce_ms to 50 and exclusive to false, and leaves slot, size, url
// and methods empty. client_new refuses a bad endpoint with ValueError and a member or first beat
// over a limit with RuntimeError, all before anything is allocated.
inline constexpr char doc_client[] =
    "Client(endpoint, pool, id, incarnation, policy, slot=None, size=None, url=None, methods=None, "
    "exclusive=False, coalesce_ms=50)\n"
    "--\n"
    "\n"
    "One member of one pool. Building it sends nothing; start() begins the\n"
    "beats.\n"
    "\n"
    "endpoint: the registry's base URL, http://host[:port][/path]; beats go\n"
    "to its /v1/beat over HTTP/2 without TLS.\n"
    "pool: the pool to join.\n"
    "id: this member's seat, the same across restarts of one role.\n"
    "incarnation: this start of the process; give every start a new, higher\n"
    "one (time.time_ns()), or the registry refuses it as stale.\n"
    "policy, size: the pool's shape. Every member declares the same policy,\n"
    "and the same size or None; the policy does not change how choose() picks.\n"
    "slot: a seat number of your own allocation; lookup_slot() finds who\n"
    "holds it. None for no slot.\n"
    "url: the address published for this member (set_url() changes it).\n"
    "methods: names the pool adopts from the first member that declares any;\n"
    "pool_info() reports them.\n"
    "exclusive: refuse this member while another incarnation of its id is\n"
    "listed, rather than replace that one.\n"
    "coalesce_ms: the window in which changes gather into one beat; it is at\n"
    "most a quarter of the lease and 30 s.";
// budget_ms=5000 is the default m_start sets before parsing. The start runs with the interpreter
// lock released and returns a bool.
inline constexpr char doc_start[] =
    "start($self, budget_ms=5000)\n"
    "--\n"
    "\n"
    "Block for one beat, so that the caller is registered when this returns,\n"
    "then hand the beat loop over to the runtime's threads.";
// The 64 is plain text here. m_watch enforces its limits through beat::watch_over_limit and the
// beat_over check it passes to Shared::watch, so this number must follow them by hand.
inline constexpr char doc_watch[] =
    "watch($self, pools)\n"
    "--\n"
    "\n"
    "Keep a local copy of every pool in `pools` too, updated with each beat.\n"
    "Names already watched are skipped; the list only grows, to at most 64\n"
    "names (this member's own pool counts when it is listed). A call that a\n"
    "limit refuses watches none of its names.";
// Both arguments are required, matching the Signature's count of 2. Before publishing, the state
// is decoded and checked against the state limit and against the full beat's length, with the
// current URL and watch list in place. Either check failing raises RuntimeError.
inline constexpr char doc_set_state[] =
    "set_state($self, state_json, ready)\n"
    "--\n"
    "\n"
    "Returns false when the pair was already exactly this, in which case\n"
    "nothing is nudged: republishing an unchanged state used to cancel the\n"
    "held beat and spend a request to tell the registry what it already had,\n"
    "and the registry would not even raise the pool's version for it.";
// This goes through the same publish_state path as set_state, with readiness passed as nullopt so
// that the shared state leaves it as it is. Only state_json is required.
inline constexpr char doc_set_state_only[] =
    "set_state_only($self, state_json)\n"
    "--\n"
    "\n"
    "Publish `state` without touching readiness.\n"
    "\n"
    "`ready()` and `set_ready()` assert both at once, which is right for the\n"
    "component that owns readiness and wrong for every other one: a progress\n"
    "report had no way to avoid also declaring the member ready, so it would\n"
    "silently lift a pause somebody else had just applied.";
// This is returned as a 2-tuple (published, acked), taken from one publish_versions call on the
// shared state.
inline constexpr char doc_publish_versions[] =
    "publish_versions($self)\n"
    "--\n"
    "\n"
    "The version last published locally, and the newest one the registry has\n"
    "acked. flush() waits for the second to reach the first.\n"
    "\n"
    "A count of beats cannot do this. It has to assume the beat in flight\n"
    "was composed before the change and wait for the one after it, which\n"
    "costs a whole long-poll hold that the publish already interrupted:\n"
    "measured at a 2s lease, flush() took 645ms where the ack proving the\n"
    "registry had the state had arrived in one round trip.";
// This is returned as (protocol, version). The protocol is an atomic load, and the version string
// is copied under its own lock.
inline constexpr char doc_registry[] =
    "registry($self)\n"
    "--\n"
    "\n"
    "What the registry said it can do, and which version said it: the\n"
    "protocol number to branch on, the version string to put in a message.";
// This is registered as METH_NOARGS, so $self is the whole signature. The binding reads the shared
// state's is_ready.
inline constexpr char doc_is_ready[] =
    "is_ready($self)\n"
    "--\n"
    "\n"
    "The readiness this member last published, whether or not the registry\n"
    "has acked it yet.";
// The binding refuses a negative fd, one that is not open, one open read-only, and an eventfd.
// Each raises RuntimeError before the descriptor is added.
inline constexpr char doc_add_wake_fd[] =
    "add_wake_fd($self, fd)\n"
    "--\n"
    "\n"
    "Have the bell also write a byte to `fd`, so an event loop can wait on\n"
    "the fd rather than parking a thread.";
// m_drop_wake_fd runs no checks on fd and passes it straight to the shared state.
inline constexpr char doc_drop_wake_fd[] =
    "drop_wake_fd($self, fd)\n"
    "--\n"
    "\n"
    "Stop writing to `fd`. Must happen before Python closes it, or the bell\n"
    "would write into whatever the number is reused for.";
// This calls the shared state's ring, the same bell that add_wake_fd hooks descriptors onto.
inline constexpr char doc_wake[] =
    "wake($self)\n"
    "--\n"
    "\n"
    "Ring the bell without anything having changed, so every waiter gets a\n"
    "chance to notice it has been asked to stop.";
// url=None is allowed because the Signature requires nothing. A non-None URL is checked against
// the URL limit, then the beat is recounted with the new URL length before publish_url runs.
inline constexpr char doc_set_url[] =
    "set_url($self, url=None)\n"
    "--\n"
    "\n"
    "Publish `url` as this member's address, or withdraw it with None.\n"
    "Publishing the URL it already has changes nothing and sends nothing.";
// The default "{}" matches filter_json's default in m_lookup. When the filter restricts nothing,
// the cached serialization is returned without re-writing. An uncached pool yields "[]".
inline constexpr char doc_lookup[] =
    "lookup($self, pool, filter_json=\"{}\", require_ready=False)\n"
    "--\n"
    "\n"
    "Members of `pool` matching `filter_json`, as a JSON list.";
// require_ready defaults to True here but to False in lookup, and each binding sets its own
// default. The result is one member as JSON text, or None when no member is chosen or the pool is
// not cached.
inline constexpr char doc_choose[] =
    "choose($self, pool, filter_json=\"{}\", require_ready=True)\n"
    "--\n"
    "\n"
    "Only the selected member crosses the Python boundary.";
// An uncached pool also gives None, because with_pool's empty result falls through to the same
// none value.
inline constexpr char doc_lookup_slot[] =
    "lookup_slot($self, pool, slot, require_ready=False)\n"
    "--\n"
    "\n"
    "The member of `pool` in `slot`, as a JSON object, or None. When several\n"
    "claim the slot, the one with the lowest id (the lowest ready one, with\n"
    "`require_ready`).";
// This is returned as the 4-tuple (members JSON, members' fingerprint, roster, version), in the
// order of m_frozen's tuple_of. None means the pool is not cached.
inline constexpr char doc_frozen[] =
    "frozen($self, pool, require_ready=True)\n"
    "--\n"
    "\n"
    "The members of `pool` matching `require_ready`, the fingerprint they\n"
    "add up to, the fingerprint the registry holds for the whole pool, and\n"
    "the pool's version -- all read under one lock.\n"
    "\n"
    "epoch() has to compare the last two, and taking them through separate\n"
    "calls let the beat loop land in between, so the list could come from\n"
    "one set of occupants and the fingerprint from another. Computing the\n"
    "members' own fingerprint here rather than in Python also keeps one\n"
    "implementation of the hash: a second one would drift silently.";
// Both arguments are required. The digest is computed by CachedPool::field_digest under the
// cache's read lock.
inline constexpr char doc_field_digest[] =
    "field_digest($self, pool, fields)\n"
    "--\n"
    "\n"
    "A hash over only the named fields of every member, plus who is present.\n"
    "\n"
    "A watcher that cares about two keys should not pay for a whole snapshot\n"
    "every time somebody bumps a third. Comparing in Python cannot help: the\n"
    "predicate needs a `Snapshot` to look at, and by then the work is done --\n"
    "measured at 5,000 members, `snapshot()` is 8.78ms against 0.40ms here,\n"
    "so the comparison has to happen against the cache, before anything is\n"
    "serialised.\n"
    "\n"
    "`ready` and `url` name those parts of a member; anything else is looked\n"
    "up in its published state. Identity is always part of the hash: a seat\n"
    "changing hands matters even when the new tenure publishes exactly what\n"
    "the old one did.\n"
    "\n"
    "Every member is hashed, ready or not. There used to be a require_ready\n"
    "argument here, and both call sites always passed false -- readiness is\n"
    "asked for by name, as `fields=[\"ready\"]`, which is the same question\n"
    "without a second way to spell it.";
// The tuple order follows the Info struct in m_pool_info, which is filled under a single read
// lock.
inline constexpr char doc_pool_info[] =
    "pool_info($self, pool)\n"
    "--\n"
    "\n"
    "(version, roster, size, methods) of a cached pool: its version and\n"
    "roster fingerprint (ints), its declared size (an int, or None when none\n"
    "was declared) and its method names (a list of str). None if the pool is\n"
    "not cached.";
// This is read without blocking. It is the value to pass as `since` to wait_revision.
inline constexpr char doc_cache_revision[] =
    "cache_revision($self)\n"
    "--\n"
    "\n"
    "The local cache's revision. It moves once per beat, after the ack has\n"
    "been applied.";
// Both arguments are required and default to 0 before parsing. The wait runs with the interpreter
// lock released. If signal_check interrupts it, the call raises instead of returning a revision.
inline constexpr char doc_wait_revision[] =
    "wait_revision($self, since, timeout_ms)\n"
    "--\n"
    "\n"
    "Block until the cache has moved past `since`, or `timeout_ms` elapses,\n"
    "and return the revision now current.\n"
    "\n"
    "This is what every wait in the Python layer stands on. They were sleep\n"
    "loops over the local cache -- the tightest turning 500 times a second\n"
    "per pool -- which spent CPU to find out nothing had happened and still\n"
    "added up to half a tick of latency when something had.";
// The final beat runs through release_interpreter. The later refusals come from refuse_left, which
// is checked first by every publishing binding and by watch.
inline constexpr char doc_leave[] =
    "leave($self)\n"
    "--\n"
    "\n"
    "Leave the pool for good: one final beat, bounded by 5 s, tells the\n"
    "registry (when it has ever answered this member), and the beat loop\n"
    "stops. Afterwards start, set_state, set_state_only, set_url and watch\n"
    "raise RuntimeError; a new Client with a fresh incarnation joins again.";
// This calls beat::abandon directly and does not release the interpreter lock.
inline constexpr char doc_abandon[] =
    "abandon($self)\n"
    "--\n"
    "\n"
    "Let go of the runtime without shutting it down. Only a forked child\n"
    "should call this.\n"
    "\n"
    "fork() keeps just the calling thread, so the runtime's workers do not\n"
    "exist in the child -- but the inherited handle does, and dropping it at\n"
    "interpreter shutdown waits for threads that will never answer.\n"
    "Measured: the child hangs forever with no Python frame to show why, in\n"
    "native code, and the parent's waitpid hangs with it. Leaking the handle\n"
    "is the right trade here: it points into a copy-on-write image that is\n"
    "about to be discarded, and there is nothing left alive to shut down.";
// The text is copied out under the `refused` lock, and the Python string is built after the
// unlock.
inline constexpr char doc_refused[] =
    "refused($self)\n"
    "--\n"
    "\n"
    "Why the registry refused this member, if it was about the pool's shape.";
// This is copied under the last_error lock in the same way as refused.
inline constexpr char doc_last_error[] =
    "last_error($self)\n"
    "--\n"
    "\n"
    "Why the last beat failed, or an empty string if none has.";
// The eleven keys, in this order, mirror the values[] array in m_stats, so a counter added there
// needs its line here too.
inline constexpr char doc_stats[] =
    "stats($self)\n"
    "--\n"
    "\n"
    "This client's counters, as a dict of str to int: beats_ok (beats\n"
    "answered, accepted or refused), beats_failed, interval_ms (a quarter of\n"
    "the lease, 1000 before the first answer), coalesce_ms,\n"
    "effective_coalesce_ms (the coalescing window in force), silence_ms,\n"
    "short_polls (the loop's beats that failed before any answer had come),\n"
    "watch_wakeups (rings of the bell), state_bytes (the published state's\n"
    "length as compact JSON), pool_revision (the cached version of this\n"
    "member's own pool, 0 while it is not cached) and watched_pools.";
// This is the doc of a getset property, so it carries no signature line. The getter reads the
// shared state's silence_ms.
inline constexpr char doc_silence_ms[] =
    "Milliseconds since the last successful beat; the registry is\n"
    "unreachable when this exceeds the lease.";
// This backs a read-only property whose getter loads the atomic `accepted` flag.
inline constexpr char doc_accepted[] =
    "True until the registry refuses this member; then False for good, and\n"
    "the beat loop stops. refused() says why when it was about the pool's\n"
    "shape.";
// This uses the same signature-and-dash form as the method texts, but without $self because it is
// a module-level function, not a method.
inline constexpr char doc_serve_registry[] =
    "serve_registry(listen, ttl_ms)\n"
    "--\n"
    "\n"
    "Run the registry in this process. Shipping it inside the extension module\n"
    "means `pip install murlo` gives you the server too, with no second\n"
    "artifact to build, version or distribute.\n"
    "\n"
    "It prints the address it listens on, then serves until stopped: Ctrl-C\n"
    "(KeyboardInterrupt) on the main thread, or SIGTERM, stops it. `listen`\n"
    "is host:port (port 0 picks a free one). `ttl_ms` is the lease, at least\n"
    "200: a member not heard from for that long is dropped, and members beat\n"
    "about every quarter of it. RuntimeError when the lease is below 200 or\n"
    "the registry cannot start (an address that is bad or in use).";

}  // namespace murlo::client::module::docs
