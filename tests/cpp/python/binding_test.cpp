// The binding helper's argument parser and converters, with the texts Python code sees.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "tests/cpp/python/embedded_python.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;

// Turns Python expressions into live objects, feeds them to the argument parser and the
// converters, and compares the outcome with the exact exception type and text a Python caller
// would see. value() compiles and evaluates an expression and returns an owned reference;
// failure() flattens a refused result into one "Type: text" string. The comparisons use whole
// strings, so a change of wording in the binding helper fails here. Keep the object returned by
// value() in a variable while a raw pointer to it is in use.
class Binding : public EmbeddedPython {
protected:
    // Evaluates a Python expression in a namespace that has pathlib imported.
    static PyRef value(const char* expression) {
        // Py_eval_input accepts a single expression and no statements, so an import cannot be
        // written in the text; that is why pathlib is placed in the namespace by hand.
        PyRef code = PyRef::steal(Py_CompileString(expression, "<test>", Py_eval_input));
        EXPECT_TRUE(code) << expression;
        PyRef globals = PyRef::steal(PyDict_New());
        // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so nothing
        // is wrapped or released here.
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
        PyRef pathlib = PyRef::steal(PyImport_ImportModule("pathlib"));
        PyDict_SetItemString(globals.get(), "pathlib", pathlib.get());
        PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
        EXPECT_TRUE(result) << expression;
        return result;
    }

    template <class T>
    static std::string failure(binding::PyResult<T> result) {
        EXPECT_FALSE(result.has_value());
        // EXPECT_FALSE records the failure but runs on, and error() must not be read from a result
        // that holds a value. The placeholder then also fails the caller's comparison.
        if (result) {
            return "<converted>";
        }
        const auto [type, text] = seen(std::move(result.error()));
        return type + ": " + text;
    }
};

constexpr const char* start_names[] = {"timeout_ms", "source", "flag"};

TEST_F(Binding, TheParserMatchesArgumentsWithCPythonsTexts) {
    // The first number is how many arguments may be positional, the second how many are required.
    // start accepts one and needs none; capture skips the first name through its span, so its one
    // required argument is 'source'; session accepts keywords only.
    const binding::Signature start{"start", start_names, 1, 0};
    const binding::Signature capture{"capture", std::span<const char* const>(start_names + 1, 2), 1, 1};
    const binding::Signature session{"Session", start_names, 0, 0};
    binding::Parsed<3> out;

    struct Case {
        const binding::Signature* signature;
        const char* args;
        const char* kwargs;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {&session, "(1,)", "{}", "TypeError: Session() takes no positional arguments"},
        {&start, "(1, 2)", "{}", "TypeError: start() takes at most 1 positional argument (2 given)"},
        {&capture, "()", "{}", "TypeError: capture() missing required argument 'source'"},
        {&start, "()", "{'x': 1}", "TypeError: got an unexpected keyword argument 'x'"},
        {&start, "(1,)", "{'timeout_ms': 2}", "TypeError: argument 'timeout_ms' given by name and position"},
    };
    for (const auto& c : cases) {
        PyRef args = value(c.args);
        PyRef kwargs = value(c.kwargs);
        EXPECT_EQ(failure(binding::parse_tuple(*c.signature, args.get(), kwargs.get(), out.values)), c.expected);
    }

    PyRef args = value("(5,)");
    PyRef kwargs = value("{'flag': True}");
    // Slots follow the order of start_names: 5 lands in slot 0 and 'flag' in slot 2. 'source' is
    // optional and was not given, so slot 1 is null rather than an error.
    ASSERT_TRUE(binding::parse_tuple(start, args.get(), kwargs.get(), out.values).has_value());
    EXPECT_EQ(PyLong_AsLong(out[0]), 5);
    EXPECT_EQ(out[1], nullptr);
    EXPECT_EQ(out[2], Py_True);

    // The fast-call form: positional values, then the keyword values in the order of their names.
    PyRef five = value("5");
    PyRef names = value("('flag',)");
    // The count passed below is 1 because it covers positional values only. Py_False sits just
    // after them and pairs with the first entry of names.
    PyObject* const fast[] = {five.get(), Py_False};
    ASSERT_TRUE(binding::parse_fast(start, fast, 1, names.get(), out.values).has_value());
    EXPECT_EQ(out[0], five.get());
    EXPECT_EQ(out[2], Py_False);
}

