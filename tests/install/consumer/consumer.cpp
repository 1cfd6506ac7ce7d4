// Feeds a note and a SysEx message through a transport of its own and
// prints what its observer saw.
#include <vx5/transport.h>
#include <vx5/utilities.h>

#include <cstdio>
#include <cstdlib>

namespace {

class Transport : public TMIDITransport_vx5 {
public:
    Transport() : TMIDITransport_vx5(nullptr) {}
    int numberOfInputs() const override { return 0; }
    int numberOfOutputs() const override { return 0; }
    QUuid getInpPortDescriptor(int) const override { return {}; }
    QUuid getOutPortDescriptor(int) const override { return {}; }
    int openInput(int) override { return 0; }
    int closeInput() override { return 0; }
    int openOutput(int) override { return 0; }
    int closeOutput() override { return 0; }
    bool outputData(int, const void*) override { return false; }
};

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
    auto* transport = new Transport;
    transport->registerMIDIobserver(&printer);
    const unsigned char note[] = {0x90, 0x3C, 0x7F};
    transport->read(3, note, true, false);
    char16_t* name = CreateOLEString(QStringLiteral("ok"));
    std::printf("utilities: %s\n", QString::fromUtf16(name).toUtf8().constData());
    std::free(name);
    return transport->Release();
}
