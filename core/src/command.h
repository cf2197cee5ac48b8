// What a page command's body gives back: a JSON value, or one error text for the page.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <utility>

namespace zvr {

struct CommandOutcome {
  bool ok = true;
  nlohmann::json value;  // null for a body that returns nothing
  std::string error;

  static CommandOutcome success(nlohmann::json v = nullptr) { return {true, std::move(v), {}}; }
  static CommandOutcome failure(std::string text) { return {false, nullptr, std::move(text)}; }
};

}  // namespace zvr
