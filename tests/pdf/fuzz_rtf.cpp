// Fuzz target: the RTF reader on arbitrary text (as the worker hands it over: UTF-8 or Windows-1254).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pdf/rtf.hpp"
#include "pdf/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto text = corvanelle::pdf::rtf_to_text(corvanelle::pdf::utf8_or_windows_1254(bytes));
  if (text && !corvanelle::pdf::is_valid_utf8(*text)) std::abort();
  return 0;
}
