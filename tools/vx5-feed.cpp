// vx5-feed: pushes a byte stream through a transport and prints what its
// observers receive, and on which thread. Shows the transport's split of a
// stream into direct channel runs and reassembled system-exclusive messages.
#include <vx5/transport.h>

#include <QThread>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

class PrintingObserver : public TMIDIReaderRefConInterface {
public:
    PrintingObserver(const char* name, QThread* feeder) : m_name(name), m_feeder(feeder) {}

    int read(int length, const void* data, bool, bool) override
    {
        const auto* bytes = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        std::printf("%-10s %-13s %3d bytes:", m_name,
                    QThread::currentThread() == m_feeder ? "feeder thread" : "push thread", length);
        for (int i = 0; i < length && i < 24; ++i)
            std::printf(" %02X", bytes[i]);
        std::printf(length > 24 ? " ...\n" : "\n");
        if (QThread::currentThread() != m_feeder) {
            ++m_queued;
            m_changed.notify_all();
        }
        return length;
    }

    void waitForQueued(int n)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queued >= n; });
    }

private:
    const char* m_name;
    QThread* m_feeder;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_queued = 0;
};

struct Piece {
    const char* what;
    std::vector<unsigned char> bytes;
};

} // namespace

int main()
{
    // A transport without port accessor: the bytes come in through read().
    TMIDITransport_vx5* transport = MIDITransportInstance(nullptr);
    PrintingObserver first("observer1", QThread::currentThread());
    PrintingObserver second("observer2", QThread::currentThread());
    transport->registerMIDIobserver(&first);
    transport->registerMIDIobserver(&second);
    transport->startPusherThread();

    const std::vector<Piece> stream = {
        {"note on, then running status", {0x90, 0x3C, 0x64, 0x40, 0x64}},
        {"SysEx, first piece", {0xF0, 0x7E, 0x7F, 0x06}},
        {"SysEx, second piece", {0x01, 0x02, 0x03}},
        {"SysEx, last piece", {0x04, 0xF7}},
        {"stray data bytes (dropped)", {0x12, 0x34}},
        {"stray clock byte (dropped)", {0xF8}},
        {"SysEx then control change", {0xF0, 0x43, 0x10, 0xF7, 0xB0, 0x07, 0x7F}},
        {"note off", {0x80, 0x3C, 0x00}},
    };
    for (const Piece& piece : stream) {
        std::printf("-- feed %-28s", piece.what);
        for (unsigned char b : piece.bytes)
            std::printf(" %02X", b);
        std::printf("\n");
        std::fflush(stdout);
        transport->read(static_cast<int>(piece.bytes.size()), piece.bytes.data(), true, false);
    }
    // Two SysEx messages were completed; wait until both observers had them.
    first.waitForQueued(2);
    second.waitForQueued(2);
    transport->Release();
    return 0;
}
