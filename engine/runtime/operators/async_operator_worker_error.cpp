// Display texts of the operator worker's failures.
#include "engine/runtime/operators/async_operator_worker_error.h"

namespace tindervox::runtime::operators {

// Turns a worker failure into its display text by switching on `kind`, which also decides what the
// shared payload fields mean. `text` carries a free-form detail, while `first`, `second` and
// `third` carry numbers whose unit depends on the case. Fields a case doesn't print are ignored,
// so a wrongly filled one goes unnoticed here.
std::string AsyncOperatorWorkerError::to_string() const {
    // There is no `default`, so compilers that check enum switches can report a newly added kind
    // that has no text.
    switch (kind) {
        case Kind::PrepareFailed: return fmt::format("operator prepare failed: {}", text);
        // In the timeout cases `first` is a count of milliseconds: 250 gives "operator prepare
        // exceeded 250 ms".
        case Kind::PrepareTimedOut: return fmt::format("operator prepare exceeded {} ms", first);
        case Kind::ProcessFailed: return fmt::format("operator process failed: {}", text);
        case Kind::ProcessTimedOut: return fmt::format("operator process exceeded {} ms", first);
        case Kind::CloseFailed: return fmt::format("operator close failed: {}", text);
        case Kind::CloseTimedOut: return fmt::format("operator close exceeded {} ms", first);
        case Kind::CancellationFailed: return fmt::format("operator cancellation cleanup failed: {}", text);
        case Kind::CancellationTimedOut: return fmt::format("operator cancellation cleanup exceeded {} ms", first);
        case Kind::OutputWithoutDerivation: return "async operator output has no derived lineage";
        case Kind::OutputLineageMismatch:
            return "async operator output lineage does not match its registered manifest";
        case Kind::SignalMismatch: return "async operator output signal does not match its registered output port";
        case Kind::UndeclaredRole: return "async operator output role is not declared by its registered manifest";
        case Kind::NoRuntimeOutputPort: return "async operator manifest has no output port at runtime";
        case Kind::UndeclaredInputPort:
            // The quotes keep an empty port name visible, as ''.
            return fmt::format("async operator input port '{}' is not declared by its manifest", text);
        case Kind::AmbiguousOutput: return "async operator output matches multiple declared output ports";
        case Kind::TerminalOutputRejected:
            // From here `first` is a branch index, not a duration.
            return fmt::format("terminal output was rejected by full output branch {}", first);
        // Argument order matters, as all three are plain integers: 2, 5000 and 4096 read "branch 2
        // rejected 5000 payload bytes; maximum is 4096".
        case Kind::OutputPayloadTooLarge:
            return fmt::format("operator output branch {} rejected {} payload bytes; maximum is {}", first, second,
                               third);
        case Kind::WorkerTaskFailed: return fmt::format("operator worker task failed: {}", text);
        case Kind::SharedPlanFrame:
            return fmt::format("compiled async input requires a lineaged exclusive plan-edge frame, received {}", text);
        case Kind::InputLineageMismatch: return "compiled async input lineage does not match its declared Session stem";
        case Kind::SharedTypedAudioInput: return "shared audio typed input requires an exclusive generated-audio branch";
    }
    // Reached only when `kind` holds a value outside the enumerators, since every case above
    // returns.
    return "unknown operator worker error";
}

}  // namespace tindervox::runtime::operators
