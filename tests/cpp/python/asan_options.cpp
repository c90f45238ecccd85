// The embedded interpreter's own allocations at exit are not ours to report.
extern "C" __attribute__((used, visibility("default"))) const char* __asan_default_options() {
    return "detect_leaks=0";
}
