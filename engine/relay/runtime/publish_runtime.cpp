// The relay connector factory with its receipt registry, and the worker that runs a group.
#include "engine/relay/runtime/publish_runtime.h"

#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/saturating.h"

namespace tindervox_relay::runtime {

using tindervox::util::saturating_add;

namespace {

// The rate and channel count of the input's media; 0 where the media leaves them open, which the
// transport then refuses with the value it saw.
std::pair<std::uint32_t, std::uint8_t> audio_format_of(const tindervox::graph::MediaCaps& media) {
    // Turns endpoint inputs into a prepared publisher group, runs it, and keeps each route's
    // result until someone collects it. The factory validates the inputs, registers a receipt per
    // route and only then asks the transport to prepare; if that fails, the receipts are removed
    // again. The worker runs the prepared transport once and stores each outcome in its route's
    // receipt, which worker and registry share. `take_result` removes a receipt once its result is
    // present. The registry and each receipt have their own mutex, so results can be collected
    // from another thread.
    const auto* audio = media.get_if<tindervox::graph::AudioCaps>();
    if (audio == nullptr) return {0, 0};
    std::uint8_t channels = 0;
    switch (audio->channel_layout) {
        case tindervox::graph::ChannelLayout::Mono: channels = 1; break;
        case tindervox::graph::ChannelLayout::Stereo: channels = 2; break;
        case tindervox::graph::ChannelLayout::Any: channels = 0; break;
    }
    // An unset sample rate becomes 0, just as an `Any` layout gives 0 channels, so mono at an open
    // rate returns {0, 1}.
    return {audio->sample_rate_hz.value_or(0), channels};
}

}  // namespace

bool RelayPublishReceiptState::set_result(RelayPublishResult result) {
    std::lock_guard lock(mutex_);
    // The first result wins. A later call returns false and leaves the stored one untouched.
    if (result_) return false;
    result_ = std::move(result);
    return true;
}

std::optional<RelayPublishResult> RelayPublishReceiptState::result() const {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so reading does not consume the result; removal is up to
    // the registry.
    return result_;
}

void remove_receipts(RelayReceiptRegistry& registry, std::span<const RelayPublishReceiptKey> keys) {
    auto guard = registry.mutex.lock();
    // A poisoned registry is left as it is. Otherwise, erasing a key that is not there has no
    // effect, so the list may name receipts already taken.
    if (guard.poisoned()) return;
    for (const auto& key : keys) registry.receipts.erase(key);
}

RelayPublishWorker::RelayPublishWorker(std::vector<PreparedRelayRoute> routes,
                                       std::unique_ptr<PreparedRelayPublishTransport> prepared,
                                       std::shared_ptr<RelayReceiptRegistry> receipts)
    : routes_(std::move(routes)), prepared_(std::move(prepared)), receipts_(std::move(receipts)) {}

tindervox::util::Result<void, ConnectorError> RelayPublishWorker::run(ConnectorContext context) {
    // A worker runs once. The routes are moved out and reset here, so a second call returns an
    // error and does not publish again.
    if (!routes_) return std::unexpected(relay_error(codes::routes_unavailable));
    auto routes = std::move(*routes_);
    routes_.reset();
    if (!prepared_) return std::unexpected(relay_error(codes::preparation_unavailable));
    auto prepared = std::move(prepared_);

    std::vector<std::pair<RelayPublishReceiptKey, RelayPublishReceipt>> receipts;
    receipts.reserve(routes.size());
    // Keys and receipts are copied before the routes move into the transport, as they are needed
    // to store the outcomes afterwards.
    for (const auto& route : routes) receipts.emplace_back(route.key, route.receipt);

    // The handshake has already succeeded in preparation.
    context.report_readiness_success();
    // Blocks until the publication has ended and its threads are joined, which is why readiness is
    // reported before this call.
    auto outcomes = std::move(*prepared).run(std::move(routes), context);
    // Outcomes and receipts are paired by index below, so a different count would run past the end
    // or leave receipts without a result.
    if (outcomes.size() != receipts.size()) return std::unexpected(relay_error(codes::invalid_outcome_count));

    std::optional<ConnectorError> first_error;
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        auto& outcome = outcomes[i];
        context.record_frame_delivered(outcome.rtp_packets_sent_total);
        // Adds the frames lost at the edge, before the encoder, in the packet queue and by being
        // superseded: 3, 2, 1 and 0 give 6. The sum stops at the largest value instead of wrapping
        // to a small one.
        std::uint64_t dropped = outcome.receiver.frames_dropped_total;
        dropped = saturating_add(dropped, outcome.ingress_queue_drops_total);
        dropped = saturating_add(dropped, outcome.publisher_queue_drops_total);
        dropped = saturating_add(dropped, outcome.superseded_packets_total);
        context.record_frame_dropped(dropped);
        context.record_discontinuity(outcome.receiver.discontinuities_total);
        // Keeps the error of the lowest route index. It is copied before the next line moves the
        // outcome into its receipt.
        if (!first_error && outcome.error) first_error = outcome.error;
        // Every route's result is stored before any error is returned, so the counts of a failed
        // publication can still be collected.
        receipts[i].second->set_result(RelayPublishResult{std::move(outcome), receipts[i].first});
    }
    if (first_error) return std::unexpected(std::move(*first_error));
    // Ending without an error counts as success only if a stop was requested. A publish loop that
    // ends by itself is reported as `publisher_exited`.
    if (context.shutdown_mode()) return {};
    return std::unexpected(relay_error(codes::publisher_exited));
}

