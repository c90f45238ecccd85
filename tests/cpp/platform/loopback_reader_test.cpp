// The loopback ring's reader against the host's driver stand-in, at the object the platform names
// for each test: what counts as installed, the one reader's claim, laps and timeline breaks, mono and
// stereo packing, header changes and rewinds after open, an object resized or a driver gone after
// open, and a ring scribbled over while it is read.
#include "platform/shim/loopback_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "support/alloc_counter.h"
#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;
using shim::LoopbackReaderStatus;

// Closing through the handle gives back the reader's claim on the ring, so the point where a
// handle dies decides when another reader can open.
struct ReaderDeleter {
    void operator()(tdv_asp_reader* reader) const { tdv_asp_close_reader(reader); }
};
using ReaderHandle = std::unique_ptr<tdv_asp_reader, ReaderDeleter>;

// The handle is empty when the open is refused, and the tests compare it with nullptr.
ReaderHandle open_reader() { return ReaderHandle(tdv_asp_open_reader()); }

// The object mapped read-write beside the writer and the reader, as another process would see it.
class ObjectView {
public:
    // A failed open or mapping leaves shm_ null. Tests ask mapped() before they use shm(), which
    // dereferences the pointer without a check.
    explicit ObjectView(const std::string& name) {
        fd_ = shm_open(name.c_str(), O_RDWR, 0);
        if (fd_ < 0) return;
        void* mapping = mmap(nullptr, loopback_object_size_bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
        if (mapping != MAP_FAILED) shm_ = static_cast<LoopbackSharedMemory*>(mapping);
    }
    ObjectView(const ObjectView&) = delete;
    ObjectView& operator=(const ObjectView&) = delete;
    ~ObjectView() {
        if (shm_ != nullptr) munmap(shm_, loopback_object_size_bytes);
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] bool mapped() const { return shm_ != nullptr; }
    [[nodiscard]] LoopbackSharedMemory& shm() const { return *shm_; }
    [[nodiscard]] std::byte* bytes() const { return reinterpret_cast<std::byte*>(shm_); }

    // The type comes from the field alone, so a plain number converts to the field's width. The
    // store is atomic because the reader, or a second thread, may look at the same word at that
    // moment.
    template <class T>
    void poke(T& field, std::type_identity_t<T> value) const {
        std::atomic_ref<T>(field).store(value, std::memory_order_release);
    }

private:
    int fd_ = -1;
    LoopbackSharedMemory* shm_ = nullptr;
};

class LoopbackReaderTest : public VirtualHostTest {
protected:
    // A writer at the platform's object, writing only when told; `adjust` changes its defaults.
    void start_writer(const std::function<void(LoopbackWriterConfig&)>& adjust = {}) {
        LoopbackWriterConfig config;
        if (adjust) adjust(config);
        // In by_hand mode frames appear when a test calls write_frames, so the tests can state
        // exact frame counts and positions.
        ASSERT_TRUE(host().start_loopback_writer(std::move(config), LoopbackWriting::by_hand));
    }
    void with_writer(const std::function<void(LoopbackDriverWriter&)>& action) {
        ASSERT_TRUE(host().with_loopback_writer(action));
    }
    void write_frames(std::uint32_t frames) {
        with_writer([&](LoopbackDriverWriter& writer) { writer.write_frames(frames); });
    }
    std::string object_name() { return platform().loopback_driver.object_name(); }
};

TEST_F(LoopbackReaderTest, OnlyTheExactSizeAndACompatibleHeaderCountAsInstalled) {
    // Installed and opens are separate answers: a driver can count as installed and still refuse a
    // reader because of its channel count.
    struct Case {
        const char* what;
        bool writer;
        std::uint32_t object_size;
        std::uint32_t channels;
        // Applied through the writer after it has started, so the object is complete and valid
        // before one part of it is spoiled.
        std::function<void(LoopbackDriverWriter&)> fault;
        bool installed;
        bool opens;
    };
    const auto none = [](LoopbackDriverWriter&) {};
    const Case cases[] = {
        {"compatible stereo", true, loopback_object_size_bytes, 2, none, true, true},
        {"compatible mono", true, loopback_object_size_bytes, 1, none, true, true},
        {"no object", false, 0, 2, none, false, false},
        {"one byte short", true, loopback_object_size_bytes - 1, 2, none, false, false},
        {"one byte long", true, loopback_object_size_bytes + 1, 2, none, false, false},
        {"inactive", true, loopback_object_size_bytes, 2, [](auto& w) { w.set_active(false); }, false, false},
        {"version 2", true, loopback_object_size_bytes, 2,
         [](auto& w) { w.set_header_field(LoopbackHeaderField::version, 2); }, false, false},
        {"wrong magic", true, loopback_object_size_bytes, 2,
         [](auto& w) { w.set_header_field(LoopbackHeaderField::magic, 0x52564454); }, false, false},
        {"wrong size field", true, loopback_object_size_bytes, 2,
         [](auto& w) { w.set_header_field(LoopbackHeaderField::size, loopback_object_size_bytes + 1); }, false,
         false},
        // A channel count the ring's layout does not have: a compatible driver, but no reader.
        {"0 channels", true, loopback_object_size_bytes, 0, none, true, false},
        {"3 channels", true, loopback_object_size_bytes, 3, none, true, false},
        {"7 channels", true, loopback_object_size_bytes, 7, none, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Ends the writer of the case before. Otherwise its object would still be there for the
        // "no object" case.
        ASSERT_TRUE(host().reset());
        if (c.writer) {
            start_writer([&](LoopbackWriterConfig& config) {
                config.channels = c.channels;
                config.object_size_bytes = c.object_size;
            });
            with_writer(c.fault);
        }
        EXPECT_EQ(tdv_asp_is_installed(), c.installed ? 1 : 0);
        ReaderHandle reader = open_reader();
        EXPECT_EQ(reader != nullptr, c.opens);
        // A refused open must leave the claim at 0, or one failed attempt would lock out later
        // readers.
        if (c.writer && !c.opens) {
            with_writer([](LoopbackDriverWriter& w) { EXPECT_EQ(w.reader_claim(), 0u) << "a refused open claims nothing"; });
        }
        // Opening the same object by its name decides the same way.
        reader.reset();
        const ReaderHandle named(tdv_asp_open_reader_at(object_name().c_str()));
        EXPECT_EQ(named != nullptr, c.opens) << "by name";
    }
    EXPECT_EQ(tdv_asp_open_reader_at(nullptr), nullptr);
}

TEST_F(LoopbackReaderTest, OneReaderHoldsTheClaimUntilItCloses) {
    start_writer();
    ReaderHandle first = open_reader();
    ASSERT_NE(first, nullptr);
    with_writer([](LoopbackDriverWriter& w) { EXPECT_EQ(w.reader_claim(), 1u); });
    // The second open fails although the object is valid, because the claim is taken.
    EXPECT_EQ(open_reader(), nullptr) << "claimed";
    // Closing sets the claim back to 0, and the next open relies on that.
    first.reset();
    with_writer([](LoopbackDriverWriter& w) { EXPECT_EQ(w.reader_claim(), 0u); });
    EXPECT_NE(open_reader(), nullptr) << "free again";
}

TEST_F(LoopbackReaderTest, AReaderStartsAtTheWritePositionOfItsOpening) {
    // Two kinds of number meet in this test. Timeline positions start at the configured 1000,
    // while the read position counts frames written to the ring from 0.
    start_writer([](LoopbackWriterConfig& config) { config.first_position = 1000; });
    write_frames(100);
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    // Opening moves the read position to the 100 frames already written, so those are skipped.
    with_writer([](LoopbackDriverWriter& w) { EXPECT_EQ(w.read_position(), 100u); });
    std::vector<float> stereo(2 * 64);
    std::uint64_t first = 0;
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 64, &first), 0u) << "older frames never";
    write_frames(5);
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 64, &first), 5u);
    // The timeline position of the first new frame is 1000 + 100.
    EXPECT_EQ(first, 1100u);
}

