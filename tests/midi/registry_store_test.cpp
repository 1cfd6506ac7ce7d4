// Where port identities are kept, tried as an ordinary user would, with no
// setup: a host run as a user other than root (when the tests run as root)
// keeps its identities in the user's own store, still reads what the
// machine-wide store holds, and a store that cannot be written is reported.
#include "other_user.h"
#include "registry_keys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

struct HostRun {
    QUuid id;
    QString errors;
    int status = -1;
};

// As root, the child runs as "nobody", which must be able to reach it.
class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() == 0 && !vx5test::othersCanRun(VX5_STORE_CHILD))
            GTEST_SKIP() << "the user nobody cannot reach " << VX5_STORE_CHILD
                         << " (a folder on its way is private): build where others may read";
    }
};

// Runs the child host with nothing but HOME (and PATH) in its environment,
// as the user "nobody" when the tests run as root.
HostRun runHost(const QString& home, const QStringList& arguments = {})
{
    QProcess host;
    QProcessEnvironment environment;
    environment.insert("HOME", home);
    environment.insert("PATH", "/usr/bin:/bin");
    host.setProcessEnvironment(environment);
    if (geteuid() == 0)
        host.start("setpriv", QStringList{"--reuid=65534", "--regid=65534", "--clear-groups", "--",
                                          VX5_STORE_CHILD} +
                                  arguments);
    else
        host.start(VX5_STORE_CHILD, arguments);
    HostRun run;
    if (!host.waitForFinished(60000))
        return run;
    run.status = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    run.id = QUuid::fromString(QString::fromUtf8(host.readAllStandardOutput()).trimmed());
    run.errors = QString::fromUtf8(host.readAllStandardError());
    return run;
}

// A home folder that the host's user owns.
QString homeFor(const QTemporaryDir& dir)
{
    const QString home = dir.filePath("home");
    QDir().mkpath(home);
    if (geteuid() == 0) {
        chown(QFile::encodeName(dir.path()).constData(), kNobody, kNobody);
        chown(QFile::encodeName(home).constData(), kNobody, kNobody);
    }
    return home;
}

TEST_F(RegistryStore, AnOrdinaryUserKeepsIdentitiesFromOneRunToTheNextWithNoSetup)
{
    QTemporaryDir dir;
    const QString home = homeFor(dir);
    const HostRun first = runHost(home);
    const HostRun second = runHost(home);
    ASSERT_EQ(first.status, 0);
    EXPECT_FALSE(first.id.isNull());
    EXPECT_EQ(second.id, first.id);
    EXPECT_TRUE(first.errors.isEmpty()) << first.errors.toStdString();
    EXPECT_TRUE(QFile::exists(home + "/.config/vx5-tests/store.conf"));
}

TEST_F(RegistryStore, ListsInTheMachineWideStoreKeepTheirIdentities)
{
    QTemporaryDir dir;
    const QString home = homeFor(dir);
    // Written by an administrator; readable, not writable, by the user.
    const QString system = dir.filePath("xdg");
    const QString known = QUuid::createUuid().toString();
    {
        QSettings machine(system + "/vx5-tests/store.conf", QSettings::IniFormat);
        machine.setValue(vx5test::kInNames, QStringList{"1;Keyboard<[Inp]>"});
        machine.setValue(vx5test::kInIds, QStringList{known});
    }
    for (const QString& path : {system, system + "/vx5-tests", system + "/vx5-tests/store.conf"})
        chmod(QFile::encodeName(path).constData(), path.endsWith(".conf") ? 0444 : 0555);
    const HostRun first = runHost(home, {"--system", system});
    const HostRun second = runHost(home, {"--system", system});
    for (const QString& path : {system, system + "/vx5-tests"})
        chmod(QFile::encodeName(path).constData(), 0755);
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.id.toString(), known);
    EXPECT_EQ(second.id.toString(), known);
    if (geteuid() == 0) {
        // Not root: the user's own store holds the lists from then on.
        QSettings own(home + "/.config/vx5-tests/store.conf", QSettings::IniFormat);
        EXPECT_EQ(own.value(vx5test::kInIds).toStringList(), QStringList{known});
    }
}

TEST_F(RegistryStore, AStoreThatCannotBeWrittenIsReported)
{
    struct Case {
        const char* what;
        std::function<void(const QString& home)> spoil;
        QStringList arguments;
    };
    const Case cases[] = {
        {"a folder the user may not write",
         [](const QString& home) {
             QDir().mkpath(home + "/.config/vx5-tests");
             const QByteArray folder = QFile::encodeName(home + "/.config/vx5-tests");
             if (geteuid() == 0)
                 chown(folder.constData(), 0, 0);
             chmod(folder.constData(), 0555);
         },
         {}},
        {"a file where the store's folder should be",
         [](const QString& home) {
             QFile file(home + "/.config");
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
         },
         {}},
        {"a full disk", [](const QString&) {}, {"--fsize", "16384"}},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString home = homeFor(dir);
        c.spoil(home);
        if (geteuid() == 0)
            for (const QString& path : {home + "/.config"})
                if (QFileInfo(path).isFile())
                    chown(QFile::encodeName(path).constData(), kNobody, kNobody);
        const HostRun run = runHost(home, c.arguments);
        EXPECT_EQ(run.status, 0) << c.what;
        EXPECT_FALSE(run.id.isNull()) << c.what;
        EXPECT_TRUE(run.errors.contains("MIDI port identities could not be saved"))
            << c.what << ": " << run.errors.toStdString();
        chmod(QFile::encodeName(home + "/.config/vx5-tests").constData(), 0755);
    }
}

} // namespace
