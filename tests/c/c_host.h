/* What the native-host tests share beside the checks of c_checks.h: a clock, and a small
 * extension written here in C (a source counting items, an operator passing them on, an endpoint
 * counting what reaches it) whose behaviour each test can bend: a slow or failing prepare, a failing
 * finish, a hook run inside prepare, destroy or release, a slow operator. Every call made after the
 * test marked its engine destroyed is counted as late. Header-only (static inline helpers); each
 * test program includes it once. */
#ifndef TDV_TESTS_C_HOST_H
#define TDV_TESTS_C_HOST_H


/* nanosleep and the monotonic clock are POSIX beside plain C11: the build defines _POSIX_C_SOURCE. */
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "c_checks.h"
#include "tindervox/tindervox.h"

static inline void sleep_ms(unsigned ms) {
    const struct timespec wait = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&wait, NULL);
}

static inline uint64_t now_ms(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000u + (uint64_t)now.tv_nsec / 1000000u;
}

static inline uint32_t state_of(TdvHandle engine, TdvHandle session) {
    uint32_t state = 99;
    const uint64_t status = tdv_session_get_state(&state, engine, session);
    return status == TDV_STATUS_OK ? state : 100 + (uint32_t)status;
}

/* ---- the test extension ---- */

enum { CALL_OPEN, CALL_CREATE, CALL_PREPARE, CALL_STOP, CALL_FINISH, CALL_DESTROY, CALL_RELEASE, CALL_COUNT };
/* Calls of the kind's own function (source_next, operator_process, endpoint_consume). */
enum { CALL_WORK = CALL_COUNT, CALL_SLOTS };

typedef struct TestPipeline TestPipeline;

typedef struct TestExtension {
    uint32_t kind;
    const char* id;
    TestPipeline* pipeline;
    unsigned calls[CALL_SLOTS];
    /* Behaviour: prepare sleeps this long (after `prepare_entered` is set), then runs the hook,
     * then fails when asked; finish fails when asked; operator_process sleeps `process_sleep_ms`. */
    unsigned prepare_sleep_ms;
    int prepare_fails;
    int finish_fails;
    unsigned process_sleep_ms;
    void (*prepare_hook)(struct TestExtension*);
    int prepare_entered;
    /* Run once, inside the first call of the kind's own function; `work_hook_ms` is how long it
     * took, and `work_hook_done` is set once it has returned. */
    void (*work_hook)(struct TestExtension*);
    int work_hook_claimed;
    int work_hook_done;
    uint64_t work_hook_ms;
    uint64_t emitted;
    /* Run inside destroy (with CALL_DESTROY) and inside release (with CALL_RELEASE). */
    void (*ending_hook)(struct TestExtension*, int call);
} TestExtension;

struct TestPipeline {
    TestExtension source;
    TestExtension op;
    TestExtension endpoint;
    /* How many items the source emits before its end of stream. */
    uint64_t items;
    uint64_t consumed;
    /* Handles a prepare hook may use. */
    TdvHandle engine;
    TdvHandle session;
    uint64_t hook_status;
    /* Set by the test once tdv_session_engine_destroy has returned; calls after it are late. */
    int engine_destroyed;
    unsigned late_calls;
};

#define TEXT(s) s, (uint32_t)(sizeof(s) - 1)
#define TEST_SIGNAL "org.tindervox.test.item"
#define SOURCE_ID "org.tindervox.test.source.counter.v1"
#define OPERATOR_ID "org.tindervox.test.operator.pass.v1"
#define ENDPOINT_ID "org.tindervox.test.endpoint.count.v1"

static inline void count_call(void* instance, int call) {
    TestExtension* extension = (TestExtension*)instance;
    __atomic_add_fetch(&extension->calls[call], 1, __ATOMIC_ACQ_REL);
    if (extension->pipeline != NULL && __atomic_load_n(&extension->pipeline->engine_destroyed, __ATOMIC_ACQUIRE)) {
        __atomic_add_fetch(&extension->pipeline->late_calls, 1, __ATOMIC_ACQ_REL);
    }
}

