/*
 * Checks the nine-digit device ID and keeps it in its file. The first ID written wins over later
 * proposals, including one from a program started at the same moment. The page command runs this
 * work on the blocking pool and turns the kept ID, or the error text, into a command outcome.
 */
#include "signaling/signaling_device_id.h"

#include "engine.h"
#include "signaling/signaling_device_files.h"
#include "system/blocking.h"

namespace zvr {

bool valid_device_id(const std::string& id) {
  if (id.size() != 9) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

namespace {

Result<std::optional<std::string>> read_id_file(const std::filesystem::path& file) {
  auto bytes = read_device_file(file, 64);
  if (!bytes) return bytes.error();
  if (!*bytes) return std::optional<std::string>();
  std::string id = std::move(**bytes);
  // One trailing newline, as keep_device_id writes it, is dropped before the check; any other
  // extra byte makes the file invalid.
  if (!id.empty() && id.back() == '\n') id.pop_back();
  if (!valid_device_id(id)) return CoreError::storage(file.string() + " holds no device ID");
  return std::optional<std::string>(std::move(id));
}

}  // namespace

Result<std::string> keep_device_id(const std::filesystem::path& folder, const std::string& proposed, bool renew) {
  if (!valid_device_id(proposed)) return CoreError::system("a device ID is nine digits");
  const auto file = folder / kDeviceIdFile;
  if (!renew) {
    auto kept = read_id_file(file);
    if (!kept) return kept.error();
    if (*kept) return std::move(**kept);
  }
  // With renew the file is replaced. Without it the write only creates, so a file another program
  // has just written is not overwritten but read back below.
  auto written = write_device_file(file, proposed + "\n", renew);
  if (!written) return written.error();
  if (*written) return proposed;
  // Another program kept one first.
  auto theirs = read_id_file(file);
  if (!theirs) return theirs.error();
  if (!*theirs) return CoreError::storage(file.string() + " vanished while it was written");
  return std::move(**theirs);
}

boost::asio::awaitable<CommandOutcome> keep_device_id_command(std::shared_ptr<CoreEngine> engine, std::string id,
                                                              bool renew) {
  // The job reduces both outcomes to a flag and a text: the kept ID on success, the error's
  // display text otherwise.
  auto job = [id = std::move(id), renew]() -> std::pair<bool, std::string> {
    auto folder = device_state_folder();
    if (!folder) return {false, folder.error().display()};
    auto kept = keep_device_id(*folder, id, renew);
    if (!kept) return {false, kept.error().display()};
    return {true, std::move(*kept)};
  };
  auto done = co_await system::on_blocking_pool(*engine, std::move(job));
  if (!done.first) co_return CommandOutcome::failure(std::move(done.second));
  co_return CommandOutcome::success(std::move(done.second));
}

}  // namespace zvr
