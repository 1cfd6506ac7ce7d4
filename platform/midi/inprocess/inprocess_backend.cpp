/*
 * Carries MIDI lists between endpoints created in the process and the ports of the service's
 * clients. inject() queues a list, receiveLoop() takes it off and deliver() runs the read
 * procedures of the ports connected to its source; send() skips the queue and runs the
 * destination's callback directly. One mutex guards the tables and the queue, and it is released
 * before a callback runs, so that the callback can call back in. An object may be disposed in that
 * gap: a shared_ptr keeps it alive, and its gate decides whether the call still goes ahead.
 */
#include "inprocess_backend.h"

#include "../input_drops.h"

#include <algorithm>

namespace vx5::midi::detail {

namespace {
// The receive queue's bound: lists waiting, and their bytes. A list that
// finds the queue full is dropped (and counted), unless the queue is empty.
constexpr std::size_t kMaxQueuedLists = 65536;
constexpr std::size_t kMaxQueuedBytes = std::size_t(64) << 20;
} // namespace

// The thread starts here and uses the mutex, queue and tables at once, so m_receiveThread must
// stay the last member declared: the others are then built before it runs.
InProcessBackend::InProcessBackend() : m_receiveThread([this] { receiveLoop(); }) {}

// Lists still queued are discarded, since receiveLoop() tests m_stopping before the queue. A
// delivery under way is finished first, so this must not run on the receive thread, which cannot
// join itself.
InProcessBackend::~InProcessBackend()
{
    {
        // Set under the lock, or the thread could test the flag, miss the change and then sleep
        // through the notification.
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_queued.notify_all();
    m_receiveThread.join();
}

OSStatus InProcessBackend::createClient(const QByteArray& name, MIDIClientRef* client)
{
    std::lock_guard lock(m_mutex);
    *client = m_clients.addClient(name);
    return kStatusOK;
}

OSStatus InProcessBackend::disposeClient(MIDIClientRef client)
{
    // Called without the lock: the table takes m_mutex itself, and so does disposePort(), and a
    // std::mutex cannot be locked twice by one thread.
    return m_clients.disposeClient(m_mutex, client,
                                   [this](MIDIPortRef port) { disposePort(port); });
}

OSStatus InProcessBackend::createInputPort(MIDIClientRef client, const QByteArray& name,
                                           MIDIReadProc readProc, void* refCon, MIDIPortRef* port)
{
    return addPort(client, newPort<ServicePort>(name, true, readProc, refCon), port);
}

OSStatus InProcessBackend::createOutputPort(MIDIClientRef client, const QByteArray& name,
                                            MIDIPortRef* port)
{
    return addPort(client, newPort<ServicePort>(name, false), port);
}

OSStatus InProcessBackend::addPort(MIDIClientRef client, std::shared_ptr<ServicePort> made,
                                   MIDIPortRef* port)
{
    std::lock_guard lock(m_mutex);
    if (!m_clients.hasClient(client))
        return kStatusInvalidClient;
    *port = m_clients.addPort(client, std::move(made));
    return kStatusOK;
}

OSStatus InProcessBackend::connectSource(MIDIPortRef port, MIDIEndpointRef source, void* connRefCon)
{
    // Held from the check to the connection, so that disposeEndpoint() cannot remove the source in
    // between and leave a connection to a handle that is gone.
    std::lock_guard lock(m_mutex);
    const auto input = m_clients.port(port);
    if (!input || !input->isInput)
        return kStatusInvalidPort;
    const auto isSource = [source](const auto& e) { return e->handle == source; };
    if (std::none_of(m_sources.begin(), m_sources.end(), isSource))
        return std::any_of(m_destinations.begin(), m_destinations.end(), isSource)
                   ? kStatusWrongEndpointType
                   : kStatusUnknownEndpoint;
    input->connect(source, connRefCon);
    return kStatusOK;
}

OSStatus InProcessBackend::disposePort(MIDIPortRef port)
{
    std::shared_ptr<ServicePort> taken;
    {
        std::lock_guard lock(m_mutex);
        // Out of the table first, so that later deliveries do not find the port; closing the gate
        // then deals with a delivery that had already picked it. Of two threads disposing one
        // port, the second gets kStatusInvalidPort.
        taken = m_clients.takePort(port);
    }
    if (!taken)
        return kStatusInvalidPort;
    // Unlocked: a read procedure that is running may call into the service.
    taken->gate.close();
    return kStatusOK;
}

ItemCount InProcessBackend::sourceCount()
{
    std::lock_guard lock(m_mutex);
    return m_sources.size();
}

ItemCount InProcessBackend::destinationCount()
{
    std::lock_guard lock(m_mutex);
    return m_destinations.size();
}

MIDIEndpointRef InProcessBackend::source(ItemCount index)
{
    std::lock_guard lock(m_mutex);
    // The list may have shrunk since the caller asked for the count, so an index past its end
    // gives 0, which is never a handle.
    return index < m_sources.size() ? m_sources[index]->handle : 0;
}

MIDIEndpointRef InProcessBackend::destination(ItemCount index)
{
    std::lock_guard lock(m_mutex);
    return index < m_destinations.size() ? m_destinations[index]->handle : 0;
}

OSStatus InProcessBackend::name(MIDIObjectRef object, std::optional<QByteArray>* value)
{
    std::lock_guard lock(m_mutex);
    for (bool isSource : {true, false}) {
        for (const auto& endpoint : listOf(isSource)) {
            if (endpoint->handle != object)
                continue;
            // An endpoint made without a name exists all the same, hence a different status from
            // that of an unknown handle.
            if (!endpoint->name)
                return kStatusUnknownProperty;
            *value = endpoint->name;
            return kStatusOK;
        }
    }
    return m_clients.name(object, value) ? kStatusOK : kStatusUnknownEndpoint;
}

OSStatus InProcessBackend::send(MIDIPortRef port, MIDIEndpointRef destination,
                                const MIDIPacketList* list, std::size_t size)
{
    std::shared_ptr<Endpoint> target;
    {
        std::lock_guard lock(m_mutex);
        if (const auto output = m_clients.port(port); !output || output->isInput)
            return kStatusInvalidPort;
        for (const auto& endpoint : m_destinations)
            if (endpoint->handle == destination)
                target = endpoint;
        if (!target) {
            for (const auto& endpoint : m_sources)
                if (endpoint->handle == destination)
                    return kStatusWrongEndpointType;
            return kStatusUnknownEndpoint;
        }
    }
    if (!target->gate.enter())
        return kStatusUnknownEndpoint; // disposed meanwhile
    target->callback(list, size);
    target->gate.leave();
    return kStatusOK;
}

MIDIEndpointRef InProcessBackend::createEndpoint(bool isSource,
                                                 const std::optional<QByteArray>& name,
                                                 DestinationCallback callback)
{
    // Filled in before the lock is taken: once it is in the list, other threads can reach it.
    auto endpoint = std::make_shared<Endpoint>();
    endpoint->handle = newHandle();
    endpoint->isSource = isSource;
    endpoint->name = name;
    endpoint->callback = std::move(callback);
    std::lock_guard lock(m_mutex);
    listOf(isSource).push_back(endpoint);
    return endpoint->handle;
}

OSStatus InProcessBackend::disposeEndpoint(MIDIEndpointRef handle)
{
    std::shared_ptr<Endpoint> endpoint;
    {
        std::lock_guard lock(m_mutex);
        for (bool isSource : {true, false}) {
            auto& list = listOf(isSource);
            auto it = std::find_if(list.begin(), list.end(),
                                   [handle](const auto& e) { return e->handle == handle; });
            if (it != list.end()) {
                endpoint = *it;
                list.erase(it);
                break;
            }
        }
        if (!endpoint)
            return kStatusUnknownEndpoint;
        // A source that is gone is no longer connected to anything.
        for (const auto& [portHandle, port] : m_clients.ports())
            std::erase_if(port->connections, [handle](const auto& c) { return c.first == handle; });
    }
    // Waits for a callback that is still running, so it comes after the lock is released. Lists
    // from this source that are still queued reach no port, as its connections are gone and its
    // handle is not reused.
    endpoint->gate.close();
    return kStatusOK;
}

OSStatus InProcessBackend::inject(MIDIEndpointRef source, QByteArray list)
{
    {
        std::lock_guard lock(m_mutex);
        if (std::none_of(m_sources.begin(), m_sources.end(),
                         [source](const auto& e) { return e->handle == source; }))
            return std::any_of(m_destinations.begin(), m_destinations.end(),
                               [source](const auto& e) { return e->handle == source; })
                       ? kStatusWrongEndpointType
                       : kStatusUnknownEndpoint;
        const auto bytes = static_cast<std::size_t>(list.size());
        // An empty queue takes a list of any size, so an oversized one can still get through. With
        // 40 MiB waiting, a 30 MiB list is dropped (70 exceeds 64); with nothing waiting, even 70
        // MiB is accepted.
        if (!m_queue.empty() &&
            (m_queue.size() >= kMaxQueuedLists || m_queuedBytes + bytes > kMaxQueuedBytes)) {
            countInputDrops(
                layout::packetCount(reinterpret_cast<const std::uint8_t*>(list.constData())));
            return kStatusServiceFailed;
        }
        m_queuedBytes += bytes;
        m_queue.push_back({source, std::move(list)});
    }
    m_queued.notify_one();
    return kStatusOK;
}

void InProcessBackend::receiveLoop()
{
    for (;;) {
        Delivery delivery;
        {
            std::unique_lock lock(m_mutex);
            // The predicate covers a list queued before the wait began, whose notification found
            // nobody waiting.
            m_queued.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_stopping)
                return;
            delivery = std::move(m_queue.front());
            m_queue.pop_front();
            // Read from `delivery`, because the queue's entry has been moved from. It takes off
            // what inject() added, which keeps the byte count in step with the queue.
            m_queuedBytes -= static_cast<std::size_t>(delivery.list.size());
        }
        // Outside the lock, which deliver() takes itself. With a single thread delivering, lists
        // arrive in the order they were queued.
        deliver(delivery);
    }
}

// Connections are looked up now, not at injection: a port connected while the list was waiting
// still receives it. A port appears at most once among the targets, as it holds one connection per
// source.
void InProcessBackend::deliver(const Delivery& delivery)
{
    std::vector<std::pair<std::shared_ptr<ServicePort>, void*>> targets;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [handle, input] : m_clients.ports())
            for (const auto& [source, connRefCon] : input->connections)
                if (source == delivery.source)
                    targets.emplace_back(input, connRefCon);
    }
    // Points into the delivery's own buffer, so a read procedure may use the list only until it
    // returns.
    const auto* list = reinterpret_cast<const MIDIPacketList*>(delivery.list.constData());
    for (const auto& [input, connRefCon] : targets) {
        if (!input->gate.enter())
            continue; // disposed after the targets were taken
        input->readProc(list, input->refCon, connRefCon);
        input->gate.leave();
    }
}

} // namespace vx5::midi::detail
