// Display texts of the operator worker's failures, which the session engine reports verbatim.
#include <gtest/gtest.h>

#include "engine/runtime/operators/async_operator_worker_error.h"

namespace tindervox::runtime::operators {
namespace {

using Kind = AsyncOperatorWorkerError::Kind;

// Builds one error for each listed kind and compares its to_string with the exact expected text,
// so any change of wording fails here.
TEST(OperatorWorkerError, DisplayTexts) {
    // Fields are given by position: kind, text, then numbers. An empty {} skips the text, so in
    // {ProcessTimedOut, {}, 4294967295} the number is the limit in milliseconds, and being the
    // largest 32-bit unsigned value it must print without turning negative. The payload case fills
    // the most fields: branch 1, 5000 bytes received, 4096 allowed.
    const struct {
        AsyncOperatorWorkerError error;
        const char* text;
    } cases[] = {
        {{Kind::PrepareFailed, "node prepare failed: x"}, "operator prepare failed: node prepare failed: x"},
        {{Kind::PrepareTimedOut, {}, 250}, "operator prepare exceeded 250 ms"},
        {{Kind::ProcessTimedOut, {}, 4294967295}, "operator process exceeded 4294967295 ms"},
        {{Kind::CloseFailed, "e"}, "operator close failed: e"},
        {{Kind::CancellationTimedOut, {}, 100}, "operator cancellation cleanup exceeded 100 ms"},
        {{Kind::OutputWithoutDerivation}, "async operator output has no derived lineage"},
        {{Kind::UndeclaredInputPort, "side"}, "async operator input port 'side' is not declared by its manifest"},
        {{Kind::TerminalOutputRejected, {}, 2}, "terminal output was rejected by full output branch 2"},
        {{Kind::OutputPayloadTooLarge, {}, 1, 5000, 4096},
         "operator output branch 1 rejected 5000 payload bytes; maximum is 4096"},
        {{Kind::WorkerTaskFailed, "boom"}, "operator worker task failed: boom"},
        {{Kind::SharedPlanFrame, "shared"},
         "compiled async input requires a lineaged exclusive plan-edge frame, received shared"},
        {{Kind::SharedTypedAudioInput}, "shared audio typed input requires an exclusive generated-audio branch"},
    };
    // A mismatch does not stop the loop, so one run shows every text that differs.
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

}  // namespace
}  // namespace tindervox::runtime::operators
