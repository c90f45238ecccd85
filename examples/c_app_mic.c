/* A native host in plain C: captures an application and the default microphone and polls their
 * audio, through the public headers and libtindervox alone.
 *
 * The simulated audio host of the build stands in for the machine: the program first adds a
 * microphone playing 440 Hz and an application "Player" playing 1 kHz. Then: engine, application and
 * microphone session, compile, start, poll 25 frames of each stem, stop, read the events and the
 * metrics, destroy. It prints what it got and exits non-zero when a result is wrong, so it runs as a
 * test as well.
 *
 * Build it by hand from the repository, after scripts/demo:
 *   cc -std=c11 -I include -I platform/virtual/include examples/c_app_mic.c \
 *      -L build -ltindervox -ltindervox-vhost -Wl,-rpath,"$PWD/build" -lm -o c_app_mic */
#define _POSIX_C_SOURCE 200809L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "tdvtest.h"
#include "tindervox/tindervox.h"

#define FRAMES_PER_STEM 25
#define FRAME_SAMPLES 960 /* per channel: 20 ms at 48 kHz */

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "c_app_mic: FAILED: %s\n", what);
        ++failures;
    }
}

/* A call that must succeed; prints the status otherwise. */
static int ok(TdvSessionStatus status, const char* call) {
    if (status != TDV_STATUS_OK) {
        fprintf(stderr, "c_app_mic: FAILED: %s returned %llu\n", call, (unsigned long long)status);
        ++failures;
        return 0;
    }
    return 1;
}

static void host(const char* command) {
    char reply[512];
    tdvtest_command(command, reply, sizeof reply);
    if (strstr(reply, "\"ok\":true") == NULL) {
        fprintf(stderr, "c_app_mic: FAILED: host command %s: %s\n", command, reply);
        ++failures;
    }
}

static uint64_t now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static void sleep_ms(long ms) {
    const struct timespec wait = {0, ms * 1000000L};
    nanosleep(&wait, NULL);
}

/* What arrived of one stem. */
typedef struct Stem {
    uint64_t stem_id;
    uint32_t channels;
    uint32_t frames;
    double sum_of_squares;
    uint64_t samples;
} Stem;

static Stem* stem_of(Stem stems[2], uint64_t stem_id) {
    int i;
    for (i = 0; i < 2; ++i) {
        if (stems[i].frames == 0 || stems[i].stem_id == stem_id) {
            stems[i].stem_id = stem_id;
            return &stems[i];
        }
    }
    return NULL;
}

/* Every frame of one taken batch: its format, and its samples into its stem's level. */
static void read_batch(TdvHandle engine, const TdvAudioBatch* batch, Stem stems[2]) {
    uint32_t index;
    for (index = 0; index < batch->frame_count; ++index) {
        TdvAudioFrame frame;
        Stem* stem;
        uint32_t i;
        if (!ok(tdv_session_audio_batch_frame(index, &frame, engine, batch->batch), "tdv_session_audio_batch_frame")) {
            return;
        }
        check(frame.sample_format == TDV_SAMPLE_FORMAT_F32_INTERLEAVED && frame.sample_rate_hz == 48000,
              "frames are 32-bit float at 48 kHz");
        check(frame.sample_count == FRAME_SAMPLES * frame.channel_count, "frames hold 20 ms of every channel");
        stem = stem_of(stems, frame.stem_id);
        check(stem != NULL, "frames come from two stems");
        if (stem == NULL) continue;
        stem->channels = frame.channel_count;
        stem->frames += 1;
        for (i = 0; i < frame.sample_count; ++i) stem->sum_of_squares += (double)frame.samples[i] * frame.samples[i];
        stem->samples += frame.sample_count;
    }
}

static int enough(const Stem stems[2]) {
    return stems[0].frames >= FRAMES_PER_STEM && stems[1].frames >= FRAMES_PER_STEM;
}

