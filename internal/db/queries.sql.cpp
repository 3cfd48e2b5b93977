// The statements of queries.sql and the methods that run them.
#include <string_view>

#include "internal/db/db.h"

namespace db {

namespace {

// The whole of queries.sql, generated at configure time.
constexpr std::string_view kQueriesFile =
#include "internal/db/queries.sql.inc"
    ;

// The block of the file that starts with `header`, up to the next
// "-- name:" line or the end of the file.
constexpr std::string_view Statement(std::string_view file, std::string_view header) {
  const size_t begin = file.find(header);
  if (begin == std::string_view::npos) return {};
  const size_t next = file.find("\n-- name: ", begin);
  return file.substr(begin, next == std::string_view::npos ? std::string_view::npos : next + 1 - begin);
}

constexpr std::string_view kUpsertAdmin = Statement(kQueriesFile, "-- name: UpsertAdmin :one\n");
static_assert(!kUpsertAdmin.empty(), "queries.sql has no UpsertAdmin statement");

}  // namespace

const std::string_view kUpsertAdminSql = kUpsertAdmin;

std::pair<User, errors::Error> Queries::UpsertAdmin(const Context& ctx, UpsertAdminParams arg) const {
  pg::Row row = db->QueryRow(ctx, kUpsertAdmin,
                             {pg::Arg(std::move(arg.Email)), pg::Arg(std::move(arg.PasswordHash)), pg::Arg(arg.Name)});
  User i;
  errors::Error err = row.Scan({&i.ID, &i.Email, &i.PasswordHash, &i.Name, &i.Phone, &i.CreatedAt, &i.IsAdmin,
                                &i.RememberToken, &i.Paused});
  return {std::move(i), std::move(err)};
}

}  // namespace db
