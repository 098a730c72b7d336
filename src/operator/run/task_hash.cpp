#include "operator/run/task_hash.h"

#include <fmt/format.h>

#include <initializer_list>

#include "core/hash.h"
#include "core/request_context.h"

namespace sivo::operator_ {

namespace {

std::string hash_texts(std::initializer_list<std::string_view> texts) {
  std::string bytes;
  for (std::string_view text : texts) {
    bytes.append(text);
    bytes.push_back(static_cast<char>(0xFF));
  }
  return fmt::format("{:x}", hash::siphash13_zero_key(bytes));
}

}  // namespace

std::string compute_task_hash(std::string_view task) {
  return hash_texts({task, kTaskHashVersion, kTaskHashFlavour});
}

std::string goal_root_hash(std::string_view task) { return hash_texts({task}); }

std::string operator_resume_key(int64_t account_id, std::string_view task) {
  const std::string hash = compute_task_hash(task);
  return account_id == kOwnerAccountId ? hash : hash + ":" + std::to_string(account_id);
}

}  // namespace sivo::operator_
