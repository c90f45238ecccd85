/* What a native host may rely on when it registers extensions: tdv_extension_descriptor_validate
 * answers every descriptor and port set as tdv_session_engine_register_extension does, and a
 * registration the engine refuses after its open succeeded ends inside the refusing call, where its
 * destroy and release can change nothing of the engine, and a registration on an engine that is not
 * live calls nothing of the extension. Both check in one order, and the first fault in it answers.
 * Plain C11 against libtindervox.so alone; runs under valgrind. */
#include <stdlib.h>

#include "c_host.h"

/* ---- validation answers as registration does ---- */

typedef struct Registration {
    TdvExtensionDescriptor descriptor;
    TdvExtensionPort ports[TDV_EXTENSION_MAX_PORTS];
    char names[TDV_EXTENSION_MAX_PORTS][12];
} Registration;

static void set_ports(Registration* r, uint32_t inputs, uint32_t outputs) {
    uint32_t i;
    for (i = 0; i < inputs + outputs; ++i) {
        snprintf(r->names[i], sizeof r->names[i], "p%u", (unsigned)i);
        r->ports[i] = test_port(i < inputs ? TDV_EXTENSION_PORT_INPUT : TDV_EXTENSION_PORT_OUTPUT, r->names[i],
                                (uint32_t)strlen(r->names[i]));
    }
    r->descriptor.port_count = inputs + outputs;
}

static void described(Registration* r, uint32_t kind, const char* id, uint32_t inputs, uint32_t outputs) {
    memset(r, 0, sizeof *r);
    r->descriptor.header.struct_size = sizeof r->descriptor;
    r->descriptor.header.abi_major = 1;
    r->descriptor.header.abi_minor = 2;
    r->descriptor.kind = kind;
    r->descriptor.revision = 1;
    r->descriptor.implementation_generation = 1;
    r->descriptor.id = id;
    r->descriptor.id_len = (uint32_t)strlen(id);
    set_ports(r, inputs, outputs);
}

static void source(Registration* r, const char* id) { described(r, TDV_EXTENSION_KIND_SOURCE, id, 0, 1); }
static void op(Registration* r) { described(r, TDV_EXTENSION_KIND_OPERATOR, "com.example.gain", 1, 1); }
static void endpoint(Registration* r) { described(r, TDV_EXTENSION_KIND_ENDPOINT, "endpoint", 1, 0); }

static void m_source(Registration* r) { source(r, SOURCE_ID); }
static void m_operator(Registration* r) { op(r); }
static void m_endpoint(Registration* r) { endpoint(r); }
static void m_endpoint_without_role(Registration* r) {
    endpoint(r);
    r->ports[0].role = NULL;
    r->ports[0].role_len = 0;
}
static void m_endpoint_two_inputs(Registration* r) { described(r, TDV_EXTENSION_KIND_ENDPOINT, "endpoint", 2, 0); }
static void m_endpoint_input_and_output(Registration* r) {
    described(r, TDV_EXTENSION_KIND_ENDPOINT, "endpoint", 1, 1);
}
static void m_source_two_outputs(Registration* r) { described(r, TDV_EXTENSION_KIND_SOURCE, SOURCE_ID, 0, 2); }
static void m_source_input_and_output(Registration* r) { described(r, TDV_EXTENSION_KIND_SOURCE, SOURCE_ID, 1, 1); }
static void m_operator_two_inputs(Registration* r) { described(r, TDV_EXTENSION_KIND_OPERATOR, "op", 2, 1); }
static void m_operator_two_outputs(Registration* r) { described(r, TDV_EXTENSION_KIND_OPERATOR, "op", 1, 2); }
static void m_operator_64_ports(Registration* r) { described(r, TDV_EXTENSION_KIND_OPERATOR, "op", 1, 63); }
static void m_source_id_without_category(Registration* r) { source(r, "org.example.counter.v1"); }
static void m_source_id_without_version(Registration* r) { source(r, "org.example.source.counter"); }
static void m_source_id_version_0(Registration* r) { source(r, "org.example.source.counter.v0"); }
static void m_source_id_one_segment_before(Registration* r) { source(r, "example.source.counter.v1"); }
static void m_source_id_nothing_after(Registration* r) { source(r, "org.example.source.v1"); }
static void m_source_id_upper_case(Registration* r) { source(r, "org.Example.source.counter.v1"); }
static void m_source_id_blank_around(Registration* r) { source(r, " org.example.source.counter.v1"); }
static void m_operator_id_blank(Registration* r) {
    op(r);
    r->descriptor.id = "  ";
    r->descriptor.id_len = 2;
}
static void m_role_blank(Registration* r) {
    endpoint(r);
    r->ports[0].role = " ";
    r->ports[0].role_len = 1;
}
static void m_port_name_blank(Registration* r) {
    endpoint(r);
    r->ports[0].name = " ";
    r->ports[0].name_len = 1;
}
static void m_signal_id_blank(Registration* r) {
    endpoint(r);
    r->ports[0].signal_id = "\t";
    r->ports[0].signal_id_len = 1;
}
static void m_signal_id_reserved(Registration* r) {
    endpoint(r);
    r->ports[0].signal_id = "tdv.signal.x";
    r->ports[0].signal_id_len = 12;
}
static void m_schema_empty(Registration* r) {
    endpoint(r);
    r->ports[0].schema = NULL;
    r->ports[0].schema_len = 0;
}
static void m_schema_blank(Registration* r) {
    endpoint(r);
    r->ports[0].schema = "  ";
    r->ports[0].schema_len = 2;
}
static void m_id_null_with_length(Registration* r) {
    endpoint(r);
    r->descriptor.id = NULL;
}

