/* The layout of every structure of the C interface: its size, its alignment and the offset of
 * each field, as fixed for hosts and extensions. Included by the C conformance test and by its C++
 * twin, so both languages assert the same figures. */
#ifndef TINDERVOX_TESTS_ABI_LAYOUT_H
#define TINDERVOX_TESTS_ABI_LAYOUT_H

#include <stddef.h>

#include "../../include/tindervox/tindervox.h"

#ifdef __cplusplus
/* C++ has static_assert as a keyword, while C11 spells it _Static_assert, so the checks below go
   through one macro name that both compilers accept. A failed condition stops the build and prints
   the text; a passing one emits no code. */
#define TDV_LAYOUT_ASSERT(condition, text) static_assert(condition, text)
/* alignof and _Alignof take a type name, so TDV_SIZE must be given a type and not an expression. */
#define TDV_ALIGNOF(type) alignof(type)
#else
#define TDV_LAYOUT_ASSERT(condition, text) _Static_assert(condition, text)
#define TDV_ALIGNOF(type) _Alignof(type)
#endif
/* Expands to two declarations, which is why it can stand at file scope, where a do-while wrapper
   would not compile. The first semicolon is inside the macro and the last comes from the caller.
   Alignment is asserted apart from size because one does not settle the other: six 4-byte integers
   also fill 24 bytes, yet align to 4, and such a type would land elsewhere when embedded in
   another structure. #type puts the structure's name into the message. */
