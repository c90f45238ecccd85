// A stand-in for the loopback driver: creates the shared-memory ring the loopback capture reads,
// writes a known signal into it (frames or chunks by hand, chunks in real time on its own thread, or
// both), lets tests inject the driver's faults, and unlinks the object when it goes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/api/loopback_shared_memory.h"
#include "platform/virtual/export.h"
#include "platform/virtual/signal.h"

namespace tindervox::platform::vhost {

struct LoopbackWriterConfig {
    // Empty: the name the process's platform gives the loopback driver's ring.
    std::string object_name;
    std::uint32_t sample_rate_hz = 48000;
    std::uint32_t channels = 2;
    std::uint32_t chunk_frames = 480;
    // Timeline position of the first frame. The signal is evaluated at position − first_position,
    // so a jump in positions is a jump in the signal too.
    std::uint64_t first_position = 0;
    Signal signal = RampSignal{};
    // Any other size makes a wrongly sized object (a fault the reader must refuse); frames are
    // written only when the whole layout fits, the header when its part fits.
    std::uint32_t object_size_bytes = loopback_object_size_bytes;
    // Replace an object of the same name left by another writer instead of failing.
    bool replace_existing = false;
};

struct LoopbackWriterError {
    std::string operation;
    std::string system_message;

    [[nodiscard]] std::string to_string() const { return operation + ": " + system_message; }
};

enum class LoopbackHeaderField : std::uint8_t { sample_rate, channels, magic, version, size };

// Owned by one thread; writing, faults and observation may be called from any thread.
class TDV_VHOST_API LoopbackDriverWriter {
public:
    [[nodiscard]] static std::expected<LoopbackDriverWriter, LoopbackWriterError> create(
        LoopbackWriterConfig config);

    LoopbackDriverWriter(LoopbackDriverWriter&& other) noexcept;
    LoopbackDriverWriter& operator=(LoopbackDriverWriter&& other) noexcept;
    // Stops the writing thread, marks the driver inactive and unlinks the object.
    ~LoopbackDriverWriter();

    // Write the next `frames` frames (at most a ring's worth), or the next chunk, now; also while the
    // real-time thread runs, between its chunks.
    void write_frames(std::uint32_t frames);
    void write_chunk();
    // Writes one chunk per chunk period on the thread "tdv-vhost-lpbk", on absolute deadlines,
    // catching up when late.
    [[nodiscard]] std::expected<void, LoopbackWriterError> start();
    void stop();
    [[nodiscard]] bool running() const;

    // Faults, taking effect at the next chunk: a jump of the timeline positions (negative goes
    // backwards); frames lost by the driver (positions jump past them and the drop count grows).
    void skip_positions(std::int64_t frames);
    void drop_frames(std::uint64_t frames);
    // Immediate faults: the driver rejects a timeline; the driver stops or resumes; a header field
    // gets another value.
    void reject_timeline();
    void set_active(bool active);
    void set_header_field(LoopbackHeaderField field, std::uint32_t value);

    [[nodiscard]] std::uint64_t write_position() const;
    [[nodiscard]] std::uint64_t read_position() const;
    [[nodiscard]] std::uint32_t reader_claim() const;
    [[nodiscard]] const std::string& object_name() const;

private:
    struct State;
    explicit LoopbackDriverWriter(std::unique_ptr<State> state);

    std::unique_ptr<State> state_;
};

}  // namespace tindervox::platform::vhost
