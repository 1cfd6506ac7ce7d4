// The service's operations, dispatched to the backend that serves the
// process, and the parts that do not depend on a backend.
#include "backend.h"
#include "inprocess/inprocess_backend.h"
#include "input_drops.h"
#if VX5_WITH_JACK
#include "jack/jack_backend.h"
#endif

#include <QStringDecoder>

#include <algorithm>
#include <atomic>

#include <pthread.h>
#include <time.h>

namespace vx5::midi {
namespace detail {
namespace {

std::mutex g_choiceMutex;
std::atomic<ServiceBackend*> g_backend{nullptr};

// The backend is made once and lives until the process ends: it is never
// destroyed, so that static destructors and threads that still run at exit
// never meet a backend that has gone.
ServiceBackend* makeBackend(Backend kind)
{
    switch (kind) {
    case Backend::InProcess:
        return new InProcessBackend;
    case Backend::Jack:
#if VX5_WITH_JACK
        return JackBackend::open();
#else
        return nullptr; // built without JACK: the in-process service alone
#endif
    }
    return nullptr;
}

ServiceBackend* chooseLocked(std::optional<Backend> wanted)
{
    if (ServiceBackend* chosen = g_backend.load(std::memory_order_acquire))
        return chosen;
    ServiceBackend* made = nullptr;
    if (wanted) {
        made = makeBackend(*wanted);
    } else {
        // The default: a running JACK server when one answers, the
        // in-process service otherwise.
        made = makeBackend(Backend::Jack);
        if (!made)
            made = makeBackend(Backend::InProcess);
    }
    if (made)
        g_backend.store(made, std::memory_order_release);
    return made;
}

InProcessBackend* inProcess()
{
    ServiceBackend& serving = backend();
    return serving.kind() == Backend::InProcess ? static_cast<InProcessBackend*>(&serving)
                                                : nullptr;
}

} // namespace

ServiceBackend& backend()
{
    if (ServiceBackend* chosen = g_backend.load(std::memory_order_acquire))
        return *chosen;
    std::lock_guard lock(g_choiceMutex);
    return *chooseLocked(std::nullopt);
}

MIDIObjectRef newHandle()
{
    static std::atomic<MIDIObjectRef> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

bool CallbackGate::enter()
{
    std::lock_guard lock(m_mutex);
    if (m_closed)
        return false;
    m_inside.push_back(std::this_thread::get_id());
    return true;
}

void CallbackGate::leave()
{
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_inside.begin(), m_inside.end(), std::this_thread::get_id());
        if (it != m_inside.end())
            m_inside.erase(it);
    }
    m_left.notify_all();
}

void CallbackGate::close()
{
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    m_closed = true;
    // A call of this thread's own is the one that is closing the gate: it
    // ends when close() has returned to it, so it is not waited for.
    m_left.wait(lock, [&] {
        return std::all_of(m_inside.begin(), m_inside.end(),
                           [self](std::thread::id id) { return id == self; });
    });
}

namespace {

// Calls the host's port-change callback on a thread of its own, once per
// burst of changes.
class PortsChangedNotifier {
public:
    static PortsChangedNotifier& instance()
    {
        // Never destroyed: its thread may still wait when the process ends.
        static auto* notifier = new PortsChangedNotifier;
        return *notifier;
    }

    void set(PortsChangedCallback callback)
    {
        // A call under way ends before the callback changes, unless it is
        // the one setting it.
        std::unique_lock calling(m_calling, std::defer_lock);
        if (std::this_thread::get_id() != m_threadId)
            calling.lock();
        std::lock_guard lock(m_mutex);
        m_callback =
            callback ? std::make_shared<PortsChangedCallback>(std::move(callback)) : nullptr;
        if (m_callback && !m_thread.joinable()) {
            m_thread = std::thread([this] { run(); });
            m_threadId = m_thread.get_id();
        }
    }

    void changed()
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_callback)
                return;
            m_pending = true;
        }
        m_wake.notify_one();
    }

