// Catches secrets left in freed memory: while a watch is alive, every block
// released through operator delete is searched for the watched byte runs
// before it goes. Linking this file replaces the program's operator new and
// delete (with malloc and free); blocks freed by C libraries with free() are
// not seen.
#pragma once

#include <string>
#include <vector>

namespace agent::testutil {

class FreedMemoryWatch {
 public:
  // At most eight runs, each at least eight bytes long. One watch at a time.
  // Pass a vector that outlives the watch: a temporary one would be freed,
  // and found, once the watch is on.
  explicit FreedMemoryWatch(const std::vector<std::string>& runs);
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch();

  // The runs found so far in a freed block.
  std::vector<std::string> Found() const;

 private:
  std::vector<std::string> runs_;
};

}  // namespace agent::testutil
