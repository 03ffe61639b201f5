// Tasks of a tunnel: one detached thread each, counted so that tests and
// teardown checks can tell when every task has ended.
#pragma once

#include <functional>

namespace velmo::session {

// Runs fn on a thread of its own and returns at once. A fault that escapes
// fn is logged at error level as "<name> error: <what>" and ends the task.
void StartTask(const char* name, std::function<void()> fn);

// Tasks started by StartTask that have not ended yet.
int LiveTasks();

}  // namespace velmo::session
