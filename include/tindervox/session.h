/* tindervox C interface: engines, sessions, and the records that report on them.
 *
 * An engine holds at most one session (16 engines per process). Any thread may call any function;
 * calls on one engine are serialised by the engine, calls on different engines are independent. */
#ifndef TINDERVOX_SESSION_H
#define TINDERVOX_SESSION_H

#include <stddef.h>
#include <stdint.h>

#include "conventions.h"
#include "extension.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Session states, as tdv_session_get_state reports them and session events carry them. */
#define TDV_SESSION_STATE_CREATED 0
#define TDV_SESSION_STATE_COMPILED 1
#define TDV_SESSION_STATE_RUNNING 2
#define TDV_SESSION_STATE_STOPPED 3
#define TDV_SESSION_STATE_FAILED 4
#define TDV_SESSION_STATE_STARTING 5
#define TDV_SESSION_STATE_STOPPING 6

/* Engine configuration: input, minor 0 or 1, at least 56 bytes. Copied unchanged at creation and
 * checked whole when the engine builds its host, at its first session: a value outside its range
 * makes tdv_session_create_app_mic and tdv_session_create_extension_pipeline return
 * TDV_STATUS_OPERATION_FAILED, without a reason (the three polled_audio_* values too, although an
 * extension pipeline polls no audio). Every field must be set: a zeroed structure is refused that
 * way, since no field may be 0. Each field below gives its range and, in brackets, the value the
 * C++ and Python sessions use, a sound start.
 *
 * The engine runs at 48000 Hz with 20 ms frames. Polled audio arrives in 32-bit float frames of
 * 960 samples per channel: the microphone stem mono, the application stem in the channels its
 * capture delivers (stereo on the simulated audio host); read TdvAudioFrame.channel_count. */
typedef struct TdvEngineConfig {
    TdvAbiVersion header;
    /* 1 to 64 [32]: frames queued for each source ahead of the runtime worker. */
    uint32_t source_queue_capacity_frames;
    /* 1 to 4096 [32]: captured frames queued for the runtime worker. */
    uint32_t capture_frame_capacity_frames;
    /* 1 or more [8]: capture events (a device lost, a stream error) queued for the runtime
       worker. */
    uint32_t capture_runtime_event_capacity;
    /* 1 or more [64]: frames the runtime worker moves per pass. */
    uint32_t runtime_work_budget_frames;
    /* 1 to 1000 [1]: the runtime worker's sleep when it finds nothing to do. */
    uint64_t runtime_idle_poll_interval_ms;
    /* 1 or more [1000]: how long a start waits for the runtime worker to report ready, counted
       from the moment the worker's thread runs (a busy system may run a new thread late; that wait
       has no limit). */
    uint64_t runtime_ready_timeout_ms;
    /* 1 or more [32]: session events queued for tdv_session_event_poll. */
    uint32_t session_event_capacity;
    /* 1 to 4096 [32]: frames of polled audio queued for the host, for each stem: a session of
       tdv_session_create_app_mic, with its two stems, queues up to twice this many, and
       TdvSessionMetrics.audio_queue_capacity_frames reads that sum (64 at 32). While a stem's
       queue is full each frame arriving for it is dropped (audio_queue_full_drops_total): a host
       that stalls reads the frames queued before the stall, then jumps to the frames that arrived
       after it polled again. */
    uint32_t polled_audio_queue_capacity_frames;
    /* 1 to 256 [8]: most frames in one batch of tdv_session_audio_poll. */
    uint32_t polled_audio_batch_capacity_frames;
    /* 1 to 64 [4]: batches the host may hold at once. */
    uint32_t polled_audio_lease_capacity;
} TdvEngineConfig;
#define TDV_ENGINE_CONFIG_MIN_SIZE 56
#define TDV_ENGINE_CONFIG_ABI_MINOR 1

/* A session capturing one application (by its name) and the default microphone into polled audio:
 * input, minor 0 or 1, at least 24 bytes. With the extension pipeline below, the C interface makes
 * these two kinds of session only: no pushed PCM, no recording. */
typedef struct TdvAppMicConfig {
    TdvAbiVersion header;
    const char* application_name;
    uint32_t application_name_len;
    uint32_t padding0;
} TdvAppMicConfig;
#define TDV_APP_MIC_CONFIG_MIN_SIZE 24
#define TDV_APP_MIC_CONFIG_ABI_MINOR 1

