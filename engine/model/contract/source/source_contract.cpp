// Source contexts.
#include "engine/model/contract/source/source_contract.h"

#include <utility>

namespace tindervox::session::extensions::source {

// Supplies the lookup and the construction behind a driver's prepare step. The pointer returned
// here leads into `outputs`, so it holds only while that vector is unchanged.
const SourceOutputIdentity* SourceSessionContext::output(std::string_view name) const noexcept {
    for (const auto& identity : outputs) {
        if (identity.output_name == name) return &identity;
    }
    return nullptr;
}

// Copies the manifest's fields, ports included, so the context can outlive the manifest. Only the
// session is moved, and it stays empty for a source prepared without one.
SourcePrepareContext SourcePrepareContext::from_manifest(const SourceManifest& manifest,
                                                         std::optional<SourceSessionContext> session) {
    return SourcePrepareContext{
        .source_type_id = manifest.source_type_id(),
        .revision = manifest.revision(),
        .implementation_generation = manifest.implementation_generation(),
        .outputs = {manifest.outputs().begin(), manifest.outputs().end()},
        .partition = manifest.partition(),
        .safety = manifest.safety(),
        .session = std::move(session),
    };
}

}  // namespace tindervox::session::extensions::source
