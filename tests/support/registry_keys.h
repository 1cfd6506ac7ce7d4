// Where the settings store keeps the port identity registry: the stored
// format that tests, drills and fuzzers read and write behind the library's
// back. Written out here, not taken from the library, so that a change of
// the format shows up as a failure.
#pragma once

namespace vx5test {

constexpr const char* kInNames = "/preferences/SystemPorts/Input/portNames";
constexpr const char* kInIds = "/preferences/SystemPorts/Input/portIds";
constexpr const char* kOutNames = "/preferences/SystemPorts/Output/portNames";
constexpr const char* kOutIds = "/preferences/SystemPorts/Output/portIds";

} // namespace vx5test