#define TDV_SIZE(type, size, align)                                   \
    TDV_LAYOUT_ASSERT(sizeof(type) == (size), #type " size");          \
    TDV_LAYOUT_ASSERT(TDV_ALIGNOF(type) == (align), #type " alignment")
/* Catches what the size check cannot: swapping two fields of equal width leaves sizeof unchanged
   but moves both offsets. Adjacent literals are joined, so a failure on the handle's index reads
   "TdvHandle.index". Only the position is compared; a change of type that keeps the width, such as
   signed for unsigned, still passes. */
#define TDV_AT(type, field, offset) TDV_LAYOUT_ASSERT(offsetof(type, field) == (offset), #type "." #field)

/* The 8 bytes are one 4-byte field followed by two 2-byte fields, 4 + 2 + 2, so nothing is wider
   than 4 and the alignment stays at 4. This is the only structure here that is not aligned to 8. */
TDV_SIZE(TdvAbiVersion, 8, 4);
TDV_AT(TdvAbiVersion, struct_size, 0);
TDV_AT(TdvAbiVersion, abi_major, 4);
TDV_AT(TdvAbiVersion, abi_minor, 6);

/* Two 4-byte fields share the first 8 bytes, which lets generation start at 8 without a gap; the
   two 8-byte slots then end at 24. */
TDV_SIZE(TdvHandle, 24, 8);
TDV_AT(TdvHandle, tag, 0);
TDV_AT(TdvHandle, index, 4);
TDV_AT(TdvHandle, generation, 8);
TDV_AT(TdvHandle, epoch, 16);

/* In this and the later structures that start with a header, the first field after it sits at 8,
   so the header must keep to 8 bytes. If it grew, the offsets behind it would move and these
   checks would fail together. */
TDV_SIZE(TdvEngineConfig, 56, 8);
TDV_AT(TdvEngineConfig, header, 0);
TDV_AT(TdvEngineConfig, source_queue_capacity_frames, 8);
TDV_AT(TdvEngineConfig, capture_frame_capacity_frames, 12);
TDV_AT(TdvEngineConfig, capture_runtime_event_capacity, 16);
TDV_AT(TdvEngineConfig, runtime_work_budget_frames, 20);
/* Four 4-byte slots from 8 to 23 come before this one, an even number, so the 8-byte slot is
   aligned without filler. Adding or removing a single 4-byte field ahead of it would open a hole. */
TDV_AT(TdvEngineConfig, runtime_idle_poll_interval_ms, 24);
TDV_AT(TdvEngineConfig, runtime_ready_timeout_ms, 32);
TDV_AT(TdvEngineConfig, session_event_capacity, 40);
TDV_AT(TdvEngineConfig, polled_audio_queue_capacity_frames, 44);
TDV_AT(TdvEngineConfig, polled_audio_batch_capacity_frames, 48);
TDV_AT(TdvEngineConfig, polled_audio_lease_capacity, 52);

/* An 8-byte slot, a 4-byte length and 4 bytes of filler make a 16-byte group. The same group
   recurs in the pipeline, port and descriptor structures below. */
TDV_SIZE(TdvAppMicConfig, 24, 8);
TDV_AT(TdvAppMicConfig, header, 0);
TDV_AT(TdvAppMicConfig, application_name, 8);
TDV_AT(TdvAppMicConfig, application_name_len, 16);
/* The filler is a named field, so its place is asserted like any other. Without it the compiler
   would still round the size up to 24, but those 4 bytes would belong to no field. */
TDV_AT(TdvAppMicConfig, padding0, 20);

/* Seven 16-byte groups follow the header: 8 + 7 * 16 = 120. Group n, counted from zero, starts at
   8 + 16 * n, so operator_id, the third, is at 8 + 32 = 40. */
TDV_SIZE(TdvPipelineConfig, 120, 8);
TDV_AT(TdvPipelineConfig, header, 0);
TDV_AT(TdvPipelineConfig, source_id, 8);
TDV_AT(TdvPipelineConfig, source_id_len, 16);
TDV_AT(TdvPipelineConfig, padding0, 20);
TDV_AT(TdvPipelineConfig, source_output, 24);
TDV_AT(TdvPipelineConfig, source_output_len, 32);
TDV_AT(TdvPipelineConfig, padding1, 36);
TDV_AT(TdvPipelineConfig, operator_id, 40);
TDV_AT(TdvPipelineConfig, operator_id_len, 48);
TDV_AT(TdvPipelineConfig, padding2, 52);
TDV_AT(TdvPipelineConfig, operator_input, 56);
TDV_AT(TdvPipelineConfig, operator_input_len, 64);
TDV_AT(TdvPipelineConfig, padding3, 68);
TDV_AT(TdvPipelineConfig, operator_output, 72);
TDV_AT(TdvPipelineConfig, operator_output_len, 80);
TDV_AT(TdvPipelineConfig, padding4, 84);
TDV_AT(TdvPipelineConfig, endpoint_id, 88);
TDV_AT(TdvPipelineConfig, endpoint_id_len, 96);
TDV_AT(TdvPipelineConfig, padding5, 100);
TDV_AT(TdvPipelineConfig, endpoint_input, 104);
TDV_AT(TdvPipelineConfig, endpoint_input_len, 112);
TDV_AT(TdvPipelineConfig, padding6, 116);

/* Three 4-byte fields and a 4-byte filler take the bytes from 8 to 23, then five 8-byte slots run
   to 24 + 5 * 8 = 64. */
TDV_SIZE(TdvSessionEvent, 64, 8);
TDV_AT(TdvSessionEvent, header, 0);
TDV_AT(TdvSessionEvent, kind, 8);
TDV_AT(TdvSessionEvent, state, 12);
TDV_AT(TdvSessionEvent, reserved, 16);
/* Four bytes of filler after reserved bring session_id to 24, a multiple of 8. */
TDV_AT(TdvSessionEvent, padding0, 20);
TDV_AT(TdvSessionEvent, session_id, 24);
TDV_AT(TdvSessionEvent, stem_id, 32);
TDV_AT(TdvSessionEvent, endpoint_id, 40);
TDV_AT(TdvSessionEvent, route_id, 48);
TDV_AT(TdvSessionEvent, failures_total, 56);

/* Eighteen 8-byte slots start at 16, so the size is 16 + 18 * 8 = 160. A further counter of that
   width would make it 168 and needs a new figure here as well as its own offset line. */
TDV_SIZE(TdvSessionMetrics, 160, 8);
TDV_AT(TdvSessionMetrics, header, 0);
TDV_AT(TdvSessionMetrics, reserved, 8);
/* Pairs with reserved to fill one 8-byte slot, which keeps the counters on 8-byte boundaries. */
TDV_AT(TdvSessionMetrics, padding0, 12);
TDV_AT(TdvSessionMetrics, event_capacity_count, 16);
TDV_AT(TdvSessionMetrics, event_depth_count, 24);
TDV_AT(TdvSessionMetrics, event_peak_depth_count, 32);
TDV_AT(TdvSessionMetrics, events_enqueued_total, 40);
TDV_AT(TdvSessionMetrics, events_dropped_total, 48);
TDV_AT(TdvSessionMetrics, event_receiver_closed_total, 56);
TDV_AT(TdvSessionMetrics, audio_queue_capacity_frames, 64);
TDV_AT(TdvSessionMetrics, audio_queue_depth_frames, 72);
TDV_AT(TdvSessionMetrics, audio_queue_peak_frames, 80);
TDV_AT(TdvSessionMetrics, audio_frames_received_total, 88);
TDV_AT(TdvSessionMetrics, audio_frames_delivered_total, 96);
TDV_AT(TdvSessionMetrics, audio_queue_full_drops_total, 104);
TDV_AT(TdvSessionMetrics, audio_invalid_ownership_drops_total, 112);
TDV_AT(TdvSessionMetrics, audio_lease_capacity_count, 120);
TDV_AT(TdvSessionMetrics, audio_outstanding_leases, 128);
TDV_AT(TdvSessionMetrics, audio_lease_exhausted_total, 136);
TDV_AT(TdvSessionMetrics, audio_batches_polled_total, 144);
TDV_AT(TdvSessionMetrics, audio_frames_polled_total, 152);

/* The four 4-byte fields from 8 to 23 are followed by twenty-six 8-byte slots: 24 + 26 * 8 = 232. */
TDV_SIZE(TdvExtensionMetrics, 232, 8);
TDV_AT(TdvExtensionMetrics, header, 0);
TDV_AT(TdvExtensionMetrics, external_source_count, 8);
TDV_AT(TdvExtensionMetrics, operator_count, 12);
TDV_AT(TdvExtensionMetrics, derived_route_count, 16);
/* Evens out the three 4-byte counts before it; with them it fills 16 bytes, so the next field
   starts at 24. */
TDV_AT(TdvExtensionMetrics, reserved, 20);
TDV_AT(TdvExtensionMetrics, derived_route_max_buffered_payload_bytes, 24);
TDV_AT(TdvExtensionMetrics, external_source_emitted_total, 32);
TDV_AT(TdvExtensionMetrics, external_source_dropped_total, 40);
TDV_AT(TdvExtensionMetrics, external_source_failure_total, 48);
TDV_AT(TdvExtensionMetrics, external_source_cancellation_total, 56);
TDV_AT(TdvExtensionMetrics, operator_input_queue_capacity, 64);
TDV_AT(TdvExtensionMetrics, operator_input_queue_depth, 72);
TDV_AT(TdvExtensionMetrics, operator_input_queue_peak, 80);
TDV_AT(TdvExtensionMetrics, operator_input_enqueued_total, 88);
TDV_AT(TdvExtensionMetrics, operator_input_dropped_total, 96);
TDV_AT(TdvExtensionMetrics, operator_processed_total, 104);
TDV_AT(TdvExtensionMetrics, operator_output_emitted_total, 112);
TDV_AT(TdvExtensionMetrics, operator_output_dropped_total, 120);
TDV_AT(TdvExtensionMetrics, operator_process_failure_total, 128);
TDV_AT(TdvExtensionMetrics, operator_timeout_total, 136);
TDV_AT(TdvExtensionMetrics, operator_cancellation_total, 144);
TDV_AT(TdvExtensionMetrics, derived_route_capacity_signals, 152);
TDV_AT(TdvExtensionMetrics, derived_route_depth_signals, 160);
TDV_AT(TdvExtensionMetrics, derived_route_peak_depth_signals, 168);
TDV_AT(TdvExtensionMetrics, derived_route_enqueued_total, 176);
TDV_AT(TdvExtensionMetrics, derived_route_received_total, 184);
TDV_AT(TdvExtensionMetrics, derived_route_dropped_total, 192);
TDV_AT(TdvExtensionMetrics, derived_route_endpoint_frames_received_total, 200);
TDV_AT(TdvExtensionMetrics, derived_route_endpoint_frames_delivered_total, 208);
TDV_AT(TdvExtensionMetrics, derived_route_endpoint_frames_dropped_total, 216);
TDV_AT(TdvExtensionMetrics, derived_route_endpoint_failures_total, 224);

/* Forty-one 8-byte slots run from 8 to 335, then a pair of 4-byte fields and one last 8-byte slot:
   8 + 41 * 8 + 8 + 8 = 352. */
TDV_SIZE(TdvRouteMetrics, 352, 8);
TDV_AT(TdvRouteMetrics, header, 0);
TDV_AT(TdvRouteMetrics, route_id, 8);
TDV_AT(TdvRouteMetrics, endpoint_id, 16);
TDV_AT(TdvRouteMetrics, queue_capacity_frames, 24);
TDV_AT(TdvRouteMetrics, queue_depth_frames, 32);
TDV_AT(TdvRouteMetrics, queue_peak_frames, 40);
TDV_AT(TdvRouteMetrics, frames_enqueued_total, 48);
TDV_AT(TdvRouteMetrics, frames_delivered_total, 56);
TDV_AT(TdvRouteMetrics, frames_dropped_total, 64);
TDV_AT(TdvRouteMetrics, overruns_total, 72);
TDV_AT(TdvRouteMetrics, receiver_unavailable_drops_total, 80);
TDV_AT(TdvRouteMetrics, queue_full_drops_total, 88);
TDV_AT(TdvRouteMetrics, shared_reference_exhausted_drops_total, 96);
TDV_AT(TdvRouteMetrics, branch_pool_exhausted_drops_total, 104);
TDV_AT(TdvRouteMetrics, invalid_copy_policy_drops_total, 112);
TDV_AT(TdvRouteMetrics, freeze_failed_drops_total, 120);
TDV_AT(TdvRouteMetrics, discontinuities_total, 128);
TDV_AT(TdvRouteMetrics, source_identity_discontinuities_total, 136);
TDV_AT(TdvRouteMetrics, sequence_discontinuities_total, 144);
TDV_AT(TdvRouteMetrics, timestamp_discontinuities_total, 152);
TDV_AT(TdvRouteMetrics, lineage_epoch_discontinuities_total, 160);
TDV_AT(TdvRouteMetrics, manually_reported_discontinuities_total, 168);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_samples_total, 176);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_invalid_order_total, 184);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_p50_ns, 192);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_p95_ns, 200);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_p99_ns, 208);
TDV_AT(TdvRouteMetrics, enqueue_to_receive_max_ns, 216);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_samples_total, 224);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_missing_total, 232);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_future_total, 240);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_p50_ns, 248);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_p95_ns, 256);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_p99_ns, 264);
TDV_AT(TdvRouteMetrics, source_timestamp_to_receive_max_ns, 272);
TDV_AT(TdvRouteMetrics, worker_failures_total, 280);
TDV_AT(TdvRouteMetrics, shutdown_discarded_total, 288);
TDV_AT(TdvRouteMetrics, endpoint_frames_received_total, 296);
TDV_AT(TdvRouteMetrics, endpoint_frames_delivered_total, 304);
TDV_AT(TdvRouteMetrics, endpoint_frames_dropped_total, 312);
TDV_AT(TdvRouteMetrics, endpoint_discontinuities_total, 320);
TDV_AT(TdvRouteMetrics, endpoint_failures_total, 328);
/* The one 4-byte value among the counters. It shares its 8 bytes with reserved at 340, so the
   counter after them is aligned at 344. */
