// Raw bytes as the settings file itself (cut-off lines, NULs, odd
// encodings, escapes, whatever a crash or another program left there):
// reading the registry must not crash, and a run over the same ports after
// a run that saved gets the identities that run had.
#include "registry_keys.h"

#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

using namespace vx5::midi;

namespace {

constexpr const char* kDomain = "vx5fuzz";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "settings file: %s\n", what);
    std::abort();
}

const QString& settingsDir()
{
    static QTemporaryDir dir;
    static const QString path = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir.path());
        // Reports of a store that cannot be read are expected here.
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
        if (!selectBackend(Backend::InProcess))
            fail("no in-process service");
        return dir.path();
    }();
    return path;
}

// A stored list as the registry reads it: a single text is a list of one.
qsizetype listLength(const QSettings& store, const char* key)
{
    const QVariant v = store.value(key);
    if (!v.isValid())
        return 0;
    if (v.typeId() == QMetaType::QStringList || v.typeId() == QMetaType::QVariantList)
        return v.toList().size();
    return v.canConvert<QString>() ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const QString& dir = settingsDir();
    // A file of its own for every input: Qt keeps what it read of a file by
    // its name for the life of the process.
    static unsigned long run = 0;
    const QString product = QStringLiteral("file%1").arg(++run);
    const QString path = dir + "/" + kDomain + "/" + product + ".conf";
    QDir().mkpath(dir + "/" + kDomain);
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            fail("cannot write the settings file");
        file.write(reinterpret_cast<const char*>(data), static_cast<qint64>(size));
    }

    // Ports that a damaged file may well name: "1;A<[Inp]>" and so on.
    const MIDIEndpointRef endpoints[] = {
        createSource(QByteArray("A")), createSource(QByteArray("B")),
        createDestination(QByteArray("C"), [](const auto*, std::size_t) {})};

    // Lists of unequal length do not pair up what Release() appends.
    bool aligned[2];
    {
        const QSettings store(path, QSettings::NativeFormat);
        aligned[0] = listLength(store, vx5test::kInNames) == listLength(store, vx5test::kInIds);
        aligned[1] = listLength(store, vx5test::kOutNames) == listLength(store, vx5test::kOutIds);
    }

    IMIDIPortAccessor_vx5* first = MIDIPortAccessor(kDomain, product);
    const QMap<QUuid, QString> tables[2] = {first->plugs(false), first->plugs(true)};
    if (tables[0].size() > 2 || tables[1].size() > 1)
        fail("more ports than there are");
    first->Release();

    IMIDIPortAccessor_vx5* second = MIDIPortAccessor(kDomain, product);
    // Two ports that met on one identity, or lists that do not pair up (a
    // damaged registry), may come out differently; all others keep theirs.
    if (aligned[0] && tables[0].size() == 2 && second->plugs(false) != tables[0])
        fail("the inputs got other identities in the next run");
    if (aligned[1] && tables[1].size() == 1 && second->plugs(true) != tables[1])
        fail("the output got another identity in the next run");
    second->Release();

    for (MIDIEndpointRef e : endpoints)
        disposeEndpoint(e);
    QFile::remove(path);
    QFile::remove(path + ".release-lock");
    return 0;
}
