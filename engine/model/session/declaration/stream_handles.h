// The handles a host holds for what it declared on a draft: stems, typed sources and their outputs,
// operator instances with their inputs and outputs, re-entered generated audio. Routes are declared
// from them: a stream is sent to an endpoint, connected to an operator input or passed through a
// new operator. Handles are plain values; copies share the draft, and once it is frozen every route
// declared through them fails with `DraftFrozen`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/model/graph/ids.h"
#include "engine/model/session/declaration/draft.h"
#include "engine/model/session/declaration/endpoint.h"
#include "engine/model/session/declaration/session_id.h"
#include "engine/model/session/declaration/spec.h"
#include "engine/model/session/error/session_error.h"
#include "engine/util/result.h"

namespace tindervox::session::declaration::draft {

class DerivedStreamHandle;

// Names one input of one operator instance; consumed by `connect`.
class OperatorInputHandle {
public:
    [[nodiscard]] const std::string& port_name() const noexcept { return port_name_; }
    [[nodiscard]] SessionId session_id() const noexcept { return session_id_; }
    [[nodiscard]] graph::OperatorInstanceId operator_instance_id() const noexcept { return operator_instance_id_; }

private:
    friend class OperatorInstanceHandle;
    friend class InternalStreamHandle;
    OperatorInputHandle(std::string port_name, std::shared_ptr<SessionShared> shared, SessionId session_id,
                        graph::OperatorInstanceId op)
        : port_name_(std::move(port_name)), shared_(std::move(shared)), session_id_(session_id),
          operator_instance_id_(op) {}

    std::string port_name_;
    std::shared_ptr<SessionShared> shared_;
    SessionId session_id_;
    graph::OperatorInstanceId operator_instance_id_;
};

// A check of the draft, under the lock of the declaration it guards, that the stream `origin` may
// take a new endpoint; a refusal declares nothing.
using EndpointAdmission =
    std::function<util::Result<void, error::SessionError>(const SessionDraft& draft, const spec::StreamOrigin& origin)>;

// The core of every stream handle: which stream it is (its origin) and the draft it belongs to.
class InternalStreamHandle {
public:
    InternalStreamHandle(spec::StreamOrigin origin, std::shared_ptr<SessionShared> shared, SessionId session_id)
        : origin_(std::move(origin)), shared_(std::move(shared)), session_id_(session_id) {}

    [[nodiscard]] const spec::StreamOrigin& origin() const noexcept { return origin_; }
    [[nodiscard]] SessionId session_id() const noexcept { return session_id_; }

    // Routes this stream to an endpoint input (none: its default input). An endpoint of another
    // session is refused by id before the draft is locked.
    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> send_to(
        const EndpointHandle& endpoint, std::optional<std::string> input_port) const;
    // Routes this stream to an operator input of the very same draft.
    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> connect(OperatorInputHandle input) const;
    // Declares a new operator fed by this stream and returns its output (none: the default output,
    // not checked here). When the route fails the operator stays declared.
    [[nodiscard]] util::Result<DerivedStreamHandle, error::SessionError> through_ports(
        Operator op, std::optional<std::string> input_port, std::optional<std::string> output_port) const;
    // Validates the descriptor, asks `admit` (when given), declares the endpoint, then routes this
    // stream to its default input. When the route fails the endpoint stays declared.
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> declare_endpoint_and_send(
        endpoint::EndpointDescriptor descriptor, const EndpointAdmission& admit = {}) const;

private:
    // Derived streams make further handles on the same draft.
    friend class DerivedStreamHandle;

    spec::StreamOrigin origin_;
    std::shared_ptr<SessionShared> shared_;
    SessionId session_id_;
};

// What every stream handle offers: its stream and the routes declared from it. `DeclaresEndpoints`
// adds declaring an endpoint fed by the stream, which operator outputs do not offer.
template <bool DeclaresEndpoints>
class StreamRoutes {
public:
    [[nodiscard]] const InternalStreamHandle& stream() const noexcept { return stream_; }

    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> send(const EndpointHandle& endpoint) const {
        return stream_.send_to(endpoint, std::nullopt);
    }
    [[nodiscard]] util::Result<graph::RouteId, error::SessionError> connect(OperatorInputHandle input) const {
        return stream_.connect(std::move(input));
    }
    [[nodiscard]] util::Result<EndpointHandle, error::SessionError> declare_endpoint_and_send(
        endpoint::EndpointDescriptor descriptor, const EndpointAdmission& admit = {}) const
        requires DeclaresEndpoints
    {
        return stream_.declare_endpoint_and_send(std::move(descriptor), admit);
    }

protected:
    explicit StreamRoutes(InternalStreamHandle stream) : stream_(std::move(stream)) {}