TDV_AT(TdvRouteMetrics, endpoint_observation_stage, 336);
TDV_AT(TdvRouteMetrics, reserved, 340);
TDV_AT(TdvRouteMetrics, endpoint_finalization_failures_total, 344);

/* Uniform 8-byte slots after the header, 8 + 21 * 8 = 176, so no filler is needed. */
TDV_SIZE(TdvSourceMetrics, 176, 8);
TDV_AT(TdvSourceMetrics, header, 0);
TDV_AT(TdvSourceMetrics, stem_id, 8);
TDV_AT(TdvSourceMetrics, callback_buffers_total, 16);
TDV_AT(TdvSourceMetrics, capture_frames_enqueued_total, 24);
TDV_AT(TdvSourceMetrics, capture_pool_exhausted_total, 32);
TDV_AT(TdvSourceMetrics, capture_dispatch_queue_full_total, 40);
TDV_AT(TdvSourceMetrics, capture_invalid_buffer_total, 48);
TDV_AT(TdvSourceMetrics, capture_oversized_buffer_total, 56);
TDV_AT(TdvSourceMetrics, capture_stream_errors_total, 64);
TDV_AT(TdvSourceMetrics, capture_timestamp_epoch_clamps_total, 72);
TDV_AT(TdvSourceMetrics, frame_stream_delivered_frames_total, 80);
TDV_AT(TdvSourceMetrics, frame_stream_dropped_newest_frames_total, 88);
TDV_AT(TdvSourceMetrics, runtime_events_enqueued_total, 96);
TDV_AT(TdvSourceMetrics, runtime_events_dropped_total, 104);
TDV_AT(TdvSourceMetrics, ingress_queue_capacity_frames, 112);
TDV_AT(TdvSourceMetrics, ingress_queue_depth_frames, 120);
TDV_AT(TdvSourceMetrics, ingress_queue_peak_frames, 128);
TDV_AT(TdvSourceMetrics, ingress_frames_enqueued_total, 136);
TDV_AT(TdvSourceMetrics, ingress_frames_delivered_total, 144);
TDV_AT(TdvSourceMetrics, ingress_frames_rejected_full_total, 152);
TDV_AT(TdvSourceMetrics, ingress_frames_rejected_cancelled_total, 160);
TDV_AT(TdvSourceMetrics, ingress_frames_discarded_total, 168);

