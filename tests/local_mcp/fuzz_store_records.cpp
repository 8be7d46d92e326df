// libFuzzer target of the stored-record reader: any text is read without a crash, and a list it accepts
// is written in the stored form and read back as the same records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "local_mcp/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvanelle::local_mcp;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = read_records(text);
  if (!records) {
    if (records.error().line == 0) std::abort();
    return 0;
  }
  auto again = read_records(write_records(*records));
  if (!again || !(*again == *records)) std::abort();
  return 0;
}
