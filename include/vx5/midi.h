/// \file
/// The MIDI service that libvx5_transport runs on, as far as a host needs it:
/// which backend serves the process, the packet-list byte layout, the notice
/// of port changes, and the in-process sources and destinations that a host
/// (or a test) creates in its own process.
///
/// Two backends exist; one of them serves a process, chosen once, on first use
/// of the service (or earlier, with selectBackend()). The in-process backend
/// serves when no other one does.
///
/// In-process sources and destinations exist only while the in-process
/// backend serves; otherwise the calls that make, dispose or feed them do
/// nothing and return 0 or kStatusNotServing. Sources and destinations are
/// listed in the order they were made; disposing one moves the later ones up
/// by one.
///
/// Threading. Every function of the service may be called from any thread; the
/// service guards its state with locks of its own. The first use of the
/// service (or selectBackend()) makes the backend choice, which may wait a
/// few seconds for a JACK server to answer. The service runs threads of its
/// own: a receive thread, on which the input ports connected to a source
/// receive its packet lists (a transport's observers get their direct calls
/// there; with JACK, while no input comes it sleeps confined to the CPU
/// that the server's cycles run on, and it takes back the CPUs it had, a
/// host's choice among them, as soon as it wakes); with JACK, a watch thread
/// that follows the server's ports (JACK's real-time thread runs none of a
/// host's code); and, from the first non-empty setPortsChangedCallback() on,
/// the thread that calls the port-change callback. A destination's callback
/// runs on the thread that sends to it. disposeEndpoint() and
/// setPortsChangedCallback() wait for a call of the callback they end that
/// runs on another thread, so they must not be called while holding
/// something that call waits for. The packet-list reader and writer are
/// plain values with no lock: one thread at a time uses each of them.
///
/// Ownership and lifetimes. The backend that was chosen, and the threads of
/// the service, live until the process ends. Handles are plain numbers: 0 is
/// never valid, and a handle is never reused within the process. The service
/// keeps a copy of what it is handed: the port-change callback until it is
/// replaced or removed, a destination's callback until the destination is
/// disposed, the bytes given to sendFromSource() and
/// sendPacketListFromSource() (the caller's buffer is free again when the call
/// returns). An in-process source or destination that is never disposed lives
/// until the process ends. The packet list that a destination's callback is
/// given is the sender's, valid only during the call. A PacketListReader reads
/// a list and a PacketListWriter writes a buffer that stays its caller's and
/// must outlive it; neither copies nor frees it.
#pragma once

#include <vx5/export.h>

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

/// \namespace vx5
/// The vx5 libraries.

/// The MIDI service: backends, packet lists, port changes and in-process
/// endpoints.
namespace vx5::midi {

/// A handle of one of the service's objects; 0 is never a valid handle.
using MIDIObjectRef = std::uint32_t;
/// A handle of a client of the service.
using MIDIClientRef = MIDIObjectRef;
/// A handle of an input or output port of a client.
using MIDIPortRef = MIDIObjectRef;
/// A handle of a source or a destination.
using MIDIEndpointRef = MIDIObjectRef;
/// Host time in nanoseconds of CLOCK_MONOTONIC.
using MIDITimeStamp = std::uint64_t;
/// The result of an operation: kStatusOK or one of the negative codes below.
using OSStatus = std::int32_t;
/// A count of items (sources, destinations).
using ItemCount = std::size_t;

/// Results of the service's operations.
enum : OSStatus {
    kStatusOK = 0,                 ///< success
    kStatusInvalidClient = -1,     ///< no such client
    kStatusInvalidPort = -2,       ///< no such port, or a port of the wrong kind
    kStatusUnknownEndpoint = -3,   ///< no such endpoint, or it has gone
    kStatusWrongEndpointType = -4, ///< a source where a destination is needed, or back
    kStatusUnknownProperty = -5,   ///< the object has no such property
    kStatusInvalidPacketList = -6, ///< a packet list that runs past its end
    kStatusNotServing = -7,        ///< the backend asked for does not serve the process
    kStatusServiceFailed = -8,     ///< the backend refused (server gone, out of resources)
};

// ---------------------------------------------------------------------------
// Packet lists

/// A packet list. Never defined: a pointer to one addresses the first byte of
/// a list.
///
/// A packet list is a run of bytes, not a C structure: a 4-byte packet count,
/// then the packets back to back, each an 8-byte time stamp, a 2-byte data
/// length and that many data bytes. Every field is in the machine's byte order
/// and nothing is padded, so the next packet starts 10 bytes plus the data
/// length after the current one.
struct MIDIPacketList;

/// Bytes of a list's header, the packet count.
inline constexpr std::size_t kPacketListHeaderSize = 4;
/// Bytes of a packet's header: its time stamp and its data length.
inline constexpr std::size_t kPacketHeaderSize = 10;
/// The most data bytes one packet carries (its 2-byte length field).
inline constexpr std::size_t kMaxPacketData = 0xFFFF;

/// One packet as a reader sees it; `data` points into the list.
struct PacketView {
    MIDITimeStamp timeStamp = 0;        ///< the packet's time stamp, in host time
    std::size_t length = 0;             ///< the number of data bytes
    const std::uint8_t* data = nullptr; ///< the first data byte, inside the list
};

/// The field accessors that every reader and writer of the layout uses. They
/// check nothing: the caller has made sure that the bytes they touch lie
/// within the list.
namespace layout {
/// The packet count of the list whose first byte is at `list`.
inline std::uint32_t packetCount(const std::uint8_t* list)
{
    std::uint32_t count;
    std::memcpy(&count, list, sizeof count);
    return count;
}
/// Stores `count` as the packet count of the list whose first byte is at
/// `list`.
inline void setPacketCount(std::uint8_t* list, std::uint32_t count)
{
    std::memcpy(list, &count, sizeof count);
}
/// The packet whose header begins at `packet`; its data follows the header.
inline PacketView packetAt(const std::uint8_t* packet)
{
    PacketView view;
    std::uint16_t length;
    std::memcpy(&view.timeStamp, packet, sizeof view.timeStamp);
    std::memcpy(&length, packet + 8, sizeof length);
    view.length = length;
    view.data = packet + kPacketHeaderSize;
    return view;
}
/// Writes one packet at `at`: its header (`time`, `length`) and `length` bytes
/// from `data`. `length` <= kMaxPacketData; the caller has checked that it
/// fits. The list's packet count is left as it is.
inline void writePacket(std::uint8_t* at, MIDITimeStamp time, const void* data, std::size_t length)
{
    const auto length16 = static_cast<std::uint16_t>(length);
    std::memcpy(at, &time, sizeof time);
    std::memcpy(at + 8, &length16, sizeof length16);
    if (length)
        std::memcpy(at + kPacketHeaderSize, data, length);
}
} // namespace layout

/// Walks the packets of a list in order. The list stays its owner's and must
/// outlive the reader and the views it gives.
class PacketListReader {
public:
    /// A list of `size` bytes from anywhere: no packet is read past `size`. A
    /// size below the list header gives a reader that reads no packet and is
    /// not intact().
    PacketListReader(const void* list, std::size_t size)
        : m_list(static_cast<const std::uint8_t*>(list)), m_size(size)
    {
        if (m_size >= kPacketListHeaderSize)
            m_count = layout::packetCount(m_list);
        else
            m_broken = true;
        m_offset = kPacketListHeaderSize;
    }
    /// The packet count that the list's header states (0 when the list is
    /// shorter than its header).
    std::uint32_t count() const { return m_count; }

