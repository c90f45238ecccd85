/* Conformance of the C interface as a native host sees it: plain C11, only the public headers, the
 * C library alone (libopus only to decode what the encoder made). Runs under valgrind, so every
 * read the library makes of caller memory is checked too. */
#include <math.h>
#include <opus.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "abi_layout.h"
#include "c_checks.h"
#include "tindervox/tindervox.h"

/* Fill byte for outputs before a call: if the pattern is intact afterwards, the library wrote
   nothing there. Being nonzero, it also shows up an output that was merely cleared. */
#define SENTINEL 0xA5

/* Returns 1 when each byte still has the fill value, and so also for size 0. Reading through
   unsigned char is allowed for an object of any type. */
static int all_sentinel(const void* memory, size_t size) {
    const unsigned char* bytes = (const unsigned char*)memory;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != SENTINEL) return 0;
    }
    return 1;
}

/* Storage aligned for every structure, so tests can hand out deliberately misaligned pointers. */
typedef union {
    /* Gives the union the alignment of a uint64_t, so that bytes + 1, + 2 or + 4 is misaligned by
       a known amount. */
    uint64_t align;
    unsigned char bytes[512];
} Scratch;

/* ---- version functions ---- */

static void test_versions(void) {
    TdvAbiVersion version;
    memset(&version, SENTINEL, sizeof version);
    CHECK_STATUS(tdv_session_abi_get_version(&version), TDV_STATUS_OK);
    /* The session and extension interfaces share this 8-byte structure but count their minor
       versions separately: 1 here, 2 below. */
    CHECK(version.struct_size == 8 && version.abi_major == 1 && version.abi_minor == 1);
    memset(&version, SENTINEL, sizeof version);
    CHECK_STATUS(tdv_extension_abi_get_version(&version), TDV_EXTENSION_OK);
    CHECK(version.struct_size == 8 && version.abi_major == 1 && version.abi_minor == 2);

    CHECK_STATUS(tdv_session_abi_get_version(NULL), TDV_STATUS_NULL_POINTER);
    CHECK_STATUS(tdv_extension_abi_get_version(NULL), TDV_EXTENSION_NULL_POINTER);
    Scratch scratch;
    memset(&scratch, SENTINEL, sizeof scratch);
    /* The offset of 1 breaks the alignment the structure's integer fields need; the library has to
       refuse the address without writing through it, which the sentinel check below confirms. */
    CHECK_STATUS(tdv_session_abi_get_version((TdvAbiVersion*)(void*)(scratch.bytes + 1)), TDV_STATUS_MISALIGNED_POINTER);
    CHECK_STATUS(tdv_extension_abi_get_version((TdvAbiVersion*)(void*)(scratch.bytes + 1)),
                 TDV_EXTENSION_MISALIGNED_POINTER);
    CHECK(all_sentinel(scratch.bytes, sizeof scratch.bytes));

    /* The rows also fix the order major, minor, size. {0, 9, 0} is wrong in each and reports the
       major. {1, 2, 7} reports the minor for sessions, but the size for extensions, where minor 2
       is supported. A size above 8 is accepted, as 4096 shows. */
    static const struct {
        uint32_t major;
        uint16_t minor;
        uint32_t size;
        uint32_t session;
        uint32_t extension;
    } cases[] = {
        {1, 1, 8, TDV_STATUS_OK, TDV_EXTENSION_OK},
        {1, 0, 8, TDV_STATUS_OK, TDV_EXTENSION_OK},
        {1, 2, 8, TDV_STATUS_UNSUPPORTED_ABI_MINOR, TDV_EXTENSION_OK},
        {1, 3, 8, TDV_STATUS_UNSUPPORTED_ABI_MINOR, TDV_EXTENSION_UNSUPPORTED_ABI_MINOR},
        {2, 0, 8, TDV_STATUS_UNSUPPORTED_ABI_MAJOR, TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR},
        {0, 9, 0, TDV_STATUS_UNSUPPORTED_ABI_MAJOR, TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR},
        {1, 0, 7, TDV_STATUS_INVALID_STRUCT_SIZE, TDV_EXTENSION_INVALID_STRUCT_SIZE},
        {1, 2, 7, TDV_STATUS_UNSUPPORTED_ABI_MINOR, TDV_EXTENSION_INVALID_STRUCT_SIZE},
        {1, 1, 4096, TDV_STATUS_OK, TDV_EXTENSION_OK},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        CHECK_STATUS(tdv_session_abi_is_compatible(cases[i].major, cases[i].minor, cases[i].size), cases[i].session);
        CHECK_STATUS(tdv_extension_abi_is_compatible(cases[i].major, cases[i].minor, cases[i].size),
                     cases[i].extension);
    }
}

/* ---- engines and handles ---- */


static uint32_t live(TdvHandle engine) {
    uint32_t out = 0;
    const uint64_t status = tdv_session_engine_is_live(&out, engine);
    return status == TDV_STATUS_OK && out == 1 ? 0 : (uint32_t)status;
}