/* Six 8-byte slots after the header give 8 + 6 * 8 = 56. */
TDV_SIZE(TdvSourceActivity, 56, 8);
TDV_AT(TdvSourceActivity, header, 0);
TDV_AT(TdvSourceActivity, stem_id, 8);
TDV_AT(TdvSourceActivity, session_started_at_ns, 16);
TDV_AT(TdvSourceActivity, observed_at_ns, 24);
TDV_AT(TdvSourceActivity, first_frame_received_at_ns, 32);
TDV_AT(TdvSourceActivity, latest_frame_received_at_ns, 40);
TDV_AT(TdvSourceActivity, frames_received_total, 48);

TDV_SIZE(TdvAudioBatch, 40, 8);
TDV_AT(TdvAudioBatch, header, 0);
TDV_AT(TdvAudioBatch, frame_count, 8);
TDV_AT(TdvAudioBatch, reserved, 12);
/* From here to the end are 40 - 16 = 24 bytes, the same size as asserted for TdvHandle above. */
TDV_AT(TdvAudioBatch, batch, 16);

/* Two 4-byte fields break the run of 8-byte slots, source_generation at 80 and sample_count at
   136. Each is followed by a 4-byte partner, padding0 and reserved1, so the alignment holds after
   the first and the size ends on 144. */
