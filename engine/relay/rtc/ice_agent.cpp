// The ICE agent: pairs, paced checks, nomination, and the answers to the peer's checks.
#include "engine/relay/rtc/ice_agent.h"

#include <openssl/rand.h>

#include <algorithm>

#include "engine/relay/rtc/limits.h"

namespace tindervox_relay::rtc {
namespace {

// Drives ICE over one table of candidate pairs without touching a socket or a clock. Datagrams
// enter through handle_stun and time through handle_timeout; both change the pairs, the running
// transactions and the triggered queue, and append outgoing datagrams that the caller collects
// with poll_transmit. poll_timeout tells the caller when handle_timeout has work again.
// Transactions and the triggered queue name pairs by index, so pairs_ only grows and a dead pair
// is marked Failed instead of being erased. Local and remote candidates may arrive in either
// order, but no check of ours starts before the remote credentials are set.
constexpr std::uint16_t role_conflict_code = 487;
constexpr std::uint16_t binding_indication = 0x0011;
// Caps the doubling. With the default options a check is sent at 0, 100, 300, 700, 1500, 3100 and
// 4700 ms, and its transaction expires at 6300 ms.
constexpr std::chrono::milliseconds longest_retransmit_timeout{1600};

std::span<const std::uint8_t> key_of(const std::string& pwd) {
    return {reinterpret_cast<const std::uint8_t*>(pwd.data()), pwd.size()};
}

// A reflexive address exists only on the far side of a NAT, so checks for it leave from the
// related host address. Without a related address the candidate's own address is used.
SocketAddress base_of(const IceCandidate& candidate) {
    return candidate.kind == CandidateKind::ServerReflexive && candidate.related ? *candidate.related
                                                                                 : candidate.address;
}

}  // namespace

// g is the controlling side's priority and d the controlled side's, so both agents compute the
// same number for a pair. With g = 5 and d = 3 the result is 3 * 2^32 + 10 + 1; swapping the roles
// changes only the final 1, which breaks the tie.
std::uint64_t IceAgent::Pair::priority(IceRole role) const noexcept {
    const std::uint64_t g = role == IceRole::Controlling ? local_priority : remote_priority;
    const std::uint64_t d = role == IceRole::Controlling ? remote_priority : local_priority;
    return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

IceAgent::IceAgent(IceCredentials local, std::uint64_t tie_breaker, IceOptions options)
    : local_(std::move(local)), tie_breaker_(tie_breaker), options_(options), role_(options.initial_role) {}

void IceAgent::add_local_candidate(const IceCandidate& candidate) {
    local_candidates_.push_back(candidate);
    // A reflexive candidate whose host candidate is already paired has the same base, so add_pair
    // finds the existing pairs and adds nothing.
    const auto base = base_of(candidate);
    for (const auto& remote : remote_candidates_) add_pair(base, remote.address, remote.priority);
}

// Until this is called handle_timeout starts no check, while handle_request already answers the
// peer and collects pairs from its checks.
void IceAgent::set_remote_credentials(IceCredentials remote) { remote_ = std::move(remote); }

void IceAgent::add_remote_candidate(const IceCandidate& candidate) {
    if (candidate.component != 1) return;
    if (!candidate.address.is_unicast_endpoint()) {
        ++counters_.remote_candidates_refused_total;
        return;
    }
    // Tested before the limit, so a repeated candidate is not counted as one too many. The first
    // entry for an address wins: a candidate announced after it was learned from a check does not
    // change the pair's priority.
    if (knows_remote(candidate.address)) return;
    if (remote_candidates_.size() >= limits::remote_candidates_max) {
        ++counters_.remote_candidates_over_limit_total;
        return;
    }
    remote_candidates_.push_back(candidate);
    for (const auto& local : local_candidates_) add_pair(base_of(local), candidate.address, candidate.priority);
}

bool IceAgent::knows_remote(const SocketAddress& address) const noexcept {
    return std::any_of(remote_candidates_.begin(), remote_candidates_.end(),
                       [&](const auto& c) { return c.address == address; });
}

// Dropping the transactions and queue entries along with the state change stops retransmissions to
// this address. The failure is not final: a later valid request from the peer puts the pair back
// to Waiting. The selected pair and datagrams already queued are left as they are.
void IceAgent::fail_remote(const SocketAddress& remote) {
    const auto to_remote = [&](std::size_t pair) { return pairs_[pair].remote == remote; };
    for (auto& pair : pairs_) {
        if (pair.remote == remote) pair.state = PairState::Failed;
    }
    std::erase_if(transactions_, [&](const Transaction& t) { return to_remote(t.pair); });
    std::erase_if(triggered_, to_remote);
}

void IceAgent::add_pair(const SocketAddress& local, const SocketAddress& remote, std::uint32_t remote_priority) {
    // One socket address cannot send to the other family, and uniqueness of (local, remote) is
    // what lets find_pair and is_selected identify a pair by its addresses.
    if (local.family() != remote.family() || find_pair(local, remote)) return;
    // The local end is a base, so it gets the host priority even when a reflexive candidate led to
    // the pair.
    pairs_.push_back(Pair{.local = local,
                          .remote = remote,
                          .local_priority = candidate_priority(CandidateKind::Host),
                          .remote_priority = remote_priority});
}

std::optional<std::size_t> IceAgent::find_pair(const SocketAddress& local, const SocketAddress& remote) const noexcept {
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
    }
    return std::nullopt;
}

bool IceAgent::is_valid_remote(const SocketAddress& remote) const noexcept {
    return std::any_of(pairs_.begin(), pairs_.end(),
                       [&](const Pair& p) { return p.remote == remote && p.state == PairState::Succeeded; });
}

// Requires remote_ to be set, since the peer's ufrag and password go into the request. It appends
// to transactions_, so it must not be called while that vector is being iterated.
void IceAgent::start_check(std::size_t pair, CheckKind kind, Clock::time_point now) {
    Transaction transaction;
    // An unpredictable id is half of what keeps an off-path sender from answering our checks (the
    // integrity check is the other); without the generator the ids stay distinct by a count.
    ++transactions_started_;
    if (RAND_bytes(transaction.id.data(), static_cast<int>(transaction.id.size())) != 1) {
        for (std::size_t i = 0; i < 8; ++i) {
            transaction.id[i] = static_cast<std::uint8_t>(transactions_started_ >> (8 * i));
        }
    }
    transaction.pair = pair;
    transaction.kind = kind;
    stun::StunWriter writer(stun::binding_request, transaction.id);
    // The receiver's fragment comes first: with ours "abc" and the peer's "xyz" the name is
    // "xyz:abc". handle_request expects the same order from the other side.
    writer.add_username(remote_->ufrag + ":" + local_.ufrag);
    // This is the priority the peer should give our address if it learns it from this very check,
    // hence the peer-reflexive kind and not the host one.
    writer.add_priority(candidate_priority(CandidateKind::PeerReflexive));
    if (role_ == IceRole::Controlling) {
        writer.add_ice_controlling(tie_breaker_);
        if (kind == CheckKind::Nomination) writer.add_use_candidate();
    } else {
        writer.add_ice_controlled(tie_breaker_);
    }
    // Requests are keyed with the receiver's password. The fingerprint must come last because it
    // covers everything before it, the integrity attribute included.
    writer.add_message_integrity(key_of(remote_->pwd));
    writer.add_fingerprint();
    // The bytes are kept and resent unchanged, so an answer to any of the transmissions matches
    // the same transaction id.
    transaction.request = writer.take();
    transaction.timeout = options_.initial_retransmit_timeout;
    // Nomination and consent checks run on a pair that already succeeded. Leaving its state alone
    // keeps is_valid_remote true while they are in flight.
    if (kind == CheckKind::Ordinary) pairs_[pair].state = PairState::InProgress;
    send_request(transaction, now);
    transactions_.push_back(std::move(transaction));
}

void IceAgent::send_request(Transaction& transaction, Clock::time_point now) {
    const auto& pair = pairs_[transaction.pair];
    transmits_.push_back({pair.local, pair.remote, transaction.request});
    ++transaction.sent;
    ++counters_.checks_sent_total;
    // The wait uses the current timeout and only then doubles it, so the first retransmission
    // comes after the initial value.
    transaction.next_send = now + transaction.timeout;
    transaction.timeout = std::min(transaction.timeout * 2, longest_retransmit_timeout);
}

// First resends or expires running transactions, then sees to consent, then starts at most one
// nomination or ordinary check. New checks wait until the loop is over because start_check may
// reallocate transactions_ and invalidate the iterator.
void IceAgent::handle_timeout(Clock::time_point now) {
    for (auto it = transactions_.begin(); it != transactions_.end();) {
        if (it->next_send > now) {
            ++it;
        } else if (it->sent >= options_.max_requests) {
            // An unanswered consent check leaves the pair as it is: the consent lifetime decides.
            if (it->kind != CheckKind::Consent) pairs_[it->pair].state = PairState::Failed;
            it = transactions_.erase(it);
        } else {
            send_request(*it, now);
            ++it;
        }
    }
    keep_consent(now);
    if (!remote_) return;
    // The nomination repeats a check that just worked, so it does not wait for the pace: every
    // millisecond here is a millisecond of connection setup.
    if (const auto nominee = pair_to_nominate(); nominee && !nomination_in_flight()) {
        start_check(*nominee, CheckKind::Nomination, now);
        return;
    }
    // Empty until the first ordinary check has started, so that one goes out without delay.
    if (next_check_at_ && now < *next_check_at_) return;

    std::optional<std::size_t> pair;
    while (!pair && !triggered_.empty()) {
        const auto candidate = triggered_.front();
        triggered_.pop_front();
        // A queued pair may have been checked or failed since it was queued; such entries are
        // discarded without using up the pacing slot.
        if (pairs_[candidate].state == PairState::Waiting) pair = candidate;
    }
    // Once a pair is selected the remaining untried pairs are left alone, but checks triggered by
    // the peer's requests still run.
    if (!pair && !selected_) pair = next_ordinary_check();
    if (!pair) return;
    start_check(*pair, CheckKind::Ordinary, now);
    next_check_at_ = now + options_.pacing;
}

void IceAgent::keep_consent(Clock::time_point now) {
    if (!selected_ || consent_lost_) return;
    // Expiry is tested before a new check is due, so a late call ends consent instead of sending
    // one more request. The flag is never cleared, and poll_timeout stops reporting consent times
    // once it is set.
    if (now - consent_confirmed_at_ >= options_.consent_lifetime) {
        consent_lost_ = true;
        std::erase_if(transactions_, [](const Transaction& t) { return t.kind == CheckKind::Consent; });
        return;
    }
    if (now < next_consent_check_) return;
    const auto pair = find_pair(selected_->local, selected_->remote);
    if (pair) start_check(*pair, CheckKind::Consent, now);
    next_consent_check_ = now + next_consent_interval();
}

Clock::duration IceAgent::next_consent_interval() {
    // Randomised so that checks of many connections do not fall in step (RFC 7675 section 5.1).
    std::uint16_t draw = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
        draw = static_cast<std::uint16_t>(transactions_started_ * 40503u);
    }
    const auto interval = std::chrono::duration_cast<Clock::duration>(options_.consent_interval);
    // With 5000 ms this gives 4000 ms for a draw of 0 and 6000 ms for 65535. The multiplication by
    // draw must come before the division, as draw / 65535 alone would be 0 for nearly every draw
    // in integer arithmetic.
    return interval * 4 / 5 + interval * 2 / 5 * draw / 65535;
}

