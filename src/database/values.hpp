#pragma once
// Number texts shared by the engines' cell conversions.
#include <string>

namespace database {

// The fewest digits that read back to the same value, in positional notation (never an
// exponent, no fraction for whole values): "1", "0.1", "1" and 21 zeros for 1e21; "NaN", "inf",
// "-inf"; negative zero keeps its sign.
std::string format_real(double v);
std::string format_real(float v);

}  // namespace database
