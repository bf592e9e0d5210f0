// Reading the small fixture files made by real tools (tests/native/fixtures).
#ifndef QB_TEST_FIXTURES_H
#define QB_TEST_FIXTURES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

namespace qbfixture {

using Bytes = std::vector<uint8_t>;

// The bytes of fixtures/<dir>/<name>; a missing file fails the test.
inline Bytes read(const std::string &dir, const std::string &name) {
  std::ifstream f(std::string(QB_FIXTURE_DIR) + "/" + dir + "/" + name,
                  std::ios::binary);
  EXPECT_TRUE(f.good()) << "missing fixture " << dir << "/" << name;
  return Bytes(std::istreambuf_iterator<char>(f),
               std::istreambuf_iterator<char>());
}

// The parts one after the other.
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

}  // namespace qbfixture

#endif  // QB_TEST_FIXTURES_H
