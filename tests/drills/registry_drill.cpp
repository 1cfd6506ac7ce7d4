// Drills on the settings store that holds the port registry: processes
// that release their accessors at the same moment, and a process killed
// while it writes.
#include "registry_keys.h"

#include <QSettings>
#include <QStringList>
#include <QTemporaryDir>
#include <QUuid>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <random>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using vx5test::kInIds;
using vx5test::kInNames;
using vx5test::kOutIds;
using vx5test::kOutNames;

struct Child {
    pid_t pid = -1;
    int in = -1;  // its stdin
    int out = -1; // its stdout
};

Child spawn(const std::vector<std::string>& args)
{
    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        close(toChild[1]);
        close(fromChild[0]);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(VX5_REGISTRY_CHILD));
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(VX5_REGISTRY_CHILD, argv.data());
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    return {pid, toChild[1], fromChild[0]};
}

// Above the 30 s after which Qt's settings take a lock file that a killed
// writer left half written for stale: the next child waits that long.
constexpr auto kLimit = std::chrono::seconds(60);
constexpr int kNoExit = -1000; // what waitExit() returns for a child that hangs

// The child's exit status (or minus its signal); a child still running after
// the limit is killed and counts as kNoExit.
int waitExit(pid_t pid)
{
    const auto limit = std::chrono::steady_clock::now() + kLimit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) != pid) {
        if (std::chrono::steady_clock::now() > limit) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return kNoExit;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Reads what the child wrote, waiting at most the limit; 0 at the limit or at
// the end of its output.
ssize_t readWithin(int fd, char* buffer, std::size_t size)
{
    pollfd p{fd, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::milliseconds(kLimit).count());
    if (poll(&p, 1, ms) != 1)
        return 0;
    return read(fd, buffer, size);
}

// Waits until the child has written a whole line.
bool waitForLine(int fd)
{
    char c = 0;
    while (c != '\n')
        if (readWithin(fd, &c, 1) != 1)
            return false;
    return true;
}

struct Registry {
    QStringList inNames, inIds, outNames, outIds;
};

Registry readRegistry(const QString& dir)
{
    QSettings::setPath(QSettings::NativeFormat, QSettings::SystemScope, dir);
    QSettings s(QSettings::SystemScope, "vx5drill", "registry");
    EXPECT_EQ(s.status(), QSettings::NoError);
    return {s.value(kInNames).toStringList(), s.value(kInIds).toStringList(),
            s.value(kOutNames).toStringList(), s.value(kOutIds).toStringList()};
}

TEST(RegistryDrill, ProcessesReleasingAtOnceLoseNoIdentity)
{
    constexpr int kProcesses = 8, kPorts = 6;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int round = 0; round < 5; ++round) {
        std::vector<Child> children;
        for (int p = 0; p < kProcesses; ++p)
            children.push_back(spawn({"release", dir.path().toStdString(),
                                      "r" + std::to_string(round) + "p" + std::to_string(p),
                                      std::to_string(kPorts)}));
        // Once every child holds its accessor, all release at once.
        for (const Child& c : children)
            ASSERT_TRUE(waitForLine(c.out)) << "a child never got its accessor";
        for (const Child& c : children)
            ASSERT_EQ(write(c.in, "g", 1), 1);
        for (const Child& c : children) {
            EXPECT_EQ(waitExit(c.pid), 0);
            close(c.in);
            close(c.out);
        }
    }
    const Registry r = readRegistry(dir.path());
    EXPECT_EQ(r.inNames.size(), r.inIds.size());
    const qsizetype expected = 5 * kProcesses * kPorts;
    EXPECT_EQ(r.inIds.size(), expected) << "identities lost: " << expected - r.inIds.size();
    EXPECT_EQ(QSet<QString>(r.inIds.begin(), r.inIds.end()).size(), r.inIds.size());
}

TEST(RegistryDrill, KilledWhileWritingLeavesAWholeRegistry)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    std::mt19937 rng(4242);
    qsizetype lastSize = 0;
    for (int round = 0; round < 20; ++round) {
        Child c = spawn({"churn", dir.path().toStdString(), std::to_string(rng())});
        ASSERT_GT(c.pid, 0);
        // Wait for a few releases, then kill it at a random moment.
        const int releases = 1 + static_cast<int>(rng() % 4);
        char buf[64];
        for (int seen = 0; seen < releases;) {
            const ssize_t n = readWithin(c.out, buf, sizeof buf);
            ASSERT_GT(n, 0) << "the child stopped releasing in round " << round;
            for (ssize_t i = 0; i < n; ++i)
                seen += buf[i] == '.';
        }
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
        kill(c.pid, SIGKILL);
        EXPECT_EQ(waitExit(c.pid), -SIGKILL);
        close(c.in);
        close(c.out);

        const Registry r = readRegistry(dir.path());
        ASSERT_EQ(r.inNames.size(), r.inIds.size()) << "round " << round;
        ASSERT_EQ(r.outNames.size(), r.outIds.size()) << "round " << round;
        for (const QString& id : r.inIds + r.outIds)
            ASSERT_FALSE(QUuid::fromString(id).isNull()) << qPrintable(id);
        EXPECT_GE(r.inIds.size(), lastSize) << "entries were lost";
        lastSize = r.inIds.size();
    }
}

} // namespace
