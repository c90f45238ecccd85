/* tindervox extension interface: what a native extension describes and exchanges with the engine.
 *
 * Self-contained (it needs only stdint.h and stddef.h), so an extension library builds against this
 * one file and links nothing of the engine. A library exports TDV_EXTENSION_LIBRARY_ENTRY; the
 * engine calls it once and then acquires each registration. Every extension function returns a
 * TdvExtensionResult: status in the low 32 bits (0 success), a detail code in the high 32 bits.
 * Texts are a pointer plus a u32 byte length, UTF-8, never NUL-terminated, at most 1024 bytes. */
#ifndef TINDERVOX_EXTENSION_H
#define TINDERVOX_EXTENSION_H

#include <stddef.h>
#include <stdint.h>

/* The same definitions as in conventions.h, repeated so that this header stands alone. */
#ifndef TDV_API
#if defined(__GNUC__)
#define TDV_API __attribute__((visibility("default")))
#else
#define TDV_API
#endif
#endif

#ifndef TDV_ABI_VERSION_DEFINED
#define TDV_ABI_VERSION_DEFINED
/* The first 8 bytes of every versioned structure, and the whole version record. */
typedef struct TdvAbiVersion {
    uint32_t struct_size;
    uint16_t abi_major;
    uint16_t abi_minor;
} TdvAbiVersion;
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define TDV_EXTENSION_ABI_MAJOR 1
#define TDV_EXTENSION_ABI_MINOR 2

/* Statuses of the extension helpers: the session interface's codes under the names used here. */
#define TDV_EXTENSION_OK 0
#define TDV_EXTENSION_NULL_POINTER 1
#define TDV_EXTENSION_UNSUPPORTED_ABI_MAJOR 3
#define TDV_EXTENSION_INVALID_STRUCT_SIZE 4
#define TDV_EXTENSION_INTERNAL_PANIC 8
#define TDV_EXTENSION_MISALIGNED_POINTER 9
#define TDV_EXTENSION_INVALID_ARGUMENT 10
#define TDV_EXTENSION_UNSUPPORTED_ABI_MINOR 17

#define TDV_EXTENSION_MAX_PORTS 64
#define TDV_EXTENSION_MAX_TEXT_BYTES 1024
#define TDV_EXTENSION_MAX_PAYLOAD_BYTES 1048576
#define TDV_EXTENSION_MAX_REGISTRATIONS 64

typedef uint64_t TdvExtensionResult;
#define TDV_EXTENSION_RESULT(status, detail) \
    ((TdvExtensionResult)(uint32_t)(status) | ((TdvExtensionResult)(uint32_t)(detail) << 32))

#define TDV_EXTENSION_KIND_SOURCE 1
#define TDV_EXTENSION_KIND_OPERATOR 2
#define TDV_EXTENSION_KIND_ENDPOINT 3

/* One registration: minor 0 to 2, at least 40 bytes. A rule below that it breaks is
 * TDV_EXTENSION_INVALID_ARGUMENT (10) unless it says otherwise. */
typedef struct TdvExtensionDescriptor {
    TdvAbiVersion header;
    /* A TDV_EXTENSION_KIND_* value. */
    uint32_t kind;
    /* Both non-zero. */
    uint32_t revision;
    uint32_t implementation_generation;
    /* The length of the port array, equal to the count passed beside it: at most
     * TDV_EXTENSION_MAX_PORTS (64) in the record, but each kind has a fixed shape: a source exactly
     * 1 port, an output; an operator exactly 2, one input and one output; an endpoint exactly 1, an
     * input. */
    uint32_t port_count;
    /* 1 to 1024 bytes (NULL with a length: TDV_EXTENSION_NULL_POINTER, 1), UTF-8, not blank, kept
     * as given; an engine refuses an id it holds already. A source's id is a source type id: at
     * most 255 bytes of lower-case ASCII, dot-separated segments (each a letter, then letters,
     * digits or single hyphens, ending in a letter or digit), at least two segments, then
     * "source", then at least one naming the source, and last "v" with a version number from 1
     * without a leading zero: "org.example.source.counter.v1". An operator's or an endpoint's id
     * is any such text: "endpoint" will do. */
    const char* id;
    uint32_t id_len;
    uint32_t padding0;
} TdvExtensionDescriptor;
#define TDV_EXTENSION_DESCRIPTOR_MIN_SIZE 40

