// Source ids and the debug form of capture source identities.
#include "engine/model/source_identity/stable_source_id.h"

#include "engine/util/debug.h"
#include "engine/util/fnv.h"

namespace tindervox::capture::identity {

// Hashes a source identity into its 64-bit id and prints it for debugging. Changing a text form or
// the order of the fields changes the ids, which would then no longer match those in existing
// recordings.
std::uint64_t StableSourceId::source_id() const noexcept {
    util::Fnv1a64 hash;
    hash.update(to_text(platform));
    // The zero byte marks the border between fields: without it "ab" then "c" would hash like "a"
    // then "bc".
    hash.update_byte(0);
    hash.update(to_text(kind));
    hash.update_byte(0);
    hash.update(stable_key);
    return hash.value();
}

std::string debug_form(const StableSourceId& id) {
    return util::DebugStruct("StableSourceId")
        .field("stable_key", util::debug_quote(id.stable_key))
        .field("kind", debug_form(id.kind))
        .field("platform", debug_form(id.platform))
        .finish();
}

}  // namespace tindervox::capture::identity
