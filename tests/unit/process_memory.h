// Resident memory of the test process, for tests that a large allocation is not touched.
#pragma once

#include <cstdio>

namespace test_memory {

// Resident pages of this process (Linux), -1 when unknown.
inline long resident_pages() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  long size = 0, resident = -1;
  if (std::fscanf(f, "%ld %ld", &size, &resident) != 2) resident = -1;
  std::fclose(f);
  return resident;
}

}  // namespace test_memory
