// The loopback driver stand-in: the shared-memory object as a reader maps it, the frames and
// positions it writes, its faults, real-time writing and the object's removal; and the host's
// writer at the object the platform names, one per test fixture and process.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "tests/cpp/support/beside_executable.h"
#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

using namespace std::chrono_literals;

// The process id keeps concurrent test processes apart and the atomic counter keeps calls within
// one process apart, so process 4242 gets "/tdv-test-loopback-4242-0", then
// "/tdv-test-loopback-4242-1".
std::string unique_object_name() {
    static std::atomic<int> counter{0};
    return fmt::format("/tdv-test-loopback-{}-{}", getpid(), counter.fetch_add(1));
}

// The object as a reader maps it: read-only, independently of the writer's mapping.
class ReaderView {
public:
    // Opens without O_CREAT, so a name with no object behind it leaves fd_ at -1 and exists()
    // false. The size comes from the object itself, which lets a view map a wrongly sized object
    // too.
    explicit ReaderView(const std::string& name) {
        fd_ = shm_open(name.c_str(), O_RDONLY, 0);
        if (fd_ < 0) return;
        struct stat info{};
        fstat(fd_, &info);
        size_ = static_cast<std::size_t>(info.st_size);
        // MAP_SHARED makes later writes to the object show up here, so a test may open the view
        // once and read it again after each write.
        void* mapping = mmap(nullptr, size_, PROT_READ, MAP_SHARED, fd_, 0);
        // MAP_FAILED is not a null pointer; storing it would make the destructor unmap an address
        // that was never mapped.
        if (mapping != MAP_FAILED) mapping_ = mapping;
    }
    // Only unmaps and closes. The name is never unlinked here, so when an object disappears in
    // these tests, a view was not the cause.
    ~ReaderView() {
        if (mapping_ != nullptr) munmap(mapping_, size_);
        if (fd_ >= 0) close(fd_);
    }
    [[nodiscard]] bool exists() const { return fd_ >= 0; }
    [[nodiscard]] std::size_t size() const { return size_; }
    // Needs a successful mapping, which is why tests assert exists() first where the object may be
    // absent. Only fields within size() may be read: in a 4096-byte object that covers the header
    // fields but not the whole ring.
    [[nodiscard]] const LoopbackSharedMemory& shm() const { return *static_cast<const LoopbackSharedMemory*>(mapping_); }

private:
    int fd_ = -1;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;
};

// Takes the config by value so that the caller can still read config.object_name afterwards. It
// uses EXPECT because the ASSERT macros return without a value and cannot be used in a function
// that returns one.
LoopbackDriverWriter make_writer(LoopbackWriterConfig config) {
    auto writer = LoopbackDriverWriter::create(std::move(config));
    EXPECT_TRUE(writer) << (writer ? "" : writer.error().to_string());
    return std::move(writer.value());
}

TEST(LoopbackWriterTest, HeaderReadsBackAsTheLayoutSays) {
    LoopbackWriterConfig config;
    config.object_name = unique_object_name();
    config.sample_rate_hz = 44100;
    config.channels = 2;
    // The writer has to stay alive while the object is opened by name, because its destruction
    // removes that name.
    auto writer = make_writer(config);
    const ReaderView view(config.object_name);
    ASSERT_TRUE(view.exists());
    // Sizes, magic and version are written as literals rather than taken from the header's
    // constants, so a change to the shared layout fails here instead of passing along with it.
    EXPECT_EQ(view.size(), 1'048'896u);
    const auto& shm = view.shm();
    EXPECT_EQ(shm.magic, 0x54445652u);
    EXPECT_EQ(shm.version, 3u);
    EXPECT_EQ(shm.size_bytes, 1'048'896u);
    EXPECT_EQ(shm.sample_rate_hz, 44100u);
    EXPECT_EQ(shm.channels, 2u);
    EXPECT_NE(shm.active, 0u);
    EXPECT_EQ(shm.reader_claim, 0u);
    EXPECT_EQ(shm.write_position, 0u);
    EXPECT_EQ(shm.drop_count, 0u);
    EXPECT_EQ(shm.timeline_reject_count, 0u);
    // The same bytes at the offsets of the layout table, read without the struct.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&shm);
    std::uint32_t magic = 0;
    std::uint32_t rate = 0;
    // Copying into a local avoids reading an integer through a pointer to bytes.
    std::memcpy(&magic, bytes + 0x110, 4);
    std::memcpy(&rate, bytes + 0x100, 4);
    EXPECT_EQ(magic, 0x54445652u);
    EXPECT_EQ(rate, 44100u);
}