TEST_F(LoopbackReaderTest, ALappedReaderSkipsToTheOldestFrameInTheRing) {
    start_writer([](LoopbackWriterConfig& config) { config.first_position = 7; });
    // Opened before anything is written, so the reader stands at frame 0 and is overtaken by the
    // writes below.
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    write_frames(65536);
    // The first write fills the ring's 65536 frames, and these 4464 more overwrite the oldest
    // ones. Frames 0 to 4463 are gone when the reader comes to them.
    write_frames(70000 - 65536);
    std::vector<float> stereo(2 * 10);
    std::uint64_t first = 0;
    ASSERT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 10, &first), 10u);
    constexpr std::uint64_t oldest = 70000 - 65536;
    // The reader resumes at frame 4464, which is timeline position 4471 because the positions
    // start at 7.
    EXPECT_EQ(first, 7 + oldest);
    for (std::uint64_t i = 0; i < 10; ++i) {
        // The ramp counts samples and not frames, so frame 4464 holds samples 8928 and 8929 for
        // its left and right channel.
        ASSERT_EQ(stereo[2 * i], expected_ramp(2 * (oldest + i)));
        ASSERT_EQ(stereo[2 * i + 1], expected_ramp(2 * (oldest + i) + 1));
    }
    // The read position covers the skipped frames as well as the ten returned: 4474.
    with_writer([&](LoopbackDriverWriter& w) { EXPECT_EQ(w.read_position(), oldest + 10); });
}

