/* tindervox C interface: what every function shares. Status codes, the versioned-structure header,
 * the 24-byte handle and the version functions of the session interface.
 *
 * Rules every function follows:
 * - A status is a 64-bit value: the low 32 bits hold one of the TDV_STATUS_* codes, the high 32
 *   bits are zero. Results are written through out pointers, and only when the status is
 *   TDV_STATUS_OK.
 * - In a process forked from the one that first used this interface, a function that takes or
 *   creates an engine answers TDV_STATUS_FOREIGN_EPOCH before it reads any argument, so before
 *   every check below (session.h, tdv_session_engine_create).
 * - Pointers are checked for NULL (TDV_STATUS_NULL_POINTER) and alignment
 *   (TDV_STATUS_MISALIGNED_POINTER) before anything else: u32 results and version records must be
 *   4-aligned, records, handles and input structures 8-aligned. Out pointers are checked first.
 *   Where a function states an order of its own, that order comes first: a pointer held in an
 *   input structure (a text) is checked with its field, in field order, and
 *   tdv_extension_descriptor_validate, with tdv_session_engine_register_extension that checks as
 *   it does, looks at its `ports` argument only after the descriptor's own fields (extension.h).
 * - Input structures begin with a TdvAbiVersion header, checked in this order: abi_major must be 1,
 *   abi_minor no newer than the function knows, struct_size at least the structure's minimum. Bytes
 *   beyond the size the library knows are never read.
 * - Texts are a pointer plus a u32 byte length, UTF-8, never NUL-terminated.
 * - No function unwinds into its caller: an internal failure is TDV_STATUS_INTERNAL_PANIC. */
#ifndef TINDERVOX_CONVENTIONS_H
#define TINDERVOX_CONVENTIONS_H

#include <stddef.h>
#include <stdint.h>

#if UINTPTR_MAX != 0xFFFFFFFFFFFFFFFFu
#error "the tindervox C interface is defined for 64-bit targets only"
#endif

/* Shared with extension.h, which repeats these definitions so that it stands alone. */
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

typedef uint64_t TdvSessionStatus;

#define TDV_STATUS_OK 0
#define TDV_STATUS_NULL_POINTER 1
/* Code 2 is reserved and never produced. */
#define TDV_STATUS_UNSUPPORTED_ABI_MAJOR 3
#define TDV_STATUS_INVALID_STRUCT_SIZE 4
#define TDV_STATUS_INVALID_HANDLE 5
#define TDV_STATUS_STALE_HANDLE 6
#define TDV_STATUS_HANDLE_TABLE_FULL 7
#define TDV_STATUS_INTERNAL_PANIC 8
#define TDV_STATUS_MISALIGNED_POINTER 9
#define TDV_STATUS_INVALID_ARGUMENT 10
#define TDV_STATUS_FOREIGN_EPOCH 11
#define TDV_STATUS_INVALID_STATE 12
#define TDV_STATUS_NOT_READY 13
#define TDV_STATUS_OPERATION_FAILED 14
#define TDV_STATUS_CLOSED 15
#define TDV_STATUS_OUT_OF_RANGE 16
#define TDV_STATUS_UNSUPPORTED_ABI_MINOR 17

#define TDV_SESSION_ABI_MAJOR 1
#define TDV_SESSION_ABI_MINOR 1

/* Handed out by value; tag 0 is never valid and a generation is never 0. A handle is looked up in
 * this order: tag 0, or the tag of another kind of handle: TDV_STATUS_INVALID_HANDLE (5); the epoch
 * of another table (a session or batch handle of another engine): TDV_STATUS_FOREIGN_EPOCH (11);
 * an index beyond the table: TDV_STATUS_INVALID_HANDLE (5); a generation the slot does not have,
 * generation 0 included, or a slot emptied by its destroy or release: TDV_STATUS_STALE_HANDLE (6).
 * On an engine that never had a session, a session handle is TDV_STATUS_INVALID_HANDLE (5) to
 * tdv_session_compile, _start, _stop, _destroy and _get_state, and finds an empty slot (6) when
 * polled. */
typedef struct TdvHandle {
    uint32_t tag;
    uint32_t index;
    uint64_t generation;
    uint64_t epoch;
} TdvHandle;

#define TDV_HANDLE_TAG_ENGINE 1
#define TDV_HANDLE_TAG_SESSION 2
#define TDV_HANDLE_TAG_AUDIO_BATCH 3

/* Writes {8, 1, 1}. */
TDV_API TdvSessionStatus tdv_session_abi_get_version(TdvAbiVersion* out);
/* Whether a caller built against (major, minor) with a header of struct_size bytes is served:
 * TDV_STATUS_OK, or the code of the first check that fails (major, then minor, then size). */
TDV_API TdvSessionStatus tdv_session_abi_is_compatible(uint32_t abi_major, uint16_t abi_minor,
                                                       uint32_t struct_size);

#ifdef __cplusplus
}
#endif

#endif
