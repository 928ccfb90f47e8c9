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

#include <vector>

#include "records/database.hpp"

namespace database {

// Takes the budget's flags and byte count into the result once its rows are collected.
void finish_result(records::QueryResult& result, const records::ResultBudget& budget);
// The first cell of every row that is a text or number cell: the names of a listing.
std::vector<std::string> listed_names(const records::QueryResult& result);

}  // namespace database