static void test_engine_create_checks(void) {
    const TdvEngineConfig good = facade_engine_config();
    /* Left unfilled here: the first use takes only an address from it, and the bytes are written
       before the library is given a configuration inside it. */
    Scratch scratch;
    TdvHandle out;
    memset(&out, SENTINEL, sizeof out);

    /* The out pointer is checked first, then the configuration, then its header. */
    CHECK_STATUS(tdv_session_engine_create(NULL, NULL), TDV_STATUS_NULL_POINTER);
    /* The configuration is valid, so the out pointer alone explains the refusal. */
    CHECK_STATUS(tdv_session_engine_create(&good, (TdvHandle*)(void*)(scratch.bytes + 4)), TDV_STATUS_MISALIGNED_POINTER);
    CHECK_STATUS(tdv_session_engine_create(NULL, &out), TDV_STATUS_NULL_POINTER);
    /* A valid configuration at a misaligned address, so that nothing but the alignment can be
       refused. */
    memcpy(scratch.bytes + 4, &good, sizeof good);
    CHECK_STATUS(tdv_session_engine_create((const TdvEngineConfig*)(void*)(scratch.bytes + 4), &out),
                 TDV_STATUS_MISALIGNED_POINTER);

    /* Major is judged before minor and minor before size: {1, 2, 8} has a bad size as well but
       reports the minor. 55 is one byte short of the 56 required. */
    static const struct {
        uint16_t major;
        uint16_t minor;
        uint32_t size;
        uint32_t expected;
    } headers[] = {
        {2, 0, 56, TDV_STATUS_UNSUPPORTED_ABI_MAJOR},
        {0, 0, 56, TDV_STATUS_UNSUPPORTED_ABI_MAJOR},
        {1, 2, 56, TDV_STATUS_UNSUPPORTED_ABI_MINOR},
        {1, 2, 8, TDV_STATUS_UNSUPPORTED_ABI_MINOR},
        {1, 1, 55, TDV_STATUS_INVALID_STRUCT_SIZE},
        {1, 0, 0, TDV_STATUS_INVALID_STRUCT_SIZE},
    };
    for (size_t i = 0; i < sizeof headers / sizeof headers[0]; ++i) {
        /* A new copy for each row, so one row's header does not carry over into the next. */
        TdvEngineConfig config = good;
        config.header.abi_major = headers[i].major;
        config.header.abi_minor = headers[i].minor;
        config.header.struct_size = headers[i].size;
        CHECK_STATUS(tdv_session_engine_create(&config, &out), headers[i].expected);
    }
    /* Covers each refused call above that was given &out: a failed create must leave the caller's
       handle as it was. */
    CHECK(all_sentinel(&out, sizeof out));

    /* A newer writer's larger struct_size: only the known 56 bytes are read (valgrind would see a
     * read past this exactly sized block). Minor 0 is accepted as well. */
    TdvEngineConfig* exact = (TdvEngineConfig*)malloc(sizeof(TdvEngineConfig));
    CHECK(exact != NULL);
    if (exact == NULL) return;
    *exact = good;
    exact->header.struct_size = 4096;
    exact->header.abi_minor = 0;
    CHECK_STATUS(tdv_session_engine_create(exact, &out), TDV_STATUS_OK);
    /* Also needed by test_engine_handles, which expects every engine slot to be free when it
       starts. */
    CHECK_STATUS(tdv_session_engine_destroy(out), TDV_STATUS_OK);
    free(exact);
}

