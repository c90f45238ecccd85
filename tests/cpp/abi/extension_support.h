// A scripted extension written in C++ for the extension tests: every function logs its call and
// does what the test scripted, throwing when asked; and the registration structures around it.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/abi/extension/registration.h"
#include "include/tindervox/extension.h"

namespace tindervox::abi::extension::testing {

struct Script {
    // Names of the calls in order ("open", "create", "prepare", "next", "process", "consume", "stop",
    // "finish", "destroy", "release").
    std::vector<std::string> log;
    std::mutex log_mutex;
    // What next and process write; by default "abc".
    std::function<void(TdvExtensionOutput&)> write = [](TdvExtensionOutput& out) {
        std::memcpy(out.buffer, "abc", 3);
        out.length = 3;
    };
    // The next call to a function named here throws once.
    std::string throw_in;
    TdvExtensionResult open_result = 0;
    TdvExtensionResult consume_result = 0;
    TdvExtensionResult stop_result = 0;
    TdvExtensionResult finish_result = 0;
    // Runs inside prepare (after it was logged) and gives its result; none: prepare succeeds.
    std::function<TdvExtensionResult()> on_prepare;
    // Runs inside every call (after it was logged), given the call's name.
    std::function<void(std::string_view)> during;
    bool null_instance = false;
    // How many of this registration's functions run right now, and the most ever seen.
    std::atomic<int> in_progress{0};
    std::atomic<int> most_in_progress{0};
    std::atomic<std::uint64_t> consumed{0};
    // Whether a source's `next` was asked to end its stream (a stop's finish request).
    std::atomic<bool> asked_to_end{false};

    void enter(const char* name) {
        const int now = in_progress.fetch_add(1) + 1;
        int seen = most_in_progress.load();
        while (now > seen && !most_in_progress.compare_exchange_weak(seen, now)) {
        }
        {
            std::lock_guard lock(log_mutex);
            log.emplace_back(name);
        }
        if (throw_in == name) {
            throw_in.clear();
            in_progress.fetch_sub(1);
            throw std::runtime_error("scripted throw");
        }
    }
    void leave() { in_progress.fetch_sub(1); }
    [[nodiscard]] std::size_t count(const std::string& name) {
        std::lock_guard lock(log_mutex);
        return static_cast<std::size_t>(std::count(log.begin(), log.end(), name));
    }
    [[nodiscard]] std::vector<std::string> calls() {
        std::lock_guard lock(log_mutex);
        return log;
    }
};

namespace scripted {
inline Script& of(void* p) { return *static_cast<Script*>(p); }
struct Call {
    Script& script;
    Call(void* p, const char* name) : script(of(p)) {
        script.enter(name);
        if (script.during) script.during(name);
    }
    ~Call() { script.leave(); }
};
inline TdvExtensionResult open(void* u, std::uint32_t, std::uint32_t) {
    Call c(u, "open");
    return c.script.open_result;
}
inline TdvExtensionResult create(void* u, std::uint32_t, std::uint32_t, void** instance) {
    Call c(u, "create");
    *instance = c.script.null_instance ? nullptr : u;
    return 0;
}
inline TdvExtensionResult prepare(void* i) {
    Call c(i, "prepare");
    return c.script.on_prepare ? c.script.on_prepare() : 0;
}
inline TdvExtensionResult next(void* i, std::uint8_t cancelled, TdvExtensionOutput* out) {
    Call c(i, "next");
    if (cancelled != 0) c.script.asked_to_end.store(true);
    c.script.write(*out);
    return 0;
}
inline TdvExtensionResult process(void* i, const TdvExtensionInput*, TdvExtensionOutput* out) {
    Call c(i, "process");
    c.script.write(*out);
    return 0;
}
inline TdvExtensionResult consume(void* i, const TdvExtensionInput*) {
    Call c(i, "consume");
    c.script.consumed.fetch_add(1);
    return c.script.consume_result;
}
inline TdvExtensionResult stop(void* i) {
    Call c(i, "stop");
    return c.script.stop_result;
}
inline TdvExtensionResult finish(void* i) {
    Call c(i, "finish");
    return c.script.finish_result;
}
inline TdvExtensionResult destroy(void* i) {
    Call c(i, "destroy");
    return 0;
}
inline TdvExtensionResult release(void* u) {
    Call c(u, "release");
    return 0;
}
}  // namespace scripted

inline constexpr std::string_view source_id = "org.test.source.scripted.v1";
inline constexpr std::string_view operator_id = "org.test.operator.scripted.v1";
inline constexpr std::string_view endpoint_id = "org.test.endpoint.scripted.v1";

inline TdvExtensionPort port(std::uint32_t direction, const char* name, const char* signal = "org.test.item",
                             const char* schema = "item.v1") {
    TdvExtensionPort p{};
    p.header = {sizeof(TdvExtensionPort), 1, 2};
    p.direction = direction;
    p.required = 1;
    p.name = name;
    p.name_len = static_cast<std::uint32_t>(std::strlen(name));
    p.signal_id = signal;
    p.signal_id_len = static_cast<std::uint32_t>(std::strlen(signal));
    p.schema = schema;
    p.schema_len = static_cast<std::uint32_t>(std::strlen(schema));
    return p;
}

// A registration of one kind over `script`, as a test may alter it before the build.
struct Description {
    TdvExtensionDescriptor descriptor{};
    std::vector<TdvExtensionPort> ports;
    TdvExtensionCallbacks callbacks{};

    [[nodiscard]] AbiResult<ExecutableExtensionRegistration> build(
        ReleaseBeforeOpen release = ReleaseBeforeOpen::No) const {
        return build_registration_with_library(&descriptor, ports.data(), static_cast<std::uint32_t>(ports.size()),
                                               callbacks, nullptr, release);
    }
};

inline Description describe(std::uint32_t kind, Script& script, std::uint32_t max_payload_bytes = 16) {
    Description d;
    const std::string_view id = kind == TDV_EXTENSION_KIND_SOURCE     ? source_id
                                : kind == TDV_EXTENSION_KIND_OPERATOR ? operator_id
                                                                      : endpoint_id;
    if (kind != TDV_EXTENSION_KIND_SOURCE) d.ports.push_back(port(TDV_EXTENSION_PORT_INPUT, "in"));
    if (kind != TDV_EXTENSION_KIND_ENDPOINT) d.ports.push_back(port(TDV_EXTENSION_PORT_OUTPUT, "out"));
    d.descriptor.header = {sizeof(TdvExtensionDescriptor), 1, 2};
    d.descriptor.kind = kind;
    d.descriptor.revision = 2;
    d.descriptor.implementation_generation = 5;
    d.descriptor.port_count = static_cast<std::uint32_t>(d.ports.size());
    d.descriptor.id = id.data();
    d.descriptor.id_len = static_cast<std::uint32_t>(id.size());
    auto& c = d.callbacks;
    c.header = {sizeof(TdvExtensionCallbacks), 1, 2};
    c.user_data = &script;
    c.max_payload_bytes = max_payload_bytes;
    c.open = scripted::open;
    c.create = scripted::create;
    c.prepare = scripted::prepare;
    if (kind == TDV_EXTENSION_KIND_SOURCE) c.source_next = scripted::next;
    if (kind == TDV_EXTENSION_KIND_OPERATOR) c.operator_process = scripted::process;
    if (kind == TDV_EXTENSION_KIND_ENDPOINT) c.endpoint_consume = scripted::consume;
    c.stop = scripted::stop;
    c.finish = scripted::finish;
    c.destroy = scripted::destroy;
    c.release = scripted::release;
    return d;
}

}  // namespace tindervox::abi::extension::testing
