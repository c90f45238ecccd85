/* A native host capturing an application and the default microphone of the simulated audio host,
 * polling the audio in batches: the frames' format and continuity, the lease limit, the batch
 * handle checks, audio after stop, a batch held past the session's destruction, and a child forked
 * while the thread that drives the devices runs. */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host.h"
#include "tdvtest.h"

static void host_command(const char* json) {
    char reply[512];
    tdvtest_command(json, reply, sizeof reply);
    if (strstr(reply, "\"ok\":true") == NULL) {
        fprintf(stderr, "host command %s failed: %s\n", json, reply);
        ++failures;
    }
}

/* The simulated host runs on its manual clock, moved on by a thread of this test as a device's own
 * thread would: in steps of 5 ms, no faster than real time, and never more than 80 ms ahead of the
 * microphone audio the host has taken (whole 20 ms frames). The capture's hand-off holds nine of the
 * microphone's 512-sample (10.7 ms) buffers beside the one its reader holds, so however long a busy
 * machine keeps the engine's threads off the processor, the clock waits for them and nothing may be
 * lost: any loss is a fault. */
enum { CLOCK_STEP_MS = 5, CLOCK_LEAD_MS = 80, FRAME_MS = 20 };

static atomic_uint_least64_t mic_frames_taken;
static atomic_int clock_running;
static atomic_int clock_refused;
static pthread_t clock_thread;

static void* drive_clock(void* unused) {
    const uint64_t started = now_ms();
    uint64_t moved_ms = 0;
    char command[96];
    char reply[256];
    (void)unused;
    snprintf(command, sizeof command, "{\"cmd\":\"advance_clock\",\"duration_ns\":%d}", CLOCK_STEP_MS * 1000000);
    while (atomic_load(&clock_running)) {
        const uint64_t allowed_ms = (uint64_t)atomic_load(&mic_frames_taken) * FRAME_MS + CLOCK_LEAD_MS;
        if (moved_ms + CLOCK_STEP_MS <= allowed_ms && moved_ms + CLOCK_STEP_MS <= now_ms() - started) {
            tdvtest_command(command, reply, sizeof reply);
            if (strstr(reply, "\"ok\":true") == NULL) atomic_store(&clock_refused, 1);
            moved_ms += CLOCK_STEP_MS;
        } else {
            sleep_ms(1);
        }
    }
    return NULL;
}

static void start_clock(void) {
    atomic_store(&clock_running, 1);
    CHECK(pthread_create(&clock_thread, NULL, drive_clock, NULL) == 0);
}

static void stop_clock(void) {
    atomic_store(&clock_running, 0);
    CHECK(pthread_join(clock_thread, NULL) == 0);
    CHECK(!atomic_load(&clock_refused));
}

/* The manual clock, from the real monotonic time on: the capture's timeline maps the host's clock
 * onto the session's, which reads real time. */
