// The controller's "clipboard" data channel: pushes in both directions, requests, and the host's
// clipboard poll while the channel is open. Uses the installed os::clipboard(); with none
// installed, pushes are not applied and the host has no text to offer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "webrtc/data_channel.h"

namespace zvr {

inline constexpr std::chrono::milliseconds kClipboardPollInterval{1500};

// Installs the message handler and the open handler of one "clipboard" channel. They share the
// last text that crossed the channel (starts empty), so nothing is echoed back. On open the poll
// starts on `executor`: at once and then every `poll_interval` it pushes the host's clipboard text
// when it is new, until `session_running` falls, the channel leaves the open state or a push fails.
// A text whose message would exceed kMaxDataChannelMessage is skipped with one log line; the sync
// goes on. A channel that is already open when the handlers are installed starts its poll at
// once. The handlers hold the channel weakly; the running poll holds it until it ends.
void install_clipboard_channel_handlers(const std::shared_ptr<RTCDataChannel>& channel,
                                        std::shared_ptr<const std::atomic<bool>> session_running,
                                        boost::asio::any_io_executor executor,
                                        std::chrono::milliseconds poll_interval = kClipboardPollInterval);

}  // namespace zvr
