/// \file
/// libvx5_transport: a MIDI transport for host applications.
///
/// A host makes a port accessor with MIDIPortAccessor(), hands it to
/// MIDITransportInstance(), registers observers, opens one input and one output
/// by their 1-based port numbers, and at the end releases the transport and
/// then the accessor (whose Release() saves the new port identities).
///
/// Threads: construction, registration, open/close, outputData, the catalogue
/// queries and Release belong to the owner's thread. Channel data reaches the
/// observers on the MIDI service's receive thread; reassembled system-exclusive
/// messages reach them on the transport's own push thread. The reference count
/// is a plain integer: AddRef() and Release() are the owner thread's too. A
/// port accessor has no lock of its own: it is made, asked and released on the
/// owner's thread; its port tables do not change after init().
///
/// Ownership and lifetimes. The accessor is its maker's until its Release(),
/// which destroys it; a transport only borrows it (it never releases it), so
/// the accessor stays alive for as long as a transport that was given it is
/// used (the host releases the transport first). A transport
/// is reference counted: MIDITransportInstance() gives its caller one
/// reference, AddRef() adds one, and the Release() that takes the count to 0
/// destroys it on the calling thread; once that Release() has returned, no
/// observer call of the transport runs and none starts. Observers stay their
/// registrars': the transport never deletes one, and each must outlive the
/// transport. A message being assembled belongs to the transport; once
/// complete it belongs to the push thread's queue, which ends it after
/// delivery (its storage may serve the next message), or destroys it
/// undelivered when the queue is full or the push thread stops.
/// The catalogue that MIDIPorts() fills is the caller's: it frees the array
/// and every name in it with free().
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

/// The port accessor: persistent identities of the machine's MIDI ports.
///
/// Wherever a bool selects a direction, false means input (a port MIDI is
/// received from) and true means output (a port MIDI is sent to). A port's
/// descriptor is the text `number;name`, its 1-based port number and its name
/// with the direction marker (`<[Inp]>` or `<[Out]>`), as in
/// `2;Keyboard<[Inp]>`.
class IMIDIPortAccessor_vx5 {
public:
    /// Appends the identities minted by this accessor to the settings store,
    /// then destroys the accessor. It must not be touched afterwards.
    virtual void Release() = 0;
    /// Identity of the port whose name, direction marker included, equals
    /// `name`; the null UUID when there is none. The bool has no effect.
    virtual QUuid portIdentity(const QString& name, bool) const = 0;
    /// The whole descriptor (`number;name<[Inp]>`) for `id`, or
    /// `<unknown port name>`.
    virtual QString portName(const QUuid& id) const = 0;
    /// The number of ports of a direction.
    virtual int numberOfPlugs(bool output) const = 0;
    /// Identity -> descriptor table of a direction; valid until Release().
    virtual const QMap<QUuid, QString>& plugs(bool output) const = 0;

protected:
    /// Not deletable through the interface: Release() ends the object.
    ~IMIDIPortAccessor_vx5() = default;
};

/// The platform-neutral accessor: reads the registry and the present ports
/// once in init(), and appends new identities to the registry in Release().
///
/// Where identities live. The registry is four lists under
/// `/preferences/SystemPorts/` in the settings store named by the domain and
/// product given to MIDIPortAccessor(), in Qt's native format (an INI file
/// on Linux). "System-wide" means, on Linux:
/// - the machine-wide file, QSettings::SystemScope (by default
///   `/etc/xdg/<domain>/<product>.conf`), when the user running the host may
///   write it: root, or a host that pointed the system scope at a folder of
///   its own with `QSettings::setPath(QSettings::NativeFormat,
///   QSettings::SystemScope, folder)`;
/// - otherwise the user's own file, QSettings::UserScope (by default
///   `$XDG_CONFIG_HOME/<domain>/<product>.conf`, that is
///   `~/.config/<domain>/<product>.conf`), shared by all of that user's hosts.
///   What the machine-wide file holds is still read, for whatever the user's
///   file does not hold, so lists stored there keep their identities; the
///   first Release() copies them into the user's file together with the new
///   identities.
///
/// A host chooses the place with QSettings::setPath() before it makes the
/// accessor: for the system scope (a folder it can write is then used as
/// it is) or for the user scope.
/// A store that cannot be written (read-only, full, a file where its folder
/// should be, a file cut short) is reported by Release() as a warning
/// through Qt's message handler, in the logging category "vx5.registry"; the
/// new identities of that run are then lost. Release() holds a lock on the
/// store, across processes, from reading it to writing it, so it may wait for
/// another process's Release() on the same store.
class VX5_EXPORT UniIMIDIPortAccessor_vx5 : public IMIDIPortAccessor_vx5 {
public:
    /// Keeps the settings domain and product; touches neither the settings nor
    /// the platform.
    UniIMIDIPortAccessor_vx5(const QString& domain, const QString& product);

