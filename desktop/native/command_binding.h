// Typed binding of a command body to its argument keys, for the rows of command_table.cpp:
//
//   {"set_static_password", task<&zvr::set_static_password, Text<"password">>},
//
// reads "password" as text and calls
//   boost::asio::awaitable<CommandOutcome> set_static_password(std::shared_ptr<CoreEngine>, std::string)
// Arguments are read in the order written; the first bad one rejects the call before the body runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>

#include "command_args.h"
#include "dispatcher.h"

namespace zvr::desktop::binding {

template <size_t N>
struct Key {
  char s[N];
  constexpr Key(const char (&k)[N]) { std::copy_n(k, N, s); }
  constexpr std::string_view view() const { return {s, N - 1}; }
};

template <Key K>
struct Text {
  using type = std::string;
  static std::optional<type> read(Arguments& a) { return a.text(K.view()); }
};
template <Key K>
struct Bool {
  using type = bool;
  static std::optional<type> read(Arguments& a) { return a.boolean(K.view()); }
};
template <Key K>
struct U32 {
  using type = uint32_t;
  static std::optional<type> read(Arguments& a) { return a.u32(K.view()); }
};
template <Key K>
struct U64 {
  using type = uint64_t;
  static std::optional<type> read(Arguments& a) { return a.u64(K.view()); }
};
template <Key K>
struct F32 {
  using type = float;
  static std::optional<type> read(Arguments& a) { return a.f32(K.view()); }
};
template <Key K>
struct OptText {
  using type = std::optional<std::string>;
  static std::optional<type> read(Arguments& a) { return a.optional_text(K.view()); }
};
template <Key K>
struct OptTurnServers {
  using type = std::optional<std::vector<TurnServerConfig>>;
  static std::optional<type> read(Arguments& a) { return a.turn_servers(K.view()); }
};
// A byte list, decoded straight from the argument text.
template <Key K>
struct Bytes {
  using type = std::vector<uint8_t>;
  static constexpr std::string_view byte_key = K.view();
  static std::optional<type> read(Arguments& a) { return a.bytes(K.view()); }
};

template <class A>
constexpr std::string_view byte_key_of() {
  if constexpr (requires { A::byte_key; }) return A::byte_key;
  else return {};
}

template <auto Body, class... A>
boost::asio::awaitable<CommandOutcome> task(CommandContext ctx) {
  Arguments args(ctx.command, ctx.args, {byte_key_of<A>()...});
  // Braced initialisation evaluates left to right: the first bad key is the one reported.
  std::tuple<std::optional<typename A::type>...> values{A::read(args)...};
  if (!args.ok()) co_return CommandOutcome::failure(args.error());
  if (ctx.check_arguments_only) co_return CommandOutcome::success();
  co_return co_await std::apply([&](auto&... v) { return Body(ctx.engine, std::move(*v)...); }, values);
}

template <auto Body>
CommandOutcome inline_call(const CommandContext& ctx) {
  if (ctx.check_arguments_only) return CommandOutcome::success();
  return Body();
}

}  // namespace zvr::desktop::binding
