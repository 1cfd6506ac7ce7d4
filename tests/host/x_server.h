// A private Xvfb for one test program, and questions asked of the X server
// itself over a connection of the test's own.
#pragma once

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace vx5test {

// Starts Xvfb on a display it picks itself (-displayfd), points DISPLAY and
// Qt at it, and stops it after the last test. Register it with
// ::testing::AddGlobalTestEnvironment.
class XvfbEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t parent = ::getpid();
        m_pid = ::fork();
        ASSERT_GE(m_pid, 0);
        if (m_pid == 0) {
            // Dies with the test program, even when that crashes.
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (::getppid() != parent)
                ::_exit(1);
            ::close(fds[0]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
            const std::string fd = std::to_string(fds[1]);
            ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24",
                     "-nolisten", "tcp", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (::poll(&p, 1, 30000) > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        m_display = ":" + number;
        ::setenv("DISPLAY", m_display.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    }
    void TearDown() override
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
    }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// What the X server says about windows and pixels.
class XServer {
public:
    XServer() : m_xcb(xcb_connect(nullptr, nullptr))
    {
        if (!xcb_connection_has_error(m_xcb))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_xcb)).data->root;
    }
    ~XServer() { xcb_disconnect(m_xcb); }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    std::uint32_t root() const { return m_root; }

    bool exists(std::uint32_t window) const
    {
        return reply(xcb_get_geometry_reply(m_xcb, xcb_get_geometry(m_xcb, window), nullptr)) !=
               nullptr;
    }
    std::uint32_t parentOf(std::uint32_t window) const
    {
        auto tree = reply(xcb_query_tree_reply(m_xcb, xcb_query_tree(m_xcb, window), nullptr));
        return tree ? tree->parent : 0;
    }
    std::vector<std::uint32_t> childrenOf(std::uint32_t window) const
    {
        auto tree = reply(xcb_query_tree_reply(m_xcb, xcb_query_tree(m_xcb, window), nullptr));
        if (!tree)
            return {};
        const xcb_window_t* c = xcb_query_tree_children(tree.get());
        return {c, c + xcb_query_tree_children_length(tree.get())};
    }
    bool isViewable(std::uint32_t window) const
    {
        auto a = reply(xcb_get_window_attributes_reply(
            m_xcb, xcb_get_window_attributes(m_xcb, window), nullptr));
        return a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    }
    bool isMapped(std::uint32_t window) const
    {
        auto a = reply(xcb_get_window_attributes_reply(
            m_xcb, xcb_get_window_attributes(m_xcb, window), nullptr));
        return a && a->map_state != XCB_MAP_STATE_UNMAPPED;
    }
    // x, y in root coordinates; width, height. All -1 for no such window.
    struct Box {
        int x = -1, y = -1, width = -1, height = -1;
        bool operator==(const Box&) const = default;
    };
    Box rootBox(std::uint32_t window) const
    {
        auto g = reply(xcb_get_geometry_reply(m_xcb, xcb_get_geometry(m_xcb, window), nullptr));
        auto t = reply(xcb_translate_coordinates_reply(
            m_xcb, xcb_translate_coordinates(m_xcb, window, m_root, 0, 0), nullptr));
        if (!g || !t)
            return {};
        return {t->dst_x, t->dst_y, g->width, g->height};
    }
    // The 0xRRGGBB colour of a pixel of the screen, as the root window has it.
    std::uint32_t pixel(int x, int y) const
    {
        auto image = reply(xcb_get_image_reply(
            m_xcb, xcb_get_image(m_xcb, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, x, y, 1, 1, ~0u),
            nullptr));
        if (!image || xcb_get_image_data_length(image.get()) < 4)
            return 0xFFFFFFFF;
        const std::uint8_t* d = xcb_get_image_data(image.get());
        // 24-bit true colour, 32 bits a pixel, least significant byte first.
        return std::uint32_t(d[2]) << 16 | std::uint32_t(d[1]) << 8 | d[0];
    }

private:
    template <typename T> static std::unique_ptr<T, decltype(&std::free)> reply(T* r)
    {
        return {r, &std::free};
    }
    xcb_connection_t* m_xcb;
    std::uint32_t m_root = 0;
};

// Runs `body` with the process's standard error going to a file, and returns
// what was written there.
template <typename Body> std::string captureStderr(Body body)
{
    std::fflush(stderr);
    char path[] = "/tmp/vx5-stderr-XXXXXX";
    const int file = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(file, 2);
    body();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    std::string text;
    ::lseek(file, 0, SEEK_SET);
    char buffer[512];
    for (ssize_t n; (n = ::read(file, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(file);
    ::unlink(path);
    return text;
}

} // namespace vx5test
