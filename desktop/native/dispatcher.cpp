#include "dispatcher.h"

#include <atomic>
#include <exception>

#include "runtime.h"

namespace zvr::desktop {

namespace {

// Guarantees the one answer: a task torn down without answering (runtime shutting down) still
// answers with an error instead of leaving the page's promise pending forever.
class ReplyOnce {
 public:
  ReplyOnce(Reply reply, std::string command) : reply_(std::move(reply)), command_(std::move(command)) {}
  ~ReplyOnce() { answer(CommandOutcome::failure(std::string(kCommandCrashedPrefix) + command_)); }
  void answer(CommandOutcome outcome) {
    if (done_.exchange(true)) return;
    reply_(std::move(outcome));
  }
  const std::string& command() const { return command_; }

 private:
  Reply reply_;
  std::string command_;
  std::atomic<bool> done_{false};
};

boost::asio::awaitable<void> run_command(TaskBody body, CommandContext ctx, std::shared_ptr<ReplyOnce> once) {
  std::exception_ptr crash;
  try {
    once->answer(co_await body(std::move(ctx)));
  } catch (...) {
    crash = std::current_exception();
  }
  if (crash) {
    once->answer(CommandOutcome::failure(std::string(kCommandCrashedPrefix) + once->command()));
    std::rethrow_exception(crash);  // to the panic reporter
  }
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<CoreEngine> engine, boost::asio::any_io_executor executor,
                       std::span<const CommandRow> extra)
    : engine_(std::move(engine)), executor_(std::move(executor)) {
  for (const auto& row : command_table()) rows_.emplace(row.name, &row);
  for (const auto& row : extra) rows_.emplace(row.name, &row);
}

bool Dispatcher::dispatch(const std::string& command, std::string args, Reply reply) {
  auto it = rows_.find(command);
  if (it == rows_.end()) return false;
  const CommandRow& row = *it->second;
  CommandContext ctx{engine_, command, std::move(args), check_arguments_only_};
  if (row.inline_body) {
    reply(row.inline_body(ctx));
    return true;
  }
  auto once = std::make_shared<ReplyOnce>(
      [closed = closed_, reply = std::move(reply)](CommandOutcome outcome) {
        if (!closed->load()) reply(std::move(outcome));
      },
      command);
  spawn_task(executor_, run_command(row.task, std::move(ctx), std::move(once)), "command " + command);
  return true;
}

}  // namespace zvr::desktop
