// The eight signal classes, the conversion of owned envelopes and reads into them, the receipt reads
// of a running session and the Session's subscription methods.
#include "python/signals/signal_objects.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "python/binding/args.h"
#include "python/binding/convert.h"
#include "python/binding/gil.h"
#include "python/binding/types.h"
#include "python/binding/values.h"
#include "python/errors.h"
#include "python/graph/classes.h"
#include "python/graph/contract.h"
#include "python/graph/route.h"
#include "python/session.h"
#include "python/streams/audio_frames.h"

namespace tindervox::python::signals {

namespace {

namespace draft = ::tindervox::session::declaration::draft;

// Gives Python its classes for signals and the calls that declare and read subscriptions.
// register_types fills the type pointers below, and instances of these classes are built through
// make, which refuses to run before that. While a session is being declared, subscribe turns
// Python arguments into a declaration wrapped as a BusSubscription. poll_signal and wait_signal
// later take that object back, find its receipt, read with the interpreter lock released, and pass
// the result through handed_on to python_read, which builds the envelope from its inner objects
// outwards.
PyTypeObject* subscription_type = nullptr;
PyTypeObject* read_type = nullptr;
PyTypeObject* metrics_type = nullptr;
PyTypeObject* timing_type = nullptr;
PyTypeObject* lineage_type = nullptr;
PyTypeObject* derivation_type = nullptr;
PyTypeObject* audio_type = nullptr;
PyTypeObject* envelope_type = nullptr;

// The bound for one wait_signal call, inclusive: 1000 is accepted, 1001 is refused with an error
// rather than shortened. A caller that wants to wait longer has to call again.
constexpr std::uint64_t longest_wait_ms = 1000;

// An unset reference becomes None, so the getters of optional parts such as lineage or audio need
// no check of their own. A set one gives the stored object itself, so two reads of an attribute
// yield the identical Python object.
PyResult<PyRef> same(const PyRef& object) { return PyRef::borrow(object ? object.get() : Py_None); }

// Guards against use before register_types has stored the class: a null type becomes a Python
// RuntimeError here instead of reaching the code that creates or checks instances.
PyResult<PyTypeObject*> registered(PyTypeObject* type) {
    if (type == nullptr) {
        return std::unexpected(PyError(ErrorKind::RuntimeError, "class is not registered"));
    }
    return type;
}

// T is a forwarding reference: an rvalue can be moved into the new object, while an lvalue such as
// envelope.timing is passed on as one and stays usable by the caller. The type is checked first,
// so the value is untouched when the class is missing.
template <class T>
PyResult<PyRef> make(PyTypeObject* type, T&& value) {
    auto checked = registered(type);
    if (!checked) {
        return std::unexpected(std::move(checked.error()));
    }
    return binding::make_instance(*checked, std::forward<T>(value));
}

// ---- _SignalTiming and _SignalLineage: plain values ----

PyGetSetDef timing_getters[] = {
    binding::read_only<&OwnedSignalTiming::source_timestamp_ns>("source_timestamp_ns"),
    binding::read_only<&OwnedSignalTiming::observed_timestamp_ns>("observed_timestamp_ns"),
    binding::read_only<&OwnedSignalTiming::session_timestamp_ns>("session_timestamp_ns"),
    binding::read_only<&OwnedSignalTiming::duration_ns>("duration_ns"),
    binding::end_of_getters,
};

// Serves an envelope's own timing as well as the upstream timing of its derivation; the lineage
// class below is shared in the same way.
const binding::TypeDef timing_def{
    .spec_name = "tindervox._native._SignalTiming",
    .basicsize = sizeof(binding::Object<OwnedSignalTiming>),
    .dealloc = binding::dealloc<OwnedSignalTiming>,
    .getters = timing_getters,
};

// Worked out from clock_id at each read, so "clock" cannot disagree with "clock_id". A failed
// conversion therefore shows up when the attribute is read, not when the envelope is built.
PyResult<PyRef> lineage_clock(const OwnedSignalLineage& lineage) {
    return streams::python_clock_domain(lineage.clock_id);
}

PyGetSetDef lineage_getters[] = {
    binding::read_only<&OwnedSignalLineage::session_id>("session_id"),
    binding::read_only<&OwnedSignalLineage::stream_id>("stream_id"),
    binding::read_only<&OwnedSignalLineage::source_id>("source_id"),
    binding::read_only<&OwnedSignalLineage::sequence_number>("sequence_number"),
    binding::read_only<&OwnedSignalLineage::discontinuity_epoch>("discontinuity_epoch"),
    binding::read_only<&OwnedSignalLineage::policy_epoch>("policy_epoch"),
    binding::read_only<&OwnedSignalLineage::clock_id>("clock_id"),
    binding::read_only<&OwnedSignalLineage::source_generation>("source_generation"),
    binding::computed_read_only<OwnedSignalLineage, lineage_clock>("clock"),
    binding::end_of_getters,
};

const binding::TypeDef lineage_def{
    .spec_name = "tindervox._native._SignalLineage",
    .basicsize = sizeof(binding::Object<OwnedSignalLineage>),
    .dealloc = binding::dealloc<OwnedSignalLineage>,
    .getters = lineage_getters,
};

// ---- _SignalDerivation ----

struct DerivationObject {
    std::string operator_id;
    std::uint32_t operator_revision = 0;
    std::uint32_t operator_generation = 0;
    std::optional<std::uint64_t> connector_id;
    // Finished Python objects rather than C++ values: python_envelope makes both before the
    // derivation that holds them, and the getters hand out these same objects each time.
    PyRef upstream_lineage;
    PyRef upstream_timing;
};

PyResult<PyRef> derivation_lineage(const DerivationObject& d) { return same(d.upstream_lineage); }
PyResult<PyRef> derivation_timing(const DerivationObject& d) { return same(d.upstream_timing); }

PyGetSetDef derivation_getters[] = {
    binding::read_only<&DerivationObject::operator_id>("operator_id"),
    binding::read_only<&DerivationObject::operator_revision>("operator_revision"),
    binding::read_only<&DerivationObject::operator_generation>("operator_generation"),
    binding::read_only<&DerivationObject::connector_id>("connector_id"),
    binding::computed_read_only<DerivationObject, derivation_lineage>("upstream_lineage"),
    binding::computed_read_only<DerivationObject, derivation_timing>("upstream_timing"),
    binding::end_of_getters,
};

const binding::TypeDef derivation_def{
    .spec_name = "tindervox._native._SignalDerivation",
    .basicsize = sizeof(binding::Object<DerivationObject>),
    .dealloc = binding::dealloc<DerivationObject>,
    .getters = derivation_getters,
};

// ---- _SignalAudioPayload ----

struct AudioObject {
    // Holds the sample bytes as one Python object, from which both "samples_f32le" and "samples"
    // are served.
    PyRef samples_f32le;
    std::uint64_t sample_count = 0;
    std::uint32_t sample_rate_hz = 0;
    std::uint8_t channel_count = 0;
    std::uint64_t stream_id = 0;
    std::uint64_t source_id = 0;
    std::uint64_t sequence_number = 0;
    std::uint64_t timestamp_ns = 0;
};

PyResult<PyRef> audio_bytes(const AudioObject& a) { return same(a.samples_f32le); }
// The view is requested anew at each read, over the bytes object this payload already holds, so
// the samples are not converted a second time.
PyResult<PyRef> audio_view(const AudioObject& a) { return streams::read_only_view(a.samples_f32le.get()); }
// A constant, because copy_audio produces this one layout. A second sample format would need a
// field in AudioObject and a value carried over from the owned audio.
PyResult<PyRef> audio_format(const AudioObject&) { return binding::to_python(std::string_view("f32le")); }

PyGetSetDef audio_getters[] = {
    binding::computed_read_only<AudioObject, audio_bytes>("samples_f32le"),
    binding::computed_read_only<AudioObject, audio_view>("samples"),
    binding::computed_read_only<AudioObject, audio_format>("sample_format"),
    binding::read_only<&AudioObject::sample_count>("sample_count"),
    binding::read_only<&AudioObject::sample_rate_hz>("sample_rate_hz"),
    binding::read_only<&AudioObject::channel_count>("channel_count"),
    binding::read_only<&AudioObject::stream_id>("stream_id"),
    binding::read_only<&AudioObject::source_id>("source_id"),
    binding::read_only<&AudioObject::sequence_number>("sequence_number"),
    binding::read_only<&AudioObject::timestamp_ns>("timestamp_ns"),
    binding::end_of_getters,
};

const binding::TypeDef audio_def{
    .spec_name = "tindervox._native._SignalAudioPayload",
    .basicsize = sizeof(binding::Object<AudioObject>),
    .dealloc = binding::dealloc<AudioObject>,
    .getters = audio_getters,
};

// ---- _SignalEnvelope ----

PyResult<PyRef> envelope_kind(const SignalEnvelopeContents& e) {
    // One of the three literals python_envelope sets: "text", "bytes" or "audio". It tells Python
    // which attribute holds the payload; the bytes and audio getters give None for the kinds they
    // do not belong to.
    return binding::to_python(std::string_view(e.payload_kind));
}
// Text stays a C++ value until it is read, so each read converts it again. Bytes and audio were
// converted when the envelope was built and are handed out as they are.
PyResult<PyRef> envelope_text(const SignalEnvelopeContents& e) { return binding::to_python(e.text); }
PyResult<PyRef> envelope_bytes(const SignalEnvelopeContents& e) { return same(e.bytes); }
PyResult<PyRef> envelope_audio(const SignalEnvelopeContents& e) { return same(e.audio); }
// Also converted on reading, so building an envelope does not pay for a signal spec that Python
// never looks at.
PyResult<PyRef> envelope_signal(const SignalEnvelopeContents& e) { return pygraph::python_signal_spec(e.signal); }
PyResult<PyRef> envelope_timing(const SignalEnvelopeContents& e) { return same(e.timing); }
PyResult<PyRef> envelope_lineage(const SignalEnvelopeContents& e) { return same(e.lineage); }
PyResult<PyRef> envelope_derivation(const SignalEnvelopeContents& e) { return same(e.derivation); }

using Envelope = SignalEnvelopeContents;
PyGetSetDef envelope_getters[] = {
    binding::computed_read_only<Envelope, envelope_kind>("payload_kind"),
    binding::computed_read_only<Envelope, envelope_text>("text"),
    binding::computed_read_only<Envelope, envelope_bytes>("bytes"),
    binding::computed_read_only<Envelope, envelope_audio>("audio"),
    binding::computed_read_only<Envelope, envelope_signal>("signal"),
    binding::computed_read_only<Envelope, envelope_timing>("timing"),
    binding::computed_read_only<Envelope, envelope_lineage>("lineage"),
    binding::computed_read_only<Envelope, envelope_derivation>("derivation"),
    binding::end_of_getters,
};

const binding::TypeDef envelope_def{
    .spec_name = "tindervox._native._SignalEnvelope",
    .basicsize = sizeof(binding::Object<SignalEnvelopeContents>),
    .dealloc = binding::dealloc<SignalEnvelopeContents>,
    .getters = envelope_getters,
};

// ---- BusSubscription ----

PyResult<PyRef> subscription_signal(const SubscriptionDeclaration& s) { return pygraph::python_signal_spec(s.signal); }
PyResult<PyRef> subscription_route_settings(const SubscriptionDeclaration& s) {
    return pygraph::python_route_settings(s.route_settings);
}

PyGetSetDef subscription_getters[] = {
    binding::read_only<&SubscriptionDeclaration::id>("id"),
    binding::read_only<&SubscriptionDeclaration::session_id>("session_id"),
    binding::read_only<&SubscriptionDeclaration::route_id>("route_id"),
    binding::computed_read_only<SubscriptionDeclaration, subscription_signal>("signal"),
    binding::computed_read_only<SubscriptionDeclaration, subscription_route_settings>("route_settings"),
    binding::end_of_getters,
};

// The one class here that allows weak references, so Python code can track a subscription without
// keeping it alive. The object carries ids and settings, not the queue: poll_signal and
// wait_signal look the receipt up from its session_id and id at each call.
const binding::TypeDef subscription_def{
    .spec_name = "tindervox._native.BusSubscription",
    .basicsize = sizeof(binding::Object<SubscriptionDeclaration>),
    .dealloc = binding::dealloc<SubscriptionDeclaration>,
    .getters = subscription_getters,
    .weak_references = true,
};

// ---- _SignalRead ----

struct ReadObject {
    // Points at a string literal in every state, so the object neither owns nor frees it. A
    // pointer into a temporary string would dangle as soon as python_read returned.
    const char* status = "empty";
    // Filled for a fault only, as envelope is for an item only. For "empty" and "closed" both stay
    // unset and the status is all there is to read.
    std::optional<std::string> error;
    PyRef envelope;
};

PyResult<PyRef> read_status(const ReadObject& r) { return binding::to_python(std::string_view(r.status)); }
PyResult<PyRef> read_envelope(const ReadObject& r) { return same(r.envelope); }

PyGetSetDef read_getters[] = {
    binding::computed_read_only<ReadObject, read_status>("status"),
    binding::read_only<&ReadObject::error>("error"),
    binding::computed_read_only<ReadObject, read_envelope>("envelope"),
    binding::end_of_getters,
};

// Shows the status alone: a fault prints as _SignalRead(status='fault'), and its text is left to
// the error attribute.
PyObject* read_repr(PyObject* self) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        const char* status = binding::value_of<ReadObject>(self).status;
        return binding::checked(PyUnicode_FromFormat("_SignalRead(status='%s')", status));
    });
}

