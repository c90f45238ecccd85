// Preparing, starting and finalizing polled-audio consumers, and the worker that drains a plan edge
// into its consumer ring.
#include "engine/runtime/endpoint/polled_audio/polled_audio_endpoint.h"

#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/runtime/endpoint/polled_audio/limits.h"
#include "engine/model/timing/monotonic_clock.h"
#include "engine/util/saturating.h"

namespace tindervox::endpoint::polled_audio {

namespace {

// Carries audio from a plan edge to the receipt that pollers read, and manages the life of each
// consumer on that path. A factory checks the sizes and makes one receipt; each successful
// prepare() registers a consumer there and returns a prepared endpoint, whose start() moves the
// edge receiver and the ring's producer into a worker thread. The worker waits for the start gate,
// then passes frames on until it is told to stop and finds the edge empty. The prepared or running
// endpoint that holds the registration removes the consumer once, the running one only after
// joining its worker.
constexpr auto kRelaxed = std::memory_order_relaxed;

void count(std::atomic<std::uint64_t>& counter) noexcept { counter.fetch_add(1, kRelaxed); }

// Everything a worker owns or shares; destroyed on the worker thread when it ends, which closes
// the plan edge and the consumer ring's producer side.
struct Worker {
    runtime::plan::EndpointAudioReceiver receiver;
    util::SpscProducer<DeliveredAudioFrame> producer;
    std::shared_ptr<FrameStore> store;
    std::shared_ptr<ReceiptShared> receipt;
    TypedConnectorBinding binding;
    EndpointStartGate gate;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<PolledAudioWorkerCounters> counters;

    // Acquire pairs with the release stores that the running endpoint makes when it asks for a
    // stop.
    [[nodiscard]] bool stopping() const noexcept { return stop->load(std::memory_order_acquire); }

    // Each receipt ends in exactly one of three counts, so after the worker has ended,
    // received_total is the sum of enqueued_total, dropped_total and rejected_total: of 10
    // received frames with 1 shared and 2 dropped, 7 were enqueued.
    void handle(runtime::plan::PlanEdgeReceipt received) noexcept {
        count(counters->received_total);
        receipt->note_received();
        if (received.frame.is_shared()) {
            // Other edges read the same slot; the receipt could never hand it out exclusively.
            count(counters->rejected_total);
            receipt->note_invalid_ownership();
            receiver.report_worker_failure();
            return;
        }
        // The std::get below relies on the shared case having returned above: any other
        // alternative would make it throw, which ends the process in a noexcept method.
        runtime::plan::PlanEdgeFrame::Value value = std::move(received.frame).into_value();
        frame::LineagedAudioFrame& exclusive = std::get<frame::LineagedAudioFrame>(value);
        const std::uint64_t enqueue_ns = timing::monotonic_timestamp_ns();
        // Room is reserved before adopt(), so a full receipt costs no store slot. A successful
        // reservation must end in a push or in cancel_reservation(), or the queue depth would stay
        // too high.
        if (!receipt->try_reserve()) {
            count(counters->dropped_total);
            receipt->note_queue_full();
            return;
        }
        auto adopted = store->adopt(std::move(exclusive));
        // A failed adoption loses nothing: the error carries the original frame, which is queued
        // in its edge slot instead.
        if (!adopted) receipt->note_kept_in_edge_slot();
        DeliveredAudioFrame delivered{adopted ? std::move(*adopted) : std::move(adopted.error()), binding,
                                      received.enqueue_ns, received.receive_ns, enqueue_ns, 0};
        // The total queue had room, but this consumer's own ring may not.
        if (!producer.try_push(std::move(delivered))) {
            // With two consumers of 4 frames each the total is 8. If this one has 4 queued and the
            // other none, the reservation raises the depth from 4 to 5, the push fails, and this
            // brings it back to 4.
            receipt->cancel_reservation();
            count(counters->dropped_total);
            receipt->note_queue_full();
            return;
        }
        count(counters->enqueued_total);
        // Noted after the push, so a poller woken by it can find the frame in the ring.
        receipt->note_enqueued();
    }

