// The failure record every endpoint driver reports: what failed, in which driver operation, and what
// the host may do about it (retry, reconfigure) with optional coded details for the host.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "engine/model/graph/enum_text.h"
#include "engine/util/result.h"

namespace tindervox::endpoint {

// The driver operation that failed.
enum class EndpointFailureStage : std::uint8_t { Prepare, CancelPreparation, Start, RequestStop, JoinFinalize };

// The stage's name as failure texts print it ("CancelPreparation").
[[nodiscard]] std::string_view to_string(EndpointFailureStage stage) noexcept;

// Whether the host may try again; hosts name the values "never", "retryable",
// "reconfiguration-required".
enum class EndpointRetryDisposition : std::uint8_t { Never, Retryable, ReconfigurationRequired };

inline constexpr graph::EnumName<EndpointRetryDisposition> endpoint_retry_disposition_names[] = {
    {EndpointRetryDisposition::Never, "never", "Never"},
    {EndpointRetryDisposition::Retryable, "retryable", "Retryable"},
    {EndpointRetryDisposition::ReconfigurationRequired, "reconfiguration-required", "ReconfigurationRequired"},
};
constexpr std::span<const graph::EnumName<EndpointRetryDisposition>> enum_names(EndpointRetryDisposition) noexcept {
    return endpoint_retry_disposition_names;
}

class EndpointFailure {
public:
    EndpointFailure(EndpointFailureStage stage, std::string message);

    [[nodiscard]] EndpointFailureStage stage() const noexcept { return stage_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // A coded identifier for the host, such as "endpoint.invalid_preparation_group".
    [[nodiscard]] const std::optional<std::string>& external_details() const noexcept { return external_details_; }
    // Absent when the driver gives none.
    [[nodiscard]] std::optional<EndpointRetryDisposition> retry_disposition() const noexcept {
        return retry_disposition_;
    }

    // The same failure with its details and retry disposition replaced; message and stage stay.
    [[nodiscard]] EndpointFailure with_external_details(std::string_view details,
                                                        std::optional<EndpointRetryDisposition> retry) &&;

    // "endpoint {stage} failed: {message}".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const EndpointFailure&, const EndpointFailure&) = default;

private:
    EndpointFailureStage stage_;
    std::string message_;
    std::optional<std::string> external_details_;
    std::optional<EndpointRetryDisposition> retry_disposition_;
};

}  // namespace tindervox::endpoint

template <>
struct fmt::formatter<tindervox::endpoint::EndpointFailure>
    : tindervox::util::DisplayFormatter<tindervox::endpoint::EndpointFailure> {};
