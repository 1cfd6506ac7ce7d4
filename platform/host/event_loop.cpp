// The host's main event loop: a timer list and an eventfd, slept on with
// ppoll until the next timer is due or someone wakes the loop.
#include <vx5/host.h>
#include <vx5/utilities.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

using Clock = std::chrono::steady_clock;

struct OpaqueEventLoopTimerUPP {
    EventLoopTimerProcPtr proc;
};

struct OpaqueEventHandlerUPP {
    EventHandlerProcPtr proc;
};

// One installed timer. The loop shares it with every run that is firing it,
// so a timer removed from inside its own procedure stays valid until that
// procedure has returned.
struct OpaqueEventLoopTimerRef {
    EventLoopTimerProcPtr proc;
    void* userData;
    Clock::time_point due;
    Clock::duration interval; // zero: fires once
    bool installed = true;
};

struct OpaqueEventRef {
    std::atomic<int> references{1};
    OSType eventClass;
    std::uint32_t eventKind;
    struct Parameter {
        EventParamType type;
        std::vector<unsigned char> bytes;
    };
    std::map<EventParamName, Parameter> parameters;
};

// One watched descriptor. Shared with a run that is calling it, like a timer.
struct OpaqueEventLoopFdWatchRef {
    int fd;
    short events;
    EventLoopFdWatchProcPtr proc;
    void* userData;
    bool installed = true;
};

namespace {

struct Handler {
    EventHandlerProcPtr proc;
    void* userData;
    bool installed = true;
};
using HandlerList = std::vector<std::shared_ptr<Handler>>;

} // namespace

// What a handler is given while it is being asked: the handlers to ask after
// it, and whether it has asked them itself.
struct OpaqueEventHandlerCallRef {
    const HandlerList* handlers; // in the order they are asked
    std::size_t position;        // the handler this call ref was given to
    bool askedNext = false;
};

struct OpaqueEventLoopRef {
    std::mutex mutex; // guards timers
    std::vector<std::shared_ptr<OpaqueEventLoopTimerRef>> timers;
    std::atomic<bool> quitRequested{false};
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

    // Initial thread only.
    std::uint64_t callouts = 0;
    HandlerList handlers; // in the order of installation
    std::vector<std::shared_ptr<OpaqueEventLoopFdWatchRef>> watches;
};