const binding::TypeDef read_def{
    .spec_name = "tindervox._native._SignalRead",
    .basicsize = sizeof(binding::Object<ReadObject>),
    .dealloc = binding::dealloc<ReadObject>,
    .getters = read_getters,
    .repr = read_repr,
};

// ---- _SignalSubscriptionMetrics ----

using Metrics = OwnedSignalSubscriptionMetrics;
PyGetSetDef metrics_getters[] = {
    binding::read_only<&Metrics::capacity_signals>("capacity_signals"),
    binding::read_only<&Metrics::max_payload_bytes>("max_payload_bytes"),
    binding::read_only<&Metrics::maximum_buffered_payload_bytes>("maximum_buffered_payload_bytes"),
    binding::read_only<&Metrics::depth_signals>("depth_signals"),
    binding::read_only<&Metrics::peak_depth_signals>("peak_depth_signals"),
    binding::read_only<&Metrics::enqueued_total>("enqueued_total"),
    binding::read_only<&Metrics::received_total>("received_total"),
    binding::read_only<&Metrics::dropped_total>("dropped_total"),
    binding::end_of_getters,
};

const binding::TypeDef metrics_def{
    .spec_name = "tindervox._native._SignalSubscriptionMetrics",
    .basicsize = sizeof(binding::Object<OwnedSignalSubscriptionMetrics>),
    .dealloc = binding::dealloc<OwnedSignalSubscriptionMetrics>,
    .getters = metrics_getters,
};