TEST_F(LoopbackReaderTest, OneReadReturnsOnlyConsecutivePositions) {
    start_writer([](LoopbackWriterConfig& config) { config.first_position = 100; });
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    with_writer([](LoopbackDriverWriter& w) {
        // Three frames take positions 100 to 102. Skipping 397 makes the next frame 500, so the
        // ring holds eight frames with a gap in their timeline.
        w.write_frames(3);
        w.skip_positions(397);
        w.write_frames(5);
    });
    std::vector<float> stereo(2 * 10);
    std::uint64_t first = 0;
    // Ten frames are asked for and eight are there, but the read ends at the gap. A caller gets
    // one starting position per read and may count on from it.
    ASSERT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 10, &first), 3u);
    EXPECT_EQ(first, 100u);
    // The frames behind the gap are not lost. The next read starts with them and reports their own
    // position.
    ASSERT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 10, &first), 5u);
    EXPECT_EQ(first, 500u);
    // The driver's signal runs on with the positions: frame 500 carries sample 400 of the ramp.
    EXPECT_EQ(stereo[0], expected_ramp(2 * 400));
}

TEST_F(LoopbackReaderTest, FramesArePackedAtTheChannelCountOfTheRing) {
    for (const std::uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        // Each round needs a fresh object, because a reader keeps the channel count it found at
        // opening.
        ASSERT_TRUE(host().reset());
        start_writer([&](LoopbackWriterConfig& config) { config.channels = channels; });
        const ReaderHandle reader = open_reader();
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(tdv_asp_channels(reader.get()), channels);
        write_frames(8);
        // Filled with a marker value so that a write past the frames returned can be seen.
        std::vector<float> samples(2 * 16, 9.0f);
        std::uint64_t first = 0;
        ASSERT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 16, &first), 8u);
        // Eight frames are 8 floats in mono and 16 in stereo, with no gaps between them in either
        // case.
        for (std::uint32_t i = 0; i < 8 * channels; ++i) ASSERT_EQ(samples[i], expected_ramp(i)) << i;
        EXPECT_EQ(samples[8 * channels], 9.0f) << "nothing past the frames read";
    }
}

TEST_F(LoopbackReaderTest, AReadNeverExceedsTheDestination) {
    start_writer();
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    write_frames(100);
    std::vector<float> samples(7, 9.0f);
    std::uint64_t first = 0;
    // The size of the destination is given in floats. Seven of them hold three stereo frames, and
    // the one left over must keep its marker.
    ASSERT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), 7, 100, &first), 3u) << "3 stereo frames fit in 7";
    EXPECT_EQ(samples[6], 9.0f);
    // The calls down to the null reader must return 0 without moving the read position. The read
    // after them proves it by starting at frame 3.
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), 1, 100, &first), 0u) << "not one frame fits";
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), 7, 0, &first), 0u);
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), nullptr, 7, 100, &first), 0u);
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), 7, 100, nullptr), 0u);
    EXPECT_EQ(tdv_asp_read_frames(nullptr, samples.data(), 7, 100, &first), 0u);
    ASSERT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), 7, 100, &first), 3u);
    EXPECT_EQ(first, 3u) << "the refused calls consumed nothing";
}

