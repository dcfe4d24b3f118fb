// Start at login: an XDG autostart entry that starts the program without arguments.
#pragma once

#include <filesystem>
#include <string>

#include "text/result.hpp"

namespace qv::shell {

class Autostart {
  public:
    // `dir` is the autostart folder ($XDG_CONFIG_HOME/autostart, else ~/.config/autostart).
    Autostart(std::filesystem::path dir, std::filesystem::path exe, std::string name);
    static std::filesystem::path default_dir();

    [[nodiscard]] bool is_enabled() const;
    Result<void> enable() const;
    Result<void> disable() const;
    [[nodiscard]] std::filesystem::path entry() const;
    [[nodiscard]] std::string entry_text() const;

  private:
    std::filesystem::path dir_;
    std::filesystem::path exe_;
    std::string name_;
};

}  // namespace qv::shell
