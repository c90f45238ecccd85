// One routed input port of an endpoint as its driver factory receives it: the port's contract, the
// route's settings, the preparation context and the receiving end of the edge that feeds it.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "engine/model/contract/endpoint/endpoint_prepare_context.h"
#include "engine/model/contract/endpoint/endpoint_signal_receiver.h"
#include "engine/model/graph/media.h"
#include "engine/model/graph/route.h"
#include "engine/model/graph/signal.h"
#include "engine/runtime/plan/endpoint_audio_receiver.h"

namespace tindervox::endpoint {

// Frames of a realtime plan edge, or envelopes of a typed signal edge.
using EndpointReceiver = std::variant<runtime::plan::EndpointAudioReceiver, EndpointSignalReceiver>;

// What a driver keeps of its input once it has checked the port.
struct EndpointPortInputParts {
    EndpointReceiver receiver;
    EndpointPrepareContext context;
};

struct EndpointPortInput {
    graph::RouteSettings route_settings;
    EndpointPrepareContext context;
    EndpointReceiver receiver;
    graph::MediaCaps media;
    std::string port_name;
    graph::SignalSpec signal;

    // The receiver and the context; the rest is released.
    [[nodiscard]] EndpointPortInputParts into_parts() && {
        return EndpointPortInputParts{std::move(receiver), std::move(context)};
    }
};

}  // namespace tindervox::endpoint