#define TDV_EXTENSION_PORT_INPUT 1
#define TDV_EXTENSION_PORT_OUTPUT 2

/* One port: minor 0 to 2, at least 80 bytes; an array of them lies 80 bytes apart. Each text is at
 * most 1024 bytes of UTF-8 (NULL with a length: TDV_EXTENSION_NULL_POINTER, 1); a rule below that a
 * port breaks is TDV_EXTENSION_INVALID_ARGUMENT (10). */
typedef struct TdvExtensionPort {
    TdvAbiVersion header;
    /* TDV_EXTENSION_PORT_INPUT or TDV_EXTENSION_PORT_OUTPUT. */
    uint32_t direction;
    /* 0 or 1. */
    uint32_t required;
    /* Not blank, and unique (byte for byte) among the registration's ports. */
    const char* name;
    uint32_t name_len;
    uint32_t padding0;
    /* Not blank; ids beginning with "tdv.signal." are reserved for the engine. */
    const char* signal_id;
    uint32_t signal_id_len;
    uint32_t padding1;
    /* Empty (length 0) for no role; a role given is not blank. */
    const char* role;
    uint32_t role_len;
    uint32_t padding2;
    /* Not blank. */
    const char* schema;
    uint32_t schema_len;
    uint32_t padding3;
} TdvExtensionPort;
#define TDV_EXTENSION_PORT_MIN_SIZE 80

/* A signal handed to the extension: {56, 1, 2}. The payload is valid, and read-only, during the
 * call only. */
typedef struct TdvExtensionInput {
    TdvAbiVersion header;
    const uint8_t* payload;
    uint64_t payload_len;
    uint64_t session_timestamp_ns;
    /* 0 when the signal has none. */
    uint64_t source_timestamp_ns;
    uint64_t duration_ns;
    uint64_t sequence_number;
} TdvExtensionInput;

#define TDV_EXTENSION_OUTPUT_END_OF_STREAM 1u
#define TDV_EXTENSION_OUTPUT_TERMINAL 2u

/* A signal the extension writes: the engine hands it {56, 1, 2}, a zero-filled buffer of
 * `capacity` bytes and zeros; the extension writes up to `capacity` bytes, sets `length`, `flags`
 * and the times, and leaves `buffer` and `capacity` as they were. A session time of 0 asks the
 * engine to stamp the signal; source time and duration 0 mean none. End of stream has length 0. */
typedef struct TdvExtensionOutput {
    TdvAbiVersion header;
    uint8_t* buffer;
    uint32_t capacity;
    uint32_t length;
    /* TDV_EXTENSION_OUTPUT_* bits; no others. */
    uint32_t flags;
    uint32_t padding0;
    uint64_t session_timestamp_ns;
    uint64_t source_timestamp_ns;
    uint64_t duration_ns;
} TdvExtensionOutput;

