// The controlling ICE agent against a scripted peer that reads our checks and answers by hand:
// pacing, retransmission, nomination, the peer's own checks, and role conflicts.
#include "engine/relay/rtc/ice_agent.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include <fmt/format.h>

#include "engine/relay/rtc/limits.h"

namespace tindervox_relay::rtc {
namespace ice_agent_test {

using namespace std::chrono_literals;

// A check carries the receiver's fragment first and is signed with the receiver's password, while
// an answer is signed with the answerer's own. So our checks read "ReMt:LoCl" under theirs.pwd,
// and the peer's read "LoCl:ReMt" under ours.pwd.
const IceCredentials ours{"LoCl", "localpassword0123456789"};
const IceCredentials theirs{"ReMt", "remotepassword012345678"};

// The span borrows the string's bytes without copying them, so the password must outlive every use
// of the key.
std::span<const std::uint8_t> key(const std::string& pwd) {
    return {reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()};
}

// The parse result is dereferenced unchecked, so the text must be a well-formed address with its
// port.
SocketAddress address(const char* text) { return *SocketAddress::parse(text); }

// Every candidate built here gets the same high priority; a test that needs a fixed order lowers
// one of them afterwards, as with the 1000 given to port 50001.
IceCandidate remote_host(const char* text) {
    auto candidate = IceCandidate::host(address(text));
    candidate.priority = 2130706431;
    return candidate;
}

// Plays the other agent: reads what ours sends and writes what a peer would.
struct ScriptedPeer {
    const IceCredentials& credentials = theirs;

    [[nodiscard]] stun::StunMessage read(const IceTransmit& transmit) const {
        auto message = stun::StunMessage::decode(transmit.bytes);
        EXPECT_TRUE(message.has_value());
        return *message;
    }

    // A success response to our check, from `from`; `password` signs it.
    [[nodiscard]] std::vector<std::uint8_t> success(const stun::StunMessage& request, const SocketAddress& mapped,
                                                    const std::string& password = theirs.pwd) const {
        // Reusing the request's transaction id is what lets the agent match this answer to the
        // check it sent.
        stun::StunWriter writer(stun::binding_success, request.transaction_id());
        writer.add_xor_mapped_address(mapped);
        // Order matters: the integrity code covers the attributes written before it, and the
        // fingerprint has to be the last attribute of a STUN message.
        writer.add_message_integrity(key(password));
        writer.add_fingerprint();
        return writer.take();
    }

    // The refusal is signed with the peer's password just like a success, so the agent can
    // authenticate it before it gives up its role.
    [[nodiscard]] std::vector<std::uint8_t> role_conflict(const stun::StunMessage& request) const {
        stun::StunWriter writer(stun::binding_error, request.transaction_id());
        writer.add_error_code(487, "Role Conflict");
        writer.add_message_integrity(key(theirs.pwd));
        writer.add_fingerprint();
        return writer.take();
    }

    // The defaults describe a well-behaved controlled peer with tie-breaker 1. To play a
    // controlling peer, a test must also set controlled to nullopt, or the check would carry both
    // role attributes. Designated initialisers must follow the order of these fields.
    struct CheckOptions {
        std::optional<std::uint64_t> controlling{};
        std::optional<std::uint64_t> controlled = 1;
        bool use_candidate = false;
        std::string password = ours.pwd;
        stun::TransactionId id{9, 9, 9};
    };
    [[nodiscard]] std::vector<std::uint8_t> check(const CheckOptions& options) const {
        stun::StunWriter writer(stun::binding_request, options.id);
        writer.add_username(ours.ufrag + ":" + theirs.ufrag);
        writer.add_priority(1853824767);
        if (options.controlling) writer.add_ice_controlling(*options.controlling);
        if (options.controlled) writer.add_ice_controlled(*options.controlled);
        if (options.use_candidate) writer.add_use_candidate();
        // The peer signs with the password of the side that will verify the request, hence ours by
        // default; overriding it makes a check whose integrity fails.
        writer.add_message_integrity(key(options.password));
        writer.add_fingerprint();
        return writer.take();
    }
};

// Empties the agent's queue, so the next call returns just what was queued in between. Tests rely
// on this to tie a datagram to the step that caused it.
std::vector<IceTransmit> drain(IceAgent& agent) {
    std::vector<IceTransmit> out;
    while (auto transmit = agent.poll_transmit()) out.push_back(std::move(*transmit));
    return out;
}

// Time is simulated: t0 is read once and the tests pass later instants to the agent, so nothing
// sleeps. No remote candidate is added here, because some tests need the peer to be unknown at
// first.
struct IceAgentFixture : ::testing::Test {
    const SocketAddress local = address("127.0.0.1:40000");
    const SocketAddress remote_a = address("127.0.0.1:50000");
    const SocketAddress remote_b = address("127.0.0.1:50001");
    // 1000 is our tie-breaker. It shows up in the role attribute of our checks, and the role
    // conflict test picks 5000 and 10 to fall on either side of it.
    IceAgent agent{ours, 1000};
    ScriptedPeer peer;
    Clock::time_point t0 = Clock::now();

