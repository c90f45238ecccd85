// Clocked drivers of the simulated host: one per running IO proc or playing input stream. A driver
// cycles at its buffer period on absolute deadlines, either on its own thread against the real
// clock (catching up when it wakes late) or when the manual clock is advanced past its deadline,
// and plays the imperfections a test arms: short or lost cycles and jumps of its timestamps.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "platform/virtual/virtual_host.h"

namespace tindervox::platform::vhost {

// Whether the calling thread is inside a client callback of the host.
[[nodiscard]] bool in_host_callback() noexcept;

// Marks the calling thread as inside a client callback while it lives.
class [[nodiscard]] HostCallbackScope {
public:
    HostCallbackScope() noexcept;
    ~HostCallbackScope();
    HostCallbackScope(const HostCallbackScope&) = delete;
    HostCallbackScope& operator=(const HostCallbackScope&) = delete;
};

// Lets one thread at a time into a client callback (re-entrant for that thread) until closed.
// Closing waits for a callback in progress on another thread, so that nothing of the client runs
// once close has returned; closed from inside the callback, it returns at once.
class CallbackGate {
public:
    // False once closed.
    [[nodiscard]] bool enter();
    void leave();
    // False when the caller is inside the callback itself (and so could not wait for it).
    bool close();
    [[nodiscard]] bool closed();
    // Sleeps until the CLOCK_MONOTONIC deadline; false once closed.
    [[nodiscard]] bool sleep_until(std::uint64_t deadline_ns);

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::thread::id owner_;
    int depth_ = 0;
};

// Holds a gate entered for as long as it lives, when it could be entered.
class [[nodiscard]] GateEntry {
public:
    explicit GateEntry(CallbackGate& gate) : gate_(gate), entered_(gate.enter()) {}
    ~GateEntry() {
        if (entered_) gate_.leave();
    }
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    explicit operator bool() const noexcept { return entered_; }

private:
    CallbackGate& gate_;
    const bool entered_;
};

class Driver {
public:
    // `host_mutex` guards the driver's schedule and whatever generate() reads. A device whose clock
    // runs `clock_offset_ppm` parts per million fast (negative: slow) against the host's cycles that
    // much sooner (later): its `sample_rate_hz` frames take that much less (more) of the host's time.
    Driver(std::mutex& host_mutex, std::uint32_t sample_rate_hz, std::uint64_t start_ns,
           std::int32_t clock_offset_ppm = 0);
    virtual ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // Host lock held: plans the first cycle. Called once, before the driver is cycled.
    void schedule_first_cycle();
    // Host lock held: plans the next cycle again after its size changed; a cycle in progress
    // keeps the size it started with.
    void replan_cycle() { plan_cycle(); }
    // Host lock held.
    [[nodiscard]] std::uint64_t next_deadline_ns() const noexcept { return deadline_ns_; }
    // Host lock held: when the next callback runs, its deadline or later when a late callback was
    // armed (the cycles due before the late one ran follow it at once).
    [[nodiscard]] std::uint64_t next_callback_ns() const noexcept { return std::max(deadline_ns_, late_until_ns_); }

    // Host lock held: takes effect from the next cycle that starts (see StreamFault); false when this
    // driver cannot play the fault.
    [[nodiscard]] bool arm(const StreamFault& fault);

    // Runs one cycle on the calling thread: the buffers are made under the host lock, the client
    // is called without it. False once stopped.
    bool fire();

    // Real clock: cycles on a new thread until stopped.
    void start_thread(const char* os_thread_name);

    // Ends the cycles: no callback is in progress when it returns, except when called from inside
    // this driver's own callback (it then returns false and the thread must be joined later).
    bool stop();
    // Joins the driver's thread once it has ended; never from the thread itself.
    void join();

    [[nodiscard]] std::uint64_t callbacks_total() const noexcept {
        return callbacks_total_.load(std::memory_order_relaxed);
    }

protected:
    // The host's nanoseconds that `frames` of the device's frames last, on its own clock, rounded to
    // the nearest one.
    [[nodiscard]] std::uint64_t host_ns_of_frames(std::uint64_t frames) const noexcept;

    // Host lock held: the frames of the next cycle.
    [[nodiscard]] virtual std::uint32_t next_cycle_frames() = 0;
    // Host lock held: fill the buffers for `frames` frames starting at stream frame `position`,
    // for the cycle whose deadline (its "now") is `deadline_ns`.
    virtual void generate(std::uint64_t position, std::uint32_t frames, std::uint64_t deadline_ns) = 0;
    // No lock held: hand the buffers to the client.
    virtual void deliver() = 0;
    // No lock held: a cycle was lost instead of delivered.
    virtual void lose() {}
    // Host lock held: the next buffer goes out in `format`; false when this driver has no formats.
    [[nodiscard]] virtual bool arm_other_format(SampleFormat) { return false; }

private:
    void run() noexcept;
    void plan_cycle();
    [[nodiscard]] std::uint64_t device_time(std::uint64_t deadline_ns) const noexcept;

    std::mutex& host_mutex_;
    const std::uint32_t sample_rate_hz_;
    const std::uint64_t start_ns_;
    const std::int32_t clock_offset_ppm_;
    // Guarded by the host mutex.
    std::uint64_t position_frames_ = 0;
    std::uint32_t cycle_frames_ = 0;
    std::uint64_t deadline_ns_ = 0;
    std::uint32_t short_cycle_frames_ = 0;  // 0: none armed
    bool cycle_is_short_ = false;           // the planned cycle uses it
    bool lose_next_cycle_ = false;
    std::int64_t time_shift_ns_ = 0;
    std::uint64_t late_until_ns_ = 0;  // no callback runs before it

    CallbackGate gate_;
    std::thread thread_;
    std::atomic<std::uint64_t> callbacks_total_{0};
};

// Nanoseconds that `frames` frames last at `sample_rate_hz`, rounded to the nearest one.
[[nodiscard]] std::uint64_t frames_to_ns(std::uint64_t frames, std::uint32_t sample_rate_hz) noexcept;

}  // namespace tindervox::platform::vhost
