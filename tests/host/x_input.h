// Synthetic input through the X server's XTEST extension, over a connection
// of the test's own: the server delivers it as it would a real mouse and
// keyboard.
#pragma once

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdint>
#include <cstdlib>

namespace vx5test {

class XInput {
public:
    XInput() : m_xcb(xcb_connect(nullptr, nullptr))
    {
        if (xcb_connection_has_error(m_xcb))
            return;
        const xcb_setup_t* setup = xcb_get_setup(m_xcb);
        m_root = xcb_setup_roots_iterator(setup).data->root;
        m_minKeycode = setup->min_keycode;
        m_maxKeycode = setup->max_keycode;
    }
    ~XInput() { xcb_disconnect(m_xcb); }
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    // Moves the pointer to (x, y) of the root window and clicks the first button.
    void click(int x, int y)
    {
        fake(XCB_MOTION_NOTIFY, 0, std::int16_t(x), std::int16_t(y));
        fake(XCB_BUTTON_PRESS, 1);
        fake(XCB_BUTTON_RELEASE, 1);
        sync();
    }
    // Presses and releases the key that carries `keysym` unshifted; false
    // when the keyboard map has none.
    bool type(std::uint32_t keysym)
    {
        const std::uint8_t code = keycodeOf(keysym);
        if (code == 0)
            return false;
        fake(XCB_KEY_PRESS, code);
        fake(XCB_KEY_RELEASE, code);
        sync();
        return true;
    }
    // The key code whose first keysym is `keysym`, 0 for none.
    std::uint8_t keycodeOf(std::uint32_t keysym) const
    {
        const int count = m_maxKeycode - m_minKeycode + 1;
        auto* map = xcb_get_keyboard_mapping_reply(
            m_xcb, xcb_get_keyboard_mapping(m_xcb, m_minKeycode, std::uint8_t(count)), nullptr);
        if (!map)
            return 0;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map);
        std::uint8_t found = 0;
        for (int i = 0; i < count && !found; ++i)
            if (syms[i * map->keysyms_per_keycode] == keysym)
                found = std::uint8_t(m_minKeycode + i);
        std::free(map);
        return found;
    }

private:
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0)
    {
        xcb_test_fake_input(m_xcb, type, detail, XCB_CURRENT_TIME, m_root, x, y, 0);
    }
    void sync()
    {
        std::free(xcb_get_input_focus_reply(m_xcb, xcb_get_input_focus(m_xcb), nullptr));
    }

    xcb_connection_t* m_xcb;
    xcb_window_t m_root = 0;
    std::uint8_t m_minKeycode = 8;
    std::uint8_t m_maxKeycode = 255;
};

} // namespace vx5test
