// Native extension libraries: a dynamic library exporting one entry through which it hands the
// engine its registrations; loaded, checked and built here, then added to a Session in one step.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/abi/extension/registration.h"
#include "engine/util/result.h"
#include "include/tindervox/extension.h"

namespace tindervox {
class Session;
}

namespace tindervox::abi::extension {

enum class NativeExtensionLibraryErrorCode : std::uint8_t {
    PathNotAbsolute,
    PathCanonicalizationFailed,
    PathNotFile,
    LibraryLoadFailed,
    EntrypointMissing,
    EntrypointPanicked,
    EntrypointFailed,
    UnsupportedAbiMajor,
    UnsupportedAbiMinor,
    InvalidLibraryDescriptor,
    RegistrationAcquisitionPanicked,
    RegistrationAcquisitionFailed,
    InvalidRegistration,
    DuplicateRegistration,
    RegistrationStateUnavailable,
};

// "NATIVE_EXTENSION_PATH_NOT_ABSOLUTE" and so on.
[[nodiscard]] std::string_view to_string(NativeExtensionLibraryErrorCode code) noexcept;

class NativeExtensionLibraryError {
public:
    NativeExtensionLibraryError(NativeExtensionLibraryErrorCode code, std::string message, std::filesystem::path path)
        : code_(code), message_(std::move(message)), path_(std::move(path)) {}

    [[nodiscard]] static NativeExtensionLibraryError duplicate_registration(std::string_view id,
                                                                            std::filesystem::path path);
    // `what`: "source", "operator" or "endpoint extension".
    [[nodiscard]] static NativeExtensionLibraryError registration_state_unavailable(std::string_view what,
                                                                                    std::filesystem::path path);

    [[nodiscard]] NativeExtensionLibraryErrorCode code() const noexcept { return code_; }
    [[nodiscard]] std::uint32_t code_number() const noexcept { return static_cast<std::uint32_t>(code_); }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    // As passed in for codes 0 and 1, canonical from then on.
    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    // "{code name}: {message}".
    [[nodiscard]] std::string to_string() const;

private:
    NativeExtensionLibraryErrorCode code_;
    std::string message_;
    std::filesystem::path path_;
};

struct NativeExtensionRegistration {
    std::string id;
    // 0 source, 1 operator, 2 endpoint.
    std::uint32_t kind = 0;
    std::uint32_t revision = 0;
    std::uint32_t generation = 0;

    friend bool operator==(const NativeExtensionRegistration&, const NativeExtensionRegistration&) = default;
};

// What a load gives: the summaries to show and the registrations, in acquisition order. Every
// registration holds the library open.
struct NativeExtensionLibrary {
    std::filesystem::path canonical_path;
    std::vector<NativeExtensionRegistration> summaries;
    std::vector<ExecutableExtensionRegistration> registrations;
};

using NativeExtensionLibraryResult = util::Result<NativeExtensionLibrary, NativeExtensionLibraryError>;

// Nothing when the status is 0, else "status={} detail={}".
[[nodiscard]] std::optional<std::string> status_ok(std::uint32_t status, std::uint32_t detail);

// Major 1 (code 7), minor exactly 2 (8), then size, count 1 to 64, reserved 0 and an acquisition
// function (9).
[[nodiscard]] util::Result<void, NativeExtensionLibraryError> validate_library_descriptor(
    const TdvExtensionLibraryDescriptor& descriptor, const std::filesystem::path& path);

// Checks the path, opens the library with every symbol bound, calls its entry and acquires and
// builds each registration. A failure leaves nothing of the library referenced, so it is closed.
[[nodiscard]] NativeExtensionLibraryResult load_native_extension_library(const std::filesystem::path& path);

// Loads, then adds every registration to the session's lists in one step: an id already there
// refuses the whole library and nothing is added.
[[nodiscard]] NativeExtensionLibraryResult load_native_extension_library(const Session& session,
                                                                         const std::filesystem::path& path);

}  // namespace tindervox::abi::extension

template <>
struct fmt::formatter<tindervox::abi::extension::NativeExtensionLibraryError>
    : tindervox::util::DisplayFormatter<tindervox::abi::extension::NativeExtensionLibraryError> {};
