/* The session state table as a native host meets it, and stops racing starts: a stop while an
 * extension prepares, the same with a prepare that then fails, an engine destroyed during a slow
 * start, an extension that calls back into its own engine while the start holds it, a forked
 * child that calls on its parent's engine, and an operator that forks inside its process call.
 * Also the engine configuration's polled-audio limits, which a pipeline session (that polls no
 * audio) is refused for as an application-and-microphone one is. */
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "c_host.h"

static void check_released_once(TestPipeline* pipeline) {
    CHECK(calls_of(&pipeline->source, CALL_RELEASE) == 1);
    CHECK(calls_of(&pipeline->op, CALL_RELEASE) == 1);
    CHECK(calls_of(&pipeline->endpoint, CALL_RELEASE) == 1);
}

/* A session handle whose index lies past the engine's one-slot table is invalid, not stale, to the
 * lifecycle calls as to the polls. */
static void check_handle_past_the_table(TdvHandle engine, TdvHandle session) {
    TdvHandle past = session;
    TdvSessionEvent event;
    uint32_t state;
    past.index = 1;
    CHECK_STATUS(tdv_session_compile(engine, past), TDV_STATUS_INVALID_HANDLE);
    CHECK_STATUS(tdv_session_start(engine, past), TDV_STATUS_INVALID_HANDLE);
    CHECK_STATUS(tdv_session_stop(engine, past), TDV_STATUS_INVALID_HANDLE);
    CHECK_STATUS(tdv_session_destroy(engine, past), TDV_STATUS_INVALID_HANDLE);
    CHECK_STATUS(tdv_session_get_state(&state, engine, past), TDV_STATUS_INVALID_HANDLE);
    CHECK_STATUS(tdv_session_event_poll(&event, engine, past), TDV_STATUS_INVALID_HANDLE);
}

static void test_state_table(void) {
    static TestPipeline pipeline;
    static TestPipeline broken;
    TdvPipelineConfig config = test_pipeline_config();
    TdvHandle second;
    test_pipeline_init(&pipeline, 0);
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    const TdvHandle engine = pipeline.engine;
    const TdvHandle session = pipeline.session;
    check_handle_past_the_table(engine, session);
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_CREATED);
    CHECK_STATUS(tdv_session_compile(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_compile(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_COMPILED);
    /* A stop before the start is refused, but the start it leaves behind is cancelled. */
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_COMPILED);
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_CLOSED);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_STOPPED);
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_compile(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OK);
    CHECK(state_of(engine, session) == 100 + TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_create_extension_pipeline(&config, &second, engine), TDV_STATUS_HANDLE_TABLE_FULL);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    check_released_once(&pipeline);

    /* A port name nothing has: created, then refused by the compile. */
    config.operator_input = "inn";
    config.operator_input_len = 3;
    test_pipeline_init(&broken, 0);
    if (!create_test_pipeline(&broken, &config)) {
        CHECK(!"pipeline with a wrong port name created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(broken.engine, broken.session), TDV_STATUS_OPERATION_FAILED);
    CHECK(state_of(broken.engine, broken.session) == TDV_SESSION_STATE_FAILED);
    CHECK_STATUS(tdv_session_stop(broken.engine, broken.session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_start(broken.engine, broken.session), TDV_STATUS_INVALID_STATE);
    CHECK_STATUS(tdv_session_destroy(broken.engine, broken.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(broken.engine), TDV_STATUS_OK);
    check_released_once(&broken);
}

/* A pipeline session on an engine of `engine_config`; its registrations are released once either way. */
static uint64_t create_pipeline_session(const TdvEngineConfig* engine_config) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    uint64_t created;
    test_pipeline_init(&pipeline, 0);
    CHECK_STATUS(tdv_session_engine_create(engine_config, &pipeline.engine), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline.engine, &pipeline.source), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline.engine, &pipeline.op), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline.engine, &pipeline.endpoint), TDV_STATUS_OK);
    created = tdv_session_create_extension_pipeline(&config, &pipeline.session, pipeline.engine);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    check_released_once(&pipeline);
    return created;
}

