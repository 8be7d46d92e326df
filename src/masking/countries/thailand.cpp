// Thailand: national ID number.
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {

// The first twelve digits are weighted 13 down to 2. The thirteenth must equal (11 - sum % 11) %
// 10: remainder 0 calls for 1, remainder 1 for 0, and remainder 4 for 7.
bool thai_id_valid(std::string_view text) {
  auto d = strip_to_digits(text, "", 13);
  if (!d) return false;
  int s = 0;
  for (int i = 0; i < 12; ++i) s += ((*d)[i] - '0') * (13 - i);
  return (*d)[12] - '0' == (11 - s % 11) % 10;
}

namespace countries {
namespace {
constexpr std::string_view kThaiCues[] = {"Thai National ID", "Thai ID Number", "TNIN",
                                          "เลขประจำตัวประชาชน", "เลขบัตรประชาชน", "รหัสปชช"};
}  // namespace

std::vector<CountryRecognizer> thailand() {
  // The second and third digits are limited to the listed pairs.
  static const std::shared_ptr<const re2::RE2> tn = compile_pattern(
      R"(\b[1-9](?:[134][0-9]|2[0-7]|5[0-8]|[67][01234567]|[89][0123456])\d{10}\b)");
  return {{tn, cue_list(kThaiCues), "th-tn", ignore_date<thai_id_valid>, nullptr, PiiKind::NationalId}};
}
}  // namespace countries

}  // namespace corvanelle::masking
