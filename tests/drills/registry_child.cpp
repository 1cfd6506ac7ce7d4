// A process that uses the port registry the way a host does, for the
// registry drills:
//   registry_child release DIR PREFIX PORTS  -- makes PORTS named sources,
//       an accessor, prints "ready", then waits for one byte on stdin and
//       releases it.
//   registry_child churn DIR SEED  -- releases accessors over freshly named
//       sources forever, printing one line after each release.
#include <vx5/midi.h>
#include <vx5/transport.h>

#include <QCoreApplication>
#include <QSettings>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kDomain = "vx5drill";
constexpr const char* kProduct = "registry";

int release(const char* prefix, int ports)
{
    for (int i = 1; i <= ports; ++i)
        vx5::midi::createSource(QByteArray(prefix) + " #" + QByteArray::number(i));
    IMIDIPortAccessor_vx5* accessor = MIDIPortAccessor(kDomain, kProduct);
    std::printf("ready\n");
    std::fflush(stdout);
    char go;
    if (::read(0, &go, 1) != 1)
        return 2;
    accessor->Release();
    return 0;
}

int churn(unsigned seed)
{
    std::mt19937 rng(seed);
    for (;;) {
        std::vector<vx5::midi::MIDIEndpointRef> made;
        for (int i = 0; i < 3; ++i)
            made.push_back(
                vx5::midi::createSource(QByteArray("churn ") + QByteArray::number(rng())));
        made.push_back(vx5::midi::createDestination(QByteArray("out ") + QByteArray::number(rng()),
                                                    [](const auto*, std::size_t) {}));
        MIDIPortAccessor(kDomain, kProduct)->Release();
        for (auto e : made)
            vx5::midi::disposeEndpoint(e);
        std::printf(".\n");
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    QCoreApplication::setApplicationName("registry_child");
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, argv[2]);
    if (!vx5::midi::selectBackend(vx5::midi::Backend::InProcess))
        return 3;
    if (std::strcmp(argv[1], "release") == 0 && argc == 5)
        return release(argv[3], std::atoi(argv[4]));
    if (std::strcmp(argv[1], "churn") == 0 && argc == 4)
        return churn(static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)));
    return 2;
}