/* Calls of one registration never overlap, whatever the thread. The threads they come from (with
 * the engine's names for its own; Linux keeps 15 bytes of a thread's name, so a host's tools show
 * "tdv-typed-sourc", "tindervox-sessi" and "tdv-c-extension"):
 * - open and create: the thread registering it (tdv_session_engine_register_extension, or the
 *   loading of the library).
 * - A source: prepare on the thread of tdv_session_start; source_next, then stop and finish, on the
 *   source's own thread "tdv-typed-source". A stop asks the source to end through the cancelled
 *   flag of its next source_next call, and waits for the call in progress: the stop is not bounded
 *   for a source, so a source_next that blocks holds the stop (and tdv_session_stop's return) for
 *   as long as it blocks.
 * - An operator: prepare, operator_process, stop and finish on the session's operator thread
 *   "tindervox-session-operators".
 * - An endpoint: prepare on the thread of tdv_session_start; endpoint_consume on its own thread
 *   "tdv-c-extension-endpoint"; stop and finish on the thread that stops the session (or unwinds
 *   the start). A stop first hands endpoint_consume everything the endpoint's input holds, and
 *   calls stop only then; it gives up once endpoint_consume has taken nothing for 1000 ms, a call
 *   that has not returned by then included, counts what it discarded as the endpoint's dropped
 *   frames and fails (TDV_STATUS_OPERATION_FAILED). A call of endpoint_consume that the stop gave
 *   up on is left to return on "tdv-c-extension-endpoint", which then calls stop and finish itself
 *   (neither when that call failed) and ends; nothing else of the registration runs before it
 *   returned, and tdv_session_engine_destroy waits for that thread before destroy and release.
 *   A session destroyed without a stop ends the endpoint after the call in progress.
 * - destroy, then release: on the thread that lets go of the registration last; for a registration
 *   on an engine, within tdv_session_engine_destroy (or the call that refused it).
 *
 * On an engine thread every callback runs with the signal mask of the host thread that started
 * the session (see tdv_session_engine_create): what the host blocked stays blocked, and a signal it
 * left unblocked may run the host's handler on that engine thread during the callback. On the
 * host's own threads (a prepare on the thread of tdv_session_start, say) the mask is the host's as
 * it is.
 *
 * A start that fails, or that a stop cancels, unwinds what it prepared. An endpoint or an operator
 * whose prepare succeeded gets stop and finish. A source that was prepared but not yet started gets
 * neither: after its prepare come only destroy and release. A prepare that failed is followed by
 * neither stop nor finish either.
 *
 * Calling the engine from a callback. Every thread above is the engine's own while it runs a
 * callback of a registration on that engine, open and create included when
 * tdv_session_engine_register_extension runs them, and so are destroy and release when it runs them
 * for a registration it refuses after open (an id the engine holds already, a session already
 * created). From inside such a callback, on the same engine:
 * - Once a tdv_session_engine_destroy has begun, the engine's handle is stale
 *   (TDV_STATUS_STALE_HANDLE, 6) to every call, before any rule below: every call on that engine
 *   from the destroy and release it runs answers 6.
 * - tdv_session_engine_destroy, tdv_session_engine_register_extension, tdv_session_compile,
 *   tdv_session_start, tdv_session_stop and tdv_session_destroy return TDV_STATUS_INVALID_STATE
 *   (12) at once and change nothing (a refused stop does not cancel a start, a refused destroy
 *   leaves the engine live). Each would otherwise wait for the very callback that makes it.
 * - No other call waits for a start or a stop, since that start or stop may be waiting for this
 *   callback. While a start or a stop (the one running this callback, or another) has the session,
 *   tdv_session_event_poll, the metrics polls and tdv_session_audio_poll return
 *   TDV_STATUS_INVALID_STATE (12) at once: the engine is busy starting or stopping. Once a
 *   tdv_session_destroy has begun, the session handle it ends is stale (6) to them. Otherwise a
 *   call answers as from any thread, waiting at most for another call's short work on the engine.
 *   tdv_session_get_state and tdv_session_engine_is_live always answer. */
/* open and create receive abi_major 1 and abi_minor 0. */
typedef TdvExtensionResult (*TdvExtensionOpenFn)(void* user_data, uint32_t abi_major,
                                                 uint32_t abi_minor);
typedef TdvExtensionResult (*TdvExtensionCreateFn)(void* user_data, uint32_t abi_major,
                                                   uint32_t abi_minor, void** instance);
typedef TdvExtensionResult (*TdvExtensionInstanceFn)(void* instance);
typedef TdvExtensionResult (*TdvExtensionSourceNextFn)(void* instance, uint8_t cancelled,
                                                       TdvExtensionOutput* output);
typedef TdvExtensionResult (*TdvExtensionOperatorProcessFn)(void* instance,
                                                            const TdvExtensionInput* input,
                                                            TdvExtensionOutput* output);
typedef TdvExtensionResult (*TdvExtensionEndpointConsumeFn)(void* instance,
                                                            const TdvExtensionInput* input);
typedef TdvExtensionResult (*TdvExtensionReleaseFn)(void* user_data);

