// The polled-audio endpoint: lets the application pull a running session's audio in batches,
// without callbacks. Each routed input is one consumer with a worker thread that waits for the
// session's start gate, then drains its plan edge into the consumer's ring of the shared receipt;
// pollers take batches from the receipt (receipt.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/runtime/endpoint/polled_audio/frame_store.h"
#include "engine/runtime/endpoint/polled_audio/polled_audio_config.h"
#include "engine/runtime/endpoint/polled_audio/receipt.h"
#include "engine/runtime/plan/edge_telemetry.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"
#include "engine/util/named_thread.h"
#include "engine/util/result.h"
#include "engine/util/spsc_ring.h"

namespace tindervox::endpoint::polled_audio {

// Shared by a consumer's worker (the only writer) and its running endpoint.
struct PolledAudioWorkerCounters {
    std::atomic<std::uint64_t> received_total{0};
    std::atomic<std::uint64_t> enqueued_total{0};
    std::atomic<std::uint64_t> dropped_total{0};
    // Shared frames, which the endpoint cannot take ownership of.
    std::atomic<std::uint64_t> rejected_total{0};
};

class PolledAudioEndpointFactory final : public EndpointDriverFactory {
public:
    // Validates the configuration and creates the receipt with its lease buffers.
    [[nodiscard]] static util::Result<std::shared_ptr<PolledAudioEndpointFactory>, PolledAudioEndpointConfigError>
    create(PolledAudioEndpointConfig config);

    PolledAudioEndpointFactory(PolledAudioEndpointConfig config, std::shared_ptr<ReceiptShared> receipt) noexcept
        : config_(config), receipt_(std::move(receipt)) {}

    // Registers exactly one realtime audio input carrying its typed connector binding as one
    // consumer of the receipt. Failures are of stage Prepare, without retry disposition.
    [[nodiscard]] PreparedDriverResult prepare(std::vector<EndpointPortInput> inputs) override;

    [[nodiscard]] const PolledAudioEndpointConfig& config() const noexcept { return config_; }
    [[nodiscard]] PolledAudioReceipt receipt() const { return PolledAudioReceipt(receipt_); }

private:
    PolledAudioEndpointConfig config_;
    std::shared_ptr<ReceiptShared> receipt_;
};

// What a host creates: the factory to register and the receipt to poll.
class PolledAudioEndpoint {
public:
    [[nodiscard]] static util::Result<PolledAudioEndpoint, PolledAudioEndpointConfigError> create(
        PolledAudioEndpointConfig config);

    [[nodiscard]] std::shared_ptr<EndpointDriverFactory> factory() const noexcept { return factory_; }
    [[nodiscard]] const PolledAudioReceipt& receipt() const noexcept { return receipt_; }

private:
    PolledAudioEndpoint(std::shared_ptr<PolledAudioEndpointFactory> factory, PolledAudioReceipt receipt) noexcept
        : factory_(std::move(factory)), receipt_(std::move(receipt)) {}

    std::shared_ptr<PolledAudioEndpointFactory> factory_;
    PolledAudioReceipt receipt_;
};

// One registered consumer that has not started. Dropping it unstarted removes the consumer.
class PreparedPolledAudioEndpoint final : public PreparedEndpointDriver {
public:
    PreparedPolledAudioEndpoint(runtime::plan::EndpointAudioReceiver receiver,
                                util::SpscProducer<DeliveredAudioFrame> producer, std::shared_ptr<FrameStore> store,
                                std::shared_ptr<ReceiptShared> receipt, std::size_t slot, std::size_t queue_capacity,
                                TypedConnectorBinding binding) noexcept;
    ~PreparedPolledAudioEndpoint() override;

    // Spawns "tdv-polled-audio-{connector id}". Failures are of stage Start.
    [[nodiscard]] util::Result<std::unique_ptr<RunningEndpointDriver>, EndpointFailure> start(
        const EndpointStartGate& gate) && override;
    // Removes the consumer. Failures are of stage CancelPreparation.
    [[nodiscard]] EndpointResult cancel_preparation() && override;

    [[nodiscard]] std::size_t slot() const noexcept { return slot_; }

private:
    std::optional<runtime::plan::EndpointAudioReceiver> receiver_;
    std::optional<util::SpscProducer<DeliveredAudioFrame>> producer_;
    std::shared_ptr<FrameStore> store_;
    std::shared_ptr<ReceiptShared> receipt_;
    std::size_t slot_;
    std::size_t queue_capacity_;
    TypedConnectorBinding binding_;
    // False once started or cancelled: the consumer is someone else's to remove then.
    bool registered_ = true;
};

// A consumer whose worker runs. Dropping it unfinalized stops and joins the worker and removes
// the consumer.
class RunningPolledAudioEndpoint final : public RunningEndpointDriver {
public:
    RunningPolledAudioEndpoint(std::shared_ptr<std::atomic<bool>> stop,
                               std::shared_ptr<PolledAudioWorkerCounters> counters,
                               std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry, util::NamedThread worker,
                               std::shared_ptr<ReceiptShared> receipt, std::size_t slot,
                               std::size_t queue_capacity) noexcept;
    ~RunningPolledAudioEndpoint() override;

    [[nodiscard]] EndpointDriverObservations observations() const override;
    // Sets the stop flag: the worker ends once its edge is empty. Always succeeds.
    [[nodiscard]] EndpointResult request_stop() override;
    // Stops, joins the worker and removes the consumer. Failures are of stage JoinFinalize.
    [[nodiscard]] EndpointFinalizationOutcome join_and_finalize() && override;

private:
    std::shared_ptr<std::atomic<bool>> stop_;
    std::shared_ptr<PolledAudioWorkerCounters> counters_;
    std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry_;
    std::optional<util::NamedThread> worker_;
    std::shared_ptr<ReceiptShared> receipt_;
    std::size_t slot_;
    std::size_t queue_capacity_;
    bool registered_ = true;
};

}  // namespace tindervox::endpoint::polled_audio
