// The service file and the password file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "internal/pg/files.h"
#include "internal/pg/settings_internal.h"

namespace pg::settings_detail {

namespace {

// A line longer than this makes ReadLines fail for the whole file instead of being cut. A line of
// exactly kMaxLine bytes is still accepted; only one more byte before its newline fails.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

// Splits on '\n' only. A final line without a newline is kept when non-empty, so a trailing
// newline adds no empty line. An empty file gives an empty vector. An open or read failure gives
// nullopt.
std::optional<std::vector<std::string>> ReadLines(const std::string& path) {
  auto [fd, err] = OpenRegularFile(path);
  if (err) return std::nullopt;
  std::vector<std::string> lines;
  std::string line;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n') {
        lines.push_back(std::move(line));
        line.clear();
      } else if (line.size() == kMaxLine) {
        ::close(fd);
        return std::nullopt;
      } else {
        line += buf[i];
      }
    }
  }
  ::close(fd);
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Parses the whole file into sections before looking up `service`, so a malformed line anywhere
// fails the lookup, even inside other sections.
std::pair<Settings, errors::Error> ReadService(const std::string& path, const std::string& service) {
  auto unreadable = [&] { return std::pair{Settings{}, errors::New("failed to read service file: " + path)}; };
  auto lines = ReadLines(path);
  if (!lines) return unreadable();
  std::map<std::string, Settings> sections;
  Settings* current = nullptr;
  for (const std::string& raw : *lines) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      // The name is everything between the brackets, with no inner trimming; "[]" gives an empty
      // name.
      current = &sections[std::string(line.substr(1, line.size() - 2))];
      current->clear();  // of two sections with one name, the later counts
      continue;
    }
    size_t eq = line.find('=');
    // A setting before any section header, or a line without '=', fails the whole file with the
    // same error as an unreadable one.
    if (current == nullptr || eq == std::string_view::npos) return unreadable();
    std::string key(TrimBlanks(line.substr(0, eq)));
    if (key == "dbname") key = "database";
    (*current)[key] = std::string(TrimBlanks(line.substr(eq + 1)));
  }
  auto it = sections.find(service);
  if (it == sections.end()) return {Settings{}, errors::New("unable to find service: " + service)};
  return {std::move(it->second), errors::Error()};
}

// Returns the password of the first line whose first four fields equal the wanted values or are
// "*". Nullopt means no file, a read failure or no match.
std::optional<std::string> LookupPassfile(const std::string& path, const std::string& host, const std::string& port,
                                          const std::string& database, const std::string& user) {
  auto lines = ReadLines(path);
  if (!lines) return std::nullopt;
  const std::string* wanted[4] = {&host, &port, &database, &user};
  for (const std::string& raw : *lines) {
    std::string_view line = TrimBlanks(raw);
    // Blank lines pass this check but yield one field, so the count check below skips them.
    if (!line.empty() && line.front() == '#') continue;
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // A backslash escapes only a backslash or ':'; any other backslash is kept literally. For
      // example, "h\:1:5432:*:bob:p\:w" gives the fields "h:1", "5432", "*", "bob" and "p:w".
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == ':')) {
        fields.back() += line[++i];
      } else if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    // Lines with too few or too many unescaped colons are skipped, not reported.
    if (fields.size() != 5) continue;
    bool match = true;
    for (int f = 0; f < 4 && match; ++f) match = fields[f] == "*" || fields[f] == *wanted[f];
    if (match) return fields[4];
  }
  return std::nullopt;
}

}  // namespace pg::settings_detail