TDV_SIZE(TdvAudioFrame, 144, 8);
TDV_AT(TdvAudioFrame, header, 0);
TDV_AT(TdvAudioFrame, sample_format, 8);
TDV_AT(TdvAudioFrame, sample_rate_hz, 12);
TDV_AT(TdvAudioFrame, channel_count, 16);
TDV_AT(TdvAudioFrame, reserved, 20);
TDV_AT(TdvAudioFrame, session_id, 24);
TDV_AT(TdvAudioFrame, source_id, 32);
TDV_AT(TdvAudioFrame, stem_id, 40);
TDV_AT(TdvAudioFrame, clock_id, 48);
TDV_AT(TdvAudioFrame, sequence_number, 56);
TDV_AT(TdvAudioFrame, timestamp_start_ns, 64);
TDV_AT(TdvAudioFrame, duration_ns, 72);
TDV_AT(TdvAudioFrame, source_generation, 80);
TDV_AT(TdvAudioFrame, padding0, 84);
TDV_AT(TdvAudioFrame, discontinuity_epoch, 88);
TDV_AT(TdvAudioFrame, permission_epoch, 96);
TDV_AT(TdvAudioFrame, endpoint_id, 104);
TDV_AT(TdvAudioFrame, connector_id, 112);
TDV_AT(TdvAudioFrame, route_id, 120);
TDV_AT(TdvAudioFrame, samples, 128);
TDV_AT(TdvAudioFrame, sample_count, 136);
TDV_AT(TdvAudioFrame, reserved1, 140);

/* Four 4-byte fields fill 8 to 23, so id starts aligned at 24, and its 16-byte group closes the
   structure at 40. */
TDV_SIZE(TdvExtensionDescriptor, 40, 8);
TDV_AT(TdvExtensionDescriptor, header, 0);
TDV_AT(TdvExtensionDescriptor, kind, 8);
TDV_AT(TdvExtensionDescriptor, revision, 12);
TDV_AT(TdvExtensionDescriptor, implementation_generation, 16);
TDV_AT(TdvExtensionDescriptor, port_count, 20);
TDV_AT(TdvExtensionDescriptor, id, 24);
TDV_AT(TdvExtensionDescriptor, id_len, 32);
TDV_AT(TdvExtensionDescriptor, padding0, 36);