// ---- the Session's subscription methods ----

constexpr std::array<const char*, 3> subscribe_names = {"stream", "signal", "route_settings"};
// Both signatures share subscribe_names, and its order fixes the indexes used in subscribe:
// parsed[0] is the stream, parsed[1] the signal and parsed[2] the route settings. Reordering the
// names means changing those indexes too.
constexpr binding::Signature derived_signature{"subscribe_derived", subscribe_names, 3, 3};
constexpr binding::Signature source_output_signature{"subscribe_source_output", subscribe_names, 3, 3};

template <class Handle>
struct SubscribeArguments {
    // A copy of the handle, not a pointer into the Python argument, so the declaring step does not
    // depend on that object.
    Handle stream;
    graph::SignalSpec signal;
    graph::RouteSettings route_settings;
    std::uint64_t id = 0;
};

// Arguments, then the subscription id, then the draft's lock and the declaration under it.
template <class Handle, auto HandleOf, auto Declare>
PyObject* subscribe(const binding::Signature& signature, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) noexcept {
    return binding::entry_object([&]() -> PyResult<PyRef> {
        auto& state = binding::value_of<session::SessionState>(self);
        // The work is split in three: the first function reads Python objects into plain C++
        // values, the second works on the Session with those values alone, and the third wraps the
        // resulting declaration for Python. Keep Python calls out of the middle one. All three
        // capture locals of this call by reference, so they must not be stored for later.
        return session::forward(
            *state.draft,
            [&]() -> PyResult<SubscribeArguments<Handle>> {
                binding::Parsed<3> parsed;
                if (auto result = binding::parse_fast(signature, args, nargs, kwnames, parsed.values); !result) {
                    return std::unexpected(std::move(result.error()));
                }
                // Arguments are checked from left to right and the first bad one ends the call, so
                // a call with a wrong stream and a wrong signal reports the stream. The names
                // given here repeat subscribe_names and have to change with it.
                auto stream = binding::argument("stream", HandleOf(parsed[0]));
                if (!stream) return std::unexpected(std::move(stream.error()));
                auto signal = binding::argument("signal", pygraph::signal_spec_of(parsed[1]));
                if (!signal) return std::unexpected(std::move(signal.error()));
                auto settings = binding::argument("route_settings", pygraph::route_settings_of(parsed[2]));
                if (!settings) return std::unexpected(std::move(settings.error()));
                // Allocated last, so a call refused for a bad argument uses up no subscription id.
                auto id = session::allocate_signal_subscription_id(state);
                if (!id) return std::unexpected(std::move(id.error()));
                return SubscribeArguments<Handle>{**stream, std::move(*signal), std::move(*settings), *id};
            },
            [&](tindervox::Session& session, SubscribeArguments<Handle>& a) {
                // The signal and the route settings are moved out of the arguments here, so they
                // must not be read again after this call. The id travels with the receipts, which
                // lets the declaring function tie the two together.
                return Declare(session, a.stream, std::move(a.signal), std::move(a.route_settings), a.id,
                               *state.signal_receipts);
            },
            [](SubscriptionDeclaration declaration) { return make(subscription_type, std::move(declaration)); });
    });
}

