// Turning the listen text into a bound listener, and the bound address into text.

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <limits>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "listener.hpp"
#include "lookup.hpp"

namespace murlo::registry::listener {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A fleet reconnecting to a restarted registry arrives in one burst: a queue
// that overflows drops connection attempts, which the members' kernels retry
// only after a second or more. The kernel caps a backlog at its own largest
// (net.core.somaxconn), so asking for the most gets that.
constexpr int largest_backlog = std::numeric_limits<int>::max();

// Every invalid-input failure carries code 0, as the StartError contract asks for kinds other than
// os and lookup.
StartError invalid_input(std::string text) { return StartError{StartError::Kind::invalid_input, 0, std::move(text)}; }

// Decimal digits only, at most T's maximum.
template <class T>
std::optional<T> decimal(std::string_view text) {
    // Checking against T's maximum after each digit keeps n at most max*10+9, which fits in 64
    // bits for T up to 32 bits. For example, "65536" as uint16_t fails on its last digit, while
    // "65535" passes.
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : text) {
        // Signs, spaces and an empty text all fail, so "+80" and " 80" are not ports.
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
        if (n > max) return std::nullopt;
    }
    return static_cast<T>(n);
}

// "a.b.c.d:port" or "[v6]:port" / "[v6%scope]:port" with a numeric scope.
std::optional<tcp::endpoint> literal(std::string_view text) {
    // Tracing "[fe80::1%2]:8080": close is 9, inside is "fe80::1%2", the scope is 2, and the port
    // is parsed from index 11, giving "8080".
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // The port must follow the bracket directly, so "[::1]" and "[::1]x80" both fail.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        std::string_view inside = text.substr(1, close - 1);
        std::uint32_t scope = 0;
        if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
            const auto s = decimal<std::uint32_t>(inside.substr(pct + 1));
            if (!s) return std::nullopt;
            scope = *s;
            inside = inside.substr(0, pct);
        }
        const auto port = decimal<std::uint16_t>(text.substr(close + 2));
        if (!port) return std::nullopt;
        in6_addr raw{};
        if (inet_pton(AF_INET6, std::string(inside).c_str(), &raw) != 1) return std::nullopt;
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &raw, bytes.size());
        return tcp::endpoint(asio::ip::address_v6(bytes, scope), *port);
    }
    // IPv4 splits at the first colon, so an unbracketed IPv6 text fails here or in inet_pton and
    // is left to resolve's lookup path.
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = decimal<std::uint16_t>(text.substr(colon + 1));
    if (!port) return std::nullopt;
    in_addr raw{};
    if (inet_pton(AF_INET, std::string(text.substr(0, colon)).c_str(), &raw) != 1) return std::nullopt;
    // inet_pton gives the address in network order, while address_v4 takes a host-order integer,
    // hence ntohl.
    return tcp::endpoint(asio::ip::address_v4(ntohl(raw.s_addr)), *port);
}

// A group is at most 0xffff, so four hex digits always fit in the eight-character buffer.
void put_hex(std::string& out, unsigned v) {
    char buf[8];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, 16);
    out.append(buf, r.ptr);
}

// RFC 5952 text: lower-case hex, the first longest run of two or more zero
// groups as "::", and IPv4-mapped addresses with a dotted tail.
std::string v6_text(const asio::ip::address_v6& address) {
    const auto bytes = address.to_bytes();
    unsigned groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = (unsigned(bytes[2 * i]) << 8) | bytes[2 * i + 1];
    std::string out;
    // The first 80 bits are zero and the next 16 are all ones, which makes this an IPv4-mapped
    // address; it is printed as "::ffff:" plus the four tail bytes in decimal.
    if (groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0 && groups[5] == 0xffff) {
        out = "::ffff:";
        for (int i = 12; i < 16; ++i) {
            if (i > 12) out.push_back('.');
            out += std::to_string(bytes[i]);
        }
        return out;
    }
    int best = -1, best_len = 0;
    for (int i = 0; i < 8;) {
        if (groups[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && groups[j] == 0) ++j;
        // The strict comparison keeps the earlier of two equal runs. For 2001:db8:0:0:1:0:0:1 the
        // run at group 2 wins, giving "2001:db8::1:0:0:1".
        if (j - i > best_len) best = i, best_len = j - i;
        i = j;
    }
    // A single zero group stays "0" rather than "::".
    if (best_len < 2) best = -1;
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += "::";
            // This skips the rest of the run. For all-zero groups, best is 0 and best_len is 8, so
            // the output is just "::".
            i += best_len - 1;
            continue;
        }
        // No colon is written right after "::", because the "::" already supplies the separator.
        if (i > 0 && i != best + best_len) out.push_back(':');
        put_hex(out, groups[i]);
    }
    return out;
}

}  // namespace

