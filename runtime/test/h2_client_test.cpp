// The h2c client against the runtime's own server on loopback: reuse and
// multiplexing of one connection, an abandoned request resetting only its
// stream, flow control both ways, the idle timeout, and a connection whose
// server went away leaving the pool, and a connection the server ended
// never carrying another request.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "murlo/runtime/asio.hpp"
#include "murlo/runtime/h2_client.hpp"
#include "murlo/runtime/http.hpp"
#include "murlo/runtime/runtime.hpp"
#include "support/test_service.hpp"
#include "support/eventually.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using murlo::runtime::Acceptor;
using murlo::runtime::Deadline;
using murlo::runtime::H2Client;
using murlo::runtime::H2ClientOptions;
using murlo::runtime::H2Response;
using murlo::runtime::Runtime;
using murlo::runtime::RuntimeOptions;

namespace {

using murlo::runtime::testing::eventually;

Deadline in(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

struct Reply {
    unsigned status = 0;
    std::string body;
    std::string error;  // what failed, if anything
};

// One request, head and body, as a coroutine on the client's executor.
asio::awaitable<Reply> fetch(H2Client& client, std::string target, std::string body, Deadline deadline) {
    Reply r;
    auto head = co_await client.request("POST", target, "text/plain", std::move(body), deadline);
    if (auto* e = std::get_if<murlo::runtime::ClientError>(&head)) {
        r.error = e->text();
        co_return r;
    }
    if (std::holds_alternative<murlo::runtime::TimedOut>(head)) {
        r.error = "timed out";
        co_return r;
    }
    auto& response = std::get<H2Response>(head);
    r.status = response.status();
    auto got = co_await response.body(deadline);
    if (auto* text = std::get_if<std::string>(&got))
        r.body = std::move(*text);
    else if (auto* e = std::get_if<murlo::runtime::ReplyBodyError>(&got))
        r.error = e->text;
    else
        r.error = "body timed out";
    co_return r;
}

class H2ClientTest : public ::testing::Test {
protected:
    murlo::runtime::testing::TestService test;
    std::unique_ptr<Runtime> server = std::make_unique<Runtime>(RuntimeOptions{2, "h2-server"});
    Runtime rt{RuntimeOptions{2, "h2-client"}};
    std::string url;
    std::atomic<int> accepted{0};

    void SetUp() override {
        Acceptor acceptor(server->executor(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
        server->spawn(accept_loop(std::move(acceptor)));
    }
    void TearDown() override { rt.shutdown(); }

    asio::awaitable<void> accept_loop(Acceptor acceptor) {
        auto service = test.service();
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept();
            if (ec) continue;
            ++accepted;
            server->spawn(murlo::runtime::serve_connection(std::move(socket), service));
        }
    }
};

TEST_F(H2ClientTest, RequestsShareOneConnectionAndAnAbandonedOneResetsOnlyItsStream) {
    auto scenario = [&]() -> asio::awaitable<std::string> {
        H2Client client(co_await asio::this_coro::executor);
        auto first = co_await fetch(client, url + "/echo?a", "one", in(5s));
        if (first.body != "POST /echo?a\none") co_return "first: " + first.body + first.error;
        // A request given up on: its stream is reset, the connection stays.
        auto waited = co_await fetch(client, url + "/wait", "", in(200ms));
        if (waited.error != "timed out") co_return "wait: " + waited.error;
        // Two at once on the same connection.
        auto [a, b] =
            co_await (fetch(client, url + "/echo?b", "", in(5s)) && fetch(client, url + "/echo?c", "", in(5s)));
        if (a.body != "POST /echo?b\n" || b.body != "POST /echo?c\n") co_return "pair: " + a.error + b.error;
        co_return "connections " + std::to_string(client.connections());
    };
    EXPECT_EQ(rt.block_on(scenario()), "connections 1");
    EXPECT_EQ(accepted.load(), 1);
    EXPECT_TRUE(eventually([&] { return test.cancelled.load() == 1 && test.waiting.load() == 0; }));
}

TEST_F(H2ClientTest, BodiesLargerThanTheWindowFlowBothWays) {
    const std::string big(1024 * 1024 - 64, 'x');  // the echo reads up to 1 MiB
    auto scenario = [&]() -> asio::awaitable<Reply> {
        H2Client client(co_await asio::this_coro::executor);
        co_return co_await fetch(client, url + "/echo", big, in(10s));
    };
    Reply r = rt.block_on(scenario());
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.body, "POST /echo\n" + big);
}

TEST_F(H2ClientTest, AnIdleConnectionClosesAfterTheTimeout) {
    auto scenario = [&]() -> asio::awaitable<std::string> {
        H2Client client(co_await asio::this_coro::executor, H2ClientOptions{.connector = {}, .idle_timeout = 100ms});
        auto r = co_await fetch(client, url + "/echo", "", in(5s));
        const auto before = client.connections();
        asio::steady_timer timer(co_await asio::this_coro::executor, 400ms);
        co_await timer.async_wait(asio::use_awaitable);
        co_return std::to_string(before) + " " + std::to_string(client.connections()) + " " + r.error;
    };
    EXPECT_EQ(rt.block_on(scenario()), "1 0 ");
}

asio::awaitable<std::size_t> connections_of(std::shared_ptr<H2Client> client) { co_return client->connections(); }
asio::awaitable<void> drop(std::shared_ptr<H2Client> client) { co_return; }

TEST_F(H2ClientTest, AConnectionWhoseServerWentAwayLeavesThePool) {
    // The client lives across several block_on calls, always used on one strand.
    auto strand = rt.make_strand();
    auto client = std::make_shared<H2Client>(strand);
    auto run = [&](std::string target) {
        return rt.block_on(asio::co_spawn(strand, fetch(*client, url + target, "", in(2s)), asio::use_awaitable));
    };
    EXPECT_EQ(run("/echo").status, 200u);
    EXPECT_EQ(rt.block_on(asio::co_spawn(strand, connections_of(client), asio::use_awaitable)), 1u);
    server.reset();  // every connection of the server closes
    std::this_thread::sleep_for(100ms);
    // The ended connection is not reused: a new one is tried, and refused.
    EXPECT_EQ(run("/echo").error, url.substr(url.find("//") + 2) + ": Connection refused");
    EXPECT_EQ(rt.block_on(asio::co_spawn(strand, connections_of(client), asio::use_awaitable)), 0u);
    rt.block_on(asio::co_spawn(strand, drop(std::move(client)), asio::use_awaitable));
}

// Just enough HTTP/2, by hand, to answer each connection's first request
// with a 200 without a body and then end the connection: its SETTINGS, an
// acknowledgement of the client's, the answer and the end of file leaving in
// one segment (TCP_CORK), as a server that closes a connection it is done
// with. What the client sends after that is read and dropped, so no reset
// follows.
class AnswerThenClose {
public:
    AnswerThenClose() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), len) != 0 || ::listen(listener_, 16) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
            throw std::runtime_error("cannot listen");
        url = "http://127.0.0.1:" + std::to_string(ntohs(at.sin_port));
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                if (fd < 0) return;  // the listener was shut down
                ++accepted;
                connections_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    ~AnswerThenClose() {
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : connections_) t.join();
        ::close(listener_);
    }

    std::string url;
    std::atomic<int> accepted{0};

