// A message for the operator that arrives while another run of the same person still works: what
// the prethink lane reads it as (a question about the running job, a change to it, new work), and
// the fixed facts a model words each reply from. A question is answered from the running job, a
// change of the same conversation goes to the running job's steer queue, anything else becomes a
// queued job with its watch link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sivo::chat {

enum class MidRunRoute { status_question, amendment, followup_edit, new_build, plain_chat };

// The job that holds the operator.
struct RunningOperatorTask {
  std::string id;  // its session id, or its job id
  int64_t conversation_id = 0;
  std::string description;  // the task text
};

// The running job's state as the prethink lane reads it: "running (building: <the first 60
// characters of its title>)".
std::string mid_run_busy_text(std::string_view title);
// The prethink lane's instruction and the prompt for the running job's state and the message.
std::string mid_run_route_prompt(std::string_view operator_state, std::string_view message);
// The first label, in the order listed, that the trimmed answer equals or begins with.
std::optional<MidRunRoute> mid_run_route_of(std::string_view answer);

// What the reply to a message does: answer a question, hand a change to the running job, or queue.
enum class MidRunAction { answer_status, steer, queue };
// A question is answered; a change (or no route) of the running job's own conversation is a steer;
// everything else, a change sent from another conversation among it, is queued.
MidRunAction mid_run_action(std::optional<MidRunRoute> route, int64_t conversation_id,
                            const RunningOperatorTask& running);

// The progress line of a note of the running job that is less than 300 seconds old; empty otherwise.
std::string mid_run_progress_line(const std::optional<std::string>& note, std::optional<uint64_t> age_secs);

// The system texts of the three replies; the user text of each is the message.
std::string mid_run_status_system(std::string_view description, std::string_view progress_line);
std::string mid_run_steer_system(std::string_view message);
std::string mid_run_queue_system(std::string_view description, std::string_view link);

// The status reply: the model's answer, else the description with the progress line under it.
std::string mid_run_status_reply(const std::optional<std::string>& answer, std::string_view description,
                                 std::string_view progress_line);
// The steer reply: the model's answer, else a plain sentence saying the same.
std::string mid_run_steer_reply(const std::optional<std::string>& answer);
// The running job as the work broker names a build: "a build (<its first 40 characters>)".
std::string mid_run_running_label(std::string_view description);
// The queue reply: the queue text (what is running and the message's place in line), then the
// model's answer when it carries the link exactly, else the link.
std::string mid_run_queue_reply(const std::optional<std::string>& answer, std::string_view queue_text,
                                std::string_view link);

}  // namespace sivo::chat
