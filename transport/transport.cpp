#include "push_thread.h"
#include "transport_p.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace vx5::detail {

EventLedger& eventLedger()
{
    static EventLedger ledger;
    return ledger;
}

TMIDIEvent* newEvent()
{
    auto* event = new TMIDIEvent;
    eventLedger().created.fetch_add(1, std::memory_order_relaxed);
    return event;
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

// Appends in place, doubling the capacity whenever it runs out: a long
// message arriving in many small packets then costs O(size) in all. (Left
// to itself, QByteArray::append grows by much less per step, and a 1 MiB
// message in 256-byte pieces spends most of its time in fresh page faults.)
void appendChunk(TMIDIEvent& event, const unsigned char* bytes, int length)
{
    const qsizetype needed = event.size() + length;
    if (needed > event.capacity())
        event.reserve(std::max<qsizetype>(needed, 2 * event.capacity()));
    event.append(reinterpret_cast<const char*>(bytes), length);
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
    int remaining = length;
    while (!m_closing.load(std::memory_order_acquire) && remaining > 0) {
        const unsigned char lead = *pos;
        if (isChannelStatus(lead)) {
            // The observers are only ever appended to, so walking the ones
            // present now by index needs no copy: a registration made from
            // within a call lands behind `count` and waits for the next walk.
            const qsizetype count = m_observers->observers.size();
            for (qsizetype i = 0; i < count; ++i) {
                if (m_closing.load(std::memory_order_acquire))
                    break;
                m_observers->observers.at(i)->read(remaining, pos, true, false);
            }
            break;
        }

        const void* end = std::memchr(pos, 0xF7, static_cast<std::size_t>(remaining));
        const int chunk =
            end ? static_cast<int>(static_cast<const unsigned char*>(end) - pos) + 1 : remaining;
        TMIDIEvent*& pending = m_observers->m_pendingEvent;
        if (!pending) {
            if (strictStart && lead != 0xF0) {
                remaining = 0; // a run that may not open a message: dropped
                break;
            }
            pending = vx5::detail::newEvent();
        }
        appendChunk(*pending, pos, chunk);
        if (pos[chunk - 1] == 0xF7) {
            if (m_pusher)
                m_pusher->pushEvent(pending); // the push thread owns it now
            else
                vx5::detail::destroyEvent(pending);
            pending = nullptr;
        }
        pos += chunk;
        remaining -= chunk;
    }
    return remaining != 0 ? remaining : length;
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
