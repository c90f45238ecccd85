// The connector manifest: what a connector consumes (its node descriptor), how it is configured
// (its schema), how its readiness is judged, and the capabilities and requirements it states for
// whoever reads the manifest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/connector/configuration_schema.h"
#include "engine/connector/readiness_policy.h"
#include "engine/model/graph/node.h"
#include "engine/util/result.h"
#include "engine/util/variant_value.h"

namespace tindervox::connector::manifest {

namespace manifest_error {
// Carries both numbers because the message prints them. The structs below without fields are told
// apart by their type alone.
struct UnsupportedApiRevision {
    std::uint32_t found;
    std::uint32_t supported;
    friend bool operator==(const UnsupportedApiRevision&, const UnsupportedApiRevision&) = default;
};
struct ZeroManifestRevision {
    friend bool operator==(const ZeroManifestRevision&, const ZeroManifestRevision&) = default;
};
// Given for an operator id that is blank, not just for one of length zero.
struct EmptyOperatorId {
    friend bool operator==(const EmptyOperatorId&, const EmptyOperatorId&) = default;
};
// Covers two cases, a blank version and one longer than 4096 bytes, and does not tell which it
// was.
struct InvalidPackageVersion {
    friend bool operator==(const InvalidPackageVersion&, const InvalidPackageVersion&) = default;
};
// A connector has to consume something, so a descriptor with an empty input list is refused with
// this.
struct MissingInputPort {
    friend bool operator==(const MissingInputPort&, const MissingInputPort&) = default;
};
struct OutputPortsDeclared {
    friend bool operator==(const OutputPortsDeclared&, const OutputPortsDeclared&) = default;
};
// Stands for either AudioCallback or RealtimeCpu; the error does not keep which one the descriptor
// named.
struct RealtimePartition {
    friend bool operator==(const RealtimePartition&, const RealtimePartition&) = default;
};
// Given when the id, the documentation or both are blank, without telling them apart.
struct InvalidEntry {
    friend bool operator==(const InvalidEntry&, const InvalidEntry&) = default;
};
// Given only once neither text is blank, when at least one of them is over the byte limit.
struct EntryTooLarge {
    friend bool operator==(const EntryTooLarge&, const EntryTooLarge&) = default;
};
// Given from the 129th entry of one list on; capabilities and requirements are not added together.
struct TooManyEntries {
    friend bool operator==(const TooManyEntries&, const TooManyEntries&) = default;
};
// Owns a copy of the repeated id, so the error can outlive the manifest it was found in.
struct DuplicateEntry {
    std::string id;
    friend bool operator==(const DuplicateEntry&, const DuplicateEntry&) = default;
};
}  // namespace manifest_error

// Holds exactly one of the structs above. The inherited constructors let code build the error
// straight from a struct, as in `util::fail(e::InvalidEntry{})`. A new kind of error needs its
// struct, a place in this list and a message in `to_string`.
class ConnectorManifestError
    : public util::VariantValue<manifest_error::UnsupportedApiRevision, manifest_error::ZeroManifestRevision,
                                manifest_error::EmptyOperatorId, manifest_error::InvalidPackageVersion,
                                manifest_error::MissingInputPort, manifest_error::OutputPortsDeclared,
                                manifest_error::RealtimePartition, manifest_error::InvalidEntry,
                                manifest_error::EntryTooLarge, manifest_error::TooManyEntries,
                                manifest_error::DuplicateEntry> {
public:
    using VariantValue::VariantValue;

    [[nodiscard]] std::string to_string() const;
};

// Refuses a blank id or documentation (`InvalidEntry`, both before either length), then either
// over 4096 bytes (`EntryTooLarge`).
[[nodiscard]] util::Result<void, ConnectorManifestError> validate_manifest_entry(std::string_view id,
                                                                                 std::string_view documentation);

// Something the connector does.
class ConnectorCapability {
public:
    // The only public way to build an entry from texts, so its id and documentation have passed
    // `validate_manifest_entry`.
    [[nodiscard]] static util::Result<ConnectorCapability, ConnectorManifestError> create(std::string id,
                                                                                          std::string documentation);

    // Refers to the stored string, so it is valid only while this object lives and is not moved
    // from. The duplicate check relies on this when it keeps views of the ids.
    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    [[nodiscard]] const std::string& documentation() const noexcept { return documentation_; }

    // Compares the documentation too, whereas the duplicate check looks at the id alone. Two
    // entries with one id and different texts are unequal, yet still clash in a list.
    friend bool operator==(const ConnectorCapability&, const ConnectorCapability&) = default;

private:
    // Private because it checks nothing; `create` does that first.
    ConnectorCapability(std::string id, std::string documentation)
        : id_(std::move(id)), documentation_(std::move(documentation)) {}

