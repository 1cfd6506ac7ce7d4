#include "push_thread.h"
#include "transport_p.h"

#include "input_drops.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vx5::detail {

EventLedger& eventLedger()
{
    static EventLedger ledger;
    return ledger;
}

TMIDIEvent* newEvent(TMIDIObserverRecord* record)
{
    TMIDIEvent* event =
        record ? record->spare.exchange(nullptr, std::memory_order_acquire) : nullptr;
    if (!event)
        event = new TMIDIEvent;
    eventLedger().created.fetch_add(1, std::memory_order_relaxed);
    return event;
}

void finishEvent(TMIDIObserverRecord& record, TMIDIEvent* event)
{
    if (!event)
        return;
    eventLedger().destroyed.fetch_add(1, std::memory_order_relaxed);
    if (event->capacity() > kMaxKeptCapacity) {
        delete event;
        return;
    }
    event->resize(0); // keeps the capacity
    delete record.spare.exchange(event, std::memory_order_acq_rel);
}

void destroyEvent(TMIDIEvent* event)
{
    if (!event)
        return;
    delete event;
    eventLedger().destroyed.fetch_add(1, std::memory_order_relaxed);
}

} // namespace vx5::detail

namespace {

// Lengths by the high four bits of a status byte below 0xF0 (0x0-0x7 are data
// bytes), and by the low four bits of a system status byte 0xF0-0xFF.
constexpr int kStatusNibbleLength[16] = {1, 1, 1, 1, 1, 1, 1, 1, 3, 3, 3, 3, 2, 2, 3, 0};
constexpr int kSystemMessageLength[16] = {1, 1, 3, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

constexpr bool isChannelStatus(unsigned char byte)
{
    return byte >= 0x80 && byte <= 0xEF;
}

// Copies bytes from `from` to `to` up to and including the first 0xF7, at
// most `length` of them; returns how many it copied.
std::size_t copyThroughF7(unsigned char* to, const unsigned char* from, std::size_t length)
{
    const void* hit = std::memchr(from, 0xF7, length);
    const std::size_t n =
        hit ? static_cast<std::size_t>(static_cast<const unsigned char*>(hit) - from) + 1 : length;
    std::memcpy(to, from, n);
    return n;
}

#if defined(__SSE2__)
// Copies 16 bytes; the answer is not 0 when one of them is 0xF7.
inline int copy16FindingF7(unsigned char* to, const unsigned char* from, __m128i f7)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    return _mm_movemask_epi8(_mm_cmpeq_epi8(v, f7));
}

// Copies 128 bytes, all eight loads before the first store; the answer is
// not 0 when one of them is 0xF7. Each block answers with a mask of its own,
// so that the compiler does not mix two blocks' values (and run out of
// registers) when it reorders a chain of vector ORs.
inline int copy128FindingF7(unsigned char* to, const unsigned char* from, __m128i f7)
{
    const auto load = [from](int i) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16 * i));
    };
    const auto store = [to](int i, __m128i v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16 * i), v);
    };
    const __m128i v0 = load(0), v1 = load(1), v2 = load(2), v3 = load(3), v4 = load(4),
                  v5 = load(5), v6 = load(6), v7 = load(7);
    store(0, v0);
    store(1, v1);
    store(2, v2);
    store(3, v3);
    store(4, v4);
    store(5, v5);
    store(6, v6);
    store(7, v7);
    const auto hits = [f7](__m128i a, __m128i b) {
        return _mm_or_si128(_mm_cmpeq_epi8(a, f7), _mm_cmpeq_epi8(b, f7));
    };
    return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(hits(v0, v1), hits(v2, v3)),
                                          _mm_or_si128(hits(v4, v5), hits(v6, v7))));
}
#endif

