// The command dispatcher: finds a page command by name, reads its arguments and runs its body,
// inline on the calling thread or as a task of the core runtime. Every accepted call is answered
// exactly once, from whichever thread finishes it.
#pragma once

#include <atomic>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "command.h"

namespace zvr {
class CoreEngine;
}

namespace zvr::desktop {

struct CommandContext {
  std::shared_ptr<CoreEngine> engine;
  std::string command;
  std::string args;  // the raw JSON text of the argument object
  // Read the arguments and answer null without running the body (argument-rule tests).
  bool check_arguments_only = false;
};

using TaskBody = boost::asio::awaitable<CommandOutcome> (*)(CommandContext);
using InlineBody = CommandOutcome (*)(const CommandContext&);

struct CommandRow {
  std::string_view name;
  TaskBody task = nullptr;        // exactly one of task / inline_body is set
  InlineBody inline_body = nullptr;
};

// The program's page commands, in the order of the handler list (command_table.cpp).
std::span<const CommandRow> command_table();

// Answer of a call: called exactly once, possibly from a runtime thread.
using Reply = std::function<void(CommandOutcome)>;

class Dispatcher {
 public:
  // `extra` rows are appended after the table (test programs add their own commands there).
  Dispatcher(std::shared_ptr<CoreEngine> engine, boost::asio::any_io_executor executor,
             std::span<const CommandRow> extra = {});

  // Accepted calls answer null instead of running their bodies, so argument rules can be checked
  // across every command without side effects.
  void set_check_arguments_only(bool on) { check_arguments_only_ = on; }

  // False when no command has this exact name; `reply` is then left to the caller.
  bool dispatch(const std::string& command, std::string args, Reply reply);

  bool knows(std::string_view command) const { return rows_.count(command) != 0; }

  // From now on no call answers: at quit the tasks still pending are destroyed with the runtime,
  // after whatever their answers would reach is gone.
  void close() { closed_->store(true); }

 private:
  std::shared_ptr<CoreEngine> engine_;
  boost::asio::any_io_executor executor_;
  std::unordered_map<std::string_view, const CommandRow*> rows_;
  bool check_arguments_only_ = false;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

// Text of a call whose task ended by an exception (the panic reporter has the details).
inline constexpr std::string_view kCommandCrashedPrefix = "指令執行時發生未預期的錯誤: ";

}  // namespace zvr::desktop