    std::string id_;
    std::string documentation_;
};

// Something the connector needs of its environment (`required`) or states it does without.
class ConnectorRequirement {
public:
    // Applies the same text rules as a capability; the flag takes no part in them.
    [[nodiscard]] static util::Result<ConnectorRequirement, ConnectorManifestError> create(std::string id,
                                                                                           bool required,
                                                                                           std::string documentation);

    [[nodiscard]] const std::string& id() const noexcept { return id_; }
    // Manifest validation does not look at this flag, so a requirement is held to the same rules
    // whether it is true or false.
    [[nodiscard]] bool required() const noexcept { return required_; }
    [[nodiscard]] const std::string& documentation() const noexcept { return documentation_; }

    friend bool operator==(const ConnectorRequirement&, const ConnectorRequirement&) = default;

private:
    // The flag is initialized last to match the order in which the fields are declared.
    ConnectorRequirement(std::string id, bool required, std::string documentation)
        : id_(std::move(id)), documentation_(std::move(documentation)), required_(required) {}

    std::string id_;
    std::string documentation_;
    bool required_;
};

// A manifest is built by `create` and extended by the `with_` calls, and its other members only
// read it. Since those calls append unchecked, a manifest with added entries needs another
// `validate` before its lists can be relied on.
class ConnectorManifest {
public:
    // API revision 1, no capabilities and no requirements yet; validated.
    [[nodiscard]] static util::Result<ConnectorManifest, ConnectorManifestError> create(
        std::uint32_t manifest_revision, std::string operator_id, std::string package_version,
        graph::NodeDescriptor descriptor, configuration::ConnectorConfigurationSchema configuration,
        readiness::ConnectorReadinessPolicy readiness);

    // Append without checking; the next `validate` checks the lists.
    [[nodiscard]] ConnectorManifest with_capability(ConnectorCapability capability) &&;
    // Appends at the end, so requirements keep the order in which they were added.
    [[nodiscard]] ConnectorManifest with_requirement(ConnectorRequirement requirement) &&;

    // Checks, in order: the API revision, a non-zero manifest revision, the operator id, the
    // package version, at least one input port, no output port, a partition off the realtime
    // threads, then the capabilities and the requirements (at most 128 each, no id twice in one
    // list).
    [[nodiscard]] util::Result<void, ConnectorManifestError> validate() const;

    // This and the other accessors that return references point into the manifest, so the
    // references must not outlive it or be used after a `with_` call has consumed it.
    [[nodiscard]] const std::string& operator_id() const noexcept { return operator_id_; }
    [[nodiscard]] const std::string& package_version() const noexcept { return package_version_; }
    [[nodiscard]] const graph::NodeDescriptor& descriptor() const noexcept { return descriptor_; }
    [[nodiscard]] const configuration::ConnectorConfigurationSchema& configuration() const noexcept {
        return configuration_;
    }
    [[nodiscard]] const std::vector<ConnectorCapability>& capabilities() const noexcept { return capabilities_; }
    [[nodiscard]] const std::vector<ConnectorRequirement>& requirements() const noexcept { return requirements_; }
    [[nodiscard]] const readiness::ConnectorReadinessPolicy& readiness() const noexcept { return readiness_; }
    [[nodiscard]] std::uint32_t api_revision() const noexcept { return api_revision_; }
    [[nodiscard]] std::uint32_t manifest_revision() const noexcept { return manifest_revision_; }

    // Compares every field, the entry lists in order, so two manifests with the same capabilities
    // added in a different order are unequal.
    friend bool operator==(const ConnectorManifest&, const ConnectorManifest&) = default;

private:
    // Private so that outside code has to go through `create`, which validates the result.
    ConnectorManifest(std::uint32_t manifest_revision, std::string operator_id, std::string package_version,
                      graph::NodeDescriptor descriptor, configuration::ConnectorConfigurationSchema configuration,
                      readiness::ConnectorReadinessPolicy readiness);

    std::string operator_id_;
    std::string package_version_;
    graph::NodeDescriptor descriptor_;
    configuration::ConnectorConfigurationSchema configuration_;
    // Empty until a `with_` call appends to it; the constructor takes no entries.
    std::vector<ConnectorCapability> capabilities_;
    std::vector<ConnectorRequirement> requirements_;
    readiness::ConnectorReadinessPolicy readiness_;
    // Set by the constructor from the supported revision in the limits, not by the caller.
    std::uint32_t api_revision_;
    std::uint32_t manifest_revision_;
};

}  // namespace tindervox::connector::manifest

// Lets the error be passed to `fmt::format` directly. It stands outside the tindervox namespace
// because a specialization of an fmt template cannot be declared inside an unrelated one.
template <>
struct fmt::formatter<tindervox::connector::manifest::ConnectorManifestError>
    : tindervox::util::DisplayFormatter<tindervox::connector::manifest::ConnectorManifestError> {};