// Copies all `length` bytes from `from` to `to` and tells whether an 0xF7 is
// among them, in one pass over the bytes rather than a search and then a
// copy. read() calls it under its lock, whose atomic operations wait for
// the stores before them, so that every branch and every store in between
// two loads shows in its time, and so does every jump taken. So the bytes
// go in blocks of eight loads and then eight stores, up to 256 of them in
// two blocks without a loop (the second overlapping the first) on the
// straight path, and whether an 0xF7 was met is looked at once, at the end:
// all `length` bytes are copied even then. Shorter pieces, and the loop of
// longer ones, are the jumps' way.
bool copyFindingF7(unsigned char* to, const unsigned char* from, std::size_t length)
{
#if defined(__SSE2__)
    const __m128i f7 = _mm_set1_epi8(static_cast<char>(0xF7));
    int found = 0;
    if (__builtin_expect(length >= 128, true)) {
        std::size_t at = 0;
        for (; __builtin_expect(length - at > 256, false); at += 128)
            found |= copy128FindingF7(to + at, from + at, f7);
        // 128 to 256 bytes left: two blocks, the second one ending at the end.
        found |= copy128FindingF7(to + at, from + at, f7);
        found |= copy128FindingF7(to + length - 128, from + length - 128, f7);
        return found != 0;
    }
    if (length >= 16) {
        for (std::size_t at = 0; at + 16 < length; at += 16)
            found |= copy16FindingF7(to + at, from + at, f7);
        // The last 16 bytes, some of them perhaps again.
        found |= copy16FindingF7(to + length - 16, from + length - 16, f7);
        return found != 0;
    }
#endif
    std::memcpy(to, from, length);
    return std::memchr(from, 0xF7, length) != nullptr;
}