TEST_F(LoopbackReaderTest, AHeaderChangeOrARewindAfterOpenIsReportedAndNothingIsCopied) {
    struct Case {
        const char* what;
        // Gets the writer for header changes and the raw mapping for the write position, which
        // these cases set directly in the object.
        std::function<void(LoopbackDriverWriter&, const ObjectView&)> change;
        LoopbackReaderStatus status;
    };
    const Case cases[] = {
        {"channels 2 to 1", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::channels, 1); },
         LoopbackReaderStatus::header_changed},
        {"channels 2 to 8", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::channels, 8); },
         LoopbackReaderStatus::header_changed},
        {"the rate", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::sample_rate, 44100); },
         LoopbackReaderStatus::header_changed},
        {"the magic", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::magic, 0); },
         LoopbackReaderStatus::header_changed},
        {"the version", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::version, 4); },
         LoopbackReaderStatus::header_changed},
        {"the size field", [](auto& w, auto&) { w.set_header_field(LoopbackHeaderField::size, 1); },
         LoopbackReaderStatus::header_changed},
        {"the write position back below the reader",
         [](auto&, const ObjectView& view) { view.poke(view.shm().write_position, std::uint64_t{3}); },
         LoopbackReaderStatus::write_position_rewound},
        {"the write position back to 0", [](auto&, const ObjectView& view) { view.poke(view.shm().write_position, std::uint64_t{0}); },
         LoopbackReaderStatus::write_position_rewound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        start_writer();
        const ReaderHandle reader = open_reader();
        ASSERT_NE(reader, nullptr);
        const ObjectView view(object_name());
        ASSERT_TRUE(view.mapped());
        write_frames(10);
        std::vector<float> samples(2 * 64, 9.0f);
        std::uint64_t first = 0;
        // Reads five of the ten frames, so the reader stands at 5. A write position of 3 then lies
        // behind it, which is what makes that case a rewind.
        ASSERT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 5, &first), 5u);
        // Leaves 15 frames unread. A result of 0 below then comes from the change and not from an
        // empty ring.
        write_frames(10);
        with_writer([&](LoopbackDriverWriter& w) { c.change(w, view); });
        // Both outputs get marker values again, to show that a stopped read writes neither samples
        // nor a position.
        std::ranges::fill(samples, 9.0f);
        first = 77;
        EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 64, &first), 0u);
        EXPECT_EQ(tdv_asp_reader_status(reader.get()), c.status);
        EXPECT_TRUE(std::ranges::all_of(samples, [](float s) { return s == 9.0f; })) << "nothing copied";
        EXPECT_EQ(first, 77u);
        // Writing puts the write position back to the driver's own count, so the ring looks
        // healthy again in the rewind cases. The reader must stay stopped all the same.
        write_frames(10);
        EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 64, &first), 0u)
            << "the reader stays stopped";
        // Rate and channels come from the time of opening, even when the header now says 44100 Hz
        // or one channel.
        EXPECT_EQ(tdv_asp_sample_rate(reader.get()), 48000u) << "the format of the opening";
        EXPECT_EQ(tdv_asp_channels(reader.get()), 2u);
    }
}

