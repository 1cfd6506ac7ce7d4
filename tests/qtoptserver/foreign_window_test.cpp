// The foreign window wrapper in real X11 host windows on a private Xvfb,
// checked against the X server: window tree, root coordinates, pixels.
#include "host_window.h"
#include "hosted.h"
#include "x_input.h"
#include "x_server.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMetaMethod>
#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using vx5test::runHostLoopUntil;
using vx5test::ServerTest;
using vx5test::XServer;

// GoogleTest takes ownership of the environment and deletes it itself. The variable exists so that
// the registration runs during static initialisation, before any test starts.
const auto* xvfb = ::testing::AddGlobalTestEnvironment(new vx5test::XvfbEnvironment);

using Wrapper = CForeignWindowWrapper_vx5;

class ForeignWindow : public ServerTest {
protected:
    void TearDown() override
    {
        // Wrappers go before the hosts: the intermediate windows are X children of the host
        // windows, and the X server destroys a window's subwindows along with it.
        m_wrappers.clear();
        for (WindowRef w : m_hosts)
            DisposeWindow(w);
        SyncWindowSystem();
        ServerTest::TearDown();
    }
    // A shown host window with its content at (left, top).
    WindowRef host(short left, short top, short width = 300, short height = 200)
    {
        // Rect is ordered top, left, bottom, right, so host(200, 100) with the default size gives
        // {100, 200, 300, 500}. The sums are int and need the casts, since braces refuse a
        // narrowing conversion.
        const Rect bounds{top, left, short(top + height), short(left + width)};
        WindowRef w = 0;
        EXPECT_EQ(CreateNewWindow(&bounds, &w), noErr);
        EXPECT_EQ(ShowWindow(w), noErr);
        SyncWindowSystem();
        m_hosts.push_back(w);
        return w;
    }
    // The constructor gets pointers to these by-value parameters, which are valid only until
    // make() returns. An empty {} still gives non-null pointers, to the point (0, 0) and to an
    // invalid size.
    Wrapper* make(int handle, QPoint pos, QSize size)
    {
        m_wrappers.push_back(std::make_unique<Wrapper>(handle, &pos, &size));
        return m_wrappers.back().get();
    }
    // Lets Qt carry out what it was asked, then waits for the X server.
    void settle()
    {
        // The timeout is in seconds, so one settle runs the loop for about 50 ms. Qt's requests
        // have to go out in this step before waiting for the server can show their effect.
        RunCurrentEventLoop(0.05);
        syncToolkitWindowSystem();
    }
    // winId() gives a widget a native window if it has none yet, so asking for the id can itself
    // change the window tree. X ids fit in 32 bits although WId may be wider.
    static std::uint32_t id(QWidget* w) { return static_cast<std::uint32_t>(w->winId()); }

    XServer x;

private:
    std::vector<WindowRef> m_hosts;
    // Owns what make() returns. A test that lets a wrapper delete itself, as close() does, has to
    // create it with new instead, or it would be deleted twice.
    std::vector<std::unique_ptr<Wrapper>> m_wrappers;
};

