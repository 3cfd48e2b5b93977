// The result of one statement and the row it gives to Scan.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors/errors.h"
#include "internal/pg/protocol/messages.h"
#include "internal/pg/protocol/types.h"

namespace pg {

// What one run of a statement brought back, read up to ReadyForQuery.
struct QueryResult {
  errors::Error errBeforeRow;  // nothing arrived that can be scanned
  std::vector<FieldDescription> fields;
  bool hasRow = false;
  std::vector<std::optional<std::string>> values;  // the first row
  errors::Error errAfterRow;  // an error that came after the row
  std::string commandTag;
  // Called by Scan, before it releases the connection, when storing the
  // row failed; the connection drops what it cached for the statement.
  std::function<void()> onScanFailure;
};

// Rows of Query: every row of the answer.
struct Rows {
  std::vector<FieldDescription> fields;
  std::vector<std::vector<std::optional<std::string>>> rows;
  std::string commandTag;
};

// One row of QueryRow. Holds its connection until Scan returns (or the Row
// is destroyed): `release` is called exactly once.
class Row {
 public:
  Row() = default;
  explicit Row(errors::Error err);
  Row(QueryResult result, std::function<void()> release);
  Row(Row&& other) noexcept;
  Row& operator=(Row&& other) noexcept;
  Row(const Row&) = delete;
  Row& operator=(const Row&) = delete;
  ~Row();

  // Stores the row's values into `dests` in column order; returns the first
  // error of the whole operation ("no rows in result set" when none).
  errors::Error Scan(std::initializer_list<Dest> dests);
  errors::Error Scan(const std::vector<Dest>& dests);

 private:
  void Release();
  QueryResult result_;
  std::function<void()> release_;
};

// Scan errors shared with tests.
inline constexpr const char* kNoRows = "no rows in result set";

}  // namespace pg
