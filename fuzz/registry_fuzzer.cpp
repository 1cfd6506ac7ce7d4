// Random port names and random stored lists under the four registry keys:
// reading the registry and the ports, the catalogue and the display names
// built from them must hold together, and Release() must keep everything
// that was stored before.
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

constexpr const char* kKeys[4] = {
    "/preferences/SystemPorts/Input/portNames", "/preferences/SystemPorts/Input/portIds",
    "/preferences/SystemPorts/Output/portNames", "/preferences/SystemPorts/Output/portIds"};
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
                for (int i = 0; i < n; ++i) {
                    if (in.ConsumeBool())
                        list.append(QUuid::createUuid().toString());
                    else
                        list.append(QString::fromUtf8(fuzzText(in)));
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

    std::vector<MIDIEndpointRef> endpoints;
    const int sources = in.ConsumeIntegralInRange(0, 5);
    const int destinations = in.ConsumeIntegralInRange(0, 5);
    for (int i = 0; i < sources + destinations; ++i) {
        std::optional<QByteArray> name;
        if (in.ConsumeBool())
            name = fuzzText(in);
        endpoints.push_back(i < sources ? createSource(name)
                                        : createDestination(name, [](const auto*, std::size_t) {}));
    }

    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor(kDomain, kProduct);
    TMIDITransport_vx5* transport = MIDITransportInstance(accessor);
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
