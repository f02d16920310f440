// Windows shows no thread names in its own tools: the threads stay unnamed.
#include "platform/thread.h"

namespace platform {

void NameThread(const char*) {}

}  // namespace platform
