// libvx5_transport: a MIDI transport for host applications.
//
// A host makes a port accessor with MIDIPortAccessor(), hands it to
// MIDITransportInstance(), registers observers, opens one input and one output
// by their 1-based port numbers, and at the end releases the transport and
// then the accessor (whose Release() saves the new port identities).
//
// Threads: construction, registration, open/close, outputData, the catalogue
// queries and Release belong to the owner's thread. Channel data reaches the
// observers on the MIDI service's receive thread; reassembled system-exclusive
// messages reach them on the transport's own push thread.
#pragma once

#include <vx5/export.h>
#include <vx5/utilities.h>

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUuid>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

// ---------------------------------------------------------------------------
// Port accessor: persistent identities of the machine's MIDI ports.
// Wherever a bool selects a direction, false means input (a port MIDI is
// received from) and true means output (a port MIDI is sent to).

class IMIDIPortAccessor_vx5 {
public:
    // Appends the identities minted by this accessor to the settings store,
    // then destroys the accessor. It must not be touched afterwards.
    virtual void Release() = 0;
    // Identity of the port whose name, direction marker included, equals
    // `name`; the null UUID when there is none. The bool has no effect.
    virtual QUuid portIdentity(const QString& name, bool) const = 0;
    // The whole descriptor ("number;name<[Inp]>") for `id`, or
    // "<unknown port name>".
    virtual QString portName(const QUuid& id) const = 0;
    virtual int numberOfPlugs(bool output) const = 0;
    // Identity -> descriptor table of a direction; valid until Release().
    virtual const QMap<QUuid, QString>& plugs(bool output) const = 0;

protected:
    // Not deletable through the interface: Release() ends the object.
    ~IMIDIPortAccessor_vx5() = default;
};

// The platform-neutral accessor: reads the registry and the present ports
// once in init(), and appends new identities to the registry in Release().
//
// Where identities live. The registry is four lists under
// "/preferences/SystemPorts/" in the settings store named by the domain and
// product given to MIDIPortAccessor(), in Qt's native format (an INI file
// on Linux). "System-wide" means, on Linux:
// - the machine-wide file, QSettings::SystemScope (by default
//   /etc/xdg/<domain>/<product>.conf), when the user running the host may
//   write it: root, or a host that pointed the system scope at a folder of
//   its own with QSettings::setPath(QSettings::NativeFormat,
//   QSettings::SystemScope, folder);
// - otherwise the user's own file, QSettings::UserScope (by default
//   $XDG_CONFIG_HOME/<domain>/<product>.conf, that is
//   ~/.config/<domain>/<product>.conf), shared by all of that user's hosts.
//   What the machine-wide file holds is still read, for whatever the user's
//   file does not hold, so lists stored there keep their identities; the
//   first Release() copies them into the user's file together with the new
//   identities.
// A host chooses the place with QSettings::setPath() before it makes the
// accessor: for the system scope (a folder it can write is then used as
// it is) or for the user scope.
// A store that cannot be written (read-only, full, a file where its folder
// should be, a file cut short) is reported by Release() as a warning
// through Qt's message handler, in the logging category "vx5.registry"; the
// new identities of that run are then lost.
class VX5_EXPORT UniIMIDIPortAccessor_vx5 : public IMIDIPortAccessor_vx5 {
public:
    // Keeps the settings domain and product; touches neither the settings nor
    // the platform.
    UniIMIDIPortAccessor_vx5(const QString& domain, const QString& product);

    // Fills both port tables; called once, right after construction.
    void init();

    void Release() override;
    QUuid portIdentity(const QString& name, bool) const override;
    QString portName(const QUuid& id) const override;
    int numberOfPlugs(bool output) const override;
    const QMap<QUuid, QString>& plugs(bool output) const override;

    // Writes nothing; only Release() persists.
    virtual ~UniIMIDIPortAccessor_vx5();

    // The platform's name of the port at 0-based `index`, with its direction
    // marker, or an empty string. Called only by init().
    virtual QString systemPortName(int index, bool output) const = 0;
    virtual int numberOfSystemPorts(bool output) const = 0;

protected:
    QMap<QUuid, QString> m_plugs[2]; // [0] inputs, [1] outputs
    QString m_domain;
    QString m_product;
};

// The accessor on the machine's MIDI service, with init() already run. Never
// null; the caller ends it with Release().
VX5_EXPORT IMIDIPortAccessor_vx5* MIDIPortAccessor(const QString& domain, const QString& product);

// ---------------------------------------------------------------------------
// Observers and messages

// Every consumer of raw MIDI bytes implements this: the host's observers, and
// the transport itself.
//
// As the transport calls it: `length` >= 1; `data` is valid only during the
// call (copy what you keep); strictStart is true and reserved false; the
// result is ignored. A direct call carries a run that begins with a channel
// status byte, on the receive thread, under the transport's lock; a queued
// call carries one whole reassembled message, on the push thread. Calls of
// one kind from one transport never overlap. From within a call an observer
// may register further observers and send output, but must not stop the
// push thread, close the input or release the last reference.
class TMIDIReaderRefConInterface {
public:
    virtual int read(int length, const void* data, bool strictStart, bool reserved) = 0;

protected:
    ~TMIDIReaderRefConInterface() = default;
};

