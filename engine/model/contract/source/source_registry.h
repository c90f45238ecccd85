// The typed-source types a session engine knows, by source type id. Filled while the engine host
// is built, then only read, so it has no lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/util/variant_value.h"
#include "engine/model/contract/source/source_contract.h"
#include "engine/model/contract/source/source_manifest.h"
#include "engine/model/contract/source/source_runtime_error.h"
#include "engine/model/contract/source/source_type_id.h"
#include "engine/util/result.h"

namespace tindervox::session::extensions::source {

namespace source_registration_error {
struct InvalidManifest {
    SourceManifestError error;
    friend bool operator==(const InvalidManifest&, const InvalidManifest&) = default;
};
struct AlreadyRegistered {
    SourceTypeId source_type_id;
    friend bool operator==(const AlreadyRegistered&, const AlreadyRegistered&) = default;
};
// Reported by the session engine when a source type id is already a node type.
struct ConflictsWithNodeType {
    SourceTypeId source_type_id;
    friend bool operator==(const ConflictsWithNodeType&, const ConflictsWithNodeType&) = default;
};
}  // namespace source_registration_error

class SourceRegistrationError : public util::VariantValue<source_registration_error::InvalidManifest, source_registration_error::AlreadyRegistered,
                               source_registration_error::ConflictsWithNodeType> {
public:
    using VariantValue::VariantValue;

    // "invalid source manifest: {}", "source type {} is already registered" or "source type {}
    // conflicts with an existing graph node type".
    [[nodiscard]] std::string to_string() const;

    friend bool operator==(const SourceRegistrationError&, const SourceRegistrationError&) = default;
};

class SourceRegistry {
public:
    using Factories = std::map<SourceTypeId, std::shared_ptr<SourceFactory>, SourceTypeIdLess>;

    SourceRegistry() = default;

    // Validates the factory's manifest and refuses a type id already present (the earlier factory
    // stays).
    [[nodiscard]] util::Result<void, SourceRegistrationError> register_factory(std::shared_ptr<SourceFactory> factory);

    // The factory's verdict on an instance configuration. An unknown type id fails as not
    // registered without calling any factory; a refused configuration as invalid configuration.
    [[nodiscard]] util::Result<void, SourceRuntimeError> validate_config(std::string_view source_type_id,
                                                                         const SourceConfig& config) const;

    // The factory of that type, or null. Accepts any text; ids that cannot be valid are never found.
    [[nodiscard]] std::shared_ptr<SourceFactory> factory(std::string_view source_type_id) const;
    // Every registered factory, ordered by type id.
    [[nodiscard]] const Factories& factories() const noexcept { return factories_; }

private:
    Factories factories_;
};

}  // namespace tindervox::session::extensions::source

template <>
struct fmt::formatter<tindervox::session::extensions::source::SourceRegistrationError>
    : tindervox::util::DisplayFormatter<tindervox::session::extensions::source::SourceRegistrationError> {};
