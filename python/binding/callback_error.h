// The exception a Python callback raised, taken on the engine thread that made the call (inside its
// `CallbackScope`) so the bridge can build its own engine error from it.
//
// `capture()` takes every `BaseException` and clears the indicator. A `KeyboardInterrupt` is taken
// like the rest and then re-armed (`PyErr_SetInterrupt`), so the main thread raises it at its next
// check; `SystemExit` is an ordinary failure. Texts are UTF-8, decoded leniently: a lone surrogate
// becomes U+FFFD. A `CallbackError` holds the exception object: drop it before the scope ends.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "python/binding/ref.h"

namespace tindervox::python::binding {

// The UTF-8 form of a str object, lone surrogates as U+FFFD; empty for anything else.
[[nodiscard]] std::string lenient_text(PyObject* text) noexcept;

class CallbackError {
public:
    // Takes the pending exception; the lock must be held. With none pending (a call that failed
    // without setting one) the capture reads as a `SystemError`.
    [[nodiscard]] static CallbackError capture();

    // The qualified name of the exception's type ("ValueError", "Outer.Failure").
    [[nodiscard]] const std::string& type_name() const noexcept { return type_name_; }
    // `str()` of the exception, or "<exception str() failed>" when `str()` raised.
    [[nodiscard]] const std::string& text() const noexcept { return text_; }
    [[nodiscard]] bool str_failed() const noexcept { return str_failed_; }
    // "TypeName: text", the exception's display text.
    [[nodiscard]] std::string display() const { return type_name_ + ": " + text_; }
    // "file:line" of the innermost frame of its traceback, where it was raised; empty without one.
    [[nodiscard]] const std::string& origin() const noexcept { return origin_; }
    // `text` followed by where it came from: "boom (ValueError raised at /app/gain.py:12)". With
    // `typed`, the display text instead, then "(raised at /app/gain.py:12)".
    [[nodiscard]] std::string located(const std::string& text, bool typed) const;
    [[nodiscard]] bool keyboard_interrupt() const noexcept { return keyboard_interrupt_; }

    // The exception object (normalized, its traceback attached); null only when none was pending.
    [[nodiscard]] PyObject* exception() const noexcept { return exception_.get(); }
    // The attribute's value; null when it is missing or its lookup raised (the error is cleared).
    [[nodiscard]] PyRef attribute(const char* name) const noexcept;
    // The attribute's text when its value is a str (leniently decoded); none otherwise.
    [[nodiscard]] std::optional<std::string> text_attribute(const char* name) const;

private:
    PyRef exception_;
    std::string type_name_;
    std::string text_;
    std::string origin_;
    bool str_failed_ = false;
    bool keyboard_interrupt_ = false;
};

}  // namespace tindervox::python::binding