tindervox::util::Result<void, ConnectorError> RelayPublishWorker::cancel_preparation() {
    std::vector<RelayPublishReceiptKey> keys;
    if (routes_) {
        // The keys are still available because only `run` moves the routes away.
        for (const auto& route : *routes_) keys.push_back(route.key);
    }
    tindervox::util::Result<void, ConnectorError> cancelled{};
    if (auto prepared = std::move(prepared_)) cancelled = std::move(*prepared).cancel();
    // The receipts are removed even when cancelling failed, so an abandoned preparation does not
    // use up registry capacity. The cancel error is still returned.
    remove_receipts(*receipts_, keys);
    return cancelled;
}

RelayConnectorFactory::RelayConnectorFactory(std::size_t capacity, std::shared_ptr<RelayPublishTransport> transport)
    : transport_(std::move(transport)), receipts_(std::make_shared<RelayReceiptRegistry>()), capacity_(capacity) {
    // Room for all permitted receipts is set aside at once, as `prepare` never lets the map grow
    // beyond `capacity_`.
    receipts_->receipts.reserve(capacity);
}

tindervox::util::Result<std::shared_ptr<RelayConnectorFactory>, ConnectorError> RelayConnectorFactory::create(
    std::size_t receipt_capacity) {
    return create(receipt_capacity, native_relay_publish_transport());
}

tindervox::util::Result<std::shared_ptr<RelayConnectorFactory>, ConnectorError> RelayConnectorFactory::create(
    std::size_t receipt_capacity, std::shared_ptr<RelayPublishTransport> transport) {
    // With no capacity every `prepare` would be refused, so this is reported when the factory is
    // created.
    if (receipt_capacity == 0) return std::unexpected(relay_error(codes::invalid_receipt_capacity));
    return std::shared_ptr<RelayConnectorFactory>(new RelayConnectorFactory(receipt_capacity, std::move(transport)));
}

tindervox::util::Result<tindervox::endpoint::PreparationGroupKey, ConnectorError>
RelayConnectorFactory::preparation_group(tindervox::graph::RouteId, const tindervox::graph::NodeConfig& configuration) const {
    auto route = configuration::RelayRouteConfiguration::from_node_config(configuration);
    if (!route) return std::unexpected(relay_error(codes::invalid_configuration, fmt::format("{}", route.error())));
    // Routes with the same publisher group id get the same key. Whether their remaining settings
    // agree is checked later, in `prepare`.
    return tindervox::endpoint::PreparationGroupKey::named(route->publisher_group_id());
}

