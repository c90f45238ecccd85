// The audio classes as Python code sees them: a frame's attributes and sample views, indexing and
// iterating a batch, clock descriptors, and conversions that leave nothing behind.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python/streams/audio_frames.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python::streams {
namespace {

using binding::PyRef;
using test::EmbeddedPython;
using test::PythonScope;

// A polled stereo frame with every field its own value; without the polled extras it is a frame as
// an endpoint receives it.
OwnedAudioFrame sample_frame(std::uint64_t sequence, bool polled = true, std::uint32_t clock_id = 1) {
    // The buffer holds 960 samples for each of two channels, 1920 floats in all, which agrees with
    // the 20 ms duration at 48 kHz set below (48000 * 0.020 = 960).
    std::vector<float> samples(2 * 960);
    // Dividing by a power of two keeps these values exact in a float, so a test can compare raw
    // bytes without rounding.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i) / 1024.0F;
    OwnedAudioFrame f;
    // These four stay unset for a received frame, and Python must then read them as None rather
    // than as zero.
    if (polled) {
        f.output_generation_id = 41;
        f.connector_id = 42;
        f.endpoint_enqueued_at_ns = 43;
        f.polled_at_ns = 44;
    }
    f.samples = f32_samples_to_le_bytes(samples);
    // The count covers both channels, so it is 1920 and not 960.
    f.sample_count = samples.size();
    f.session_id = 1;
    f.stream_id = 2;
    f.source_id = 3;
    f.stem_id = 4;
    f.sequence_number = sequence;
    f.timestamp_start_ns = 5;
    f.duration_ns = 20'000'000;
    f.discontinuity_epoch = 6;
    f.permission_epoch = 7;
    f.endpoint_id = 8;
    f.route_id = 9;
    f.route_enqueued_at_ns = 10;
    f.route_received_at_ns = 11;
    f.sample_rate_hz = 48'000;
    f.clock_id = clock_id;
    f.source_generation = 12;
    f.channel_count = 2;
    return f;
}

class AudioObjects : public EmbeddedPython {
protected:
    void SetUp() override {
        // PyModule_New returns a new reference, which steal takes over; the module is not entered
        // in sys.modules, so tests reach it through the name bound below.
        module_ = PyRef::steal(PyModule_New("tindervox._native"));
        auto registered = register_types(module_.get());
        // A fatal failure in SetUp keeps the test body from running, so no test meets a module
        // without its types.
        ASSERT_TRUE(registered) << registered.error().text();
        scope_.bind("native", module_.get());
    }

    // ASSERT cannot be used in a function that returns a value, so a failed conversion is recorded
    // by EXPECT and the caller gets an empty PyRef.
    PyRef frame(OwnedAudioFrame owned) {
        auto made = python_audio_frame(std::move(owned));
        EXPECT_TRUE(made) << made.error().text();
        return made ? std::move(*made) : PyRef();
    }

    // Frames are numbered by position, so sequence_number tells which frame an index reached:
    // batch_of(3) holds 0, 1 and 2.
    PyRef batch_of(std::size_t frames) {
        std::vector<OwnedAudioFrame> owned;
        for (std::size_t i = 0; i < frames; ++i) owned.push_back(sample_frame(i));
        auto made = python_audio_batch(std::move(owned));
        EXPECT_TRUE(made) << made.error().text();
        return made ? std::move(*made) : PyRef();
    }