    void run() noexcept {
        while (!gate.is_open()) {
            // A stop that comes before the gate opens ends the worker without reading the edge.
            if (stopping()) return;
            std::this_thread::sleep_for(worker_idle_sleep_ms);
        }
        for (;;) {
            std::optional<runtime::plan::PlanEdgeReceipt> next = receiver.try_recv();
            if (!next) {
                // Only an empty edge ends the worker, so a stop never strands queued frames.
                if (stopping()) return;
                std::this_thread::sleep_for(worker_idle_sleep_ms);
                continue;
            }
            std::size_t handled = 0;
            // The burst limit is tested before try_recv(); the other way round, a 65th receipt
            // would be taken here and then overwritten at the top of the outer loop. With 100
            // receipts waiting, 64 are handled in the first burst, the top of the loop takes the
            // 65th, and the second burst handles it and the other 35. The stop flag is read only
            // when the edge yields nothing.
            do {
                handle(std::move(*next));
                ++handled;
            } while (handled < worker_burst_frames && (next = receiver.try_recv()));
        }
    }
};

// Copies the text, so a message may come from an exception that is about to be destroyed.
EndpointFailure failure(EndpointFailureStage stage, std::string_view message) {
    return EndpointFailure(stage, std::string(message));
}

}  // namespace

// --- PolledAudioEndpointFactory ---

util::Result<std::shared_ptr<PolledAudioEndpointFactory>, PolledAudioEndpointConfigError>
PolledAudioEndpointFactory::create(PolledAudioEndpointConfig config) {
    // Checked first, because the receipt allocates its lease buffers from these sizes.
    if (auto valid = config.validate(); !valid) return util::fail(valid.error());
    auto receipt = std::make_shared<ReceiptShared>(config.batch_capacity_frames, config.lease_capacity);
    return std::make_shared<PolledAudioEndpointFactory>(config, std::move(receipt));
}

PreparedDriverResult PolledAudioEndpointFactory::prepare(std::vector<EndpointPortInput> inputs) {
    constexpr auto kStage = EndpointFailureStage::Prepare;
    if (inputs.size() != 1) return util::fail(failure(kStage, "one polled-audio endpoint requires exactly one input"));
    EndpointPortInput& input = inputs.front();
    if (!std::holds_alternative<runtime::plan::EndpointAudioReceiver>(input.receiver)) {
        return util::fail(failure(kStage, "polled-audio endpoint accepts only realtime audio inputs (an operator's "
                                          "audio output reaches it through reenter_audio())"));
    }
    if (!input.context.connector_binding) {
        return util::fail(failure(kStage, "polled-audio endpoint is missing its typed connector binding"));
    }
    // The binding and the slot size are read before into_parts() moves the input away.
    const TypedConnectorBinding binding = *input.context.connector_binding;
    const std::uint32_t slot_samples = store_slot_samples(input.media);
    EndpointPortInputParts parts = std::move(input).into_parts();
    const std::size_t queue = config_.queue_capacity_frames;

    // Set only once the receipt has accepted the consumer, so the catch block undoes a
    // registration only when there is one. The ring and the store are made first; running out of
    // memory there leaves nothing to undo.
    std::optional<std::size_t> registered;
    try {
        auto [producer, consumer] = util::make_spsc_ring<DeliveredAudioFrame>(queue);
        auto store = std::make_shared<FrameStore>(store_slot_count(config_), slot_samples);
        // The receipt gets the consumer side of the ring and a share of the store, while the
        // producer side goes to the prepared endpoint.
        auto slot = receipt_->register_consumer(std::move(consumer), store, queue);
        if (!slot) return util::fail(failure(kStage, to_string(slot.error())));
        registered = *slot;
        return std::make_unique<PreparedPolledAudioEndpoint>(
            std::get<runtime::plan::EndpointAudioReceiver>(std::move(parts.receiver)), std::move(producer),
            std::move(store), receipt_, *slot, queue, binding);
    } catch (const std::exception& e) {
        // Out of memory for the ring or the storage: nothing may stay registered.
        if (registered) static_cast<void>(receipt_->remove_consumer(*registered, queue));
        return util::fail(failure(kStage, e.what()));
    }
}

// --- PolledAudioEndpoint ---

util::Result<PolledAudioEndpoint, PolledAudioEndpointConfigError> PolledAudioEndpoint::create(
    PolledAudioEndpointConfig config) {
    auto factory = PolledAudioEndpointFactory::create(config);
    if (!factory) return util::fail(factory.error());
    // Taken before the next line moves the factory pointer away.
    PolledAudioReceipt receipt = (*factory)->receipt();
    return PolledAudioEndpoint(std::move(*factory), std::move(receipt));
}

// --- PreparedPolledAudioEndpoint ---

PreparedPolledAudioEndpoint::PreparedPolledAudioEndpoint(runtime::plan::EndpointAudioReceiver receiver,
                                                         util::SpscProducer<DeliveredAudioFrame> producer,
                                                         std::shared_ptr<FrameStore> store,
                                                         std::shared_ptr<ReceiptShared> receipt, std::size_t slot,
                                                         std::size_t queue_capacity,
                                                         TypedConnectorBinding binding) noexcept
    : receiver_(std::move(receiver)),
      producer_(std::move(producer)),
      store_(std::move(store)),
      receipt_(std::move(receipt)),
      slot_(slot),
      queue_capacity_(queue_capacity),
      binding_(binding) {}

PreparedPolledAudioEndpoint::~PreparedPolledAudioEndpoint() {
    // The result is dropped because a destructor has no caller to report it to.
    if (registered_) static_cast<void>(receipt_->remove_consumer(slot_, queue_capacity_));
}

util::Result<std::unique_ptr<RunningEndpointDriver>, EndpointFailure> PreparedPolledAudioEndpoint::start(
    const EndpointStartGate& gate) && {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto counters = std::make_shared<PolledAudioWorkerCounters>();
    // Fetched before the receiver moves into the worker, since observations() needs it while the
    // worker runs.
    std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry = receiver_->receiver().telemetry();
    // From here on, either the failure path below or the running endpoint removes the consumer. A
    // second removal by this destructor could hit another consumer that has since been given the
    // same slot.
    registered_ = false;
    // The receiver and the producer are moved out, so a prepared endpoint can be started only
    // once. The stop flag and the counters are shared with the running endpoint, which can
    // therefore still read the totals after the worker has ended.
    auto spawned = util::NamedThread::spawn(
        fmt::format("tdv-polled-audio-{}", binding_.connector_id),
        [worker = Worker{std::move(*receiver_), std::move(*producer_), store_, receipt_, binding_, gate, stop,
                         counters}]() mutable { worker.run(); });
    if (!spawned) {
        // The consumer has been registered since prepare(), so a failed spawn must give back its
        // slot and its part of the total capacity.
        static_cast<void>(receipt_->remove_consumer(slot_, queue_capacity_));
        return util::fail(failure(EndpointFailureStage::Start, spawned.error()));
    }
    return std::make_unique<RunningPolledAudioEndpoint>(std::move(stop), std::move(counters), std::move(telemetry),
                                                        std::move(*spawned), receipt_, slot_, queue_capacity_);
}

EndpointResult PreparedPolledAudioEndpoint::cancel_preparation() && {
    // Cleared before the attempt, so the destructor does not repeat a removal that failed.
    registered_ = false;
    if (auto removed = receipt_->remove_consumer(slot_, queue_capacity_); !removed) {
        return util::fail(failure(EndpointFailureStage::CancelPreparation, to_string(removed.error())));
    }
    return {};
}

// --- RunningPolledAudioEndpoint ---

RunningPolledAudioEndpoint::RunningPolledAudioEndpoint(std::shared_ptr<std::atomic<bool>> stop,
                                                       std::shared_ptr<PolledAudioWorkerCounters> counters,
                                                       std::shared_ptr<runtime::plan::EdgeTelemetry> telemetry,
                                                       util::NamedThread worker, std::shared_ptr<ReceiptShared> receipt,
                                                       std::size_t slot, std::size_t queue_capacity) noexcept
    : stop_(std::move(stop)),
      counters_(std::move(counters)),
      telemetry_(std::move(telemetry)),
      worker_(std::move(worker)),
      receipt_(std::move(receipt)),
      slot_(slot),
      queue_capacity_(queue_capacity) {}

RunningPolledAudioEndpoint::~RunningPolledAudioEndpoint() {
    // The order matters: the stop lets the worker end, the join makes sure that nothing pushes
    // into the ring any more, and only then is the ring drained and removed.
    stop_->store(true, std::memory_order_release);
    if (worker_) static_cast<void>(worker_->join());
    if (registered_) static_cast<void>(receipt_->remove_consumer(slot_, queue_capacity_));
}

EndpointDriverObservations RunningPolledAudioEndpoint::observations() const {
    // Read once, so the two fields built from it agree: 3 dropped and 1 rejected frames give
    // frames_dropped_total 4 and failures_total 1. While the worker runs, the other totals may
    // come from slightly different moments.
    const std::uint64_t rejected = counters_->rejected_total.load(kRelaxed);
    return EndpointDriverObservations{
        .frames_received_total = counters_->received_total.load(kRelaxed),
        .frames_delivered_total = counters_->enqueued_total.load(kRelaxed),
        .frames_dropped_total = util::saturating_add(counters_->dropped_total.load(kRelaxed), rejected),
        .discontinuities_total = telemetry_->discontinuities_total.load(kRelaxed),
        .failures_total = rejected,
    };
}

EndpointResult RunningPolledAudioEndpoint::request_stop() {
    // Does not wait for the worker; joining is left to join_and_finalize() or the destructor.
    stop_->store(true, std::memory_order_release);
    return {};
}

// Reports the first failure it meets but still goes through the later steps, so the consumer is
// removed even when the worker failed.
EndpointFinalizationOutcome RunningPolledAudioEndpoint::join_and_finalize() && {
    constexpr auto kStage = EndpointFailureStage::JoinFinalize;
    // Set here too, so the join can end when request_stop() was not called before.
    stop_->store(true, std::memory_order_release);
    EndpointResult result;
    if (!worker_) {
        result = util::fail(failure(kStage, "polled-audio worker ownership was already consumed"));
    } else {
        const auto joined = worker_->join();
        // Emptied so that the destructor does not join the same thread again.
        worker_.reset();
        if (!joined) result = util::fail(failure(kStage, "polled-audio worker panicked"));
    }
    // Removed once only: a later registration may reuse the slot.
    if (registered_) {
        registered_ = false;
        auto removed = receipt_->remove_consumer(slot_, queue_capacity_);
        if (!removed && result) result = util::fail(failure(kStage, to_string(removed.error())));
    }
    // A single rejected frame fails a finalization that went well otherwise. After the join the
    // counters no longer change, so this check and the observations below see final totals.
    if (result && counters_->rejected_total.load(kRelaxed) > 0) {
        result = util::fail(failure(kStage, "polled-audio endpoint received a non-lineaged or non-branch-copy frame"));
    }
    return EndpointFinalizationOutcome{std::move(result), observations()};
}

}  // namespace tindervox::endpoint::polled_audio