std::optional<std::size_t> IceAgent::next_ordinary_check() const noexcept {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state != PairState::Waiting) continue;
        // Priorities are computed from the current role on each search, so a role switch needs no
        // reordering. On equal priority the pair added first wins.
        if (!best || pairs_[i].priority(role_) > pairs_[*best].priority(role_)) best = i;
    }
    return best;
}

// Only the controlling side nominates, and only until something is selected. If a nomination times
// out its pair becomes Failed, and the next call offers the best other pair that succeeded.
std::optional<std::size_t> IceAgent::pair_to_nominate() const noexcept {
    if (role_ != IceRole::Controlling || selected_) return std::nullopt;
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (pairs_[i].state != PairState::Succeeded) continue;
        if (!best || pairs_[i].priority(role_) > pairs_[*best].priority(role_)) best = i;
    }
    return best;
}

bool IceAgent::nomination_in_flight() const noexcept {
    return std::any_of(transactions_.begin(), transactions_.end(),
                       [](const auto& t) { return t.kind == CheckKind::Nomination; });
}

// Mirrors the conditions of handle_timeout and must change together with them: a time reported for
// work that method does not do would make the caller spin, and work not reported here would wait
// for some unrelated event.
std::optional<Clock::time_point> IceAgent::poll_timeout() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](Clock::time_point at) {
        if (!next || at < *next) next = at;
    };
    for (const auto& transaction : transactions_) consider(transaction.next_send);
    if (remote_) {
        // The clock's epoch lies in the past, which means that the work is due at once.
        if (pair_to_nominate() && !nomination_in_flight()) consider(Clock::time_point{});
        const bool check_waiting = std::any_of(triggered_.begin(), triggered_.end(),
                                               [&](std::size_t p) { return pairs_[p].state == PairState::Waiting; }) ||
                                   (!selected_ && next_ordinary_check());
        if (check_waiting) consider(next_check_at_.value_or(Clock::time_point{}));
    }
    if (selected_ && !consent_lost_) {
        consider(next_consent_check_);
        consider(consent_confirmed_at_ + options_.consent_lifetime);
    }
    return next;
}