/* Two 4-byte fields and then four 16-byte groups: 16 + 4 * 16 = 80. */
TDV_SIZE(TdvExtensionPort, 80, 8);
TDV_AT(TdvExtensionPort, header, 0);
TDV_AT(TdvExtensionPort, direction, 8);
TDV_AT(TdvExtensionPort, required, 12);
TDV_AT(TdvExtensionPort, name, 16);
TDV_AT(TdvExtensionPort, name_len, 24);
TDV_AT(TdvExtensionPort, padding0, 28);
TDV_AT(TdvExtensionPort, signal_id, 32);
TDV_AT(TdvExtensionPort, signal_id_len, 40);
TDV_AT(TdvExtensionPort, padding1, 44);
TDV_AT(TdvExtensionPort, role, 48);
TDV_AT(TdvExtensionPort, role_len, 56);
TDV_AT(TdvExtensionPort, padding2, 60);
TDV_AT(TdvExtensionPort, schema, 64);
TDV_AT(TdvExtensionPort, schema_len, 72);
TDV_AT(TdvExtensionPort, padding3, 76);

/* Ten 8-byte slots, from open to release, follow the first 24 bytes: 24 + 10 * 8 = 104. The order
   matters as much as the size, since swapping two of these slots would make a binary built against
   the old order reach the wrong one. */
TDV_SIZE(TdvExtensionCallbacks, 104, 8);
TDV_AT(TdvExtensionCallbacks, header, 0);
TDV_AT(TdvExtensionCallbacks, user_data, 8);
TDV_AT(TdvExtensionCallbacks, max_payload_bytes, 16);
TDV_AT(TdvExtensionCallbacks, padding0, 20);
TDV_AT(TdvExtensionCallbacks, open, 24);
TDV_AT(TdvExtensionCallbacks, create, 32);
TDV_AT(TdvExtensionCallbacks, prepare, 40);
TDV_AT(TdvExtensionCallbacks, source_next, 48);
TDV_AT(TdvExtensionCallbacks, operator_process, 56);
TDV_AT(TdvExtensionCallbacks, endpoint_consume, 64);
TDV_AT(TdvExtensionCallbacks, stop, 72);
TDV_AT(TdvExtensionCallbacks, finish, 80);
TDV_AT(TdvExtensionCallbacks, destroy, 88);
TDV_AT(TdvExtensionCallbacks, release, 96);

/* Has the same size and alignment as TdvExtensionOutput, so TDV_SIZE cannot tell the two apart;
   the offsets do. session_timestamp_ns is at 24 here and at 32 there. */
TDV_SIZE(TdvExtensionInput, 56, 8);
TDV_AT(TdvExtensionInput, header, 0);
TDV_AT(TdvExtensionInput, payload, 8);
/* The next field is at 24, so this length has 8 bytes to itself, unlike the name and id lengths
   above, which take 4 and are followed by a named filler. */
TDV_AT(TdvExtensionInput, payload_len, 16);
TDV_AT(TdvExtensionInput, session_timestamp_ns, 24);
TDV_AT(TdvExtensionInput, source_timestamp_ns, 32);
TDV_AT(TdvExtensionInput, duration_ns, 40);
TDV_AT(TdvExtensionInput, sequence_number, 48);

TDV_SIZE(TdvExtensionOutput, 56, 8);
TDV_AT(TdvExtensionOutput, header, 0);
TDV_AT(TdvExtensionOutput, buffer, 8);
TDV_AT(TdvExtensionOutput, capacity, 16);
TDV_AT(TdvExtensionOutput, length, 20);
TDV_AT(TdvExtensionOutput, flags, 24);
/* Makes up the fourth 4-byte unit after capacity, length and flags, so the timestamps begin at 32. */
TDV_AT(TdvExtensionOutput, padding0, 28);
TDV_AT(TdvExtensionOutput, session_timestamp_ns, 32);
TDV_AT(TdvExtensionOutput, source_timestamp_ns, 40);
TDV_AT(TdvExtensionOutput, duration_ns, 48);

/* Two 4-byte fields after the header, then two 8-byte slots: 8 + 8 + 16 = 32. */
TDV_SIZE(TdvExtensionLibraryDescriptor, 32, 8);
TDV_AT(TdvExtensionLibraryDescriptor, header, 0);
TDV_AT(TdvExtensionLibraryDescriptor, registration_count, 8);
TDV_AT(TdvExtensionLibraryDescriptor, reserved, 12);
TDV_AT(TdvExtensionLibraryDescriptor, user_data, 16);
TDV_AT(TdvExtensionLibraryDescriptor, acquire_registration, 24);

#endif
