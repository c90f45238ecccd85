// RUNTIME, the engine table and the engines' shells.
#include "engine/abi/runtime.h"

namespace tindervox::abi {
namespace {
std::atomic<std::uint64_t> runtime_creation_count{0};
}  // namespace

std::atomic<std::uint64_t> NEXT_ENGINE_SCOPE_ID{2};

std::uint64_t take_engine_scope_id() noexcept {
    const std::uint64_t id = NEXT_ENGINE_SCOPE_ID.fetch_add(1, std::memory_order_relaxed);
    return id < 2 ? 2 : id;
}

SessionRuntime::SessionRuntime(const TdvEngineConfig& config, std::uint64_t scope_id)
    : config(config),
      sessions(1, TDV_HANDLE_TAG_SESSION, scope_id),
      audio_batches(config.polled_audio_lease_capacity, TDV_HANDLE_TAG_AUDIO_BATCH, scope_id) {}

EngineRuntime::EngineRuntime(std::uint64_t scope_id, const TdvEngineConfig& config)
    : scope_id_(scope_id),
      stop_request_(std::make_shared<std::atomic<bool>>(false)),
      runtime_(config, scope_id) {}

RuntimeState::RuntimeState() : engines_(engine_table_slots, TDV_HANDLE_TAG_ENGINE, engine_table_epoch) {
    runtime_creation_count.fetch_add(1, std::memory_order_relaxed);
}

AbiResult<TdvHandle> RuntimeState::insert_engine(std::shared_ptr<EngineRuntime> engine) {
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    return engines_.insert(std::move(engine));
}

AbiResult<std::shared_ptr<EngineRuntime>> RuntimeState::engine(const TdvHandle& handle) {
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    auto found = engines_.lookup(handle);
    if (!found) return util::fail(found.error());
    return **found;
}

AbiResult<std::shared_ptr<EngineRuntime>> RuntimeState::remove_engine(const TdvHandle& handle) {
    auto guard = engines_lock_.lock();
    if (guard.poisoned()) return util::fail(ErrorKind::OperationFailed);
    return engines_.remove(handle);
}

RuntimeState* LazyRuntimeState::operator->() const {
    static RuntimeState state;
    return &state;
}

namespace testing {
std::uint64_t runtime_creations() noexcept { return runtime_creation_count.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace tindervox::abi