private:
    static std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string payload = {}) {
        std::string out{static_cast<char>(payload.size() >> 16),
                        static_cast<char>(payload.size() >> 8),
                        static_cast<char>(payload.size()),
                        static_cast<char>(type),
                        static_cast<char>(flags),
                        static_cast<char>(stream >> 24),
                        static_cast<char>(stream >> 16),
                        static_cast<char>(stream >> 8),
                        static_cast<char>(stream)};
        return out + payload;
    }

    // Waits up to 50 ms for bytes; the count read, 0 at the end, -1 for none yet.
    int read_some(int fd, std::string& in) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) return -1;
        char buf[4096];
        const auto n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) in.append(buf, static_cast<std::size_t>(n));
        return n > 0 ? static_cast<int>(n) : 0;
    }

    void serve(int fd) {
        constexpr std::size_t preface = 24;
        constexpr std::uint8_t data = 0, headers = 1, settings = 4, end_stream = 1, ack = 1, end_headers = 4;
        std::string hello = frame(settings, 0, 0);
        ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL);
        std::string in;
        std::size_t at = preface;
        bool answered = false;
        while (!stop_) {
            const int n = read_some(fd, in);
            if (n == 0) break;
            if (answered) {
                in.clear();
                continue;
            }
            std::string out;
            while (in.size() >= at + 9) {
                const auto* h = reinterpret_cast<const std::uint8_t*>(in.data() + at);
                const std::size_t length = (std::size_t{h[0]} << 16) | (std::size_t{h[1]} << 8) | h[2];
                if (in.size() < at + 9 + length) break;
                const std::uint32_t stream = ((std::uint32_t{h[5]} & 0x7f) << 24) | (std::uint32_t{h[6]} << 16) |
                                             (std::uint32_t{h[7]} << 8) | h[8];
                if (h[3] == settings && !(h[4] & ack)) out += frame(settings, ack, 0);
                if ((h[3] == headers || h[3] == data) && (h[4] & end_stream) && !answered) {
                    out += frame(headers, end_stream | end_headers, stream, "\x88");  // :status 200
                    answered = true;
                }
                at += 9 + length;
            }
            if (answered) {
                const int on = 1;
                ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
                ::shutdown(fd, SHUT_WR);
                in.clear();
            } else if (!out.empty()) {
                ::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

TEST(H2Client, ARequestNeverGoesOutOnAConnectionTheServerEnded) {
    // Each answer comes with its connection's end of file: by the time the
    // body has been taken, the end has been read, and the next request opens
    // a connection of its own rather than failing on the ended one.
    AnswerThenClose server;
    Runtime rt{RuntimeOptions{2, "h2-client"}};
    constexpr int rounds = 10;
    auto scenario = [&]() -> asio::awaitable<std::string> {
        H2Client client(co_await asio::this_coro::executor);
        std::string failures;
        for (int i = 0; i < rounds; ++i) {
            auto r = co_await fetch(client, server.url + "/", "", in(5s));
            if (r.status != 200) failures += std::to_string(i) + ": " + r.error + "\n";
        }
        co_return failures;
    };
    EXPECT_EQ(rt.block_on(scenario()), "");
    EXPECT_EQ(server.accepted.load(), rounds);
    rt.shutdown();
}

}  // namespace
