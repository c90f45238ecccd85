// The real Linux facilities behind the platform: the host clock on CLOCK_MONOTONIC, and start times
// and names of real processes from /proc, also for simulated processes bound to a real child.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "vhost_fixture.h"

namespace tindervox::platform::vhost::test {
namespace {

// A second reading of the clock the host is expected to use, in plain nanoseconds, to compare its
// values against.
std::uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// Joins both fields into one number, so a comparison cannot pass on the seconds alone.
std::uint64_t micros(const ProcessStartTime& t) { return t.seconds * 1'000'000u + t.microseconds; }

// A child process that renames itself and then waits to be killed.
class Child {
public:
    // The constructor returns once the child has its new name. The child sends a byte through the
    // pipe after renaming itself, and the parent waits for it; without that, a test could still
    // read the old name. If pipe or fork fails, pid() is -1, which the tests check.
    explicit Child(const char* name) {
        int ready[2];
        if (pipe(ready) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // Linux keeps 15 characters of such a name, so longer ones would come back cut.
            prctl(PR_SET_NAME, name);
            const char byte = 1;
            static_cast<void>(write(ready[1], &byte, 1));
            // The child must not leave this loop, or it would go on to run the rest of the test in
            // a second process.
            for (;;) pause();
        }
        // The parent's copy of the write end is closed before reading. If the child ends early,
        // read then returns 0 and does not block for good.
        close(ready[1]);
        char byte = 0;
        static_cast<void>(read(ready[0], &byte, 1));
        close(ready[0]);
    }
    ~Child() { kill_and_reap(); }

    void kill_and_reap() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        // A killed child keeps its entry in /proc until it is reaped, so the tests can expect it
        // gone only after this wait.
        waitpid(pid_, nullptr, 0);
        // Makes a second call do nothing. The destructor runs after an explicit kill and must not
        // signal a pid the system may have given to another process.
        pid_ = -1;
    }
    [[nodiscard]] pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

using LinuxFacilitiesTest = VirtualHostTest;

TEST_F(LinuxFacilitiesTest, TheRealHostClockIsMonotonicTimeWithTimebaseOneToOne) {
    // The host time is taken between two readings of CLOCK_MONOTONIC. It must lie between them,
    // which a clock with another starting point would not do.
    const std::uint64_t before = monotonic_ns();
    const std::uint64_t host_time = platform().host_clock.host_time();
    const std::uint64_t after = monotonic_ns();
    EXPECT_LE(before, host_time);
    EXPECT_LE(host_time, after);
    const auto timebase = platform().host_clock.timebase();
    ASSERT_TRUE(timebase);
    EXPECT_EQ(timebase->numer, 1u);
    EXPECT_EQ(timebase->denom, 1u);
}

TEST_F(LinuxFacilitiesTest, RealProcessesAreReadFromProc) {
    char own_name[16] = {};
    prctl(PR_GET_NAME, own_name);
    EXPECT_EQ(platform().processes.process_name(getpid()), std::string(own_name));
    const auto own_start = platform().processes.process_start_time(getpid());
    ASSERT_TRUE(own_start);
    const auto again = platform().processes.process_start_time(getpid());
    ASSERT_TRUE(again);
    EXPECT_EQ(micros(*own_start), micros(*again)) << "a start time never moves";
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    EXPECT_LE(own_start->seconds, static_cast<std::uint64_t>(boot.tv_sec)) << "counted from boot";

    // Parentheses and blanks in the name must not shift the fields after it.
    Child child("odd) name (x");
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(platform().processes.process_name(pid), "odd) name (x");
    const auto child_start = platform().processes.process_start_time(pid);
    ASSERT_TRUE(child_start);
    EXPECT_GE(micros(*child_start), micros(*own_start));
    // From here on the pid is reaped, so both lookups must come back empty.
    child.kill_and_reap();
    EXPECT_FALSE(platform().processes.process_start_time(pid));
    EXPECT_FALSE(platform().processes.process_name(pid));
}

TEST_F(LinuxFacilitiesTest, ASimulatedProcessBoundToARealChildLivesAndDiesWithIt) {
    Child child("tdv-child");
    const pid_t pid = child.pid();
    ASSERT_GT(pid, 0);
    ProcessConfig config;
    config.real_pid = pid;
    config.bundle_id = "com.example.child";
    config.application = ApplicationRecord{"Child"};
    // A bound process keeps the pid of the real one.
    ASSERT_EQ(host().add_process(config), pid);
    EXPECT_EQ(host().add_process(config).error().kind, ControlErrorKind::duplicate_process);
    // The host refuses to end a bound process by command, because its life follows the real child.
    EXPECT_EQ(host().exit_process(pid).error().kind, ControlErrorKind::bound_process);
    EXPECT_EQ(platform().processes.process_name(pid), "tdv-child");
    EXPECT_TRUE(platform().applications.application_with_pid(pid));
    AudioHardware& hw = platform().audio_hardware;
    const auto objects = get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object,
                                                                     {PropertySelector::process_object_list});
    ASSERT_TRUE(objects);
    ASSERT_EQ(objects->size(), 1u);
    EXPECT_EQ(get_property_as<std::int32_t>(hw, objects->front(), {PropertySelector::process_pid}), pid);

    child.kill_and_reap();
    // The host has not been told about the death. It must notice on its own that the child is
    // gone.
    EXPECT_TRUE(get_property_as<std::vector<AudioObjectId>>(hw, system_audio_object,
                                                            {PropertySelector::process_object_list})
                    ->empty());
    EXPECT_FALSE(platform().applications.application_with_pid(pid));
    EXPECT_FALSE(platform().processes.process_start_time(pid));

    // The pid was real a moment ago, but binding needs a process that exists at the time of the
    // call.
    ProcessConfig gone;
    gone.real_pid = pid;
    EXPECT_EQ(host().add_process(gone).error().kind, ControlErrorKind::no_such_real_process);
}

}  // namespace
}  // namespace tindervox::platform::vhost::test
