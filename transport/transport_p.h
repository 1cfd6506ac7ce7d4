// Private parts of the transport core, shared by the core, the push thread
// and the white-box tests.
#pragma once

#include <vx5/transport.h>

#include <QList>

#include <atomic>
#include <cstdint>

// The observers in registration order (not owned) and the message being
// assembled (owned by the transport until it is complete).
struct TMIDIObserverRecord {
    QList<TMIDIReaderRefConInterface*> observers;
    TMIDIEvent* m_pendingEvent = nullptr;
};

namespace vx5::detail {

// Every message the transport creates and destroys is counted, so that a
// test (or a drill) can prove that nothing is lost or destroyed twice.
struct EventLedger {
    std::atomic<std::uint64_t> created{0};
    std::atomic<std::uint64_t> destroyed{0};
};
EventLedger& eventLedger();

TMIDIEvent* newEvent();
void destroyEvent(TMIDIEvent* event);

} // namespace vx5::detail
