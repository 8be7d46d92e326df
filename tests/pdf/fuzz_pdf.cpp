// Fuzz target: the worker's PDF text path (the format choice, then the PDF text extractor on the document
// held in memory). An input that does not begin with the PDF signature gets one, so that every input
// reaches the extractor.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pdf/worker.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string document = input.starts_with("%PDF") ? std::string(input) : "%PDF-1.7\n" + std::string(input);
  (void)corvanelle::pdf::extract_document(document);
  return 0;
}