/* Each case once through the validator and once through a registration on a new engine, with
 * callbacks that fit its kind: both give the expected status. */
static void test_validation_answers_as_registration(void) {
    static const struct {
        const char* what;
        void (*make)(Registration*);
        uint32_t expected;
    } cases[] = {
        {"source", m_source, TDV_STATUS_OK},
        {"operator", m_operator, TDV_STATUS_OK},
        {"endpoint named endpoint", m_endpoint, TDV_STATUS_OK},
        {"endpoint without role", m_endpoint_without_role, TDV_STATUS_OK},
        {"endpoint with two inputs", m_endpoint_two_inputs, TDV_STATUS_INVALID_ARGUMENT},
        {"endpoint with an input and an output", m_endpoint_input_and_output, TDV_STATUS_INVALID_ARGUMENT},
        {"source with two outputs", m_source_two_outputs, TDV_STATUS_INVALID_ARGUMENT},
        {"source with an input and an output", m_source_input_and_output, TDV_STATUS_INVALID_ARGUMENT},
        {"operator with two inputs", m_operator_two_inputs, TDV_STATUS_INVALID_ARGUMENT},
        {"operator with two outputs", m_operator_two_outputs, TDV_STATUS_INVALID_ARGUMENT},
        {"operator with 64 ports", m_operator_64_ports, TDV_STATUS_INVALID_ARGUMENT},
        {"source id without .source.", m_source_id_without_category, TDV_STATUS_INVALID_ARGUMENT},
        {"source id without vN", m_source_id_without_version, TDV_STATUS_INVALID_ARGUMENT},
        {"source id ending in v0", m_source_id_version_0, TDV_STATUS_INVALID_ARGUMENT},
        {"source id with one segment before source", m_source_id_one_segment_before, TDV_STATUS_INVALID_ARGUMENT},
        {"source id with no name after source", m_source_id_nothing_after, TDV_STATUS_INVALID_ARGUMENT},
        {"source id in upper case", m_source_id_upper_case, TDV_STATUS_INVALID_ARGUMENT},
        {"source id with a leading blank", m_source_id_blank_around, TDV_STATUS_INVALID_ARGUMENT},
        {"blank operator id", m_operator_id_blank, TDV_STATUS_INVALID_ARGUMENT},
        {"blank port name", m_port_name_blank, TDV_STATUS_INVALID_ARGUMENT},
        {"blank role", m_role_blank, TDV_STATUS_INVALID_ARGUMENT},
        {"blank signal id", m_signal_id_blank, TDV_STATUS_INVALID_ARGUMENT},
        {"reserved signal id", m_signal_id_reserved, TDV_STATUS_INVALID_ARGUMENT},
        {"empty schema", m_schema_empty, TDV_STATUS_INVALID_ARGUMENT},
        {"blank schema", m_schema_blank, TDV_STATUS_INVALID_ARGUMENT},
        {"NULL id with a length", m_id_null_with_length, TDV_STATUS_NULL_POINTER},
    };
    static Registration r;
    const TdvEngineConfig config = facade_engine_config();
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TestExtension extension;
        TdvExtensionCallbacks callbacks;
        TdvHandle engine;
        uint64_t validated;
        uint64_t registered;
        cases[i].make(&r);
        memset(&extension, 0, sizeof extension);
        extension.kind = r.descriptor.kind;
        callbacks = test_callbacks(&extension);
        validated = tdv_extension_descriptor_validate(&r.descriptor, r.ports, r.descriptor.port_count);
        CHECK_STATUS(tdv_session_engine_create(&config, &engine), TDV_STATUS_OK);
        registered = tdv_session_engine_register_extension(&r.descriptor, r.ports, r.descriptor.port_count,
                                                            &callbacks, engine);
        CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
        if (validated != cases[i].expected || registered != cases[i].expected) {
            fprintf(stderr, "%s: validated %llu, registered %llu, expected %u\n", cases[i].what,
                    (unsigned long long)validated, (unsigned long long)registered, (unsigned)cases[i].expected);
            ++failures;
        }
        /* Opened only when registered, and then released with its engine. */
        CHECK(calls_of(&extension, CALL_OPEN) == (registered == TDV_STATUS_OK));
        CHECK(calls_of(&extension, CALL_RELEASE) == calls_of(&extension, CALL_OPEN));
    }
}

