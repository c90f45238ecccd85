// The loopback driver stand-in: POSIX shared memory written the way the driver writes it.
#include "platform/virtual/loopback_writer.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "engine/util/host_signals.h"
#include "platform/virtual/driver.h"
#include "platform/virtual/virtual_host.h"

namespace tindervox::platform::vhost {

namespace {

// Creates a shared-memory object, publishes a header in it and writes a generated signal into its
// ring, by direct calls or from a timed thread. State owns the descriptor, the mapping and the
// thread; the public class holds it by pointer and forwards to it. Both ways of writing meet in
// State::write_frames under write_mutex, while run_mutex covers only the stop request. Position
// faults wait in atomics until the next write, whereas header faults go straight into the mapping.
constexpr std::size_t header_bytes = offsetof(LoopbackSharedMemory, frame_positions);

// Reads errno, so it must run before any other call that could change it, including the cleanup in
// ~State.
LoopbackWriterError system_error(std::string operation) {
    return LoopbackWriterError{std::move(operation), std::strerror(errno)};
}

// The fields are plain integers in memory that another process may access at the same time, so
// concurrent accesses go through atomic_ref.
template <class T>
std::atomic_ref<T> shared(T& field) {
    return std::atomic_ref<T>(field);
}

}  // namespace

struct LoopbackDriverWriter::State {
    LoopbackWriterConfig config;
    // Stays -1 until shm_open succeeds, which keeps ~State from unlinking an object that belongs
    // to another writer when creation fails.
    int fd = -1;
    void* mapping = nullptr;
    std::size_t mapped_bytes = 0;
    // Both null when the object is too small for them.
    LoopbackSharedMemory* header = nullptr;
    LoopbackSharedMemory* ring = nullptr;

    std::mutex write_mutex;
    std::uint64_t next_position = 0;  // guarded by write_mutex
    std::uint64_t written_frames = 0;  // guarded by write_mutex
    // Atomic so that faults can be queued without waiting for a write in progress.
    std::atomic<std::int64_t> pending_skip{0};
    std::atomic<std::uint64_t> pending_drop{0};

    std::mutex run_mutex;
    std::condition_variable run_changed;
    bool stop_requested = false;
    std::thread thread;

    ~State() {
        // The thread writes through the mapping, so it has to be joined before the inactive mark
        // and the unmapping.
        stop();
        if (header != nullptr) shared(header->active).store(0, std::memory_order_release);
        if (mapping != nullptr) munmap(mapping, mapped_bytes);
        if (fd >= 0) {
            close(fd);
            shm_unlink(config.object_name.c_str());
        }
    }

    void stop() {
        {
            std::lock_guard lock(run_mutex);
            // Set under run_mutex so that the thread cannot miss the wake-up between testing the
            // flag and going to sleep.
            stop_requested = true;
            run_changed.notify_all();
        }
        // Joined after run_mutex is released, because run() needs that mutex to see the request. A
        // writer never started or already stopped has nothing to join.
        if (thread.joinable()) thread.join();
    }

    void write_frames(std::uint32_t frames) {
        std::lock_guard lock(write_mutex);
        if (ring == nullptr) return;
        // A longer write would overwrite its own first slots before they were published.
        frames = static_cast<std::uint32_t>(std::min<std::uint64_t>(frames, loopback_ring_frames));
        LoopbackSharedMemory& shm = *ring;
        // The channel count as a reader would use it, so that a corrupted header is read back the
        // same way it was written.
        const std::uint32_t header_channels = shared(shm.channels).load(std::memory_order_relaxed);
        const std::uint32_t channels = header_channels == 1 || header_channels == 2 ? header_channels : 2;
        // A negative skip wraps modulo 2^64 and so moves back: from position 1000, a skip of -480
        // gives 520.
        next_position += static_cast<std::uint64_t>(pending_skip.exchange(0));
        if (const std::uint64_t dropped = pending_drop.exchange(0); dropped > 0) {
            next_position += dropped;
            shared(shm.drop_count).fetch_add(dropped, std::memory_order_relaxed);
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            // Slots follow the count of frames written, not the timeline, so a position jump
            // leaves no gap in the ring. With first_position 0, a skip of 100 after 480 frames
            // puts position 580 into slot 480.
            const std::uint64_t slot = (written_frames + i) % loopback_ring_frames;
            const std::uint64_t position = next_position + i;
            shm.frame_positions[slot] = position;
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                shm.samples[slot * channels + ch] = signal_sample(
                    config.signal, position - config.first_position, ch, channels, config.sample_rate_hz);
            }
        }
        next_position += frames;
        written_frames += frames;
        // Published after the slots: a reader that loads the write position sees their contents.
        shared(shm.write_position).store(written_frames, std::memory_order_release);
    }