std::optional<IceTransmit> IceAgent::poll_transmit() {
    if (transmits_.empty()) return std::nullopt;
    auto transmit = std::move(transmits_.front());
    transmits_.pop_front();
    return transmit;
}

void IceAgent::handle_stun(std::span<const std::uint8_t> datagram, const SocketAddress& source,
                           const SocketAddress& destination, Clock::time_point now) {
    const auto message = stun::StunMessage::decode(datagram);
    if (!message) {
        ++counters_.stun_malformed_total;
        return;
    }
    switch (message->type()) {
        case stun::binding_request: handle_request(*message, source, destination, now); return;
        case stun::binding_success:
        case stun::binding_error: handle_response(*message, source, now); return;
        // A keep-alive: nothing to answer.
        case binding_indication: return;
        default: ++counters_.stun_malformed_total; return;
    }
}

void IceAgent::handle_response(const stun::StunMessage& message, const SocketAddress& source, Clock::time_point now) {
    const auto found = std::find_if(transactions_.begin(), transactions_.end(),
                                    [&](const auto& t) { return t.id == message.transaction_id(); });
    if (found == transactions_.end()) {
        ++counters_.stun_unknown_transaction_total;
        return;
    }
    // Integrity and source are verified before the transaction is removed, so a forged or
    // misdirected answer leaves the check running and the genuine one can still complete it.
    // remote_ is set here, because a transaction cannot exist without it.
    if (!message.verify_fingerprint() || !message.verify_message_integrity(key_of(remote_->pwd))) {
        ++counters_.stun_integrity_failures_total;
        return;
    }
    const auto pair_index = found->pair;
    auto& pair = pairs_[pair_index];
    if (source != pair.remote) {
        ++counters_.stun_wrong_source_total;
        return;
    }
    const auto kind = found->kind;
    const bool nominating = kind == CheckKind::Nomination;
    // Erasing invalidates found, which is why the kind and the pair index were copied out first.
    transactions_.erase(found);

    // Any answered check on the selected pair renews the peer's consent.
    if (message.type() == stun::binding_success && is_selected(pair_index)) consent_confirmed_at_ = now;
    // A consent answer never changes the pair's state; an error merely fails to renew consent.
    if (kind == CheckKind::Consent) return;
    if (message.type() == stun::binding_error) {
        const auto error = message.error_code();
        if (error && error->code == role_conflict_code) {
            ++counters_.role_conflicts_total;
            // The peer kept its role, so ours flips. An ordinary check is queued again and its new
            // request carries the other role attribute.
            role_ = role_ == IceRole::Controlling ? IceRole::Controlled : IceRole::Controlling;
            if (!nominating) pair.state = PairState::Waiting;
            trigger(pair_index);
        } else if (!nominating) {
            pair.state = PairState::Failed;
        }
        return;
    }
    pair.state = PairState::Succeeded;
    // The controlled side needs both the peer's USE-CANDIDATE and a success of its own check, in
    // either order. This is the case where the nomination came first; handle_request covers the
    // other.
    if (nominating || (role_ == IceRole::Controlled && pair.nominated_by_peer)) select(pair_index, now);
}

