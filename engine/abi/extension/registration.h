// One native registration turned into what the engine runs: the manifest or node descriptor of its
// kind, the adapter factory over its functions, and the shared callbacks state that owns its user
// data and instance from a successful build on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/abi/extension/foreign_callbacks.h"
#include "engine/abi/status.h"
#include "engine/model/contract/operator/async_operator_factory.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/graph/node_interfaces.h"
#include "engine/model/graph/port.h"
#include "engine/runtime/endpoint/driver/endpoint_driver_factory.h"
#include "include/tindervox/extension.h"

namespace tindervox::abi::extension {

enum class RegistrationKind : std::uint8_t { Source, Operator, Endpoint };

struct ExecutableExtensionRegistration {
    std::string id;
    RegistrationKind kind = RegistrationKind::Source;
    std::uint32_t revision = 0;
    std::uint32_t implementation_generation = 0;
    std::vector<graph::PortSpec> ports;
    ForeignCallbacks callbacks;
    // Set by kind: a source factory; an operator factory; an endpoint definition and its driver
    // factory (registered under the id).
    std::shared_ptr<session::extensions::source::SourceFactory> source_factory;
    std::shared_ptr<graph::operators::AsyncOperatorFactory> operator_factory;
    std::shared_ptr<graph::NodeDefinition> endpoint_definition;
    std::shared_ptr<endpoint::EndpointDriverFactory> endpoint_factory;
    // Keeps the library open while the registration lives; none for one registered in process.
    SharedLibrary library;
};

// Whether a failure before `open` releases the user data. A library handed its registration over,
// so the loader asks for it; a caller registering its own structures keeps its user data.
enum class ReleaseBeforeOpen : std::uint8_t { No, Yes };

// One port record as a port specification: a custom signal (not a reserved "tdv.signal." id) with
// its role and a non-empty schema, carried as raw binary media; any fault is INVALID_ARGUMENT.
[[nodiscard]] AbiResult<graph::PortSpec> owned_port(const TdvExtensionPort& port);

// Every rule of the descriptor and its ports that the build below applies, with its codes: the
// records (validate_descriptor), the id (a source's a source type id), each port (no reserved
// signal id, a schema) and the kind's shape (a source one output, an operator one input and one
// output, an endpoint one input). What tdv_extension_descriptor_validate answers, and
// tdv_session_engine_register_extension before it reads the callbacks.
[[nodiscard]] AbiResult<void> validate_description(const TdvExtensionDescriptor* descriptor,
                                                   const TdvExtensionPort* ports, std::uint32_t port_count);

// Validates the descriptor and ports, checks the callbacks and the kind's rules, builds the
// manifest or descriptor, then calls open and create. From open on every failure destroys (when an
// instance exists) and releases; before it, only with ReleaseBeforeOpen::Yes, and then by
// destroy_unretained_registration.
[[nodiscard]] AbiResult<ExecutableExtensionRegistration> build_registration_with_library(
    const TdvExtensionDescriptor* descriptor, const TdvExtensionPort* ports, std::uint32_t port_count,
    const TdvExtensionCallbacks& callbacks, SharedLibrary library, ReleaseBeforeOpen release);

// Hands back the user data of a callbacks record that never got as far as `open`: release once when
// the record has a valid header, a release function and user data; never destroy (no instance).
void destroy_unretained_registration(const TdvExtensionCallbacks& callbacks);

}  // namespace tindervox::abi::extension