static void test_engine_handles(void) {
    const TdvEngineConfig config = facade_engine_config();
    /* As many handles as the engine table has slots; the seventeenth create below has to fail. */
    TdvHandle engines[16];
    for (uint32_t i = 0; i < 16; ++i) {
        CHECK_STATUS(tdv_session_engine_create(&config, &engines[i]), TDV_STATUS_OK);
        /* Slots are expected in ascending order from 0, which holds only if no engine is alive
           when this test begins. */
        CHECK(engines[i].tag == TDV_HANDLE_TAG_ENGINE && engines[i].epoch == 1 && engines[i].index == i);
        /* Only a lower bound, because an earlier test has already used a slot and generations rise
           with reuse. */
        CHECK(engines[i].generation >= 1);
        CHECK(live(engines[i]) == 0);
    }

    TdvHandle out;
    memset(&out, SENTINEL, sizeof out);
    CHECK_STATUS(tdv_session_engine_create(&config, &out), TDV_STATUS_HANDLE_TABLE_FULL);
    CHECK(all_sentinel(&out, sizeof out));

    /* A freed slot is reused with the next generation, and the old handle goes stale. */
    const TdvHandle old = engines[5];
    CHECK_STATUS(tdv_session_engine_destroy(old), TDV_STATUS_OK);
    CHECK(live(old) == TDV_STATUS_STALE_HANDLE);
    /* Slot 5 is the only free one in a full table, so the new engine has to land there. */
    CHECK_STATUS(tdv_session_engine_create(&config, &engines[5]), TDV_STATUS_OK);
    CHECK(engines[5].index == 5 && engines[5].generation == old.generation + 1);
    /* Asked again now that the slot is occupied: this time only the generation tells the old
       handle from the new one. */
    CHECK(live(old) == TDV_STATUS_STALE_HANDLE);
    /* Destroying through the old handle must not hit the new engine in the same slot; the check
       that follows confirms it is still live. */
    CHECK_STATUS(tdv_session_engine_destroy(old), TDV_STATUS_STALE_HANDLE);
    CHECK(live(engines[5]) == 0);

    TdvHandle zeroed;
    /* Its epoch 0 differs from the valid 1 too, yet the expected status is an invalid handle and
       not a foreign epoch, which fixes the order of those checks. */
    memset(&zeroed, 0, sizeof zeroed);
    /* This and the handles after it are copies of a live handle with a single field changed, so a
       refusal can only come from that field. */
    TdvHandle foreign = engines[3];
    foreign.epoch = 2;
    TdvHandle beyond = engines[3];
    /* The first index past the 16 slots, which run from 0 to 15. */
    beyond.index = 16;
    TdvHandle session_tagged = engines[3];
    /* Index, epoch and generation still match a live engine; a handle of another kind must be
       refused by its tag alone. */
    session_tagged.tag = TDV_HANDLE_TAG_SESSION;
    TdvHandle batch_tagged = engines[3];
    batch_tagged.tag = TDV_HANDLE_TAG_AUDIO_BATCH;
    TdvHandle wrong_generation = engines[3];
    wrong_generation.generation += 7;
    /* No handle carries generation 0: one that does is stale like any other the slot never had. */
    TdvHandle generation_0 = engines[3];
    generation_0.generation = 0;
    static const char* const names[] = {"zeroed", "foreign epoch", "index 16", "session tag", "batch tag",
                                        "wrong generation", "generation 0"};
    /* `names`, `bad` and `expected` are read in parallel by position, so a new case needs an entry
       at the same place in all three. */
    const TdvHandle bad[] = {zeroed, foreign, beyond, session_tagged, batch_tagged, wrong_generation, generation_0};
    const uint32_t expected[] = {TDV_STATUS_INVALID_HANDLE, TDV_STATUS_FOREIGN_EPOCH, TDV_STATUS_INVALID_HANDLE,
                                 TDV_STATUS_INVALID_HANDLE, TDV_STATUS_INVALID_HANDLE, TDV_STATUS_STALE_HANDLE,
                                 TDV_STATUS_STALE_HANDLE};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        uint32_t flag;
        /* Filled first, to show that a refused query leaves its output alone rather than setting
           it to 0. */
        memset(&flag, SENTINEL, sizeof flag);
        const uint64_t status = tdv_session_engine_is_live(&flag, bad[i]);
        /* Reported by hand because the name of the case is needed to tell which handle of the loop
           failed. */
        if (status != expected[i] || !all_sentinel(&flag, sizeof flag)) {
            fprintf(stderr, "is_live with a %s handle: %llu\n", names[i], (unsigned long long)status);
            ++failures;
        }
        /* Destroy must judge a bad handle exactly as the query does. Most cases point at live slot
           3, so a destroy wrongly accepted would show in the last loop. */
        CHECK_STATUS(tdv_session_engine_destroy(bad[i]), expected[i]);
    }

    /* A NULL out is reported before the handle is looked at; a misaligned one likewise. */
    CHECK_STATUS(tdv_session_engine_is_live(NULL, zeroed), TDV_STATUS_NULL_POINTER);
    CHECK_STATUS(tdv_session_engine_is_live(NULL, engines[0]), TDV_STATUS_NULL_POINTER);
    Scratch scratch;
    memset(&scratch, SENTINEL, sizeof scratch);
    /* An offset of 2 misaligns a uint32_t. The zeroed handle would be refused on its own account,
       so this status shows that the pointer is checked first. */
    CHECK_STATUS(tdv_session_engine_is_live((uint32_t*)(void*)(scratch.bytes + 2), zeroed), TDV_STATUS_MISALIGNED_POINTER);
    CHECK(all_sentinel(scratch.bytes, sizeof scratch.bytes));

    /* The bad calls above destroyed nothing. */
    for (uint32_t i = 0; i < 16; ++i) {
        CHECK(live(engines[i]) == 0);
        CHECK_STATUS(tdv_session_engine_destroy(engines[i]), TDV_STATUS_OK);
        /* After the last destroy the slot is empty and not reused, and the handle must still read
           as stale, not as invalid. */
        CHECK(live(engines[i]) == TDV_STATUS_STALE_HANDLE);
    }
}

/* ---- extension descriptor validation ---- */

typedef struct {
    TdvExtensionDescriptor descriptor;
    /* Has room beyond the port limit, so the 65-port case passes real, readable ports and is
       refused for its count. */
    TdvExtensionPort ports[TDV_EXTENSION_MAX_PORTS + 2];
    /* The arguments of the call are kept apart from the storage, so a case can pass NULL, a
       misaligned copy or a differing count while the data itself stays valid. */
    const TdvExtensionDescriptor* descriptor_arg;
    const TdvExtensionPort* ports_arg;
    uint32_t port_count_arg;
    /* One byte over the text limit and without a terminator; the id's extent comes from id_len
       alone. */
    char long_id[TDV_EXTENSION_MAX_TEXT_BYTES + 1];
    /* Backing store for generated port names. The ports hold only pointers, so the names must live
       as long as the fixture. */
    char names[TDV_EXTENSION_MAX_PORTS + 2][16];
    Scratch misaligned;
} DescriptorFixture;

/* Builds a port that is valid in itself, for the cases to spoil. It keeps the `name` pointer
   without copying, so the text must outlive the port. */