void IceAgent::handle_request(const stun::StunMessage& message, const SocketAddress& source,
                              const SocketAddress& destination, Clock::time_point now) {
    const auto username = message.username();
    const std::string expected_prefix = local_.ufrag + ":";
    // The peer's half of the name can be compared only once its credentials are known, as its
    // checks may arrive before them. Our own half and our password are required in either case.
    const bool username_ok = username && username->starts_with(expected_prefix) &&
                             (!remote_ || username->substr(expected_prefix.size()) == remote_->ufrag);
    if (!message.verify_fingerprint() || !username_ok || !message.verify_message_integrity(key_of(local_.pwd))) {
        ++counters_.stun_integrity_failures_total;
        return;
    }
    if (const auto theirs = message.ice_controlling(); theirs && role_ == IceRole::Controlling) {
        ++counters_.role_conflicts_total;
        // The larger tie-breaker ends up controlling. With ours 9 and theirs 5 we refuse with 487
        // and the peer has to switch; with ours 5 and theirs 9 we become controlled and answer
        // normally. The branch below applies the same rule when both sides are controlled.
        if (tie_breaker_ >= *theirs) {
            respond(message, source, destination, role_conflict_code);
            return;
        }
        role_ = IceRole::Controlled;
    } else if (const auto theirs_controlled = message.ice_controlled();
               theirs_controlled && role_ == IceRole::Controlled) {
        ++counters_.role_conflicts_total;
        if (tie_breaker_ < *theirs_controlled) {
            respond(message, source, destination, role_conflict_code);
            return;
        }
        role_ = IceRole::Controlling;
    }
    // Answered before the candidate table is consulted, so a peer past the candidate limit still
    // gets its response, though no pair is formed for it.
    respond(message, source, destination, std::nullopt);
    ++counters_.checks_answered_total;

    if (!knows_remote(source)) {
        if (remote_candidates_.size() >= limits::remote_candidates_max) {
            ++counters_.remote_candidates_over_limit_total;
            return;
        }
        // Peer-reflexive: the peer reaches us from an address it never announced.
        IceCandidate learned;
        learned.foundation = "prflx";
        learned.priority = message.priority().value_or(candidate_priority(CandidateKind::PeerReflexive));
        learned.address = source;
        learned.kind = CandidateKind::PeerReflexive;
        remote_candidates_.push_back(learned);
    }
    // Does nothing for a known pair, which keeps the priority it was created with.
    add_pair(destination, source, message.priority().value_or(candidate_priority(CandidateKind::PeerReflexive)));
    const auto pair_index = find_pair(destination, source);
    // Reached without a pair only when the two addresses are of different families.
    if (!pair_index) return;
    auto& pair = pairs_[*pair_index];
    const bool nominated = role_ == IceRole::Controlled && message.use_candidate();
    // Remembered because our own check may still be running; handle_response reads the flag when
    // that check succeeds.
    if (nominated) pair.nominated_by_peer = true;
    if (pair.state == PairState::Succeeded) {
        if (nominated) select(*pair_index, now);
    } else if (pair.state != PairState::InProgress) {
        // Also revives a Failed pair, since the peer's request shows that the path may work after
        // all. A pair in progress is left to its running check.
        pair.state = PairState::Waiting;
        trigger(*pair_index);
    }
}