ConnectorWorkerResult RelayConnectorFactory::prepare(std::vector<tindervox::endpoint::EndpointPortInput> inputs) {
    // An empty group is refused first, since the checks below use `preparations.front()`.
    if (inputs.empty() || inputs.size() > max_group_routes) return std::unexpected(relay_error(codes::invalid_bus_count));

    std::vector<RelayTransportPreparation> preparations;
    std::vector<PreparedRelayRoute> routes;
    preparations.reserve(inputs.size());
    routes.reserve(inputs.size());
    for (auto& input : inputs) {
        auto route = configuration::RelayRouteConfiguration::from_node_config(input.context.configuration);
        if (!route) return std::unexpected(relay_error(codes::invalid_configuration, fmt::format("{}", route.error())));
        // The media is read before `into_parts` consumes the input on the next line.
        const auto [sample_rate, channels] = audio_format_of(input.media);
        auto parts = std::move(input).into_parts();
        // The receiver is a variant, and only its audio form can be published; any other kind
        // refuses the whole group.
        auto* audio = std::get_if<tindervox::runtime::plan::EndpointAudioReceiver>(&parts.receiver);
        if (audio == nullptr) return std::unexpected(relay_error(codes::audio_input_required));
        const RelayPublishReceiptKey key{parts.context.endpoint_id.value(), parts.context.route_id.value()};
        preparations.push_back(RelayTransportPreparation{std::move(*route), sample_rate, channels});
        routes.push_back(PreparedRelayRoute{std::move(*audio), std::make_shared<RelayPublishReceiptState>(), key});
    }

    std::set<std::string_view> buses;
    for (const auto& preparation : preparations) {
        // Comparing each route with the first is enough to hold the group to one publisher,
        // because the handshake uses the first route's settings for all.
        if (!configuration::RelayRouteConfiguration::same_publisher(preparations.front().configuration,
                                                                    preparation.configuration)) {
            return std::unexpected(relay_error(codes::publisher_group_mismatch));
        }
        // `insert` reports false for a bus id already in the set, so two routes cannot claim the
        // same bus.
        if (!buses.insert(preparation.configuration.bus_id()).second) {
            return std::unexpected(relay_error(codes::duplicate_bus));
        }
    }

    std::vector<RelayPublishReceiptKey> keys;
    keys.reserve(routes.size());
    for (const auto& route : routes) keys.push_back(route.key);
    {
        // One lock covers the checks and the insertion, so a concurrent `prepare` cannot take the
        // same space or key in between. It is released before the handshake, which may take long.
        auto guard = receipts_->mutex.lock();
        if (guard.poisoned()) return std::unexpected(relay_error(codes::receipt_registry_unavailable));
        auto& map = receipts_->receipts;
        // Receipts not yet collected count towards the limit. With a capacity of 4 and 3
        // registered, one more route fits, but two would make 5 and are refused.
        if (saturating_add(map.size(), routes.size()) > capacity_) {
            return std::unexpected(relay_error(codes::receipt_capacity_exhausted));
        }
        // All keys are checked before the first is inserted, so a refusal leaves the registry
        // unchanged.
        for (const auto& key : keys) {
            if (map.contains(key)) return std::unexpected(relay_error(codes::duplicate_receipt));
        }
        for (const auto& route : routes) map.emplace(route.key, route.receipt);
    }

    // Runs after registration, so a full registry or a key already in use is refused before any
    // connection is made.
    auto prepared = transport_->prepare(std::move(preparations));
    if (!prepared) {
        remove_receipts(*receipts_, keys);
        return std::unexpected(std::move(prepared.error()));
    }
    // The worker shares the registry, so it can still remove its receipts if the factory is
    // destroyed first.
    return std::make_unique<RelayPublishWorker>(std::move(routes), std::move(*prepared), receipts_);
}

std::optional<RelayPublishResult> RelayConnectorFactory::take_result(std::uint64_t endpoint_id, std::uint64_t route_id) {
    auto guard = receipts_->mutex.lock();
    if (guard.poisoned()) return std::nullopt;
    const auto found = receipts_->receipts.find(RelayPublishReceiptKey{endpoint_id, route_id});
    if (found == receipts_->receipts.end()) return std::nullopt;
    auto result = found->second->result();
    // A receipt without a result belongs to a group that has not finished and stays registered, so
    // the caller can ask again later.
    if (!result) return std::nullopt;
    // Erasing frees one place in the capacity and lets the same endpoint and route be prepared
    // again. The result is a copy and remains valid.
    receipts_->receipts.erase(found);
    return result;
}

std::size_t RelayConnectorFactory::receipts_registered() const {
    auto guard = receipts_->mutex.lock();
    // Counts receipts still waiting for a result as well as finished ones nobody has taken.
    return receipts_->receipts.size();
}

}  // namespace tindervox_relay::runtime