/* ---- one order of checks ---- */

/* Where a case puts the ports or the callbacks record: as made, NULL, or 4 bytes past 8-alignment. */
enum { AS_MADE, AS_NULL, AS_MISALIGNED };

static void m_source_two_ports(Registration* r) {
    m_source(r);
    set_ports(r, 0, 2);
}
static void m_operator_revision_0(Registration* r) {
    op(r);
    r->descriptor.revision = 0;
}
static void m_operator_empty_schema(Registration* r) {
    op(r);
    r->ports[1].schema = NULL;
    r->ports[1].schema_len = 0;
}

/* The validator and the registration check in one order: the descriptor with its own fields (its
 * id, a source's a source type id, its port count), then the ports, then (registration only) the
 * engine, then the callbacks record; the first fault in that order is the answer, whatever comes
 * after it. */
static void test_one_order_of_checks(void) {
    static const struct {
        const char* what;
        void (*make)(Registration*);
        int ports;
        int callbacks;
        int live_engine;
        uint32_t validated;
        uint32_t registered;
    } cases[] = {
        {"blank operator id, NULL ports", m_operator_id_blank, AS_NULL, AS_MADE, 1, TDV_STATUS_INVALID_ARGUMENT,
         TDV_STATUS_INVALID_ARGUMENT},
        {"blank operator id, misaligned ports", m_operator_id_blank, AS_MISALIGNED, AS_MADE, 1,
         TDV_STATUS_INVALID_ARGUMENT, TDV_STATUS_INVALID_ARGUMENT},
        {"source id without .source., NULL ports", m_source_id_without_category, AS_NULL, AS_MADE, 1,
         TDV_STATUS_INVALID_ARGUMENT, TDV_STATUS_INVALID_ARGUMENT},
        {"source id in upper case, misaligned ports", m_source_id_upper_case, AS_MISALIGNED, AS_MADE, 1,
         TDV_STATUS_INVALID_ARGUMENT, TDV_STATUS_INVALID_ARGUMENT},
        {"source of two ports, NULL ports", m_source_two_ports, AS_NULL, AS_MADE, 1, TDV_STATUS_INVALID_ARGUMENT,
         TDV_STATUS_INVALID_ARGUMENT},
        {"NULL id with a length, NULL ports", m_id_null_with_length, AS_NULL, AS_MADE, 1, TDV_STATUS_NULL_POINTER,
         TDV_STATUS_NULL_POINTER},
        {"revision 0, NULL ports and callbacks", m_operator_revision_0, AS_NULL, AS_NULL, 1,
         TDV_STATUS_INVALID_ARGUMENT, TDV_STATUS_INVALID_ARGUMENT},
        {"blank operator id, NULL callbacks", m_operator_id_blank, AS_MADE, AS_NULL, 1, TDV_STATUS_INVALID_ARGUMENT,
         TDV_STATUS_INVALID_ARGUMENT},
        {"empty schema, misaligned callbacks", m_operator_empty_schema, AS_MADE, AS_MISALIGNED, 1,
         TDV_STATUS_INVALID_ARGUMENT, TDV_STATUS_INVALID_ARGUMENT},
        {"NULL ports, NULL callbacks", m_operator, AS_NULL, AS_NULL, 1, TDV_STATUS_NULL_POINTER,
         TDV_STATUS_NULL_POINTER},
        {"no engine, NULL callbacks", m_operator, AS_MADE, AS_NULL, 0, TDV_STATUS_OK, TDV_STATUS_INVALID_HANDLE},
        {"NULL callbacks", m_operator, AS_MADE, AS_NULL, 1, TDV_STATUS_OK, TDV_STATUS_NULL_POINTER},
        {"misaligned callbacks", m_operator, AS_MADE, AS_MISALIGNED, 1, TDV_STATUS_OK,
         TDV_STATUS_MISALIGNED_POINTER},
    };
    static Registration r;
    /* Room for the ports and for a callbacks record, each 4 bytes past 8-alignment. */
    static union {
        uint64_t align;
        unsigned char bytes[2 * sizeof(TdvExtensionPort) + sizeof(TdvExtensionCallbacks) + 16];
    } shifted;
    const TdvEngineConfig config = facade_engine_config();
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        TestExtension extension;
        TdvExtensionCallbacks callbacks;
        const TdvExtensionPort* ports;
        const TdvExtensionCallbacks* callbacks_arg;
        unsigned char* shifted_ports = shifted.bytes + 4;
        unsigned char* shifted_callbacks = shifted.bytes + 2 * sizeof(TdvExtensionPort) + 12;
        TdvHandle engine;
        uint64_t validated;
        uint64_t registered;
        cases[i].make(&r);
        memset(&extension, 0, sizeof extension);
        extension.kind = r.descriptor.kind;
        callbacks = test_callbacks(&extension);
        memcpy(shifted_ports, r.ports, 2 * sizeof(TdvExtensionPort));
        memcpy(shifted_callbacks, &callbacks, sizeof callbacks);
        ports = cases[i].ports == AS_MADE ? r.ports
                : cases[i].ports == AS_NULL ? NULL
                                            : (const TdvExtensionPort*)(const void*)shifted_ports;
        callbacks_arg = cases[i].callbacks == AS_MADE ? &callbacks
                        : cases[i].callbacks == AS_NULL ? NULL
                                                        : (const TdvExtensionCallbacks*)(const void*)shifted_callbacks;
        validated = tdv_extension_descriptor_validate(&r.descriptor, ports, r.descriptor.port_count);
        memset(&engine, 0, sizeof engine);
        if (cases[i].live_engine) CHECK_STATUS(tdv_session_engine_create(&config, &engine), TDV_STATUS_OK);
        registered =
            tdv_session_engine_register_extension(&r.descriptor, ports, r.descriptor.port_count, callbacks_arg, engine);
        if (cases[i].live_engine) CHECK_STATUS(tdv_session_engine_destroy(engine), TDV_STATUS_OK);
        if (validated != cases[i].validated || registered != cases[i].registered) {
            fprintf(stderr, "%s: validated %llu (expected %u), registered %llu (expected %u)\n", cases[i].what,
                    (unsigned long long)validated, (unsigned)cases[i].validated, (unsigned long long)registered,
                    (unsigned)cases[i].registered);
            ++failures;
        }
        CHECK(calls_of(&extension, CALL_OPEN) == 0);
    }
}

