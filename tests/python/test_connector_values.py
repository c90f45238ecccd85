"""The connector contract values: configuration values and their printed forms, constraints, fields,
schemas, configurations and manifests, with the order in which their checks run."""


import pytest

from conftest import traced_growth

import tindervox._native as native

V = native._ConnectorConfigurationValue
C = native._ConnectorConfigurationConstraint
Field = native._ConnectorConfigurationField
Schema = native._ConnectorConfigurationSchema
Configuration = native._ConnectorConfiguration
Manifest = native._ConnectorManifest

# 64 bytes, to be looked for in every text a value or a failure shows.
MARKER = "py-marker-" + "0123456789abcdef" * 3 + "-endin"
assert len(MARKER.encode()) == 64

CONTRACT = "[connector.invalid_contract] "


def invalid(message):
    return CONTRACT + message


def schema_error(code, message):
    return invalid(f"connector.configuration.{code}: {message}")


# ---- Values ----

# (value, kind, as_text, as_boolean, as_signed_integer, as_unsigned_integer, printed form)
VALUES = [
    pytest.param(V.text("hello"), "text", "hello", None, None, None, "ConnectorConfigurationValue.text(...)",
                 id="text"),
    pytest.param(V.boolean(False), "boolean", None, False, None, None, "ConnectorConfigurationValue.boolean(...)",
                 id="boolean"),
    pytest.param(V.signed_integer(-(2**63)), "signed-integer", None, None, -(2**63), None,
                 "ConnectorConfigurationValue.signed-integer(...)", id="signed-integer"),
    pytest.param(V.unsigned_integer(2**64 - 1), "unsigned-integer", None, None, None, 2**64 - 1,
                 "ConnectorConfigurationValue.unsigned-integer(...)", id="unsigned-integer"),
    pytest.param(V.duration_milliseconds(30000), "duration-milliseconds", None, None, None, 30000,
                 "ConnectorConfigurationValue.duration-milliseconds(...)", id="duration-milliseconds"),
    pytest.param(V.byte_count(4096), "byte-count", None, None, None, 4096,
                 "ConnectorConfigurationValue.byte-count(...)", id="byte-count"),
    pytest.param(V.secret(MARKER), "secret", None, None, None, None, "ConnectorConfigurationValue.secret(<redacted>)",
                 id="secret"),
]


@pytest.mark.parametrize("value, kind, text, boolean, signed, unsigned, printed", VALUES)
def test_values(value, kind, text, boolean, signed, unsigned, printed):
    assert value.kind == kind
    assert (value.as_text(), value.as_boolean(), value.as_signed_integer(), value.as_unsigned_integer()) == (
        text, boolean, signed, unsigned)
    assert repr(value) == printed and str(value) == printed
    if kind == "secret":
        exposed = value.expose_secret()
        assert exposed == MARKER and exposed is not value.expose_secret()
    else:
        with pytest.raises(ValueError) as raised:
            value.expose_secret()
        assert raised.value.args == (
            "[connector.configuration.not_secret] only a secret connector value can be exposed",)


# (make, exception or None, message)
VALUE_ARGUMENTS = [
    pytest.param(lambda: V.secret("é" * 8192), None, None, id="secret-16384-bytes-of-two-byte-characters"),
    pytest.param(lambda: V.secret("x" * 16384), None, None, id="secret-16384-bytes"),
    pytest.param(lambda: V.secret("é" * 8192 + "x"), ValueError,
                 schema_error("value_too_large", "secret value exceeds the connector configuration byte limit"),
                 id="secret-16385-bytes"),
    pytest.param(lambda: V.secret(""), ValueError,
                 schema_error("empty_secret", "secret value cannot be empty"), id="secret-empty"),
    pytest.param(lambda: V.secret(" "), None, None, id="secret-blank"),
    pytest.param(lambda: V.secret(b"x"), TypeError, "argument 'value': must be str, not bytes", id="secret-bytes"),
    pytest.param(lambda: V.unsigned_integer(-1), OverflowError,
                 "[argument.out_of_range] argument 'value': must be from 0 to 18446744073709551615, not -1",
                 id="unsigned-minus-one"),
    pytest.param(lambda: V.byte_count(2**64), OverflowError, None, id="byte-count-2**64"),
    pytest.param(lambda: V.signed_integer(2**63), OverflowError, None, id="signed-2**63"),
    pytest.param(lambda: V.boolean(1), TypeError, "argument 'value': must be bool, not int", id="boolean-int"),
    pytest.param(lambda: V.text(1), TypeError, "argument 'value': must be str, not int", id="text-int"),
    pytest.param(lambda: V.text(value="k"), None, None, id="text-by-keyword"),
    pytest.param(lambda: V.text(), TypeError, "text() missing required argument 'value'", id="text-missing"),
]