    // Members are destroyed in reverse order, so the scope goes before this module reference, and
    // both go before the EmbeddedPython base.
    PyRef module_;
    PythonScope scope_;
};

TEST_F(AudioObjects, AFrameShowsEveryAttributeWithItsType) {
    PyRef polled = frame(sample_frame(13));
    PyRef received = frame(sample_frame(13, false));
    scope_.bind("f", polled.get());
    scope_.bind("r", received.get());

    // The expected values are Python reprs, so a value's type is checked along with it: a number
    // turned into text would show quotes.
    struct Row {
        const char* name;
        const char* polled;
        const char* received;
    };
    const Row rows[] = {
        {"sample_rate_hz", "48000", "48000"},
        {"channel_count", "2", "2"},
        {"session_id", "1", "1"},
        {"stream_id", "2", "2"},
        {"source_id", "3", "3"},
        {"stem_id", "4", "4"},
        {"clock_id", "1", "1"},
        {"timestamp_start_ns", "5", "5"},
        {"duration_ns", "20000000", "20000000"},
        {"source_generation", "12", "12"},
        {"discontinuity_epoch", "6", "6"},
        {"permission_epoch", "7", "7"},
        {"output_generation_id", "41", "None"},
        {"endpoint_id", "8", "8"},
        {"connector_id", "42", "None"},
        {"route_id", "9", "9"},
        {"route_enqueued_at_ns", "10", "10"},
        {"route_received_at_ns", "11", "11"},
        {"endpoint_enqueued_at_ns", "43", "None"},
        {"polled_at_ns", "44", "None"},
        {"sample_count", "1920", "1920"},
        {"sample_format", "'f32le'", "'f32le'"},
        {"sequence_number", "13", "13"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // eval gives the result in its str() form, so the repr inside the expression is what keeps
        // the quotes around 'f32le'.
        const std::string polled_read = std::string("repr(f.") + row.name + ")";
        const std::string received_read = std::string("repr(r.") + row.name + ")";
        EXPECT_EQ(scope_.eval(polled_read.c_str()), row.polled);
        EXPECT_EQ(scope_.eval(received_read.c_str()), row.received);
    }
    // The attributes in the class's order, samples and clock among them.
    EXPECT_EQ(scope_.eval("[n for n, v in vars(native.AudioFrame).items() if type(v).__name__ == "
                          "'getset_descriptor' and not n.startswith('__')]"),
              "['sample_rate_hz', 'channel_count', 'session_id', 'stream_id', 'source_id', 'stem_id', 'clock_id', "
              "'timestamp_start_ns', 'duration_ns', 'source_generation', 'discontinuity_epoch', 'permission_epoch', "
              "'output_generation_id', 'endpoint_id', 'connector_id', 'route_id', 'route_enqueued_at_ns', "
              "'route_received_at_ns', 'endpoint_enqueued_at_ns', 'polled_at_ns', 'samples', 'samples_f32le', "
              "'sample_count', 'sample_format', 'sequence_number', 'clock']");
    EXPECT_EQ(scope_.eval("repr(f)"),
              "AudioFrame(stem_id=4, source_id=3, sequence_number=13, timestamp_start_ns=5, sample_count=1920, "
              "sample_rate_hz=48000, channel_count=2, discontinuity_epoch=6)");
    EXPECT_EQ(scope_.eval("native.AudioFrame()"), "raised TypeError: cannot create 'AudioFrame' instances");
    // An assignment is a statement and eval takes an expression, hence setattr.
    EXPECT_EQ(scope_.eval("setattr(f, 'stem_id', 5)"),
              "raised AttributeError: attribute 'stem_id' of 'AudioFrame' objects is not writable");
}

TEST_F(AudioObjects, TheSamplesAreOneBytesObjectAndEachViewIsNewAndReadOnly) {
    PyRef made = frame(sample_frame(0));
    scope_.bind("f", made.get());
    EXPECT_EQ(scope_.eval("f.samples_f32le is f.samples_f32le"), "True");
    // 1920 samples of 4 bytes make 7680 bytes.
    EXPECT_EQ(scope_.eval("type(f.samples_f32le).__name__, len(f.samples_f32le)"), "('bytes', 7680)");
    // The second sample, 1/1024, in little-endian float form.
    EXPECT_EQ(scope_.eval("f.samples_f32le[4:8].hex()"), "0000803a");
    // Both views are alive during the comparison, so differing identities really mean two objects.
    EXPECT_EQ(scope_.eval("f.samples is not f.samples"), "True");
    EXPECT_EQ(scope_.eval("f.samples.tobytes() == f.samples_f32le"), "True");
    // The view is typed as plain bytes, not floats, so its length is 7680 and a reader has to
    // reinterpret it to get samples.
    EXPECT_EQ(scope_.eval("(f.samples.readonly, f.samples.format, f.samples.itemsize, f.samples.nbytes)"),
              "(True, 'B', 1, 7680)");
    // The view's owner is the frame's own bytes object, so taking a view copies no samples and
    // keeps those bytes alive.
    EXPECT_EQ(scope_.eval("f.samples.obj is f.samples_f32le"), "True");
    EXPECT_EQ(scope_.exec("f.samples[0] = 1"), "raised TypeError: cannot modify read-only memory");
    EXPECT_EQ(scope_.eval("'read-only memoryview' in type(f).samples.__doc__"), "True");
    EXPECT_EQ(scope_.eval("'numpy.frombuffer' in type(f).samples_f32le.__doc__ and '<f4' in "
                          "type(f).samples_f32le.__doc__"),
              "True");
}

TEST_F(AudioObjects, ABatchIndexesFromEitherEndAndRefusesWhatIsNotAnIndex) {
    PyRef batch = batch_of(3);
    scope_.bind("b", batch.get());
    struct Row {
        const char* expression;
        const char* expected;
    };
    // Negative indexes have the length added once: -3 becomes 0 and is valid, -4 becomes -1 and is
    // not. True counts as 1 because bool is an integer type. The two extremes differ: 2**63 does
    // not fit a signed 64-bit index and overflows, while -2**63 just fits and must end as an
    // ordinary IndexError without wrapping.
    const Row rows[] = {
        {"len(b)", "3"},
        {"b[0].sequence_number, b[2].sequence_number", "(0, 2)"},
        {"b[-1] is b[2]", "True"},
        {"b[-3] is b[0]", "True"},
        {"b[True] is b[1]", "True"},
        {"b[3]", "raised IndexError: audio batch index out of range"},
        {"b[-4]", "raised IndexError: audio batch index out of range"},
        {"b['0']", "raised TypeError: argument 'index': 'str' object cannot be interpreted as an integer"},
        {"b[0:1]", "raised TypeError: argument 'index': 'slice' object cannot be interpreted as an integer"},
        {"b[2**63]", "raised OverflowError: argument 'index': int too big to convert"},
        {"b[-2**63] is None", "raised IndexError: audio batch index out of range"},
        {"b.frames() is not b.frames()", "True"},
        {"type(b.frames()).__name__", "list"},
        {"all(x is y for x, y in zip(b.frames(), [b[0], b[1], b[2]]))", "True"},
        {"list(b) == b.frames() and all(x is y for x, y in zip(b, b.frames()))", "True"},
        {"[f.sequence_number for f in b]", "[0, 1, 2]"},
        {"native.AudioBatch()", "raised TypeError: cannot create 'AudioBatch' instances"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.expression);
        EXPECT_EQ(scope_.eval(row.expression), row.expected);
    }
}

TEST_F(AudioObjects, NoBatchIsNoneAndAnEmptyBatchIsEmpty) {
    // A missing batch and a batch without frames are different results: the first converts to
    // None, the second to an AudioBatch of length 0.
    auto none = python_audio_batch(std::nullopt);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->get(), Py_None);
    PyRef empty = batch_of(0);
    scope_.bind("b", empty.get());
    EXPECT_EQ(scope_.eval("(len(b), b.frames(), list(b))"), "(0, [], [])");
    EXPECT_EQ(scope_.eval("b[0]"), "raised IndexError: audio batch index out of range");
}

TEST_F(AudioObjects, AClockDescribesItsDomainAndComparesOnlyForEquality) {
    struct Row {
        std::uint32_t clock_id;
        const char* expected;
    };
    // Clock 0 has no tick rate, so it reads None; 1 and 7 tick in nanoseconds, 1000000000 a
    // second.
    const Row rows[] = {
        {0, "(0, 'unspecified', 'unspecified', None)"},
        {1, "(1, 'process-monotonic', 'process-start', 1000000000)"},
        {7, "(7, 'provider-defined', 'provider-defined', 1000000000)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.clock_id);
        PyRef made = frame(sample_frame(0, true, row.clock_id));
        scope_.bind("f", made.get());
        EXPECT_EQ(scope_.eval("(f.clock.id, f.clock.kind, f.clock.origin, f.clock.tick_rate_hz)"), row.expected);
        // Each access makes a new descriptor, so equality has to compare contents, not identity.
        EXPECT_EQ(scope_.eval("(f.clock == f.clock, f.clock != f.clock, f.clock is f.clock)"), "(True, False, False)");
        // Comparing with a plain integer gives unequal instead of an error, even in the round
        // where the clock's id is 1.
        EXPECT_EQ(scope_.eval("(f.clock == 1, f.clock != 1)"), "(False, True)");
        EXPECT_EQ(scope_.eval("f.clock < f.clock"),
                  "raised TypeError: '<' not supported between instances of 'ClockDomainDescriptor' and "
                  "'ClockDomainDescriptor'");
        // A type that defines equality without a hash is unhashable in Python, so a descriptor
        // cannot be a dictionary key.
        EXPECT_EQ(scope_.eval("hash(f.clock)"), "raised TypeError: unhashable type: 'ClockDomainDescriptor'");
    }
    PyRef zero = frame(sample_frame(0, true, 0));
    PyRef seven = frame(sample_frame(0, true, 7));
    PyRef eight = frame(sample_frame(0, true, 8));
    scope_.bind("z", zero.get());
    scope_.bind("s", seven.get());
    scope_.bind("e", eight.get());
    // These descriptors come from different frames; 7 and 8 must stay unequal although both are
    // non-zero ids outside the process clock.
    EXPECT_EQ(scope_.eval("(z.clock == s.clock, s.clock == e.clock, s.clock != e.clock)"), "(False, False, True)");
}

TEST_F(AudioObjects, ConversionsLeaveNoPythonMemoryBehindAndHandOutSingleReferences) {
    // blocks() collects garbage first, so cycles awaiting collection are not counted as leaks.
    // touch() goes through the paths that create objects: indexing, the clock, a sample view, the
    // frame list and the repr.
    ASSERT_EQ(scope_.exec(R"(
import gc, sys
def blocks():
    gc.collect()
    return sys.getallocatedblocks()
def touch(b):
    return b[0].clock.tick_rate_hz + len(b[1].samples) + len(b.frames()) + len(repr(b[0]))
)"),
              "");
    PyRef touch = scope_.object("touch");
    PyRef blocks = scope_.object("blocks");
    const auto allocated_blocks = [&] {
        PyRef count = PyRef::steal(PyObject_CallNoArgs(blocks.get()));
        return PyLong_AsLongLong(count.get());
    };
    const auto convert = [&] {
        PyRef batch = batch_of(2);
        // A fresh object must have the caller's reference and no other; a count of 2 would mean
        // that the conversion forgot to release one.
        EXPECT_EQ(Py_REFCNT(batch.get()), 1);
        // The null pointer ends the variable argument list.
        PyRef touched = PyRef::steal(PyObject_CallFunctionObjArgs(touch.get(), batch.get(), nullptr));
        EXPECT_TRUE(touched);
        PyRef single = frame(sample_frame(1));
        EXPECT_EQ(Py_REFCNT(single.get()), 1);
    };
    // The warm-up lets caches and free lists fill, so their one-time growth does not count against
    // the measured rounds.
    for (int i = 0; i < 100; ++i) convert();
    (void)allocated_blocks();
    const long long start = allocated_blocks();
    // One block lost per round would add 10,000 to the count, so exact equality can be demanded.
    for (int i = 0; i < 10'000; ++i) convert();
    EXPECT_EQ(allocated_blocks(), start);

    // Inside a batch, the batch holds its frames' only references.
    PyRef batch = batch_of(2);
    // PyObject_GetItem returns a new reference, owned by first; the temporary index lives until
    // the end of the statement.
    PyRef first = PyRef::steal(PyObject_GetItem(batch.get(), PyRef::steal(PyLong_FromLong(0)).get()));
    // One reference is the batch's and one is first's.
    EXPECT_EQ(Py_REFCNT(first.get()), 2);
}

}  // namespace
}  // namespace tindervox::python::streams
