/* The signal mask an operator's work runs with on the engine's operator thread: the mask of the host
 * thread that started the session. A host that blocks SIGTERM in every thread and reads it from a
 * signalfd gets the SIGTERM sent during the work there (the operator thread, the one thread open to
 * it otherwise, would be killed by it); a write to a pipe whose reader is gone fails with EPIPE
 * where the host blocks or ignores SIGPIPE. Each case runs in a process of its own, forked before
 * anything of the interface is used, so that a signal that kills it fails that case alone. */
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "c_host.h"

/* Written by the work hook, read by the case once the hook is done. */
static int write_errno;
/* Set by the host's thread once it read SIGTERM from its signalfd; the work hook waits for it. */
static int host_took_sigterm;

static void send_sigterm_and_wait_for_the_host(TestExtension* extension) {
    uint64_t deadline = now_ms() + 10000;
    (void)extension;
    kill(getpid(), SIGTERM);
    while (!__atomic_load_n(&host_took_sigterm, __ATOMIC_ACQUIRE) && now_ms() < deadline) sleep_ms(1);
}

static void write_to_a_closed_pipe(TestExtension* extension) {
    int ends[2];
    (void)extension;
    if (pipe(ends) != 0) {
        write_errno = -1;
        return;
    }
    close(ends[0]);
    write_errno = write(ends[1], "x", 1) < 0 ? errno : 0;
    close(ends[1]);
}

/* Starts the test pipeline with `hook` in the operator's first work, waits for the hook to return
 * (running `while_waiting` on this thread first), then stops and destroys everything. */
static void run_operator_hook(void (*hook)(TestExtension*), void (*while_waiting)(void)) {
    static TestPipeline pipeline;
    const TdvPipelineConfig config = test_pipeline_config();
    uint64_t deadline;
    test_pipeline_init(&pipeline, 3);
    pipeline.op.work_hook = hook;
    if (!create_test_pipeline(&pipeline, &config)) {
        CHECK(!"pipeline created");
        return;
    }
    CHECK_STATUS(tdv_session_compile(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    if (while_waiting != NULL) while_waiting();
    deadline = now_ms() + 10000;
    while (!__atomic_load_n(&pipeline.op.work_hook_done, __ATOMIC_ACQUIRE) && now_ms() < deadline) sleep_ms(1);
    CHECK(__atomic_load_n(&pipeline.op.work_hook_done, __ATOMIC_ACQUIRE));
    CHECK_STATUS(tdv_session_stop(pipeline.engine, pipeline.session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline.engine), TDV_STATUS_OK);
}

static int sigterm_fd = -1;

static void read_sigterm(void) {
    struct pollfd ready;
    struct signalfd_siginfo info;
    ready.fd = sigterm_fd;
    ready.events = POLLIN;
    ready.revents = 0;
    if (poll(&ready, 1, 10000) != 1 || read(sigterm_fd, &info, sizeof info) != (ssize_t)sizeof info) {
        CHECK(!"SIGTERM read from the signalfd within 10 s");
        return;
    }
    CHECK(info.ssi_signo == SIGTERM);
    CHECK(info.ssi_pid == (uint32_t)getpid());
    __atomic_store_n(&host_took_sigterm, 1, __ATOMIC_RELEASE);
}

static int case_signalfd(void) {
    sigset_t terms;
    sigemptyset(&terms);
    sigaddset(&terms, SIGTERM);
    CHECK(pthread_sigmask(SIG_BLOCK, &terms, NULL) == 0);
    sigterm_fd = signalfd(-1, &terms, 0);
    CHECK(sigterm_fd >= 0);
    run_operator_hook(send_sigterm_and_wait_for_the_host, read_sigterm);
    return failures;
}

static int case_sigpipe(int blocked) {
    if (blocked) {
        sigset_t pipes;
        sigemptyset(&pipes);
        sigaddset(&pipes, SIGPIPE);
        CHECK(pthread_sigmask(SIG_BLOCK, &pipes, NULL) == 0);
    } else {
        signal(SIGPIPE, SIG_IGN);
    }
    run_operator_hook(write_to_a_closed_pipe, NULL);
    if (write_errno != EPIPE) {
        fprintf(stderr, "write to a closed pipe: errno %d, not EPIPE\n", write_errno);
        ++failures;
    }
    return failures;
}

/* Runs one case in a forked process; it must exit 0. */
static void in_child(const char* what, int (*body)(int), int argument) {
    int status = 0;
    const pid_t child = fork();
    if (child == 0) _Exit(body(argument) == 0 ? EXIT_SUCCESS : EXIT_FAILURE);
    if (child < 0 || waitpid(child, &status, 0) != child) {
        fprintf(stderr, "%s: the case did not run\n", what);
        ++failures;
        return;
    }
    if (WIFSIGNALED(status)) {
        fprintf(stderr, "%s: killed by signal %d\n", what, WTERMSIG(status));
        ++failures;
    } else if (WEXITSTATUS(status) != 0) {
        fprintf(stderr, "%s: exited %d\n", what, WEXITSTATUS(status));
        ++failures;
    }
}

static int signalfd_body(int unused) {
    (void)unused;
    return case_signalfd();
}

int main(void) {
    in_child("SIGTERM blocked in every thread, read from a signalfd", signalfd_body, 0);
    in_child("SIGPIPE blocked", case_sigpipe, 1);
    in_child("SIGPIPE ignored", case_sigpipe, 0);
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_signals: ok\n");
    return EXIT_SUCCESS;
}
