// The exported tdv_session_* functions: the version pair, engines, extension registration, session
// creation and the session's life. Polling is in polling_api.cpp.
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "engine/abi/checks.h"
#include "engine/abi/guard.h"
#include "engine/abi/extension/descriptor.h"
#include "engine/abi/extension/registration.h"
#include "engine/abi/runtime.h"
#include "engine/util/utf8.h"
#include "include/tindervox/session.h"

namespace engine_abi = tindervox::abi;
using engine_abi::AbiResult;
using engine_abi::ErrorKind;

namespace {
// Each rule pairs the ABI minor with a smallest accepted size for one input structure. The version
// rule alone takes the full size of its structure, the others a separate minimum constant.
constexpr engine_abi::InputRule engine_config_rule{TDV_ENGINE_CONFIG_ABI_MINOR, TDV_ENGINE_CONFIG_MIN_SIZE};
constexpr engine_abi::InputRule session_version_rule{TDV_SESSION_ABI_MINOR, sizeof(TdvAbiVersion)};
constexpr engine_abi::InputRule app_mic_rule{TDV_APP_MIC_CONFIG_ABI_MINOR, TDV_APP_MIC_CONFIG_MIN_SIZE};
constexpr engine_abi::InputRule pipeline_rule{TDV_PIPELINE_CONFIG_ABI_MINOR, TDV_PIPELINE_CONFIG_MIN_SIZE};
constexpr engine_abi::InputRule callbacks_rule{TDV_EXTENSION_ABI_MINOR, TDV_EXTENSION_CALLBACKS_MIN_SIZE};

// A text of a configuration: 1 to `max_length` bytes, a pointer, UTF-8, not only white space. Kept
// as given, untrimmed.
AbiResult<std::string> config_text(const char* text, std::uint32_t length, std::uint32_t max_length) {
    // The length is judged before the pointer, so a null text of length 0 answers InvalidArgument,
    // while a null text of length 5 passes this line and answers NullPointer on the next. A length
    // of exactly max_length is accepted.
    if (length == 0 || length > max_length) return tindervox::util::fail(ErrorKind::InvalidArgument);
    if (text == nullptr) return tindervox::util::fail(ErrorKind::NullPointer);
    // The view takes its end from the given length, so the caller's text needs no terminating
    // zero. The blank test runs only on text already found to be valid UTF-8.
    const std::string_view view(text, length);
    if (!tindervox::util::is_valid_utf8(view) || tindervox::util::is_blank(view)) {
        return tindervox::util::fail(ErrorKind::InvalidArgument);
    }
    // The copy owns its bytes, so the result no longer depends on the caller's buffer.
    return std::string(view);
}

// Both creation functions check their out pointer, then their configuration pointer and header
// (after the forked-child refusal, which comes before every check).
template <class Config>
AbiResult<void> check_creation(const Config* config, const TdvHandle* out, engine_abi::InputRule rule) {
    // With several wrong arguments the first check decides the answer: a bad out pointer hides a
    // bad config. The header comes last because reading it goes through config, which must be a
    // usable pointer by then.
    if (auto checked = engine_abi::check_pointer(out, alignof(TdvHandle)); !checked) return checked;
    if (auto checked = engine_abi::check_pointer(config, alignof(Config)); !checked) return checked;
    return engine_abi::check_header(config, rule);
}

}  // namespace

extern "C" {

// Needs no engine and never reaches RUNTIME, so it has no forked-child refusal and answers in a
// child as well.
TdvSessionStatus tdv_session_abi_get_version(TdvAbiVersion* out) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvAbiVersion)); !checked) return checked;
        engine_abi::write_out(out, TdvAbiVersion{sizeof(TdvAbiVersion), TDV_SESSION_ABI_MAJOR, TDV_SESSION_ABI_MINOR});
        return {};
    });
}

TdvSessionStatus tdv_session_abi_is_compatible(uint32_t abi_major, uint16_t abi_minor, uint32_t struct_size) {
    // The three values arrive as plain arguments, so there is no structure to read, and the
    // verdict is the status itself.
    return engine_abi::guard_status(
        [&] { return engine_abi::check_version(abi_major, abi_minor, struct_size, session_version_rule); });
}

