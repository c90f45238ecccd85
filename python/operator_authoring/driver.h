// Operators written in Python, run on the engine's operator thread: the factory registered for an
// operator type, the node it creates for each operator instance, and the pooled audio output of an
// operator whose first output carries PCM. Every node call finishes within its first poll.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "engine/model/contract/operator/async_operator.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/graph/port_context.h"
#include "engine/model/graph/signal_envelope.h"
#include "engine/session_engine/session.h"
#include "python/binding/error.h"
#include "python/binding/held_ref.h"
#include "python/operator_authoring/values.h"

namespace tindervox::python::operator_authoring {

// The PCM frame shape of an operator whose first output is audio-pcm.
struct PcmOutputDescription {
    std::uint8_t channels = 1;
    std::uint32_t sample_rate_hz = 0;
    std::uint64_t frame_samples = 0;
    std::size_t pool_slots = 0;

    // The same shape with a pool large enough for what the operator's output branches can hold
    // back (never smaller than this one's, never over the pool limit).
    [[nodiscard]] PcmOutputDescription with_room_for(std::span<const graph::PortPrepareContext> outputs) const;
};

// Audio emissions framed into slots of the operator's own pool: one copy, no allocation per frame.
class OperatorAudioOutput {
public:
    explicit OperatorAudioOutput(const PcmOutputDescription& description);

    // A frame of the samples with the identity of the input it answers, or a failure text.
    [[nodiscard]] util::Result<graph::SignalPayload, std::string> frame(std::span<const float> samples,
                                                                        const graph::SignalLineage& lineage,
                                                                        const graph::SignalTiming& timing) const;

    [[nodiscard]] const PcmOutputDescription& description() const noexcept { return description_; }
    [[nodiscard]] const frame::AudioBufferPool& pool() const noexcept { return *pool_; }
    [[nodiscard]] std::uint64_t samples_per_frame() const noexcept {
        return description_.frame_samples * description_.channels;
    }
    // How long one emitted frame lasts, in whole nanoseconds.
    [[nodiscard]] std::uint64_t frame_duration_ns() const noexcept;

private:
    PcmOutputDescription description_;
    std::shared_ptr<frame::AudioBufferPool> pool_;
    // The output takes a slot for every frame: leased, the pool's owner count stays still meanwhile.
    frame::AudioBufferPool::Lease pool_lease_;
};

class PythonOperatorFactory final : public ops::AsyncOperatorFactory {
public:
    PythonOperatorFactory(ops::AsyncOperatorManifest manifest, std::optional<PcmOutputDescription> pcm,
                          binding::HeldRef factory) noexcept
        : manifest_(std::move(manifest)), pcm_(pcm), factory_(std::move(factory)) {}

    [[nodiscard]] const ops::AsyncOperatorManifest& manifest() const override { return manifest_; }
    [[nodiscard]] util::Result<void, graph::ConfigError> validate_config(const graph::NodeConfig& config) const override;
    [[nodiscard]] util::Result<std::unique_ptr<ops::AsyncNode>, graph::NodeError> create(
        const graph::NodeConfig& config) const override;

    [[nodiscard]] const std::optional<PcmOutputDescription>& pcm_output() const noexcept { return pcm_; }

private:
    ops::AsyncOperatorManifest manifest_;
    std::optional<PcmOutputDescription> pcm_;
    binding::HeldRef factory_;
};

class PythonOperatorNode final : public ops::AsyncNode {
public:
    PythonOperatorNode(binding::HeldRef op, const ops::AsyncOperatorManifest& manifest,
                       const std::optional<PcmOutputDescription>& pcm);

    ops::AsyncCall<ops::OperatorStatus> prepare(ops::AsyncOperatorPrepareContext context) override;
    ops::AsyncCall<ops::OperatorEmissions> process(graph::SignalEnvelope envelope) override;
    ops::AsyncCall<ops::OperatorEmissions> process_port(std::string port_name, graph::SignalEnvelope envelope) override;
    ops::AsyncCall<ops::OperatorEmissions> flush() override;
    ops::AsyncCall<ops::OperatorStatus> cancel() override;
    ops::AsyncCall<ops::OperatorStatus> close() override;

private:
    struct Upstream {
        graph::SignalLineage lineage;
        graph::SignalTiming timing;
    };

    [[nodiscard]] ops::OperatorEmissions process_now(const std::string& port_name, const graph::SignalEnvelope& envelope);
    // Where an output goes on its stream: with the input it answers, or (for an output that answers
    // no input, such as one emitted at flush) right after the operator's previous output.
    enum class Placement : std::uint8_t { WithInput, AfterPreviousOutput };

    // One sequence number and one frame duration after `previous`.
    [[nodiscard]] util::Result<Upstream, std::string> placed_after(const Upstream& previous) const;
    // The envelopes of `emissions`, each derived from `upstream`.
    [[nodiscard]] ops::OperatorEmissions envelopes(std::vector<PythonOperatorEmission> emissions,
                                                   const Upstream& upstream, Placement placement);

    binding::HeldRef operator_;
    std::string operator_id_;
    std::uint32_t revision_;
    std::uint32_t generation_;
    std::optional<OperatorAudioOutput> audio_;
    std::optional<Upstream> last_input_;
    // The lineage and timing the latest output was given.
    std::optional<Upstream> last_output_;
};

// The body of `Session.register_operator_provider`: checks the PCM output rules, then registers a
// factory over `factory` (recorded for `owner`, the session's draft) with the engine session.
// Duplicate operator ids are refused at start.
[[nodiscard]] binding::PyResult<void> register_operator(const tindervox::Session& session,
                                                        const ops::AsyncOperatorManifest& manifest, PyObject* factory,
                                                        binding::HeldRefOwner owner);

// The PCM description the manifest's first output calls for (none when it is not audio-pcm), or
// the rule it breaks.
[[nodiscard]] binding::PyResult<std::optional<PcmOutputDescription>> pcm_output_of(
    const ops::AsyncOperatorManifest& manifest);

// `Session.register_operator_provider(manifest, factory)`.
PyObject* session_register_operator_provider(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                             PyObject* kwnames) noexcept;

}  // namespace tindervox::python::operator_authoring
