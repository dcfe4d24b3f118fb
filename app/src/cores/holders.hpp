// The holders of the running cores. They are members of the program's state, empty until the connection
// runtime fills them; shut-down empties them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/process.hpp"

namespace qv::cores {

// The core that runs as the local proxy (xray or sing-box).
struct XrayState {
    std::mutex mutex;
    std::shared_ptr<platform::Child> child;  // guarded by mutex; null when no core runs
    // Set by the exit clean-up (guarded by mutex): a start that is still under way then ends the core it
    // made instead of holding it, so nothing outlives the program.
    bool closing = false;
    std::atomic<std::uint64_t> generation{0};
    // Held across a whole start and a whole stop, so that they take effect in the order they were asked
    // for: a stop always ends the core that an earlier start made, and no start's core is left unreachable.
    // Never taken while `mutex` is held.
    std::mutex sequence;
};

// The running tunnel-engine client.
struct TavrinoxelState {
    std::mutex mutex;
    std::shared_ptr<platform::Child> child;  // guarded by mutex
    bool closing = false;                    // guarded by mutex; as XrayState::closing
    std::mutex sequence;                     // as XrayState::sequence
};

}  // namespace qv::cores