TdvSessionStatus tdv_session_engine_create(const TdvEngineConfig* config, TdvHandle* out) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = engine_abi::check_pointer(out, alignof(TdvHandle)); !checked) return checked;
        if (auto checked = engine_abi::check_pointer(config, alignof(TdvEngineConfig)); !checked) return checked;
        if (auto checked = engine_abi::check_header(config, engine_config_rule); !checked) return checked;
        // The engine is built only after every argument has passed, so a refused config uses up no
        // scope id. It is also built before insert_engine takes the table lock, which keeps the
        // lock short. If 16 engines are already live, this new one is dropped and its id is not
        // handed back here.
        auto engine = std::make_shared<engine_abi::EngineRuntime>(engine_abi::take_engine_scope_id(),
                                                                  engine_abi::read_input(config));
        auto handle = engine_abi::RUNTIME->insert_engine(std::move(engine));
        if (!handle) return tindervox::util::fail(handle.error());
        // Reached only on success: on every failure above, the caller's handle is left as it was.
        engine_abi::write_out(out, *handle);
        return {};
    });
}

TdvSessionStatus tdv_session_engine_destroy(TdvHandle engine) {
    return engine_abi::guard_status([&] { return engine_abi::destroy_engine(engine); });
}

// A dead engine is reported through the status, never as a 0: a live one gives OK and writes 1, a
// stale handle gives an error and leaves out untouched. The caller must look at the status first.
// The answer may be outdated on return, since another thread can destroy the engine right after
// the lookup.
TdvSessionStatus tdv_session_engine_is_live(uint32_t* out, TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = engine_abi::check_pointer(out, alignof(uint32_t)); !checked) return checked;
        auto found = engine_abi::RUNTIME->engine(engine);
        if (!found) return tindervox::util::fail(found.error());
        engine_abi::write_out(out, uint32_t{1});
        return {};
    });
}

// Runs extension code on the calling thread, with no engine lock held while the registration is
// built. Every check on the arguments and the engine comes before that, so a call refused by them
// has no callback to undo.
TdvSessionStatus tdv_session_engine_register_extension(const TdvExtensionDescriptor* descriptor,
                                                       const TdvExtensionPort* ports, uint32_t port_count,
                                                       const TdvExtensionCallbacks* callbacks, TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        namespace ext = engine_abi::extension;
        // One order: the forked-child refusal before any argument is read, then the validator's
        // and the engine's: the descriptor and its ports, the engine, the callbacks record.
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto valid = ext::validate_description(descriptor, ports, port_count); !valid) return valid;
        // An engine that is not live, or a call from inside one of its own callbacks, could never
        // take the registration: refused before anything of the extension is called.
        auto found = engine_abi::RUNTIME->engine(engine);
        // The shared reference in found keeps the engine object alive through the callbacks below,
        // even if another thread destroys the engine meanwhile. The final step goes by handle
        // again, so such an engine still refuses the registration.
        if (!found) return tindervox::util::fail(found.error());
        if ((*found)->own_thread()) return tindervox::util::fail(ErrorKind::InvalidState);
        if (auto checked = engine_abi::check_pointer(callbacks, alignof(TdvExtensionCallbacks)); !checked) {
            return checked;
        }
        // Its header first: the copy below reads the whole structure.
        if (auto checked = engine_abi::check_header(callbacks, callbacks_rule); !checked) return checked;
        // From here on the call works with this copy, so a later change to the caller's record
        // does not affect the registration.
        const TdvExtensionCallbacks functions = engine_abi::read_input(callbacks);
        const std::uint64_t owner = (*found)->scope_id();
        // The lambda is called at once and exists to bound the scope: the callback mark ends when
        // the build returns, before the registration is offered to the engine.
        auto built = [&] {
            // open and create run as callbacks of the engine they are registered on: from them the
            // engine can be neither destroyed nor given another registration.
            const ext::CallbackScope opening(owner);
            return ext::build_registration_with_library(descriptor, ports, port_count, functions, nullptr,
                                                        ext::ReleaseBeforeOpen::No);
        }();
        if (!built) return tindervox::util::fail(built.error());
        // So are destroy and release of a registration the engine refuses, which run here, outside
        // the engine lock, before this call returns.
        built->callbacks.bind_owner(owner, (*found)->abandoned_host_threads());
        // Passed by reference so that the engine can take it out or leave it in. If it is left in,
        // it is destroyed as this lambda returns, ahead of found, which was declared earlier, so
        // the engine object outlives the callbacks that run then.
        std::optional<ext::ExecutableExtensionRegistration> registration(std::move(*built));
        return engine_abi::RUNTIME->register_executable_extension(engine, registration);
    });
}

