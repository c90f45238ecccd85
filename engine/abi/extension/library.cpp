// Loading a native extension library: path checks, the dynamic loader, the library's entry and its
// acquisitions, each guarded so that an unwind becomes an error; and the one-step addition of what
// it gave to a Session.
#include "engine/abi/extension/library.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <array>
#include <expected>
#include <set>
#include <system_error>
#include <utility>

#include "engine/abi/guard.h"
#include "engine/session_engine/session.h"

namespace tindervox::abi::extension {

namespace {

using Code = NativeExtensionLibraryErrorCode;
namespace fs = std::filesystem;

// Turns a path into built registrations through a fixed order of steps: path checks, dlopen, the
// entry, the library descriptor, then one acquisition per index. The first step that fails ends
// the load with its code, a message and the path. Calls into the library give back 64 bits, with
// the status in the low half and a detail in the high half; a status of 0 is success. The shared
// library handle goes into each build, so registrations keep their code mapped. The overload that
// takes a Session runs the whole load first and touches the session only with a complete batch.
constexpr std::array<std::string_view, 15> code_names{
    "NATIVE_EXTENSION_PATH_NOT_ABSOLUTE",
    "NATIVE_EXTENSION_PATH_CANONICALIZATION_FAILED",
    "NATIVE_EXTENSION_PATH_NOT_FILE",
    "NATIVE_EXTENSION_LIBRARY_LOAD_FAILED",
    "NATIVE_EXTENSION_ENTRYPOINT_MISSING",
    "NATIVE_EXTENSION_ENTRYPOINT_PANICKED",
    "NATIVE_EXTENSION_ENTRYPOINT_FAILED",
    "NATIVE_EXTENSION_UNSUPPORTED_ABI_MAJOR",
    "NATIVE_EXTENSION_UNSUPPORTED_ABI_MINOR",
    "NATIVE_EXTENSION_INVALID_LIBRARY_DESCRIPTOR",
    "NATIVE_EXTENSION_REGISTRATION_ACQUISITION_PANICKED",
    "NATIVE_EXTENSION_REGISTRATION_ACQUISITION_FAILED",
    "NATIVE_EXTENSION_INVALID_REGISTRATION",
    "NATIVE_EXTENSION_DUPLICATE_REGISTRATION",
    "NATIVE_EXTENSION_REGISTRATION_STATE_UNAVAILABLE",
};

// Gives an unexpected value rather than a full result, so functions with different success types
// can return it directly.
std::unexpected<NativeExtensionLibraryError> fail(Code code, std::string message, const fs::path& path) {
    return util::fail(NativeExtensionLibraryError(code, std::move(message), path));
}

// The loader's last error; dlerror was cleared before the call that failed.
std::string loader_error() {
    // dlerror clears its state when read and its text may be overwritten by a later loader call,
    // so it is read once and copied.
    const char* text = dlerror();
    return text != nullptr ? std::string(text) : std::string("unknown dynamic loader error");
}

// Call only with a non-zero status: status_ok gives an empty optional for 0, and this dereferences
// it untested. For example, 0x0000000500000002 splits into status 2 and detail 5 and gives
// "status=2 detail=5".
std::string status_text(std::uint64_t result) {
    return *status_ok(static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(result >> 32));
}

std::uint32_t summary_kind(RegistrationKind kind) { return static_cast<std::uint32_t>(kind); }

}  // namespace

// The enum value is the index, so code_names must keep the enum's order and length; a code added
// in the middle of one needs its name at the same place in the other.
std::string_view to_string(NativeExtensionLibraryErrorCode code) noexcept {
    return code_names[static_cast<std::size_t>(code)];
}

// The {:?} form quotes and escapes the id, so control characters or quotes inside it cannot blur
// the message.
NativeExtensionLibraryError NativeExtensionLibraryError::duplicate_registration(std::string_view id, fs::path path) {
    return {Code::DuplicateRegistration, fmt::format("registration id {:?} already exists in this Session", id),
            std::move(path)};
}

NativeExtensionLibraryError NativeExtensionLibraryError::registration_state_unavailable(std::string_view what,
                                                                                        fs::path path) {
    return {Code::RegistrationStateUnavailable, fmt::format("{} registration state is unavailable", what),
            std::move(path)};
}

// The free function needs its namespace here, because the member of the same name hides it.
std::string NativeExtensionLibraryError::to_string() const {
    return fmt::format("{}: {}", extension::to_string(code_), message_);
}

// A value means failure, the reverse of what the name suggests. A detail that comes with status 0
// is dropped.
std::optional<std::string> status_ok(std::uint32_t status, std::uint32_t detail) {
    if (status == 0) return std::nullopt;
    return fmt::format("status={} detail={}", status, detail);
}

util::Result<void, NativeExtensionLibraryError> validate_library_descriptor(const TdvExtensionLibraryDescriptor& d,
                                                                            const fs::path& path) {
    // The version is judged before the other fields, because their meaning depends on it, and so a
    // mismatch gets its own code instead of "malformed".
    if (d.header.abi_major != TDV_EXTENSION_ABI_MAJOR) {
        return fail(Code::UnsupportedAbiMajor, fmt::format("unsupported Extension ABI major {}", d.header.abi_major), path);
    }
    if (d.header.abi_minor != TDV_EXTENSION_ABI_MINOR) {
        return fail(Code::UnsupportedAbiMinor, fmt::format("unsupported Extension ABI minor {}", d.header.abi_minor), path);
    }
    // The size is a lower bound: a larger struct passes. A library with no registrations is
    // refused, and the upper bound on the count also limits the acquisition loop.
    if (d.header.struct_size < sizeof(TdvExtensionLibraryDescriptor) || d.registration_count == 0 ||
        d.registration_count > TDV_EXTENSION_MAX_REGISTRATIONS || d.reserved != 0 || d.acquire_registration == nullptr) {
        return fail(Code::InvalidLibraryDescriptor,
                    "native extension library descriptor is malformed or exceeds bounded capacity", path);
    }
    return {};
}

NativeExtensionLibraryResult load_native_extension_library(const fs::path& path) {
    // 1., 2.
    if (!path.is_absolute()) {
        return fail(Code::PathNotAbsolute, "native extension libraries require an absolute path", path);
    }
    // The error_code overloads report file system failures as values, so these become load errors
    // instead of exceptions.
    std::error_code error;
    // Resolves links and dot segments and needs the path to exist, so a missing file fails here
    // and not as PathNotFile. From the next check on, errors carry the canonical path.
    const fs::path canonical = fs::canonical(path, error);
    if (error) {
        return fail(Code::PathCanonicalizationFailed,
                    fmt::format("failed to canonicalize native extension path: {}", error.message()), path);
    }
    const fs::file_status status = fs::status(canonical, error);
    if (error) {
        return fail(Code::PathNotFile, fmt::format("failed to inspect native extension path: {}", error.message()),
                    canonical);
    }
    if (!fs::is_regular_file(status)) {
        return fail(Code::PathNotFile, "native extension path is not a regular file", canonical);
    }

    // 3. Every symbol is bound now: an unresolved one fails here, not at its first call from a worker.
    dlerror();
    // RTLD_LOCAL keeps the library's symbols out of the lookup of libraries loaded later. A first
    // load runs the library's static initializers inside this call, before its version is known.
    void* handle = dlopen(canonical.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return fail(Code::LibraryLoadFailed, fmt::format("failed to load native extension library: {}", loader_error()),
                    canonical);
    }
    // The last owner of everything made from the library.
    auto library = std::make_shared<const LoadedLibrary>(handle, canonical);
    dlerror();
    void* entry_symbol = dlsym(handle, TDV_EXTENSION_LIBRARY_ENTRY);
    if (entry_symbol == nullptr) {
        return fail(Code::EntrypointMissing,
                    fmt::format("required entrypoint {:?} is missing: {}", TDV_EXTENSION_LIBRARY_ENTRY, loader_error()),
                    canonical);
    }
    // The cast checks nothing: the exported function must really have this signature and calling
    // convention.
    const auto entry = reinterpret_cast<TdvExtensionLibraryEntryFn>(entry_symbol);

    // 4., 5.
    TdvExtensionLibraryDescriptor descriptor{};
    // The header is filled in first, so the entry can read the host's struct size and version. An
    // entry that returns 0 without writing leaves a valid header but a count of 0 and a null
    // function, and is refused as an invalid descriptor.
    descriptor.header = {sizeof(TdvExtensionLibraryDescriptor), TDV_EXTENSION_ABI_MAJOR, TDV_EXTENSION_ABI_MINOR};
    std::uint64_t result = 0;
    if (!call_guarded([&] { return entry(&descriptor); }, result)) {
        return fail(Code::EntrypointPanicked, "native extension entrypoint unwound across the host boundary", canonical);
    }
    if (static_cast<std::uint32_t>(result) != 0) {
        return fail(Code::EntrypointFailed, fmt::format("native extension entrypoint failed: {}", status_text(result)),
                    canonical);
    }
    // Comes after the status check, since a failed entry need not have filled the descriptor.
    if (auto valid = validate_library_descriptor(descriptor, canonical); !valid) return util::fail(std::move(valid.error()));

    // 6., 7. What was built before a failure is released on the way out, the library last.
    NativeExtensionLibrary loaded{canonical, {}, {}};
    // Finds ids repeated within this library; a clash with ids already in a Session is found only
    // when the batch is added.
    std::set<std::string, std::less<>> ids;
    for (std::uint32_t index = 0; index < descriptor.registration_count; ++index) {
        // Declared inside the loop so that each round starts from zeros: a field the library
        // leaves unset reads as null or 0, not as the previous registration's value.
        TdvExtensionDescriptor registration{};
        TdvExtensionCallbacks callbacks{};
        const TdvExtensionPort* ports = nullptr;
        std::uint32_t port_count = 0;
        if (!call_guarded(
                [&] {
                    return descriptor.acquire_registration(descriptor.user_data, index, &registration, &ports,
                                                           &port_count, &callbacks);
                },
                result)) {
            return fail(Code::RegistrationAcquisitionPanicked, fmt::format("registration acquisition {} unwound", index),
                        canonical);
        }
        // The outputs are read only after a status of 0. On an unwind or a failure status, release
        // is not called for this index.
        if (static_cast<std::uint32_t>(result) != 0) {
            return fail(Code::RegistrationAcquisitionFailed,
                        fmt::format("registration acquisition {} failed: {}", index, status_text(result)), canonical);
        }
        // Must come before the build, which walks the array by this count. The build is what
        // normally gives the user data back on a refusal, and it is not reached here, so this path
        // does it itself.
        if (port_count > TDV_EXTENSION_MAX_PORTS || (port_count != 0 && ports == nullptr)) {
            destroy_unretained_registration(callbacks);
            return fail(Code::InvalidRegistration, fmt::format("registration {} returned an invalid port array", index),
                        canonical);
        }
        // ReleaseBeforeOpen::Yes hands the cleanup of a refused registration to the build, so the
        // error branch below must not release again.
        auto built = build_registration_with_library(&registration, ports, port_count, callbacks, library,
                                                     ReleaseBeforeOpen::Yes);
        if (!built) {
            return fail(Code::InvalidRegistration, fmt::format("registration {} is invalid: {}", index, built.error()),
                        canonical);
        }
        if (!ids.insert(built->id).second) {
            return fail(Code::DuplicateRegistration,
                        fmt::format("library returned duplicate registration id {:?}", built->id), canonical);
        }
        // Has to precede the push below, which moves from built and would leave the id empty or
        // unspecified here.
        loaded.summaries.push_back({built->id, summary_kind(built->kind), built->revision,
                                    built->implementation_generation});
        loaded.registrations.push_back(std::move(*built));
    }
    return loaded;
}

NativeExtensionLibraryResult load_native_extension_library(const Session& session, const fs::path& path) {
    auto loaded = load_native_extension_library(path);
    if (!loaded) return loaded;

    // The batch gets copies of the shared pointers, so loaded still has complete registrations to
    // return after the batch is moved away.
    ExtensionRegistrationBatch batch;
    for (const auto& registration : loaded->registrations) {
        switch (registration.kind) {
            case RegistrationKind::Source: batch.sources.push_back(registration.source_factory); break;
            case RegistrationKind::Operator: batch.operators.push_back(registration.operator_factory); break;
            case RegistrationKind::Endpoint:
                batch.endpoints.push_back(
                    {registration.id, registration.endpoint_definition, registration.endpoint_factory});
                break;
        }
    }
    if (auto added = session.register_extension_batch(std::move(batch)); !added) {
        const auto& refusal = added.error();
        // The refusal's subject depends on its kind: for a poisoned lock it names the list that
        // could not be used, otherwise it is the id that was already taken. Either way loaded is
        // dropped on return.
        if (refusal.kind == ExtensionBatchRefusal::Kind::LockPoisoned) {
            return util::fail(NativeExtensionLibraryError::registration_state_unavailable(refusal.subject,
                                                                                          loaded->canonical_path));
        }
        return util::fail(NativeExtensionLibraryError::duplicate_registration(refusal.subject, loaded->canonical_path));
    }
    return loaded;
}

}  // namespace tindervox::abi::extension
