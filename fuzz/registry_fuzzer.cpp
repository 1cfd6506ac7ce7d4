// Random port names and random stored lists under the four registry keys,
// which often name the ports present: reading the registry and the ports,
// the catalogue and the display names built from them must hold together, a
// port whose descriptor is stored gets the identity stored with it, a second
// run over the same ports gets the first run's identities, and Release()
// must keep everything that was stored before.
#include "registry_keys.h"

#include <midi_service.h>
#include <port_descriptor.h>
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace vx5::midi;

namespace {

constexpr const char* kKeys[4] = {vx5test::kInNames, vx5test::kInIds, vx5test::kOutNames,
                                  vx5test::kOutIds};
constexpr const char* kDomain = "vx5fuzz";
constexpr const char* kProduct = "registry";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "registry: %s\n", what);
    std::abort();
}

QTemporaryDir& settingsDir()
{
    static QTemporaryDir* dir = [] {
        auto* d = new QTemporaryDir;
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, d->path());
        if (!selectBackend(Backend::InProcess))
            fail("no in-process service");
        return d;
    }();
    return *dir;
}

// Text of any bytes: valid UTF-8 or not, markers and separators likely.
QByteArray fuzzText(FuzzedDataProvider& in)
{
    static const char* const pieces[] = {";", "<;>", "<[Inp]>", "<[Out]>", "1;", "{", "}", "\n"};
    QByteArray text;
    const int parts = in.ConsumeIntegralInRange(0, 4);
    for (int i = 0; i < parts; ++i) {
        if (in.ConsumeBool())
            text += pieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(pieces) - 1)];
        else
            text += QByteArray::fromStdString(in.ConsumeRandomLengthString(24));
    }
    return text;
}