TdvSessionStatus tdv_session_create_app_mic(const TdvAppMicConfig* config, TdvHandle* out, TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = check_creation(config, out, app_mic_rule); !checked) return checked;
        // This copies the structure but not the text it points to. The caller's name must stay
        // valid until config_text has copied it.
        const TdvAppMicConfig read = engine_abi::read_input(config);
        // The limit is the largest value the length can hold, so only a length of 0 can fail the
        // length check.
        auto name = config_text(read.application_name, read.application_name_len,
                                std::numeric_limits<std::uint32_t>::max());
        if (!name) return tindervox::util::fail(name.error());
        // The engine handle is first looked up here, so a bad name is reported even when the
        // engine is stale too.
        auto handle = engine_abi::RUNTIME->create_app_mic_session(engine, *name);
        if (!handle) return tindervox::util::fail(handle.error());
        engine_abi::write_out(out, *handle);
        return {};
    });
}

TdvSessionStatus tdv_session_create_extension_pipeline(const TdvPipelineConfig* config, TdvHandle* out,
                                                       TdvHandle engine) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = check_creation(config, out, pipeline_rule); !checked) return checked;
        const TdvPipelineConfig read = engine_abi::read_input(config);
        // Each row ties a text and its length to the pipeline member that receives it, so all
        // seven go through the same checks. The row order decides which error is reported when
        // several texts are wrong.
        const struct {
            const char* text;
            uint32_t length;
            std::string engine_abi::ExecutableExtensionPipeline::*field;
        } texts[] = {
            {read.source_id, read.source_id_len, &engine_abi::ExecutableExtensionPipeline::source_id},
            {read.source_output, read.source_output_len, &engine_abi::ExecutableExtensionPipeline::source_output},
            {read.operator_id, read.operator_id_len, &engine_abi::ExecutableExtensionPipeline::operator_id},
            {read.operator_input, read.operator_input_len, &engine_abi::ExecutableExtensionPipeline::operator_input},
            {read.operator_output, read.operator_output_len, &engine_abi::ExecutableExtensionPipeline::operator_output},
            {read.endpoint_id, read.endpoint_id_len, &engine_abi::ExecutableExtensionPipeline::endpoint_id},
            {read.endpoint_input, read.endpoint_input_len, &engine_abi::ExecutableExtensionPipeline::endpoint_input},
        };
        engine_abi::ExecutableExtensionPipeline pipeline;
        // Stops at the first bad text. If source_id is good and source_output is null with length
        // 3, the call answers NullPointer and the other five are not read. The half-filled
        // pipeline is local and is simply dropped, before the engine has been looked up.
        for (const auto& text : texts) {
            auto owned = config_text(text.text, text.length, TDV_EXTENSION_MAX_TEXT_BYTES);
            if (!owned) return tindervox::util::fail(owned.error());
            pipeline.*text.field = std::move(*owned);
        }
        auto handle = engine_abi::create_executable_extension_session(engine, pipeline);
        if (!handle) return tindervox::util::fail(handle.error());
        engine_abi::write_out(out, *handle);
        return {};
    });
}

// Both handles come by value, so there is no argument memory to check before compile_session
// resolves them. The same holds for start, stop and destroy below.
TdvSessionStatus tdv_session_compile(TdvHandle engine, TdvHandle session) {
    return engine_abi::guard_status([&] { return engine_abi::compile_session(engine, session); });
}

// The calling thread is occupied for the whole start, so a stop meant to cancel it has to come
// from another thread. The start then answers CLOSED, which a caller should tell apart from a
// failure.
TdvSessionStatus tdv_session_start(TdvHandle engine, TdvHandle session) {
    return engine_abi::guard_status([&] { return engine_abi::start_session(engine, session); });
}

// May be called while another thread is still inside the start. The stop request cancels that
// start, and the stop that waited for it reports success.
TdvSessionStatus tdv_session_stop(TdvHandle engine, TdvHandle session) {
    return engine_abi::guard_status([&] { return engine_abi::stop_session(engine, session); });
}

// Does not make room for another session: the engine's session_created flag is never cleared, so a
// new session needs a new engine.
TdvSessionStatus tdv_session_destroy(TdvHandle engine, TdvHandle session) {
    return engine_abi::guard_status([&] { return engine_abi::destroy_session(engine, session); });
}

TdvSessionStatus tdv_session_get_state(uint32_t* out, TdvHandle engine, TdvHandle session) {
    return engine_abi::guard_status([&]() -> AbiResult<void> {
        if (auto refused = engine_abi::refuse_in_forked_child(); !refused) return refused;
        if (auto checked = engine_abi::check_pointer(out, alignof(uint32_t)); !checked) return checked;
        // The state is read without the engine lock, so this answers during a long start or stop.
        // The value is a snapshot that may have changed by the time the caller reads it.
        auto state = engine_abi::session_state(engine, session);
        if (!state) return tindervox::util::fail(state.error());
        engine_abi::write_out(out, *state);
        return {};
    });
}

}  // extern "C"
