// JSON number texts at the edges of a double, with the one answer every JSON
// reader of the program gives: refused (too large), or the double it reads as.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane::test {

struct NumberCase {
  std::string text;
  std::optional<double> value;  // none: refused as out of range
  bool negative = false;  // the sign bit of the value read (also of a zero)
};

inline std::vector<NumberCase> edge_number_cases() {
  const std::string zeros309(309, '0');
  const std::string zeros323(323, '0');
  return {
      // Overflow is refused, whatever the spelling.
      {"1e309", std::nullopt},
      {"-1e309", std::nullopt},
      {"1.8e308", std::nullopt},
      {"1" + zeros309, std::nullopt},
      {"1" + zeros309 + "e-0", std::nullopt},
      {"1" + zeros309 + ".5e-0", std::nullopt},
      {"1" + zeros309 + "e+0", std::nullopt},
      {"0.1e310", std::nullopt},
      {"1e99999999999999999999999", std::nullopt},
      // Underflow reads as zero of its sign, whatever the spelling.
      {"1e-400", 0.0},
      {"2e-324", 0.0},
      {"-1e-400", 0.0, true},
      {"0." + zeros323 + "1", 0.0},
      {"-0." + zeros323 + "1", 0.0, true},
      {"1e-99999999999999999999999", 0.0},
      {"0.0000001e-320", 0.0},
      {"10e-326", 0.0},
      // In range: the nearest double, subnormals included.
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.5e-324", 4.9406564584124654e-324},
      {"4e-320", 4e-320},
      {"0e99999999999999999999", 0.0},
      {"1" + std::string(300, '0') + "e-300", 1.0},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0, true},
  };
}

}  // namespace korvane::test