// Another process resizes the object, or the driver ends or is replaced, after the reader opened it.
// Nothing faults; the reader stops with the status that says why, after taking what the driver wrote
// before it cleared its flag.
TEST_F(LoopbackReaderTest, AResizedObjectOrAGoneDriverStopsTheReader) {
    struct Case {
        const char* what;
        // Acts on the object (through a descriptor of its own) and the writer; returns the size to
        // give the object back before the writer touches its mapping again, if it changed it.
        std::function<std::optional<off_t>(int fd, LoopbackDriverWriter&)> change;
        LoopbackReaderStatus status;
        std::uint32_t frames_first;  // frames still read before the reader stops
        bool identity_check;          // the change shows only when the name is looked up again
    };
    const off_t layout = loopback_object_size_bytes;
    // The three size changes stop the reader before it takes a frame. Clearing the active flag
    // still lets the 10 frames already written through. Removing the name leaves the mapping
    // untouched, so it takes an identity check to notice.
    const Case cases[] = {
        {"shrunk to a page", [&](int fd, auto&) { EXPECT_EQ(ftruncate(fd, 4096), 0); return std::optional(layout); },
         LoopbackReaderStatus::ring_unreadable, 0, false},
        {"shrunk to nothing", [&](int fd, auto&) { EXPECT_EQ(ftruncate(fd, 0), 0); return std::optional(layout); },
         LoopbackReaderStatus::ring_unreadable, 0, false},
        {"grown", [&](int fd, auto&) { EXPECT_EQ(ftruncate(fd, layout + 1), 0); return std::optional(layout); },
         LoopbackReaderStatus::ring_unreadable, 0, false},
        {"active cleared", [](int, auto& w) { w.set_active(false); return std::optional<off_t>(); },
         LoopbackReaderStatus::driver_gone, 10, false},
        {"name removed", [&](int, auto&) { shm_unlink(object_name().c_str()); return std::optional<off_t>(); },
         LoopbackReaderStatus::driver_gone, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(host().reset());
        start_writer();
        const ReaderHandle reader = open_reader();
        ASSERT_NE(reader, nullptr);
        // Makes sure the check accepts the unchanged object first, so that the failure later is
        // due to the change.
        EXPECT_EQ(tdv_asp_check_object_identity(reader.get()), LoopbackReaderStatus::ok) << "the object opened";
        write_frames(10);
        // Opened before the change, since the name may be gone afterwards. The same descriptor
        // serves to restore the size.
        const int fd = shm_open(object_name().c_str(), O_RDWR, 0);
        ASSERT_GE(fd, 0);
        std::optional<off_t> restore;
        with_writer([&](LoopbackDriverWriter& w) { restore = c.change(fd, w); });
        // The reader's own status still says ok, as nothing in its mapping has changed. The
        // identity check finds the name missing and stops the reader, so the 10 frames waiting in
        // the ring are not delivered.
        if (c.identity_check) {
            EXPECT_EQ(tdv_asp_reader_status(reader.get()), LoopbackReaderStatus::ok);
            EXPECT_EQ(tdv_asp_check_object_identity(reader.get()), c.status);
        }
        std::vector<float> samples(2 * 64);
        std::uint64_t first = 0;
        const std::uint32_t read = tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 64, &first);
        if (c.frames_first > 0) {
            EXPECT_EQ(read, c.frames_first);
            // The second read finds the ring drained and the driver inactive, and that is when the
            // status turns to driver_gone.
            EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 64, &first), 0u);
        } else {
            EXPECT_EQ(read, 0u);
        }
        EXPECT_EQ(tdv_asp_reader_status(reader.get()), c.status);
        EXPECT_EQ(tdv_asp_check_object_identity(reader.get()), c.status) << "it stays stopped";
        if (restore) {
            // The writer still has the full layout mapped. Touching a page beyond the end of a
            // shrunk object raises SIGBUS, so the size must be back before the writer is used or
            // torn down.
            EXPECT_EQ(ftruncate(fd, *restore), 0);
        }
        close(fd);
    }
}

TEST_F(LoopbackReaderTest, ADriverRestartedUnderTheSameNameIsAnotherObject) {
    start_writer();
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    // The second writer is made directly and not through the host, whose own writer stays alive
    // with the old object. With replace_existing the name then leads to a new object, while the
    // reader still has the old one mapped.
    LoopbackWriterConfig config;
    config.object_name = object_name();
    config.replace_existing = true;
    auto restarted = LoopbackDriverWriter::create(config);
    ASSERT_TRUE(restarted) << restarted.error().to_string();
    restarted->write_frames(10);
    std::vector<float> samples(2 * 64);
    std::uint64_t first = 0;
    // The ten frames went into the new object, so the old ring has nothing to give. From the
    // reader's side this looks like a driver that is merely silent.
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), samples.data(), samples.size(), 64, &first), 0u)
        << "the old object stays silent and active";
    EXPECT_EQ(tdv_asp_reader_status(reader.get()), LoopbackReaderStatus::ok);
    // Looking the name up again is what tells the two apart.
    EXPECT_EQ(tdv_asp_check_object_identity(reader.get()), LoopbackReaderStatus::driver_gone);
    // The reader's claim lies in the old object, so the new one is free for a reader to open.
    EXPECT_EQ(restarted->reader_claim(), 0u);
}

