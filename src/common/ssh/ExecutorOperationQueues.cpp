/*
 * Hands out ids from a counter and a name map under one mutex; a duplicate name throws before the
 * counter moves, so it uses up no id.
 */
#include "common/ssh/ExecutorOperationQueues.h"

#include <map>
#include <mutex>

#include "common/util/Exceptions.h"
#include "common/util/Text.h"

namespace quorlin::common {

int ExecutorOperationQueues::generateUniqueQueue(const std::string& name) {
    // The mutex and the map are never deleted, so they stay usable while static destructors run.
    static std::mutex* lock = new std::mutex();
    static auto* queues = new std::map<std::string, int>();
    static int next = 0;
    std::lock_guard<std::mutex> g(*lock);
    if (queues->count(name)) throw IllegalStateException(text::format("There is already a queue named %s", name.c_str()));
    int id = next++;
    (*queues)[name] = id;
    return id;
}

}  // namespace quorlin::common
