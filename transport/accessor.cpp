// The port identity registry (UniIMIDIPortAccessor_vx5) and its binding to
// the MIDI service (MacIMIDIPortAccessor, made by MIDIPortAccessor).
#include "mac_midi_p.h"
#include "port_descriptor.h"

#include <midi_service.h>
#include <vx5/transport.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSettings>
#include <QStringList>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

Q_LOGGING_CATEGORY(lcRegistry, "vx5.registry")

struct RegistryKeys {
    QLatin1StringView names;
    QLatin1StringView ids;
};

// [0] inputs, [1] outputs, as the port tables.
constexpr RegistryKeys kRegistryKeys[2] = {
    {QLatin1StringView("/preferences/SystemPorts/Input/portNames"),
     QLatin1StringView("/preferences/SystemPorts/Input/portIds")},
    {QLatin1StringView("/preferences/SystemPorts/Output/portNames"),
     QLatin1StringView("/preferences/SystemPorts/Output/portIds")},
};

// True when the user running the process can write the settings file at
// `path`: the file itself when it exists, else the nearest folder above it
// that exists, where the missing folders and the file would be made.
bool canWrite(const QString& path)
{
    const QFileInfo file(path);
    if (file.exists())
        return file.isFile() && ::access(QFile::encodeName(path).constData(), W_OK) == 0 &&
               ::access(QFile::encodeName(file.absolutePath()).constData(), W_OK | X_OK) == 0;
    QString folder = file.absolutePath();
    while (!QFileInfo::exists(folder)) {
        const QString up = QFileInfo(folder).absolutePath();
        if (up == folder)
            return false;
        folder = up;
    }
    return QFileInfo(folder).isDir() &&
           ::access(QFile::encodeName(folder).constData(), W_OK | X_OK) == 0;
}

// The store named by domain and product, with system-wide scope in the
// sense it has on Linux (see <vx5/transport.h>): the machine-wide file
// when the user running the host may write it (root, or a folder that the
// host chose with QSettings::setPath for the system scope), else the user's
// own file, which also reads the machine-wide file for what the user's file
// does not hold, so that stored lists found there keep their identities.
std::unique_ptr<QSettings> openRegistry(const QString& domain, const QString& product)
{
    auto system = std::make_unique<QSettings>(QSettings::SystemScope, domain, product);
    if (canWrite(system->fileName()))
        return system;
    return std::make_unique<QSettings>(QSettings::UserScope, domain, product);
}

// A list entry as stored. A value that is not a list but a single text (or
// anything that converts to one) reads as a list of that one text, so that
// writing the list back keeps it; a key that is absent reads as empty.
QStringList readList(const QSettings& settings, QLatin1StringView key)
{
    const QVariant value = settings.value(key);
    if (!value.isValid())
        return {};
    if (value.typeId() == QMetaType::QStringList)
        return value.toStringList();
    if (value.typeId() == QMetaType::QVariantList) {
        QStringList list;
        for (const QVariant& item : value.toList())
            list.append(item.toString());
        return list;
    }
    if (value.canConvert<QString>())
        return {value.toString()};
    return {};
}

// Holds an exclusive lock, across processes, on the registry of one store
// for as long as it lives. Release() reads, appends and writes the whole
// lists; without the lock, two processes releasing at the same moment would
// each write back what they read, and the one that wrote last would drop the
// other's new identities. flock() waits in the kernel, wakes the next waiter
// at once, and goes with the process if it dies, so a killed host cannot
// leave the registry locked.
class RegistryLock {
public:
    explicit RegistryLock(const QString& settingsFile)
    {
        const QString path = settingsFile + QStringLiteral(".release-lock");
        QDir().mkpath(QFileInfo(path).absolutePath());
        m_fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A store we cannot lock is one we cannot write either: go on
        // without the lock rather than fail the release.
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~RegistryLock()
    {
        if (m_fd >= 0)
            ::close(m_fd); // releases the lock
    }
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

private:
    int m_fd = -1;
};

} // namespace

UniIMIDIPortAccessor_vx5::UniIMIDIPortAccessor_vx5(const QString& domain, const QString& product)
    : m_domain(domain), m_product(product)
{
}

UniIMIDIPortAccessor_vx5::~UniIMIDIPortAccessor_vx5() = default;

void UniIMIDIPortAccessor_vx5::init()
{
    const auto settings = openRegistry(m_domain, m_product);
    for (bool output : {false, true}) {
        const RegistryKeys& keys = kRegistryKeys[output];
        const QStringList names = readList(*settings, keys.names);
        const QStringList ids = readList(*settings, keys.ids);
        QMap<QUuid, QString>& table = m_plugs[output];
        const int count = numberOfSystemPorts(output);
        for (int i = 0; i < count; ++i) {
            const QString descriptor =
                vx5::detail::makeDescriptor(i + 1, systemPortName(i, output));
            const qsizetype known = names.indexOf(descriptor);
            QUuid id;
            if (known < 0)
                id = vx5::midi::newUuid();
            else if (known < ids.size())
                id = QUuid::fromString(ids.at(known)); // null when it does not parse
            table.insert(id, descriptor);
        }
    }
}