typedef struct StartCall {
    TestPipeline* pipeline;
    uint64_t status;
} StartCall;

static void* run_start(void* argument) {
    StartCall* call = (StartCall*)argument;
    call->status = tdv_session_start(call->pipeline->engine, call->pipeline->session);
    return NULL;
}

/* Starts on another thread and waits until the source's prepare runs. */
static int start_in_background(StartCall* call, pthread_t* thread) {
    uint64_t deadline = now_ms() + 10000;
    if (pthread_create(thread, NULL, run_start, call) != 0) return 0;
    while (!__atomic_load_n(&call->pipeline->source.prepare_entered, __ATOMIC_ACQUIRE) && now_ms() < deadline) {
        sleep_ms(1);
    }
    return 1;
}

/* A stop while the source prepares for 300 ms cancels the start; when that prepare fails instead,
 * the start's failure stands and the stop reports it. */
static void test_stop_during_prepare(int prepare_fails) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    StartCall call;
    pthread_t thread;
    uint64_t stopped;
    test_pipeline_init(&pipeline, 1000);
    pipeline.source.prepare_sleep_ms = 300;
    pipeline.source.prepare_fails = prepare_fails;
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    call.pipeline = &pipeline;
    call.status = 99;
    if (!start_in_background(&call, &thread)) {
        CHECK(!"start thread");
        return;
    }
    stopped = tdv_session_stop(pipeline.engine, pipeline.session);
    pthread_join(thread, NULL);
    if (prepare_fails) {
        CHECK_STATUS(call.status, TDV_STATUS_OPERATION_FAILED);
        CHECK_STATUS(stopped, TDV_STATUS_OPERATION_FAILED);
        CHECK(state_of(pipeline.engine, pipeline.session) == TDV_SESSION_STATE_FAILED);
        /* A stop after a failed start is refused, as on any failed session. */
        CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_INVALID_STATE);
    } else {
        CHECK_STATUS(call.status, TDV_STATUS_CLOSED);
        CHECK_STATUS(stopped, TDV_STATUS_OK);
        CHECK(state_of(pipeline.engine, pipeline.session) == TDV_SESSION_STATE_STOPPED);
        CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    }
    CHECK_STATUS(tdv_session_destroy(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    check_released_once(&pipeline);
}

static void test_engine_destroy_during_start(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    StartCall call;
    pthread_t thread;
    uint32_t live = 0;
    test_pipeline_init(&pipeline, 1000);
    pipeline.source.prepare_sleep_ms = 300;
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    call.pipeline = &pipeline;
    call.status = 99;
    if (!start_in_background(&call, &thread)) {
        CHECK(!"start thread");
        return;
    }
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    /* The destroy waited for the start and let go of the registrations before it returned. */
    check_released_once(&pipeline);
    CHECK_STATUS(tdv_session_engine_is_live(&live, pipeline.engine), TDV_STATUS_STALE_HANDLE);
    pthread_join(thread, NULL);
    CHECK_STATUS(call.status, TDV_STATUS_CLOSED);
}

static void poll_own_events(TestExtension* extension) {
    TdvSessionEvent event;
    TestPipeline* pipeline = extension->pipeline;
    pipeline->hook_status = tdv_session_event_poll(&event, pipeline->engine, pipeline->session);
}

static void test_callback_into_own_engine(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    test_pipeline_init(&pipeline, 3);
    pipeline.endpoint.prepare_hook = poll_own_events;
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    pipeline.hook_status = 99;
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(pipeline.hook_status, TDV_STATUS_INVALID_STATE);
    CHECK(state_of(pipeline.engine, pipeline.session) == TDV_SESSION_STATE_RUNNING);
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    check_released_once(&pipeline);
}

/* In the forked child, every call that takes or makes an engine answers FOREIGN_EPOCH before it
 * reads any argument: with the parent's live handles and good arguments, and with arguments each of
 * which the call refuses otherwise (a wrong header, a NULL or misaligned pointer, a zeroed
 * configuration, a descriptor it would not take), so no other check comes first. Returns how many
 * answered otherwise, each named on standard error. */
static int calls_from_forked_child(TdvHandle engine, TdvHandle session) {
    const int failures_before = failures;
    TdvEngineConfig major_2 = facade_engine_config();
    TdvPipelineConfig good_pipeline = test_pipeline_config();
    TdvPipelineConfig minor_9 = test_pipeline_config();
    TdvAppMicConfig zeroed_app_mic;
    TdvAppMicConfig good_app_mic;
    TdvExtensionDescriptor zeroed_descriptor;
    TdvHandle out;
    TdvHandle none;
    uint64_t words[8];
    uint32_t* misaligned = (uint32_t*)((char*)words + 1);
    uint32_t value = 0;
    TdvSessionEvent event;
    TestExtension extension;
    memset(&zeroed_app_mic, 0, sizeof zeroed_app_mic);
    memset(&zeroed_descriptor, 0, sizeof zeroed_descriptor);
    memset(&none, 0, sizeof none);
    memset(&extension, 0, sizeof extension);
    good_app_mic = zeroed_app_mic;
    good_app_mic.header.struct_size = sizeof good_app_mic;
    good_app_mic.header.abi_major = 1;
    good_app_mic.application_name = "player";
    good_app_mic.application_name_len = 6;
    major_2.header.abi_major = 2;
    minor_9.header.abi_minor = 9;
    extension.kind = TDV_EXTENSION_KIND_ENDPOINT;
    extension.id = "org.tindervox.test.endpoint.child.v1";

    /* Creation and registration. */
    CHECK_STATUS(tdv_session_engine_create(&major_2, &out), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_create(NULL, &out), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_create(&major_2, NULL), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_create_extension_pipeline(&minor_9, &out, engine), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_create_extension_pipeline(NULL, &out, engine), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_create_extension_pipeline(&good_pipeline, NULL, none), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_create_app_mic(&zeroed_app_mic, &out, engine), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_create_app_mic(&good_app_mic, NULL, none), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_register_extension(&zeroed_descriptor, NULL, 0, NULL, engine),
                 TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_register_extension(NULL, NULL, 0, NULL, none), TDV_STATUS_FOREIGN_EPOCH);
    /* A good one is refused before anything of the extension is called. */
    CHECK_STATUS(register_test_extension(engine, &extension), TDV_STATUS_FOREIGN_EPOCH);
    CHECK(calls_of(&extension, CALL_OPEN) + calls_of(&extension, CALL_RELEASE) == 0);

    /* The engine's and the session's life and state. */
    CHECK_STATUS(tdv_session_engine_is_live(&value, engine), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_is_live(NULL, engine), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_engine_is_live(misaligned, none), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_get_state(&value, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_get_state(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_compile(engine, none), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_start(none, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_destroy(engine, none), TDV_STATUS_FOREIGN_EPOCH);

    /* The polls, with the handles and with NULL records. */
    CHECK_STATUS(tdv_session_event_poll(&event, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_event_poll(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_metrics_poll(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_extension_metrics_poll(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_route_metrics_count(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_route_metrics_at(0, NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_source_metrics_count(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_source_metrics_at(0, NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_source_activity_at(0, NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_audio_poll(NULL, engine, session), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_audio_batch_frame(0, NULL, engine, none), TDV_STATUS_FOREIGN_EPOCH);
    CHECK_STATUS(tdv_session_audio_batch_release(engine, none), TDV_STATUS_FOREIGN_EPOCH);

    /* Last, as it would end the engine in the parent's process. */
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_FOREIGN_EPOCH);
    return failures - failures_before;
}

/* A forked child ends through exit, so that the library's exit-time destructors run in it too.
 * Under the address sanitizer it leaves at once instead: that sanitizer's runtime does not hold
 * its allocator across a fork, so the leak check at the child's exit may wait for ever on a lock
 * that one of the parent's threads held at the fork. */
static void exit_forked_child(int status) {
#ifdef __SANITIZE_ADDRESS__
    _exit(status);
#else
    exit(status);
#endif
}

/* A child forked while the session runs has none of its threads: every call on the parent's
 * engine answers at once, the child's exit does not wait for them, and the parent's session stops
 * as usual. */
static void test_forked_child_is_refused(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    const struct timespec slice = {0, 10 * 1000 * 1000};
    int waited_ms = 0;
    int status = 0;
    pid_t child;
    test_pipeline_init(&pipeline, 3);
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    child = fork();
    if (child == 0) exit_forked_child(calls_from_forked_child(pipeline.engine, pipeline.session));
    CHECK(child > 0);
    while (child > 0 && waitpid(child, &status, WNOHANG) == 0 && waited_ms < 10000) {
        nanosleep(&slice, NULL);
        waited_ms += 10;
    }
    if (waited_ms >= 10000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        CHECK(!"the forked child ended within 10 s");
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fprintf(stderr, "forked child: status %d\n", status);
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    check_released_once(&pipeline);
}

/* What the operator's first process call saw: whether SIGINT, SIGTERM or SIGCHLD was blocked on
 * its thread (a program it started would begin with them blocked), and the child it forked. */
static int host_signal_blocked_in_process = -1;
static pid_t forked_in_process = 0;

/* Forks; the child returns into the engine like the parent. */
static void fork_in_process(TestExtension* extension) {
    sigset_t mask;
    pid_t child;
    (void)extension;
    pthread_sigmask(SIG_BLOCK, NULL, &mask);
    host_signal_blocked_in_process =
        sigismember(&mask, SIGINT) || sigismember(&mask, SIGTERM) || sigismember(&mask, SIGCHLD);
    child = fork();
    if (child != 0) forked_in_process = child;
}

/* An operator's process call runs with the host's signals unblocked, and a child it forks ends with
 * status 0 as the call returns to the engine in it; the parent's pipeline delivers every item and
 * stops. */
static void test_fork_inside_process(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    const struct timespec slice = {0, 10 * 1000 * 1000};
    uint64_t deadline;
    int waited_ms = 0;
    int status = 0;
    test_pipeline_init(&pipeline, 50);
    pipeline.op.work_hook = fork_in_process;
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    deadline = now_ms() + 30000;
    while (__atomic_load_n(&pipeline.consumed, __ATOMIC_ACQUIRE) < 50 && now_ms() < deadline) sleep_ms(5);
    CHECK(__atomic_load_n(&pipeline.consumed, __ATOMIC_ACQUIRE) == 50);
    CHECK(host_signal_blocked_in_process == 0);
    CHECK(forked_in_process > 0);
    while (forked_in_process > 0 && waitpid(forked_in_process, &status, WNOHANG) == 0 && waited_ms < 2000) {
        nanosleep(&slice, NULL);
        waited_ms += 10;
    }
    if (forked_in_process > 0 && waited_ms >= 2000) {
        kill(forked_in_process, SIGKILL);
        waitpid(forked_in_process, &status, 0);
        CHECK(!"the child forked in process ended within 2 s");
    }
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
}

int main(void) {
    test_state_table();
    check_polled_audio_limits(create_pipeline_session, "extension pipeline");
    test_stop_during_prepare(0);
    test_stop_during_prepare(1);
    test_engine_destroy_during_start();
    test_callback_into_own_engine();
    test_forked_child_is_refused();
    test_fork_inside_process();
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_states: ok\n");
    return EXIT_SUCCESS;
}