    void SetUp() override {
        agent.add_local_candidate(IceCandidate::host(local));
        agent.set_remote_credentials(theirs);
    }
};

TEST_F(IceAgentFixture, PacesChecksAndRetransmitsUntilThePairFails) {
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    auto lower = remote_host("127.0.0.1:50001");
    // The lower priority puts this pair second, which makes the order of the first two checks
    // predictable.
    lower.priority = 1000;
    agent.add_remote_candidate(lower);

    agent.handle_timeout(t0);
    auto sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, remote_a) << "the higher-priority pair goes first";
    EXPECT_EQ(sent[0].source, local);
    const auto request = peer.read(sent[0]);
    EXPECT_EQ(request.username(), "ReMt:LoCl");
    EXPECT_TRUE(request.verify_message_integrity(key(theirs.pwd)));
    EXPECT_TRUE(request.verify_fingerprint());
    EXPECT_EQ(request.ice_controlling(), 1000u);
    EXPECT_TRUE(request.priority().has_value());
    EXPECT_FALSE(request.use_candidate());

    // The second pair is ready but must wait: 10 ms after the first check is too soon, 20 ms is
    // enough.
    agent.handle_timeout(t0 + 10ms);
    EXPECT_TRUE(drain(agent).empty()) << "a second check waits for the pace";
    agent.handle_timeout(t0 + 20ms);
    sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, remote_b);

    // Retransmissions of the first check: 100 ms, then doubling, the same transaction each time.
    std::vector<Clock::time_point> to_a;
    // Steps of 1 ms let the send times be compared exactly. The gaps of 100, 200 and 400 ms put
    // the first three repeats at 100, 300 and 700 ms after t0.
    for (auto t = t0 + 1ms; t < t0 + 10s; t += 1ms) {
        agent.handle_timeout(t);
        for (const auto& transmit : drain(agent)) {
            // The pair to the other address is retransmitted in the same period under its own
            // transaction, so it is left out of the count.
            if (transmit.destination != remote_a) continue;
            EXPECT_EQ(peer.read(transmit).transaction_id(), request.transaction_id());
            to_a.push_back(t);
        }
    }
    // The request sent at t0 was drained before this loop, so six here makes seven.
    ASSERT_EQ(to_a.size(), 6u) << "seven requests in all, then the pair fails";
    EXPECT_EQ(to_a[0] - t0, 100ms);
    EXPECT_EQ(to_a[1] - to_a[0], 200ms);
    EXPECT_EQ(to_a[2] - to_a[1], 400ms);
    EXPECT_FALSE(agent.selected().has_value());
    EXPECT_FALSE(agent.poll_timeout().has_value()) << "nothing left to do once every pair failed";
}

