/* What every C test program shares: the failure count, the two checks, and the engine configuration
 * the facade runs with. Header-only; each test program includes it once. */
#ifndef TDV_TESTS_C_CHECKS_H
#define TDV_TESTS_C_CHECKS_H

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "tindervox/tindervox.h"

/* A failed check prints to stderr, adds one to this counter and lets the test run on, so a program
   must read the counter before choosing its exit code. The counter is a plain static int: each
   translation unit has its own, and checks belong on one thread at a time. */
static int failures = 0;

/* Being one statement, it can be the body of an unbraced if. The condition is evaluated once, so
   it may hold a call with side effects. */
#define CHECK(condition)                                                                  \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
            ++failures;                                                                   \
        }                                                                                 \
    } while (0)

/* The call runs once; `expected` is evaluated again on failure. The underscore in `status_` lets
   callers pass a variable named `status` without shadowing it. */
#define CHECK_STATUS(call, expected)                                                                \
    do {                                                                                            \
        const uint64_t status_ = (call);                                                            \
        if (status_ != (uint64_t)(expected)) {                                                      \
            fprintf(stderr, "%s:%d: %s returned %llu, expected %u\n", __FILE__, __LINE__, #call,    \
                    (unsigned long long)status_, (unsigned)(expected));                             \
            ++failures;                                                                             \
        }                                                                                           \
    } while (0)

/* The values the engine facade runs with. */
static inline TdvEngineConfig facade_engine_config(void) {
    TdvEngineConfig config;
    /* Fields not set below are zero rather than indeterminate. */
    memset(&config, 0, sizeof config);
    config.header.struct_size = sizeof config;
    config.header.abi_major = 1;
    config.header.abi_minor = 1;
    config.source_queue_capacity_frames = 32;
    config.capture_frame_capacity_frames = 32;
    config.capture_runtime_event_capacity = 8;
    config.runtime_work_budget_frames = 64;
    config.runtime_idle_poll_interval_ms = 1;
    config.runtime_ready_timeout_ms = 1000;
    config.session_event_capacity = 32;
    config.polled_audio_queue_capacity_frames = 32;
    /* The microphone test's check_batch accepts 1 to 8 frames per batch, so change both together. */
    config.polled_audio_batch_capacity_frames = 8;
    /* The microphone test holds four batches and expects the next poll to be refused. */
    config.polled_audio_lease_capacity = 4;
    return config;
}

#endif