/* ---- a registration refused after its open ---- */

enum { TRY_REGISTER, TRY_COMPILE, TRY_START, TRY_STOP, TRY_SESSION_DESTROY, TRY_ENGINE_DESTROY, TRY_COUNT };
static const char* const tried[TRY_COUNT] = {
    "tdv_session_engine_register_extension", "tdv_session_compile", "tdv_session_start",
    "tdv_session_stop", "tdv_session_destroy", "tdv_session_engine_destroy"};

typedef struct Refusal {
    TestPipeline pipeline;
    /* The registration the engine refuses, and one its hook tries to add. */
    TestExtension refused;
    TestExtension other;
    /* The callback (CALL_DESTROY or CALL_RELEASE) that calls the engine, and whether it creates the
     * engine's session first. */
    int hook_in;
    int creates_session;
    int hook_ran;
    uint64_t created;
    uint64_t statuses[TRY_COUNT];
} Refusal;

static void call_the_engine(TestExtension* extension, int call) {
    Refusal* refusal = (Refusal*)(void*)extension->pipeline;
    TestPipeline* pipeline = &refusal->pipeline;
    if (call != refusal->hook_in) return;
    refusal->hook_ran = 1;
    if (refusal->creates_session) {
        const TdvPipelineConfig config = test_pipeline_config();
        refusal->created = tdv_session_create_extension_pipeline(&config, &pipeline->session, pipeline->engine);
    }
    refusal->statuses[TRY_REGISTER] = register_test_extension(pipeline->engine, &refusal->other);
    refusal->statuses[TRY_COMPILE] = tdv_session_compile(pipeline->engine, pipeline->session);
    refusal->statuses[TRY_START] = tdv_session_start(pipeline->engine, pipeline->session);
    refusal->statuses[TRY_STOP] = tdv_session_stop(pipeline->engine, pipeline->session);
    refusal->statuses[TRY_SESSION_DESTROY] = tdv_session_destroy(pipeline->engine, pipeline->session);
    refusal->statuses[TRY_ENGINE_DESTROY] = tdv_session_engine_destroy(pipeline->engine);
}