    /// Fills both port tables; called once, right after construction. A port
    /// whose descriptor the registry holds gets the identity stored beside it
    /// (the null UUID when that entry is damaged); any other gets a new one.
    void init();

    /// Reads the registry again, appends the identities that it does not hold
    /// yet, writes it back and deletes the accessor.
    void Release() override;
    /// Searches the input table first, then the output table.
    QUuid portIdentity(const QString& name, bool) const override;
    /// Searches the input table first, then the output table.
    QString portName(const QUuid& id) const override;
    /// The size of the direction's table.
    int numberOfPlugs(bool output) const override;
    /// The direction's table, filled by init().
    const QMap<QUuid, QString>& plugs(bool output) const override;

    /// Writes nothing; only Release() persists.
    virtual ~UniIMIDIPortAccessor_vx5();

    /// The platform's name of the port at 0-based `index`, with its direction
    /// marker, or an empty string. Called only by init().
    virtual QString systemPortName(int index, bool output) const = 0;
    /// The number of the platform's ports of a direction. Called only by
    /// init(), before systemPortName().
    virtual int numberOfSystemPorts(bool output) const = 0;

protected:
    QMap<QUuid, QString> m_plugs[2]; ///< identity -> descriptor; [0] inputs, [1] outputs
    QString m_domain;                ///< the settings domain
    QString m_product;               ///< the settings product
};

/// The accessor on the machine's MIDI service, with init() already run. Never
/// null; the caller ends it with Release().
VX5_EXPORT IMIDIPortAccessor_vx5* MIDIPortAccessor(const QString& domain, const QString& product);

// ---------------------------------------------------------------------------
// Observers and messages

/// Every consumer of raw MIDI bytes implements this: the host's observers, and
/// the transport itself.
///
/// As the transport calls it: `length` >= 1; `data` is valid only during the
/// call (copy what you keep); strictStart is true and reserved false; the
/// result is ignored. A direct call carries a run that begins with a channel
/// status byte, on the receive thread, under the transport's lock; a queued
/// call carries one whole reassembled message, on the push thread. Calls of
/// one kind from one transport never overlap. From within a call an observer
/// may register further observers and send output, but must not stop the
/// push thread, close the input or release the last reference.
class TMIDIReaderRefConInterface {
public:
    /// Takes `length` bytes at `data`; see the class comment for the calls
    /// that the transport makes.
    virtual int read(int length, const void* data, bool strictStart, bool reserved) = 0;

protected:
    /// Not deletable through the interface: an observer stays its owner's.
    ~TMIDIReaderRefConInterface() = default;
};

/// The bytes of one reassembled message, status byte first.
class TMIDIEvent : public QByteArray {
public:
    /// An empty message.
    TMIDIEvent() = default;
};

class TMIDIEventPushThread;
struct TMIDIObserverRecord;

// ---------------------------------------------------------------------------
// The transport

/// The transport core: the observers, the reassembly of system-exclusive
/// messages and their push thread, the reference count and the catalogue
/// queries; the ports are a subclass's (TMacMIDI_vx5). It has no meta-object
/// of its own.
class VX5_EXPORT TMIDITransport_vx5 : public QObject, public TMIDIReaderRefConInterface {
public:
    /// `accessor` may be null and is never released by the transport. The
    /// reference count starts at 1. No thread is started.
    explicit TMIDITransport_vx5(IMIDIPortAccessor_vx5* accessor);
    /// Stops the push thread (queued messages are destroyed undelivered),
    /// waits for a read() still running to return, and destroys the message
    /// being assembled. Neither the accessor nor an observer is touched.
    ~TMIDITransport_vx5() override;

    /// Adds a reference; returns the new count.
    int AddRef();
    /// Removes a reference and returns the new count. At 0 the transport is
    /// destroyed at once, on the calling thread.
    int Release();

    /// Length in bytes, the status byte included, of a MIDI message that
    /// begins with `status`: 3 for 0x80-0xBF and 0xE0-0xEF, 2 for 0xC0-0xDF,
    /// 3 for 0xF2, 2 for 0xF3, and 1 for every other byte (data bytes and
    /// 0xF0 among them).
    int midi_msg_length(unsigned char status) const;

