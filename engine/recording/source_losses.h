// The sources a running session lost, kept for that session's recording: the session engine tells
// them by session id before it stops the recording, and the recording takes them when it finishes,
// so that its manifest names every stem whose source ended early. Only a session whose recording
// is running keeps them; what is told of any other session is dropped. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tindervox::recording {

// A recorded stem whose source failed while the session ran, and the failure's text.
struct RecordingSourceLoss {
    std::uint64_t stem_id = 0;
    std::string reason{};
};

// Kept while it lives for the recording of `session_id`. Move-only.
class SourceLossRegistration {
public:
    explicit SourceLossRegistration(std::uint64_t session_id);
    SourceLossRegistration(const SourceLossRegistration&) = delete;
    SourceLossRegistration& operator=(const SourceLossRegistration&) = delete;
    ~SourceLossRegistration();

    // The losses told so far, in the order they were told.
    [[nodiscard]] std::vector<RecordingSourceLoss> take();

private:
    std::uint64_t session_id_;
};

// Dropped when no recording of `session_id` is running.
void note_source_loss(std::uint64_t session_id, RecordingSourceLoss loss);

}  // namespace tindervox::recording
