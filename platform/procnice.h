// The scheduling priority (nice value) of the whole process. On Linux
// setpriority(PRIO_PROCESS, 0, n) changes only the calling thread; threads
// created later inherit its value, but threads that already run keep
// theirs.
#pragma once

// Sets the nice value n on the calling thread and on every other thread
// listed in /proc/self/task, so the whole process runs at n whatever threads
// it already has. A value outside -20..19 is refused without a change. 0;
// 1 when the value is refused or a thread could not be changed (lowering
// the value needs privileges).
int platform_set_process_nice(int n);