    void run() noexcept {
        try {
            const std::uint64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               std::chrono::steady_clock::now().time_since_epoch())
                                               .count();
            for (std::uint64_t chunk = 1;; ++chunk) {
                // Each deadline is computed from the start, so delays do not add up: at 48000 Hz
                // with 480-frame chunks, chunk 3 is due 30 ms after the start. A deadline already
                // past makes the wait return at once, which is how late chunks catch up.
                const std::uint64_t deadline_ns =
                    start_ns + frames_to_ns(chunk * config.chunk_frames, config.sample_rate_hz);
                {
                    std::unique_lock lock(run_mutex);
                    run_changed.wait_until(
                        lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline_ns)),
                        [&] { return stop_requested; });
                    if (stop_requested) return;
                }
                // Called without run_mutex, so a stop request can be posted during a write; stop()
                // then waits for that write to finish.
                write_frames(config.chunk_frames);
            }
        } catch (...) {
            // Nothing in the loop throws; a thread body never lets an exception escape.
        }
    }
};

std::expected<LoopbackDriverWriter, LoopbackWriterError> LoopbackDriverWriter::create(
    LoopbackWriterConfig config) {
    // A chunk of zero frames would never move the deadline on, and run() would spin. The channel
    // count is not checked here: it goes into the header as given, and write_frames falls back to
    // 2 for anything but 1 or 2.
    if (config.sample_rate_hz == 0 || config.chunk_frames == 0 ||
        config.chunk_frames > loopback_ring_frames) {
        errno = EINVAL;
        return std::unexpected(system_error("check the writer configuration"));
    }
    if (config.object_name.empty()) config.object_name = virtual_host().platform().loopback_driver.object_name();
    auto state = std::make_unique<State>();
    state->config = std::move(config);
    // The parameter has been moved from, so everything below reads the configuration through this
    // reference.
    const auto& cfg = state->config;
    if (cfg.replace_existing) shm_unlink(cfg.object_name.c_str());
    // O_EXCL makes an existing name an error, so the object is always new and ftruncate fills it
    // with zeros. The counters therefore start at 0 and the magic is unset until the header is
    // complete.
    state->fd = shm_open(cfg.object_name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (state->fd < 0) return std::unexpected(system_error(fmt::format("create {}", cfg.object_name)));
    // From here on an early return destroys State, which closes and unlinks the new object.
    if (ftruncate(state->fd, cfg.object_size_bytes) != 0) {
        return std::unexpected(system_error(fmt::format("size {}", cfg.object_name)));
    }
    // mmap rejects a length of zero, so an empty object stays unmapped with header and ring null.
    if (cfg.object_size_bytes > 0) {
        void* mapping = mmap(nullptr, cfg.object_size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, state->fd, 0);
        if (mapping == MAP_FAILED) return std::unexpected(system_error(fmt::format("map {}", cfg.object_name)));
        state->mapping = mapping;
        state->mapped_bytes = cfg.object_size_bytes;
        auto* layout = static_cast<LoopbackSharedMemory*>(mapping);
        if (cfg.object_size_bytes >= header_bytes) state->header = layout;
        if (cfg.object_size_bytes >= sizeof(LoopbackSharedMemory)) state->ring = layout;
    }
    state->next_position = cfg.first_position;
    if (LoopbackSharedMemory* header = state->header) {
        header->sample_rate_hz = cfg.sample_rate_hz;
        header->channels = cfg.channels;
        header->version = loopback_version;
        header->size_bytes = loopback_object_size_bytes;
        header->active = 1;
        // The magic goes last so that a reader never accepts a half-written header.
        shared(header->magic).store(loopback_magic, std::memory_order_release);
    }
    return LoopbackDriverWriter(std::move(state));
}

LoopbackDriverWriter::LoopbackDriverWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackDriverWriter::LoopbackDriverWriter(LoopbackDriverWriter&& other) noexcept = default;
LoopbackDriverWriter& LoopbackDriverWriter::operator=(LoopbackDriverWriter&& other) noexcept = default;
LoopbackDriverWriter::~LoopbackDriverWriter() = default;

void LoopbackDriverWriter::write_frames(std::uint32_t frames) { state_->write_frames(frames); }

void LoopbackDriverWriter::write_chunk() { state_->write_frames(state_->config.chunk_frames); }

std::expected<void, LoopbackWriterError> LoopbackDriverWriter::start() {
    if (running()) return {};
    {
        std::lock_guard lock(state_->run_mutex);
        // An earlier stop() leaves the flag set, and a new thread would then return at its first
        // wait.
        state_->stop_requested = false;
    }
    try {
        // A new thread inherits its creator's signal mask, so this guard has to exist before the
        // thread is constructed.
        const util::ScopedHostSignalsBlocked blocked;
        // Captures the heap-allocated State rather than this, so moving the writer leaves the
        // running thread's pointer valid.
        state_->thread = std::thread([state = state_.get()] {
            pthread_setname_np(pthread_self(), "tdv-vhost-lpbk");
            state->run();
        });
    } catch (const std::system_error& error) {
        return std::unexpected(LoopbackWriterError{"start the writer thread", error.what()});
    }
    return {};
}

void LoopbackDriverWriter::stop() { state_->stop(); }

bool LoopbackDriverWriter::running() const { return state_->thread.joinable(); }

// Calls before the next write add up, so +100 and -100 cancel out.
void LoopbackDriverWriter::skip_positions(std::int64_t frames) { state_->pending_skip.fetch_add(frames); }

void LoopbackDriverWriter::drop_frames(std::uint64_t frames) { state_->pending_drop.fetch_add(frames); }

void LoopbackDriverWriter::reject_timeline() {
    if (state_->header != nullptr) {
        shared(state_->header->timeline_reject_count).fetch_add(1, std::memory_order_relaxed);
    }
}

void LoopbackDriverWriter::set_active(bool active) {
    if (state_->header != nullptr) shared(state_->header->active).store(active ? 1 : 0, std::memory_order_release);
}

// The value is stored unchecked. A new channel count also changes how later writes lay out
// samples, while a new sample rate leaves the signal and the pacing alone, since both use the
// configuration.
void LoopbackDriverWriter::set_header_field(LoopbackHeaderField field, std::uint32_t value) {
    LoopbackSharedMemory* header = state_->header;
    if (header == nullptr) return;
    std::uint32_t* target = nullptr;
    switch (field) {
        case LoopbackHeaderField::sample_rate: target = &header->sample_rate_hz; break;
        case LoopbackHeaderField::channels: target = &header->channels; break;
        case LoopbackHeaderField::magic: target = &header->magic; break;
        case LoopbackHeaderField::version: target = &header->version; break;
        case LoopbackHeaderField::size: target = &header->size_bytes; break;
    }
    shared(*target).store(value, std::memory_order_release);
}

// Counts frames written, not timeline positions: with first_position 1000 and one 480-frame chunk
// it returns 480.
std::uint64_t LoopbackDriverWriter::write_position() const {
    return state_->ring == nullptr ? 0 : shared(state_->ring->write_position).load(std::memory_order_acquire);
}

// This writer only loads the field and never stores to it.
std::uint64_t LoopbackDriverWriter::read_position() const {
    return state_->ring == nullptr ? 0 : shared(state_->ring->read_position).load(std::memory_order_acquire);
}

std::uint32_t LoopbackDriverWriter::reader_claim() const {
    return state_->header == nullptr ? 0 : shared(state_->header->reader_claim).load(std::memory_order_acquire);
}

const std::string& LoopbackDriverWriter::object_name() const { return state_->config.object_name; }

}  // namespace tindervox::platform::vhost