static inline unsigned calls_of(TestExtension* extension, int call) {
    return __atomic_load_n(&extension->calls[call], __ATOMIC_ACQUIRE);
}

static inline TdvExtensionResult ext_open(void* user_data, uint32_t major, uint32_t minor) {
    count_call(user_data, CALL_OPEN);
    return major == 1 && minor == 0 ? 0 : TDV_EXTENSION_RESULT(1, 0);
}
static inline TdvExtensionResult ext_create(void* user_data, uint32_t major, uint32_t minor, void** instance) {
    (void)major;
    (void)minor;
    count_call(user_data, CALL_CREATE);
    *instance = user_data;
    return 0;
}
static inline TdvExtensionResult ext_prepare(void* instance) {
    TestExtension* extension = (TestExtension*)instance;
    count_call(instance, CALL_PREPARE);
    __atomic_store_n(&extension->prepare_entered, 1, __ATOMIC_RELEASE);
    if (extension->prepare_sleep_ms != 0) sleep_ms(extension->prepare_sleep_ms);
    if (extension->prepare_hook != NULL) extension->prepare_hook(extension);
    return extension->prepare_fails ? TDV_EXTENSION_RESULT(3, 7) : 0;
}
static inline TdvExtensionResult ext_stop(void* instance) {
    count_call(instance, CALL_STOP);
    return 0;
}
static inline TdvExtensionResult ext_finish(void* instance) {
    count_call(instance, CALL_FINISH);
    return ((TestExtension*)instance)->finish_fails ? TDV_EXTENSION_RESULT(4, 1) : 0;
}
static inline TdvExtensionResult ext_destroy(void* instance) {
    TestExtension* extension = (TestExtension*)instance;
    count_call(instance, CALL_DESTROY);
    if (extension->ending_hook != NULL) extension->ending_hook(extension, CALL_DESTROY);
    return 0;
}
static inline TdvExtensionResult ext_release(void* user_data) {
    TestExtension* extension = (TestExtension*)user_data;
    count_call(user_data, CALL_RELEASE);
    if (extension->ending_hook != NULL) extension->ending_hook(extension, CALL_RELEASE);
    return 0;
}

static inline void run_work_hook(TestExtension* extension) {
    uint64_t began;
    if (extension->work_hook == NULL || __atomic_exchange_n(&extension->work_hook_claimed, 1, __ATOMIC_ACQ_REL)) return;
    began = now_ms();
    extension->work_hook(extension);
    extension->work_hook_ms = now_ms() - began;
    __atomic_store_n(&extension->work_hook_done, 1, __ATOMIC_RELEASE);
}

/* Keeps at most four items ahead of the endpoint, so that no bounded queue on the way drops one;
 * waits at most five seconds for it. */
static inline TdvExtensionResult source_next(void* instance, uint8_t cancelled, TdvExtensionOutput* output) {
    TestExtension* source = (TestExtension*)instance;
    TestPipeline* pipeline = source->pipeline;
    int waited;
    count_call(instance, CALL_WORK);
    run_work_hook(source);
    for (waited = 0; !cancelled && waited < 5000 &&
                     source->emitted >= __atomic_load_n(&pipeline->consumed, __ATOMIC_ACQUIRE) + 4;
         ++waited) {
        sleep_ms(1);
    }
    if (cancelled || source->emitted == pipeline->items) {
        output->flags = TDV_EXTENSION_OUTPUT_END_OF_STREAM;
        return 0;
    }
    source->emitted += 1;
    output->length = (uint32_t)snprintf((char*)output->buffer, output->capacity, "item-%llu",
                                        (unsigned long long)source->emitted);
    return 0;
}

static inline TdvExtensionResult operator_process(void* instance, const TdvExtensionInput* input,
                                           TdvExtensionOutput* output) {
    count_call(instance, CALL_WORK);
    run_work_hook((TestExtension*)instance);
    if (((TestExtension*)instance)->process_sleep_ms != 0) sleep_ms(((TestExtension*)instance)->process_sleep_ms);
    if (input->payload_len > output->capacity) return TDV_EXTENSION_RESULT(2, 1);
    memcpy(output->buffer, input->payload, (size_t)input->payload_len);
    output->length = (uint32_t)input->payload_len;
    return 0;
}