TEST(LoopbackWriterTest, ChunksCarryConsecutivePositionsAndTheSignal) {
    for (const std::uint32_t channels : {1u, 2u}) {
        LoopbackWriterConfig config;
        config.object_name = unique_object_name();
        config.channels = channels;
        config.chunk_frames = 480;
        // A start other than zero separates the two counts: the first frame carries position 1000
        // while write_position still counts from 0 and ends at 960.
        config.first_position = 1000;
        auto writer = make_writer(config);
        writer.write_chunk();
        writer.write_chunk();
        const ReaderView view(config.object_name);
        const auto& shm = view.shm();
        EXPECT_EQ(shm.write_position, 960u);
        EXPECT_EQ(writer.write_position(), 960u);
        // Two chunks of 480 give slots 0 to 959, so the loop crosses the seam between them at
        // slots 479 and 480.
        for (std::uint64_t slot = 0; slot < 960; ++slot) {
            ASSERT_EQ(shm.frame_positions[slot], 1000 + slot) << slot;
            for (std::uint32_t ch = 0; ch < channels; ++ch) {
                // Samples are interleaved: with two channels, slot 3 channel 1 is sample 7. The
                // ramp index starts at 0 with the writer's first frame and does not include
                // first_position.
                ASSERT_EQ(shm.samples[slot * channels + ch], expected_ramp(slot * channels + ch))
                    << channels << " channels, slot " << slot;
            }
        }
    }
}

TEST(LoopbackWriterTest, FaultsShowInPositionsCountersAndHeader) {
    LoopbackWriterConfig config;
    config.object_name = unique_object_name();
    config.chunk_frames = 100;
    auto writer = make_writer(config);
    const ReaderView view(config.object_name);
    const auto& shm = view.shm();

    writer.write_chunk();
    // The first chunk took positions 0 to 99, so the next frame would be 100; skipping 500 makes
    // it 600. The slots stay contiguous, and position 600 lands in slot 100.
    writer.skip_positions(500);
    writer.write_chunk();
    EXPECT_EQ(shm.frame_positions[99], 99u);
    EXPECT_EQ(shm.frame_positions[100], 600u) << "a gap jumps the timeline";
    // Sample 200 is the first channel of slot 100, and its ramp index follows the timeline: 600 *
    // 2 = 1200.
    EXPECT_EQ(shm.samples[200], expected_ramp(600 * 2)) << "and the signal with it";
    EXPECT_EQ(shm.drop_count, 0u);

    // A drop moves the timeline like a skip but is also counted. The second chunk ended at 699, so
    // the next starts at 700 + 50 = 750.
    writer.drop_frames(50);
    writer.write_chunk();
    EXPECT_EQ(shm.frame_positions[200], 750u);
    EXPECT_EQ(shm.drop_count, 50u);

    // The third chunk ended at 849, so the next position is 850 - 400 = 450. Four chunks of 100
    // leave write_position at 400 whatever the jumps were.
    writer.skip_positions(-400);
    writer.write_chunk();
    EXPECT_EQ(shm.frame_positions[300], 450u) << "a negative gap goes backwards";
    EXPECT_EQ(shm.write_position, 400u) << "the write position counts written frames only";

    writer.reject_timeline();
    EXPECT_EQ(shm.timeline_reject_count, 1u);
    writer.set_active(false);
    EXPECT_EQ(shm.active, 0u);
    writer.set_header_field(LoopbackHeaderField::magic, 0);
    writer.set_header_field(LoopbackHeaderField::version, 2);
    writer.set_header_field(LoopbackHeaderField::size, 4096);
    EXPECT_EQ(shm.magic, 0u);
    EXPECT_EQ(shm.version, 2u);
    EXPECT_EQ(shm.size_bytes, 4096u);
}

