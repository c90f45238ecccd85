// The process-wide list of running recordings' source losses.
#include "engine/recording/source_losses.h"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tindervox::recording {

namespace {

// Keeps one entry per live registration in a single mutex-guarded list: the constructor adds it,
// notes append to it by session id, take() empties it and the destructor erases it.
struct Entry {
    std::uint64_t session_id = 0;
    std::vector<RecordingSourceLoss> losses;
};

// Session ids are unique in a process, so one list serves every recording.
struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;

    // The caller holds `mutex` for as long as it uses the iterator, since another thread's push or
    // erase could invalidate it.
    std::vector<Entry>::iterator find(std::uint64_t session_id) {
        return std::ranges::find(entries, session_id, &Entry::session_id);
    }
};

Registry& registry() {
    // Built on the first call; the language makes that safe when several threads arrive together.
    static Registry instance;
    return instance;
}

}  // namespace

SourceLossRegistration::SourceLossRegistration(std::uint64_t session_id) : session_id_(session_id) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    r.entries.push_back({.session_id = session_id, .losses = {}});
}

SourceLossRegistration::~SourceLossRegistration() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (auto it = r.find(session_id_); it != r.entries.end()) r.entries.erase(it);
}

std::vector<RecordingSourceLoss> SourceLossRegistration::take() {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    auto it = r.find(session_id_);
    // The exchange empties the list but leaves the entry registered, so a loss noted afterwards is
    // kept for a later take().
    return it == r.entries.end() ? std::vector<RecordingSourceLoss>{} : std::exchange(it->losses, {});
}

void note_source_loss(std::uint64_t session_id, RecordingSourceLoss loss) {
    Registry& r = registry();
    const std::lock_guard lock(r.mutex);
    if (auto it = r.find(session_id); it != r.entries.end()) it->losses.push_back(std::move(loss));
}

}  // namespace tindervox::recording