// Appends the bytes at `bytes` up to and including the first 0xF7 (all
// `length` when there is none) to `event`, of which `used` bytes are
// assembled so far, and returns how many it appended. The message's size
// runs ahead of `used`, doubling whenever it runs out, so that a long
// message arriving in many small packets costs O(size) in all; the size is
// trimmed to `used` when the message is complete. 0, and the message to be
// dropped, when it would outgrow `limit` or no memory is left for it.
int appendThroughF7(TMIDIEvent& event, qsizetype& used, const unsigned char* bytes, int length,
                    qsizetype limit)
{
    int appended = 0;
    for (;;) {
        const auto room = static_cast<std::size_t>(event.size() - used);
        const auto wanted = static_cast<std::size_t>(length - appended);
        const std::size_t copied =
            copyThroughF7(reinterpret_cast<unsigned char*>(event.data()) + used, bytes + appended,
                          std::min(room, wanted));
        used += static_cast<qsizetype>(copied);
        appended += static_cast<int>(copied);
        if (appended == length || (appended > 0 && bytes[appended - 1] == 0xF7))
            return appended;
        // Out of room. Storage kept from an earlier message is taken whole.
        const qsizetype grown =
            std::min(std::max({2 * event.size(), used + std::min<qsizetype>(length - appended, 64),
                               event.capacity()}),
                     limit);
        if (grown <= event.size())
            return 0;
        try {
            // reserve() first: resize() alone may allocate up to twice
            // what it is asked for, beyond the limit.
            event.reserve(grown);
            event.resize(grown);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        if (event.size() < grown)
            return 0;
    }
}

// Where assembly may start afresh after a dropped message: the first 0xF0
// or channel status byte, or `length` when there is none.
int resumePoint(const unsigned char* bytes, int length)
{
    int i = 0;
    while (i < length && bytes[i] != 0xF0 && !isChannelStatus(bytes[i]))
        ++i;
    return i;
}

// The walk of read() through bytes of any kind, under the transport's lock:
// channel runs go to `record`'s observers, everything else is assembled in
// `record`. `closing` and `pusher` are the transport's own, read where they
// are needed. Apart from read() so that read()'s common case need not pay for
// this one's registers and stack.
__attribute__((noinline)) int walkInput(TMIDIObserverRecord& record,
                                        const std::atomic<bool>& closing,
                                        TMIDIEventPushThread* const& pusher,
                                        const unsigned char* pos, int length, bool strictStart)
{
    // What read()'s common case appended since the last walk.
    if (const TMIDIEvent* pending = record.m_pendingEvent)
        record.pendingSize =
            record.pendingEnd - reinterpret_cast<const unsigned char*>(pending->constData());

    int remaining = length;
    while (!closing.load(std::memory_order_acquire) && remaining > 0) {
        const unsigned char lead = *pos;
        if (isChannelStatus(lead)) {
            record.discarding = false; // a channel message begins anew
            // The observers are only ever appended to, so walking the ones
            // present now by index needs no copy: a registration made from
            // within a call lands behind `count` and waits for the next walk.
            const qsizetype count = record.observers.size();
            for (qsizetype i = 0; i < count; ++i) {
                if (closing.load(std::memory_order_acquire))
                    break;
                record.observers.at(i)->read(remaining, pos, true, false);
            }
            break;
        }

        if (record.discarding) {
            // What is left of a dropped message: skipped up to the next byte
            // that can begin a message.
            const int skip = resumePoint(pos, remaining);
            pos += skip;
            remaining -= skip;
            record.discarding = remaining == 0;
            continue;
        }

        TMIDIEvent*& pending = record.m_pendingEvent;
        const bool opened = !pending;
        if (opened) {
            if (strictStart && lead != 0xF0) {
                remaining = 0; // a run that may not open a message: dropped
                break;
            }
            try {
                pending = vx5::detail::newEvent(&record);
            } catch (const std::bad_alloc&) {
                pending = nullptr;
            }
            record.pendingSize = 0;
        }
        const int chunk = pending ? appendThroughF7(*pending, record.pendingSize, pos, remaining,
                                                    record.maxPending)
                                  : 0;
        if (chunk == 0) {
            // Too long to be a real message, or no memory left for it: the
            // message is dropped, counted, and its storage freed. Whatever
            // it still brings is skipped until something can begin anew;
            // that may be a 0xF0 within this very chunk, unless the chunk
            // itself opened the message (it would only fail again).
            vx5::detail::destroyEvent(pending);
            pending = nullptr;
            vx5::midi::detail::countInputDrops();
            record.discarding = true;
            if (opened) {
                ++pos;
                --remaining;
            }
            continue;
        }
        if (pos[chunk - 1] == 0xF7) {
            pending->resize(record.pendingSize); // exactly the message now
            if (pusher)
                pusher->pushEvent(pending); // the push thread owns it now
            else
                vx5::detail::finishEvent(record, pending);
            pending = nullptr;
        }
        pos += chunk;
        remaining -= chunk;
    }
    if (TMIDIEvent* pending = record.m_pendingEvent) {
        auto* const bytes = reinterpret_cast<unsigned char*>(pending->data());
        record.pendingEnd = bytes + record.pendingSize;
        record.pendingLimit = bytes + pending->size();
        // A message left under way: its push thread stands by for the rest.
        if (pusher)
            pusher->expectEvent();
    } else {
        record.pendingEnd = record.pendingLimit = nullptr;
    }
    return remaining != 0 ? remaining : length;
}

} // namespace

TMIDITransport_vx5::TMIDITransport_vx5(IMIDIPortAccessor_vx5* accessor)
    : QObject(nullptr), m_accessor(accessor), m_refCount(1), m_closing(false),
      m_observers(new TMIDIObserverRecord), m_pusher(nullptr)
{
}

TMIDITransport_vx5::~TMIDITransport_vx5()
{
    // Queued messages die with the push thread, undelivered.
    stopPusherThread();
    // A read() still running on the receive thread has returned once we get
    // the lock.
    m_mutex.lock();
    m_mutex.unlock();
    vx5::detail::destroyEvent(m_observers->m_pendingEvent);
    delete m_observers->spare.load(std::memory_order_acquire); // storage only, no message
    delete m_observers;
}

