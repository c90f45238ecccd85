/* tindervox C interface: the Opus encoder, for 20 ms frames of 48 kHz mono or stereo float PCM.
 *
 * These functions take the usual codec form: an opaque encoder, plain integer results and negative
 * codes for failure. An encoder has no internal locking: use each one from one thread at a time,
 * and feed it the frames of one stream in order. */
#ifndef TINDERVOX_OPUS_ENCODER_H
#define TINDERVOX_OPUS_ENCODER_H

#include <stddef.h>
#include <stdint.h>

#include "conventions.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TdvOpusEncoder TdvOpusEncoder;

#define TDV_OPUS_SAMPLE_RATE_HZ 48000
#define TDV_OPUS_FRAME_SAMPLES_PER_CHANNEL 960
#define TDV_OPUS_MAX_PACKET_BYTES 4000

#define TDV_OPUS_NULL_ARGUMENT (-1)
#define TDV_OPUS_ENCODER_FAILED (-2)
#define TDV_OPUS_BUFFER_TOO_SMALL (-3)
#define TDV_OPUS_WRONG_SAMPLE_COUNT (-4)
#define TDV_OPUS_INTERNAL_PANIC (-5)

/* NULL unless the sample rate is 48000 and there are 1 or 2 channels. A bitrate of 0 kbit/s leaves
 * the codec's automatic bitrate; kbit/s x 1000 must fit an int32_t. */
TDV_API TdvOpusEncoder* tdv_opus_encoder_create(uint32_t sample_rate_hz, uint8_t channels,
                                                uint32_t bitrate_kbps);
/* NULL is ignored. */
TDV_API void tdv_opus_encoder_destroy(TdvOpusEncoder* encoder);
/* 0 selects the automatic bitrate. Returns 0 or a negative TDV_OPUS_* code; applies from the next
 * frame on. */
TDV_API int32_t tdv_opus_encoder_set_bitrate(TdvOpusEncoder* encoder, uint32_t bitrate_kbps);
/* Encodes one frame of exactly channels x 960 interleaved samples into `output`, whose capacity
 * must be at least TDV_OPUS_MAX_PACKET_BYTES. Returns the packet length (1 to 4000) or a negative
 * TDV_OPUS_* code; a failed call leaves the encoder usable. */
TDV_API int32_t tdv_encode_opus(TdvOpusEncoder* encoder, const float* samples, size_t sample_count,
                                uint8_t* output, size_t output_capacity);
/* TDV_OPUS_MAX_PACKET_BYTES. */
TDV_API uint32_t tdv_opus_max_packet_bytes(void);

#ifdef __cplusplus
}
#endif

#endif
