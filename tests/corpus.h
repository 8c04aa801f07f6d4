// The corpus of real files written by other software, and what independent tools read there.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veldmark {

struct CorpusEntry {
  std::string file;  // full path of the image
  std::string format, width, height, tiepoint, pixelscale, firstSofWidth, firstSofHeight;
  std::string notes;
};

inline std::string corpusDir() { return VELDMARK_CORPUS_DIR; }

// Every row of expected.tsv; empty when the table cannot be read (the test then fails on it).
inline std::vector<CorpusEntry> loadCorpus() {
  std::vector<CorpusEntry> rows;
  std::ifstream in(corpusDir() + "/expected.tsv", std::ios::binary);
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) f.push_back(cell);
    if (f.size() < 11) continue;
    rows.push_back({corpusDir() + "/" + f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], f[10]});
  }
  return rows;
}

}  // namespace veldmark
