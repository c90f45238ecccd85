/* A native host from start to end, and the C interface's worked example: an engine with a source,
 * an operator and an endpoint registered from this file, its pipeline session compiled, started,
 * watched through its events and extension metrics until 100 items went through, stopped and
 * destroyed. Plain C11 against libtindervox.so alone; runs under valgrind. */
#include <stdlib.h>

#include "c_host.h"

/* Each call takes the next event off the session, so the calls must stand in the order the events
   are expected; a missing or extra call would shift every later comparison. The state compared is
   the one recorded in the event, not the session's current one. */
static void check_event(TdvHandle engine, TdvHandle session, uint32_t kind, uint32_t state) {
    TdvSessionEvent event;
    CHECK_STATUS(next_event(engine, session, &event), TDV_STATUS_OK);
    CHECK(event.header.struct_size == 64 && event.header.abi_major == 1 && event.header.abi_minor == 1);
    CHECK(event.kind == kind);
    CHECK(event.state == state);
    CHECK(event.failures_total == 0);
}

int main(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    TdvExtensionMetrics metrics;
    TdvSessionEvent event;
    uint64_t status;
    uint64_t deadline;
    TestExtension* registrations[3];
    int i;

    /* The 100 items set here are the number that the metrics loop, the three totals and the
       consumed count below compare with, so they change together. */
    test_pipeline_init(&pipeline, 100);
    registrations[0] = &pipeline.source;
    registrations[1] = &pipeline.op;
    registrations[2] = &pipeline.endpoint;
    /* Everything below needs both handles, so this failure ends the program at once instead of
       being counted like a failed check. */
    if (!create_test_pipeline(&pipeline, &config)) {
        fprintf(stderr, "the pipeline session could not be created\n");
        return 1;
    }
    const TdvHandle engine = pipeline.engine;
    const TdvHandle session = pipeline.session;
    CHECK(session.tag == TDV_HANDLE_TAG_SESSION && session.index == 0);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_CREATED);

    CHECK_STATUS(tdv_session_compile(engine, session), TDV_STATUS_OK);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_COMPILED);
    CHECK_STATUS(tdv_session_start(engine, session), TDV_STATUS_OK);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_RUNNING);
    /* Read after the start has returned: the session is already running, yet its first event still
       reports the starting state. */
    check_event(engine, session, TDV_SESSION_EVENT_LIFECYCLE, TDV_SESSION_STATE_STARTING);
    check_event(engine, session, TDV_SESSION_EVENT_LIFECYCLE, TDV_SESSION_STATE_RUNNING);

    /* The endpoint's delivered count is read through the engine, not from the extension. */
    memset(&metrics, 0, sizeof metrics);
    /* The loop ends on a failed poll, on 100 delivered frames or after 60 s. A timeout is not
       reported by itself: with 99 delivered, say, the status check passes and the total's check
       fails. */
    deadline = now_ms() + 60000;
    do {
        sleep_ms(5);
        status = tdv_session_extension_metrics_poll(&metrics, engine, session);
    } while (status == TDV_STATUS_OK && metrics.derived_route_endpoint_frames_delivered_total < 100 &&
             now_ms() < deadline);
    CHECK_STATUS(status, TDV_STATUS_OK);
    CHECK(metrics.header.struct_size == 232 && metrics.header.abi_minor == 2);
    CHECK(metrics.external_source_count == 1 && metrics.operator_count == 1 && metrics.derived_route_count == 1);
    /* The wait was on the endpoint, the last stage, so the earlier stages must have counted the
       same items; equality also catches an item emitted or processed twice. */
    CHECK(metrics.external_source_emitted_total == 100);
    CHECK(metrics.operator_processed_total == 100);
    CHECK(metrics.derived_route_endpoint_frames_delivered_total == 100);

    CHECK_STATUS(tdv_session_stop(engine, session), TDV_STATUS_OK);
    check_event(engine, session, TDV_SESSION_EVENT_LIFECYCLE, TDV_SESSION_STATE_STOPPING);
    check_event(engine, session, TDV_SESSION_EVENT_LIFECYCLE, TDV_SESSION_STATE_STOPPED);
    check_event(engine, session, TDV_SESSION_EVENT_TERMINAL, TDV_SESSION_STATE_STOPPED);
    /* Polled directly because no event may be left after the terminal one. */
    status = tdv_session_event_poll(&event, engine, session);
    CHECK(status == TDV_STATUS_NOT_READY || status == TDV_STATUS_CLOSED);
    CHECK(state_of(engine, session) == TDV_SESSION_STATE_STOPPED);
    CHECK(pipeline.consumed == 100);

    CHECK_STATUS(tdv_session_destroy(engine, session), TDV_STATUS_OK);
    CHECK(state_of(engine, session) == 100 + TDV_STATUS_STALE_HANDLE);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);

    /* Counted only after the engine's destruction, so that the destroy and release callbacks are
       included; a callback left out (0) fails as much as one repeated (2). */
    for (i = 0; i < 3; ++i) {
        int call;
        for (call = 0; call < CALL_COUNT; ++call) {
            if (calls_of(registrations[i], call) != 1) {
                fprintf(stderr, "registration %d: call %d ran %u times\n", i, call, calls_of(registrations[i], call));
                ++failures;
            }
        }
    }

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_pipeline: ok\n");
    return EXIT_SUCCESS;
}