/* A session routing an extension source through an extension operator into an extension endpoint,
 * all registered on the engine: input, minor 0 to 2, at least 120 bytes. */
typedef struct TdvPipelineConfig {
    TdvAbiVersion header;
    const char* source_id;
    uint32_t source_id_len;
    uint32_t padding0;
    const char* source_output;
    uint32_t source_output_len;
    uint32_t padding1;
    const char* operator_id;
    uint32_t operator_id_len;
    uint32_t padding2;
    const char* operator_input;
    uint32_t operator_input_len;
    uint32_t padding3;
    const char* operator_output;
    uint32_t operator_output_len;
    uint32_t padding4;
    const char* endpoint_id;
    uint32_t endpoint_id_len;
    uint32_t padding5;
    const char* endpoint_input;
    uint32_t endpoint_input_len;
    uint32_t padding6;
} TdvPipelineConfig;
#define TDV_PIPELINE_CONFIG_MIN_SIZE 120
#define TDV_PIPELINE_CONFIG_ABI_MINOR 2

/* Output records below are written whole by the library, header included. */

#define TDV_SESSION_EVENT_LIFECYCLE 0
#define TDV_SESSION_EVENT_SOURCE_FAILURE 1
#define TDV_SESSION_EVENT_ENDPOINT_FAILURE 2
#define TDV_SESSION_EVENT_ROLLBACK_FAILURE 3
#define TDV_SESSION_EVENT_FINALIZATION_FAILURE 4
#define TDV_SESSION_EVENT_TERMINAL 5

/* One session event: {64, 1, 1}. */
typedef struct TdvSessionEvent {
    TdvAbiVersion header;
    uint32_t kind;
    /* A TDV_SESSION_STATE_* value. */
    uint32_t state;
    uint32_t reserved;
    uint32_t padding0;
    uint64_t session_id;
    uint64_t stem_id;
    uint64_t endpoint_id;
    uint64_t route_id;
    uint64_t failures_total;
} TdvSessionEvent;

/* Event-queue and polled-audio counters of one metrics snapshot: {160, 1, 1}. The audio_queue_*
 * figures count over every stem's queue together: audio_queue_capacity_frames is
 * polled_audio_queue_capacity_frames times the stems, and depth and peak are frames queued in all
 * of them. */
typedef struct TdvSessionMetrics {
    TdvAbiVersion header;
    uint32_t reserved;
    uint32_t padding0;
    uint64_t event_capacity_count;
    uint64_t event_depth_count;
    uint64_t event_peak_depth_count;
    uint64_t events_enqueued_total;
    uint64_t events_dropped_total;
    uint64_t event_receiver_closed_total;
    uint64_t audio_queue_capacity_frames;
    uint64_t audio_queue_depth_frames;
    uint64_t audio_queue_peak_frames;
    uint64_t audio_frames_received_total;
    uint64_t audio_frames_delivered_total;
    uint64_t audio_queue_full_drops_total;
    uint64_t audio_invalid_ownership_drops_total;
    uint64_t audio_lease_capacity_count;
    uint64_t audio_outstanding_leases;
    uint64_t audio_lease_exhausted_total;
    uint64_t audio_batches_polled_total;
    uint64_t audio_frames_polled_total;
} TdvSessionMetrics;

/* Saturating sums over the external sources, the operators and the routes fed by operator outputs:
 * {232, 1, 2}. */
typedef struct TdvExtensionMetrics {
    TdvAbiVersion header;
    uint32_t external_source_count;
    uint32_t operator_count;
    uint32_t derived_route_count;
    uint32_t reserved;
    uint64_t derived_route_max_buffered_payload_bytes;
    uint64_t external_source_emitted_total;
    uint64_t external_source_dropped_total;
    uint64_t external_source_failure_total;
    uint64_t external_source_cancellation_total;
    uint64_t operator_input_queue_capacity;
    uint64_t operator_input_queue_depth;
    uint64_t operator_input_queue_peak;
    uint64_t operator_input_enqueued_total;
    uint64_t operator_input_dropped_total;
    uint64_t operator_processed_total;
    uint64_t operator_output_emitted_total;
    uint64_t operator_output_dropped_total;
    uint64_t operator_process_failure_total;
    uint64_t operator_timeout_total;
    uint64_t operator_cancellation_total;
    uint64_t derived_route_capacity_signals;
    uint64_t derived_route_depth_signals;
    uint64_t derived_route_peak_depth_signals;
    uint64_t derived_route_enqueued_total;
    uint64_t derived_route_received_total;
    uint64_t derived_route_dropped_total;
    /* The four endpoint sums cover only the routes whose endpoint reports observations. */
    uint64_t derived_route_endpoint_frames_received_total;
    uint64_t derived_route_endpoint_frames_delivered_total;
    uint64_t derived_route_endpoint_frames_dropped_total;
    uint64_t derived_route_endpoint_failures_total;
} TdvExtensionMetrics;

