// The polling connector worker and the per-item connector's endpoint adapter.
#include "engine/connector/driver.h"

#include <chrono>
#include <utility>

namespace tindervox::connector::worker::driver {

namespace {

using error::ConnectorStage;
using namespace std::chrono_literals;

// How long an idle worker waits on its stop token before the next pass.
constexpr std::chrono::nanoseconds idle_wait = 1ms;

}  // namespace

// Only Dropped is tested for, so any value other than Dropped reads as "delivered".
std::string_view to_string(ConnectorDeliveryOutcome outcome) noexcept {
    return outcome == ConnectorDeliveryOutcome::Dropped ? "dropped" : "delivered";
}

// The worker becomes the sole owner of the driver, and each input keeps its own receiver,
// descriptor and last epoch across passes.
PollingConnectorWorker::PollingConnectorWorker(std::vector<DriverInput> inputs, std::unique_ptr<ConnectorDriver> driver)
    : inputs_(std::move(inputs)), driver_(std::move(driver)) {}

// Visits the inputs in list order and takes at most one item from each, so a busy input cannot
// starve the others. With two items waiting on input 0 and one on input 1, the first pass delivers
// one from each and the second pass delivers the item left on input 0.
util::Result<bool, ConnectorError> PollingConnectorWorker::pass(ConnectorDriver& driver,
                                                                const ConnectorContext& context) {
    bool found = false;
    for (DriverInput& input : inputs_) {
        std::optional<ConnectorDeliveryItem::Payload> payload;
        std::optional<std::uint64_t> epoch;
        if (auto* audio = std::get_if<runtime::plan::EndpointAudioReceiver>(&input.receiver)) {
            if (std::optional<runtime::plan::PlanEdgeReceipt> receipt = audio->try_recv()) {
                // The epoch is read before the next line moves the frame out of the receipt.
                epoch = receipt->frame.lineage().discontinuity_epoch;
                payload.emplace(std::in_place_index<0>, std::move(receipt->frame));
            }
        } else if (auto* signal = std::get_if<endpoint::EndpointSignalReceiver>(&input.receiver)) {
            if (std::optional<graph::SharedSignalEnvelope> envelope = signal->recv()) {
                // An envelope may carry no lineage. `epoch` then stays empty, and the item neither
                // counts as a discontinuity nor changes the input's last epoch.
                if ((*envelope)->lineage) epoch = (*envelope)->lineage->discontinuity_epoch();
                payload.emplace(std::in_place_index<1>, std::move(*envelope));
            }
        }
        // Nothing was waiting on this input, so it adds no counts and does not set `found`.
        if (!payload) continue;
        found = true;
        // The first epoch seen on an input is only stored, as there is nothing to compare it with.
        // For items with epochs 3, none, 3, 4 one discontinuity is recorded, at the 4.
        if (epoch) {
            if (input.last_epoch && *input.last_epoch != *epoch) context.record_discontinuity(1);
            input.last_epoch = epoch;
        }
        // Recorded before delivery, so an item whose delivery fails counts as received but as
        // neither delivered nor dropped.
        context.record_frame_received(1);
        // The item points at `input.descriptor` and does not copy it, so `inputs_` must not be
        // resized or reordered while the driver handles the call.
        auto outcome = driver.deliver(ConnectorDeliveryItem(input.descriptor, std::move(*payload)), context);
        // Ends the pass at once; the inputs after this one are not polled.
        if (!outcome) return util::fail(std::move(outcome.error()));
        if (*outcome == ConnectorDeliveryOutcome::Dropped) {
            context.record_frame_dropped(1);
        } else {
            context.record_frame_delivered(1);
        }
    }
    return found;
}

// Moves the driver into a local, so it is destroyed on each way out and a second call finds none.
// A failure from `start`, a pass or `idle` returns directly and bypasses `shutdown`.
util::Result<void, ConnectorError> PollingConnectorWorker::run(ConnectorContext context) {
    std::unique_ptr<ConnectorDriver> driver = std::move(driver_);
    // Reached when the worker was built with a null driver, or after an earlier `run` or
    // `cancel_preparation` took it.
    if (!driver) {
        return util::fail(core::failure("core.connector_driver_missing", ConnectorStage::Startup,
                                        "connector driver ownership is unavailable"));
    }
    if (auto started = driver->start(context); !started) return util::fail(std::move(started.error()));
    // Abort is looked at between passes, not between items, so a pass already begun still visits
    // its remaining inputs.
    while (!context.is_abort_requested()) {
        auto found = pass(*driver, context);
        if (!found) return util::fail(std::move(found.error()));
        // After a pass that found something the next one starts without a wait. The drain check
        // below is skipped as well, so a drain goes on until a whole pass comes back empty.
        if (*found) continue;
        // Every input is empty: a drain is complete.
        if (context.shutdown_mode() == ConnectorShutdownMode::Drain) break;
        // Runs only after an empty pass outside a drain, and before the wait, so the driver can do
        // its own periodic work about once per `idle_wait`.
        if (auto idled = driver->idle(context); !idled) return util::fail(std::move(idled.error()));
        // A stop alone does not leave the loop. Without an abort another pass follows, which lets
        // a drain empty the inputs first.
        if (context.wait_for_stop(idle_wait) && context.is_abort_requested()) break;
    }
    // Any mode other than Drain is handed to the driver as Abort, so `shutdown` sees one of these
    // two values.
    const ConnectorShutdownMode mode = context.shutdown_mode() == ConnectorShutdownMode::Drain
                                           ? ConnectorShutdownMode::Drain
                                           : ConnectorShutdownMode::Abort;
    return driver->shutdown(mode, context);
}

// Takes the driver as `run` does, so a later `run` fails with "core.connector_driver_missing".
// With no driver left there is nothing to cancel and the call succeeds.
util::Result<void, ConnectorError> PollingConnectorWorker::cancel_preparation() {
    std::unique_ptr<ConnectorDriver> driver = std::move(driver_);
    if (!driver) return {};
    return driver->cancel_preparation();
}

ConnectorWorkerResult prepare_connector_driver(ConnectorDriverFactory& factory,
                                               std::vector<endpoint::EndpointPortInput> inputs,
                                               std::vector<ResolvedConnectorConfiguration> configurations) {
    // Checked before anything is moved, since the loop below uses one index for both lists.
    if (inputs.size() != configurations.size()) {
        return util::fail(core::failure("core.configuration_count_mismatch", ConnectorStage::Prepare,
                                        "connector input and resolved configuration counts differ"));
    }
    std::vector<DriverInput> driver_inputs;
    driver_inputs.reserve(inputs.size());
    std::vector<ConnectorInputDescriptor> descriptors;
    descriptors.reserve(inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        endpoint::EndpointPortInput& input = inputs[i];
        // The port's description is read before the input is split into its receiver and context.
        ConnectorInputDescriptor descriptor{
            .endpoint_id = input.context.endpoint_id,
            .connector_id = input.context.connector_id,
            .route_id = input.context.route_id,
            .port_name = std::move(input.port_name),
            .signal = std::move(input.signal),
            .media = std::move(input.media),
            .route_settings = std::move(input.route_settings),
            .configuration = std::move(configurations[i]),
        };
        // Consumes the input; neither its context nor its port fields may be read after this.
        endpoint::EndpointPortInputParts parts = std::move(input).into_parts();
        // The factory's list gets a copy and the worker keeps the original, so both describe the
        // input at the same index.
        descriptors.push_back(descriptor);
        driver_inputs.push_back(DriverInput{std::move(parts.receiver), std::move(descriptor), std::nullopt});
    }
    // If the factory fails, `driver_inputs` is destroyed on return, and the receivers with it.
    auto driver = factory.prepare(std::move(descriptors));
    if (!driver) return util::fail(std::move(driver.error()));
    return std::make_unique<PollingConnectorWorker>(std::move(driver_inputs), std::move(*driver));
}

ConnectorDriverEndpointAdapter::ConnectorDriverEndpointAdapter(std::shared_ptr<ConnectorDriverFactory> factory,
                                                               std::shared_ptr<ConnectorObservationStore> store,
                                                               std::shared_ptr<const manifest::ConnectorManifest> manifest)
    : factory_(std::move(factory)), store_(std::move(store)), manifest_(std::move(manifest)) {}

// Resolves the configuration through the same schema as `prepare`, so the factory picks the key
// from resolved values and not from the raw ones. Both kinds of failure are turned into an
// endpoint failure.
util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> ConnectorDriverEndpointAdapter::preparation_group(
    graph::RouteId route, const endpoint::EndpointPrepareContext& context) const {
    auto resolved = manifest_->configuration().resolve_node_config(context.configuration);
    if (!resolved) return util::fail(configuration_endpoint_failure(resolved.error()));
    auto key = factory_->preparation_group(route, *resolved);
    if (!key) return util::fail(std::move(key.error()).into_endpoint_failure());
    return std::move(*key);
}

endpoint::PreparedDriverResult ConnectorDriverEndpointAdapter::prepare(std::vector<endpoint::EndpointPortInput> inputs) {
    // The lambda captures `this` and uses `manifest_` and `factory_`, so the adapter must be alive
    // whenever it is called.
    return prepare_connector_worker(
        std::move(inputs), manifest_->readiness(), *store_,
        [this](std::vector<endpoint::EndpointPortInput> batch)
            -> util::Result<std::unique_ptr<ConnectorWorker>, PreparationFailure> {
            std::vector<ResolvedConnectorConfiguration> configurations;
            configurations.reserve(batch.size());
            // The first configuration that does not resolve fails the whole batch before the
            // factory is asked for a driver. The inputs are only read here, because the batch is
            // moved on afterwards.
            for (const endpoint::EndpointPortInput& input : batch) {
                auto resolved = manifest_->configuration().resolve_node_config(input.context.configuration);
                if (!resolved) return util::fail(PreparationFailure(configuration_endpoint_failure(resolved.error())));
                configurations.push_back(std::move(*resolved));
            }
            auto worker = prepare_connector_driver(*factory_, std::move(batch), std::move(configurations));
            if (!worker) return util::fail(PreparationFailure(std::move(worker.error())));
            return std::move(*worker);
        });
}

}  // namespace tindervox::connector::worker::driver