TEST_F(ForeignWindow, IsKnownAsCForeignWindowWrapperWithOneSignal)
{
    Wrapper* w = make(0, {}, {});
    const QMetaObject* meta = w->metaObject();
    // The meta-object's name lacks the suffix of the C++ type. Lookups by string, such as
    // inherits() below, depend on this name.
    EXPECT_STREQ(meta->className(), "CForeignWindowWrapper");
    EXPECT_EQ(meta->superClass(), &QMainWindow::staticMetaObject);
    EXPECT_TRUE(w->inherits("CForeignWindowWrapper"));
    EXPECT_EQ(qobject_cast<Wrapper*>(static_cast<QObject*>(w)), w);
    // The offset counts the inherited methods, so the difference is what the class itself
    // declares. Equal count and offset in the checks below mean that it adds no property,
    // enumerator or class info.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 1);
    const QMetaMethod signal = meta->method(meta->methodOffset());
    EXPECT_EQ(signal.methodType(), QMetaMethod::Signal);
    EXPECT_EQ(signal.methodSignature(), "aboutToHide()");
    EXPECT_EQ(meta->propertyCount(), meta->propertyOffset());
    EXPECT_EQ(meta->enumeratorCount(), meta->enumeratorOffset());
    EXPECT_EQ(meta->classInfoCount(), meta->classInfoOffset());

    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(w->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_TRUE(w->testAttribute(Qt::WA_StaticContents));
    EXPECT_TRUE(w->acceptDrops());
}

TEST_F(ForeignWindow, WithHandleZeroItStaysParentlessWithoutPositionOrSize)
{
    Wrapper* w = make(0, QPoint(33, 44), QSize(123, 77));
    settle();
    EXPECT_EQ(w->parentWidget(), nullptr);
    EXPECT_TRUE(w->isWindow());
    EXPECT_FALSE(w->isVisible());
    EXPECT_NE(w->pos(), QPoint(33, 44));
    EXPECT_NE(w->size(), QSize(123, 77));
    // The widget was never shown, so id() may be what creates its native window. A parentless one
    // hangs directly under the root.
    EXPECT_EQ(x.parentOf(id(w)), x.root());
}

TEST_F(ForeignWindow, InAHostWindowItIsTheShownChildOfAnIntermediateWindowThere)
{
    const WindowRef h = host(200, 100);
    Wrapper* w = make(h, QPoint(10, 20), QSize(120, 80));
    settle();
    QWidget* intermediate = w->parentWidget();
    ASSERT_NE(intermediate, nullptr);
    EXPECT_NE(dynamic_cast<QMainWindow*>(intermediate), nullptr);
    EXPECT_TRUE(w->isVisible());
    // The X server's own view: host > intermediate > wrapper.
    EXPECT_EQ(x.parentOf(id(w)), id(intermediate));
    EXPECT_EQ(x.parentOf(id(intermediate)), h);
    // Viewable is more than mapped in X: all the ancestors have to be mapped as well, so this also
    // covers the intermediate and the host window.
    EXPECT_TRUE(x.isViewable(id(w)));
    EXPECT_EQ(x.rootBox(id(intermediate)), (XServer::Box{200, 100, 120, 80}));
    // The position applies inside the intermediate: 200 + 10 and 100 + 20. The box is the full 120
    // by 80, though the intermediate, being just as large, clips the visible part to 110 by 60.
    EXPECT_EQ(x.rootBox(id(w)), (XServer::Box{210, 120, 120, 80}));
}

TEST_F(ForeignWindow, WithAToolkitWidgetsIdItMovesIntoThatWidgetUnshown)
{
    QWidget target;
    target.resize(200, 150);
    target.show();
    // The handle is the id of a widget in this process, so that widget becomes the parent
    // directly, with no intermediate between. The checks below show that position and size are not
    // applied in this case.
    Wrapper* w = make(int(id(&target)), QPoint(10, 20), QSize(50, 40));
    settle();
    EXPECT_EQ(w->parentWidget(), &target);
    EXPECT_EQ(w->pos(), QPoint(0, 0));
    EXPECT_FALSE(w->isVisible());
    EXPECT_NE(w->size(), QSize(50, 40));
    EXPECT_EQ(x.parentOf(id(w)), id(&target));
    EXPECT_FALSE(x.isMapped(id(w)));
    // It holds no host window: handle 0 does not take it out.
    w->mySetParent(0, nullptr, nullptr, true);
    EXPECT_EQ(w->parentWidget(), &target);
    // The target is a local and would delete its children when it goes out of scope, but the
    // fixture still owns the wrapper. It has to leave the target first to avoid a second delete.
    w->setParent(nullptr);
}

TEST_F(ForeignWindow, MovingStraightToAnotherHostWindowLeavesTheOldIntermediateFirst)
{
    const WindowRef first = host(100, 100);
    const WindowRef second = host(500, 300);
    Wrapper* w = make(first, QPoint(5, 5), QSize(60, 40));
    settle();
    // QPointer turns null when the widget is destroyed, which makes the deletion testable. The X
    // id is saved separately because it cannot be asked for afterwards.
    QPointer<QWidget> oldIntermediate = w->parentWidget();
    ASSERT_TRUE(oldIntermediate);
    const std::uint32_t oldId = id(oldIntermediate);

    const QPoint pos(12, 14);
    const QSize size(90, 70);
    w->mySetParent(second, &pos, &size, true);
    settle();
    // Qt deletes children with their parent, so the wrapper has to be out of the old intermediate
    // before that one is deleted. Otherwise the move would destroy the wrapper too.
    EXPECT_FALSE(oldIntermediate) << "deleted";
    EXPECT_FALSE(x.exists(oldId)) << "gone from the X server";
    QWidget* intermediate = w->parentWidget();
    ASSERT_NE(intermediate, nullptr);
    EXPECT_TRUE(w->isVisible());
    EXPECT_EQ(x.parentOf(id(intermediate)), second);
    EXPECT_EQ(x.parentOf(id(w)), id(intermediate));
    EXPECT_TRUE(x.isViewable(id(w)));
    // Measured from the second host's content: 500 + 12 and 300 + 14.
    EXPECT_EQ(x.rootBox(id(w)), (XServer::Box{512, 314, 90, 70}));
    // X lists children from bottom to top, so the last one is the topmost.
    EXPECT_EQ(x.childrenOf(id(intermediate)).back(), id(w)) << "raised";
}

TEST_F(ForeignWindow, TakenOutWithZeroItIsParentlessUnshownAndTheIntermediateIsGone)
{
    const WindowRef h = host(100, 100);
    Wrapper* w = make(h, QPoint(5, 5), QSize(60, 40));
    settle();
    const std::uint32_t intermediateId = id(w->parentWidget());

    // The handle it holds changes nothing, whatever the position and size.
    const QPoint otherPos(30, 30);
    const QSize otherSize(10, 10);
    w->mySetParent(h, &otherPos, &otherSize, false);
    settle();
    // Still 100 + 5 on both axes and 60 by 40. Had the new values been taken, the box would be at
    // (130, 130) and 10 by 10.
    EXPECT_EQ(x.rootBox(id(w)), (XServer::Box{105, 105, 60, 40}));
    EXPECT_EQ(id(w->parentWidget()), intermediateId);

    w->mySetParent(0, nullptr, nullptr, true);
    settle();
    EXPECT_EQ(w->parentWidget(), nullptr);
    EXPECT_FALSE(w->isVisible());
    EXPECT_FALSE(x.exists(intermediateId));
    EXPECT_EQ(x.parentOf(id(w)), x.root());
    EXPECT_FALSE(x.isMapped(id(w)));
}

TEST_F(ForeignWindow, ResizeTakesTheIntermediateWindowAlongAtItsContentOrigin)
{
    // Without a host there is no intermediate to take along, and resize has to work all the same.
    Wrapper* alone = make(0, {}, {});
    alone->resize(210, 130);
    EXPECT_EQ(alone->size(), QSize(210, 130));

    const WindowRef h = host(300, 200);
    Wrapper* w = make(h, QPoint(4, 6), QSize(50, 50));
    settle();
    QWidget* intermediate = w->parentWidget();
    w->resize(QSize(150, 90));
    settle();
    EXPECT_EQ(w->size(), QSize(150, 90));
    EXPECT_EQ(x.rootBox(id(intermediate)), (XServer::Box{300, 200, 150, 90}));
    EXPECT_EQ(x.rootBox(id(w)), (XServer::Box{304, 206, 150, 90}));
}

// Overriding one resize() would hide the QSize overload, so the using declaration brings it back.
// The inherited constructors let a test build it like a plain wrapper.
class CountingResize : public Wrapper {
public:
    using Wrapper::resize;
    using Wrapper::Wrapper;
    void resize(int w, int h) override
    {
        ++calls;
        Wrapper::resize(w, h);
    }
    int calls = 0;
};

TEST_F(ForeignWindow, ResizeBySizeReachesASubclassesResize)
{
    CountingResize w(0, nullptr, nullptr);
    // Called through the base type, so Wrapper's QSize overload runs. A count of 1 proves that it
    // goes through the virtual resize(int, int) once, rather than straight to QWidget.
    static_cast<Wrapper&>(w).resize(QSize(70, 30));
    EXPECT_EQ(w.calls, 1);
    EXPECT_EQ(w.size(), QSize(70, 30));
}

TEST_F(ForeignWindow, HideEmitsAboutToHideFirstOnEveryCall)
{
    const WindowRef h = host(100, 100);
    Wrapper* w = make(h, QPoint(0, 0), QSize(40, 40));
    settle();
    std::vector<bool> visibleAtSignal;
    QObject::connect(w, &Wrapper::aboutToHide, [&] { visibleAtSignal.push_back(w->isVisible()); });
    w->hide();
    w->hide();
    // The first call emits while the wrapper is still visible, the second although it is already
    // hidden, so the wrapper's own hide() does not check visibility before emitting.
    EXPECT_EQ(visibleAtSignal, (std::vector<bool>{true, false}));
    EXPECT_FALSE(w->isVisible());
}

TEST_F(ForeignWindow, AClosedWrapperIsDestroyedAndItsWindowsLeaveTheHost)
{
    const WindowRef h = host(100, 100);
    const QPoint pos(0, 0);
    const QSize size(80, 60);
    // Closing deletes it (WDestructiveClose): not owned by the fixture.
    QPointer<Wrapper> w = new Wrapper(h, &pos, &size);
    settle();
    const std::uint32_t wrapperId = id(w), intermediateId = id(w->parentWidget());
    // The intermediate is the host's only child window. The list being empty at the end therefore
    // shows that closing the wrapper removed the intermediate too.
    ASSERT_EQ(x.childrenOf(h), (std::vector<std::uint32_t>{intermediateId}));

    w->close();
    // Delete-on-close defers the deletion to the event loop, so the wrapper outlives close() for a
    // while and the loop has to run until it is gone.
    EXPECT_TRUE(runHostLoopUntil([&] { return w.isNull(); })) << "still alive after passes";
    settle();
    EXPECT_FALSE(x.exists(wrapperId));
    EXPECT_FALSE(x.exists(intermediateId));
    EXPECT_TRUE(x.childrenOf(h).empty()) << "nothing left over the host's content";
}

TEST_F(ForeignWindow, EveryWayOfHidingEmitsAboutToHideFirst)
{
    struct Way {
        const char* name;
        std::function<void(Wrapper*)> hide;
    };
    // QWidget::hide() is not virtual, so a call through QWidget* bypasses the wrapper's own
    // hide(). The signal then has to come from something virtual underneath, such as setVisible().
    const Way ways[] = {
        {"hide() through QWidget*", [](Wrapper* w) { static_cast<QWidget*>(w)->hide(); }},
        {"setVisible(false)", [](Wrapper* w) { static_cast<QWidget*>(w)->setVisible(false); }},
        {"close()", [](Wrapper* w) { static_cast<QWidget*>(w)->close(); }},
        {"the wrapper's own hide()", [](Wrapper* w) { w->hide(); }},
        {"taken out with handle 0", [](Wrapper* w) { w->mySetParent(0, nullptr, nullptr, true); }},
    };
    const WindowRef h = host(100, 100);
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const QPoint pos(0, 0);
        const QSize size(40, 40);
        QPointer<Wrapper> w = new Wrapper(h, &pos, &size);
        settle();
        ASSERT_TRUE(w->isVisible());
        std::vector<bool> visibleAtSignal;
        QObject::connect(w, &Wrapper::aboutToHide,
                         [&] { visibleAtSignal.push_back(w->isVisible()); });
        way.hide(w);
        EXPECT_EQ(visibleAtSignal, (std::vector<bool>{true}));
        // After close() the deferred deletion may still be pending, so the wrapper is usually
        // deleted here. The QPointer covers the case that it is already gone.
        if (w) {
            EXPECT_FALSE(w->isVisible());
            delete w;
        }
        EXPECT_EQ(visibleAtSignal.size(), 1u) << "nothing more when it goes";
    }
}