void UniIMIDIPortAccessor_vx5::Release()
{
    // The lock is taken before the store is read (which opening it does)
    // and let go after it is written.
    const RegistryLock lock(openRegistry(m_domain, m_product)->fileName());
    const auto settings = openRegistry(m_domain, m_product);
    // Read again rather than kept from init(), so that what another accessor
    // appended meanwhile survives.
    for (bool output : {false, true}) {
        const RegistryKeys& keys = kRegistryKeys[output];
        QStringList names = readList(*settings, keys.names);
        QStringList ids = readList(*settings, keys.ids);
        const QStringList storedIds = ids;
        const QMap<QUuid, QString>& table = m_plugs[output];
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            const QString idText = it.key().toString();
            if (!storedIds.contains(idText)) {
                names.append(it.value());
                ids.append(idText);
            }
        }
        settings->setValue(keys.names, names);
        settings->setValue(keys.ids, ids);
    }
    // A store that cannot be written loses every new identity: that is
    // reported, through Qt's message handler.
    settings->sync();
    if (settings->status() != QSettings::NoError)
        qCWarning(lcRegistry, "MIDI port identities could not be saved to %s (%s)",
                  qUtf8Printable(settings->fileName()),
                  settings->status() == QSettings::AccessError ? "not writable"
                                                               : "not readable as settings");
    delete this;
}

QUuid UniIMIDIPortAccessor_vx5::portIdentity(const QString& name, bool) const
{
    // A match whose identity is null (a damaged registry) lets the search
    // go on into the output table.
    QUuid result;
    for (const QMap<QUuid, QString>& table : m_plugs) {
        if (!result.isNull())
            break;
        for (auto it = table.cbegin(); it != table.cend(); ++it) {
            if (vx5::detail::parseDescriptor(it.value()).name.compare(name) == 0) {
                result = it.key();
                break;
            }
        }
    }
    return result;
}

QString UniIMIDIPortAccessor_vx5::portName(const QUuid& id) const
{
    for (const QMap<QUuid, QString>& table : m_plugs) {
        auto it = table.constFind(id);
        if (it != table.cend())
            return it.value();
    }
    return vx5::detail::kUnknownPortName;
}

int UniIMIDIPortAccessor_vx5::numberOfPlugs(bool output) const
{
    return static_cast<int>(plugs(output).size());
}

const QMap<QUuid, QString>& UniIMIDIPortAccessor_vx5::plugs(bool output) const
{
    return m_plugs[output];
}

// ---------------------------------------------------------------------------
// The accessor on the MIDI service

namespace {

class MacIMIDIPortAccessor final : public UniIMIDIPortAccessor_vx5 {
public:
    using UniIMIDIPortAccessor_vx5::UniIMIDIPortAccessor_vx5;
    ~MacIMIDIPortAccessor() override = default;

    int numberOfSystemPorts(bool output) const override
    {
        using namespace vx5::midi;
        const auto count = output ? MIDIGetNumberOfDestinations() : MIDIGetNumberOfSources();
        m_listed[output].assign(count, 0);
        return static_cast<int>(count);
    }

    // The endpoint that systemPortName saw at the 0-based `index`, 0 for none.
    vx5::midi::MIDIEndpointRef listed(std::size_t index, bool output) const
    {
        return index < m_listed[output].size() ? m_listed[output][index] : 0;
    }

    QString systemPortName(int index, bool output) const override
    {
        using namespace vx5::midi;
        if (index < 0)
            return QString();
        const auto position = static_cast<ItemCount>(index);
        const MIDIEndpointRef endpoint =
            output ? MIDIGetDestination(position) : MIDIGetSource(position);
        if (position < m_listed[output].size())
            m_listed[output][position] = endpoint;
        if (endpoint == 0)
            return QString();
        std::optional<QByteArray> text;
        MIDIObjectGetStringProperty(endpoint, MIDIPropertyID::Name, &text);
        if (!text) {
            char fallback[32];
            std::snprintf(fallback, sizeof fallback, "Port #%d", index + 1);
            text = QByteArray(fallback);
        }
        // A name the service cannot hand over as text leaves the port unnamed.
        return vx5::detail::markedName(stringFromServiceText(*text).value_or(QString()), output);
    }

private:
    // What init() listed, by position: the port number k opens entry k-1.
    mutable std::vector<vx5::midi::MIDIEndpointRef> m_listed[2];
};

} // namespace

std::optional<vx5::midi::MIDIEndpointRef>
vx5::detail::listedEndpoint(const IMIDIPortAccessor_vx5* accessor, int number, bool output)
{
    const auto* own = dynamic_cast<const MacIMIDIPortAccessor*>(accessor);
    if (!own)
        return std::nullopt;
    return number >= 1 ? own->listed(static_cast<std::size_t>(number - 1), output) : 0;
}

IMIDIPortAccessor_vx5* MIDIPortAccessor(const QString& domain, const QString& product)
{
    // A throwing constructor frees the memory itself (new-expression rules).
    auto* accessor = new MacIMIDIPortAccessor(domain, product);
    accessor->init();
    return accessor;
}
