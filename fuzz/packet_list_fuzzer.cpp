// Random bytes as a packet list: the reader must stay inside the list, a
// list it calls intact must be rebuilt byte for byte by the writer, and the
// in-process service must take exactly the intact ones and hand them to a
// connected transport, whose observer must then get what the packets hold:
// every packet of length above 0, in order, read as the transport's rules
// say (the model of read_model.h).
//
// The transport's push thread is replaced by one that is never started:
// once a fence note has come through the service, the messages queued to
// it are taken out and delivered on this thread, so that an input costs
// one hop to the service's receive thread and no more.
#include "push_thread.h"
#include "read_model.h"

#include <vx5/midi.h>
#include <vx5/transport.h>

#include "transport_p.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

using namespace vx5::midi;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "packet list: %s\n", what);
    std::abort();
}

// A note that ends each input; its number tells one from another.
vx5fuzz::Bytes fence(unsigned n)
{
    return {0x9F, static_cast<unsigned char>(n & 0x7F),
            static_cast<unsigned char>((n >> 7) & 0x7F)};
}

// Records what the transport hands on: direct calls, on the service's
// receive thread, and assembled messages, delivered by deliverQueued().
class Recorder : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        const auto n = static_cast<std::size_t>(length);
        if (delivering) {
            queued.add(p, n);
            return length;
        }
        std::lock_guard lock(m_mutex);
        if (n == 3 && std::memcmp(p, fence(m_fence).data(), 3) == 0)
            m_fenced.store(m_fence, std::memory_order_release);
        else
            direct.add(p, n);
        return length;
    }
    // The fence to look out for, set before it is sent.
    void expectFence(unsigned n)
    {
        std::lock_guard lock(m_mutex);
        m_fence = n;
    }
    // Waits until the fence `n` has come; false after 10 s. Spins rather
    // than sleeps: a wake-up per input would cost more than the input.
    bool waitForFence(unsigned n)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (m_fenced.load(std::memory_order_acquire) != n) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            std::this_thread::yield();
        }
        std::lock_guard lock(m_mutex); // the receive thread has left read()
        return true;
    }

    bool delivering = false;  // set by this thread only
    vx5fuzz::Messages direct; // written by the receive thread before the fence
    vx5fuzz::Messages queued;

private:
    std::mutex m_mutex;
    unsigned m_fence = 0;              // the fence waited for
    std::atomic<unsigned> m_fenced{0}; // the last fence that came
};

// Reaches the transport's push thread.
struct PusherAccess : TMIDITransport_vx5 {
    using TMIDITransport_vx5::m_pusher;
};

struct Rig {
    QTemporaryDir settings;
    MIDIEndpointRef source = 0;
    IMIDIPortAccessor_vx5* accessor = nullptr;
    TMIDITransport_vx5* transport = nullptr;
    TMIDIEventPushThread* pusher = nullptr;
    Recorder observer;
    unsigned fences = 0;

    Rig()
    {
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, settings.path());
        if (!selectBackend(Backend::InProcess))
            fail("no in-process service");
        source = createSource(QByteArray("fuzz source"));
        accessor = MIDIPortAccessor("vx5fuzz", "packets");
        transport = MIDITransportInstance(accessor);
        transport->registerMIDIobserver(&observer);
        if (transport->openInput(1) == 0)
            fail("cannot open the source");
        // Nothing has been sent yet, so no read() runs while it is swapped.
        transport->stopPusherThread();
        pusher = new TMIDIEventPushThread(transport); // not started
        transport->*(&PusherAccess::m_pusher) = pusher;
    }
    // What the push thread would do with the messages queued to it.
    void deliverQueued()
    {
        while (TMIDIEvent* event = pusher->takeQueuedEvent()) {
            observer.delivering = true;
            transport->doEvent(*event);
            observer.delivering = false;
            vx5::detail::destroyEvent(event);
        }
    }
};

Rig& rig()
{
    static Rig* r = new Rig; // lives as long as the process
    return *r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Rig& r = rig();
    // An exact-size copy, so that any read past the end is caught.
    std::unique_ptr<std::uint8_t[]> list(new std::uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(list.get(), data, size);

    PacketListReader reader(list.get(), size);
    PacketView packet;
    std::size_t packets = 0, end = kPacketListHeaderSize;
    while (reader.next(packet)) {
        if (packet.data < list.get() || packet.data + packet.length > list.get() + size)
            fail("packet outside the list");
        end = static_cast<std::size_t>(packet.data + packet.length - list.get());
        ++packets;
    }
    const bool intact = reader.intact();
    if (intact) {
        if (packets != reader.count() || end != reader.extent() || end > size)
            fail("an intact list does not add up");
        std::unique_ptr<std::uint8_t[]> rebuilt(new std::uint8_t[end]);
        PacketListWriter writer(rebuilt.get(), end);
        PacketListReader again(list.get(), size);
        while (again.next(packet))
            if (!writer.add(packet.timeStamp, packet.data, packet.length))
                fail("the writer refuses what the reader read");
        if (writer.size() != end || std::memcmp(rebuilt.get(), list.get(), end) != 0)
            fail("the writer does not rebuild the list");
    }

    // What the observer must get from an intact list: each packet read in
    // order; then a 0xF7 that ends whatever is still pending, and the fence.
    static vx5fuzz::ReadModel model(vx5::detail::kMaxPendingMessage); // reused storage
    const unsigned char endByte[] = {0xF7};
    vx5fuzz::Bytes f;
    if (intact) {
        model.reset();
        PacketListReader again(list.get(), size);
        while (again.next(packet))
            if (packet.length > 0)
                model.feed(packet.data, packet.length, true);
        model.feed(endByte, sizeof endByte, true);
        // The fence is told to the observer before the list goes, since
        // the list's calls may come at once: a call that equals the fence
        // of the input before would be taken for that one. And it differs
        // from every direct call the input makes, which would be taken for
        // it, too early and in its place.
        do
            f = fence(++r.fences);
        while (model.direct.contains(f.data(), f.size()));
        r.observer.expectFence(r.fences);
    }

    const OSStatus status = sendPacketListFromSource(r.source, list.get(), size);
    if ((status == kStatusOK) != intact || (!intact && status != kStatusInvalidPacketList))
        fail("the service takes a list the reader refuses, or the other way round");
    // A refused list entered nothing, so there is nothing to wait for here;
    // anything it let through all the same would show at the next fence.
    if (!intact)
        return 0;
    if (sendFromSource(r.source, endByte, sizeof endByte) != kStatusOK ||
        sendFromSource(r.source, f.data(), f.size()) != kStatusOK)
        fail("fence not sent");
    if (!r.observer.waitForFence(r.fences))
        fail("the fence did not arrive");
    r.deliverQueued();
    if (r.observer.direct != model.direct)
        fail("the observer's direct calls differ from the packets");
    if (r.observer.queued != model.assembled)
        fail("the observer's assembled messages differ from the packets");
    r.observer.direct.clear();
    r.observer.queued.clear();
    return 0;
}
