// The ICE agent of a media connection (RFC 8445, one UDP component, full agent), sans IO: it starts
// controlling, pairs our candidates' bases with the peer's candidates, paces its connectivity
// checks with retransmission, nominates the first pair that works with USE-CANDIDATE, answers
// the peer's checks for the whole life of the connection (the peer's consent checks among them),
// learns peer-reflexive candidates and resolves role conflicts. Once a pair is selected it asks
// the peer's consent on it (RFC 7675): a check every few seconds, and consent is lost when none
// has been answered for the consent lifetime. Every request and response, both ways, carries
// MESSAGE-INTEGRITY with the ICE passwords and FINGERPRINT; messages that fail them are dropped
// and counted.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/relay/rtc/ice_candidate.h"
#include "engine/relay/rtc/socket_address.h"
#include "engine/relay/rtc/socket_io.h"
#include "engine/relay/rtc/stun_message.h"

namespace tindervox_relay::rtc {

enum class IceRole : std::uint8_t { Controlling, Controlled };

struct IceCredentials {
    std::string ufrag;
    std::string pwd;
};

struct IceOptions {
    // Ours as the offerer; a peer agent in tests starts controlled.
    IceRole initial_role = IceRole::Controlling;
    // The pace of new checks (RFC 8445 14.2 Ta).
    std::chrono::milliseconds pacing{20};
    // The first retransmission timeout of a check; each further one doubles it.
    std::chrono::milliseconds initial_retransmit_timeout{100};
    // Requests per check before the pair fails (RFC 5389 Rc).
    unsigned max_requests = 7;
    // Consent checks on the selected pair go out this often, each interval drawn anew between 0.8
    // and 1.2 times it; consent is lost once this long has passed without a success response.
    std::chrono::milliseconds consent_interval{5000};
    std::chrono::milliseconds consent_lifetime{30000};
};

struct IceTransmit {
    SocketAddress source;
    SocketAddress destination;
    std::vector<std::uint8_t> bytes;
};

struct IceCountersSnapshot {
    std::uint64_t stun_malformed_total = 0;
    std::uint64_t stun_unknown_transaction_total = 0;
    std::uint64_t stun_integrity_failures_total = 0;
    // A response from another address than the one its request went to.
    std::uint64_t stun_wrong_source_total = 0;
    std::uint64_t checks_sent_total = 0;
    std::uint64_t checks_answered_total = 0;
    std::uint64_t role_conflicts_total = 0;
    // The peer's candidates at an address no datagram can be checked with (is_unicast_endpoint).
    std::uint64_t remote_candidates_refused_total = 0;
    // The peer's candidates, announced or learned from its checks, past `limits::remote_candidates_max`.
    std::uint64_t remote_candidates_over_limit_total = 0;
};

struct IceSelectedPair {
    SocketAddress local;
    SocketAddress remote;
};

class IceAgent {
public:
    IceAgent(IceCredentials local, std::uint64_t tie_breaker, IceOptions options = {});

    [[nodiscard]] const IceCredentials& local_credentials() const noexcept { return local_; }
    [[nodiscard]] IceRole role() const noexcept { return role_; }

    // A candidate of ours; checks go out from its base (the host address for a reflexive one).
    void add_local_candidate(const IceCandidate& candidate);
    void set_remote_credentials(IceCredentials remote);
    // Component 1 only; others are ignored. Unusable addresses and candidates past the bound are
    // counted and ignored.
    void add_remote_candidate(const IceCandidate& candidate);
    // Datagrams to `remote` cannot be sent: its pairs fail and their checks stop, while the other
    // pairs go on.
    void fail_remote(const SocketAddress& remote);

    // One STUN datagram from `source` to our `destination`. Never an error: what is not a valid
    // message for this agent is dropped and counted.
    void handle_stun(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                     const SocketAddress& destination, Clock::time_point now);
    void handle_timeout(Clock::time_point now);

    [[nodiscard]] std::optional<IceTransmit> poll_transmit();
    [[nodiscard]] std::optional<Clock::time_point> poll_timeout() const;

    // The nominated pair once there is one.
    [[nodiscard]] const std::optional<IceSelectedPair>& selected() const noexcept { return selected_; }
    // Whether `remote` is the address of a pair whose check succeeded.
    [[nodiscard]] bool is_valid_remote(const SocketAddress& remote) const noexcept;
    // The peer has answered no check on the selected pair for the consent lifetime: nothing may
    // be sent to it any more. Final.
    [[nodiscard]] bool consent_lost() const noexcept { return consent_lost_; }

    [[nodiscard]] IceCountersSnapshot counters() const noexcept { return counters_; }

private:
    enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
    struct Pair {
        SocketAddress local;
        SocketAddress remote;
        std::uint32_t local_priority = 0;
        std::uint32_t remote_priority = 0;
        PairState state = PairState::Waiting;
        // The controlled side: the peer's USE-CANDIDATE arrived for this pair.
        bool nominated_by_peer = false;
        [[nodiscard]] std::uint64_t priority(IceRole role) const noexcept;
    };
    enum class CheckKind : std::uint8_t { Ordinary, Nomination, Consent };
    struct Transaction {
        stun::TransactionId id{};
        std::size_t pair = 0;
        CheckKind kind = CheckKind::Ordinary;
        std::vector<std::uint8_t> request;
        Clock::time_point next_send;
        std::chrono::milliseconds timeout{0};
        unsigned sent = 0;
    };

    void add_pair(const SocketAddress& local, const SocketAddress& remote, std::uint32_t remote_priority);
    std::optional<std::size_t> find_pair(const SocketAddress& local, const SocketAddress& remote) const noexcept;
    bool knows_remote(const SocketAddress& address) const noexcept;
    void start_check(std::size_t pair, CheckKind kind, Clock::time_point now);
    void send_request(Transaction& transaction, Clock::time_point now);
    void handle_request(const stun::StunMessage& message, const SocketAddress& source, const SocketAddress& destination,
                        Clock::time_point now);
    void handle_response(const stun::StunMessage& message, const SocketAddress& source, Clock::time_point now);
    void respond(const stun::StunMessage& request, const SocketAddress& source, const SocketAddress& destination,
                 std::optional<std::uint16_t> error_code);
    void trigger(std::size_t pair);
    void select(std::size_t pair, Clock::time_point now);
    [[nodiscard]] bool is_selected(std::size_t pair) const noexcept;
    // Asks for consent when it is due, or finds it lost.
    void keep_consent(Clock::time_point now);
    [[nodiscard]] Clock::duration next_consent_interval();
    std::optional<std::size_t> next_ordinary_check() const noexcept;
    std::optional<std::size_t> pair_to_nominate() const noexcept;
    bool nomination_in_flight() const noexcept;

    IceCredentials local_;
    std::optional<IceCredentials> remote_;
    std::uint64_t tie_breaker_;
    IceOptions options_;
    IceRole role_ = IceRole::Controlling;
    std::vector<IceCandidate> local_candidates_;
    std::vector<IceCandidate> remote_candidates_;
    std::vector<Pair> pairs_;
    std::deque<std::size_t> triggered_;
    std::vector<Transaction> transactions_;
    std::deque<IceTransmit> transmits_;
    std::optional<Clock::time_point> next_check_at_;
    std::optional<IceSelectedPair> selected_;
    IceCountersSnapshot counters_;
    std::uint64_t transactions_started_ = 0;
    // On the selected pair: the last success response, and when the next consent check is due.
    Clock::time_point consent_confirmed_at_{};
    Clock::time_point next_consent_check_{};
    bool consent_lost_ = false;
};

}  // namespace tindervox_relay::rtc
