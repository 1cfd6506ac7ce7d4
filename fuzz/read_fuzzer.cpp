// Feeds read() random chunks, each with a random strictStart, and compares
// everything observable with a small model of the assembly rules: what goes
// out directly, which messages are assembled, what is dropped, what read()
// returns, and where an overlong message is cut off (the transport's size
// limit is lowered to a few bytes so that inputs reach it).
//
// One transport, with its push thread, serves every input: each input ends
// with bytes that leave it as a fresh one is (nothing pending, nothing being
// skipped), and the model sees those bytes too.
//
// Input: a sequence of chunks, each a header byte (bits 0-5: length - 1,
// bit 6: strictStart) followed by up to that many bytes.
#include "bare_transport.h"
#include "input_drops.h"
#include "read_model.h"
#include "transport_p.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using vx5fuzz::Bytes;
constexpr std::size_t kLimit = 40;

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
    void clear()
    {
        std::lock_guard lock(m_mutex);
        direct.clear();
        queued.clear();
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

struct Rig : vx5test::BareTransport {
    Recorder recorder{std::this_thread::get_id()};
    Rig()
    {
        m_observers->maxPending = kLimit;
        registerMIDIobserver(&recorder);
        startPusherThread();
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
    auto& ledger = vx5::detail::eventLedger();
    Rig& transport = rig();
    Recorder& recorder = transport.recorder;
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();
    const auto drops = vx5::midi::detail::inputDrops();

    vx5fuzz::ReadModel model(kLimit);
    auto feed = [&](const unsigned char* bytes, std::size_t length, bool strict) {
        const int expected = model.feed(bytes, length, strict);
        const int got = transport.read(static_cast<int>(length), bytes, strict, false);
        if (got != expected)
            Recorder::fail("return value");
    };
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t header = data[pos++];
        const std::size_t length = std::min<std::size_t>((header & 0x3F) + 1, size - pos);
        const bool strict = header & 0x40;
        // An exact-size copy, so that any read past the chunk is caught.
        const Bytes buffer(data + pos, data + pos + length);
        pos += length;
        feed(buffer.data(), buffer.size(), strict);
    }
    // Back to the state of a fresh transport: 0xF7 ends a pending message,
    // and 0xF0 0xF7 ends any skipping (and is a message of its own).
    const unsigned char end[] = {0xF7}, reset[] = {0xF0, 0xF7};
    feed(end, sizeof end, true);
    feed(reset, sizeof reset, true);
    if (model.pending || model.discarding)
        Recorder::fail("the model is not back where it started");

    if (!recorder.waitForQueued(model.assembled.size()))
        Recorder::fail("too few assembled messages");
    if (recorder.direct != model.direct)
        Recorder::fail("direct deliveries");
    if (recorder.queued != model.assembled)
        Recorder::fail("assembled messages");
    if (vx5::midi::detail::inputDrops() - drops != model.dropped)
        Recorder::fail("messages dropped for their size");
    recorder.clear();
    // Every message begun is ended: delivered and finished by the push
    // thread, which ends the last one just after its delivery.
    const auto made = ledger.created.load() - created;
    if (made != model.assembled.size() + model.dropped)
        Recorder::fail("number of messages created");
    for (int spin = 0; ledger.destroyed.load() - destroyed != made; ++spin) {
        if (spin == 100000)
            Recorder::fail("a message was not destroyed");
        std::this_thread::yield();
    }
    return 0;
}
