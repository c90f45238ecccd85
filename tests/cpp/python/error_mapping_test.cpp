// The conversions of the engine's errors into Python exceptions, a table per converter, checked as
// Python sees the raised exception.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/session_engine/session_engine.h"
#include "python/errors.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

namespace se = ::tindervox::session::error;
using test::EmbeddedPython;

class ErrorMapping : public EmbeddedPython {};

// A row's position is the error's variant index, and its expected text is the code in brackets
// followed by the engine's own message. Codes are not unique: two source-output kinds share
// session.no_source_outputs and two unknown-source kinds share session.unknown_source.
TEST_F(ErrorMapping, EveryDeclarationKindIsAValueErrorWithItsCodeAndTheEngineMessage) {
    const graph::StemId stem{3};
    const graph::SourceInstanceId source{4};
    const std::vector<std::pair<se::SessionError, std::string>> cases = {
        {se::NoSources{}, "session.no_sources"},
        {se::StemWithoutRoute{stem}, "session.no_routes"},
        {se::SourceWithoutOutput{source}, "session.no_source_outputs"},
        {se::SourceOutputWithoutRoute{source, "out"}, "session.no_source_outputs"},
        {se::InvalidSelector{"bad"}, "session.invalid_selector"},
        {se::InvalidEndpoint{"bad"}, "session.invalid_endpoint"},
        {se::InvalidOperator{"bad"}, "session.invalid_operator"},
        {se::InvalidRoute{"bad"}, "session.invalid_route"},
        {se::ForeignEndpoint{::tindervox::session::SessionId{7}, ::tindervox::session::SessionId{8}}, "session.foreign_endpoint"},
        {se::DraftFrozen{::tindervox::session::SessionId{7}}, "session.draft_frozen"},
        {se::DraftLockPoisoned{}, "session.internal_state_unavailable"},
        {se::IdExhausted{}, "session.id_exhausted"},
        {se::UnsupportedVersion{2, 1}, "session.unsupported_version"},
        {se::UnknownEndpoint{graph::EndpointId{5}}, "session.unknown_endpoint"},
        {se::UnknownStem{stem}, "session.unknown_stem"},
        {se::UnknownSourceInstance{source}, "session.unknown_source"},
        {se::UnknownSourceOutput{"out", source}, "session.unknown_source"},
        {se::UnknownOperatorInstance{graph::OperatorInstanceId{6}}, "session.unknown_operator_instance"},
        {se::OperatorWithoutDestination{graph::OperatorInstanceId{6}, "io.example.gain"},
         "session.operator_has_no_destination"},
    };
    // Ties the table to the variant: an alternative added to the engine's error fails here until
    // it has a row.
    ASSERT_EQ(cases.size(), std::variant_size_v<se::SessionError::Variant>);
    for (std::size_t kind = 0; kind < cases.size(); ++kind) {
        const auto& [error, code] = cases[kind];
        // Catches rows out of order, which the size check alone would let through.
        ASSERT_EQ(static_cast<std::size_t>(error.kind()), kind);
        const auto [type, text] = seen(session_error(error));
        EXPECT_EQ(type, "ValueError");
        EXPECT_EQ(text, "[" + code + "] " + error.to_string());
    }
    // The identifiers of a foreign endpoint are the endpoint's session, then the expected one.
    EXPECT_EQ(seen(session_error(se::ForeignEndpoint{::tindervox::session::SessionId{7}, ::tindervox::session::SessionId{8}})).second,
              "[session.foreign_endpoint] endpoint belongs to session SessionId(7), expected SessionId(8)");
}

// Yields the attribute's Python repr, so a string comes back with its quotes and an attribute set
// to None reads "None", distinct from "<missing>" for one that was never set.
std::string attribute_repr(PyObject* object, const char* name) {
    binding::PyRef value = binding::PyRef::steal(PyObject_GetAttrString(object, name));
    if (!value) {
        // The failed lookup leaves an exception set in the interpreter; left there, it would
        // disturb the next Python call.
        PyErr_Clear();
        return "<missing>";
    }
    binding::PyRef repr = binding::PyRef::steal(PyObject_Repr(value.get()));
    return PyUnicode_AsUTF8AndSize(repr.get(), nullptr);
}