#define TDV_ENDPOINT_OBSERVATION_UNAVAILABLE 0
#define TDV_ENDPOINT_OBSERVATION_LIVE 1
#define TDV_ENDPOINT_OBSERVATION_FINALIZED 2

/* One route of a metrics snapshot: {352, 1, 1}. The endpoint_* figures are 0 when the route's
 * endpoint reports no observations. */
typedef struct TdvRouteMetrics {
    TdvAbiVersion header;
    uint64_t route_id;
    uint64_t endpoint_id;
    uint64_t queue_capacity_frames;
    uint64_t queue_depth_frames;
    uint64_t queue_peak_frames;
    uint64_t frames_enqueued_total;
    uint64_t frames_delivered_total;
    uint64_t frames_dropped_total;
    uint64_t overruns_total;
    uint64_t receiver_unavailable_drops_total;
    uint64_t queue_full_drops_total;
    uint64_t shared_reference_exhausted_drops_total;
    uint64_t branch_pool_exhausted_drops_total;
    uint64_t invalid_copy_policy_drops_total;
    uint64_t freeze_failed_drops_total;
    uint64_t discontinuities_total;
    uint64_t source_identity_discontinuities_total;
    uint64_t sequence_discontinuities_total;
    uint64_t timestamp_discontinuities_total;
    uint64_t lineage_epoch_discontinuities_total;
    uint64_t manually_reported_discontinuities_total;
    uint64_t enqueue_to_receive_samples_total;
    uint64_t enqueue_to_receive_invalid_order_total;
    uint64_t enqueue_to_receive_p50_ns;
    uint64_t enqueue_to_receive_p95_ns;
    uint64_t enqueue_to_receive_p99_ns;
    uint64_t enqueue_to_receive_max_ns;
    uint64_t source_timestamp_to_receive_samples_total;
    uint64_t source_timestamp_to_receive_missing_total;
    uint64_t source_timestamp_to_receive_future_total;
    uint64_t source_timestamp_to_receive_p50_ns;
    uint64_t source_timestamp_to_receive_p95_ns;
    uint64_t source_timestamp_to_receive_p99_ns;
    uint64_t source_timestamp_to_receive_max_ns;
    uint64_t worker_failures_total;
    uint64_t shutdown_discarded_total;
    uint64_t endpoint_frames_received_total;
    uint64_t endpoint_frames_delivered_total;
    uint64_t endpoint_frames_dropped_total;
    uint64_t endpoint_discontinuities_total;
    uint64_t endpoint_failures_total;
    /* A TDV_ENDPOINT_OBSERVATION_* value. */
    uint32_t endpoint_observation_stage;
    uint32_t reserved;
    uint64_t endpoint_finalization_failures_total;
} TdvRouteMetrics;

/* One capture source of a metrics snapshot: {176, 1, 1}. */
typedef struct TdvSourceMetrics {
    TdvAbiVersion header;
    uint64_t stem_id;
    uint64_t callback_buffers_total;
    uint64_t capture_frames_enqueued_total;
    uint64_t capture_pool_exhausted_total;
    uint64_t capture_dispatch_queue_full_total;
    uint64_t capture_invalid_buffer_total;
    uint64_t capture_oversized_buffer_total;
    uint64_t capture_stream_errors_total;
    uint64_t capture_timestamp_epoch_clamps_total;
    uint64_t frame_stream_delivered_frames_total;
    uint64_t frame_stream_dropped_newest_frames_total;
    uint64_t runtime_events_enqueued_total;
    uint64_t runtime_events_dropped_total;
    uint64_t ingress_queue_capacity_frames;
    uint64_t ingress_queue_depth_frames;
    uint64_t ingress_queue_peak_frames;
    uint64_t ingress_frames_enqueued_total;
    uint64_t ingress_frames_delivered_total;
    uint64_t ingress_frames_rejected_full_total;
    uint64_t ingress_frames_rejected_cancelled_total;
    uint64_t ingress_frames_discarded_total;
} TdvSourceMetrics;

