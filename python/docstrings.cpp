// The one-line docstrings of the module's classes, methods and functions, in one table so that
// `help()` reads the same everywhere. The text signatures stay where each method is defined.
#include "python/docstrings.h"

#include <array>
#include <map>
#include <string>
#include <utility>

#include "python/binding/gil.h"

namespace tindervox::python::docstrings {

namespace {

// Completes Python docstrings: each one-line description is a row of a constant table, and
// with_docstring joins the row for a class, method or module function to the text signature that
// its caller passes in. line_of searches the rows by owner and name together, and an empty result
// sends the caller's own pointer straight back. Joined texts sit in one map that is filled on
// request and never emptied, so a pointer once handed out stays good. All callers share that map,
// and the interpreter lock guards it. A row is three views onto string literals, so it owns
// nothing and copies cheaply.
struct Line {
    // Compared character for character, so a leading underscore counts: _AudioInput finds its
    // rows, while AudioInput finds none. Each row spells its owner out in full and takes nothing
    // from the row above it, so rows can be moved between the topic groups without changing any
    // result. A row with an empty owner, such as the one for discover_sources, is found only by a
    // caller that passes an empty owner as well; naming a class there finds nothing.
    std::string_view owner;  // the class; empty for a module function
    // Identifies a row only together with the owner: send is a method of Stem, DerivedStream and
    // SourceOutput, and each of them has its own row. The whole name has to match, so observation
    // and observations of _RegisteredConnector stay two separate members. A method that does the
    // same as another gets no text through it: pcm_source needs a row of its own beside the one
    // for audio_input.
    std::string_view name;   // the method or function; empty for the class itself
    // Joined directly behind the signature with no separator added, so it starts with its first
    // word and brings no blank line of its own; the signature text already ends in one. It must
    // not be empty, because with_docstring takes an empty text to mean that there is no row. The
    // view has to refer to storage that lasts as long as the table, which a string literal does.
    std::string_view text;
};

// std::to_array takes the length from the rows, so a row can be added or removed without
// correcting a count. Being constexpr, the table is complete before any code runs and is never
// written afterwards. Order matters only if two rows share owner and name: the upper one is used
// and the lower one is never reached. A row is tied to its method by spelling alone, so renaming a
// method or class means renaming its rows too; otherwise the lookup finds nothing and the
// docstring falls back to the bare signature.
constexpr auto lines = std::to_array<Line>({
    // Pushed audio.
    {"_AudioInput", "", "A source that your code feeds with frames of interleaved float32 PCM."},
    {"_AudioInput", "try_write",
     "Copies one frame into the input; raises [audio_input.full] while it holds capacity_frames."},
    {"_AudioInput", "begin_output",
     "Starts a new output generation; frames written under an older one can be cancelled."},
    {"_AudioInput", "observations", "The input's counters now, as an _AudioInputObservations."},
    {"_AudioInput", "close", "Closes the input: later writes are refused and the stream ends."},
    {"_AudioInputObservations", "", "The counters of an audio input, read at one moment."},
    {"_OutputGeneration", "", "One output generation of an audio input, whose queued frames can be cancelled."},
    {"_OutputGeneration", "cancel",
     "Cancels the generation: its frames not yet delivered are dropped; True the first time."},

    // Connectors.
    {"_ConnectorConfigurationValue", "", "One typed value of a connector's configuration."},
    {"_ConnectorConfigurationValue", "text", "A text value."},
    {"_ConnectorConfigurationValue", "boolean", "A boolean value."},
    {"_ConnectorConfigurationValue", "signed_integer", "A signed 64-bit integer value."},
    {"_ConnectorConfigurationValue", "unsigned_integer", "An unsigned 64-bit integer value."},
    {"_ConnectorConfigurationValue", "duration_milliseconds", "A duration in milliseconds."},
    {"_ConnectorConfigurationValue", "byte_count", "A number of bytes."},
    {"_ConnectorConfigurationValue", "secret", "A secret text, never shown by repr or debug output."},
    {"_ConnectorConfigurationValue", "as_text", "The value as text; raises when it is of another kind."},
    {"_ConnectorConfigurationValue", "as_boolean", "The value as a bool; raises when it is of another kind."},
    {"_ConnectorConfigurationValue", "as_signed_integer",
     "The value as a signed int; raises when it is of another kind."},
    {"_ConnectorConfigurationValue", "as_unsigned_integer",
     "The value as an unsigned int; raises when it is of another kind."},
    {"_ConnectorConfigurationValue", "expose_secret", "The secret's text; raises when the value is not a secret."},
    {"_ConnectorConfigurationConstraint", "", "A rule that a connector configuration field's value must meet."},
    {"_ConnectorConfigurationConstraint", "non_empty", "The value must not be empty."},
    {"_ConnectorConfigurationConstraint", "text_length_bytes", "The text must be minimum to maximum bytes long."},
    {"_ConnectorConfigurationConstraint", "signed_range", "The signed integer must lie from minimum to maximum."},
    {"_ConnectorConfigurationConstraint", "unsigned_range", "The unsigned integer must lie from minimum to maximum."},
    {"_ConnectorConfigurationConstraint", "one_of", "The value must be one of the values given."},
    {"_ConnectorConfigurationField", "", "One field of a connector's configuration schema."},
    {"_ConnectorConfigurationSchema", "", "The fields a connector's configuration may hold."},
    {"_ConnectorConfiguration", "", "The configuration entries given to a declared connector."},
    {"_ConnectorManifest", "", "What a connector is: its ids, inputs, configuration schema and readiness timing."},
    {"_ConnectorErrorSnapshot", "", "A connector's last error, as it was reported."},
    {"_ConnectorServiceStatus", "", "A connector's service state: ready, healthy, connected and why not."},
    {"_ConnectorObservations", "", "The counters and status of one declared connector."},
    {"_ConnectorRuntimeObservations", "", "The counters of a connector's running worker."},
    {"ConnectorInputDescriptor", "", "One input a connector receives: its port, route and media."},
    {"ConnectorItem", "", "One item a connector receives: a signal or a frame of audio."},
    {"ConnectorContext", "", "What a running connector reports its service state through."},
    {"ConnectorContext", "set_ready", "Reports the connector ready; returns whether the state changed."},
    {"ConnectorContext", "set_not_ready",
     "Reports the connector not ready, with a reason code; returns whether the state changed."},
    {"ConnectorContext", "set_degraded",
     "Reports the connector degraded, with a reason code; returns whether the state changed."},
    {"ConnectorContext", "set_healthy", "Reports the connector healthy; returns whether the state changed."},
    {"ConnectorContext", "set_reconnecting",
     "Reports the connector reconnecting, with a reason code; returns whether the state changed."},
    {"ConnectorContext", "set_connected", "Reports the connector connected; returns whether the state changed."},
    {"ConnectorContext", "record_retry", "Counts one retry of the connector's connection."},
    {"_RegisteredConnector", "", "A connector registered on a Session, ready to be declared."},
    {"_RegisteredConnector", "observation", "The observations of the connector declared as endpoint, or None."},
    {"_RegisteredConnector", "observations", "The observations of every declared connector of this registration."},

    // Endpoints written in Python.
    {"_EndpointManifest", "", "What an endpoint written in Python is: its ids and its inputs."},
    {"_RegisteredEndpoint", "", "An endpoint provider registered on a Session, ready to be declared."},
    {"EndpointStartGate", "", "Tells a started endpoint when the session begins to deliver."},
    {"EndpointPrepareContext", "", "What an endpoint is prepared with: its configuration and inputs."},
    {"EndpointReceiver", "", "The receiving end of one input of an endpoint written in Python."},
    {"EndpointReceiver", "try_recv", "The next item of the input, or None when none is waiting."},
    {"EndpointReceiver", "is_abandoned", "Whether the sending side has gone: nothing more will arrive."},
    {"EndpointReceiver", "mark_discontinuity", "Counts a discontinuity on an audio input's route."},
    {"EndpointReceiver", "mark_worker_failure", "Counts a failure of the endpoint's worker on an audio input's route."},
    {"EndpointItem", "", "One item an endpoint receives: a signal or a frame of audio."},
    {"EndpointPortInput", "", "One input port of an endpoint, with its receiver."},

    // Native extension libraries.
    {"_ExtensionAbiVersion", "", "The version of the native extension interface."},
    {"_NativeExtensionRegistration", "", "One registration a native extension library made."},
    {"_NativeExtensionLibrary", "", "A native extension library loaded into a Session."},
    {"", "extension_abi_version", "The native extension interface version this module speaks."},
    {"", "extension_abi_is_compatible", "Raises unless a library of that interface version and struct size can load."},
    {"", "validate_extension_descriptor", "Raises unless the extension descriptor is valid."},

    // Operators and sources written in Python.
    {"_OperatorManifest", "", "What an operator written in Python is: its id, ports, queues and timeouts."},
    {"_OperatorEmission", "", "One output of an operator: a text, bytes or audio signal."},
    {"_OperatorEmission", "text", "An emission of text on the operator's output."},
    {"_OperatorEmission", "bytes", "An emission of bytes on the operator's output."},
    {"_OperatorEmission", "audio", "An emission of one frame of float32 audio on the operator's output."},
    {"_OperatorPrepareContext", "", "What an operator is prepared with: its ports and their routes."},
    {"_OperatorPortContext", "", "One port of an operator, with its route settings."},
    {"_SourceManifest", "", "What a source written in Python is: its type id and outputs."},
    {"_SourceEmission", "", "One output of a source: a text or bytes signal with its timing."},
    {"_SourceEmission", "text", "An emission of text on the named output."},
    {"_SourceEmission", "bytes", "An emission of bytes on the named output."},
    {"_SourcePrepareContext", "", "What a source is prepared with: its instance and outputs."},
    {"_SourceOutputIdentity", "", "The identity of one output of a source: its port and stream."},
    {"_SourceCancellation", "", "Tells a running source that the session is stopping."},
    {"_RegisteredSource", "", "A source provider registered on a Session."},

    // What captures really deliver.
    {"_OpenedNativeFormat", "", "The format a capture device was opened with."},
    {"_SourceNativeFormatObservation", "", "The native format a capture source delivers, as observed."},
    {"_SourceReplacementObservation", "", "What a microphone replacement changed, as observed."},
    {"_SourceReplacement", "", "The result of replacing or reopening a running stem's microphone."},
    {"_SourceActivityObservation", "", "When a capture source delivered its first and its latest frame."},
    {"_SourceActivityObservation", "evaluate",
     "Weighs the activity against the timeouts given: an _SourceActivityEvaluation."},
    {"_SourceActivityEvaluation", "", "Whether a capture source is active, as weighed against timeouts."},
    {"_SourceSignalObservation", "", "The signal levels and exact silence of a capture source, as observed."},
    {"_SourceSignalObservation", "evaluate",
     "Weighs the signal against the levels and timeout given: an _SourceSignalEvaluation."},
    {"_SourceSignalEvaluation", "", "Whether a capture source carries a signal, as weighed against thresholds."},

    // Choosing what to capture.
    {"Source", "", "What to capture: an application, the system mix or a microphone."},
    {"Source", "application", "The application whose name contains the text given."},
    {"Source", "application_bundle_id", "The application with that bundle id."},
    {"Source", "application_process_id", "The application running as that process id."},
    {"Source", "application_stable_id", "The application with that stable key on that platform."},
    {"Source", "application_process_instance", "One run of an application: its process id and stable key."},
    {"Source", "system_audio", "The system mix: everything the machine plays."},
    {"Source", "microphone_default", "The default input device."},
    {"Source", "microphone_id", "The input device with that device id."},
    {"DiscoveredSource", "", "A source the platform offers now, as discover_sources lists it."},
    {"DiscoveredSource", "authorization_before_open",
     "The capture authorization the source needs before it is opened."},
    {"CaptureAuthorizationSnapshot", "", "The platform's capture authorization at one moment."},
    {"CapturePermissionTransition", "", "One change of capture permission, from one state to another."},
    {"CapturePermissionLifecycle", "", "The capture permission an application reports changes to."},
    {"CapturePermissionLifecycle", "observe", "Reports the current permission; returns the transition, if any."},
    {"", "discover_sources", "The sources that can be captured now, as DiscoveredSource snapshots."},
    {"", "application_capture_available", "Whether this platform can capture an application's audio."},
    {"", "microphone_permission_observation", "The platform's microphone permission now."},

    // Declaring a session's graph.
    {"_SignalSpec", "", "A kind of signal a port carries: kind, format, role and schema."},
    {"_SignalSpec", "is_compatible_with", "Whether a stream of this signal can feed a port of the other."},
    {"_MediaCaps", "", "The media a port carries: kind, format, sample rate, frame size and channel layout."},
    {"_MediaCaps", "is_compatible_with", "Whether media of these capabilities can feed the other."},
    {"_MediaCaps", "negotiate", "The capabilities both accept, or None."},
    {"_MediaCaps", "supports_signal", "Whether these media can carry that signal."},
    {"_PortSpec", "", "One port of an operator or endpoint: its name, direction, signal and media."},
    {"_RouteSettings", "", "How a route delivers: media, copy policy, backpressure, loss, jitter and payload bounds."},
    {"_RouteSettings", "realtime_audio", "The settings of a realtime audio route."},
    {"_RouteSettings", "bounded_async", "The settings of a bounded asynchronous route that must deliver."},
    {"_RouteSettings", "with_media", "A copy with these media."},
    {"_RouteSettings", "with_copy_policy", "A copy with this copy policy."},
    {"_RouteSettings", "with_backpressure", "A copy with this backpressure policy."},
    {"_RouteSettings", "with_jitter_budget_ms", "A copy with this jitter budget."},
    {"_RouteSettings", "with_max_payload_bytes", "A copy with this largest payload."},
    {"_EndpointDescriptor", "", "An endpoint to declare: node type, operator id, configuration and route."},
    {"Endpoint", "", "A declared endpoint, where streams are sent."},
    {"OperatorInput", "", "An input port of a declared operator, where streams connect."},
    {"OperatorInstance", "", "A declared operator instance."},
    {"OperatorInstance", "input", "The operator's input port of that name."},
    {"OperatorInstance", "output", "The operator's output stream of that port."},
    {"Stem", "", "A captured stream of audio, to send, record, publish or process."},
    {"Stem", "send", "Routes the stem to the endpoint."},
    {"Stem", "send_to", "Routes the stem to the endpoint's named input port."},
    {"Stem", "connect", "Routes the stem to an operator's input."},
    {"Stem", "through", "Routes the stem through a new operator; returns its output stream."},
    {"Stem", "record", "Records the stem under the label: 1 to 64 of a-z, 0-9, '-' and '_'."},
    {"Stem", "publish", "Publishes the stem to the relay under the bus id."},
    {"DerivedStream", "", "The output stream of an operator."},
    {"DerivedStream", "send", "Routes the stream to the endpoint."},
    {"DerivedStream", "send_to", "Routes the stream to the endpoint's named input port."},
    {"DerivedStream", "connect", "Routes the stream to an operator's input."},
    {"DerivedStream", "through", "Routes the stream through a new operator; returns its output stream."},
    {"DerivedStream", "output", "The operator's output stream of another port."},
    {"DerivedStream", "reenter_audio", "Brings the operator's audio back into realtime audio, as a Stem."},
    {"SourceInstance", "", "A declared instance of a source written in Python."},
    {"SourceInstance", "output", "The source's output stream of that port."},
    {"SourceOutput", "", "An output stream of a source, to send, record, publish or process."},
    {"SourceOutput", "send", "Routes the stream to the endpoint."},
    {"SourceOutput", "send_to", "Routes the stream to the endpoint's named input port."},
    {"SourceOutput", "connect", "Routes the stream to an operator's input."},
    {"SourceOutput", "through", "Routes the stream through a new operator; returns its output stream."},
    {"SourceOutput", "record", "Records the stream under the label: 1 to 64 of a-z, 0-9, '-' and '_'."},
    {"SourceOutput", "publish", "Publishes the stream to the relay under the bus id."},

    // Signal subscriptions.
    {"BusSubscription", "", "A subscription to a stream's signals, read while the session runs."},
    {"_SignalRead", "", "The result of reading a subscription: a signal, empty, or closed."},
    {"_SignalSubscriptionMetrics", "", "The counters of one subscription."},
    {"_SignalTiming", "", "The timestamps a signal carries."},
    {"_SignalLineage", "", "Where a signal comes from: session, source, stream and sequence."},
    {"_SignalDerivation", "", "The operator that made a signal, and the signal it came from."},
    {"_SignalAudioPayload", "", "The audio a signal carries: float32 samples and their format."},
    {"_SignalEnvelope", "", "One signal: its payload, timing, lineage and derivation."},

    // Sidecars.
    {"_SidecarProcessSpec", "", "A sidecar process to run: its program, arguments, limits and deadlines."},
    {"_SidecarMessage", "", "A message to or from a sidecar."},
    {"_SidecarRead", "", "The result of reading a sidecar: a message, empty, or closed."},
    {"_SidecarSnapshot", "", "A sidecar's state and counters at one moment."},
    {"_SidecarSnapshot", "visited", "Whether the sidecar has been in that state."},

    // The relay.
    {"RelayPublisher", "", "A relay publication, to which streams publish buses."},
    {"RelayPublishOutcome", "", "What one published bus delivered, read after the stop."},

    // Audio read back.
    {"ClockDomainDescriptor", "", "The clock a frame's timestamps are read on."},
    {"AudioFrame", "", "One frame of polled audio: float32 samples with its format and timing."},
    {"AudioBatch", "", "The frames one poll returned; iterate or index it."},
    {"AudioBatch", "frames", "The batch's frames as a list."},

    // What a session leaves behind.
    {"RecordingDiscontinuity", "", "One discontinuity of a recorded stem."},
    {"RecordingStemOutcome", "", "What one recorded stem wrote, and why it failed, if it did."},
    {"RecordingStemOutcome", "discontinuities", "The stem's discontinuities, as RecordingDiscontinuity objects."},
    {"RecordingOutcome", "", "What the recording wrote: its state, directory, manifest and stems."},
    {"RecordingOutcome", "stems", "The outcome of each recorded stem, in declaration order."},
    {"RecordingOutcome", "errors", "Why the recording is not complete, each naming its stem; empty when complete."},
    {"StopResult", "", "What a stop or cancel did: its outcome, events, metrics, recording and trace."},
    {"StopResult", "remaining_events", "The events not read before the stop, ending with the terminal event."},
    {"StopResult", "relay_outcomes", "What each published bus delivered."},
    {"StopResult", "sidecar_outcomes", "How each sidecar ended."},
    {"_SessionFailure", "", "One failure a session reported: its kind, stage and message."},
    {"SessionEvent", "", "One event of a running session: a lifecycle change or a failure."},
    {"SessionEvent", "failures", "The failures the event carries."},
    {"SessionMetrics", "", "The session's counters at one moment."},
    {"RouteMetrics", "", "The counters of one route."},
    {"_SessionSourceMetrics", "", "The counters of one capture source."},
    {"_ExternalSourceMetrics", "", "The counters of one source written in Python."},
    {"_RouteDeliveryMetrics", "", "The delivery counters of one route."},
    {"_OperatorInputMetrics", "", "The counters of one operator input."},
    {"_OperatorWorkerMetrics", "", "The counters of one operator's worker."},
    {"_OperatorMetrics", "", "The counters of one operator."},
    {"_OperatorMetrics", "input_ports", "The counters of each input port."},
    {"_SignalQueueMetrics", "", "The counters of one signal queue."},
    {"_DerivedRouteMetrics", "", "The counters of one route of an operator's output."},
    {"_AudioReentryMetrics", "", "The counters of audio re-entered from an operator."},
    {"SessionTraceRecorderOutcome", "", "What the session trace wrote: its path and counters."},
    {"_SessionTraceValidation", "", "What a valid trace file holds: its session, lifecycle and counts."},
    {"SessionTraceRecord", "", "One record of a session trace file."},
    {"SessionTrace", "", "A session trace file, read whole."},
    {"SessionTrace", "read", "Reads the trace file at the path; raises RuntimeError with a trace.* code when refused."},
    {"SessionTrace", "records", "The trace's records, in file order."},
    {"SessionTrace", "validate", "Checks the trace and returns what it holds."},

    // The session.
    {"Session", "", "A session being declared: its sources, routes and endpoints, until start()."},
    {"Session", "capture", "Declares a capture of the source; returns its Stem."},
    {"Session", "source", "Declares an instance of a registered source type; returns its SourceInstance."},
    {"Session", "audio_input", "Declares an input that your code feeds; returns an _AudioInput."},
    {"Session", "pcm_source", "The same as audio_input."},
    {"Session", "polled_audio", "The endpoint whose audio poll_audio and wait_audio read."},
    {"Session", "browser", "Declares an endpoint that sends to a browser receiver."},
    {"Session", "endpoint", "Declares the endpoint described."},
    {"Session", "operator", "Declares an instance of a registered operator."},
    {"Session", "relay", "Declares a relay publication; returns its RelayPublisher."},
    {"Session", "subscribe_derived", "Subscribes to an operator's output stream; returns a BusSubscription."},
    {"Session", "subscribe_source_output", "Subscribes to a source's output stream; returns a BusSubscription."},
    {"Session", "register_sidecar", "Registers a sidecar process that runs with the session."},
    {"Session", "declare_connector", "Declares an endpoint of a registered connector."},
    {"Session", "register_connector", "Registers a connector written in Python."},
    {"Session", "register_connector_worker", "Registers a connector written in Python that receives batches."},
    {"Session", "register_source_provider", "Registers a source type written in Python."},
    {"Session", "register_operator_provider", "Registers an operator written in Python."},
    {"Session", "start", "Starts the session; returns its RunningSession."},
    {"Session", "register_endpoint_provider", "Registers an endpoint written in Python."},
    {"Session", "declare_registered_endpoint", "Declares an endpoint of a registered endpoint provider."},
    {"Session", "load_native_extension_library", "Loads a native extension library and registers what it provides."},
    {"_SessionStartCancellation", "", "A request to cancel a start in progress, shared with start()."},
    {"_SessionStartCancellation", "request", "Requests the cancellation."},
    {"_SessionStartCancellation", "is_requested", "Whether the cancellation was requested."},
    {"RunningSession", "", "A started session: read its audio, events and signals, then stop it."},
    {"RunningSession", "poll_audio", "The polled audio queued now, as an AudioBatch, or None."},
    {"RunningSession", "wait_audio", "Polled audio, waiting at most timeout_ms (0 to 1000); None when none came."},
    {"RunningSession", "poll_event", "The next session event, or None."},
    {"RunningSession", "wait_event", "The next session event, waiting at most timeout_ms (0 to 1000); or None."},
    {"RunningSession", "poll_signal", "The next signal of the subscription, as a _SignalRead."},
    {"RunningSession", "wait_signal", "The next signal of the subscription, waiting at most timeout_ms (0 to 1000)."},
    {"RunningSession", "close_signal", "Closes the subscription: nothing more is queued for it."},
    {"RunningSession", "signal_metrics", "The subscription's counters."},
    {"RunningSession", "send_sidecar", "Sends the message to the sidecar."},
    {"RunningSession", "poll_sidecar", "The sidecar's next message, as a _SidecarRead."},
    {"RunningSession", "wait_sidecar", "The sidecar's next message, waiting at most timeout_ms (0 to 1000)."},
    {"RunningSession", "sidecar_snapshot", "The sidecar's state and counters now."},
    {"RunningSession", "metrics", "The session's counters now, as SessionMetrics."},
    {"RunningSession", "replace_microphone_source",
     "Moves the microphone stem to another microphone, opening it first."},
    {"RunningSession", "reopen_microphone_source",
     "Closes the microphone stem's capture, then opens the microphone again."},
    {"RunningSession", "stop", "Stops the session, delivering what it holds; returns its StopResult."},
    {"RunningSession", "cancel", "Stops the session without delivering what it holds; returns its StopResult."},
});

// Walks the table from the top and returns the text of the first row in which both parts match.
// For owner Stem and name record it passes the earlier groups, then the Stem rows for the class
// itself, send, send_to, connect and through, and stops at record. The result is a view onto a
// literal, so it outlives the call and does not depend on the arguments, which may be temporary.
// It only reads constant data and touches no Python object.
std::string_view line_of(std::string_view owner, std::string_view name) {
    // A name without a row costs a walk over the whole table, and with_docstring repeats the walk
    // even for a name whose text it has already made. The rows stand in order of topic and are not
    // sorted by owner or name, so a binary search could not be put here without sorting them
    // first.
    for (const Line& line : lines) {
        // The empty string is an ordinary value in this comparison and not a wildcard. Stem with
        // an empty name therefore matches the row of the class and none of its methods, and an
        // empty owner with discover_sources matches the module function. Stem with
        // discover_sources matches nothing, although each part occurs somewhere in the table.
        if (line.owner == owner && line.name == name) return line.text;
    }
    // The empty view is the sign for no row, and with_docstring tests for exactly that. Asking
    // with both parts empty ends here too, since no row leaves both of them empty. Having no row
    // is a normal outcome and raises no Python error.
    return {};
}

}  // namespace

// Makes at most one text for each owner and name and returns the same pointer from then on, so for
// a member with a row, doc has an effect on the first call only. There are four cases: a row and a
// doc give the two joined, a row and a null doc give the line alone, no row gives doc back, and no
// row with a null doc gives null. A caller that passes null must therefore accept null. The caller
// never frees the result.
const char* with_docstring(const char* doc, std::string_view owner, std::string_view name) {
    // The map below has no mutex of its own; the interpreter lock is what keeps two threads from
    // inserting at once. C++ guards only the first construction of a static local, not later
    // changes to it. The check comes before the lookup, so the requirement is the same for every
    // call, including one that finds no row and never reaches the map.
    binding::assert_lock_held();
    // Looked up before the map is touched, so a member without a row never leaves an entry behind.
    // The view needs no copy at this point because it refers to the constant table; the text is
    // copied only when the joined string is built.
    const std::string_view line = line_of(owner, name);
    // Hands back the very pointer that came in, with nothing copied, so its lifetime remains the
    // caller's affair and a null stays null. A member that lacks a row thus keeps its text
    // signature and merely has no description. Returning an empty string here instead would lose
    // the signature.
    if (line.empty()) return doc;
    // Made once and kept for the life of the process: the interpreter keeps the pointers. A table
    // patched before (a second import in a new interpreter) already points at its text.
    static std::map<std::pair<std::string, std::string>, std::string> made;
    // Finds or inserts in one step, with added true only for a new key, whose text starts out
    // empty. The key holds its own copies because owner and name may refer to memory that ends
    // with the call. Keeping the two parts separate means that ab with c and a with bc cannot
    // collide. std::map leaves its elements where they are when others are added, which the
    // pointers handed out earlier rely on; a std::vector would move them and break those pointers,
    // short texts held inside the string object above all.
    const auto [entry, added] = made.try_emplace({std::string(owner), std::string(name)});
    // The signature has to come first, because CPython recognises it only at the start of a
    // docstring, up to the line of two dashes and the blank line after it. The text cancel($self)
    // with that ending, followed by the line for cancel, yields the signature as
    // __text_signature__ and the line as __doc__. Without the test of added, a doc that is already
    // the joined text would get its line a second time, and the assignment could free the buffer
    // that doc points into. A null doc becomes an empty text, since a std::string must not be
    // built from null.
    if (added) entry->second = std::string(doc != nullptr ? doc : "") + std::string(line);
    // The pointer is valid for as long as the string is neither changed nor destroyed, which is
    // why an entry is written once, when it is added, and never again. Old and new entries leave
    // by the same path, so two calls for the same member return the same address. Code that erased
    // an entry or rewrote its text would leave a dangling pointer in each method table that had
    // received it.
    return entry->second.c_str();
}

}  // namespace tindervox::python::docstrings