QStringList listValue(const QVariant& v)
{
    if (!v.isValid())
        return {};
    if (v.typeId() == QMetaType::QStringList)
        return v.toStringList();
    if (v.typeId() == QMetaType::QVariantList) {
        QStringList l;
        for (const QVariant& x : v.toList())
            l.append(x.toString());
        return l;
    }
    return {v.toString()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    settingsDir();
    FuzzedDataProvider in(data, size);

    std::vector<MIDIEndpointRef> endpoints;
    const int sources = in.ConsumeIntegralInRange(0, 5);
    const int destinations = in.ConsumeIntegralInRange(0, 5);
    // The descriptors that the accessor will make of them, [0] inputs.
    QStringList present[2];
    for (int i = 0; i < sources + destinations; ++i) {
        std::optional<QByteArray> name;
        if (in.ConsumeBool())
            name = fuzzText(in);
        const bool output = i >= sources;
        const QString platformName =
            name ? stringFromServiceText(*name).value_or(QString())
                 : QStringLiteral("Port #%1").arg(output ? i - sources + 1 : i + 1);
        present[output].append(vx5::detail::makeDescriptor(
            int(present[output].size()) + 1, vx5::detail::markedName(platformName, output)));
        endpoints.push_back(i < sources ? createSource(name)
                                        : createDestination(name, [](const auto*, std::size_t) {}));
    }

    // The stored registry, each key a list, a single text, or absent.
    {
        QSettings store(QSettings::SystemScope, kDomain, kProduct);
        store.clear();
        for (const char* key : kKeys) {
            switch (in.ConsumeIntegralInRange(0, 3)) {
            case 0:
                break;
            case 1:
                store.setValue(key, QString::fromUtf8(fuzzText(in)));
                break;
            default: {
                QStringList list;
                const int n = in.ConsumeIntegralInRange(0, 6);
                const QStringList& ports = present[key == kKeys[2] || key == kKeys[3]];
                for (int i = 0; i < n; ++i) {
                    switch (in.ConsumeIntegralInRange(0, 3)) {
                    case 0:
                        list.append(QUuid::createUuid().toString());
                        break;
                    case 1: // a port that is present
                        if (!ports.isEmpty()) {
                            list.append(ports.at(
                                in.ConsumeIntegralInRange<qsizetype>(0, ports.size() - 1)));
                            break;
                        }
                        [[fallthrough]];
                    default:
                        list.append(QString::fromUtf8(fuzzText(in)));
                    }
                }
                store.setValue(key, list);
            }
            }
        }
    }
    QStringList before[4];
    {
        QSettings store(QSettings::SystemScope, kDomain, kProduct);
        for (int k = 0; k < 4; ++k)
            before[k] = listValue(store.value(kKeys[k]));
    }

    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor(kDomain, kProduct);
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
    for (bool output : {false, true}) {
        // A port whose descriptor is stored gets the identity stored at its
        // first place (null when there is none there, or it does not parse).
        const QStringList& names = before[output ? 2 : 0];
        const QStringList& ids = before[output ? 3 : 1];
        for (auto it = accessor->plugs(output).cbegin(); it != accessor->plugs(output).cend();
             ++it) {
            const qsizetype at = names.indexOf(it.value());
            if (at < 0)
                continue;
            const QUuid stored = at < ids.size() ? QUuid::fromString(ids.at(at)) : QUuid();
            if (it.key() != stored)
                fail("a stored descriptor did not get its stored identity back");
        }
        if (accessor->plugs(output).size() != present[output].size() &&
            !accessor->plugs(output).contains(QUuid()))
            fail("a port is missing from the table");
    }
    const QMap<QUuid, QString> firstRun[2] = {accessor->plugs(false), accessor->plugs(true)};
    for (bool output : {false, true}) {
        const QMap<QUuid, QString>& table = accessor->plugs(output);
        if (accessor->numberOfPlugs(output) != table.size() ||
            table.size() > (output ? destinations : sources))
            fail("table size");
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (accessor->portName(it.key()) != it.value() && !it.key().isNull())
                fail("portName differs from the table");
            const QString shown = transport->friendlyName(it.key());
            if (shown.contains(QLatin1String("<[Inp]>")) ||
                shown.contains(QLatin1String("<[Out]>")))
                fail("friendlyName keeps a marker");
            const int number = output ? transport->getOutDescriptorPort(it.key())
                                      : transport->getInpDescriptorPort(it.key());
            if (number < 0 || number > (output ? destinations : sources))
                fail("port number out of range");
        }
        TMIDIPortList list{0, nullptr};
        TMIDITransport_vx5::MIDIPorts(accessor, output, &list);
        if (list.count != table.size() || (list.count == 0) != (list.ports == nullptr))
            fail("catalogue size");
        for (int i = 0; i < list.count; ++i) {
            if (!list.ports[i].name)
                fail("catalogue name missing");
            std::free(list.ports[i].name);
        }
        std::free(list.ports);
    }
    transport->Release();
    accessor->Release();

    // The next run over the same ports gets the same identities, unless the
    // registry was damaged: two ports met on one identity and one of them
    // was left out of the first run's table, or the lists were not of one
    // length, so that what Release() appended does not pair up.
    IMIDIPortAccessor_vx5* again = MIDIPortAccessor(kDomain, kProduct);
    for (bool output : {false, true})
        if (firstRun[output].size() == present[output].size() &&
            before[output ? 2 : 0].size() == before[output ? 3 : 1].size() &&
            again->plugs(output) != firstRun[output])
            fail("a second run got other identities");
    again->Release();

    // Everything stored before is still there, in front and in order.
    {
        QSettings store(QSettings::SystemScope, kDomain, kProduct);
        for (int k = 0; k < 4; ++k) {
            const QStringList after = listValue(store.value(kKeys[k]));
            if (after.mid(0, before[k].size()) != before[k])
                fail("Release() lost or changed a stored entry");
        }
    }
    for (MIDIEndpointRef e : endpoints)
        disposeEndpoint(e);
    return 0;
}