// The order is shared with the expected values in the compile-failure test, which pairs the two
// lists by index. A name inserted here needs its value at the same place there.
constexpr const char* diagnostic_attributes[] = {
    "_tindervox_compile_code",        "_tindervox_compile_node_index",    "_tindervox_compile_edge_index",
    "_tindervox_compile_operator_id", "_tindervox_compile_operator_instance_id",
    "_tindervox_compile_node_type_id", "_tindervox_compile_source_type_id", "_tindervox_compile_port_name",
    "_tindervox_compile_direction",   "_tindervox_compile_expected",      "_tindervox_compile_actual",
};

TEST_F(ErrorMapping, EveryStartCodeIsARuntimeErrorWithoutDiagnosticAttributes) {
    // A code's position is the numeric value of its start error kind, since the loop below casts
    // the index to the enum. The size check keeps the table as long as the engine's count of
    // kinds.
    const std::vector<std::string> codes = {
        "session.host_setup_failed", "session.unsupported_platform", "session.start_cancelled",
        "session.start_invalid_selector", "session.declaration_invalid", "session.compile_failed",
        "session.runtime_prepare_failed", "session.invalid_start_options", "session.unsupported_source_topology",
        "session.missing_endpoint_declaration", "session.endpoint_prepare_failed", "capture.permission_denied",
        "capture.source_unavailable", "capture.unsupported", "capture.backend_failed",
        "session.endpoint_start_failed", "session.runtime_start_failed", "session.missing_audio_receipt",
        "session.missing_recording_configuration", "session.missing_event_receiver",
        "session.trace_recorder_setup_failed",
    };
    ASSERT_EQ(codes.size(), session_start_error_kind_count);
    for (std::size_t kind = 0; kind < codes.size(); ++kind) {
        // The compile failure, index 5, goes through here too: built from a kind and a message
        // alone it has no diagnostic, so it gets no attributes either.
        auto error = session_start_error(SessionStartError(static_cast<SessionStartErrorKind>(kind), "it failed"));
        EXPECT_EQ(error.kind(), ErrorKind::RuntimeError);
        EXPECT_EQ(error.made(), nullptr) << "made at once without a diagnostic";
        // Raised and fetched by hand, not through seen(), because that returns only strings and
        // the loop below needs the exception object to look for attributes.
        std::move(error).raise();
        auto fetched = binding::PyError::fetch();
        // A source that is not there is told where to find what is.
        const std::string hint =
            codes[kind] == "capture.source_unavailable" ? " (discover_sources() lists what can be captured now)" : "";
        EXPECT_EQ(fetched.text(), "[" + codes[kind] + "] it failed" + hint);
        for (const char* name : diagnostic_attributes) {
            // The attributes have to be absent altogether; one set to None would give "None" and
            // fail.
            EXPECT_EQ(attribute_repr(fetched.made(), name), "<missing>") << name;
        }
    }
}