TEST(LoopbackWriterTest, TheObjectIsExclusiveAndUnlinkedWhenTheWriterGoes) {
    LoopbackWriterConfig config;
    config.object_name = unique_object_name();
    {
        // The inner scope ends the writer's life before the check that follows it, which looks for
        // the name to be gone.
        auto writer = make_writer(config);
        // The same name is refused while the first writer holds it, and the error text has to name
        // the object.
        const auto second = LoopbackDriverWriter::create(config);
        ASSERT_FALSE(second);
        EXPECT_NE(second.error().to_string().find(config.object_name), std::string::npos);
        EXPECT_TRUE(ReaderView(config.object_name).exists()) << "a refused writer leaves the object alone";
    }
    EXPECT_FALSE(ReaderView(config.object_name).exists());

    // A stale object left by a writer that died is replaced on request.
    const int stale = shm_open(config.object_name.c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(stale, 0);
    close(stale);
    config.replace_existing = true;
    {
        auto writer = make_writer(config);
        EXPECT_EQ(ReaderView(config.object_name).size(), 1'048'896u);
    }
    EXPECT_FALSE(ReaderView(config.object_name).exists());

    config.object_size_bytes = 4096;
    // With replacement off again, creation succeeds only because the previous writer removed its
    // object.
    config.replace_existing = false;
    auto small = make_writer(config);
    const ReaderView view(config.object_name);
    EXPECT_EQ(view.size(), 4096u) << "a wrongly sized object for readers to refuse";
    EXPECT_EQ(view.shm().magic, 0x54445652u);
    // The ring does not fit in 4096 bytes, so the chunk is not written and the position stays at
    // 0.
    small.write_chunk();
    EXPECT_EQ(small.write_position(), 0u);
}

TEST(LoopbackWriterTest, RealTimeWritingAdvancesWithoutBreaks) {
    LoopbackWriterConfig config;
    config.object_name = unique_object_name();
    config.chunk_frames = 480;
    auto writer = make_writer(config);
    ASSERT_TRUE(writer.start());
    EXPECT_TRUE(writer.running());
    // The loop waits for ten chunks of 480 frames. The deadline only keeps a stalled writer from
    // hanging the test; the ASSERT on the count then reports it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (writer.write_position() < 4800 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    writer.stop();
    EXPECT_FALSE(writer.running());
    // Read after stop(), so the number is final and can be compared again after the pause below.
    const std::uint64_t written = writer.write_position();
    ASSERT_GE(written, 4800u);
    const ReaderView view(config.object_name);
    // The second bound keeps the index inside the ring. Position equals slot because the writer
    // starts at 0 and has not wrapped.
    for (std::uint64_t slot = 0; slot < written && slot < loopback_ring_frames; ++slot) {
        ASSERT_EQ(view.shm().frame_positions[slot], slot);
    }
    // The pause gives a writing thread that outlived stop() time to show itself by moving the
    // position.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(writer.write_position(), written) << "nothing is written after stop";
}

LoopbackWriterConfig chunks_of(std::uint32_t frames) {
    LoopbackWriterConfig config;
    config.chunk_frames = frames;
    return config;
}

std::string child_program() { return tindervox::testing::beside_executable(TDV_VHOST_CHILD_PATH); }

// A child process with its own simulated host, driven by JSON commands over pipes.
class HostChild {
public:
    // Any failure leaves the members in a state where running() is false, so callers check that
    // before sending a command.
    HostChild() {
        int to_child[2];
        int from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
        // The child must not keep the parent's ends: holding the write end of its own input, it
        // would never see end of file and finish() would wait forever.
        posix_spawn_file_actions_addclose(&actions, to_child[1]);
        posix_spawn_file_actions_addclose(&actions, from_child[0]);
        const std::string program = child_program();
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        // posix_spawn returns an error number, and pid_ is unspecified on failure, so it is reset
        // to -1 to keep finish() from waiting for a stray process.
        if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's copies of the child's ends closed, a child that exits shows up as end
        // of file in command() instead of a read that blocks.
        close(to_child[0]);
        close(from_child[1]);
        // The streams take over the descriptors, so closing them in finish() closes the pipes.
        input_ = fdopen(to_child[1], "w");
        output_ = fdopen(from_child[0], "r");
    }
    ~HostChild() { finish(); }

    [[nodiscard]] bool running() const { return pid_ > 0 && input_ != nullptr && output_ != nullptr; }

    // One request line gets one reply line; dump() without indentation escapes newlines inside
    // strings, so a request never spans two lines. Needs running() to be true, and blocks until
    // the child answers or closes its output.
    nlohmann::json command(const nlohmann::json& request) {
        const std::string line = request.dump() + "\n";
        std::fputs(line.c_str(), input_);
        // A stream on a pipe is fully buffered; without the flush the request could stay here
        // while both sides wait for each other.
        std::fflush(input_);
        std::string reply;
        for (int c = std::fgetc(output_); c != EOF && c != '\n'; c = std::fgetc(output_)) reply.push_back(static_cast<char>(c));
        // Parsing with exceptions off turns an empty or cut-off reply into a discarded value
        // instead of a throw.
        return nlohmann::json::parse(reply, nullptr, false);
    }

    // Ends the child's input and waits for it; true when it exited cleanly.
    bool finish() {
        // Closing the input comes before waitpid because end of file is what tells the child to
        // leave. The exchanges make a second call harmless: the destructor's call after an
        // explicit finish() finds nothing to close and returns false.
        if (input_ != nullptr) std::fclose(std::exchange(input_, nullptr));
        if (output_ != nullptr) std::fclose(std::exchange(output_, nullptr));
        if (pid_ <= 0) return false;
        int status = 0;
        waitpid(std::exchange(pid_, -1), &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

private:
    pid_t pid_ = -1;
    std::FILE* input_ = nullptr;
    std::FILE* output_ = nullptr;
};

using LoopbackHostTest = VirtualHostTest;

TEST_F(LoopbackHostTest, EachFixtureGetsALoopbackObjectOfItsOwn) {
    const std::string first = platform().loopback_driver.object_name();
    EXPECT_EQ(first.front(), '/');
    EXPECT_NE(first, loopback_object_name) << "never the installed driver's ring";
    EXPECT_EQ(host().snapshot().loopback_object_name, first);
    ASSERT_TRUE(host().start_loopback_writer({}, LoopbackWriting::by_hand));
    EXPECT_TRUE(ReaderView(first).exists()) << "the host's writer writes where the platform looks";

    // The writer is still running at this point, so the reset has to end it and remove its object
    // as well as choose a new name.
    ASSERT_TRUE(host().reset());
    const std::string second = platform().loopback_driver.object_name();
    EXPECT_NE(second, first) << "the next fixture gets another object";
    EXPECT_FALSE(ReaderView(first).exists());

    ASSERT_TRUE(host().set_loopback_object_name("/tdv-test-chosen"));
    EXPECT_EQ(platform().loopback_driver.object_name(), "/tdv-test-chosen");
    for (const char* bad : {"", "/", "no-slash", "/a/b", "/.."}) {
        EXPECT_EQ(host().set_loopback_object_name(bad).error().kind, ControlErrorKind::invalid_loopback_object_name)
            << bad;
    }
    // The slash and 255 more characters make a name of 256, which is refused for its length alone.
    EXPECT_EQ(host().set_loopback_object_name("/" + std::string(255, 'x')).error().kind,
              ControlErrorKind::invalid_loopback_object_name);
    EXPECT_EQ(platform().loopback_driver.object_name(), "/tdv-test-chosen") << "a refused name changes nothing";
}

TEST_F(LoopbackHostTest, TwoProcessesWriteTwoLoopbackObjectsAtOnce) {
    // This process writes 100 frames and the child 300, so a ring shared by mistake would show the
    // wrong count.
    ASSERT_TRUE(host().start_loopback_writer(chunks_of(100), LoopbackWriting::by_hand));
    ASSERT_TRUE(host().with_loopback_writer([](LoopbackDriverWriter& writer) { writer.write_chunk(); }));
    const std::string own = platform().loopback_driver.object_name();

    HostChild child;
    ASSERT_TRUE(child.running());
    ASSERT_EQ(child.command({{"cmd", "start_loopback_writer"}, {"chunk_frames", 300}, {"real_time", false}})["ok"], true);
    const auto written = child.command({{"cmd", "loopback_writer"}, {"action", "write_chunk"}});
    ASSERT_EQ(written["ok"], true) << written.dump();
    // The reply is how this process learns the name that the child's host chose.
    const std::string theirs = written["object_name"].get<std::string>();
    EXPECT_NE(theirs, own);

    const ReaderView mine(own);
    const ReaderView other(theirs);
    ASSERT_TRUE(mine.exists() && other.exists()) << "both rings exist at once";
    EXPECT_EQ(mine.shm().write_position, 100u);
    EXPECT_EQ(other.shm().write_position, 300u);
    // finish() waits for the child to exit, so the removal is complete before the next line looks
    // for the object.
    EXPECT_TRUE(child.finish());
    EXPECT_FALSE(ReaderView(theirs).exists()) << "the child's host removed its ring";
    EXPECT_TRUE(ReaderView(own).exists());
}

TEST_F(LoopbackHostTest, FramesAreWrittenOneByOneWhereTheTestPutsThem) {
    ASSERT_EQ(command({{"cmd", "start_loopback_writer"}, {"first_position", 100}, {"real_time", false}})["ok"], true);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(command({{"cmd", "loopback_writer"}, {"action", "write_frames"}, {"frames", 1}})["ok"], true);
    }
    // Three frames took positions 100 to 102, so the next would be 103; 103 + 397 = 500. Its ramp
    // frame is 3 + 397 = 400, since the ramp leaves out the starting position.
    ASSERT_EQ(command({{"cmd", "loopback_writer"}, {"action", "skip_positions"}, {"frames", 397}})["ok"], true);
    // Without a "frames" field one frame is written, which brings the write position to 4.
    const auto last = command({{"cmd", "loopback_writer"}, {"action", "write_frames"}});
    ASSERT_EQ(last["ok"], true);
    EXPECT_EQ(last["write_position"], 4);
    const ReaderView view(platform().loopback_driver.object_name());
    ASSERT_TRUE(view.exists());
    EXPECT_EQ(view.shm().frame_positions[0], 100u);
    EXPECT_EQ(view.shm().frame_positions[1], 101u);
    EXPECT_EQ(view.shm().frame_positions[2], 102u);
    EXPECT_EQ(view.shm().frame_positions[3], 500u);
    EXPECT_EQ(view.shm().samples[3 * 2], expected_ramp(400 * 2)) << "the signal jumps with the positions";
}

TEST_F(LoopbackHostTest, HandWrittenFramesJoinARealTimeWriterBetweenItsChunks) {
    ASSERT_TRUE(host().start_loopback_writer(chunks_of(480)));
    const ReaderView view(platform().loopback_driver.object_name());
    ASSERT_TRUE(view.exists());
    for (int i = 0; i < 5; ++i) {
        // Each call adds one frame while the real-time writer runs; the sleeps spread the five
        // calls over time rather than placing them all before the first chunk.
        ASSERT_TRUE(host().with_loopback_writer([](LoopbackDriverWriter& writer) { writer.write_frames(1); }));
        std::this_thread::sleep_for(3ms);
    }
    EXPECT_TRUE(wait_until([&] { return view.shm().write_position >= 4800; }, 10s));
    ASSERT_TRUE(host().stop_loopback_writer());
    // The view's mapping stays valid after the writer has stopped, so the final count can still be
    // read.
    const std::uint64_t written = view.shm().write_position;
    // Ten chunks and the five single frames, for example, make 4805, and 4805 % 480 = 5; a lost or
    // doubled frame would change the remainder.
    EXPECT_EQ(written % 480, 5u) << "whole chunks and the five frames";
    for (std::uint64_t slot = 0; slot < written && slot < loopback_ring_frames; ++slot) {
        ASSERT_EQ(view.shm().frame_positions[slot], slot) << "no break in the timeline";
    }
    EXPECT_EQ(host().with_loopback_writer([](LoopbackDriverWriter&) {}).error().kind,
              ControlErrorKind::loopback_writer_not_running);
    ASSERT_TRUE(host().start_loopback_writer({}, LoopbackWriting::by_hand));
    EXPECT_TRUE(host().with_loopback_writer([](LoopbackDriverWriter&) {
        // Stopping or resetting from inside the callback is refused with an error, and the
        // snapshot below confirms that the writer is still there afterwards.
        EXPECT_EQ(host().stop_loopback_writer().error().kind, ControlErrorKind::inside_callback);
        EXPECT_EQ(host().reset().error().kind, ControlErrorKind::inside_callback);
    }));
    EXPECT_TRUE(host().snapshot().loopback_writer);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
