/*
 * Implements Row, which owns one statement's QueryResult and a callback that hands its connection
 * back. Moves pass the callback along and clear it in the source, and Release clears it before
 * calling it, so it runs once, from Scan or the destructor. Scan checks the result in a fixed
 * order, converts each column through a ScanPlan built from its type OID and format, then
 * releases.
 */
#include "internal/pg/row.h"

#include "internal/pg/protocol/codec.h"

namespace pg {

Row::Row(errors::Error err) { result_.errBeforeRow = std::move(err); }

Row::Row(QueryResult result, std::function<void()> release)
    : result_(std::move(result)), release_(std::move(release)) {}

Row::Row(Row&& other) noexcept : result_(std::move(other.result_)), release_(std::move(other.release_)) {
  // Clearing the source keeps the moved-from Row's destructor from releasing the same connection
  // again.
  other.release_ = nullptr;
}

Row& Row::operator=(Row&& other) noexcept {
  if (this != &other) {
    // The connection this Row still holds goes back before it takes over the other's.
    Release();
    result_ = std::move(other.result_);
    release_ = std::move(other.release_);
    other.release_ = nullptr;
  }
  return *this;
}

Row::~Row() { Release(); }

void Row::Release() {
  if (release_) {
    auto r = std::move(release_);
    release_ = nullptr;
    r();
  }
}

errors::Error Row::Scan(std::initializer_list<Dest> dests) { return Scan(std::vector<Dest>(dests)); }

errors::Error Row::Scan(const std::vector<Dest>& dests) {
  errors::Error err = [&]() -> errors::Error {
    const QueryResult& r = result_;
    // An error before any row outranks all others; with no row, an error that came later is
    // preferred over the plain no-rows error.
    if (r.errBeforeRow) return r.errBeforeRow;
    if (!r.hasRow) return r.errAfterRow ? r.errAfterRow : errors::New(kNoRows);
    if (r.fields.size() != dests.size()) {
      return errors::New("number of field descriptions must equal number of destinations, got " +
                         std::to_string(r.fields.size()) + " and " + std::to_string(dests.size()));
    }
    if (r.fields.size() != r.values.size()) {
      return errors::New("number of field descriptions must equal number of values, got " +
                         std::to_string(r.fields.size()) + " and " + std::to_string(r.values.size()));
    }
    std::vector<ScanPlan> plans;
    plans.reserve(dests.size());
    for (size_t i = 0; i < dests.size(); ++i) plans.emplace_back(r.fields[i].typeOid, r.fields[i].format, dests[i]);
    for (size_t i = 0; i < plans.size(); ++i) {
      std::optional<std::string_view> v;
      if (r.values[i]) v = *r.values[i];
      if (errors::Error e = plans[i].Scan(v)) {
        std::string text = "can't scan into dest[" + std::to_string(i) + "]";
        // The column name is left out when it is "?column?", the name the server gives an unnamed
        // expression.
        if (r.fields[i].name != "?column?") text += " (col: " + errors::EscapeText(r.fields[i].name) + ")";
        text += ": " + e.Text();
        return errors::Wrap(std::move(text), e);
      }
    }
    return r.errAfterRow;
  }();
  // Errors passed through unchanged, from before the row or the stored errAfterRow itself, are not
  // scan failures and do not trigger onScanFailure.
  const bool scanFailed = err && !result_.errBeforeRow && result_.hasRow && err.get() != result_.errAfterRow.get();
  if (scanFailed && result_.onScanFailure) result_.onScanFailure();
  // Cleared so a second Scan on the same Row cannot call it again.
  result_.onScanFailure = nullptr;
  Release();
  return err;
}

}  // namespace pg
