// The loopback driver's shared-memory ring as its one reader sees it: whether a compatible driver is
// installed, and a reader handle that claims the ring and takes runs of frames with consecutive
// timeline positions from it. The ring is written by another process and so is untrusted: the
// reader fixes the format at open, never lets the header steer a copy, and reports a header that
// changes, a write position that goes back, an object that no longer has the layout's size and a
// driver that ended or was replaced instead of reading on. The object is never mapped: every access
// goes through the descriptor (pread, pwrite), so an object that another process shrinks gives short
// reads where a mapping would fault the whole process. Internal to the engine: C linkage, never
// exported.
#pragma once

#include <cstdint>

// The reader handle: owned by one thread from tdv_asp_open_reader to tdv_asp_close_reader.
struct tdv_asp_reader;

namespace tindervox::platform::shim {

// Why a reader stopped handing out frames. Once not ok it stays so; the reader is closed then.
enum class LoopbackReaderStatus : std::uint32_t {
    ok = 0,
    // The sample rate, channel count, magic, version or size field differs from what open saw.
    header_changed = 1,
    // The write position went below the reader's position: the driver's ring began again.
    write_position_rewound = 2,
    // The object no longer has the layout's size, or reading it through the descriptor failed.
    ring_unreadable = 3,
    // The driver cleared its active flag once the reader had taken everything written, or the
    // object's name now leads to another object or to none: the driver ended or was restarted.
    driver_gone = 4,
};

}  // namespace tindervox::platform::shim

extern "C" {

// 1 when the platform's loopback object exists with the exact size and a header that is active and
// has the magic, version and size field; else 0. Reads the header through a read-only descriptor
// and closes it again.
int tdv_asp_is_installed(void);

// Opens the object as tdv_asp_is_installed checks it, with a channel count of 1 or 2, claims the
// ring's one reader slot and starts at the current write position. Null when the object is
// missing or incompatible, or another reader holds the claim. Readers claim under an exclusive,
// non-blocking file lock on the object, so that the claim's test and set are one step for readers
// without a mapping; one that finds the lock held counts the ring as claimed.
tdv_asp_reader* tdv_asp_open_reader(void);

// The same at a named object rather than the platform's: for a caller that lays out a ring of its
// own, such as a check of the reader against crafted rings. Null for a null name.
tdv_asp_reader* tdv_asp_open_reader_at(const char* object_name);

// The rate and channel count seen at open (48000 and 2 for a null handle).
std::uint32_t tdv_asp_sample_rate(const tdv_asp_reader* reader);
std::uint32_t tdv_asp_channels(const tdv_asp_reader* reader);
// The driver's counters as they stand (0 for a null handle).
std::uint64_t tdv_asp_drop_count(const tdv_asp_reader* reader);
std::uint64_t tdv_asp_timeline_reject_callback_count(const tdv_asp_reader* reader);

// ok for a null handle.
tindervox::platform::shim::LoopbackReaderStatus tdv_asp_reader_status(const tdv_asp_reader* reader);

// Copies the next run of frames with consecutive timeline positions, at most `max_frames` and at
// most what `destination` holds (`destination_samples` floats, interleaved at the channel count of
// open), and returns its length; `out_first_position` gets the timeline position of its first
// frame. A reader lapped by the driver skips to the oldest frame still in the ring; frames the
// driver may have overwritten during the copy are skipped too. 0 when nothing is available, an
// argument is null or 0, or the status is not ok (nothing is copied then). Checks, in this order:
// the object's size, the header against open, the write position against the reader's, and, when
// nothing is left to read, the active flag.
// No allocation and no lock; a few system calls on the descriptor, never a wait.
std::uint32_t tdv_asp_read_frames(tdv_asp_reader* reader, float* destination, std::uint32_t destination_samples,
                                  std::uint32_t max_frames, std::uint64_t* out_first_position);

// Opens the object's name afresh and compares what it leads to with the object this reader opened
// (device and inode); a name that is gone or leads elsewhere sets driver_gone. Returns the status
// (ok for a null handle). A failure to open other than a missing name proves nothing and changes
// nothing. Not for a loop that runs every read: it opens and closes a descriptor.
tindervox::platform::shim::LoopbackReaderStatus tdv_asp_check_object_identity(tdv_asp_reader* reader);

// Releases the claim (unless the object no longer has the layout's size), closes the object and
// frees the handle. Null is ignored.
void tdv_asp_close_reader(tdv_asp_reader* reader);

}  // extern "C"
