#include "operator/run/task_hash.h"

#include <fmt/format.h>

#include <initializer_list>

#include "lanes/safety_profile.h"

namespace sivo::operator_ {

namespace {

std::string hash_texts(std::initializer_list<std::string_view> texts) {
  std::string bytes;
  for (std::string_view text : texts) {
    bytes.append(text);
    bytes.push_back(static_cast<char>(0xFF));
  }
  return fmt::format("{:x}", lanes::siphash13_zero_key(bytes));
}

}  // namespace

std::string compute_task_hash(std::string_view task) {
  return hash_texts({task, kTaskHashVersion, kTaskHashFlavour});
}

std::string goal_root_hash(std::string_view task) { return hash_texts({task}); }

}  // namespace sivo::operator_
