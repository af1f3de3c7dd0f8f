#pragma once

// The server sizes its thread pool by the process's CPU affinity when it
// starts listening; a test that needs a single serving thread narrows the
// affinity to one CPU for that moment.

#include <gtest/gtest.h>
#include <sched.h>

namespace test_support {

// Pins the process to the first CPU it may run on; the destructor gives the
// whole set back.
class OneCpu {
  public:
    OneCpu() {
        EXPECT_EQ(sched_getaffinity(0, sizeof all_, &all_), 0);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &all_)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    ~OneCpu() { EXPECT_EQ(sched_setaffinity(0, sizeof all_, &all_), 0); }
    OneCpu(const OneCpu&) = delete;
    OneCpu& operator=(const OneCpu&) = delete;

  private:
    cpu_set_t all_{};
};

}  // namespace test_support
