// Debug form of route settings.
#include "engine/model/graph/route.h"

#include <fmt/format.h>

#include "engine/util/debug.h"

namespace tindervox::graph {

std::string debug_form(const RouteSettings& settings) {
    // Generic because the two budgets are 32-bit and the payload limit is 64-bit; one lambda
    // prints both widths.
    const auto number = [](auto n) { return fmt::format("{}", n); };
    // The fields are listed by hand in the order `RouteSettings` declares them. A new member joins
    // the defaulted equality by itself but shows up in this text only once a line is added here.
    return util::DebugStruct("RouteSettings")
        .field("media", debug_form(settings.media))
        .field("copy_policy", debug_form(settings.copy_policy))
        .field("backpressure", debug_form(settings.backpressure))
        .field("loss", debug_form(settings.loss))
        .field("clock", debug_form(settings.clock))
        .field("delivery", debug_form(settings.delivery))
        .field("observability", debug_form(settings.observability))
        .field("latency_budget_ms", util::debug_optional(settings.latency_budget_ms, number))
        .field("jitter_budget_ms", util::debug_optional(settings.jitter_budget_ms, number))
        .field("max_payload_bytes", util::debug_optional(settings.max_payload_bytes, number))
        .finish();
}

}  // namespace tindervox::graph
