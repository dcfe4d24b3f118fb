#include "commands/app_state.hpp"

#include <utility>

namespace qv::commands {

std::unique_ptr<AppState> make_app_state(platform::Folders folders, platform::ProgramSearch programs,
                                         std::shared_ptr<platform::EventSink> events,
                                         std::shared_ptr<platform::Desktop> desktop) {
    return std::make_unique<AppState>(platform::App{std::move(folders), std::move(programs),
                                                    std::make_shared<platform::Runtime>(), std::move(events),
                                                    std::move(desktop)});
}

}  // namespace qv::commands