StartError os_error(int errno_value) {
    char buf[256];
    const char* text = strerror_r(errno_value, buf, sizeof buf);
    return StartError{StartError::Kind::os, errno_value,
                      std::string(text) + " (os error " + std::to_string(errno_value) + ")"};
}

void raise_open_files_limit() {
    rlimit limit{};
    // The function stops when the soft limit cannot be read or already equals the hard limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // It falls through only when raising to the hard limit failed and that hard limit is
    // unlimited.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0 || limit.rlim_max != RLIM_INFINITY) return;
    // An unlimited hard limit: the kernel takes at most fs.nr_open.
    std::ifstream nr_open("/proc/sys/fs/nr_open");
    rlim_t most = 0;
    // The value from nr_open is used only if it actually raises the soft limit; a failed read
    // leaves the limit unchanged.
    if (nr_open >> most && most > limit.rlim_cur) {
        raised.rlim_cur = most;
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
}

std::string address_text(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    std::string out;
    if (address.is_v4()) {
        out = address.to_v4().to_string();
    } else {
        const auto v6 = address.to_v6();
        out = "[" + v6_text(v6);
        // A nonzero scope is printed numerically, matching the "%scope" form that literal accepts.
        if (v6.scope_id() != 0) out += "%" + std::to_string(v6.scope_id());
        out += "]";
    }
    out += ":" + std::to_string(endpoint.port());
    return out;
}

asio::awaitable<std::variant<std::vector<tcp::endpoint>, StartError>> resolve(std::string text) {
    // Literals are tried first, so a bracketed IPv6 address is never split at one of its own
    // colons.
    if (auto endpoint = literal(text)) co_return std::vector<tcp::endpoint>{*endpoint};
    // The last colon is used, so "host:8080" splits into the host and 8080.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos) co_return invalid_input("invalid socket address");
    const auto port = decimal<std::uint16_t>(std::string_view(text).substr(colon + 1));
    if (!port) co_return invalid_input("invalid port value");
    auto found = co_await lookup(text.substr(0, colon), *port);
    if (auto* error = std::get_if<StartError>(&found)) co_return std::move(*error);
    auto& addresses = std::get<std::vector<tcp::endpoint>>(found);
    if (addresses.empty()) co_return invalid_input("could not resolve to any address");
    co_return std::move(addresses);
}

std::variant<tcp::acceptor, StartError> bind(const asio::any_io_executor& executor,
                                             const std::vector<tcp::endpoint>& addresses) {
    // This failure is the one returned when the address list is empty.
    StartError last = invalid_input("could not resolve to any address");
    for (const tcp::endpoint& endpoint : addresses) {
        // The socket is non-blocking so the asio acceptor can wait on it, and close-on-exec so
        // children do not inherit it.
        const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            last = os_error(errno);
            continue;
        }
        const int on = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
            ::bind(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) != 0 ||
            ::listen(fd, largest_backlog) != 0) {
            // Each failure is remembered and the next address is tried; only the last error
            // reaches the caller.
            last = os_error(errno);
            ::close(fd);
            continue;
        }
        tcp::acceptor acceptor(executor);
        boost::system::error_code ec;
        acceptor.assign(endpoint.protocol(), fd, ec);
        if (ec) {
            ::close(fd);
            last = os_error(ec.value());
            continue;
        }
        return acceptor;
    }
    return last;
}

}  // namespace murlo::registry::listener
