// The host's handlers of the controller's file channels: "file-transfer" (single mode),
// "file-transfer-control" (split mode, control messages) and the "file-transfer-data-*" lanes.
// They keep the engine's file-channel slots, feed the receive state, send its replies, record the
// "resume" and "complete" a sending host waits for, pass the page's "cancel" of a running host
// send to that send, and tell the page about every saved file ("file-transfer-received").
//
// Message work (file I/O included) runs on a strand of `io` per channel, in arrival order, never
// on the WebRTC stack's threads. Slots are set synchronously when a channel arrives, so an older
// channel can never take the place of a newer one.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core_error.h"
#include "webrtc/data_channel.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::file_transfer {

inline constexpr std::string_view kSingleChannelLabel = "file-transfer";
inline constexpr std::string_view kControlChannelLabel = "file-transfer-control";
inline constexpr std::string_view kLaneLabelPrefix = "file-transfer-data-";
inline constexpr std::string_view kNoFileChannelText = "檔案傳輸通道尚未開啟";

// Base folder of received files for the states made here; nullopt: the user's Downloads folder.
struct ChannelOptions {
  std::optional<std::filesystem::path> download_folder;
};

void install_file_control_channel(const std::shared_ptr<CoreEngine>& engine,
                                  const std::shared_ptr<RTCDataChannel>& channel, boost::asio::any_io_executor io,
                                  ChannelOptions options = {});
void install_file_single_channel(const std::shared_ptr<CoreEngine>& engine,
                                 const std::shared_ptr<RTCDataChannel>& channel, boost::asio::any_io_executor io,
                                 ChannelOptions options = {});
void install_file_lane(const std::shared_ptr<CoreEngine>& engine, const std::shared_ptr<RTCDataChannel>& channel,
                       boost::asio::any_io_executor io);

// The open control channel, else the open single channel; else the error kNoFileChannelText.
Result<std::shared_ptr<RTCDataChannel>> active_file_control_channel(const CoreEngine& engine);

// Records "resume", "progress" and "complete" of registered host sends, and a "cancel" of one as
// a user cancel; anything else, and ids that no running send registered, are left alone.
void record_file_transfer_control_message(CoreEngine& engine, std::string_view text);

// Dispatch by label for the session's data-channel handler; false for a label that is not ours.
bool install_file_channel_by_label(const std::shared_ptr<CoreEngine>& engine,
                                   const std::shared_ptr<RTCDataChannel>& channel);

}  // namespace zvr::file_transfer