TEST_F(ForeignWindow, AResizeThroughQWidgetTakesTheIntermediateWindowAlong)
{
    const WindowRef h = host(300, 200);
    Wrapper* w = make(h, QPoint(4, 6), QSize(50, 50));
    settle();
    QWidget* intermediate = w->parentWidget();
    // QWidget::resize() and setGeometry() are not virtual, so these calls skip the wrapper's own
    // resize(). The intermediate has to follow the change of size itself.
    static_cast<QWidget*>(w)->resize(150, 90);
    settle();
    EXPECT_EQ(x.rootBox(id(intermediate)), (XServer::Box{300, 200, 150, 90}));
    EXPECT_EQ(x.rootBox(id(w)), (XServer::Box{304, 206, 150, 90}));
    static_cast<QWidget*>(w)->setGeometry(4, 6, 120, 70);
    settle();
    EXPECT_EQ(x.rootBox(id(intermediate)), (XServer::Box{300, 200, 120, 70}));
}

TEST_F(ForeignWindow, ContentWithoutABackgroundOfItsOwnShowsItsPalettesWindowColour)
{
    const WindowRef h = host(150, 120, 300, 200);
    Wrapper* w = make(h, QPoint(0, 0), QSize(200, 100));
    // A label as the content, and one inside a plain container.
    auto* label = new QLabel("Qt");
    w->setCentralWidget(label);
    QPalette palette = label->palette();
    palette.setColor(QPalette::Window, QColor(0x3366CC));
    label->setPalette(palette);
    const std::uint32_t expected = 0x3366CCu;
    // Far from the text, which sits at the left.
    const int px = 150 + 190, py = 120 + 90;
    // Painting happens in the event loop, so the pixel is read again on each pass instead of once
    // after a fixed wait.
    EXPECT_TRUE(runHostLoopUntil([&] {
        syncToolkitWindowSystem();
        return x.pixel(px, py) == expected;
    })) << std::hex
        << "pixel " << x.pixel(px, py);

    auto* container = new QWidget;
    auto* layout = new QVBoxLayout(container);
    layout->addWidget(new QLabel("inside"));
    w->setCentralWidget(container);
    // rgb() carries alpha in its top byte, so 0xFF3366CC would never equal the pixel 0x3366CC. The
    // mask keeps the 24 colour bits.
    const std::uint32_t window = container->palette().color(QPalette::Window).rgb() & 0xFFFFFFu;
    EXPECT_TRUE(runHostLoopUntil([&] {
        syncToolkitWindowSystem();
        return x.pixel(px, py) == window;
    })) << std::hex
        << "pixel " << x.pixel(px, py) << ", palette " << window;
    // If the palette's colour were itself black, the comparison above would also pass on a black,
    // unpainted area.
    EXPECT_NE(x.pixel(px, py), 0u) << "not black";
}

