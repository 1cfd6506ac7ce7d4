// Runs vx5-host-demo on a private Xvfb and reads its screenshot.
#include "x_server.h"

#include <QColor>
#include <QImage>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <regex>
#include <string>

namespace {

const auto* xvfb = ::testing::AddGlobalTestEnvironment(new vx5test::XvfbEnvironment);

struct Finished {
    int status = -1;
    std::string output;
};

Finished runDemo(const std::string& command)
{
    Finished r;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return r;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe))
        r.output += buffer;
    r.status = ::pclose(pipe);
    return r;
}

TEST(HostDemo, ShowsTheMessagesOfAPlayingSourceInsideItsWindow)
{
    QTemporaryDir dir;
    const std::string shot = dir.filePath("demo.png").toStdString();
    // A JACK server name that no server has: the in-process service serves,
    // and the demo keeps off JACK servers that other tests run meanwhile.
    const Finished r = runDemo("JACK_NO_START_SERVER=1 JACK_DEFAULT_SERVER=vx5-host-demo-" +
                               std::to_string(::getpid()) + " " + VX5_HOST_DEMO +
                               " --seconds 3 --screenshot " + shot);
    ASSERT_EQ(r.status, 0) << r.output;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.output, m,
                                  std::regex(R"((\d+) MIDI messages received, (\d+) lines shown)")))
        << r.output;
    const int received = std::stoi(m[1]), shown = std::stoi(m[2]);
    EXPECT_GT(received, 10);
    EXPECT_EQ(shown, received + 1) << "every message reached the monitor, after its first line";
    EXPECT_NE(r.output.find("(in-process)"), std::string::npos);
    // The port list shows the demo's source: at the start, and again when
    // the service tells of it (the refresh posted to the GUI thread).
    const std::regex listed(R"(vx5-host-demo: ports: inputs \[vx5 demo keyboard\] outputs \[\]\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(r.output.begin(), r.output.end(), listed),
                            std::sregex_iterator()),
              2)
        << r.output;
    EXPECT_NE(r.output.find("screenshot " + shot + " saved"), std::string::npos);

    const QImage image(QString::fromStdString(shot));
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(640, 420));
    // The monitor's list: its background, and the dark text of many lines.
    int listBackground = 0, text = 0;
    for (int y = 80; y < 400; ++y)
        for (int x = 30; x < 600; ++x) {
            const QColor c = image.pixelColor(x, y);
            listBackground += c.rgb() == QColor(0xf1faee).rgb();
            text += c.lightness() < 80;
        }
    EXPECT_GT(listBackground, 50000);
    EXPECT_GT(text, 2000);
    // The host's own frame colour at its top left.
    EXPECT_EQ(image.pixelColor(2, 2).rgb(), QColor(0x2b2d42).rgb());
}

} // namespace
