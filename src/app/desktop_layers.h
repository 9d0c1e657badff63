// The layers above the supervisor that the application hands in through its services: the
// harness integration, the computer consent and window system, the file, terminal, browser,
// computer and MCP attempt executors, and the computer's name. They live as long as the
// application, after the supervisor that calls them.
#pragma once

#include <memory>
#include <string>

#include "supervisor/supervisor.h"

namespace quarn::platform {
class ComputerConsent;
}

namespace quarn::app {

class DesktopLayers {
 public:
  DesktopLayers();
  ~DesktopLayers();
  DesktopLayers(const DesktopLayers&) = delete;
  DesktopLayers& operator=(const DesktopLayers&) = delete;

  // Fills `services` for a supervisor whose runtime.json lives in `configuration_directory`;
  // `version` is the application's, announced to the local MCP servers.
  void install(supervisor::SupervisorServices& services, const std::string& configuration_directory,
               const std::string& version);
  platform::ComputerConsent* consent() const { return consent_.get(); }

 private:
  struct Computer;
  std::unique_ptr<Computer> computer_;
  std::shared_ptr<platform::ComputerConsent> consent_;
};

}  // namespace quarn::app
