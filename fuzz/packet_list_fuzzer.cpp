// Random bytes as a packet list: the reader must stay inside the list, a
// list it calls intact must be rebuilt byte for byte by the writer, and the
// in-process service must take exactly the intact ones and hand them to a
// connected transport, whose observer must then get what the packets hold:
// every packet of length above 0, in order, read as the transport's rules
// say (the model of read_model.h).
#include "read_model.h"

#include <vx5/midi.h>
#include <vx5/transport.h>

#include "transport_p.h"

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

using namespace vx5::midi;

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "packet list: %s\n", what);
    std::abort();
}

// A SysEx message that ends each input; its number tells one from another.
vx5fuzz::Bytes fence(unsigned n)
{
    return {0xF0,
            0x7D,
            0x6E,
            static_cast<unsigned char>(n & 0x7F),
            static_cast<unsigned char>((n >> 7) & 0x7F),
            0xF7};
}

// Records what the transport hands on: direct calls (they begin with a
// channel status byte) and assembled messages (they begin with 0xF0, as the
// platform input reads with strictStart), each in their order.
class Recorder : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        (p[0] >= 0x80 && p[0] < 0xF0 ? direct : queued).emplace_back(p, p + length);
        m_changed.notify_all();
        return length;
    }
    // Waits until the fence `n` has come; false after 10 s.
    bool waitForFence(unsigned n)
    {
        const vx5fuzz::Bytes f = fence(n);
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return !queued.empty() && queued.back() == f; });
    }
    void take(std::vector<vx5fuzz::Bytes>& d, std::vector<vx5fuzz::Bytes>& q)
    {
        std::lock_guard lock(m_mutex);
        d.swap(direct);
        q.swap(queued);
        direct.clear();
        queued.clear();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<vx5fuzz::Bytes> direct, queued;
};

struct Rig {
    QTemporaryDir settings;
    MIDIEndpointRef source = 0;
    IMIDIPortAccessor_vx5* accessor = nullptr;
    TMIDITransport_vx5* transport = nullptr;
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

    const OSStatus status = sendPacketListFromSource(r.source, list.get(), size);
    if ((status == kStatusOK) != intact || (!intact && status != kStatusInvalidPacketList))
        fail("the service takes a list the reader refuses, or the other way round");

    // What the observer must get: each packet read in order; then a 0xF7
    // that ends whatever is still pending, and the fence.
    vx5fuzz::ReadModel model(vx5::detail::kMaxPendingMessage);
    if (intact) {
        PacketListReader again(list.get(), size);
        while (again.next(packet))
            if (packet.length > 0)
                model.feed(packet.data, packet.length, true);
    }
    const unsigned char endByte[] = {0xF7};
    const vx5fuzz::Bytes f = fence(++r.fences);
    model.feed(endByte, sizeof endByte, true);
    model.feed(f.data(), f.size(), true);
    if (sendFromSource(r.source, endByte, sizeof endByte) != kStatusOK ||
        sendFromSource(r.source, f.data(), f.size()) != kStatusOK)
        fail("fence not sent");
    if (!r.observer.waitForFence(r.fences))
        fail("the fence did not arrive");
    std::vector<vx5fuzz::Bytes> direct, queued;
    r.observer.take(direct, queued);
    if (direct != model.direct)
        fail("the observer's direct calls differ from the packets");
    if (queued != model.assembled)
        fail("the observer's assembled messages differ from the packets");
    return 0;
}
