// RTCDataChannel over webrtcbin's GstWebRTCDataChannel. Made only by RTCPeerConnection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <deque>
#include <memory>
#include <functional>
#include <mutex>
#include <vector>

#include "webrtc/data_channel.h"

typedef struct _GstWebRTCDataChannel GstWebRTCDataChannel;

namespace zvr::webrtc {

class GstRtcDataChannel : public RTCDataChannel, public std::enable_shared_from_this<GstRtcDataChannel> {
 public:
  // Takes a reference to `channel`. Call connect() at once, on the thread that got the channel,
  // so that no signal is missed.
  static std::shared_ptr<GstRtcDataChannel> make(GstWebRTCDataChannel* channel, boost::asio::any_io_executor ex);
  ~GstRtcDataChannel() override;

  // Connects webrtcbin's signals. Events are held back until start().
  void connect();
  // Starts delivering held and later events to the handlers.
  void start();
  // The connection is gone: the channel reports closed and refuses sends.
  void connection_closed();
  // Runs `fn` once webrtcbin reports the channel closed (at once if it has), on whichever
  // thread reports it. Lets the connection wait for its closes to reach the peer.
  void when_closed(std::function<void()> fn);
  // webrtcbin's own state of the channel: open, and not yet closing.
  bool transport_open() const;
  // The SCTP stream the channel sends on; -1 before it has one.
  int stream_id() const;

  const std::string& label() const override { return label_; }
  State ready_state() const override;
  Result<void> send_text(const std::string& text) override;
  Result<void> send_binary(std::span<const uint8_t> data) override;
  uint64_t buffered_amount() const override;
  void close() override;
  void on_open(std::function<void()> handler) override;
  void on_message(std::function<void(Message)> handler) override;
  void on_close(std::function<void()> handler) override;

  // Called from webrtcbin's threads.
  enum class EventKind { Open, Message, Close };
  struct Event {
    EventKind kind;
    Message message;
  };
  void push(Event e);
  // From webrtcbin's "on-close".
  void transport_closed();

 private:
  GstRtcDataChannel(GstWebRTCDataChannel* channel, boost::asio::any_io_executor ex);
  void deliver(Event e);
  Result<void> check_sendable(size_t size) const;

  GstWebRTCDataChannel* channel_;
  std::string label_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;

  mutable std::mutex mutex_;
  bool started_ = false;
  bool connection_closed_ = false;
  bool transport_closed_ = false;
  std::vector<std::function<void()>> close_waiters_;
  std::deque<Event> held_;
  std::function<void()> on_open_;
  std::function<void(Message)> on_message_;
  std::function<void()> on_close_;
  // Only touched on the strand.
  bool open_delivered_ = false;
  bool close_delivered_ = false;
};

}  // namespace zvr::webrtc
