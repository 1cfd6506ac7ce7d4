// The recording observer lives in tests/support; this name stays for the
// files that include it from here.
#pragma once

#include "recording_observer.h"
