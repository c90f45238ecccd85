// The exported tdv_session_* functions: the version pair and the engine functions.
#include <cstdint>
#include <memory>

#include "engine/abi/checks.h"
#include "engine/abi/guard.h"
#include "engine/abi/runtime.h"
#include "include/tindervox/session.h"

namespace engine_abi = tindervox::abi;
using engine_abi::AbiResult;
using engine_abi::ErrorKind;

namespace {
constexpr engine_abi::InputRule engine_config_rule{TDV_ENGINE_CONFIG_ABI_MINOR, TDV_ENGINE_CONFIG_MIN_SIZE};
constexpr engine_abi::InputRule session_version_rule{TDV_SESSION_ABI_MINOR, sizeof(TdvAbiVersion)};
}  // namespace

extern "C" {

TdvSessionStatus tdv_session_abi_get_version(TdvAbiVersion* out) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvAbiVersion)); !checked) return checked;
        engine_abi::write_out(out, TdvAbiVersion{sizeof(TdvAbiVersion), TDV_SESSION_ABI_MAJOR, TDV_SESSION_ABI_MINOR});
        return {};
    });
}

TdvSessionStatus tdv_session_abi_is_compatible(uint32_t abi_major, uint16_t abi_minor, uint32_t struct_size) {
    return engine_abi::guard_status(
        [&] { return engine_abi::check_version(abi_major, abi_minor, struct_size, session_version_rule); });
}

TdvSessionStatus tdv_session_engine_create(const TdvEngineConfig* config, TdvHandle* out) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvHandle)); !checked) return checked;
        if (auto checked = engine_abi::check_pointer(config, alignof(TdvEngineConfig)); !checked) return checked;
        if (auto checked = engine_abi::check_header(config, engine_config_rule); !checked) return checked;
        auto engine = std::make_shared<engine_abi::EngineRuntime>(engine_abi::take_engine_scope_id(), engine_abi::read_input(config));
        auto handle = engine_abi::RUNTIME->insert_engine(std::move(engine));
        if (!handle) return tindervox::util::fail(handle.error());
        engine_abi::write_out(out, *handle);
        return {};
    });
}

TdvSessionStatus tdv_session_engine_destroy(TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        auto removed = engine_abi::RUNTIME->remove_engine(engine);
        if (!removed) return tindervox::util::fail(removed.error());
        // Set before waiting for the lock, so that a start in progress is cancelled, not waited out.
        (*removed)->request_stop();
        // Only a session that started needs an ordered stop here; the others are released with the
        // engine when the last call in progress on it returns.
        return (*removed)->locked([](engine_abi::SessionRuntime&) -> AbiResult<void> { return {}; });
    });
}

TdvSessionStatus tdv_session_engine_is_live(uint32_t* out, TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto checked = engine_abi::check_pointer(out, alignof(uint32_t)); !checked) return checked;
        auto found = engine_abi::RUNTIME->engine(engine);
        if (!found) return tindervox::util::fail(found.error());
        engine_abi::write_out(out, uint32_t{1});
        return {};
    });
}

}  // extern "C"
