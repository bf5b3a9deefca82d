/*
 * Defines the flag, off at start, that work_groups_may_use_threads() reads.
 */
#include "platform/work_groups.h"

std::atomic<bool> g_workGroupsUnderSeams(false);