static TdvExtensionPort port(const char* name, uint32_t direction) {
    TdvExtensionPort p;
    /* Clears the fields not set below, so the library does not see leftover stack bytes in them. */
    memset(&p, 0, sizeof p);
    p.header.struct_size = sizeof p;
    p.header.abi_major = 1;
    p.header.abi_minor = 2;
    p.direction = direction;
    p.required = 1;
    p.name = name;
    p.name_len = (uint32_t)strlen(name);
    p.signal_id = "com.example.level";
    p.signal_id_len = (uint32_t)strlen(p.signal_id);
    p.role = "level";
    p.role_len = 5;
    p.schema = "com.example.level.v1";
    p.schema_len = (uint32_t)strlen(p.schema);
    return p;
}

/* A valid operator: one input "in", one output "out". */
static void fixture_reset(DescriptorFixture* f) {
    /* Wipes what the previous case changed. The fixture then points into itself, so it must be
       used in place and not copied by assignment. */
    memset(f, 0, sizeof *f);
    f->descriptor.header.struct_size = sizeof f->descriptor;
    f->descriptor.header.abi_major = 1;
    f->descriptor.header.abi_minor = 2;
    f->descriptor.kind = TDV_EXTENSION_KIND_OPERATOR;
    f->descriptor.revision = 1;
    f->descriptor.implementation_generation = 1;
    f->descriptor.port_count = 2;
    f->descriptor.id = "com.example.gain";
    f->descriptor.id_len = (uint32_t)strlen(f->descriptor.id);
    f->ports[0] = port("in", TDV_EXTENSION_PORT_INPUT);
    f->ports[1] = port("out", TDV_EXTENSION_PORT_OUTPUT);
    f->descriptor_arg = &f->descriptor;
    f->ports_arg = f->ports;
    f->port_count_arg = 2;
}

/* Makes `count` ports that differ from a valid set only in number: distinct names p0, p1 and so
   on, the first an input and the rest outputs. Both counts are set alike, so a mismatch cannot be
   the cause of a refusal. */
static void with_ports(DescriptorFixture* f, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
        snprintf(f->names[i], sizeof f->names[i], "p%u", (unsigned)i);
        f->ports[i] = port(f->names[i], i == 0 ? TDV_EXTENSION_PORT_INPUT : TDV_EXTENSION_PORT_OUTPUT);
    }
    f->descriptor.port_count = count;
    f->port_count_arg = count;
}

static void m_none(DescriptorFixture* f) { (void)f; }
static void m_65_ports(DescriptorFixture* f) { with_ports(f, 65); }
static void m_64_ports(DescriptorFixture* f) { with_ports(f, 64); }
/* The descriptor still says 2, so the count passed to the call has to agree with the one stored in
   it. */
static void m_count_mismatch(DescriptorFixture* f) { f->port_count_arg = 1; }
static void m_kind_0(DescriptorFixture* f) { f->descriptor.kind = 0; }
static void m_kind_4(DescriptorFixture* f) { f->descriptor.kind = 4; }
static void m_revision_0(DescriptorFixture* f) { f->descriptor.revision = 0; }
static void m_generation_0(DescriptorFixture* f) { f->descriptor.implementation_generation = 0; }
/* One input and one output share a name: names must be unique over the whole descriptor, not just
   within a direction. */
static void m_two_in(DescriptorFixture* f) {
    f->ports[1] = port("in", TDV_EXTENSION_PORT_OUTPUT);
}
static void m_endpoint_only_outputs(DescriptorFixture* f) {
    f->descriptor.kind = TDV_EXTENSION_KIND_ENDPOINT;
    f->ports[0].direction = TDV_EXTENSION_PORT_OUTPUT;
}
/* Keeps only the first port, the input. The second stays in storage but lies beyond both counts,
   so it must not be considered. */
static void m_endpoint_one_input(DescriptorFixture* f) {
    f->descriptor.kind = TDV_EXTENSION_KIND_ENDPOINT;
    f->descriptor.port_count = 1;
    f->port_count_arg = 1;
}
/* The same single input that an endpoint may have is refused for a source. */
static void m_source_only_input(DescriptorFixture* f) {
    f->descriptor.kind = TDV_EXTENSION_KIND_SOURCE;
    f->descriptor.port_count = 1;
    f->port_count_arg = 1;
}
static void m_operator_no_output(DescriptorFixture* f) { f->ports[1].direction = TDV_EXTENSION_PORT_INPUT; }
static void m_id_1025(DescriptorFixture* f) {
    memset(f->long_id, 'a', sizeof f->long_id);
    f->descriptor.id = f->long_id;
    f->descriptor.id_len = TDV_EXTENSION_MAX_TEXT_BYTES + 1;
}
/* The same text one byte shorter, the longest id accepted; together with the case above it pins
   the limit from both sides. */
static void m_id_1024(DescriptorFixture* f) {
    memset(f->long_id, 'a', sizeof f->long_id);
    f->descriptor.id = f->long_id;
    f->descriptor.id_len = TDV_EXTENSION_MAX_TEXT_BYTES;
}
/* A missing pointer with a length is a pointer error, whereas a valid pointer with length 0, the
   next case, is an invalid argument. */
