// Host windows and drawing ports on a private Xvfb, checked against the X
// server itself.
#include "x_server.h"

#include <vx5/host.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using vx5test::XServer;

// Creates windows, draws into them through the current port, then compares what the calls report
// with what a second X connection sees. The environment registered here starts the server and sets
// DISPLAY before the first test runs, which the later connections depend on. Tests on the
// HostWindow fixture start with a shown window as the current port. Drawing calls take no window
// argument, so the current port decides where they land. Tests that read pixels synchronise first.
const auto* xvfb = ::testing::AddGlobalTestEnvironment(new vx5test::XvfbEnvironment);

constexpr RGBColor kRed{0xFFFF, 0, 0};
constexpr RGBColor kBlue{0, 0, 0xFFFF};
constexpr RGBColor kWhite{0xFFFF, 0xFFFF, 0xFFFF};
constexpr RGBColor kBlack{0, 0, 0};

bool sameState(const DrawingPortState& a, const DrawingPortState& b)
{
    // Bytewise, so any padding counts as well as the fields; the states compared here all start
    // out as {}.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// A shown host window with its content at (left, top), width x height.
class HostWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Rect is initialised as top, left, bottom, right: {60, 50, 160, 250} here.
        const Rect bounds{kTop, kLeft, kTop + kHeight, kLeft + kWidth};
        ASSERT_EQ(CreateNewWindow(&bounds, &window), noErr);
        ASSERT_EQ(ShowWindow(window), noErr);
        // The X server keeps no order between separate connections, so these requests must be
        // through before x asks about the window.
        ASSERT_EQ(SyncWindowSystem(), noErr);
        // Taken before SetPort, so it holds the port that was current before this window.
        SaveDrawingPortState(&m_initial);
        SetPort(GetWindowPort(window));
    }
    void TearDown() override
    {
        // Comes before DisposeWindow, so that the current port is not left on a destroyed window.
        RestoreDrawingPortState(&m_initial);
        DisposeWindow(window);
        SyncWindowSystem();
    }
    // The colour at a point of the window's content.
    std::uint32_t at(int h, int v) { return x.pixel(kLeft + h, kTop + v); }

    static constexpr short kLeft = 50, kTop = 60, kWidth = 200, kHeight = 100;
    WindowRef window = 0;
    // Connects on construction, by way of DISPLAY; the fixture object is built per test, after the
    // environment's SetUp.
    XServer x;

private:
    DrawingPortState m_initial{};
};

TEST_F(HostWindow, BoundsAreTheContentInRootCoordinates)
{
    Rect r{};
    ASSERT_EQ(GetWindowBounds(window, kWindowContentRgn, &r), noErr);
    EXPECT_EQ(r.left, kLeft);
    EXPECT_EQ(r.top, kTop);
    EXPECT_EQ(r.right - r.left, kWidth);
    EXPECT_EQ(r.bottom - r.top, kHeight);
    EXPECT_EQ((XServer::Box{r.left, r.top, r.right - r.left, r.bottom - r.top}), x.rootBox(window));
    Rect structure{};
    ASSERT_EQ(GetWindowBounds(window, kWindowStructureRgn, &structure), noErr);
    EXPECT_EQ(std::memcmp(&structure, &r, sizeof r), 0) << "the window has no border";
    // 7 stands for a region code that is not accepted.
    EXPECT_EQ(GetWindowBounds(window, 7, &r), paramErr);
}

TEST_F(HostWindow, ChildWindowLiesInItsParentsCoordinates)
{
    // Top 10, left 20, bottom 40, right 100: 80 wide and 30 high, so its root position is (50 +
    // 20, 60 + 10) = (70, 70).
    const Rect inside{10, 20, 40, 100};
    WindowRef child = 0;
    ASSERT_EQ(CreateChildWindow(window, &inside, &child), noErr);
    ASSERT_EQ(ShowWindow(child), noErr);
    Rect r{};
    ASSERT_EQ(GetWindowBounds(child, kWindowContentRgn, &r), noErr);
    EXPECT_EQ((XServer::Box{r.left, r.top, r.right - r.left, r.bottom - r.top}),
              (XServer::Box{kLeft + 20, kTop + 10, 80, 30}));
    EXPECT_EQ(x.parentOf(child), window);
    EXPECT_TRUE(x.isViewable(child));
    EXPECT_EQ(DisposeWindow(child), noErr);
    // child still holds the disposed window's value and now serves as the parent.
    EXPECT_EQ(CreateChildWindow(child, &inside, &child), errInvalidWindowRef);
}

TEST_F(HostWindow, LocalToGlobalUsesTheCurrentPortsWindow)
{
    // Point is initialised v first: v 5, h 7, giving v 65 and h 57 on the root.
    Point p{5, 7};
    ASSERT_EQ(LocalToGlobal(&p), noErr);
    EXPECT_EQ(p.h, kLeft + 7);
    EXPECT_EQ(p.v, kTop + 5);
}

TEST_F(HostWindow, DrawingPortStateIsSavedAndRestoredAsAUnit)
{
    const Rect clip{1, 2, 3, 4};
    RGBForeColor(&kRed);
    RGBBackColor(&kBlue);
    PenSize(3, 4);
    MoveTo(11, 12);
    ClipRect(&clip);
    TextFont(4);
    TextFace(bold);
    TextSize(14);
    DrawingPortState saved{};
    SaveDrawingPortState(&saved);
    EXPECT_EQ(GetWindowFromPort(saved.port), window);
    EXPECT_EQ(saved.penSize.h, 3);
    EXPECT_EQ(saved.penLocation.v, 12);
    EXPECT_EQ(saved.textFace, bold);

    // Another port and other values, so that the equality after the restore cannot hold merely
    // because nothing had changed.
    SetPort(GetWindowPort(x.root()));
    RGBForeColor(&kBlack);
    RGBBackColor(&kWhite);
    PenSize(1, 1);
    MoveTo(0, 0);
    TextFont(0);
    TextFace(normal);
    TextSize(9);
    DrawingPortState changed{};
    SaveDrawingPortState(&changed);
    EXPECT_FALSE(sameState(saved, changed));

    RestoreDrawingPortState(&saved);
    DrawingPortState restored{};
    SaveDrawingPortState(&restored);
    EXPECT_TRUE(sameState(saved, restored));
}

