// The exported helpers for extension authors: the extension interface's version pair and the
// descriptor validator. They touch no shared state.
#include "engine/abi/checks.h"
#include "engine/abi/extension/descriptor.h"
#include "engine/abi/extension/registration.h"
#include "engine/abi/guard.h"
#include "include/tindervox/extension.h"

namespace engine_abi = tindervox::abi;
using engine_abi::AbiResult;

extern "C" {

// The out pointer is checked for null and alignment before the write, so a refused call leaves the
// caller's memory as it was.
uint64_t tdv_extension_abi_get_version(TdvAbiVersion* out) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvAbiVersion)); !checked) return checked;
        engine_abi::write_out(out, TdvAbiVersion{sizeof(TdvAbiVersion), TDV_EXTENSION_ABI_MAJOR, TDV_EXTENSION_ABI_MINOR});
        return {};
    });
}

// Compatibility is answered as a status, not a yes or no: the success code means the three values
// pass library_version_rule.
uint64_t tdv_extension_abi_is_compatible(uint32_t abi_major, uint16_t abi_minor, uint32_t struct_size) {
    return engine_abi::guard_status([&] {
        return engine_abi::check_version(abi_major, abi_minor, struct_size, engine_abi::extension::library_version_rule);
    });
}

// Callbacks are not a parameter, so a description that passes here can still be refused at
// registration, once its callbacks are read.
uint64_t tdv_extension_descriptor_validate(const TdvExtensionDescriptor* descriptor, const TdvExtensionPort* ports,
                                           uint32_t port_count) {
    return engine_abi::guard_status(
        [&] { return engine_abi::extension::validate_description(descriptor, ports, port_count); });
}

}  // extern "C"
