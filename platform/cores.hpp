// The processor cores the process may run on, for sizing its thread pools.
#pragma once

namespace ostrel::platform {

// The number of cores the process may run on: those of its affinity mask (a process pinned with
// taskset to two cores of a larger machine gets 2), at least 1. Where the mask cannot be read,
// the number of cores of the machine.
int usableCores();

}  // namespace ostrel::platform