// Gives a pointer rather than a copy, so the result depends on the argument object staying alive;
// subscribe copies the handle through it before the argument step ends.
PyResult<const draft::DerivedStreamHandle*> derived_stream_of(PyObject* object) {
    return pygraph::derived_stream_class.value_in<draft::DerivedStreamHandle>(object);
}

PyResult<const draft::SourceOutputHandle*> source_output_of(PyObject* object) {
    return pygraph::source_output_class.value_in<draft::SourceOutputHandle>(object);
}

// The result shares ownership of the receipt, so a caller can release the interpreter lock and go
// on using it whatever happens to the subscription object meanwhile. Both session ids are passed
// on: that of the session being read and the one recorded when the subscription was declared.
PyResult<std::shared_ptr<SignalReceipt>> receipt_of(SignalReceipts& receipts, std::uint64_t running_session_id,
                                                    PyObject* subscription) {
    auto declaration = binding::argument("subscription", subscription_of(subscription));
    if (!declaration) {
        return std::unexpected(std::move(declaration.error()));
    }
    return receipt(receipts, running_session_id, (*declaration)->session_id, (*declaration)->id);
}

}  // namespace

// Needs the interpreter lock, since it creates Python objects, and uses up the envelope it is
// given. Any failure returns at once; the references gathered so far are released as contents goes
// out of scope, so no step has to undo an earlier one.
PyResult<SignalEnvelopeContents> python_envelope(OwnedSignalEnvelope&& envelope) {
    SignalEnvelopeContents contents;
    contents.signal = std::move(envelope.signal);
    auto timing = make(timing_type, envelope.timing);
    if (!timing) return std::unexpected(std::move(timing.error()));
    contents.timing = std::move(*timing);
    // Without a lineage the reference stays null, which the getter later turns into None. The
    // derivation below works the same way.
    if (envelope.lineage) {
        auto lineage = make(lineage_type, *envelope.lineage);
        if (!lineage) return std::unexpected(std::move(lineage.error()));
        contents.lineage = std::move(*lineage);
    }
    if (envelope.derivation) {
        OwnedSignalDerivation& d = *envelope.derivation;
        auto upstream_lineage = make(lineage_type, d.upstream_lineage);
        if (!upstream_lineage) return std::unexpected(std::move(upstream_lineage.error()));
        auto upstream_timing = make(timing_type, d.upstream_timing);
        if (!upstream_timing) return std::unexpected(std::move(upstream_timing.error()));
        // Filled by position, so the order must match the fields of DerivationObject.
        // operator_revision and operator_generation have the same type, and swapping them would
        // still compile.
        auto derivation = make(derivation_type, DerivationObject{std::move(d.operator_id), d.operator_revision,
                                                                 d.operator_generation, d.connector_id,
                                                                 std::move(*upstream_lineage),
                                                                 std::move(*upstream_timing)});
        if (!derivation) return std::unexpected(std::move(derivation.error()));
        contents.derivation = std::move(*derivation);
    }
    if (auto* text = std::get_if<OwnedSignalText>(&envelope.payload)) {
        contents.payload_kind = "text";
        contents.text = std::move(text->text);
    } else if (auto* bytes = std::get_if<OwnedSignalBytes>(&envelope.payload)) {
        contents.payload_kind = "bytes";
        auto made = binding::py_bytes(bytes->bytes);
        if (!made) return std::unexpected(std::move(made.error()));
        contents.bytes = std::move(*made);
    } else {
        // Reached for whatever is neither text nor bytes. A fourth alternative in
        // OwnedSignalPayload would still compile, but std::get would throw on it, so it needs a
        // branch of its own before this one.
        auto& audio = std::get<OwnedSignalAudio>(envelope.payload);
        contents.payload_kind = "audio";
        auto samples = binding::py_bytes(audio.samples_f32le);
        if (!samples) return std::unexpected(std::move(samples.error()));
        // Filled by position as well: stream id, source id, sequence number and timestamp are all
        // 64-bit integers, so a changed order in AudioObject would mix them up without a compile
        // error.
        auto made = make(audio_type, AudioObject{std::move(*samples), audio.sample_count, audio.sample_rate_hz,
                                                 audio.channel_count, audio.stream_id, audio.source_id,
                                                 audio.sequence_number, audio.timestamp_ns});
        if (!made) return std::unexpected(std::move(made.error()));
        contents.audio = std::move(*made);
    }
    return contents;
}

