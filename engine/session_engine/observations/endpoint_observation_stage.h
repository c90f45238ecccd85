// The stage of an endpoint's observations in a metrics snapshot: none yet, read from the running
// driver, or the final ones kept after it was finalized.
#pragma once

#include <cstdint>
#include <span>

#include "engine/model/graph/enum_text.h"

namespace tindervox::session::lifecycle::observations {

enum class EndpointObservationStage : std::uint8_t { Unavailable, Live, Finalized };

inline constexpr graph::EnumName<EndpointObservationStage> endpoint_observation_stage_names[] = {
    {EndpointObservationStage::Unavailable, "unavailable", "Unavailable"},
    {EndpointObservationStage::Live, "live", "Live"},
    {EndpointObservationStage::Finalized, "finalized", "Finalized"},
};
constexpr std::span<const graph::EnumName<EndpointObservationStage>> enum_names(EndpointObservationStage) noexcept {
    return endpoint_observation_stage_names;
}

}  // namespace tindervox::session::lifecycle::observations