TEST_F(IceAgentFixture, NominatesTheFirstPairThatWorks) {
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    agent.handle_timeout(t0);
    const auto check = peer.read(drain(agent).at(0));
    // This first success makes the pair valid; selection takes a second exchange, in which our
    // check carries the nomination flag.
    agent.handle_stun(peer.success(check, local), remote_a, local, t0 + 1ms);
    EXPECT_TRUE(agent.is_valid_remote(remote_a));
    EXPECT_FALSE(agent.selected().has_value()) << "a working pair is not yet nominated";

    // Only 2 ms have passed since the first check, well inside the 20 ms pace, so a nomination
    // that waited its turn would not appear here.
    agent.handle_timeout(t0 + 2ms);
    const auto sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u) << "the nomination goes at once, outside the pace";
    const auto nomination = peer.read(sent[0]);
    EXPECT_TRUE(nomination.use_candidate());
    EXPECT_TRUE(nomination.verify_message_integrity(key(theirs.pwd)));
    agent.handle_stun(peer.success(nomination, local), remote_a, local, t0 + 21ms);
    ASSERT_TRUE(agent.selected().has_value());
    EXPECT_EQ(agent.selected()->remote, remote_a);
    EXPECT_EQ(agent.selected()->local, local);
}

// Consent on the selected pair, with the agent driven at the instants it asks for, as the publish
// loop drives it: a check every 4 to 6 s while the peer answers; once the peer falls silent, the
// checks go on unanswered and consent is lost 30 s after the last answer, not before.
TEST_F(IceAgentFixture, AsksForConsentOnTheSelectedPairAndLosesItThirtySecondsAfterTheLastAnswer) {
    // Two exchanges, the plain check and then the nomination, bring the agent to a selected pair
    // before consent is measured.
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    agent.handle_timeout(t0);
    agent.handle_stun(peer.success(peer.read(drain(agent).at(0)), local), remote_a, local, t0 + 1ms);
    agent.handle_timeout(t0 + 2ms);
    agent.handle_stun(peer.success(peer.read(drain(agent).at(0)), local), remote_a, local, t0 + 3ms);
    ASSERT_TRUE(agent.selected().has_value());

    auto t = t0 + 3ms;
    // One turn of a driving loop: move to the instant the agent asks for, let it act, and return
    // the times at which it sent checks. With answer false the checks are read but left without a
    // reply.
    const auto step = [&](bool answer) {
        const auto next = agent.poll_timeout();
        EXPECT_TRUE(next.has_value());
        // A lambda that returns a value cannot use ASSERT, so a missing deadline is recorded as a
        // failure and the step returns empty before the dereference.
        if (!next) return std::vector<Clock::time_point>{};
        // A deadline may already lie in the past; taking the later of the two keeps time from
        // running backwards.
        t = std::max(t, *next);
        agent.handle_timeout(t);
        std::vector<Clock::time_point> checks;
        for (const auto& transmit : drain(agent)) {
            EXPECT_EQ(transmit.destination, remote_a);
            EXPECT_EQ(transmit.source, local);
            const auto check = peer.read(transmit);
            EXPECT_EQ(check.type(), stun::binding_request);
            EXPECT_FALSE(check.use_candidate());
            EXPECT_TRUE(check.verify_message_integrity(key(theirs.pwd)));
            checks.push_back(t);
            // The answer is stamped 2 ms after the check, which is why the last answer is later
            // computed as the last send time plus 2 ms.
            if (answer) agent.handle_stun(peer.success(check, local), remote_a, local, t + 2ms);
        }
        return checks;
    };

    std::vector<Clock::time_point> answered;
    while (t < t0 + 60s) {
        for (const auto at : step(true)) answered.push_back(at);
        ASSERT_FALSE(agent.consent_lost());
    }
    // The bounds follow from the interval: about 60 s at 6 s apart gives 10 checks, and at 4 s
    // apart gives 15.
    ASSERT_GE(answered.size(), 10u);
    ASSERT_LE(answered.size(), 15u);
    // Every check was answered within 2 ms, so a gap under 4 s would mean a needless
    // retransmission or an early check.
    for (std::size_t i = 1; i < answered.size(); ++i) {
        EXPECT_GE(answered[i] - answered[i - 1], 4s);
        EXPECT_LE(answered[i] - answered[i - 1], 6s);
    }

    const auto last_answer = answered.back() + 2ms;
    // Counts requests, repeats included. The 200 s limit on the loop below ends the test if
    // consent never expires.
    std::size_t unanswered = 0;
    while (!agent.consent_lost() && t < t0 + 200s) unanswered += step(false).size();
    ASSERT_TRUE(agent.consent_lost());
    EXPECT_GE(t - last_answer, 30s);
    // The agent is driven at the deadlines it reports, so it must report one for the expiry
    // itself; otherwise the loss would be noticed late, at some later timer.
    EXPECT_LE(t - last_answer, 30s + 10ms);
    // Each unanswered check was retransmitted: more requests than the five or so checks.
    EXPECT_GT(unanswered, 10u);
    // Lost is final: nothing more goes out and no timer is left for consent.
    agent.handle_timeout(t + 10s);
    EXPECT_TRUE(drain(agent).empty());
    EXPECT_TRUE(agent.consent_lost());
}