/* A refusal whose registration `refused_id` calls the engine from `hook_in`, over a pipeline of
 * `items`; NULL (a failed check) when it cannot be allocated. */
static Refusal* new_refusal(uint64_t items, int hook_in, const char* refused_id) {
    Refusal* refusal = (Refusal*)calloc(1, sizeof *refusal);
    CHECK(refusal != NULL);
    if (refusal == NULL) return NULL;
    test_pipeline_init(&refusal->pipeline, items);
    refusal->hook_in = hook_in;
    /* The hooks find the whole record through the pipeline, its first member. */
    refusal->refused.kind = TDV_EXTENSION_KIND_SOURCE;
    refusal->refused.id = refused_id;
    refusal->refused.pipeline = &refusal->pipeline;
    refusal->refused.ending_hook = call_the_engine;
    refusal->other.kind = TDV_EXTENSION_KIND_ENDPOINT;
    refusal->other.id = "org.tindervox.test.endpoint.other.v1";
    return refusal;
}

/* Every call the hook tried answered `expected`. */
static void check_tried(const Refusal* refusal, uint64_t expected, const char* what) {
    int i;
    for (i = 0; i < TRY_COUNT; ++i) {
        if (refusal->statuses[i] != expected) {
            fprintf(stderr, "%s: %s returned %llu, expected %llu\n", what, tried[i],
                    (unsigned long long)refusal->statuses[i], (unsigned long long)expected);
            ++failures;
        }
    }
}

/* The refused registration's destroy or release tries every lifecycle call on its engine: each is
 * refused as from any callback of the engine, and the engine, its registrations and its session are
 * as they were. A refusal for a duplicate id comes before the engine has a session, so the hook
 * creates it (session creation is open to a callback); the other reason is the session itself. */
