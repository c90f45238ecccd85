/* What a native host may rely on when a session or an engine ends: a second stop answers by how the
 * session ended, a destroy after a failed stop releases the session, a destroy whose own stop fails
 * leaves it failed, an engine destroy returns only once no extension callback runs or will run and
 * every registration was released (also when an operator outlived the stop's deadline), and a stop
 * or a destroy refused from inside a callback (the start's own, or one on the engine's worker
 * threads) changes nothing. Plain C11 against
 * libtindervox.so alone; runs under valgrind. */
#include <stdlib.h>

#include "c_host.h"

static TestExtension* registration_of(TestPipeline* pipeline, int index) {
    return index == 0 ? &pipeline->source : index == 1 ? &pipeline->op : &pipeline->endpoint;
}

static void check_released_once(TestPipeline* pipeline, const char* what) {
    int i;
    for (i = 0; i < 3; ++i) {
        TestExtension* registration = registration_of(pipeline, i);
        if (calls_of(registration, CALL_DESTROY) != 1 || calls_of(registration, CALL_RELEASE) != 1) {
            fprintf(stderr, "%s: registration %d: destroy ran %u times, release %u times\n", what, i,
                    calls_of(registration, CALL_DESTROY), calls_of(registration, CALL_RELEASE));
            ++failures;
        }
    }
}

static int start_pipeline(TestPipeline* pipeline) {
    const TdvPipelineConfig config = test_pipeline_config();
    if (!create_test_pipeline(pipeline, &config)) {
        CHECK(!"pipeline created");
        return 0;
    }
    CHECK_STATUS(tdv_session_compile(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    return 1;
}

/* A stop whose endpoint fails to finish leaves the session failed; destroying it then releases it
 * like any other, and the handle is stale from there on. */
static void test_destroy_after_failed_stop(void) {
    static TestPipeline pipeline;
    test_pipeline_init(&pipeline, 3);
    pipeline.endpoint.finish_fails = 1;
    if (!start_pipeline(&pipeline)) return;
    const TdvHandle engine = pipeline.engine;
    const TdvHandle session = pipeline.session;
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_OPERATION_FAILED);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_FAILED);
    /* The failed session refuses a second stop, changing nothing. */
    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_INVALID_STATE);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_FAILED);
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OK);
    CHECK(state_of(engine, session) == 100 + TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    check_released_once(&pipeline, "destroy after a failed stop");
}

/* A stop once the session has ended answers by how it ended: again TDV_STATUS_OK after a clean
 * stop, TDV_STATUS_INVALID_STATE after a failed start (as after a failed stop, above). */
static void test_stop_after_the_end(int prepare_fails) {
    static TestPipeline pipeline;
    test_pipeline_init(&pipeline, 3);
    pipeline.source.prepare_fails = prepare_fails;
    if (!start_pipeline(&pipeline)) return;
    const TdvHandle engine = pipeline.engine;
    const TdvHandle session = pipeline.session;
    if (prepare_fails) {
        CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OPERATION_FAILED);
    } else {
        CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OK);
        CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_OK);
    }
    CHECK_STATUS(tdv_session_stop(engine, session), prepare_fails ? TDV_STATUS_INVALID_STATE : TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_stop(engine, session), prepare_fails ? TDV_STATUS_INVALID_STATE : TDV_STATUS_OK);
    CHECK(state_of(engine, session) == (prepare_fails ? TDV_SESSION_STATE_FAILED : TDV_SESSION_STATE_STOPPED));
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    check_released_once(&pipeline, prepare_fails ? "stop after a failed start" : "stop after a clean stop");
}

/* A destroy whose own stop fails leaves the session failed, as a failed stop does, and still
 * releases it. */
static void test_destroy_whose_stop_fails(void) {
    static TestPipeline pipeline;
    test_pipeline_init(&pipeline, 3);
    pipeline.endpoint.finish_fails = 1;
    if (!start_pipeline(&pipeline)) return;
    const TdvHandle engine = pipeline.engine;
    const TdvHandle session = pipeline.session;
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OPERATION_FAILED);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_FAILED);
    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    check_released_once(&pipeline, "destroy whose stop fails");
}

/* An operator slower than its lifecycle timeout makes the stop give up on it. The engine's
 * destruction still waits for it: when it returns, every registration is released and no callback
 * begins afterwards. Either the operator has more items queued (each slower than the timeout; the
 * stop has told its thread to end, so none of them is processed) or its one call outlasts the
 * stop's whole wait for the operator thread. */