// The claim is given back only to an object of the layout's size: a write to a shrunk one would
// grow it again.
TEST_F(LoopbackReaderTest, ClosingLeavesAShrunkObjectAsItIs) {
    start_writer();
    ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    // Opened before the shrink and kept until the end, so the size can be measured and restored on
    // the same object.
    const int fd = shm_open(object_name().c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    // Cuts the object down to 256 bytes while the reader is open.
    ASSERT_EQ(ftruncate(fd, 0x100), 0);
    // Closing would normally clear the claim. Here the size no longer fits, so the write has to be
    // left out.
    reader.reset();
    struct stat status {};
    ASSERT_EQ(fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 0x100);
    // Restores the size for the host's writer, which still has the full layout mapped.
    ASSERT_EQ(ftruncate(fd, loopback_object_size_bytes), 0);
    close(fd);
}

TEST_F(LoopbackReaderTest, TheDriversCountersAreReadLive) {
    // Without a reader the getters return fixed defaults of 48000 Hz, two channels, zero counts
    // and status ok, and closing null does nothing.
    EXPECT_EQ(tdv_asp_sample_rate(nullptr), 48000u);
    EXPECT_EQ(tdv_asp_channels(nullptr), 2u);
    EXPECT_EQ(tdv_asp_drop_count(nullptr), 0u);
    EXPECT_EQ(tdv_asp_timeline_reject_callback_count(nullptr), 0u);
    EXPECT_EQ(tdv_asp_reader_status(nullptr), LoopbackReaderStatus::ok);
    tdv_asp_close_reader(nullptr);

    // Values other than those defaults, so a getter that ignored its reader would be noticed.
    start_writer([](LoopbackWriterConfig& config) {
        config.sample_rate_hz = 44100;
        config.channels = 1;
    });
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(tdv_asp_sample_rate(reader.get()), 44100u);
    EXPECT_EQ(tdv_asp_channels(reader.get()), 1u);
    // These events happen after the reader was opened and without a read in between, so the
    // counters must come from the object itself and not from a copy made at opening.
    with_writer([](LoopbackDriverWriter& w) {
        w.drop_frames(12);
        w.write_frames(1);
        w.reject_timeline();
    });
    EXPECT_EQ(tdv_asp_drop_count(reader.get()), 12u);
    EXPECT_EQ(tdv_asp_timeline_reject_callback_count(reader.get()), 1u);
}

TEST_F(LoopbackReaderTest, ReadsNeverAllocate) {
    start_writer();
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    // Allocated before the loop, so that the destination does not add to the count.
    std::vector<float> stereo(2 * 480);
    std::uint64_t first = 0;
    std::size_t allocations = 0;
    for (int i = 0; i < 100; ++i) {
        write_frames(480);
        // The scope opens after write_frames, so what the writer allocates is not counted. The
        // count is taken before the assertion for the same reason.
        const tindervox::test::AllocationScope scope;
        const std::uint32_t n = tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 480, &first);
        allocations += scope.allocations();
        ASSERT_EQ(n, 480u);
    }
    EXPECT_EQ(allocations, 0u);
}

using LoopbackScribble = LoopbackReaderTest;