    /// Adds `observer` (not null) unless it is already registered. It must
    /// outlive the transport; there is no way to unregister. Null does
    /// nothing. A registration made during a delivery takes effect from the
    /// next one.
    void registerMIDIobserver(TMIDIReaderRefConInterface* observer);

    /// The number of input ports that the accessor lists.
    virtual int numberOfInputs() const = 0;
    /// The number of output ports that the accessor lists.
    virtual int numberOfOutputs() const = 0;
    /// The identity of the input numbered `port`; the null UUID when none.
    virtual QUuid getInpPortDescriptor(int port) const = 0;
    /// The identity of the output numbered `port`; the null UUID when none.
    virtual QUuid getOutPortDescriptor(int port) const = 0;
    /// Opens the input and connects it to the port numbered `port`.
    virtual int openInput(int port) = 0;
    /// Closes the input.
    virtual int closeInput() = 0;
    /// Opens the output and aims it at the port numbered `port`.
    virtual int openOutput(int port) = 0;
    /// Closes the output.
    virtual int closeOutput() = 0;
    /// Sends `length` bytes at `data` through the output.
    virtual bool outputData(int length, const void* data) = 0;

    /// Feeds raw bytes: channel runs go to the observers at once, everything
    /// else is assembled into messages that the push thread delivers.
    ///
    /// Runs under the transport's lock; the service's receive thread calls it
    /// with every packet of the open input that carries data. A message that grows beyond 64 MiB
    /// without an end, or finds no memory, is dropped and counted in
    /// vx5::midi::droppedInputEvents(); the bytes that follow it are skipped up
    /// to the next 0xF0 or channel status byte. A complete message made while
    /// no push thread runs is discarded undelivered. With `strictStart`, bytes
    /// that would open a new message other than with 0xF0 are dropped with the
    /// rest of the run; without it any byte opens one, which lasts to the next
    /// 0xF7. `reserved` has no effect. Once the last reference has been
    /// released nothing more is delivered. Answers `length` when `length` <= 0
    /// (then nothing is done) or when every byte went into messages, 0 when
    /// `data` is null, and otherwise the number of bytes from where the walk
    /// ended: a channel run, which went to the observers whole, or what was
    /// left when the transport began to close.
    int read(int length, const void* data, bool strictStart, bool reserved) override;

    /// Hands one complete message to every observer (the push thread calls
    /// it). Does not take ownership of `event`. The observers are called
    /// outside the transport's lock, in registration order.
    void doEvent(TMIDIEvent& event);

    /// Starts the push thread (at time-critical priority) unless it runs;
    /// openInput() starts it.
    void startPusherThread();
    /// Stops the push thread and waits for it: a delivery under way ends
    /// first; messages still queued are destroyed undelivered. Does nothing
    /// when none runs. Must not be called from within an observer's call.
    void stopPusherThread();

    /// Catalogue query: fills `list`, a TMIDIPortList, with the ports of one
    /// direction from `accessor`'s table, sorted as text by their descriptors,
    /// then their identities (port 10 comes before port 1: ';' sorts after
    /// the digits).
    ///
    /// It sets `count` to `accessor`->numberOfPlugs(output), and for a count
    /// above 0 `ports` to a new array (see TMIDIPortList) whose entries beyond
    /// the table's own are zero. Does nothing when `list` or `accessor` is
    /// null or `list`'s `ports` is not null: a filled record is never filled
    /// again, so a fresh record starts zeroed. When memory for the array runs
    /// out, `count` is 0 and `ports` null; when it runs out part way through
    /// the names, nothing half-made is handed over (`count` 0, `ports` null)
    /// and std::bad_alloc is passed on.
    static void MIDIPorts(IMIDIPortAccessor_vx5* accessor, bool output, void* list);
    /// The name to show for the port with identity `id`, searched among the
    /// outputs first, then the inputs, with its direction markers removed;
    /// the identity's text (QUuid::toString()) when no port has it, its name
    /// is empty or there is no accessor. Only reads the accessor's tables.
    QString friendlyName(const QUuid& id) const;
    /// The port number of the input with identity `id`; 0 when there is none
    /// or no accessor. Only reads the accessor's tables.
    int getInpDescriptorPort(const QUuid& id) const;
    /// The port number of the output with identity `id`; 0 when there is none
    /// or no accessor. Only reads the accessor's tables.
    int getOutDescriptorPort(const QUuid& id) const;

protected:
    IMIDIPortAccessor_vx5* m_accessor; ///< borrowed, never released; may be null
    int m_refCount;                    ///< the reference count; owner's thread only
    /// Set when the last reference goes: read() delivers nothing more.
    std::atomic<bool> m_closing;
    /// The observers in registration order (not owned) and the message being
    /// assembled (owned); the transport owns the record.
    TMIDIObserverRecord* m_observers;
    /// The push thread, owned; null while none runs.
    TMIDIEventPushThread* m_pusher;
    /// Guards the observers, the message being assembled and `m_pusher`.
    /// Recursive, so an observer that calls back into the transport from a
    /// direct call does not block itself.
    std::recursive_mutex m_mutex;

private:
    friend class TMIDIEventPushThread;
};

