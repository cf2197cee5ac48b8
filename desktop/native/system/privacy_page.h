// Mask content that shows the embedded privacy page (zvr://app/privacy.html) in the program's
// profile. For PrivacyMask(make_privacy_page_factory()) once the application has started.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "command.h"
#include "engine.h"
#include "system/privacy_window.h"

namespace zvr::desktop {

PrivacyMask::ContentFactory make_privacy_page_factory();

// The page command, bound like every task body: the program's one mask (showing the privacy
// page), toggled on the GUI thread.
boost::asio::awaitable<CommandOutcome> toggle_privacy_mode_command(std::shared_ptr<CoreEngine> engine, bool enable);

}  // namespace zvr::desktop
