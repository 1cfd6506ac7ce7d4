// Qt's post queue hands an event from the posting thread to the GUI thread
// under locks inside QtCore, which ThreadSanitizer cannot see (QtCore is not
// built with it). These mark the hand-over that postEvent guarantees, so that
// the event's own fields, written before posting and read at delivery, are not
// taken for a race. Nothing in other builds.
#pragma once

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace handover {

inline void posted(void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(object);
#else
    (void)object;
#endif
}

inline void received(void* object)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(object);
#else
    (void)object;
#endif
}

} // namespace handover
