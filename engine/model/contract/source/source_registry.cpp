// Registration of source types and the configuration check before a session is compiled.
#include "engine/model/contract/source/source_registry.h"

#include "engine/model/graph/overloaded.h"

namespace tindervox::session::extensions::source {

// Keeps source factories by type id and lets them judge configurations. A factory is admitted once
// its manifest passes validation, is found again by plain text, and is then asked about the
// configurations meant for it. Failures come back as error values, which this method turns into
// text.
std::string SourceRegistrationError::to_string() const {
    namespace e = source_registration_error;
    return std::visit(graph::detail::Overloaded{
                          [](const e::InvalidManifest& v) { return fmt::format("invalid source manifest: {}", v.error); },
                          [](const e::AlreadyRegistered& v) {
                              return fmt::format("source type {} is already registered", v.source_type_id);
                          },
                          [](const e::ConflictsWithNodeType& v) {
                              return fmt::format("source type {} conflicts with an existing graph node type",
                                                 v.source_type_id);
                          },
                      },
                      value());
}

util::Result<void, SourceRegistrationError> SourceRegistry::register_factory(std::shared_ptr<SourceFactory> factory) {
    const auto& manifest = factory->manifest();
    // Runs before the duplicate check, so a bad manifest is reported as such even when its id is
    // already taken.
    if (auto valid = manifest.validate(); !valid) {
        return util::fail(SourceRegistrationError(source_registration_error::InvalidManifest{valid.error()}));
    }
    const auto& type_id = manifest.source_type_id();
    // `emplace` alone would also keep the earlier factory, but without telling the caller that the
    // new one was dropped.
    if (factories_.contains(type_id)) {
        return util::fail(SourceRegistrationError(source_registration_error::AlreadyRegistered{type_id}));
    }
    // `type_id` refers into the manifest, so the key is copied out before the factory pointer is
    // moved away.
    SourceTypeId key = type_id;
    factories_.emplace(std::move(key), std::move(factory));
    return {};
}

util::Result<void, SourceRuntimeError> SourceRegistry::validate_config(std::string_view source_type_id,
                                                                       const SourceConfig& config) const {
    // Holds a share of the factory, which keeps it alive during the call below.
    const auto found = factory(source_type_id);
    if (!found) {
        // Carries the caller's text as it came, since it may not be a valid id.
        return util::fail(SourceRuntimeError(source_runtime_error::NotRegistered{std::string(source_type_id)}));
    }
    if (auto valid = found->validate_config(config); !valid) {
        return util::fail(SourceRuntimeError(source_runtime_error::InvalidConfiguration{valid.error()}));
    }
    return {};
}

std::shared_ptr<SourceFactory> SourceRegistry::factory(std::string_view source_type_id) const {
    // `SourceTypeIdLess` is transparent, so the text is compared directly. Building a
    // `SourceTypeId` first could fail for malformed text, which here simply finds nothing.
    const auto it = factories_.find(source_type_id);
    return it == factories_.end() ? nullptr : it->second;
}

}  // namespace tindervox::session::extensions::source
