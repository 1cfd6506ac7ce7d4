// Running a program of the build as the user "nobody" (uid 65534), as the
// tests that try what an ordinary user meets do when they run as root.
#pragma once

#include <string>
#include <sys/stat.h>

namespace vx5test {

// True when others may pass through every folder on the way to `program`
// and run it. A build tree under a private folder (as `mktemp -d` makes
// them, mode 0700) cannot be reached by another user at all.
inline bool othersCanRun(const std::string& program)
{
    struct stat info {};
    if (stat(program.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
        return false;
    for (std::string folder = program; !folder.empty();) {
        const std::string::size_type slash = folder.find_last_of('/');
        if (slash == std::string::npos)
            break;
        folder.resize(slash);
        const std::string path = folder.empty() ? "/" : folder;
        if (stat(path.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH))
            return false;
    }
    return true;
}

} // namespace vx5test