TEST_F(ErrorMapping, ACompileFailureCarriesItsDiagnosticWithNoneForAbsentFields) {
    // The failure is nested as the engine nests it: an unknown operator inside a compile error
    // inside a start error. The conversion has to dig the diagnostic out of those layers.
    const ::tindervox::session::lifecycle::SessionEngineStartError engine_error(
        ::tindervox::session::lifecycle::session_engine_start_error::Compile{
            ::tindervox::session::compile::error::SessionCompileError(::tindervox::session::compile::error::UnknownOperator{"tdv.missing"})});
    const auto start = SessionStartError::from(engine_error);
    ASSERT_NE(start.diagnostic(), nullptr);
    // Copied out so that the expected values below come from the diagnostic itself, independently
    // of what the converter put on the exception.
    const auto diagnostic = *start.diagnostic();
    auto error = session_start_error(start);
    // With a diagnostic the exception object exists before the raise, unlike the start errors
    // without one, whose made() is null until then.
    ASSERT_NE(error.made(), nullptr);
    std::move(error).raise();
    auto fetched = binding::PyError::fetch();
    EXPECT_EQ(fetched.text(), "[session.compile_failed] " + start.message());

    // Imitates Python's repr by adding single quotes, which holds for texts without quotes or
    // characters that repr would escape. An absent field becomes None without quotes.
    auto text_or_none = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("None"); };
    auto int_or_none = [](const auto& v) { return v ? std::to_string(*v) : std::string("None"); };
    // Same order as diagnostic_attributes, entry by entry.
    const std::vector<std::string> expected = {
        "'" + diagnostic.code + "'",           int_or_none(diagnostic.node_index),
        int_or_none(diagnostic.edge_index),     text_or_none(diagnostic.operator_id),
        int_or_none(diagnostic.operator_instance_id), text_or_none(diagnostic.node_type_id),
        text_or_none(diagnostic.source_type_id), text_or_none(diagnostic.port_name),
        text_or_none(diagnostic.direction),     text_or_none(diagnostic.expected),
        text_or_none(diagnostic.actual),
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(attribute_repr(fetched.made(), diagnostic_attributes[i]), expected[i]) << diagnostic_attributes[i];
    }
    // Two codes are in play: the exception's text carries the general session.compile_failed,
    // while the attribute carries the diagnostic's more specific code.
    EXPECT_NE(diagnostic.code, "session.compile_failed");
    // The loop would also agree on a diagnostic whose fields were all absent. These two literals
    // prove that the operator id arrives and that a field without a value reads None.
    EXPECT_EQ(attribute_repr(fetched.made(), "_tindervox_compile_operator_id"), "'tdv.missing'");
    EXPECT_EQ(attribute_repr(fetched.made(), "_tindervox_compile_port_name"), "None");
}

TEST_F(ErrorMapping, EveryExtensionKindIsARuntimeErrorWithCodeThenKindText) {
    // Each pair is the code and the upper-case kind text that follows it in the message. The index
    // is cast to the library's error code, so rows stay in the enum's order and a new code needs
    // its row at the matching place.
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"extension.path_not_absolute", "NATIVE_EXTENSION_PATH_NOT_ABSOLUTE"},
        {"extension.path_canonicalization_failed", "NATIVE_EXTENSION_PATH_CANONICALIZATION_FAILED"},
        {"extension.path_not_file", "NATIVE_EXTENSION_PATH_NOT_FILE"},
        {"extension.library_load_failed", "NATIVE_EXTENSION_LIBRARY_LOAD_FAILED"},
        {"extension.entrypoint_missing", "NATIVE_EXTENSION_ENTRYPOINT_MISSING"},
        {"extension.entrypoint_panicked", "NATIVE_EXTENSION_ENTRYPOINT_PANICKED"},
        {"extension.entrypoint_failed", "NATIVE_EXTENSION_ENTRYPOINT_FAILED"},
        {"extension.unsupported_abi_major", "NATIVE_EXTENSION_UNSUPPORTED_ABI_MAJOR"},
        {"extension.unsupported_abi_minor", "NATIVE_EXTENSION_UNSUPPORTED_ABI_MINOR"},
        {"extension.invalid_library_descriptor", "NATIVE_EXTENSION_INVALID_LIBRARY_DESCRIPTOR"},
        {"extension.registration_acquisition_panicked", "NATIVE_EXTENSION_REGISTRATION_ACQUISITION_PANICKED"},
        {"extension.registration_acquisition_failed", "NATIVE_EXTENSION_REGISTRATION_ACQUISITION_FAILED"},
        {"extension.invalid_registration", "NATIVE_EXTENSION_INVALID_REGISTRATION"},
        {"extension.duplicate_registration", "NATIVE_EXTENSION_DUPLICATE_REGISTRATION"},
        {"extension.registration_state_unavailable", "NATIVE_EXTENSION_REGISTRATION_STATE_UNAVAILABLE"},
    };
    for (std::size_t kind = 0; kind < kinds.size(); ++kind) {
        abi::extension::NativeExtensionLibraryError error(
            static_cast<abi::extension::NativeExtensionLibraryErrorCode>(kind), "it failed", "/lib/x.so");
        const auto [type, text] = seen(native_extension_error(std::move(error)));
        EXPECT_EQ(type, "RuntimeError");
        // The library's path follows a text that does not name it.
        EXPECT_EQ(text, "[" + kinds[kind].first + "] " + kinds[kind].second + ": it failed (path \"/lib/x.so\")");
    }
    // Here the message already begins with the library's path, so the "(path ...)" suffix is left
    // off and the path appears once.
    abi::extension::NativeExtensionLibraryError named(
        abi::extension::NativeExtensionLibraryErrorCode::LibraryLoadFailed, "/lib/x.so: cannot open", "/lib/x.so");
    EXPECT_EQ(seen(native_extension_error(std::move(named))).second,
              "[extension.library_load_failed] NATIVE_EXTENSION_LIBRARY_LOAD_FAILED: /lib/x.so: cannot open");
}