PyResult<PyRef> make_envelope(SignalEnvelopeContents&& contents) { return make(envelope_type, std::move(contents)); }

// Makes the contents first and wraps them only when that succeeded, so Python never sees a
// half-filled envelope.
PyResult<PyRef> python_signal_envelope(OwnedSignalEnvelope&& envelope) {
    auto contents = python_envelope(std::move(envelope));
    if (!contents) return std::unexpected(std::move(contents.error()));
    return make_envelope(std::move(*contents));
}

PyResult<PyRef> python_read(SignalRead&& read) {
    ReadObject object;
    switch (read.status) {
        case SignalRead::Status::Item: {
            // An Item has to carry an envelope, as it is dereferenced without a check. It is moved
            // out, so the read cannot be converted twice.
            auto envelope = python_signal_envelope(std::move(*read.envelope));
            if (!envelope) return std::unexpected(std::move(envelope.error()));
            object.status = "item";
            object.envelope = std::move(*envelope);
            break;
        }
        case SignalRead::Status::Empty: object.status = "empty"; break;
        case SignalRead::Status::Closed: object.status = "closed"; break;
        case SignalRead::Status::Fault:
            object.status = "fault";
            object.error = std::move(read.fault);
            break;
    }
    return make(read_type, std::move(object));
}