static inline TdvExtensionResult endpoint_consume(void* instance, const TdvExtensionInput* input) {
    (void)input;
    count_call(instance, CALL_WORK);
    run_work_hook((TestExtension*)instance);
    __atomic_add_fetch(&((TestExtension*)instance)->pipeline->consumed, 1, __ATOMIC_ACQ_REL);
    return 0;
}

static inline TdvExtensionPort test_port(uint32_t direction, const char* name, uint32_t name_len) {
    TdvExtensionPort port;
    memset(&port, 0, sizeof port);
    port.header.struct_size = sizeof port;
    port.header.abi_major = 1;
    port.header.abi_minor = 2;
    port.direction = direction;
    port.required = 1;
    port.name = name;
    port.name_len = name_len;
    port.signal_id = TEST_SIGNAL;
    port.signal_id_len = (uint32_t)strlen(TEST_SIGNAL);
    port.schema = "item.v1";
    port.schema_len = 7;
    return port;
}

static inline TdvExtensionCallbacks test_callbacks(TestExtension* extension) {
    TdvExtensionCallbacks callbacks;
    memset(&callbacks, 0, sizeof callbacks);
    callbacks.header.struct_size = sizeof callbacks;
    callbacks.header.abi_major = 1;
    callbacks.header.abi_minor = 2;
    callbacks.user_data = extension;
    callbacks.max_payload_bytes = 64;
    callbacks.open = ext_open;
    callbacks.create = ext_create;
    callbacks.prepare = ext_prepare;
    if (extension->kind == TDV_EXTENSION_KIND_SOURCE) callbacks.source_next = source_next;
    if (extension->kind == TDV_EXTENSION_KIND_OPERATOR) callbacks.operator_process = operator_process;
    if (extension->kind == TDV_EXTENSION_KIND_ENDPOINT) callbacks.endpoint_consume = endpoint_consume;
    callbacks.stop = ext_stop;
    callbacks.finish = ext_finish;
    callbacks.destroy = ext_destroy;
    callbacks.release = ext_release;
    return callbacks;
}

static inline uint64_t register_test_extension(TdvHandle engine, TestExtension* extension) {
    TdvExtensionPort ports[2];
    uint32_t count = 0;
    TdvExtensionDescriptor descriptor;
    TdvExtensionCallbacks callbacks = test_callbacks(extension);
    if (extension->kind != TDV_EXTENSION_KIND_SOURCE) ports[count++] = test_port(TDV_EXTENSION_PORT_INPUT, TEXT("in"));
    if (extension->kind != TDV_EXTENSION_KIND_ENDPOINT)
        ports[count++] = test_port(TDV_EXTENSION_PORT_OUTPUT, TEXT("out"));
    memset(&descriptor, 0, sizeof descriptor);
    descriptor.header.struct_size = sizeof descriptor;
    descriptor.header.abi_major = 1;
    descriptor.header.abi_minor = 2;
    descriptor.kind = extension->kind;
    descriptor.revision = 1;
    descriptor.implementation_generation = 1;
    descriptor.port_count = count;
    descriptor.id = extension->id;
    descriptor.id_len = (uint32_t)strlen(extension->id);
    return tdv_session_engine_register_extension(&descriptor, ports, count, &callbacks, engine);
}

static inline void test_pipeline_init(TestPipeline* pipeline, uint64_t items) {
    memset(pipeline, 0, sizeof *pipeline);
    pipeline->items = items;
    pipeline->source.kind = TDV_EXTENSION_KIND_SOURCE;
    pipeline->source.id = SOURCE_ID;
    pipeline->op.kind = TDV_EXTENSION_KIND_OPERATOR;
    pipeline->op.id = OPERATOR_ID;
    pipeline->endpoint.kind = TDV_EXTENSION_KIND_ENDPOINT;
    pipeline->endpoint.id = ENDPOINT_ID;
    pipeline->source.pipeline = pipeline;
    pipeline->op.pipeline = pipeline;
    pipeline->endpoint.pipeline = pipeline;
}

