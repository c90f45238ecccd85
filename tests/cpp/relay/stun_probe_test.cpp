// The STUN probe against a stub server on 127.0.0.1 that answers in the ways a real or a hostile
// server could: the reflexive address must come only from a well-formed, matching reply sent from
// the address the request went to.
#include "engine/relay/rtc/stun_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/relay/rtc/limits.h"
#include "engine/relay/rtc/stun_message.h"
#include "relay_config_test_support.h"

namespace tindervox_relay::rtc {
namespace {

using namespace std::chrono_literals;

// Except for Silent, each value other than Success spoils one property of an otherwise valid
// reply, so a probe that skips that one check would return an address.
enum class Reply { Success, ErrorType, Ipv6Mapping, OtherTransaction, FromSecondSocket, Silent };

// Differs from the probe socket's real loopback address, so a result equal to it can only have
// been read out of the reply.
const SocketAddress reflexive = SocketAddress::ipv4({198, 51, 100, 7}, 40000);
// Not loopback, so the probe runs; the address itself is never contacted.
const SocketAddress host_address = SocketAddress::ipv4({192, 0, 2, 10}, 50000);
// Port 0 lets the system pick a free port for each socket, so servers and probes do not collide.
const SocketAddress loopback_any = SocketAddress::ipv4({127, 0, 0, 1}, 0);

// Runs its own thread from construction to destruction. The test thread shares only the stop flag,
// the locked request list and the first socket's address with it.
class StubStunServer {
public:
    explicit StubStunServer(Reply reply)
        : reply_(reply), socket_(*UdpSocket::bind(loopback_any)), second_(*UdpSocket::bind(loopback_any)) {
        // Set before the thread starts. The receive then returns regularly even when no datagram
        // comes, which lets the loop notice the stop flag.
        socket_.set_read_timeout(10ms);
        thread_ = std::thread([this] { serve(); });
    }
    ~StubStunServer() {
        // The flag has to be raised before the join, or the loop would never end. The sockets are
        // destroyed after this body, when the thread no longer uses them.
        stop_ = true;
        thread_.join();
    }

    // Names the first socket only; the second one's address is never given to the probe.
    [[nodiscard]] std::string url() const { return "stun:" + socket_.local_address()->to_string(); }
    // Returns a copy made under the lock, since the thread may append while the caller looks at
    // the result.
    [[nodiscard]] std::vector<stun::TransactionId> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    void serve() {
        std::array<std::uint8_t, 512> buffer{};
        while (!stop_) {
            const auto received = socket_.recv_from(buffer);
            // A timeout ends up here too and leads back to the stop check.
            if (!received) continue;
            const auto request = stun::StunMessage::decode(std::span(buffer).first(received->size));
            if (!request) continue;
            {
                // Recorded before any reply leaves, so a probe that has returned with an answer
                // finds its request already counted. The inner block releases the lock before
                // sending.
                std::lock_guard lock(mutex_);
                requests_.push_back(request->transaction_id());
            }
            auto id = request->transaction_id();
            std::uint16_t type = stun::binding_success;
            SocketAddress mapped = reflexive;
            // Comes after the recording, so a silent server still proves that it was asked.
            if (reply_ == Reply::Silent) continue;
            if (reply_ == Reply::ErrorType) type = stun::binding_error;
            // Alters only the local copy used for the reply; the recorded id stays as the probe
            // sent it.
            if (reply_ == Reply::OtherTransaction) id[0] ^= 0xff;
            if (reply_ == Reply::Ipv6Mapping) {
                mapped = SocketAddress::ipv6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 40000);
            }
            const auto reply = stun::StunWriter(type, id).add_xor_mapped_address(mapped).add_fingerprint().take();
            // The second socket sends the same valid reply, so the source port is all that tells
            // it from a success.
            auto& from = reply_ == Reply::FromSecondSocket ? second_ : socket_;
            (void)from.send_to(reply, received->from);
        }
    }

