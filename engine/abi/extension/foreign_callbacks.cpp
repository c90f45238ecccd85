// The calling discipline of native registrations and the check of what they write back.
#include "engine/abi/extension/foreign_callbacks.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/abi/guard.h"
#include "engine/util/poisonable_mutex.h"

namespace tindervox::abi::extension {

namespace {

constexpr TdvAbiVersion record_header{56, TDV_EXTENSION_ABI_MAJOR, TDV_EXTENSION_ABI_MINOR};
// Ties the literal 56 to both record types, so a change in either layout stops the build instead
// of sending a wrong size.
static_assert(sizeof(TdvExtensionInput) == 56 && sizeof(TdvExtensionOutput) == 56);

// The callbacks the calling thread is inside, innermost first; each scope lives on the caller's
// stack.
thread_local const CallbackScope* innermost_callback = nullptr;

// The low 32 bits carry the status and the high 32 bits the detail: 0x0000000500000002 reads as
// status 2 detail 5.
std::string status_failure(std::uint64_t result) {
    return fmt::format("foreign callback failed with status {} detail {}", static_cast<std::uint32_t>(result),
                       static_cast<std::uint32_t>(result >> 32));
}

}  // namespace

LoadedLibrary::~LoadedLibrary() {
    if (handle_ != nullptr) dlclose(handle_);
}

// Everything one registration owns. The mutex lets one foreign call run at a time, and the flags
// keep the lifecycle calls from running twice.
struct ForeignCallbacks::State {
    // First member, so the library is closed after the destructor below ran the extension's code.
    SharedLibrary library;
    TdvExtensionCallbacks functions;
    void* instance;
    util::PoisonableMutex mutex;
    std::atomic<bool> prepare_called{false};
    std::atomic<bool> stop_called{false};
    std::atomic<bool> finish_called{false};
    std::atomic<bool> destroy_called{false};
    std::atomic<bool> release_called{false};
    // 0 means not bound to an engine yet; in_callback_of never matches it.
    std::atomic<std::uint64_t> owner{0};
    // Set with the owner, before any session uses the registration.
    std::shared_ptr<runtime::operators::AbandonedHostThreads> abandoned;

    State(const TdvExtensionCallbacks& fns, void* inst, SharedLibrary lib)
        : library(std::move(lib)), functions(fns), instance(inst) {}
    // A copy would run destroy and release a second time on the same instance.
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    // Runs as a callback of the engine it is bound to, like every other call: from destroy and
    // release that engine can be neither changed nor waited for.
    ~State() {
        auto guard = mutex.lock();
        // With a poisoned lock the extension's code is not entered again, so neither destroy nor
        // release runs.
        if (guard.poisoned()) return;
        const CallbackScope inside(owner.load(std::memory_order_acquire));
        std::uint64_t ignored = 0;
        // The instance is destroyed before the user data is released. Failures have nowhere to go
        // from a destructor, so the result is dropped and release is still called when destroy
        // failed.
        if (!destroy_called.exchange(true)) {
            (void)call_guarded([&] { return functions.destroy(instance); }, ignored);
        }
        if (!release_called.exchange(true)) {
            (void)call_guarded([&] { return functions.release(functions.user_data); }, ignored);
        }
    }

    // Steps 2 to 5 of every call; `after` runs on success with the lock still held.
    template <class Call, class After>
    auto locked(Call&& call, After&& after) -> decltype(after()) {
        auto guard = mutex.lock();
        if (guard.poisoned()) return util::fail(std::string("foreign extension callback lock poisoned"));
        std::uint64_t result = 0;
        // Entered after the lock is taken and left before it is released, so a thread still
        // waiting for the lock does not count as being inside the callback.
        const CallbackScope inside(owner.load(std::memory_order_acquire));
        if (!call_guarded(std::forward<Call>(call), result)) {
            return util::fail(std::string("foreign extension callback unwound"));
        }
        // Only the low half decides: a nonzero detail with status 0 is a success.
        if (static_cast<std::uint32_t>(result) != 0) return util::fail(status_failure(result));
        return after();
    }

