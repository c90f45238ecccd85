// Capture selector checks.
#include "engine/model/session/declaration/selector.h"

#include <string_view>

#include "engine/model/graph/overloaded.h"
#include "engine/util/utf8.h"

namespace tindervox::session::declaration::selector {

namespace {

using Check = util::Result<void, error::SessionError>;

// Copies the sentence into the error, which then does not depend on the view.
Check refuse(std::string_view sentence) { return util::fail(error::InvalidSelector{std::string(sentence)}); }

// Shared by the process instance and stable id selectors. The kind is tested first, so an id of
// another kind with a blank key is reported for its kind.
Check check_application_stable_id(const capture::identity::StableSourceId& id) {
    if (id.kind != capture::identity::SourceKind::Application) {
        return refuse("application stable id must identify an application");
    }
    if (util::is_blank(id.stable_key)) return refuse("application stable id cannot be empty");
    return {};
}

}  // namespace

util::Result<void, error::SessionError> Source::validate() const {
    // `std::visit` needs one return type from all the lambdas, hence the explicit `Check`. There
    // is no catch-all lambda, so an alternative added to the variant without its own check does
    // not compile.
    return std::visit(
        graph::detail::Overloaded{
            [](const ApplicationBundleId& s) -> Check {
                if (util::is_blank(s.bundle_id)) return refuse("application bundle id cannot be empty");
                return {};
            },
            [](const ApplicationProcessId& s) -> Check {
                if (s.process_id == 0) return refuse("application process id must be non-zero");
                return {};
            },
            [](const ApplicationProcessInstance& s) -> Check {
                // Process id 0 is reported before the stable id is looked at, even when both are
                // wrong.
                if (s.process_id == 0) return refuse("application process instance id must be non-zero");
                return check_application_stable_id(s.stable_id);
            },
            [](const ApplicationStableId& s) -> Check { return check_application_stable_id(s.stable_id); },
            [](const ApplicationName& s) -> Check {
                if (util::is_blank(s.name)) return refuse("application name cannot be empty");
                return {};
            },
            [](const SystemAudio&) -> Check { return {}; },
            [](const Microphone& s) -> Check {
                // No device id passes, since it selects the default microphone; a blank one is not
                // treated as absent.
                if (s.device_id && util::is_blank(*s.device_id)) {
                    return refuse("microphone device id cannot be empty");
                }
                return {};
            },
        },
        variant_);
}

}  // namespace tindervox::session::declaration::selector
