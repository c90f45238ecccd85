// Visitor built from lambdas, for std::visit over the model's variants.
#pragma once

namespace tindervox::graph::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace tindervox::graph::detail