    Reply reply_;
    UdpSocket socket_;
    UdpSocket second_;
    // Written by the destructor's thread and read by the serving thread without the mutex, hence
    // atomic.
    std::atomic<bool> stop_{false};
    // Mutable so that the const accessor can lock it; it guards only the request list.
    mutable std::mutex mutex_;
    std::vector<stun::TransactionId> requests_;
    std::thread thread_;
};

std::vector<configuration::RelayIceServer> servers_for(const std::string& url) {
    return {configuration::testing::stun({url})};
}

struct ProbeRun {
    std::optional<SocketAddress> found;
    // The socket's read timeout once the probe has returned, to check the state in which the
    // caller gets it back.
    std::chrono::nanoseconds read_timeout_after{};
};

ProbeRun probe(const std::vector<configuration::RelayIceServer>& servers, const SocketAddress& host = host_address) {
    auto socket = UdpSocket::bind(loopback_any);
    EXPECT_TRUE(socket);
    // A starting value of the test's own. The tests expect limits::media_read_timeout afterwards,
    // so the probe has to set that itself on success and on failure.
    socket->set_read_timeout(123ms);
    const auto found = probe_srflx(*socket, host, servers, Clock::now() + 1500ms);
    return {found, socket->read_timeout()};
}

TEST(StunProbe, AMatchingReplyGivesTheReflexiveAddress) {
    StubStunServer server(Reply::Success);
    const auto run = probe(servers_for(server.url()));
    ASSERT_TRUE(run.found);
    EXPECT_EQ(*run.found, reflexive);
    EXPECT_EQ(run.read_timeout_after, limits::media_read_timeout);
    // One answered probe costs one request.
    EXPECT_EQ(server.requests().size(), 1U);
}

TEST(StunProbe, RepliesThatMustNotCountGiveNone) {
    struct Case {
        std::string_view what;
        Reply reply;
    };
    for (const auto& c : {Case{"error response type", Reply::ErrorType}, Case{"IPv6 mapping", Reply::Ipv6Mapping},
                          Case{"another transaction id", Reply::OtherTransaction},
                          Case{"reply from a second socket", Reply::FromSecondSocket},
                          Case{"no reply", Reply::Silent}}) {
        // A new server for each case, so the request count starts from zero.
        StubStunServer server(c.reply);
        const auto run = probe(servers_for(server.url()));
        EXPECT_FALSE(run.found) << c.what;
        // Shows that the request did arrive, so the missing address comes from the rejected reply
        // and not from a probe that sent nothing.
        EXPECT_EQ(server.requests().size(), 1U) << c.what;
        EXPECT_EQ(run.read_timeout_after, limits::media_read_timeout) << c.what;
    }
}

TEST(StunProbe, EachCallDrawsItsOwnTransactionId) {
    StubStunServer server(Reply::Success);
    ASSERT_TRUE(probe(servers_for(server.url())).found);
    ASSERT_TRUE(probe(servers_for(server.url())).found);
    const auto seen = server.requests();
    // Guards the two index accesses below.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_NE(seen[0], seen[1]);
}

TEST(StunProbe, LaterServersAreTriedUntilOneAnswers) {
    StubStunServer silent(Reply::Silent);
    StubStunServer answering(Reply::Success);
    auto socket = UdpSocket::bind(loopback_any);
    ASSERT_TRUE(socket);
    // The first entry is no STUN URL and has to be passed over, the second never answers, and only
    // the third can give the address.
    const std::vector<std::string> urls{"turn:127.0.0.1:1", silent.url(), answering.url()};
    // The longer deadline leaves time for the wait on the silent server before the last one is
    // tried.
    EXPECT_EQ(probe_srflx_urls(*socket, host_address, urls, Clock::now() + 5s), reflexive);
    // Proves that the silent server was really asked before the probe moved on.
    EXPECT_EQ(silent.requests().size(), 1U);
}

TEST(StunProbe, NothingIsSentForALoopbackHostOrWithoutStunUrls) {
    StubStunServer server(Reply::Success);
    EXPECT_FALSE(probe(servers_for(server.url()), SocketAddress::ipv4({127, 0, 0, 1}, 50000)).found);
    EXPECT_FALSE(probe(servers_for(server.url()), SocketAddress::parse("[::1]:50000").value()).found);

    auto socket = UdpSocket::bind(loopback_any);
    ASSERT_TRUE(socket);
    // Drops the five characters of "stun:", leaving the bare address and port for other schemes.
    const auto address = server.url().substr(5);
    // All four point at the live stub, so a request sent by mistake would be recorded. The
    // upper-case entry fixes that the scheme is matched by case.
    const std::vector<std::string> urls{"turn:" + address, "stuns:" + address, "http://" + address, "STUN:" + address};
    EXPECT_FALSE(probe_srflx_urls(*socket, host_address, urls, Clock::now() + 1s));
    // Holds even when no server qualifies and nothing is sent.
    EXPECT_EQ(socket->read_timeout(), limits::media_read_timeout);

    // The stub takes 10 ms per idle turn; give a stray request time to arrive before counting.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tindervox_relay::rtc
