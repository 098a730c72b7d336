// The tray icon: a StatusNotifierItem of our own on the session bus, with its menu ("Open Sivo",
// "New Chat", a separator, "Quit") exported through libdbusmenu. A left click (the item's
// Activate) opens the window. Without a tray host on the bus the icon registers nowhere: one
// warning line, and the window runs on.
#pragma once

#include <functional>
#include <memory>

namespace sivo::app::desktop {

struct TrayActions {
  std::function<void()> open;
  std::function<void()> new_chat;
  std::function<void()> quit;
};

// Menu item ids, fixed so that a tray host (or a test) can name them.
inline constexpr int kTrayOpenId = 1;
inline constexpr int kTrayNewChatId = 2;
inline constexpr int kTraySeparatorId = 3;
inline constexpr int kTrayQuitId = 4;

class Tray {
 public:
  virtual ~Tray() = default;
};

// Builds the tray on the default main context. Nothing (and a warning line) when there is no
// session bus; a tray that cannot be built never stops the window.
std::unique_ptr<Tray> start_tray(TrayActions actions);

}  // namespace sivo::app::desktop