    /// The next packet, into `packet`; false after the last one, and at a
    /// packet that would run past the end of the list (then intact() is
    /// false). `packet` is left as it was when the answer is false.
    bool next(PacketView& packet)
    {
        if (m_broken || m_read == m_count)
            return false;
        if (m_size - m_offset < kPacketHeaderSize) {
            m_broken = true;
            return false;
        }
        PacketView view = layout::packetAt(m_list + m_offset);
        if (m_size - m_offset - kPacketHeaderSize < view.length) {
            m_broken = true;
            return false;
        }
        packet = view;
        m_offset += kPacketHeaderSize + view.length;
        ++m_read;
        return true;
    }

    /// Walks the whole list (what is left of it); true when every counted
    /// packet lies within it.
    bool check()
    {
        PacketView packet;
        while (next(packet)) {
        }
        return intact();
    }

    /// False once a packet was found to run past the end of the list, or when
    /// the list is shorter than its header.
    bool intact() const { return !m_broken; }
    /// Bytes from the start of the list to the end of the last packet read.
    std::size_t extent() const { return m_offset; }

private:
    const std::uint8_t* m_list;
    std::size_t m_size;
    std::size_t m_offset = 0;
    std::uint32_t m_count = 0;
    std::uint32_t m_read = 0;
    bool m_broken = false;
};

/// Builds a list in a buffer of the caller's, which must outlive the writer
/// and the list() it gives.
class PacketListWriter {
public:
    /// Starts an empty list; a buffer smaller than the list header takes no
    /// packets and has size() 0.
    PacketListWriter(void* buffer, std::size_t capacity)
        : m_list(static_cast<std::uint8_t*>(buffer)), m_capacity(capacity)
    {
        if (m_capacity >= kPacketListHeaderSize) {
            layout::setPacketCount(m_list, 0);
            m_size = kPacketListHeaderSize;
        }
    }

    /// Appends one packet of `length` bytes from `data`, stamped `time`; false,
    /// and nothing written, when it does not fit or `length` is above
    /// kMaxPacketData.
    bool add(MIDITimeStamp time, const void* data, std::size_t length)
    {
        if (m_size == 0 || length > kMaxPacketData ||
            m_capacity - m_size < kPacketHeaderSize + length)
            return false;
        layout::writePacket(m_list + m_size, time, data, length);
        m_size += kPacketHeaderSize + length;
        layout::setPacketCount(m_list, ++m_count);
        return true;
    }