PyResult<PyRef> python_signal_metrics(const OwnedSignalSubscriptionMetrics& metrics) {
    // The explicit copy gives make a plain value to move from; passing the const reference would
    // deduce T as a const reference type. The Python object is thus a snapshot that later traffic
    // does not change.
    return make(metrics_type, OwnedSignalSubscriptionMetrics(metrics));
}

// The pointer leads into the Python object, so it is valid only while the caller keeps that object
// alive. receipt_of uses it just to read two ids, before any lock is released.
PyResult<const SubscriptionDeclaration*> subscription_of(PyObject* object) {
    auto type = registered(subscription_type);
    if (!type) return std::unexpected(std::move(type.error()));
    auto instance = binding::to_instance(object, *type);
    if (!instance) return std::unexpected(std::move(instance.error()));
    return &binding::value_of<SubscriptionDeclaration>(*instance);
}

// The read, unless a Ctrl-C came with it: the handlers' exception would then be raised as the call
// returns and the read dropped with it, so it is raised here instead and an item kept for the next
// read of the subscription.
PyResult<PyRef> handed_on(SignalReceipt& receipt, SignalRead&& read) {
    // Has to come before python_read, which moves the envelope out of the read and would leave
    // nothing to keep. The interpreter lock must be held, and both callers have it back by now.
    // Python runs signal handlers on the main thread only, so on other threads this check finds
    // nothing to do.
    if (PyErr_CheckSignals() != 0) {
        receipt.keep(std::move(read));
        return binding::pending();
    }
    return python_read(std::move(read));
}

