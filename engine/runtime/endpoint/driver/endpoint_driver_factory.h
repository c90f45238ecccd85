// EndpointDriverFactory: what a host registers for one endpoint kind. The session engine asks it
// which inputs belong together and hands each such batch to `prepare`.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/runtime/endpoint/driver/endpoint_driver.h"
#include "engine/runtime/endpoint/driver/endpoint_port_input.h"
#include "engine/model/graph/ids.h"
#include "engine/util/result.h"

namespace tindervox::endpoint {

// Inputs whose keys are equal are prepared in one batch. A route key (the input's own route, the
// default) never equals a named key, whatever the text.
class PreparationGroupKey {
public:
    [[nodiscard]] static PreparationGroupKey route(graph::RouteId id) { return PreparationGroupKey(id); }
    [[nodiscard]] static PreparationGroupKey named(std::string text) {
        return PreparationGroupKey(std::move(text));
    }

    [[nodiscard]] const graph::RouteId* route_id() const noexcept { return std::get_if<graph::RouteId>(&value_); }
    [[nodiscard]] const std::string* name() const noexcept { return std::get_if<std::string>(&value_); }

    // `Route(RouteId(4))` or `Named("group")`.
    [[nodiscard]] std::string debug_form() const;

    friend bool operator==(const PreparationGroupKey&, const PreparationGroupKey&) = default;

private:
    explicit PreparationGroupKey(graph::RouteId id) : value_(id) {}
    explicit PreparationGroupKey(std::string text) : value_(std::move(text)) {}

    std::variant<graph::RouteId, std::string> value_;
};

using PreparedDriverResult = util::Result<std::unique_ptr<PreparedEndpointDriver>, EndpointFailure>;

// Shared by the registry and the session; called from the session engine's start path on any
// thread, one call at a time per session.
class EndpointDriverFactory {
public:
    virtual ~EndpointDriverFactory() = default;

    // The batch key of one input; by default the input's own route, so each input is prepared
    // alone.
    [[nodiscard]] virtual util::Result<PreparationGroupKey, EndpointFailure> preparation_group(
        graph::RouteId route, const EndpointPrepareContext& context) const {
        static_cast<void>(context);
        return PreparationGroupKey::route(route);
    }

    // Prepares one batch, one input per routed port; the inputs are the driver's from here on.
    [[nodiscard]] virtual PreparedDriverResult prepare(std::vector<EndpointPortInput> inputs) = 0;
};

}  // namespace tindervox::endpoint
