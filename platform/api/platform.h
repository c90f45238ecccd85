// The platform the capture code runs on: one set of facilities for the whole process. On Linux it is
// the simulated audio host (with the real clock and /proc behind it); on macOS, the system's own.
#pragma once

#include "platform/api/audio_hardware.h"
#include "platform/api/audio_input.h"
#include "platform/api/loopback_shared_memory.h"
#include "platform/api/system.h"

namespace tindervox::platform {

struct Platform {
    AudioHardware& audio_hardware;
    AudioInputHost& audio_input;  // the audio-input library's default host
    CaptureDeviceCatalogue& capture_devices;
    RunningApplications& applications;
    HostClock& host_clock;
    ProcessInfo& processes;
    OsInfo& os;
    LoopbackDriverLocation& loopback_driver;
};

// The process's platform; lives as long as the process. Exported from the library that provides it
// so that every module of the process reaches the same one.
[[nodiscard]] [[gnu::visibility("default")]] Platform& current();

}  // namespace tindervox::platform
