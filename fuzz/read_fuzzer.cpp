// Feeds read() random chunks, each with a random strictStart, and compares
// everything observable with a small model of the assembly rules: what goes
// out directly, which messages are assembled, what is dropped, what read()
// returns, and where an overlong message is cut off (the transport's size
// limit is lowered to a few bytes so that inputs reach it).
//
// One transport serves every input: each input ends with bytes that leave
// it as a fresh one is (nothing pending, nothing being skipped), and the
// model sees those bytes too. Its push thread is made but never started:
// after each chunk the messages queued to it are taken out and delivered
// on this thread, so an input is checked without waiting for another
// thread (the push thread itself is the subject of its own tests).
//
// Input: a sequence of chunks, each a header byte (bits 0-5: length - 1,
// bit 6: strictStart) followed by up to that many bytes.
#include "bare_transport.h"
#include "input_drops.h"
#include "push_thread.h"
#include "read_model.h"
#include "transport_p.h"

#include <sanitizer/asan_interface.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using vx5fuzz::Bytes;
constexpr std::size_t kLimit = 40;

class Recorder : public TMIDIReaderRefConInterface {
public:
    int read(int length, const void* data, bool strictStart, bool reserved) override
    {
        if (length < 1 || !strictStart || reserved)
            fail("observer called with bad arguments");
        const auto* p = static_cast<const unsigned char*>(data);
        (delivering ? queued : direct).add(p, static_cast<std::size_t>(length));
        return length;
    }
    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "read() differs from the model: %s\n", what);
        std::abort();
    }

    bool delivering = false; // inside a delivery of a queued message
    vx5fuzz::Messages direct, queued;
};

// Holds one chunk with poisoned bytes on either side, so that any read
// outside the chunk is caught, as with an exact-size heap copy but without
// an allocation per chunk.
class ChunkFence {
public:
    const unsigned char* hold(const unsigned char* bytes, std::size_t length)
    {
        unsigned char* chunk = m_arena + kRedZone;
        ASAN_UNPOISON_MEMORY_REGION(m_arena, sizeof m_arena);
        std::memcpy(chunk, bytes, length);
        ASAN_POISON_MEMORY_REGION(m_arena, sizeof m_arena);
        ASAN_UNPOISON_MEMORY_REGION(chunk, length);
        return chunk;
    }

private:
    static constexpr std::size_t kRedZone = 64;
    alignas(64) unsigned char m_arena[kRedZone + 64 + kRedZone];
} g_fence;

struct Rig : vx5test::BareTransport {
    Recorder recorder;
    Rig()
    {
        m_observers->maxPending = kLimit;
        registerMIDIobserver(&recorder);
        m_pusher = new TMIDIEventPushThread(this); // not started
    }
    // What the push thread would do with the messages queued to it.
    void deliverQueued()
    {
        while (TMIDIEvent* event = m_pusher->takeQueuedEvent()) {
            recorder.delivering = true;
            doEvent(*event);
            recorder.delivering = false;
            vx5::detail::finishEvent(*m_observers, event);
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
    auto& ledger = vx5::detail::eventLedger();
    Rig& transport = rig();
    Recorder& recorder = transport.recorder;
    const auto created = ledger.created.load(), destroyed = ledger.destroyed.load();
    const auto drops = vx5::midi::detail::inputDrops();

    static vx5fuzz::ReadModel model(kLimit); // reused: its storage stays
    model.reset();
    auto feed = [&](const unsigned char* bytes, std::size_t length, bool strict) {
        const int expected = model.feed(bytes, length, strict);
        const int got = transport.read(static_cast<int>(length), bytes, strict, false);
        if (got != expected)
            Recorder::fail("return value");
        transport.deliverQueued();
    };
    std::size_t pos = 0;
    while (pos < size) {
        const std::uint8_t header = data[pos++];
        const std::size_t length = std::min<std::size_t>((header & 0x3F) + 1, size - pos);
        const bool strict = header & 0x40;
        const unsigned char* chunk = g_fence.hold(data + pos, length);
        pos += length;
        feed(chunk, length, strict);
    }
    // Back to the state of a fresh transport: 0xF7 ends a pending message,
    // and 0xF0 0xF7 ends any skipping (and is a message of its own).
    const unsigned char end[] = {0xF7}, reset[] = {0xF0, 0xF7};
    feed(end, sizeof end, true);
    feed(reset, sizeof reset, true);
    if (model.pending || model.discarding)
        Recorder::fail("the model is not back where it started");

    if (recorder.direct != model.direct)
        Recorder::fail("direct deliveries");
    if (recorder.queued != model.assembled)
        Recorder::fail("assembled messages");
    if (vx5::midi::detail::inputDrops() - drops != model.dropped)
        Recorder::fail("messages dropped for their size");
    recorder.direct.clear();
    recorder.queued.clear();
    // Every message begun is ended, once.
    const auto made = ledger.created.load() - created;
    if (made != model.assembled.size() + model.dropped)
        Recorder::fail("number of messages created");
    if (ledger.destroyed.load() - destroyed != made)
        Recorder::fail("a message was not destroyed, or destroyed twice");
    return 0;
}
