// A host that keeps port identities the way an ordinary program does, with
// no setup: one in-process source "Keyboard", an accessor, its identity on
// standard output, Release(). Warnings go to standard error (Qt's default
// message handler).
//   registry_store_child [--system DIR] [--fsize BYTES]
//     --system DIR  the machine-wide store's folder (QSettings::setPath)
//     --fsize BYTES the largest file the process may write, as on a full
//                   disk; the registry is then made larger than that
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QSettings>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    long fsize = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--system") == 0)
            QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, argv[i + 1]);
        else if (std::strcmp(argv[i], "--fsize") == 0)
            fsize = std::atol(argv[i + 1]);
        else
            return 2;
    }
    if (!vx5::midi::selectBackend(vx5::midi::Backend::InProcess))
        return 3;
    vx5::midi::createSource(QByteArray("Keyboard"));
    if (fsize > 0) {
        for (int i = 0; i < 8; ++i)
            vx5::midi::createSource(QByteArray(static_cast<qsizetype>(fsize), 'x'));
        std::signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
        const rlimit limit{static_cast<rlim_t>(fsize), static_cast<rlim_t>(fsize)};
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor("vx5-tests", "store");
    std::printf(
        "%s\n",
        qPrintable(accessor->portIdentity(QStringLiteral("Keyboard<[Inp]>"), false).toString()));
    std::fflush(stdout);
    accessor->Release();
    return 0;
}
