#include "platform/sim/sim_threads.h"

#include "platform/sim/win_errors.h"

namespace ostrelle::platform::sim {

SystemResult<base::JoinHandle> SimThreads::spawn(std::string name, std::function<void()> body,
                                                 base::ThreadOptions options) {
    if (auto code = faults_.take(kSpawn, name)) return errors::failure(*code);
    return base::spawn_thread(std::move(name), std::move(body), options);
}

}  // namespace ostrelle::platform::sim