// The host's own handler for keyboard events of its application.
struct HostKeys {
    std::vector<std::uint32_t> codes;
    std::vector<std::string> texts;
    static OSStatus handle(EventHandlerCallRef, EventRef event, void* self)
    {
        // Returning eventNotHandledErr lets other handlers have the event, while noErr below ends
        // its handling here.
        if (GetEventClass(event) != kEventClassKeyboard || GetEventKind(event) != kEventRawKeyDown)
            return eventNotHandledErr;
        auto& keys = *static_cast<HostKeys*>(self);
        std::uint32_t code = 0;
        GetEventParameter(event, kEventParamKeyCode, typeUInt32, nullptr, sizeof code, nullptr,
                          &code);
        // The buffer starts zeroed and one byte less than its size is offered, so the text is
        // NUL-terminated however much is written.
        char text[16] = {};
        std::uint32_t size = 0;
        GetEventParameter(event, kEventParamKeyMacCharCodes, typeChar, nullptr, sizeof text - 1,
                          &size, text);
        keys.codes.push_back(code);
        keys.texts.emplace_back(text);
        return noErr;
    }
};

TEST_F(ForeignWindow, ClickAndTypeThroughTheXServerReachTheContentAndTheHost)
{
    HostKeys hostKeys;
    EventHandlerUPP upp = NewEventHandlerUPP(&HostKeys::handle);
    EventHandlerRef handler = nullptr;
    ASSERT_EQ(InstallApplicationEventHandler(upp, &hostKeys, &handler), noErr);

    const WindowRef h = host(200, 150, 300, 200);
    Wrapper* w = make(h, QPoint(10, 10), QSize(240, 120));
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    auto* edit = new QLineEdit;
    layout->addWidget(edit);
    w->setCentralWidget(content);
    // X delivers pointer input only to viewable windows, so a click sent earlier could land on
    // whatever lies beneath.
    ASSERT_TRUE(runHostLoopUntil([&] {
        syncToolkitWindowSystem();
        return edit->isVisible() && x.isViewable(id(w));
    }));
    settle();

    vx5test::XInput input;
    const QPoint centre = edit->mapToGlobal(edit->rect().center());
    XServer::Box box = x.rootBox(id(w));
    const QPoint inWrapper = edit->mapTo(w, edit->rect().center());
    // The click is aimed with the server's position of the wrapper plus the offset inside it. Qt's
    // own global position appears only in the failure message, so an error in it cannot misdirect
    // the click.
    input.click(box.x + inWrapper.x(), box.y + inWrapper.y());
    EXPECT_TRUE(runHostLoopUntil([&] { return edit->hasFocus(); }, 10))
        << "no focus after the click at " << centre.x() << "," << centre.y();
    // For Latin-1 characters the X keysym equals the character code, so a plain char will do.
    ASSERT_TRUE(input.type('h'));
    ASSERT_TRUE(input.type('i'));
    EXPECT_TRUE(runHostLoopUntil([&] { return edit->text() == "hi"; }, 10))
        << "typed: " << edit->text().toStdString();
    EXPECT_TRUE(hostKeys.codes.empty()) << "the line edit took its keys";

    // F5 means nothing to a line edit: it goes on to the host's handler.
    const std::uint32_t f5 = 0xFFC2;
    ASSERT_TRUE(input.type(f5));
    EXPECT_TRUE(runHostLoopUntil([&] { return !hostKeys.codes.empty(); }, 10));
    // The host sees the X keycode, not the keysym, and exactly one key press, which also confirms
    // that "h" and "i" never arrived late.
    EXPECT_EQ(hostKeys.codes, (std::vector<std::uint32_t>{input.keycodeOf(f5)}));
    EXPECT_EQ(edit->text(), "hi");

    // The handler holds the address of the local hostKeys, so it has to be removed before that
    // goes out of scope, and before the UPP it calls through is disposed of.
    RemoveEventHandler(handler);
    DisposeEventHandlerUPP(upp);
}