static void m_id_null_len_3(DescriptorFixture* f) {
    f->descriptor.id = NULL;
    f->descriptor.id_len = 3;
}
static void m_id_empty(DescriptorFixture* f) { f->descriptor.id_len = 0; }
static void m_id_not_utf8(DescriptorFixture* f) {
    /* C3 opens a two-byte UTF-8 sequence, but "(" (0x28) is not a continuation byte, which would
       have to lie between 0x80 and 0xBF. */
    f->descriptor.id = "ab\xC3(";
    f->descriptor.id_len = 4;
}
static void m_ports_misaligned(DescriptorFixture* f) {
    /* The copies are valid ports, so only their address is at fault. */
    memcpy(f->misaligned.bytes + 4, f->ports, 2 * sizeof(TdvExtensionPort));
    f->ports_arg = (const TdvExtensionPort*)(void*)(f->misaligned.bytes + 4);
}
static void m_ports_null(DescriptorFixture* f) { f->ports_arg = NULL; }
static void m_zero_ports(DescriptorFixture* f) {
    f->descriptor.port_count = 0;
    f->port_count_arg = 0;
}
static void m_descriptor_null(DescriptorFixture* f) { f->descriptor_arg = NULL; }
static void m_descriptor_misaligned(DescriptorFixture* f) {
    memcpy(f->misaligned.bytes + 4, &f->descriptor, sizeof f->descriptor);
    f->descriptor_arg = (const TdvExtensionDescriptor*)(void*)(f->misaligned.bytes + 4);
}
static void m_descriptor_major_2(DescriptorFixture* f) { f->descriptor.header.abi_major = 2; }
static void m_descriptor_minor_3(DescriptorFixture* f) { f->descriptor.header.abi_minor = 3; }
static void m_descriptor_size_39(DescriptorFixture* f) { f->descriptor.header.struct_size = 39; }
/* Spoils the second port, so a check that looks only at the first one would miss it. */
static void m_port_size_79(DescriptorFixture* f) { f->ports[1].header.struct_size = 79; }
static void m_port_minor_3(DescriptorFixture* f) { f->ports[0].header.abi_minor = 3; }
static void m_port_major_0(DescriptorFixture* f) { f->ports[0].header.abi_major = 0; }
/* 2 must be refused rather than taken as merely nonzero, since the field is a strict flag. */
static void m_port_required_2(DescriptorFixture* f) { f->ports[0].required = 2; }
static void m_port_direction_3(DescriptorFixture* f) { f->ports[0].direction = 3; }
static void m_port_name_empty(DescriptorFixture* f) { f->ports[0].name_len = 0; }
static void m_port_signal_empty(DescriptorFixture* f) { f->ports[0].signal_id_len = 0; }
/* role_len stays 5, so this is a pointer error; with length 0, as in the empty role case, a NULL
   role is accepted. */
static void m_port_role_null_with_length(DescriptorFixture* f) { f->ports[0].role = NULL; }
static void m_port_schema_not_utf8(DescriptorFixture* f) {
    /* The bytes FF and FE cannot occur in UTF-8 at all. */
    f->ports[1].schema = "\xFF\xFE";
    f->ports[1].schema_len = 2;
}
static void m_empty_role(DescriptorFixture* f) {
    f->ports[0].role = NULL;
    f->ports[0].role_len = 0;
}
/* Unlike the role, the schema may not be left out: the same NULL and 0 are refused here. */
static void m_empty_schema(DescriptorFixture* f) {
    f->ports[0].schema = NULL;
    f->ports[0].schema_len = 0;
}
static void m_reserved_signal(DescriptorFixture* f) {
    /* Well-formed text whose length matches, so it can only be refused for being a reserved name. */
    f->ports[1].signal_id = "tdv.signal.x";
    f->ports[1].signal_id_len = 12;
}
/* The descriptor check comes before the id, which comes before the ports. */
static void m_revision_0_and_null_ports(DescriptorFixture* f) {
    /* Two faults with different statuses: the NULL ports alone would give a pointer error, so the
       invalid argument expected here shows that the revision is judged first. */
    f->descriptor.revision = 0;
    f->ports_arg = NULL;
}
static void m_id_null_and_65_ports_arg(DescriptorFixture* f) {
    /* The NULL id alone would be a pointer error, while the count of 65 against the descriptor's 2
       is an invalid argument; the latter is expected, so the count comes before the id. */
    f->descriptor.id = NULL;
    f->port_count_arg = 65;
}

