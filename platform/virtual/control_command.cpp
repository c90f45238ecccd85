// The JSON command interface to the process's simulated host, for tests in other languages. Each
// command is an object with "cmd" and the fields of the matching control call; field names and
// defaults follow the C++ configuration structs.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/virtual/virtual_host.h"

namespace tindervox::platform::vhost {

namespace {

using nlohmann::json;

// A command the JSON cannot express as asked for; reported as the reply's error.
struct CommandError {
    // Holds the bare reason; tdvtest_command puts the command's name in front when it builds the
    // reply.
    std::string message;
};

// What a field of type T must hold, as the reply says it.
template <class T>
std::string_view kind_wanted() {
    // The order of the branches matters. bool is also an unsigned integral type to the type
    // traits, and an unsigned type is also integral, so the narrower kinds must be tested first.
    // value_as tests in the same order, and the two lists must stay in step or the message would
    // name a kind other than the one checked.
    if constexpr (std::is_same_v<T, bool>) return "true or false";
    else if constexpr (std::is_same_v<T, std::string>) return "a string";
    else if constexpr (std::is_floating_point_v<T>) return "a number";
    else if constexpr (std::is_unsigned_v<T>) return "a non-negative integer";
    else if constexpr (std::is_integral_v<T>) return "an integer";
    else return "an array of numbers";
}

// The field's value as T; one of another type is the command's error, named with the field.
template <class T>
T value_as(const json& value, std::string_view name) {
    // The test is on the JSON kind, not on what the library could convert. The parser keeps a
    // whole number without a minus sign as unsigned, so 48000 fits both signed and unsigned
    // fields. -1 fits signed ones alone, and 2.0 is a floating-point number that no integer field
    // takes. A floating-point field accepts whole numbers too.
    const bool fits = [&] {
        if constexpr (std::is_same_v<T, bool>) return value.is_boolean();
        else if constexpr (std::is_same_v<T, std::string>) return value.is_string();
        else if constexpr (std::is_floating_point_v<T>) return value.is_number();
        else if constexpr (std::is_unsigned_v<T>) return value.is_number_unsigned();
        else if constexpr (std::is_integral_v<T>) return value.is_number_integer();
        else return value.is_array();
    }();
    // For a vector the check above sees that the value is an array but not what is in it, so the
    // conversion can still throw, as with ["a"]. The exception is swallowed here so that the error
    // below can name the field.
    if (fits) {
        try {
            return value.get<T>();
        } catch (const json::exception&) {
            // An array holding something else than numbers: reported below.
        }
    }
    // Three cases: a number is quoted with its value, an array that failed to convert is described
    // by its contents, and anything else by its JSON type. For an unsigned field "channels", -3
    // gives: must be a non-negative integer, not the number -3; "two" gives: not string.
    const std::string found = value.is_number() ? "the number " + value.dump()
                              : fits            ? std::string("an array holding other values")
                                                : std::string(value.type_name());
    throw CommandError{"the field \"" + std::string(name) + "\" must be " + std::string(kind_wanted<T>()) + ", not " +
                       found};
}

// The named field of a command (or of an object inside one); a missing one is the command's error.
const json& required(const json& object, std::string_view name) {
    // find() gives end() for a value that is not an object, so a field looked up in a number or a
    // string is reported as missing. An explicit null counts as missing too. The returned
    // reference points into the caller's JSON, which must outlive it.
    const auto it = object.find(name);
    if (it == object.end() || it->is_null()) throw CommandError{"the field \"" + std::string(name) + "\" is missing"};
    return *it;
}

// A field the command does not know is refused by name, so that a misspelt or unsupported setting
// never passes for the default silently.
void only_fields(const json& object, std::initializer_list<std::string_view> known) {
    // A value that is no object has no field names to check. It is left to the reads that follow:
    // a number among a microphone's formats, for example, fails there because "sample_rate_hz" is
    // missing.
    if (!object.is_object()) return;
    for (const auto& [name, value] : object.items()) {
        // Names are compared exactly, including case. The first unknown one ends the check, so a
        // command with several is refused for one of them at a time.
        if (std::ranges::find(known, std::string_view(name)) == known.end()) {
            throw CommandError{"unknown field \"" + name + "\""};
        }
    }
}

// For fields without a default: a missing or null field and a value of the wrong kind both end the
// command with a CommandError.
template <class T>
T field(const json& object, std::string_view name) {
    return value_as<T>(required(object, name), name);
}

// An absent or null field gives the fallback, but a value of the wrong kind is still refused
// rather than replaced. T is deduced from the fallback when it is not spelled out, so the
// fallback's type also picks the check: 0.5f accepts any number, false accepts just true or false.
// Hence the explicit std::string where the fallback is a literal, which would otherwise deduce a
// character pointer.
template <class T>
T field_or(const json& object, std::string_view name, T fallback) {
    const auto it = object.find(name);
    return it == object.end() || it->is_null() ? fallback : value_as<T>(*it, name);
}

// These words go out as the "kind" of a failed reply, so callers may compare against them;
// renaming one changes the interface. The switch has no default label, which lets a compiler warn
// when an enumerator has no word. A value outside the enum falls through to "unknown".
std::string_view control_error_code(ControlErrorKind kind) {
    switch (kind) {
        case ControlErrorKind::inside_callback: return "inside_callback";
        case ControlErrorKind::invalid_microphone: return "invalid_microphone";
        case ControlErrorKind::duplicate_device_uid: return "duplicate_device_uid";
        case ControlErrorKind::unknown_microphone: return "unknown_microphone";
        case ControlErrorKind::unknown_device: return "unknown_device";
        case ControlErrorKind::invalid_process: return "invalid_process";
        case ControlErrorKind::duplicate_process: return "duplicate_process";
        case ControlErrorKind::unknown_process: return "unknown_process";
        case ControlErrorKind::no_such_real_process: return "no_such_real_process";
        case ControlErrorKind::bound_process: return "bound_process";
        case ControlErrorKind::invalid_signal: return "invalid_signal";
        case ControlErrorKind::invalid_tap_settings: return "invalid_tap_settings";
        case ControlErrorKind::invalid_fault: return "invalid_fault";
        case ControlErrorKind::no_stream: return "no_stream";
        case ControlErrorKind::stream_error_pending: return "stream_error_pending";
        case ControlErrorKind::host_thread_failed: return "host_thread_failed";
        case ControlErrorKind::clock_busy: return "clock_busy";
        case ControlErrorKind::clock_not_manual: return "clock_not_manual";
        case ControlErrorKind::invalid_loopback_object_name: return "invalid_loopback_object_name";
        case ControlErrorKind::loopback_writer_running: return "loopback_writer_running";
        case ControlErrorKind::loopback_writer_not_running: return "loopback_writer_not_running";
        case ControlErrorKind::loopback_writer_failed: return "loopback_writer_failed";
    }
    return "unknown";
}

// The position in this table is the SampleFormat's numeric value, so the order must follow the
// enum: index 1 must be the format meant by "i16". Both parse_sample_format and sample_format_json
// index it, up to known_sample_format_count, which must not exceed the number of names here.
constexpr std::string_view sample_format_names[] = {"i8",  "i16", "i24", "i32", "i64", "u8",
                                                    "u16", "u24", "u32", "u64", "f32", "f64"};

// A name ("i16") or a raw index, so that tests can offer formats the library does not know.
SampleFormat parse_sample_format(const json& object) {
    const json& value = required(object, "sample_format");
    // Just non-negative integers take this path. A negative or fractional number goes on to the
    // string check below and is refused there as not being a string.
    if (value.is_number_unsigned()) {
        const auto index = value.get<std::uint64_t>();
        // Checked while still 64 bits wide, because the cast below would wrap: 256 would become 0
        // and pass for the first format. An index such as 200 has no name but is let through.
        if (index > std::numeric_limits<std::underlying_type_t<SampleFormat>>::max()) {
            throw CommandError{"a sample format index is at most 255: " + std::to_string(index)};
        }
        return static_cast<SampleFormat>(index);
    }
    const auto name = value_as<std::string>(value, "sample_format");
    for (std::uint8_t i = 0; i < known_sample_format_count; ++i) {
        if (sample_format_names[i] == name) return static_cast<SampleFormat>(i);
    }
    throw CommandError{"unknown sample format: " + name};
}

// The reverse of parse_sample_format: a known format becomes its name and any other its raw
// number. Either form can be sent back in a command as "sample_format".
json sample_format_json(SampleFormat format) {
    const auto index = static_cast<std::uint8_t>(format);
    if (index < known_sample_format_count) return sample_format_names[index];
    return index;
}

// Tries each kind's own word instead of keeping a second table, so the accepted words are those
// input_error_kind_word gives. This relies on the kinds being numbered from 0 without gaps up to
// input_error_kind_count.
InputErrorKind parse_error_kind(const std::string& word) {
    for (std::uint8_t i = 0; i < input_error_kind_count; ++i) {
        const auto kind = static_cast<InputErrorKind>(i);
        if (input_error_kind_word(kind) == word) return kind;
    }
    throw CommandError{"unknown input error kind: " + word};
}

// Four characters ("!hog") or a number.
std::int32_t parse_code(const json& object, std::string_view name) {
    const json& value = required(object, name);
    // An integer is taken as the code itself, negative ones included; any other value must be a
    // string.
    if (value.is_number_integer()) return value_as<std::int32_t>(value, name);
    const auto text = value_as<std::string>(value, name);
    // size() counts bytes, not characters. A letter outside ASCII takes two or more bytes in
    // UTF-8, so the text must come to four bytes in all.
    if (text.size() != 4) throw CommandError{"a four-character code needs four characters: " + text};
    // The fifth element is the closing NUL, which gives the array the same shape as a four-letter
    // string literal.
    const char code[5] = {text[0], text[1], text[2], text[3], '\0'};
    return static_cast<std::int32_t>(four_char_code(code));
}

// "kind" is read first because it decides which other fields are allowed. Each branch checks its
// own list before reading values, so "seed" on a sine is refused by name instead of being ignored.
Signal parse_signal(const json& value) {
    const auto kind = field<std::string>(value, "kind");
    if (kind == "silence" || kind == "ramp") {
        only_fields(value, {"kind"});
        if (kind == "silence") return SilenceSignal{};
        return RampSignal{};
    }
    if (kind == "sine") {
        only_fields(value, {"kind", "frequency_hz", "amplitude"});
        // The fallbacks also set the types read: 440.0 makes the frequency a double and 0.5f makes
        // the amplitude a float.
        return SineSignal{field_or(value, "frequency_hz", 440.0), field_or(value, "amplitude", 0.5f)};
    }
    if (kind == "noise") {
        only_fields(value, {"kind", "seed", "amplitude"});
        // The seed's type is spelled out because the literal 1 would deduce int, which would
        // accept negative seeds and could not hold 64-bit ones.
        return NoiseSignal{field_or<std::uint64_t>(value, "seed", 1), field_or(value, "amplitude", 0.5f)};
    }
    if (kind == "buffer") {
        only_fields(value, {"kind", "channels", "samples", "loop"});
        // Channels and samples have no default, so leaving either out is an error; "loop" may be
        // left out and is then false.
        return BufferSignal{field<std::uint32_t>(value, "channels"),
                            field<std::vector<float>>(value, "samples"), field_or(value, "loop", false)};
    }
    throw CommandError{"unknown signal kind: " + kind};
}

// Used where the signal may be left out. The caller picks the default: silence for a microphone or
// a process, a ramp for the loopback writer. The commands that set a signal go through required()
// instead, since they would have nothing to do without one.
Signal signal_field(const json& command, Signal fallback) {
    const auto it = command.find("signal");
    return it == command.end() || it->is_null() ? fallback : parse_signal(*it);
}

// Just "uid" and "formats" are required; the rest falls back to a default. The JSON is checked
// here for shape and kind, while whether the microphone is acceptable is left to the host's
// add_microphone, whose refusal comes back as a ControlError.
MicrophoneConfig parse_microphone(const json& command) {
    MicrophoneConfig config;
    config.uid = field<std::string>(command, "uid");
    config.name = field_or<std::string>(command, "name", "");
    config.input_device_id = field_or<std::string>(command, "input_device_id", "");
    // An empty array passes here and leaves the list of formats empty. Within an entry
    // "max_sample_rate_hz" alone may be left out, and is then 0.
    for (const auto& format : required(command, "formats")) {
        only_fields(format, {"sample_rate_hz", "channels", "sample_format", "max_sample_rate_hz"});
        config.formats.push_back(MicrophoneFormat{field<std::uint32_t>(format, "sample_rate_hz"),
                                                  field<std::uint16_t>(format, "channels"),
                                                  parse_sample_format(format),
                                                  field_or<std::uint32_t>(format, "max_sample_rate_hz", 0)});
    }
    // Passing the member itself as the fallback takes both the default and the expected type from
    // the configuration struct, so a change there needs no change here.
    config.buffer_frames = field_or(command, "buffer_frames", config.buffer_frames);
    // Three cases: an absent range keeps the struct's default, an explicit null removes the range,
    // and an object must give both bounds. This is why the lookup is done by hand: field_or treats
    // null and absent alike.
    if (const auto range = command.find("buffer_size_range"); range != command.end()) {
        only_fields(*range, {"min_frames", "max_frames"});
        config.buffer_size_range =
            range->is_null() ? std::nullopt
                             : std::optional(BufferSizeRange{field<std::uint32_t>(*range, "min_frames"),
                                                             field<std::uint32_t>(*range, "max_frames")});
    }
    config.latency_frames = field_or(command, "latency_frames", config.latency_frames);
    config.clock_offset_ppm = field_or(command, "clock_offset_ppm", config.clock_offset_ppm);
    // Both limits are allowed values. The check comes after the default is applied, so it covers a
    // default as well as a given value.
    if (config.clock_offset_ppm < -max_clock_offset_ppm || config.clock_offset_ppm > max_clock_offset_ppm) {
        throw CommandError{"the field \"clock_offset_ppm\" must lie from " + std::to_string(-max_clock_offset_ppm) +
                           " to " + std::to_string(max_clock_offset_ppm) + ", not " +
                           std::to_string(config.clock_offset_ppm)};
    }
    config.signal = signal_field(command, SilenceSignal{});
    config.supports_input = field_or(command, "supports_input", true);
    return config;
}

ProcessConfig parse_process(const json& command) {
    ProcessConfig config;
    // The optional members are set just when the field is present and not null, so the host can
    // tell "not given" from an empty or zero value. field_or could not express that difference.
    if (const auto pid = command.find("real_pid"); pid != command.end() && !pid->is_null()) {
        config.real_pid = value_as<std::int32_t>(*pid, "real_pid");
    }
    config.bundle_id = field_or<std::string>(command, "bundle_id", "");
    if (const auto name = command.find("name"); name != command.end() && !name->is_null()) {
        config.name = value_as<std::string>(*name, "name");
    }
    // An empty object still creates a record, with an empty localized name; leaving the field out
    // or sending null creates none.
    if (const auto app = command.find("application"); app != command.end() && !app->is_null()) {
        only_fields(*app, {"localized_name"});
        config.application = ApplicationRecord{field_or<std::string>(*app, "localized_name", "")};
    }
    config.signal = signal_field(command, SilenceSignal{});
    config.running_output = field_or(command, "running_output", true);
    return config;
}

// Starts from the struct's defaults, not from the settings now in force. A field left out
// therefore carries its default even if an earlier command set it to something else, and a test
// must repeat the settings it wants to keep.
TapDeviceSettings parse_tap_settings(const json& command) {
    TapDeviceSettings s;
    s.sample_rate_hz = field_or(command, "sample_rate_hz", s.sample_rate_hz);
    s.buffer_frames = field_or(command, "buffer_frames", s.buffer_frames);
    // Both bounds must come together; an absent range keeps the struct's default. Unlike for a
    // microphone, null does not remove the range: it has no "min_frames", so the command is
    // refused.
    if (const auto range = command.find("buffer_size_range"); range != command.end()) {
        only_fields(*range, {"min_frames", "max_frames"});
        s.buffer_size_range = {field<std::uint32_t>(*range, "min_frames"),
                               field<std::uint32_t>(*range, "max_frames")};
    }
    s.buffer_size_settable = field_or(command, "buffer_size_settable", s.buffer_size_settable);
    s.input_latency_frames = field_or(command, "input_latency_frames", s.input_latency_frames);
    s.safety_offset_frames = field_or(command, "safety_offset_frames", s.safety_offset_frames);
    s.safety_offset_settable = field_or(command, "safety_offset_settable", s.safety_offset_settable);
    s.stream_latency_frames = field_or(command, "stream_latency_frames", s.stream_latency_frames);
    s.channels = field_or(command, "channels", s.channels);
    s.planar = field_or(command, "planar", s.planar);
    s.now_time_valid = field_or(command, "now_time_valid", s.now_time_valid);
    s.input_time_valid = field_or(command, "input_time_valid", s.input_time_valid);
    return s;
}

// "real_time" is also a field of this command but not part of the configuration; run_command reads
// it and passes it as a separate argument.
LoopbackWriterConfig parse_loopback_writer(const json& command) {
    LoopbackWriterConfig c;
    c.object_name = field_or<std::string>(command, "object_name", "");
    c.sample_rate_hz = field_or(command, "sample_rate_hz", c.sample_rate_hz);
    c.channels = field_or(command, "channels", c.channels);
    c.chunk_frames = field_or(command, "chunk_frames", c.chunk_frames);
    c.first_position = field_or(command, "first_position", c.first_position);
    c.signal = signal_field(command, RampSignal{});
    c.object_size_bytes = field_or(command, "object_size_bytes", c.object_size_bytes);
    c.replace_existing = field_or(command, "replace_existing", c.replace_existing);
    return c;
}

HostOperation parse_host_operation(const std::string& name) {
    // The accepted words are the enumerators' spellings. A new operation needs an entry here
    // before a command can name it; until then its name is refused as unknown.
    static constexpr std::pair<std::string_view, HostOperation> names[] = {
        {"create_process_tap", HostOperation::create_process_tap},
        {"destroy_process_tap", HostOperation::destroy_process_tap},
        {"create_aggregate_device", HostOperation::create_aggregate_device},
        {"destroy_aggregate_device", HostOperation::destroy_aggregate_device},
        {"create_io_proc", HostOperation::create_io_proc},
        {"destroy_io_proc", HostOperation::destroy_io_proc},
        {"start_device", HostOperation::start_device},
        {"stop_device", HostOperation::stop_device},
    };
    for (const auto& [text, operation] : names) {
        if (text == name) return operation;
    }
    throw CommandError{"unknown operation: " + name};
}

// Kept apart from parse_host_operation because the two sets of operations belong to different
// commands: "play" is unknown to fail_operation, and "start_device" to fail_input_operation.
InputOperation parse_input_operation(const std::string& name) {
    static constexpr std::pair<std::string_view, InputOperation> names[] = {
        {"default_input_device", InputOperation::default_input_device},
        {"devices", InputOperation::devices},
        {"device_id", InputOperation::device_id},
        {"device_name", InputOperation::device_name},
        {"supported_input_ranges", InputOperation::supported_input_ranges},
        {"build_input_stream", InputOperation::build_input_stream},
        {"play", InputOperation::play},
    };
    for (const auto& [text, operation] : names) {
        if (text == name) return operation;
    }
    throw CommandError{"unknown input operation: " + name};
}

LoopbackHeaderField parse_header_field(const std::string& name) {
    if (name == "sample_rate") return LoopbackHeaderField::sample_rate;
    if (name == "channels") return LoopbackHeaderField::channels;
    if (name == "magic") return LoopbackHeaderField::magic;
    if (name == "version") return LoopbackHeaderField::version;
    if (name == "size") return LoopbackHeaderField::size;
    throw CommandError{"unknown header field: " + name};
}

// At most one of "object", "device_uid" and "pid"; none: every object.
FaultTarget parse_fault_target(const json& command) {
    // A null field counts as not given, as in field_or, so a caller may send all three names with
    // null for the unused ones.
    const auto has = [&](const char* name) { return command.contains(name) && !command.at(name).is_null(); };
    // Each bool adds 0 or 1: "object" with "pid" makes 2 and is refused, one alone makes 1 and
    // passes. After this check the order of the tests below does not matter.
    if (has("object") + has("device_uid") + has("pid") > 1) {
        throw CommandError{"a fault names at most one of object, device_uid and pid"};
    }
    if (has("object")) return ObjectWithId{field<AudioObjectId>(command, "object")};
    if (has("device_uid")) return DeviceWithUid{field<std::string>(command, "device_uid")};
    if (has("pid")) return ProcessWithPid{field<std::int32_t>(command, "pid")};
    return AnyObject{};
}

// check_command_fields has no row for this command, so each branch makes the full check itself.
// That is why the lists also hold "cmd", "uid" and "fault", although "uid" is read by run_command.
StreamFault parse_stream_fault(const json& command) {
    const auto fault = field<std::string>(command, "fault");
    if (fault == "other_format") {
        only_fields(command, {"cmd", "uid", "fault", "sample_format"});
        return OtherFormatBuffer{parse_sample_format(command)};
    }
    if (fault == "short_buffer") {
        only_fields(command, {"cmd", "uid", "fault", "frames"});
        return ShortBuffer{field<std::uint32_t>(command, "frames")};
    }
    if (fault == "host_time_jump" || fault == "late_callback") {
        // Both faults take "ns" but differ in sign: a host time jump is signed and may be
        // negative, while a late callback accepts just a non-negative number.
        only_fields(command, {"cmd", "uid", "fault", "ns"});
        if (fault == "host_time_jump") return HostTimeJump{field<std::int64_t>(command, "ns")};
        return LateCallback{field<std::uint64_t>(command, "ns")};
    }
    if (fault == "lost_cycle") {
        only_fields(command, {"cmd", "uid", "fault"});
        return LostCycle{};
    }
    throw CommandError{"unknown stream fault: " + fault};
}

json snapshot_json(const HostSnapshot& snapshot) {
    // Lists start as json::array() so that an empty one is written as []. A default-constructed
    // value would be written as null until something was added, and callers would have to handle
    // both.
    json taps = json::array();
    for (const auto& tap : snapshot.taps) {
        taps.push_back({{"id", tap.id},
                        {"uid", tap.uid},
                        {"global", tap.description.mixdown == TapMixdown::stereo_global_excluding},
                        {"processes", tap.description.processes},
                        {"muted", tap.description.mute_behavior == TapMuteBehavior::muted}});
    }
    json aggregates = json::array();
    for (const auto& aggregate : snapshot.aggregate_devices) {
        json tap_uids = json::array();
        for (const auto& tap : aggregate.description.taps) {
            tap_uids.push_back({{"uid", tap.uid}, {"drift_compensation", tap.drift_compensation}});
        }
        aggregates.push_back({{"id", aggregate.id},
                              {"uid", aggregate.description.uid},
                              {"name", aggregate.description.name},
                              {"private", aggregate.description.is_private},
                              {"taps", tap_uids},
                              {"buffer_frames", aggregate.buffer_frames}});
    }
    json io_procs = json::array();
    for (const auto& io_proc : snapshot.io_procs) {
        io_procs.push_back({{"id", io_proc.id},
                            {"device", io_proc.device},
                            {"running", io_proc.running},
                            {"callbacks_total", io_proc.callbacks_total}});
    }
    json streams = json::array();
    for (const auto& stream : snapshot.input_streams) {
        streams.push_back({{"id", stream.id},
                           {"device_uid", stream.device_uid},
                           {"sample_rate_hz", stream.config.sample_rate_hz},
                           {"channels", stream.config.channels},
                           {"buffer_frames", stream.config.buffer_frames.value_or(0)},
                           {"sample_format", sample_format_json(stream.sample_format)},
                           {"playing", stream.playing},
                           {"callbacks_total", stream.callbacks_total}});
    }
    return {{"taps", taps},
            {"aggregate_devices", aggregates},
            {"io_procs", io_procs},
            {"input_streams", streams},
            {"microphones", snapshot.microphones},
            {"processes", snapshot.processes},
            {"loopback_writer", snapshot.loopback_writer},
            {"loopback_object_name", snapshot.loopback_object_name},
            {"empty", snapshot.empty()}};
}

// Takes the reply by value and adds "ok" to it. The reply must be an object, or null, which
// becomes one; setting a key on any other JSON value throws.
json ok(json reply = json::object()) {
    reply["ok"] = true;
    return reply;
}

// The common end of the commands that can be refused by the host. On failure "error" is text for
// people and "kind" is the fixed word from control_error_code, the one to compare in a test.
json from_result(const std::expected<void, ControlError>& result) {
    if (result) return ok();
    return {{"ok", false},
            {"error", result.error().to_string()},
            {"kind", control_error_code(result.error().kind)}};
}

json loopback_writer_command(VirtualHost& host, const json& command) {
    const auto action = field<std::string>(command, "action");
    // The action decides the allowed fields, so they are checked here and not in
    // check_command_fields. An action not listed may carry no further fields; whether it exists at
    // all is settled at the end of the chain below.
    if (action == "skip_positions" || action == "drop_frames" || action == "write_frames") {
        only_fields(command, {"cmd", "action", "frames"});
    } else if (action == "set_active") {
        only_fields(command, {"cmd", "action", "active"});
    } else if (action == "set_header_field") {
        only_fields(command, {"cmd", "action", "field", "value"});
    } else {
        only_fields(command, {"cmd", "action"});
    }
    json reply;
    // Parsed before the writer is held, so that a bad command changes nothing.
    const auto run = [&](auto apply) {
        // The positions are read in the same callback, straight after the action, so the reply
        // shows the writer as that action left it. When the host returns an error instead, the
        // reply is not used.
        return host.with_loopback_writer([&](LoopbackDriverWriter& writer) {
            apply(writer);
            reply = {{"write_position", writer.write_position()},
                     {"read_position", writer.read_position()},
                     {"reader_claim", writer.reader_claim()},
                     {"object_name", writer.object_name()}};
        });
    };
    std::expected<void, ControlError> result;
    if (action == "skip_positions") {
        // Signed, so positions can be skipped backwards as well; the frame counts of the next two
        // actions must not be negative.
        const auto frames = field<std::int64_t>(command, "frames");
        result = run([&](LoopbackDriverWriter& w) { w.skip_positions(frames); });
    } else if (action == "drop_frames") {
        const auto frames = field<std::uint64_t>(command, "frames");
        result = run([&](LoopbackDriverWriter& w) { w.drop_frames(frames); });
    } else if (action == "write_frames") {
        const auto frames = field_or<std::uint32_t>(command, "frames", 1);
        result = run([&](LoopbackDriverWriter& w) { w.write_frames(frames); });
    } else if (action == "write_chunk") {
        result = run([](LoopbackDriverWriter& w) { w.write_chunk(); });
    } else if (action == "reject_timeline") {
        result = run([](LoopbackDriverWriter& w) { w.reject_timeline(); });
    } else if (action == "set_active") {
        const auto active = field<bool>(command, "active");
        result = run([&](LoopbackDriverWriter& w) { w.set_active(active); });
    } else if (action == "set_header_field") {
        const auto header_field = parse_header_field(field<std::string>(command, "field"));
        const auto value = field<std::uint32_t>(command, "value");
        result = run([&](LoopbackDriverWriter& w) { w.set_header_field(header_field, value); });
    } else if (action == "status") {
        // Changes nothing; run still fills in the positions, which is all this action is for.
        result = run([](LoopbackDriverWriter&) {});
    } else {
        throw CommandError{"unknown loopback writer action: " + action};
    }
    // The host's refusal takes precedence: the reply with the positions is sent just when the
    // callback's call succeeded.
    if (!result) return from_result(result);
    return ok(std::move(reply));
}

// The fields each command knows besides "cmd"; the commands whose fields depend on one of them
// (a stream fault, a loopback writer action) check the rest as they read it.
void check_command_fields(const std::string& cmd, const json& command) {
    // Built once, on the first call, and only read afterwards. A new command needs a row here for
    // its field names to be checked, and each field its parser reads must be listed, or the
    // command is refused before the parser sees it.
    static const std::pair<std::string_view, std::vector<std::string_view>> commands[] = {
        {"reset", {}},
        {"add_microphone",
         {"uid", "name", "input_device_id", "formats", "buffer_frames", "buffer_size_range", "latency_frames",
          "clock_offset_ppm", "signal", "supports_input"}},
        {"set_default_input", {"uid"}},
        {"set_microphone_signal", {"uid", "signal"}},
        {"unplug_microphone", {"uid"}},
        {"replug_microphone", {"uid"}},
        {"inject_stream_error", {"uid", "kind", "during_data_callback"}},
        {"set_microphone_authorization", {"status"}},
        {"add_process", {"real_pid", "bundle_id", "name", "application", "signal", "running_output"}},
        {"set_process_signal", {"pid", "signal"}},
        {"set_process_running_output", {"pid", "running_output"}},
        {"exit_process", {"pid"}},
        {"respawn_process", {"pid"}},
        {"set_tap_device_settings",
         {"sample_rate_hz", "buffer_frames", "buffer_size_range", "buffer_size_settable", "input_latency_frames",
          "safety_offset_frames", "safety_offset_settable", "stream_latency_frames", "channels", "planar",
          "now_time_valid", "input_time_valid"}},
        {"set_os_version", {"major", "minor", "patch"}},
        {"set_timebase", {"available", "numer", "denom"}},
        {"fail_operation", {"operation", "status"}},
        {"fail_property", {"selector", "status", "object", "device_uid", "pid"}},
        {"fail_input_operation", {"operation", "kind", "device_uid"}},
        {"clear_faults", {}},
        {"use_manual_clock", {"start_ns"}},
        {"use_real_clock", {}},
        {"advance_clock", {"duration_ns"}},
        {"host_time", {}},
        {"set_loopback_object_name", {"name"}},
        {"start_loopback_writer",
         {"object_name", "sample_rate_hz", "channels", "chunk_frames", "first_position", "signal", "object_size_bytes",
          "replace_existing", "real_time"}},
        {"stop_loopback_writer", {}},
        {"snapshot", {}},
    };
    for (const auto& [name, fields] : commands) {
        // A command without a row leaves the loop unchecked. That covers the two whose fields
        // depend on another field, and unknown commands, which run_command refuses at its end.
        if (name != cmd) continue;
        for (const auto& [field_name, value] : command.items()) {
            if (field_name != "cmd" && std::ranges::find(fields, std::string_view(field_name)) == fields.end()) {
                throw CommandError{"unknown field \"" + field_name + "\""};
            }
        }
        return;
    }
}

// Fields are checked first, then the chain finds the command by name. Arguments are parsed before
// the host's method is entered, so a CommandError from parsing leaves the host as it was. Commands
// whose host call gives a result go through from_result; those whose call gives none simply answer
// ok.
json run_command(const json& command) {
    VirtualHost& host = virtual_host();
    if (!command.is_object()) {
        throw CommandError{std::string("a command is a JSON object such as {\"cmd\": \"reset\"}, not ") +
                           command.type_name()};
    }
    const auto cmd = field<std::string>(command, "cmd");
    check_command_fields(cmd, command);
    if (cmd == "reset") return from_result(host.reset());
    if (cmd == "add_microphone") return from_result(host.add_microphone(parse_microphone(command)));
    if (cmd == "set_default_input") return from_result(host.set_default_input(field<std::string>(command, "uid")));
    if (cmd == "set_microphone_signal") {
        // C++ does not fix the order in which the arguments are evaluated, so when both the uid
        // and the signal are bad, either one may be reported. A test should give one bad field at
        // a time.
        return from_result(host.set_microphone_signal(field<std::string>(command, "uid"),
                                                      parse_signal(required(command, "signal"))));
    }
    if (cmd == "unplug_microphone") return from_result(host.unplug_microphone(field<std::string>(command, "uid")));
    if (cmd == "replug_microphone") return from_result(host.replug_microphone(field<std::string>(command, "uid")));
    if (cmd == "inject_stream_error") {
        return from_result(host.inject_stream_error(
            field<std::string>(command, "uid"), parse_error_kind(field<std::string>(command, "kind")),
            field_or(command, "during_data_callback", false) ? ErrorDelivery::during_data_callback
                                                             : ErrorDelivery::calling_thread));
    }
    if (cmd == "inject_stream_fault") {
        return from_result(host.inject_stream_fault(field<std::string>(command, "uid"), parse_stream_fault(command)));
    }
    if (cmd == "set_microphone_authorization") {
        // An integer that matches none of the named statuses is passed on as it is, so a test can
        // present a status the engine has no name for.
        host.set_microphone_authorization(static_cast<MicrophoneAuthorization>(field<std::int32_t>(command, "status")));
        return ok();
    }
    if (cmd == "add_process") {
        const auto pid = host.add_process(parse_process(command));
        // The error is wrapped again because add_process returns a pid where from_result expects
        // no value. On success the pid goes into the reply; the later process commands need it as
        // "pid".
        if (!pid) return from_result(std::unexpected(pid.error()));
        return ok({{"pid", *pid}});
    }
    if (cmd == "set_process_signal") {
        return from_result(
            host.set_process_signal(field<std::int32_t>(command, "pid"), parse_signal(required(command, "signal"))));
    }
    if (cmd == "set_process_running_output") {
        return from_result(host.set_process_running_output(field<std::int32_t>(command, "pid"),
                                                           field<bool>(command, "running_output")));
    }
    if (cmd == "exit_process") return from_result(host.exit_process(field<std::int32_t>(command, "pid")));
    if (cmd == "respawn_process") return from_result(host.respawn_process(field<std::int32_t>(command, "pid")));
    if (cmd == "set_tap_device_settings") return from_result(host.set_tap_device_settings(parse_tap_settings(command)));
    if (cmd == "set_os_version") {
        // Just "major" is required: {"major": 14} sets version 14.0.0.
        host.set_os_version({field<std::uint32_t>(command, "major"), field_or<std::uint32_t>(command, "minor", 0),
                             field_or<std::uint32_t>(command, "patch", 0)});
        return ok();
    }
    if (cmd == "set_timebase") {
        // With "available" false the timebase is removed, and "numer" and "denom" are not read
        // even if given. Otherwise both are required.
        if (!field_or(command, "available", true)) {
            host.set_timebase(std::nullopt);
        } else {
            host.set_timebase(Timebase{field<std::uint32_t>(command, "numer"), field<std::uint32_t>(command, "denom")});
        }
        return ok();
    }
    if (cmd == "fail_operation") {
        host.fail_operation(parse_host_operation(field<std::string>(command, "operation")),
                            parse_code(command, "status"));
        return ok();
    }
    if (cmd == "fail_property") {
        // parse_code returns a signed value; going through std::uint32_t keeps its bits, so -1
        // becomes 4294967295. The status stays signed.
        host.fail_property(static_cast<PropertySelector>(static_cast<std::uint32_t>(parse_code(command, "selector"))),
                           parse_code(command, "status"), parse_fault_target(command));
        return ok();
    }
    if (cmd == "fail_input_operation") {
        // Stays empty when the field is absent or null, which the host can tell apart from an
        // empty uid.
        std::optional<std::string> uid;
        if (const auto it = command.find("device_uid"); it != command.end() && !it->is_null()) {
            uid = value_as<std::string>(*it, "device_uid");
        }
        return from_result(host.fail_input_operation(parse_input_operation(field<std::string>(command, "operation")),
                                                     parse_error_kind(field<std::string>(command, "kind")),
                                                     std::move(uid)));
    }
    if (cmd == "clear_faults") {
        host.clear_faults();
        return ok();
    }
    if (cmd == "use_manual_clock") return from_result(host.use_manual_clock(field<std::uint64_t>(command, "start_ns")));
    if (cmd == "use_real_clock") return from_result(host.use_real_clock());
    if (cmd == "advance_clock") return from_result(host.advance_clock(field<std::uint64_t>(command, "duration_ns")));
    if (cmd == "host_time") {
        HostClock& clock = host.platform().host_clock;
        // Two separate readings, one after the other; on a running clock they need not belong to
        // the same instant.
        return ok({{"host_time", clock.host_time()}, {"monotonic_ns", clock.monotonic_ns()}});
    }
    if (cmd == "set_loopback_object_name") {
        return from_result(host.set_loopback_object_name(field<std::string>(command, "name")));
    }
    if (cmd == "start_loopback_writer") {
        return from_result(host.start_loopback_writer(
            parse_loopback_writer(command),
            field_or(command, "real_time", true) ? LoopbackWriting::real_time : LoopbackWriting::by_hand));
    }
    if (cmd == "stop_loopback_writer") return from_result(host.stop_loopback_writer());
    // Returned without from_result because this function builds its own reply, with the writer's
    // positions.
    if (cmd == "loopback_writer") return loopback_writer_command(host, command);
    if (cmd == "snapshot") return ok(snapshot_json(host.snapshot()));
    throw CommandError{"unknown command: " + cmd};
}

// Guards last_reply, which calls from different threads may read and replace. It does not cover
// the running of a command. It is not recursive, so tdvtest_command must release it after reading
// before it takes it again to store.
std::mutex reply_mutex;
// The full text of the latest reply, kept even when the caller's buffer was too small for it.
std::string last_reply;

}  // namespace

}  // namespace tindervox::platform::vhost

