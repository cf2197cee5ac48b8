// The core's error: a kind and a message text. Every fallible core operation returns Result<T>.
#pragma once

#include <cassert>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace zvr {

class CoreError {
 public:
  enum class Kind { CryptoError, NetworkError, HardwareCodecError, StorageError, SystemError };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CoreError crypto(std::string m) { return {Kind::CryptoError, std::move(m)}; }
  static CoreError network(std::string m) { return {Kind::NetworkError, std::move(m)}; }
  static CoreError hardware_codec(std::string m) { return {Kind::HardwareCodecError, std::move(m)}; }
  static CoreError storage(std::string m) { return {Kind::StorageError, std::move(m)}; }
  static CoreError system(std::string m) { return {Kind::SystemError, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "網路連線錯誤: <message>": what page commands hand to the page.
  std::string display() const;
  // NetworkError("<escaped message>"): what log lines print.
  std::string debug() const;

  static std::string_view kind_name(Kind kind);
  static std::string_view kind_prefix(Kind kind);

  bool operator==(const CoreError&) const = default;

 private:
  Kind kind_;
  std::string message_;
};

// A value or a CoreError. Kept minimal: g++ 12 has no std::expected.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(CoreError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const CoreError& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, CoreError> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(CoreError error) : err_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const CoreError& error() const { assert(failed_); return err_; }

 private:
  CoreError err_{CoreError::Kind::SystemError, {}};
  bool failed_ = false;
};

// Escapes a text the way a debug string shows it: quotes, backslashes and control characters.
std::string debug_quote(std::string_view text);

}  // namespace zvr