// The bytes of one reassembled message, status byte first.
class TMIDIEvent : public QByteArray {
public:
    TMIDIEvent() = default;
};

class TMIDIEventPushThread;
struct TMIDIObserverRecord;

// ---------------------------------------------------------------------------
// The transport

class VX5_EXPORT TMIDITransport_vx5 : public QObject, public TMIDIReaderRefConInterface {
public:
    // `accessor` may be null and is never released by the transport. The
    // reference count starts at 1. No thread is started.
    explicit TMIDITransport_vx5(IMIDIPortAccessor_vx5* accessor);
    ~TMIDITransport_vx5() override;

    int AddRef();
    // At 0 the transport is destroyed at once, on the calling thread.
    int Release();

    // Length of a MIDI message that begins with `status`.
    int midi_msg_length(unsigned char status) const;

    // Adds `observer` (not null) unless it is already registered. It must
    // outlive the transport; there is no way to unregister.
    void registerMIDIobserver(TMIDIReaderRefConInterface* observer);

    virtual int numberOfInputs() const = 0;
    virtual int numberOfOutputs() const = 0;
    virtual QUuid getInpPortDescriptor(int port) const = 0;
    virtual QUuid getOutPortDescriptor(int port) const = 0;
    virtual int openInput(int port) = 0;
    virtual int closeInput() = 0;
    virtual int openOutput(int port) = 0;
    virtual int closeOutput() = 0;
    virtual bool outputData(int length, const void* data) = 0;

    // Feeds raw bytes: channel runs go to the observers at once, everything
    // else is assembled into messages that the push thread delivers.
    int read(int length, const void* data, bool strictStart, bool reserved) override;

    // Hands one complete message to every observer (the push thread calls
    // it). Does not take ownership of `event`.
    void doEvent(TMIDIEvent& event);

    void startPusherThread();
    // Must not be called from within an observer's call.
    void stopPusherThread();

    // Catalogue queries. They only read the accessor's port tables.
    static void MIDIPorts(IMIDIPortAccessor_vx5* accessor, bool output, void* list);
    QString friendlyName(const QUuid& id) const;
    int getInpDescriptorPort(const QUuid& id) const;
    int getOutDescriptorPort(const QUuid& id) const;

protected:
    IMIDIPortAccessor_vx5* m_accessor;
    int m_refCount;
    std::atomic<bool> m_closing;
    TMIDIObserverRecord* m_observers;
    TMIDIEventPushThread* m_pusher;
    // Recursive, so an observer that calls back into the transport from a
    // direct call does not block itself.
    std::recursive_mutex m_mutex;

private:
    friend class TMIDIEventPushThread;
};

struct TMacMIDIHandles;

// The transport on the machine's MIDI service.
class VX5_EXPORT TMacMIDI_vx5 : public TMIDITransport_vx5 {
public:
    explicit TMacMIDI_vx5(IMIDIPortAccessor_vx5* accessor);
    ~TMacMIDI_vx5() override;

    int numberOfInputs() const override;
    int numberOfOutputs() const override;
    QUuid getInpPortDescriptor(int port) const override;
    QUuid getOutPortDescriptor(int port) const override;
    // Returns the connected source's handle, 0 when none is connected. An
    // open input is neither changed nor re-aimed.
    int openInput(int port) override;
    int closeInput() override;
    // Returns the output port's handle, 0 when there is no output port.
    int openOutput(int port) override;
    int closeOutput() override;
    // Sends `length` bytes (at most 4082) as one packet stamped with the
    // current host time; true when sent or when there was nothing to send.
    bool outputData(int length, const void* data) override;

protected:
    TMacMIDIHandles* m_handles;
};

// A new transport on the machine's MIDI service with a reference count of 1;
// give it back with Release(). `accessor` may be null and is not owned.
VX5_EXPORT TMIDITransport_vx5* MIDITransportInstance(IMIDIPortAccessor_vx5* accessor);

// ---------------------------------------------------------------------------
// The port catalogue that MIDIPorts fills. The caller owns the filled array
// (free it with free()) and every name (free each with free()).

struct TMIDIPortInfo {
    std::int32_t port; // the port number
    K_GUID_vx5 id;     // the port's identity
    char16_t* name;    // name with direction marker, from CreateOLEString
};

struct TMIDIPortList {
    std::int32_t count;
    TMIDIPortInfo* ports; // malloc'd array of `count`, null when there are none
};

// The records are shared with the host: the field order and the widths of
// the integer and identity fields are fixed, the pointers aligned naturally.
static_assert(sizeof(void*) != 4 ||
                  (sizeof(TMIDIPortInfo) == 24 && offsetof(TMIDIPortInfo, id) == 4 &&
                   offsetof(TMIDIPortInfo, name) == 20 && sizeof(TMIDIPortList) == 8 &&
                   offsetof(TMIDIPortList, ports) == 4),
              "TMIDIPortInfo/TMIDIPortList layout on a 32-bit target");
static_assert(sizeof(void*) != 8 ||
                  (sizeof(TMIDIPortInfo) == 32 && offsetof(TMIDIPortInfo, id) == 4 &&
                   offsetof(TMIDIPortInfo, name) == 24 && sizeof(TMIDIPortList) == 16 &&
                   offsetof(TMIDIPortList, ports) == 8),
              "TMIDIPortInfo/TMIDIPortList layout on a 64-bit target");
