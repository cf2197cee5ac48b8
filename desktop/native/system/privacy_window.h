// The privacy mask: black windows over every monitor while privacy mode is on. They take neither
// the keyboard focus nor pointer input, so the controller's input still reaches the desktop
// beneath. Lives on the GUI thread.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "command.h"

class QScreen;

namespace zvr::desktop {

inline constexpr char kPrivacyMaskLabel[] = "privacy-mask";
inline constexpr char kPrivacyMaskTitle[] = "Privacy Mode";

class PrivacyMask {
 public:
  // Builds the content of the mask window for one screen; null when it cannot be built. The
  // default draws the black page with the pulsing "Privacy Mode Active" natively; the program may
  // pass one that shows the embedded privacy page instead.
  using ContentFactory = std::function<std::unique_ptr<QWidget>(QScreen* screen)>;

  explicit PrivacyMask(ContentFactory factory = {});
  ~PrivacyMask();
  PrivacyMask(const PrivacyMask&) = delete;
  PrivacyMask& operator=(const PrivacyMask&) = delete;

  // Shows the mask on every screen; nothing happens when it is already shown. nullopt on success,
  // else why it could not be shown (and nothing is left on screen).
  std::optional<QString> enable();
  // Closes and destroys the mask windows, so the next enable builds them anew.
  void disable();
  bool active() const;
  std::vector<QWidget*> windows() const;

 private:
  ContentFactory factory_;
  std::vector<QPointer<QWidget>> windows_;
};

// Command body, on the GUI thread: "privacy_mode_enabled" or "privacy_mode_disabled"; a mask that
// cannot be built is an error, never reported as enabled.
CommandOutcome toggle_privacy_mode(PrivacyMask& mask, bool enable);

// The same from a runtime task: runs on the GUI thread (through `post_to_gui`, e.g. run_on_gui)
// and resumes the task with the outcome. `mask` must outlive the call.
boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_async(PrivacyMask& mask, bool enable,
                                                                 std::function<void(std::function<void()>)> post_to_gui);
// Same, with the mask looked up (or created) on the GUI thread by `mask_on_gui`.
boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_async(bool enable,
                                                                 std::function<void(std::function<void()>)> post_to_gui,
                                                                 std::function<PrivacyMask*()> mask_on_gui);

}  // namespace zvr::desktop