TEST_F(HostWindow, RectanglesAreDrawnInTheirColoursWithinTheClip)
{
    RGBForeColor(&kRed);
    RGBBackColor(&kBlue);
    const Rect paint{10, 10, 30, 40};
    ASSERT_EQ(PaintRect(&paint), noErr);
    const Rect erase{10, 50, 30, 80};
    ASSERT_EQ(EraseRect(&erase), noErr);
    // Clipped to its left half.
    const Rect clip{40, 10, 90, 30};
    // Set only now: it spans v 40 to 90 and would have cut off the two rectangles above, at v 10
    // to 30.
    ClipRect(&clip);
    const Rect clipped{40, 10, 90, 50};
    ASSERT_EQ(PaintRect(&clipped), noErr);
    SyncWindowSystem();

    // h comes first here, unlike in Rect and Point.
    struct Case {
        int h, v;
        std::uint32_t colour;
    } const cases[] = {
        {20, 20, 0xFF0000},  // painted
        {60, 20, 0x0000FF},  // erased to the background colour
        {100, 20, 0xFFFFFF}, // untouched
        {20, 60, 0xFF0000},  // inside the clip
        {40, 60, 0xFFFFFF},  // outside the clip
    };
    for (const Case& c : cases)
        EXPECT_EQ(at(c.h, c.v), c.colour) << "at " << c.h << ", " << c.v;
}

TEST_F(HostWindow, FrameRectDrawsTheOutlineOnly)
{
    RGBForeColor(&kBlack);
    PenSize(2, 2);
    const Rect frame{10, 10, 50, 90};
    ASSERT_EQ(FrameRect(&frame), noErr);
    SyncWindowSystem();
    // The left edge covers columns 10 and 11 with a pen 2 wide, so h 11 checks the pen's width
    // too.
    EXPECT_EQ(at(11, 30), 0x000000u);
    EXPECT_EQ(at(50, 30), 0xFFFFFFu);
}

TEST_F(HostWindow, TextIsDrawnAtThePenWhichMovesPastIt)
{
    RGBForeColor(&kBlack);
    TextSize(13);
    MoveTo(10, 40);
    const char text[] = "xxMMMMxx";
    // Offset 2, count 4: only "MMMM" is drawn.
    ASSERT_EQ(DrawText(text, 2, 4), noErr);
    SyncWindowSystem();
    DrawingPortState s{};
    SaveDrawingPortState(&s);
    // Beyond 26, so the glyphs must average more than 4 pixels.
    EXPECT_GT(s.penLocation.h, 10 + 4 * 4) << "moved by four glyphs";
    EXPECT_EQ(s.penLocation.v, 40);
    int dark = 0;
    // Counts purely black pixels from the pen's start to its new place, in the rows from 28 down
    // to the baseline at 40; blended grey edges do not count.
    for (int h = 10; h < s.penLocation.h; ++h)
        for (int v = 28; v <= 40; ++v)
            dark += at(h, v) == 0x000000;
    EXPECT_GT(dark, 10);
}

TEST(HostWindowGone, CallsFailWithAStatusAndPrintNothing)
{
    Rect bounds{10, 10, 50, 50};
    WindowRef gone = 0;
    ASSERT_EQ(CreateNewWindow(&bounds, &gone), noErr);
    ASSERT_EQ(DisposeWindow(gone), noErr);
    DrawingPortState before{};
    SaveDrawingPortState(&before);
    const std::string printed = vx5test::captureStderr([&] {
        Rect r{};
        EXPECT_EQ(GetWindowBounds(gone, kWindowContentRgn, &r), errInvalidWindowRef);
        EXPECT_EQ(ShowWindow(gone), errInvalidWindowRef);
        EXPECT_EQ(DisposeWindow(gone), errInvalidWindowRef);
        DrawingPortState saved{};
        SaveDrawingPortState(&saved);
        // The calls below that name no window now meet the disposed one through the current port.
        SetPort(GetWindowPort(gone));
        Point p{3, 4};
        EXPECT_EQ(LocalToGlobal(&p), errInvalidWindowRef);
        // A failed conversion leaves the point as it was.
        EXPECT_EQ(p.v, 3);
        EXPECT_EQ(PaintRect(&bounds), errInvalidWindowRef);
        EXPECT_EQ(DrawText("ab", 0, 2), errInvalidWindowRef);
        DrawingPortState after{};
        SaveDrawingPortState(&after);
        // Text that could not be drawn must not move the pen.
        EXPECT_EQ(after.penLocation.h, saved.penLocation.h);
        RestoreDrawingPortState(&saved);
        // X errors arrive asynchronously, so the sync belongs inside the capture, where a late
        // message would still be caught.
        SyncWindowSystem();
    });
    EXPECT_EQ(printed, "");
}

TEST(HostWindowArguments, BadRectanglesAreRefused)
{
    // Top and bottom are both 10: 40 wide but no height.
    const Rect empty{10, 10, 10, 50};
    WindowRef w = 0;
    EXPECT_EQ(CreateNewWindow(&empty, &w), paramErr);
    EXPECT_EQ(CreateNewWindow(nullptr, &w), paramErr);
}

} // namespace