TEST_F(IceAgentFixture, ForgedOrMisdirectedAnswersNeverNominate) {
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    agent.handle_timeout(t0);
    const auto check = peer.read(drain(agent).at(0));

    // Right transaction and right source, wrong key. The cases that follow each break one other
    // property and are told apart by the counter they raise.
    agent.handle_stun(peer.success(check, local, "wrongpassword0123456789"), remote_a, local, t0);
    EXPECT_EQ(agent.counters().stun_integrity_failures_total, 1u);
    // Correctly signed and for a known transaction, but the check went to remote_a and this answer
    // comes from remote_b.
    agent.handle_stun(peer.success(check, local), remote_b, local, t0);
    EXPECT_EQ(agent.counters().stun_wrong_source_total, 1u);
    // The peer's check is decoded merely to obtain a message with an id the agent never sent; the
    // success built from it is otherwise valid.
    auto unknown = stun::StunMessage::decode(peer.check({.id = {1, 2, 3}}));
    agent.handle_stun(peer.success(*unknown, local), remote_a, local, t0);
    EXPECT_EQ(agent.counters().stun_unknown_transaction_total, 1u);
    // Seven bytes cannot hold the 20-byte STUN header, so decoding fails before any lookup.
    const std::uint8_t garbage[] = {0, 1, 0, 0, 1, 2, 3};
    agent.handle_stun(garbage, remote_a, local, t0);
    EXPECT_EQ(agent.counters().stun_malformed_total, 1u);

    // A request signed with the wrong password gets no answer and makes no pair.
    agent.handle_stun(peer.check({.password = "wrongpassword0123456789"}), remote_b, local, t0);
    // Requests and answers with a bad signature share one counter, hence 2 after the forged answer
    // above.
    EXPECT_EQ(agent.counters().stun_integrity_failures_total, 2u);
    // 200 ms leaves room for the retransmission due at 100 ms and for a check to remote_b, had the
    // rejected request created a pair.
    for (auto t = t0; t < t0 + 200ms; t += 5ms) agent.handle_timeout(t);
    for (const auto& transmit : drain(agent)) {
        EXPECT_EQ(transmit.destination, remote_a);
        EXPECT_FALSE(peer.read(transmit).use_candidate());
    }
    EXPECT_FALSE(agent.is_valid_remote(remote_a));
    EXPECT_FALSE(agent.selected().has_value());

    // The genuine answer still counts.
    agent.handle_stun(peer.success(check, local), remote_a, local, t0 + 200ms);
    EXPECT_TRUE(agent.is_valid_remote(remote_a));
}

