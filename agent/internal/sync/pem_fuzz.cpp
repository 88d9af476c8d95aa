// The PEM reader on any text: no crash, no time beyond linear (the fuzzer's
// timeout), and each block's decoded body no longer than three quarters of
// the text, with a type that is one line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/sync/pem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t count = 0;
  agent::sync::PemScanner scanner(text);
  while (auto block = scanner.Next()) {
    if (block->bytes.size() > size / 4 * 3) std::abort();
    if (block->type.find('\n') != std::string::npos) std::abort();
    ++count;
  }
  if (agent::sync::AllPemBlocks(text).size() != count) std::abort();
  return 0;
}