static void use_manual_clock(void) {
    char reply[256];
    const char* field;
    struct timespec now;
    uint64_t host_ns;
    uint64_t real_ns;
    char command[96];
    host_command("{\"cmd\":\"use_manual_clock\",\"start_ns\":1000000000}");
    tdvtest_command("{\"cmd\":\"host_time\"}", reply, sizeof reply);
    field = strstr(reply, "\"monotonic_ns\":");
    CHECK(field != NULL);
    if (field == NULL) return;
    host_ns = strtoull(field + strlen("\"monotonic_ns\":"), NULL, 10);
    clock_gettime(CLOCK_MONOTONIC, &now);
    real_ns = (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
    if (real_ns <= host_ns) return;
    snprintf(command, sizeof command, "{\"cmd\":\"advance_clock\",\"duration_ns\":%llu}",
             (unsigned long long)(real_ns - host_ns));
    host_command(command);
}

static int all_bytes(const void* memory, size_t size, unsigned char value) {
    const unsigned char* bytes = (const unsigned char*)memory;
    size_t i;
    for (i = 0; i < size; ++i) {
        if (bytes[i] != value) return 0;
    }
    return 1;
}

/* The per-route and per-source records of the two captures: each indexed below its count, a record
 * at the count refused with the caller's memory untouched. */
static void check_indexed_metrics(TdvHandle engine, TdvHandle session) {
    uint32_t routes = 0;
    uint32_t sources = 0;
    TdvRouteMetrics route;
    TdvSourceMetrics source;
    TdvSourceActivity activity;
    CHECK_STATUS(tdv_session_route_metrics_count(&routes, engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_source_metrics_count(&sources, engine, session), TDV_STATUS_OK);
    CHECK(routes == 2 && sources == 2);
    memset(&route, 0xA5, sizeof route);
    CHECK_STATUS(tdv_session_route_metrics_at(routes, &route, engine, session), TDV_STATUS_OUT_OF_RANGE);
    CHECK(all_bytes(&route, sizeof route, 0xA5));
    CHECK_STATUS(tdv_session_route_metrics_at(routes - 1, &route, engine, session), TDV_STATUS_OK);
    CHECK(route.header.struct_size == 352 && route.header.abi_minor == 1 && route.reserved == 0);
    CHECK(route.route_id != 0 && route.endpoint_id != 0 && route.frames_delivered_total > 0);
    CHECK(route.endpoint_observation_stage == TDV_ENDPOINT_OBSERVATION_LIVE);
    memset(&source, 0xA5, sizeof source);
    CHECK_STATUS(tdv_session_source_metrics_at(sources, &source, engine, session), TDV_STATUS_OUT_OF_RANGE);
    CHECK(all_bytes(&source, sizeof source, 0xA5));
    CHECK_STATUS(tdv_session_source_metrics_at(0, &source, engine, session), TDV_STATUS_OK);
    CHECK(source.header.struct_size == 176 && source.stem_id != 0 && source.callback_buffers_total > 0);
    CHECK_STATUS(tdv_session_source_activity_at(sources, &activity, engine, session), TDV_STATUS_OUT_OF_RANGE);
    CHECK_STATUS(tdv_session_source_activity_at(1, &activity, engine, session), TDV_STATUS_OK);
    CHECK(activity.header.struct_size == 56 && activity.frames_received_total > 0);
    CHECK(activity.first_frame_received_at_ns != 0 &&
          activity.latest_frame_received_at_ns >= activity.first_frame_received_at_ns);
}

static const float ramp_step = 1.0f / 32768.0f;

/* The simulated ramp rises by one step per sample and wraps from just under 1 to -1. */
static int ramp_follows(float previous, float next) {
    return next == previous + ramp_step || (previous == 32767.0f / 32768.0f && next == -1.0f);
}

static int frame_is_ramp(const TdvAudioFrame* frame) {
    uint32_t i;
    for (i = 1; i < frame->sample_count; ++i) {
        if (!ramp_follows(frame->samples[i - 1], frame->samples[i])) return 0;
    }
    return 1;
}

typedef struct StemTrack {
    uint64_t stem_id;
    uint64_t last_sequence;
    float last_sample;
    int seen;
    /* Microphone frames that do not continue the previous one. */
    uint64_t breaks;
} StemTrack;

static int check_batch(TdvHandle engine, const TdvAudioBatch* batch, StemTrack track_of[2], uint64_t* microphone);

/* Every batch the test takes is checked as it comes, so that the microphone's continuity holds over
 * the whole run, not only its start: the two stems' tracks, the microphone's stem and its frames. */
static StemTrack tracks[2];
static uint64_t mic_stem;
static int mic_frames;

/* Takes one batch, waiting up to ten seconds while none is queued, checks its frames and tells the
 * clock how many microphone (mono) frames it took. */
static uint64_t take_batch(TdvHandle engine, TdvHandle session, TdvAudioBatch* batch) {
    const uint64_t deadline = now_ms() + 10000;
    for (;;) {
        const uint64_t status = tdv_session_audio_poll(batch, engine, session);
        if (status == TDV_STATUS_OK) {
            uint32_t index;
            for (index = 0; index < batch->frame_count; ++index) {
                TdvAudioFrame frame;
                if (tdv_session_audio_batch_frame(index, &frame, engine, batch->batch) == TDV_STATUS_OK &&
                    frame.channel_count == 1) {
                    atomic_fetch_add(&mic_frames_taken, 1);
                }
            }
            mic_frames += check_batch(engine, batch, tracks, &mic_stem);
        }
        if (status != TDV_STATUS_NOT_READY || now_ms() > deadline) return status;
        sleep_ms(2);
    }
}

/* Frames the session dropped and counted anywhere on the way from a capture to the host: none, on
 * the paced clock. */
static uint64_t counted_drops(TdvHandle engine, TdvHandle session) {
    TdvSessionMetrics metrics;
    TdvRouteMetrics route;
    TdvSourceMetrics source;
    uint32_t routes = 0;
    uint32_t sources = 0;
    uint32_t i;
    uint64_t drops = 0;
    CHECK_STATUS(tdv_session_metrics_poll(&metrics, engine, session), TDV_STATUS_OK);
    drops += metrics.audio_queue_full_drops_total;
    CHECK_STATUS(tdv_session_route_metrics_count(&routes, engine, session), TDV_STATUS_OK);
    for (i = 0; i < routes; ++i) {
        CHECK_STATUS(tdv_session_route_metrics_at(i, &route, engine, session), TDV_STATUS_OK);
        drops += route.frames_dropped_total;
    }
    CHECK_STATUS(tdv_session_source_metrics_count(&sources, engine, session), TDV_STATUS_OK);
    for (i = 0; i < sources; ++i) {
        CHECK_STATUS(tdv_session_source_metrics_at(i, &source, engine, session), TDV_STATUS_OK);
        drops += source.capture_pool_exhausted_total + source.capture_dispatch_queue_full_total +
                 source.frame_stream_dropped_newest_frames_total + source.ingress_frames_rejected_full_total +
                 source.ingress_frames_discarded_total;
    }
    return drops;
}

/* Reads every frame of the batch: format, rising sequence numbers per stem, and for the microphone
 * (the one ramp) samples that continue the previous frame's; a frame that does not is a break.
 * Returns how many microphone frames. */
static int check_batch(TdvHandle engine, const TdvAudioBatch* batch, StemTrack track_of[2], uint64_t* microphone) {
    int taken = 0;
    uint32_t index;
    CHECK(batch->header.struct_size == 40 && batch->header.abi_minor == 1);
    CHECK(batch->frame_count >= 1 && batch->frame_count <= 8);
    for (index = 0; index < batch->frame_count; ++index) {
        TdvAudioFrame frame;
        StemTrack* track = NULL;
        int t;
        CHECK_STATUS(tdv_session_audio_batch_frame(index, &frame, engine, batch->batch), TDV_STATUS_OK);
        CHECK(frame.header.struct_size == 144 && frame.header.abi_minor == 1);
        CHECK(frame.reserved == 0 && frame.padding0 == 0 && frame.reserved1 == 0 && frame.clock_id == 1);
        CHECK(frame.sample_format == TDV_SAMPLE_FORMAT_F32_INTERLEAVED);
        /* 20 ms per frame. The microphone is mono; the application comes as its tap delivers it
         * (the simulated process tap is stereo). */
        CHECK(frame.sample_rate_hz == 48000 && frame.channel_count >= 1);
        CHECK(frame.sample_count == 960 * frame.channel_count && frame.samples != NULL);
        CHECK(frame.duration_ns == 20000000);
        if (frame.sample_count < 2 || frame.samples == NULL) continue;
        if (*microphone == 0 && frame.channel_count == 1 && frame_is_ramp(&frame)) *microphone = frame.stem_id;
        if (frame.stem_id == *microphone) CHECK(frame.channel_count == 1 && frame.sample_count == 960);
        for (t = 0; t < 2 && track == NULL; ++t) {
            if (!track_of[t].seen || track_of[t].stem_id == frame.stem_id) track = &track_of[t];
        }
        CHECK(track != NULL);
        if (track == NULL) continue;
        if (track->seen) CHECK(frame.sequence_number > track->last_sequence);
        if (frame.stem_id == *microphone) {
            CHECK(frame_is_ramp(&frame));
            if (track->seen && (frame.sequence_number != track->last_sequence + 1 ||
                                !ramp_follows(track->last_sample, frame.samples[0]))) {
                ++track->breaks;
            }
            ++taken;
        }
        track->stem_id = frame.stem_id;
        track->seen = 1;
        track->last_sequence = frame.sequence_number;
        track->last_sample = frame.samples[frame.sample_count - 1];
    }
    return taken;
}

/* A child forked while the capture runs (and the clock's thread, in the host's callbacks) ends
 * through exit, its library's and the simulated host's
 * exit-time destructors included; the parent's capture delivers on. An exit takes a fraction of a
 * second on an idle machine and can take seconds on a busy one: the limit only tells an exit from
 * the hang for ever (a lock held by a thread the child does not have) it guards against. Under the address
 * sanitizer the child leaves at once instead: forked while the capture's threads allocate, its
 * leak check could wait for ever on an allocator lock one of them held. */
static void check_forked_child_exits(TdvHandle engine, TdvHandle session) {
    const struct timespec slice = {0, 10 * 1000 * 1000};
    TdvAudioBatch batch;
    int waited_ms = 0;
    int status = 0;
    int frames = 0;
    uint64_t deadline;
    const pid_t child = fork();
    if (child == 0) {
        const int refused = tdv_session_audio_poll(&batch, engine, session) == TDV_STATUS_FOREIGN_EPOCH;
#ifdef __SANITIZE_ADDRESS__
        _exit(refused ? 0 : 1);
#else
        exit(refused ? 0 : 1);
#endif
    }
    CHECK(child > 0);
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0 && waited_ms < 20000) {
        nanosleep(&slice, NULL);
        waited_ms += 10;
    }
    if (waited_ms >= 20000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        CHECK(!"the forked child ended within 20 s");
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    deadline = now_ms() + 10000;
    while (frames < 10 && now_ms() < deadline) {
        if (take_batch(engine, session, &batch) != TDV_STATUS_OK) break;
        frames += (int)batch.frame_count;
        CHECK_STATUS(tdv_session_audio_batch_release(engine, batch.batch), TDV_STATUS_OK);
    }
    CHECK(frames >= 10);
}

static TdvAppMicConfig app_mic_config(const char* name) {
    TdvAppMicConfig config;
    memset(&config, 0, sizeof config);
    config.header.struct_size = sizeof config;
    config.header.abi_major = 1;
    config.header.abi_minor = 1;
    config.application_name = name;
    config.application_name_len = (uint32_t)strlen(name);
    return config;
}

/* An application-and-microphone session on an engine of `engine_config`. */
static uint64_t create_app_mic_session(const TdvEngineConfig* engine_config) {
    const TdvAppMicConfig config = app_mic_config("Player");
    TdvHandle engine;
    TdvHandle session;
    uint64_t created;
    CHECK_STATUS(tdv_session_engine_create(engine_config, &engine), TDV_STATUS_OK);
    created = tdv_session_create_app_mic(&config, &session, engine);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    return created;
}

int main(void) {
    const TdvEngineConfig engine_config = facade_engine_config();
    const TdvAppMicConfig config = app_mic_config("Player");
    TdvHandle engine;
    TdvHandle other;
    TdvHandle session;
    TdvAudioBatch held[4];
    TdvAudioBatch batch;
    TdvAudioBatch kept;
    TdvAudioFrame frame;
    TdvSessionMetrics metrics;
    TdvSessionEvent event;
    uint64_t status;
    uint64_t deadline;
    int i;

    host_command("{\"cmd\":\"reset\"}");
    host_command("{\"cmd\":\"set_os_version\",\"major\":14,\"minor\":4}");
    host_command("{\"cmd\":\"add_microphone\",\"uid\":\"ramp-mic\",\"name\":\"Ramp\",\"formats\":[{\"sample_rate_hz\":"
                 "48000,\"channels\":1,\"sample_format\":\"f32\"}],\"signal\":{\"kind\":\"ramp\"}}");
    host_command("{\"cmd\":\"set_default_input\",\"uid\":\"ramp-mic\"}");
    host_command("{\"cmd\":\"add_process\",\"bundle_id\":\"com.example.player\",\"application\":{\"localized_name\":"
                 "\"Player\"},\"signal\":{\"kind\":\"sine\"}}");
    use_manual_clock();
    if (failures != 0) return EXIT_FAILURE;

    CHECK_STATUS(tdv_session_engine_create(&engine_config, &engine), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_create(&engine_config, &other), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_create_app_mic(&config, &session, engine), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_compile(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OK);
    if (failures != 0) return EXIT_FAILURE;
    start_clock();

    /* A second of the microphone, in order and unbroken (and so is every frame taken after it). */
    deadline = now_ms() + 30000;
    while (mic_frames < 50 && now_ms() < deadline) {
        status = take_batch(engine, session, &batch);
        CHECK_STATUS(status, TDV_STATUS_OK);
        if (status != TDV_STATUS_OK) break;
        CHECK_STATUS(tdv_session_audio_batch_frame(batch.frame_count, &frame, engine, batch.batch),
                     TDV_STATUS_OUT_OF_RANGE);
        CHECK_STATUS(tdv_session_audio_batch_frame(0, &frame, other, batch.batch), TDV_STATUS_FOREIGN_EPOCH);
        CHECK_STATUS(tdv_session_audio_batch_release(engine, batch.batch), TDV_STATUS_OK);
        CHECK_STATUS(tdv_session_audio_batch_release(engine, batch.batch), TDV_STATUS_STALE_HANDLE);
        CHECK_STATUS(tdv_session_audio_batch_frame(0, &frame, engine, batch.batch), TDV_STATUS_STALE_HANDLE);
    }
    CHECK(mic_stem != 0);
    CHECK(mic_frames >= 50);
    CHECK(counted_drops(engine, session) == 0);
    check_indexed_metrics(engine, session);
    check_forked_child_exits(engine, session);

    /* Every lease out: the next poll is refused until one comes back. */
    for (i = 0; i < 4; ++i) CHECK_STATUS(take_batch(engine, session, &held[i]), TDV_STATUS_OK);
    sleep_ms(60);
    memset(&batch, 0xA5, sizeof batch);
    CHECK_STATUS(tdv_session_audio_poll(&batch, engine, session), TDV_STATUS_HANDLE_TABLE_FULL);
    CHECK(all_bytes(&batch, sizeof batch, 0xA5));
    CHECK_STATUS(tdv_session_audio_batch_release(engine, held[0].batch), TDV_STATUS_OK);
    CHECK_STATUS(take_batch(engine, session, &held[0]), TDV_STATUS_OK);
    for (i = 1; i < 4; ++i) CHECK_STATUS(tdv_session_audio_batch_release(engine, held[i].batch), TDV_STATUS_OK);
    kept = held[0];

    /* After stop: no audio, events and metrics still answer. The devices deliver nothing more; the
     * stop delivers everything, and nothing was lost. */
    stop_clock();
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_OK);
    CHECK(counted_drops(engine, session) == 0);
    /* Every microphone frame taken in the whole run continued the one before it. */
    for (i = 0; i < 2; ++i) {
        if (tracks[i].stem_id == mic_stem) CHECK(tracks[i].breaks == 0);
    }
    CHECK_STATUS(tdv_session_audio_poll(&batch, engine, session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_event_poll(&event, engine, session), TDV_STATUS_OK);
    CHECK(event.kind == TDV_SESSION_EVENT_LIFECYCLE && event.state == TDV_SESSION_STATE_STARTING);
    CHECK_STATUS(tdv_session_metrics_poll(&metrics, engine, session), TDV_STATUS_OK);
    CHECK(metrics.header.struct_size == 160 && metrics.audio_lease_capacity_count == 4);
    CHECK(metrics.audio_outstanding_leases == 1 && metrics.audio_lease_exhausted_total >= 1);

    /* A batch held past the session's end keeps its samples until it is released. */
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OK);
    for (i = 0; i < (int)kept.frame_count; ++i) {
        uint32_t s;
        float sum = 0.0f;
        CHECK_STATUS(tdv_session_audio_batch_frame((uint32_t)i, &frame, engine, kept.batch), TDV_STATUS_OK);
        for (s = 0; s < frame.sample_count; ++s) sum += frame.samples[s] * frame.samples[s];
        CHECK(sum > 0.0f);
    }
    CHECK_STATUS(tdv_session_audio_batch_release(engine, kept.batch), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    host_command("{\"cmd\":\"use_real_clock\"}");

    /* A configuration the host refuses surfaces when the host is built, at session creation. */
    check_polled_audio_limits(create_app_mic_session, "application-and-microphone");
    CHECK_STATUS(tdv_session_engine_destroy(other), TDV_STATUS_OK);

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_app_mic: ok\n");
    return EXIT_SUCCESS;
}