TEST_F(Binding, ConvertersRefuseWrongKindsWithNamedArguments) {
    auto u8 = [](PyObject* o) { return binding::to_uint<std::uint8_t>(o); };
    // The last two rows lie one step outside the 64-bit ranges, so their texts give the bound that
    // was passed instead of the value itself.
    const std::vector<std::pair<const char*, std::string>> unsigned_cases = {
        {"1.0", "TypeError: argument 'x': 'float' object cannot be interpreted as an integer"},
        // Outside the width, the range under a code, the argument's name after it.
        {"-1", "OverflowError: [argument.out_of_range] argument 'x': must be from 0 to 255, not -1"},
        {"256", "OverflowError: [argument.out_of_range] argument 'x': must be from 0 to 255, not 256"},
        {"2**64",
         "OverflowError: [argument.out_of_range] argument 'x': must be from 0 to 255, not an int above "
         "18446744073709551615"},
        {"-2**63 - 1",
         "OverflowError: [argument.out_of_range] argument 'x': must be from 0 to 255, not an int below "
         "-9223372036854775808"},
    };
    for (const auto& [expression, expected] : unsigned_cases) {
        PyRef v = value(expression);
        EXPECT_EQ(failure(binding::argument("x", u8(v.get()))), expected) << expression;
    }
    PyRef max = value("255");
    EXPECT_EQ(u8(max.get()).value(), 255);
    // bool is a subclass of int in Python, so True converts to 1. The reverse is refused: to_bool
    // below rejects the int 1.
    EXPECT_EQ(u8(Py_True).value(), 1);
    PyRef wide = value("2**64 - 1");
    EXPECT_EQ(binding::to_uint<std::uint64_t>(wide.get()).value(), UINT64_MAX);

    PyRef one = value("1");
    EXPECT_EQ(failure(binding::argument("x", binding::to_bool(one.get()))), "TypeError: argument 'x': must be bool, not int");
    EXPECT_TRUE(binding::to_bool(Py_True).value());

    PyRef bytes = value("b'a'");
    EXPECT_EQ(failure(binding::argument("x", binding::to_string(bytes.get()))),
              "TypeError: argument 'x': must be str, not bytes");
    EXPECT_EQ(binding::to_bytes(bytes.get()).value().size(), 1u);

    PyRef text = value("'abc'");
    // A str is itself a sequence of one-character strs. Without its own refusal, 'abc' would
    // convert to three strings.
    auto strings = [](PyObject* o) { return binding::to_sequence(o, binding::to_string); };
    EXPECT_EQ(failure(binding::argument("x", strings(text.get()))), "TypeError: argument 'x': must be a sequence, not str");
    // Items count from zero, so the 3 in third place is reported as item 2, after the argument's
    // name.
    PyRef mixed = value("['a', 'b', 3]");
    EXPECT_EQ(failure(binding::argument("x", strings(mixed.get()))),
              "TypeError: argument 'x': item 2: must be str, not int");
    PyRef good = value("('a', 'b')");
    EXPECT_EQ(strings(good.get()).value(), (std::vector<std::string>{"a", "b"}));

    PyRef map = value("{'k': 'v'}");
    EXPECT_EQ(binding::to_string_map(map.get()).value().at("k"), "v");
    PyRef bad_map = value("{'k': 1}");
    EXPECT_EQ(failure(binding::to_string_map(bad_map.get())), "TypeError: item 'k': must be str, not int");

    PyRef path = value("pathlib.Path('/tmp/a')");
    EXPECT_EQ(binding::to_path(path.get()).value(), std::filesystem::path("/tmp/a"));
    // None is a successful conversion to an empty optional: the outer value() succeeds and the
    // inner one holds no path.
    EXPECT_FALSE(binding::to_optional_path(Py_None).value().has_value());
    EXPECT_EQ(failure(binding::argument("root", binding::to_path(one.get()))),
              "TypeError: argument 'root': expected str, bytes or os.PathLike object, not int");

    // The expression evaluates to the type object int itself, which is what makes the cast to
    // PyTypeObject valid.
    PyRef type = value("int");
    EXPECT_EQ(failure(binding::argument("source", binding::to_instance(text.get(), reinterpret_cast<PyTypeObject*>(type.get())))),
              "TypeError: argument 'source': must be int, not str");
}

}  // namespace
}  // namespace tindervox::python
