/*
 * Names the calling thread with pthread_setname_np and ignores any failure.
 */
#include "platform/thread.h"

#include <pthread.h>

namespace platform {

void NameThread(const char* name) { pthread_setname_np(pthread_self(), name); }

}  // namespace platform