static void test_refused_registration(int duplicate_id, int hook_in, const char* what) {
    Refusal* refusal = new_refusal(3, hook_in, duplicate_id ? SOURCE_ID : "org.tindervox.test.source.late.v1");
    TestPipeline* pipeline;
    const TdvEngineConfig engine_config = facade_engine_config();
    if (refusal == NULL) return;
    pipeline = &refusal->pipeline;
    refusal->creates_session = duplicate_id;

    CHECK_STATUS(tdv_session_engine_create(&engine_config, &pipeline->engine), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline->engine, &pipeline->source), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline->engine, &pipeline->op), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline->engine, &pipeline->endpoint), TDV_STATUS_OK);
    if (!duplicate_id) {
        const TdvPipelineConfig config = test_pipeline_config();
        CHECK_STATUS(tdv_session_create_extension_pipeline(&config, &pipeline->session, pipeline->engine),
                     TDV_STATUS_OK);
    }

    CHECK_STATUS(register_test_extension(pipeline->engine, &refusal->refused),
                 duplicate_id ? TDV_STATUS_INVALID_ARGUMENT : TDV_STATUS_INVALID_STATE);
    CHECK(calls_of(&refusal->refused, CALL_OPEN) == 1 && calls_of(&refusal->refused, CALL_DESTROY) == 1 &&
          calls_of(&refusal->refused, CALL_RELEASE) == 1);
    CHECK(refusal->hook_ran);
    if (duplicate_id) CHECK_STATUS(refusal->created, TDV_STATUS_OK);
    check_tried(refusal, TDV_STATUS_INVALID_STATE, what);
    CHECK(calls_of(&refusal->other, CALL_OPEN) == 0);

    /* Nothing changed: the engine is live with its session created, no stop is pending, and the
     * session runs its three registrations to the end. */
    {
        uint32_t live = 0;
        CHECK_STATUS(tdv_session_engine_is_live(&live, pipeline->engine), TDV_STATUS_OK);
        CHECK(live == 1);
    }
    CHECK(state_of(pipeline->engine, pipeline->session) == TDV_SESSION_STATE_CREATED);
    CHECK_STATUS(tdv_session_compile(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_start(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_stop(pipeline->engine, pipeline->session), TDV_STATUS_OK);
    CHECK(state_of(pipeline->engine, pipeline->session) == TDV_SESSION_STATE_STOPPED);
    CHECK(calls_of(&pipeline->source, CALL_PREPARE) == 1);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline->engine), TDV_STATUS_OK);
    CHECK(calls_of(&pipeline->source, CALL_RELEASE) == 1 && calls_of(&pipeline->endpoint, CALL_RELEASE) == 1);
    CHECK(calls_of(&refusal->refused, CALL_RELEASE) == 1);
    free(refusal);
}

/* ---- an engine that is not live ---- */

/* A registration on an engine that is not live (its handle stale, or the engine in its destroy,
 * where the destroy and release of its own registrations call in) is refused before anything of the
 * extension is called; every other call on that engine answers the handle stale, also from those
 * callbacks. */
static void test_engine_not_live(int hook_in, const char* what) {
    Refusal* refusal = new_refusal(0, hook_in, SOURCE_ID);
    TestPipeline* pipeline;
    const TdvEngineConfig engine_config = facade_engine_config();
    int i;
    if (refusal == NULL) return;
    pipeline = &refusal->pipeline;

    CHECK_STATUS(tdv_session_engine_create(&engine_config, &pipeline->engine), TDV_STATUS_OK);
    CHECK_STATUS(register_test_extension(pipeline->engine, &refusal->refused), TDV_STATUS_OK);
    CHECK_STATUS(tdv_session_engine_destroy(pipeline->engine), TDV_STATUS_OK);
    CHECK(refusal->hook_ran);
    check_tried(refusal, TDV_STATUS_STALE_HANDLE, what);
    /* Once more with the destroyed engine's handle, from the host. */
    CHECK_STATUS(register_test_extension(pipeline->engine, &refusal->other), TDV_STATUS_STALE_HANDLE);
    for (i = 0; i < CALL_SLOTS; ++i) {
        if (calls_of(&refusal->other, i) != 0) {
            fprintf(stderr, "%s: call %d of the refused registration ran %u times\n", what, i,
                    calls_of(&refusal->other, i));
            ++failures;
        }
    }
    free(refusal);
}

int main(void) {
    test_validation_answers_as_registration();
    test_one_order_of_checks();
    test_refused_registration(1, CALL_DESTROY, "duplicate id, from destroy");
    test_refused_registration(1, CALL_RELEASE, "duplicate id, from release");
    test_refused_registration(0, CALL_DESTROY, "session created, from destroy");
    test_refused_registration(0, CALL_RELEASE, "session created, from release");
    test_engine_not_live(CALL_DESTROY, "engine in its destroy, from destroy");
    test_engine_not_live(CALL_RELEASE, "engine in its destroy, from release");
    if (failures != 0) {
        fprintf(stderr, "%d checks failed\n", failures);
        return EXIT_FAILURE;
    }
    printf("c_host_registrations: ok\n");
    return EXIT_SUCCESS;
}
