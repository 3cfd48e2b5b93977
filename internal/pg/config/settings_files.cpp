// The service file and the password file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "internal/pg/config/files.h"
#include "internal/pg/config/settings_internal.h"

namespace pg::settings_detail {

namespace {

// The longest line ForEachLine accepts, newline not counted; a longer one fails the whole file.
constexpr size_t kMaxLine = 64 * 1024;

}  // namespace

bool ForEachLine(const std::string& path, const std::function<bool(std::string_view)>& onLine) {
  // A file that cannot be opened gives false, just as one that cannot be read does.
  auto [fd, err] = OpenRegularFile(path);
  if (err) return false;
  // Only the line at hand is kept: a file of a million lines costs no more
  // than one of a single line.
  std::string line;
  char buf[8192];
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file; a negative count other than EINTR is a read error and fails.
      ok = n == 0;
      break;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (ok && !chunk.empty()) {
      size_t nl = chunk.find('\n');
      // Without a newline the piece is the rest of the chunk, and the line goes on in the next
      // read.
      std::string_view piece = chunk.substr(0, nl);
      // Checked before appending, so a line spread over several reads is limited in total.
      if (line.size() + piece.size() > kMaxLine) {
        ok = false;
        break;
      }
      line.append(piece);
      if (nl == std::string_view::npos) break;
      chunk.remove_prefix(nl + 1);
      ok = onLine(line);
      line.clear();
    }
    if (!ok) break;
  }
  ::close(fd);
  // A last line without a trailing newline is still handed over; a file ending in a newline leaves
  // nothing here.
  if (ok && !line.empty()) ok = onLine(line);
  return ok;
}

std::pair<Settings, errors::Error> ReadService(const std::string& path, const std::string& service) {
  auto unreadable = [&] { return std::pair{Settings{}, errors::New("failed to read service file: " + path)}; };
  // Only the named service's section is kept; of two sections with its
  // name, the later counts.
  Settings found;
  bool foundSection = false, inSection = false, inService = false;
  bool ok = ForEachLine(path, [&](std::string_view raw) {
    std::string_view line = TrimBlanks(raw);
    if (line.empty() || line.front() == '#') return true;
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      inSection = true;
      // The name between the brackets is compared as written: "[ main ]" names " main ", not
      // "main".
      inService = line.substr(1, line.size() - 2) == service;
      if (inService) {
        // A later section of the same name starts over, so only its keys survive.
        found.clear();
        foundSection = true;
      }
      return true;
    }
    size_t eq = line.find('=');
    // A key line before any section, or a line without "=", stops the reading and turns the whole
    // file into the failed-to-read error.
    if (!inSection || eq == std::string_view::npos) return false;
    if (inService) {
      std::string key(TrimBlanks(line.substr(0, eq)));
      if (key == "dbname") key = "database";
      found[key] = std::string(TrimBlanks(line.substr(eq + 1)));
    }
    return true;
  });
  if (!ok) return unreadable();
  if (!foundSection) return {Settings{}, errors::New("unable to find service: " + service)};
  return {std::move(found), errors::Error()};
}

std::optional<std::string> LookupPassfile(const std::string& path, const std::string& host, const std::string& port,
                                          const std::string& database, const std::string& user) {
  // The order of the first four fields of a line: host, port, database, user.
  const std::string* wanted[4] = {&host, &port, &database, &user};
  std::optional<std::string> password;
  std::vector<std::string> fields;
  // The whole file is read even after a match: a file that cannot be read
  // to the end counts as absent.
  bool ok = ForEachLine(path, [&](std::string_view raw) {
    if (password) return true;
    std::string_view line = TrimBlanks(raw);
    if (!line.empty() && line.front() == '#') return true;
    fields.assign(1, std::string());
    for (size_t i = 0; i < line.size(); ++i) {
      char c = line[i];
      // Only "\\" and "\:" are escapes; any other backslash is kept. E.g. "h\:1:*:db:u:p\\w" gives
      // host "h:1", port "*" and password "p\w".
      if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '\\' || line[i + 1] == ':')) {
        fields.back() += line[++i];
      } else if (c == ':') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    // Lines of other than five fields, blank ones included, are skipped.
    if (fields.size() != 5) return true;
    bool match = true;
    // "*" matches any value, so "*:*:*:*:pw" matches every target.
    for (int f = 0; f < 4 && match; ++f) match = fields[f] == "*" || fields[f] == *wanted[f];
    if (match) password = std::move(fields[4]);
    return true;
  });
  // A read failure drops a match already found.
  if (!ok) return std::nullopt;
  return password;
}

}  // namespace pg::settings_detail