    /// The list built so far: the start of the buffer.
    const MIDIPacketList* list() const { return reinterpret_cast<const MIDIPacketList*>(m_list); }
    /// The list's size in bytes so far (0 for a buffer too small for the
    /// header).
    std::size_t size() const { return m_size; }
    /// The number of packets added.
    std::uint32_t count() const { return m_count; }

private:
    std::uint8_t* m_list;
    std::size_t m_capacity;
    std::size_t m_size = 0;
    std::uint32_t m_count = 0;
};

// ---------------------------------------------------------------------------
// Backends

/// The backends of the service.
enum class Backend {
    InProcess, ///< sources and destinations that the process creates itself
    Jack,      ///< the ports of a running JACK server
};

/// Chooses the backend before the service is first used. True when `backend`
/// serves the process afterwards: either it was chosen now, or it had been
/// chosen before. A backend that cannot serve (no server answers) is not
/// chosen and gives false.
VX5_EXPORT bool selectBackend(Backend backend);

/// The backend that serves the process; makes the choice when none was made.
VX5_EXPORT Backend activeBackend();

/// True while the serving backend has lost its server (a JACK server that
/// has gone away or does not answer): sources and destinations answer as
/// gone until a server answers again, which the service notices when it is
/// used next (a new accessor or transport). Always false on the in-process
/// service.
VX5_EXPORT bool serverGone();

/// Input that was lost on its way in since the process started: events that
/// arrived faster than a queue could take them (the service's own, or a
/// transport's queue of assembled SysEx messages), and messages that grew
/// beyond 64 MiB without an end or found no memory. Each lost event or
/// message counts 1.
VX5_EXPORT std::uint64_t droppedInputEvents();

// ---------------------------------------------------------------------------
// Port changes

/// The host's port-change callback (see setPortsChangedCallback()).
///
/// The port accessor is a snapshot; the service tells a host when a new one
/// would differ, so that a port menu can stay current without polling.
using PortsChangedCallback = std::function<void()>;

/// Sets the callback that the service calls after its list of sources or
/// destinations changed: a port of another program registered, unregistered
/// or renamed, a JACK server gone or back, or an in-process source or
/// destination created or disposed. Changes of the process's own ports
/// (those of its transports) are not told. Changes close together give one
/// call, about 100 ms after the first of them.
///
/// Threads: the callback runs on a thread of the service's own, never on
/// JACK's real-time thread, and never twice at once. It should be short: make
/// a note, or post to the host's GUI thread (a queued call) and make a fresh
/// accessor there. It may call setPortsChangedCallback itself, but must not
/// wait for a thread that is calling setPortsChangedCallback.
///
/// An empty callback removes it. When setPortsChangedCallback returns, a call
/// of the previous callback is not running (unless it is the caller) and none
/// will start. The service keeps `callback` (moved in) until it is replaced
/// or removed.
VX5_EXPORT void setPortsChangedCallback(PortsChangedCallback callback);

// ---------------------------------------------------------------------------
// In-process sources and destinations

/// A new source. `name` is the endpoint's name in the service's 8-bit text
/// (UTF-8), any bytes; without one the endpoint has no name property. 0 when
/// the in-process backend does not serve.
VX5_EXPORT MIDIEndpointRef createSource(const std::optional<QByteArray>& name);

/// Receives every packet list sent to a destination: the list and its size
/// in bytes. It runs on the sending thread, so it may run on several threads
/// at once when several threads send. The list is the sender's, valid only
/// during the call.
using DestinationCallback = std::function<void(const MIDIPacketList* list, std::size_t size)>;

/// A new destination whose packets go to `callback`, which the service keeps
/// until the destination is disposed. 0, and nothing made, for an empty
/// callback or when the in-process backend does not serve.
VX5_EXPORT MIDIEndpointRef createDestination(const std::optional<QByteArray>& name,
                                             DestinationCallback callback);

/// Removes a source or destination made above. After it returns, the
/// destination's callback is not running (unless disposeEndpoint was called
/// from within it) and will not run again. kStatusUnknownEndpoint for a handle
/// that names none, kStatusNotServing when the in-process backend does not
/// serve.
VX5_EXPORT OSStatus disposeEndpoint(MIDIEndpointRef endpoint);

/// Injects `length` bytes into a source as one packet stamped with the
/// current host time (as several packets when they exceed kMaxPacketData).
/// Every input port connected to the source receives them on the service's
/// receive thread; the call itself returns at once, the bytes copied. While
/// the receive thread is far behind (65 536 lists or 64 MiB waiting) the bytes
/// are dropped, counted in droppedInputEvents(), and the answer is
/// kStatusServiceFailed. kStatusUnknownEndpoint when `source` names no source
/// (kStatusWrongEndpointType when it names a destination);
/// kStatusInvalidPacketList, and nothing sent, for null `data` with a
/// `length` above 0.
VX5_EXPORT OSStatus sendFromSource(MIDIEndpointRef source, const void* data, std::size_t length);

/// Injects a whole packet list of `size` bytes, delivered as it is. A list
/// whose packets run past `size` is refused with kStatusInvalidPacketList.
/// Only the list's own extent is copied; bytes behind its last packet are not
/// delivered. Other answers as for sendFromSource().
VX5_EXPORT OSStatus sendPacketListFromSource(MIDIEndpointRef source, const void* list,
                                             std::size_t size);

} // namespace vx5::midi
