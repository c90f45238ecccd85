// Route declarations through stream handles. Each takes the draft lock for its whole duration, so a
// multi-step declaration is never interleaved with another one of the same draft.
#include "engine/model/session/declaration/stream_handles.h"

#include <algorithm>
#include <utility>

#include "engine/util/utf8.h"

namespace tindervox::session::declaration::draft {

// Compares session ids before taking the lock, so an endpoint of another session is refused
// without touching the draft. An absent `input_port` selects the endpoint's default input. The
// endpoint id itself is resolved by the draft.
util::Result<graph::RouteId, error::SessionError> InternalStreamHandle::send_to(
    const EndpointHandle& endpoint, std::optional<std::string> input_port) const {
    if (endpoint.session_id != session_id_) {
        return util::fail(error::ForeignEndpoint{endpoint.session_id, session_id_});
    }
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    return (*draft)->connect_endpoint_input(origin_, endpoint.endpoint_id, std::move(input_port));
}

// Takes the input handle by value so its port name can be moved into the draft. As in `send_to`,
// ownership is settled before the lock is taken.
util::Result<graph::RouteId, error::SessionError> InternalStreamHandle::connect(OperatorInputHandle input) const {
    // Session ids alone could collide across drafts built by hand; the draft object cannot.
    if (input.session_id_ != session_id_ || input.shared_ != shared_) {
        return util::fail(error::InvalidOperator{"operator input belongs to a different Session"});
    }
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    return (*draft)->connect_operator_input(input.operator_instance_id_, origin_, std::move(input.port_name_));
}

// Declares the operator, routes this stream into it and returns a handle on its output. Nothing is
// routed from that output yet: the caller must still send it somewhere or re-enter it, or the spec
// fails validation with `OperatorWithoutDestination`.
util::Result<DerivedStreamHandle, error::SessionError> InternalStreamHandle::through_ports(
    Operator op, std::optional<std::string> input_port, std::optional<std::string> output_port) const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    // The instance must come first, since the connection below is made to its id.
    const auto instance = (*draft)->declare_operator(std::move(op));
    if (!instance) return util::fail(instance.error());
    if (auto route = (*draft)->connect_operator_input(*instance, origin_, std::move(input_port)); !route) {
        return util::fail(route.error());
    }
    return DerivedStreamHandle::create(shared_, session_id_, *instance, std::move(output_port));
}

// The descriptor is validated before locking, so a malformed one is refused without reaching the
// draft. The endpoint and its route are then added under one lock, and the route goes to the
// endpoint's default input.
util::Result<EndpointHandle, error::SessionError> InternalStreamHandle::declare_endpoint_and_send(
    endpoint::EndpointDescriptor descriptor, const EndpointAdmission& admit) const {
    if (auto valid = descriptor.validate(); !valid) return util::fail(valid.error());
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    // Admission runs under the lock and before the append, so it judges the draft as it stands and
    // a refusal leaves no endpoint behind. It receives the locked draft directly and has no need
    // to lock it again.
    if (admit) {
        if (auto admitted = admit(**draft, origin_); !admitted) return util::fail(std::move(admitted.error()));
    }
    auto endpoint = (*draft)->append_endpoint(session_id_, std::move(descriptor), std::nullopt, false);
    if (!endpoint) return endpoint;
    if (auto route = (*draft)->connect_endpoint_input(origin_, endpoint->endpoint_id, std::nullopt); !route) {
        return util::fail(route.error());
    }
    return endpoint;
}

// Asking twice for the same port gives the same stream: if "main" was first given stream 5, a
// later call finds that entry and returns a handle with stream 5 and adds nothing. Without the
// lookup, the second entry would fail validation as a duplicate port.
util::Result<SourceOutputHandle, error::SessionError> SourceInstanceHandle::output(std::string port_name) const {
    if (util::is_blank(port_name)) {
        return util::fail(error::InvalidRoute{"external source output port cannot be empty"});
    }
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    auto& outputs = (*draft)->source_outputs;
    const auto existing = std::find_if(outputs.begin(), outputs.end(), [&](const spec::SourceOutputSpec& o) {
        return o.source_instance_id == source_instance_id_ && o.port_name == port_name;
    });
    std::uint64_t stream_id = 0;
    if (existing != outputs.end()) {
        stream_id = existing->stream_id;
    } else {
        const auto allocated = (*draft)->allocate_stream_id();
        if (!allocated) return util::fail(allocated.error());
        stream_id = *allocated;
        // The name is copied here because the returned handle still needs it; it is moved just
        // below.
        outputs.push_back({port_name, source_instance_id_, stream_id});
    }
    return SourceOutputHandle(shared_, session_id_, std::move(port_name), source_instance_id_, source_id_, stream_id);
}

// Selects another port of the same operator instance. It changes nothing in the draft and takes no
// lock; a port becomes part of the draft once it is routed or re-entered.
util::Result<DerivedStreamHandle, error::SessionError> DerivedStreamHandle::output(std::string port_name) const {
    if (util::is_blank(port_name)) {
        return util::fail(error::InvalidOperator{std::string(error::sentence::operator_output_port_empty)});
    }
    return create(stream_.shared_, stream_.session_id_, operator_instance_id_, std::move(port_name));
}

// Turns this operator output into a new stem with its own stem, source and stream ids. There is no
// lookup of earlier entries, so two calls yield two stems, and each must be routed for the spec to
// validate.
util::Result<StemHandle, error::SessionError> DerivedStreamHandle::reenter_audio() const {
    auto draft = stream_.shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    auto& counters = (*draft)->counters;
    const auto stem = counters.stem_ids.allocate();
    if (!stem) return util::fail(stem.error());
    const auto source = counters.source_ids.allocate();
    if (!source) return util::fail(source.error());
    const auto stream = (*draft)->allocate_stream_id();
    if (!stream) return util::fail(stream.error());
    // The entry is appended after all three allocations have succeeded, so running out of one kind
    // of id leaves no partial entry in the list.
    const graph::StemId stem_id{*stem};
    (*draft)->generated_audio.push_back({output_port_, stem_id, operator_instance_id_, *source, *stream});
    return StemHandle(stream_.shared_, stream_.session_id_, stem_id);
}

// Builds a handle and leaves the draft alone, so it needs no lock. The handle carries `shared_`
// along with the session id, which is what `connect` compares to confirm both sides belong to the
// same draft.
util::Result<OperatorInputHandle, error::SessionError> OperatorInstanceHandle::input(std::string port_name) const {
    if (util::is_blank(port_name)) {
        return util::fail(error::InvalidOperator{std::string(error::sentence::operator_input_port_empty)});
    }
    return OperatorInputHandle(std::move(port_name), shared_, session_id_, operator_instance_id_);
}

// The blank check gives an early error for what validation would refuse later, once the port is
// routed. Default output is expressed by an absent port, not by blank text.
util::Result<DerivedStreamHandle, error::SessionError> OperatorInstanceHandle::output(std::string port_name) const {
    if (util::is_blank(port_name)) {
        return util::fail(error::InvalidOperator{std::string(error::sentence::operator_output_port_empty)});
    }
    return DerivedStreamHandle::create(shared_, session_id_, operator_instance_id_, std::move(port_name));
}

}  // namespace tindervox::session::declaration::draft
