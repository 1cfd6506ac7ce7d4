// Feeds read() random chunks, each with a random strictStart, and compares
// everything observable with a small model of the assembly rules: what goes
// out directly, which messages are assembled, what is dropped, and what
// read() returns.
//
// Input: a sequence of chunks, each a header byte (bits 0-5: length - 1,
// bit 6: strictStart) followed by up to that many bytes.
#include "bare_transport.h"
#include "transport_p.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The rules, stated over whole buffers.
struct Model {
    std::optional<Bytes> pending;
    std::vector<Bytes> direct;
    std::vector<Bytes> assembled;

    int feed(const Bytes& buffer, bool strictStart)
    {
        const std::size_t n = buffer.size();
        std::size_t i = 0;
        while (i < n) {
            const unsigned char lead = buffer[i];
            if (lead >= 0x80 && lead < 0xF0) {
                // A channel status byte: the rest of the buffer goes out as is.
                direct.emplace_back(buffer.begin() + static_cast<long>(i), buffer.end());
                return static_cast<int>(n - i);
            }
            std::size_t end = i;
            while (end < n && buffer[end] != 0xF7)
                ++end;
            end = end < n ? end + 1 : n;
            if (!pending) {
                if (strictStart && lead != 0xF0)
                    return static_cast<int>(n); // may not open a message: dropped
                pending.emplace();
            }
            pending->insert(pending->end(), buffer.begin() + static_cast<long>(i),
                            buffer.begin() + static_cast<long>(end));
            if (pending->back() == 0xF7) {
                assembled.push_back(std::move(*pending));
                pending.reset();
            }
            i = end;
        }
        return static_cast<int>(n);
    }
};

class Recorder : public TMIDIReaderRefConInterface {
public:
    explicit Recorder(std::thread::id feeder) : m_feeder(feeder) {}
    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        if (length < 1 || !strictStart || reserved)
            fail("observer called with bad arguments");
        const auto* p = static_cast<const unsigned char*>(data);
        std::lock_guard lock(m_mutex);
        (std::this_thread::get_id() == m_feeder ? direct : queued).emplace_back(p, p + length);
        m_changed.notify_all();
        return length;
    }
    bool waitForQueued(std::size_t n)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10),
                                  [&] { return queued.size() >= n; });
    }
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "read() differs from the model: %s\n", what);
        std::abort();
    }

    std::vector<Bytes> direct, queued;

private:
    std::thread::id m_feeder;
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    auto& ledger = vx5::detail::eventLedger();
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();

    Model model;
    Recorder recorder(std::this_thread::get_id());
    auto* transport = new vx5test::BareTransport;
    transport->registerMIDIobserver(&recorder);
    transport->startPusherThread();

    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t header = data[pos++];
        const std::size_t length = std::min<std::size_t>((header & 0x3F) + 1, size - pos);
        const bool strict = header & 0x40;
        const Bytes buffer(data + pos, data + pos + length);
        pos += length;
        const int expected = model.feed(buffer, strict);
        const int got =
            transport->read(static_cast<int>(buffer.size()), buffer.data(), strict, false);
        if (got != expected)
            Recorder::fail("return value");
    }
    if (!recorder.waitForQueued(model.assembled.size()))
        Recorder::fail("too few assembled messages");
    transport->stopPusherThread();
    if (recorder.direct != model.direct)
        Recorder::fail("direct deliveries");
    if (recorder.queued != model.assembled)
        Recorder::fail("assembled messages");
    const auto made = ledger.created.load() - created;
    if (made != model.assembled.size() + (model.pending ? 1 : 0))
        Recorder::fail("number of messages created");
    transport->Release();
    if (ledger.created.load() - created != ledger.destroyed.load() - destroyed)
        Recorder::fail("a message was not destroyed");
    return 0;
}
