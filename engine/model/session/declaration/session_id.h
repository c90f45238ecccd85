// The id of one declared session, drawn from the process-wide session counter when its draft is
// created; every handle and error of the draft carries it.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/model/graph/ids.h"

namespace tindervox::session {

struct SessionIdTag {
    static constexpr std::string_view name = "SessionId";
};

// Debug form `SessionId(4)`.
using SessionId = graph::Identifier<SessionIdTag, std::uint64_t>;

}  // namespace tindervox::session
