// The body that `Session.register_source_provider` and `register_operator_provider` share: two
// arguments (manifest, factory), the manifest converted by its unit, then the registration run once
// on the draft's engine session with the factory's reference recorded for the draft.
#pragma once

#include <Python.h>

#include <utility>

#include "python/binding/args.h"
#include "python/binding/types.h"
#include "python/session.h"

namespace tindervox::python::session {

// `manifest_in(object)` gives a PyResult of a pointer to the engine manifest (kept in the Python
// object); `work(session, manifest, factory, owner)` registers; `wrap(result)` (or `wrap()` for a
// void `work`) makes the Python return value.
template <class ManifestIn, class Work, class Wrap>
[[nodiscard]] PyObject* register_provider(PyObject* self, const binding::Signature& signature, PyObject* const* args,
                                          Py_ssize_t nargs, PyObject* kwnames, ManifestIn&& manifest_in, Work&& work,
                                          Wrap&& wrap) noexcept {
    using Manifest = std::remove_cvref_t<decltype(**manifest_in(nullptr))>;
    struct Arguments {
        Manifest manifest;
        binding::PyRef factory;
    };
    return binding::entry_object([&]() -> binding::PyResult<binding::PyRef> {
        auto& state = binding::value_of<SessionState>(self);
        return forward(
            *state.draft,
            [&]() -> binding::PyResult<Arguments> {
                binding::Parsed<2> parsed;
                if (auto matched = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !matched) {
                    return std::unexpected(std::move(matched.error()));
                }
                auto manifest = binding::argument("manifest", manifest_in(parsed[0]));
                if (!manifest) return std::unexpected(std::move(manifest.error()));
                return Arguments{**manifest, binding::PyRef::borrow(parsed[1])};
            },
            [&](tindervox::Session& session, Arguments& arguments) {
                return work(session, arguments.manifest, arguments.factory.get(), state.draft->held_refs);
            },
            std::forward<Wrap>(wrap));
    });
}

}  // namespace tindervox::python::session