TEST_F(IceAgentFixture, AnswersThePeersChecksAndLearnsPeerReflexiveAddresses) {
    // The peer never announced this address: its check makes a peer-reflexive pair and a
    // triggered check back.
    agent.handle_stun(peer.check({}), remote_b, local, t0);
    // The answer is queued while the request is being handled, without a timeout call; the check
    // back to the peer comes from handle_timeout below.
    auto sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, remote_b);
    const auto response = peer.read(sent[0]);
    EXPECT_EQ(response.type(), stun::binding_success);
    // The mapped address tells the peer where its check came from, as seen by us.
    EXPECT_EQ(response.xor_mapped_address(), remote_b);
    EXPECT_TRUE(response.verify_message_integrity(key(ours.pwd)));
    EXPECT_TRUE(response.verify_fingerprint());

    agent.handle_timeout(t0);
    sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].destination, remote_b);
    const auto triggered = peer.read(sent[0]);
    agent.handle_stun(peer.success(triggered, local), remote_b, local, t0 + 1ms);
    agent.handle_timeout(t0 + 20ms);
    const auto nomination = peer.read(drain(agent).at(0));
    agent.handle_stun(peer.success(nomination, local), remote_b, local, t0 + 21ms);
    ASSERT_TRUE(agent.selected().has_value());
    EXPECT_EQ(agent.selected()->remote, remote_b);

    // Consent checks keep being answered after the connection is made.
    agent.handle_stun(peer.check({.id = {4, 4}}), remote_b, local, t0 + 5s);
    sent = drain(agent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(peer.read(sent[0]).type(), stun::binding_success);
    // Counts the peer's checks at t0 and at 5 s; the answers to our own checks do not add to it.
    EXPECT_EQ(agent.counters().checks_answered_total, 2u);
}

TEST_F(IceAgentFixture, RoleConflicts) {
    // A controlling peer with the larger tie-breaker wins: we turn controlled, answer, and leave
    // the nomination to it.
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    // Both sides claim to be controlling, and 5000 beats our 1000.
    agent.handle_stun(peer.check({.controlling = 5000, .controlled = std::nullopt}), remote_a, local, t0);
    EXPECT_EQ(agent.role(), IceRole::Controlled);
    EXPECT_EQ(peer.read(drain(agent).at(0)).type(), stun::binding_success);
    agent.handle_timeout(t0);
    const auto check = peer.read(drain(agent).at(0));
    // The tie-breaker stays 1000 after the switch; what changes is the attribute that carries it.
    EXPECT_EQ(check.ice_controlled(), 1000u);
    agent.handle_stun(peer.success(check, local), remote_a, local, t0 + 1ms);
    // 50 ms is beyond the 20 ms pace, so a nomination would have had time to go out.
    agent.handle_timeout(t0 + 50ms);
    EXPECT_TRUE(drain(agent).empty()) << "the controlled side does not nominate";
    EXPECT_FALSE(agent.selected().has_value());
    // The pair is already valid from our own check, so the peer's flag selects it at once, with no
    // further exchange.
    agent.handle_stun(peer.check({.controlling = 5000, .controlled = std::nullopt, .use_candidate = true, .id = {7}}),
                      remote_a, local, t0 + 60ms);
    ASSERT_TRUE(agent.selected().has_value());

    // A controlling peer with the smaller tie-breaker is told 487 and we stay controlling.
    IceAgent other{ours, 1000};
    other.add_local_candidate(IceCandidate::host(local));
    other.set_remote_credentials(theirs);
    other.handle_stun(peer.check({.controlling = 10, .controlled = std::nullopt}), remote_a, local, t0);
    const auto refusal = peer.read(drain(other).at(0));
    EXPECT_EQ(refusal.type(), stun::binding_error);
    EXPECT_EQ(refusal.error_code()->code, 487);
    EXPECT_EQ(other.role(), IceRole::Controlling);

    // A 487 answer to our own check turns us controlled and the check is sent again in that role.
    IceAgent third{ours, 1000};
    third.add_local_candidate(IceCandidate::host(local));
    third.set_remote_credentials(theirs);
    third.add_remote_candidate(remote_host("127.0.0.1:50000"));
    third.handle_timeout(t0);
    third.handle_stun(peer.role_conflict(peer.read(drain(third).at(0))), remote_a, local, t0 + 1ms);
    EXPECT_EQ(third.role(), IceRole::Controlled);
    // The repeated check goes out by the next 20 ms slot instead of waiting for the 100 ms
    // retransmission.
    third.handle_timeout(t0 + 20ms);
    const auto again = peer.read(drain(third).at(0));
    EXPECT_EQ(again.ice_controlled(), 1000u);
    EXPECT_FALSE(again.ice_controlling().has_value());
}

