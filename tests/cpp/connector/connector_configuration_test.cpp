// Configuration schemas in their check order, value checks per kind, the two resolutions, and the
// round trip of a resolved configuration through the session graph's text form.
#include "engine/connector/configuration_schema.h"

#include "engine/model/session/compile/lowering.h"
#include "engine/util/secret_string.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tindervox::connector::configuration {
namespace {

using Kind = ConnectorConfigurationValueKind;
using ErrorKind = ConnectorConfigurationErrorKind;
using Value = ConnectorConfigurationValue;
using Requirement = ConnectorConfigurationRequirement;
using Field = ConnectorConfigurationField;

// Every field gets non-blank documentation, because a schema with a blank one is refused as
// InvalidSchema. A test case therefore fails only for the flaw it adds itself. With no requirement
// given the field is optional, so it may also be left out of a configuration.
Field field(std::string name, Kind kind, Requirement requirement = Requirement::optional()) {
    return Field(std::move(name), kind, std::move(requirement), "Documented.");
}

// The names run f000, f001 and so on and never repeat, so a list that is too long fails on its
// length and not as a duplicate. A count of 128 ends at f127. ConstructionOrder relies on the
// first name being exactly f000.
std::vector<Field> numbered_fields(std::size_t count) {
    std::vector<Field> fields;
    for (std::size_t i = 0; i < count; ++i) fields.push_back(field(fmt::format("f{:03}", i), Kind::Text));
    return fields;
}

// Dereferences the result without checking it, so the text must be one that create accepts: 1 to
// 16,384 bytes. Tests of refused texts call ConnectorSecret::create directly and read its error.
ConnectorSecret secret(std::string_view text) { return *ConnectorSecret::create(text); }

// An empty field_name means the error must name no field at all, as with a wrong revision or too
// many fields. It is not the same as a field whose name is an empty string.
struct Expected {
    ErrorKind kind;
    std::optional<std::string> field_name;
    std::string message;
};

// Uses only non-fatal checks, so one failing case shows every part that differs. Callers must
// first assert that the operation failed, since they pass in the error of its result.
void expect_error(const ConnectorConfigurationError& error, const Expected& expected) {
    EXPECT_EQ(error.kind(), expected.kind) << debug_form(error);
    EXPECT_EQ(error.field_name(), expected.field_name) << debug_form(error);
    EXPECT_EQ(error.message(), expected.message);
    // The code is taken from the error under test, so this line checks only how the printed form
    // is put together. A changed code string would pass here; CodesFollowTheKinds is where the
    // strings are pinned.
    EXPECT_EQ(error.to_string(), error.code() + ": " + expected.message);
}

TEST(ConnectorConfigurationError, CodesFollowTheKinds) {
    // Written out as literals because the other tests compare kinds and messages but never the
    // code text. A new kind needs its own row here, or its code goes unchecked.
    const std::pair<ErrorKind, const char*> codes[] = {
        {ErrorKind::InvalidSchema, "connector.configuration.invalid_schema"},
        {ErrorKind::DuplicateField, "connector.configuration.duplicate_field"},
        {ErrorKind::TooManyFields, "connector.configuration.too_many_fields"},
        {ErrorKind::UnknownField, "connector.configuration.unknown_field"},
        {ErrorKind::MissingRequiredField, "connector.configuration.missing_required_field"},
        {ErrorKind::WrongType, "connector.configuration.wrong_type"},
        {ErrorKind::InvalidValue, "connector.configuration.invalid_value"},
        {ErrorKind::ConstraintViolation, "connector.configuration.constraint_violation"},
        {ErrorKind::ValueTooLarge, "connector.configuration.value_too_large"},
        {ErrorKind::EmptySecret, "connector.configuration.empty_secret"},
        {ErrorKind::SecretDefaultForbidden, "connector.configuration.secret_default_forbidden"},
        {ErrorKind::SecretClassificationMismatch, "connector.configuration.secret_classification_mismatch"},
        {ErrorKind::UnexpectedSensitiveValue, "connector.configuration.unexpected_sensitive_value"},
    };
    // Each error is built with the field name "field" and the message "text", so InvalidSchema
    // must print as "connector.configuration.invalid_schema: text".
    for (const auto& [kind, code] : codes) {
        const ConnectorConfigurationError error(kind, "field", "text");
        EXPECT_EQ(error.code(), code);
        EXPECT_EQ(fmt::format("{}", error), fmt::format("{}: text", code)) << "the field name is not printed";
    }
    const std::pair<Kind, const char*> texts[] = {
        {Kind::Text, "text"},
        {Kind::Boolean, "boolean"},
        {Kind::SignedInteger, "signed-integer"},
        {Kind::UnsignedInteger, "unsigned-integer"},
        {Kind::DurationMilliseconds, "duration-milliseconds"},
        {Kind::ByteCount, "byte-count"},
        {Kind::Secret, "secret"},
    };
    for (const auto& [kind, text] : texts) EXPECT_EQ(graph::to_text(kind), text);
}

// The accepted range is 1 to 16,384 bytes with both ends included; the cases sit on each end and
// one step outside it.
TEST(ConnectorSecret, SizeBounds) {
    EXPECT_TRUE(ConnectorSecret::create(std::string(16'384, 's')));
    EXPECT_TRUE(ConnectorSecret::create(" ")) << "blanks are content";
    // A secret created on its own belongs to no field, so its errors carry no name and have their
    // own messages. When resolve_node_config meets the same two kinds, it reports the key and a
    // general message instead, as NodeConfigParsing shows.
    expect_error(ConnectorSecret::create("").error(), {ErrorKind::EmptySecret, std::nullopt, "secret value cannot be empty"});
    expect_error(ConnectorSecret::create(std::string(16'385, 's')).error(),
                 {ErrorKind::ValueTooLarge, std::nullopt, "secret value exceeds the connector configuration byte limit"});

    // A taken text is wiped whether it is kept or refused.
    for (const std::size_t size : {std::size_t{40}, std::size_t{16'385}}) {
        // Size 40 is kept and 16,385 is refused, so both outcomes of take are covered. Both are
        // longer than the short texts that common standard libraries store inside the string
        // object itself.
        std::string raw(size, 'k');
        // The address and capacity are noted before the move, because afterwards raw need no
        // longer describe this buffer.
        const char* storage = raw.data();
        const auto capacity = raw.capacity();
        const auto taken = ConnectorSecret::take(std::move(raw));
        EXPECT_EQ(taken.has_value(), size <= 16'384);
        // The check covers the whole capacity and not just the size, so bytes past the end of the
        // text must be zero too.
        EXPECT_TRUE(std::all_of(storage, storage + capacity, [](char c) { return c == 0; }));
    }
    EXPECT_EQ(fmt::format("{}", secret("hunter2")), "<redacted>");
    // The debug form must hide the text as well, since failing checks in this file print debug
    // forms into the test log.
    EXPECT_EQ(debug_form(Value::secret(secret("hunter2"))), "Secret(<redacted>)");
}

// Several cases carry two flaws at once, and the expected error tells which check runs first.
// Changing the order of checks in the schema breaks those cases even though every check still
// works.
TEST(ConnectorConfigurationSchema, ConstructionOrder) {
    using namespace constraint;
    const auto invalid = [](std::optional<std::string> name, std::string message) {
        return Expected{ErrorKind::InvalidSchema, std::move(name), std::move(message)};
    };
    const std::string mismatch = "connector configuration constraint does not match its field type";
    const std::string too_large = "connector configuration field metadata exceeds a finite limit";
    auto with_blank_doc = numbered_fields(2);
    // The list becomes f000 with blank documentation, f001, and a second f000. The expected error
    // is the blank documentation, so duplicates must not be searched for in a separate pass before
    // the fields are looked at one by one.
    with_blank_doc[0] = Field("f000", Kind::Text, Requirement::optional(), " ");
    with_blank_doc.push_back(field("f000", Kind::Text));
    std::vector<ConnectorConfigurationConstraint> many(129, NonEmpty{});
    auto many_constraints = field("many", Kind::Text);
    // with_constraint hands back the extended field, so the result has to be assigned back for the
    // constraints to add up. NonEmpty fits a text field, which leaves the number of constraints as
    // the only flaw.
    for (const auto& c : many) many_constraints = std::move(many_constraints).with_constraint(c);

    struct Case {
        const char* name;
        std::uint32_t revision;
        std::vector<Field> fields;
        // No value means the schema must be accepted.
        std::optional<Expected> error;
    };
    std::vector<Case> cases;
    // Pairs with the 129-field case below: 128 is the largest accepted number of fields.
    cases.push_back({"128 fields", 1, numbered_fields(128), std::nullopt});
    // The next case shows that 129 fields alone give TooManyFields. Getting the revision error
    // here proves that the revision is checked before the fields are counted.
    cases.push_back({"revision 0 before 129 fields", 0, numbered_fields(129),
                     invalid(std::nullopt, "connector configuration schema revision must be non-zero")});
    cases.push_back({"129 fields", 1, numbered_fields(129),
                     Expected{ErrorKind::TooManyFields, std::nullopt,
                              "connector configuration schema exceeds the field limit"}});
    cases.push_back({"blank documentation before a later duplicate", 1, std::move(with_blank_doc),
                     invalid("f000", "connector configuration fields require a name and documentation")});
    // The name has three bytes and so is not empty, yet it must count as blank. The error still
    // carries it unchanged.
    cases.push_back({"blank name", 1, {field("\xe3\x80\x80", Kind::Text)},
                     invalid("\xe3\x80\x80", "connector configuration fields require a name and documentation")});
    // The two fields named "a" differ in kind, so the name alone decides what is a duplicate.
    cases.push_back({"duplicate reported at the second", 1,
                     {field("a", Kind::Text), field("b", Kind::Boolean), field("a", Kind::Boolean)},
                     Expected{ErrorKind::DuplicateField, "a", "connector configuration schema contains a duplicate field"}});
    // The error carries the whole 16,385-byte name; it is not shortened for being over the limit.
    cases.push_back({"16,385-byte name", 1, {field(std::string(16'385, 'n'), Kind::Text)},
                     invalid(std::string(16'385, 'n'), too_large)});
    cases.push_back({"16,385-byte deprecation", 1, {field("d", Kind::Text).with_deprecation(std::string(16'385, 'x'))},
                     invalid("d", too_large)});
    cases.push_back({"129 constraints", 1, {many_constraints}, invalid("many", too_large)});
    // The default has the right kind and is a valid secret, so it is refused purely because the
    // field is secret. The next case shows that required and optional secrets without a default
    // are fine.
    cases.push_back({"secret with a default", 1,
                     {field("token", Kind::Secret, Requirement::with_default(Value::secret(secret("s"))))},
                     Expected{ErrorKind::SecretDefaultForbidden, "token",
                              "secret connector configuration fields cannot have defaults"}});
    cases.push_back({"required and optional secrets", 1,
                     {field("token", Kind::Secret, Requirement::required()), field("extra", Kind::Secret)},
                     std::nullopt});
    // The number 1 would fit an unsigned field, but the kinds are compared, not the amounts, and
    // nothing is converted.
    cases.push_back({"default of another kind", 1,
                     {field("n", Kind::UnsignedInteger, Requirement::with_default(Value::signed_integer(1)))},
                     Expected{ErrorKind::WrongType, "n", "connector configuration value has the wrong type"}});
    // The default is checked against constraints before the constraints are checked to fit.
    cases.push_back({"default violating its OneOf", 1,
                     {field("p", Kind::Text, Requirement::with_default(Value::text("fast")))
                          .with_constraint(OneOf{{"standard", "low"}})},
                     Expected{ErrorKind::ConstraintViolation, "p",
                              "connector configuration value violates its declared constraint"}});
    // From here to the reversed and misplaced ranges, each field has one constraint that does not
    // suit its kind or contradicts itself. All of them give the same message, so only the field
    // name and the case name tell them apart.
    cases.push_back({"unsigned with a text length", 1,
                     {field("n", Kind::UnsignedInteger).with_constraint(TextLengthBytes{1, 2})}, invalid("n", mismatch)});
    cases.push_back({"boolean with any constraint", 1, {field("b", Kind::Boolean).with_constraint(NonEmpty{})},
                     invalid("b", mismatch)});
    // One byte above the largest text a value may have. The "fitting constraints" case accepts
    // 16,384 as the maximum, which fixes the limit from both sides.
    cases.push_back({"text length maximum 16,385", 1,
                     {field("t", Kind::Text).with_constraint(TextLengthBytes{1, 16'385})}, invalid("t", mismatch)});
    cases.push_back({"text length minimum above maximum", 1,
                     {field("t", Kind::Secret).with_constraint(TextLengthBytes{3, 2})}, invalid("t", mismatch)});
    // The equal values are not next to each other, so a check that compares only neighbours would
    // miss them.
    cases.push_back({"OneOf with two equal values", 1,
                     {field("t", Kind::Text).with_constraint(OneOf{{"a", "b", "a"}})}, invalid("t", mismatch)});
    cases.push_back({"empty OneOf", 1, {field("t", Kind::Text).with_constraint(OneOf{})}, invalid("t", mismatch)});
    cases.push_back({"OneOf with an empty value", 1, {field("t", Kind::Text).with_constraint(OneOf{{""}})},
                     invalid("t", mismatch)});
    // OneOf is for text fields only, whereas NonEmpty and TextLengthBytes may also be put on a
    // secret.
    cases.push_back({"OneOf on a secret", 1, {field("t", Kind::Secret).with_constraint(OneOf{{"a"}})},
                     invalid("t", mismatch)});
    cases.push_back({"signed range reversed", 1,
                     {field("s", Kind::SignedInteger).with_constraint(SignedRange{1, -1})}, invalid("s", mismatch)});
    cases.push_back({"signed range on unsigned", 1,
                     {field("s", Kind::UnsignedInteger).with_constraint(SignedRange{0, 1})}, invalid("s", mismatch)});
    // Holds the edge values that must stay legal: ranges whose two ends are equal, such as -1 to
    // -1 or 0 to 0, a minimum length of 0, and two constraints on one field. UnsignedRange suits
    // durations, byte counts and plain unsigned integers alike.
    cases.push_back({"fitting constraints", 1,
                     {field("t", Kind::Text).with_constraint(NonEmpty{}).with_constraint(TextLengthBytes{0, 16'384}),
                      field("s", Kind::Secret).with_constraint(NonEmpty{}),
                      field("i", Kind::SignedInteger).with_constraint(SignedRange{-1, -1}),
                      field("d", Kind::DurationMilliseconds).with_constraint(UnsignedRange{1, 1}),
                      field("c", Kind::ByteCount).with_constraint(UnsignedRange{0, 0}),
                      field("u", Kind::UnsignedInteger).with_constraint(UnsignedRange{5, 9})},
                     std::nullopt});

    // The loop variable is not const because the fields are moved out of the case, so each case
    // can be used only once.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto schema = ConnectorConfigurationSchema::create(c.revision, std::move(c.fields));
        if (!c.error) {
            EXPECT_TRUE(schema) << debug_form(schema.error());
            continue;
        }
        // Reading an error needs a failed result, so this check is fatal. It returns from the
        // whole test, and the cases after a wrongly accepted one do not run.
        ASSERT_FALSE(schema);
        expect_error(schema.error(), *c.error);
    }
}

// The fields go straight to validate_value without passing through a schema. That lets a case pair
// a kind with a constraint that schema creation would refuse, such as SignedRange on an unsigned
// integer, and such a pair must give ConstraintViolation rather than pass unnoticed.
TEST(ConnectorConfigurationSchema, ValidateValuePerKind) {
    using namespace constraint;
    const std::string wrong_type = "connector configuration value has the wrong type";
    const std::string violation = "connector configuration value violates its declared constraint";
    const std::string too_large = "connector configuration value exceeds the byte limit";
    // The order of checks matters here too. The 16,385-byte text also fails its OneOf, yet
    // ValueTooLarge is expected, so size is checked before constraints. A row with no error must
    // validate.
    const struct {
        const char* name;
        Field field;
        Value value;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"text", field("f", Kind::Text), Value::text("x"), std::nullopt},
        {"secret against text", field("f", Kind::Text), Value::secret(secret("x")), ErrorKind::WrongType},
        {"text against secret", field("f", Kind::Secret), Value::text("x"), ErrorKind::WrongType},
        {"unsigned against duration", field("f", Kind::DurationMilliseconds), Value::unsigned_integer(1),
         ErrorKind::WrongType},
        {"16,384-byte text", field("f", Kind::Text), Value::text(std::string(16'384, 't')), std::nullopt},
        {"16,385-byte text", field("f", Kind::Text).with_constraint(OneOf{{"a"}}), Value::text(std::string(16'385, 't')),
         ErrorKind::ValueTooLarge},
        {"empty text against NonEmpty", field("f", Kind::Text).with_constraint(NonEmpty{}), Value::text(""),
         ErrorKind::ConstraintViolation},
        {"one blank passes NonEmpty", field("f", Kind::Text).with_constraint(NonEmpty{}), Value::text(" "), std::nullopt},
        {"text length inside", field("f", Kind::Text).with_constraint(TextLengthBytes{2, 3}), Value::text("abc"),
         std::nullopt},
        {"text length below", field("f", Kind::Text).with_constraint(TextLengthBytes{2, 3}), Value::text("a"),
         ErrorKind::ConstraintViolation},
        {"OneOf byte for byte", field("f", Kind::Text).with_constraint(OneOf{{"standard", "low"}}), Value::text("Low"),
         ErrorKind::ConstraintViolation},
        {"OneOf match", field("f", Kind::Text).with_constraint(OneOf{{"standard", "low"}}), Value::text("low"),
         std::nullopt},
        {"text fails a range", field("f", Kind::Text).with_constraint(UnsignedRange{0, 10}), Value::text("5"),
         ErrorKind::ConstraintViolation},
        {"secret length", field("f", Kind::Secret).with_constraint(TextLengthBytes{1, 4}), Value::secret(secret("12345")),
         ErrorKind::ConstraintViolation},
        {"secret fails OneOf", field("f", Kind::Secret).with_constraint(OneOf{{"x"}}), Value::secret(secret("x")),
         ErrorKind::ConstraintViolation},
        {"signed in range", field("f", Kind::SignedInteger).with_constraint(SignedRange{-5, 5}), Value::signed_integer(-5),
         std::nullopt},
        {"signed out of range", field("f", Kind::SignedInteger).with_constraint(SignedRange{-5, 5}),
         Value::signed_integer(6), ErrorKind::ConstraintViolation},
        {"signed fails an unsigned range", field("f", Kind::SignedInteger).with_constraint(UnsignedRange{0, 9}),
         Value::signed_integer(1), ErrorKind::ConstraintViolation},
        {"duration in range", field("f", Kind::DurationMilliseconds).with_constraint(UnsignedRange{1, 120'000}),
         Value::duration_milliseconds(120'000), std::nullopt},
        {"duration zero", field("f", Kind::DurationMilliseconds).with_constraint(UnsignedRange{1, 120'000}),
         Value::duration_milliseconds(0), ErrorKind::ConstraintViolation},
        {"byte count above", field("f", Kind::ByteCount).with_constraint(UnsignedRange{1, 10}), Value::byte_count(11),
         ErrorKind::ConstraintViolation},
        {"unsigned fails a signed range", field("f", Kind::UnsignedInteger).with_constraint(SignedRange{0, 9}),
         Value::unsigned_integer(1), ErrorKind::ConstraintViolation},
        {"boolean without constraint", field("f", Kind::Boolean), Value::boolean(false), std::nullopt},
        {"boolean fails any constraint", field("f", Kind::Boolean).with_constraint(NonEmpty{}), Value::boolean(true),
         ErrorKind::ConstraintViolation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto valid = validate_value(c.field, c.value);
        if (!c.error) {
            EXPECT_TRUE(valid) << debug_form(valid.error());
            continue;
        }
        ASSERT_FALSE(valid);
        // Every kind other than WrongType and ValueTooLarge falls through to the constraint
        // message. A row expecting some further kind would need its own branch here.
        const auto& message = *c.error == ErrorKind::WrongType       ? wrong_type
                              : *c.error == ErrorKind::ValueTooLarge ? too_large
                                                                     : violation;
        // The expected name is fixed, so every field in the table has to be called "f".
        expect_error(valid.error(), {*c.error, "f", message});
    }
}

// For schemas that are meant to be valid. The check is non-fatal and the result is dereferenced
// right after it, so callers must pass fields that create accepts. Revision 1 is used because 0 is
// refused.
ConnectorConfigurationSchema schema_of(std::vector<Field> fields) {
    auto schema = ConnectorConfigurationSchema::create(1, std::move(fields));
    EXPECT_TRUE(schema);
    return std::move(*schema);
}

TEST(ConnectorConfigurationSchema, Resolution) {
    const auto optional = schema_of({field("opt", Kind::Text)});
    const auto required = schema_of({field("req", Kind::Text, Requirement::required())});
    const auto defaulted =
        schema_of({field("def", Kind::ByteCount, Requirement::with_default(Value::byte_count(64)))});
    const auto empty = schema_of({});

    const auto resolved_optional = optional.resolve({});
    ASSERT_TRUE(resolved_optional);
    // An optional field without a value is left out of the result; it is not filled with an empty
    // text.
    EXPECT_TRUE(resolved_optional->empty());

    const auto missing = required.resolve({});
    ASSERT_FALSE(missing);
    expect_error(missing.error(),
                 {ErrorKind::MissingRequiredField, "req", "required connector configuration field is missing"});

    const auto resolved_default = defaulted.resolve({});
    ASSERT_TRUE(resolved_default);
    // get returns a pointer that is null for an absent name, so this must hold before the next
    // line dereferences it.
    ASSERT_NE(resolved_default->get("def"), nullptr);
    EXPECT_EQ(*resolved_default->get("def"), Value::byte_count(64));

    // All names are checked before any value, so the unknown key wins over the missing field.
    const auto unknown = required.resolve(ConnectorConfiguration().with("zzz", Value::text("x")));
    ASSERT_FALSE(unknown);
    expect_error(unknown.error(), {ErrorKind::UnknownField, "zzz", "connector configuration contains an unknown field"});

    // Both names are unknown and "b" is inserted first, yet "a" is reported. The error goes by the
    // order of the names, so it does not depend on how the configuration was built.
    const auto smallest = empty.resolve(ConnectorConfiguration().with("b", Value::text("x")).with("a", Value::text("y")));
    ASSERT_FALSE(smallest);
    EXPECT_EQ(smallest.error().field_name(), "a");

    ConnectorConfiguration crowded;
    // The keys k0 to k128 are all unknown to the empty schema, so getting TooManyFields shows that
    // the entries are counted before their names are looked up. The keys are distinct, so insert
    // replaces nothing and its result can be dropped.
    for (int i = 0; i < 129; ++i) (void)crowded.insert(fmt::format("k{}", i), Value::boolean(true));
    const auto too_many = empty.resolve(std::move(crowded));
    ASSERT_FALSE(too_many);
    expect_error(too_many.error(),
                 {ErrorKind::TooManyFields, std::nullopt, "connector configuration exceeds the field limit"});

    // An unsigned integer and a byte count both hold a plain number, but they are separate kinds
    // and one does not stand in for the other.
    const auto wrong = defaulted.resolve(ConnectorConfiguration().with("def", Value::unsigned_integer(1)));
    ASSERT_FALSE(wrong);
    expect_error(wrong.error(), {ErrorKind::WrongType, "def", "connector configuration value has the wrong type"});

    // A replaced value is handed back.
    ConnectorConfiguration configuration;
    // A name that was not there before gives back nothing, which is how a caller tells a first
    // insertion from a replacement.
    EXPECT_FALSE(configuration.insert("a", Value::text("1")));
    EXPECT_EQ(configuration.insert("a", Value::text("2")), Value::text("1"));
    EXPECT_EQ(*configuration.get("a"), Value::text("2"));
}

// One optional field of every kind, read back from the graph's text form.
ConnectorConfigurationSchema every_kind() {
    // All fields are optional so that a test can set a single key without the others being
    // reported as missing. The names are the keys used by the two tests below.
    return schema_of({field("text", Kind::Text), field("flag", Kind::Boolean), field("signed", Kind::SignedInteger),
                      field("count", Kind::UnsignedInteger), field("wait", Kind::DurationMilliseconds),
                      field("size", Kind::ByteCount), field("token", Kind::Secret)});
}

TEST(ConnectorConfigurationSchema, NodeConfigParsing) {
    const auto schema = every_kind();
    const std::string representation = "connector configuration value has the wrong representation";
    // Each row sets either value or error, never both. The number rows sit on the edges of 64
    // bits: 18446744073709551615 is read and one more is refused. One leading plus is allowed, but
    // "+-5", a leading blank, a unit or a hex prefix is not. Sensitivity must match the field in
    // both directions.
    const struct {
        const char* key;
        std::string text;
        bool sensitive;
        std::optional<Value> value;
        std::optional<ErrorKind> error;
    } cases[] = {
        {"flag", "true", false, Value::boolean(true), std::nullopt},
        {"flag", "false", false, Value::boolean(false), std::nullopt},
        {"flag", "TRUE", false, std::nullopt, ErrorKind::InvalidValue},
        {"flag", "True", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "-1", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "+", false, std::nullopt, ErrorKind::InvalidValue},
        {"signed", "-", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "18446744073709551615", false, Value::unsigned_integer(std::numeric_limits<std::uint64_t>::max()),
         std::nullopt},
        {"count", "18446744073709551616", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "+5", false, Value::unsigned_integer(5), std::nullopt},
        {"count", " 5", false, std::nullopt, ErrorKind::InvalidValue},
        {"count", "0x10", false, std::nullopt, ErrorKind::InvalidValue},
        {"signed", "-9223372036854775808", false, Value::signed_integer(std::numeric_limits<std::int64_t>::min()),
         std::nullopt},
        {"signed", "9223372036854775808", false, std::nullopt, ErrorKind::InvalidValue},
        {"signed", "+-5", false, std::nullopt, ErrorKind::InvalidValue},
        {"signed", "+42", false, Value::signed_integer(42), std::nullopt},
        {"wait", "30000", false, Value::duration_milliseconds(30'000), std::nullopt},
        {"wait", "5ms", false, std::nullopt, ErrorKind::InvalidValue},
        {"size", "1024", false, Value::byte_count(1024), std::nullopt},
        {"text", "", false, Value::text(""), std::nullopt},
        {"token", "s3cret", true, Value::secret(secret("s3cret")), std::nullopt},
        {"token", "s3cret", false, std::nullopt, ErrorKind::SecretClassificationMismatch},
        {"token", "", true, std::nullopt, ErrorKind::EmptySecret},
        {"token", std::string(16'385, 's'), true, std::nullopt, ErrorKind::ValueTooLarge},
        {"text", "plain", true, std::nullopt, ErrorKind::UnexpectedSensitiveValue},
        {"flag", "true", true, std::nullopt, ErrorKind::UnexpectedSensitiveValue},
        {"count", "1", true, std::nullopt, ErrorKind::UnexpectedSensitiveValue},
    };
    for (const auto& c : cases) {
        // The text is cut to 40 characters so that the 16,385-byte secret does not flood the log.
        SCOPED_TRACE(fmt::format("{} = {:.40}{}", c.key, c.text, c.sensitive ? " (sensitive)" : ""));
        // Sensitivity belongs to the entry in the node configuration and not to its text, so
        // "s3cret" is tried both ways and only the sensitive entry is accepted for the token
        // field.
        auto config = c.sensitive ? graph::NodeConfig().with_sensitive(c.key, util::SecretString(c.text))
                                  : graph::NodeConfig().with(c.key, c.text);
        const auto resolved = schema.resolve_node_config(config);
        if (c.value) {
            ASSERT_TRUE(resolved) << debug_form(resolved.error());
            ASSERT_NE(resolved->get(c.key), nullptr);
            EXPECT_EQ(*resolved->get(c.key), *c.value);
            EXPECT_EQ(resolved->size(), 1U) << "optional fields without a value stay absent";
            continue;
        }
        ASSERT_FALSE(resolved);
        // All the errors in the table share one message, whatever their kind, so the kind and the
        // key are what set them apart.
        expect_error(resolved.error(), {*c.error, c.key, representation});
    }
    // Kept out of the table because an unknown key has a different message, the same one that
    // resolve gives.
    const auto unknown = schema.resolve_node_config(graph::NodeConfig().with("nope", "1"));
    ASSERT_FALSE(unknown);
    expect_error(unknown.error(), {ErrorKind::UnknownField, "nope", "connector configuration contains an unknown field"});
}

TEST(ConnectorConfigurationSchema, RoundTripThroughTheGraph) {
    const auto schema = every_kind();
    auto resolved = schema.resolve(ConnectorConfiguration()
                                       .with("text", Value::text(" keep blanks "))
                                       .with("flag", Value::boolean(false))
                                       .with("signed", Value::signed_integer(-42))
                                       .with("count", Value::unsigned_integer(7))
                                       .with("wait", Value::duration_milliseconds(30'000))
                                       .with("size", Value::byte_count(0))
                                       .with("token", Value::secret(secret("s3cret"))));
    ASSERT_TRUE(resolved);
    // Copied before the next step, which moves the configuration out of resolved. The comparison
    // at the end needs the untouched values.
    const auto original = *resolved;

    const auto endpoint = std::move(*resolved).into_endpoint_configuration();
    // Durations and byte counts are written as bare numbers, so their kind is not in the text and
    // reading them back depends on the schema. The blanks around the text value must survive as
    // well.
    const std::pair<const char*, const char*> texts[] = {
        {"count", "7"}, {"flag", "false"}, {"signed", "-42"}, {"size", "0"}, {"text", " keep blanks "}, {"wait", "30000"},
    };
    for (const auto& [key, text] : texts) {
        EXPECT_EQ(endpoint.get(key), text) << key;
        EXPECT_FALSE(endpoint.is_sensitive(key)) << key;
    }
    EXPECT_TRUE(endpoint.is_sensitive("token")) << "a secret is present only as a sensitive entry";
    // Six plain entries and the token. A secret that was also written as plain text under another
    // key would raise the count.
    EXPECT_EQ(endpoint.size(), 7U);

    // The compiler hands the endpoint configuration on as the node's configuration.
    session::compile::EndpointSpec spec;
    spec.configuration = endpoint;
    const auto node_config = session::compile::endpoint_node_config(spec);
    const auto read_back = schema.resolve_node_config(node_config);
    ASSERT_TRUE(read_back) << debug_form(read_back.error());
    // Compares all seven values, including the token, which was rebuilt as a new secret from the
    // sensitive entry. Separately built secrets must therefore compare by content for this to
    // hold.
    EXPECT_EQ(*read_back, original);
}

}  // namespace
}  // namespace tindervox::connector::configuration
