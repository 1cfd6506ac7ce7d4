// The operations of the MIDI service that the transport calls: clients,
// ports, endpoints, names, sending, the host clock and the small string and
// UUID services. They are served by whichever backend serves the process
// (see <vx5/midi.h>). Internal to libvx5_transport.
#pragma once

#include <vx5/midi.h>

#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace vx5::midi {

namespace detail {
struct InputHerald; // input_threads.h
}

// Called on the service's receive thread with each packet list from a
// connected source: the list, the reference given when the port was made and
// the one given when the source was connected. Lists handed to it are
// well-formed (readTrusted() may read them).
using MIDIReadProc = void (*)(const MIDIPacketList* list, void* readProcRefCon,
                              void* srcConnRefCon);

enum class MIDIPropertyID { Name };

// A reader of a list that the service built or checked itself, whose extent
// is therefore not looked at again. Never for lists from elsewhere.
inline PacketListReader readTrusted(const MIDIPacketList* list)
{
    return PacketListReader(list, static_cast<std::size_t>(-1) / 2);
}

OSStatus MIDIClientCreate(const QByteArray& name, MIDIClientRef* client);
// Disposes the client and every port it still has.
OSStatus MIDIClientDispose(MIDIClientRef client);

OSStatus MIDIInputPortCreate(MIDIClientRef client, const QByteArray& name, MIDIReadProc readProc,
                             void* refCon, MIDIPortRef* port);
OSStatus MIDIOutputPortCreate(MIDIClientRef client, const QByteArray& name, MIDIPortRef* port);
// From now on `readProc` of `port` receives the source's packet lists with
// `connRefCon`.
OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon);
// `herald` wakes the thread that the input port's messages go on to from its
// read procedure (input_threads.h). A backend whose server hands it input
// ahead of the receive thread announces each SysEx that begins, there and
// then; the others need not. Once per port: a second herald is refused.
OSStatus MIDIPortSetHerald(MIDIPortRef port, std::shared_ptr<detail::InputHerald> herald);
// After it returns, an input port's read procedure is not running (unless
// the call was made from within it) and will not run again.
OSStatus MIDIPortDispose(MIDIPortRef port);

ItemCount MIDIGetNumberOfSources();
ItemCount MIDIGetNumberOfDestinations();
// The endpoint at a 0-based position, or 0 when there is none.
MIDIEndpointRef MIDIGetSource(ItemCount index);
MIDIEndpointRef MIDIGetDestination(ItemCount index);

// The property's value in the service's 8-bit text (UTF-8); `value` stays
// unset when the object has no such property.
OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, MIDIPropertyID property,
                                     std::optional<QByteArray>* value);

// Starts a list in `list`; returns the position of its first packet.
std::uint8_t* MIDIPacketListInit(MIDIPacketList* list);
// Appends one packet after `current` (the position that Init or the last Add
// returned) in a list buffer of `listSize` bytes. Returns the new packet's
// position, or null when it does not fit.
std::uint8_t* MIDIPacketListAdd(MIDIPacketList* list, std::size_t listSize, std::uint8_t* current,
                                MIDITimeStamp time, std::size_t length, const void* data);

// Sends a well-formed list from an output port to a destination.
OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list);

// The current host time (CLOCK_MONOTONIC, nanoseconds).
MIDITimeStamp AudioGetCurrentHostTime();

// The service's 8-bit text as a string; nothing when it is not valid UTF-8,
// which is text the service cannot hand over.
std::optional<QString> stringFromServiceText(const QByteArray& text);

// A new random (version 4) UUID from the kernel's random source.
QUuid newUuid();

} // namespace vx5::midi