    InternalStreamHandle stream_;
};

// A captured stem or a re-entered generated-audio stem.
class StemHandle : public StreamRoutes<true> {
public:
    StemHandle(std::shared_ptr<SessionShared> shared, SessionId session_id, graph::StemId stem_id)
        : StreamRoutes({spec::StemOrigin{stem_id}, std::move(shared), session_id}), stem_id_(stem_id) {}

    [[nodiscard]] graph::StemId stem_id() const noexcept { return stem_id_; }

private:
    graph::StemId stem_id_;
};

// One named output of a typed source instance.
class SourceOutputHandle : public StreamRoutes<true> {
public:
    SourceOutputHandle(std::shared_ptr<SessionShared> shared, SessionId session_id, std::string port_name,
                       graph::SourceInstanceId instance, std::uint64_t source_id, std::uint64_t stream_id)
        : StreamRoutes({spec::SourceOutputOrigin{port_name, instance, stream_id, source_id}, std::move(shared),
                        session_id}),
          port_name_(std::move(port_name)), source_id_(source_id), stream_id_(stream_id) {}

    [[nodiscard]] const std::string& port_name() const noexcept { return port_name_; }
    [[nodiscard]] std::uint64_t source_id() const noexcept { return source_id_; }
    [[nodiscard]] std::uint64_t stream_id() const noexcept { return stream_id_; }

private:
    std::string port_name_;
    std::uint64_t source_id_;
    std::uint64_t stream_id_;
};

// A declared typed source instance; its outputs are declared by name.
class SourceInstanceHandle {
public:
    SourceInstanceHandle(std::shared_ptr<SessionShared> shared, SessionId session_id, graph::SourceInstanceId instance,
                         std::uint64_t source_id)
        : shared_(std::move(shared)), session_id_(session_id), source_instance_id_(instance), source_id_(source_id) {}

    [[nodiscard]] SessionId session_id() const noexcept { return session_id_; }
    [[nodiscard]] graph::SourceInstanceId source_instance_id() const noexcept { return source_instance_id_; }
    [[nodiscard]] std::uint64_t source_id() const noexcept { return source_id_; }

    // Declares the output, or reuses the stream id of a byte-equal port name already declared on
    // this instance. A blank name is refused before the draft is locked.
    [[nodiscard]] util::Result<SourceOutputHandle, error::SessionError> output(std::string port_name) const;

private:
    std::shared_ptr<SessionShared> shared_;
    SessionId session_id_;
    graph::SourceInstanceId source_instance_id_;
    std::uint64_t source_id_;
};

// An output of an operator instance (no port name: its default output).
class DerivedStreamHandle : public StreamRoutes<false> {
public:
    // Builds the handle without touching the draft.
    [[nodiscard]] static DerivedStreamHandle create(std::shared_ptr<SessionShared> shared, SessionId session_id,
                                                    graph::OperatorInstanceId op,
                                                    std::optional<std::string> output_port) {
        return DerivedStreamHandle(std::move(shared), session_id, op, std::move(output_port));
    }

    [[nodiscard]] const std::optional<std::string>& output_port() const noexcept { return output_port_; }
    [[nodiscard]] graph::OperatorInstanceId operator_instance_id() const noexcept { return operator_instance_id_; }

    // Another output of the same operator instance; only the name is checked.
    [[nodiscard]] util::Result<DerivedStreamHandle, error::SessionError> output(std::string port_name) const;
    // Re-enters this output as a new audio stem, routed from then on like a captured one.
    [[nodiscard]] util::Result<StemHandle, error::SessionError> reenter_audio() const;

private:
    DerivedStreamHandle(std::shared_ptr<SessionShared> shared, SessionId session_id, graph::OperatorInstanceId op,
                        std::optional<std::string> output_port)
        : StreamRoutes({spec::OperatorOutputOrigin{output_port, op}, std::move(shared), session_id}),
          output_port_(std::move(output_port)), operator_instance_id_(op) {}

    std::optional<std::string> output_port_;
    graph::OperatorInstanceId operator_instance_id_;
};

// A declared operator instance; its inputs and outputs are named without touching the draft, and
// whether the operator really has such ports is checked when the session is compiled.
class OperatorInstanceHandle {
public:
    OperatorInstanceHandle(std::shared_ptr<SessionShared> shared, SessionId session_id, graph::OperatorInstanceId op)
        : shared_(std::move(shared)), session_id_(session_id), operator_instance_id_(op) {}

    [[nodiscard]] SessionId session_id() const noexcept { return session_id_; }
    [[nodiscard]] graph::OperatorInstanceId operator_instance_id() const noexcept { return operator_instance_id_; }

    [[nodiscard]] util::Result<OperatorInputHandle, error::SessionError> input(std::string port_name) const;
    [[nodiscard]] util::Result<DerivedStreamHandle, error::SessionError> output(std::string port_name) const;

private:
    std::shared_ptr<SessionShared> shared_;
    SessionId session_id_;
    graph::OperatorInstanceId operator_instance_id_;
};

}  // namespace tindervox::session::declaration::draft
