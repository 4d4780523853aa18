#include "core/clock.h"

#include <chrono>

namespace velunor {

double now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace velunor