@pytest.mark.parametrize("make, error, message", VALUE_ARGUMENTS)
def test_value_arguments(make, error, message):
    if error is None:
        assert type(make()) is V
        return
    with pytest.raises(error) as raised:
        make()
    assert type(raised.value) is error
    if message is not None:
        assert raised.value.args == (message,)


def test_value_classes_have_no_constructor_and_are_immutable():
    for cls in (V, C):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        V.text("x").kind = "boolean"
    assert V.text.__text_signature__ == "(value)"
    assert V.as_text.__text_signature__ == "($self)"


# ---- Constraints, fields and schemas ----

def field(name="f", kind="text", requirement="optional", documentation="doc", **kwargs):
    return Field(name, kind, requirement, documentation, **kwargs)


# (make, message without the contract code)
FIELDS = [
    pytest.param(lambda: field(kind="Text"), "connector configuration kind is invalid", id="kind-case"),
    pytest.param(lambda: field(kind="integer"), "connector configuration kind is invalid", id="kind-unknown"),
    pytest.param(lambda: field(requirement="default"), "default requirement needs a value", id="default-missing"),
    pytest.param(lambda: field(requirement="required", default=V.text("x")),
                 "only a default field can provide a default value", id="required-with-default"),
    pytest.param(lambda: field(requirement="optional", default=V.text("x")),
                 "only a default field can provide a default value", id="optional-with-default"),
    pytest.param(lambda: field(requirement="Required"), "configuration requirement is invalid",
                 id="requirement-case"),
    pytest.param(lambda: field(kind="secret", requirement="default", default=V.secret("s")), None,
                 id="secret-default-accepted-by-the-field"),
    pytest.param(lambda: field(name=" ", documentation=""), None, id="blank-texts-accepted-by-the-field"),
    pytest.param(lambda: field(constraints=[C.unsigned_range(5, 1), C.one_of([])], deprecation="old"), None,
                 id="ill-fitting-constraints-accepted-by-the-field"),
]


@pytest.mark.parametrize("make, message", FIELDS)
def test_fields(make, message):
    if message is None:
        assert type(make()) is Field
        return
    with pytest.raises(ValueError) as raised:
        make()
    assert raised.value.args == (invalid(message),)


@pytest.mark.parametrize("make, message", [
    pytest.param(lambda: field(constraints="x"), "argument 'constraints': must be a sequence, not str",
                 id="constraints-str"),
    pytest.param(lambda: field(constraints=[V.text("x")]),
                 "argument 'constraints': item 0: must be _ConnectorConfigurationConstraint, not "
                 "_ConnectorConfigurationValue", id="constraint-of-another-class"),
    pytest.param(lambda: field(default="x", requirement="default"),
                 "argument 'default': must be _ConnectorConfigurationValue, not str", id="default-str"),
    pytest.param(lambda: field(deprecation=1), "argument 'deprecation': must be str, not int", id="deprecation-int"),
    pytest.param(lambda: Schema(fields="f"), "argument 'fields': must be a sequence, not str", id="fields-str"),
    pytest.param(lambda: Schema(1, [field(), None]), "argument 'fields': item 1: must be _ConnectorConfigurationField, "
                 "not NoneType", id="field-None"),
    pytest.param(lambda: C.one_of("ab"), "argument 'values': must be a sequence, not str", id="one-of-str"),
    pytest.param(lambda: C.text_length_bytes(1), "text_length_bytes() missing required argument 'maximum'",
                 id="bounds-missing"),
])
def test_argument_kinds(make, message):
    with pytest.raises(TypeError) as raised:
        make()
    assert raised.value.args == (message,)


