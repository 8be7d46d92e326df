/*
 * Builds seeded, repeatable Turkish prose by mixing filler words with pieces of personal data
 * until the requested size is reached. generate_turkish_corpus drives one mt19937_64 engine. At
 * each step it appends either a word from kFiller or, while the running personal share is below
 * the target, a cue and a value from personal. personal calls the digit and checksum helpers.
 * Every helper draws from that same engine in a fixed order, so the same seed, size and share give
 * identical text, and changing the order of any draw changes all the text that follows.
 */
#include "turkish_corpus.hpp"

#include <array>
#include <random>
#include <string_view>

namespace corvanelle::masking::bench {
namespace {

constexpr std::array<std::string_view, 40> kFiller{
    "ve", "bu", "dosyada", "ilgili", "olarak", "talep", "edilen", "hususların", "değerlendirilmesi", "için",
    "yapılan", "başvuru", "üzerine", "taraflar", "arasında", "imzalanan", "sözleşme", "gereğince", "ödeme",
    "yapılmıştır", "ancak", "süresi", "içinde", "itiraz", "edilmemiş", "olup", "karar", "kesinleşmiştir",
    "müvekkilin", "alacağı", "faiziyle", "birlikte", "tahsil", "edilmelidir", "toplantı", "yarın", "saat",
    "onda", "yapılacaktır", "bilgilerinize"};
constexpr std::array<std::string_view, 16> kGiven{"Mehmet", "Ayşe", "Şükrü", "Gülşen", "Ahmet", "Zeynep", "Emre",
                                                  "Çiğdem", "Burak", "Elif", "Hüseyin", "Özge", "İbrahim",
                                                  "Merve", "Kemal", "Ülkü"};
constexpr std::array<std::string_view, 12> kFamily{"Yılmaz", "Kaya", "Demir", "Çelik", "Şahin", "Öztürk",
                                                   "Aydın", "Arslan", "Doğan", "Kılıç", "Aslan", "Karaağaç"};
constexpr std::array<std::string_view, 6> kCities{"İstanbul", "Ankara", "İzmir", "Bursa", "Kadıköy", "Çankaya"};

std::string digits(std::mt19937_64& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>('0' + rng() % 10));
  return s;
}

std::string tckn(std::mt19937_64& rng) {
  std::string s;
  // The first digit is 1 to 9, never 0. Eight random digits follow, then two computed check
  // digits.
  s.push_back(static_cast<char>('1' + rng() % 9));
  s += digits(rng, 8);
  int d[11];
  for (int i = 0; i < 9; ++i) d[i] = s[i] - '0';
  // The tenth digit is seven times the sum of the first, third, fifth, seventh and ninth digits,
  // minus the sum of the other four, taken mod 10. Adding 10 lifts the result into 0..9 because
  // C++ % keeps the sign: 35 - 40 = -5, -5 % 10 = -5, and (-5 + 10) % 10 = 5.
  d[9] = ((7 * (d[0] + d[2] + d[4] + d[6] + d[8]) - (d[1] + d[3] + d[5] + d[7])) % 10 + 10) % 10;
  int sum = 0;
  for (int i = 0; i < 10; ++i) sum += d[i];
  s.push_back(static_cast<char>('0' + d[9]));
  s.push_back(static_cast<char>('0' + sum % 10));
  return s;
}

std::string iban(std::mt19937_64& rng) {
  const std::string bban = digits(rng, 22);
  int r = 0;
  // Takes the mod-97 remainder of the 22 digits followed by the country letters written as
  // numbers. It folds one digit at a time, so no big integer is needed.
  for (char c : bban + "2927") r = (r * 10 + (c - '0')) % 97;  // "TR" → 29 27
  // Multiplying by 100 appends the two zero placeholder check digits. The remainder is 0..96, so
  // 98 minus it gives a check of 2..98, which is always two digits.
  r = (r * 100) % 97;
  const int check = 98 - r;
  std::string out = "TR";
  out.push_back(static_cast<char>('0' + check / 10));
  out.push_back(static_cast<char>('0' + check % 10));
  out += bban;
  return out;
}

std::string card(std::mt19937_64& rng) {
  std::string s = "4" + digits(rng, 14);
  int sum = 0;
  // Applies Luhn to the 15-digit prefix, walking from the right. i = 0 is the digit that will sit
  // next to the check digit, so it and every second digit after it are doubled. A doubled value
  // above 9 loses 9, so 7 becomes 14 and then 5.
  for (int i = 0; i < 15; ++i) {
    int v = s[14 - i] - '0';
    if (i % 2 == 0) {
      v *= 2;
      if (v > 9) v -= 9;
    }
    sum += v;
  }
  s.push_back(static_cast<char>('0' + (10 - sum % 10) % 10));
  return s.substr(0, 4) + " " + s.substr(4, 4) + " " + s.substr(8, 4) + " " + s.substr(12, 4);
}

template <class A>
std::string_view pick(std::mt19937_64& rng, const A& a) {
  return a[rng() % a.size()];
}

// One piece of personal data with the words that usually stand before it; returns (cue, value).
std::pair<std::string, std::string> personal(std::mt19937_64& rng) {
  // The name is drawn on every call, even when the chosen case ignores it. Its two draws are
  // therefore part of the fixed sequence that a seed reproduces.
  const std::string name = std::string(pick(rng, kGiven)) + " " + std::string(pick(rng, kFamily));
  switch (rng() % 12) {
    case 0: return {"T.C. kimlik no ", tckn(rng)};
    case 1: return {"telefon ", "0532 " + digits(rng, 3) + " " + digits(rng, 2) + " " + digits(rng, 2)};
    case 2: return {"e-posta ", "ali." + digits(rng, 3) + "@ornek.com.tr"};
    case 3: return {"IBAN ", iban(rng)};
    case 4: return {"kart ", card(rng)};
    case 5: return {"Sayın ", name};
    case 6: return {"", name};
    case 7: return {"", std::string(pick(rng, kFamily)) + " Gıda A.Ş."};
    case 8: return {"", std::string(pick(rng, kCities)) + " 3. Asliye Hukuk Mahkemesi"};
    case 9: return {"adres ", "Atatürk Caddesi No: " + digits(rng, 2) + " Daire 4"};
    case 10: return {"doğum tarihi ", "0" + std::to_string(1 + rng() % 9) + ".0" + std::to_string(1 + rng() % 9) + ".19" + digits(rng, 2)};
    default: return {"Esas No: ", "20" + digits(rng, 2) + "/" + digits(rng, 3)};
  }
}

}  // namespace

Corpus generate_turkish_corpus(std::size_t bytes, std::uint64_t seed, double personal_share) {
  std::mt19937_64 rng(seed);
  Corpus c;
  c.text.reserve(bytes + 128);
  while (c.text.size() < bytes) {
    const double share = c.text.empty() ? 0.0 : static_cast<double>(c.personal_bytes) / c.text.size();
    // Personal data is added only while below the target share, and then only on one draw in four.
    // A personal_share of 0 gives pure filler.
    if (share < personal_share && rng() % 4 == 0) {
      auto [cue, value] = personal(rng);
      c.text += cue;
      c.text += value;
      c.personal_bytes += value.size();
      c.text += rng() % 3 == 0 ? ".\n" : " ";
    } else {
      c.text += pick(rng, kFiller);
      c.text += rng() % 12 == 0 ? ". " : " ";
    }
  }
  return c;
}

}  // namespace corvanelle::masking::bench
