// India: Aadhaar, permanent account number, GST identification number, voter card (EPIC).
#include "masking/checks.hpp"
#include "masking/countries/countries.hpp"

namespace corvanelle::masking {
namespace {
// The standard Verhoeff tables: multiplication in the dihedral group D5, and the position permutation.
constexpr int kVerhoeffD[10][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 0, 6, 7, 8, 9, 5}, {2, 3, 4, 0, 1, 7, 8, 9, 5, 6},
    {3, 4, 0, 1, 2, 8, 9, 5, 6, 7}, {4, 0, 1, 2, 3, 9, 5, 6, 7, 8}, {5, 9, 8, 7, 6, 0, 4, 3, 2, 1},
    {6, 5, 9, 8, 7, 1, 0, 4, 3, 2}, {7, 6, 5, 9, 8, 2, 1, 0, 4, 3}, {8, 7, 6, 5, 9, 3, 2, 1, 0, 4},
    {9, 8, 7, 6, 5, 4, 3, 2, 1, 0}};
constexpr int kVerhoeffP[8][10] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 5, 7, 6, 2, 8, 3, 0, 9, 4}, {5, 8, 0, 3, 7, 9, 6, 1, 4, 2},
    {8, 9, 1, 6, 0, 4, 3, 5, 2, 7}, {9, 4, 5, 3, 1, 2, 6, 8, 7, 0}, {4, 2, 8, 6, 5, 7, 3, 9, 0, 1},
    {2, 7, 9, 3, 8, 0, 6, 4, 1, 5}, {7, 0, 4, 6, 9, 1, 3, 2, 5, 8}};
}  // namespace

bool aadhaar_valid(std::string_view text) {
  auto d = aadhaar_digits(text);
  // Needs exactly 12 digits with a first digit of 2 or more.
  if (!d || d->size() != 12 || (*d)[0] < '2') return false;
  // A number that reads the same backwards is rejected before the checksum.
  if (std::string(d->rbegin(), d->rend()) == *d) return false;
  int c = 0;
  // Digits are taken from the right. Position i permutes each digit through row i % 8 of P, and D
  // combines it into c. The number is valid only when c ends at 0.
  for (std::size_t i = 0; i < 12; ++i) c = kVerhoeffD[c][kVerhoeffP[i % 8][(*d)[11 - i] - '0']];
  return c == 0;
}

namespace countries {
namespace {
constexpr std::string_view kAadhaarCues[] = {"aadhaar", "uidai"};
constexpr std::string_view kPanCues[] = {"permanent account number", "pan"};
constexpr std::string_view kGstinCues[] = {"gstin", "gst", "goods and services tax", "tax identification",
                                           "gst number", "gst registration"};
constexpr std::string_view kVoterCues[] = {"voter", "epic", "elector photo identity card"};
}  // namespace

std::vector<CountryRecognizer> india() {
  static const std::shared_ptr<const re2::RE2> aadhaar = compile_pattern(R"(\b[0-9]{12}\b)");
  static const std::shared_ptr<const re2::RE2> pan =
      compile_pattern(R"(\b([A-Za-z]{3}[AaBbCcFfGgHhJjLlPpTt]{1}[A-Za-z]{1}[0-9]{4}[A-Za-z]{1})\b)");
  static const std::shared_ptr<const re2::RE2> gstin = compile_pattern(R"((?i)\b([0-9]{2}[A-Za-z0-9]{11}Z[A-Za-z0-9]{1})\b)");
  static const std::shared_ptr<const re2::RE2> voter =
      compile_pattern(R"(\b([A-Za-z]{1}[ABCDGHJKMNPRSYabcdghjkmnprsy]{1}[A-Za-z]{1}([0-9]){7})\b)");
  return {
      {aadhaar, cue_list(kAadhaarCues), "in-aadhaar", ignore_date<aadhaar_valid>, nullptr, PiiKind::NationalId},
      {pan, cue_list(kPanCues), "in-pan", nullptr, nullptr, PiiKind::TaxNumber},
      {gstin, cue_list(kGstinCues), "in-gstin", nullptr, nullptr, PiiKind::TaxNumber},
      {voter, cue_list(kVoterCues), "in-voter", nullptr, nullptr, PiiKind::NationalId},
  };
}
}  // namespace countries

}  // namespace corvanelle::masking