void IceAgent::respond(const stun::StunMessage& request, const SocketAddress& source, const SocketAddress& destination,
                       std::optional<std::uint16_t> error_code) {
    stun::StunWriter writer(error_code ? stun::binding_error : stun::binding_success, request.transaction_id());
    if (error_code) {
        writer.add_error_code(*error_code, "Role Conflict");
    } else {
        writer.add_xor_mapped_address(source);
    }
    // Responses are keyed with our own password, the one the peer used for its request;
    // handle_response verifies the peer's answers with the peer's password in the same way.
    writer.add_message_integrity(key_of(local_.pwd));
    writer.add_fingerprint();
    // The request's addresses swap places, so the answer leaves from the address the peer sent to.
    transmits_.push_back({destination, source, writer.take()});
}

void IceAgent::trigger(std::size_t pair) {
    // A pair is queued at most once, however many requests the peer sends before its turn comes.
    if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) triggered_.push_back(pair);
}

void IceAgent::select(std::size_t pair, Clock::time_point now) {
    // A repeated nomination of the same pair must not restart the consent clock, which only
    // answers to our own checks may renew. Selecting a different pair replaces the old one and
    // starts its consent afresh.
    if (is_selected(pair)) return;
    selected_ = IceSelectedPair{pairs_[pair].local, pairs_[pair].remote};
    // The check that got the pair selected was answered just now: consent holds from here.
    consent_confirmed_at_ = now;
    next_consent_check_ = now + next_consent_interval();
}

bool IceAgent::is_selected(std::size_t pair) const noexcept {
    return selected_ && selected_->local == pairs_[pair].local && selected_->remote == pairs_[pair].remote;
}

}  // namespace tindervox_relay::rtc