static void test_engine_destroy_after_abandoned_operator(TestPipeline* pipeline, uint64_t items,
                                                         unsigned process_sleep_ms) {
    uint64_t deadline;
    unsigned late;
    test_pipeline_init(pipeline, items);
    pipeline->op.process_sleep_ms = process_sleep_ms;
    if (!start_pipeline(pipeline)) return;
    CHECK_STATUS(tdv_session_start(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    deadline = now_ms() + 10000;
    while (calls_of(&pipeline->op, CALL_WORK) == 0 && now_ms() < deadline) sleep_ms(1);
    CHECK(calls_of(&pipeline->op, CALL_WORK) == 1);
    CHECK_STATUS(tdv_session_stop(pipeline->engine, pipeline->session), TDV_STATUS_OPERATION_FAILED);

    CHECK_STATUS(tdv_session_engine_destroy(pipeline->engine), TDV_STATUS_OK);
    __atomic_store_n(&pipeline->engine_destroyed, 1, __ATOMIC_RELEASE);
    check_released_once(pipeline, "engine destroy after an abandoned operator");
    CHECK(calls_of(&pipeline->op, CALL_WORK) == 1);
    /* Long enough for the next call of an operator thread left running to begin. */
    sleep_ms(1000);
    late = __atomic_load_n(&pipeline->late_calls, __ATOMIC_ACQUIRE);
    if (late != 0) {
        fprintf(stderr, "%u callbacks began after the engine was destroyed (%llu items, %u ms each)\n", late,
                (unsigned long long)items, process_sleep_ms);
        ++failures;
    }
}

static void stop_own_session(TestExtension* extension) {
    TestPipeline* pipeline = extension->pipeline;
    pipeline->hook_status = tdv_session_stop(pipeline->engine, pipeline->session);
}

/* A stop from inside the start's own callback is refused and leaves the start to run. */
static void test_refused_stop_has_no_effect(void) {
    static TestPipeline pipeline;
    test_pipeline_init(&pipeline, 3);
    pipeline.endpoint.prepare_hook = stop_own_session;
    pipeline.hook_status = 99;
    if (!start_pipeline(&pipeline)) return;
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(pipeline.hook_status, TDV_STATUS_INVALID_STATE);
    CHECK(state_of(pipeline.engine, pipeline.session) == TDV_SESSION_STATE_RUNNING);
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK(state_of(pipeline.engine, pipeline.session) == TDV_SESSION_STATE_STOPPED);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    check_released_once(&pipeline, "refused stop");
}

static void destroy_own_engine(TestExtension* extension) {
    TestPipeline* pipeline = extension->pipeline;
    pipeline->hook_status = tdv_session_engine_destroy(pipeline->engine);
}

/* A callback on one of the engine's worker threads (the source's, the operator's, the endpoint's)
 * that stops its session or destroys its engine is refused at once, and the session runs on; the
 * host's own destroy then ends everything: each registration released once, no callback after. */
static void test_lifecycle_call_from_worker_thread(TestPipeline* pipeline, int callback,
                                                   void (*hook)(TestExtension*), const char* what) {
    TestExtension* extension = registration_of(pipeline, callback);
    uint64_t deadline;
    test_pipeline_init(pipeline, 3);
    extension->work_hook = hook;
    pipeline->hook_status = 99;
    if (!start_pipeline(pipeline)) return;
    CHECK_STATUS(tdv_session_start(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    deadline = now_ms() + 10000;
    while (!__atomic_load_n(&extension->work_hook_done, __ATOMIC_ACQUIRE) && now_ms() < deadline) sleep_ms(1);
    if (!__atomic_load_n(&extension->work_hook_done, __ATOMIC_ACQUIRE)) {
        /* The callback is stuck inside the call: nothing after this could end, the process's own
         * exit included. */
        fprintf(stderr, "%s: the call from the callback has not returned after 10 s\n", what);
        fflush(stderr);
        _Exit(EXIT_FAILURE);
    }
    if (pipeline->hook_status != TDV_STATUS_INVALID_STATE || extension->work_hook_ms > 1000) {
        fprintf(stderr, "%s: returned %llu after %llu ms\n", what, (unsigned long long)pipeline->hook_status,
                (unsigned long long)extension->work_hook_ms);
        ++failures;
    }
    CHECK(state_of(pipeline->engine, pipeline->session) == TDV_SESSION_STATE_RUNNING);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline->engine), TDV_STATUS_OK);
    __atomic_store_n(&pipeline->engine_destroyed, 1, __ATOMIC_RELEASE);
    check_released_once(pipeline, what);
    sleep_ms(100);
    if (__atomic_load_n(&pipeline->late_calls, __ATOMIC_ACQUIRE) != 0) {
        fprintf(stderr, "%s: callbacks began after the engine was destroyed\n", what);
        ++failures;
    }
}

int main(void) {
    static TestPipeline fed;
    static TestPipeline stuck;
    static TestPipeline from_worker[6];
    static const char* const callbacks[3] = {"source_next", "operator_process", "endpoint_consume"};
    char what[96];
    int i;
    test_destroy_after_failed_stop();
    test_destroy_whose_stop_fails();
    test_stop_after_the_end(0);
    test_stop_after_the_end(1);
    test_refused_stop_has_no_effect();
    for (i = 0; i < 6; ++i) {
        const int destroys = i % 2;
        snprintf(what, sizeof what, "%s from %s", destroys ? "tdv_session_engine_destroy" : "tdv_session_stop",
                 callbacks[i / 2]);
        test_lifecycle_call_from_worker_thread(&from_worker[i], i / 2, destroys ? destroy_own_engine : stop_own_session,
                                               what);
    }
    test_engine_destroy_after_abandoned_operator(&fed, 3, 2000);
    test_engine_destroy_after_abandoned_operator(&stuck, 1, 3500);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_lifetimes: ok\n");
    return EXIT_SUCCESS;
}
