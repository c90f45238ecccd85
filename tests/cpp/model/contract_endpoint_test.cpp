// Endpoint failure records (display form, detail replacement, retry disposition texts) and the host
// names of endpoint input origins.
#include "engine/model/contract/endpoint/endpoint_failure.h"
#include "engine/model/contract/endpoint/endpoint_prepare_context.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tindervox::endpoint {
namespace {

// Each stage has to appear in the message spelled exactly like its enumerator, so
// CancelPreparation stays one word. Renaming a stage therefore changes text that this table pins.
TEST(EndpointFailure, DisplaysStageNameAndMessage) {
    const struct {
        EndpointFailureStage stage;
        const char* expected;
    } cases[] = {
        {EndpointFailureStage::Prepare, "endpoint Prepare failed: boom"},
        {EndpointFailureStage::CancelPreparation, "endpoint CancelPreparation failed: boom"},
        {EndpointFailureStage::Start, "endpoint Start failed: boom"},
        {EndpointFailureStage::RequestStop, "endpoint RequestStop failed: boom"},
        {EndpointFailureStage::JoinFinalize, "endpoint JoinFinalize failed: boom"},
    };
    for (const auto& c : cases) {
        const EndpointFailure failure(c.stage, "boom");
        EXPECT_EQ(failure.to_string(), c.expected);
        // The fmt formatter and `to_string` must give the same text, since callers may use either
        // one.
        EXPECT_EQ(fmt::format("{}", failure), c.expected);
        // A failure built from stage and message alone carries no details and no disposition.
        EXPECT_FALSE(failure.external_details().has_value());
        EXPECT_FALSE(failure.retry_disposition().has_value());
    }
}

TEST(EndpointFailure, WithExternalDetailsReplacesDetailsAndDispositionOnly) {
    // The call consumes a temporary and hands back the updated failure, so the result has to be
    // kept. Below, `first` is moved in the same way and not read again.
    auto first = EndpointFailure(EndpointFailureStage::Start, "no device")
                     .with_external_details("endpoint.device_missing", EndpointRetryDisposition::Retryable);
    EXPECT_EQ(first.external_details(), "endpoint.device_missing");
    EXPECT_EQ(first.retry_disposition(), EndpointRetryDisposition::Retryable);

    // A second replacement may also clear the disposition.
    auto second = std::move(first).with_external_details("endpoint.other", std::nullopt);
    // Stage and message survive both replacements, while the details are overwritten, not
    // appended: "endpoint.other" stands alone.
    EXPECT_EQ(second.stage(), EndpointFailureStage::Start);
    EXPECT_EQ(second.message(), "no device");
    EXPECT_EQ(second.external_details(), "endpoint.other");
    EXPECT_FALSE(second.retry_disposition().has_value());
    // The display text is built from stage and message only, so the external details do not show
    // up in it.
    EXPECT_EQ(second.to_string(), "endpoint Start failed: no device");
}

TEST(EndpointRetryDisposition, HostTextsRoundTrip) {
    const struct {
        EndpointRetryDisposition value;
        const char* text;
    } cases[] = {
        {EndpointRetryDisposition::Never, "never"},
        {EndpointRetryDisposition::Retryable, "retryable"},
        {EndpointRetryDisposition::ReconfigurationRequired, "reconfiguration-required"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(graph::to_text(c.value), c.text);
        EXPECT_EQ(graph::parse<EndpointRetryDisposition>(c.text), c.value);
    }
    // Parsing is case-sensitive: the enumerator's own spelling is not a host text and yields no
    // value, although "retryable" does.
    EXPECT_FALSE(graph::parse<EndpointRetryDisposition>("Retryable").has_value());
}

TEST(EndpointPrepareContext, OriginKindsHaveHostNames) {
    EXPECT_EQ(origin_kind_text(EndpointOriginStem{graph::StemId(3)}), "stem");
    EXPECT_EQ(origin_kind_text(EndpointOriginSignal{}), "signal");
    // The name follows from the type of the origin, not from its fields: a source without a stem
    // id still reads "source".
    EXPECT_EQ(origin_kind_text(EndpointOriginSource{.source_id = 1, .stream_id = 2, .stem_id = std::nullopt}), "source");
}

}  // namespace
}  // namespace tindervox::endpoint