/* The activity of one capture source: {56, 1, 1}. Frame times are 0 until a frame arrived. */
typedef struct TdvSourceActivity {
    TdvAbiVersion header;
    uint64_t stem_id;
    uint64_t session_started_at_ns;
    uint64_t observed_at_ns;
    uint64_t first_frame_received_at_ns;
    uint64_t latest_frame_received_at_ns;
    uint64_t frames_received_total;
} TdvSourceActivity;

/* One taken batch of polled audio: {40, 1, 1}. */
typedef struct TdvAudioBatch {
    TdvAbiVersion header;
    uint32_t frame_count;
    uint32_t reserved;
    /* Tag TDV_HANDLE_TAG_AUDIO_BATCH; valid until released or the engine is destroyed. */
    TdvHandle batch;
} TdvAudioBatch;

#define TDV_SAMPLE_FORMAT_F32_INTERLEAVED 1

/* One frame of a taken batch: {144, 1, 1}. */
typedef struct TdvAudioFrame {
    TdvAbiVersion header;
    /* TDV_SAMPLE_FORMAT_F32_INTERLEAVED. */
    uint32_t sample_format;
    uint32_t sample_rate_hz;
    uint32_t channel_count;
    uint32_t reserved;
    uint64_t session_id;
    uint64_t source_id;
    uint64_t stem_id;
    uint64_t clock_id;
    uint64_t sequence_number;
    uint64_t timestamp_start_ns;
    uint64_t duration_ns;
    uint32_t source_generation;
    uint32_t padding0;
    uint64_t discontinuity_epoch;
    uint64_t permission_epoch;
    uint64_t endpoint_id;
    uint64_t connector_id;
    uint64_t route_id;
    /* Inside the batch: valid until the batch is released. Interleaved: one sample of each channel
     * in turn. */
    const float* samples;
    /* Every sample of every channel: sample_count / channel_count sample frames (1920 for a 20 ms
     * stereo frame at 48000 Hz, 960 frames of 2 channels). `samples` holds exactly this many. */
    uint32_t sample_count;
    uint32_t reserved1;
} TdvAudioFrame;

/* Creates an engine (16 at most per process) and writes its handle to `out`.
 * Every thread an engine starts blocks SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1,
 * SIGUSR2, SIGALRM and SIGWINCH, so signals sent to the process reach the host's own threads; the
 * host's handlers and its threads' masks are left as they are. Every extension callback on an
 * engine thread runs with the signal mask of the host thread that started the session (the caller
 * of tdv_session_start, recorded as the start spawns the session's threads), set whole; the engine
 * thread's own mask comes back when the callback returns. So what the host blocked stays blocked
 * in callbacks (a signal it reads from a signalfd or sigwait stays its own, and a write to a closed
 * pipe fails with EPIPE where the host blocks or ignores SIGPIPE), and a program a callback starts
 * (fork and exec, posix_spawn, system) gets the host's mask. A signal the host left unblocked may
 * be delivered to that engine thread while a callback runs, and then runs the host's handler there.
 * In a process forked from the one that first used this interface, every call that takes or
 * creates an engine answers TDV_STATUS_FOREIGN_EPOCH at once, before it reads any argument, so
 * whatever its arguments (a NULL or misaligned pointer, a wrong header): the engines, their locks
 * and their threads belong to the parent, which goes on using them. Such a child's exit (exit, or returning
 * from main) runs no exit-time destructor that waits for the parent's threads: it ends at once.
 * What it inherited of the engines stays reachable, so a leak checker at that exit
 * (LeakSanitizer) reports none of it, for live engines and destroyed ones alike: the engine table
 * is left in place, nothing is allocated for it at that exit, and the stacks of the parent's
 * engine threads, still mapped in the child, are scanned as they were in the parent. One hazard
 * lies outside this library: the address sanitizer runtime of GCC 12 (libasan 8) does not take its
 * allocator's locks around a fork, so a child forked while one of the parent's threads (an engine
 * thread included) was inside that allocator may wait for ever at its first allocation or at the
 * leak check of its exit. A host built so with sessions running ends such children with _exit (or
 * execs), or forks while no engine thread runs (no session started, or every one stopped). A child
 * forked inside an extension callback on an engine thread ends as soon as that callback returns
 * to the engine in it: _exit(0), or _exit(1) when the callback returned a non-zero status or
 * unwound; it touches none of the parent's descriptors or queues, and the parent's session loses
 * nothing. */
