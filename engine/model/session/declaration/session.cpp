// Declaration calls of the draft `Session` and its freeze.
#include "engine/model/session/declaration/session.h"

#include <atomic>
#include <utility>

namespace tindervox::session::declaration::draft {

namespace {

// The next session id; 0 once the last id has been handed out.
std::atomic<std::uint64_t> NEXT_SESSION_ID{1};

}  // namespace

namespace testing {
// Seeding the largest 64-bit value lets one more `create` succeed, after which the counter is 0
// and further calls fail.
void seed_next_session_id(std::uint64_t next) noexcept { NEXT_SESSION_ID.store(next, std::memory_order_relaxed); }
}  // namespace testing

// Claims an id with a compare-and-swap loop, so concurrent callers get different ids. Relaxed
// ordering is enough because only the number must be unique; no other data is published through
// the counter.
util::Result<Session, error::SessionError> Session::create() {
    std::uint64_t id = NEXT_SESSION_ID.load(std::memory_order_relaxed);
    // A failed exchange reloads `id` with the current counter, so the zero test has to be repeated
    // on each turn.
    do {
        // A wrapped counter would hand out ids that earlier sessions still hold, and endpoint
        // ownership is checked by id alone.
        if (id == 0) return util::fail(error::IdExhausted{});
    } while (!NEXT_SESSION_ID.compare_exchange_weak(id, id + 1, std::memory_order_relaxed));
    return Session(std::make_shared<SessionShared>(SessionId{id}));
}

// The selector is not checked here: a blank bundle id still gets a stem and a handle, and the
// error appears only at the freeze.
util::Result<StemHandle, error::SessionError> Session::capture(selector::Source source) const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    const auto id = (*draft)->counters.stem_ids.allocate();
    if (!id) return util::fail(id.error());
    const graph::StemId stem{*id};
    (*draft)->stems.push_back({std::move(source), stem});
    return StemHandle(shared_, session_id(), stem);
}

util::Result<SourceInstanceHandle, error::SessionError> Session::source(std::string source_type_id,
                                                                        spec::SourceConfiguration configuration) const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    const auto instance_id = (*draft)->counters.source_instance_ids.allocate();
    if (!instance_id) return util::fail(instance_id.error());
    // The two ids come from separate counters; if this one is exhausted, the instance id already
    // drawn stays used and no source is added.
    const auto source_id = (*draft)->counters.source_ids.allocate();
    if (!source_id) return util::fail(source_id.error());
    const graph::SourceInstanceId instance{*instance_id};
    (*draft)->source_instances.push_back({std::move(source_type_id), std::move(configuration), instance, *source_id});
    return SourceInstanceHandle(shared_, session_id(), instance, *source_id);
}

util::Result<OperatorInstanceHandle, error::SessionError> Session::add_operator(Operator op) const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    const auto instance = (*draft)->declare_operator(std::move(op));
    if (!instance) return util::fail(instance.error());
    return OperatorInstanceHandle(shared_, session_id(), *instance);
}

util::Result<EndpointHandle, error::SessionError> Session::endpoint(endpoint::EndpointDescriptor descriptor) const {
    // Runs before the lock is taken, so an invalid descriptor uses no endpoint id and is reported
    // as invalid even when the draft is frozen.
    if (auto valid = descriptor.validate(); !valid) return util::fail(valid.error());
    return add_endpoint(std::move(descriptor), std::nullopt);
}

// Neither this method nor `append_endpoint` validates the descriptor, so callers must have done
// so.
util::Result<EndpointHandle, error::SessionError> Session::add_endpoint(
    endpoint::EndpointDescriptor descriptor, std::optional<std::uint64_t> connector_id) const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    return (*draft)->append_endpoint(session_id(), std::move(descriptor), connector_id, false);
}

util::Result<EndpointHandle, error::SessionError> Session::connector_endpoint(
    endpoint::EndpointDescriptor descriptor) const {
    if (auto valid = descriptor.validate(); !valid) return util::fail(valid.error());
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    // Passing no connector id together with `true` makes the draft draw one under the same lock
    // that covers the append.
    return (*draft)->append_endpoint(session_id(), std::move(descriptor), std::nullopt, true);
}

// The receiver URI is stored as a configuration value, and validation looks only at keys, so an
// empty URI is accepted here.
util::Result<EndpointHandle, error::SessionError> Session::browser(std::string receiver_uri) const {
    endpoint::EndpointDescriptor descriptor{
        graph::NodeTypeId(browser_node_type_id),
        std::string(browser_operator_id),
        endpoint::EndpointConfiguration().with(browser_receiver_uri_key, std::move(receiver_uri)),
        std::nullopt,
    };
    if (auto valid = descriptor.validate(); !valid) return util::fail(valid.error());
    return add_endpoint(std::move(descriptor), std::nullopt);
}

// Goes through `connector_endpoint`, so the returned handle carries a connector id, unlike the one
// from `browser`.
util::Result<EndpointHandle, error::SessionError> Session::polled_audio() const {
    return connector_endpoint(endpoint::EndpointDescriptor{
        graph::NodeTypeId(polled_audio_node_type_id),
        std::string(polled_audio_operator_id),
        endpoint::EndpointConfiguration(),
        std::nullopt,
    });
}

util::Result<spec::SessionSpec, error::SessionError> Session::freeze() const {
    auto draft = shared_->lock_open();
    if (!draft) return util::fail(draft.error());
    auto& d = **draft;
    // Set before the copy is validated and not undone on failure: a draft that fails validation
    // stays closed, and a second freeze returns `DraftFrozen`.
    d.frozen = true;
    // The lists are copied under the lock, so the draft keeps its own. The initializers are
    // positional and must follow the field order of `SessionSpec`, with `generated_audio` ahead of
    // `endpoints`.
    spec::SessionSpec frozen{
        session_id(),     spec::current_spec_version, d.stems,     d.source_instances, d.source_outputs,
        d.generated_audio, d.endpoints,               d.operators, d.connections,
    };
    if (auto valid = frozen.validate(); !valid) return util::fail(valid.error());
    return frozen;
}

}  // namespace tindervox::session::declaration::draft
