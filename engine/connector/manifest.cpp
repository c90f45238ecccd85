// Manifest entries and manifest validation.
#include "engine/connector/manifest.h"

#include <set>

#include "engine/connector/limits.h"
#include "engine/model/graph/overloaded.h"
#include "engine/util/utf8.h"

namespace tindervox::connector::manifest {
namespace {

namespace e = manifest_error;

// Works for both entry types because each has an `id()` that returns a reference to its stored
// string. A list that passes has at most 128 entries and no id twice.
template <class Entry>
[[nodiscard]] util::Result<void, ConnectorManifestError> validate_unique_entries(const std::vector<Entry>& entries) {
    // The size comes first, so a list of 129 entries gives TooManyEntries even when it also holds
    // a duplicate.
    if (entries.size() > limits::manifest_entries_max) return util::fail(e::TooManyEntries{});
    // The views point into the entries' own strings, which stay put because the list is const and
    // outlives the set. An `id()` that returned a temporary string would leave them dangling.
    std::set<std::string_view> ids;
    for (const auto& entry : entries) {
        // `insert` reports false in `second` when the id is already in the set. For ids "a", "b",
        // "a" the third insert fails and the error names "a". The comparison is exact, so "A" and
        // "a" are different ids.
        if (!ids.insert(entry.id()).second) return util::fail(e::DuplicateEntry{entry.id()});
    }
    return {};
}

}  // namespace

// The visitor needs a lambda for each alternative of the error, so a new alternative does not
// compile until it has a message here. `std::visit` also needs one common return type, which is
// why the lambdas that return a literal declare `std::string`.
std::string ConnectorManifestError::to_string() const {
    return std::visit(
        graph::detail::Overloaded{
            [](const e::UnsupportedApiRevision& v) {
                // With found 2 and supported 1 this reads "connector API revision 2 is
                // unsupported; Core supports 1".
                return fmt::format("connector API revision {} is unsupported; Core supports {}", v.found, v.supported);
            },
            [](const e::ZeroManifestRevision&) -> std::string { return "connector manifest revision must be non-zero"; },
            [](const e::EmptyOperatorId&) -> std::string { return "connector operator id cannot be empty"; },
            [](const e::InvalidPackageVersion&) -> std::string {
                return "connector package version cannot be empty or exceed the byte limit";
            },
            [](const e::MissingInputPort&) -> std::string {
                return "connector manifest requires at least one input port";
            },
            [](const e::OutputPortsDeclared&) -> std::string {
                return "endpoint connectors cannot declare output ports in connector API revision 1";
            },
            [](const e::RealtimePartition&) -> std::string {
                return "connector execution cannot run on a realtime partition";
            },
            [](const e::InvalidEntry&) -> std::string {
                return "connector manifest entry requires a non-empty id and documentation";
            },
            [](const e::EntryTooLarge&) -> std::string { return "connector manifest entry exceeds the byte limit"; },
            [](const e::TooManyEntries&) -> std::string { return "connector manifest exceeds the entry limit"; },
            [](const e::DuplicateEntry& v) {
                return fmt::format("connector manifest contains duplicate entry '{}'", v.id);
            },
        },
        value());
}

util::Result<void, ConnectorManifestError> validate_manifest_entry(std::string_view id, std::string_view documentation) {
    if (util::is_blank(id) || util::is_blank(documentation)) return util::fail(e::InvalidEntry{});
    // The limit counts bytes, not characters. A text of 4096 bytes passes, while 1366 characters
    // of three bytes each make 4098 and are refused.
    if (id.size() > limits::manifest_entry_max_bytes || documentation.size() > limits::manifest_entry_max_bytes) {
        return util::fail(e::EntryTooLarge{});
    }
    return {};
}

util::Result<ConnectorCapability, ConnectorManifestError> ConnectorCapability::create(std::string id,
                                                                                      std::string documentation) {
    // The check only views the strings, so they are moved into the entry after it has passed.
    if (auto valid = validate_manifest_entry(id, documentation); !valid) return util::fail(std::move(valid.error()));
    return ConnectorCapability(std::move(id), std::move(documentation));
}

// `required` is stored as given; only the two texts can make this fail.
util::Result<ConnectorRequirement, ConnectorManifestError> ConnectorRequirement::create(std::string id, bool required,
                                                                                        std::string documentation) {
    if (auto valid = validate_manifest_entry(id, documentation); !valid) return util::fail(std::move(valid.error()));
    return ConnectorRequirement(std::move(id), required, std::move(documentation));
}

// Does no checking itself; `create` calls `validate` on the result. The API revision is not a
// parameter but is set to the supported one, and both entry lists start empty.
ConnectorManifest::ConnectorManifest(std::uint32_t manifest_revision, std::string operator_id,
                                     std::string package_version, graph::NodeDescriptor descriptor,
                                     configuration::ConnectorConfigurationSchema configuration,
                                     readiness::ConnectorReadinessPolicy readiness)
    : operator_id_(std::move(operator_id)),
      package_version_(std::move(package_version)),
      descriptor_(std::move(descriptor)),
      configuration_(std::move(configuration)),
      readiness_(readiness),
      api_revision_(limits::supported_api_revision),
      manifest_revision_(manifest_revision) {}

util::Result<ConnectorManifest, ConnectorManifestError> ConnectorManifest::create(
    std::uint32_t manifest_revision, std::string operator_id, std::string package_version,
    graph::NodeDescriptor descriptor, configuration::ConnectorConfigurationSchema configuration,
    readiness::ConnectorReadinessPolicy readiness) {
    ConnectorManifest manifest(manifest_revision, std::move(operator_id), std::move(package_version),
                               std::move(descriptor), std::move(configuration), readiness);
    // Validation runs on the finished object, so `create` and later calls of `validate` apply the
    // same rules. On failure the manifest is discarded and only the error goes back.
    if (auto valid = manifest.validate(); !valid) return util::fail(std::move(valid.error()));
    return manifest;
}

// Can be called only on an rvalue, as in `std::move(manifest).with_capability(...)`, and the
// object it was called on is left moved-from. Use the returned manifest, which also allows calls
// to be chained.
ConnectorManifest ConnectorManifest::with_capability(ConnectorCapability capability) && {
    capabilities_.push_back(std::move(capability));
    return std::move(*this);
}

ConnectorManifest ConnectorManifest::with_requirement(ConnectorRequirement requirement) && {
    requirements_.push_back(std::move(requirement));
    return std::move(*this);
}

// Stops at the first rule broken, so a manifest with several faults reports one at a time, and the
// order of the checks decides which.
util::Result<void, ConnectorManifestError> ConnectorManifest::validate() const {
    if (api_revision_ != limits::supported_api_revision) {
        return util::fail(e::UnsupportedApiRevision{api_revision_, limits::supported_api_revision});
    }
    if (manifest_revision_ == 0) return util::fail(e::ZeroManifestRevision{});
    if (util::is_blank(operator_id_)) return util::fail(e::EmptyOperatorId{});
    // A blank version and one over 4096 bytes give the same error.
    if (util::is_blank(package_version_) || package_version_.size() > limits::package_version_max_bytes) {
        return util::fail(e::InvalidPackageVersion{});
    }
    if (descriptor_.inputs().empty()) return util::fail(e::MissingInputPort{});
    if (!descriptor_.outputs().empty()) return util::fail(e::OutputPortsDeclared{});
    // Just these two partitions are refused; any other value passes, including one added to the
    // enum later.
    const auto partition = descriptor_.partition();
    if (partition == graph::ExecutionPartition::AudioCallback || partition == graph::ExecutionPartition::RealtimeCpu) {
        return util::fail(e::RealtimePartition{});
    }
    // Each list is checked with a set of its own, so a capability and a requirement may share an
    // id.
    if (auto valid = validate_unique_entries(capabilities_); !valid) return valid;
    return validate_unique_entries(requirements_);
}

}  // namespace tindervox::connector::manifest
