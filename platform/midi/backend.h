// What every backend of the MIDI service provides, and the pieces that the
// backends share. Each backend lives in its own folder (inprocess/, jack/)
// with the same few files.
#pragma once

#include "midi_service.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace vx5::midi::detail {

class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;
    virtual Backend kind() const = 0;

    virtual OSStatus createClient(const QByteArray& name, MIDIClientRef* client) = 0;
    virtual OSStatus disposeClient(MIDIClientRef client) = 0;
    virtual OSStatus createInputPort(MIDIClientRef client, const QByteArray& name,
                                     MIDIReadProc readProc, void* refCon, MIDIPortRef* port) = 0;
    virtual OSStatus createOutputPort(MIDIClientRef client, const QByteArray& name,
                                      MIDIPortRef* port) = 0;
    virtual OSStatus connectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon) = 0;
    virtual OSStatus disposePort(MIDIPortRef port) = 0;
    // See MIDIPortSetHerald(). A backend whose receive thread is the first
    // of its threads to see input has nothing to announce ahead of it, and
    // keeps no herald.
    virtual OSStatus setHerald(MIDIPortRef /*port*/, std::shared_ptr<InputHerald> /*herald*/)
    {
        return kStatusOK;
    }

    virtual ItemCount sourceCount() = 0;
    virtual ItemCount destinationCount() = 0;
    virtual MIDIEndpointRef source(ItemCount index) = 0;
    virtual MIDIEndpointRef destination(ItemCount index) = 0;
    virtual OSStatus name(MIDIObjectRef object, std::optional<QByteArray>* value) = 0;

    // `list` is well-formed and `size` bytes long.
    virtual OSStatus send(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list,
                          std::size_t size) = 0;
};

// The backend that serves the process; chosen on the first call.
ServiceBackend& backend();

// A new handle, unique in the process and never 0; handles are not reused.
MIDIObjectRef newHandle();

// Guards a callback that one side runs and another side ends: after close()
// returns, no call is inside (but the caller's own, when close() is called
// from within a call) and none enters again.
class CallbackGate {
public:
    // False once the gate is closed: then the callback must not be called.
    bool enter();
    void leave();
    void close();

private:
    std::mutex m_mutex;
    std::condition_variable m_left;
    std::vector<std::thread::id> m_inside;
    bool m_closed = false;
};

// Tells the host's port-change callback (see setPortsChangedCallback) that
// the list of sources or destinations has changed. Callable from any thread
// of the service that may block for a moment (never the JACK process
// thread); changes close together give one call.
void portsChanged();

// Appends `length` bytes stamped `time` to a list held in `list`: one packet,
// or as many as it takes when they exceed kMaxPacketData.
void appendPackets(QByteArray& list, MIDITimeStamp time, const void* data, std::size_t length);

} // namespace vx5::midi::detail
