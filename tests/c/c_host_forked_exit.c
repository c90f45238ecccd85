/* A host built with the address sanitizer forks, and the child calls the C interface and exits
 * through exit(), so that LeakSanitizer checks it at that exit: nothing the child inherited of the
 * engines is reported lost, whether the parent holds a live engine, one whose session ran and
 * stopped, or only engines it destroyed. In the plain build only this program carries the
 * sanitizer, against the release library, as a native application built so would; in the
 * address-sanitizer build everything does. Each child is forked while no engine thread runs (see
 * session.h on the sanitizer runtime's allocator at a fork). */
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host.h"

/* The child: its engine creation is refused as in any forked child, then it exits through exit(),
 * its leak check included; 0 when refused as promised. */
static void run_child(void) {
    const TdvEngineConfig config = facade_engine_config();
    TdvHandle engine;
    const uint64_t created = tdv_session_engine_create(&config, &engine);
    exit(created == TDV_STATUS_FOREIGN_EPOCH ? 0 : 1);
}

/* Forks a child that runs run_child and waits up to 30 s for it: its exit status must be 0 (a leak
 * report makes it LeakSanitizer's exit code, 23). */
static void check_child_exit(const char* what) {
    int status = 0;
    int waited_ms = 0;
    const pid_t child = fork();
    if (child == 0) run_child();
    CHECK(child > 0);
    if (child <= 0) return;
    while (waitpid(child, &status, WNOHANG) == 0 && waited_ms < 30000) {
        sleep_ms(10);
        waited_ms += 10;
    }
    if (waited_ms >= 30000) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        fprintf(stderr, "%s: the child did not end within 30 s\n", what);
        ++failures;
        return;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: the child ended with status %d\n", what, status);
        ++failures;
    }
}

int main(void) {
    static TestPipeline pipeline;
    const TdvPipelineConfig pipeline_config = test_pipeline_config();
    const TdvEngineConfig config = facade_engine_config();
    TdvHandle engine;

    CHECK_STATUS(tdv_session_engine_create(&config, &engine), TDV_STATUS_OK);
    check_child_exit("a live engine");

    test_pipeline_init(&pipeline, 5);
    CHECK(create_test_pipeline(&pipeline, &pipeline_config));
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    check_child_exit("a live engine beside one whose session ran and stopped");

    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
    check_child_exit("engines created, then destroyed");

    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_forked_exit: ok\n");
    return EXIT_SUCCESS;
}