int main(void) {
    /* The ranges and these values of each field: include/tindervox/session.h. */
    TdvEngineConfig engine_config;
    TdvAppMicConfig session_config;
    TdvHandle engine;
    TdvHandle session;
    TdvSessionEvent event;
    TdvSessionMetrics metrics;
    Stem stems[2];
    uint32_t state = 0;
    uint32_t polled = 0;
    uint64_t deadline;
    int i;

    /* The simulated machine. */
    host("{\"cmd\":\"reset\"}");
    host("{\"cmd\":\"set_os_version\",\"major\":14,\"minor\":4}");
    host("{\"cmd\":\"add_microphone\",\"uid\":\"mic\",\"name\":\"Mic\",\"formats\":[{\"sample_rate_hz\":48000,"
         "\"channels\":1,\"sample_format\":\"f32\"}],\"signal\":{\"kind\":\"sine\",\"frequency_hz\":440.0,"
         "\"amplitude\":0.5}}");
    host("{\"cmd\":\"set_default_input\",\"uid\":\"mic\"}");
    host("{\"cmd\":\"add_process\",\"bundle_id\":\"com.example.player\",\"application\":{\"localized_name\":"
         "\"Player\"},\"signal\":{\"kind\":\"sine\",\"frequency_hz\":1000.0,\"amplitude\":0.5}}");
    if (failures != 0) return EXIT_FAILURE;

    memset(&engine_config, 0, sizeof engine_config);
    engine_config.header.struct_size = sizeof engine_config;
    engine_config.header.abi_major = 1;
    engine_config.header.abi_minor = TDV_ENGINE_CONFIG_ABI_MINOR;
    engine_config.source_queue_capacity_frames = 32;
    engine_config.capture_frame_capacity_frames = 32;
    engine_config.capture_runtime_event_capacity = 8;
    engine_config.runtime_work_budget_frames = 64;
    engine_config.runtime_idle_poll_interval_ms = 1;
    engine_config.runtime_ready_timeout_ms = 1000;
    engine_config.session_event_capacity = 32;
    engine_config.polled_audio_queue_capacity_frames = 32;
    engine_config.polled_audio_batch_capacity_frames = 8;
    engine_config.polled_audio_lease_capacity = 4;

    memset(&session_config, 0, sizeof session_config);
    session_config.header.struct_size = sizeof session_config;
    session_config.header.abi_major = 1;
    session_config.header.abi_minor = TDV_APP_MIC_CONFIG_ABI_MINOR;
    session_config.application_name = "Player"; /* UTF-8, not NUL-terminated: the length counts */
    session_config.application_name_len = 6;

    if (!ok(tdv_session_engine_create(&engine_config, &engine), "tdv_session_engine_create")) return EXIT_FAILURE;
    if (!ok(tdv_session_create_app_mic(&session_config, &session, engine), "tdv_session_create_app_mic") ||
        !ok(tdv_session_compile(engine, session), "tdv_session_compile") ||
        !ok(tdv_session_start(engine, session), "tdv_session_start")) {
        tdv_session_engine_destroy(engine);
        return EXIT_FAILURE;
    }

    /* Polling never waits: sleep a little while nothing is queued. */
    memset(stems, 0, sizeof stems);
    deadline = now_ms() + 20000;
    while (!enough(stems) && now_ms() < deadline) {
        TdvAudioBatch batch;
        const TdvSessionStatus status = tdv_session_audio_poll(&batch, engine, session);
        if (status == TDV_STATUS_NOT_READY) {
            sleep_ms(5);
            continue;
        }
        if (!ok(status, "tdv_session_audio_poll")) break;
        read_batch(engine, &batch, stems);
        polled += batch.frame_count;
        ok(tdv_session_audio_batch_release(engine, batch.batch), "tdv_session_audio_batch_release");
    }

    ok(tdv_session_stop(engine, session), "tdv_session_stop");
    ok(tdv_session_get_state(&state, engine, session), "tdv_session_get_state");
    check(state == TDV_SESSION_STATE_STOPPED, "the session ends stopped");

    /* The lifecycle: starting, running, stopping, stopped, then the terminal event. */
    printf("c_app_mic: events");
    while (tdv_session_event_poll(&event, engine, session) == TDV_STATUS_OK) {
        printf(" %u/%u", event.kind, event.state);
        check(event.kind == TDV_SESSION_EVENT_LIFECYCLE || event.kind == TDV_SESSION_EVENT_TERMINAL,
              "no failure events");
    }
    printf(" (kind/state)\n");

    if (ok(tdv_session_metrics_poll(&metrics, engine, session), "tdv_session_metrics_poll")) {
        printf("c_app_mic: %llu frames polled in %llu batches, %llu dropped by a full queue\n",
               (unsigned long long)metrics.audio_frames_polled_total,
               (unsigned long long)metrics.audio_batches_polled_total,
               (unsigned long long)metrics.audio_queue_full_drops_total);
        check(metrics.audio_frames_polled_total == polled, "the metrics count every frame polled");
        check(metrics.audio_outstanding_leases == 0, "every batch was given back");
    }

    ok(tdv_session_destroy(engine, session), "tdv_session_destroy");
    ok(tdv_session_engine_destroy(engine), "tdv_session_engine_destroy");

    /* The microphone is mono, the simulated application stereo; both play a 0.5 sine (RMS 0.354). */
    check(enough(stems), "25 frames of each stem within 20 s");
    for (i = 0; i < 2; ++i) {
        const double rms = stems[i].samples == 0 ? 0.0 : sqrt(stems[i].sum_of_squares / (double)stems[i].samples);
        printf("c_app_mic: stem %llu: %u frames, %u channel(s), RMS %.3f\n", (unsigned long long)stems[i].stem_id,
               stems[i].frames, stems[i].channels, rms);
        check(rms > 0.3 && rms < 0.4, "each stem carries its tone");
    }
    check(stems[0].channels + stems[1].channels == 3, "one mono stem (microphone), one stereo (application)");

    printf("c_app_mic: %s\n", failures == 0 ? "OK" : "FAILED");
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