class KeyReceiver : public QWidget {
public:
    void keyPressEvent(QKeyEvent* e) override
    {
        keys.push_back(e->key());
        e->accept();
    }
    std::vector<int> keys;
};

TEST_F(ForeignWindow, KeyPressesGoOnToTheParent)
{
    KeyReceiver parent;
    parent.show();
    Wrapper* w = make(int(id(&parent)), {}, {});
    ASSERT_EQ(w->parentWidget(), &parent);
    w->show();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
    QCoreApplication::sendEvent(w, &press);
    // sendEvent() delivers synchronously, so no loop is needed. Exactly one entry is expected: the
    // key must not reach the parent twice, once forwarded and once by Qt's own propagation.
    EXPECT_EQ(parent.keys, (std::vector<int>{Qt::Key_A}));
    // A null event has to be tolerated: the call must return without dereferencing it.
    w->keyPressEvent(nullptr);
    w->setParent(nullptr);
}

// Paints itself in one colour.
class Swatch : public QWidget {
public:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), QColor(0x12C45A)); }
};

TEST_F(ForeignWindow, EmbeddedContentReachesTheScreenInsideTheHostWindow)
{
    const WindowRef h = host(150, 120, 300, 200);
    Wrapper* w = make(h, QPoint(20, 30), QSize(100, 60));
    w->setCentralWidget(new Swatch);
    // The intermediate window takes the wrapper's size at the host's content
    // origin, so the wrapper shows from its position up to that size.
    const int px = 150 + 20 + 10, py = 120 + 30 + 10;
    EXPECT_TRUE(runHostLoopUntil([&] {
        syncToolkitWindowSystem();
        return x.pixel(px, py) == 0x12C45Au;
    }));
    // The point is (250, 150) from the host's content origin, while the intermediate covers only
    // 100 by 60 from there. White shows that nothing of the wrapper's lies over the rest.
    EXPECT_EQ(x.pixel(150 + 250, 120 + 150), 0xFFFFFFu) << "host content outside the wrapper";
}

TEST_F(ForeignWindow, AHandleThatNamesNoWindowNeitherCrashesNorPrints)
{
    Rect bounds{10, 10, 50, 50};
    WindowRef gone = 0;
    ASSERT_EQ(CreateNewWindow(&bounds, &gone), noErr);
    ASSERT_EQ(DisposeWindow(gone), noErr);
    // The server has to have carried out the disposal before the stale id is used, or the window
    // might still exist then.
    SyncWindowSystem();
    const std::string printed = vx5test::captureStderr([&] {
        Wrapper* w = make(int(gone), QPoint(1, 2), QSize(30, 20));
        settle();
        w->resize(40, 30);
        w->mySetParent(0, nullptr, nullptr, true);
        // X errors come back asynchronously, so the wait stays inside the capture, where a late
        // message would still be caught.
        settle();
        EXPECT_EQ(w->parentWidget(), nullptr);
    });
    EXPECT_EQ(printed, "");
}

} // namespace