private:
    static constexpr auto kCoalesce = std::chrono::milliseconds(100);

    void run()
    {
        pthread_setname_np(pthread_self(), "vx5-midi-ports");
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_pending; });
            // What changes within the next moment is told with this call.
            const auto until = std::chrono::steady_clock::now() + kCoalesce;
            m_wake.wait_until(lock, until, [] { return false; });
            m_pending = false;
            lock.unlock();
            {
                std::lock_guard calling(m_calling);
                std::shared_ptr<PortsChangedCallback> callback;
                {
                    std::lock_guard taking(m_mutex);
                    callback = m_callback;
                }
                if (callback)
                    (*callback)();
            }
            lock.lock();
        }
    }

    std::mutex m_calling; // held while the callback runs
    std::mutex m_mutex;   // guards the rest
    std::condition_variable m_wake;
    std::shared_ptr<PortsChangedCallback> m_callback;
    bool m_pending = false;
    std::thread m_thread;
    std::atomic<std::thread::id> m_threadId{};
};

} // namespace

void portsChanged()
{
    PortsChangedNotifier::instance().changed();
}

void appendPackets(QByteArray& list, MIDITimeStamp time, const void* data, std::size_t length)
{
    if (list.isEmpty())
        list.resize(kPacketListHeaderSize, '\0');
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    auto* head = reinterpret_cast<std::uint8_t*>(list.data());
    std::uint32_t count = layout::packetCount(head);
    do {
        const std::size_t chunk = std::min(length, kMaxPacketData);
        const qsizetype at = list.size();
        list.resize(at + static_cast<qsizetype>(kPacketHeaderSize + chunk));
        layout::writePacket(reinterpret_cast<std::uint8_t*>(list.data()) + at, time, bytes, chunk);
        ++count;
        bytes += chunk;
        length -= chunk;
    } while (length > 0);
    layout::setPacketCount(reinterpret_cast<std::uint8_t*>(list.data()), count);
}

} // namespace detail

using detail::backend;

// ---------------------------------------------------------------------------
// Backend choice and the in-process endpoints

bool selectBackend(Backend kind)
{
    std::lock_guard lock(detail::g_choiceMutex);
    detail::ServiceBackend* chosen = detail::chooseLocked(kind);
    return chosen && chosen->kind() == kind;
}

Backend activeBackend()
{
    return backend().kind();
}

bool serverGone()
{
#if VX5_WITH_JACK
    detail::ServiceBackend& serving = backend();
    return serving.kind() == Backend::Jack &&
           static_cast<detail::JackBackend&>(serving).serverGone();
#else
    return false;
#endif
}

void setPortsChangedCallback(PortsChangedCallback callback)
{
    detail::PortsChangedNotifier::instance().set(std::move(callback));
}

std::uint64_t droppedInputEvents()
{
#if VX5_WITH_JACK
    detail::ServiceBackend& serving = backend();
    return detail::inputDrops() +
           (serving.kind() == Backend::Jack
                ? static_cast<detail::JackBackend&>(serving).droppedInputEvents()
                : 0);
#else
    return detail::inputDrops();
#endif
}

MIDIEndpointRef createSource(const std::optional<QByteArray>& name)
{
    auto* service = detail::inProcess();
    const MIDIEndpointRef made = service ? service->createEndpoint(true, name, {}) : 0;
    if (made)
        detail::portsChanged();
    return made;
}

MIDIEndpointRef createDestination(const std::optional<QByteArray>& name,
                                  DestinationCallback callback)
{
    auto* service = detail::inProcess();
    if (!service || !callback)
        return 0;
    const MIDIEndpointRef made = service->createEndpoint(false, name, std::move(callback));
    if (made)
        detail::portsChanged();
    return made;
}

OSStatus disposeEndpoint(MIDIEndpointRef endpoint)
{
    auto* service = detail::inProcess();
    if (!service)
        return kStatusNotServing;
    const OSStatus status = service->disposeEndpoint(endpoint);
    if (status == kStatusOK)
        detail::portsChanged();
    return status;
}

OSStatus sendFromSource(MIDIEndpointRef source, const void* data, std::size_t length)
{
    auto* service = detail::inProcess();
    if (!service)
        return kStatusNotServing;
    if (!data && length > 0)
        return kStatusInvalidPacketList;
    QByteArray list;
    detail::appendPackets(list, AudioGetCurrentHostTime(), data, length);
    return service->inject(source, std::move(list));
}

OSStatus sendPacketListFromSource(MIDIEndpointRef source, const void* list, std::size_t size)
{
    auto* service = detail::inProcess();
    if (!service)
        return kStatusNotServing;
    if (!list && size > 0)
        return kStatusInvalidPacketList;
    PacketListReader reader(list, size);
    if (!reader.check())
        return kStatusInvalidPacketList;
    // Only the list's own extent is kept; bytes behind its last packet are not.
    return service->inject(source, QByteArray(static_cast<const char*>(list),
                                              static_cast<qsizetype>(reader.extent())));
}

