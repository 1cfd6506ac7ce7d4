// Feeds a note through a transport from the factory and prints what its
// observer saw.
#include <vx5/transport.h>
#include <vx5/utilities.h>

#include <cstdio>
#include <cstdlib>

namespace {

struct Printer : TMIDIReaderRefConInterface {
    int read(int length, const void* data, bool, bool) override
    {
        std::printf("observer: %d bytes, first %02X\n", length,
                    *static_cast<const unsigned char*>(data));
        return length;
    }
};

} // namespace

int main()
{
    Printer printer;
    // No accessor: a transport that only takes bytes through read().
    TMIDITransport_vx5* transport = MIDITransportInstance(nullptr);
    transport->registerMIDIobserver(&printer);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    transport->read(3, note, true, false);
    char16_t* name = CreateOLEString(QStringLiteral("ok"));
    std::printf("utilities: %s\n", QString::fromUtf16(name).toUtf8().constData());
    std::free(name);
    return transport->Release();
}
