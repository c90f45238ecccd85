// Capture modes: the mapping from declared source selectors, debug forms, CaptureError texts and
// the shared observation counters.
#include "engine/capture/selection/capture_mode.h"

#include <gtest/gtest.h>

#include "engine/capture/authorization/capture_error.h"
#include "engine/capture/selection/backend_observations.h"

namespace tindervox::capture::selection {
namespace {

namespace sel = session::declaration::selector;
using identity::Platform;
using identity::SourceKind;
using identity::StableSourceId;
using M = CaptureMode;

// The debug texts below spell out this key, kind and platform, so a change here has to be made
// there too.
const StableSourceId kMusic{"com.example.music", SourceKind::Application, Platform::Macos};

// A bundle id and a name both become `Application` with the string as given, so the mode no longer
// tells which of the two was declared. The selectors with a stable id keep it whole, and a
// microphone without an id stays an `InputDevice` with none, not some concrete device.
TEST(CaptureModeMapping, EachSelectorOpensItsMode) {
    struct Case {
        sel::Source source;
        CaptureMode mode;
    };
    const Case cases[] = {
        {sel::ApplicationBundleId{"com.example.music"}, M::Application{"com.example.music"}},
        {sel::ApplicationName{"Music"}, M::Application{"Music"}},
        {sel::ApplicationProcessId{4242}, M::Process{4242}},
        {sel::ApplicationProcessInstance{4242, kMusic}, M::ExactApplication{4242, kMusic}},
        {sel::ApplicationStableId{kMusic}, M::ExactApplicationStable{kMusic}},
        {sel::SystemAudio{}, M::SystemMix{}},
        {sel::Microphone{"BuiltInMicrophoneDevice"}, M::InputDevice{{"BuiltInMicrophoneDevice"}}},
        {sel::Microphone{std::nullopt}, M::InputDevice{{std::nullopt}}},
    };
    // The debug form names the failing row, as the cases have no label of their own.
    for (const Case& c : cases) EXPECT_EQ(capture_mode(c.source), c.mode) << debug_form(c.mode);
}

// The tag is the alternative's position in the variant, from 0 for `SystemMix` to 5 for
// `InputDevice`. Reordering the alternatives, or putting a new one between them, changes the tags
// and fails here.
TEST(CaptureModeMapping, TagsFollowTheVariantOrder) {
    const CaptureMode modes[] = {M::SystemMix{}, M::Application{"x"}, M::Process{1}, M::ExactApplication{1, kMusic},
                                 M::ExactApplicationStable{kMusic}, M::InputDevice{}};
    for (std::size_t tag = 0; tag < std::size(modes); ++tag) EXPECT_EQ(modes[tag].tag(), tag);
}

// Strings are quoted and escaped, so a quote or a line break inside a name cannot break the form:
// the newline in the last case comes out as a backslash and an n. Process ids stand bare. An input
// device without an id reads `Default`, one with an id is wrapped in `StableId`.
TEST(CaptureModeMapping, DebugForms) {
    struct Case {
        CaptureMode mode;
        const char* text;
    };
    const Case cases[] = {
        {M::SystemMix{}, "SystemMix"},
        {M::Application{"Music \"Pro\""}, R"(Application("Music \"Pro\""))"},
        {M::Process{4242}, "Process(4242)"},
        {M::ExactApplication{7, kMusic},
         R"(ExactApplication { process_id: 7, stable_id: StableSourceId { stable_key: "com.example.music", kind: Application, platform: Macos } })"},
        {M::ExactApplicationStable{kMusic},
         R"(ExactApplicationStable { stable_id: StableSourceId { stable_key: "com.example.music", kind: Application, platform: Macos } })"},
        {M::InputDevice{}, "InputDevice(Default)"},
        {M::InputDevice{{"mic\n1"}}, R"(InputDevice(StableId("mic\n1")))"},
    };
    for (const Case& c : cases) EXPECT_EQ(debug_form(c.mode), c.text);
}

// The rows stand in the order of the variant's alternatives, because the loop also compares each
// row's position with the variant index. A new alternative needs its row at the same place. The
// unsupported mode's message contains the mode's debug form, so a change to that form changes this
// text as well.
TEST(CaptureErrorText, EveryVariantHasItsMessage) {
    using authorization::CaptureError;
    using E = CaptureError;
    struct Case {
        CaptureError error;
        const char* text;
    };
    const Case cases[] = {
        {{E::LoopbackUnsupported{}}, "system audio loopback is not supported on this platform"},
        {{E::LoopbackBackendError{"create process tap: 'nope'"}}, "loopback backend error: create process tap: 'nope'"},
        {{E::BackendSetupRequired{"the loopback driver", "install it"}},
         "capture backend setup required for the loopback driver: install it"},
        {{E::PermissionDenied{"opening the microphone"}}, "capture permission denied while opening the microphone"},
        {{E::BackendFailed{"starting the device", -50}}, "capture backend failed while starting the device: status -50"},
        {{E::SourceUnavailable{"Music"}}, "selected capture source is unavailable: Music"},
        {{E::ModeNotSupported{M::Application{"Music"}}}, R"(capture mode not supported on this backend: Application("Music"))"},
        {{E::FrameCapacityZero{}}, "captured-frame stream capacity must be greater than zero"},
        {{E::EventCapacityZero{}}, "source-runtime event channel capacity must be greater than zero"},
        {{E::WorkerPanicked{"macOS ASP reader"}}, "capture worker panicked while joining: macOS ASP reader"},
        {{E::FrameCapacityTooLarge{4096}}, "captured-frame stream capacity must be at most 4096 frames"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].error.value.index(), i);
        EXPECT_EQ(cases[i].error.to_string(), cases[i].text);
    }
    // Formatting through fmt has to give the same text as `to_string`; one row, the unavailable
    // source, stands for the rest.
    EXPECT_EQ(fmt::format("{}", cases[5].error), cases[5].text);
}

