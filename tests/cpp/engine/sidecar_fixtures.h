// The test sidecar child program and a spec that runs it, for the engine's session tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "engine/runtime/sidecar/sidecar_host.h"
#include "tests/cpp/support/beside_executable.h"

namespace tindervox::session::lifecycle::running::testing {

inline std::string sidecar_child() {
    return tindervox::testing::beside_executable(TDV_SIDECAR_CHILD_PATH);
}

// `program` run with one argument, `mode` ("echo" answers every signal), under generous timeouts.
inline runtime::sidecar::SidecarProcessSpec sidecar_spec(std::uint64_t id, std::string program = sidecar_child(),
                                                         std::string mode = "echo") {
    runtime::sidecar::SidecarProcessSpec spec;
    spec.program = std::move(program);
    spec.arguments = {std::move(mode)};
    spec.ready_timeout_ms = 10'000;
    spec.processing_timeout_ms = 1'000;
    spec.shutdown_timeout_ms = 5'000;
    spec.id = id;
    spec.data_capacity_messages = 8;
    spec.max_signal_id_bytes = 256;
    spec.max_role_bytes = 64;
    spec.max_schema_bytes = 64;
    spec.max_payload_bytes = 64 * 1024;
    return spec;
}

}  // namespace tindervox::session::lifecycle::running::testing
