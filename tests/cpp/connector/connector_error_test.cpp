// Connector error codes and messages at their bounds, the engine's own unchecked errors with their
// cut messages, and the translation of every stage into an endpoint failure.
#include "engine/connector/connector_error.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>

namespace tindervox::connector::error {
namespace {

// Checks connector errors through tables of cases. Codes and messages go through checked creation,
// where a case without an expected error must be accepted with its text unchanged and any other
// must fail with exactly that error. The engine's internal errors skip those checks: their code is
// kept as given, and their message is repaired, cut to the limit or replaced instead of refused.
// The last table turns one error per stage into an endpoint failure and compares stage, message,
// details and retry advice.
TEST(ConnectorErrorCode, Bounds) {
    using Error = ConnectorErrorCodeError;
    const struct {
        const char* name;
        std::string code;
        // Empty when the code must be accepted. Blank is judged on decoded text: two no-break
        // spaces are Empty, while the single byte FF does not decode and is InvalidCharacter.
        std::optional<Error> error;
    } cases[] = {
        {"160 bytes", std::string(160, 'a'), std::nullopt},
        {"161 bytes", std::string(161, 'a'), Error::TooLong},
        {"every allowed kind of byte", "relay.start_up-failed.2", std::nullopt},
        {"empty", "", Error::Empty},
        {"blanks", "   ", Error::Empty},
        {"no-break spaces", "\xc2\xa0\xc2\xa0", Error::Empty},
        {"upper case", "relay.Failed", Error::InvalidCharacter},
        {"inner blank", "relay failed", Error::InvalidCharacter},
        {"leading blank", " relay.failed", Error::InvalidCharacter},
        {"slash", "relay/failed", Error::InvalidCharacter},
        {"undecodable byte is not blank", "\xff", Error::InvalidCharacter},
        // Length is checked before characters.
        {"200 upper-case bytes", std::string(200, 'A'), Error::TooLong},
    };
    for (const auto& c : cases) {
        // Names the failing case in the test output, since all cases share the same checks.
        SCOPED_TRACE(c.name);
        const auto code = ConnectorErrorCode::create(c.code);
        if (!c.error) {
            ASSERT_TRUE(code) << fmt::format("{}", code.error());
            EXPECT_EQ(code->text(), c.code);
            // An accepted code holds no error, so the checks below must be skipped.
            continue;
        }
        ASSERT_FALSE(code);
        EXPECT_EQ(code.error(), *c.error);
    }
    EXPECT_EQ(fmt::format("{}", Error::Empty), "connector error code cannot be empty");
    EXPECT_EQ(fmt::format("{}", Error::TooLong), "connector error code exceeds the byte limit");
    EXPECT_EQ(fmt::format("{}", Error::InvalidCharacter), "connector error code contains an invalid character");
    // The debug form is the bare enumerator name, unlike the sentences above.
    EXPECT_EQ(debug_form(Error::TooLong), "TooLong");
}

TEST(ConnectorError, MessageBounds) {
    using Error = ConnectorErrorBuildError;
    // A valid code, so that only the message can make creation fail.
    const auto code = *ConnectorErrorCode::create("acme.failed");
    const struct {
        const char* name;
        std::string message;
        // Empty when the message must be accepted. The 5000 blanks break both rules and must
        // report EmptyMessage.
        std::optional<Error> error;
    } cases[] = {
        {"4096 bytes", std::string(4096, 'x'), std::nullopt},
        {"4097 bytes", std::string(4097, 'x'), Error::MessageTooLarge},
        // Blank is checked first, whatever the length.
        {"5000 blanks", std::string(5000, ' '), Error::EmptyMessage},
        {"empty", "", Error::EmptyMessage},
        {"leading blanks are kept", "   disk full", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = ConnectorError::create(code, ConnectorStage::Delivery, ConnectorRetryability::Never, c.message);
        if (!c.error) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->message(), c.message);
            continue;
        }
        ASSERT_FALSE(error);
        EXPECT_EQ(error.error(), *c.error);
        // Formatting a build error gives its enumerator name, where a code error gives a sentence.
        EXPECT_EQ(fmt::format("{}", error.error()), c.error == Error::EmptyMessage ? "EmptyMessage" : "MessageTooLarge");
    }
}

// The limit is 4096 bytes and a character is kept whole or not at all. After 4095 letters a
// two-byte character would end at byte 4097, so it is dropped and 4095 bytes remain. Whether a
// message is blank is decided on what is left after the cut: 4096 spaces followed by text become
// the fallback message.
TEST(ConnectorError, InternalMessagesAreMadeValidAndCutAtACharacter) {
    const std::string a4095(4095, 'a');
    // The replacement character takes three bytes for one invalid byte, so repair can lengthen a
    // message. After 4093 letters it ends exactly at 4096 and stays; after 4095 it would end at
    // 4098 and goes.
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        const char* name;
        std::string message;
        std::string expected;
    } cases[] = {
        {"4096 bytes are kept", std::string(4096, 'a'), std::string(4096, 'a')},
        {"two-byte character over bytes 4096 and 4097", a4095 + "\xc3\xa9" + "tail", a4095},
        {"three-byte character over bytes 4095 to 4097", std::string(4094, 'a') + "\xe2\x82\xac", std::string(4094, 'a')},
        // The repair must see the whole character before it decides it is not truncated.
        {"four-byte character just past the limit", std::string(4093, 'a') + "\xf0\x9f\x8e\xb5" + "zz",
         std::string(4093, 'a')},
        {"replacement that does not fit", a4095 + "\xff", a4095},
        {"replacement that fits", std::string(4093, 'a') + "\xff", std::string(4093, 'a') + fffd},
        {"invalid bytes inside", "socket \xff\xfe closed", "socket " + fffd + fffd + " closed"},
        {"only invalid bytes are not blank", "\x80", fffd},
        {"blank", "  \t ", "internal connector failure"},
        {"empty", "", "internal connector failure"},
        {"blank after the cut", std::string(4096, ' ') + "late text", "internal connector failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checked creation would refuse this code for its capitals and its blank; here it must
        // come back unchanged.
        const auto error = ConnectorError::internal_with_retryability("core.Unchecked Code", ConnectorStage::Join,
                                                                      ConnectorRetryability::Retryable, c.message);
        EXPECT_EQ(error.message(), c.expected);
        EXPECT_EQ(error.code().text(), "core.Unchecked Code");
        // Holds for every case, including those where the repair adds bytes.
        EXPECT_LE(error.message().size(), 4096U);
    }
}

// Eight connector stages map onto four endpoint stages. Delivery, Retry and Join all end as
// JoinFinalize, and only Shutdown becomes RequestStop.
TEST(ConnectorError, EveryStageBecomesItsEndpointFailure) {
    using endpoint::EndpointFailureStage;
    using endpoint::EndpointRetryDisposition;
    const struct {
        ConnectorStage stage;
        const char* name;
        EndpointFailureStage endpoint_stage;
        // Carried over independently of the stage; RetryAfterReconfiguration becomes
        // ReconfigurationRequired.
        ConnectorRetryability retryability;
        EndpointRetryDisposition disposition;
    } cases[] = {
        {ConnectorStage::Configuration, "Configuration", EndpointFailureStage::Prepare, ConnectorRetryability::Never,
         EndpointRetryDisposition::Never},
        {ConnectorStage::Prepare, "Prepare", EndpointFailureStage::Prepare, ConnectorRetryability::Retryable,
         EndpointRetryDisposition::Retryable},
        {ConnectorStage::Startup, "Startup", EndpointFailureStage::Start, ConnectorRetryability::Retryable,
         EndpointRetryDisposition::Retryable},
        {ConnectorStage::Readiness, "Readiness", EndpointFailureStage::Start,
         ConnectorRetryability::RetryAfterReconfiguration, EndpointRetryDisposition::ReconfigurationRequired},
        {ConnectorStage::Delivery, "Delivery", EndpointFailureStage::JoinFinalize, ConnectorRetryability::Never,
         EndpointRetryDisposition::Never},
        {ConnectorStage::Retry, "Retry", EndpointFailureStage::JoinFinalize, ConnectorRetryability::Retryable,
         EndpointRetryDisposition::Retryable},
        {ConnectorStage::Shutdown, "Shutdown", EndpointFailureStage::RequestStop,
         ConnectorRetryability::RetryAfterReconfiguration, EndpointRetryDisposition::ReconfigurationRequired},
        {ConnectorStage::Join, "Join", EndpointFailureStage::JoinFinalize, ConnectorRetryability::Never,
         EndpointRetryDisposition::Never},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto error = ConnectorError::create(*ConnectorErrorCode::create("acme.upload_failed"), c.stage, c.retryability,
                                            "upload refused");
        ASSERT_TRUE(error);
        // Has to be read before the conversion below, which consumes the error.
        EXPECT_EQ(error->to_string(), fmt::format("connector {} failed with acme.upload_failed: upload refused", c.name));
        const auto failure = std::move(*error).into_endpoint_failure();
        EXPECT_EQ(failure.stage(), c.endpoint_stage);
        // The stage name is left out of the message, as the failure has its own stage field.
        EXPECT_EQ(failure.message(), "acme.upload_failed: upload refused");
        // The code is also passed on by itself, so it can be read without taking the message
        // apart.
        EXPECT_EQ(failure.external_details(), "acme.upload_failed");
        EXPECT_EQ(failure.retry_disposition(), c.disposition);
    }
    // This text form is lower case with hyphens, while to_string() above writes the stage as
    // "Configuration".
    EXPECT_EQ(graph::to_text(ConnectorStage::Configuration), "configuration");
    EXPECT_EQ(graph::to_text(ConnectorRetryability::RetryAfterReconfiguration), "retry-after-reconfiguration");
}

}  // namespace
}  // namespace tindervox::connector::error