static void test_descriptor_validation(void) {
    /* Each row is one change to the valid fixture and the status it must lead to; the name is what
       a failure prints. */
    static const struct {
        const char* name;
        void (*mutate)(DescriptorFixture*);
        uint32_t expected;
    } cases[] = {
        {"valid operator", m_none, TDV_EXTENSION_OK},
        /* Within the count the descriptor allows, beyond the two ports of an operator. */
        {"64 ports", m_64_ports, TDV_EXTENSION_INVALID_ARGUMENT},
        {"65 ports", m_65_ports, TDV_EXTENSION_INVALID_ARGUMENT},
        {"count mismatch", m_count_mismatch, TDV_EXTENSION_INVALID_ARGUMENT},
        {"kind 0", m_kind_0, TDV_EXTENSION_INVALID_ARGUMENT},
        {"kind 4", m_kind_4, TDV_EXTENSION_INVALID_ARGUMENT},
        {"revision 0", m_revision_0, TDV_EXTENSION_INVALID_ARGUMENT},
        {"generation 0", m_generation_0, TDV_EXTENSION_INVALID_ARGUMENT},
        {"two ports named in", m_two_in, TDV_EXTENSION_INVALID_ARGUMENT},
        {"endpoint with only outputs", m_endpoint_only_outputs, TDV_EXTENSION_INVALID_ARGUMENT},
        {"endpoint with one input", m_endpoint_one_input, TDV_EXTENSION_OK},
        {"source with only an input", m_source_only_input, TDV_EXTENSION_INVALID_ARGUMENT},
        {"operator without output", m_operator_no_output, TDV_EXTENSION_INVALID_ARGUMENT},
        {"1025-byte id", m_id_1025, TDV_EXTENSION_INVALID_ARGUMENT},
        {"1024-byte id", m_id_1024, TDV_EXTENSION_OK},
        {"NULL id with length 3", m_id_null_len_3, TDV_EXTENSION_NULL_POINTER},
        {"empty id", m_id_empty, TDV_EXTENSION_INVALID_ARGUMENT},
        {"id not UTF-8", m_id_not_utf8, TDV_EXTENSION_INVALID_ARGUMENT},
        {"misaligned ports", m_ports_misaligned, TDV_EXTENSION_MISALIGNED_POINTER},
        {"NULL ports", m_ports_null, TDV_EXTENSION_NULL_POINTER},
        {"zero ports", m_zero_ports, TDV_EXTENSION_INVALID_ARGUMENT},
        {"NULL descriptor", m_descriptor_null, TDV_EXTENSION_NULL_POINTER},
        {"misaligned descriptor", m_descriptor_misaligned, TDV_EXTENSION_MISALIGNED_POINTER},
        {"descriptor major 2", m_descriptor_major_2, TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR},
        {"descriptor minor 3", m_descriptor_minor_3, TDV_EXTENSION_UNSUPPORTED_ABI_MINOR},
        {"descriptor size 39", m_descriptor_size_39, TDV_EXTENSION_INVALID_STRUCT_SIZE},
        {"port size 79", m_port_size_79, TDV_EXTENSION_INVALID_STRUCT_SIZE},
        {"port minor 3", m_port_minor_3, TDV_EXTENSION_UNSUPPORTED_ABI_MINOR},
        {"port major 0", m_port_major_0, TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR},
        {"port required 2", m_port_required_2, TDV_EXTENSION_INVALID_ARGUMENT},
        {"port direction 3", m_port_direction_3, TDV_EXTENSION_INVALID_ARGUMENT},
        {"empty port name", m_port_name_empty, TDV_EXTENSION_INVALID_ARGUMENT},
        {"empty signal id", m_port_signal_empty, TDV_EXTENSION_INVALID_ARGUMENT},
        {"NULL role with a length", m_port_role_null_with_length, TDV_EXTENSION_NULL_POINTER},
        {"schema not UTF-8", m_port_schema_not_utf8, TDV_EXTENSION_INVALID_ARGUMENT},
        {"empty role", m_empty_role, TDV_EXTENSION_OK},
        {"empty schema", m_empty_schema, TDV_EXTENSION_INVALID_ARGUMENT},
        {"reserved signal id", m_reserved_signal, TDV_EXTENSION_INVALID_ARGUMENT},
        {"revision before ports", m_revision_0_and_null_ports, TDV_EXTENSION_INVALID_ARGUMENT},
        {"count before id", m_id_null_and_65_ports_arg, TDV_EXTENSION_INVALID_ARGUMENT},
    };
    DescriptorFixture* f = (DescriptorFixture*)malloc(sizeof *f);
    CHECK(f != NULL);
    if (f == NULL) return;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        /* Must come before each change, so that the cases stay independent of their order in the
           table. */
        fixture_reset(f);
        cases[i].mutate(f);
        const uint64_t status = tdv_extension_descriptor_validate(f->descriptor_arg, f->ports_arg, f->port_count_arg);
        /* Counts the failure and goes on, so one run reports every wrong case. */
        if (status != cases[i].expected) {
            fprintf(stderr, "descriptor case \"%s\": %llu, expected %u\n", cases[i].name,
                    (unsigned long long)status, (unsigned)cases[i].expected);
            ++failures;
        }
    }
    free(f);
}

/* ---- Opus ---- */

#define FRAME 960
/* Defined here because standard C11 does not promise M_PI in math.h. */
#define PI 3.14159265358979323846

/* Writes a half-amplitude tone at 48 kHz, the same value in each interleaved channel. `start` is
   the position in sample frames, so successive calls that advance it continue the wave without a
   jump in phase. */
static void sine(float* out, size_t frames, size_t channels, double hz, size_t start) {
    for (size_t i = 0; i < frames; ++i) {
        const float value = (float)(0.5 * sin(2.0 * PI * hz * (double)(start + i) / 48000.0));
        for (size_t c = 0; c < channels; ++c) out[i * channels + c] = value;
    }
}