TDV_API TdvSessionStatus tdv_session_engine_create(const TdvEngineConfig* config, TdvHandle* out);
/* Removes the engine at once: its handle is stale from here on. A running session is stopped in
 * order first; TDV_STATUS_OPERATION_FAILED when that stop fails. Then waits, however long that
 * takes, for every thread of the engine that may call into an extension, an operator thread or an
 * endpoint's thread that a stop gave up on included (once the call it is inside returns, it closes
 * that operator or endpoint and ends).
 * When this returns, no extension callback is running or will begin, and every registration's
 * destroy and release have run: the host may free their user data and unload their code. */
TDV_API TdvSessionStatus tdv_session_engine_destroy(TdvHandle engine);
/* Writes 1 when `engine` names a live engine; otherwise returns why it does not. */
TDV_API TdvSessionStatus tdv_session_engine_is_live(uint32_t* out, TdvHandle engine);

/* Registers an extension's source, operator or endpoint on the engine, for its one session; only
 * before that session is created. One order of checks, the first fault in it answering whatever
 * the later arguments are: in a forked child TDV_STATUS_FOREIGN_EPOCH (11) before any argument is
 * read, as for every call that takes an engine (see tdv_session_engine_create); then the descriptor
 * and ports, as tdv_extension_descriptor_validate checks them and with its statuses (the descriptor
 * whole before `ports`); then the engine: one that is not live answers as
 * tdv_session_engine_is_live does (a stale handle 6, an engine whose destroy has begun 6), and one
 * of its own callbacks gets TDV_STATUS_INVALID_STATE, both
 * before anything of the extension is called; then the callbacks record: `callbacks` NULL
 * TDV_STATUS_NULL_POINTER, not 8-aligned TDV_STATUS_MISALIGNED_POINTER, then its header and fields
 * (extension.h, TdvExtensionCallbacks); then the registration is opened (see extension.h for who
 * owns user_data when it fails). An id the engine already holds is TDV_STATUS_INVALID_ARGUMENT; a call once a
 * session creation has built the engine's host (even one that then failed) is
 * TDV_STATUS_INVALID_STATE. Both come after open: destroy and release then run inside this call,
 * as callbacks of this engine. */
TDV_API TdvSessionStatus tdv_session_engine_register_extension(
    const TdvExtensionDescriptor* descriptor, const TdvExtensionPort* ports, uint32_t port_count,
    const TdvExtensionCallbacks* callbacks, TdvHandle engine);

/* Creates the engine's one session (TDV_STATUS_HANDLE_TABLE_FULL for a second, also after a
 * destroy). The engine's host is built here: a configuration it refuses is
 * TDV_STATUS_OPERATION_FAILED. */
TDV_API TdvSessionStatus tdv_session_create_app_mic(const TdvAppMicConfig* config, TdvHandle* out,
                                                    TdvHandle engine);
/* The ids name registrations on the engine; port names are checked by tdv_session_compile. */
TDV_API TdvSessionStatus tdv_session_create_extension_pipeline(const TdvPipelineConfig* config,
                                                               TdvHandle* out, TdvHandle engine);

/* The session's life: created, compiled, then started (starting, then running); stopped, or failed.
 * Compile and start are allowed once each. A stop may come from any thread at any time: it cancels
 * a start in progress (which then returns TDV_STATUS_CLOSED), waits for it, and reports how the
 * session ended. A stop waits a bounded time for each operator and each extension endpoint (for an
 * endpoint, 1000 ms in which endpoint_consume takes nothing: extension.h); one that overruns it
 * fails the stop (TDV_STATUS_OPERATION_FAILED) and its thread is left to finish that call and close
 * the operator or endpoint, which tdv_session_engine_destroy waits for. A source has no such bound:
 * the stop asks it to end (the cancelled flag of its next source_next call is 1), and waits for the
 * source_next call in progress to return, however long it blocks, so a source_next that blocks
 * holds the stop for as long as it blocks (extension.h).
 *
 * What these and every other function do when called from inside an extension callback of their
 * own engine is stated in extension.h ("Calling the engine from a callback"). */
