// Sample encoding: scale by 2^(bits−1), round, clamp, offset unsigned formats by half their range.
#include "platform/virtual/sample_codec.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace tindervox::platform::vhost {

namespace {

// Rounds value × 2^(bits−1) into the signed range of `bits` bits.
std::int64_t to_signed(float value, int bits) noexcept {
    // For 16 bits the scale is 32768, so 0.5 becomes 16384.
    const double scale = std::ldexp(1.0, bits - 1);
    const double scaled = std::nearbyint(static_cast<double>(value) * scale);
    // The negated comparison also catches NaN, which would fail a plain <= test and reach an
    // undefined conversion; it becomes the lowest value.
    if (!(scaled > -scale)) return static_cast<std::int64_t>(-scale);
    // Full scale is one step too large: 1.0 in 16 bits scales to 32768 and is stored as 32767.
    if (scaled >= scale) {
        // 2^63 − 1 is not a double; the largest double below 2^63 keeps the conversion defined.
        return bits == 64 ? INT64_MAX : static_cast<std::int64_t>(scale) - 1;
    }
    return static_cast<std::int64_t>(scaled);
}

template <class T>
void store(T value, std::byte* out) noexcept {
    // Copying bytes puts no alignment requirement on out.
    std::memcpy(out, &value, sizeof value);
}

}  // namespace

void encode_sample(float value, SampleFormat format, std::byte* out) noexcept {
    switch (format) {
        case SampleFormat::i8: return store(static_cast<std::int8_t>(to_signed(value, 8)), out);
        case SampleFormat::i16: return store(static_cast<std::int16_t>(to_signed(value, 16)), out);
        // Takes four bytes, sign-extended from 24 bits.
        case SampleFormat::i24: return store(static_cast<std::int32_t>(to_signed(value, 24)), out);
        case SampleFormat::i32: return store(static_cast<std::int32_t>(to_signed(value, 32)), out);
        case SampleFormat::i64: return store(to_signed(value, 64), out);
        case SampleFormat::u8:
            // Silence lands on 128, -1.0 on 0 and 1.0 on 255.
            return store(static_cast<std::uint8_t>(to_signed(value, 8) + 128), out);
        case SampleFormat::u16:
            return store(static_cast<std::uint16_t>(to_signed(value, 16) + 32768), out);
        case SampleFormat::u24:
            // Also four bytes wide; the largest value is 16777215, so the top byte stays zero.
            return store(static_cast<std::uint32_t>(to_signed(value, 24) + (1 << 23)), out);
        case SampleFormat::u32:
            // The sum is done in 64 bits, since 2^31 does not fit a 32-bit int.
            return store(static_cast<std::uint32_t>(to_signed(value, 32) + (std::int64_t{1} << 31)), out);
        case SampleFormat::u64:
            // Flipping the top bit equals adding 2^63 modulo 2^64, without the signed overflow an
            // addition would cause for positive samples.
            return store(static_cast<std::uint64_t>(to_signed(value, 64)) ^ (std::uint64_t{1} << 63), out);
        // The float formats bypass to_signed, so values beyond ±1 are kept as they are.
        case SampleFormat::f32: return store(value, out);
        case SampleFormat::f64: return store(static_cast<double>(value), out);
    }
}

}  // namespace tindervox::platform::vhost