namespace {

OpaqueEventLoopRef& mainLoop()
{
    // Never destroyed: timers and handlers may be removed by static
    // destructors of other libraries at exit.
    static auto* loop = new OpaqueEventLoopRef;
    return *loop;
}

std::optional<Clock::duration> toDuration(double seconds)
{
    if (!std::isfinite(seconds) || seconds < 0 || seconds > 1e9)
        return std::nullopt;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Fires every timer that is due now, earliest first. Returns early when a
// quit is requested by one of them.
void fireDueTimers(OpaqueEventLoopRef& loop)
{
    const auto now = Clock::now();
    // Most passes find one or two due: no allocation for those.
    using TimerPtr = std::shared_ptr<OpaqueEventLoopTimerRef>;
    TimerPtr few[4];
    std::vector<TimerPtr> many;
    std::size_t count = 0;
    {
        std::lock_guard lock(loop.mutex);
        for (const auto& t : loop.timers) {
            if (t->due > now)
                continue;
            if (count < std::size(few))
                few[count] = t;
            else {
                if (many.empty())
                    many.assign(std::begin(few), std::end(few));
                many.push_back(t);
            }
            ++count;
        }
    }
    TimerPtr* due = many.empty() ? few : many.data();
    if (count > 1)
        std::stable_sort(due, due + count,
                         [](const auto& a, const auto& b) { return a->due < b->due; });
    for (std::size_t i = 0; i < count; ++i) {
        const TimerPtr& t = due[i];
        EventLoopTimerProcPtr proc;
        void* userData;
        {
            std::lock_guard lock(loop.mutex);
            // A nested run may have fired and rescheduled it already.
            if (!t->installed || t->due > now)
                continue;
            if (t->interval > Clock::duration::zero()) {
                // A loop that fell behind does not fire a burst to catch up.
                t->due += t->interval;
                if (t->due <= now)
                    t->due = now + t->interval;
            } else {
                t->installed = false;
                std::erase(loop.timers, t);
            }
            proc = t->proc;
            userData = t->userData;
        }
        ++loop.callouts;
        proc(t.get(), userData);
        if (loop.quitRequested.load())
            return;
    }
}

// Sleeps until `until` (forever when empty) or until the loop is woken.
void sleepUntil(OpaqueEventLoopRef& loop, std::optional<Clock::time_point> until)
{
    timespec ts{};
    timespec* timeout = nullptr;
    if (until) {
        const auto left = std::max(*until - Clock::now(), Clock::duration::zero());
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
        ts.tv_sec = static_cast<time_t>(ns / 1000000000);
        ts.tv_nsec = static_cast<long>(ns % 1000000000);
        timeout = &ts;
    }
    // The loop's own wake-up first, then every watch that waits for something.
    pollfd fixed[16];
    std::vector<pollfd> grown;
    pollfd* set = fixed;
    if (loop.watches.size() + 1 > std::size(fixed)) {
        grown.resize(loop.watches.size() + 1);
        set = grown.data();
    }
    std::size_t count = 0;
    set[count++] = pollfd{loop.wakeFd, POLLIN, 0};
    for (const auto& w : loop.watches)
        if (w->events != 0)
            set[count++] = pollfd{w->fd, w->events, 0};
    if (::ppoll(set, count, timeout, nullptr) <= 0)
        return;
    if (set[0].revents) {
        std::uint64_t n;
        while (::read(loop.wakeFd, &n, sizeof n) == sizeof n) {
        }
    }
    // The procedures may install and remove watches: the ready ones are
    // taken first, each checked again before it is called.
    std::vector<std::pair<std::shared_ptr<OpaqueEventLoopFdWatchRef>, short>> ready;
    std::size_t i = 1;
    for (const auto& w : loop.watches)
        if (w->events != 0) {
            if (set[i].revents)
                ready.emplace_back(w, set[i].revents);
            ++i;
        }
    for (const auto& [w, revents] : ready) {
        if (!w->installed || w->events == 0)
            continue;
        ++loop.callouts;
        w->proc(w.get(), w->fd, revents, w->userData);
        if (loop.quitRequested.load())
            return;
    }
}

template <typename Ref> Ref* checked(Ref* ref)
{
    return ref && ref == &mainLoop() ? ref : nullptr;
}

OSStatus dispatchFrom(const HandlerList& handlers, std::size_t first, EventRef event)
{
    for (std::size_t i = first; i < handlers.size(); ++i) {
        const Handler& h = *handlers[i];
        if (!h.installed)
            continue;
        OpaqueEventHandlerCallRef callRef{&handlers, i};
        const OSStatus status = h.proc(&callRef, event, h.userData);
        // A handler that asked the rest of the chain itself has had its answer.
        if (status != eventNotHandledErr || callRef.askedNext)
            return status;
    }
    return eventNotHandledErr;
}

} // namespace

extern "C" {

EventLoopRef GetMainEventLoop()
{
    return &mainLoop();
}

EventLoopTimerUPP NewEventLoopTimerUPP(EventLoopTimerProcPtr proc)
{
    return new OpaqueEventLoopTimerUPP{proc};
}

void DisposeEventLoopTimerUPP(EventLoopTimerUPP upp)
{
    delete upp;
}

OSStatus InstallEventLoopTimer(EventLoopRef loopRef, EventTimerInterval fireDelay,
                               EventTimerInterval interval, EventLoopTimerUPP proc, void* userData,
                               EventLoopTimerRef* outTimer)
{
    OpaqueEventLoopRef* loop = checked(loopRef);
    const auto delay = toDuration(fireDelay);
    const auto every = toDuration(interval);
    if (!loop || !proc || !proc->proc || !delay || !every)
        return paramErr;
    auto timer = std::make_shared<OpaqueEventLoopTimerRef>(
        OpaqueEventLoopTimerRef{proc->proc, userData, Clock::now() + *delay, *every});
    {
        std::lock_guard lock(loop->mutex);
        loop->timers.push_back(timer);
    }
    if (outTimer)
        *outTimer = timer.get();
    WakeUpEventLoop(loop);
    return noErr;
}

OSStatus RemoveEventLoopTimer(EventLoopTimerRef timer)
{
    OpaqueEventLoopRef& loop = mainLoop();
    std::lock_guard lock(loop.mutex);
    // Looked up by address: a stale reference is answered, never followed.
    const auto it = std::find_if(loop.timers.begin(), loop.timers.end(),
                                 [timer](const auto& t) { return t.get() == timer; });
    if (it == loop.timers.end())
        return paramErr;
    (*it)->installed = false;
    loop.timers.erase(it);
    return noErr;
}

OSStatus WakeUpEventLoop(EventLoopRef loopRef)
{
    OpaqueEventLoopRef* loop = checked(loopRef);
    if (!loop)
        return paramErr;
    const std::uint64_t one = 1;
    // EAGAIN: the counter is full, so the loop is awake already.
    while (::write(loop->wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
    return noErr;
}

} // extern "C"

namespace {

OSStatus runLoop(OpaqueEventLoopRef& loop, EventTimeout seconds);

} // namespace

extern "C" {

OSStatus RunCurrentEventLoop(EventTimeout seconds)
{
    if (!NS_Utilities::mainThreadRunning() || std::isnan(seconds))
        return paramErr;
    OpaqueEventLoopRef& loop = mainLoop();
    // The caller ran code before this run, and runs more after it.
    ++loop.callouts;
    const OSStatus status = runLoop(loop, seconds);
    ++loop.callouts;
    return status;
}

std::uint64_t GetEventLoopCalloutCount()
{
    return mainLoop().callouts;
}

} // extern "C"

namespace {

OSStatus runLoop(OpaqueEventLoopRef& loop, EventTimeout seconds)
{
    // Negative, or longer than anyone waits: until a quit.
    std::optional<Clock::time_point> deadline;
    if (const auto d = toDuration(seconds))
        deadline = Clock::now() + *d;
    for (;;) {
        if (loop.quitRequested.exchange(false))
            return eventLoopQuitErr;
        fireDueTimers(loop);
        if (loop.quitRequested.exchange(false))
            return eventLoopQuitErr;
        if (deadline && Clock::now() >= *deadline) {
            // Watched descriptors are looked at even by a run that has no
            // time to wait.
            sleepUntil(loop, Clock::now());
            if (loop.quitRequested.exchange(false))
                return eventLoopQuitErr;
            return eventLoopTimedOutErr;
        }
        std::optional<Clock::time_point> until = deadline;
        {
            std::lock_guard lock(loop.mutex);
            for (const auto& t : loop.timers)
                if (!until || t->due < *until)
                    until = t->due;
        }
        sleepUntil(loop, until);
    }
}

} // namespace

extern "C" {

void RunApplicationEventLoop()
{
    RunCurrentEventLoop(kEventDurationForever);
}

void QuitApplicationEventLoop()
{
    OpaqueEventLoopRef& loop = mainLoop();
    loop.quitRequested.store(true);
    WakeUpEventLoop(&loop);
}

OSStatus InstallEventLoopFdWatch(EventLoopRef loopRef, int fd, short events,
                                 EventLoopFdWatchProcPtr proc, void* userData,
                                 EventLoopFdWatchRef* outWatch)
{
    OpaqueEventLoopRef* loop = checked(loopRef);
    if (!loop || fd < 0 || !proc || !NS_Utilities::mainThreadRunning())
        return paramErr;
    auto watch = std::make_shared<OpaqueEventLoopFdWatchRef>(
        OpaqueEventLoopFdWatchRef{fd, events, proc, userData});
    loop->watches.push_back(watch);
    if (outWatch)
        *outWatch = watch.get();
    return noErr;
}

OSStatus SetEventLoopFdWatchEvents(EventLoopFdWatchRef watch, short events)
{
    if (!NS_Utilities::mainThreadRunning())
        return paramErr;
    for (const auto& w : mainLoop().watches)
        if (w.get() == watch) {
            w->events = events;
            return noErr;
        }
    return paramErr;
}

OSStatus RemoveEventLoopFdWatch(EventLoopFdWatchRef watch)
{
    if (!NS_Utilities::mainThreadRunning())
        return paramErr;
    auto& watches = mainLoop().watches;
    const auto it = std::find_if(watches.begin(), watches.end(),
                                 [watch](const auto& w) { return w.get() == watch; });
    if (it == watches.end())
        return paramErr;
    (*it)->installed = false;
    watches.erase(it);
    return noErr;
}

OSStatus CreateEvent(OSType eventClass, std::uint32_t eventKind, EventRef* outEvent)
{
    if (!outEvent)
        return paramErr;
    auto* event = new OpaqueEventRef;
    event->eventClass = eventClass;
    event->eventKind = eventKind;
    *outEvent = event;
    return noErr;
}

EventRef RetainEvent(EventRef event)
{
    if (event)
        event->references.fetch_add(1);
    return event;
}

void ReleaseEvent(EventRef event)
{
    if (event && event->references.fetch_sub(1) == 1)
        delete event;
}

OSType GetEventClass(EventRef event)
{
    return event ? event->eventClass : 0;
}

std::uint32_t GetEventKind(EventRef event)
{
    return event ? event->eventKind : 0;
}

OSStatus SetEventParameter(EventRef event, EventParamName name, EventParamType type,
                           std::uint32_t size, const void* data)
{
    if (!event || (size > 0 && !data))
        return paramErr;
    const auto* bytes = static_cast<const unsigned char*>(data);
    event->parameters[name] = {type, std::vector<unsigned char>(bytes, bytes + size)};
    return noErr;
}

OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
                           EventParamType* outActualType, std::uint32_t bufferSize,
                           std::uint32_t* outActualSize, void* outData)
{
    if (!event)
        return paramErr;
    const auto it = event->parameters.find(name);
    if (it == event->parameters.end())
        return eventParameterNotFoundErr;
    const auto& p = it->second;
    if (p.type != desiredType)
        return errAEWrongDataType;
    if (outActualType)
        *outActualType = p.type;
    if (outActualSize)
        *outActualSize = static_cast<std::uint32_t>(p.bytes.size());
    if (outData && !p.bytes.empty())
        std::memcpy(outData, p.bytes.data(), std::min<std::size_t>(bufferSize, p.bytes.size()));
    return noErr;
}

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr proc)
{
    return new OpaqueEventHandlerUPP{proc};
}

void DisposeEventHandlerUPP(EventHandlerUPP upp)
{
    delete upp;
}

OSStatus InstallApplicationEventHandler(EventHandlerUPP handler, void* userData,
                                        EventHandlerRef* outRef)
{
    if (!NS_Utilities::mainThreadRunning() || !handler || !handler->proc)
        return paramErr;
    auto h = std::make_shared<Handler>(Handler{handler->proc, userData});
    mainLoop().handlers.push_back(h);
    if (outRef)
        *outRef = reinterpret_cast<EventHandlerRef>(h.get());
    return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef ref)
{
    if (!NS_Utilities::mainThreadRunning())
        return paramErr;
    HandlerList& handlers = mainLoop().handlers;
    const auto it = std::find_if(handlers.begin(), handlers.end(), [ref](const auto& h) {
        return reinterpret_cast<EventHandlerRef>(h.get()) == ref;
    });
    if (it == handlers.end())
        return paramErr;
    // A send in progress holds its own list and skips the removed handler.
    (*it)->installed = false;
    handlers.erase(it);
    return noErr;
}

OSStatus CallNextEventHandler(EventHandlerCallRef callRef, EventRef event)
{
    if (!callRef || !NS_Utilities::mainThreadRunning())
        return paramErr;
    callRef->askedNext = true;
    return dispatchFrom(*callRef->handlers, callRef->position + 1, event);
}

OSStatus SendEventToApplication(EventRef event)
{
    if (!event || !NS_Utilities::mainThreadRunning())
        return paramErr;
    // The last installed is asked first. Handlers may install and remove
    // handlers while they are asked; this send keeps to the chain it began with.
    ++mainLoop().callouts;
    const HandlerList& installed = mainLoop().handlers;
    const HandlerList chain(installed.rbegin(), installed.rend());
    return dispatchFrom(chain, 0, event);
}

} // extern "C"