// ---------------------------------------------------------------------------
// The operations

OSStatus MIDIClientCreate(const QByteArray& name, MIDIClientRef* client)
{
    return backend().createClient(name, client);
}

OSStatus MIDIClientDispose(MIDIClientRef client)
{
    return backend().disposeClient(client);
}

OSStatus MIDIInputPortCreate(MIDIClientRef client, const QByteArray& name, MIDIReadProc readProc,
                             void* refCon, MIDIPortRef* port)
{
    return backend().createInputPort(client, name, readProc, refCon, port);
}

OSStatus MIDIOutputPortCreate(MIDIClientRef client, const QByteArray& name, MIDIPortRef* port)
{
    return backend().createOutputPort(client, name, port);
}

OSStatus MIDIPortConnectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon)
{
    return backend().connectSource(port, source, connRefCon);
}

OSStatus MIDIPortSetHerald(MIDIPortRef port, std::shared_ptr<detail::InputHerald> herald)
{
    return backend().setHerald(port, std::move(herald));
}

OSStatus MIDIPortDispose(MIDIPortRef port)
{
    return backend().disposePort(port);
}

ItemCount MIDIGetNumberOfSources()
{
    return backend().sourceCount();
}

ItemCount MIDIGetNumberOfDestinations()
{
    return backend().destinationCount();
}

MIDIEndpointRef MIDIGetSource(ItemCount index)
{
    return backend().source(index);
}

MIDIEndpointRef MIDIGetDestination(ItemCount index)
{
    return backend().destination(index);
}

OSStatus MIDIObjectGetStringProperty(MIDIObjectRef object, MIDIPropertyID property,
                                     std::optional<QByteArray>* value)
{
    if (property != MIDIPropertyID::Name)
        return kStatusUnknownProperty;
    return backend().name(object, value);
}

std::uint8_t* MIDIPacketListInit(MIDIPacketList* list)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(list);
    layout::setPacketCount(bytes, 0);
    return bytes + kPacketListHeaderSize;
}

std::uint8_t* MIDIPacketListAdd(MIDIPacketList* list, std::size_t listSize, std::uint8_t* current,
                                MIDITimeStamp time, std::size_t length, const void* data)
{
    auto* bytes = reinterpret_cast<std::uint8_t*>(list);
    if (listSize < kPacketListHeaderSize || current < bytes + kPacketListHeaderSize ||
        current > bytes + listSize)
        return nullptr;
    const std::uint32_t count = layout::packetCount(bytes);
    std::size_t at = static_cast<std::size_t>(current - bytes);
    if (count > 0) {
        // `current` is the last packet; the new one goes right behind it.
        if (listSize - at < kPacketHeaderSize)
            return nullptr;
        at += kPacketHeaderSize + layout::packetAt(current).length;
        if (at > listSize)
            return nullptr;
    }
    if (length > kMaxPacketData || listSize - at < kPacketHeaderSize + length)
        return nullptr;
    layout::writePacket(bytes + at, time, data, length);
    layout::setPacketCount(bytes, count + 1);
    return bytes + at;
}

OSStatus MIDISend(MIDIPortRef port, MIDIEndpointRef destination, const MIDIPacketList* list)
{
    PacketListReader reader = readTrusted(list);
    reader.check();
    return backend().send(port, destination, list, reader.extent());
}

MIDITimeStamp AudioGetCurrentHostTime()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<MIDITimeStamp>(now.tv_sec) * 1'000'000'000u +
           static_cast<MIDITimeStamp>(now.tv_nsec);
}

std::optional<QString> stringFromServiceText(const QByteArray& text)
{
    // A leading byte-order mark is part of the name, not a marker to drop.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless |
                                                     QStringDecoder::Flag::ConvertInitialBom);
    QString result = decoder.decode(text);
    if (decoder.hasError())
        return std::nullopt;
    return result;
}

QUuid newUuid()
{
    // Version 4, from the kernel's random source. Its fields follow the
    // standard byte order: the text form is the bytes of toRfc4122() in
    // hexadecimal, data1 to data3 big-endian.
    return QUuid::createUuid();
}

} // namespace vx5::midi
