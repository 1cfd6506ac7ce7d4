// Random bytes as a packet list: the reader must stay inside the list, a
// list it calls intact must be rebuilt byte for byte by the writer, and the
// in-process service must take exactly the intact ones and hand them to a
// connected transport without harm.
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QCoreApplication>
#include <QSettings>
#include <QTemporaryDir>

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

// Waits for a fence note that follows each injected list.
class FenceObserver : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool, bool) override
    {
        const auto* p = static_cast<const unsigned char*>(data);
        if (length == 3 && p[0] == 0x9F && p[1] == 0x7F && p[2] == 0x7F) {
            std::lock_guard lock(m_mutex);
            ++m_fences;
            m_changed.notify_all();
        }
        return length;
    }
    void waitForFence(unsigned n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_fences >= n; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_fences = 0;
};

struct Rig {
    QTemporaryDir settings;
    MIDIEndpointRef source = 0;
    IMIDIPortAccessor_vx5* accessor = nullptr;
    TMIDITransport_vx5* transport = nullptr;
    FenceObserver observer;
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
    const unsigned char fence[] = {0x9F, 0x7F, 0x7F};
    if (sendFromSource(r.source, fence, sizeof fence) != kStatusOK)
        fail("fence not sent");
    r.observer.waitForFence(++r.fences);
    return 0;
}
