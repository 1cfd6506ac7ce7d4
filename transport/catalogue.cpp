// The port catalogue: translations between identities, port numbers and
// display names, and the plain-memory list of a direction's ports. All of it
// only reads the accessor's port tables.
#include "port_descriptor.h"

#include <vx5/transport.h>

#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

using vx5::detail::parseDescriptor;

namespace {

// Field 1 of the descriptor stored for `id` in one direction, 0 when absent.
int portNumberOf(const IMIDIPortAccessor_vx5* accessor, bool output, const QUuid& id)
{
    if (!accessor)
        return 0;
    const QMap<QUuid, QString>& table = accessor->plugs(output);
    auto it = table.constFind(id);
    return it == table.cend() ? 0 : parseDescriptor(it.value()).number;
}

// The identity of the port numbered `port` in one direction, null when none.
QUuid identityOf(const IMIDIPortAccessor_vx5* accessor, bool output, int port)
{
    if (!accessor)
        return QUuid();
    const QMap<QUuid, QString>& table = accessor->plugs(output);
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        if (parseDescriptor(it.value()).number == port)
            return it.key();
    return QUuid();
}

} // namespace

void TMIDITransport_vx5::MIDIPorts(IMIDIPortAccessor_vx5* accessor, bool output, void* list)
{
    auto* record = static_cast<TMIDIPortList*>(list);
    // A filled record is never refilled.
    if (!record || record->ports || !accessor)
        return;

    const QMap<QUuid, QString>& table = accessor->plugs(output);
    QStringList lines;
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        lines.append(vx5::detail::catalogueLine(it.value(), it.key()));
    // By text, not by number: "10;" sorts before "1;" since ';' follows the
    // digits.
    lines.sort();

    const int count = accessor->numberOfPlugs(output);
    record->count = count;
    if (count <= 0)
        return;
    // The caller frees the array with free(), so it comes from malloc. When
    // it cannot be had, the record stays empty.
    auto* ports = static_cast<TMIDIPortInfo*>(
        std::calloc(static_cast<std::size_t>(count), sizeof(TMIDIPortInfo)));
    if (!ports) {
        record->count = 0;
        return;
    }
    const int filled = std::min(count, static_cast<int>(lines.size()));
    try {
        for (int k = 0; k < filled; ++k) {
            const vx5::detail::CatalogueEntry entry = vx5::detail::splitCatalogueLine(lines.at(k));
            const vx5::detail::PortDescriptor descriptor = parseDescriptor(entry.descriptor);
            const QUuid& id = entry.id;
            TMIDIPortInfo& info = ports[k];
            info.port = descriptor.number;
            const K_GUID_vx5 guid(id.data1, id.data2, id.data3, id.data4[0], id.data4[1],
                                  id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6],
                                  id.data4[7]);
            std::memcpy(&info.id, &guid, sizeof guid);
            info.name = CreateOLEString(descriptor.name);
        }
    } catch (...) {
        // Out of memory part way: nothing half-made is handed over.
        for (int k = 0; k < filled; ++k)
            std::free(ports[k].name);
        std::free(ports);
        record->count = 0;
        throw;
    }
    record->ports = ports;
}

QString TMIDITransport_vx5::friendlyName(const QUuid& id) const
{
    // Without an accessor no port has the identity.
    QString result;
    if (m_accessor) {
        for (bool output : {true, false}) {
            const QMap<QUuid, QString>& table = m_accessor->plugs(output);
            auto it = table.constFind(id);
            if (it != table.cend()) {
                result = vx5::detail::withoutMarkers(parseDescriptor(it.value()).name);
                break;
            }
        }
    }
    return result.isEmpty() ? id.toString() : result;
}

int TMIDITransport_vx5::getInpDescriptorPort(const QUuid& id) const
{
    return portNumberOf(m_accessor, false, id);
}

int TMIDITransport_vx5::getOutDescriptorPort(const QUuid& id) const
{
    return portNumberOf(m_accessor, true, id);
}

QUuid TMacMIDI_vx5::getInpPortDescriptor(int port) const
{
    return identityOf(m_accessor, false, port);
}

QUuid TMacMIDI_vx5::getOutPortDescriptor(int port) const
{
    return identityOf(m_accessor, true, port);
}
