// The C structures seen from C++: the same size, alignment and offset assertions the C conformance
// test makes (one shared list), and the properties that let them cross the boundary by memcpy and be
// passed by value exactly as C passes them (a constructor or destructor would change how TdvHandle
// is passed). All of it is checked when this file compiles.
#include <type_traits>

#include "tests/c/abi_layout.h"

namespace {

template <class... Records>
constexpr bool all_plain_c() {
    return ((std::is_trivially_copyable_v<Records> && std::is_standard_layout_v<Records> &&
             std::is_trivially_default_constructible_v<Records> && std::is_aggregate_v<Records>) &&
            ...);
}

static_assert(all_plain_c<TdvAbiVersion, TdvHandle, TdvEngineConfig, TdvAppMicConfig, TdvPipelineConfig,
                          TdvSessionEvent, TdvSessionMetrics, TdvExtensionMetrics, TdvRouteMetrics, TdvSourceMetrics,
                          TdvSourceActivity, TdvAudioBatch, TdvAudioFrame, TdvExtensionDescriptor, TdvExtensionPort,
                          TdvExtensionCallbacks, TdvExtensionInput, TdvExtensionOutput,
                          TdvExtensionLibraryDescriptor>());

}  // namespace