TEST_F(IceAgentFixture, UnusableCandidatesAreRefusedAndAtMostTheBoundIsKept) {
    for (const char* unusable : {"127.0.0.1:0", "255.255.255.255:9", "224.0.0.1:9", "239.1.2.3:9", "0.0.0.0:9",
                                 "[ff02::1]:9", "[::]:9", "[::ffff:0.0.0.0]:9", "[::ffff:224.0.0.1]:9",
                                 "[::ffff:255.255.255.255]:9", "240.0.0.1:9", "[::ffff:240.0.0.1]:9",
                                 "[::7f00:1]:9"}) {
        auto candidate = remote_host(unusable);
        // Above every usable one: refused all the same.
        candidate.priority = 2147483647;
        agent.add_remote_candidate(candidate);
    }
    // One for each of the 13 entries. They must not take up room either, or the over-limit count
    // below would exceed 36.
    EXPECT_EQ(agent.counters().remote_candidates_refused_total, 13u);

    // Distinct ones past the bound are counted and ignored; a repeat of a kept one is neither.
    constexpr std::size_t offered = limits::remote_candidates_max + 36;
    for (std::size_t i = 0; i < offered; ++i) {
        agent.add_remote_candidate(remote_host(fmt::format("127.0.0.1:{}", 50000 + i).c_str()));
    }
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    EXPECT_EQ(agent.counters().remote_candidates_over_limit_total, 36u);

    // The peer's checks from yet another address are answered, but it is not learned.
    agent.handle_stun(peer.check({}), address("127.0.0.2:60000"), local, t0);
    ASSERT_EQ(drain(agent).size(), 1u);
    EXPECT_EQ(agent.counters().remote_candidates_over_limit_total, 37u);

    // Checks go only to the kept candidates.
    std::set<std::uint16_t> checked_ports;
    // The loop makes 150 steps of one pace interval each. A limit raised near or above that needs
    // a longer sweep for every kept candidate to get its first check.
    for (auto t = t0; t < t0 + 3s; t += 20ms) {
        agent.handle_timeout(t);
        for (const auto& transmit : drain(agent)) checked_ports.insert(transmit.destination.port());
    }
    EXPECT_EQ(checked_ports.size(), limits::remote_candidates_max);
    // The set is sorted, so this is the highest port checked. Ports were offered upwards from
    // 50000, so staying below this value shows that the earliest ones were kept.
    EXPECT_LT(*checked_ports.rbegin(), 50000 + limits::remote_candidates_max);
}

TEST_F(IceAgentFixture, ASendFailureFailsOnlyThePairsToItsDestination) {
    agent.add_remote_candidate(remote_host("127.0.0.1:50000"));
    auto lower = remote_host("127.0.0.1:50001");
    lower.priority = 1000;
    agent.add_remote_candidate(lower);
    agent.handle_timeout(t0);
    ASSERT_EQ(drain(agent).at(0).destination, remote_a);

    // The check to remote_a is still in flight here, so the failure has to cancel its
    // retransmissions as well as later checks.
    agent.fail_remote(remote_a);
    std::vector<IceTransmit> sent;
    // One second covers the instants, 100, 300 and 700 ms, at which the cancelled check would have
    // been repeated.
    for (auto t = t0 + 1ms; t < t0 + 1s; t += 1ms) {
        agent.handle_timeout(t);
        for (auto& transmit : drain(agent)) sent.push_back(std::move(transmit));
    }
    ASSERT_FALSE(sent.empty());
    for (const auto& transmit : sent) EXPECT_EQ(transmit.destination, remote_b) << "nothing more to A";

    // The other pair still makes the connection.
    agent.handle_stun(peer.success(peer.read(sent.front()), local), remote_b, local, t0 + 1s);
    agent.handle_timeout(t0 + 1s + 1ms);
    const auto nomination = peer.read(drain(agent).at(0));
    agent.handle_stun(peer.success(nomination, local), remote_b, local, t0 + 1s + 2ms);
    ASSERT_TRUE(agent.selected().has_value());
    EXPECT_EQ(agent.selected()->remote, remote_b);
}

}  // namespace ice_agent_test
}  // namespace tindervox_relay::rtc