static inline TdvPipelineConfig test_pipeline_config(void) {
    TdvPipelineConfig config;
    memset(&config, 0, sizeof config);
    config.header.struct_size = sizeof config;
    config.header.abi_major = 1;
    config.header.abi_minor = 2;
    config.source_id = SOURCE_ID;
    config.source_id_len = (uint32_t)strlen(SOURCE_ID);
    config.source_output = "out";
    config.source_output_len = 3;
    config.operator_id = OPERATOR_ID;
    config.operator_id_len = (uint32_t)strlen(OPERATOR_ID);
    config.operator_input = "in";
    config.operator_input_len = 2;
    config.operator_output = "out";
    config.operator_output_len = 3;
    config.endpoint_id = ENDPOINT_ID;
    config.endpoint_id_len = (uint32_t)strlen(ENDPOINT_ID);
    config.endpoint_input = "in";
    config.endpoint_input_len = 2;
    return config;
}

/* A new engine with the three registrations and its pipeline session created (not compiled). */
static inline int create_test_pipeline(TestPipeline* pipeline, const TdvPipelineConfig* config) {
    TdvEngineConfig engine_config = facade_engine_config();
    if (tdv_session_engine_create(&engine_config, &pipeline->engine) != TDV_STATUS_OK) return 0;
    if (register_test_extension(pipeline->engine, &pipeline->source) != TDV_STATUS_OK ||
        register_test_extension(pipeline->engine, &pipeline->op) != TDV_STATUS_OK ||
        register_test_extension(pipeline->engine, &pipeline->endpoint) != TDV_STATUS_OK) {
        return 0;
    }
    return tdv_session_create_extension_pipeline(config, &pipeline->session, pipeline->engine) == TDV_STATUS_OK;
}

/* Each of the engine configuration's three polled-audio limits at 0, at its maximum and one past
 * it, the other values as the facade has them: every session creation, whatever its kind, builds
 * the engine's host with them and refuses 0 and the value past the maximum with
 * TDV_STATUS_OPERATION_FAILED. `create` makes an engine of the configuration it is given, creates
 * its session, destroys the engine and returns the creation's status. */
static inline void check_polled_audio_limits(uint64_t (*create)(const TdvEngineConfig*), const char* kind) {
    static const struct {
        const char* field;
        size_t offset;
        uint32_t maximum;
    } limits[] = {
        {"polled_audio_queue_capacity_frames", offsetof(TdvEngineConfig, polled_audio_queue_capacity_frames), 4096},
        {"polled_audio_batch_capacity_frames", offsetof(TdvEngineConfig, polled_audio_batch_capacity_frames), 256},
        {"polled_audio_lease_capacity", offsetof(TdvEngineConfig, polled_audio_lease_capacity), 64},
    };
    size_t i;
    int step;
    for (i = 0; i < sizeof limits / sizeof limits[0]; ++i) {
        for (step = 0; step < 3; ++step) {
            const uint32_t value = step == 0 ? 0 : step == 1 ? limits[i].maximum : limits[i].maximum + 1;
            const uint64_t expected = step == 1 ? TDV_STATUS_OK : TDV_STATUS_OPERATION_FAILED;
            TdvEngineConfig config = facade_engine_config();
            uint64_t status;
            memcpy((char*)&config + limits[i].offset, &value, sizeof value);
            status = create(&config);
            if (status != expected) {
                fprintf(stderr, "%s session with %s %u: status %llu, expected %llu\n", kind, limits[i].field,
                        (unsigned)value, (unsigned long long)status, (unsigned long long)expected);
                ++failures;
            }
        }
    }
}

/* The next event, waiting up to ten seconds while none is queued; the status it ended with. */
static inline uint64_t next_event(TdvHandle engine, TdvHandle session, TdvSessionEvent* event) {
    const uint64_t deadline = now_ms() + 10000;
    for (;;) {
        const uint64_t status = tdv_session_event_poll(event, engine, session);
        if (status != TDV_STATUS_NOT_READY || now_ms() > deadline) return status;
        sleep_ms(1);
    }
}

#endif
