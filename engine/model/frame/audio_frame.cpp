// Building, freezing and copying audio frames.
#include "engine/model/frame/audio_frame.h"

namespace tindervox::frame {

std::string AudioFrameBuildError::to_string() const {
    struct Render {
        std::string operator()(const ZeroSampleRate&) const {
            return "audio frame sample rate must be non-zero";
        }
        std::string operator()(const ZeroChannels&) const {
            return "audio frame channel count must be non-zero";
        }
        std::string operator()(const SamplesNotDivisible& e) const {
            return fmt::format("audio frame sample count {} is not divisible by {} channels",
                               e.sample_count, e.channels);
        }
    };
    // Render needs an overload for each alternative of the variant; adding an alternative without
    // one fails to compile.
    return std::visit(Render{}, value);
}

// `buffer` is taken by value, so on each refusal its destructor gives the slot back as the
// function returns.
util::Result<AudioFrame, AudioFrameBuildError> AudioFrame::try_new(
    const AudioFrameInfo& info, AudioBufferHandle buffer) noexcept {
    if (info.sample_rate_hz == 0) {
        return util::fail(AudioFrameBuildError{AudioFrameBuildError::ZeroSampleRate{}});
    }
    // Must come before the modulo below, which would otherwise divide by zero.
    if (info.channels == 0) {
        return util::fail(AudioFrameBuildError{AudioFrameBuildError::ZeroChannels{}});
    }
    // With 2 channels, 960 samples pass and 961 are refused; an empty buffer passes, since 0 %
    // channels is 0.
    if (buffer.sample_count() % info.channels != 0) {
        return util::fail(AudioFrameBuildError{
            AudioFrameBuildError::SamplesNotDivisible{buffer.sample_count(), info.channels}});
    }
    return AudioFrame(std::move(buffer), info);
}

std::optional<SharedAudioFrame> AudioFrame::freeze() && noexcept {
    // Whether or not this succeeds, `buffer_` ends up with a null pool, so destroying this frame
    // later releases nothing.
    std::optional<SharedAudioBufferHandle> shared = std::move(buffer_).freeze();
    if (!shared) return std::nullopt;
    return SharedAudioFrame(std::move(*shared), info_);
}

// Skips the checks of try_new: both callers pass the samples and info of an existing frame, and
// the copy keeps that sample count.
std::optional<AudioFrame> AudioFrame::copy_into(AudioBufferPool& target, std::span<const float> samples,
                                                const AudioFrameInfo& info) noexcept {
    std::optional<AudioBufferHandle> slot = target.acquire();
    if (!slot) return std::nullopt;
    // On this return `slot` is destroyed, which frees the slot just acquired.
    if (!slot->try_copy_from_slice(samples)) return std::nullopt;
    return AudioFrame(std::move(*slot), info);
}

// This frame keeps its own slot, so even when `target` is its own pool the copy lands in a
// different one.
std::optional<AudioFrame> AudioFrame::copy_to_pool(AudioBufferPool& target) const noexcept {
    return copy_into(target, samples(), info_);
}

}  // namespace tindervox::frame