// Returns the full length of the reply without its NUL, however much was copied. A result equal to
// or above reply_capacity means the text was cut. The caller can then send {"cmd": "last_reply"}
// with a larger buffer, which fetches the stored reply without running the command a second time.
extern "C" std::size_t tdvtest_command(const char* command_json, char* reply, std::size_t reply_capacity) {
    using namespace tindervox::platform::vhost;
    nlohmann::json response;
    // What a refusal names the command by: "add_microphone: the field \"uid\" is missing".
    std::string named;
    try {
        // A null pointer is treated like an empty command and gets the same error.
        const std::string_view text = command_json == nullptr ? "" : command_json;
        // With exceptions turned off, a syntax error gives a discarded value instead of throwing,
        // so the message can quote the start of the text.
        const auto command = nlohmann::json::parse(text, nullptr, false);
        if (command.is_discarded()) {
            constexpr std::size_t shown = 80;
            throw CommandError{text.empty() ? std::string("the command is empty: send a JSON object such as "
                                                          "{\"cmd\": \"reset\"}")
                                            : "the command is not valid JSON: " + std::string(text.substr(0, shown)) +
                                                  (text.size() > shown ? "..." : "")};
        }
        // A command that is no object, or whose "cmd" is not a string, gets no name in front of
        // its error; run_command then reports what is wrong with it.
        const auto cmd = command.is_object() ? command.find("cmd") : command.end();
        const bool has_name = cmd != command.end() && cmd->is_string();
        if (has_name) named = cmd->get<std::string>() + ": ";
        // Answered here, before run_command, so it neither touches the host nor needs a row in the
        // field table. The stored text is parsed and written out again below, which makes it the
        // last reply once more, so asking repeatedly gives the same answer.
        if (has_name && cmd->get<std::string>() == "last_reply") {
            std::lock_guard lock(reply_mutex);
            response = nlohmann::json::parse(last_reply.empty() ? "{\"ok\":false,\"error\":\"no reply yet\"}" : last_reply);
        } else {
            response = run_command(command);
        }
    } catch (const CommandError& error) {
        // CommandError does not derive from std::exception and needs its own handler. The JSON
        // library's exceptions do derive from it, so their handler must stand before the general
        // one.
        response = {{"ok", false}, {"error", named + error.message}, {"kind", "invalid_command"}};
    } catch (const nlohmann::json::exception&) {
        // A value the fields' own checks let through; the library's text would name its internals.
        response = {{"ok", false}, {"error", named + "a field holds a value of the wrong type"},
                    {"kind", "invalid_command"}};
    } catch (const std::exception& error) {
        response = {{"ok", false}, {"error", named + "invalid command: " + error.what()}, {"kind", "invalid_command"}};
    }
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8. The fixed text below is then sent
        // instead, and last_reply keeps the reply before it.
        text = response.dump();
        std::lock_guard lock(reply_mutex);
        last_reply = text;
    } catch (...) {
        text = "{\"ok\":false,\"error\":\"the reply could not be built\",\"kind\":\"invalid_command\"}";
    }
    // With a null buffer or zero capacity nothing is copied, but the command has run and its
    // length is still returned.
    if (reply != nullptr && reply_capacity > 0) {
        // One byte is kept for the NUL. The 11 bytes of {"ok":true} need a capacity of 12; with 8,
        // the first 7 are copied, the NUL goes to index 7 and 11 is returned.
        const std::size_t length = std::min(text.size(), reply_capacity - 1);
        std::memcpy(reply, text.data(), length);
        reply[length] = '\0';
    }
    return text.size();
}
