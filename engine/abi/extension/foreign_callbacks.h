// The shared state of one native registration and the one way the engine calls into it: every call
// holds the registration's lock, catches an unwind, and turns a non-zero status or a malformed
// output record into a message. prepare, stop and finish run at most once per registration, whatever
// adapter asks; the last holder runs destroy, then release.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/model/graph/signal_envelope.h"
#include "engine/util/result.h"
#include "include/tindervox/extension.h"

namespace tindervox::runtime::operators {
class AbandonedHostThreads;
}  // namespace tindervox::runtime::operators

namespace tindervox::abi::extension {

// A dynamic library opened by the loader. Closed when the last holder lets go, which is after every
// registration, factory and worker made from it.
class LoadedLibrary {
public:
    LoadedLibrary(void* handle, std::filesystem::path path) noexcept : handle_(handle), path_(std::move(path)) {}
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    ~LoadedLibrary();

    [[nodiscard]] void* handle() const noexcept { return handle_; }
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

private:
    void* handle_;
    std::filesystem::path path_;
};

using SharedLibrary = std::shared_ptr<const LoadedLibrary>;

using CallResult = util::Result<void, std::string>;

// What a valid output record carried.
struct ForeignOutput {
    std::vector<std::uint8_t> payload;
    std::uint64_t session_timestamp_ns = 0;
    std::optional<std::uint64_t> source_timestamp_ns;
    std::optional<std::uint64_t> duration_ns;
    bool terminal = false;
};
struct ForeignEndOfStream {};
using ParsedOutput = std::variant<ForeignOutput, ForeignEndOfStream>;

inline constexpr std::string_view invalid_output_record_text = "foreign callback returned an invalid bounded output record";

// Checks what the extension left in `written` against what the engine handed it (`buffer`, of
// `capacity` bytes); on success the buffer becomes the payload, cut to the written length.
[[nodiscard]] util::Result<ParsedOutput, std::string> parse_output(const TdvExtensionOutput& written,
                                                                   std::vector<std::uint8_t> buffer,
                                                                   std::uint32_t capacity);

// The input record of one envelope: "foreign input payload exceeds ABI length" for 2^32 bytes or
// more, "C extension v1 rejects realtime audio payloads" for audio. Points into the envelope.
[[nodiscard]] util::Result<TdvExtensionInput, std::string> input_record(const graph::SignalEnvelope& envelope);

// Copies share one registration state.
class ForeignCallbacks {
public:
    // Takes over the instance and the user data: the last copy destroys and releases them.
    ForeignCallbacks(const TdvExtensionCallbacks& functions, void* instance, SharedLibrary library);

    [[nodiscard]] const TdvExtensionCallbacks& functions() const noexcept;
    [[nodiscard]] std::uint32_t max_payload_bytes() const noexcept;

    [[nodiscard]] CallResult prepare() const;
    [[nodiscard]] CallResult stop() const;
    [[nodiscard]] CallResult finish() const;
    // Caller checked that the function exists and built the record.
    [[nodiscard]] CallResult endpoint_consume(const TdvExtensionInput& input) const;
    [[nodiscard]] util::Result<ParsedOutput, std::string> source_next(bool cancelled) const;
    [[nodiscard]] util::Result<ParsedOutput, std::string> operator_process(const TdvExtensionInput& input) const;

    // Ties the registration to the engine (its scope id) it was opened for, so that a call of the C
    // interface from inside one of its callbacks, destroy and release included, can be told apart;
    // 0, the default, is no engine. `abandoned` is where the engine keeps the threads a stop gave up
    // on, which its destruction waits for. Called once, before the registration is used.
    void bind_owner(std::uint64_t owner_scope_id,
                    std::shared_ptr<runtime::operators::AbandonedHostThreads> abandoned = nullptr) const noexcept;
    // Where a thread of this registration that a stop gave up on goes; none (the thread is then
    // detached) for a registration of no engine.
    [[nodiscard]] const std::shared_ptr<runtime::operators::AbandonedHostThreads>& abandoned_threads() const noexcept;

    // The number of holders; tests only.
    [[nodiscard]] long use_count() const noexcept { return state_.use_count(); }

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Marks the calling thread, for its life, as inside a callback of a registration bound to
// `owner_scope_id`: every call into a registration holds one, and so does the engine's registration
// of an extension around its `open` and `create`. Scopes nest.
class [[nodiscard]] CallbackScope {
public:
    explicit CallbackScope(std::uint64_t owner_scope_id) noexcept;
    ~CallbackScope();
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

private:
    friend bool in_callback_of(std::uint64_t owner_scope_id) noexcept;
    std::uint64_t owner_;
    const CallbackScope* outer_;
};

// Whether the calling thread is inside a callback of a registration bound to `owner_scope_id`.
[[nodiscard]] bool in_callback_of(std::uint64_t owner_scope_id) noexcept;

}  // namespace tindervox::abi::extension
