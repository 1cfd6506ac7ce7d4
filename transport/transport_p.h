// Private parts of the transport core, shared by the core, the push thread
// and the white-box tests.
#pragma once

#include <vx5/transport.h>

#include <QList>

#include <atomic>
#include <cstdint>

namespace vx5::detail {

// A message still growing beyond this many bytes is no SysEx a device sends
// (the largest real dumps are a few MiB): it is dropped and counted, so that
// a peer that never sends 0xF7 cannot use up the host's memory.
inline constexpr qsizetype kMaxPendingMessage = qsizetype(64) << 20;

// A finished message's storage up to this size is kept for the next one, so
// that a run of long messages does not grow a fresh buffer each time.
inline constexpr qsizetype kMaxKeptCapacity = qsizetype(4) << 20;

} // namespace vx5::detail

// The observers in registration order (not owned) and the message being
// assembled (owned by the transport until it is complete).
struct TMIDIObserverRecord {
    QList<TMIDIReaderRefConInterface*> observers;
    TMIDIEvent* m_pendingEvent = nullptr;
    // The bytes of m_pendingEvent assembled so far, as the walk in read()
    // left them; its size runs ahead.
    qsizetype pendingSize = 0;
    // Where the next byte of m_pendingEvent goes and where its size ends,
    // for read()'s common case, which appends there and moves only
    // pendingEnd on; the walk brings pendingSize up to date from it. Both
    // null when no message is pending.
    unsigned char* pendingEnd = nullptr;
    unsigned char* pendingLimit = nullptr;
    // Set when a message was dropped for its size: the bytes that follow
    // are skipped up to the next 0xF0 or channel status byte. Guarded by the
    // transport's mutex, like m_pendingEvent.
    bool discarding = false;
    // The size limit of a pending message; lowered only by white-box tests.
    qsizetype maxPending = vx5::detail::kMaxPendingMessage;
    // Empty storage of a finished message, for the next message to grow in.
    // Handed between the receive thread and the push thread, hence atomic.
    std::atomic<TMIDIEvent*> spare{nullptr};
};

namespace vx5::detail {

// Every message the transport begins and ends is counted, so that a test
// (or a drill) can prove that nothing is lost or destroyed twice. Storage
// reused for a later message counts as a new message.
struct EventLedger {
    std::atomic<std::uint64_t> created{0};
    std::atomic<std::uint64_t> destroyed{0};
};
EventLedger& eventLedger();

// A new, empty message; `record` offers its spare storage, if any. Throws
// std::bad_alloc when no memory is left.
TMIDIEvent* newEvent(TMIDIObserverRecord* record = nullptr);
// Ends a message: counted as destroyed, and its storage kept in `record`
// for the next message when it is not too large (else freed).
void finishEvent(TMIDIObserverRecord& record, TMIDIEvent* event);
void destroyEvent(TMIDIEvent* event);

} // namespace vx5::detail
