// The fake operator factory's node creation, kept out of the fixture header so that the session
// compiler tests do not compile the operator node's awaitable contract.
#include "tests/cpp/model/session_compile_fixtures.h"

#include "engine/model/contract/operator/async_operator.h"

namespace tindervox::session::compile::testing {

util::Result<std::unique_ptr<graph::operators::AsyncNode>, graph::NodeError> FakeOperatorFactory::create(
    const NodeConfig&) const {
    return util::fail(graph::NodeError::prepare_failed("test operators do not run"));
}

}  // namespace tindervox::session::compile::testing