static void test_opus_creation_and_arguments(void) {
    CHECK(tdv_opus_encoder_create(44100, 1, 0) == NULL);
    CHECK(tdv_opus_encoder_create(48000, 3, 0) == NULL);
    CHECK(tdv_opus_encoder_create(48000, 0, 0) == NULL);
    /* Bitrates are given in kbit/s, so a value this large does not fit the encoder's range once
       multiplied by 1000. */
    CHECK(tdv_opus_encoder_create(48000, 1, UINT32_MAX) == NULL);
    /* 2147484 kbit/s is just above INT32_MAX bits per second. */
    CHECK(tdv_opus_encoder_create(48000, 1, 2147484) == NULL);
    /* 2147483 kbit/s is 2147483000 bits per second, just under INT32_MAX (2147483647), and so the
       largest value that is accepted. */
    TdvOpusEncoder* widest = tdv_opus_encoder_create(48000, 1, 2147483);
    CHECK(widest != NULL);
    tdv_opus_encoder_destroy(widest);
    CHECK(tdv_opus_max_packet_bytes() == 4000);

    static float samples[2 * FRAME];
    static uint8_t packet[TDV_OPUS_MAX_PACKET_BYTES];
    /* Filled as stereo and shared by both encoders. The mono one simply reads the first 960
       floats, which is enough where only lengths and statuses are checked. */
    sine(samples, FRAME, 2, 440.0, 0);

    TdvOpusEncoder* mono = tdv_opus_encoder_create(48000, 1, 64);
    TdvOpusEncoder* stereo = tdv_opus_encoder_create(48000, 2, 0);
    CHECK(mono != NULL && stereo != NULL);
    if (mono == NULL || stereo == NULL) return;

    /* The count argument is the total number of floats over all channels: 960 for mono and 1920
       for stereo, 20 ms at 48 kHz in both cases. */
    int32_t length = tdv_encode_opus(mono, samples, FRAME, packet, sizeof packet);
    CHECK(length > 0 && length <= 4000);
    CHECK(tdv_encode_opus(mono, samples, FRAME - 1, packet, sizeof packet) == TDV_OPUS_WRONG_SAMPLE_COUNT);
    /* Two whole mono frames are refused too: one call encodes exactly one frame. */
    CHECK(tdv_encode_opus(mono, samples, 2 * FRAME, packet, sizeof packet) == TDV_OPUS_WRONG_SAMPLE_COUNT);
    length = tdv_encode_opus(stereo, samples, 2 * FRAME, packet, sizeof packet);
    CHECK(length > 0 && length <= 4000);
    CHECK(tdv_encode_opus(stereo, samples, FRAME, packet, sizeof packet) == TDV_OPUS_WRONG_SAMPLE_COUNT);

    CHECK(tdv_encode_opus(NULL, samples, FRAME, packet, sizeof packet) == TDV_OPUS_NULL_ARGUMENT);
    CHECK(tdv_encode_opus(mono, NULL, FRAME, packet, sizeof packet) == TDV_OPUS_NULL_ARGUMENT);
    CHECK(tdv_encode_opus(mono, samples, FRAME, NULL, sizeof packet) == TDV_OPUS_NULL_ARGUMENT);
    /* The pointers are checked before the count. */
    CHECK(tdv_encode_opus(mono, NULL, 7, packet, sizeof packet) == TDV_OPUS_NULL_ARGUMENT);
    CHECK(tdv_opus_encoder_set_bitrate(NULL, 64) == TDV_OPUS_NULL_ARGUMENT);
    /* Must do nothing and return, like free(NULL). */
    tdv_opus_encoder_destroy(NULL);

    CHECK(tdv_opus_encoder_set_bitrate(mono, 0) == 0);
    CHECK(tdv_opus_encoder_set_bitrate(mono, 64) == 0);
    CHECK(tdv_opus_encoder_set_bitrate(mono, UINT32_MAX) == TDV_OPUS_ENCODER_FAILED);
    /* The limit is the same as at creation, but an existing encoder reports it as a status instead
       of a NULL encoder. */
    CHECK(tdv_opus_encoder_set_bitrate(mono, 2147484) == TDV_OPUS_ENCODER_FAILED);
    /* A refused bitrate leaves the encoder working. */
    length = tdv_encode_opus(mono, samples, FRAME, packet, sizeof packet);
    CHECK(length > 0 && length <= 4000);

    /* Samples outside [-1, 1], NaN and infinities encode without failure. */
    for (size_t i = 0; i < FRAME; ++i) samples[i] = (i % 4 == 0) ? NAN : (i % 4 == 1) ? INFINITY : (i % 4 == 2) ? -INFINITY : 3.0f;
    length = tdv_encode_opus(mono, samples, FRAME, packet, sizeof packet);
    CHECK(length > 0 && length <= 4000);

    tdv_opus_encoder_destroy(mono);
    tdv_opus_encoder_destroy(stereo);
}

/* A capacity below 4000 is refused before encoding: an encoder that was refused and a twin that
 * was not still produce the same next packet. */