PyResult<PyRef> poll_signal(SignalReceipts& receipts, std::uint64_t running_session_id, PyObject* subscription) {
    auto receipt = receipt_of(receipts, running_session_id, subscription);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // Declared outside the block so that the read outlives it. The end of the block takes the
    // interpreter lock back, which must happen before handed_on touches Python.
    std::optional<SignalRead> read;
    {
        // Other Python threads can run while the receipt is polled; no Python object may be used
        // until this goes out of scope.
        binding::ReleaseLock released;
        read = (*receipt)->poll();
    }
    return handed_on(**receipt, std::move(*read));
}

PyResult<PyRef> wait_signal(SignalReceipts& receipts, std::uint64_t running_session_id, PyObject* subscription,
                            std::uint64_t timeout_ms) {
    // Tested before the subscription is looked at, so when both are wrong the timeout is what gets
    // reported.
    if (timeout_ms > longest_wait_ms) {
        return std::unexpected(wait_timeout_too_long("wait_signal", longest_wait_ms));
    }
    // Looked up once: the shared pointer then serves every round of the loop, including the
    // stretches without the interpreter lock.
    auto receipt = receipt_of(receipts, running_session_id, subscription);
    if (!receipt) return std::unexpected(std::move(receipt.error()));
    // Asleep until an envelope may have come; on the thread that runs signal handlers, cut in slices
    // so that Ctrl-C is seen between them.
    using Clock = std::chrono::steady_clock;
    // Fixed before the loop, so further slices do not lengthen the wait. The steady clock keeps a
    // change of the system time from shortening or stretching it.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        std::optional<SignalRead> read;
        // Taken afresh in each round; a value kept from the first would already have passed in the
        // second, and the loop would spin instead of sleeping.
        const auto wake_by = binding::interrupt_slice_end();
        {
            binding::ReleaseLock released;
            read = wait_receipt(**receipt, deadline, wake_by);
        }
        // Only an Empty read before the deadline goes round again. With a timeout of 250 ms and a
        // slice ending at 100 ms, an Empty read there leads to another round, a close at 180 ms is
        // returned right away, and an Empty read at 250 ms is returned as status "empty", not as
        // an error. A timeout of 0 still reads once, because the deadline is tested after the
        // read.
        if (read->status != SignalRead::Status::Empty || Clock::now() >= deadline) {
            return handed_on(**receipt, std::move(*read));
        }
        // Nothing has to be kept before leaving here, unlike in handed_on: the read is known to be
        // Empty at this point.
        if (PyErr_CheckSignals() != 0) {
            return binding::pending();
        }
    }
}

PyObject* session_subscribe_derived(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) noexcept {
    // The template arguments choose the handle type, the function that reads it from Python and
    // the function that declares it. subscribe_derived is the C++ function here; the Python method
    // name comes from derived_signature.
    return subscribe<draft::DerivedStreamHandle, derived_stream_of, subscribe_derived>(derived_signature, self, args,
                                                                                       nargs, kwnames);
}

PyObject* session_subscribe_source_output(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                          PyObject* kwnames) noexcept {
    // Differs from the derived variant only in these choices, so a change to argument handling
    // belongs in subscribe and reaches both methods.
    return subscribe<draft::SourceOutputHandle, source_output_of, subscribe_source_output>(
        source_output_signature, self, args, nargs, kwnames);
}

PyResult<void> register_types(PyObject* module) {
    // Each pair ties a definition to the pointer that make and subscription_of use. A new class
    // needs all three: definition, pointer and a pair here. Without the pair its pointer stays
    // null and make answers "class is not registered".
    for (const auto& [def, kept] : {
             std::pair{&subscription_def, &subscription_type},
             std::pair{&read_def, &read_type},
             std::pair{&metrics_def, &metrics_type},
             std::pair{&timing_def, &timing_type},
             std::pair{&lineage_def, &lineage_type},
             std::pair{&derivation_def, &derivation_type},
             std::pair{&audio_def, &audio_type},
             std::pair{&envelope_def, &envelope_type},
         }) {
        // Stops at the first failure and hands the error on. Classes added before it are not taken
        // back here, so the caller has to treat the module as unusable.
        if (auto added = binding::add_type(module, *def, *kept); !added) {
            return added;
        }
    }
    return {};
}

}  // namespace tindervox::python::signals