struct TMacMIDIHandles;

/// The transport on the machine's MIDI service. One object is one client of
/// the service with at most one input port, connected to one source, and at
/// most one output port, aimed at one destination. A port number is the one
/// that the transport's accessor listed: the port it named then, wherever
/// that port stands in the service's list now, or none when it has gone.
/// Without an accessor of the service's own (MIDIPortAccessor()), the number
/// is the position in the service's present list.
class VX5_EXPORT TMacMIDI_vx5 : public TMIDITransport_vx5 {
public:
    /// Makes the transport's client of the service; opens no port.
    explicit TMacMIDI_vx5(IMIDIPortAccessor_vx5* accessor);
    /// Closes the input and the output and disposes of the client.
    ~TMacMIDI_vx5() override;

    /// The accessor's number of inputs; 0 without an accessor.
    int numberOfInputs() const override;
    /// The accessor's number of outputs; 0 without an accessor.
    int numberOfOutputs() const override;
    /// From the accessor's input table; the null UUID without an accessor.
    QUuid getInpPortDescriptor(int port) const override;
    /// From the accessor's output table; the null UUID without an accessor.
    QUuid getOutPortDescriptor(int port) const override;
    /// Returns the connected source's handle, 0 when none is connected. An
    /// open input is neither changed nor re-aimed.
    ///
    /// A source that cannot be connected (gone meanwhile) is not held: the
    /// input stays open with nothing connected and the answer is 0. Starts
    /// the push thread.
    int openInput(int port) override;
    /// Stops the push thread (queued messages are destroyed undelivered) and
    /// disposes of the input port; after it returns no direct call of the
    /// input runs. Returns the service's status of the disposal, 0 when no
    /// input was open.
    int closeInput() override;
    /// Returns the output port's handle, 0 when there is no output port.
    ///
    /// Makes the output port when there is none (named `Zelmora #n`, n
    /// counting the process's output ports from 1), and aims it at the port
    /// numbered `port` unless it is aimed already. A destination that has
    /// gone since it was listed is not held.
    int openOutput(int port) override;
    /// Disposes of the output port. Returns the service's status of the
    /// disposal, 0 when no output was open.
    int closeOutput() override;
    /// Sends `length` bytes (at most 4082) as one packet stamped with the
    /// current host time; true when sent or when there was nothing to send.
    /// False for null data, without an output aimed at a destination, for
    /// more than 4082 bytes (nothing is sent) or when the service refuses.
    bool outputData(int length, const void* data) override;

protected:
    /// The service's handles, each 0 while it is not held. The transport owns
    /// the record, the client and the two ports; the endpoints are the
    /// service's.
    TMacMIDIHandles* m_handles;
};

/// A new transport on the machine's MIDI service with a reference count of 1;
/// give it back with Release(). `accessor` may be null and is not owned.
VX5_EXPORT TMIDITransport_vx5* MIDITransportInstance(IMIDIPortAccessor_vx5* accessor);

// ---------------------------------------------------------------------------
// The port catalogue

/// One port of the catalogue that MIDIPorts fills.
struct TMIDIPortInfo {
    std::int32_t port; ///< the port number
    K_GUID_vx5 id;     ///< the port's identity
    char16_t* name;    ///< name with direction marker, from CreateOLEString
};

/// The catalogue of one direction's ports that MIDIPorts fills. The caller
/// owns the filled array (free it with free()) and every name (free each with
/// free()).
///
/// The records are shared with the host: the field order and the widths of
/// the integer and identity fields are fixed, the pointers aligned naturally.
struct TMIDIPortList {
    std::int32_t count;   ///< the number of entries of `ports`
    TMIDIPortInfo* ports; ///< malloc'd array of `count`, null when there are none
};

// The layout of the records shared with the host (see TMIDIPortList).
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