static void test_opus_small_buffer_leaves_state(void) {
    static float samples[3 * FRAME];
    static uint8_t packet_a[TDV_OPUS_MAX_PACKET_BYTES];
    static uint8_t packet_b[TDV_OPUS_MAX_PACKET_BYTES];
    sine(samples, 3 * FRAME, 1, 523.25, 0);
    TdvOpusEncoder* a = tdv_opus_encoder_create(48000, 1, 32);
    TdvOpusEncoder* b = tdv_opus_encoder_create(48000, 1, 32);
    CHECK(a != NULL && b != NULL);
    if (a == NULL || b == NULL) return;
    /* One packet each first, so that the encoders are compared from a state that already depends
       on earlier audio. */
    CHECK(tdv_encode_opus(a, samples, FRAME, packet_a, sizeof packet_a) > 0);
    CHECK(tdv_encode_opus(b, samples, FRAME, packet_b, sizeof packet_b) > 0);
    memset(packet_a, SENTINEL, sizeof packet_a);
    /* Refused for its capacity alone, one byte under 4000, whatever size the packet would have
       had. */
    CHECK(tdv_encode_opus(a, samples + FRAME, FRAME, packet_a, 3999) == TDV_OPUS_BUFFER_TOO_SMALL);
    CHECK(all_sentinel(packet_a, sizeof packet_a));
    /* The same samples again: had the refused call advanced the encoder, this packet could differ
       from the twin's. */
    const int32_t length_a = tdv_encode_opus(a, samples + FRAME, FRAME, packet_a, sizeof packet_a);
    const int32_t length_b = tdv_encode_opus(b, samples + FRAME, FRAME, packet_b, sizeof packet_b);
    CHECK(length_a > 0 && length_a == length_b);
    /* The length is tested again because a negative status cast to size_t would make memcmp read
       far past the buffers. */
    CHECK(length_a > 0 && memcmp(packet_a, packet_b, (size_t)length_a) == 0);
    tdv_opus_encoder_destroy(a);
    tdv_opus_encoder_destroy(b);
}

/* Frequency of a decoded tone from its rising zero crossings. */
static double measured_hz(const opus_int16* pcm, size_t count, size_t channels, size_t channel) {
    size_t first = 0;
    size_t last = 0;
    size_t crossings = 0;
    for (size_t i = 1; i < count; ++i) {
        const opus_int16 before = pcm[(i - 1) * channels + channel];
        const opus_int16 now = pcm[i * channels + channel];
        /* Zero counts as the upper side, so a wave passing through an exact 0 is counted once per
           period and not twice. */
        if (before < 0 && now >= 0) {
            if (crossings == 0) first = i;
            last = i;
            ++crossings;
        }
    }
    /* One crossing spans no period, and the division below would be by zero; the 0.0 then fails
       the caller's tolerance. */
    if (crossings < 2) return 0.0;
    /* n crossings enclose n - 1 periods: 11 of them spread over 1091 samples give 10 * 48000 /
       1091, about 439.96 Hz. */
    return (double)(crossings - 1) * 48000.0 / (double)(last - first);
}

static void test_opus_sine_keeps_frequency(size_t channels, double hz) {
    /* An enum constant, because the size of a static array must be a constant expression in C. 50
       frames of 20 ms make one second. */
    enum { FRAMES = 50 };
    static float samples[2 * FRAME];
    static uint8_t packet[TDV_OPUS_MAX_PACKET_BYTES];
    static opus_int16 decoded[2 * FRAME * FRAMES];
    TdvOpusEncoder* encoder = tdv_opus_encoder_create(48000, (uint8_t)channels, 64);
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, (int)channels, &error);
    CHECK(encoder != NULL && decoder != NULL);
    if (encoder == NULL || decoder == NULL) return;
    /* Counted per channel, as libopus does, hence the factor `channels` wherever it indexes the
       interleaved output. */
    size_t produced = 0;
    for (size_t f = 0; f < FRAMES; ++f) {
        /* The start moves on by one frame each round, so the encoder hears one unbroken tone. */
        sine(samples, FRAME, channels, hz, f * FRAME);
        const int32_t length = tdv_encode_opus(encoder, samples, channels * FRAME, packet, sizeof packet);
        CHECK(length > 0 && length <= 4000);
        /* A failed encode must not reach the decoder as a negative length. */
        if (length <= 0) break;
        const int got = opus_decode(decoder, packet, length, decoded + produced * channels, FRAME, 0);
        CHECK(got == FRAME);
        if (got != FRAME) break;
        produced += FRAME;
    }
    /* The last half second, well past the codec's start-up. */
    const size_t tail = 25 * FRAME;
    /* Skipped when the loop stopped early: that failure is already counted, and the tail would
       include samples that were never decoded. */
    if (produced == (size_t)FRAMES * FRAME) {
        for (size_t c = 0; c < channels; ++c) {
            const double measured = measured_hz(decoded + (produced - tail) * channels, tail, channels, c);
            /* Allows 1 percent, that is 4.4 Hz at 440 Hz, which leaves room for crossings being
               located only to whole samples. */
            if (fabs(measured - hz) > hz * 0.01) {
                fprintf(stderr, "decoded tone at %.2f Hz on channel %zu, encoded %.2f Hz\n", measured, c, hz);
                ++failures;
            }
        }
    }
    opus_decoder_destroy(decoder);
    tdv_opus_encoder_destroy(encoder);
}

/* The order matters for the engine tests: the handle test needs the empty table that the create
   test leaves behind. */
int main(void) {
    test_versions();
    test_engine_create_checks();
    test_engine_handles();
    test_descriptor_validation();
    test_opus_creation_and_arguments();
    test_opus_small_buffer_leaves_state();
    /* Run in mono and in stereo; the stereo run measures each channel separately. */
    test_opus_sine_keeps_frequency(1, 440.0);
    test_opus_sine_keeps_frequency(2, 997.0);
    /* `failures` is shared by the whole run, so the exit code is nonzero if a single check went
       wrong in one of the tests. */
    if (failures != 0) {
        fprintf(stderr, "abi conformance: %d failure(s)\n", failures);
        return 1;
    }
    puts("abi conformance: ok");
    return 0;
}
