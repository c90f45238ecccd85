// Helpers shared by the capture tests: frames filled from a pool, and a scriptable capture backend
// whose "reader" is the test itself (it sends through the delivery the backend was opened with).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/capture/owner/capture_owner.h"
#include "engine/model/frame/audio_buffer_pool.h"
#include "engine/model/frame/audio_frame.h"

namespace tindervox::capture::test {

using authorization::CaptureError;
using capture_owner::ActiveCaptureBackend;
using capture_owner::CallbackCaptureBackend;
using capture_owner::CaptureDelivery;
using capture_owner::CaptureNativeFormat;
using capture_owner::PreparedCaptureBackend;
using selection::CaptureBackendObservations;
using selection::CaptureBackendObservationsSnapshot;
using selection::CaptureMode;

// A frame of `samples` in a slot of `pool`; none when the pool is exhausted.
inline std::optional<frame::AudioFrame> make_frame(frame::AudioBufferPool& pool, const frame::AudioFrameInfo& info,
                                                   std::span<const float> samples) {
    auto slot = pool.acquire();
    if (!slot) return std::nullopt;
    if (!slot->try_copy_from_slice(samples)) return std::nullopt;
    auto frame = frame::AudioFrame::try_new(info, std::move(*slot));
    if (!frame) return std::nullopt;
    return std::move(*frame);
}

// 960 samples of 48 kHz mono, the given sequence number and source.
inline std::optional<frame::AudioFrame> make_mono_frame(frame::AudioBufferPool& pool, std::uint64_t source_id,
                                                        std::uint64_t sequence_number, float value = 0.5f) {
    const std::vector<float> samples(960, value);
    return make_frame(pool,
                      frame::AudioFrameInfo{.stream_id = 0,
                                            .source_id = source_id,
                                            .sequence_number = sequence_number,
                                            .timestamp_ns = 1000 + sequence_number * 20'000'000,
                                            .sample_rate_hz = 48000,
                                            .channels = 1},
                      samples);
}

// What the fake backend was told and what it answers, shared between the test and the backend.
struct FakeCaptureScript {
    std::optional<CaptureError> prepare_error;
    std::optional<CaptureError> open_error;
    std::optional<CaptureError> stop_error;
    std::uint64_t source_id = 7;
    std::optional<CaptureNativeFormat> native_format;
    std::shared_ptr<CaptureBackendObservations> observations = std::make_shared<CaptureBackendObservations>();
    // Counted into the observations while stopping, before the report is read.
    std::uint64_t buffers_counted_at_stop = 0;

    std::vector<CaptureMode> prepared_modes;
    // Set by open; dropped (the senders with it) by stop or by dropping the active backend.
    std::optional<CaptureDelivery> delivery;
    bool stopped = false;
};

class FakeActiveBackend final : public ActiveCaptureBackend {
public:
    explicit FakeActiveBackend(std::shared_ptr<FakeCaptureScript> script) : script_(std::move(script)) {}
    ~FakeActiveBackend() override { script_->delivery.reset(); }

    std::uint64_t source_id() const override { return script_->source_id; }
    std::optional<CaptureNativeFormat> native_format() const override { return script_->native_format; }
    std::shared_ptr<const CaptureBackendObservations> observation_handle() const override {
        return script_->observations;
    }
    CaptureBackendObservationsSnapshot observations() const override { return script_->observations->snapshot(); }
    // The test delivers every frame itself, through the script: no reader of the backend's own
    // holds any to drain.
    void begin_stop() override {}
    bool reader_ended() const override { return true; }
    util::Result<CaptureBackendObservationsSnapshot, CaptureError> stop_and_join() && override {
        script_->delivery.reset();
        script_->stopped = true;
        script_->observations->callback_buffers_total += script_->buffers_counted_at_stop;
        if (script_->stop_error) return util::fail(*script_->stop_error);
        return script_->observations->snapshot();
    }

private:
    std::shared_ptr<FakeCaptureScript> script_;
};

class FakePreparedBackend final : public PreparedCaptureBackend {
public:
    explicit FakePreparedBackend(std::shared_ptr<FakeCaptureScript> script) : script_(std::move(script)) {}

    util::Result<std::unique_ptr<ActiveCaptureBackend>, CaptureError> open(CaptureDelivery delivery) && override {
        if (script_->open_error) return util::fail(*script_->open_error);
        script_->delivery.emplace(std::move(delivery));
        return std::make_unique<FakeActiveBackend>(script_);
    }

private:
    std::shared_ptr<FakeCaptureScript> script_;
};

class FakeCaptureBackend final : public CallbackCaptureBackend {
public:
    explicit FakeCaptureBackend(std::shared_ptr<FakeCaptureScript> script) : script_(std::move(script)) {}

    util::Result<std::unique_ptr<PreparedCaptureBackend>, CaptureError> prepare(CaptureMode mode) const override {
        script_->prepared_modes.push_back(std::move(mode));
        if (script_->prepare_error) return util::fail(*script_->prepare_error);
        return std::make_unique<FakePreparedBackend>(script_);
    }

private:
    std::shared_ptr<FakeCaptureScript> script_;
};

}  // namespace tindervox::capture::test
