// Writes the benchmark's documents into the folder given as the only argument:
// pages400.pdf (400 pages of Turkish text), page1.pdf (the first of those pages alone) and rows10000.xlsx
// (10,000 rows of 6 cells).
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "pdf/fixtures.hpp"

namespace fx = corvanelle::pdf::fixtures;

int main(int argc, char** argv) {
  // Exactly one argument, the output folder, is accepted; anything else prints the usage and
  // returns 2.
  if (argc != 2) {
    std::cerr << "usage: pdf_bench_documents <folder>\n";
    return 2;
  }
  const std::string folder = argv[1];

  std::vector<std::string> pages;
  for (int p = 0; p < 400; ++p) {
    std::string page;
    for (int line = 0; line < 45; ++line) {
      // Lines are joined by newlines with none after the last, giving 45 lines per page.
      if (line > 0) page += '\n';
      page += "Sayfa " + std::to_string(p + 1) + " satır " + std::to_string(line + 1) +
              ": Ayşe Yılmaz İğdır'da Şahin Çelik ile görüştü, Özgür Ünal 12345678901.";
    }
    pages.push_back(std::move(page));
  }
  // Binary mode writes the generated bytes unchanged.
  std::ofstream(folder + "/pages400.pdf", std::ios::binary) << fx::make_pdf(pages);
  std::ofstream(folder + "/page1.pdf", std::ios::binary) << fx::make_pdf({pages.front()});

  std::vector<std::string> strings = {"Ad", "Soyad", "Şehir", "Ayşe", "Yılmaz", "İzmir", "Çağrı", "Öztürk", "Muğla"};
  std::string rows;
  for (int r = 0; r < 10'000; ++r) {
    rows += "<row r=\"" + std::to_string(r + 1) + "\">";
    // Three shared-string cells per row index the table cyclically: row 8, column 2 gives (8 + 2)
    // % 9 = 1, which is "Soyad".
    for (int c = 0; c < 3; ++c) rows += "<c t=\"s\"><v>" + std::to_string((r + c) % strings.size()) + "</v></c>";
    // A whole number, an inline string and a decimal follow, for six cells in all.
    rows += "<c><v>" + std::to_string(r * 37) + "</v></c>";
    rows += "<c t=\"inlineStr\"><is><t>Not " + std::to_string(r) + "</t></is></c>";
    rows += "<c><v>" + std::to_string(r) + ".5</v></c></row>";
  }
  // The archive holds only the shared-string table and the first worksheet.
  std::ofstream(folder + "/rows10000.xlsx", std::ios::binary)
      << fx::make_zip({{"xl/sharedStrings.xml", fx::shared_strings_xml(strings)},
                       {"xl/worksheets/sheet1.xml", fx::sheet_xml(rows)}});
  return 0;
}