TEST_F(ErrorMapping, EveryEndpointRegistrationErrorCarriesOneCode) {
    namespace ee = session_endpoint_error;
    // The three failures share one code and one Python type, so only the message tells a caller
    // which id was taken or whether the registration state itself was unavailable.
    const std::vector<std::pair<SessionEndpointError, std::string>> cases = {
        {ee::LockPoisoned{}, "Session endpoint-registration state is unavailable"},
        {ee::OperatorIdTaken{"tdv.op"}, "Session endpoint operator id 'tdv.op' is already registered"},
        {ee::NodeTypeIdTaken{"tdv.node"}, "Session endpoint node type id 'tdv.node' is already registered"},
    };
    for (const auto& [error, message] : cases) {
        const auto [type, text] = seen(session_endpoint_error(error));
        EXPECT_EQ(type, "RuntimeError");
        EXPECT_EQ(text, "[session.endpoint_registration_unavailable] " + message);
    }
}

TEST_F(ErrorMapping, PlatformsAreMatchedTrimmedAndInAnyCase) {
    // Blanks are dropped at both ends and case is ignored, so " MacOS " becomes macos and a
    // leading tab before LINUX does no harm. The word "unknown" is a platform in its own right,
    // not a failure.
    const std::vector<std::pair<std::string, graph::Platform>> accepted = {
        {" MacOS ", graph::Platform::Macos}, {"windows", graph::Platform::Windows}, {"\tLINUX", graph::Platform::Linux},
        {"iOS", graph::Platform::Ios},       {"android", graph::Platform::Android}, {"Web", graph::Platform::Web},
        {"unknown", graph::Platform::Unknown},
    };
    for (const auto& [text, platform] : accepted) {
        auto parsed = parse_platform(text);
        ASSERT_TRUE(parsed.has_value()) << text;
        EXPECT_EQ(*parsed, platform) << text;
    }
    // Aliases are not recognised, and trimming does not reach inside a text: "mac os" keeps its
    // blank and is refused.
    for (const char* refused : {"mac", "darwin", "", "mac os"}) {
        auto parsed = parse_platform(refused);
        ASSERT_FALSE(parsed.has_value()) << refused;
        const auto [type, text] = seen(std::move(parsed.error()));
        EXPECT_EQ(type, "ValueError");
        EXPECT_EQ(text, "[session.invalid_selector] platform must be macos, windows, linux, ios, android, web, or unknown");
    }
}

TEST_F(ErrorMapping, ValidatorsRefuseBlankTextsAndProcessZero) {
    // The first argument is the label that opens the error message; the second is the value
    // checked. A value made only of blanks counts as empty.
    auto blank = validate_nonempty("relay URL", " \t");
    ASSERT_FALSE(blank.has_value());
    EXPECT_EQ(seen(std::move(blank.error())).second, "[session.invalid_selector] relay URL must not be empty");
    // Blanks around a real character are accepted.
    EXPECT_TRUE(validate_nonempty("source token", " a ").has_value());
    EXPECT_FALSE(validate_nonempty("source token", "").has_value());

    auto zero = validate_process_id(0);
    ASSERT_FALSE(zero.has_value());
    const auto [type, text] = seen(std::move(zero.error()));
    EXPECT_EQ(type, "ValueError");
    EXPECT_EQ(text, "[session.invalid_selector] application process ID must be non-zero");
    // Zero is the one value shown refused; 1, right above it, passes.
    EXPECT_TRUE(validate_process_id(1).has_value());
}

}  // namespace
}  // namespace tindervox::python