// Ties three orders together: the counters' fields, the snapshot's values and the key names. A
// value that slipped into another slot would be reported under the wrong key.
TEST(CaptureBackendObservationCounters, SnapshotListsTheEightCountersInKeyOrder) {
    CaptureBackendObservations observations;
    // Pointers to the live counters, in the order in which the keys are expected, so the loop can
    // set each one by its index.
    std::atomic<std::uint64_t>* counters[] = {
        &observations.callback_buffers_total,           &observations.capture_frames_enqueued_total,
        &observations.capture_pool_exhausted_total,     &observations.capture_dispatch_queue_full_total,
        &observations.capture_invalid_buffer_total,     &observations.capture_oversized_buffer_total,
        &observations.capture_stream_errors_total,      &observations.capture_timestamp_epoch_clamps_total,
    };
    // Counters that nothing has touched equal a default snapshot.
    EXPECT_EQ(observations.snapshot(), CaptureBackendObservationsSnapshot{});
    // Stores 10 to 17, a different value in each counter, so two swapped fields cannot pass
    // unnoticed.
    for (std::size_t i = 0; i < std::size(counters); ++i) counters[i]->store(10 + i);
    const auto values = observations.snapshot().values();
    for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(values[i], 10 + i) << capture_backend_observation_keys[i];
    // Fixes one name to its slot: index 3 is the counter that was given 13 above. The value checks
    // alone would not notice a renamed or moved key.
    EXPECT_EQ(capture_backend_observation_keys[3], "capture_dispatch_queue_full_total");

    observations.capture_stream_errors_total = std::numeric_limits<std::uint64_t>::max();
    // The increment saturates: at the largest 64-bit value the counter stays there and does not
    // wrap to 0, which would look like a fresh start.
    CaptureBackendObservations::increment(observations.capture_stream_errors_total);
    EXPECT_EQ(observations.capture_stream_errors_total.load(), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tindervox::capture::selection
