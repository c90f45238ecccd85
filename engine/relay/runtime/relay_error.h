// The relay publisher's coded failures: each code with its stage and retryability, and the
// builders of the connector errors that carry them. Messages come from our own texts and from
// the error texts of the relay's own components, which never hold a token, a PUBLISH body or a
// URL with credentials.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/connector/connector_error.h"

namespace tindervox_relay::runtime {

using tindervox::connector::error::ConnectorError;
using tindervox::connector::error::ConnectorRetryability;
using tindervox::connector::error::ConnectorStage;

// One relay code. `message` is the fixed message, or empty where every error of the code carries
// a text made at the failure.
struct RelayCode {
    // A view, not a copy: the constants below point at string literals, which live as long as the
    // program. A code built from temporary text would dangle.
    std::string_view code;
    // Passed unchanged into the connector error, so the stage chosen here is the one that the
    // error reports, wherever the error was built.
    ConnectorStage stage;
    // RetryAfterReconfiguration marks failures that the same settings would meet again, Retryable
    // those that may pass on another attempt, and Never those that a new attempt cannot cure.
    ConnectorRetryability retryability;
    // The one-argument `relay_error` uses this text as it stands, so a code that leaves it empty
    // must go through a formatted builder or the two-argument form, or its error would carry a
    // blank message.
    std::string_view message;
};

namespace codes {
using enum ConnectorStage;
using Retryability = ConnectorRetryability;

inline constexpr RelayCode invalid_receipt_capacity{"relay.invalid_receipt_capacity", Configuration,
                                                    Retryability::RetryAfterReconfiguration,
                                                    "relay receipt capacity must be finite and non-zero"};
// Has no fixed text and no builder of its own, so the caller passes the detail to the two-argument
// `relay_error`.
inline constexpr RelayCode invalid_configuration{"relay.invalid_configuration", Configuration,
                                                 Retryability::RetryAfterReconfiguration, ""};
// The 16 in the text repeats `max_group_routes` by hand, so a change to that constant must be made
// here too.
inline constexpr RelayCode invalid_bus_count{"relay.invalid_bus_count", Prepare, Retryability::RetryAfterReconfiguration,
                                             "relay publisher requires between 1 and 16 grouped AudioBus inputs"};
// An endpoint input may carry signal envelopes instead of audio frames, but a prepared relay route
// can hold only an audio receiver.
inline constexpr RelayCode audio_input_required{"relay.audio_input_required", Prepare,
                                                Retryability::RetryAfterReconfiguration,
                                                "relay publisher requires audio inputs"};
// A group runs over one prepared transport, so its routes cannot differ in the settings listed
// here.
inline constexpr RelayCode publisher_group_mismatch{
    "relay.publisher_group_mismatch", Prepare, Retryability::RetryAfterReconfiguration,
    "grouped relay routes must share one Relay origin, Session, credential, publisher group, ICE configuration and "
    "startup deadline"};
// Concerns bus identifiers within one group, whereas `duplicate_receipt` concerns endpoint and
// route pairs in the registry.
inline constexpr RelayCode duplicate_bus{"relay.duplicate_bus", Prepare, Retryability::RetryAfterReconfiguration,
                                         "grouped relay routes contain a duplicate AudioBus identifier"};
inline constexpr RelayCode receipt_registry_unavailable{"relay.receipt_registry_unavailable", Prepare, Retryability::Never,
                                                        "relay receipt registry is unavailable"};
// Retryable because room can return: `remove_receipts` takes entries out of the registry.
inline constexpr RelayCode receipt_capacity_exhausted{"relay.receipt_capacity_exhausted", Prepare, Retryability::Retryable,
                                                      "relay receipt capacity is exhausted"};
// The registry holds one receipt per endpoint and route pair. With endpoint 3, route 7 registered,
// a second 3/7 collides, while 3/8 does not.
inline constexpr RelayCode duplicate_receipt{"relay.duplicate_receipt", Prepare, Retryability::Never,
                                             "relay receipt already exists for a grouped endpoint route"};
// Differs from `invalid_bus_count`, whose range also excludes zero, in that it is never worth
// retrying, even with new settings.
inline constexpr RelayCode empty_group{"relay.empty_group", Prepare, Retryability::Never, "relay route group is empty"};
// `unsupported_sample_rate_error` supplies the text: 44100 gives "relay input sample rate is 44100
// Hz; expected 48000 Hz".
inline constexpr RelayCode unsupported_sample_rate{"relay.unsupported_sample_rate", Prepare,
                                                   Retryability::RetryAfterReconfiguration, ""};
inline constexpr RelayCode unsupported_channel_count{"relay.unsupported_channel_count", Prepare,
                                                     Retryability::RetryAfterReconfiguration, ""};
// Carries the Startup stage although the native transport handshakes in its `prepare`, so the
// stage does not tell which method failed.
inline constexpr RelayCode handshake_failed{"relay.handshake_failed", Startup, Retryability::Retryable, ""};
// The transport's `run` takes the routes by value and the worker holds them in an optional, so a
// group can be published once only.
inline constexpr RelayCode routes_unavailable{"relay.routes_unavailable", Startup, Retryability::Never,
                                              "relay grouped routes were already consumed"};
// Both `run` and `cancel` of a prepared transport consume it, so whichever comes first leaves
// nothing for a later call.
inline constexpr RelayCode preparation_unavailable{"relay.preparation_unavailable", Startup, Retryability::Never,
                                                   "relay transport preparation was already consumed"};
// Outcomes are matched to routes by position. Two outcomes for three routes would leave no sound
// way to tell whose receipt gets which.
inline constexpr RelayCode invalid_outcome_count{"relay.invalid_outcome_count", Join, Retryability::Never,
                                                 "relay transport returned an invalid grouped outcome count"};
// An exit that nobody asked for counts as a failure even if the publisher itself reported no
// error.
inline constexpr RelayCode publisher_exited{"relay.publisher_exited", Delivery, Retryability::Retryable,
                                            "relay publisher exited before stop was requested"};
inline constexpr RelayCode prepared_stream_mismatch{"relay.prepared_stream_mismatch", Delivery, Retryability::Never,
                                                    "relay prepared stream count does not match grouped routes"};
inline constexpr RelayCode feeder_spawn_failed{"relay.feeder_spawn_failed", Startup, Retryability::Retryable, ""};
// This code and `publisher_failed` have no builder, so the text comes from the caller; they differ
// in stage, Startup here and Delivery there.
inline constexpr RelayCode publisher_start_failed{"relay.publisher_start_failed", Startup, Retryability::Retryable, ""};
inline constexpr RelayCode publisher_failed{"relay.publisher_failed", Delivery, Retryability::Retryable, ""};
inline constexpr RelayCode encoder_panicked{"relay.encoder_panicked", Delivery, Retryability::Retryable,
                                            "relay encoder thread panicked"};
inline constexpr RelayCode feeder_panicked{"relay.feeder_panicked", Delivery, Retryability::Retryable,
                                           "relay feeder thread panicked"};
inline constexpr RelayCode audio_processing_failed{"relay.audio_processing_failed", Delivery, Retryability::Retryable, ""};
// The cancel's own failure text must be supplied by the caller, as there is no fixed message to
// fall back on.
inline constexpr RelayCode preparation_cancel_failed{"relay.preparation_cancel_failed", Shutdown, Retryability::Retryable,
                                                     ""};

// Every relay code, in the order the publisher can raise them.
inline constexpr std::array all = {
    invalid_receipt_capacity, invalid_configuration, invalid_bus_count, audio_input_required,
    publisher_group_mismatch, duplicate_bus,          receipt_registry_unavailable, receipt_capacity_exhausted,
    duplicate_receipt,        empty_group,            unsupported_sample_rate,      unsupported_channel_count,
    handshake_failed,         routes_unavailable,     preparation_unavailable,      invalid_outcome_count,
    publisher_exited,         prepared_stream_mismatch, feeder_spawn_failed,        publisher_start_failed,
    publisher_failed,         encoder_panicked,       feeder_panicked,              audio_processing_failed,
    preparation_cancel_failed,
};
}  // namespace codes

// The code's fixed message.
[[nodiscard]] ConnectorError relay_error(const RelayCode& code);
// A message made at the failure, cut to 4096 bytes at a character boundary.
[[nodiscard]] ConnectorError relay_error(const RelayCode& code, std::string_view message);

// The coded errors whose message is formatted.
[[nodiscard]] ConnectorError unsupported_sample_rate_error(std::uint32_t sample_rate);
[[nodiscard]] ConnectorError unsupported_channel_count_error(std::uint32_t channel_count);
// The given text goes into the message whole, after a fixed prefix, and only then is the result
// cut to 4096 bytes, so it must hold no credentials.
[[nodiscard]] ConnectorError handshake_failed_error(std::string_view handshake_error);
[[nodiscard]] ConnectorError feeder_spawn_failed_error(std::string_view os_error);
// Both counts have the same type, so swapped arguments would compile unnoticed. The encode errors
// come first: 2 and 480 read "2 Opus encode errors, 480 partial PCM samples discarded".
[[nodiscard]] ConnectorError audio_processing_failed_error(std::uint64_t encode_errors,
                                                           std::uint64_t discarded_samples);

}  // namespace tindervox_relay::runtime
