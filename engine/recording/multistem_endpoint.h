// The multistem recording endpoint: the driver factory that gathers every recording endpoint of one
// group into one prepared driver, the prepared driver that starts one recorder thread behind the
// session's start gate, and the running driver that stops it and publishes the recording's outcome
// into a receipt the host reads after the session has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recording/multistem_recording.h"
#include "engine/recording/session_recorder.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"

namespace tindervox::recording {

inline constexpr std::string_view recording_group_config_key = "recording_group_id";
inline constexpr std::string_view stem_name_config_key = "stem_name";

// A slot filled with the recording's outcome at most once. Filled on the session engine's thread;
// read from any thread once filled, after which it never changes.
class MultistemRecordingReceiptState {
public:
    MultistemRecordingReceiptState() = default;
    MultistemRecordingReceiptState(const MultistemRecordingReceiptState&) = delete;
    MultistemRecordingReceiptState& operator=(const MultistemRecordingReceiptState&) = delete;

    // False, and the outcome dropped, when the slot was already filled.
    [[nodiscard]] bool fill(RecordingOutcome outcome);
    // Null until filled; valid as long as the state lives.
    [[nodiscard]] const RecordingOutcome* outcome() const noexcept;

private:
    enum State : std::uint8_t { kEmpty, kFilling, kFilled };

    std::atomic<std::uint8_t> state_{kEmpty};
    std::optional<RecordingOutcome> outcome_;
};

// Registered by the session engine for the recording operator and node type when the session has
// a recording root. Its failures carry a stage and a message only.
class SessionMultistemEndpointCoordinator final : public endpoint::EndpointDriverFactory {
public:
    SessionMultistemEndpointCoordinator(std::filesystem::path recording_root, std::string recording_group_id);

    // The group named by the input's "recording_group_id", which must be this coordinator's.
    [[nodiscard]] util::Result<endpoint::PreparationGroupKey, endpoint::EndpointFailure> preparation_group(
        graph::RouteId route, const endpoint::EndpointPrepareContext& context) const override;

    // Checks every input of the group in order (the first failure wins) and keeps each one's
    // receiver, label, stem and sample spec. On a failure every receiver is released.
    [[nodiscard]] endpoint::PreparedDriverResult prepare(std::vector<endpoint::EndpointPortInput> inputs) override;

    [[nodiscard]] const std::filesystem::path& recording_root() const noexcept { return recording_root_; }
    [[nodiscard]] const std::string& recording_group_id() const noexcept { return recording_group_id_; }
    // Shared with every endpoint this coordinator prepares.
    [[nodiscard]] const std::shared_ptr<MultistemRecordingReceiptState>& receipt_state() const noexcept {
        return receipt_;
    }

private:
    std::filesystem::path recording_root_;
    std::string recording_group_id_;
    std::shared_ptr<MultistemRecordingReceiptState> receipt_;
};

// One group's stems, ready to record. Dropping or cancelling it releases the receivers and
// publishes nothing.
class PreparedSessionMultistemEndpoint final : public endpoint::PreparedEndpointDriver {
public:
    PreparedSessionMultistemEndpoint(SessionRecorderJob job,
                                     std::shared_ptr<MultistemRecordingReceiptState> receipt) noexcept;

    // Refuses a session directory or pending marker that already exists, before any thread or
    // directory is created; then starts the recorder thread, which waits for `gate`.
    [[nodiscard]] util::Result<std::unique_ptr<endpoint::RunningEndpointDriver>, endpoint::EndpointFailure> start(
        const endpoint::EndpointStartGate& gate) && override;
    // Releases the receivers. Always succeeds.
    [[nodiscard]] endpoint::EndpointResult cancel_preparation() && override;

    [[nodiscard]] const SessionRecorderJob& job() const noexcept { return job_; }

private:
    SessionRecorderJob job_;
    std::shared_ptr<MultistemRecordingReceiptState> receipt_;
};

// A recording in progress. Dropping it unfinalized still finishes the files but publishes nothing.
class RunningSessionMultistemEndpoint final : public endpoint::RunningEndpointDriver {
public:
    RunningSessionMultistemEndpoint(std::shared_ptr<MultistemRecordingReceiptState> receipt,
                                    SessionRecorderWorker worker) noexcept;

    // All 0 once finalized.
    [[nodiscard]] endpoint::EndpointDriverObservations observations() const override;
    // Kept for the recording's manifest: a stem whose source was lost makes it incomplete.
    void note_source_losses(std::span<const endpoint::EndpointSourceLoss> losses) override;
    // Both ask the recorder to finish the recording; they never fail.
    [[nodiscard]] endpoint::EndpointResult request_stop() override;
    [[nodiscard]] endpoint::EndpointResult request_shutdown(endpoint::EndpointShutdownMode mode) override;
    // Joins the recorder and publishes a finished recording's outcome into the receipt, once. A
    // recording that is not complete (failed stems, source losses, a finishing file that could not
    // be written) still publishes, and fails with its errors.
    [[nodiscard]] endpoint::EndpointFinalizationOutcome join_and_finalize() && override;

private:
    std::shared_ptr<MultistemRecordingReceiptState> receipt_;
    // Taken by the first join_and_finalize.
    std::optional<SessionRecorderWorker> worker_;
};

}  // namespace tindervox::recording
