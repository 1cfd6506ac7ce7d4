// The service's clients and their ports, as every backend keeps them: which
// ports a client has, what a port was made with and which sources it is
// connected to. The table takes no lock of its own: each backend keeps it
// under its own lock, next to what it keeps for its server.
#pragma once

#include "backend.h"

#include <QByteArray>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace vx5::midi::detail {

// What the service knows of a port, whatever serves it. A backend derives
// its own port from it to add what its server needs.
struct ServicePort {
    MIDIClientRef client = 0;
    QByteArray name; // as its creator gave it
    bool isInput = false;
    MIDIReadProc readProc = nullptr; // inputs
    void* refCon = nullptr;
    // Inputs: the sources connected through the service, in the order they
    // were first connected, each with its connRefCon.
    std::vector<std::pair<MIDIEndpointRef, void*>> connections;
    CallbackGate gate; // around readProc

    // A source is connected once; connecting it again changes its reference.
    void connect(MIDIEndpointRef source, void* connRefCon)
    {
        auto existing = std::find_if(connections.begin(), connections.end(),
                                     [source](const auto& c) { return c.first == source; });
        if (existing != connections.end())
            existing->second = connRefCon;
        else
            connections.emplace_back(source, connRefCon);
    }
};

// A new port of a backend's own kind, with what its creator gave for it.
template <typename Port>
std::shared_ptr<Port> newPort(const QByteArray& name, bool isInput, MIDIReadProc readProc = nullptr,
                              void* refCon = nullptr)
{
    auto made = std::make_shared<Port>();
    made->name = name;
    made->isInput = isInput;
    made->readProc = readProc;
    made->refCon = refCon;
    return made;
}

template <typename Port = ServicePort> class ClientTable {
public:
    using Ports = std::map<MIDIPortRef, std::shared_ptr<Port>>;

    MIDIClientRef addClient(const QByteArray& name)
    {
        const MIDIClientRef handle = newHandle();
        m_clients.emplace(handle, Client{name, {}});
        return handle;
    }

    bool hasClient(MIDIClientRef client) const { return m_clients.contains(client); }

    std::vector<MIDIClientRef> clients() const
    {
        std::vector<MIDIClientRef> handles;
        for (const auto& [handle, client] : m_clients)
            handles.push_back(handle);
        return handles;
    }

    // Disposes each port of the client with `disposePort`, then the client.
    // `mutex` is the lock the table is kept under: the caller does not hold
    // it, and `disposePort` is called without it.
    template <typename DisposePort>
    OSStatus disposeClient(std::mutex& mutex, MIDIClientRef client, DisposePort disposePort)
    {
        std::vector<MIDIPortRef> ports;
        {
            std::lock_guard lock(mutex);
            auto it = m_clients.find(client);
            if (it == m_clients.end())
                return kStatusInvalidClient;
            ports = it->second.ports;
        }
        for (MIDIPortRef port : ports)
            disposePort(port);
        std::lock_guard lock(mutex);
        m_clients.erase(client);
        return kStatusOK;
    }

    // Files `port` under `client`, which is in the table; returns its new
    // handle.
    MIDIPortRef addPort(MIDIClientRef client, std::shared_ptr<Port> port)
    {
        const MIDIPortRef handle = newHandle();
        port->client = client;
        m_clients.at(client).ports.push_back(handle);
        m_ports.emplace(handle, std::move(port));
        return handle;
    }

    // Null when there is no such port.
    std::shared_ptr<Port> port(MIDIPortRef handle) const
    {
        auto it = m_ports.find(handle);
        return it == m_ports.end() ? nullptr : it->second;
    }

    // Takes the port out of the table, and off its client; null when there
    // is no such port.
    std::shared_ptr<Port> takePort(MIDIPortRef handle)
    {
        auto it = m_ports.find(handle);
        if (it == m_ports.end())
            return nullptr;
        std::shared_ptr<Port> taken = std::move(it->second);
        m_ports.erase(it);
        // (Its client is there, unless it was disposed while the port was
        // being made.)
        if (auto client = m_clients.find(taken->client); client != m_clients.end())
            std::erase(client->second.ports, handle);
        return taken;
    }

    const Ports& ports() const { return m_ports; }

    // The name of a client or a port; false when `object` is neither.
    bool name(MIDIObjectRef object, std::optional<QByteArray>* value) const
    {
        if (auto it = m_clients.find(object); it != m_clients.end())
            *value = it->second.name;
        else if (auto port = m_ports.find(object); port != m_ports.end())
            *value = port->second->name;
        else
            return false;
        return true;
    }

private:
    struct Client {
        QByteArray name;
        std::vector<MIDIPortRef> ports; // in order of creation
    };

    std::map<MIDIClientRef, Client> m_clients;
    Ports m_ports;
};

} // namespace vx5::midi::detail