TDV_API TdvSessionStatus tdv_session_compile(TdvHandle engine, TdvHandle session);
/* A start that fails returns TDV_STATUS_OPERATION_FAILED and leaves the session failed; its events
 * (starting, failed, then a failed terminal event) stay readable. The C interface does not say why
 * it failed: for a session of tdv_session_create_app_mic, no default input device, no running
 * application of that name and a refused capture permission all end the same way, with
 * failures_total 0. A host that must tell them apart looks for the device and the application by
 * its own means. */
TDV_API TdvSessionStatus tdv_session_start(TdvHandle engine, TdvHandle session);
/* Once the handles check out, a stop marks the engine's start cancelled, for good, before it looks
 * at the state: a stop refused with TDV_STATUS_INVALID_STATE because the session is only created or
 * compiled still makes the later tdv_session_start return TDV_STATUS_CLOSED, leaving the session
 * stopped. A stop refused from inside a callback (extension.h) marks nothing.
 * A stop once the session has ended answers by how it ended, as often as it is called:
 * TDV_STATUS_OK after a clean stop (or a start that a stop cancelled), TDV_STATUS_INVALID_STATE
 * after a failed stop, a failed start or a failed compile, with the session left failed. */
TDV_API TdvSessionStatus tdv_session_stop(TdvHandle engine, TdvHandle session);
/* Stops a running session first: TDV_STATUS_OPERATION_FAILED when that stop fails (the session is
 * released all the same, and tdv_session_get_state answers TDV_SESSION_STATE_FAILED, as after a
 * failed tdv_session_stop). A session in any other state, one whose stop already failed included,
 * is released and the call returns TDV_STATUS_OK. Taken audio batches stay readable until
 * released. */
TDV_API TdvSessionStatus tdv_session_destroy(TdvHandle engine, TdvHandle session);
/* A TDV_SESSION_STATE_* value; answers without waiting for a start or stop in progress. */
TDV_API TdvSessionStatus tdv_session_get_state(uint32_t* out, TdvHandle engine, TdvHandle session);

/* Polling never waits for data: TDV_STATUS_NOT_READY says nothing is queued now, and
 * TDV_STATUS_CLOSED that the event queue has ended. Events and metrics are readable once the
 * session started (also after it stopped, or when its start failed); audio only while it runs. A
 * poll from a host thread waits while a start or a stop runs; from an extension callback, see
 * extension.h. */
TDV_API TdvSessionStatus tdv_session_event_poll(TdvSessionEvent* out, TdvHandle engine,
                                                TdvHandle session);
TDV_API TdvSessionStatus tdv_session_metrics_poll(TdvSessionMetrics* out, TdvHandle engine,
                                                  TdvHandle session);
TDV_API TdvSessionStatus tdv_session_extension_metrics_poll(TdvExtensionMetrics* out,
                                                            TdvHandle engine, TdvHandle session);
/* Each call takes a fresh snapshot: a count and an entry read by two calls may differ. */
TDV_API TdvSessionStatus tdv_session_route_metrics_count(uint32_t* out, TdvHandle engine,
                                                         TdvHandle session);
TDV_API TdvSessionStatus tdv_session_route_metrics_at(uint32_t index, TdvRouteMetrics* out,
                                                      TdvHandle engine, TdvHandle session);
TDV_API TdvSessionStatus tdv_session_source_metrics_count(uint32_t* out, TdvHandle engine,
                                                          TdvHandle session);
TDV_API TdvSessionStatus tdv_session_source_metrics_at(uint32_t index, TdvSourceMetrics* out,
                                                       TdvHandle engine, TdvHandle session);
TDV_API TdvSessionStatus tdv_session_source_activity_at(uint32_t index, TdvSourceActivity* out,
                                                        TdvHandle engine, TdvHandle session);
/* Takes one batch; TDV_STATUS_HANDLE_TABLE_FULL while polled_audio_lease_capacity batches are held.
 * An extension pipeline session has no polled audio: TDV_STATUS_OPERATION_FAILED while it runs. */
TDV_API TdvSessionStatus tdv_session_audio_poll(TdvAudioBatch* out, TdvHandle engine,
                                                TdvHandle session);
TDV_API TdvSessionStatus tdv_session_audio_batch_frame(uint32_t index, TdvAudioFrame* out,
                                                       TdvHandle engine, TdvHandle batch);
/* Gives the batch back; its frames' samples are not to be read afterwards. */
TDV_API TdvSessionStatus tdv_session_audio_batch_release(TdvHandle engine, TdvHandle batch);

#ifdef __cplusplus
}
#endif

#endif
