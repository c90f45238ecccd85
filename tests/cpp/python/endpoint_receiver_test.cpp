// A Python endpoint's receiver over a real signal ring: what it yields, when it reads as abandoned,
// and a receiver whose mutex a failed holder left poisoned.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "python/endpoint_authoring/port_objects.h"
#include "python/module.h"
#include "tests/cpp/model/signal_receiver_fixtures.h"
#include "tests/cpp/python/embedded_python.h"
#include "tests/cpp/python/python_scope.h"

namespace tindervox::python {
namespace {

using binding::PyRef;
using test::EmbeddedPython;
using test::PythonScope;

// Both the payload and the timing derive from the sequence number: sequence 1 carries the text
// "t1", which is how a test tells from Python which envelope it received. The lineage and timing
// results are dereferenced unchecked, so a caller has to pass a number both accept.
graph::SharedSignalEnvelope text_envelope(std::uint64_t sequence) {
    auto lineage = graph::SignalLineage::try_new({.sequence_number = sequence, .source_generation = 1});
    return std::make_shared<const graph::SignalEnvelope>(graph::SignalEnvelope{
        .signal = graph::SignalSpec{graph::SignalClass::text(graph::TextFormat::Utf8), {}, {}},
        .payload = graph::SignalPayload::text("t" + std::to_string(sequence)),
        .lineage = *lineage,
        .timing = *graph::SignalTiming::try_new({.session_timestamp_ns = sequence}),
        .derivation = std::nullopt});
}

class EndpointReceiverObjects : public EmbeddedPython {
protected:
    void SetUp() override {
        // The init function returns a module definition under multi-phase initialisation, hence
        // the cast; the module itself is made from it and a spec that supplies its name.
        auto* def = reinterpret_cast<PyModuleDef*>(PyInit__native());
        PyRef spec = module_spec();
        module_ = PyRef::steal(PyModule_FromDefAndSpec(def, spec.get()));
        ASSERT_TRUE(module_);
        // The fixture keeps the sending end and moves the receiving end into the Python port, so a
        // test can feed or drop the sender while Python holds the receiver.
        auto [sender, receiver] = endpoint::testing::make_edge(4);
        sender_ = std::move(sender);
        endpoint::EndpointPrepareContext context;
        context.configuration = graph::NodeConfig().with("k", "v");
        auto port = endpoint_authoring::python_port_input(endpoint::EndpointPortInput{
            .route_settings = {},
            .context = std::move(context),
            .receiver = std::move(receiver),
            .media = graph::MediaCaps::any(),
            .port_name = "signals",
            .signal = graph::SignalSpec{},
        });
        ASSERT_TRUE(port.has_value());
        scope_.bind("port", port->get());
        scope_.exec("receiver = port.receiver");
    }

    // Members are destroyed in reverse order: the Python scope first, then the sender, then the
    // module.
    PyRef module_;
    std::unique_ptr<endpoint::testing::Sender> sender_;
    PythonScope scope_;
};

TEST_F(EndpointReceiverObjects, ASignalInputYieldsItsEnvelopesThenNoneAndIsAbandonedOnceTheSenderGoes) {
    EXPECT_EQ(scope_.eval("(port.port_name, port.context.configuration, port.context.origin_kind)"),
              "('signals', {'k': 'v'}, 'stem')");
    EXPECT_EQ(scope_.eval("receiver.try_recv()"), "None");
    ASSERT_TRUE(sender_->send(text_envelope(1)));
    // The lambda takes one envelope and reads three fields of it; three separate calls to try_recv
    // would each try to take another.
    EXPECT_EQ(scope_.eval("(lambda i: (i.kind, i.audio, i.signal.text))(receiver.try_recv())"), "('signal', None, 't1')");
    EXPECT_EQ(scope_.eval("(receiver.mark_discontinuity(), receiver.mark_worker_failure(), receiver.is_abandoned())"),
              "(None, None, False)");
    sender_.reset();
    EXPECT_EQ(scope_.eval("(receiver.try_recv(), receiver.is_abandoned())"), "(None, True)");
}

TEST_F(EndpointReceiverObjects, APoisonedReceiverIsUnavailableAndReadsAsAbandoned) {
    PyRef receiver = scope_.object("receiver");
    endpoint_authoring::testing::poison_receiver(receiver.get());
    // The send still succeeds, so an envelope is waiting when try_recv raises: the error comes
    // from the poisoned mutex and not from an empty ring.
    ASSERT_TRUE(sender_->send(text_envelope(1)));
    EXPECT_EQ(scope_.eval("receiver.try_recv()"),
              "raised ValueError: [endpoint.invalid_contract] Endpoint receiver is unavailable");
    // Only taking an envelope raises. The state query answers True and the marking call returns
    // None, so Python can still call both.
    EXPECT_EQ(scope_.eval("(receiver.is_abandoned(), receiver.mark_discontinuity())"), "(True, None)");
}

}  // namespace
}  // namespace tindervox::python