/* The functions of one registration: minor 0 to 2, at least 104 bytes.
 *
 * tdv_extension_descriptor_validate does not see this record. Registering (and loading a library)
 * checks it before calling open, and refuses it with TDV_EXTENSION_INVALID_ARGUMENT (10) when
 * user_data is NULL, when max_payload_bytes is 0 or above TDV_EXTENSION_MAX_PAYLOAD_BYTES (1 MiB),
 * when open, create, prepare, stop, finish, destroy or release is NULL, or when not exactly one of
 * source_next, operator_process and endpoint_consume is set, the one of the descriptor's kind. Its
 * header is checked as every input structure's (abi_major 1, else 3; abi_minor at most 2, else 17;
 * struct_size at least 104, else 4).
 *
 * Ownership of user_data passes to the engine when it calls open, and comes back only through
 * release. From open on, every failure (open or create failing, or the engine refusing the built
 * registration) runs destroy (when create gave an instance) and then release, once each, before the
 * call that registered it returns. A registration refused before open leaves user_data to its
 * caller, except one acquired from a library, whose release the engine calls once. Otherwise
 * destroy and release run once, in this order, when the engine lets go of the registration. */
typedef struct TdvExtensionCallbacks {
    TdvAbiVersion header;
    /* Not NULL: handed to open, create and release. */
    void* user_data;
    /* 1 to TDV_EXTENSION_MAX_PAYLOAD_BYTES: the size of every output buffer. */
    uint32_t max_payload_bytes;
    uint32_t padding0;
    TdvExtensionOpenFn open;
    TdvExtensionCreateFn create;
    TdvExtensionInstanceFn prepare;
    TdvExtensionSourceNextFn source_next;
    TdvExtensionOperatorProcessFn operator_process;
    TdvExtensionEndpointConsumeFn endpoint_consume;
    TdvExtensionInstanceFn stop;
    TdvExtensionInstanceFn finish;
    /* Its result is ignored. */
    TdvExtensionInstanceFn destroy;
    /* Its result is ignored. */
    TdvExtensionReleaseFn release;
} TdvExtensionCallbacks;
#define TDV_EXTENSION_CALLBACKS_MIN_SIZE 104

/* Fills the registration `index`; the port array stays the library's and is copied by the
 * engine. */
typedef TdvExtensionResult (*TdvExtensionAcquireFn)(void* user_data, uint32_t index,
                                                    TdvExtensionDescriptor* descriptor,
                                                    const TdvExtensionPort** ports,
                                                    uint32_t* port_count,
                                                    TdvExtensionCallbacks* callbacks);

/* What a library's entry fills in: the engine passes {32, 1, 2} and zeros; the library leaves
 * minor 2, 1 to 64 registrations, reserved 0 and an acquisition function. */
typedef struct TdvExtensionLibraryDescriptor {
    TdvAbiVersion header;
    uint32_t registration_count;
    uint32_t reserved;
    void* user_data;
    TdvExtensionAcquireFn acquire_registration;
} TdvExtensionLibraryDescriptor;

/* Loading a library runs its constructors before the engine checks anything of it. Symbols are
 * bound when it loads, so a library with an unresolved symbol fails to load. */
#define TDV_EXTENSION_LIBRARY_ENTRY "tdv_extension_library_v1"
typedef TdvExtensionResult (*TdvExtensionLibraryEntryFn)(TdvExtensionLibraryDescriptor* descriptor);

/* Helpers for extension authors, exported by the engine library. */

/* Writes {8, 1, 2}. */
TDV_API uint64_t tdv_extension_abi_get_version(TdvAbiVersion* out);
TDV_API uint64_t tdv_extension_abi_is_compatible(uint32_t abi_major, uint16_t abi_minor,
                                                 uint32_t struct_size);
/* Checks a descriptor and its `port_count` ports as registration does, with the same statuses:
 * every rule stated on TdvExtensionDescriptor and TdvExtensionPort, a source's id and each kind's
 * port shape included. What registration asks besides concerns the callbacks record alone (see
 * TdvExtensionCallbacks).
 * Its own order comes before the pointer rule of conventions.h: first `descriptor` (NULL, then
 * alignment), its header and its own fields (revision, implementation_generation, port_count
 * against `port_count`, kind, the id with a source's source type id rule, then port_count against
 * the kind's count); only then `ports` (NULL, alignment), each port in turn, and the directions the
 * kind needs. A descriptor at fault is reported as such even when `ports` is NULL or misaligned.
 * Registration checks in this order too, and only then the engine and the callbacks record
 * (session.h). */
TDV_API uint64_t tdv_extension_descriptor_validate(const TdvExtensionDescriptor* descriptor,
                                                   const TdvExtensionPort* ports,
                                                   uint32_t port_count);

#ifdef __cplusplus
}
#endif

#endif
