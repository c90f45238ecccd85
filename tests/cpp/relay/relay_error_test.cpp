// The relay's twenty-five codes against one golden table (stage, retryability, message), and the
// cut of long outside texts.
#include "engine/relay/runtime/relay_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tindervox_relay::runtime {
namespace {

using Retry = ConnectorRetryability;
using Stage = ConnectorStage;

// One expected row: the first four fields are written out by hand, and the last holds what the
// error builders really returned. Keeping both side by side lets the loop in the test compare them
// without knowing which builder made the error.
struct Golden {
    std::string_view code;
    Stage stage;
    Retry retryability;
    // The full text after any detail has been put in, so a change of wording or of number
    // formatting fails the test.
    std::string message;
    // Built inside the row's own initializer, by the plain builder or by one of the helpers that
    // format a detail into the message.
    ConnectorError error;
};

// Walks the table and the code list in step, so every row is checked twice: against the declared
// code at the same position, and against the error built from it. A new code needs a row at the
// matching position, not just anywhere in the table.
TEST(RelayError, GoldenTable) {
    namespace c = codes;
    // Rows stand in the order of the code list. A code with a fixed message is passed alone, one
    // whose text comes from outside takes that text as a second argument, and numeric details go
    // through their own helper: 1 and 300 become "1 Opus encode errors, 300 partial PCM samples
    // discarded". All rows are built before the first check runs.
    const Golden table[] = {
        {"relay.invalid_receipt_capacity", Stage::Configuration, Retry::RetryAfterReconfiguration,
         "relay receipt capacity must be finite and non-zero", relay_error(c::invalid_receipt_capacity)},
        {"relay.invalid_configuration", Stage::Configuration, Retry::RetryAfterReconfiguration,
         "relay configuration is missing bus_id", relay_error(c::invalid_configuration, "relay configuration is missing bus_id")},
        {"relay.invalid_bus_count", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "relay publisher requires between 1 and 16 grouped AudioBus inputs", relay_error(c::invalid_bus_count)},
        {"relay.audio_input_required", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "relay publisher requires audio inputs", relay_error(c::audio_input_required)},
        {"relay.publisher_group_mismatch", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "grouped relay routes must share one Relay origin, Session, credential, publisher group, ICE configuration "
         "and startup deadline",
         relay_error(c::publisher_group_mismatch)},
        {"relay.duplicate_bus", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "grouped relay routes contain a duplicate AudioBus identifier", relay_error(c::duplicate_bus)},
        {"relay.receipt_registry_unavailable", Stage::Prepare, Retry::Never, "relay receipt registry is unavailable",
         relay_error(c::receipt_registry_unavailable)},
        {"relay.receipt_capacity_exhausted", Stage::Prepare, Retry::Retryable, "relay receipt capacity is exhausted",
         relay_error(c::receipt_capacity_exhausted)},
        {"relay.duplicate_receipt", Stage::Prepare, Retry::Never,
         "relay receipt already exists for a grouped endpoint route", relay_error(c::duplicate_receipt)},
        {"relay.empty_group", Stage::Prepare, Retry::Never, "relay route group is empty", relay_error(c::empty_group)},
        {"relay.unsupported_sample_rate", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "relay input sample rate is 44100 Hz; expected 48000 Hz", unsupported_sample_rate_error(44100)},
        {"relay.unsupported_channel_count", Stage::Prepare, Retry::RetryAfterReconfiguration,
         "relay input has unsupported channel count 6", unsupported_channel_count_error(6)},
        {"relay.handshake_failed", Stage::Startup, Retry::Retryable,
         "relay handshake failed: relay error busy: room is full",
         handshake_failed_error("relay error busy: room is full")},
        {"relay.routes_unavailable", Stage::Startup, Retry::Never, "relay grouped routes were already consumed",
         relay_error(c::routes_unavailable)},
        {"relay.preparation_unavailable", Stage::Startup, Retry::Never,
         "relay transport preparation was already consumed", relay_error(c::preparation_unavailable)},
        {"relay.invalid_outcome_count", Stage::Join, Retry::Never,
         "relay transport returned an invalid grouped outcome count", relay_error(c::invalid_outcome_count)},
        {"relay.publisher_exited", Stage::Delivery, Retry::Retryable,
         "relay publisher exited before stop was requested", relay_error(c::publisher_exited)},
        {"relay.prepared_stream_mismatch", Stage::Delivery, Retry::Never,
         "relay prepared stream count does not match grouped routes", relay_error(c::prepared_stream_mismatch)},
        {"relay.feeder_spawn_failed", Stage::Startup, Retry::Retryable,
         "relay feeder spawn failed: Resource temporarily unavailable (os error 11)",
         feeder_spawn_failed_error("Resource temporarily unavailable (os error 11)")},
        {"relay.publisher_start_failed", Stage::Startup, Retry::Retryable, "encoder thread spawn: out of threads",
         relay_error(c::publisher_start_failed, "encoder thread spawn: out of threads")},
        {"relay.publisher_failed", Stage::Delivery, Retry::Retryable, "relay closed DTLS connection",
         relay_error(c::publisher_failed, "relay closed DTLS connection")},
        {"relay.encoder_panicked", Stage::Delivery, Retry::Retryable, "relay encoder thread panicked",
         relay_error(c::encoder_panicked)},
        {"relay.feeder_panicked", Stage::Delivery, Retry::Retryable, "relay feeder thread panicked",
         relay_error(c::feeder_panicked)},
        {"relay.audio_processing_failed", Stage::Delivery, Retry::Retryable,
         "relay audio processing failed: 1 Opus encode errors, 300 partial PCM samples discarded",
         audio_processing_failed_error(1, 300)},
        {"relay.preparation_cancel_failed", Stage::Shutdown, Retry::Retryable, "Broken pipe (os error 32)",
         relay_error(c::preparation_cancel_failed, "Broken pipe (os error 32)")},
    };
    // Fatal on purpose: the loop indexes the code list with the table's positions, so a longer
    // table would read past its end, and a shorter one would leave codes untested.
    ASSERT_EQ(std::size(table), codes::all.size());
    // Views are enough here because the codes are string literals, which outlive the set.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < std::size(table); ++i) {
        const auto& row = table[i];
        // Names the row in a failure message, as the checks below are the same lines for every
        // code.
        SCOPED_TRACE(row.code);
        // These three checks cover the declaration itself; a swapped pair of rows shows up here as
        // a mismatch at both positions.
        EXPECT_EQ(codes::all[i].code, row.code);
        EXPECT_EQ(codes::all[i].stage, row.stage);
        EXPECT_EQ(codes::all[i].retryability, row.retryability);
        // The same facts read back from the built error, which shows that the builder carried the
        // code's stage and retryability over unchanged.
        EXPECT_EQ(row.error.code().text(), row.code);
        EXPECT_EQ(row.error.stage(), row.stage);
        EXPECT_EQ(row.error.retryability(), row.retryability);
        EXPECT_EQ(row.error.message(), row.message);
        // Insertion reports false for a code already present, so two rows with the same text fail
        // even if the list repeats it too.
        EXPECT_TRUE(seen.insert(row.code).second);
        // A code the connector error would refuse would be an internal fault at the failure.
        EXPECT_TRUE(tindervox::connector::error::ConnectorErrorCode::create(row.code));
    }
}

TEST(RelayError, LongOutsideTextIsCutAtACharacterBoundary) {
    // 4095 ASCII bytes, then a two-byte character that would cross the bound.
    const std::string text = std::string(4095, 'x') + "\xc3\xa9" + std::string(100, 'y');
    // The character fills bytes 4096 and 4097. A plain cut at 4096 would keep its first byte alone
    // and leave invalid UTF-8, so the whole character is dropped and 4095 bytes remain.
    const auto error = relay_error(codes::publisher_failed, text);
    EXPECT_EQ(error.message(), std::string(4095, 'x'));
    // The bound is inclusive: a text of exactly 4096 bytes is kept whole.
    const auto exact = relay_error(codes::publisher_failed, std::string(4096, 'z'));
    EXPECT_EQ(exact.message().size(), 4096u);
}

}  // namespace
}  // namespace tindervox_relay::runtime
