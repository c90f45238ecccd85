// Visitor built from lambdas, for std::visit over the model's variants.
#pragma once

namespace tindervox::graph::detail {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Spelled out for compilers that do not yet deduce an aggregate's arguments from its initialiser.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace tindervox::graph::detail