int TMIDITransport_vx5::AddRef()
{
    return ++m_refCount;
}

int TMIDITransport_vx5::Release()
{
    const int count = --m_refCount;
    if (count == 0) {
        m_closing.store(true, std::memory_order_release);
        delete this;
    }
    return count;
}

int TMIDITransport_vx5::midi_msg_length(unsigned char status) const
{
    if (status >= 0xF0)
        return kSystemMessageLength[status & 0x0F];
    return kStatusNibbleLength[status >> 4];
}

void TMIDITransport_vx5::registerMIDIobserver(TMIDIReaderRefConInterface* observer)
{
    if (!observer)
        return;
    std::lock_guard lock(m_mutex);
    if (!m_observers->observers.contains(observer))
        m_observers->observers.append(observer);
}

int TMIDITransport_vx5::read(int length, const void* data, bool strictStart, bool /*reserved*/)
{
    std::lock_guard lock(m_mutex);
    if (length <= 0 || !data)
        return length <= 0 ? length : 0;

    const auto* pos = static_cast<const unsigned char*>(data);
    TMIDIObserverRecord& record = *m_observers;

    // Most calls bring the next piece of a long message: bytes that are not
    // a channel run, carry no 0xF7 and fit in the room the message's size
    // already runs ahead by. They are appended in one pass and nothing else
    // is done. Any other call, or one whose bytes turn out to hold an 0xF7
    // after all, takes the whole walk from its start; the bytes copied here
    // lie beyond the assembled size, where the walk copies them again. This
    // case is the straight path through (no jump taken): under the lock
    // every jump shows in the time of a call.
    unsigned char* const end = record.pendingEnd;
    if (__builtin_expect(length <= record.pendingLimit - end && !isChannelStatus(*pos) &&
                             !m_closing.load(std::memory_order_acquire),
                         true)) {
        if (__builtin_expect(!copyFindingF7(end, pos, static_cast<std::size_t>(length)), true)) {
            record.pendingEnd = end + length;
            if (m_pusher)
                m_pusher->noteProgress();
            return length;
        }
    }
    return walkInput(record, m_closing, m_pusher, pos, length, strictStart);
}

void TMIDITransport_vx5::doEvent(TMIDIEvent& event)
{
    // A copy of our own rather than a shared QList: the list's data is then
    // never shared between threads, and up to kInline observers it costs no
    // allocation.
    constexpr qsizetype kInline = 16;
    TMIDIReaderRefConInterface* inlineCopy[kInline];
    std::vector<TMIDIReaderRefConInterface*> heapCopy;
    TMIDIReaderRefConInterface** observers = inlineCopy;
    qsizetype count;
    {
        std::lock_guard lock(m_mutex);
        const QList<TMIDIReaderRefConInterface*>& list = m_observers->observers;
        count = list.size();
        if (count > kInline) {
            heapCopy.assign(list.cbegin(), list.cend());
            observers = heapCopy.data();
        } else {
            std::copy(list.cbegin(), list.cend(), inlineCopy);
        }
    }
    const int size = static_cast<int>(event.size());
    for (qsizetype i = 0; i < count; ++i)
        observers[i]->read(size, event.constData(), true, false);
}

void TMIDITransport_vx5::startPusherThread()
{
    if (m_pusher)
        return;
    auto* pusher = new TMIDIEventPushThread(this);
    {
        std::lock_guard lock(m_mutex);
        m_pusher = pusher;
    }
    pusher->start(QThread::TimeCriticalPriority);
}

void TMIDITransport_vx5::stopPusherThread()
{
    TMIDIEventPushThread* pusher;
    {
        std::lock_guard lock(m_mutex);
        pusher = m_pusher;
        m_pusher = nullptr;
    }
    if (!pusher)
        return;
    pusher->requestStop();
    pusher->pushEvent(nullptr);
    pusher->wait();
    delete pusher;
}
