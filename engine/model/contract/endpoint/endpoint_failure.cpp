// Display texts of endpoint failures.
#include "engine/model/contract/endpoint/endpoint_failure.h"

#include <utility>

namespace tindervox::endpoint {

std::string_view to_string(EndpointFailureStage stage) noexcept {
    switch (stage) {
        case EndpointFailureStage::Prepare: return "Prepare";
        case EndpointFailureStage::CancelPreparation: return "CancelPreparation";
        case EndpointFailureStage::Start: return "Start";
        case EndpointFailureStage::RequestStop: return "RequestStop";
        case EndpointFailureStage::JoinFinalize: return "JoinFinalize";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "Invalid";
}

EndpointFailure::EndpointFailure(EndpointFailureStage stage, std::string message)
    : stage_(stage), message_(std::move(message)) {}

// Fills this object and moves it out, so the one it is called on is spent. Passing no retry clears
// an earlier disposition.
EndpointFailure EndpointFailure::with_external_details(std::string_view details,
                                                       std::optional<EndpointRetryDisposition> retry) && {
    external_details_ = std::string(details);
    retry_disposition_ = retry;
    return std::move(*this);
}

std::string EndpointFailure::to_string() const {
    // The qualified name is needed because this member hides the free function. Stage Start with
    // message "no port" gives "endpoint Start failed: no port"; details and retry are left out.
    return fmt::format("endpoint {} failed: {}", endpoint::to_string(stage_), message_);
}

}  // namespace tindervox::endpoint