    // The flag is set before the call, so a failed call is never retried: if the first stop fails,
    // a second returns success without running anything. A repeated prepare is an error instead.
    CallResult once(std::atomic<bool>& flag, TdvExtensionInstanceFn fn, bool repeat_fails) {
        // This happens outside the lock, so a repeated call can return while the first is still
        // running in another thread.
        if (flag.exchange(true, std::memory_order_acq_rel)) {
            if (repeat_fails) return util::fail(std::string("foreign extension prepare invoked more than once"));
            return {};
        }
        return locked([&] { return fn(instance); }, [] { return CallResult{}; });
    }

    // Lends the extension a zero-filled buffer of the size it declared, then parses the record
    // under the same lock. Nothing is parsed when the call fails.
    util::Result<ParsedOutput, std::string> with_output(auto&& call) {
        const std::uint32_t capacity = functions.max_payload_bytes;
        std::vector<std::uint8_t> buffer(capacity);
        TdvExtensionOutput output{};
        output.header = record_header;
        output.buffer = buffer.data();
        output.capacity = capacity;
        return locked([&] { return call(&output); },
                      [&] { return parse_output(output, std::move(buffer), capacity); });
    }
};

ForeignCallbacks::ForeignCallbacks(const TdvExtensionCallbacks& functions, void* instance, SharedLibrary library)
    : state_(std::make_shared<State>(functions, instance, std::move(library))) {}

void ForeignCallbacks::bind_owner(std::uint64_t owner_scope_id,
                                  std::shared_ptr<runtime::operators::AbandonedHostThreads> abandoned) const noexcept {
    state_->abandoned = std::move(abandoned);
    // Stored last with release order, so a thread that reads this owner with acquire also sees the
    // abandoned pointer set above.
    state_->owner.store(owner_scope_id, std::memory_order_release);
}

const std::shared_ptr<runtime::operators::AbandonedHostThreads>& ForeignCallbacks::abandoned_threads() const noexcept {
    // Null until bind_owner has run. The reference is to a member of the shared state, so it must
    // not outlive that state.
    return state_->abandoned;
}

// Pushes itself on the thread's list of running callbacks. Scopes must end on the same thread in
// reverse order, since the destructor simply restores the outer one.
CallbackScope::CallbackScope(std::uint64_t owner_scope_id) noexcept
    : owner_(owner_scope_id), outer_(innermost_callback) {
    innermost_callback = this;
}

CallbackScope::~CallbackScope() { innermost_callback = outer_; }

// Looks through all nested callbacks, not just the innermost. If a callback of engine 7 leads to
// one of engine 9 on the same thread, the answer is true for both 7 and 9.
bool in_callback_of(std::uint64_t owner_scope_id) noexcept {
    if (owner_scope_id == 0) return false;
    for (const CallbackScope* scope = innermost_callback; scope != nullptr; scope = scope->outer_) {
        if (scope->owner_ == owner_scope_id) return true;
    }
    return false;
}

const TdvExtensionCallbacks& ForeignCallbacks::functions() const noexcept { return state_->functions; }
std::uint32_t ForeignCallbacks::max_payload_bytes() const noexcept { return state_->functions.max_payload_bytes; }

CallResult ForeignCallbacks::prepare() const {
    return state_->once(state_->prepare_called, state_->functions.prepare, true);
}
CallResult ForeignCallbacks::stop() const { return state_->once(state_->stop_called, state_->functions.stop, false); }
CallResult ForeignCallbacks::finish() const {
    return state_->once(state_->finish_called, state_->functions.finish, false);
}

// The input record is passed by address, so it and the payload it points to must stay alive until
// the call returns.
CallResult ForeignCallbacks::endpoint_consume(const TdvExtensionInput& input) const {
    State& s = *state_;
    return s.locked([&] { return s.functions.endpoint_consume(s.instance, &input); }, [] { return CallResult{}; });
}

util::Result<ParsedOutput, std::string> ForeignCallbacks::source_next(bool cancelled) const {
    State& s = *state_;
    const std::uint8_t flag = cancelled ? 1 : 0;
    return s.with_output([&](TdvExtensionOutput* output) { return s.functions.source_next(s.instance, flag, output); });
}

util::Result<ParsedOutput, std::string> ForeignCallbacks::operator_process(const TdvExtensionInput& input) const {
    State& s = *state_;
    return s.with_output(
        [&](TdvExtensionOutput* output) { return s.functions.operator_process(s.instance, &input, output); });
}

// Accepts a record only if the extension left the lent fields alone and its own fields are
// consistent. The payload reuses the lent buffer instead of being copied.
util::Result<ParsedOutput, std::string> parse_output(const TdvExtensionOutput& written, std::vector<std::uint8_t> buffer,
                                                     std::uint32_t capacity) {
    const auto invalid = [] { return util::fail(std::string(invalid_output_record_text)); };
    if (written.header.struct_size < sizeof(TdvExtensionOutput) || written.header.abi_major != TDV_EXTENSION_ABI_MAJOR ||
        written.header.abi_minor > TDV_EXTENSION_ABI_MINOR) {
        return invalid();
    }
    // The extension must write into the buffer it was lent; pointing the record at its own memory
    // is refused.
    if (written.capacity != capacity || written.buffer != buffer.data()) return invalid();
    if (written.length > capacity) return invalid();
    if (written.flags > (TDV_EXTENSION_OUTPUT_END_OF_STREAM | TDV_EXTENSION_OUTPUT_TERMINAL)) return invalid();
    // End of stream takes precedence: a terminal flag set beside it and any timestamps are
    // ignored.
    if ((written.flags & TDV_EXTENSION_OUTPUT_END_OF_STREAM) != 0) {
        if (written.length != 0) return util::fail(std::string("end-of-stream output must have zero bytes"));
        return ParsedOutput(ForeignEndOfStream{});
    }
    // The length was checked against the capacity, so this can only cut the unused tail.
    buffer.resize(written.length);
    ForeignOutput output;
    output.payload = std::move(buffer);
    output.session_timestamp_ns = written.session_timestamp_ns;
    // Zero stands for absent in the record, so a real source timestamp of 0 arrives as none. The
    // session timestamp has no such rule and is taken as it is.
    if (written.source_timestamp_ns != 0) output.source_timestamp_ns = written.source_timestamp_ns;
    if (written.duration_ns != 0) output.duration_ns = written.duration_ns;
    output.terminal = (written.flags & TDV_EXTENSION_OUTPUT_TERMINAL) != 0;
    return ParsedOutput(std::move(output));
}

// The record borrows the payload bytes, so it is valid only while the envelope is alive and
// unchanged.
util::Result<TdvExtensionInput, std::string> input_record(const graph::SignalEnvelope& envelope) {
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
    if (const auto* bytes = envelope.payload.as_bytes()) {
        data = bytes->data();
        length = bytes->size();
    } else if (const auto* text = envelope.payload.as_text()) {
        data = reinterpret_cast<const std::uint8_t*>(text->data());
        length = text->size();
    } else {
        return util::fail(std::string("C extension v1 rejects realtime audio payloads"));
    }
    // The largest accepted payload is 4,294,967,295 bytes, even where size_t could hold more.
    if (length > std::numeric_limits<std::uint32_t>::max()) {
        return util::fail(std::string("foreign input payload exceeds ABI length"));
    }
    TdvExtensionInput input{};
    input.header = record_header;
    input.payload = data;
    input.payload_len = length;
    input.session_timestamp_ns = envelope.timing.session_timestamp_ns();
    // Missing optional values become 0, the same convention parse_output reads back.
    input.source_timestamp_ns = envelope.timing.source_timestamp_ns().value_or(0);
    input.duration_ns = envelope.timing.duration_ns().value_or(0);
    // An envelope without lineage is sent as sequence number 0, which the extension cannot tell
    // from a real 0.
    input.sequence_number = envelope.lineage ? envelope.lineage->sequence_number() : 0;
    return input;
}

}  // namespace tindervox::abi::extension