// Another process may write anything anywhere in the object. Whatever it writes, a read stays
// inside its destination (the address sanitizer watches every destination's bounds) and within
// the frames it was asked for.
TEST_F(LoopbackScribble, RandomBytesOverHeaderAndRingNeverMakeAReadLeaveItsDestination) {
    start_writer();
    const ObjectView view(object_name());
    ASSERT_TRUE(view.mapped());
    // Held by the scribbler while it writes; the test takes it only to put a header back and open.
    std::mutex scribbling;
    // Joined on every way out of the test, a failed assertion included.
    std::jthread scribbler([&](const std::stop_token& stop) {
        // The fixed seed repeats the same sequence of writes, although their timing against the
        // reads differs from run to run.
        std::mt19937_64 rng(7);
        constexpr std::size_t header = offsetof(LoopbackSharedMemory, frame_positions);
        constexpr std::size_t samples = offsetof(LoopbackSharedMemory, samples);
        while (!stop.stop_requested()) {
            // Taken anew for every burst of 64 writes, so the test thread gets a chance to restore
            // the header in between.
            const std::lock_guard lock(scribbling);
            for (int burst = 0; burst < 64; ++burst) {
                // Mostly the header and the positions, where a value steers the reader.
                const std::uint64_t where = rng() % 10;
                // Of ten draws on average, four hit the header, four the frame positions and two
                // the samples.
                const std::size_t offset = where < 4   ? rng() % header
                                           : where < 8 ? header + rng() % (samples - header)
                                                       : samples + rng() % (loopback_object_size_bytes - samples);
                // The offset is rounded down to a multiple of 4, for example 4099 to 4096, because
                // an atomic access needs an aligned word.
                auto* word = reinterpret_cast<std::uint32_t*>(view.bytes() + (offset & ~std::size_t{3}));
                std::atomic_ref<std::uint32_t>(*word).store(static_cast<std::uint32_t>(rng()), std::memory_order_relaxed);
            }
        }
    });

    // The test thread has its own generator, as the engines must not be shared between threads
    // without a lock.
    std::mt19937 rng(11);
    // Put back what a reader needs to open.
    const auto restore_header = [&] {
        LoopbackSharedMemory& shm = view.shm();
        // One or two channels, the counts a reader accepts. Both packings are tried over the run.
        view.poke(shm.channels, rng() % 2 + 1);
        view.poke(shm.active, 1u);
        view.poke(shm.version, loopback_version);
        view.poke(shm.size_bytes, loopback_object_size_bytes);
        // A scribbled claim would make the open fail as if another reader held the ring.
        view.poke(shm.reader_claim, 0u);
        view.poke(shm.magic, loopback_magic);
    };
    // A count of reads, not a time: a loaded machine only makes the run longer.
    constexpr std::uint64_t wanted_reads = 200;
    std::uint64_t reads = 0;
    ReaderHandle reader;
    while (reads < wanted_reads) {
        // True at the start and again whenever a reader has stopped, since a stopped reader does
        // not recover.
        if (!reader) {
            // Keeps the scribbler out from restoring the header until the reader is open. A single
            // write in between could make the open fail.
            const std::lock_guard lock(scribbling);
            restore_header();
            write_frames(1);  // the write position back to the driver's own
            reader = open_reader();
            ASSERT_NE(reader, nullptr);
        }
        // Done without the lock, as is the read below, so that scribbling goes on while frames are
        // written and read.
        write_frames(rng() % 4096 + 1);
        // Up to 70000 frames, which is more than the ring's 65536. The destination is drawn
        // separately and may even be empty, so sometimes the request and sometimes the buffer sets
        // the limit.
        const std::uint32_t max_frames = rng() % 70000 + 1;
        std::vector<float> destination(rng() % 140000);
        std::uint64_t first = 0;
        const std::uint32_t n =
            tdv_asp_read_frames(reader.get(), destination.data(), destination.size(), max_frames, &first);
        ++reads;
        ASSERT_LE(n, max_frames);
        // The product is taken in 64 bits so that it cannot wrap and hide a result that is too
        // large.
        ASSERT_LE(std::uint64_t{n} * tdv_asp_channels(reader.get()), destination.size());
        // Scribbling usually ends in a stopped reader. Dropping it here makes the next pass
        // restore the header and open another.
        if (tdv_asp_reader_status(reader.get()) != LoopbackReaderStatus::ok) reader.reset();
    }
    scribbler.request_stop();
    // After the join nothing else writes to the header, so it can be restored below without the
    // lock.
    scribbler.join();

    // Once the scribbling stops and the header is whole again, audio gets through.
    reader.reset();
    restore_header();
    write_frames(1);
    reader = open_reader();
    ASSERT_NE(reader, nullptr);
    // Written after the open, because a reader starts at the current write position and would not
    // see earlier frames.
    write_frames(480);
    std::vector<float> destination(2 * 480);
    std::uint64_t first = 0;
    EXPECT_GT(tdv_asp_read_frames(reader.get(), destination.data(), destination.size(), 480, &first), 0u);
}

// The one test on the installed driver's fixed, machine-wide name; it holds a lock on that name
// (see tests/cpp/CMakeLists.txt) so that no other test process uses it meanwhile.
using LoopbackDefaultObject = LoopbackReaderTest;

TEST_F(LoopbackDefaultObject, TheReaderFindsTheInstalledDriverUnderItsFixedName) {
    // The other tests use a name of their own; this one points the host at the constant name
    // before the writer creates its object.
    ASSERT_TRUE(host().set_loopback_object_name(std::string(loopback_object_name)));
    // An object may already exist under the fixed name, and the writer has to take its place.
    start_writer([](LoopbackWriterConfig& config) { config.replace_existing = true; });
    EXPECT_EQ(tdv_asp_is_installed(), 1);
    const ReaderHandle reader = open_reader();
    ASSERT_NE(reader, nullptr);
    write_frames(10);
    std::vector<float> stereo(2 * 10);
    // Starts at a value other than the expected 0, so the check below shows that the read really
    // set it.
    std::uint64_t first = 99;
    EXPECT_EQ(tdv_asp_read_frames(reader.get(), stereo.data(), stereo.size(), 10, &first), 10u);
    EXPECT_EQ(first, 0u);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