def test_constraint_bounds_are_converted_at_their_widths():
    with pytest.raises(OverflowError):
        C.unsigned_range(-1, 1)
    with pytest.raises(OverflowError):
        C.signed_range(-(2**63) - 1, 0)
    assert type(C.signed_range(-(2**63), 2**63 - 1)) is C
    with pytest.raises(OverflowError):
        Schema(2**32)


TWO_FIELDS_BY_CASE = [field("rate"), field("Rate")]

# (revision, fields, None for a valid schema or (code, message))
SCHEMAS = [
    pytest.param(1, [], None, id="no-fields"),
    pytest.param(1, [field(name=f"f{i}") for i in range(128)], None, id="128-fields"),
    pytest.param(0, [], ("invalid_schema", "connector configuration schema revision must be non-zero"),
                 id="revision-0"),
    pytest.param(0, [field(name=f"f{i}") for i in range(129)],
                 ("invalid_schema", "connector configuration schema revision must be non-zero"),
                 id="revision-0-before-129-fields"),
    pytest.param(1, [field(name=f"f{i}") for i in range(129)],
                 ("too_many_fields", "connector configuration schema exceeds the field limit"), id="129-fields"),
    pytest.param(1, [field(name=" \t")],
                 ("invalid_schema", "connector configuration fields require a name and documentation"),
                 id="blank-name"),
    pytest.param(1, [field(documentation="x" * 16385)],
                 ("invalid_schema", "connector configuration field metadata exceeds a finite limit"),
                 id="documentation-16385-bytes"),
    pytest.param(1, [field(deprecation="é" * 8193)],
                 ("invalid_schema", "connector configuration field metadata exceeds a finite limit"),
                 id="deprecation-16386-bytes"),
    pytest.param(1, [field(documentation="x" * 16384, deprecation="y" * 16384)], None, id="metadata-16384-bytes"),
    pytest.param(1, [field("a"), field("a", documentation=" ")],
                 ("invalid_schema", "connector configuration fields require a name and documentation"),
                 id="blank-documentation-of-the-second-before-its-name"),
    pytest.param(1, [field("a"), field("b"), field("a")],
                 ("duplicate_field", "connector configuration schema contains a duplicate field"), id="name-twice"),
    pytest.param(1, TWO_FIELDS_BY_CASE, None, id="names-differing-in-case"),
    pytest.param(1, [field(" a"), field("a")], None, id="names-differing-by-blanks"),
    pytest.param(1, [field(kind="secret", requirement="default", default=V.secret("s"))],
                 ("secret_default_forbidden", "secret connector configuration fields cannot have defaults"),
                 id="secret-default"),
    pytest.param(1, [field(kind="secret", requirement="required", constraints=[C.non_empty()])], None,
                 id="required-secret"),
    pytest.param(1, [field(kind="boolean", requirement="default", default=V.text("true"))],
                 ("wrong_type", "connector configuration value has the wrong type"), id="boolean-with-text-default"),
    pytest.param(1, [field(kind="byte-count", requirement="default", default=V.unsigned_integer(1))],
                 ("wrong_type", "connector configuration value has the wrong type"),
                 id="byte-count-with-unsigned-default"),
    pytest.param(1, [field(requirement="default", default=V.text("x" * 16385))],
                 ("value_too_large", "connector configuration value exceeds the byte limit"),
                 id="text-default-16385-bytes"),
    pytest.param(1, [field(requirement="default", default=V.text("c"), constraints=[C.one_of(["a", "b"])])],
                 ("constraint_violation", "connector configuration value violates its declared constraint"),
                 id="default-violating-one-of"),
    pytest.param(1, [field(kind="signed-integer", requirement="default", default=V.signed_integer(-6),
                           constraints=[C.signed_range(-5, 5)])],
                 ("constraint_violation", "connector configuration value violates its declared constraint"),
                 id="default-below-its-range"),
    pytest.param(1, [field(requirement="default", default=V.text(" "), constraints=[C.non_empty()])], None,
                 id="blank-default-is-not-empty"),
    pytest.param(1, [field(kind="unsigned-integer", constraints=[C.unsigned_range(5, 1)])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="unsigned-range-5-1"),
    pytest.param(1, [field(kind="duration-milliseconds", constraints=[C.unsigned_range(1, 1)])], None,
                 id="duration-range"),
    pytest.param(1, [field(kind="unsigned-integer", constraints=[C.text_length_bytes(0, 1)])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="text-length-on-unsigned"),
    pytest.param(1, [field(kind="boolean", constraints=[C.non_empty()])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="constraint-on-boolean"),
    pytest.param(1, [field(constraints=[C.text_length_bytes(0, 16385)])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="text-length-maximum-16385"),
    pytest.param(1, [field(constraints=[C.one_of([])])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="one-of-empty"),
    pytest.param(1, [field(constraints=[C.one_of(["a", "b", "a"])])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="one-of-repeated"),
    pytest.param(1, [field(kind="secret", constraints=[C.one_of(["a"])])],
                 ("invalid_schema", "connector configuration constraint does not match its field type"),
                 id="one-of-on-secret"),
    pytest.param(1, [field(constraints=[C.non_empty()] * 129)],
                 ("invalid_schema", "connector configuration field metadata exceeds a finite limit"),
                 id="129-constraints"),
]


@pytest.mark.parametrize("revision, fields, expected", SCHEMAS)
def test_schemas(revision, fields, expected):
    if expected is None:
        assert type(Schema(revision, fields)) is Schema
        assert type(Schema(revision=revision, fields=tuple(fields))) is Schema
        return
    with pytest.raises(ValueError) as raised:
        Schema(revision, fields)
    assert raised.value.args == (schema_error(*expected),)


def test_a_schema_defaults_to_revision_1_and_no_fields():
    assert type(Schema()) is Schema
    assert Schema.__text_signature__ == "(revision=1, fields=())"


@pytest.mark.parametrize("entries, message", [
    pytest.param("ab", "argument 'entries': must be a sequence, not str", id="str"),
    pytest.param([["a", V.text("x")]], "argument 'entries': item 0: must be a (name, value) tuple, not list",
                 id="list-item"),
    pytest.param([("a", V.text("x"), 1)], "argument 'entries': item 0: must be a (name, value) tuple, not a tuple "
                 "of length 3", id="3-tuple"),
    pytest.param([("a", "x")], "argument 'entries': item 0: value: must be _ConnectorConfigurationValue, not str",
                 id="plain-value"),
    pytest.param([(1, V.text("x"))], "argument 'entries': item 0: name: must be str, not int", id="int-name"),
])
def test_configuration_arguments(entries, message):
    with pytest.raises(TypeError) as raised:
        Configuration(entries)
    assert raised.value.args == (message,)


def test_configurations_take_any_names_and_a_name_twice():
    for entries in ([], [(" ", V.text("x"))], [("a", V.secret(MARKER)), ("a", V.text("y"))]):
        assert type(Configuration(entries)) is Configuration
    assert type(Configuration()) is Configuration


def test_no_text_shows_a_secret():
    secret = V.secret(MARKER)
    texts = [repr(secret), str(secret), repr(Configuration([("token", secret)]))]
    failures = [
        lambda: Schema(1, [field(kind="secret", requirement="default", default=secret)]),
        lambda: Schema(1, [field(kind="text", requirement="default", default=secret)]),
        lambda: V.secret(MARKER * 257),
        lambda: Configuration([("token", MARKER)]),
        lambda: V.text(MARKER).expose_secret(),
    ]
    for fail in failures:
        with pytest.raises((ValueError, TypeError)) as raised:
            fail()
        texts.append(str(raised.value))
        texts.append(repr(raised.value))
    assert texts and not [text for text in texts if MARKER[:16] in text]


# ---- Manifests ----

def port(name="in", direction="input"):
    return native._PortSpec(name, direction, native._SignalSpec("pcm-audio"), native._MediaCaps("audio-pcm"), "one",
                            True)


SCHEMA = Schema(1, [field("gain", kind="signed-integer")])


def manifest(operator_id="com.example.sink.v1", node_type_id="connector.example", package_version="1.0",
             inputs=None, configuration=SCHEMA, **kwargs):
    return Manifest(operator_id, node_type_id, package_version, [port()] if inputs is None else inputs, configuration,
                    **kwargs)


DAY = 86_400_000

# (keyword arguments of `manifest`, None or the message)
MANIFESTS = [
    pytest.param({}, None, id="defaults"),
    pytest.param(dict(startup_timeout_ms=DAY), None, id="startup-one-day"),
    pytest.param(dict(startup_timeout_ms=DAY + 1),
                 "connector readiness timeout and probe interval must be finite and non-zero", id="startup-over-a-day"),
    pytest.param(dict(startup_timeout_ms=0),
                 "connector readiness timeout and probe interval must be finite and non-zero", id="startup-0"),
    pytest.param(dict(startup_timeout_ms=500, probe_interval_ms=500), None, id="probe-equal"),
    pytest.param(dict(startup_timeout_ms=500, probe_interval_ms=501),
                 "connector readiness timeout and probe interval must be finite and non-zero", id="probe-one-more"),
    pytest.param(dict(probe_interval_ms=0),
                 "connector readiness timeout and probe interval must be finite and non-zero", id="probe-0"),
    pytest.param(dict(success_threshold=0), "connector readiness thresholds must be finite and non-zero",
                 id="success-threshold-0"),
    pytest.param(dict(failure_threshold=1_000_001), "connector readiness thresholds must be finite and non-zero",
                 id="failure-threshold-1000001"),
    pytest.param(dict(success_threshold=1_000_000, failure_threshold=1_000_000), None, id="thresholds-1000000"),
    pytest.param(dict(success_threshold=0, probe_interval_ms=0),
                 "connector readiness timeout and probe interval must be finite and non-zero",
                 id="timeouts-before-thresholds"),
    pytest.param(dict(inputs=[]), "connector manifest requires at least one input port", id="no-inputs"),
    pytest.param(dict(inputs=[port(direction="output")], node_type_id=" "),
                 "connector manifest ports must all be inputs", id="output-port-before-blank-node-type"),
    pytest.param(dict(node_type_id=" \t"), "node type id cannot be empty", id="blank-node-type"),
    pytest.param(dict(inputs=[port("a"), port("a")]), "node has a duplicate named port in one direction",
                 id="port-twice"),
    pytest.param(dict(manifest_revision=0, node_type_id=""), "node type id cannot be empty",
                 id="descriptor-before-revision-0"),
    pytest.param(dict(manifest_revision=0, probe_interval_ms=0),
                 "connector readiness timeout and probe interval must be finite and non-zero",
                 id="readiness-before-revision-0"),
    pytest.param(dict(manifest_revision=0, operator_id=" "), "connector manifest revision must be non-zero",
                 id="revision-0"),
    pytest.param(dict(operator_id=" ", inputs=[]), "connector operator id cannot be empty", id="blank-operator-id"),
    pytest.param(dict(package_version=""), "connector package version cannot be empty or exceed the byte limit",
                 id="blank-package-version"),
    pytest.param(dict(package_version="v" * 4097),
                 "connector package version cannot be empty or exceed the byte limit", id="package-version-4097"),
    pytest.param(dict(package_version="v" * 4096), None, id="package-version-4096"),
    pytest.param(dict(capabilities=[("x", "a"), ("x", "b")]), "connector manifest contains duplicate entry 'x'",
                 id="capability-twice"),
    pytest.param(dict(capabilities=[("x", "a"), ("x", "b"), ("y", " ")]),
                 "connector manifest entry requires a non-empty id and documentation",
                 id="every-entry-built-before-duplicates"),
    pytest.param(dict(capabilities=[("x", "a")], requirements=[("y", True, "b"), ("y", False, "b")]),
                 "connector manifest contains duplicate entry 'y'", id="requirement-twice"),
    pytest.param(dict(capabilities=[("x", "a")], requirements=[("x", True, "b")]), None,
                 id="one-id-as-capability-and-requirement"),
    pytest.param(dict(requirements=[("x", False, "b")]), None, id="requirement-not-required"),
    pytest.param(dict(capabilities=[("x", "d" * 4097)]), "connector manifest entry exceeds the byte limit",
                 id="entry-documentation-4097"),
    pytest.param(dict(requirements=[(" ", True, "d")]),
                 "connector manifest entry requires a non-empty id and documentation", id="blank-requirement-id"),
    pytest.param(dict(capabilities=[(f"c{i}", "d") for i in range(128)]), None, id="128-capabilities"),
    pytest.param(dict(requirements=[(f"r{i}", True, "d") for i in range(129)]),
                 "connector manifest exceeds the entry limit", id="129-requirements"),
]


@pytest.mark.parametrize("kwargs, message", MANIFESTS)
def test_manifests(kwargs, message):
    if message is None:
        built = manifest(**kwargs)
        assert type(built) is Manifest
        assert [name for name in dir(built) if not name.startswith("__")] == []
        return
    with pytest.raises(ValueError) as raised:
        manifest(**kwargs)
    assert raised.value.args == (invalid(message),)


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param(dict(requirements=[["x", True, "d"]]), TypeError,
                 "argument 'requirements': item 0: must be an (id, required, documentation) tuple, not list",
                 id="requirement-list"),
    pytest.param(dict(requirements=[("x", "d")]), TypeError,
                 "argument 'requirements': item 0: must be an (id, required, documentation) tuple, not a tuple of "
                 "length 2", id="requirement-2-tuple"),
    pytest.param(dict(requirements=[("x", 1, "d")]), TypeError,
                 "argument 'requirements': item 0: required: must be bool, not int", id="requirement-int-flag"),
    pytest.param(dict(capabilities=[("x", "d", "e")]), TypeError,
                 "argument 'capabilities': item 0: must be an (id, documentation) tuple, not a tuple of length 3",
                 id="capability-3-tuple"),
    pytest.param(dict(capabilities="x"), TypeError, "argument 'capabilities': must be a sequence, not str",
                 id="capabilities-str"),
    pytest.param(dict(capabilities=[("x", 1)]), TypeError,
                 "argument 'capabilities': item 0: documentation: must be str, not int", id="capability-int-text"),
    pytest.param(dict(inputs="in"), TypeError, "argument 'inputs': must be a sequence, not str", id="inputs-str"),
    pytest.param(dict(configuration=Configuration()), TypeError,
                 "argument 'configuration': must be _ConnectorConfigurationSchema, not _ConnectorConfiguration",
                 id="configuration-not-a-schema"),
    pytest.param(dict(manifest_revision=2**32), OverflowError,
                 "[argument.out_of_range] argument 'manifest_revision': must be from 0 to 4294967295, not 4294967296", id="revision-2**32"),
    pytest.param(dict(success_threshold=-1), OverflowError, None, id="threshold-negative"),
    pytest.param(dict(startup_timeout_ms=2**64), OverflowError, None, id="startup-2**64"),
])
def test_manifest_arguments(kwargs, error, message):
    with pytest.raises(error) as raised:
        manifest(**kwargs)
    assert type(raised.value) is error
    if message is not None:
        assert raised.value.args == (message,)


def test_every_manifest_argument_may_be_given_by_position_or_keyword():
    positional = Manifest("op", "node", "1", [port()], SCHEMA, 2, 1000, 10, 3, 4, [("c", "d")], [("r", True, "d")])
    keywords = Manifest(operator_id="op", node_type_id="node", package_version="1", inputs=(port(),),
                        configuration=SCHEMA, manifest_revision=2, startup_timeout_ms=1000, probe_interval_ms=10,
                        success_threshold=3, failure_threshold=4, capabilities=(("c", "d"),),
                        requirements=(("r", False, "d"),))
    assert type(positional) is Manifest and type(keywords) is Manifest
    assert Manifest.__text_signature__ == (
        "(operator_id, node_type_id, package_version, inputs, configuration, manifest_revision=1, "
        "startup_timeout_ms=5000, probe_interval_ms=100, success_threshold=1, failure_threshold=1, "
        "capabilities=(), requirements=())")


# ---- Leaks ----

def build_everything():
    value = V.secret(MARKER)
    constraint = C.one_of(["a", "b"])
    built_field = Field("f", "text", "default", "doc", V.text("a"), [constraint, C.text_length_bytes(0, 4)], "old")
    schema = Schema(1, [built_field, Field("t", "secret", "required", "doc")])
    configuration = Configuration([("f", V.text("b")), ("t", value)])
    built = manifest(configuration=schema, capabilities=[("c", "d")], requirements=[("r", True, "d")])
    for failing in (lambda: V.secret(""), lambda: Schema(0), lambda: manifest(inputs=[])):
        try:
            failing()
        except ValueError:
            pass
    return value, constraint, built_field, schema, configuration, built


def test_constructions_leave_nothing_behind():
    assert traced_growth(build_everything, 10_000, warm_up=200) < 64 * 1024
